// The patches of the settings view. A setting is named by its path: ["startMinimized"] for a
// top-level key, ["watchdog", "intervalSec"] for a key inside a group.

// What the user sees a refused setting called in the toast.
export const SETTING_NAMES = {
  autoStart: "开机自启动",
  startMinimized: "启动时最小化",
  missedRunPolicy: "错过执行窗口的补执行",
  suspended: "暂停全部任务",
  "watchdog.intervalSec": "心跳间隔",
  "watchdog.cooldownSec": "拉起冷却",
  "watchdog.maxRestarts": "重试上限",
  "alert.enabled": "启用告警",
  "alert.channel": "通道",
  "alert.url": "Webhook 地址",
  "alert.bodyTemplate": "自定义模板",
  "matrix.remoteAssistPath": "程序路径",
  "matrix.defaultTarget": "默认连接目标",
};

export const valueAt = (settings, path) => path.reduce((at, key) => at?.[key], settings);

export function setAt(settings, path, value) {
  const [key, inner] = path;
  if (inner === undefined) settings[key] = value;
  else settings[key][inner] = value;
}

// The patch that changes one setting: a top-level key alone, or the whole group as `stored`
// holds it with the one key replaced, so that nothing the core refused rides along.
export function patchFor(stored, path, value) {
  const [key, inner] = path;
  return { [key]: inner === undefined ? value : { ...stored[key], [inner]: value } };
}

export const copyOf = (value) => JSON.parse(JSON.stringify(value));
