#pragma once
// One run record as the record queries hand it out, and its JSON form for the page.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tarvelin {

// One run record: LogRow holds its texts, LogRowView's lie elsewhere (in a statement's row, or in
// a LogRow) and are valid as long as that place.
template <class Text>
struct LogRecord {
    std::int64_t id = 0;
    Text taskId;
    Text taskName;
    std::int64_t startedAt = 0;
    std::optional<std::int64_t> finishedAt;
    std::optional<std::int64_t> durationMs;
    Text result;
    Text detail;
    std::uint32_t retryCount = 0;
    bool operator==(const LogRecord&) const = default;

    // The same record with texts of the other kind.
    template <class Other>
    explicit operator LogRecord<Other>() const {
        return {id, Other(taskId), Other(taskName), startedAt, finishedAt, durationMs, Other(result), Other(detail),
                retryCount};
    }
};

using LogRow = LogRecord<std::string>;
using LogRowView = LogRecord<std::string_view>;

// The records as one JSON array of objects with the nine keys in table order, absent times null:
// compact, or indented two blanks a level; the text a dump of the same values gives. The store
// reads well-formed UTF-8 only, so strings are written as they are.
std::string log_rows_json(const std::vector<LogRow>& rows, bool indented);
// One record added to a compact array begun in `out` with "[", as log_rows_json writes it; the
// caller closes the array.
void append_log_row(std::string& out, const LogRowView& row);

}  // namespace tarvelin
