// Keeping the keyboard inside a dialog.

const FOCUSABLE = "button, input, select, textarea, [tabindex]";

// The controls of `root` that Tab reaches, in document order: enabled, shown and not taken out.
export function focusables(root) {
  if (!root) return [];
  return [...root.querySelectorAll(FOCUSABLE)].filter(
    (el) => !el.disabled && el.tabIndex >= 0 && el.getClientRects().length > 0,
  );
}

// Tab from the last control goes to the first, Shift+Tab from the first to the last; from
// anywhere outside `root` the focus comes back in. Every other Tab takes its usual way.
export function trapTab(root, event) {
  const items = focusables(root);
  if (items.length === 0) return;
  const at = items.indexOf(document.activeElement);
  const target = event.shiftKey
    ? at <= 0 && items[items.length - 1]
    : (at === -1 || at === items.length - 1) && items[0];
  if (!target) return;
  event.preventDefault();
  target.focus();
}
