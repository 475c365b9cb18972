"""Self-tests of the fake ESXi host (tests/fakehost), with a Python client through its proxy."""
import gzip
import http.client
import json
import pathlib
import re
import signal
import socket
import ssl
import subprocess
import time

import pytest

from fakehost.harness import PYTHON, HERE

ROOT = pathlib.Path(__file__).resolve().parent.parent
REQUESTS = ROOT / "testdata" / "vim25" / "requests"
RESPONSES = ROOT / "testdata" / "vim25" / "responses"
VMS = [{"id": "1", "name": "db"}, {"id": "2", "name": "web"}]
BASE = {"users": {"root": "pw"}, "vms": VMS}


class Client:
    """A SOAP client through the fake host's CONNECT proxy, with a one-cookie jar."""

    def __init__(self, host, gzip_ok=True, chunked=True):
        ctx = ssl.create_default_context(cafile=host.ca_file)
        self.conn = http.client.HTTPSConnection("127.0.0.1", host.proxy_port, context=ctx, timeout=10)
        self.conn.set_tunnel("esxi.localdomain", 443)
        self.cookie, self.gzip_ok, self.chunked = None, gzip_ok, chunked

    def post(self, doc):
        data = doc.encode() if isinstance(doc, str) else doc
        headers = {"Content-Type": 'text/xml; charset="utf-8"', "SOAPAction": "urn:vim25/7.0"}
        if self.gzip_ok:
            headers["Accept-Encoding"] = "gzip"
        if self.cookie:
            headers["Cookie"] = self.cookie
        if self.chunked:
            self.conn.request("POST", "/sdk", body=iter([data[:10], data[10:]]), headers=headers,
                              encode_chunked=True)
        else:
            self.conn.request("POST", "/sdk", body=data, headers=headers)
        r = self.conn.getresponse()
        body = r.read()
        if r.getheader("Content-Encoding") == "gzip":
            body = gzip.decompress(body)
        if r.getheader("Set-Cookie"):
            self.cookie = r.getheader("Set-Cookie").split(";")[0]
        return r.status, r.reason, body.decode(), r

    def call(self, name, **subst):
        doc = (REQUESTS / f"{name}.xml").read_text()
        for old, new in subst.items():
            doc = doc.replace(old.replace("__", "]"), new)
        return self.post(doc)

    def login(self, user="root", password="pw"):
        doc = (REQUESTS / "Login.xml").read_text().replace(
            "<userName>root</userName><password></password>",
            f"<userName>{user}</userName><password>{password}</password>")
        return self.post(doc)


def returnval(body):
    m = re.search(r'<returnval type="\w+">([^<]*)</returnval>', body)
    return m.group(1)


def test_cli_prints_one_ready_line_and_stops_on_sigterm(tmp_path):
    (tmp_path / "s.json").write_text("{}")
    p = subprocess.Popen([PYTHON, str(HERE / "fakehost.py"), "--scenario", str(tmp_path / "s.json"),
                          "--state-dir", str(tmp_path / "st")], stdout=subprocess.PIPE)
    try:
        line = p.stdout.readline().decode()
        info = json.loads(line)
        assert list(info) == ["https_port", "proxy_port", "ca_file", "log"]
        assert line == json.dumps(info, separators=(",", ":")) + "\n"
        assert info["ca_file"] == str(tmp_path / "st" / "ca.pem")
        assert info["log"] == str(tmp_path / "st" / "requests.jsonl")
        assert info["https_port"] > 0 and info["proxy_port"] > 0
        p.send_signal(signal.SIGTERM)
        assert p.wait(5) == 0
        assert p.stdout.read() == b""
    finally:
        p.kill()
        p.wait()


@pytest.mark.parametrize("name", ["esxi.localdomain", "localhost", "127.0.0.1", "::1"])
def test_certificate_verifies_for_each_builtin_name(fakehost, name):
    host = fakehost({})
    ctx = ssl.create_default_context(cafile=host.ca_file)
    with socket.create_connection(("127.0.0.1", host.https_port), timeout=5) as s:
        with ctx.wrap_socket(s, server_hostname=name) as tls:
            assert tls.version() in ("TLSv1.2", "TLSv1.3")


