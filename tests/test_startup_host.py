"""Start-up of the built binary against the fake ESXi host: login, listing, matching, and every way
in which they fail. The daemon is stopped once its "watching" lines are out (the first ping cycle
would come 60 s later)."""
import functools
import json
import pathlib
import re
import socket

import pytest

import conftest
from fakehost.harness import Daemon, clean_env

ROOT = pathlib.Path(__file__).resolve().parent.parent
REQUESTS = ROOT / "testdata" / "vim25" / "requests"
RESPONSES = ROOT / "testdata" / "vim25" / "responses"
URL_PREFIX = 'Post "https://esxi.localdomain/sdk": '
# Credentials that occur nowhere else, so that a leak is easy to find.
USER, PASSWORD = "opsuser-7f3a", "pw-S3CRET-91c"
USERS = {USER: PASSWORD}
# Seconds a start-up may take against the fake host (several times the usual).
TIMEOUT = 20
# Seconds to wait after the last expected line, to see that nothing else comes.
SETTLE = 0.5
TWO_VMS = [{"id": "1", "name": "db"}, {"id": "2", "name": "web"}]
LOGIN_FAULT = "ServerFaultCode: Cannot complete login due to an incorrect user name or password."


# config.yaml with this module's credentials.
yaml_config = functools.partial(conftest.yaml_config, user=USER, password=PASSWORD)


def watching(addr, name):
    return f"watching virtual machine: addr={addr}, name={name}\n"


def project_version():
    m = re.search(r"project\(vmkeeper VERSION ([0-9.]+)", (ROOT / "CMakeLists.txt").read_text())
    return m.group(1)


def panic_line(d, rc):
    """Checks a start-up failure (status 2, nothing on stdout, the panic layout); returns its text."""
    err = d.stderr.decode("utf-8", "replace")
    assert rc == 2, f"exit status {rc}, stderr: {err!r}"
    assert d.stdout == b""
    lines = err.split("\n")
    assert lines[0].startswith("panic: ") and lines[1] == "", err
    return lines[0][len("panic: "):]


def fail_text(vmkeeper_bin, workdir, env, prefix=()):
    with Daemon(vmkeeper_bin, workdir, env, argv_prefix=prefix) as d:
        rc = d.wait_exit(TIMEOUT)
        return panic_line(d, rc), d.stderr.decode("utf-8", "replace")


def start_up(vmkeeper_bin, workdir, host, expected_lines, env=None, prefix=()):
    """Runs the daemon until its start-up is done; checks that stdout is exactly expected_lines
    and that the process stays alive; returns the SOAP requests the host received."""
    with Daemon(vmkeeper_bin, workdir, env or host.env(), argv_prefix=prefix) as d:
        if expected_lines:
            d.wait_stdout_lines(len(expected_lines), TIMEOUT)
        else:
            host.wait_for_ops(4, TIMEOUT)
        assert d.alive_after(SETTLE), d.stderr.decode("utf-8", "replace")
        assert d.stdout.decode() == "".join(expected_lines), d.stderr.decode("utf-8", "replace")
        assert d.stderr == b""
    return host.requests()


# --- the successful start-up ----------------------------------------------------------------

def test_start_up_sends_exactly_the_reference_requests(vmkeeper_bin, workdir, fakehost):
    host = fakehost({"users": USERS, "vms": TWO_VMS})
    workdir.config(yaml_config(watch=[("web", "127.0.0.2"), ("db", "::1")]))
    reqs = start_up(vmkeeper_bin, workdir, host,
                    [watching("::1", "db"), watching("127.0.0.2", "web")])
    assert [r["op"] for r in reqs] == ["RetrieveServiceContent", "Login", "CreateContainerView",
                                       "RetrieveProperties"]
    login = (REQUESTS / "Login.xml").read_text().replace(
        "<userName>root</userName><password></password>",
        f"<userName>{USER}</userName><password>{PASSWORD}</password>")
    view = reqs[3]["args"]["specSet"]["objectSet"]["obj"]["value"]
    assert view.startswith("session[")
    assert [r["body"] for r in reqs] == [
        (REQUESTS / "RetrieveServiceContent.xml").read_text(), login,
        (REQUESTS / "CreateContainerView.xml").read_text(),
        (REQUESTS / "RetrieveProperties.xml").read_text().replace("session[52a1]52b2", view)]
    # The session rides on the cookie from Login's reply; nothing before Login carries one.
    assert [r["cookie_ok"] for r in reqs] == [False, False, True, True]
    assert ["Cookie" in r["headers"] for r in reqs[:2]] == [False, False]
    # One tunnel, kept alive for every request.
    assert host.connects() == ["esxi.localdomain:443"]


