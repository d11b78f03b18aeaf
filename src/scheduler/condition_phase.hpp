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

#include "actions/execute_action.hpp"
#include "state/app_state.hpp"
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

// The enabled condition tasks as last read. While the tasks' version stays the same they are not
// read again, and a stored text read again unchanged is not parsed again: a phase then costs one
// look at the version. Owned by the scheduler loop; used by one phase at a time.
class ConditionTasks {
public:
    // The enabled scheduled tasks whose trigger is a condition, in the order the store reads
    // them. A failed read, or the first text that does not read, fails the whole call with its
    // error, as reading them all would.
    Result<std::vector<Task>> look(Store& db);

    // The tasks of these texts whose trigger is a condition, in the order of the texts; the
    // parsed form of a text seen in the last call is kept.
    Result<std::vector<Task>> read(std::vector<std::string> texts);

private:
    struct Parsed {
        std::optional<Task> task;  // none when the trigger is not a condition
        std::uint64_t seen = 0;    // the last call that met the text
    };
    std::unordered_map<std::string, Parsed> parsed_;
    std::uint64_t calls_ = 0;
    std::optional<TasksVersion> version_;
    std::vector<Task> tasks_;
};

// Evaluates every enabled condition task in turn, awaiting each firing run; the store's work and
// the evaluations run on the blocking pool. The phase's process conditions share one process
// snapshot, taken when the first of them is evaluated. `read` is what `known` answered when the caller has
// looked already; otherwise the phase looks itself. Errors of the store or of a stored task text
// end the phase with a warn line.
asio::awaitable<void> condition_phase(AppState state, ActionEnv env, std::shared_ptr<ConditionTasks> known,
                                      std::int64_t now, std::optional<Result<std::vector<Task>>> read);

}  // namespace tarvelin