@pytest.mark.parametrize("options,words", [
    ({"cert_san": "DNS:other.invalid"}, "Hostname mismatch"),
    ({"self_signed": True}, "self-signed certificate"),
])
def test_certificates_that_fail_verification(fakehost, options, words):
    host = fakehost({}, **options)
    ctx = ssl.create_default_context(cafile=host.ca_file)
    with socket.create_connection(("127.0.0.1", host.https_port), timeout=5) as s:
        with pytest.raises(ssl.SSLCertVerificationError, match=words):
            ctx.wrap_socket(s, server_hostname="esxi.localdomain")
    assert host.wait_for_ops(0) == []


def test_whole_session_through_the_proxy_is_logged(fakehost):
    host = fakehost(dict(BASE, task=["queued", "running", "success"]))
    c = Client(host)
    assert c.call("RetrieveServiceContent")[2] == (RESPONSES / "RetrieveServiceContent.xml").read_text()
    status, _, body, r = c.login()
    assert status == 200 and "<userName>root</userName>" in body
    assert re.fullmatch(r'vmware_soap_session="[0-9a-f]{40}"; Path=/; HttpOnly; Secure',
                        r.getheader("Set-Cookie"))
    view = returnval(c.call("CreateContainerView")[2])
    assert re.fullmatch(r"session\[52[0-9a-f-]+\][0-9a-f]+", view)
    status, _, body, _ = c.call("RetrieveProperties", **{"session[52a1__52b2": view})
    assert status == 200 and body.count("<returnval>") == 2
    task = returnval(c.call("ResetVM_Task")[2])
    assert task == "haTask-1-vim.VirtualMachine.reset-1"
    pc = returnval(c.call("CreatePropertyCollector")[2])
    c.call("CreateFilter", **{"session[52a1__52c3": pc, "haTask-1-vim.VirtualMachine.reset-123": task})
    versions = []
    for version in [None, "1", "2"]:
        doc = (REQUESTS / "WaitForUpdatesEx-first.xml").read_text().replace("session[52a1]52c3", pc)
        if version:
            doc = doc.replace("</_this>", f"</_this><version>{version}</version>")
        body = c.post(doc)[2]
        versions.append(re.search(r"<version>(\d+)</version>.*<state>(\w+)</state>", body).groups())
    assert versions == [("1", "queued"), ("2", "running"), ("3", "success")]
    assert c.call("DestroyPropertyCollector", **{"session[52a1__52c3": pc})[0] == 200

    reqs = host.requests()
    assert [e["op"] for e in reqs] == [
        "RetrieveServiceContent", "Login", "CreateContainerView", "RetrieveProperties",
        "ResetVM_Task", "CreatePropertyCollector", "CreateFilter", "WaitForUpdatesEx",
        "WaitForUpdatesEx", "WaitForUpdatesEx", "DestroyPropertyCollector"]
    assert [e["cookie_ok"] for e in reqs] == [False, False] + [True] * 9
    assert all(e["chunked"] for e in reqs)
    assert reqs[1]["args"] == {"userName": "root", "password": "pw", "locale": "en_US"}
    assert reqs[1]["this"] == {"type": "SessionManager", "value": "ha-sessionmgr"}
    assert reqs[3]["args"]["specSet"]["objectSet"]["selectSet"] == {
        "xsi:type": "TraversalSpec", "type": "ContainerView", "path": "view"}
    assert reqs[0]["headers"]["SOAPAction"] == "urn:vim25/7.0"
    assert reqs[0]["body"] == (REQUESTS / "RetrieveServiceContent.xml").read_text()
    # One tunnel carried the whole keep-alive session.
    assert host.connects() == ["esxi.localdomain:443"]


