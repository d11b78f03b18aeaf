import { describe, expect, it } from "vitest";
import {
  actionSummaryText,
  buildAction,
  buildTrigger,
  buildWatchdog,
  defaultForm,
  fillForms,
  stepError,
  toggleIn,
  triggerSummaryText,
  watchdogSummaryText,
} from "../src/wizard/forms.js";
import { rangeError } from "../src/wizard/ranges.js";
import { defaultOptions } from "../src/wizard/task.js";

const form = (changes = {}) => Object.assign(defaultForm(), changes);
// JSON text keeps the key order, which the stored form depends on.
const json = (value) => JSON.stringify(value);

describe("buildTrigger", () => {
  it.each([
    [{}, { kind: "daily", time: "09:00" }],
    [{ triggerKind: "weekly" }, { kind: "weekly", time: "09:00", weekdays: [1, 2, 3, 4, 5] }],
    [{ triggerKind: "monthly", days: [15, 1] }, { kind: "monthly", time: "09:00", days: [15, 1] }],
    [{ triggerKind: "interval" }, { kind: "interval", seconds: 1800 }],
    [{ triggerKind: "interval", intervalMin: 0 }, { kind: "interval", seconds: 60 }],
    [{ triggerKind: "interval", intervalMin: "" }, { kind: "interval", seconds: 60 }],
    [{ triggerKind: "interval", intervalMin: 2.5 }, { kind: "interval", seconds: 150 }],
    [{ triggerKind: "once", onceAt: "2025-03-01T08:30" }, { kind: "once", at: "2025-03-01 08:30" }],
    [{ triggerKind: "boot", bootDelay: 45, loginDelay: 7 }, { kind: "boot", delay_seconds: 45 }],
    [{ triggerKind: "login", bootDelay: 45, loginDelay: "" }, { kind: "login", delay_seconds: "" }],
    [
      { triggerKind: "condition" },
      {
        kind: "condition",
        condition: { ctype: "disk", drive: "C:", above: 90 },
        duration_sec: 10,
        cooldown_sec: 300,
      },
    ],
    [
      { triggerKind: "condition", ctype: "process", procName: "notepad.exe ", holdSec: 0 },
      {
        kind: "condition",
        condition: { ctype: "process", name: "notepad.exe ", state: "gone" },
        duration_sec: 0,
        cooldown_sec: 300,
      },
    ],
    [
      { triggerKind: "condition", ctype: "file", filePath: "D:\\a.flag", fileState: "change" },
      {
        kind: "condition",
        condition: { ctype: "file", path: "D:\\a.flag", state: "change" },
        duration_sec: 10,
        cooldown_sec: 300,
      },
    ],
    [
      { triggerKind: "condition", ctype: "network", netState: "up" },
      {
        kind: "condition",
        condition: { ctype: "network", target: "223.5.5.5:53", state: "up" },
        duration_sec: 10,
        cooldown_sec: 300,
      },
    ],
  ])("%j builds %j", (changes, expected) => {
    expect(json(buildTrigger(form(changes)))).toBe(json(expected));
  });

  it("keeps weekdays in the order they were switched on", () => {
    const f = form({ triggerKind: "weekly" });
    toggleIn(f.weekdays, 3);
    toggleIn(f.weekdays, 3);
    expect(buildTrigger(f).weekdays).toEqual([1, 2, 4, 5, 3]);
    expect(triggerSummaryText(f)).toBe("每周 周一、周二、周四、周五、周三 09:00");
    for (const d of [1, 2, 4, 5, 3]) toggleIn(f.weekdays, d);
    expect(buildTrigger(f).weekdays).toEqual([]);
  });
});

describe("buildAction", () => {
  it.each([
    [
      { progPath: "C:\\a.exe", progArgs: "-x", progWorkdir: "" },
      { kind: "program", path: "C:\\a.exe", args: "-x", workdir: "", timeout_sec: 0, hide_window: true },
    ],
    [
      { actionKind: "script", scriptShell: "ps1", scriptContent: "echo 1" },
      { kind: "script", shell: "ps1", content: "echo 1", timeout_sec: 0 },
    ],
    [
      { actionKind: "power", powerOp: "reboot", powerDelay: 60, powerForce: true },
      { kind: "power", op: "reboot", delay_sec: 60, force: true },
    ],
    [
      { actionKind: "notify", notifyTitle: " 标题 ", notifyMessage: "内容" },
      { kind: "notify", title: " 标题 ", message: "内容" },
    ],
    [{ actionKind: "open", openTarget: "https://a.test" }, { kind: "open", target: "https://a.test" }],
    [
      { actionKind: "backup", backupSrc: "D:\\src", backupDest: "E:\\dst" },
      {
        kind: "backup",
        src: "D:\\src",
        dest: "E:\\dst",
        mode: "incremental",
        keep: 5,
        compress: true,
        password: "",
      },
    ],
  ])("%j builds %j", (changes, expected) => {
    expect(json(buildAction(form(changes)))).toBe(json(expected));
  });
});

