import { button, expect, field, openPage, storedTask, test, toast } from "../fixtures.js";

const wizard = (page) => page.locator(".modal-box");
const next = (w) => button(w, "下一步 →").click();
const message = (w) => w.locator(".wizard-message");
const confirmValue = (w, label) => w.locator(".confirm > div", { hasText: label }).locator(".confirm-value");
const card = (page, name) => page.locator(".task-card", { hasText: name });

async function openNew(page, name) {
  await button(page, "＋ 新建任务").click();
  const w = wizard(page);
  if (name) await field(w, "name").fill(name);
  return w;
}

async function notifyAction(w, title = "提醒") {
  await button(w, "弹窗提醒").click();
  await field(w, "notifyTitle").fill(title);
}

async function saveAndClose(page, w) {
  await button(w, "保存任务").click();
  await expect(toast(page)).toHaveText("任务已保存");
  await expect(w).toHaveCount(0);
}

// The task_save calls the page sends, as their argument objects.
function recordSaves(page) {
  const saves = [];
  page.on("request", (request) => {
    if (!request.url().endsWith("/ipc")) return;
    const body = request.postDataJSON();
    if (body.cmd === "task_save") saves.push(body.args);
  });
  return saves;
}

const storedByName = async (host) => Object.fromEntries((await host.tasks()).map((t) => [t.name, t]));

const TRIGGERS = [
  ["每天", async (w) => field(w, "time").fill("07:30"), { kind: "daily", time: "07:30" }, "每天 07:30"],
  [
    "每周",
    async (w) => {
      await field(w, "time").fill("08:00");
      await button(w, "周三").click();
      await button(w, "周日").click();
    },
    { kind: "weekly", time: "08:00", weekdays: [1, 2, 4, 5, 7] },
    "每周 周一、周二、周四、周五、周日 08:00",
  ],
  [
    "每月",
    async (w) => {
      await button(w, "15").click();
      await button(w, "1").click();
    },
    { kind: "monthly", time: "09:00", days: [15] },
    "每月 15 日 09:00",
  ],
  ["间隔", async (w) => field(w, "intervalMin").fill("45"), { kind: "interval", seconds: 2700 }, "每 45 分钟"],
  [
    "一次性",
    async (w) => field(w, "onceAt").fill("2030-03-01T08:30"),
    { kind: "once", at: "2030-03-01 08:30" },
    "一次性 2030-03-01T08:30",
  ],
  ["开机", async (w) => field(w, "bootDelay").fill("60"), { kind: "boot", delay_seconds: 60 }, "开机触发"],
  ["登录", async (w) => field(w, "loginDelay").fill("5"), { kind: "login", delay_seconds: 5 }, "登录触发"],
  [
    "条件",
    async (w) => {
      await field(w, "ctype").selectOption("file");
      await field(w, "filePath").fill("/srv/ready.flag");
      await field(w, "fileState").selectOption("change");
      await field(w, "holdSec").fill("20");
      await field(w, "condCooldownSec").fill("600");
    },
    {
      kind: "condition",
      condition: { ctype: "file", path: "/srv/ready.flag", state: "change" },
      duration_sec: 20,
      cooldown_sec: 600,
    },
    "条件触发",
  ],
];

// Creates a task through the four steps, its kind chosen on the step of the kind and filled, and
// checks the confirmation; answers what was stored.
async function createOne(page, host, { kind, fill, summary, step, label }) {
  await openPage(page, host);
  const w = await openNew(page, `新 ${kind}`);
  if (step === 2) await next(w);
  await button(w, kind).click();
  await fill(w);
  await next(w);
  if (step === 1) {
    await notifyAction(w);
    await next(w);
  }
  await next(w);
  await expect(confirmValue(w, label)).toHaveText(summary);
  await saveAndClose(page, w);
  const stored = await host.tasks();
  expect(stored).toHaveLength(1);
  return stored[0];
}

for (const [kind, fill, trigger, summary] of TRIGGERS) {
  test(`a new task of the trigger kind ${kind} is saved with its trigger and summary`, async ({ page, host }) => {
    const stored = await createOne(page, host, { kind, fill, summary, step: 1, label: "触发方式" });
    expect(stored.trigger).toEqual(trigger);
    expect(stored).toMatchObject({ name: `新 ${kind}`, enabled: true, kind: "task" });
  });
}

