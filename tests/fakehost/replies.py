"""SOAP reply documents shaped as an ESXi host sends them (see testdata/vim25/responses)."""
import os
import re
from xml.sax.saxutils import escape

FIXTURES = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..",
                        "testdata", "vim25", "responses")

HEAD = ('<?xml version="1.0" encoding="UTF-8"?>\n'
        '<soapenv:Envelope xmlns:soapenc="http://schemas.xmlsoap.org/soap/encoding/" '
        'xmlns:soapenv="http://schemas.xmlsoap.org/soap/envelope/" '
        'xmlns:xsd="http://www.w3.org/2001/XMLSchema" '
        'xmlns:xsi="http://www.w3.org/2001/XMLSchema-instance">\n'
        '<soapenv:Body>\n')
TAIL = '\n</soapenv:Body>\n</soapenv:Envelope>\n'


def fixture(name):
    with open(os.path.join(FIXTURES, name), encoding="utf-8") as f:
        return f.read()


def envelope(body):
    return HEAD + body + TAIL


def response(op, inner=""):
    return envelope(f'<{op}Response xmlns="urn:vim25">{inner}</{op}Response>')


def moref(tag, type_, value):
    return f'<{tag} type="{escape(type_)}">{escape(value)}</{tag}>'


def fault(code, string, type_=None, detail_xml=""):
    """A SOAP Fault; string None leaves out faultstring, type_ None leaves out detail."""
    parts = ["<soapenv:Fault>", f"<faultcode>{escape(code)}</faultcode>"]
    if string is not None:
        parts.append(f"<faultstring>{escape(string)}</faultstring>")
    if type_ is not None:
        parts.append(f'<detail><{type_}Fault xmlns="urn:vim25" xsi:type="{type_}">'
                     f'{detail_xml}</{type_}Fault></detail>')
    parts.append("</soapenv:Fault>")
    return envelope("\n".join(parts))


def not_found(type_, value):
    return fault("ServerFaultCode",
                 f"The object 'vim.{type_}:{value}' has already been deleted or has not been "
                 "completely created", "ManagedObjectNotFound", moref("obj", type_, value))


def login(session_key, user):
    return response("Login", (
        f"<returnval><key>{session_key}</key><userName>{escape(user)}</userName>"
        "<fullName>Administrator</fullName><loginTime>2026-12-20T12:00:00Z</loginTime>"
        "<lastActiveTime>2026-12-20T12:00:00Z</lastActiveTime><locale>en_US</locale>"
        "<messageLocale>en_US</messageLocale><extensionSession>false</extensionSession>"
        "<ipAddress>127.0.0.1</ipAddress><userAgent></userAgent><callCount>0</callCount>"
        "</returnval>"))


def missing_set(obj_type, obj_id, missing):
    out = []
    for path, fault_type in missing:
        inner = ""
        if fault_type in ("NoPermission", "NotAuthenticated"):
            inner = moref("object", obj_type, obj_id) + "<privilegeId>System.Read</privilegeId>"
        out.append(f'<missingSet><path>{escape(path)}</path><fault><fault xsi:type="{fault_type}">'
                   f"{inner}</fault></fault></missingSet>")
    return "".join(out)


