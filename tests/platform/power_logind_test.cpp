// Log off through logind, against a stand-in for logind that owns its name on a system-like bus
// of the test's own (the real logind is never called): the session ended is the one the user is
// logged in to, also when the program itself runs in no session.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gio/gio.h>

#include <cstdlib>
#include <fstream>
#include <future>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "platform/power_calls.hpp"
#include "support/bounded_wait.hpp"
#include "support/temp_dir.hpp"

// environ is passed to dbus-daemon so it gets this process's environment.
extern char** environ;

namespace tarvelin {
namespace {

namespace fs = std::filesystem;

// A system-type bus on a socket path filled in at run time. Its policy lets any user own any name
// and send or receive anything, so the test's own user may claim the logind name.
constexpr const char* kBusConfig = R"(<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-BUS Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig>
  <type>system</type>
  <listen>unix:path=@SOCKET@</listen>
  <auth>EXTERNAL</auth>
  <policy context="default">
    <allow user="*"/>
    <allow own="*"/>
    <allow send_destination="*"/>
    <allow receive_sender="*"/>
  </policy>
</busconfig>
)";

// Connects as a client and performs the bus hello. It returns null on failure, since no error
// out-parameter is passed.
GDBusConnection* connect(const std::string& address) {
    return g_dbus_connection_new_for_address_sync(
        address.c_str(),
        GDBusConnectionFlags(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                             G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, nullptr);
}

// dbus-daemon with a system bus configuration of the test's own, ended with the object.
class PrivateSystemBus {
public:
    // Writes the config into the folder, then spawns dbus-daemon with stdout and stderr both going
    // to bus.out. A failed spawn leaves pid_ at -1, which ready and the destructor both check.
    explicit PrivateSystemBus(const fs::path& folder) : address_("unix:path=" + (folder / "bus").string()) {
        std::string config = kBusConfig;
        // Replaces the eight-character @SOCKET@ marker, so the listen address and address_ name
        // the same socket file.
        config.replace(config.find("@SOCKET@"), 8, (folder / "bus").string());
        std::ofstream(folder / "bus.conf") << config;
        posix_spawn_file_actions_t streams;
        posix_spawn_file_actions_init(&streams);
        const std::string out = (folder / "bus.out").string();
        posix_spawn_file_actions_addopen(&streams, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        // Copies descriptor 1 onto 2 after bus.out is opened on 1, so both streams land in the
        // file.
        posix_spawn_file_actions_adddup2(&streams, 1, 2);
        std::string program = "dbus-daemon", conf = "--config-file=" + (folder / "bus.conf").string(),
                    nofork = "--nofork", nopid = "--nopidfile";
        char* argv[] = {program.data(), conf.data(), nofork.data(), nopid.data(), nullptr};
        // --nofork keeps the daemon as a direct child that the destructor can kill and reap;
        // --nopidfile stops it writing a pid file.
        if (::posix_spawnp(&pid_, program.c_str(), &streams, nullptr, argv, environ) != 0) pid_ = -1;
        posix_spawn_file_actions_destroy(&streams);
    }
    ~PrivateSystemBus() {
        // Kills and then reaps the daemon, so no zombie and no stray bus remain.
        if (pid_ <= 0) return;
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, nullptr, 0);
    }
    PrivateSystemBus(const PrivateSystemBus&) = delete;
    PrivateSystemBus& operator=(const PrivateSystemBus&) = delete;

    const std::string& address() const { return address_; }
    // The socket may not exist right after spawning, so ready waits for a connection to eventually
    // succeed; each probe connection is released at once.
    bool ready() const {
        return pid_ > 0 && testing::eventually([&] {
                   GDBusConnection* bus = connect(address_);
                   if (bus) g_object_unref(bus);
                   return bus != nullptr;
               });
    }

private:
    std::string address_;
    pid_t pid_ = -1;
};

struct Session {
    std::string id;
    std::string type;
    bool active = false;
};

// Object paths follow logind's layout. user_path uses this process's uid, the only user GetUser
// answers for.
std::string session_path(const std::string& id) { return "/org/freedesktop/login1/session/" + id; }
std::string user_path() { return "/org/freedesktop/login1/user/_" + std::to_string(::getuid()); }

// Introspection data whose interfaces serve registers by position: 0 the manager, 1 the user and 2
// the session.
constexpr const char* kIntrospection = R"xml(<node>
  <interface name="org.freedesktop.login1.Manager">
    <method name="GetSession"><arg type="s" direction="in"/><arg type="o" direction="out"/></method>
    <method name="GetSessionByPID"><arg type="u" direction="in"/><arg type="o" direction="out"/></method>
    <method name="GetUser"><arg type="u" direction="in"/><arg type="o" direction="out"/></method>
  </interface>
  <interface name="org.freedesktop.login1.User">
    <property name="Display" type="(so)" access="read"/>
    <property name="Sessions" type="a(so)" access="read"/>
  </interface>
  <interface name="org.freedesktop.login1.Session">
    <method name="Terminate"/>
    <property name="Active" type="b" access="read"/>
    <property name="Type" type="s" access="read"/>
  </interface>
</node>)xml";

// logind as far as logging off needs it, for the test's own user: its sessions (some of c1, c2
// and c3), the one it names for the display ("" for none) and the sessions terminated. This
// process belongs to none of them. It serves on a thread of its own until the object ends.
class TestLogind {
public:
    // Starts serve on its own thread and waits, within a bound, for it to report through the
    // promise whether it became the primary owner of the logind name; serve reports before running
    // its loop.
    explicit TestLogind(std::string address) : address_(std::move(address)) {
        std::promise<bool> started;
        auto ready = started.get_future();
        thread_ = std::thread([this, &started] { serve(started); });
        ready_ = testing::get_within(ready, "the test logind's start");
    }
    // Quitting the loop lets serve unregister its objects and close its connection before join
    // returns. With no loop, serve has already finished.
    ~TestLogind() {
        if (loop_) g_main_loop_quit(loop_);
        thread_.join();
    }
    TestLogind(const TestLogind&) = delete;
    TestLogind& operator=(const TestLogind&) = delete;