def _logged_in(host, **kw):
    c = Client(host, **kw)
    c.call("RetrieveServiceContent")
    assert c.login()[0] == 200
    return c


def _listing(host, c):
    view = returnval(c.call("CreateContainerView")[2])
    return c.call("RetrieveProperties", **{"session[52a1__52b2": view})


def test_listing_has_the_shape_of_the_fixture(fakehost):
    host = fakehost(BASE)
    body = _listing(host, _logged_in(host))[2]
    parent = ('<propSet><name>parent</name><val xsi:type="ManagedObjectReference" type="Folder">'
              'ha-folder-vm</val></propSet>')
    assert body.count(parent) == 2
    assert body.replace(parent, "") == (RESPONSES / "RetrieveProperties.xml").read_text()


def test_listing_variants(fakehost):
    vms = [{"id": "7", "name": "a<b", "name_property": "other", "no_val": ["parent"],
            "missing": [["environmentBrowser", "NoPermission"], ["layoutEx", "SystemError"]]},
           {"id": "vm-9", "name": "big", "template": "realistic"}]
    host = fakehost({"users": {"root": "pw"}, "vms": vms})
    body = _listing(host, _logged_in(host))[2]
    assert "<config><name>a&lt;b</name>" in body
    assert '<name>name</name><val xsi:type="xsd:string">other</val>' in body
    assert "<propSet><name>parent</name></propSet>" in body
    assert ('<missingSet><path>environmentBrowser</path><fault><fault xsi:type="NoPermission">'
            '<object type="VirtualMachine">7</object><privilegeId>System.Read</privilegeId>'
            '</fault></fault></missingSet><missingSet><path>layoutEx</path><fault>'
            '<fault xsi:type="SystemError"></fault></fault></missingSet></returnval>') in body
    realistic = body[body.index('<obj type="VirtualMachine">vm-9</obj>'):]
    assert len(realistic) > 40000 and "vm-1" not in realistic
    assert '<vm type="VirtualMachine">vm-9</vm>' in realistic and "<name>big</name>" in realistic


def test_empty_inventory_matches_fixture(fakehost):
    host = fakehost({"users": {"root": "pw"}})
    assert _listing(host, _logged_in(host))[2] == (RESPONSES / "RetrieveProperties-empty.xml").read_text()


@pytest.mark.parametrize("user,password", [("root", "bad"), ("", ""), ("nobody", "pw")])
def test_wrong_login_gets_the_invalid_login_fault(fakehost, user, password):
    host = fakehost(BASE)
    c = Client(host)
    status, _, body, r = c.login(user, password)
    assert (status, body) == (500, (RESPONSES / "Fault-InvalidLogin.xml").read_text())
    assert r.getheader("Set-Cookie") is None


def test_requests_without_session_get_not_authenticated(fakehost):
    host = fakehost(BASE)
    c = Client(host)
    status, _, body, _ = c.call("CreateContainerView")
    assert (status, body) == (500, (RESPONSES / "Fault-NotAuthenticated.xml").read_text())
    c.cookie = 'vmware_soap_session="0000"'
    assert c.call("CreateContainerView")[0] == 500
    assert [e["cookie_ok"] for e in host.requests()] == [False, False]


def test_session_expires_after_idle_ttl_and_login_renews_it(fakehost):
    host = fakehost(dict(BASE, session_ttl=0.5))
    c = _logged_in(host)
    assert c.call("CreateContainerView")[0] == 200
    time.sleep(0.8)
    assert c.call("CreateContainerView")[2] == (RESPONSES / "Fault-NotAuthenticated.xml").read_text()
    assert c.login()[0] == 200
    assert c.call("CreateContainerView")[0] == 200


