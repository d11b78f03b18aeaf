import fs from "node:fs";
import os from "node:os";
import path from "node:path";
import { defineConfig } from "@playwright/test";

// Debian's chromium, never a downloaded build. Playwright gives every launch a fresh profile
// folder (--user-data-dir) of its own under the temporary folder and removes it afterwards.
const CHROMIUM_FLAGS = [
  "--headless",
  "--no-sandbox",
  "--disable-gpu",
  "--disable-quic",
  "--no-first-run",
  "--disable-background-networking",
  "--disable-component-update",
  "--disable-sync",
];

const OUTPUT = path.join(os.tmpdir(), "tarvelin-e2e-results");
// Chromium and GLib keep crash reports and caches in the home folder whatever the profile folder:
// the browser gets a home of its own in the results folder (made anew by every process that reads
// this file, the workers among them, after the runner has emptied the folder).
const BROWSER_HOME = path.join(OUTPUT, "home");
fs.mkdirSync(BROWSER_HOME, { recursive: true, mode: 0o700 });

export default defineConfig({
  testDir: "flows",
  outputDir: OUTPUT,
  // One chromium per worker, shared by the tests the worker runs; every test has a host of its
  // own, so tests of one file may run in any worker. A test's chromium keeps about two cores busy
  // while it draws, so a worker for every two cores: more workers on busy cores only make each
  // test slower (on two busy cores a second worker made each test two to three times as long).
  workers: Math.max(1, Math.floor(os.availableParallelism() / 2)),
  fullyParallel: true,
  retries: 0,
  // A limit for a test that hangs, far above what the slowest takes on two busy cores (25 s).
  timeout: 120_000,
  expect: { timeout: 15_000 },
  reporter: [["list"]],
  use: {
    browserName: "chromium",
    launchOptions: {
      executablePath: "/usr/bin/chromium",
      args: CHROMIUM_FLAGS,
      env: {
        ...process.env,
        HOME: BROWSER_HOME,
        XDG_CONFIG_HOME: path.join(BROWSER_HOME, ".config"),
        XDG_CACHE_HOME: path.join(BROWSER_HOME, ".cache"),
      },
    },
    viewport: { width: 1120, height: 740 },
    locale: "zh-CN",
    trace: "off",
    screenshot: "off",
  },
});
