#include "app/program_end.hpp"

#include <fstream>
#include <iterator>

#include <gtest/gtest.h>

#include "support/raw_sql.hpp"
#include "support/temp_dir.hpp"

namespace tarvelin {
namespace {

namespace fs = std::filesystem;

std::string logs_in(const fs::path& data) {
    std::string all;
    for (const auto& file : fs::directory_iterator(data / "logs")) {
        std::ifstream in(file.path());
        all.append(std::istreambuf_iterator<char>(in), {});
    }
    return all;
}

// The process goes right after the end: the run records still kept get their last try, as far as
// there is room, and the line saying how many could not be kept is in the file by then.
TEST(ProgramEnd, KeptRecordsGetALastTryAndTheLineIsInTheFile) {
    end_program(nullptr);  // a start that ended before its state was built

    testing::TempDir dir;
    auto db = open_store(dir.path());
    ASSERT_TRUE(db) << db.error();
    auto log = init_logging(dir.path());
    ASSERT_TRUE(log) << log.error();
    const auto state = std::make_shared<AppState>(AppState{*db, nullptr, std::make_shared<const LogSink>(std::move(*log))});
    testing::RawSql raw(dir.path());
    const std::string refuse = " BEGIN SELECT RAISE(ABORT, 'database or disk is full'); END";
    ASSERT_TRUE(raw.exec("CREATE TRIGGER full BEFORE INSERT ON logs" + refuse));
    for (std::int64_t at = 1; at <= 3; ++at) ASSERT_FALSE(db_insert_log(**db, "a", "A", at, "fail", "", 0, at));
    ASSERT_TRUE(raw.exec("DROP TRIGGER full; CREATE TRIGGER full BEFORE INSERT ON logs WHEN "
                         "(SELECT count(*) FROM logs) >= 1" + refuse));

    end_program(state);

    EXPECT_EQ(raw.texts("SELECT started_at FROM logs"), std::vector<std::string>{"1"});
    const auto logged = logs_in(dir.path());
    EXPECT_TRUE(logged.ends_with(" WARN tarvelin_lib::scheduler: 程序结束，2 条运行记录未能保存：database or disk is full\n"))
        << logged;
}

}  // namespace
}  // namespace tarvelin