def test_logout_ends_only_its_own_session_and_the_count_follows(fakehost):
    host = fakehost(BASE)
    assert host.live_sessions() == 0
    first, second = _logged_in(host), _logged_in(host)
    assert host.live_sessions() == 2
    status, _, body, _ = first.call("Logout")
    assert (status, body) == (200, (RESPONSES / "Logout.xml").read_text())
    assert host.live_sessions() == 1
    # The ended session's cookie no longer counts; the other session still works.
    assert first.call("Logout")[2] == (RESPONSES / "Fault-NotAuthenticated.xml").read_text()
    assert first.call("CreateContainerView")[0] == 500
    assert second.call("CreateContainerView")[0] == 200
    assert host.live_sessions() == 1
    assert second.call("Logout")[0] == 200
    assert host.live_sessions() == 0


def test_locale_check(fakehost):
    host = fakehost(dict(BASE, locales=["de_DE", None]))
    c = Client(host)
    status, _, body, _ = c.login()
    assert status == 500 and 'xsi:type="InvalidLocale"' in body
    doc = (REQUESTS / "Login.xml").read_text().replace("<password></password><locale>en_US</locale>",
                                                       "<password>pw</password>")
    assert c.post(doc)[0] == 200


def test_login_without_password_element_is_refused(fakehost):
    host = fakehost({"users": {"": ""}})
    doc = (REQUESTS / "Login-empty-password-no-locale.xml").read_text()
    assert Client(host).post(doc)[0] == 200
    status, _, body, _ = Client(host).post(doc.replace("<password></password>", ""))
    assert status == 500 and "Required parameter password is missing" in body


@pytest.mark.parametrize("override,status,reason,body", [
    ({"status": 503, "reason": "Service Unavailable", "body": "<html>busy</html>"},
     503, "Service Unavailable", "<html>busy</html>"),
    ({"raw": "not xml", "status": 500}, 500, "Internal Server Error", "not xml"),
    ({"raw": ""}, 200, "OK", ""),
])
def test_plain_overrides(fakehost, override, status, reason, body):
    host = fakehost({"overrides": {"RetrieveServiceContent": override}})
    assert Client(host).call("RetrieveServiceContent")[:3] == (status, reason, body)


@pytest.mark.parametrize("fault,expect", [
    ({"code": "ServerFaultCode", "string": "", "type": "NotFound"},
     "<faultcode>ServerFaultCode</faultcode>\n<faultstring></faultstring>\n"
     '<detail><NotFoundFault xmlns="urn:vim25" xsi:type="NotFound"></NotFoundFault></detail>'),
    ({"code": "ServerFaultCode", "string": "boom"},
     "<faultcode>ServerFaultCode</faultcode>\n<faultstring>boom</faultstring>\n</soapenv:Fault>"),
    ({"code": "ServerFaultCode", "string": None},
     "<faultcode>ServerFaultCode</faultcode>\n</soapenv:Fault>"),
])
def test_fault_overrides(fakehost, fault, expect):
    host = fakehost({"overrides": {"RetrieveServiceContent": {"fault": fault}}})
    status, _, body, _ = Client(host).call("RetrieveServiceContent")
    assert status == 500 and expect in body


def test_override_of_the_nth_call_only_and_drop(fakehost):
    host = fakehost({"overrides": {"RetrieveServiceContent": [{"call": 2, "drop": True},
                                                              {"call": 3, "delay": 0.3}]}})
    assert Client(host).call("RetrieveServiceContent")[0] == 200
    with pytest.raises((http.client.RemoteDisconnected, ConnectionError)):
        Client(host).call("RetrieveServiceContent")
    t = time.monotonic()
    assert Client(host).call("RetrieveServiceContent")[0] == 200
    assert time.monotonic() - t >= 0.3
    assert [e["call"] for e in host.requests()] == [1, 2, 3]


@pytest.mark.parametrize("gzip_ok,chunked", [(True, True), (False, False)])
def test_gzip_only_when_offered_and_both_body_framings(fakehost, gzip_ok, chunked):
    host = fakehost({})
    _, _, body, r = Client(host, gzip_ok=gzip_ok, chunked=chunked).call("RetrieveServiceContent")
    assert r.getheader("Content-Encoding") == ("gzip" if gzip_ok else None)
    assert body == (RESPONSES / "RetrieveServiceContent.xml").read_text()
    assert host.requests()[0]["chunked"] is chunked


