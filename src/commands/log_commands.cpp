// log_query, log_clear and log_export.
#include <algorithm>
#include <cstdint>
#include <optional>
#include <string>

#include "clock/local_zone.hpp"
#include "commands/handlers.hpp"
#include "commands/log_export.hpp"
#include "store/store.hpp"

namespace tarvelin {

namespace {

constexpr std::uint32_t kDefaultPage = 100;
constexpr std::uint32_t kLargestPage = 1000;
constexpr std::uint32_t kExportRows = 10000;
constexpr std::size_t kRowBytes = 256;  // a record with a short detail in the page's form

}  // namespace

CommandResult log_query(const CommandEnv& env, const Args& args) {
    auto state = args.app_state(env);
    if (!state) return Error{state.error()};
    auto task_id = args.optional_text("taskId");
    if (!task_id) return Error{task_id.error()};
    auto limit = args.optional_u32("limit");
    if (!limit) return Error{limit.error()};
    auto offset = args.optional_u32("offset");
    if (!offset) return Error{offset.error()};

    // Each row written from the statement's columns straight into the reply text, which rarely
    // has to grow.
    const std::uint32_t rows = std::min(limit->value_or(kDefaultPage), kLargestPage);
    std::string out = "[";
    // Room for the whole page at once: the default 100 rows reserve 25,600 bytes, and a limit of
    // 5000 is cut to 1000 rows, reserving 256,000.
    out.reserve(std::size_t{rows} * kRowBytes);
    // An offset left out starts at the first record; each row is appended as the statement yields
    // it.
    auto read = db_for_each_log(*(*state)->db, *task_id, rows, offset->value_or(0),
                                [&out](const LogRowView& row) { append_log_row(out, row); });
    // A failed read drops the text built so far and answers only the error.
    if (!read) return Error{read.error()};
    out += ']';
    return JsonAnswer::written(std::move(out));
}

CommandResult log_clear(const CommandEnv& env, const Args& args) {
    auto state = args.app_state(env);
    if (!state) return Error{state.error()};
    auto task_id = args.optional_text("taskId");
    if (!task_id) return Error{task_id.error()};
    auto deleted = db_clear_logs(*(*state)->db, *task_id);
    if (!deleted) return Error{deleted.error()};
    return answer(*deleted);
}

CommandResult log_export(const CommandEnv& env, const Args& args) {
    auto state = args.app_state(env);
    if (!state) return Error{state.error()};
    auto task_id = args.optional_text("taskId");
    if (!task_id) return Error{task_id.error()};
    auto path = args.path("path");
    if (!path) return Error{path.error()};
    auto format = args.text("format");
    if (!format) return Error{format.error()};

    // At most kExportRows records, from the first, are exported; any beyond 10,000 are left out of
    // the file.
    auto rows = query_logs(*(*state)->db, *task_id, kExportRows, 0);
    if (!rows) return Error{rows.error()};
    // Any format other than "csv" is written as JSON.
    const std::string content = *format == "csv" ? logs_csv(*rows, local_zone()) : logs_json(*rows);
    // The file is opened only after the query succeeded and the whole content is built, so a
    // failed query leaves it untouched.
    if (auto written = write_file(*path, content); !written) return Error{written.error()};
    // The answer is the number of records written.
    return answer(rows->size());
}

}  // namespace tarvelin
