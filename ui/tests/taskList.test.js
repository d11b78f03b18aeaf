import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { flushPromises, mount } from "@vue/test-utils";
import TaskList from "../src/views/TaskList.vue";
import { runPieces, taskStatusBadge } from "../src/views/taskRows.js";
import { OVERSCAN, visibleRange } from "../src/views/windowed.js";
import { installBridge } from "./bridge.js";

const NOW = 1_700_000_000_000;
const row = (changes = {}) => ({
  id: "t1",
  name: "清理",
  enabled: true,
  kind: "task",
  lastStatus: null,
  triggerSummary: "每天 09:00",
  actionSummary: "运行 cmd",
  nextRunAt: null,
  lastRunAt: null,
  watchdog: null,
  ...changes,
});

describe("status badge", () => {
  it.each([
    [{ enabled: false, lastStatus: "success" }, "已停用", ""],
    [{ lastStatus: "success" }, "上次成功", "badge-good"],
    [{ lastStatus: "fail" }, "上次失败", "badge-bad"],
    [{ lastStatus: "skipped" }, "上次跳过", "badge-warn"],
    [{ lastStatus: "running" }, "执行中", "badge-accent"],
    [{ lastStatus: "timeout" }, "等待中", ""],
    [{ lastStatus: null }, "等待中", ""],
  ])("%j shows %s", (changes, text, cls) => expect(taskStatusBadge(row(changes))).toEqual({ text, cls }));
});

describe("rows in view", () => {
  it.each([
    ["at the top", 1000, 0, 800, [0, 8 + OVERSCAN]],
    ["scrolled into the middle", 1000, -5000, 800, [50 - OVERSCAN, 58 + OVERSCAN]],
    ["a part row at the top", 1000, -5050, 800, [50 - OVERSCAN, 59 + OVERSCAN]],
    ["at the end", 100, -9300, 800, [93 - OVERSCAN, 100]],
    ["the list starting below the view's top", 1000, 300, 800, [0, 5 + OVERSCAN]],
    ["a short list", 3, 0, 800, [0, 3]],
    ["no rows", 0, 0, 800, [0, 0]],
  ])("%s", (_, count, top, height, range) => expect(visibleRange(count, 100, top, height)).toEqual(range));

  // Row 50 is 300 px taller than the others: the rows after it start 300 px further down.
  it.each([
    ["the tall row below the view", 0, [0, 8 + OVERSCAN]],
    ["the tall row at the view's top", -5000, [50 - OVERSCAN, 55 + OVERSCAN]],
    ["the view's top within the tall row's extra height", -5250, [50 - OVERSCAN, 58 + OVERSCAN]],
    ["the view's bottom within the tall row's extra height", -4500, [45 - OVERSCAN, 51 + OVERSCAN]],
    ["the tall row above the view, at the end", -9300, [90 - OVERSCAN, 100]],
  ])("%s", (_, top, range) => expect(visibleRange(100, 100, top, 800, { at: 50, extra: 300 })).toEqual(range));
});

describe("run pieces", () => {
  const wd = (changes) => ({ restartCount: 0, maxRestarts: 5, pausedUntil: null, ...changes });
  it.each([
    [{}, ["下次执行：—"]],
    [{ lastRunAt: NOW / 1000 - 120 }, ["下次执行：—", "上次：2 分钟前"]],
    [{ watchdog: wd({ restartCount: 3, maxRestarts: 0 }) }, ["下次执行：—", " 已拉起 3/∞"]],
    [{ watchdog: wd({ restartCount: 2 }) }, ["下次执行：—", " 已拉起 2/5"]],
    [{ watchdog: wd({ pausedUntil: NOW / 1000 - 1 }) }, ["下次执行：—"]],
  ])("%j shows %j", (changes, pieces) => expect(runPieces(row(changes), NOW)).toEqual(pieces));

  it("shows the next run and a pause still ahead in local time", () => {
    const pieces = runPieces(row({ nextRunAt: NOW / 1000 + 60, watchdog: wd({ pausedUntil: NOW / 1000 + 600 }) }), NOW);
    expect(pieces[0]).toMatch(/^下次执行：\d{4}-\d\d-\d\d \d\d:\d\d:\d\d$/);
    expect(pieces[1]).toMatch(/^ 守护暂停至 \d{4}-/);
  });
});

