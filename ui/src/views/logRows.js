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

// A record as its line in the table shows it, every text formatted.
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

// The lines of one load: its records, each formatted into its line (see logLine) when it is first
// asked for, so that only the lines drawn are formatted, and each once.
export function logLines(records, nowMs = Date.now()) {
  return { records, nowMs, made: [] };
}

export function lineAt(lines, at) {
  lines.made[at] ??= logLine(lines.records[at], lines.nowMs);
  return lines.made[at];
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
