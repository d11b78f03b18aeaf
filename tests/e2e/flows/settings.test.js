import { once } from "node:events";
import { readFile, stat } from "node:fs/promises";
import { createServer } from "node:http";
import path from "node:path";
import { button, expect, gotoPage, test, toast } from "../fixtures.js";

async function openSettings(page, host) {
  await gotoPage(page, host);
  await page.locator("nav button", { hasText: "设置中心" }).click();
  await expect(page.getByText("通用", { exact: true })).toBeVisible();
}

const setting = (page, name) => page.locator(`[data-setting="${name}"]`);
const storedSettings = async (host) => JSON.parse(await readFile(path.join(host.folder, "app", "settings.json"), "utf8"));

// Runs the action and waits until the core has answered the settings_set it sends.
async function saved(page, action) {
  const answered = page.waitForResponse(
    (r) => r.url().endsWith("/ipc") && r.request().postDataJSON().cmd === "settings_set",
  );
  await action();
  await answered;
}

test("the view shows the stored settings and the program's state", async ({ page, host }) => {
  await openSettings(page, host);
  for (const heading of ["通用", "进程守护默认参数", "失败告警 webhook", "矩阵联动 · 远程协助"])
    await expect(page.getByRole("heading", { name: heading })).toBeVisible();
  await expect(setting(page, "startMinimized")).toHaveClass(/\bon\b/);
  await expect(setting(page, "suspended")).not.toHaveClass(/\bon\b/);
  await expect(setting(page, "missedRunPolicy")).toHaveValue("runOnce");
  await expect(setting(page, "intervalSec")).toHaveValue("5");
  await expect(setting(page, "cooldownSec")).toHaveValue("30");
  await expect(setting(page, "maxRestarts")).toHaveValue("5");
  await expect(page.getByText("未注册", { exact: true })).toBeVisible();
  await expect(page.getByText("未检测到", { exact: true })).toBeVisible();
  await expect(page.getByText("v1.0.0", { exact: true })).toBeVisible();
  await expect(page.getByText("绿色版")).toHaveCount(0);
  await expect(button(page, "发送测试")).toBeDisabled();
});

test("each control saves its setting and says so; a value the core refuses is reported", async ({ page, host }) => {
  await openSettings(page, host);
  await saved(page, () => setting(page, "startMinimized").click());
  await expect(toast(page)).toHaveText("设置已保存");
  await saved(page, () => setting(page, "suspended").click());
  await saved(page, () => setting(page, "missedRunPolicy").selectOption("skip"));
  await saved(page, async () => {
    await setting(page, "intervalSec").fill("12");
    await setting(page, "intervalSec").blur();
  });
  await saved(page, async () => {
    await setting(page, "defaultTarget").fill("123456789");
    await setting(page, "defaultTarget").blur();
  });
  expect(await storedSettings(host)).toMatchObject({
    startMinimized: false,
    suspended: true,
    missedRunPolicy: "skip",
    watchdog: { intervalSec: 12, cooldownSec: 30, maxRestarts: 5 },
    matrix: { remoteAssistPath: "", defaultTarget: "123456789" },
  });

  await saved(page, async () => {
    await setting(page, "cooldownSec").fill("2.5");
    await setting(page, "cooldownSec").blur();
  });
  await expect(toast(page)).toHaveText(/^保存失败：「拉起冷却」设置格式错误：/);
  // The refused value goes back to the stored one, so the next change of the group is not refused for it.
  await expect(setting(page, "cooldownSec")).toHaveValue("30");
  await saved(page, async () => {
    await setting(page, "maxRestarts").fill("9");
    await setting(page, "maxRestarts").blur();
  });
  await expect(toast(page)).toHaveText("设置已保存");
  expect((await storedSettings(host)).watchdog).toEqual({ intervalSec: 12, cooldownSec: 30, maxRestarts: 9 });
});

