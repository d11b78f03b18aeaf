#pragma once
// A file dragged in from another program, as a file manager drags it: a small XDND source of the
// test's own that offers one file as "text/uri-list", moves over a point of a window and drops
// there, whether or not the window says it would take it. Include it last: Xlib's macros (None,
// Bool, Status) clash with names elsewhere.
#include <poll.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include <X11/Xatom.h>
#include <X11/Xlib.h>

namespace tarvelin::testing {

class FileDrag {
public:
    explicit FileDrag(const std::string& display) : x_(XOpenDisplay(display.c_str())) {
        if (!x_) return;
        source_ = XCreateSimpleWindow(x_, DefaultRootWindow(x_), 0, 0, 1, 1, 0, 0, 0);
        XSelectInput(x_, source_, PropertyChangeMask);
    }
    ~FileDrag() {
        if (x_) XCloseDisplay(x_);
    }
    FileDrag(const FileDrag&) = delete;
    FileDrag& operator=(const FileDrag&) = delete;

    bool open() const { return x_ != nullptr; }

    // The top-level window shown with this title (no window manager: a child of the root).
    std::optional<Window> shown_window(const std::string& title) {
        Window root_return;
        Window parent;
        Window* children = nullptr;
        unsigned count = 0;
        std::optional<Window> found;
        if (!XQueryTree(x_, DefaultRootWindow(x_), &root_return, &parent, &children, &count)) return found;
        for (unsigned i = 0; i < count && !found; ++i) {
            XWindowAttributes a{};
            if (XGetWindowAttributes(x_, children[i], &a) && a.map_state == IsViewable && !a.override_redirect &&
                text(children[i], "_NET_WM_NAME") == title)
                found = children[i];
        }
        if (children) XFree(children);
        return found;
    }

    // The window's place and size on the screen.
    XRectangle frame(Window w) {
        XWindowAttributes a{};
        XGetWindowAttributes(x_, w, &a);
        int x = 0;
        int y = 0;
        Window child;
        XTranslateCoordinates(x_, w, DefaultRootWindow(x_), 0, 0, &x, &y, &child);
        return {static_cast<short>(x), static_cast<short>(y), static_cast<unsigned short>(a.width),
                static_cast<unsigned short>(a.height)};
    }

    struct Outcome {
        bool accepted = false;  // the window's last status said it would take the drop
        bool finished = false;  // the window said it was done with the drop
        bool data_asked = false;  // the window asked for the file's address
    };

    // Drags `uri` over `target` to the screen point (x, y) and drops it there; every wait is
    // bounded by `limit`.
    Outcome drop(Window target, int x, int y, const std::string& uri, std::chrono::seconds limit) {
        Outcome outcome;
        const Time time = server_time();
        XSetSelectionOwner(x_, atom("XdndSelection"), source_, time);
        send(target, "XdndEnter", {static_cast<long>(source_), 5L << 24, static_cast<long>(atom("text/uri-list")), 0, 0});
        // The pointer comes to the point in a few steps, each answered before the next, as a
        // person's drag does.
        for (int step = 3; step >= 0; --step) {
            send(target, "XdndPosition", {static_cast<long>(source_), 0, (static_cast<long>(x - 4 * step) << 16) | y,
                                          static_cast<long>(time), static_cast<long>(atom("XdndActionCopy"))});
            const auto status = next_message("XdndStatus", uri, outcome, limit);
            outcome.accepted = status && (status->xclient.data.l[1] & 1);
        }
        send(target, "XdndDrop", {static_cast<long>(source_), 0, static_cast<long>(time), 0, 0});
        outcome.finished = next_message("XdndFinished", uri, outcome, limit).has_value();
        return outcome;
    }

private:
    Atom atom(const char* name) { return XInternAtom(x_, name, False); }

    std::string text(Window w, const char* name) {
        Atom actual;
        int format;
        unsigned long count;
        unsigned long left;
        unsigned char* data = nullptr;
        std::string value;
        if (XGetWindowProperty(x_, w, atom(name), 0, 1024, False, atom("UTF8_STRING"), &actual, &format, &count,
                               &left, &data) == Success &&
            data) {
            value.assign(reinterpret_cast<char*>(data), count);
            XFree(data);
        }
        return value;
    }

    // A timestamp of the server's clock, as a real drag carries the event's time.
    Time server_time() {
        XChangeProperty(x_, source_, XA_WM_NAME, XA_STRING, 8, PropModeReplace, nullptr, 0);
        XEvent event;
        XWindowEvent(x_, source_, PropertyChangeMask, &event);
        return event.xproperty.time;
    }

    void send(Window target, const char* type, std::vector<long> data) {
        XEvent event{};
        event.xclient.type = ClientMessage;
        event.xclient.window = target;
        event.xclient.message_type = atom(type);
        event.xclient.format = 32;
        for (std::size_t i = 0; i < data.size() && i < 5; ++i) event.xclient.data.l[i] = data[i];
        XSendEvent(x_, target, False, NoEventMask, &event);
        XFlush(x_);
    }

    // Hands the file's address to a window that asks for it.
    void answer(const XSelectionRequestEvent& request, const std::string& uri) {
        XEvent reply{};
        reply.xselection.type = SelectionNotify;
        reply.xselection.requestor = request.requestor;
        reply.xselection.selection = request.selection;
        reply.xselection.target = request.target;
        reply.xselection.time = request.time;
        reply.xselection.property = 0;
        if (request.target == atom("text/uri-list")) {
            const std::string list = uri + "\r\n";
            XChangeProperty(x_, request.requestor, request.property, request.target, 8, PropModeReplace,
                            reinterpret_cast<const unsigned char*>(list.data()), static_cast<int>(list.size()));
            reply.xselection.property = request.property;
        }
        XSendEvent(x_, request.requestor, False, NoEventMask, &reply);
        XFlush(x_);
    }

    // The next client message of `type` to the source, answering requests for the data meanwhile.
    std::optional<XEvent> next_message(const char* type, const std::string& uri, Outcome& outcome,
                                       std::chrono::seconds limit) {
        const auto end = std::chrono::steady_clock::now() + limit;
        while (std::chrono::steady_clock::now() < end) {
            while (XPending(x_)) {
                XEvent event;
                XNextEvent(x_, &event);
                if (event.type == SelectionRequest) {
                    outcome.data_asked = true;
                    answer(event.xselectionrequest, uri);
                }
                if (event.type == ClientMessage && event.xclient.message_type == atom(type)) return event;
            }
            pollfd p{ConnectionNumber(x_), POLLIN, 0};
            ::poll(&p, 1, 50);
        }
        return std::nullopt;
    }

    Display* x_;
    Window source_ = 0;
};

}  // namespace tarvelin::testing
