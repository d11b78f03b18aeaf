#pragma once
// The power executor: an optional delay on a timer, then the system's power call.
#include <memory>
#include <string>
#include <string_view>

#include <asio/awaitable.hpp>
#include "runtime/blocking_pool.hpp"

#include "model/action_outcome.hpp"
#include "model/action.hpp"
#include "platform/power_calls.hpp"

namespace tarvelin {

// "关机", "重启", "注销" or "休眠".
std::string_view power_name(PowerOp op);

// The blocking part: privilege, then the call with the flags of `op`.
ActionOutcome power_execute(PowerCalls& calls, PowerOp op, bool force);

asio::awaitable<ActionOutcome> action_power(BlockingPool& blocking, std::shared_ptr<PowerCalls> calls,
                                            std::string task_name, Action::Power power);

}  // namespace tarvelin
