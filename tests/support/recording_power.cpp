/*
 * Stands in for the power calls by appending one text line per call to a mutex-guarded list and
 * returning fixed answers: a constant token and privilege value, and success for the exit and
 * suspend calls unless the public fields ask for failure. Each call is recorded before its outcome
 * is decided, so failing calls still appear in calls().
 */
#include "support/recording_power.hpp"

#include <cstdio>

namespace tarvelin::testing {
namespace {

constexpr TokenHandle kToken = 0x7a;
constexpr Luid kShutdownLuid = 19;

std::string hex(std::uint64_t value) {
    char text[24];
    // 24 bytes hold "0x", up to 16 hex digits of a 64-bit value and the terminator; 25 formats as
    // "0x19".
    std::snprintf(text, sizeof text, "0x%llx", static_cast<unsigned long long>(value));
    return text;
}

// Booleans print in upper case, as in "SetSuspendState(FALSE, FALSE, FALSE)".
const char* flag(bool value) { return value ? "TRUE" : "FALSE"; }

}  // namespace

std::vector<std::string> RecordingPower::calls() const {
    std::lock_guard lock(mutex_);
    return calls_;
}

void RecordingPower::record(std::string line) {
    std::lock_guard lock(mutex_);
    calls_.push_back(std::move(line));
}

std::optional<TokenHandle> RecordingPower::open_process_token(std::uint32_t access) {
    record("OpenProcessToken(" + hex(access) + ")");
    if (token_fails) return std::nullopt;
    return kToken;
}

std::optional<Luid> RecordingPower::lookup_privilege_value(std::string_view name) {
    record("LookupPrivilegeValueW(" + std::string(name) + ")");
    if (lookup_fails) return std::nullopt;
    return kShutdownLuid;
}

void RecordingPower::adjust_token_privileges(TokenHandle token, Luid luid, std::uint32_t attributes) {
    record("AdjustTokenPrivileges(" + hex(token) + ", " + std::to_string(luid) + ", " + hex(attributes) + ")");
}

void RecordingPower::close_handle(TokenHandle token) { record("CloseHandle(" + hex(token) + ")"); }

PowerCallResult RecordingPower::exit_windows_ex(std::uint32_t flags, std::uint32_t reason) {
    record("ExitWindowsEx(" + hex(flags) + ", " + hex(reason) + ")");
    // A set exit_error comes back as the error code, with success false.
    if (exit_error) return {false, *exit_error};
    return {true, 0};
}

PowerCallResult RecordingPower::set_suspend_state(bool hibernate, bool force, bool wakeup_events_disabled) {
    record(std::string("SetSuspendState(") + flag(hibernate) + ", " + flag(force) + ", " + flag(wakeup_events_disabled) +
           ")");
    if (suspend_error) return {false, *suspend_error};
    return {true, 0};
}

}  // namespace tarvelin::testing
