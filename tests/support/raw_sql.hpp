#pragma once
// A second connection to a store's database file, for what tests and benchmarks do outside the
// store's own operations: filling tables fast, planting rows the program would never write, and
// reading columns back. It sees the store's committed rows, and the store sees its writes.
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "store/sqlite.hpp"

namespace tarvelin::testing {

class RawSql {
public:
    // The "tarvelin.db" of a data folder whose store is open already.
    explicit RawSql(const std::filesystem::path& data_dir) : conn_(open(data_dir / "tarvelin.db")) {}

    // Runs every statement of the text; the engine's message on failure.
    Status exec(const std::string& statements) { return conn_.execute_batch(statements.c_str()); }

    // One column (the first unless told) of every row, as text; integers in decimal and NULL as
    // "NULL".
    std::vector<std::string> texts(const std::string& query, int column = 0) {
        std::vector<std::string> out;
        auto stmt = conn_.prepare(query);
        if (!stmt) return {"error: " + stmt.error()};
        for (;;) {
            auto more = stmt->step();
            if (!more) return {"error: " + more.error()};
            if (!*more) return out;
            if (auto text = stmt->optional_text(column)) {
                out.push_back(text->value_or("NULL"));
            } else if (auto number = stmt->optional_int64(column)) {
                out.push_back(*number ? std::to_string(**number) : "NULL");
            } else {
                out.push_back("error: " + number.error());
            }
        }
    }

    // The first column of the first row as a number; none when it is not one.
    std::optional<std::int64_t> number(const std::string& query) {
        const auto rows = texts(query);
        if (rows.empty()) return std::nullopt;
        char* end = nullptr;
        const long long value = std::strtoll(rows[0].c_str(), &end, 10);
        if (rows[0].empty() || *end != '\0') return std::nullopt;
        return value;
    }

private:
    static sql::Connection open(const std::filesystem::path& file) {
        auto conn = sql::Connection::open(file);
        if (!conn) std::abort();
        if (!conn->set_busy_timeout(5000)) std::abort();
        return std::move(*conn);
    }

    sql::Connection conn_;
};

}  // namespace tarvelin::testing
