// Presses of the controls that call the core.

// The second click of a double click is no press of its own: to the user it is the same press.
// Keyboard presses carry no click count.
export const secondClick = (event) => event?.detail > 1;

// One call at a time per control: a press while the control's call is under way is ignored, so
// a quick second press neither repeats the call nor races it. `key` names the control (a row's
// button has a key of its own); `event` is the click, whose second click of a double click is
// ignored too, or null for a control that a double click flips twice. `run` resolves when the
// work has ended, or at once when the press is ignored.
export function pressGuard() {
  const busy = new Set();
  return async function run(key, event, work) {
    if (busy.has(key) || secondClick(event)) return;
    busy.add(key);
    try {
      await work();
    } finally {
      busy.delete(key);
    }
  };
}