const ACTIONS = [
  [
    "运行程序",
    async (w) => {
      await field(w, "progPath").fill("/bin/echo");
      await field(w, "progArgs").fill("hi");
      await field(w, "progWorkdir").fill("/tmp");
    },
    { kind: "program", path: "/bin/echo", args: "hi", workdir: "/tmp", timeout_sec: 0, hide_window: true },
    "运行 /bin/echo",
  ],
  [
    "脚本",
    async (w) => {
      await field(w, "scriptShell").selectOption("ps1");
      await field(w, "scriptContent").fill("echo 1");
    },
    { kind: "script", shell: "ps1", content: "echo 1", timeout_sec: 0 },
    "执行 ps1 脚本",
  ],
  [
    "电源",
    async (w) => {
      await field(w, "powerOp").selectOption("reboot");
      await field(w, "powerDelay").fill("30");
      await field(w, "powerForce").check();
    },
    { kind: "power", op: "reboot", delay_sec: 30, force: true },
    "电源操作 reboot",
  ],
  [
    "弹窗提醒",
    async (w) => {
      await field(w, "notifyTitle").fill("喝水");
      await field(w, "notifyMessage").fill("起来走走");
    },
    { kind: "notify", title: "喝水", message: "起来走走" },
    "弹窗提醒 喝水",
  ],
  ["打开", async (w) => field(w, "openTarget").fill("https://example.com"), { kind: "open", target: "https://example.com" }, "打开 https://example.com"],
  [
    "备份",
    async (w) => {
      await field(w, "backupSrc").fill("/data");
      await field(w, "backupDest").fill("/backup");
      await field(w, "backupMode").selectOption("full");
      await field(w, "backupKeep").fill("3");
      await field(w, "backupPassword").fill("pw");
    },
    { kind: "backup", src: "/data", dest: "/backup", mode: "full", keep: 3, compress: true, password: "pw" },
    "备份 /data → /backup",
  ],
];

for (const [kind, fill, action, summary] of ACTIONS) {
  test(`a new task of the action kind ${kind} is saved with its action and summary`, async ({ page, host }) => {
    const stored = await createOne(page, host, { kind, fill, summary, step: 2, label: "执行动作" });
    expect(stored.action).toEqual(action);
  });
}

for (const [i, [kind, , trigger]] of TRIGGERS.entries()) {
  const [actionKind, , action] = ACTIONS[i % ACTIONS.length];
  test(`editing a task triggered ${kind} that ${actionKind} keeps its trigger, action and identity`, async ({ page, host }) => {
    const task = {
      id: `t${i}`,
      name: `存量 ${kind}`,
      enabled: i % 2 === 0,
      trigger,
      action,
      retryCount: 2,
      retryDelaySec: 15,
      timeoutSec: 60,
      alertOnFail: true,
      onFailure: "stop",
    };
    await host.call("task_save", { task, kind: "task" });
    const [before] = await host.tasks();
    await openPage(page, host);
    const saves = recordSaves(page);

    await button(card(page, task.name), "✏️ 编辑").click();
    const w = wizard(page);
    await expect(field(w, "name")).toHaveValue(task.name);
    await next(w);
    await next(w);
    await expect(field(w, "retryCount")).toHaveValue("2");
    await next(w);
    await saveAndClose(page, w);

    const [after] = await host.tasks();
    for (const key of ["id", "enabled", "trigger", "action", "retryCount", "retryDelaySec", "timeoutSec", "alertOnFail", "onFailure", "createdAt"])
      expect(after[key], key).toEqual(before[key]);
    expect(saves).toHaveLength(1);
    expect(saves[0].kind).toBe("task");
    expect(saves[0].task.nextRunAt).toBeNull();
  });
}

// The watchdog group of a new entry made for mes.exe with three restarts, as the wizard sends it.
const NEW_WATCHDOG = {
  processName: "mes.exe",
  exePath: "/opt/mes/mes",
  args: "",
  workdir: "",
  maxRestarts: 3,
  cooldownSec: 30,
  pausedUntil: null,
  restartCount: 0,
  lastPid: null,
};

test("a new entry can be made a process watchdog on step 2 and is saved as one", async ({ page, host }) => {
  await openPage(page, host);
  const saves = recordSaves(page);
  const w = await openNew(page, "守护 MES");
  await next(w);
  await button(w, "守护进程").click();
  await expect(w.locator(".step-mark").nth(1)).toHaveText("2守护目标");
  await next(w);
  await expect(message(w)).toHaveText("请填写监控进程名");
  await field(w, "wdProcessName").fill("  mes.exe ");
  await field(w, "wdExePath").fill("/opt/mes/mes");
  await field(w, "wdMaxRestarts").fill("3");
  await next(w);
  await expect(w.getByText("任务编排 · 前置任务")).toHaveCount(0);
  await next(w);
  await expect(confirmValue(w, "守护进程")).toHaveText("  mes.exe （/opt/mes/mes）");
  await saveAndClose(page, w);

  expect(saves).toHaveLength(1);
  expect(saves[0].kind).toBe("watchdog");
  expect(saves[0].task.watchdog).toEqual(NEW_WATCHDOG);
  await button(page, "进程守护").click();
  await expect(card(page, "守护 MES")).toContainText("守护");
  await expect(button(card(page, "守护 MES"), "⏸ 30分钟")).toBeVisible();
});

