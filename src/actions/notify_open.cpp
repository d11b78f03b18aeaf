/*
 * Runs notifications and the opener as jobs on the blocking pool and turns each result into an
 * outcome text with a success flag.
 */
#include "actions/notify_open.hpp"

#include <filesystem>
#include <system_error>
#include <utility>

#include "runtime/blocking.hpp"
#include "util/text.hpp"

namespace tarvelin {
namespace {

ActionOutcome open_target(AppHandle& app, const std::string& target) {
    // The trimmed target is both what is opened and what the reply text shows.
    const std::string t(trim_unicode_ws(target));
    if (t.empty()) return {"打开目标为空", false};
    Status opened;
    if (t.starts_with("http://") || t.starts_with("https://")) {
        opened = app.open(t);
    } else {
        std::error_code ec;
        // The error_code form does not throw, and a status that could not be read counts as not
        // existing.
        const auto entry = std::filesystem::status(t, ec);
        if (!std::filesystem::exists(entry)) return {"目标不存在：" + t, false};
        if (std::filesystem::is_directory(entry)) {
            auto folder = std::filesystem::absolute(t, ec);
            // A folder named with a trailing separator has no filename; parent_path strips that
            // separator, so "/home/u/docs/" becomes "/home/u/docs".
            if (!folder.has_filename()) folder = folder.parent_path();
            opened = app.reveal(folder);
        } else {
            opened = app.open(t);
        }
    }
    if (!opened) return {"打开失败：" + opened.error(), false};
    return {"已打开：" + t, true};
}

}  // namespace

asio::awaitable<ActionOutcome> action_notify(BlockingPool& blocking, std::shared_ptr<AppHandle> app,
                                             std::string title, std::string message) {
    // The job copies the title and message and shares the app handle, so it owns everything it
    // reads while it runs on the pool.
    auto job = [app, title, message]() -> ActionOutcome {
        auto shown = app->notify(title, message);
        if (!shown) return {"通知发送失败：" + shown.error(), false};
        return {"通知已发送：" + title, true};
    };
    auto outcome = co_await run_blocking(blocking, std::move(job));
    // When the pool hands back no result, the outcome is the shared lost-job text and counts as a
    // failure.
    co_return outcome.value_or(ActionOutcome{kLostJobText, false});
}

asio::awaitable<ActionOutcome> action_open(BlockingPool& blocking, std::shared_ptr<AppHandle> app,
                                           std::string target) {
    auto job = [app, target] { return open_target(*app, target); };
    auto outcome = co_await run_blocking(blocking, std::move(job));
    co_return outcome.value_or(ActionOutcome{kLostJobText, false});
}

}  // namespace tarvelin
