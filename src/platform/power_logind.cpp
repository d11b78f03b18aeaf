// The power calls carried out by systemd-logind. Tokens and privileges have no counterpart here
// (logind and polkit decide who may power off), so those calls succeed without effect. logind
// has no "force" either: a forced and an unforced operation make the same request.
#include <unistd.h>

#include <gio/gio.h>

#include "platform/power_calls.hpp"

namespace tarvelin {
namespace {

constexpr const char* kLogind = "org.freedesktop.login1";
constexpr const char* kManagerPath = "/org/freedesktop/login1";
constexpr const char* kManager = "org.freedesktop.login1.Manager";

PowerCallResult failed(GError* error) {
    PowerCallResult result{false, error ? static_cast<std::uint32_t>(error->code) : 0u};
    if (error) g_error_free(error);
    return result;
}

// One method call on the system bus; `reply` receives the answer when asked for.
PowerCallResult call(const char* path, const char* interface, const char* method, GVariant* args,
                     GVariant** reply = nullptr) {
    GError* error = nullptr;
    GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SYSTEM, nullptr, &error);
    if (!bus) {
        if (args) g_variant_unref(g_variant_ref_sink(args));
        return failed(error);
    }
    GVariant* answer = g_dbus_connection_call_sync(bus, kLogind, path, interface, method, args, nullptr,
                                                   G_DBUS_CALL_FLAGS_NONE, -1, nullptr, &error);
    g_object_unref(bus);
    if (!answer) return failed(error);
    if (reply) {
        *reply = answer;
    } else {
        g_variant_unref(answer);
    }
    return {true, 0};
}

PowerCallResult end_own_session() {
    GVariant* reply = nullptr;
    auto found = call(kManagerPath, kManager, "GetSessionByPID", g_variant_new("(u)", static_cast<guint32>(getpid())),
                      &reply);
    if (!found.ok) return found;
    const gchar* session = nullptr;
    g_variant_get(reply, "(&o)", &session);
    auto ended = call(session, "org.freedesktop.login1.Session", "Terminate", nullptr);
    g_variant_unref(reply);
    return ended;
}

class LogindPower final : public PowerCalls {
public:
    std::optional<TokenHandle> open_process_token(std::uint32_t) override { return TokenHandle{1}; }
    std::optional<Luid> lookup_privilege_value(std::string_view) override { return Luid{0}; }
    void adjust_token_privileges(TokenHandle, Luid, std::uint32_t) override {}
    void close_handle(TokenHandle) override {}

    PowerCallResult exit_windows_ex(std::uint32_t flags, std::uint32_t) override {
        if (flags & kEwxReboot) return call(kManagerPath, kManager, "Reboot", g_variant_new("(b)", FALSE));
        if (flags & (kEwxShutdown | kEwxPoweroff)) {
            return call(kManagerPath, kManager, "PowerOff", g_variant_new("(b)", FALSE));
        }
        return end_own_session();
    }

    PowerCallResult set_suspend_state(bool hibernate, bool, bool) override {
        return call(kManagerPath, kManager, hibernate ? "Hibernate" : "Suspend", g_variant_new("(b)", FALSE));
    }
};

}  // namespace

std::shared_ptr<PowerCalls> system_power_calls() { return std::make_shared<LogindPower>(); }

}  // namespace tarvelin
