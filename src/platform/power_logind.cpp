// The power calls carried out by systemd-logind. Tokens and privileges have no counterpart here
// (logind and polkit decide who may power off), so those calls succeed without effect. logind
// has no "force" either: a forced and an unforced operation make the same request.
#include <unistd.h>

#include <gio/gio.h>

#include <algorithm>
#include <array>
#include <cstdlib>
#include <memory>
#include <string>
#include <string_view>

#include "platform/power_calls.hpp"

namespace tarvelin {
namespace {

constexpr const char* kLogind = "org.freedesktop.login1";
constexpr const char* kManagerPath = "/org/freedesktop/login1";
constexpr const char* kManager = "org.freedesktop.login1.Manager";
constexpr const char* kUser = "org.freedesktop.login1.User";
constexpr const char* kSession = "org.freedesktop.login1.Session";
// What Windows answers for a logon session that does not exist (ERROR_NO_SUCH_LOGON_SESSION).
constexpr std::uint32_t kNoSuchLogonSession = 1312;
constexpr std::array<std::string_view, 3> kGraphicalTypes = {"x11", "wayland", "mir"};

struct GFree {
    void operator()(GVariant* value) const { g_variant_unref(value); }
    void operator()(GDBusConnection* bus) const { g_object_unref(bus); }
};
using Variant = std::unique_ptr<GVariant, GFree>;
using Bus = std::unique_ptr<GDBusConnection, GFree>;

PowerCallResult failed(GError* error) {
    PowerCallResult result{false, error ? static_cast<std::uint32_t>(error->code) : 0u};
    if (error) g_error_free(error);
    return result;
}

// The system bus where $DBUS_SYSTEM_BUS_ADDRESS (else the standard place) says, on a connection
// of our own: the shared one ends the whole program when the bus goes away.
Bus system_bus(PowerCallResult& result) {
    GError* error = nullptr;
    gchar* address = g_dbus_address_get_for_bus_sync(G_BUS_TYPE_SYSTEM, nullptr, &error);
    GDBusConnection* bus = nullptr;
    if (address) {
        bus = g_dbus_connection_new_for_address_sync(
            address,
            GDBusConnectionFlags(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                 G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
            nullptr, nullptr, &error);
        g_free(address);
    }
    result = bus ? PowerCallResult{true, 0} : failed(error);
    return Bus(bus);
}

// One method call of logind; `reply` receives the answer.
PowerCallResult call(GDBusConnection* bus, const std::string& path, const char* interface, const char* method,
                     GVariant* args, Variant* reply = nullptr) {
    GError* error = nullptr;
    Variant answer(g_dbus_connection_call_sync(bus, kLogind, path.c_str(), interface, method, args, nullptr,
                                               G_DBUS_CALL_FLAGS_NONE, -1, nullptr, &error));
    if (!answer) return failed(error);
    if (reply) *reply = std::move(answer);
    return {true, 0};
}

// One property of a logind object, or null.
Variant property(GDBusConnection* bus, const std::string& path, const char* interface, const char* name) {
    Variant reply;
    if (!call(bus, path, "org.freedesktop.DBus.Properties", "Get", g_variant_new("(ss)", interface, name), &reply).ok)
        return nullptr;
    GVariant* value = nullptr;
    g_variant_get(reply.get(), "(v)", &value);
    return Variant(value);
}

// The object path a method answered with.
std::string answered_path(GVariant* reply) {
    const gchar* path = nullptr;
    g_variant_get(reply, "(&o)", &path);
    return path;
}

bool active_graphical(GDBusConnection* bus, const std::string& session) {
    const Variant active = property(bus, session, kSession, "Active");
    const Variant type = property(bus, session, kSession, "Type");
    if (!active || !type || !g_variant_is_of_type(active.get(), G_VARIANT_TYPE_BOOLEAN) ||
        !g_variant_is_of_type(type.get(), G_VARIANT_TYPE_STRING)) {
        return false;
    }
    const std::string_view kind = g_variant_get_string(type.get(), nullptr);
    return g_variant_get_boolean(active.get()) &&
           std::find(kGraphicalTypes.begin(), kGraphicalTypes.end(), kind) != kGraphicalTypes.end();
}

// The user's graphical session: the one logind names for its display, else an active graphical
// one of the user's sessions.
PowerCallResult users_graphical_session(GDBusConnection* bus, std::string& session) {
    Variant reply;
    auto found = call(bus, kManagerPath, kManager, "GetUser", g_variant_new("(u)", static_cast<guint32>(::getuid())),
                      &reply);
    if (!found.ok) return found;
    const std::string user = answered_path(reply.get());
    if (const Variant display = property(bus, user, kUser, "Display");
        display && g_variant_is_of_type(display.get(), G_VARIANT_TYPE("(so)"))) {
        const gchar* path = nullptr;
        g_variant_get(display.get(), "(&s&o)", nullptr, &path);
        if (std::string_view(path) != "/") {
            session = path;
            return {true, 0};
        }
    }
    const Variant sessions = property(bus, user, kUser, "Sessions");
    if (sessions && g_variant_is_of_type(sessions.get(), G_VARIANT_TYPE("a(so)"))) {
        GVariantIter iter;
        g_variant_iter_init(&iter, sessions.get());
        const gchar* path = nullptr;
        while (g_variant_iter_next(&iter, "(&s&o)", nullptr, &path)) {
            if (active_graphical(bus, path)) {
                session = path;
                return {true, 0};
            }
        }
    }
    return {false, kNoSuchLogonSession};
}

// The session the user is logged in to: the one this program was started in ($XDG_SESSION_ID)
// or, for a program of the user's service manager (autostart, menus, our self-watchdog timer),
// which belongs to no session, the user's graphical session.
PowerCallResult end_users_session() {
    PowerCallResult connected;
    const Bus bus = system_bus(connected);
    if (!bus) return connected;
    std::string session;
    if (const char* id = std::getenv("XDG_SESSION_ID"); id && *id) {
        Variant reply;
        auto found = call(bus.get(), kManagerPath, kManager, "GetSession", g_variant_new("(s)", id), &reply);
        if (!found.ok) return found;
        session = answered_path(reply.get());
    } else if (auto found = users_graphical_session(bus.get(), session); !found.ok) {
        return found;
    }
    return call(bus.get(), session, kSession, "Terminate", nullptr);
}

PowerCallResult manager_call(const char* method) {
    PowerCallResult connected;
    const Bus bus = system_bus(connected);
    if (!bus) return connected;
    return call(bus.get(), kManagerPath, kManager, method, g_variant_new("(b)", FALSE));
}

class LogindPower final : public PowerCalls {
public:
    std::optional<TokenHandle> open_process_token(std::uint32_t) override { return TokenHandle{1}; }
    std::optional<Luid> lookup_privilege_value(std::string_view) override { return Luid{0}; }
    void adjust_token_privileges(TokenHandle, Luid, std::uint32_t) override {}
    void close_handle(TokenHandle) override {}

    PowerCallResult exit_windows_ex(std::uint32_t flags, std::uint32_t) override {
        if (flags & kEwxReboot) return manager_call("Reboot");
        if (flags & (kEwxShutdown | kEwxPoweroff)) return manager_call("PowerOff");
        return end_users_session();
    }

    PowerCallResult set_suspend_state(bool hibernate, bool, bool) override {
        return manager_call(hibernate ? "Hibernate" : "Suspend");
    }
};

}  // namespace

std::shared_ptr<PowerCalls> system_power_calls() { return std::make_shared<LogindPower>(); }

}  // namespace tarvelin