def _wait(host, c, steps):
    """Runs a reset with the given task progression; returns the WaitForUpdatesEx replies."""
    c.call("ResetVM_Task")
    task = "haTask-1-vim.VirtualMachine.reset-1"
    pc = returnval(c.call("CreatePropertyCollector")[2])
    c.call("CreateFilter", **{"session[52a1__52c3": pc, "haTask-1-vim.VirtualMachine.reset-123": task})
    out = []
    for _ in range(steps):
        doc = (REQUESTS / "WaitForUpdatesEx-first.xml").read_text().replace("session[52a1]52c3", pc)
        body = c.post(doc)[2]
        filt = re.search(r'<filter type="PropertyFilter">([^<]*)</filter>', body)
        if filt:
            body = body.replace(filt.group(1), "session[52a1]52d4")
        out.append(body.replace(task, "haTask-1-vim.VirtualMachine.reset-123"))
    return out


def test_task_replies_have_the_shape_of_the_fixtures(fakehost):
    host = fakehost(dict(BASE, task=["queued", "running", "noupdate", "success"]))
    got = _wait(host, _logged_in(host), 4)
    assert got == [(RESPONSES / f"WaitForUpdatesEx-{n}.xml").read_text()
                   for n in ["queued", "running", "noupdates", "success"]]


def test_task_error_missing_and_valueless_steps(fakehost):
    host = fakehost(dict(BASE, task=["assign_without_val", "remove", "missing:NoPermission",
                                     {"error": "It broke.", "fault": "InvalidPowerState"}]))
    got = _wait(host, _logged_in(host), 4)
    assert "<changeSet><name>info</name><op>assign</op></changeSet>" in got[0]
    assert "<kind>enter</kind>" in got[0] and "<version>1</version>" in got[0]
    assert "<changeSet><name>info</name><op>remove</op></changeSet>" in got[1]
    assert ('<missingSet><path>info</path><fault><fault xsi:type="NoPermission"><object type="Task">'
            'haTask-1-vim.VirtualMachine.reset-123</object>') in got[2]
    assert ('<state>error</state><cancelled>false</cancelled><cancelable>false</cancelable><error>'
            '<fault xsi:type="InvalidPowerState"></fault><localizedMessage>It broke.'
            '</localizedMessage></error>') in got[3]


def test_never_ending_task_holds_the_wait_and_sigterm_still_stops(fakehost):
    host = fakehost(dict(BASE, task="never"))
    c = _logged_in(host)
    c.conn.sock.settimeout(0.5)
    with pytest.raises(TimeoutError):
        _wait(host, c, 1)
    t = time.monotonic()
    host.stop()
    assert host.proc.returncode == 0 and time.monotonic() - t < 3


