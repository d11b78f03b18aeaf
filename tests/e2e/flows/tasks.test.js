import { button, expect, openPage, storedTask, test, toast } from "../fixtures.js";

const watchdogEntry = (id, name, watchdog = {}) => ({
  ...storedTask(id, name),
  trigger: { kind: "boot", delay_seconds: 0 },
  watchdog: { processName: "mes.exe", exePath: "", args: "", workdir: "", maxRestarts: 0, cooldownSec: 30, ...watchdog },
});

const card = (page, name) => page.locator(".task-card", { hasText: name });

test("an empty store shows the empty block and the count", async ({ page, host }) => {
  await openPage(page, host);
  await expect(page.getByText("还没有任务")).toBeVisible();
  await expect(page.getByText("定时执行程序/脚本、定时备份、定时清理、进程守护……点「新建任务」开始")).toBeVisible();
  await expect(page.getByText("共 0 个任务")).toBeVisible();
});

test("cards show their summaries and the filters narrow the list", async ({ page, host }) => {
  await host.call("task_save", { task: storedTask("a", "提醒喝水"), kind: "task" });
  await host.call("task_save", { task: storedTask("b", "已关的任务", { enabled: false }), kind: "task" });
  await host.call("task_save", { task: watchdogEntry("w", "守护 MES", { restartCount: 3 }), kind: "watchdog" });
  await openPage(page, host);

  await expect(card(page, "提醒喝水")).toContainText("触发：每 1 小时");
  await expect(card(page, "提醒喝水")).toContainText("动作：提醒：提醒");
  await expect(card(page, "提醒喝水").locator(".status-badge")).toHaveText("等待中");
  await expect(card(page, "已关的任务").locator(".status-badge")).toHaveText("已停用");
  await expect(card(page, "守护 MES")).toContainText("守护");
  await expect(card(page, "守护 MES")).toContainText("已拉起 3/∞");
  await expect(page.getByText("共 3 个任务")).toBeVisible();

  const filters = [
    ["启用中", ["提醒喝水", "守护 MES"]],
    ["进程守护", ["守护 MES"]],
    ["全部", ["提醒喝水", "已关的任务", "守护 MES"]],
  ];
  for (const [filter, names] of filters) {
    await button(page, filter).click();
    await expect(page.locator(".task-card .font-medium")).toHaveText(names);
    await expect(page.getByText("共 3 个任务")).toBeVisible();
  }
});

test("the switch turns a task off and on at once and in the store", async ({ page, host }) => {
  await host.call("task_save", { task: storedTask("a", "提醒喝水"), kind: "task" });
  await openPage(page, host);
  const row = card(page, "提醒喝水");
  const switchOf = row.locator(".switch");

  await expect(switchOf).toHaveAttribute("title", "点击停用");
  await switchOf.click();
  await expect(row.locator(".status-badge")).toHaveText("已停用");
  await expect(switchOf).toHaveAttribute("title", "点击启用");
  await expect.poll(async () => (await host.tasks())[0].enabled).toBe(false);

  await switchOf.click();
  await expect(row.locator(".status-badge")).toHaveText("等待中");
  await expect.poll(async () => (await host.tasks())[0].enabled).toBe(true);
});

test("run now shows its toast and the finished run's status arrives by the core's event", async ({ page, host }) => {
  await host.call("task_save", { task: storedTask("a", "提醒喝水"), kind: "task" });
  await openPage(page, host);
  await button(card(page, "提醒喝水"), "▶ 执行").click();
  await expect(toast(page)).toHaveText("任务「提醒喝水」已触发");
  await expect(card(page, "提醒喝水").locator(".status-badge")).toHaveText("上次成功");
  await expect(card(page, "提醒喝水")).toContainText("上次：刚刚");
});

test("a run started elsewhere reaches the list through the core's event", async ({ page, host }) => {
  await host.call("task_save", { task: storedTask("a", "别处触发"), kind: "task" });
  await openPage(page, host);
  await expect(card(page, "别处触发").locator(".status-badge")).toHaveText("等待中");
  await host.call("task_run_now", { id: "a" });
  await expect(card(page, "别处触发").locator(".status-badge")).toHaveText("上次成功");
});

test("delete asks in the message box; Cancel keeps the task, OK deletes it", async ({ page, host }) => {
  await host.call("task_save", { task: storedTask("a", "提醒喝水"), kind: "task" });
  await openPage(page, host);

  await host.answerDialogs({ confirm: "Cancel" });
  await button(card(page, "提醒喝水"), "删除").click();
  await expect.poll(async () => (await host.dialogs()).messages.length).toBe(1);
  expect((await host.dialogs()).messages[0]).toEqual({
    text: "确定删除任务「提醒喝水」？相关日志将保留。",
    title: "",
    buttons: "OkCancel",
  });
  await expect(card(page, "提醒喝水")).toBeVisible();
  expect(await host.tasks()).toHaveLength(1);

  await host.answerDialogs({ confirm: "Ok" });
  await button(card(page, "提醒喝水"), "删除").click();
  await expect(toast(page)).toHaveText("任务已删除");
  await expect(page.getByText("还没有任务")).toBeVisible();
  expect(await host.tasks()).toHaveLength(0);
});