describe("TaskList", () => {
  let bridge;
  let wrapper;
  beforeEach(() => {
    bridge = installBridge({ task_list: [row(), row({ id: "w1", name: "MES", kind: "watchdog", enabled: false })] });
  });
  afterEach(() => {
    wrapper?.unmount();
    vi.useRealTimers();
  });

  async function mountList() {
    wrapper = mount(TaskList);
    await flushPromises();
    return wrapper;
  }
  const cards = () => wrapper.findAll(".task-card");
  const toasts = () => wrapper.emitted("toast") ?? [];

  it("filters on the page and counts every row", async () => {
    await mountList();
    expect(cards()).toHaveLength(2);
    expect(wrapper.text()).toContain("共 2 个任务");
    const [, enabled, watchdog] = wrapper.findAll("button").slice(0, 3);
    await watchdog.trigger("click");
    expect(cards().map((c) => c.attributes("data-id"))).toEqual(["w1"]);
    expect(cards()[0].text()).toContain("⏸ 30分钟");
    bridge.handlers.task_list = [row({ enabled: false })];
    window.dispatchEvent(new CustomEvent("tarvelin-refresh"));
    await flushPromises();
    await enabled.trigger("click");
    expect(wrapper.text()).toContain("还没有任务");
    expect(bridge.argsOf("task_list")).toHaveLength(2);
  });

  it("flips the switch and badge in place without reloading", async () => {
    await mountList();
    const card = cards()[0];
    await card.find(".switch").trigger("click");
    await flushPromises();
    expect(bridge.argsOf("task_toggle")).toEqual([{ id: "t1", enabled: false }]);
    expect(card.find(".status-badge").text()).toBe("已停用");
    expect(card.find(".switch").attributes("title")).toBe("点击启用");
    expect(bridge.argsOf("task_list")).toHaveLength(1);

    bridge.handlers.task_toggle = () => {
      throw "任务不存在";
    };
    await card.find(".switch").trigger("click");
    await flushPromises();
    expect(card.find(".status-badge").text()).toBe("已停用");
    expect(toasts().at(-1)).toEqual(["任务不存在", true]);
  });

  it("ignores clicks on a switch while its toggle is under way and ends as stored, a reload meanwhile too", async () => {
    let answer;
    bridge.handlers.task_toggle = () => new Promise((resolve) => (answer = resolve));
    await mountList();
    const switchOf = () => cards()[0].find("[role=switch]");
    await switchOf().trigger("click");
    await switchOf().trigger("click");
    window.dispatchEvent(new CustomEvent("tarvelin-refresh"));
    await flushPromises();
    answer(null);
    await flushPromises();
    expect(bridge.argsOf("task_toggle")).toEqual([{ id: "t1", enabled: false }]);
    expect(switchOf().attributes("aria-checked")).toBe("false");
    expect(cards()[0].find(".status-badge").text()).toBe("已停用");
  });

  it("sends nothing when the delete is cancelled and reloads after a confirmed one", async () => {
    await mountList();
    bridge.handlers["plugin:dialog|message"] = "Cancel";
    await cards()[0].find(".btn-danger").trigger("click");
    await flushPromises();
    expect(bridge.argsOf("plugin:dialog|message")).toEqual([
      { message: "确定删除任务「清理」？相关日志将保留。", buttons: "OkCancel" },
    ]);
    expect(bridge.argsOf("task_delete")).toEqual([]);

    bridge.handlers["plugin:dialog|message"] = "Ok";
    await cards()[0].find(".btn-danger").trigger("click");
    await flushPromises();
    expect(bridge.argsOf("task_delete")).toEqual([{ id: "t1" }]);
    expect(toasts().at(-1)).toEqual(["任务已删除"]);
    expect(bridge.argsOf("task_list")).toHaveLength(2);
  });

  it("reports a run with its own text and reloads 800 ms later", async () => {
    vi.useFakeTimers();
    bridge.handlers.task_run_now = "任务 清理 已触发";
    await mountList();
    await cards()[0].find("button[title='立即执行']").trigger("click");
    await flushPromises();
    expect(toasts().at(-1)).toEqual(["任务「清理」已触发"]);
    vi.advanceTimersByTime(799);
    expect(bridge.argsOf("task_list")).toHaveLength(1);
    vi.advanceTimersByTime(1);
    await flushPromises();
    expect(bridge.argsOf("task_list")).toHaveLength(2);
  });

  it("pauses a watchdog for 30 minutes and reloads", async () => {
    await mountList();
    await cards()[1].find("button[title='暂停守护 30 分钟']").trigger("click");
    await flushPromises();
    expect(bridge.argsOf("watchdog_pause")).toEqual([{ id: "w1", minutes: 30 }]);
    expect(toasts().at(-1)).toEqual(["守护已暂停 30 分钟"]);
    expect(bridge.argsOf("task_list")).toHaveLength(2);
  });

  it("keeps the rows when a load fails and stops listening once destroyed", async () => {
    await mountList();
    bridge.handlers.task_list = () => {
      throw new Error("磁盘 I/O 错误");
    };
    window.dispatchEvent(new CustomEvent("tarvelin-refresh"));
    await flushPromises();
    expect(toasts().at(-1)).toEqual(["任务加载失败：磁盘 I/O 错误", true]);
    expect(cards()).toHaveLength(2);
    wrapper.unmount();
    window.dispatchEvent(new CustomEvent("tarvelin-refresh"));
    expect(bridge.argsOf("task_list")).toHaveLength(2);
    wrapper = null;
  });

  it("emits edit with the row", async () => {
    await mountList();
    await cards()[1].findAll("button").find((b) => b.text() === "✏️ 编辑").trigger("click");
    expect(wrapper.emitted("edit")[0][0]).toMatchObject({ id: "w1", kind: "watchdog" });
  });
});