def test_timed_tasks_are_followed_by_version_through_one_collector(fakehost):
    vms = [{"id": "1", "name": "db", "task": {"seconds": 1}},
           {"id": "2", "name": "web", "task": {"seconds": 2, "then": {"error": "No."}}}]
    host = fakehost(dict(BASE, vms=vms))
    c = _logged_in(host)
    started = time.monotonic()
    tasks = [returnval(c.call("ResetVM_Task", **{">1<": f">{vm}<"})[2]) for vm in ("1", "2")]
    pc = returnval(c.call("CreatePropertyCollector")[2])
    for task in tasks:
        c.call("CreateFilter", **{"session[52a1__52c3": pc, "haTask-1-vim.VirtualMachine.reset-123": task})

    def wait(version):
        doc = (REQUESTS / "WaitForUpdatesEx-next.xml" if version else REQUESTS / "WaitForUpdatesEx-first.xml")
        doc = doc.read_text().replace("session[52a1]52c3", pc)
        doc = re.sub(r"<version>[^<]*</version>", f"<version>{version}</version>", doc)
        body = c.post(doc)[2]
        states = re.findall(r'<obj type="Task">([^<]*)</obj>.*?<state>(\w+)</state>', body)
        return re.search(r"<version>(\d+)</version>", body).group(1), states, time.monotonic() - started

    v1, states, _ = wait("")
    assert states == [(tasks[0], "running"), (tasks[1], "running")]
    v2, states, at = wait(v1)
    assert states == [(tasks[0], "success")] and at >= 1
    v3, states, at = wait(v2)
    assert states == [(tasks[1], "error")] and at >= 2
    assert "<localizedMessage>No.</localizedMessage>" in c.post(
        (REQUESTS / "WaitForUpdatesEx-first.xml").read_text().replace("session[52a1]52c3", pc))[2]
    # An older version gets every change since that version, at once.
    _, states, _ = wait(v1)
    assert states == [(tasks[0], "success"), (tasks[1], "error")]
    assert (v1, v2, v3) == ("1", "2", "3")


def test_stepped_tasks_through_one_collector_each_take_a_step_per_wait(fakehost):
    # Tasks that end at once (the default) followed together, as a cycle's resets are: each wait
    # reports every task that has a step left, and none is starved by another's filter.
    vms = [{"id": "1", "name": "db"}, {"id": "2", "name": "web", "task": ["running", {"error": "No."}]},
           {"id": "3", "name": "mail", "task": ["running", "never"]}]
    host = fakehost(dict(BASE, vms=vms))
    c = _logged_in(host)
    tasks = [returnval(c.call("ResetVM_Task", **{">1<": f">{vm}<"})[2]) for vm in ("1", "2", "3")]
    pc = returnval(c.call("CreatePropertyCollector")[2])
    for task in tasks:
        c.call("CreateFilter", **{"session[52a1__52c3": pc, "haTask-1-vim.VirtualMachine.reset-123": task})

    def wait():
        doc = (REQUESTS / "WaitForUpdatesEx-first.xml").read_text().replace("session[52a1]52c3", pc)
        body = c.post(doc)[2]
        return re.findall(r'<obj type="Task">([^<]*)</obj>.*?<state>(\w+)</state>', body)

    assert wait() == [(tasks[0], "success"), (tasks[1], "running"), (tasks[2], "running")]
    assert wait() == [(tasks[1], "error")]


def test_reset_touch_and_hook(fakehost, tmp_path):
    touch, hook_out = tmp_path / "touched", tmp_path / "hook"
    host = fakehost(dict(BASE, reset_touch=str(touch),
                         reset_hook=f'echo "$FAKEHOST_VM_ID $FAKEHOST_VM_NAME $FAKEHOST_TASK" > {hook_out}'))
    c = _logged_in(host)
    assert returnval(c.call("ResetVM_Task", **{">1<": ">2<"})[2]) == "haTask-2-vim.VirtualMachine.reset-1"
    assert touch.read_text() == "2\n"
    end = time.monotonic() + 5
    while not (hook_out.exists() and hook_out.read_text()) and time.monotonic() < end:
        time.sleep(0.05)
    assert hook_out.read_text() == "2 web haTask-2-vim.VirtualMachine.reset-1\n"
    status, _, body, _ = c.call("ResetVM_Task", **{">1<": ">99<"})
    assert status == 500 and 'xsi:type="ManagedObjectNotFound"' in body


def test_proxy_refuses_other_methods_and_can_be_told_to_refuse(fakehost):
    host = fakehost({})
    with socket.create_connection(("127.0.0.1", host.proxy_port), timeout=5) as s:
        s.sendall(b"GET http://esxi.localdomain/ HTTP/1.1\r\nHost: esxi.localdomain\r\n\r\n")
        assert s.recv(100).startswith(b"HTTP/1.1 405 Method Not Allowed\r\n")
    host = fakehost({"proxy": {"status": 403, "reason": "Forbidden"}})
    with socket.create_connection(("127.0.0.1", host.proxy_port), timeout=5) as s:
        s.sendall(b"CONNECT esxi.localdomain:443 HTTP/1.1\r\nHost: esxi.localdomain:443\r\n\r\n")
        assert s.recv(100).startswith(b"HTTP/1.1 403 Forbidden\r\n")
    assert host.connects() == ["esxi.localdomain:443"]


