#pragma once
// A store in a fresh temporary data folder on a clock the test moves, sample tasks, and a second
// connection to the same file for what the store's operations do not do.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "store/store.hpp"
#include "support/manual_clock.hpp"
#include "support/raw_sql.hpp"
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

class StoreTest : public ::testing::Test {
protected:
    void SetUp() override {
        auto opened = open_store(folder, clock);
        ASSERT_TRUE(opened) << opened.error();
        db = *opened;
        raw = std::make_unique<testing::RawSql>(folder);
    }

    // The first column of every row of a query, as text (NULL as "NULL").
    std::vector<std::string> column_texts(const std::string& query) { return raw->texts(query); }
    void exec_sql(const std::string& statements) {
        auto status = raw->exec(statements);
        ASSERT_TRUE(status) << status.error();
    }

    testing::TempDir dir;
    std::filesystem::path folder = dir / "data" / "nested";
    std::shared_ptr<testing::ManualClock> clock = std::make_shared<testing::ManualClock>();
    StoreHandle db;
    std::unique_ptr<testing::RawSql> raw;
};

}  // namespace tarvelin