test("a watchdog entry pauses for 30 minutes", async ({ page, host }) => {
  await host.call("task_save", { task: watchdogEntry("w", "守护 MES"), kind: "watchdog" });
  await host.call("task_save", { task: storedTask("a", "提醒喝水"), kind: "task" });
  await openPage(page, host);
  await expect(button(card(page, "提醒喝水"), "⏸ 30分钟")).toHaveCount(0);

  await button(card(page, "守护 MES"), "⏸ 30分钟").click();
  await expect(toast(page)).toHaveText("守护已暂停 30 分钟");
  await expect(card(page, "守护 MES")).toContainText("守护暂停至");
  const entry = (await host.tasks()).find((t) => t.id === "w");
  expect(entry.watchdog.pausedUntil).toBeGreaterThan(Date.now() / 1000 + 29 * 60);
});

test("edit and delete stand in the same place on every card, and no card keeps a gap for a watchdog's button", async ({ page, host }) => {
  await host.call("task_save", { task: storedTask("a", "提醒喝水"), kind: "task" });
  await host.call("task_save", { task: watchdogEntry("w", "守护 MES"), kind: "watchdog" });
  await openPage(page, host);
  const place = async (name, text) => card(page, name).locator(`button:has-text('${text}')`).boundingBox();
  for (const text of ["✏️ 编辑", "删除"]) expect((await place("守护 MES", text)).x, text).toBe((await place("提醒喝水", text)).x);
  const [run, edit, remove] = await Promise.all(["▶ 执行", "✏️ 编辑", "删除"].map((text) => place("提醒喝水", text)));
  expect(edit.x - (run.x + run.width)).toBe(remove.x - (edit.x + edit.width));
});

// The commands the page sends, by name, in the order sent.
function commandsSent(page) {
  const sent = [];
  page.on("request", (request) => {
    if (request.url().endsWith("/ipc")) sent.push(request.postDataJSON().cmd);
  });
  return (cmd) => sent.filter((c) => c === cmd).length;
}

const overlaps = (a, b) => a.x < b.x + b.width && b.x < a.x + a.width && a.y < b.y + b.height && b.y < a.y + a.height;
const inside = (a, b) => a.x >= b.x && a.y >= b.y && a.x + a.width <= b.x + b.width + 0.5 && a.y + a.height <= b.y + b.height + 0.5;

test("a 200-character name is cut with an ellipsis and covers nothing, from the smallest window up", async ({ page, host }) => {
  const unbroken = "W".repeat(200);
  const words = "每天清理临时文件并备份数据库 ".repeat(15).slice(0, 200);
  await host.call("task_save", { task: storedTask("a", unbroken), kind: "task" });
  await host.call("task_save", { task: watchdogEntry("w", words), kind: "watchdog" });
  await openPage(page, host);
  for (const size of [
    { width: 880, height: 600 },
    { width: 1280, height: 800 },
  ]) {
    await page.setViewportSize(size);
    for (const [id, name] of [
      ["a", unbroken],
      ["w", words],
    ]) {
      const row = page.locator(`.task-card[data-id="${id}"]`);
      const title = row.locator(".font-medium");
      await expect(title).toHaveAttribute("title", name);
      expect(await title.evaluate((el) => el.scrollWidth > el.clientWidth), `${id} at ${size.width}`).toBe(true);
      const parts = [title, ...(await row.locator(".badge").all()), row.getByRole("switch"), ...(await row.getByRole("button").all())];
      const boxes = await Promise.all(parts.map((p) => p.boundingBox()));
      const card = await row.boundingBox();
      for (const [i, box] of boxes.entries()) {
        expect(inside(box, card), `part ${i} of ${id} at ${size.width}`).toBe(true);
        for (const other of boxes.slice(i + 1)) expect(overlaps(box, other), `part ${i} of ${id} at ${size.width}`).toBe(false);
      }
      // A badge stays one line: as high as the badge of a short name's card would be.
      for (const badge of await row.locator(".badge").all()) expect((await badge.boundingBox()).height).toBeLessThan(24);
      const summary = await row.getByText("触发：").locator("..").boundingBox();
      expect(inside(summary, card), `summary of ${id} at ${size.width}`).toBe(true);
    }
  }
});

