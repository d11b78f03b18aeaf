/*
 * Writes run records as JSON text by hand, without building a JSON value. Each RecordForm holds
 * the literal key-and-separator text that stands before each of the nine values, plus the closing
 * text. append_record writes those pieces and the values alternately, in field order.
 * log_rows_json wraps the records in an array, compact or indented, and append_log_row adds one
 * compact record to an array the caller builds.
 */
#include "store/log_row.hpp"

#include <string_view>

#include "model/json_writer.hpp"

namespace tarvelin {
namespace {

// What stands before each of the nine values, and after the last, in one form of the record.
struct RecordForm {
    // before[i] precedes the i-th field, from id to retryCount, the order append_record writes
    // them in.
    std::string_view before[9];
    std::string_view close;
};

// No blanks: {"id":1,"taskId":"a",...,"retryCount":0}.
constexpr RecordForm kCompact{{R"({"id":)", R"(,"taskId":)", R"(,"taskName":)", R"(,"startedAt":)",
                               R"(,"finishedAt":)", R"(,"durationMs":)", R"(,"result":)", R"(,"detail":)",
                               R"(,"retryCount":)"},
                              "}"};
// Keys sit four blanks in and the closing brace two, because each record is one level inside the
// array.
constexpr RecordForm kIndented{{"{\n    \"id\": ", ",\n    \"taskId\": ", ",\n    \"taskName\": ",
                                ",\n    \"startedAt\": ", ",\n    \"finishedAt\": ", ",\n    \"durationMs\": ",
                                ",\n    \"result\": ", ",\n    \"detail\": ", ",\n    \"retryCount\": "},
                               "\n  }"};

// An absent finishedAt or durationMs is written as null, never as 0.
void append_optional_int(std::string& out, const std::optional<std::int64_t>& value) {
    if (value)
        json::append_int(out, *value);
    else
        out += "null";
}

// Each key is written with its separator in one piece.
void append_record(std::string& out, const LogRowView& row, const RecordForm& form) {
    out += form.before[0];
    json::append_int(out, row.id);
    out += form.before[1];
    json::append_string(out, row.taskId);
    out += form.before[2];
    json::append_string(out, row.taskName);
    out += form.before[3];
    json::append_int(out, row.startedAt);
    out += form.before[4];
    append_optional_int(out, row.finishedAt);
    out += form.before[5];
    append_optional_int(out, row.durationMs);
    out += form.before[6];
    json::append_string(out, row.result);
    out += form.before[7];
    json::append_string(out, row.detail);
    out += form.before[8];
    json::append_uint(out, row.retryCount);
    out += form.close;
}

}  // namespace

std::string log_rows_json(const std::vector<LogRow>& rows, bool indented) {
    // An empty list gives "[]" in both forms, rather than an indented "[\n]".
    if (rows.empty()) return "[]";
    std::string out = "[";
    // A capacity guess per record; longer texts only cost a regrowth.
    out.reserve(rows.size() * (indented ? 320 : 240));
    for (const auto& row : rows) {
        // out is just "[" before the first record, so the comma goes before each later one.
        if (out.size() > 1) out += ',';
        if (indented) out += "\n  ";
        append_record(out, LogRowView(row), indented ? kIndented : kCompact);
    }
    // In indented form the closing bracket goes on its own line with no indent.
    out += indented ? "\n]" : "]";
    return out;
}

void append_log_row(std::string& out, const LogRowView& row) {
    // A trailing "[" means no record has been written yet, so no comma is needed.
    if (out.back() != '[') out += ',';
    append_record(out, row, kCompact);
}

}  // namespace tarvelin
