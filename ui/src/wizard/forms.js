// The values behind the wizard's trigger, condition, action and watchdog forms, the JSON built
// from them and the confirmation texts. Every kind keeps its own values side by side; only the
// selected kind's values go into the JSON.

export const TRIGGER_KINDS = [
  ["daily", "每天"],
  ["weekly", "每周"],
  ["monthly", "每月"],
  ["interval", "间隔"],
  ["once", "一次性"],
  ["boot", "开机"],
  ["login", "登录"],
  ["condition", "条件"],
];

export const WEEKDAY_LABELS = ["周一", "周二", "周三", "周四", "周五", "周六", "周日"];

export const ACTION_KINDS = [
  ["program", "运行程序"],
  ["script", "脚本"],
  ["power", "电源"],
  ["notify", "弹窗提醒"],
  ["open", "打开"],
  ["backup", "备份"],
];

// Kinds whose next run cannot be known in advance.
const UNPREDICTABLE = new Set(["condition", "boot", "login"]);

export function defaultForm() {
  return {
    triggerKind: "daily",
    time: "09:00",
    weekdays: [1, 2, 3, 4, 5],
    days: [1],
    intervalMin: 30,
    onceAt: "",
    bootDelay: 0,
    loginDelay: 0,
    ctype: "disk",
    drive: "C:",
    above: 90,
    procName: "",
    procState: "gone",
    filePath: "",
    fileState: "appear",
    netTarget: "223.5.5.5:53",
    netState: "down",
    holdSec: 10,
    condCooldownSec: 300,
    actionKind: "program",
    progPath: "",
    progArgs: "",
    progWorkdir: "",
    scriptShell: "bat",
    scriptContent: "",
    powerOp: "shutdown",
    powerDelay: 0,
    powerForce: false,
    notifyTitle: "",
    notifyMessage: "",
    openTarget: "",
    backupSrc: "",
    backupDest: "",
    backupMode: "incremental",
    backupKeep: 5,
    backupPassword: "",
    wdProcessName: "",
    wdExePath: "",
    wdArgs: "",
    wdWorkdir: "",
    wdMaxRestarts: 5,
    wdCooldownSec: 30,
  };
}

// Adds the entry when absent, removes it when present; the order of switching on is kept.
export function toggleIn(list, value) {
  const at = list.indexOf(value);
  if (at >= 0) list.splice(at, 1);
  else list.push(value);
}

export function buildCondition(f) {
  switch (f.ctype) {
    case "process":
      return { ctype: "process", name: f.procName, state: f.procState };
    case "file":
      return { ctype: "file", path: f.filePath, state: f.fileState };
    case "network":
      return { ctype: "network", target: f.netTarget, state: f.netState };
    default:
      return { ctype: "disk", drive: f.drive, above: f.above };
  }
}

export function buildTrigger(f) {
  switch (f.triggerKind) {
    case "weekly":
      return { kind: "weekly", time: f.time, weekdays: [...f.weekdays] };
    case "monthly":
      return { kind: "monthly", time: f.time, days: [...f.days] };
    case "interval":
      return { kind: "interval", seconds: Math.max(1, f.intervalMin) * 60 };
    case "once":
      return { kind: "once", at: f.onceAt.replace("T", " ") };
    case "boot":
      return { kind: "boot", delay_seconds: f.bootDelay };
    case "login":
      return { kind: "login", delay_seconds: f.loginDelay };
    case "condition":
      return {
        kind: "condition",
        condition: buildCondition(f),
        duration_sec: f.holdSec,
        cooldown_sec: f.condCooldownSec,
      };
    default:
      return { kind: "daily", time: f.time };
  }
}

export function buildAction(f) {
  switch (f.actionKind) {
    case "script":
      return { kind: "script", shell: f.scriptShell, content: f.scriptContent, timeout_sec: 0 };
    case "power":
      return { kind: "power", op: f.powerOp, delay_sec: f.powerDelay, force: f.powerForce };
    case "notify":
      return { kind: "notify", title: f.notifyTitle, message: f.notifyMessage };
    case "open":
      return { kind: "open", target: f.openTarget };
    case "backup":
      return {
        kind: "backup",
        src: f.backupSrc,
        dest: f.backupDest,
        mode: f.backupMode,
        keep: f.backupKeep,
        compress: true,
        password: f.backupPassword,
      };
    default:
      return {
        kind: "program",
        path: f.progPath,
        args: f.progArgs,
        workdir: f.progWorkdir,
        timeout_sec: 0,
        hide_window: true,
      };
  }
}