test("a double click on a card's command buttons sends each command once", async ({ page, host }) => {
  await host.call("task_save", { task: storedTask("a", "提醒喝水"), kind: "task" });
  await host.call("task_save", { task: watchdogEntry("w", "守护 MES"), kind: "watchdog" });
  await host.call("task_save", { task: storedTask("d", "待删除"), kind: "task" });
  const sent = commandsSent(page);
  await openPage(page, host);

  await host.answerDialogs({ confirm: "Ok" });
  await button(card(page, "待删除"), "删除").dblclick();
  await expect(toast(page)).toHaveText("任务已删除");
  await button(card(page, "提醒喝水"), "▶ 执行").dblclick();
  await expect(toast(page)).toHaveText("任务「提醒喝水」已触发");
  await button(card(page, "守护 MES"), "⏸ 30分钟").dblclick();
  await expect(toast(page)).toHaveText("守护已暂停 30 分钟");
  await expect(card(page, "提醒喝水").locator(".status-badge")).toHaveText("上次成功");

  expect((await host.dialogs()).messages).toHaveLength(1);
  expect([sent("task_delete"), sent("task_run_now"), sent("watchdog_pause")]).toEqual([1, 1, 1]);
});

test("with a slow answer a double click on the switch sends one toggle and shows the stored state", async ({ page, host }) => {
  await host.call("task_save", { task: storedTask("a", "提醒喝水"), kind: "task" });
  await page.route("**/ipc", async (route) => {
    const response = await route.fetch();
    if (route.request().postDataJSON().cmd === "task_toggle") await new Promise((done) => setTimeout(done, 300));
    await route.fulfill({ response });
  });
  const sent = commandsSent(page);
  await openPage(page, host);
  const switchOf = page.getByRole("switch", { name: "提醒喝水" });

  await switchOf.dblclick();
  await expect(card(page, "提醒喝水").locator(".status-badge")).toHaveText("已停用");
  expect((await host.tasks())[0].enabled).toBe(false);
  await expect(switchOf).toHaveAttribute("aria-checked", "false");
  expect(sent("task_toggle")).toBe(1);
});

test("the switch is reached by the keyboard and flipped with Space and Enter", async ({ page, host }) => {
  await host.call("task_save", { task: storedTask("a", "提醒喝水"), kind: "task" });
  await openPage(page, host);
  const switchOf = page.getByRole("switch", { name: "提醒喝水" });
  await button(page, "进程守护").focus();
  await page.keyboard.press("Tab");
  await expect(switchOf).toBeFocused();

  await page.keyboard.press("Space");
  await expect(switchOf).toHaveAttribute("aria-checked", "false");
  await expect.poll(async () => (await host.tasks())[0].enabled).toBe(false);
  await page.keyboard.press("Enter");
  await expect(switchOf).toHaveAttribute("aria-checked", "true");
  await expect.poll(async () => (await host.tasks())[0].enabled).toBe(true);
});

test("among hundreds of tasks only the cards in view are drawn, and scrolling, Tab and the filters reach every one", async ({ page, host }) => {
  const count = 300;
  let next = 0;
  const save = async () => {
    while (next < count) {
      const i = next++;
      await host.call("task_save", { task: storedTask(`t${String(i).padStart(3, "0")}`, `任务 ${i}`, { enabled: i % 2 === 0 }), kind: "task" });
    }
  };
  await Promise.all(Array.from({ length: 6 }, save));
  await openPage(page, host);
  await expect(page.getByText(`共 ${count} 个任务`)).toBeVisible();
  const drawn = page.locator(".task-card");
  expect(await drawn.count()).toBeLessThan(40);

  const scroller = page.locator("section.overflow-auto");
  await scroller.evaluate((el) => el.scrollTo(0, el.scrollHeight));
  await expect(card(page, "任务 299")).toBeInViewport();
  expect(await drawn.count()).toBeLessThan(40);

  // Tab walks on from the last card drawn at first into the cards drawn as the list scrolls. The
  // list is in the stored order (tasks saved at once may be stored out of their names' order).
  await scroller.evaluate((el) => el.scrollTo(0, 0));
  await expect(card(page, "任务 299")).toHaveCount(0);
  const order = (await host.tasks()).map((row) => row.id);
  const lastDrawn = await drawn.last().getAttribute("data-id");
  await drawn.last().getByRole("button", { name: "删除" }).focus();
  await page.keyboard.press("Tab");
  const nextSwitch = page.locator(`.task-card[data-id="${order[order.indexOf(lastDrawn) + 1]}"]`).getByRole("switch");
  await expect(nextSwitch).toBeFocused();
  await expect(nextSwitch).toBeInViewport();

  await button(page, "启用中").click();
  await scroller.evaluate((el) => el.scrollTo(0, el.scrollHeight));
  const lastEnabled = order.filter((id) => Number(id.slice(1)) % 2 === 0).at(-1);
  await expect(page.locator(`.task-card[data-id="${lastEnabled}"]`)).toBeInViewport();
  await expect(card(page, "任务 299")).toHaveCount(0);
});