def test_request_headers(vmkeeper_bin, workdir, fakehost):
    host = fakehost({"users": USERS, "vms": TWO_VMS})
    workdir.config(yaml_config(watch=[("db", "127.0.0.1")]))
    reqs = start_up(vmkeeper_bin, workdir, host, [watching("127.0.0.1", "db")])
    ua = re.compile(re.escape(f"vmkeeper/{project_version()}") + r" \([^;()\s]+;linux;[^;()\s]+\)")
    for r in reqs:
        h = r["headers"]
        assert r["chunked"] and "Content-Length" not in h
        assert h["Content-Type"] == 'text/xml; charset="utf-8"'
        assert h["SOAPAction"] == "urn:vim25/7.0"
        assert ua.fullmatch(h["User-Agent"]), h["User-Agent"]
        assert "gzip" in [t.split(";")[0].strip() for t in h["Accept-Encoding"].split(",")]
        assert h["Host"] == "esxi.localdomain"
        assert not any(USER in v or PASSWORD in v for v in h.values())
        assert "Authorization" not in h
    # The credentials travel only inside the Login body.
    assert [PASSWORD in r["body"] for r in reqs] == [False, True, False, False]
    # Every request went to /sdk (a POST elsewhere would be logged as kind "http"), and the proxy
    # request carries no credentials either.
    # (The tunnel's end, when the daemon stopped, is logged as well.)
    entries = host.log_entries()
    assert sorted({e["kind"] for e in entries} - {"tunnel_end"}) == ["connect", "soap"]
    connect = [e for e in entries if e["kind"] == "connect"]
    assert not any(USER in json.dumps(e) or PASSWORD in json.dumps(e) for e in connect)
    assert "Proxy-Authorization" not in connect[0]["headers"]


@pytest.mark.parametrize("host_vms,watch,lines", [
    # host order decides, not configuration order
    ([("1", "a"), ("2", "b")], [("b", "127.0.0.2"), ("a", "127.0.0.1")],
     [("127.0.0.1", "a"), ("127.0.0.2", "b")]),
    # the last of two entries with one name gives the address
    ([("1", "db")], [("db", "127.0.0.5"), ("db", "127.0.0.6")], [("127.0.0.6", "db")]),
    # two machines with the configured name: two lines, same address, host order
    ([("1", "db"), ("2", "x"), ("3", "db")], [("db", "127.0.0.5")],
     [("127.0.0.5", "db"), ("127.0.0.5", "db")]),
    # names compare exactly: no case folding, no trimming
    ([("1", "web"), ("2", "db "), ("3", "Db")], [("Web", "127.0.0.1"), ("db", "127.0.0.2")], []),
    # an empty name matches the machine whose name is empty, and nothing else
    ([("1", ""), ("2", "db")], [("", "127.0.0.9")], [("127.0.0.9", "")]),
    # names and addresses go into the line unchanged
    ([("1", "Mail Server (prod) é"), ("2", "%s%d")],
     [("%s%d", "localhost"), ("Mail Server (prod) é", "fe80::1%lo")],
     [("fe80::1%lo", "Mail Server (prod) é"), ("localhost", "%s%d")]),
])
def test_matching_and_watching_lines(vmkeeper_bin, workdir, fakehost, host_vms, watch, lines):
    host = fakehost({"users": USERS, "vms": [{"id": i, "name": n} for i, n in host_vms]})
    workdir.config(yaml_config(watch=watch))
    start_up(vmkeeper_bin, workdir, host, [watching(a, n) for a, n in lines])


def test_matching_uses_the_summary_name_not_the_name_property(vmkeeper_bin, workdir, fakehost):
    vms = [{"id": "1", "name": "summary-name", "name_property": "prop-name"}]
    host = fakehost({"users": USERS, "vms": vms})
    workdir.config(yaml_config(watch=[("prop-name", "127.0.0.1"), ("summary-name", "127.0.0.2")]))
    start_up(vmkeeper_bin, workdir, host, [watching("127.0.0.2", "summary-name")])