    bool ready() const { return ready_; }
    // The user's sessions from now on, with none terminated yet.
    void set(std::vector<Session> sessions, std::string display) {
        std::lock_guard hold(lock_);
        sessions_ = std::move(sessions);
        display_ = std::move(display);
        // Clearing the record gives each case a fresh list of terminated sessions.
        terminated_.clear();
    }
    // Returns a copy taken under the lock, because the serving thread appends to the list.
    std::vector<std::string> terminated() const {
        std::lock_guard hold(lock_);
        return terminated_;
    }

private:
    // Objects are registered for all three ids up front; a call to an id missing from sessions_ is
    // answered as an unknown session.
    static constexpr const char* kSessionIds[] = {"c1", "c2", "c3"};

    // Under the lock.
    std::optional<Session> session(std::string_view id) const {
        for (const auto& s : sessions_)
            if (s.id == id) return s;
        return std::nullopt;
    }

    // Runs on the serving thread with its own main context made thread default, so the object
    // callbacks are dispatched by this thread's loop.
    void serve(std::promise<bool>& started) {
        GMainContext* context = g_main_context_new();
        g_main_context_push_thread_default(context);
        GDBusConnection* bus = connect(address_);
        GDBusNodeInfo* node = g_dbus_node_info_new_for_xml(kIntrospection, nullptr);
        // Requests the org.freedesktop.login1 name with flag 4, do-not-queue, so the request
        // either succeeds at once or fails rather than waiting in line.
        GVariant* owned = bus ? g_dbus_connection_call_sync(bus, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                                            "org.freedesktop.DBus", "RequestName",
                                                            g_variant_new("(su)", "org.freedesktop.login1", 4u),
                                                            G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE, -1, nullptr,
                                                            nullptr)
                              : nullptr;
        guint32 reply = 0;
        if (owned) {
            g_variant_get(owned, "(u)", &reply);
            g_variant_unref(owned);
        }
        // Objects are registered only when the name is ours; otherwise loop_ stays null and the
        // constructor sees false.
        std::vector<guint> objects;
        if (reply == 1) {  // the primary owner
            // One vtable serves every interface, with on_call for methods and on_property for
            // reads; no property setter is given.
            const GDBusInterfaceVTable vtable{&TestLogind::on_call, &TestLogind::on_property, nullptr, {}};
            auto add = [&](const std::string& path, int interface) {
                objects.push_back(g_dbus_connection_register_object(bus, path.c_str(), node->interfaces[interface],
                                                                    &vtable, this, nullptr, nullptr));
            };
            add("/org/freedesktop/login1", 0);
            add(user_path(), 1);
            for (const char* id : kSessionIds) add(session_path(id), 2);
            loop_ = g_main_loop_new(context, FALSE);
        }
        // Tells the constructor whether serving began; the loop then runs until the destructor
        // quits it.
        started.set_value(loop_ != nullptr);
        if (loop_) g_main_loop_run(loop_);
        // Teardown goes objects, loop, node data, then the connection, the reverse of setup.
        for (const guint id : objects) g_dbus_connection_unregister_object(bus, id);
        if (loop_) g_main_loop_unref(loop_);
        g_dbus_node_info_unref(node);
        if (bus) {
            g_dbus_connection_close_sync(bus, nullptr, nullptr);
            g_object_unref(bus);
        }
        // Drains the sources still pending on the private context before it is popped and
        // released.
        while (g_main_context_iteration(context, FALSE)) {
        }
        g_main_context_pop_thread_default(context);
        g_main_context_unref(context);
    }