// The runtime keys of a watchdog entry survive an edit; the stored process name stands in
// for a blank field.
export function buildWatchdog(f, row) {
  const stored = row?.watchdog ?? null;
  return {
    processName: f.wdProcessName.trim() || stored?.processName || "",
    exePath: f.wdExePath.trim(),
    args: f.wdArgs,
    workdir: f.wdWorkdir,
    maxRestarts: f.wdMaxRestarts,
    cooldownSec: f.wdCooldownSec,
    pausedUntil: stored?.pausedUntil ?? null,
    restartCount: stored?.restartCount ?? 0,
    lastPid: stored?.lastPid ?? null,
  };
}

function fillTrigger(f, t) {
  f.triggerKind = t.kind;
  switch (t.kind) {
    case "daily":
      f.time = t.time;
      break;
    case "weekly":
      f.time = t.time;
      f.weekdays = [...t.weekdays];
      break;
    case "monthly":
      f.time = t.time;
      f.days = [...t.days];
      break;
    case "interval":
      f.intervalMin = Math.max(1, Math.round(t.seconds / 60));
      break;
    case "once":
      f.onceAt = t.at.replace(" ", "T");
      break;
    case "boot":
      f.bootDelay = t.delay_seconds;
      break;
    case "login":
      f.loginDelay = t.delay_seconds;
      break;
    case "condition":
      f.holdSec = t.duration_sec;
      f.condCooldownSec = t.cooldown_sec;
      fillCondition(f, t.condition);
      break;
  }
}

function fillCondition(f, c) {
  f.ctype = c.ctype;
  if (c.ctype === "disk") Object.assign(f, { drive: c.drive, above: c.above });
  if (c.ctype === "process") Object.assign(f, { procName: c.name, procState: c.state });
  if (c.ctype === "file") Object.assign(f, { filePath: c.path, fileState: c.state });
  if (c.ctype === "network") Object.assign(f, { netTarget: c.target, netState: c.state });
}

// Keys the page never lets the user change (timeouts, hidden window, compression) are not read.
function fillAction(f, a) {
  f.actionKind = a.kind;
  switch (a.kind) {
    case "program":
      Object.assign(f, { progPath: a.path, progArgs: a.args, progWorkdir: a.workdir });
      break;
    case "script":
      Object.assign(f, { scriptShell: a.shell, scriptContent: a.content });
      break;
    case "power":
      Object.assign(f, { powerOp: a.op, powerDelay: a.delay_sec, powerForce: a.force });
      break;
    case "notify":
      Object.assign(f, { notifyTitle: a.title, notifyMessage: a.message });
      break;
    case "open":
      f.openTarget = a.target;
      break;
    case "backup":
      Object.assign(f, {
        backupSrc: a.src,
        backupDest: a.dest,
        backupMode: a.mode,
        backupKeep: a.keep,
        backupPassword: a.password,
      });
      break;
  }
}

export function fillForms(f, row) {
  if (row.trigger) fillTrigger(f, row.trigger);
  if (row.action) fillAction(f, row.action);
  const w = row.watchdog;
  if (w) {
    Object.assign(f, {
      wdProcessName: w.processName,
      wdExePath: w.exePath,
      wdArgs: w.args,
      wdWorkdir: w.workdir,
      wdMaxRestarts: w.maxRestarts,
      wdCooldownSec: w.cooldownSec,
    });
  }
}

export function hasPredictableRun(f) {
  return !UNPREDICTABLE.has(f.triggerKind);
}

