#pragma once
// The end of the connection to the X server (the server was stopped or killed, the session
// ended). Xlib ends the process then, and GTK's own handler does so with no word anywhere the
// user looks; the program says first what happened. Kept apart: Xlib's macros clash with our names.
#include <functional>
#include <string>

namespace tarvelin {

// From now on, a lost connection to the default display calls `ended` with the display's name;
// the process ends with status 1 once it returns. Nothing on displays other than X11.
void when_display_lost(std::function<void(const std::string& display)> ended);

}  // namespace tarvelin
