import { afterEach, describe, expect, it, vi } from "vitest";
import { defaultForm } from "../src/wizard/forms.js";
import { buildTask, chosenNames, defaultOptions, fillOptions, prerequisiteCandidates } from "../src/wizard/task.js";

const UUID_V4 = /^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$/;

describe("buildTask", () => {
  afterEach(() => vi.useRealTimers());

  it("builds a new task enabled, with a fresh id and the current time, keys in order", () => {
    vi.useFakeTimers({ now: 1_700_000_123_999 });
    const o = defaultOptions();
    const first = buildTask(defaultForm(), o, null);
    expect(Object.keys(first)).toEqual([
      "id", "name", "enabled", "trigger", "action", "retryCount", "retryDelaySec", "timeoutSec",
      "alertOnFail", "dependsOn", "onFailure", "watchdog", "nextRunAt", "lastRunAt", "lastStatus",
      "createdAt", "updatedAt",
    ]);
    expect(first).toMatchObject({
      name: "未命名任务",
      enabled: true,
      retryCount: 0,
      retryDelaySec: 30,
      timeoutSec: 0,
      alertOnFail: false,
      dependsOn: [],
      onFailure: "skip",
      watchdog: null,
      nextRunAt: null,
      lastRunAt: null,
      lastStatus: null,
      createdAt: 1_700_000_123,
      updatedAt: 1_700_000_123,
    });
    expect(first.id).toMatch(UUID_V4);
    expect(buildTask(defaultForm(), o, null).id).not.toBe(first.id);
  });

  it("trims the name and names a blank one", () => {
    const o = defaultOptions();
    o.name = "   ";
    expect(buildTask(defaultForm(), o, null).name).toBe("未命名任务");
    o.name = " 清理 ";
    expect(buildTask(defaultForm(), o, null).name).toBe("清理");
  });

  it("keeps what an edited row owns and always sends no next run", () => {
    vi.useFakeTimers({ now: 1_800_000_000_000 });
    const row = {
      id: "keep-me",
      name: "守护 MES",
      kind: "watchdog",
      enabled: false,
      trigger: { kind: "daily", time: "09:00" },
      action: { kind: "open", target: "x" },
      retryCount: 2,
      retryDelaySec: 10,
      timeoutSec: 60,
      alertOnFail: true,
      dependsOn: ["a", "b"],
      onFailure: "stop",
      watchdog: { processName: "mes.exe", exePath: "", args: "", workdir: "", maxRestarts: 1, cooldownSec: 5, restartCount: 1 },
      nextRunAt: 1_800_000_500,
      lastRunAt: 1_799_000_000,
      lastStatus: "fail",
      createdAt: 1_600_000_000,
      updatedAt: 1_700_000_000,
    };
    const o = defaultOptions();
    fillOptions(o, row);
    const task = buildTask(defaultForm(), o, row);
    expect(task).toMatchObject({
      id: "keep-me",
      enabled: false,
      retryCount: 2,
      retryDelaySec: 10,
      timeoutSec: 60,
      alertOnFail: true,
      dependsOn: ["a", "b"],
      onFailure: "stop",
      nextRunAt: null,
      lastRunAt: 1_799_000_000,
      lastStatus: "fail",
      createdAt: 1_600_000_000,
      updatedAt: 1_800_000_000,
    });
    expect(task.watchdog).toMatchObject({ restartCount: 1, pausedUntil: null, lastPid: null });
    expect(task.dependsOn).not.toBe(row.dependsOn);
  });
});

describe("prerequisites", () => {
  const rows = [
    { id: "1", name: "备份", kind: "task" },
    { id: "2", name: "守护", kind: "watchdog" },
    { id: "3", name: "清理", kind: "task" },
  ];

  it("offers stored tasks but never watchdog entries or the edited task", () => {
    expect(prerequisiteCandidates(rows, "3")).toEqual([{ id: "1", name: "备份" }]);
    expect(prerequisiteCandidates(rows, undefined).map((c) => c.id)).toEqual(["1", "3"]);
  });

  it("names the chosen ones in the candidates' order and skips ids no longer offered", () => {
    const candidates = prerequisiteCandidates(rows, undefined);
    expect(chosenNames(candidates, ["3", "gone", "1"])).toEqual(["备份", "清理"]);
  });
});
