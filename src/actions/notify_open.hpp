#pragma once
// The executors that reach the shell's services: desktop notifications and the opener.
#include <memory>
#include <string>

#include <asio/awaitable.hpp>
#include "runtime/blocking_pool.hpp"

#include "model/action_outcome.hpp"
#include "shell/app_handle.hpp"

namespace tarvelin {

asio::awaitable<ActionOutcome> action_notify(BlockingPool& blocking, std::shared_ptr<AppHandle> app,
                                             std::string title, std::string message);

// A web address (http:// or https://, lower case) goes to the opener as it is; a folder is shown
// in the file manager; any other existing entry is opened with its default program.
asio::awaitable<ActionOutcome> action_open(BlockingPool& blocking, std::shared_ptr<AppHandle> app,
                                           std::string target);

}  // namespace tarvelin
