"""The vSphere API of the fake host: sessions, inventory, reset tasks and property collectors."""
import os
import secrets
import subprocess
import threading
import time
import traceback
import xml.etree.ElementTree as ET

import replies as R
import timed_tasks
from machines import DEFAULT_INVALID_POWER_STATE, MachineOps

SOAPENV = "http://schemas.xmlsoap.org/soap/envelope/"
XSI_TYPE = "{http://www.w3.org/2001/XMLSchema-instance}type"
# Operations that a client may call without a session cookie.
PUBLIC_OPS = ("RetrieveServiceContent", "Login")
# Users of a scenario that names none.
DEFAULT_USERS = {"root": "secret"}
# Task progression of a scenario that names none.
DEFAULT_TASK = ["success"]
FINAL_STEP_HOLD = "never"


class Reply:
    """What the handler sends back: a status with a body, or a dropped connection."""

    def __init__(self, status=200, body="", reason=None, content_type="text/xml; charset=utf-8",
                 headers=None, drop=False, gzip_ok=True, endless=None):
        self.status, self.body, self.reason = status, body, reason
        self.content_type, self.headers = content_type, dict(headers or {})
        self.drop, self.gzip_ok = drop, gzip_ok
        # (head, piece, trailer): head, then piece repeated until the client goes; or, with a
        # trailer line, head as the one chunk and then that trailer line again and again.
        self.endless = endless


def soap(body, status=200, headers=None):
    return Reply(status, body, headers=headers)


def soap_fault(body):
    return Reply(500, body)


def _local(tag):
    return tag.rsplit("}", 1)[-1]


def _add(d, name, value):
    if name in d:
        if not isinstance(d[name], list):
            d[name] = [d[name]]
        d[name].append(value)
    else:
        d[name] = value


def to_value(el):
    """Element as logged: text; {"type", "value"} for a reference; a dict for nested elements."""
    children = list(el)
    if not children:
        text = el.text or ""
        if "type" in el.attrib:
            return {"type": el.get("type"), "value": text}
        if XSI_TYPE in el.attrib:
            return {"xsi:type": el.get(XSI_TYPE), "value": text}
        return text
    d = {}
    if XSI_TYPE in el.attrib:
        d["xsi:type"] = el.get(XSI_TYPE)
    for c in children:
        _add(d, _local(c.tag), to_value(c))
    return d


def parse_request(body):
    """Returns (operation, namespace, _this reference, arguments); raises ValueError."""
    try:
        root = ET.fromstring(body)
    except ET.ParseError as e:
        raise ValueError(f"XML parse error: {e}") from None
    if root.tag != f"{{{SOAPENV}}}Envelope":
        raise ValueError(f"root element is {root.tag}, not a SOAP 1.1 Envelope")
    body_el = root.find(f"{{{SOAPENV}}}Body")
    if body_el is None or len(body_el) != 1:
        raise ValueError("Body missing or not holding exactly one element")
    op_el = body_el[0]
    ns = op_el.tag[1:].split("}", 1)[0] if op_el.tag.startswith("{") else ""
    this, args = None, {}
    for child in op_el:
        if _local(child.tag) == "_this" and this is None:
            this = {"type": child.get("type"), "value": child.text or ""}
        else:
            _add(args, _local(child.tag), to_value(child))
    return _local(op_el.tag), ns, this, args


def _matches(override, n):
    if "call" in override:
        return n == override["call"]
    if "calls" in override:
        return n in override["calls"]
    if "from_call" in override:
        return n >= override["from_call"]
    return True