describe("filling from an edited row", () => {
  const refill = (row) => {
    const f = defaultForm();
    fillForms(f, row);
    return f;
  };

  it.each([
    [90, 2, 120],
    [20, 1, 60],
    [3600, 60, 3600],
  ])("an interval of %i s shows %i min and saves %i s", (seconds, minutes, saved) => {
    const f = refill({ trigger: { kind: "interval", seconds } });
    expect(f.intervalMin).toBe(minutes);
    expect(buildTrigger(f).seconds).toBe(saved);
  });

  it.each([
    { kind: "daily", time: "07:15" },
    { kind: "weekly", time: "10:00", weekdays: [7, 1] },
    { kind: "monthly", time: "10:00", days: [31] },
    { kind: "once", at: "2025-03-01 08:30" },
    { kind: "boot", delay_seconds: 12 },
    { kind: "login", delay_seconds: 3 },
    {
      kind: "condition",
      condition: { ctype: "network", target: "10.0.0.1:22", state: "up" },
      duration_sec: 5,
      cooldown_sec: 60,
    },
    {
      kind: "condition",
      condition: { ctype: "process", name: "a.exe", state: "exists" },
      duration_sec: 5,
      cooldown_sec: 60,
    },
  ])("trigger %j comes back unchanged", (trigger) => {
    expect(json(buildTrigger(refill({ trigger })))).toBe(json(trigger));
  });

  it("shows a once time in the date-and-time field's form", () => {
    expect(refill({ trigger: { kind: "once", at: "2025-03-01 08:30" } }).onceAt).toBe("2025-03-01T08:30");
  });

  it("writes the fixed action values whatever was stored", () => {
    const program = { kind: "program", path: "p", args: "", workdir: "", timeout_sec: 9, hide_window: false };
    expect(buildAction(refill({ action: program }))).toMatchObject({ timeout_sec: 0, hide_window: true });
    const script = { kind: "script", shell: "bat", content: "x", timeout_sec: 5 };
    expect(buildAction(refill({ action: script })).timeout_sec).toBe(0);
    const backup = { kind: "backup", src: "s", dest: "d", mode: "full", keep: 0, compress: false, password: "k" };
    expect(json(buildAction(refill({ action: backup })))).toBe(json({ ...backup, compress: true }));
  });

  it("keeps the values of a kind left and chosen again", () => {
    const f = refill({ action: { kind: "notify", title: "t", message: "m" } });
    f.actionKind = "open";
    f.actionKind = "notify";
    expect(buildAction(f)).toEqual({ kind: "notify", title: "t", message: "m" });
  });
});

describe("buildWatchdog", () => {
  const stored = {
    processName: "mes.exe",
    exePath: "C:\\mes.exe",
    args: "-a",
    workdir: "C:\\",
    maxRestarts: 0,
    cooldownSec: 10,
    pausedUntil: 1900000000,
    restartCount: 3,
    lastPid: 4242,
  };

  it("keeps the runtime keys of the edited entry", () => {
    const f = defaultForm();
    fillForms(f, { watchdog: stored });
    expect(json(buildWatchdog(f, { watchdog: stored }))).toBe(json(stored));
  });

  it("builds fresh runtime keys without a stored part, trimming name and path", () => {
    const f = form({ wdProcessName: " a.exe ", wdExePath: " C:\\a.exe ", wdArgs: " x " });
    expect(json(buildWatchdog(f, null))).toBe(
      json({
        processName: "a.exe",
        exePath: "C:\\a.exe",
        args: " x ",
        workdir: "",
        maxRestarts: 5,
        cooldownSec: 30,
        pausedUntil: null,
        restartCount: 0,
        lastPid: null,
      }),
    );
  });

  it("falls back to the stored process name for a blank field", () => {
    expect(buildWatchdog(form({ wdProcessName: "  " }), { watchdog: stored }).processName).toBe("mes.exe");
    expect(buildWatchdog(form(), null).processName).toBe("");
  });
});

describe("summary texts", () => {
  it.each([
    [{}, "每天 09:00"],
    [{ triggerKind: "monthly", days: [1, 15] }, "每月 1/15 日 09:00"],
    [{ triggerKind: "interval", intervalMin: 2.5 }, "每 2.5 分钟"],
    [{ triggerKind: "once", onceAt: "2025-03-01T08:30" }, "一次性 2025-03-01T08:30"],
    [{ triggerKind: "boot" }, "开机触发"],
    [{ triggerKind: "login" }, "登录触发"],
    [{ triggerKind: "condition" }, "条件触发"],
  ])("trigger %j reads %s", (changes, text) => expect(triggerSummaryText(form(changes))).toBe(text));

  it.each([
    [{ progPath: "C:\\a.exe" }, "运行 C:\\a.exe"],
    [{ actionKind: "script", scriptShell: "ps1" }, "执行 ps1 脚本"],
    [{ actionKind: "power", powerOp: "sleep" }, "电源操作 sleep"],
    [{ actionKind: "notify", notifyTitle: "喝水" }, "弹窗提醒 喝水"],
    [{ actionKind: "open", openTarget: "D:\\r.xlsx" }, "打开 D:\\r.xlsx"],
    [{ actionKind: "backup", backupSrc: "D:\\a", backupDest: "E:\\b" }, "备份 D:\\a → E:\\b"],
  ])("action %j reads %s", (changes, text) => expect(actionSummaryText(form(changes))).toBe(text));

  it("names the watchdog's start path or says it only watches", () => {
    expect(watchdogSummaryText(form({ wdProcessName: "a.exe" }))).toBe("a.exe（仅监控不拉起）");
    expect(watchdogSummaryText(form({ wdProcessName: "a.exe", wdExePath: "C:\\a.exe" }))).toBe("a.exe（C:\\a.exe）");
  });
});

