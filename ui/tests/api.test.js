import { beforeEach, describe, expect, it } from "vitest";
import { api } from "../src/api.js";
import { installBridge } from "./bridge.js";

describe("api", () => {
  let bridge;
  beforeEach(() => {
    bridge = installBridge({ task_list: [{ id: "a" }] });
  });

  const trigger = { kind: "daily", time: "09:00" };
  const task = { id: "t" };
  it.each([
    ["taskList", [], "task_list", {}],
    ["taskSave", [task, "watchdog"], "task_save", { task, kind: "watchdog" }],
    ["taskDelete", ["t"], "task_delete", { id: "t" }],
    ["taskToggle", ["t", false], "task_toggle", { id: "t", enabled: false }],
    ["taskRunNow", ["t"], "task_run_now", { id: "t" }],
    ["taskPreviewNext", [trigger], "task_preview_next", { trigger }],
    ["triggerDescribe", [trigger], "trigger_describe", { trigger }],
    ["actionDescribe", [{ kind: "open" }], "action_describe", { action: { kind: "open" } }],
    ["watchdogPause", ["t", 30], "watchdog_pause", { id: "t", minutes: 30 }],
    ["conditionTest", [{ ctype: "disk" }], "condition_test", { condition: { ctype: "disk" } }],
    ["logQuery", ["t"], "log_query", { taskId: "t", limit: 100, offset: 0 }],
    ["logQuery", [], "log_query", { taskId: null, limit: 100, offset: 0 }],
    ["logQuery", ["", 300, 5], "log_query", { taskId: "", limit: 300, offset: 5 }],
    ["logClear", [], "log_clear", { taskId: null }],
    ["logClear", ["t"], "log_clear", { taskId: "t" }],
    ["logExport", [null, "/x.csv", "csv"], "log_export", { taskId: null, path: "/x.csv", format: "csv" }],
    ["settingsGet", [], "settings_get", {}],
    ["settingsSet", [{ suspended: true }], "settings_set", { patch: { suspended: true } }],
    ["backupRestore", ["f.zip", "pw", "/d"], "backup_restore", { file: "f.zip", password: "pw", dest: "/d" }],
    ["matrixDetect", [], "matrix_detect", {}],
    ["matrixOpen", [], "matrix_open", { target: null }],
    ["appInfo", [], "app_info", {}],
    ["alertTest", [], "alert_test", {}],
    ["setSuspended", [true], "set_suspended", { suspended: true }],
    ["watchdogSelfStatus", [], "watchdog_self_status", {}],
  ])("%s sends %s's exact arguments", async (method, args, cmd, expected) => {
    await api[method](...args);
    expect(bridge.calls).toEqual([[cmd, expected]]);
  });

  it("passes the answer and the rejection through unchanged", async () => {
    await expect(api.taskList()).resolves.toEqual([{ id: "a" }]);
    bridge.handlers.task_delete = () => {
      throw "任务不存在";
    };
    await expect(api.taskDelete("x")).rejects.toBe("任务不存在");
  });
});