test("the switches are reached by the keyboard and each field is named by its label", async ({ page, host }) => {
  await openSettings(page, host);
  const suspend = page.getByRole("switch", { name: "暂停全部任务" });
  await expect(suspend).toHaveAttribute("aria-checked", "false");
  await page.getByRole("switch", { name: "启动时最小化" }).focus();
  await page.keyboard.press("Tab");
  await page.keyboard.press("Tab");
  await page.keyboard.press("Tab");
  await expect(suspend).toBeFocused();
  await saved(page, () => page.keyboard.press("Space"));
  await expect(suspend).toHaveAttribute("aria-checked", "true");
  expect((await storedSettings(host)).suspended).toBe(true);
  await saved(page, () => page.keyboard.press("Enter"));
  expect((await storedSettings(host)).suspended).toBe(false);

  for (const name of ["开机自启动", "崩溃自恢复（自看门狗）", "启用告警"])
    await expect(page.getByRole("switch", { name })).toBeVisible();
  await expect(page.getByLabel("心跳间隔（秒）")).toHaveValue("5");
  await expect(page.getByLabel("通道")).toHaveValue("wecom");
  await expect(page.getByLabel("错过执行窗口的补执行")).toHaveValue("runOnce");
  await expect(page.getByLabel("默认连接目标（设备码 / 会话号）")).toHaveValue("");
});

test("the open view follows the tray menu's pause and resume, leaving a field being typed into alone", async ({ page, host }) => {
  await openSettings(page, host);
  const suspend = page.getByRole("switch", { name: "暂停全部任务" });
  await setting(page, "intervalSec").fill("12");
  await host.tray("pause");
  await expect(suspend).toHaveAttribute("aria-checked", "true");
  expect((await storedSettings(host)).suspended).toBe(true);
  await expect(setting(page, "intervalSec")).toHaveValue("12");
  await expect(setting(page, "intervalSec")).toBeFocused();
  await saved(page, () => setting(page, "intervalSec").blur());
  expect(await storedSettings(host)).toMatchObject({ suspended: true, watchdog: { intervalSec: 12 } });

  await host.tray("resume");
  await expect(suspend).toHaveAttribute("aria-checked", "false");
  // The switch flips from what the tray left.
  await saved(page, () => suspend.click());
  expect((await storedSettings(host)).suspended).toBe(true);
});

test("the autostart switch writes the logon entry and stores the setting", async ({ page, host }) => {
  await openSettings(page, host);
  const entry = path.join(host.folder, "app", "autostart", "tarvelin.desktop");
  await expect(setting(page, "autoStart")).not.toHaveClass(/\bon\b/);
  await saved(page, () => setting(page, "autoStart").click());
  await expect(setting(page, "autoStart")).toHaveClass(/\bon\b/);
  expect((await stat(entry)).isFile()).toBe(true);
  await saved(page, () => setting(page, "autoStart").click());
  await expect(stat(entry)).rejects.toThrow();
  expect((await storedSettings(host)).autoStart).toBe(false);
});

test("the test alert goes to the configured webhook through the custom template", async ({ page, host }) => {
  const received = [];
  let release;
  const held = new Promise((resolve) => (release = resolve));
  const server = createServer(async (request, response) => {
    let body = "";
    for await (const chunk of request) body += chunk;
    received.push({ method: request.method, type: request.headers["content-type"], body });
    await held;
    response.end("ok");
  });
  server.listen(0, "127.0.0.1");
  await once(server, "listening");
  const url = `http://127.0.0.1:${server.address().port}/hook`;
  try {
    await openSettings(page, host);
    await saved(page, () => setting(page, "alertEnabled").click());
    await button(page, "发送测试").click();
    await expect(toast(page)).toHaveText(/^发送失败：/);
    await expect(toast(page)).toHaveCSS("background-color", "rgba(255, 69, 58, 0.92)");
    await saved(page, () => setting(page, "channel").selectOption("custom"));
    await expect(page.getByText("自定义模板（支持 {title} {content} {time} {product}）")).toBeVisible();
    await saved(page, async () => {
      await setting(page, "url").fill(url);
      await setting(page, "url").blur();
    });
    await saved(page, async () => {
      await setting(page, "bodyTemplate").fill('{"text":"{product}|{title}|{content}"}');
      await setting(page, "bodyTemplate").blur();
    });

    await button(page, "发送测试").click();
    await expect(button(page, "发送中…")).toBeDisabled();
    await expect.poll(() => received.length).toBe(1);
    release();
    await expect(toast(page)).toHaveText(/^测试告警已发送：/);
    await expect(button(page, "发送测试")).toBeEnabled();
    expect(received[0].method).toBe("POST");
    expect(JSON.parse(received[0].body).text).toMatch(/^Tarvelin\|/);
  } finally {
    release();
    server.close();
  }
});
