#pragma once
// Webhook alerts: one HTTP POST with a JSON body to a WeCom or DingTalk group robot or to a custom
// address, and its answer as a Chinese result text with a delivered flag.
#include <chrono>
#include <string>
#include <string_view>

#include <asio/awaitable.hpp>

#include "clock/clock.hpp"
#include "config/settings.hpp"
#include "runtime/blocking_pool.hpp"
#include "util/result.hpp"

namespace tarvelin {

struct AlertResult {
    std::string text;
    bool ok = false;
    bool operator==(const AlertResult&) const = default;
};

inline constexpr std::string_view kTestAlertTitle = "[Tarvelin] 测试";
inline constexpr std::string_view kTestAlertContent = "这是一条测试告警消息（砚铃 Tarvelin）";

// How long one request may take in all, so that a server that never answers cannot hold the
// caller; connecting alone gets a third of it.
inline constexpr std::chrono::milliseconds kAlertTimeout{30000};

// The blocking request; the clock gives the body's time. The robot's key in the address never
// appears in the result text.
AlertResult send_alert_now(const Clock& clock, const AlertSettings& alert, std::string_view title,
                           std::string_view content, std::chrono::milliseconds limit = kAlertTimeout);

// send_alert_now on the blocking pool; `enabled` is not looked at.
asio::awaitable<AlertResult> send_alert(BlockingPool& blocking, ClockHandle clock, AlertSettings alert,
                                        std::string title, std::string content);

// The body of the alert_test command: the test message; the result text, or it as the error.
asio::awaitable<Result<std::string>> alert_test(BlockingPool& blocking, ClockHandle clock, AlertSettings alert);

}  // namespace tarvelin
