// The text of a settings field, shown from its setting. Vue writes a bound value back into the
// field on every redraw of the view, which would wipe what the user is typing whenever another
// setting changes (a pause from the tray); this writes only when the field's own setting changes.
export const vFieldText = {
  mounted(el, { value }) {
    el.value = value ?? "";
  },
  updated(el, { value, oldValue }) {
    if (value !== oldValue) el.value = value ?? "";
  },
};
