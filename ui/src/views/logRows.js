import { formatDuration, formatTime, resultBadges, timeAgo } from "../format.js";

export function resultBadge(result) {
  return resultBadges[result] ?? { text: result, cls: "" };
}

export function detailHead(detail) {
  const text = detail ?? "";
  const cut = text.indexOf("\n");
  return (cut >= 0 ? text.slice(0, cut) : text) || "—";
}

export function retryText(count) {
  return count ? String(count) : "—";
}

// A record as its line in the table shows it, every text formatted once when the page is loaded.
export function logLine(record, nowMs = Date.now()) {
  const badge = resultBadge(record.result);
  return {
    id: record.id,
    time: formatTime(record.startedAt),
    ago: timeAgo(record.startedAt, nowMs),
    taskName: record.taskName,
    badgeText: badge.text,
    badgeCls: badge.cls,
    duration: formatDuration(record.durationMs),
    retries: retryText(record.retryCount),
    head: detailHead(record.detail),
    detail: record.detail,
  };
}

export function exportFileName(now = new Date()) {
  return `tarvelin-logs-${now.toISOString().slice(0, 10)}.csv`;
}

// Only a name ending exactly in ".json" gets JSON; the type chosen in the dialog does not count.
export function exportFormat(path) {
  return path.endsWith(".json") ? "json" : "csv";
}

// An empty filter means every task; any other text is sent as typed.
export function taskIdOrNull(filter) {
  return filter === "" ? null : filter;
}
