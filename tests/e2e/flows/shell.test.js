import { button, expect, openPage, storedTask, tab, test, toast } from "../fixtures.js";

test("the page loads under its policies, with the bridge, and each tab shows its view", async ({ page, host }) => {
  const response = await page.goto(host.url);
  expect(response.headers()["content-security-policy"]).toContain("script-src 'self' 'sha256-");
  await expect(page).toHaveTitle("砚铃 Tarvelin");
  await expect(page.getByRole("heading", { level: 1 })).toHaveText("任务管理");
  await expect(page.getByText("还没有任务")).toBeVisible();

  const tabs = [
    ["执行日志", "暂无执行记录"],
    ["设置中心", "通用"],
    ["任务管理", "还没有任务"],
  ];
  for (const [title, content] of tabs) {
    await tab(page, title).click();
    await expect(page.getByRole("heading", { level: 1 })).toHaveText(title);
    await expect(page.getByText(content, { exact: true })).toBeVisible();
    await expect(button(page, "＋ 新建任务")).toHaveCount(title === "任务管理" ? 1 : 0);
  }
});

test("the header keeps one height on every view, with or without the new-task button", async ({ page, host }) => {
  await openPage(page, host);
  const height = async () => (await page.locator("main > header").boundingBox()).height;
  const onTasks = await height();
  for (const title of ["执行日志", "设置中心"]) {
    await tab(page, title).click();
    await expect(page.getByRole("heading", { level: 1 })).toHaveText(title);
    expect(await height(), title).toBe(onTasks);
  }
});

test("a refused command reaches the user as a red toast with the core's text", async ({ page, host }) => {
  await host.call("task_save", { task: storedTask("gone", "临时"), kind: "task" });
  await openPage(page, host);
  await host.call("task_delete", { id: "gone" });
  await button(page, "▶ 执行").click();
  await expect(toast(page)).toHaveText("任务不存在");
  await expect(toast(page)).toHaveCSS("background-color", "rgba(255, 69, 58, 0.92)");
});


test("the program's icon is served as /favicon.ico", async ({ page, host }) => {
  await openPage(page, host);
  const response = await page.request.get(new URL("/favicon.ico", host.url).href);
  expect(response.status()).toBe(200);
  expect(response.headers()["content-type"]).toBe("image/x-icon");
  expect([...(await response.body()).subarray(0, 4)]).toEqual([0, 0, 1, 0]);
});
