#pragma once
// The page bridge: defines window.__TARVELIN__ (invoke, listen, __emit), replaces the page's
// alert and confirm with the dialog service, and hands links meant for a new window to the
// opener. One script for both transports: the WebKit message handler "tarvelin" when the page
// runs in the desktop window, else POST /ipc and server-sent events on GET /events.
#include <string_view>

namespace tarvelin {

std::string_view bridge_script();

}  // namespace tarvelin
