import { afterEach, beforeEach, describe, expect, it } from "vitest";
import { flushPromises, mount } from "@vue/test-utils";
import { formatTime } from "../src/format.js";
import LogView from "../src/views/LogView.vue";
import { lineRow, showDetail } from "../src/views/logTable.js";
import { detailHead, exportFileName, exportFormat, lineAt, logLine, logLines, resultBadge, retryText } from "../src/views/logRows.js";
import { installBridge } from "./bridge.js";

describe("log cells", () => {
  it.each([
    ["ok", "ok"],
    ["第一行\n第二行", "第一行"],
    ["\n输出尾部", "—"],
    ["", "—"],
    [null, "—"],
  ])("detail %j shows %s", (detail, text) => expect(detailHead(detail)).toBe(text));

  it.each([
    [0, "—"],
    [undefined, "—"],
    [2, "2"],
  ])("retry count %j shows %s", (count, text) => expect(retryText(count)).toBe(text));

  it("shows a result missing from the badge table as itself", () => {
    expect(resultBadge("timeout")).toEqual({ text: "超时", cls: "badge-warn" });
    expect(resultBadge("watchdog_restart")).toEqual({ text: "watchdog_restart", cls: "" });
  });

  it("formats a record's line once, every text as its cell shows it", () => {
    const now = (1_700_000_000 + 7200) * 1000;
    const record = { id: 3, taskName: "清理", startedAt: 1_700_000_000, durationMs: 90_000, result: "fail", retryCount: 2 };
    expect(logLine({ ...record, detail: "退出码 1\n尾部" }, now)).toEqual({
      id: 3,
      time: formatTime(1_700_000_000),
      ago: "2 小时前",
      taskName: "清理",
      badgeText: "失败",
      badgeCls: "badge-bad",
      duration: "1m30s",
      retries: "2",
      head: "退出码 1",
      detail: "退出码 1\n尾部",
    });
    const odd = logLine({ ...record, result: "weird", durationMs: null, retryCount: 0, detail: "" }, now);
    expect([odd.badgeText, odd.badgeCls, odd.duration, odd.retries, odd.head]).toEqual(["weird", "", "—", "—", "—"]);

    // A load's lines are formatted as they are asked for, each once.
    const lines = logLines([{ ...record, detail: "" }, { ...record, id: 4, detail: "x" }], now);
    expect(lineAt(lines, 1)).toBe(lineAt(lines, 1));
    expect([lineAt(lines, 1).id, lines.made[0]]).toEqual([4, undefined]);
  });

  it("makes a line's row with every text as text, never as markup", () => {
    const record = { id: 1, taskName: "<img src=x>", startedAt: 1_700_000_000, durationMs: 5, result: "fail", retryCount: 0 };
    const line = logLine({ ...record, detail: "<b>x</b>\n尾部" });
    const row = lineRow(line, false);
    const texts = () => [...row.children].map((cell) => cell.textContent);
    expect(texts()).toEqual([line.time + line.ago, "<img src=x>", "失败", "5ms", "—", "<b>x</b>"]);
    expect(row.querySelector("img, b")).toBeNull();
    expect(row.querySelector(".log-task").title).toBe("<img src=x>");
    showDetail(row, line, true);
    expect([row.className, texts()[5]]).toEqual(["log-row log-line selected", "<b>x</b>\n尾部"]);
    showDetail(row, line, false);
    expect([row.className, texts()[5], row.querySelector(".log-detail-head").title]).toEqual(["log-row log-line", "<b>x</b>", "<b>x</b>"]);
  });

  it.each([
    ["/tmp/a.json", "json"],
    ["/tmp/a.csv", "csv"],
    ["/tmp/a.JSON", "csv"],
    ["/tmp/json", "csv"],
  ])("exports %s as %s", (path, format) => expect(exportFormat(path)).toBe(format));

  it("names the export after the UTC date", () => {
    expect(exportFileName(new Date(Date.UTC(2025, 0, 2, 23, 59)))).toBe("tarvelin-logs-2025-01-02.csv");
  });
});

