#pragma once
// Power calls that only record what reached them; nothing is ever powered off.
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/power_calls.hpp"

namespace tarvelin::testing {

class RecordingPower final : public PowerCalls {
public:
    // What the calls answer; by default every call succeeds.
    bool token_fails = false;
    bool lookup_fails = false;
    std::optional<std::uint32_t> exit_error;
    std::optional<std::uint32_t> suspend_error;

    // One line per call, e.g. "ExitWindowsEx(0x19, 0x70000)".
    std::vector<std::string> calls() const;

    std::optional<TokenHandle> open_process_token(std::uint32_t access) override;
    std::optional<Luid> lookup_privilege_value(std::string_view name) override;
    void adjust_token_privileges(TokenHandle token, Luid luid, std::uint32_t attributes) override;
    void close_handle(TokenHandle token) override;
    PowerCallResult exit_windows_ex(std::uint32_t flags, std::uint32_t reason) override;
    PowerCallResult set_suspend_state(bool hibernate, bool force, bool wakeup_events_disabled) override;

private:
    void record(std::string line);

    mutable std::mutex mutex_;
    std::vector<std::string> calls_;
};

}  // namespace tarvelin::testing