@pytest.mark.parametrize("vms,watch", [
    ([], [("db", "127.0.0.1")]),   # a host without machines
    (TWO_VMS, []),                 # nothing configured
])
def test_nothing_to_watch_still_starts_the_loop(vmkeeper_bin, workdir, fakehost, vms, watch):
    host = fakehost({"users": USERS, "vms": vms})
    workdir.config(yaml_config(watch=watch))
    reqs = start_up(vmkeeper_bin, workdir, host, [])
    assert [r["op"] for r in reqs] == ["RetrieveServiceContent", "Login", "CreateContainerView",
                                       "RetrieveProperties"]


def test_ignorable_missing_and_unknown_properties(vmkeeper_bin, workdir, fakehost):
    unknown = ('<propSet><name>futureComplex</name><val xsi:type="FutureThing"><a><b>1</b></a>'
               '<c xsi:type="ArrayOfString"><string>x</string></c></val></propSet>')
    vms = [{"id": "1", "name": "db", "missing": [["environmentBrowser", "NoPermission"],
                                                 ["alarmActionsEnabled", "NoPermission"]]},
           {"id": "vm-2", "name": "big", "template": "realistic", "extra_xml": unknown,
            "no_val": ["parent", "snapshot"]},
           {"id": "3", "name": "web", "missing": [["alarmActionsEnabled", "SystemError"]]}]
    host = fakehost({"users": USERS, "vms": vms})
    workdir.config(yaml_config(watch=[("db", "127.0.0.1"), ("big", "127.0.0.2"),
                                      ("web", "127.0.0.3")]))
    start_up(vmkeeper_bin, workdir, host, [watching("127.0.0.1", "db"), watching("127.0.0.2", "big"),
                                           watching("127.0.0.3", "web")])


def test_large_listing_in_one_reply(vmkeeper_bin, workdir, fakehost):
    # About 15 MB of properties (gzipped on the wire) in the single RetrieveProperties reply.
    vms = [{"id": f"vm-{i}", "name": f"m{i}", "template": "realistic"} for i in range(300)]
    host = fakehost({"users": USERS, "vms": vms})
    workdir.config(yaml_config(watch=[("m299", "127.0.0.1"), ("m0", "127.0.0.2")]))
    start_up(vmkeeper_bin, workdir, host, [watching("127.0.0.2", "m0"), watching("127.0.0.1", "m299")])


@pytest.mark.parametrize("value,locale", [(None, "en_US"), ("", "en_US"), ("_", None),
                                          ("de_DE", "de_DE"), ("fr", "fr")])
def test_login_locale_from_the_environment(vmkeeper_bin, workdir, fakehost, value, locale):
    host = fakehost({"users": USERS, "vms": TWO_VMS})
    workdir.config(yaml_config(watch=[("db", "127.0.0.1")]))
    env = host.env({} if value is None else {"VMKEEPER_LOCALE": value})
    if value is None:
        env.pop("VMKEEPER_LOCALE", None)
    reqs = start_up(vmkeeper_bin, workdir, host, [watching("127.0.0.1", "db")], env)
    args = reqs[1]["args"]
    assert args.get("locale") == locale
    assert list(args) == ["userName", "password"] + (["locale"] if locale else [])


def test_empty_user_and_password_are_sent_empty(vmkeeper_bin, workdir, fakehost):
    host = fakehost({"users": {"": ""}, "vms": TWO_VMS})
    workdir.config(yaml_config(user="", password="", watch=[("web", "127.0.0.1")]))
    env = host.env({"VMKEEPER_LOCALE": "_"})
    reqs = start_up(vmkeeper_bin, workdir, host, [watching("127.0.0.1", "web")], env)
    assert reqs[1]["body"] == (REQUESTS / "Login-empty-password-no-locale.xml").read_text()


def test_lower_case_proxy_variable_and_a_slow_host(vmkeeper_bin, workdir, fakehost):
    host = fakehost({"users": USERS, "vms": TWO_VMS, "overrides": {"Login": {"delay": 2}}})
    workdir.config(yaml_config(watch=[("db", "127.0.0.1")]))
    env = clean_env({"https_proxy": f"http://127.0.0.1:{host.proxy_port}",
                     "SSL_CERT_FILE": host.ca_file, "NO_PROXY": "other.invalid"})
    start_up(vmkeeper_bin, workdir, host, [watching("127.0.0.1", "db")], env)
    assert host.connects() == ["esxi.localdomain:443"]