def test_unparsable_and_unknown_requests_get_faults_and_are_logged(fakehost):
    host = fakehost(BASE)
    c = _logged_in(host)
    status, _, body, _ = c.post("not xml")
    assert status == 500 and "<faultcode>ClientFaultCode</faultcode>" in body
    doc = (REQUESTS / "RetrieveServiceContent.xml").read_text().replace("RetrieveServiceContent",
                                                                         "NoSuchMethod")
    status, _, body, _ = c.post(doc)
    assert status == 500 and 'xsi:type="MethodNotFound"' in body
    # The same connection still serves after both.
    assert c.call("RetrieveServiceContent")[0] == 200
    entries = host.requests()
    assert [e["op"] for e in entries][2:] == [None, "NoSuchMethod", "RetrieveServiceContent"]
    assert entries[2]["error"].startswith("XML parse error") and entries[2]["body"] == "not xml"


def test_proxy_tunnel_to_a_closed_port_gets_bad_gateway(fakehost):
    with socket.socket() as closed:
        closed.bind(("127.0.0.1", 0))
        host = fakehost({"proxy": {"target_port": closed.getsockname()[1]}})
        with socket.create_connection(("127.0.0.1", host.proxy_port), timeout=5) as s:
            s.sendall(b"CONNECT esxi.localdomain:443 HTTP/1.1\r\nHost: esxi.localdomain:443\r\n\r\n")
            assert s.recv(100).startswith(b"HTTP/1.1 502 Bad Gateway\r\n")


def test_one_machine_look_answers_in_the_hosts_order_and_follows_set_vm(fakehost):
    host = fakehost(dict(BASE, vms=[{"id": "1", "name": "db", "heartbeat": "red"},
                                    {"id": "2", "name": "web", "power": "poweredOff", "heartbeat": "gray"}]))
    c = _logged_in(host)
    assert c.call("RetrieveProperties-one-vm")[2] == (RESPONSES / "RetrieveProperties-one-vm.xml").read_text()
    off = c.call("RetrieveProperties-one-vm", **{'"VirtualMachine">1<': '"VirtualMachine">2<'})[2]
    assert off == (RESPONSES / "RetrieveProperties-one-vm-off.xml").read_text().replace(">1</obj>", ">2</obj>")
    host.set_vm("2", power="poweredOn")
    host.set_vm("2", heartbeat="green")
    on = c.call("RetrieveProperties-one-vm", **{'"VirtualMachine">1<': '"VirtualMachine">2<'})[2]
    assert ">green</val>" in on and ">poweredOn</val>" in on
    # Only the properties asked for.
    only = c.call("RetrieveProperties-one-vm", **{"<pathSet>guestHeartbeatStatus</pathSet>": ""})[2]
    assert "guestHeartbeatStatus" not in only and ">poweredOn</val>" in only
    status, _, body, _ = c.call("RetrieveProperties-one-vm", **{'"VirtualMachine">1<': '"VirtualMachine">9<'})
    assert status == 500 and "ManagedObjectNotFound" in body


