#pragma once
// A store in a fresh temporary data folder, sample tasks and raw SQL access for inspection.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "store/store.hpp"
#include "support/temp_dir.hpp"

namespace tarvelin {

inline Task sample_task(const std::string& id, std::int64_t created_at) {
    return Task{id, "任务 " + id, true, Trigger{Trigger::Interval{60}}, Action{Action::Notify{"title", "message"}},
                0, 30, 0, false, {}, OnFailure::Skip, std::nullopt, std::nullopt, std::nullopt, std::nullopt,
                created_at, created_at};
}

inline WatchdogSpec sample_watchdog() {
    return WatchdogSpec{"p.exe", "C:\\p.exe", "", "", 5, 30, std::nullopt, 0, std::nullopt};
}

// The first column of every row of a query, as text (NULL as "NULL").
inline std::vector<std::string> column_texts(Store& db, const std::string& query) {
    return db.with_connection([&](sql::Connection& conn) {
        std::vector<std::string> out;
        auto stmt = conn.prepare(query);
        EXPECT_TRUE(stmt) << stmt.error();
        if (!stmt) return out;
        for (;;) {
            auto more = stmt->step();
            EXPECT_TRUE(more) << more.error();
            if (!more || !*more) break;
            auto text = stmt->optional_text(0);
            if (!text) {
                auto number = stmt->optional_int64(0);
                out.push_back(*number ? std::to_string(**number) : "NULL");
            } else {
                out.push_back(text->value_or("NULL"));
            }
        }
        return out;
    });
}

inline void exec_sql(Store& db, const char* statements) {
    auto status = db.with_connection([&](sql::Connection& conn) { return conn.execute_batch(statements); });
    ASSERT_TRUE(status) << status.error();
}

class StoreTest : public ::testing::Test {
protected:
    void SetUp() override {
        auto opened = open_store(dir / "data" / "nested");
        ASSERT_TRUE(opened) << opened.error();
        db = *opened;
    }
    testing::TempDir dir;
    StoreHandle db;
};

}  // namespace tarvelin
