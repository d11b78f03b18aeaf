// The rows of the log table, made as elements directly: 300 at once take a third of the time they
// take through the page's templates. Texts go in as text, never read as markup.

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