class Api(MachineOps):
    fault_reply = staticmethod(soap_fault)
    ok_reply = staticmethod(soap)

    def __init__(self, scenario, host):
        self.sc, self.host = scenario, host
        self.lock = threading.Lock()
        self.calls = {}
        self.sessions = {}
        self.counter = 0x52b2
        self.views, self.collectors, self.tasks = set(), {}, {}
        self.resets = 0
        self.screenshots = 0

    # --- plumbing -------------------------------------------------------------------------

    def next_ref(self, session):
        with self.lock:
            self.counter += 1
            return f"session[{session['key']}]{self.counter:x}"

    def session_for(self, headers, now):
        """The live session named by the request's cookie, or None."""
        ttl = self.sc.get("session_ttl")
        for part in headers.get("Cookie", "").split(";"):
            name, _, value = part.strip().partition("=")
            if name != "vmware_soap_session":
                continue
            s = self.sessions.get(value.strip('"'))
            if s is None:
                continue
            if ttl is not None and now - s["last"] > ttl:
                del self.sessions[s["token"]]
                continue
            s["last"] = now
            return s
        return None

    def override(self, op, n):
        entries = self.sc.get("overrides", {}).get(op)
        if entries is None:
            return None
        for o in entries if isinstance(entries, list) else [entries]:
            if _matches(o, n):
                return o
        return None

    def apply_override(self, o):
        """Returns a Reply, None for a connection to drop unanswered, or "go on"."""
        if "delay" in o and self.host.stop.wait(o["delay"]):
            return None
        if o.get("hold"):
            self.host.stop.wait()
            return None
        if o.get("drop"):
            return Reply(drop=True)
        headers, gz = o.get("headers"), o.get("gzip", True)
        if "endless" in o:
            e = o["endless"]
            return Reply(o.get("status", 200), "", o.get("reason"), headers=headers,
                         gzip_ok=e.get("gzip", False),
                         endless=(e.get("head", ""), e.get("repeat", ""), e.get("trailer")))
        if "raw" in o:
            return Reply(o.get("status", 200), o["raw"], o.get("reason"),
                         o.get("content_type", "text/xml; charset=utf-8"), headers, gzip_ok=gz)
        if "fault" in o:
            f = o["fault"]
            body = R.fault(f.get("code", "ServerFaultCode"), f.get("string", ""), f.get("type"),
                           f.get("detail_xml", ""))
            return Reply(o.get("status", 500), body, o.get("reason"), headers=headers, gzip_ok=gz)
        if "status" in o:
            body = o.get("body", "")
            ctype = o.get("content_type", "text/html" if body else None)
            return Reply(o["status"], body, o.get("reason"), ctype, headers, gzip_ok=gz)
        return "go on"

    def handle(self, body, chunked, headers):
        ops = []
        reply = self.answer(body, chunked, headers, ops)
        flood = self.sc.get("cookie_flood")
        if flood and isinstance(reply, Reply) and not reply.drop and ops and ops[0] in flood.get("ops", ()):
            with self.lock:
                first = self.flooded = getattr(self, "flooded", 0) + flood["count"]
            reply.headers["Set-Cookie"] = [f"flood{first - i}=x; Path=/" for i in range(flood["count"])]
        return reply

    def answer(self, body, chunked, headers, ops):
        """The reply to one request; its operation is appended to `ops` once known."""
        now = time.monotonic()
        entry = {"kind": "soap", "op": None, "args": {}, "this": None, "headers": headers,
                 "chunked": chunked, "body": body.decode("utf-8", "replace"),
                 "cookie_ok": False, "time": now}
        try:
            op, ns, this, args = parse_request(body)
        except ValueError as e:
            entry["error"] = str(e)
            self.host.log(entry)
            return soap_fault(R.fault("ClientFaultCode", f"Unable to parse the request: {e}"))
        with self.lock:
            n = self.calls[op] = self.calls.get(op, 0) + 1
            session = self.session_for(headers, now)
        ops.append(op)
        entry.update(op=op, ns=ns, this=this, args=args, cookie_ok=session is not None, call=n)
        self.host.log(entry)
        o = self.override(op, n)
        if o is not None:
            r = self.apply_override(o)
            if r != "go on":
                return r
        if op not in PUBLIC_OPS and session is None:
            return soap_fault(R.fixture("Fault-NotAuthenticated.xml"))
        method = getattr(self, "op_" + op, None)
        if method is None:
            return soap_fault(R.fault("ServerFaultCode", f"Unable to resolve WSDL method name {op}",
                                      "MethodNotFound"))
        try:
            return method(this or {}, args, session)
        except Exception as e:  # a request the fake host did not foresee: say so, keep serving
            traceback.print_exc()
            return soap_fault(R.fault("ServerFaultCode", f"fakehost: {type(e).__name__}: {e}"))

    def find_vm(self, vm_id):
        for vm in self.sc.get("vms", []):
            if vm["id"] == vm_id:
                return vm
        return None

    # --- operations -----------------------------------------------------------------------

    def op_RetrieveServiceContent(self, this, args, session):
        return soap(R.fixture("RetrieveServiceContent.xml"))

    def op_Login(self, this, args, session):
        for name in ("userName", "password"):
            if name not in args:
                return soap_fault(R.fault("ServerFaultCode", f"Required parameter {name} is missing",
                                          "InvalidRequest"))
        user, password = args["userName"], args["password"]
        users = self.sc.get("users", DEFAULT_USERS)
        if user not in users or users[user] != password:
            return soap_fault(R.fixture("Fault-InvalidLogin.xml"))
        accepted = self.sc.get("locales")
        if accepted is not None and args.get("locale") not in accepted:
            return soap_fault(R.fault("ServerFaultCode", "A specified parameter was not correct: locale",
                                      "InvalidLocale"))
        token = secrets.token_hex(20)
        key = "52" + secrets.token_hex(15)
        key = f"{key[:8]}-{key[8:12]}-{key[12:16]}-{key[16:20]}-{key[20:]}"
        with self.lock:
            self.sessions[token] = {"token": token, "key": key, "user": user,
                                    "last": time.monotonic()}
            self.count_sessions()
        cookie = f'vmware_soap_session="{token}"; Path=/; HttpOnly; Secure'
        return soap(R.login(key, user), headers={"Set-Cookie": cookie})

    def op_Logout(self, this, args, session):
        with self.lock:
            self.sessions.pop(session["token"], None)
            self.count_sessions()
        return soap(R.fixture("Logout.xml"))

    def count_sessions(self):
        """Writes the number of live sessions (made by Login, not ended by Logout or the idle limit)."""
        ttl, now = self.sc.get("session_ttl"), time.monotonic()
        live = sum(1 for s in self.sessions.values() if ttl is None or now - s["last"] <= ttl)
        self.host.write_state("sessions", str(live))

    def op_CreateContainerView(self, this, args, session):
        container = args.get("container")
        if not isinstance(container, dict) or container.get("value") != "ha-folder-root":
            value = container.get("value", "") if isinstance(container, dict) else ""
            return soap_fault(R.not_found("Folder", value))
        ref = self.next_ref(session)
        with self.lock:
            self.views.add(ref)
        return soap(R.response("CreateContainerView", R.moref("returnval", "ContainerView", ref)))

    def op_RetrieveProperties(self, this, args, session):
        spec = args.get("specSet")
        obj = spec.get("objectSet", {}).get("obj") if isinstance(spec, dict) else None
        obj = obj if isinstance(obj, dict) else {}
        if obj.get("type") == "VirtualMachine":
            return self.one_vm(obj, spec)
        if obj.get("value") not in self.views:
            return soap_fault(R.not_found(obj.get("type") or "ContainerView", obj.get("value", "")))
        return soap(R.retrieve_properties(self.sc.get("vms", [])))

    def task_steps(self, vm, n):
        per_reset = self.sc.get("task_per_reset", [])
        steps = per_reset[n - 1] if n <= len(per_reset) else vm.get("task", self.sc.get("task"))
        steps = DEFAULT_TASK if steps is None else steps
        if timed_tasks.is_timed(steps):
            return steps
        return [FINAL_STEP_HOLD] if steps == FINAL_STEP_HOLD else list(steps)

    def op_ResetVM_Task(self, this, args, session):
        vm = self.find_vm(this.get("value"))
        if vm is None or this.get("type") != "VirtualMachine":
            return soap_fault(R.not_found(this.get("type") or "VirtualMachine", this.get("value", "")))
        refused = self.denied("ResetVM_Task", "VirtualMachine", vm["id"])
        if refused is None and self.sc.get("invalid_power_state", DEFAULT_INVALID_POWER_STATE) == "request":
            refused = self.refuse_off(vm)
        if refused:
            return soap_fault(refused)
        with self.lock:
            self.resets += 1
            n = self.resets
        task = f"haTask-{vm['id']}-vim.VirtualMachine.reset-{n}"
        with self.lock:
            self.tasks[task] = {"vm": vm, "steps": self.reset_task_steps(vm, n), "next": 0,
                                "created": time.monotonic()}
        self.run_reset_hooks(vm, task)
        return soap(R.response("ResetVM_Task", R.moref("returnval", "Task", task)))

    def run_reset_hooks(self, vm, task):
        touch = self.sc.get("reset_touch")
        if touch:
            with open(touch, "a", encoding="utf-8") as f:
                f.write(vm["id"] + "\n")
        hook = self.sc.get("reset_hook")
        if hook:
            env = dict(os.environ, FAKEHOST_VM_ID=vm["id"], FAKEHOST_VM_NAME=vm.get("name", ""),
                       FAKEHOST_TASK=task)
            argv = hook if isinstance(hook, list) else ["/bin/sh", "-c", hook]
            subprocess.Popen(argv, env=env, stdin=subprocess.DEVNULL, start_new_session=True)

    def op_CreatePropertyCollector(self, this, args, session):
        ref = self.next_ref(session)
        with self.lock:
            self.collectors[ref] = {"filter": None, "task": None, "version": 0}
        return soap(R.response("CreatePropertyCollector", R.moref("returnval", "PropertyCollector", ref)))

    def collector(self, this):
        if this.get("type") != "PropertyCollector":
            return None
        return self.collectors.get(this.get("value"))

    def op_CreateFilter(self, this, args, session):
        c = self.collector(this)
        if c is None:
            return soap_fault(R.not_found("PropertyCollector", this.get("value", "")))
        spec = args.get("spec") if isinstance(args.get("spec"), dict) else {}
        obj = spec.get("objectSet", {}).get("obj") if isinstance(spec.get("objectSet"), dict) else None
        obj = obj if isinstance(obj, dict) else {}
        if obj.get("value") not in self.tasks:
            return soap_fault(R.not_found(obj.get("type") or "Task", obj.get("value", "")))
        ref = self.next_ref(session)
        with self.lock:
            c.update(filter=ref, task=obj["value"])
            c.setdefault("filters", {})[ref] = obj["value"]
        return soap(R.response("CreateFilter", R.moref("returnval", "PropertyFilter", ref)))

    def op_WaitForUpdatesEx(self, this, args, session):
        c = self.collector(this)
        if c is None:
            return soap_fault(R.not_found("PropertyCollector", this.get("value", "")))
        if c["task"] is None:
            self.host.stop.wait()  # nothing to report, ever
            return None
        if timed_tasks.applies(self, c):
            body = timed_tasks.wait_for_updates(self, c, args.get("version"))
            return None if body is None else soap(body)
        if len(c.get("filters", {})) > 1:
            return self.wait_for_many(c)
        with self.lock:
            t = self.tasks[c["task"]]
            step = t["steps"][t["next"]] if t["next"] < len(t["steps"]) else FINAL_STEP_HOLD
            t["next"] += 1
        if isinstance(step, dict) and "delay" in step and self.host.stop.wait(step["delay"]):
            return None
        if isinstance(step, dict) and "step" in step:
            step = step["step"]
        if step == FINAL_STEP_HOLD:
            self.host.stop.wait()
            return None
        if step == "noupdate":
            return soap(R.response("WaitForUpdatesEx"))
        with self.lock:
            c["version"] += 1
            version = c["version"]
        kind = "enter" if version == 1 else "modify"
        task, vm = c["task"], t["vm"]
        return soap(R.update_set(version, c["filter"], task, kind, self.object_inner(task, vm, step)))

    def wait_for_many(self, c):
        """WaitForUpdatesEx on a collector with a filter on each of several stepped tasks: every call
        takes each task one step on, as the single-task wait does, and reports them all in one
        UpdateSet (a held task is left out; the reply waits for the longest delay of the steps)."""
        with self.lock:
            filters = dict(c["filters"])
            taken = {}
            for f, task in filters.items():
                t = self.tasks[task]
                taken[f] = t["steps"][t["next"]] if t["next"] < len(t["steps"]) else FINAL_STEP_HOLD
                t["next"] += 1
                t["reported"] = t.get("reported", 0)
        delays = [s["delay"] for s in taken.values() if isinstance(s, dict) and "delay" in s]
        if delays and self.host.stop.wait(max(delays)):
            return None
        entries = []
        for f, step in taken.items():
            if isinstance(step, dict) and "step" in step:
                step = step["step"]
            if step in (FINAL_STEP_HOLD, "noupdate"):
                continue
            task = filters[f]
            with self.lock:
                t = self.tasks[task]
                kind = "modify" if t["reported"] else "enter"
                t["reported"] += 1
            entries.append((f, task, kind, self.object_inner(task, t["vm"], step)))
        if not entries:
            if all(s == FINAL_STEP_HOLD for s in taken.values()):
                self.host.stop.wait()
                return None
            return soap(R.response("WaitForUpdatesEx"))
        with self.lock:
            c["version"] += 1
            version = c["version"]
        return soap(R.update_set_of(version, entries))

    def object_inner(self, task, vm, step):
        """The changeSet or missingSet entries of an ObjectUpdate that reports `step` of the task."""
        t = self.tasks.get(task, {})
        about = {"description": t.get("description", "VirtualMachine.reset")}
        if isinstance(step, str) and step.startswith("missing:"):
            return R.missing_set("Task", task, [["info", step.split(":", 1)[1]]])
        if step == "assign_without_val":
            return "<changeSet><name>info</name><op>assign</op></changeSet>"
        if step == "remove":
            return "<changeSet><name>info</name><op>remove</op></changeSet>"
        if isinstance(step, dict) and "error" in step:
            info = R.task_info(task, vm["id"], vm.get("name", ""), "error", step["error"],
                               step.get("fault", "GenericVmConfigFault"), **about)
        else:
            state = step["state"] if isinstance(step, dict) else step
            result = t.get("result") if state == "success" else None
            info = R.task_info(task, vm["id"], vm.get("name", ""), state, result=result, **about)
        return f"<changeSet><name>info</name><op>assign</op>{info}</changeSet>"

    def op_DestroyPropertyCollector(self, this, args, session):
        with self.lock:
            c = self.collectors.pop(this.get("value"), None) if this.get("type") == "PropertyCollector" else None
        if c is None:
            return soap_fault(R.not_found("PropertyCollector", this.get("value", "")))
        return soap(R.response("DestroyPropertyCollector"))