@pytest.mark.parametrize("listen", ["127.0.0.1", "::1"])
def test_direct_connection_to_port_443_without_proxy(vmkeeper_bin, workdir, fakehost, netns, listen):
    # In a namespace of its own, esxi.localdomain names the loopback address, where the fake
    # host listens on the endpoint's port 443.
    ns = netns(f"{listen} esxi.localdomain\n")
    host = fakehost({"users": USERS, "vms": TWO_VMS}, listen=listen, https_port=443, wrap=ns.prefix)
    workdir.config(yaml_config(watch=[("db", "127.0.0.1")]))
    reqs = start_up(vmkeeper_bin, workdir, host, [watching("127.0.0.1", "db")],
                    clean_env({"SSL_CERT_FILE": host.ca_file}), ns.prefix)
    assert [r["op"] for r in reqs] == ["RetrieveServiceContent", "Login", "CreateContainerView",
                                       "RetrieveProperties"]
    assert host.connects() == []


def test_refused_connection(vmkeeper_bin, workdir, netns):
    ns = netns("127.0.0.1 esxi.localdomain\n")  # and nothing listens on port 443 there
    workdir.config(yaml_config(watch=[("db", "127.0.0.1")]))
    text, err = fail_text(vmkeeper_bin, workdir, clean_env(), ns.prefix)
    assert text.startswith(URL_PREFIX) and len(text) > len(URL_PREFIX), text
    assert USER not in err and PASSWORD not in err


def test_configured_host_is_the_endpoint_and_the_certificate_name(vmkeeper_bin, workdir, fakehost):
    host = fakehost({"users": USERS, "vms": TWO_VMS}, cert_san="DNS:esxi2.example.org")
    workdir.config("host: esxi2.example.org:8443\n" + yaml_config(watch=[("db", "127.0.0.1")]))
    reqs = start_up(vmkeeper_bin, workdir, host, [watching("127.0.0.1", "db")])
    assert host.connects() == ["esxi2.example.org:8443"]
    assert {r["headers"]["Host"] for r in reqs} == {"esxi2.example.org:8443"}
    # The texts that name the endpoint name the configured one; the certificate must be valid for it.
    workdir.config("host: esxi3.example.org\n" + yaml_config())
    text, _ = fail_text(vmkeeper_bin, workdir, host.env())
    assert text == ('Post "https://esxi3.example.org/sdk": SSL: no alternative certificate subject name '
                    "matches target host name 'esxi3.example.org'")


# --- failures -------------------------------------------------------------------------------

def test_wrong_password(vmkeeper_bin, workdir, fakehost):
    host = fakehost({"users": USERS, "vms": TWO_VMS})
    workdir.config(yaml_config(password="wrong", watch=[("db", "127.0.0.1")]))
    text, _ = fail_text(vmkeeper_bin, workdir, host.env())
    assert text == LOGIN_FAULT
    assert host.ops() == ["RetrieveServiceContent", "Login"]


def test_empty_configuration_logs_in_with_empty_credentials(vmkeeper_bin, workdir, fakehost):
    host = fakehost({"users": USERS})
    workdir.config("")
    text, _ = fail_text(vmkeeper_bin, workdir, host.env())
    assert text == LOGIN_FAULT
    assert host.requests()[1]["args"] == {"userName": "", "password": "", "locale": "en_US"}


def test_bad_configuration_never_reaches_the_host(vmkeeper_bin, workdir, fakehost):
    host = fakehost({"users": USERS})
    workdir.config("user: [unclosed\n")
    text, _ = fail_text(vmkeeper_bin, workdir, host.env())
    assert text.startswith("yaml: ")
    assert host.log_entries() == []


def test_a_configured_host_that_is_no_host_never_reaches_the_host(vmkeeper_bin, workdir, fakehost):
    host = fakehost({"users": USERS})
    workdir.config('host: "esxi2.example.org/sdk?"\n' + yaml_config())
    text, _ = fail_text(vmkeeper_bin, workdir, host.env())
    assert text == 'host "esxi2.example.org/sdk?" is not a DNS name or IP address with an optional :port'
    assert host.log_entries() == []


def _resolves(name):
    try:
        socket.getaddrinfo(name, 443)
        return True
    except socket.gaierror:
        return False


