// The wizard's number fields with a range: each must hold a whole number within its bounds before
// its step is left, so that an emptied or mistyped field gets its own message instead of the
// core's reader error at saving.
import { buildTrigger } from "./forms.js";

const U32_MAX = 4294967295;

const field = (step, shown, key, label, min, max) => ({
  step,
  shown,
  value: (f, o) => (key in f ? f[key] : o[key]),
  label,
  min,
  max,
});

const FIELDS = [
  field(1, (f) => f.triggerKind === "boot", "bootDelay", "开机后延迟", 0),
  field(1, (f) => f.triggerKind === "login", "loginDelay", "登录后延迟", 0),
  field(1, (f) => f.triggerKind === "condition" && f.ctype === "disk", "above", "占用超过", 1, 99),
  field(1, (f) => f.triggerKind === "condition", "holdSec", "持续满足", 0),
  field(1, (f) => f.triggerKind === "condition", "condCooldownSec", "冷却", 0),
  // Any minutes make an interval (an emptied field one minute, a fraction its seconds); only
  // minutes that give no whole number of seconds the schedule can hold are refused.
  {
    step: 1,
    shown: (f) => f.triggerKind === "interval",
    value: (f) => buildTrigger(f).seconds,
    min: 60,
    max: U32_MAX,
    message: "间隔：请填写有效的分钟数",
  },
  field(2, (f, kind) => kind === "task" && f.actionKind === "power", "powerDelay", "延迟", 0),
  field(2, (f, kind) => kind === "task" && f.actionKind === "backup", "backupKeep", "保留份数", 0),
  field(2, (f, kind) => kind === "watchdog", "wdMaxRestarts", "拉起次数上限", 0),
  field(2, (f, kind) => kind === "watchdog", "wdCooldownSec", "拉起冷却", 1),
  field(3, () => true, "retryCount", "失败重试", 0, 10),
  field(3, () => true, "retryDelaySec", "重试间隔", 1),
  field(3, () => true, "timeoutSec", "执行超时", 0),
];

const within = (value, min, max) => typeof value === "number" && Number.isInteger(value) && value >= min && value <= max;

function messageOf({ label, min, max, message }) {
  if (message) return message;
  return max === undefined ? `${label}：请填写不小于 ${min} 的整数` : `${label}：请填写 ${min} 到 ${max} 的整数`;
}

// The message of the first shown field of the step that is out of its range; null when all fit.
export function rangeError(step, f, o) {
  const wrong = FIELDS.find(
    (x) => x.step === step && x.shown(f, o.entryKind) && !within(x.value(f, o), x.min, x.max ?? U32_MAX),
  );
  return wrong ? messageOf(wrong) : null;
}