export function triggerSummaryText(f) {
  switch (f.triggerKind) {
    case "daily":
      return `每天 ${f.time}`;
    case "weekly":
      return `每周 ${f.weekdays.map((d) => WEEKDAY_LABELS[d - 1]).join("、")} ${f.time}`;
    case "monthly":
      return `每月 ${f.days.join("/")} 日 ${f.time}`;
    case "interval":
      return `每 ${f.intervalMin} 分钟`;
    case "once":
      return `一次性 ${f.onceAt}`;
    case "boot":
      return "开机触发";
    case "login":
      return "登录触发";
    default:
      return "条件触发";
  }
}

export function actionSummaryText(f) {
  switch (f.actionKind) {
    case "script":
      return `执行 ${f.scriptShell} 脚本`;
    case "power":
      return `电源操作 ${f.powerOp}`;
    case "notify":
      return `弹窗提醒 ${f.notifyTitle}`;
    case "open":
      return `打开 ${f.openTarget}`;
    case "backup":
      return `备份 ${f.backupSrc} → ${f.backupDest}`;
    default:
      return `运行 ${f.progPath}`;
  }
}

export function watchdogSummaryText(f) {
  return `${f.wdProcessName}（${f.wdExePath || "仅监控不拉起"}）`;
}

export function conditionResultText(answer) {
  return answer ? "当前条件满足 ✓" : "当前条件不满足";
}

const blank = (text) => String(text ?? "").trim() === "";

const wholePart = (text) => (/^\+?\d+$/.test(text.trim()) ? Number(text.trim()) : null);

// A time of day as the schedule reads it: hours 0-23, a colon, minutes 0-59 (blanks around the
// numbers allowed); anything else would leave the task without a next run.
export function readableTime(text) {
  const value = String(text ?? "");
  const colon = value.indexOf(":");
  if (colon < 0) return false;
  const hour = wholePart(value.slice(0, colon));
  const minute = wholePart(value.slice(colon + 1));
  return hour !== null && minute !== null && hour <= 23 && minute <= 59;
}

// A one-time trigger's date and time as the schedule reads it: year-month-day hours:minutes with
// optional seconds, four-digit year, a real calendar day.
export function readableDateTime(at) {
  const m = /^(\d{4})-(\d{1,2})-(\d{1,2}) (\d{1,2}):(\d{1,2})(?::(\d{1,2}))?$/.exec(at);
  if (!m) return false;
  const [year, month, day, hour, minute, second] = m.slice(1).map((n) => Number(n ?? 0));
  if (month < 1 || month > 12) return false;
  const leap = (year % 4 === 0 && year % 100 !== 0) || year % 400 === 0;
  const days = MONTH_DAYS[month - 1] + (month === 2 && leap ? 1 : 0);
  return day >= 1 && day <= days && hour <= 23 && minute <= 59 && second <= 59;
}

const MONTH_DAYS = [31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31];

const TIMED = new Set(["daily", "weekly", "monthly"]);

// The first failing check of a step, as the message to show; null when the step may be left.
export function stepError(step, f, entryKind) {
  if (step === 1) {
    if (TIMED.has(f.triggerKind) && !readableTime(f.time)) return blank(f.time) ? "请选择时间" : "请选择有效的时间";
    if (f.triggerKind === "once" && !f.onceAt) return "请选择执行时间";
    if (f.triggerKind === "once" && !readableDateTime(f.onceAt.replace("T", " "))) return "请选择有效的执行时间";
    if (f.triggerKind === "condition") {
      if (f.ctype === "process" && blank(f.procName)) return "请填写进程名";
      if (f.ctype === "file" && blank(f.filePath)) return "请填写文件路径";
      if (f.ctype === "network" && blank(f.netTarget)) return "请填写探测目标";
    }
    return null;
  }
  if (step === 2) {
    if (entryKind === "watchdog") return blank(f.wdProcessName) ? "请填写监控进程名" : null;
    const a = f.actionKind;
    if (a === "program" && blank(f.progPath)) return "请填写程序路径";
    if (a === "script" && blank(f.scriptContent)) return "请填写脚本内容";
    if (a === "open" && blank(f.openTarget)) return "请填写打开目标";
    if (a === "notify" && blank(f.notifyTitle)) return "请填写提醒标题";
    if (a === "backup" && blank(f.backupSrc)) return "请填写备份源目录";
    if (a === "backup" && blank(f.backupDest)) return "请填写备份目标目录";
  }
  return null;
}
