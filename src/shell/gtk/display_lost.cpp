#include "shell/gtk/display_lost.hpp"

#include <gdk/gdkx.h>
#include <unistd.h>

#include <utility>

namespace tarvelin {
namespace {

// Xlib knows one handler per process and hands it nothing of ours.
std::function<void(const std::string&)>& lost_handler() {
    static std::function<void(const std::string&)> handler;
    return handler;
}

int on_io_error(Display* display) {
    if (const auto& ended = lost_handler()) ended(display ? DisplayString(display) : "");
    ::_exit(1);  // Xlib would end the process anyway once this returns
}

}  // namespace

void when_display_lost(std::function<void(const std::string& display)> ended) {
    GdkDisplay* display = gdk_display_get_default();
    if (!display || !GDK_IS_X11_DISPLAY(display)) return;
    lost_handler() = std::move(ended);
    XSetIOErrorHandler(on_io_error);
}

}  // namespace tarvelin
