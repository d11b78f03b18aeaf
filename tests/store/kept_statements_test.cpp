#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "store/sqlite.hpp"
#include "store_fixture.hpp"

namespace tarvelin {
namespace {

std::vector<std::int64_t> ids_of(const std::vector<LogRow>& rows) {
    std::vector<std::int64_t> ids;
    for (const auto& row : rows) ids.push_back(row.id);
    return ids;
}

using StoreReads = StoreTest;

// A page of records that fails on a damaged row leaves its statement mid-read: the next pages
// must still see what other connections wrote since, and start from their first row.
TEST_F(StoreReads, AReadThatStoppedMidwayLeavesNoOldViewBehind) {
    ASSERT_TRUE(db_insert_log(*db, "a", "A", 10, "success", "", 0, 11));
    ASSERT_TRUE(db_insert_log(*db, "a", "A", 20, "success", "", 0, 21));
    exec_sql("INSERT INTO logs (task_id, task_name, started_at, result, detail) "
             "VALUES ('a', 'A', 15, 'fail', CAST(X'FF' AS TEXT))");

    for (int round = 0; round < 2; ++round) {
        EXPECT_FALSE(query_logs(*db, std::nullopt, 10, 0)) << "the damaged row fails the page";
        EXPECT_FALSE(query_logs(*db, std::string("a"), 10, 0));
    }
    exec_sql("DELETE FROM logs WHERE id = 3");
    exec_sql("INSERT INTO logs (task_id, task_name, started_at, result, detail) VALUES ('a', 'A', 30, 'success', '')");

    for (const auto& task : {std::optional<std::string>{}, std::optional<std::string>{"a"}}) {
        auto rows = query_logs(*db, task, 10, 0);
        ASSERT_TRUE(rows) << rows.error();
        EXPECT_EQ(ids_of(*rows), (std::vector<std::int64_t>{4, 2, 1}));
    }
}

// The same text run inside its own row loop gets a statement of its own: neither loop is reset
// or moved on by the other, and both see their parameters.
TEST(KeptStatements, TheSameTextRunInsideItselfDoesNotDisturbIt) {
    testing::TempDir dir;
    auto conn = sql::Connection::open(dir / "t.db");
    ASSERT_TRUE(conn) << conn.error();
    ASSERT_TRUE(conn->execute_batch("CREATE TABLE t (x INTEGER); INSERT INTO t VALUES (1), (2), (3), (4);"));
    constexpr std::string_view kAbove = "SELECT x FROM t WHERE x > ?1 ORDER BY x";

    auto rows_above = [&](std::int64_t floor, auto&& each) {
        auto stmt = conn->prepare_kept(kAbove);
        ASSERT_TRUE(stmt) << stmt.error();
        ASSERT_TRUE(stmt->bind(1, floor));
        for (auto more = stmt->step(); more && *more; more = stmt->step()) each(*stmt->int64(0));
    };
    for (int round = 0; round < 2; ++round) {
        std::vector<std::int64_t> outer;
        std::vector<std::int64_t> inner;
        rows_above(1, [&](std::int64_t x) {
            outer.push_back(x);
            rows_above(x, [&](std::int64_t y) { inner.push_back(y); });
        });
        EXPECT_EQ(outer, (std::vector<std::int64_t>{2, 3, 4}));
        EXPECT_EQ(inner, (std::vector<std::int64_t>{3, 4, 4}));
    }
}

}  // namespace
}  // namespace tarvelin
