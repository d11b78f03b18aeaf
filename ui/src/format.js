// Texts shared by every view.

export function errorText(value) {
  if (typeof value === "string") return value;
  if (value instanceof Error) return value.message;
  return String(value);
}

const pad2 = (n) => String(n).padStart(2, "0");

export function formatTime(seconds) {
  if (!seconds) return "—";
  const d = new Date(seconds * 1000);
  return (
    `${d.getFullYear()}-${pad2(d.getMonth() + 1)}-${pad2(d.getDate())} ` +
    `${pad2(d.getHours())}:${pad2(d.getMinutes())}:${pad2(d.getSeconds())}`
  );
}

export function formatDuration(ms) {
  if (ms === null || ms === undefined) return "—";
  if (ms < 1000) return `${ms}ms`;
  if (ms < 60000) return `${(ms / 1000).toFixed(1)}s`;
  const m = Math.floor(ms / 60000);
  const s = Math.floor((ms % 60000) / 1000);
  if (m < 60) return `${m}m${s}s`;
  return `${Math.floor(m / 60)}h${m % 60}m`;
}

export function timeAgo(seconds, nowMs = Date.now()) {
  if (!seconds) return "—";
  const d = nowMs / 1000 - seconds;
  if (d < 0) return `${Math.ceil(-d / 60)} 分钟后`;
  if (d < 60) return "刚刚";
  if (d < 3600) return `${Math.floor(d / 60)} 分钟前`;
  if (d < 86400) return `${Math.floor(d / 3600)} 小时前`;
  return `${Math.floor(d / 86400)} 天前`;
}

export const resultBadges = {
  success: { text: "成功", cls: "badge-good" },
  fail: { text: "失败", cls: "badge-bad" },
  timeout: { text: "超时", cls: "badge-warn" },
  skipped: { text: "跳过", cls: "badge-warn" },
  running: { text: "执行中", cls: "badge-accent" },
};

export const REFRESH_EVENT = "tarvelin-refresh";

export function dispatchRefresh() {
  window.dispatchEvent(new CustomEvent(REFRESH_EVENT));
}
