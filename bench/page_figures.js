// Figures of the page in Debian's chromium against the browser tests' host (the real command table
// on a fresh data folder):
// - for each size of the task list, the time from the page's start to the first painted cards, a
//   filter change, the web (renderer) process's PSS once painted, and the CPU time it uses over
//   the following seconds while the page stands still;
// - with "views", the time from a click on 执行日志 (300 of 5,000 run records) and on 任务管理 (100
//   tasks) to the painted view, at normal CPU speed and with the CPU throttled 4×, with the time
//   chromium spent in style and layout meanwhile (its Performance metrics).
//
//   node bench/page_figures.js [SIZE...] [views]     (default: 1000 10000)
//   TARVELIN_E2E_HOST=build-test/tarvelin_e2e_host   the host (default build-test/tarvelin_e2e_host)
// Needs tests/e2e/node_modules (npm ci there). Prints one block per figure; asserts nothing. Run
// under `taskset -c 0,1` for the figures of 2 cores: the browser and the host inherit it.
import { spawn } from "node:child_process";
import { once } from "node:events";
import { mkdtemp, readFile, readdir, rm } from "node:fs/promises";
import { createRequire } from "node:module";
import os from "node:os";
import path from "node:path";
import { createInterface } from "node:readline";
import { fileURLToPath } from "node:url";

const here = path.dirname(fileURLToPath(import.meta.url));
const root = path.resolve(here, "..");
const { chromium } = createRequire(path.join(root, "tests/e2e/package.json"))("playwright-core");
const HOST = path.resolve(process.env.TARVELIN_E2E_HOST ?? path.join(root, "build-test/tarvelin_e2e_host"));
const IDLE_SECONDS = 5;

const TRIGGERS = [
  { kind: "interval", seconds: 3600 },
  { kind: "daily", time: "09:00" },
  { kind: "weekly", time: "08:30", weekdays: [1, 3, 5] },
  { kind: "boot", delay_seconds: 0 },
];
const ACTIONS = [
  { kind: "notify", title: "提醒", message: "内容" },
  { kind: "program", path: "/usr/bin/true", args: "--quiet", workdir: "", timeout_sec: 0, hide_window: true },
  { kind: "open", target: "https://example.com/report" },
];

// Every tenth entry a watchdog, every third one switched off, names of mixed length.
function entry(i) {
  const task = {
    id: `bench-${i}`,
    name: `任务 ${i} ${"清理临时文件".repeat(1 + (i % 4))}`,
    enabled: i % 3 !== 0,
    trigger: TRIGGERS[i % TRIGGERS.length],
    action: ACTIONS[i % ACTIONS.length],
  };
  if (i % 10 !== 9) return { task, kind: "task" };
  const watchdog = { processName: `app-${i}`, exePath: "", args: "", workdir: "", maxRestarts: 0, cooldownSec: 30 };
  return { task: { ...task, trigger: TRIGGERS[3], watchdog }, kind: "watchdog" };
}

async function startHost(folder) {
  const child = spawn(HOST, [path.join(folder, "app")], {
    stdio: ["pipe", "pipe", "inherit"],
    env: { ...process.env, HOME: folder, XDG_CONFIG_HOME: folder, XDG_DATA_HOME: folder },
  });
  const [url] = await once(createInterface({ input: child.stdout }), "line");
  return { child, url };
}

async function call(url, cmd, args = {}) {
  const response = await fetch(new URL("/ipc", url), { method: "POST", body: JSON.stringify({ cmd, args }) });
  const answer = await response.json();
  if ("err" in answer) throw new Error(`${cmd}: ${answer.err}`);
  return answer.ok;
}

async function seed(url, count) {
  let next = 0;
  const worker = async () => {
    while (next < count) await call(url, "task_save", entry(next++));
  };
  await Promise.all(Array.from({ length: 8 }, worker));
}

// The browser's renderer processes: descendants of this script whose command line says so.
async function renderers() {
  const parents = new Map();
  for (const name of await readdir("/proc")) {
    if (!/^\d+$/.test(name)) continue;
    try {
      const stat = await readFile(`/proc/${name}/stat`, "utf8");
      parents.set(Number(name), Number(stat.slice(stat.lastIndexOf(")") + 2).split(" ")[1]));
    } catch {
      // The process ended while we looked.
    }
  }
  const found = [];
  for (const pid of parents.keys()) {
    let p = pid;
    while (p && p !== process.pid) p = parents.get(p);
    if (!p) continue;
    const cmdline = await readFile(`/proc/${pid}/cmdline`, "utf8").catch(() => "");
    if (cmdline.includes("--type=renderer") && !cmdline.includes("--extension-process")) found.push(pid);
  }
  return found;
}

