"""Reset tasks that take real time, followed as a host's PropertyCollector follows them.

A task progression {"seconds": S, "then": STEP} is `running` from its ResetVM_Task until S seconds later and
then STEP (default "success"; any final step of the stepped progressions: "success", {"error": ...},
"missing:FAULT"). A collector whose filters watch such tasks answers WaitForUpdatesEx by version, as the API
defines it: without a version, every filter's task as it is now; with version V, the tasks whose state has
changed since the reply that carried V (and those of filters made since), held until there is one.
"""
import json
import time

import replies as R


def is_timed(steps):
    return isinstance(steps, dict) and "seconds" in steps


def applies(api, c):
    """Whether the collector `c` follows timed tasks (it then follows nothing else)."""
    return any(is_timed(api.tasks[t]["steps"]) for t in c.get("filters", {}).values())


def _state(api, task, now):
    """The step that the task reports at `now`."""
    t = api.tasks[task]
    steps = t["steps"]
    if not is_timed(steps):
        return "running"
    return steps.get("then", "success") if now >= t["created"] + steps["seconds"] else "running"


def _next_change(api, tasks, now):
    """When the next of `tasks` changes its state after `now`; None when none will."""
    ends = [api.tasks[t]["created"] + api.tasks[t]["steps"]["seconds"] for t in tasks
            if is_timed(api.tasks[t]["steps"])]
    later = [e for e in ends if e > now]
    return min(later) if later else None


def wait_for_updates(api, c, version):
    """The body of the WaitForUpdatesEx reply on `c` after `version`; None once the fake host stops."""
    snapshots = c.setdefault("snapshots", {})
    base = snapshots.get(version, {}) if version else {}
    while True:
        now = time.monotonic()
        with api.lock:
            filters = dict(c["filters"])
        current = {f: json.dumps(_state(api, task, now)) for f, task in filters.items()}
        changed = [f for f in filters if base.get(f) != current[f]]
        if changed:
            with api.lock:
                c["version"] += 1
                v = str(c["version"])
                snapshots[v] = current
            entries = []
            for f in changed:
                task = filters[f]
                kind = "modify" if f in base else "enter"
                step = json.loads(current[f])
                entries.append((f, task, kind, api.object_inner(task, api.tasks[task]["vm"], step)))
            return R.update_set_of(v, entries)
        at = _next_change(api, filters.values(), now)
        if api.host.stop.wait(None if at is None else max(0.0, at - now)):
            return None
