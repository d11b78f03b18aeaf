#pragma once
// Whether an X11 desktop has an XEmbed notification area (the tray that ayatana-appindicator
// falls back to without a StatusNotifier host). Kept apart: Xlib's macros clash with our names.
namespace tarvelin {

// False on displays other than X11.
bool xembed_tray_present();

}  // namespace tarvelin
