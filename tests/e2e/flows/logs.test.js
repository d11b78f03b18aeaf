import { readFile } from "node:fs/promises";
import path from "node:path";
import { button, expect, test, toast } from "../fixtures.js";

const rows = (page) => page.locator("tr.log-row");
const cell = (row, column) => row.locator("td").nth(column);

async function openLogs(page, host) {
  await page.goto(host.url);
  await page.locator("nav button", { hasText: "执行日志" }).click();
  await expect(page.getByText("加载中…")).toHaveCount(0);
}

async function seed(host) {
  await host.addLogs({ taskId: "a", taskName: "备份", count: 2, detail: "完成\n输出尾部", seconds: 2 });
  await host.addLogs({ taskId: "b", taskName: "清理", result: "fail", detail: "\n磁盘已满", retryCount: 2, startedAt: 1_700_000_100 });
  await host.addLogs({ taskId: "b", taskName: "清理", result: "timeout", startedAt: 1_700_000_200 });
  await host.addLogs({ taskId: "c", taskName: "其它", result: "weird", startedAt: 1_700_000_300, seconds: 90 });
}

test("the table shows the newest runs with their badges, durations, retries and first detail lines", async ({ page, host }) => {
  await seed(host);
  await openLogs(page, host);
  await expect(page.locator("thead th")).toHaveText(["时间", "任务", "结果", "耗时", "重试", "详情"]);
  await expect(rows(page)).toHaveCount(5);
  const expected = [
    ["其它", "weird", "1m30s", "—", "—"],
    ["清理", "超时", "1.0s", "—", "—"],
    ["清理", "失败", "1.0s", "2", "—"],
    ["备份", "成功", "2.0s", "—", "完成"],
    ["备份", "成功", "2.0s", "—", "完成"],
  ];
  for (const [i, [task, result, duration, retries, detail]] of expected.entries()) {
    const row = rows(page).nth(i);
    await expect(cell(row, 0)).toContainText(/^\d{4}-\d\d-\d\d \d\d:\d\d:\d\d/);
    await expect(cell(row, 1)).toHaveText(task);
    await expect(cell(row, 2)).toHaveText(result);
    await expect(cell(row, 3)).toHaveText(duration);
    await expect(cell(row, 4)).toHaveText(retries);
    await expect(cell(row, 5)).toHaveText(detail);
  }
  await expect(cell(rows(page).nth(1), 2).locator(".badge")).toHaveClass(/badge-warn/);
  await expect(page.getByText("显示最近 5 条 · 点击行可查看完整详情（含输出尾部）")).toBeVisible();
});

test("a click opens a row's whole detail and marks the row; a second click closes it", async ({ page, host }) => {
  await seed(host);
  await openLogs(page, host);
  const failed = rows(page).nth(2);
  const other = rows(page).nth(3);
  await failed.click();
  await expect(cell(failed, 5)).toHaveText("\n磁盘已满");
  await expect(cell(failed, 5).locator(".whitespace-pre-wrap")).toBeVisible();
  await page.mouse.move(0, 0);
  await expect(failed).toHaveCSS("background-color", "rgba(10, 132, 255, 0.14)");
  await expect(other).toHaveCSS("background-color", "rgba(0, 0, 0, 0)");

  await other.click();
  await expect(cell(failed, 5)).toHaveText("—");
  await expect(cell(other, 5)).toHaveText("完成\n输出尾部");
  await other.click();
  await expect(cell(other, 5)).toHaveText("完成");
});

test("the filter matches a task id exactly when 查询 is pressed", async ({ page, host }) => {
  await seed(host);
  await openLogs(page, host);
  const filter = page.getByPlaceholder("按任务 ID 筛选（可留空）");
  const cases = [
    ["b", 2],
    ["清理", 0],
    ["", 5],
  ];
  for (const [text, count] of cases) {
    await filter.fill(text);
    await button(page, "查询").click();
    await expect(rows(page)).toHaveCount(count);
    await expect(page.getByText("暂无执行记录")).toHaveCount(count ? 0 : 1);
  }
});

test("clear asks first, then deletes the filtered task's runs or all of them", async ({ page, host }) => {
  await seed(host);
  await openLogs(page, host);
  await host.answerDialogs({ confirm: "Cancel" });
  await button(page, "清空").click();
  await expect.poll(async () => (await host.dialogs()).messages).toEqual([
    { text: "确定清空全部执行日志？", title: "", buttons: "OkCancel" },
  ]);
  await expect(rows(page)).toHaveCount(5);

  await host.answerDialogs({ confirm: "Ok" });
  await page.getByPlaceholder("按任务 ID 筛选（可留空）").fill("b");
  await button(page, "清空").click();
  await expect(toast(page)).toHaveText("日志已清空");
  await expect(page.getByText("暂无执行记录")).toBeVisible();
  expect(await host.call("log_query", {})).toHaveLength(3);

  await page.getByPlaceholder("按任务 ID 筛选（可留空）").fill("");
  await button(page, "清空").click();
  await expect.poll(async () => (await host.call("log_query", {})).length).toBe(0);
  await expect(page.getByText("暂无执行记录")).toBeVisible();
});