test("an edited watchdog entry stays one and keeps its runtime keys; its kind is not offered", async ({ page, host }) => {
  const entry = {
    ...storedTask("w", "守护 MES"),
    trigger: { kind: "boot", delay_seconds: 0 },
    watchdog: { ...NEW_WATCHDOG, restartCount: 2, lastPid: 77 },
  };
  await host.call("task_save", { task: entry, kind: "watchdog" });
  await openPage(page, host);
  const saves = recordSaves(page);
  await button(card(page, "守护 MES"), "✏️ 编辑").click();
  const w = wizard(page);
  await next(w);
  await expect(button(w, "守护进程")).toHaveCount(0);
  await expect(field(w, "wdProcessName")).toHaveValue("mes.exe");
  await next(w);
  await next(w);
  await saveAndClose(page, w);
  expect(saves).toHaveLength(1);
  expect(saves[0].kind).toBe("watchdog");
  expect(saves[0].task.watchdog).toMatchObject({ restartCount: 2, lastPid: 77, maxRestarts: 3 });
});

test("prerequisites are offered on step 3 and shown in the confirmation", async ({ page, host }) => {
  for (const [id, name] of [["a", "备份"], ["b", "清理"]])
    await host.call("task_save", { task: storedTask(id, name), kind: "task" });
  await openPage(page, host);
  const w = await openNew(page, "汇总");
  await next(w);
  await notifyAction(w);
  await next(w);
  await button(w, "清理").click();
  await button(w, "备份").click();
  await next(w);
  await expect(confirmValue(w, "编排前置")).toHaveText("备份 → 清理");
  await saveAndClose(page, w);
  expect((await storedByName(host))["汇总"].dependsOn).toEqual(["b", "a"]);
});

const STEP_ONE_CHECKS = [
  ["一次性", async () => {}, "请选择执行时间"],
  ["一次性", async (w) => field(w, "onceAt").fill("20250-03-01T08:30"), "请选择有效的执行时间"],
  ["每天", async (w) => field(w, "time").fill(""), "请选择时间"],
  ["每周", async (w) => field(w, "time").fill(""), "请选择时间"],
  ["每月", async (w) => field(w, "time").fill(""), "请选择时间"],
  ["条件", async (w) => field(w, "ctype").selectOption("process"), "请填写进程名"],
  ["间隔", async (w) => field(w, "intervalMin").fill("1.01"), "间隔：请填写有效的分钟数"],
  ["开机", async (w) => field(w, "bootDelay").fill(""), "开机后延迟：请填写不小于 0 的整数"],
  ["条件", async (w) => field(w, "above").fill("150"), "占用超过：请填写 1 到 99 的整数"],
  ["条件", async (w) => field(w, "holdSec").fill("2.5"), "持续满足：请填写不小于 0 的整数"],
];

for (const [kind, fill, text] of STEP_ONE_CHECKS) {
  test(`step 1 of ${kind} refuses what the schedule cannot read: ${text}`, async ({ page, host }) => {
    await openPage(page, host);
    const w = await openNew(page);
    await button(w, kind).click();
    await fill(w);
    await next(w);
    await expect(message(w)).toHaveText(text);
    await expect(field(w, "name")).toBeVisible();
  });
}

const LATER_CHECKS = [
  [2, async (w) => {}, "请填写程序路径"],
  [2, async (w) => { await button(w, "电源").click(); await field(w, "powerDelay").fill(""); }, "延迟：请填写不小于 0 的整数"],
  [2, async (w) => { await button(w, "守护进程").click(); await field(w, "wdProcessName").fill("a"); await field(w, "wdCooldownSec").fill("0"); }, "拉起冷却：请填写不小于 1 的整数"],
  [3, async (w) => field(w, "retryCount").fill(""), "失败重试：请填写 0 到 10 的整数"],
  [3, async (w) => field(w, "retryDelaySec").fill("1.5"), "重试间隔：请填写不小于 1 的整数"],
  [3, async (w) => field(w, "timeoutSec").fill("-1"), "执行超时：请填写不小于 0 的整数"],
];