describe("step checks", () => {
  it.each([
    [1, {}, "task", null],
    [1, { triggerKind: "once" }, "task", "请选择执行时间"],
    [1, { triggerKind: "once", onceAt: "2025-03-01T08:30" }, "task", null],
    [1, { triggerKind: "once", onceAt: "20250-03-01T08:30" }, "task", "请选择有效的执行时间"],
    [1, { triggerKind: "once", onceAt: "2025-02-29T08:30" }, "task", "请选择有效的执行时间"],
    [1, { triggerKind: "once", onceAt: "2024-02-29T08:30:59" }, "task", null],
    [1, { time: "" }, "task", "请选择时间"],
    [1, { triggerKind: "weekly", time: "24:00" }, "task", "请选择有效的时间"],
    [1, { triggerKind: "monthly", time: "9" }, "task", "请选择有效的时间"],
    [1, { triggerKind: "monthly", time: " 9 : 05 " }, "task", null],
    [1, { triggerKind: "interval", time: "" }, "task", null],
    [1, { triggerKind: "condition", ctype: "process", procName: "  " }, "task", "请填写进程名"],
    [1, { triggerKind: "condition", ctype: "file" }, "task", "请填写文件路径"],
    [1, { triggerKind: "condition", ctype: "network", netTarget: "" }, "task", "请填写探测目标"],
    [1, { triggerKind: "condition" }, "task", null],
    [1, { ctype: "process" }, "task", null],
    [2, {}, "task", "请填写程序路径"],
    [2, { actionKind: "script", scriptContent: "\n" }, "task", "请填写脚本内容"],
    [2, { actionKind: "open" }, "task", "请填写打开目标"],
    [2, { actionKind: "notify" }, "task", "请填写提醒标题"],
    [2, { actionKind: "backup", backupDest: "E:\\b" }, "task", "请填写备份源目录"],
    [2, { actionKind: "backup", backupSrc: "D:\\a" }, "task", "请填写备份目标目录"],
    [2, { actionKind: "power" }, "task", null],
    [2, {}, "watchdog", "请填写监控进程名"],
    [2, { wdProcessName: "a.exe" }, "watchdog", null],
    [3, {}, "task", null],
  ])("step %i with %j (%s) says %s", (step, changes, kind, message) => {
    expect(stepError(step, form(changes), kind)).toBe(message);
  });
});

describe("ranged number fields", () => {
  const options = (changes = {}) => Object.assign(defaultOptions(), changes);
  it.each([
    [1, { triggerKind: "boot", bootDelay: "" }, {}, "开机后延迟：请填写不小于 0 的整数"],
    [1, { triggerKind: "login", loginDelay: -1 }, {}, "登录后延迟：请填写不小于 0 的整数"],
    [1, { triggerKind: "condition", above: 100 }, {}, "占用超过：请填写 1 到 99 的整数"],
    [1, { triggerKind: "condition", ctype: "file", above: "" }, {}, null],
    [1, { triggerKind: "condition", condCooldownSec: 2.5 }, {}, "冷却：请填写不小于 0 的整数"],
    [1, { triggerKind: "interval", intervalMin: "" }, {}, null],
    [1, { triggerKind: "interval", intervalMin: 2.5 }, {}, null],
    [1, { triggerKind: "interval", intervalMin: 1.01 }, {}, "间隔：请填写有效的分钟数"],
    [1, { triggerKind: "interval", intervalMin: 1e8 }, {}, "间隔：请填写有效的分钟数"],
    [2, { actionKind: "backup", backupKeep: "" }, {}, "保留份数：请填写不小于 0 的整数"],
    [2, { actionKind: "program", powerDelay: "" }, {}, null],
    [2, { wdCooldownSec: 0 }, { entryKind: "watchdog" }, "拉起冷却：请填写不小于 1 的整数"],
    [3, {}, { retryCount: 11 }, "失败重试：请填写 0 到 10 的整数"],
    [3, {}, { timeoutSec: 4294967296 }, "执行超时：请填写不小于 0 的整数"],
    [3, {}, { retryCount: 10, retryDelaySec: 1, timeoutSec: 0 }, null],
  ])("step %i with %j and options %j says %s", (step, changes, optionChanges, message) => {
    expect(rangeError(step, form(changes), options(optionChanges))).toBe(message);
  });
});