def _basic_vm(vm_id, name, prop_name):
    n, i = escape(name), escape(vm_id)
    return (
        '<propSet><name>parent</name><val xsi:type="ManagedObjectReference" type="Folder">'
        'ha-folder-vm</val></propSet>'
        f'<propSet><name>name</name><val xsi:type="xsd:string">{escape(prop_name)}</val></propSet>'
        '<propSet><name>overallStatus</name><val xsi:type="ManagedEntityStatus">green</val></propSet>'
        '<propSet><name>summary</name><val xsi:type="VirtualMachineSummary">'
        f'<vm type="VirtualMachine">{i}</vm><runtime><host type="HostSystem">ha-host</host>'
        '<connectionState>connected</connectionState><powerState>poweredOn</powerState>'
        '<faultToleranceState>notConfigured</faultToleranceState>'
        '<toolsInstallerMounted>false</toolsInstallerMounted><numMksConnections>0</numMksConnections>'
        '<recordReplayState>inactive</recordReplayState><onlineStandby>false</onlineStandby>'
        '<consolidationNeeded>false</consolidationNeeded></runtime>'
        f'<config><name>{n}</name><template>false</template>'
        f'<vmPathName>[datastore1] {n}/{n}.vmx</vmPathName><memorySizeMB>2048</memorySizeMB>'
        '<numCpu>2</numCpu><numEthernetCards>1</numEthernetCards><numVirtualDisks>1</numVirtualDisks>'
        f'<uuid>4211-{i}</uuid><instanceUuid>5011-{i}</instanceUuid><guestId>debian12_64Guest</guestId>'
        '<guestFullName>Debian GNU/Linux 12 (64-bit)</guestFullName></config>'
        '<quickStats><guestHeartbeatStatus>green</guestHeartbeatStatus></quickStats>'
        '<overallStatus>green</overallStatus></val></propSet>'
        '<propSet><name>datastore</name><val xsi:type="ArrayOfManagedObjectReference">'
        '<ManagedObjectReference type="Datastore">datastore-1</ManagedObjectReference></val></propSet>'
        '<propSet><name>network</name><val xsi:type="ArrayOfManagedObjectReference">'
        '<ManagedObjectReference type="Network">HaNetwork-VM Network</ManagedObjectReference>'
        '</val></propSet>'
        '<propSet><name>effectiveRole</name><val xsi:type="ArrayOfInt"><int>-1</int></val></propSet>'
        '<propSet><name>disabledMethod</name><val xsi:type="ArrayOfString">'
        '<string>MakePrimaryVM_Task</string><string>TerminateFaultTolerantVM_Task</string>'
        '</val></propSet>'
        '<propSet><name>guestHeartbeatStatus</name><val xsi:type="ManagedEntityStatus">green</val>'
        '</propSet>'
        '<propSet><name>alarmActionsEnabled</name><val xsi:type="xsd:boolean">false</val></propSet>'
        '<propSet><name>recentTask</name><val xsi:type="ArrayOfManagedObjectReference"></val></propSet>'
        '<propSet><name>someFutureProperty</name><val xsi:type="xsd:string">'
        'ignored by readers that do not know it</val></propSet>')


_realistic = None


def _realistic_vm(vm_id, name, prop_name):
    """The first machine of RetrieveProperties-realistic.xml with its id and names replaced."""
    global _realistic
    if _realistic is None:
        doc = fixture("RetrieveProperties-realistic.xml")
        m = re.search(r'<returnval><obj type="VirtualMachine">vm-1</obj>(.*?)</returnval>', doc, re.S)
        _realistic = m.group(1)
    body = _realistic.replace('<vm type="VirtualMachine">vm-1</vm>', "\0VMREF\0")
    body = body.replace('<name>name</name><val xsi:type="xsd:string">vm-1</val>', "\0NAMEPROP\0")
    body = body.replace("vm-1", escape(name))
    body = body.replace("\0VMREF\0", moref("vm", "VirtualMachine", vm_id))
    return body.replace("\0NAMEPROP\0",
                        f'<name>name</name><val xsi:type="xsd:string">{escape(prop_name)}</val>')


def vm_object(vm):
    """One ObjectContent for a scenario machine {id, name, ...} (keys in fakehost/README.md)."""
    vm_id, name = vm["id"], vm.get("name", "")
    prop_name = vm.get("name_property", name)
    obj_type = vm.get("type", "VirtualMachine")
    build = _realistic_vm if vm.get("template") == "realistic" else _basic_vm
    props = build(vm_id, name, prop_name)
    if "power" in vm:
        props = props.replace("<powerState>poweredOn</powerState>",
                              f"<powerState>{escape(vm['power'])}</powerState>")
    if "heartbeat" in vm:
        props = props.replace('<val xsi:type="ManagedEntityStatus">green</val></propSet>'
                              '<propSet><name>alarmActionsEnabled',
                              f'<val xsi:type="ManagedEntityStatus">{escape(vm["heartbeat"])}</val></propSet>'
                              '<propSet><name>alarmActionsEnabled')
    for prop in vm.get("no_val", []):
        props += f"<propSet><name>{escape(prop)}</name></propSet>"
    props += vm.get("extra_xml", "")
    return (f"<returnval>{moref('obj', obj_type, vm_id)}{props}"
            f"{missing_set(obj_type, vm_id, vm.get('missing', []))}</returnval>")