test("export asks for a path and writes CSV or JSON by its name", async ({ page, host }) => {
  await seed(host);
  await openLogs(page, host);
  const csv = path.join(host.folder, "日志.csv");
  const json = path.join(host.folder, "日志.json");

  await host.answerDialogs({ savePath: csv });
  await button(page, "导出").click();
  await expect(toast(page)).toHaveText(`已导出 5 条日志到 ${csv}`);
  const lines = (await readFile(csv, "utf8")).trimEnd().split("\n");
  expect(lines[0]).toBe("时间,任务,结果,耗时(ms),重试,详情");
  expect(lines).toHaveLength(6);
  const [request] = (await host.dialogs()).saves;
  expect(request).toEqual({
    title: "导出日志",
    defaultPath: `tarvelin-logs-${new Date().toISOString().slice(0, 10)}.csv`,
    filters: [
      { name: "CSV", extensions: ["csv"] },
      { name: "JSON", extensions: ["json"] },
    ],
  });

  // The typed filter counts even without 查询.
  await host.answerDialogs({ savePath: json });
  await page.getByPlaceholder("按任务 ID 筛选（可留空）").fill("b");
  await button(page, "导出").click();
  await expect(toast(page)).toHaveText(`已导出 2 条日志到 ${json}`);
  expect(JSON.parse(await readFile(json, "utf8")).map((r) => r.taskId)).toEqual(["b", "b"]);

});

test("among 300 rows the last is reached by scrolling and opens on a click, the header staying in view", async ({ page, host }) => {
  await host.addLogs({ taskId: "old", taskName: "更早", count: 20, startedAt: 1_690_000_000 });
  await host.addLogs({ taskId: "z", taskName: "最后一行", detail: "第一行\n第二行", startedAt: 1_695_000_000 });
  await host.addLogs({ taskId: "a", taskName: "频繁", count: 299 });
  await openLogs(page, host);
  await expect(page.getByText("显示最近 300 条 · 点击行可查看完整详情（含输出尾部）")).toBeVisible();
  const scroller = page.locator("section.overflow-auto");
  const toEnd = () => scroller.evaluate((el) => el.scrollTo(0, el.scrollHeight));
  await toEnd();
  const last = rows(page).last();
  await expect(cell(last, 1)).toHaveText("最后一行");
  await expect(last).toBeInViewport();
  const header = page.locator("thead th").first();
  const [box, area] = [await header.boundingBox(), await scroller.boundingBox()];
  // At the very top of the scrolled area, with no row showing above it.
  expect(Math.abs(box.y - area.y)).toBeLessThan(1);
  // Nothing covers it: the header itself is what is seen there.
  const seen = await page.evaluate(([x, y]) => document.elementFromPoint(x, y)?.textContent, [box.x + 5, box.y + box.height / 2]);
  expect(seen).toBe("时间");

  // Opened, the last line grows the table, also while it is scrolled out of the drawn lines; it
  // stays open after a trip to the top and back.
  const height = () => scroller.evaluate((el) => el.scrollHeight);
  const closed = await height();
  await last.click();
  await expect(cell(last, 5)).toHaveText("第一行\n第二行");
  const opened = await height();
  expect(opened).toBeGreaterThan(closed);
  await scroller.evaluate((el) => el.scrollTo(0, 0));
  await expect(cell(rows(page).first(), 1)).toHaveText("频繁");
  await expect(page.locator("tr.log-row.selected")).toHaveCount(0);
  expect(await height()).toBe(opened);
  await toEnd();
  await expect(page.locator("tr.log-row.selected")).toHaveCount(1);
  await expect(rows(page).last()).toHaveClass(/selected/);
  await expect(rows(page).last()).toBeInViewport();
  expect(await scroller.evaluate((el) => el.scrollHeight - el.scrollTop - el.clientHeight)).toBeLessThan(1);
  await rows(page).last().click();
  await expect(cell(rows(page).last(), 5)).toHaveText("第一行");
});

test("a double click on 查询, 导出 and 清空 sends each command once", async ({ page, host }) => {
  await seed(host);
  const sent = [];
  page.on("request", (r) => r.url().endsWith("/ipc") && sent.push(r.postDataJSON().cmd));
  await openLogs(page, host);
  const count = (cmd) => sent.filter((c) => c === cmd).length;

  await button(page, "查询").dblclick();
  await expect.poll(() => count("log_query")).toBe(2);
  await host.answerDialogs({ savePath: path.join(host.folder, "两次.csv"), confirm: "Ok" });
  await button(page, "导出").dblclick();
  await expect(toast(page)).toHaveText(/^已导出 5 条日志/);
  await button(page, "清空").dblclick();
  await expect(toast(page)).toHaveText("日志已清空");
  await expect(page.getByText("暂无执行记录")).toBeVisible();

  const asked = await host.dialogs();
  expect([asked.saves.length, asked.messages.length]).toEqual([1, 1]);
  expect([count("log_query"), count("log_export"), count("log_clear")]).toEqual([3, 1, 1]);
});

test("in the smallest window the table fits its card: long texts end in an ellipsis, no cell wraps", async ({ page, host }) => {
  await host.addLogs({ taskId: "a", taskName: "长".repeat(200), detail: "x".repeat(400), retryCount: 3 });
  await page.setViewportSize({ width: 880, height: 600 });
  await openLogs(page, host);
  const card = await page.locator(".card").boundingBox();
  const row = rows(page).first();
  for (const column of [1, 5]) {
    const text = cell(row, column).locator("div");
    const box = await text.boundingBox();
    expect(box.x + box.width, `column ${column}`).toBeLessThanOrEqual(card.x + card.width);
    await expect(text).toHaveCSS("text-overflow", "ellipsis");
    expect(await text.evaluate((el) => el.scrollWidth > el.clientWidth), `column ${column}`).toBe(true);
  }
  // Every header title on one line ("重试" among them).
  for (const title of await page.locator("thead th").all()) expect((await title.boundingBox()).height).toBeLessThan(40);
});
