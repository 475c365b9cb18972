#!/usr/bin/python3
"""Writes the seed inputs of the fuzz targets into fuzz/corpus/<target>/.

    python3 fuzz/seeds.py

Seeds come from the reply fixtures (testdata/vim25), the decoding cases of
the configuration tests and a few echo runs made here. Inputs that the
fuzzer finds later (crashes included, once fixed) are added to the same
folders by hand and kept; this script only (re)writes its own seed files.
"""
import codecs
import pathlib
import re
import struct

TOP = pathlib.Path(__file__).resolve().parent.parent
CORPUS = TOP / "fuzz" / "corpus"
RESPONSES = TOP / "testdata" / "vim25" / "responses"
SEED4 = b"\x01\x02\x03\x04"  # chunk-size seed of the reply target


def write(target, name, data):
    folder = CORPUS / target
    folder.mkdir(parents=True, exist_ok=True)
    (folder / name).write_bytes(data)


def response(name):
    return (RESPONSES / f"{name}.xml").read_bytes()


def config_seeds():
    write("config", "example.yaml", (TOP / "packaging" / "config.yaml").read_bytes())
    source = (TOP / "src" / "app" / "config_test.cc").read_text()
    for i, m in enumerate(re.finditer(r'Case\{"[^"]*", "((?:[^"\\]|\\.)*)"', source)):
        text = codecs.decode(m.group(1).encode("latin-1"), "unicode_escape").encode("latin-1")
        write("config", f"case-{i:03d}.yaml", text)


# The reader each reply fixture is meant for, by the reply target's first byte:
# 0 reference, 1 ServiceContent, 2 UserSession, 3 ignored, 4 UpdateSet, 5 listing.
READERS = {
    "CreateContainerView": 0, "CreatePropertyCollector": 0, "ResetVM_Task": 0,
    "RetrieveServiceContent": 1, "Login": 2, "CreateFilter": 3, "DestroyPropertyCollector": 3,
    "Fault-InvalidLogin": 2, "Fault-NotAuthenticated": 0,
    "WaitForUpdatesEx-error": 4, "WaitForUpdatesEx-noupdates": 4, "WaitForUpdatesEx-queued": 4,
    "WaitForUpdatesEx-running": 4, "WaitForUpdatesEx-success": 4,
    "RetrieveProperties": 5, "RetrieveProperties-empty": 5, "RetrieveProperties-missing": 5,
}


def reply_seeds():
    for name, reader in READERS.items():
        write("reply", f"{name}.bin", bytes([reader]) + SEED4 + response(name))
    # Malformed and truncated bodies, whose error texts must not depend on the chunking.
    good = response("RetrieveServiceContent")
    write("reply", "truncated.bin", bytes([1]) + SEED4 + good[: len(good) // 2])
    write("reply", "mismatched-tag.bin", bytes([0]) + SEED4 + b'<R xmlns="urn:vim25"><a>1</b></R>')
    write("reply", "blanks.bin", bytes([3]) + SEED4 + b" \n\t ")
    write("reply", "not-xml.bin", bytes([3]) + SEED4 + b"<html>Service Unavailable</html>")


def flow(*steps):
    """A flow input: each step is a reply name, or (how, body)."""
    parts = []
    for step in steps:
        how, body = (b"0", response(step)) if isinstance(step, str) else step
        parts.append(how + body)
    return b"\0".join(parts)


LOGIN = ("RetrieveServiceContent", "Login")
LISTING = ("CreateContainerView", "RetrieveProperties")
WAIT_START = ("ResetVM_Task", "CreatePropertyCollector", "CreateFilter")


def flow_seeds():
    write("flow", "reset-succeeds.bin", flow(*LOGIN, *LISTING, *WAIT_START, "WaitForUpdatesEx-queued",
                                             "WaitForUpdatesEx-running", "WaitForUpdatesEx-success",
                                             "DestroyPropertyCollector"))
    write("flow", "reset-fails.bin", flow(*LOGIN, *LISTING, *WAIT_START, "WaitForUpdatesEx-noupdates",
                                          "WaitForUpdatesEx-error", "DestroyPropertyCollector"))
    write("flow", "session-expired.bin", flow(*LOGIN, "CreateContainerView", "RetrieveProperties-missing",
                                              "Fault-NotAuthenticated", "Login", *WAIT_START,
                                              "WaitForUpdatesEx-success", "DestroyPropertyCollector"))
    # The host takes 70 s over the second WaitForUpdatesEx: the deadline passes.
    slow = (b"7", response("WaitForUpdatesEx-running"))
    write("flow", "deadline-passes.bin", flow(*LOGIN, "CreateContainerView", "RetrieveProperties-empty",
                                              *WAIT_START, "WaitForUpdatesEx-queued", slow,
                                              "DestroyPropertyCollector"))
    write("flow", "login-refused.bin", flow("RetrieveServiceContent", "Fault-InvalidLogin"))
    write("flow", "unreachable.bin", flow((b"@", b'Post "https://esxi.localdomain/sdk": connection refused')))


TRACKER = bytes([0xA0, 0xA1, 0xA2, 0xA3, 0xA4, 0xA5, 0x46, 0xA7, 0x88, 0xA9, 0xAA, 0xAB, 0xAC, 0xAD, 0xAE, 0xAF])


def echo_message(delay_10ms, message, tracked=False):
    return bytes([delay_10ms, len(message), 1 if tracked else 0]) + message


def echo_reply(seq, v6=False, payload=None):
    if payload is None:
        payload = struct.pack("!q", 0) + TRACKER
    return struct.pack("!BBHHH", 129 if v6 else 0, 0, 0, 0x1234, seq) + payload


def echo_seeds():
    answers = b"".join(echo_message(100 if seq else 1, echo_reply(seq), True) for seq in range(4))
    write("echo", "four-replies.bin", b"\x00" + answers)
    answers6 = b"".join(echo_message(100 if seq else 1, echo_reply(seq, True), True) for seq in range(4))
    write("echo", "four-replies-v6.bin", b"\x01" + answers6)
    write("echo", "one-reply.bin", b"\x00" + echo_message(1, echo_reply(0), True))
    write("echo", "twice.bin", b"\x00" + echo_message(1, echo_reply(0), True) * 2)
    write("echo", "short-and-odd.bin", b"\x00" + echo_message(1, b"\0\0\0") +
          echo_message(1, echo_reply(1, payload=b"\1\2\3")) + echo_message(1, b"\3\1\0\0\0\0\0\0"))
    write("echo", "flood-of-short.bin", b"\x02" + echo_message(1, echo_reply(0, payload=b"\1\2\3")))
    write("echo", "later-send-fails.bin", b"\x20" + answers)
    write("echo", "first-send-fails.bin", b"\x10")


if __name__ == "__main__":
    config_seeds()
    reply_seeds()
    flow_seeds()
    echo_seeds()
