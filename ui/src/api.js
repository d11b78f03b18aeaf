import { invoke } from "./bridge.js";

// One method per command of the core, each with exactly the argument object the core reads.
export const api = {
  taskList: () => invoke("task_list", {}),
  taskSave: (task, kind) => invoke("task_save", { task, kind }),
  taskDelete: (id) => invoke("task_delete", { id }),
  taskToggle: (id, enabled) => invoke("task_toggle", { id, enabled }),
  taskRunNow: (id) => invoke("task_run_now", { id }),
  taskPreviewNext: (trigger) => invoke("task_preview_next", { trigger }),
  triggerDescribe: (trigger) => invoke("trigger_describe", { trigger }),
  actionDescribe: (action) => invoke("action_describe", { action }),
  watchdogPause: (id, minutes) => invoke("watchdog_pause", { id, minutes }),
  conditionTest: (condition) => invoke("condition_test", { condition }),
  logQuery: (taskId = null, limit = 100, offset = 0) =>
    invoke("log_query", { taskId: taskId ?? null, limit, offset }),
  logClear: (taskId = null) => invoke("log_clear", { taskId: taskId ?? null }),
  logExport: (taskId, path, format) => invoke("log_export", { taskId, path, format }),
  settingsGet: () => invoke("settings_get", {}),
  settingsSet: (patch) => invoke("settings_set", { patch }),
  backupRestore: (file, password, dest) => invoke("backup_restore", { file, password, dest }),
  matrixDetect: () => invoke("matrix_detect", {}),
  matrixOpen: (target = null) => invoke("matrix_open", { target: target ?? null }),
  appInfo: () => invoke("app_info", {}),
  alertTest: () => invoke("alert_test", {}),
  setSuspended: (suspended) => invoke("set_suspended", { suspended }),
  watchdogSelfStatus: () => invoke("watchdog_self_status", {}),
};