def retrieve_properties(vms):
    return response("RetrieveProperties", "".join(vm_object(vm) for vm in vms))


def task_info(task, vm_id, vm_name, state, error_msg=None, error_type="GenericVmConfigFault",
              description="VirtualMachine.reset", result=None):
    err = ""
    if error_msg is not None:
        err = (f'<error><fault xsi:type="{error_type}"></fault>'
               f"<localizedMessage>{escape(error_msg)}</localizedMessage></error>")
    if result is not None:
        err += f'<result xsi:type="xsd:string">{escape(result)}</result>'
    return (f'<val xsi:type="TaskInfo"><key>{escape(task)}</key>{moref("task", "Task", task)}'
            f"<descriptionId>{description}</descriptionId>"
            f'{moref("entity", "VirtualMachine", vm_id)}<entityName>{escape(vm_name)}</entityName>'
            f"<state>{state}</state><cancelled>false</cancelled><cancelable>false</cancelable>{err}"
            '<reason xsi:type="TaskReasonUser"><userName>root</userName></reason>'
            "<queueTime>2026-12-20T12:00:00Z</queueTime><eventChainId>123</eventChainId></val>")


def update_set(version, filter_ref, task, kind, object_inner):
    """A WaitForUpdatesEx reply with one UpdateSet holding one ObjectUpdate for the task."""
    return response("WaitForUpdatesEx", (
        f"<returnval><version>{version}</version><filterSet>"
        f'{moref("filter", "PropertyFilter", filter_ref)}<objectSet><kind>{kind}</kind>'
        f'{moref("obj", "Task", task)}{object_inner}</objectSet></filterSet></returnval>'))


def one_vm_properties(vm_id, props):
    """A RetrieveProperties reply for one machine: `props` is [(name, xsi type, value)], in host order."""
    sets = "".join(f'<propSet><name>{escape(n)}</name><val xsi:type="{t}">{escape(v)}</val></propSet>'
                   for n, t, v in props)
    return response("RetrieveProperties",
                    f"<returnval>{moref('obj', 'VirtualMachine', vm_id)}{sets}</returnval>")


def no_permission(obj_type, obj_id, privilege):
    """Fault-NoPermission.xml for `privilege` on the object."""
    return fault("ServerFaultCode", "Permission to perform this operation was denied.", "NoPermission",
                 moref("object", obj_type, obj_id) + f"<privilegeId>{escape(privilege)}</privilegeId>")


def invalid_power_state(existing):
    """Fault-InvalidPowerState.xml for a machine in power state `existing`."""
    return fault("ServerFaultCode", power_state_message(existing), "InvalidPowerState",
                 f"<requestedState>poweredOn</requestedState><existingState>{escape(existing)}</existingState>")


def power_state_message(existing):
    words = {"poweredOff": "Powered off", "suspended": "Suspended", "poweredOn": "Powered on"}
    return ("The attempted operation cannot be performed in the current state "
            f"({words.get(existing, existing)}).")


def booleans(op, values):
    """A reply whose returnval is one xsd:boolean per value (HasPrivilegeOnEntity)."""
    return response(op, "".join(f"<returnval>{'true' if v else 'false'}</returnval>" for v in values))


def update_set_of(version, filters):
    """A WaitForUpdatesEx reply with one UpdateSet: a filterSet entry for each (filter, task, kind,
    object_inner) of `filters`."""
    sets = "".join(
        f'<filterSet>{moref("filter", "PropertyFilter", f)}<objectSet><kind>{kind}</kind>'
        f'{moref("obj", "Task", task)}{inner}</objectSet></filterSet>' for f, task, kind, inner in filters)
    return response("WaitForUpdatesEx", f"<returnval><version>{version}</version>{sets}</returnval>")