for (const [step, fill, text] of LATER_CHECKS) {
  test(`step ${step} refuses an empty text or a number out of its field's range: ${text}`, async ({ page, host }) => {
    await openPage(page, host);
    const w = await openNew(page);
    await next(w);
    if (step === 3) {
      await notifyAction(w);
      await next(w);
    }
    await fill(w);
    await next(w);
    await expect(message(w)).toHaveText(text);
    await expect(w.locator(".step-mark").nth(step - 1).locator("span").last()).toHaveCSS("color", "rgb(255, 255, 255)");
  });
}

test("a double click on 下一步 moves one step, and on 保存任务 saves once", async ({ page, host }) => {
  await openPage(page, host);
  const saves = recordSaves(page);
  const w = await openNew(page, "双击");
  await button(w, "下一步 →").dblclick();
  await expect(w.locator(".step-mark").nth(1).locator("span").last()).toHaveCSS("color", "rgb(255, 255, 255)");
  await expect(message(w)).toHaveCount(0);
  await notifyAction(w);
  await next(w);
  await button(w, "下一步 →").dblclick();
  await expect(w.locator(".confirm")).toBeVisible();
  await expect(confirmValue(w, "任务名称")).toHaveText("双击");

  await button(w, "保存任务").dblclick();
  await expect(toast(page)).toHaveText("任务已保存");
  await expect(w).toHaveCount(0);
  expect(saves).toHaveLength(1);
  expect(await host.tasks()).toHaveLength(1);
});

test("the wizard's top edge stays put from step to step", async ({ page, host }) => {
  await openPage(page, host);
  const w = await openNew(page, "不跳");
  await button(w, "每月").click();
  const top = async () => (await w.boundingBox()).y;
  const first = await top();
  await next(w);
  await notifyAction(w);
  expect(await top()).toBe(first);
  await next(w);
  expect(await top()).toBe(first);
  await next(w);
  await expect(w.locator(".confirm")).toBeVisible();
  expect(await top()).toBe(first);
});

test("the condition test probes the target and reports in its colours", async ({ page, host }) => {
  const { port } = new URL(host.url);
  await openPage(page, host);
  const w = await openNew(page);
  await button(w, "条件").click();
  await field(w, "ctype").selectOption("network");
  await field(w, "netTarget").fill(`127.0.0.1:${port}`);
  const result = w.locator(".condition-result");
  for (const [state, text, colour] of [
    ["up", "当前条件满足 ✓", "rgb(76, 217, 100)"],
    ["down", "当前条件不满足", "rgb(255, 199, 115)"],
  ]) {
    await field(w, "netState").selectOption(state);
    await button(w, "测试条件").click();
    await expect(result).toHaveText(text);
    await expect(result).toHaveCSS("color", colour);
  }
});

test("a double click on the wizard's openers leaves it open and untouched, in the smallest window too", async ({ page, host }) => {
  await host.call("task_save", { task: storedTask("a", "提醒喝水"), kind: "task" });
  await page.setViewportSize({ width: 880, height: 600 });
  await openPage(page, host);

  await button(page, "＋ 新建任务").dblclick();
  const created = page.getByRole("dialog", { name: "新建任务" });
  await expect(created).toBeVisible();
  await expect(button(created, "每天")).toHaveAttribute("aria-pressed", "true");
  await button(created, "取消").click();

  await button(card(page, "提醒喝水"), "✏️ 编辑").dblclick();
  const edited = page.getByRole("dialog", { name: "编辑任务" });
  await expect(edited).toBeVisible();
  await expect(field(edited, "name")).toHaveValue("提醒喝水");
  await expect(button(edited, "间隔")).toHaveAttribute("aria-pressed", "true");
  await expect(field(edited, "intervalMin")).toHaveValue("60");

  // A double click of its own in the wizard is no longer part of the opening press.
  await button(edited, "条件").click();
  const tests = [];
  page.on("request", (r) => r.url().endsWith("/ipc") && r.postDataJSON().cmd === "condition_test" && tests.push(r));
  await button(edited, "测试条件").dblclick();
  await expect(edited.locator(".condition-result")).toHaveText(/^当前条件/);
  await button(edited, "每天").click();
  expect(tests).toHaveLength(1);
});