@pytest.mark.parametrize("case", ["no proxy", "NO_PROXY names the host", "no_proxy is *",
                                  "proxy refuses", "other name", "self-signed", "untrusted CA",
                                  "connection dropped"])
def test_transport_failures_never_send_login(vmkeeper_bin, workdir, fakehost, tmp_path, case):
    scenario = {"users": USERS, "vms": TWO_VMS}
    options = {}
    if case == "other name":
        options["cert_san"] = "DNS:other.invalid"
    elif case == "self-signed":
        options["self_signed"] = True
    elif case == "connection dropped":
        scenario["overrides"] = {"RetrieveServiceContent": {"drop": True}}
    host = fakehost(scenario, **options)
    env = host.env()
    if case in ("no proxy", "NO_PROXY names the host", "no_proxy is *"):
        if _resolves("esxi.localdomain"):
            pytest.skip("esxi.localdomain resolves on this machine")
        env = {"no proxy": clean_env({"SSL_CERT_FILE": host.ca_file}),
               "NO_PROXY names the host": host.env({"NO_PROXY": "esxi.localdomain"}),
               "no_proxy is *": host.env({"no_proxy": "*"})}[case]
    elif case == "proxy refuses":
        with socket.socket() as s:
            s.bind(("127.0.0.1", 0))
            env = host.env({"HTTPS_PROXY": f"http://127.0.0.1:{s.getsockname()[1]}"})
    elif case == "untrusted CA":
        env.pop("SSL_CERT_FILE")
    workdir.config(yaml_config(watch=[("db", "127.0.0.1")]))
    text, err = fail_text(vmkeeper_bin, workdir, env)
    assert text.startswith(URL_PREFIX) and len(text) > len(URL_PREFIX), text
    assert USER not in err and PASSWORD not in err
    assert "Login" not in host.ops()
    if case.startswith("no") or case == "proxy refuses":
        assert host.log_entries() == []


@pytest.mark.parametrize("proxy,cause", [
    ("ftp://puser:ProxyPassw0rd@127.0.0.1:3128", "Unsupported proxy scheme for 'ftp://127.0.0.1:3128'"),
    ("http://puser:ProxyPassw0rd@[::1", "Unsupported proxy syntax in 'http://[::1'"),
])
def test_bad_proxy_address_is_named_without_its_user_information(vmkeeper_bin, workdir, fakehost, proxy,
                                                                 cause):
    host = fakehost({"users": USERS, "vms": TWO_VMS})
    workdir.config(yaml_config(watch=[("db", "127.0.0.1")]))
    text, err = fail_text(vmkeeper_bin, workdir, host.env({"HTTPS_PROXY": proxy}))
    assert text == URL_PREFIX + cause
    assert "puser" not in err and "ProxyPassw0rd" not in err
    assert host.log_entries() == []


def test_login_read_but_unanswered_on_a_reused_connection_is_not_sent_again(vmkeeper_bin, workdir,
                                                                           fakehost):
    # Login goes on the connection of RetrieveServiceContent; the host reads it whole and closes
    # without a reply. It may have made a session, so a second Login would make another.
    host = fakehost({"users": USERS, "vms": TWO_VMS, "overrides": {"Login": {"call": 1, "drop": True}}})
    workdir.config(yaml_config(watch=[("db", "127.0.0.1")]))
    text, _ = fail_text(vmkeeper_bin, workdir, host.env())
    assert text == URL_PREFIX + "connection ended after the request was sent, before any reply"
    assert host.ops() == ["RetrieveServiceContent", "Login"]


