// What every browser test shares: a test host of its own on a fresh temporary data folder for each test,
// a page that fails the test on a script error or a refusal by the page's policy, and small
// helpers for the page's parts.
import { spawn } from "node:child_process";
import { once } from "node:events";
import { mkdtemp, rm } from "node:fs/promises";
import os from "node:os";
import path from "node:path";
import { createInterface } from "node:readline";
import { fileURLToPath } from "node:url";
import { test as base, expect } from "@playwright/test";

const here = path.dirname(fileURLToPath(import.meta.url));
const HOST = process.env.TARVELIN_E2E_HOST ?? path.resolve(here, "../../build/tarvelin_e2e_host");

class Host {
  constructor(url, folder) {
    this.url = url;
    this.folder = folder;
  }

  async post(route, body) {
    const response = await fetch(new URL(route, this.url), { method: "POST", body: JSON.stringify(body) });
    if (!response.ok) throw new Error(`${route}: ${response.status} ${await response.text()}`);
    return response.text();
  }

  // A command as the page sends it; the answer, or a throw with the command's error text.
  async call(cmd, args = {}) {
    const answer = JSON.parse(await this.post("/ipc", { cmd, args }));
    if ("err" in answer) throw new Error(answer.err);
    return answer.ok;
  }

  // Answers of the message box ("Ok" or "Cancel") and of the save dialog (a path or null).
  async answerDialogs(answers) {
    await this.post("/test/dialogs", answers);
  }

  // What the dialogs were asked: {messages, saves, opened}.
  async dialogs() {
    return (await fetch(new URL("/test/dialogs", this.url))).json();
  }

  async addLogs(records) {
    await this.post("/test/logs", records);
  }

  async tasks() {
    return this.call("task_list");
  }

  // Chooses an item of the tray menu ("pause", "resume").
  async tray(item) {
    await this.post("/test/tray", { item });
  }
}

async function startHost(folder) {
  const child = spawn(HOST, [folder], {
    stdio: ["pipe", "pipe", "inherit"],
    // Anything that would reach the user's own folders lands in the test's folder instead.
    env: {
      ...process.env,
      HOME: path.join(folder, "home"),
      XDG_CONFIG_HOME: path.join(folder, "config"),
      XDG_DATA_HOME: path.join(folder, "data"),
    },
  });
  const lines = createInterface({ input: child.stdout });
  const [url] = await Promise.race([
    once(lines, "line"),
    once(child, "exit").then(([code]) => Promise.reject(new Error(`test host ended with ${code}`))),
  ]);
  return { child, url };
}

export const test = base.extend({
  host: async ({}, use) => {
    const folder = await mkdtemp(path.join(os.tmpdir(), "tarvelin-e2e-"));
    const { child, url } = await startHost(path.join(folder, "app"));
    try {
      await use(new Host(url, folder));
    } finally {
      child.stdin.end();
      if (child.exitCode === null) await once(child, "exit");
      await rm(folder, { recursive: true, force: true });
    }
  },

  page: async ({ page }, use) => {
    const faults = [];
    page.on("pageerror", (error) => faults.push(error.message));
    page.on("console", (message) => {
      if (message.type() === "error" && /Content Security Policy/.test(message.text())) faults.push(message.text());
    });
    await use(page);
    expect(faults).toEqual([]);
  },
});

export { expect };

// Opens the page on the host and waits until the core's events reach it: the event stream is
// open and the page's listener is registered.
export async function gotoPage(page, host) {
  const streaming = page.waitForResponse((r) => r.url().endsWith("/events"));
  const listening = page.waitForResponse(
    (r) => r.url().endsWith("/ipc") && r.request().postDataJSON().cmd === "plugin:event|listen",
  );
  await page.goto(host.url);
  await Promise.all([streaming, listening]);
}

// Opens the page on the host and waits for the task list to have loaded.
export async function openPage(page, host) {
  await gotoPage(page, host);
  await expect(page.getByText("加载中…")).toHaveCount(0);
}

export const toast = (page) => page.locator(".toast");

export const button = (scope, text) => scope.getByRole("button", { name: text, exact: true });

export const field = (scope, name) => scope.locator(`[data-field="${name}"]`);

export const tab = (page, title) => page.locator("nav button", { hasText: title });

// A stored task as the host takes it: hourly, with a notification.
export const storedTask = (id, name, extra = {}) => ({
  id,
  name,
  enabled: true,
  trigger: { kind: "interval", seconds: 3600 },
  action: { kind: "notify", title: "提醒", message: "内容" },
  ...extra,
});
