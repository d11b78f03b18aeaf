#pragma once
// Reading every row of a prepared statement that the scheduler runs directly against the schema.
#include <utility>
#include <vector>

#include "store/sqlite.hpp"
#include "util/result.hpp"

namespace tarvelin {

// Steps through the statement, turning each row into a value; the first error ends the read.
template <class Row, class ReadRow>
Result<std::vector<Row>> read_rows(sql::Statement& stmt, ReadRow read_row) {
    std::vector<Row> rows;
    for (;;) {
        auto more = stmt.step();
        if (!more) return fail(more.error());
        if (!*more) return rows;
        Result<Row> row = read_row(stmt);
        if (!row) return fail(row.error());
        rows.push_back(std::move(*row));
    }
}

}  // namespace tarvelin