@pytest.mark.parametrize("overrides,text,ops", [
    ({"RetrieveServiceContent": {"status": 503, "reason": "Service Unavailable",
                                 "body": "<html><body>Service Unavailable</body></html>"}},
     'POST "/sdk": 503 Service Unavailable', 1),
    ({"Login": {"status": 404, "reason": "Not Found"}}, 'POST "/sdk": 404 Not Found', 2),
    # The status line "HTTP/1.1 503 ": the blank before the empty reason stays.
    ({"RetrieveServiceContent": {"status": 503, "reason": ""}}, 'POST "/sdk": 503 ', 1),
    ({"RetrieveServiceContent": {"raw": "", "status": 200}}, "EOF", 1),
    ({"Login": {"raw": "", "status": 500}}, "EOF", 2),
    ({"Login": {"fault": {"code": "ServerFaultCode", "string": "", "type": "NotFound"}}},
     "ServerFaultCode: NotFound", 2),
    ({"Login": {"fault": {"code": "ServerFaultCode", "string": None, "type": "SystemError"}}},
     "ServerFaultCode: SystemError", 2),
    ({"Login": {"fault": {"code": "ServerFaultCode", "string": ""}}},
     "ServerFaultCode: unknown fault", 2),
    ({"Login": {"fault": {"code": "ClientFaultCode", "string": "a \"quoted\" text", "type": "X"}}},
     'ClientFaultCode: a "quoted" text', 2),
    ({"CreateContainerView": {"fault": {"code": "ServerFaultCode", "string": "no view",
                                        "type": "NoPermission"}}},
     "ServerFaultCode: no view", 3),
    ({"RetrieveProperties": {"status": 502, "reason": "Bad Gateway"}},
     'POST "/sdk": 502 Bad Gateway', 4),
    # An element with very many attributes is refused before libxml2 reads it, which would check
    # them for duplicates in quadratic time (seconds for these 100,000, minutes for a few more).
    ({"Login": {"raw": (RESPONSES / "Login.xml").read_text().replace(
        "<returnval>", "<returnval" + "".join(f' a{i}="1"' for i in range(100000)) + ">", 1)}},
     "Login: reply over the limit of 64 attributes in one element", 2),
    # A reply that answers another request is no answer, though well-formed.
    ({"Login": {"raw": (RESPONSES / "RetrieveServiceContent.xml").read_text()}},
     "expected element type <LoginResponse> but have <RetrieveServiceContentResponse>", 2),
    ({"RetrieveProperties": {"raw": (RESPONSES / "CreateContainerView.xml").read_text()}},
     "expected element type <RetrievePropertiesResponse> but have <CreateContainerViewResponse>", 4),
])
def test_replies_that_fail_start_up(vmkeeper_bin, workdir, fakehost, overrides, text, ops):
    host = fakehost({"users": USERS, "vms": TWO_VMS, "overrides": overrides})
    workdir.config(yaml_config(watch=[("db", "127.0.0.1")]))
    assert fail_text(vmkeeper_bin, workdir, host.env())[0] == text
    assert host.ops() == ["RetrieveServiceContent", "Login", "CreateContainerView",
                          "RetrieveProperties"][:ops]


@pytest.mark.parametrize("raw,text", [
    ("<html><body>Service Unavailable</body></html>",
     "expected element type <Envelope> but have <html>"),
    ("not xml at all", "XML syntax error on line 1: Document is empty"),
    ('<?xml version="1.0" encoding="UTF-8"?>\n<soapenv:Envelope '
     'xmlns:soapenv="http://schemas.xmlsoap.org/soap/envelope/">\n<soapenv:Body>\n'
     '<RetrieveServiceContentResponse xmlns="urn:vim25"><retu',
     "XML syntax error on line 4: unexpected EOF"),
])
def test_non_soap_500_reply_gives_the_xml_readers_message(vmkeeper_bin, workdir, fakehost, raw, text):
    # The XML reader's own words, passed up unchanged through every layer.
    host = fakehost({"users": USERS, "overrides": {"RetrieveServiceContent": {"raw": raw,
                                                                              "status": 500}}})
    workdir.config(yaml_config())
    assert fail_text(vmkeeper_bin, workdir, host.env())[0] == text
    assert host.ops() == ["RetrieveServiceContent"]


@pytest.mark.parametrize("missing,text", [
    ([["layoutEx", "NoPermission"]], "NoPermission"),
    ([["environmentBrowser", "NoPermission"], ["config", "SystemError"]], "SystemError"),
    ([["alarmActionsEnabled", "NoPermission"], ["runtime", "NotAuthenticated"],
      ["guest", "SystemError"]], "NotAuthenticated"),
])
def test_fatal_missing_property_fails_the_whole_listing(vmkeeper_bin, workdir, fakehost, missing, text):
    # The faulty machine is not even configured; the fine one before it is not listed either.
    vms = [{"id": "1", "name": "db"}, {"id": "2", "name": "other", "missing": missing}]
    host = fakehost({"users": USERS, "vms": vms})
    workdir.config(yaml_config(watch=[("db", "127.0.0.1")]))
    assert fail_text(vmkeeper_bin, workdir, host.env())[0] == text
    assert host.ops() == ["RetrieveServiceContent", "Login", "CreateContainerView",
                          "RetrieveProperties"]
