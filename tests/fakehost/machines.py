"""The fake host's look at one machine and the evidence it keeps: power state and heartbeat (set by
the scenario, changed during a run through DIR/vm-state.json), privileges the account lacks,
console screenshots with their tasks, user events (written to DIR/events.jsonl)."""
import json
import os
import threading
import time

import replies as R

# Privileges that the operations below (and ResetVM_Task) need, as ESXi names them.
PRIVILEGE = {
    "RetrieveProperties": "System.Read",
    "ResetVM_Task": "VirtualMachine.Interact.Reset",
    "CreateScreenshot_Task": "VirtualMachine.Interact.CreateScreenshot",
    "LogUserEvent": "Global.LogEvent",
}
DEFAULT_POWER = "poweredOn"
DEFAULT_HEARTBEAT = "green"
# Where a reset of a machine that is not powered on is refused: "request" (a fault of ResetVM_Task)
# or "task" (a task that ends in error).
DEFAULT_INVALID_POWER_STATE = "request"
VM_STATE_FILE = "vm-state.json"
EVENTS_FILE = "events.jsonl"
# Properties of one machine that a RetrieveProperties may ask for, with their xsi:type, in the
# order in which the host answers (not the request's).
ONE_VM_PROPERTIES = (("guestHeartbeatStatus", "ManagedEntityStatus"),
                     ("runtime.powerState", "VirtualMachinePowerState"))


class MachineOps:
    """Mixed into vim.Api, which provides sc, host, lock, tasks, find_vm and task_steps."""

    events_lock = threading.Lock()

    def vm_state(self, vm):
        """(power, heartbeat) of a scenario machine now: DIR/vm-state.json wins over the scenario."""
        state = {}
        path = os.path.join(self.host.state_dir, VM_STATE_FILE)
        try:
            with open(path, encoding="utf-8") as f:
                state = json.load(f).get(vm["id"], {})
        except FileNotFoundError:
            pass
        return (state.get("power", vm.get("power", DEFAULT_POWER)),
                state.get("heartbeat", vm.get("heartbeat", DEFAULT_HEARTBEAT)))

    def denied(self, op, obj_type, obj_id):
        """The NoPermission reply when the scenario's account lacks the privilege of `op`, else None."""
        privilege = PRIVILEGE.get(op)
        if privilege in self.sc.get("denied", []):
            return R.no_permission(obj_type, obj_id, privilege)
        return None

    def one_vm(self, obj, spec):
        """RetrieveProperties of one machine's named properties (`all` false)."""
        vm = self.find_vm(obj.get("value"))
        if vm is None:
            return self.fault_reply(R.not_found("VirtualMachine", obj.get("value", "")))
        refused = self.denied("RetrieveProperties", "VirtualMachine", vm["id"])
        if refused:
            return self.fault_reply(refused)
        prop_set = spec.get("propSet", {}) if isinstance(spec.get("propSet"), dict) else {}
        paths = prop_set.get("pathSet", [])
        paths = paths if isinstance(paths, list) else [paths]
        power, heartbeat = self.vm_state(vm)
        values = {"runtime.powerState": power, "guestHeartbeatStatus": heartbeat}
        return self.ok_reply(R.one_vm_properties(vm["id"], [(n, t, values[n]) for n, t in ONE_VM_PROPERTIES
                                                            if n in paths]))

    def refuse_off(self, vm):
        """The InvalidPowerState fault for a machine that is not powered on, else None."""
        power, _ = self.vm_state(vm)
        if power == "poweredOn":
            return None
        return R.invalid_power_state(power)

    def reset_task_steps(self, vm, n):
        """The reset's progression: InvalidPowerState as the task's error when the machine is not on."""
        power, _ = self.vm_state(vm)
        if power != "poweredOn" and self.sc.get("invalid_power_state") == "task":
            return [{"error": R.power_state_message(power), "fault": "InvalidPowerState"}]
        return self.task_steps(vm, n)

    def op_CreateScreenshot_Task(self, this, args, session):
        vm = self.find_vm(this.get("value"))
        if vm is None or this.get("type") != "VirtualMachine":
            return self.fault_reply(R.not_found(this.get("type") or "VirtualMachine", this.get("value", "")))
        refused = self.denied("CreateScreenshot_Task", "VirtualMachine", vm["id"]) or self.refuse_off(vm)
        if refused:
            return self.fault_reply(refused)
        with self.lock:
            self.screenshots += 1
            n = self.screenshots
        task = f"haTask-{vm['id']}-vim.VirtualMachine.createScreenshot-{n}"
        steps = vm.get("screenshot_task", self.sc.get("screenshot_task", ["success"]))
        steps = ["never"] if steps == "never" else list(steps)
        name = vm.get("name", "")
        path = f"[datastore1] {name}/{name}-{n}.png"
        with self.lock:
            self.tasks[task] = {"vm": vm, "steps": steps, "next": 0, "result": path,
                                "description": "VirtualMachine.createScreenshot"}
        return self.ok_reply(R.response("CreateScreenshot_Task", R.moref("returnval", "Task", task)))

    def op_LogUserEvent(self, this, args, session):
        if this.get("type") != "EventManager" or this.get("value") != "ha-eventmgr":
            return self.fault_reply(R.not_found(this.get("type") or "EventManager", this.get("value", "")))
        entity = args.get("entity") if isinstance(args.get("entity"), dict) else {}
        vm = self.find_vm(entity.get("value"))
        if vm is None:
            return self.fault_reply(R.not_found(entity.get("type") or "ManagedEntity", entity.get("value", "")))
        refused = self.denied("LogUserEvent", "VirtualMachine", vm["id"])
        if refused:
            return self.fault_reply(refused)
        line = json.dumps({"entity": vm["id"], "msg": args.get("msg", ""), "time": time.monotonic()})
        with self.events_lock, open(os.path.join(self.host.state_dir, EVENTS_FILE), "a",
                                    encoding="utf-8") as f:
            f.write(line + "\n")
        return self.ok_reply(R.fixture("LogUserEvent.xml"))

    def op_HasPrivilegeOnEntity(self, this, args, session):
        if this.get("type") != "AuthorizationManager":
            return self.fault_reply(R.not_found(this.get("type") or "AuthorizationManager", this.get("value", "")))
        ids = args.get("privId", [])
        ids = ids if isinstance(ids, list) else [ids]
        denied = self.sc.get("denied", [])
        return self.ok_reply(R.booleans("HasPrivilegeOnEntity", [p not in denied for p in ids]))
