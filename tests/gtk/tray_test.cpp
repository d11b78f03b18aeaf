// The real program's tray on both kinds of desktop tray host, under a private Xvfb server with a
// fresh home: a StatusNotifier host, played by a small watcher on a session bus of the test's
// own, and an XEmbed notification area, played by Debian's trayer. The window is looked at
// through X11 itself. The program runs in a network namespace of its own, so its machine-wide
// single-instance name meets no other program running here.
#include <gio/gio.h>
#include <sched.h>

#include <algorithm>
#include <cstring>
#include <optional>
#include <set>
#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "app/tray.hpp"
#include "gtk/desktop_session.hpp"
#include "shell/gobject_ptr.hpp"
#include "support/temp_dir.hpp"

// Last: Xlib's macros (None, Bool, Status) clash with the names above.
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>

namespace tarvelin {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr const char* kTitle = "砚铃 Tarvelin";

// Runs the default main context (the test's bus callbacks) while it waits.
template <class Condition>
bool pump_until(Condition condition, std::chrono::seconds limit = 10s) {
    return testing::wait_until(
        [&] {
            while (g_main_context_iteration(nullptr, FALSE)) {
            }
            return condition();
        },
        limit);
}

// A child process that is ended when the test leaves, on every path.
class Child {
public:
    Child(const std::vector<std::string>& argv, const std::vector<std::string>& environment, const fs::path& out)
        : pid_(testing::start_process(argv, environment, out)) {}
    ~Child() {
        if (pid_ > 0) testing::stop_process(pid_);
    }
    Child(const Child&) = delete;
    Child& operator=(const Child&) = delete;

    pid_t pid() const { return pid_; }
    // The exit code, or -1 when it did not end within the limit.
    int wait_exit(std::chrono::seconds limit) {
        int status = 0;
        if (!testing::wait_until([&] { return ::waitpid(pid_, &status, WNOHANG) == pid_; }, limit)) return -1;
        pid_ = -1;
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }

private:
    pid_t pid_;
};

// What the test sees of the screen.
class Screen {
public:
    explicit Screen(const std::string& display) : display_(display), x_(XOpenDisplay(display.c_str())) {
        // A window may go between listing and looking at it; Xlib's own handler would end the test.
        XSetErrorHandler([](Display*, XErrorEvent*) { return 0; });
    }
    ~Screen() {
        if (x_) XCloseDisplay(x_);
    }
    Screen(const Screen&) = delete;
    Screen& operator=(const Screen&) = delete;

    bool open() const { return x_ != nullptr; }

    // The program's main window while it is shown. (The tray's XEmbed icon has the same title but
    // is on the screen only inside a tray host.)
    std::optional<Window> shown_main_window() {
        for (Window w : children(DefaultRootWindow(x_)))
            if (viewable(w) && !override_redirect(w) && text(w, "_NET_WM_NAME") == kTitle) return w;
        return std::nullopt;
    }
    bool main_window_shown() { return shown_main_window().has_value(); }
    // A popup menu on the screen.
    bool menu_shown() {
        const Atom menu = atom("_NET_WM_WINDOW_TYPE_POPUP_MENU");
        for (Window w : children(DefaultRootWindow(x_)))
            if (viewable(w) && override_redirect(w) && window_type(w) == menu) return true;
        return false;
    }
    // The centre of the mapped window of `pid` that a tray host took in, in screen coordinates.
    std::optional<std::pair<int, int>> embedded_icon(pid_t pid) {
        for (Window host : children(DefaultRootWindow(x_)))
            for (Window w : descendants(host))
                if (viewable(w) && cardinal(w, "_NET_WM_PID") == static_cast<long>(pid)) return centre(w);
        return std::nullopt;
    }
    bool tray_owned() {
        return XGetSelectionOwner(x_, atom("_NET_SYSTEM_TRAY_S" + std::to_string(DefaultScreen(x_)))) != None;
    }

    // The window manager's close request, as a title bar's close button sends it.
    void request_close(Window w) {
        XEvent event{};
        event.xclient.type = ClientMessage;
        event.xclient.window = w;
        event.xclient.message_type = atom("WM_PROTOCOLS");
        event.xclient.format = 32;
        event.xclient.data.l[0] = static_cast<long>(atom("WM_DELETE_WINDOW"));
        event.xclient.data.l[1] = CurrentTime;
        XSendEvent(x_, w, False, NoEventMask, &event);
        XFlush(x_);
    }

