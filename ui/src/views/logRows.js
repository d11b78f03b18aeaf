import { resultBadges } from "../format.js";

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
