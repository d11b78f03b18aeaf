import { lineAt } from "./logRows.js";

// The rows of the log table, made as elements directly, in a third of the time the page's
// templates take. Texts go in as text, never read as markup.

function element(tag, cls, text) {
  const made = document.createElement(tag);
  if (cls) made.className = cls;
  if (text !== undefined) made.textContent = text;
  return made;
}

// A text cut to its cell, whole on hover.
function cutText(cls, text) {
  const box = element("div", cls, text);
  box.title = text;
  return box;
}

// The row of one line (see logLine): time and how long ago, task, result badge, duration, retries
// and detail; `open` shows the whole detail.
export function lineRow(line, open) {
  const row = element("tr", "log-row log-line");
  const time = element("td", "", line.time);
  time.append(element("div", "log-ago", line.ago));
  const task = element("td");
  task.append(cutText("truncate log-task", line.taskName));
  const result = element("td");
  result.append(element("span", line.badgeCls ? `badge ${line.badgeCls}` : "badge", line.badgeText));
  row.append(time, task, result, element("td", "", line.duration), element("td", "", line.retries), element("td", "detail"));
  showDetail(row, line, open);
  return row;
}

// A selected row is marked and shows the whole detail, kept as written; any other row the
// detail's first line, cut to its cell.
export function showDetail(row, line, open) {
  row.classList.toggle("selected", open);
  const box = open ? element("div", "whitespace-pre-wrap break-all", line.detail) : cutText("truncate log-detail-head", line.head);
  row.lastElementChild.replaceChildren(box);
}

// The rows of the lines [start, end) of `lines` (see logLines), each marked with its line's index.
function lineRows(lines, start, end, openId) {
  const rows = document.createDocumentFragment();
  for (let at = start; at < end; at++) {
    const line = lineAt(lines, at);
    const row = lineRow(line, line.id === openId);
    row.dataset.row = at;
    rows.append(row);
  }
  return rows;
}

// Draws the lines [start, end) into the table's body, which holds the rows of the lines [from, to)
// of the same list: the rows still in range stay as they are, the others go, the missing are made.
export function drawLines(body, lines, [from, to], [start, end], openId) {
  const keepFrom = Math.max(from, start);
  const keepTo = Math.min(to, end);
  if (keepFrom >= keepTo) {
    body.replaceChildren(lineRows(lines, start, end, openId));
    return;
  }
  for (let n = keepFrom - from; n > 0; n--) body.firstElementChild.remove();
  for (let n = to - keepTo; n > 0; n--) body.lastElementChild.remove();
  body.prepend(lineRows(lines, start, keepFrom, openId));
  body.append(lineRows(lines, keepTo, end, openId));
}
