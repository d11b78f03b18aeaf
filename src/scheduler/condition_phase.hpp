#pragma once
// The condition phase of a scheduler tick: every condition trigger is evaluated, the stretch of
// met evaluations is remembered in table cond_state, and the task fires once its condition has
// held long enough and its cool-down is over.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include <asio/awaitable.hpp>

#include "actions/dispatch.hpp"
#include "base/app_state.hpp"
#include "model/task.hpp"
#include "util/result.hpp"

namespace tarvelin {

// One evaluation of a condition: whether it is met and, for a file watched for changes, the
// file's current signature (none otherwise, and none when the file cannot be read).
struct CondCheck {
    bool met = false;
    std::optional<std::string> sig;
};

// What an evaluation does to the remembered state.
struct CondStep {
    std::optional<CondState> write;  // the row to store, when it changes
    bool started = false;            // a stretch of met evaluations begins
    bool fire = false;               // the task runs
};

// The step for an evaluation at `now` of a task whose state is `stored`. A file watched for
// changes keeps its signature from before the change until the firing, so one change fires
// once the condition has held `duration_sec`.
CondStep next_cond_step(const CondState& stored, const CondCheck& check, std::int64_t now, std::uint32_t duration_sec,
                        bool watches_changes);

// The condition tasks as last read, by their stored text, so that a text read again unchanged is
// not parsed again. Owned by the scheduler loop; used by one phase at a time.
class ConditionTasks {
public:
    // The tasks of the texts whose trigger is a condition, in the order of the texts. The first
    // text that does not read fails the whole call with its error, as reading them all would.
    Result<std::vector<Task>> read(std::vector<std::string> texts);

private:
    // None for a text whose trigger is not a condition.
    using Parsed = std::unordered_map<std::string, std::optional<Task>>;
    Parsed parsed_;
};

// Evaluates every enabled condition task in turn, awaiting each firing run; the store's work and
// the evaluations run on the blocking pool. Errors of the store or of a stored task text end
// the phase with a warn line.
asio::awaitable<void> condition_phase(AppState state, ActionEnv env, std::shared_ptr<ConditionTasks> known,
                                      std::int64_t now);

}  // namespace tarvelin
