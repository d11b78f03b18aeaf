// The page reaches the core and the shell's services only through the bridge that the host
// injects as window.__TARVELIN__.

export async function invoke(cmd, args) {
  return window.__TARVELIN__.invoke(cmd, args);
}

export async function listen(event, handler) {
  return window.__TARVELIN__.listen(event, handler);
}

// The native OK/Cancel message box; true only for OK.
export async function confirmBox(message) {
  const answer = await invoke("plugin:dialog|message", { message, buttons: "OkCancel" });
  return answer === "Ok";
}

// The native save dialog: the chosen path, or null when the user cancels.
export async function saveDialog(options) {
  return invoke("plugin:dialog|save", { options });
}

export const autostart = {
  isEnabled: () => invoke("plugin:autostart|is_enabled", {}),
  enable: () => invoke("plugin:autostart|enable", {}),
  disable: () => invoke("plugin:autostart|disable", {}),
};
