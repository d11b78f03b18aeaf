import { formatTime, timeAgo } from "../format.js";

export const FILTERS = [
  ["all", "全部"],
  ["enabled", "启用中"],
  ["watchdog", "进程守护"],
];

export function filterRows(rows, filter) {
  if (filter === "enabled") return rows.filter((r) => r.enabled);
  if (filter === "watchdog") return rows.filter((r) => r.kind === "watchdog");
  return rows;
}

// The two summaries as one text, for the hover of a card's line that may be cut.
export const summaryText = (row) => `触发：${row.triggerSummary} 动作：${row.actionSummary}`;

const STATUS = {
  success: ["上次成功", "badge-good"],
  fail: ["上次失败", "badge-bad"],
  skipped: ["上次跳过", "badge-warn"],
  running: ["执行中", "badge-accent"],
};

export function taskStatusBadge(row) {
  if (!row.enabled) return { text: "已停用", cls: "" };
  const [text, cls] = STATUS[row.lastStatus] ?? ["等待中", ""];
  return { text, cls };
}

// The small pieces under a card's summaries, in the order they stand side by side.
export function runPieces(row, nowMs = Date.now()) {
  const pieces = [row.nextRunAt ? `下次执行：${formatTime(row.nextRunAt)}` : "下次执行：—"];
  if (row.lastRunAt) pieces.push(`上次：${timeAgo(row.lastRunAt, nowMs)}`);
  const w = row.watchdog;
  if (w && w.restartCount) {
    pieces.push(` 已拉起 ${w.restartCount}/${w.maxRestarts === 0 ? "∞" : w.maxRestarts}`);
  }
  if (w && w.pausedUntil && w.pausedUntil * 1000 > nowMs) {
    pieces.push(` 守护暂停至 ${formatTime(w.pausedUntil)}`);
  }
  return pieces;
}
