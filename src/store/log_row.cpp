#include "store/log_row.hpp"

#include <string_view>

#include "model/json_writer.hpp"

namespace tarvelin {
namespace {

// Writes the members of one record, in the compact form or as an element of an indented array.
class RecordWriter {
public:
    RecordWriter(std::string& out, bool indented) : out_(out), indented_(indented) {}

    void key(std::string_view name) {
        if (out_.back() != '{') out_ += ',';
        out_ += indented_ ? "\n    \"" : "\"";
        out_ += name;
        out_ += indented_ ? "\": " : "\":";
    }
    void optional_int(const std::optional<std::int64_t>& value) {
        if (value)
            json::append_int(out_, *value);
        else
            out_ += "null";
    }

    void record(const LogRow& row) {
        out_ += '{';
        key("id");
        json::append_int(out_, row.id);
        key("taskId");
        json::append_string(out_, row.taskId);
        key("taskName");
        json::append_string(out_, row.taskName);
        key("startedAt");
        json::append_int(out_, row.startedAt);
        key("finishedAt");
        optional_int(row.finishedAt);
        key("durationMs");
        optional_int(row.durationMs);
        key("result");
        json::append_string(out_, row.result);
        key("detail");
        json::append_string(out_, row.detail);
        key("retryCount");
        json::append_uint(out_, row.retryCount);
        out_ += indented_ ? "\n  }" : "}";
    }

private:
    std::string& out_;
    bool indented_;
};

}  // namespace

std::string log_rows_json(const std::vector<LogRow>& rows, bool indented) {
    if (rows.empty()) return "[]";
    std::string out = "[";
    out.reserve(rows.size() * (indented ? 320 : 240));
    RecordWriter writer(out, indented);
    for (const auto& row : rows) {
        if (out.size() > 1) out += ',';
        if (indented) out += "\n  ";
        writer.record(row);
    }
    out += indented ? "\n]" : "]";
    return out;
}

}  // namespace tarvelin