    // From now on the requests to minimize a window, which go to the window manager through the
    // root window, reach this test too (no window manager runs here: a minimized window stays
    // mapped, as it does for a taskbar).
    void watch_minimize_requests() {
        XSelectInput(x_, DefaultRootWindow(x_), SubstructureNotifyMask);
        XFlush(x_);
    }
    // Whether `w` asked to be minimized since the watch began.
    bool minimize_requested(Window w) {
        while (XPending(x_) > 0) {
            XEvent event;
            XNextEvent(x_, &event);
            if (event.type == ClientMessage && event.xclient.message_type == atom("WM_CHANGE_STATE") &&
                event.xclient.data.l[0] == IconicState)
                minimized_.insert(event.xclient.window);
        }
        return minimized_.contains(w);
    }

    // Runs xdotool on this display; false when it fails.
    bool xdotool(const std::string& arguments) {
        return std::system(("DISPLAY=" + display_ + " xdotool " + arguments).c_str()) == 0;
    }

private:
    Atom atom(const std::string& name) { return XInternAtom(x_, name.c_str(), False); }

    std::vector<Window> children(Window parent) {
        Window root;
        Window up;
        Window* list = nullptr;
        unsigned count = 0;
        std::vector<Window> out;
        if (XQueryTree(x_, parent, &root, &up, &list, &count) && list) out.assign(list, list + count);
        if (list) XFree(list);
        return out;
    }
    std::vector<Window> descendants(Window parent) {
        std::vector<Window> out;
        for (Window w : children(parent)) {
            out.push_back(w);
            for (Window d : descendants(w)) out.push_back(d);
        }
        return out;
    }
    XWindowAttributes attributes(Window w) {
        XWindowAttributes a{};
        XGetWindowAttributes(x_, w, &a);
        return a;
    }
    bool viewable(Window w) { return attributes(w).map_state == IsViewable; }
    bool override_redirect(Window w) { return attributes(w).override_redirect; }
    std::pair<int, int> centre(Window w) {
        const auto a = attributes(w);
        int x = 0;
        int y = 0;
        Window child;
        XTranslateCoordinates(x_, w, DefaultRootWindow(x_), a.width / 2, a.height / 2, &x, &y, &child);
        return {x, y};
    }
    // The first item of a property, when it has one.
    template <class T>
    std::optional<T> property(Window w, const char* name, Atom type, std::string* all = nullptr) {
        Atom actual;
        int format;
        unsigned long count;
        unsigned long left;
        unsigned char* data = nullptr;
        if (XGetWindowProperty(x_, w, atom(name), 0, 1024, False, type, &actual, &format, &count, &left, &data) !=
                Success ||
            !data) {
            return std::nullopt;
        }
        std::optional<T> value;
        if (count > 0) value = *reinterpret_cast<T*>(data);
        if (all) all->assign(reinterpret_cast<char*>(data), count);
        XFree(data);
        return value;
    }
    std::string text(Window w, const char* name) {
        std::string value;
        property<char>(w, name, atom("UTF8_STRING"), &value);
        return value;
    }
    long cardinal(Window w, const char* name) { return property<long>(w, name, XA_CARDINAL).value_or(-1); }
    Atom window_type(Window w) { return property<Atom>(w, "_NET_WM_WINDOW_TYPE", XA_ATOM).value_or(None); }

    std::string display_;
    Display* x_;
    std::set<Window> minimized_;
};

// The D-Bus watcher of a StatusNotifier host: it reports a host (or none: a watcher left on the bus
// with no panel behind it, or one whose panel has yet to start and comes with `host_came`) and
// takes every item that registers, refuses it, or holds its answer until `refuse_held`.
class Watcher {
public:
    enum class Answer { Take, Refuse, Hold };

    explicit Watcher(GDBusConnection* bus, bool host = true, Answer answer = Answer::Take)
        : bus_(bus), host_(host), answer_(answer) {
        static constexpr const char* kXml = R"(<node><interface name="org.kde.StatusNotifierWatcher">
            <method name="RegisterStatusNotifierItem"><arg name="service" type="s" direction="in"/></method>
            <property name="IsStatusNotifierHostRegistered" type="b" access="read"/>
            <property name="ProtocolVersion" type="i" access="read"/>
            <signal name="StatusNotifierHostRegistered"/>
            </interface></node>)";
        node_ = g_dbus_node_info_new_for_xml(kXml, nullptr);
        static const GDBusInterfaceVTable vtable{
            [](GDBusConnection*, const gchar* sender, const gchar*, const gchar*, const gchar*, GVariant* parameters,
               GDBusMethodInvocation* invocation, gpointer self) {
                static_cast<Watcher*>(self)->registering(sender, parameters, invocation);
            },
            [](GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* name, GError**,
               gpointer self) -> GVariant* {
                return std::string_view(name) == "ProtocolVersion"
                           ? g_variant_new_int32(0)
                           : g_variant_new_boolean(static_cast<Watcher*>(self)->host_);
            },
            nullptr,
            {}};
        object_ = g_dbus_connection_register_object(bus_, "/StatusNotifierWatcher", node_->interfaces[0], &vtable,
                                                    this, nullptr, nullptr);
        owner_ = g_bus_own_name_on_connection(bus_, "org.kde.StatusNotifierWatcher", G_BUS_NAME_OWNER_FLAGS_NONE,
                                              nullptr, nullptr, nullptr, nullptr);
    }
    ~Watcher() {
        refuse_held();
        g_bus_unown_name(owner_);
        g_dbus_connection_unregister_object(bus_, object_);
        g_dbus_node_info_unref(node_);
    }
    Watcher(const Watcher&) = delete;
    Watcher& operator=(const Watcher&) = delete;

