#pragma once
// The system's power calls, under the Windows names, flags and reason codes they stand for, so
// the power executor keeps the same calls whatever carries them out.
#include <cstdint>
#include <memory>
#include <optional>
#include <string_view>

namespace tarvelin {

inline constexpr std::uint32_t kTokenAdjustPrivileges = 0x0020;
inline constexpr std::uint32_t kTokenQuery = 0x0008;
inline constexpr std::uint32_t kSePrivilegeEnabled = 0x0002;
inline constexpr std::string_view kShutdownPrivilege = "SeShutdownPrivilege";

inline constexpr std::uint32_t kEwxLogoff = 0x00;
inline constexpr std::uint32_t kEwxShutdown = 0x01;
inline constexpr std::uint32_t kEwxReboot = 0x02;
inline constexpr std::uint32_t kEwxForce = 0x04;
inline constexpr std::uint32_t kEwxPoweroff = 0x08;
inline constexpr std::uint32_t kEwxForceIfHung = 0x10;
inline constexpr std::uint32_t kShtdnReasonMajorLegacyApi = 0x00070000;

// A call's answer: success, or failure with its error code (what GetLastError would give).
struct PowerCallResult {
    bool ok = false;
    std::uint32_t error = 0;
};

using TokenHandle = std::uintptr_t;
using Luid = std::uint64_t;

class PowerCalls {
public:
    virtual ~PowerCalls() = default;

    // OpenProcessToken(GetCurrentProcess(), access).
    virtual std::optional<TokenHandle> open_process_token(std::uint32_t access) = 0;
    // LookupPrivilegeValueW on the local system.
    virtual std::optional<Luid> lookup_privilege_value(std::string_view name) = 0;
    // AdjustTokenPrivileges with the one entry (luid, attributes), no previous state wanted.
    virtual void adjust_token_privileges(TokenHandle token, Luid luid, std::uint32_t attributes) = 0;
    virtual void close_handle(TokenHandle token) = 0;
    virtual PowerCallResult exit_windows_ex(std::uint32_t flags, std::uint32_t reason) = 0;
    virtual PowerCallResult set_suspend_state(bool hibernate, bool force, bool wakeup_events_disabled) = 0;
};

// The machine's own power calls: systemd-logind over the system D-Bus.
std::shared_ptr<PowerCalls> system_power_calls();

}  // namespace tarvelin
