// The wizard's number fields with a range: each must hold a whole number within its bounds before
// its step is left, so that an emptied or mistyped field gets its own message instead of the
// core's reader error at saving. The interval's minutes are not among them: any value there
// builds a valid interval.

const U32_MAX = 4294967295;

// [values ("f" the forms, "o" the options), key, label, min, max], by step and by when shown.
const RANGED = [
  [1, (f) => f.triggerKind === "boot", "f", "bootDelay", "开机后延迟", 0],
  [1, (f) => f.triggerKind === "login", "f", "loginDelay", "登录后延迟", 0],
  [1, (f) => f.triggerKind === "condition" && f.ctype === "disk", "f", "above", "占用超过", 1, 99],
  [1, (f) => f.triggerKind === "condition", "f", "holdSec", "持续满足", 0],
  [1, (f) => f.triggerKind === "condition", "f", "condCooldownSec", "冷却", 0],
  [2, (f, kind) => kind === "task" && f.actionKind === "power", "f", "powerDelay", "延迟", 0],
  [2, (f, kind) => kind === "task" && f.actionKind === "backup", "f", "backupKeep", "保留份数", 0],
  [2, (f, kind) => kind === "watchdog", "f", "wdMaxRestarts", "拉起次数上限", 0],
  [2, (f, kind) => kind === "watchdog", "f", "wdCooldownSec", "拉起冷却", 1],
  [3, () => true, "o", "retryCount", "失败重试", 0, 10],
  [3, () => true, "o", "retryDelaySec", "重试间隔", 1],
  [3, () => true, "o", "timeoutSec", "执行超时", 0],
];

const within = (value, min, max) => typeof value === "number" && Number.isInteger(value) && value >= min && value <= max;

// The message of the first shown field of the step that is out of its range; null when all fit.
export function rangeError(step, f, o) {
  const values = { f, o };
  for (const [at, shown, from, key, label, min, max] of RANGED) {
    if (at !== step || !shown(f, o.entryKind)) continue;
    if (within(values[from][key], min, max ?? U32_MAX)) continue;
    return max === undefined ? `${label}：请填写不小于 ${min} 的整数` : `${label}：请填写 ${min} 到 ${max} 的整数`;
  }
  return null;
}