    void host_came() {
        host_ = true;
        g_dbus_connection_emit_signal(bus_, nullptr, "/StatusNotifierWatcher", "org.kde.StatusNotifierWatcher",
                                      "StatusNotifierHostRegistered", nullptr, nullptr);
    }

    // Answers the held registrations with the error a watcher gives an item it will not take.
    void refuse_held() {
        for (auto* invocation : held_) refuse(invocation);
        held_.clear();
    }

    struct Item {
        std::string sender;
        std::string service;
    };
    std::vector<Item> items;

private:
    void registering(const gchar* sender, GVariant* parameters, GDBusMethodInvocation* invocation) {
        const gchar* service = nullptr;
        g_variant_get(parameters, "(&s)", &service);
        items.push_back({sender, service});
        switch (answer_) {
            case Answer::Take: return g_dbus_method_invocation_return_value(invocation, nullptr);
            case Answer::Refuse: return refuse(invocation);
            case Answer::Hold: held_.push_back(invocation); return;  // answered (and released) later
        }
    }
    static void refuse(GDBusMethodInvocation* invocation) {
        g_dbus_method_invocation_return_dbus_error(invocation, "org.freedesktop.DBus.Error.Failed",
                                                   "the item is not taken");
    }

    GDBusConnection* bus_;
    bool host_;
    Answer answer_;
    std::vector<GDBusMethodInvocation*> held_;
    GDBusNodeInfo* node_ = nullptr;
    guint object_ = 0;
    guint owner_ = 0;
};

// A private X server, a session bus, a fresh home, and the program started in them.
struct TrayDesktop : ::testing::Test {
    std::optional<testing::Xvfb> x;
    std::optional<Screen> screen;
    testing::TempDir dir;
    std::vector<std::string> environment;
    std::optional<Child> bus_daemon;
    ObjectPtr<GDBusConnection> bus;
    std::optional<Watcher> watcher;
    std::optional<Child> trayer;
    std::optional<Child> program;

    fs::path out() const { return dir / "program.out"; }
    // The icon's toolkit had complaints of its own (a GtkStatusIcon given a name re-realizes itself).
    void TearDown() override {
        const auto printed = testing::read_file(out());
        for (const char* domain : {"Gtk-", "Gdk-", "GLib-"})
            EXPECT_EQ(printed.find(domain), std::string::npos) << printed;
    }
    fs::path data() const { return dir / "share" / "com.qelv.tarvelin"; }
    fs::path settings() const { return data() / "settings.json"; }
    std::string log() const { return testing::read_logs(data()); }

    void SetUp() override {
        if (::unshare(CLONE_NEWNET) != 0) GTEST_SKIP() << "no network namespace of its own: " << std::strerror(errno);
        x.emplace();
        if (x->display().empty()) GTEST_SKIP() << "no X server could be started";
        screen.emplace(x->display());
        ASSERT_TRUE(screen->open());
        environment = testing::user_environment(dir.path(), x->display());
    }