test("the keyboard stays in the wizard: focus moves in, Tab cycles, Escape closes and gives the focus back", async ({ page, host }) => {
  await host.call("task_save", { task: storedTask("a", "提醒喝水"), kind: "task" });
  await openPage(page, host);
  const opener = button(page, "＋ 新建任务");
  await opener.focus();
  await page.keyboard.press("Enter");
  const w = page.getByRole("dialog", { name: "新建任务" });
  await expect(w).toHaveAttribute("aria-modal", "true");
  await expect(page.getByLabel("任务名称")).toBeFocused();

  const inWizard = () => page.evaluate(() => document.activeElement?.closest("[role=dialog]") !== null);
  for (let i = 0; i < 16; i++) {
    await page.keyboard.press("Tab");
    expect(await inWizard(), `after ${i + 1} Tab`).toBe(true);
  }
  await page.getByLabel("任务名称").focus();
  await page.keyboard.press("Shift+Tab");
  await expect(button(w, "✕")).toBeFocused();
  await page.keyboard.press("Shift+Tab");
  await expect(button(w, "下一步 →")).toBeFocused();
  await page.keyboard.press("Tab");
  await expect(button(w, "✕")).toBeFocused();

  // Space presses a kind button; Enter on the primary button moves on.
  await button(w, "间隔").focus();
  await page.keyboard.press("Space");
  await expect(button(w, "间隔")).toHaveAttribute("aria-pressed", "true");
  await button(w, "下一步 →").focus();
  await page.keyboard.press("Enter");
  await expect(page.getByLabel("程序路径（exe/bat/msi 等）")).toBeVisible();

  await page.keyboard.press("Escape");
  await expect(w).toHaveCount(0);
  await expect(opener).toBeFocused();

  const edit = button(card(page, "提醒喝水"), "✏️ 编辑");
  await edit.focus();
  await page.keyboard.press("Enter");
  await expect(page.getByRole("dialog", { name: "编辑任务" })).toBeVisible();
  await page.keyboard.press("Escape");
  await expect(edit).toBeFocused();
});

// The fields shown in the wizard that have no label, by name.
const unlabelled = (w) =>
  w.evaluate((box) =>
    [...box.querySelectorAll("input, select, textarea")]
      .filter((el) => el.getClientRects().length > 0)
      .filter((el) => el.labels.length === 0 && !el.getAttribute("aria-label") && !el.getAttribute("aria-labelledby"))
      .map((el) => el.dataset.field),
  );

test("every field of step 1 has its label tied to it, for every trigger and condition", async ({ page, host }) => {
  await openPage(page, host);
  const w = await openNew(page, "标签");
  const missing = [];
  for (const kind of ["每天", "每周", "每月", "间隔", "一次性", "开机", "登录", "条件"]) {
    await button(w, kind).click();
    missing.push(...(await unlabelled(w)));
  }
  for (const ctype of ["disk", "process", "file", "network"]) {
    await field(w, "ctype").selectOption(ctype);
    missing.push(...(await unlabelled(w)));
  }
  expect(missing).toEqual([]);
});

test("every field of steps 2 and 3 has its label tied to it, for every action and a watchdog", async ({ page, host }) => {
  await openPage(page, host);
  const w = await openNew(page, "标签");
  await next(w);
  const missing = [];
  for (const kind of ["运行程序", "脚本", "电源", "弹窗提醒", "打开", "备份"]) {
    await button(w, kind).click();
    missing.push(...(await unlabelled(w)));
  }
  await button(w, "守护进程").click();
  missing.push(...(await unlabelled(w)));
  await field(w, "wdProcessName").fill("mes.exe");
  await next(w);
  missing.push(...(await unlabelled(w)));
  expect(missing).toEqual([]);
});

// What makes a field look like its neighbours: the box as drawn, not the control's own theme.
const fieldLook = (locator) =>
  locator.evaluate((el) => {
    const style = getComputedStyle(el);
    const box = el.getBoundingClientRect();
    return {
      background: style.backgroundColor,
      border: `${style.borderTopWidth} ${style.borderTopStyle} ${style.borderTopColor}`,
      radius: style.borderTopLeftRadius,
      height: box.height,
      bottom: box.bottom,
    };
  });

test("a closed drop-down is drawn like the input beside it, with an arrow of its own", async ({ page, host }) => {
  await openPage(page, host);
  const w = await openNew(page, "下拉框");
  await button(w, "条件").click();
  await field(w, "ctype").selectOption("process");
  const input = await fieldLook(field(w, "procName"));
  for (const name of ["ctype", "procState"]) {
    const select = await fieldLook(field(w, name));
    expect({ ...select, bottom: undefined }, name).toEqual({ ...input, bottom: undefined });
    expect(await field(w, name).evaluate((el) => getComputedStyle(el).backgroundImage), name).not.toBe("none");
  }
  // The drop-down stands on the line of the labelled input beside it.
  expect((await fieldLook(field(w, "procState"))).bottom).toBe(input.bottom);
});