async function pssMiB(pid) {
  const rollup = await readFile(`/proc/${pid}/smaps_rollup`, "utf8");
  return Number(/^Pss:\s+(\d+) kB/m.exec(rollup)[1]) / 1024;
}

async function cpuSeconds(pid) {
  const stat = await readFile(`/proc/${pid}/stat`, "utf8");
  const fields = stat.slice(stat.lastIndexOf(")") + 2).split(" ");
  return (Number(fields[11]) + Number(fields[12])) / 100;
}

// Runs in the page before its scripts: `window.cardsPainted` resolves to the time (from the
// page's start) of the first frame painted after the first card entered the document, and
// `window.listParsed` holds when the largest command answer had been read and parsed.
function paintWatch() {
  const json = Response.prototype.json;
  let largest = 0;
  Response.prototype.json = async function () {
    const size = Number(this.headers.get("Content-Length") ?? 0);
    const value = await json.call(this);
    if (size >= largest) [largest, window.listParsed] = [size, performance.now()];
    return value;
  };
  window.cardsPainted = new Promise((done) => {
    const watch = new MutationObserver(() => {
      if (!document.querySelector(".task-card")) return;
      watch.disconnect();
      requestAnimationFrame(() => setTimeout(() => done(performance.now())));
    });
    watch.observe(document, { childList: true, subtree: true });
  });
}

async function measure(browser, size) {
  const folder = await mkdtemp(path.join(os.tmpdir(), "tarvelin-page-figures-"));
  const { child, url } = await startHost(folder);
  try {
    await seed(url, size);
    const listStarted = performance.now();
    await call(url, "task_list");
    const listMs = performance.now() - listStarted;

    const page = await browser.newPage({ viewport: { width: 1280, height: 800 }, locale: "zh-CN" });
    await page.addInitScript(paintWatch);
    await page.goto(url);
    const paintedMs = await page.evaluate(() => window.cardsPainted);
    // When the answer of task_list had arrived, and when it had been parsed.
    const [arrivedMs, parsedMs] = await page.evaluate(() => [
      performance.getEntriesByType("resource").find((e) => e.name.endsWith("/ipc"))?.responseEnd ?? NaN,
      window.listParsed,
    ]);

    // The page's renderer is the one whose memory the list is in: the largest.
    const pids = await renderers();
    const sizes = await Promise.all(pids.map(async (pid) => [pid, await pssMiB(pid)]));
    const [renderer, pss] = sizes.sort((a, b) => b[1] - a[1])[0];
    const cpuBefore = await cpuSeconds(renderer);
    await new Promise((done) => setTimeout(done, IDLE_SECONDS * 1000));
    const idleCpu = (await cpuSeconds(renderer)) - cpuBefore;

    const filterMs = await page.evaluate(async () => {
      const filter = [...document.querySelectorAll("button")].find((b) => b.textContent.trim() === "启用中");
      const start = performance.now();
      filter.click();
      await new Promise((done) => requestAnimationFrame(() => setTimeout(done)));
      return performance.now() - start;
    });
    await page.close();

    console.log(`${size} tasks`);
    console.log(`  task_list answered (node, over HTTP): ${listMs.toFixed(0)} ms`);
    console.log(`  page start to painted cards: ${paintedMs.toFixed(0)} ms`);
    console.log(`    of which task_list's answer arrived at ${arrivedMs.toFixed(0)} ms, parsed at ${parsedMs.toFixed(0)} ms`);
    console.log(`    the page's own work from the parsed answer to painted cards: ${(paintedMs - parsedMs).toFixed(0)} ms`);
    console.log(`  filter "启用中" to painted: ${filterMs.toFixed(0)} ms`);
    console.log(`  web process PSS once painted: ${pss.toFixed(1)} MiB`);
    console.log(`  web process CPU over ${IDLE_SECONDS} s standing still: ${idleCpu.toFixed(2)} s`);
  } finally {
    child.stdin.end();
    await once(child, "exit");
    await rm(folder, { recursive: true, force: true });
  }
}

const VIEW_TASKS = 100;
const VIEW_ROUNDS = 5;
const VIEW_SWITCHES = 4;

// 5,000 records of ten tasks, interleaved in time as real runs are, with the results, retries,
// durations and details (one line, or a line with the tail of the output) the table meets.
async function seedLogs(host) {
  const posts = [];
  for (let round = 0; round < 50; round++) {
    for (let t = 0; t < 10; t++) {
      const result = ["success", "success", "success", "fail", "timeout", "skipped"][(round + t) % 6];
      const detail =
        result === "success"
          ? "退出码 0"
          : `退出码 ${t}\n输出尾部：\n${"正在处理 C:\\数据\\备份\\文件夹 ".repeat(1 + (t % 3))}\n完成 ${round}`;
      const records = {
        taskId: `bench-${t}`,
        taskName: `任务 ${t} ${"清理临时文件".repeat(1 + (t % 4))}`,
        result,
        detail,
        retryCount: result === "fail" ? t % 3 : 0,
        seconds: [1, 3, 90, 4000][t % 4],
        startedAt: 1_700_000_000 + round * 1000 + t * 10,
        count: 10,
      };
      posts.push(fetch(new URL("/test/logs", host), { method: "POST", body: JSON.stringify(records) }));
      if (posts.length === 8) await Promise.all(posts.splice(0));
    }
  }
  await Promise.all(posts);
}