    // Handles every method call under the lock, choosing by method name. Any name other than the
    // three manager methods is taken as Terminate, the only session method.
    static void on_call(GDBusConnection*, const gchar*, const gchar* path, const gchar*, const gchar* method,
                        GVariant* args, GDBusMethodInvocation* invocation, gpointer self_ptr) {
        auto* self = static_cast<TestLogind*>(self_ptr);
        std::lock_guard hold(self->lock_);
        const std::string_view name = method;
        auto answer_path = [&](const std::string& object) {
            g_dbus_method_invocation_return_value(invocation, g_variant_new("(o)", object.c_str()));
        };
        if (name == "GetSession") {
            const gchar* id = nullptr;
            g_variant_get(args, "(&s)", &id);
            // GetSession answers only for ids in the current list.
            if (self->session(id)) return answer_path(session_path(id));
            return g_dbus_method_invocation_return_dbus_error(invocation, "org.freedesktop.login1.NoSuchSession",
                                                              "No session by that ID");
        }
        // This process belongs to no session, so lookup by pid always fails, as logind does for
        // such a process.
        if (name == "GetSessionByPID") {
            return g_dbus_method_invocation_return_dbus_error(invocation, "org.freedesktop.login1.NoSessionForPID",
                                                              "PID does not belong to any known session");
        }
        if (name == "GetUser") {
            guint32 uid = 0;
            g_variant_get(args, "(u)", &uid);
            if (uid == ::getuid()) return answer_path(user_path());
            return g_dbus_method_invocation_return_dbus_error(invocation, "org.freedesktop.login1.NoSuchUser",
                                                              "No such user");
        }
        // Drops the session prefix from the path, so /org/freedesktop/login1/session/c2 gives c2.
        const std::string id = std::string(path).substr(session_path("").size());
        if (!self->session(id)) {
            return g_dbus_method_invocation_return_dbus_error(invocation, "org.freedesktop.DBus.Error.UnknownObject",
                                                              "No such session");
        }
        // Terminate records the id and replies with no value.
        self->terminated_.push_back(id);
        g_dbus_method_invocation_return_value(invocation, nullptr);
    }

    // Property reads: Display and Sessions come from the user object, while Active and Type come
    // from the session named by the path.
    static GVariant* on_property(GDBusConnection*, const gchar*, const gchar* path, const gchar*,
                                 const gchar* property, GError** error, gpointer self_ptr) {
        auto* self = static_cast<TestLogind*>(self_ptr);
        std::lock_guard hold(self->lock_);
        const std::string_view name = property;
        if (name == "Display") {
            // With no display session, the pair is an empty id with the root path /.
            const std::string object = self->display_.empty() ? "/" : session_path(self->display_);
            return g_variant_new("(so)", self->display_.c_str(), object.c_str());
        }
        if (name == "Sessions") {
            GVariantBuilder list;
            g_variant_builder_init(&list, G_VARIANT_TYPE("a(so)"));
            for (const auto& s : self->sessions_)
                g_variant_builder_add(&list, "(so)", s.id.c_str(), session_path(s.id).c_str());
            return g_variant_builder_end(&list);
        }
        const auto s = self->session(std::string(path).substr(session_path("").size()));
        if (!s) {
            g_set_error_literal(error, G_DBUS_ERROR, G_DBUS_ERROR_UNKNOWN_OBJECT, "No such session");
            return nullptr;
        }
        if (name == "Active") return g_variant_new_boolean(s->active);
        // Any other session property is Type.
        return g_variant_new_string(s->type.c_str());
    }