def test_screenshot_task_ends_with_the_files_path(fakehost):
    host = fakehost(dict(BASE, screenshot_task=["running", "success"]))
    c = _logged_in(host)
    body = c.call("CreateScreenshot_Task")[2]
    fixture = (RESPONSES / "CreateScreenshot_Task.xml").read_text()
    assert body == fixture.replace("createScreenshot-124", "createScreenshot-1")
    task = returnval(body)
    pc = returnval(c.call("CreatePropertyCollector")[2])
    c.call("CreateFilter", **{"session[52a1__52c3": pc, "haTask-1-vim.VirtualMachine.reset-123": task})
    doc = (REQUESTS / "WaitForUpdatesEx-first.xml").read_text().replace("session[52a1]52c3", pc)
    running, done = c.post(doc)[2], c.post(doc)[2]
    assert "<state>running</state>" in running and "<result" not in running
    assert ("<descriptionId>VirtualMachine.createScreenshot</descriptionId>" in done
            and '<state>success</state>' in done
            and '<result xsi:type="xsd:string">[datastore1] db/db-1.png</result>' in done)


def test_user_events_are_recorded_for_the_test(fakehost):
    host = fakehost(BASE)
    c = _logged_in(host)
    assert c.call("LogUserEvent")[2] == (RESPONSES / "LogUserEvent.xml").read_text()
    assert [(e["entity"], e["msg"]) for e in host.events()] == [
        ("1", "vmkeeper reset this machine: no echo reply from 192.0.2.10 in 3 cycles")]
    status, _, body, _ = c.call("LogUserEvent", **{'"VirtualMachine">1<': '"VirtualMachine">9<'})
    assert status == 500 and "ManagedObjectNotFound" in body and len(host.events()) == 1


@pytest.mark.parametrize("request_name,privilege", [
    ("CreateScreenshot_Task", "VirtualMachine.Interact.CreateScreenshot"),
    ("LogUserEvent", "Global.LogEvent"),
    ("RetrieveProperties-one-vm", "System.Read"),
    ("ResetVM_Task", "VirtualMachine.Interact.Reset"),
])
def test_a_denied_privilege_refuses_its_operation_with_no_permission(fakehost, request_name, privilege):
    host = fakehost(dict(BASE, denied=[privilege]))
    c = _logged_in(host)
    status, _, body, _ = c.call(request_name)
    fixture = (RESPONSES / "Fault-NoPermission.xml").read_text()
    assert status == 500 and body == fixture.replace("VirtualMachine.Interact.CreateScreenshot", privilege)
    assert host.events() == []
    # The account's privileges as the host answers HasPrivilegeOnEntity.
    doc = ('<?xml version="1.0" encoding="UTF-8"?>\n<soapenv:Envelope xmlns:soapenv='
           '"http://schemas.xmlsoap.org/soap/envelope/"><soapenv:Body><HasPrivilegeOnEntity xmlns="urn:vim25">'
           '<_this type="AuthorizationManager">ha-authmgr</_this><entity type="VirtualMachine">1</entity>'
           f'<sessionId>x</sessionId><privId>Global.LogEvent</privId><privId>{privilege}</privId>'
           '</HasPrivilegeOnEntity></soapenv:Body></soapenv:Envelope>')
    answers = re.findall(r"<returnval>(\w+)</returnval>", c.post(doc)[2])
    assert answers == (["false", "false"] if privilege == "Global.LogEvent" else ["true", "false"])


def test_reset_of_a_machine_not_powered_on(fakehost):
    vms = [{"id": "1", "name": "db", "power": "poweredOff"}]
    host = fakehost(dict(BASE, vms=vms))
    c = _logged_in(host)
    status, _, body, _ = c.call("ResetVM_Task")
    assert status == 500 and body == (RESPONSES / "Fault-InvalidPowerState.xml").read_text()
    host.set_vm("1", power="poweredOn")
    assert c.call("ResetVM_Task")[0] == 200
    # Refused by the task instead, as a host may.
    host = fakehost(dict(BASE, vms=vms, invalid_power_state="task"))
    got = _wait(host, _logged_in(host), 1)
    assert ('<state>error</state><cancelled>false</cancelled><cancelable>false</cancelable><error>'
            '<fault xsi:type="InvalidPowerState"></fault><localizedMessage>The attempted operation cannot '
            'be performed in the current state (Powered off).</localizedMessage></error>') in got[0]
