import { buildAction, buildTrigger, buildWatchdog } from "./forms.js";

export function defaultOptions() {
  return {
    entryKind: "task",
    name: "",
    retryCount: 0,
    retryDelaySec: 30,
    timeoutSec: 0,
    alertOnFail: false,
    onFailure: "skip",
    dependsOn: [],
  };
}

export function fillOptions(o, row) {
  Object.assign(o, {
    entryKind: row.kind,
    name: row.name,
    retryCount: row.retryCount,
    retryDelaySec: row.retryDelaySec,
    timeoutSec: row.timeoutSec,
    alertOnFail: row.alertOnFail,
    onFailure: row.onFailure,
    dependsOn: [...(row.dependsOn ?? [])],
  });
}

// Tasks that may run before this one: stored tasks of kind "task", never the edited one.
export function prerequisiteCandidates(rows, editId) {
  return rows
    .filter((r) => r.kind === "task" && r.id !== editId)
    .map((r) => ({ id: r.id, name: r.name }));
}

export function chosenNames(candidates, dependsOn) {
  return candidates.filter((c) => dependsOn.includes(c.id)).map((c) => c.name);
}

const nowSeconds = () => Math.floor(Date.now() / 1000);

// A version 4 UUID from the random source that also exists outside secure contexts.
export function uuidV4() {
  const b = crypto.getRandomValues(new Uint8Array(16));
  b[6] = (b[6] & 0x0f) | 0x40;
  b[8] = (b[8] & 0x3f) | 0x80;
  const h = Array.from(b, (x) => x.toString(16).padStart(2, "0")).join("");
  return `${h.slice(0, 8)}-${h.slice(8, 12)}-${h.slice(12, 16)}-${h.slice(16, 20)}-${h.slice(20)}`;
}

// The whole Task as the core stores it; the core sets the next run itself on save.
export function buildTask(f, o, row) {
  const now = nowSeconds();
  return {
    id: row ? row.id : uuidV4(),
    name: o.name.trim() || "未命名任务",
    enabled: row ? row.enabled : true,
    trigger: buildTrigger(f),
    action: buildAction(f),
    retryCount: o.retryCount,
    retryDelaySec: o.retryDelaySec,
    timeoutSec: o.timeoutSec,
    alertOnFail: o.alertOnFail,
    dependsOn: [...o.dependsOn],
    onFailure: o.onFailure,
    watchdog: o.entryKind === "watchdog" ? buildWatchdog(f, row) : null,
    nextRunAt: null,
    lastRunAt: row?.lastRunAt ?? null,
    lastStatus: row?.lastStatus ?? null,
    createdAt: row ? row.createdAt : now,
    updatedAt: now,
  };
}