describe("LogView", () => {
  const logRow = (id, changes = {}) => ({
    id,
    taskId: "t1",
    taskName: "清理",
    startedAt: 1_700_000_000,
    finishedAt: 1_700_000_001,
    durationMs: 1500,
    result: "success",
    detail: "退出码 0\nstdout 尾部",
    retryCount: 0,
    ...changes,
  });
  let bridge;
  let wrapper;
  beforeEach(async () => {
    bridge = installBridge({ log_query: [logRow(1), logRow(2, { result: "fail", retryCount: 2 })] });
    wrapper = mount(LogView);
    await flushPromises();
  });
  afterEach(() => wrapper.unmount());

  const rows = () => wrapper.findAll(".log-row");
  const toasts = () => wrapper.emitted("toast") ?? [];
  const button = (text) => wrapper.findAll("button").find((b) => b.text() === text);

  it("loads the newest 300 of all tasks and shows one line per record", () => {
    expect(bridge.argsOf("log_query")).toEqual([{ taskId: null, limit: 300, offset: 0 }]);
    expect(rows()).toHaveLength(2);
    const cells = rows()[1].findAll("td").map((c) => c.text());
    expect(cells.slice(1)).toEqual(["清理", "失败", "1.5s", "2", "退出码 0"]);
    expect(wrapper.text()).toContain("显示最近 2 条 · 点击行可查看完整详情（含输出尾部）");
  });

  it("sends the filter as typed, only when queried", async () => {
    await wrapper.find("input").setValue("  ");
    expect(bridge.argsOf("log_query")).toHaveLength(1);
    bridge.handlers.log_query = [];
    await button("查询").trigger("click");
    await flushPromises();
    expect(bridge.argsOf("log_query")[1]).toEqual({ taskId: "  ", limit: 300, offset: 0 });
    expect(wrapper.text()).toContain("暂无执行记录");
  });

  it("shows the whole detail of the selected row and toggles it off", async () => {
    await rows()[0].trigger("click");
    expect(rows()[0].find(".detail").text()).toBe("退出码 0\nstdout 尾部");
    await rows()[1].trigger("click");
    expect(rows()[0].find(".detail").text()).toBe("退出码 0");
    expect(rows()[1].classes()).toContain("selected");
    await rows()[1].trigger("click");
    expect(wrapper.findAll(".selected")).toHaveLength(0);
  });

  it("keeps the selected line open across a reload", async () => {
    await rows()[1].trigger("click");
    await button("查询").trigger("click");
    await flushPromises();
    expect(bridge.argsOf("log_query")).toHaveLength(2);
    expect(rows()[1].classes()).toContain("selected");
    expect(rows()[1].find(".detail").text()).toBe("退出码 0\nstdout 尾部");
  });

  it("exports the typed filter to the chosen file in the format its name gives", async () => {
    bridge.handlers["plugin:dialog|save"] = "/home/u/logs.json";
    bridge.handlers.log_export = 42;
    await wrapper.find("input").setValue("t9");
    await button("导出").trigger("click");
    await flushPromises();
    const [dialog] = bridge.argsOf("plugin:dialog|save");
    expect(dialog.options.title).toBe("导出日志");
    expect(dialog.options.defaultPath).toMatch(/^tarvelin-logs-\d{4}-\d\d-\d\d\.csv$/);
    expect(dialog.options.filters).toEqual([
      { name: "CSV", extensions: ["csv"] },
      { name: "JSON", extensions: ["json"] },
    ]);
    expect(bridge.argsOf("log_export")).toEqual([{ taskId: "t9", path: "/home/u/logs.json", format: "json" }]);
    expect(toasts().at(-1)).toEqual(["已导出 42 条日志到 /home/u/logs.json"]);
  });

  it("stops quietly when no file is chosen and reports a failed export", async () => {
    bridge.handlers["plugin:dialog|save"] = null;
    await button("导出").trigger("click");
    await flushPromises();
    expect(bridge.argsOf("log_export")).toEqual([]);
    expect(toasts()).toEqual([]);

    bridge.handlers["plugin:dialog|save"] = "/ro/x.csv";
    bridge.handlers.log_export = () => {
      throw "Permission denied (os error 13)";
    };
    await button("导出").trigger("click");
    await flushPromises();
    expect(toasts().at(-1)).toEqual(["导出失败：Permission denied (os error 13)", true]);
  });

  it("clears only after OK, for the typed task, and reloads", async () => {
    bridge.handlers["plugin:dialog|message"] = "Cancel";
    await button("清空").trigger("click");
    await flushPromises();
    expect(bridge.argsOf("log_clear")).toEqual([]);

    bridge.handlers["plugin:dialog|message"] = "Ok";
    await wrapper.find("input").setValue("t1");
    await button("清空").trigger("click");
    await flushPromises();
    expect(bridge.argsOf("plugin:dialog|message").at(-1).message).toBe("确定清空全部执行日志？");
    expect(bridge.argsOf("log_clear")).toEqual([{ taskId: "t1" }]);
    expect(toasts().at(-1)).toEqual(["日志已清空"]);
    expect(bridge.argsOf("log_query").at(-1)).toEqual({ taskId: "t1", limit: 300, offset: 0 });
  });

  it("keeps the rows when a load fails", async () => {
    bridge.handlers.log_query = () => {
      throw "database is locked";
    };
    await button("查询").trigger("click");
    await flushPromises();
    expect(toasts().at(-1)).toEqual(["日志加载失败：database is locked", true]);
    expect(rows()).toHaveLength(2);
  });
});