    std::string address_;
    GMainLoop* loop_ = nullptr;
    bool ready_ = false;
    mutable std::mutex lock_;
    std::vector<Session> sessions_;
    std::string display_;
    std::vector<std::string> terminated_;
    std::thread thread_;
};

// Sets an environment variable (or removes it, for none) for the object's life.
class EnvironmentVariable {
public:
    // Saves any previous value first, so the destructor can restore it, or remove the variable if
    // there was none.
    EnvironmentVariable(const char* name, const std::optional<std::string>& value) : name_(name) {
        if (const char* old = std::getenv(name)) old_ = old;
        value ? ::setenv(name, value->c_str(), 1) : ::unsetenv(name);
    }
    ~EnvironmentVariable() { old_ ? ::setenv(name_, old_->c_str(), 1) : ::unsetenv(name_); }
    EnvironmentVariable(const EnvironmentVariable&) = delete;
    EnvironmentVariable& operator=(const EnvironmentVariable&) = delete;

private:
    const char* name_;
    std::optional<std::string> old_;
};

TEST(LogindPower, LogOffEndsTheSessionTheUserIsLoggedInTo) {
    testing::TempDir dir;
    PrivateSystemBus bus(dir.path());
    ASSERT_TRUE(bus.ready()) << "no private bus";
    const EnvironmentVariable system_bus("DBUS_SYSTEM_BUS_ADDRESS", bus.address());
    TestLogind logind(bus.address());
    ASSERT_TRUE(logind.ready()) << "the name is not ours";
    // c3 is the only session that is both active and graphical; c2 is graphical but inactive, and
    // c1 is a text session.
    const std::vector<Session> sessions = {{"c1", "tty", true}, {"c2", "x11", false}, {"c3", "wayland", true}};

    // Each case sets XDG_SESSION_ID (removed for nullopt), the display session and the session
    // list, then expects the terminated ids and the result. In the last case there is no display
    // and no active graphical session, so nothing ends and the error is 1312.
    struct Case {
        const char* what;
        std::optional<std::string> xdg_session_id;
        std::string display;
        std::vector<Session> sessions;
        std::vector<std::string> terminated;
        PowerCallResult result;
    } cases[] = {
        {"the program's own session", "c1", "c3", sessions, {"c1"}, {true, 0}},
        {"no session of its own: the display's", std::nullopt, "c2", sessions, {"c2"}, {true, 0}},
        {"an empty session id counts as none", "", "c2", sessions, {"c2"}, {true, 0}},
        {"no display: the active graphical session", std::nullopt, "", sessions, {"c3"}, {true, 0}},
        {"no graphical session at all", std::nullopt, "", {{"c1", "tty", true}, {"c2", "x11", false}}, {}, {false, 1312}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // Declared inside the loop, so each case's value is restored before the next one starts.
        const EnvironmentVariable session_id("XDG_SESSION_ID", c.xdg_session_id);
        logind.set(c.sessions, c.display);
        const auto result = system_power_calls()->exit_windows_ex(kEwxLogoff | kEwxForceIfHung, kShtdnReasonMajorLegacyApi);
        EXPECT_EQ(result.ok, c.result.ok);
        EXPECT_EQ(result.error, c.result.error);
        EXPECT_EQ(logind.terminated(), c.terminated);
    }

    // A session id that logind does not know fails with logind's error and ends nothing.
    const EnvironmentVariable session_id("XDG_SESSION_ID", "c9");
    // c9 is not in the list, so GetSession fails and no session is terminated.
    logind.set(sessions, "c3");
    EXPECT_FALSE(system_power_calls()->exit_windows_ex(kEwxLogoff | kEwxForceIfHung, kShtdnReasonMajorLegacyApi).ok);
    EXPECT_TRUE(logind.terminated().empty());
}

}  // namespace
}  // namespace tarvelin