    // A session bus of the test's own, for the program and for the test.
    void start_bus() {
        const std::string address = "unix:path=" + (dir / "bus").string();
        bus_daemon.emplace(std::vector<std::string>{"dbus-daemon", "--session", "--nofork", "--address=" + address},
                           environment, dir / "bus.out");
        ASSERT_TRUE(testing::wait_until(
            [&] {
                bus.reset(g_dbus_connection_new_for_address_sync(
                    address.c_str(),
                    GDBusConnectionFlags(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                         G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
                    nullptr, nullptr, nullptr));
                return bus != nullptr;
            },
            10s))
            << "no session bus: " << testing::read_file(dir / "bus.out");
        for (auto& entry : environment)
            if (entry.starts_with("DBUS_SESSION_BUS_ADDRESS=")) entry = "DBUS_SESSION_BUS_ADDRESS=" + address;
    }

    // Debian's trayer as the XEmbed notification area.
    void start_trayer() {
        trayer.emplace(
            std::vector<std::string>{"trayer", "--edge", "top", "--align", "left", "--widthtype", "request", "--height",
                                     "32"},
            environment, dir / "trayer.out");
        ASSERT_TRUE(testing::wait_until([&] { return screen->tray_owned(); }, 10s))
            << "trayer took no tray: " << testing::read_file(dir / "trayer.out");
    }

    void start_program() {
        program.emplace(std::vector<std::string>{TARVELIN_EXE, "--minimized"}, environment, out());
    }

    // The program started beside trayer and a watcher that reports a host or none and answers the
    // item as `answer` says, once the watcher has been asked to take the item.
    void start_beside_watcher_and_trayer(bool host, Watcher::Answer answer) {
        ASSERT_NO_FATAL_FAILURE(start_bus());
        watcher.emplace(bus.get(), host, answer);
        ASSERT_NO_FATAL_FAILURE(start_trayer());
        start_program();
        ASSERT_TRUE(pump_until([&] { return !watcher->items.empty(); })) << testing::read_file(out());
    }
    // Where the program's icon shows in the XEmbed tray, once it does within `limit`.
    std::optional<std::pair<int, int>> xembed_icon(std::chrono::seconds limit) {
        std::optional<std::pair<int, int>> icon;
        testing::wait_until([&] { return (icon = screen->embedded_icon(program->pid())).has_value(); }, limit);
        return icon;
    }
    // Whether the program's icon shows in the XEmbed tray within `limit`, answering the bus meanwhile.
    bool icon_in_xembed_tray(std::chrono::seconds limit) {
        return pump_until([&] { return screen->embedded_icon(program->pid()).has_value(); }, limit);
    }

    // When the program's setup had ended (its last log line): by then a hidden start with no
    // tray host is waiting for one.
    std::optional<std::chrono::steady_clock::time_point> setup_done() {
        if (!testing::wait_until([&] { return log().find("Tarvelin 启动完成") != std::string::npos; }, 30s))
            return std::nullopt;
        return std::chrono::steady_clock::now();
    }
    // Whether the window shows before the wait for a tray host, begun before `setup`, is surely over.
    bool shown_within_the_grace(std::chrono::steady_clock::time_point setup) {
        const auto left = setup + kTrayHostGrace + 5s - std::chrono::steady_clock::now();
        return pump_until([&] { return screen->main_window_shown(); },
                          std::chrono::duration_cast<std::chrono::seconds>(left));
    }

    bool suspended() {
        const auto text = nlohmann::json::parse(testing::read_file(settings()), nullptr, false);
        return text.is_object() && text.value("suspended", false);
    }
};

// One call to the item (or its menu) that answers within 5 s.
VariantPtr call(GDBusConnection* bus, const std::string& service, const char* path, const char* interface,
                const char* method, GVariant* parameters, std::string* error = nullptr) {
    GError* raw = nullptr;
    VariantPtr answer(g_dbus_connection_call_sync(bus, service.c_str(), path, interface, method, parameters, nullptr,
                                                  G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, &raw));
    ErrorPtr failure(raw);
    if (failure && error) *error = failure->message;
    return answer;
}

VariantPtr item_property(GDBusConnection* bus, const std::string& service, const char* name) {
    auto answer = call(bus, service, "/StatusNotifierItem", "org.freedesktop.DBus.Properties", "Get",
                       g_variant_new("(ss)", "org.kde.StatusNotifierItem", name));
    if (!answer) return nullptr;
    VariantPtr boxed(g_variant_get_child_value(answer.get(), 0));
    return VariantPtr(g_variant_get_variant(boxed.get()));
}

// The exported menu's top level: each item's id and label, "-" for a separator.
std::vector<std::pair<int, std::string>> menu_layout(GDBusConnection* bus, const std::string& service,
                                                     const char* path) {
    std::vector<std::pair<int, std::string>> items;
    auto answer = call(bus, service, path, "com.canonical.dbusmenu", "GetLayout",
                       g_variant_new("(ii@as)", 0, -1, g_variant_new_strv(nullptr, 0)));
    if (!answer) return items;
    VariantPtr layout(g_variant_get_child_value(answer.get(), 1));
    VariantPtr children(g_variant_get_child_value(layout.get(), 2));
    for (gsize i = 0; i < g_variant_n_children(children.get()); ++i) {
        VariantPtr boxed(g_variant_get_child_value(children.get(), i));
        VariantPtr child(g_variant_get_variant(boxed.get()));
        gint32 id = 0;
        g_variant_get_child(child.get(), 0, "i", &id);
        VariantPtr properties(g_variant_get_child_value(child.get(), 1));
        const gchar* text = nullptr;
        if (g_variant_lookup(properties.get(), "type", "&s", &text) && std::string_view(text) == "separator")
            items.emplace_back(id, "-");
        else if (g_variant_lookup(properties.get(), "label", "&s", &text))
            items.emplace_back(id, text);
    }
    return items;
}

TEST_F(TrayDesktop, StatusNotifierItemTakesClicksAndItsMenuWorks) {
    ASSERT_NO_FATAL_FAILURE(start_bus());
    Watcher watcher(bus.get());
    ASSERT_TRUE(pump_until([&] {
        auto owner = call(bus.get(), "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                          "NameHasOwner", g_variant_new("(s)", "org.kde.StatusNotifierWatcher"));
        return owner && g_variant_get_boolean(VariantPtr(g_variant_get_child_value(owner.get(), 0)).get());
    })) << "the test's watcher did not get its name";

    start_program();
    ASSERT_TRUE(pump_until([&] { return !watcher.items.empty(); })) << testing::read_file(out());
    const auto service = watcher.items.front().service;
    EXPECT_TRUE(service.starts_with("org.kde.StatusNotifierItem-")) << service;
    EXPECT_FALSE(screen->main_window_shown()) << "a hidden start with a tray host stays hidden";

    {
        SCOPED_TRACE("the item's properties");
        auto text = [&](const char* name) {
            auto value = item_property(bus.get(), service, name);
            return value && g_variant_is_of_type(value.get(), G_VARIANT_TYPE_STRING)
                       ? std::string(g_variant_get_string(value.get(), nullptr))
                       : std::string("(none)");
        };
        EXPECT_EQ(text("Id"), "tarvelin-tray");
        EXPECT_EQ(text("Category"), "ApplicationStatus");
        EXPECT_EQ(text("Status"), "Active");
        EXPECT_EQ(text("Title"), kTitle);
        auto tooltip = item_property(bus.get(), service, "ToolTip");
        ASSERT_TRUE(tooltip);
        const gchar* tip = nullptr;
        g_variant_get_child(tooltip.get(), 2, "&s", &tip);
        EXPECT_STREQ(tip, "砚铃 Tarvelin");
        auto is_menu = item_property(bus.get(), service, "ItemIsMenu");
        ASSERT_TRUE(is_menu);
        EXPECT_FALSE(g_variant_get_boolean(is_menu.get())) << "a left click must reach Activate";
        auto pixmap = item_property(bus.get(), service, "IconPixmap");
        ASSERT_TRUE(pixmap && g_variant_n_children(pixmap.get()) == 1);
        gint32 width = 0;
        gint32 height = 0;
        VariantPtr image(g_variant_get_child_value(pixmap.get(), 0));
        g_variant_get_child(image.get(), 0, "i", &width);
        g_variant_get_child(image.get(), 1, "i", &height);
        VariantPtr bytes(g_variant_get_child_value(image.get(), 2));
        EXPECT_GT(width, 0);
        EXPECT_EQ(g_variant_n_children(bytes.get()), static_cast<gsize>(width) * height * 4);
    }

    auto hide = [&] {
        screen->request_close(*screen->shown_main_window());
        return testing::wait_until([&] { return !screen->main_window_shown(); }, 10s);
    };
    auto item_call = [&](const char* method) {
        std::string error;
        EXPECT_TRUE(call(bus.get(), service, "/StatusNotifierItem", "org.kde.StatusNotifierItem", method,
                         g_variant_new("(ii)", 10, 10), &error))
            << method << ": " << error;
    };
    {
        SCOPED_TRACE("Activate shows the window, SecondaryActivate does nothing; ContextMenu opens the menu only");
        item_call("SecondaryActivate");
        item_call("Activate");
        EXPECT_TRUE(testing::wait_until([&] { return screen->main_window_shown(); }, 10s));
        EXPECT_FALSE(screen->menu_shown());
        ASSERT_TRUE(hide()) << "a close request hides the window";
        item_call("ContextMenu");
        EXPECT_TRUE(testing::wait_until([&] { return screen->menu_shown(); }, 10s));
        EXPECT_FALSE(screen->main_window_shown());
        EXPECT_TRUE(screen->xdotool("key Escape"));
        EXPECT_TRUE(testing::wait_until([&] { return !screen->menu_shown(); }, 10s));
    }

    auto path = item_property(bus.get(), service, "Menu");
    ASSERT_TRUE(path);
    const std::string menu_path = g_variant_get_string(path.get(), nullptr);
    const auto items = menu_layout(bus.get(), service, menu_path.c_str());
    std::vector<std::string> labels;
    for (const auto& item : items) labels.push_back(item.second);
    ASSERT_EQ(labels, (std::vector<std::string>{"打开砚铃", "-", "暂停全部任务", "恢复全部任务", "-", "退出"}));
    auto click = [&](std::size_t position) {
        return call(bus.get(), service, menu_path.c_str(), "com.canonical.dbusmenu", "Event",
                    g_variant_new("(isvu)", items[position].first, "clicked", g_variant_new_int32(0), 0u));
    };
    {
        SCOPED_TRACE("each item of the exported menu does its work");
        ASSERT_TRUE(click(0));
        EXPECT_TRUE(testing::wait_until([&] { return screen->main_window_shown(); }, 10s));
        ASSERT_TRUE(click(2));
        EXPECT_TRUE(testing::wait_until([&] { return suspended(); }, 10s)) << testing::read_file(settings());
        ASSERT_TRUE(click(3));
        EXPECT_TRUE(testing::wait_until([&] { return !suspended(); }, 10s)) << testing::read_file(settings());
        click(5);  // the program may end before it answers
        EXPECT_EQ(program->wait_exit(10s), 0) << testing::read_file(out());
    }
}

TEST_F(TrayDesktop, AWatcherThatStartsLaterTakesTheIconOverFromTheXembedTray) {
    ASSERT_NO_FATAL_FAILURE(start_bus());
    ASSERT_NO_FATAL_FAILURE(start_trayer());
    start_program();
    ASSERT_TRUE(testing::wait_until([&] { return screen->embedded_icon(program->pid()).has_value(); }, 20s))
        << "no icon in the XEmbed tray: " << testing::read_file(out());
    Watcher watcher(bus.get());
    ASSERT_TRUE(pump_until([&] { return !watcher.items.empty(); })) << testing::read_file(out());
    EXPECT_TRUE(watcher.items.front().service.starts_with("org.kde.StatusNotifierItem-"));
    EXPECT_TRUE(item_property(bus.get(), watcher.items.front().service, "ToolTip"));
    EXPECT_TRUE(testing::wait_until([&] { return !screen->embedded_icon(program->pid()).has_value(); }, 10s))
        << "the icon is shown twice";
    EXPECT_FALSE(screen->main_window_shown());
}

TEST_F(TrayDesktop, XembedIconShowsTheWindowOnALeftClickAndTheMenuOnARightClick) {
    ASSERT_NO_FATAL_FAILURE(start_trayer());
    start_program();
    const auto icon = xembed_icon(20s);
    ASSERT_TRUE(icon) << "no icon in the tray: " << testing::read_file(out());
    EXPECT_FALSE(screen->main_window_shown()) << "a hidden start with a tray host stays hidden";
    const auto web_processes = [&] {
        return std::ranges::count_if(testing::descendants(program->pid()),
                                     [](const auto& process) { return process.second.starts_with("WebKit"); });
    };
    EXPECT_EQ(web_processes(), 0) << "a hidden start has no web view yet";

    const auto at = "mousemove " + std::to_string(icon->first) + " " + std::to_string(icon->second);
    ASSERT_TRUE(screen->xdotool(at + " click 1"));
    ASSERT_TRUE(testing::wait_until([&] { return screen->main_window_shown(); }, 10s)) << testing::read_file(out());
    EXPECT_FALSE(screen->menu_shown()) << "a left click opens no menu";
    EXPECT_TRUE(testing::wait_until([&] { return web_processes() > 0; }, 10s)) << "the first show makes the web view";

    screen->request_close(*screen->shown_main_window());
    ASSERT_TRUE(testing::wait_until([&] { return !screen->main_window_shown(); }, 10s));
    ASSERT_TRUE(screen->xdotool(at + " click 3"));
    ASSERT_TRUE(testing::wait_until([&] { return screen->menu_shown(); }, 10s));
    EXPECT_FALSE(screen->main_window_shown()) << "a right click does not show the window";

    ASSERT_TRUE(screen->xdotool("key Up Return")) << "the menu's last item: quit";
    EXPECT_EQ(program->wait_exit(10s), 0) << testing::read_file(out());
}

// Nothing brings a hidden window back while no tray shows the icon: closing the window then
// minimizes it, and the log says why. Once a tray shows the icon again, closing hides it.
TEST_F(TrayDesktop, ClosingTheWindowWhileNoTrayShowsTheIconMinimizesIt) {
    ASSERT_NO_FATAL_FAILURE(start_trayer());
    start_program();
    const auto icon = xembed_icon(20s);
    ASSERT_TRUE(icon) << "no icon in the tray: " << testing::read_file(out());
    ASSERT_TRUE(screen->xdotool("mousemove " + std::to_string(icon->first) + " " + std::to_string(icon->second) +
                                " click 1"));
    std::optional<Window> window;
    ASSERT_TRUE(testing::wait_until([&] { return (window = screen->shown_main_window()).has_value(); }, 10s))
        << testing::read_file(out());

    trayer.reset();  // killed, as a panel that crashes
    // Once the server has let the tray go, the program has been told before any later request.
    ASSERT_TRUE(testing::wait_until([&] { return !screen->tray_owned(); }, 10s));
    screen->watch_minimize_requests();
    screen->request_close(*window);
    EXPECT_TRUE(testing::wait_until([&] { return screen->minimize_requested(*window); }, 10s))
        << testing::read_file(out());
    EXPECT_EQ(screen->shown_main_window(), window) << "the window was hidden, out of reach";
    EXPECT_TRUE(testing::wait_until(
        [&] {
            return log().find("INFO tarvelin_lib: 没有系统托盘可显示图标，关闭的窗口已最小化而未隐藏") !=
                   std::string::npos;
        },
        10s))
        << log();

    ASSERT_NO_FATAL_FAILURE(start_trayer());
    ASSERT_TRUE(icon_in_xembed_tray(20s)) << "the tray that came back has no icon: " << testing::read_file(out());
    screen->request_close(*window);
    EXPECT_TRUE(testing::wait_until([&] { return !screen->main_window_shown(); }, 10s)) << "closing hides it again";
}

// A watcher with no panel behind it (another desktop's daemon left on the bus) shows nothing: the
// XEmbed tray keeps the icon.
TEST_F(TrayDesktop, AWatcherWithNoHostLeavesTheIconInTheXembedTray) {
    ASSERT_NO_FATAL_FAILURE(start_beside_watcher_and_trayer(false, Watcher::Answer::Take));
    EXPECT_TRUE(icon_in_xembed_tray(20s)) << "no icon in the XEmbed tray: " << testing::read_file(out());
    EXPECT_FALSE(pump_until([&] { return !screen->embedded_icon(program->pid()).has_value(); }, 3s))
        << "the icon left the XEmbed tray for a watcher that shows nothing";
}

// While a host is registered the XEmbed icon is never shown, not even before the watcher has
// answered; a watcher that refuses the item gives it back to the XEmbed tray. GTK has nothing to
// complain of whatever the watcher answers (the fixture's end checks the output).
TEST_F(TrayDesktop, WithAHostTheXembedIconStaysHiddenUntilTheWatcherRefusesTheItem) {
    ASSERT_NO_FATAL_FAILURE(start_beside_watcher_and_trayer(true, Watcher::Answer::Hold));
    EXPECT_FALSE(icon_in_xembed_tray(3s)) << "the icon shows in the XEmbed tray beside the host's";
    watcher->refuse_held();
    EXPECT_TRUE(icon_in_xembed_tray(20s)) << "a refused item leaves no icon: " << testing::read_file(out());
}

TEST_F(TrayDesktop, AWatcherThatRefusesTheItemAtOnceLeavesTheIconInTheXembedTray) {
    ASSERT_NO_FATAL_FAILURE(start_beside_watcher_and_trayer(true, Watcher::Answer::Refuse));
    EXPECT_TRUE(icon_in_xembed_tray(20s)) << "a refused item leaves no icon: " << testing::read_file(out());
    ASSERT_TRUE(setup_done()) << testing::read_file(out());
}

// At logon the program often starts before the desktop's panel: a hidden start waits a while
// for a tray host, and one that comes in that time (a watcher, or an XEmbed tray) keeps it hidden.
TEST_F(TrayDesktop, AHiddenStartStaysHiddenForAWatcherThatComesLater) {
    ASSERT_NO_FATAL_FAILURE(start_bus());
    start_program();
    const auto setup = setup_done();
    ASSERT_TRUE(setup) << testing::read_file(out());
    std::this_thread::sleep_for(2s);  // the panel starts a moment later
    EXPECT_FALSE(screen->main_window_shown()) << "the hidden start waits for a tray host";
    Watcher watcher(bus.get());
    ASSERT_TRUE(pump_until([&] { return !watcher.items.empty(); })) << testing::read_file(out());
    EXPECT_FALSE(shown_within_the_grace(*setup)) << testing::read_file(out());
    EXPECT_EQ(log().find("没有系统托盘"), std::string::npos) << log();
}

TEST_F(TrayDesktop, AHiddenStartStaysHiddenForAPanelThatComesAfterItsWatcher) {
    ASSERT_NO_FATAL_FAILURE(start_bus());
    Watcher watcher(bus.get(), false);
    start_program();
    const auto setup = setup_done();
    ASSERT_TRUE(setup) << testing::read_file(out());
    ASSERT_TRUE(pump_until([&] { return !watcher.items.empty(); })) << testing::read_file(out());
    // Answering the program's questions meanwhile: no host yet.
    EXPECT_FALSE(pump_until([&] { return screen->main_window_shown(); }, 2s))
        << "a watcher with no panel is no tray host yet";
    watcher.host_came();
    EXPECT_FALSE(shown_within_the_grace(*setup)) << testing::read_file(out());
    EXPECT_EQ(log().find("没有系统托盘"), std::string::npos) << log();
}

TEST_F(TrayDesktop, AHiddenStartStaysHiddenForAnXembedTrayThatComesLater) {
    start_program();
    const auto setup = setup_done();
    ASSERT_TRUE(setup) << testing::read_file(out());
    std::this_thread::sleep_for(2s);
    EXPECT_FALSE(screen->main_window_shown()) << "the hidden start waits for a tray host";
    ASSERT_NO_FATAL_FAILURE(start_trayer());
    ASSERT_TRUE(testing::wait_until([&] { return screen->embedded_icon(program->pid()).has_value(); }, 20s))
        << "no icon in the tray: " << testing::read_file(out());
    EXPECT_FALSE(shown_within_the_grace(*setup)) << testing::read_file(out());
    EXPECT_EQ(log().find("没有系统托盘"), std::string::npos) << log();
}

TEST_F(TrayDesktop, AHiddenStartShowsTheWindowWhenNoTrayHostComesInTime) {
    ASSERT_NO_FATAL_FAILURE(start_bus());
    const auto launched = std::chrono::steady_clock::now();
    start_program();
    ASSERT_TRUE(setup_done()) << testing::read_file(out());
    EXPECT_FALSE(screen->main_window_shown()) << "the hidden start waits for a tray host";
    ASSERT_TRUE(testing::wait_until([&] { return screen->main_window_shown(); }, kTrayHostGrace + 20s))
        << testing::read_file(out());
    EXPECT_GE(std::chrono::steady_clock::now() - launched, kTrayHostGrace);
    EXPECT_NE(log().find("INFO tarvelin_lib: 没有系统托盘可显示图标，窗口照常显示（忽略隐藏启动）"), std::string::npos)
        << log();
}

// A tray that goes while the window is hidden leaves nothing to bring it back: as at a hidden
// start, the window shows when no tray has shown the icon within the grace, and the log says why.
// A tray that comes back then gets the icon again.
TEST_F(TrayDesktop, AnXembedTrayKilledWhileTheWindowIsHiddenShowsItAfterTheGrace) {
    ASSERT_NO_FATAL_FAILURE(start_trayer());
    start_program();
    ASSERT_TRUE(icon_in_xembed_tray(20s)) << "no icon in the tray: " << testing::read_file(out());
    ASSERT_TRUE(setup_done()) << testing::read_file(out());
    EXPECT_FALSE(screen->main_window_shown()) << "a hidden start with a tray host stays hidden";

    const auto lost = std::chrono::steady_clock::now();
    trayer.reset();  // killed, as a panel that crashes
    ASSERT_TRUE(testing::wait_until([&] { return screen->main_window_shown(); }, kTrayHostGrace + 20s))
        << testing::read_file(out());
    EXPECT_GE(std::chrono::steady_clock::now() - lost, kTrayHostGrace - 1s) << "shown before the grace was over";
    EXPECT_NE(log().find("INFO tarvelin_lib: 系统托盘已消失，10 秒内没有托盘再显示图标，窗口已显示"), std::string::npos)
        << log();
    EXPECT_EQ(log().find("没有系统托盘可显示图标"), std::string::npos) << "the start had a tray: " << log();

    ASSERT_NO_FATAL_FAILURE(start_trayer());
    EXPECT_TRUE(icon_in_xembed_tray(20s)) << "the tray that came back has no icon: " << testing::read_file(out());
}

// The same where the desktop has only a StatusNotifier host and its watcher ends.
TEST_F(TrayDesktop, AWatcherThatEndsWhileTheWindowIsHiddenShowsItAfterTheGrace) {
    ASSERT_NO_FATAL_FAILURE(start_bus());
    watcher.emplace(bus.get());
    start_program();
    ASSERT_TRUE(pump_until([&] { return !watcher->items.empty(); })) << testing::read_file(out());
    ASSERT_TRUE(setup_done()) << testing::read_file(out());
    EXPECT_FALSE(pump_until([&] { return screen->main_window_shown(); }, 2s))
        << "a hidden start with a tray host stays hidden";

    const auto lost = std::chrono::steady_clock::now();
    watcher.reset();  // its name leaves the bus
    ASSERT_TRUE(pump_until([&] { return screen->main_window_shown(); }, kTrayHostGrace + 20s))
        << testing::read_file(out());
    EXPECT_GE(std::chrono::steady_clock::now() - lost, kTrayHostGrace - 1s) << "shown before the grace was over";
    EXPECT_NE(log().find("INFO tarvelin_lib: 系统托盘已消失，10 秒内没有托盘再显示图标，窗口已显示"), std::string::npos)
        << log();
}

}  // namespace
}  // namespace tarvelin