// Clicks the side bar's button and answers [ms until `selector` is in the document, ms until the
// frame after it is painted], both from the click.
function switchView([label, selector]) {
  const button = [...document.querySelectorAll("nav button")].find((b) => b.textContent.includes(label));
  return new Promise((done) => {
    const start = performance.now();
    const painted = (inDocument) =>
      requestAnimationFrame(() => setTimeout(() => done([inDocument, performance.now() - start])));
    const watch = new MutationObserver(() => {
      if (!document.querySelector(selector)) return;
      watch.disconnect();
      painted(performance.now() - start);
    });
    watch.observe(document, { childList: true, subtree: true });
    button.click();
  });
}

const METRICS = ["RecalcStyleDuration", "LayoutDuration"];

async function metrics(cdp) {
  const { metrics: all } = await cdp.send("Performance.getMetrics");
  return Object.fromEntries(all.filter((m) => METRICS.includes(m.name)).map((m) => [m.name, m.value * 1000]));
}

function spread(values) {
  const sorted = [...values].sort((a, b) => a - b);
  const median = sorted[Math.floor(sorted.length / 2)];
  return `${median.toFixed(0)} ms (${sorted[0].toFixed(0)}-${sorted.at(-1).toFixed(0)})`;
}

// Each round opens the page afresh, so that the first switch to a view is measured as a user
// meets it (its code not yet run), then switches between the two views a few times more.
async function measureViews(browser) {
  const folder = await mkdtemp(path.join(os.tmpdir(), "tarvelin-page-figures-"));
  const { child, url } = await startHost(folder);
  const views = [
    ["执行日志", "tr.log-row", "log view (300 records)"],
    ["任务管理", ".task-card", `task list (${VIEW_TASKS} tasks)`],
  ];
  try {
    await seed(url, VIEW_TASKS);
    await seedLogs(url);
    for (const rate of [1, 4]) {
      const figures = views.map(() => ({ first: [], again: [], inDocument: [], spent: {} }));
      for (let round = 0; round < VIEW_ROUNDS; round++) {
        const page = await browser.newPage({ viewport: { width: 1280, height: 800 }, locale: "zh-CN" });
        const cdp = await page.context().newCDPSession(page);
        await cdp.send("Performance.enable");
        await cdp.send("Emulation.setCPUThrottlingRate", { rate });
        await page.goto(url);
        await page.locator(".task-card").first().waitFor();
        for (let i = 0; i < VIEW_SWITCHES; i++) {
          for (const [v, [label, selector]] of views.entries()) {
            const before = await metrics(cdp);
            const [inDocument, painted] = await page.evaluate(switchView, [label, selector]);
            const after = await metrics(cdp);
            const f = figures[v];
            (i === 0 ? f.first : f.again).push(painted);
            f.inDocument.push(inDocument);
            for (const m of METRICS) (f.spent[m] ??= []).push(after[m] - before[m]);
          }
        }
        await page.close();
      }
      console.log(`views, CPU ${rate === 1 ? "at normal speed" : `throttled ${rate}×`}: median (range) of ` +
        `${VIEW_ROUNDS} fresh pages, ${VIEW_SWITCHES} switches to each view on each`);
      for (const [v, [, , name]] of views.entries()) {
        const f = figures[v];
        console.log(`  ${name}: click to painted, first ${spread(f.first)}, later ${spread(f.again)}; ` +
          `rows in the document ${spread(f.inDocument)}`);
        console.log(`    style ${spread(f.spent.RecalcStyleDuration)}, layout ${spread(f.spent.LayoutDuration)}`);
      }
    }
  } finally {
    child.stdin.end();
    await once(child, "exit");
    await rm(folder, { recursive: true, force: true });
  }
}

const wanted = process.argv.slice(2);
const sizes = wanted.filter((w) => w !== "views").map(Number);
const browser = await chromium.launch({
  executablePath: "/usr/bin/chromium",
  args: ["--headless", "--no-sandbox", "--disable-gpu", "--no-first-run", "--disable-background-networking"],
});
try {
  for (const size of sizes.length || wanted.length ? sizes : [1000, 10000]) await measure(browser, size);
  if (wanted.includes("views")) await measureViews(browser);
} finally {
  await browser.close();
}
