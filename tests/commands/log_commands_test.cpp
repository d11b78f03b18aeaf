/*
 * Tests the log commands against the real store: log_query paging, log_clear counts, and
 * log_export writing CSV or JSON files. It also tests the pure formatters logs_csv and logs_json
 * on fixed rows. Rows are inserted with raw SQL in the fixture's folder, so counts and edge values
 * such as invalid UTF-8 text can be set directly.
 */
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "clock/format_ts.hpp"
#include "clock/local_zone.hpp"
#include "command_fixture.hpp"
#include "commands/log_export.hpp"
#include "support/raw_sql.hpp"

namespace tarvelin::testing {
namespace {

using nlohmann::json;

class LogCommands : public CommandTest {
protected:
    void exec(const std::string& sql) { ASSERT_TRUE(RawSql(dir.path()).exec(sql).ok()); }
    // `count` records of task `task`, started at 1..count.
    void add_logs(const std::string& task, int count) {
        // The recursive CTE yields i = 1..count, so started_at runs 1..count and the newest-first
        // order puts count first.
        exec("WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < " + std::to_string(count) +
             ") INSERT INTO logs (task_id, task_name, started_at, finished_at, duration_ms, result, detail, "
             "retry_count) SELECT '" + task + "', 'n', i, i, 0, 'success', '', 0 FROM n;");
    }
    std::string read(const std::filesystem::path& path) {
        std::ifstream in(path, std::ios::binary);
        std::stringstream text;
        text << in.rdbuf();
        return text.str();
    }
};

// Row 2 is the newer one and comes first. Row 1 leaves finished_at and duration_ms empty to test
// blank cells and nulls.
const std::vector<LogRow> kRows = {
    {2, "t1", "备份,日报", 1700000060, 1700000061, 1500, "fail", "say \"hi\"\nagain\r", 1},
    {1, "t2", "plain", 1700000000, std::nullopt, std::nullopt, "skipped", "", 0},
};

TEST(LogExportFiles, CsvBlanksCommasAndFlattensTheDetail) {
    const auto* zone = find_zone("Asia/Shanghai");
    ASSERT_NE(zone, nullptr);
    // In Asia/Shanghai, 1700000060 reads as 06:14:20. Commas in the task name become spaces. In
    // the detail, double quotes become single quotes and the line feed becomes " | ", while the
    // trailing \r stays. The detail is quoted even when empty, and a missing duration is an empty
    // cell.
    EXPECT_EQ(logs_csv(kRows, *zone),
              "时间,任务,结果,耗时(ms),重试,详情\n"
              "2023-11-15 06:14:20,备份 日报,fail,1500,1,\"say 'hi' | again\r\"\n"
              "2023-11-15 06:13:20,plain,skipped,,0,\"\"\n");
    EXPECT_EQ(logs_csv({}, *zone), "时间,任务,结果,耗时(ms),重试,详情\n");
}

TEST(LogExportFiles, JsonIsIndentedWithoutAFinalLineFeed) {
    EXPECT_EQ(logs_json({}), "[]");
    EXPECT_EQ(logs_json({kRows[1]}),
              "[\n  {\n    \"id\": 1,\n    \"taskId\": \"t2\",\n    \"taskName\": \"plain\",\n"
              "    \"startedAt\": 1700000000,\n    \"finishedAt\": null,\n    \"durationMs\": null,\n"
              "    \"result\": \"skipped\",\n    \"detail\": \"\",\n    \"retryCount\": 0\n  }\n]");
}

// There are 1002 rows. The default page holds 100, a limit above 1000 gives 1000, and null
// arguments act as omitted. Offset 2 within task a skips 1001 and 1000, so the page starts at 999.
// An empty taskId matches only the row whose task id is empty.
TEST_F(LogCommands, QueryPagesNewestFirstWithinTheLimits) {
    add_logs("a", 1001);
    add_logs("", 1);
    const auto page = ok("log_query");
    ASSERT_EQ(page.size(), 100u);
    EXPECT_EQ(page[0]["startedAt"], 1001);
    EXPECT_EQ(page, ok("log_query", {{"taskId", nullptr}, {"limit", nullptr}, {"offset", nullptr}}));
    EXPECT_EQ(ok("log_query", {{"limit", 5000}}).size(), 1000u);
    EXPECT_EQ(ok("log_query", {{"limit", 0}}), json::array());
    EXPECT_EQ(ok("log_query", {{"offset", 5000}}), json::array());
    const auto second = ok("log_query", {{"taskId", "a"}, {"limit", 2}, {"offset", 2}});
    ASSERT_EQ(second.size(), 2u);
    EXPECT_EQ(second[0]["startedAt"], 999);
    EXPECT_EQ(ok("log_query", {{"taskId", ""}}).size(), 1u);
    EXPECT_EQ(ok("log_query", {{"taskId", "b"}}), json::array());
}

// The page is written while its rows are read: a row that cannot be read fails the whole answer,
// whatever was written before it.
TEST_F(LogCommands, AnUnreadableRowFailsTheWholePage) {
    add_logs("a", 3);
    // The cast stores text that is not valid UTF-8 as the oldest row (started_at 0). A limit of 3
    // stops before it, while the default page reaches it and the whole answer fails.
    exec("INSERT INTO logs (task_id, task_name, started_at, result) VALUES ('a', CAST(x'ff41' AS TEXT), 0, 'fail')");
    EXPECT_EQ(ok("log_query", {{"limit", 3}}).size(), 3u);
    EXPECT_EQ(error("log_query"),
              "Conversion error from type Text at index: 2, invalid utf-8 sequence of 1 bytes from index 0");
}

// log_clear answers the deleted count. An empty taskId matches none of these rows, while null
// clears all that remain.
TEST_F(LogCommands, ClearAnswersTheNumberOfDeletedRows) {
    EXPECT_EQ(ok("log_clear"), 0);
    add_logs("a", 3);
    add_logs("b", 2);
    EXPECT_EQ(ok("log_clear", {{"taskId", "a"}}), 3);
    EXPECT_EQ(ok("log_clear", {{"taskId", ""}}), 0);
    EXPECT_EQ(ok("log_query", {{"taskId", "b"}}).size(), 2u);
    EXPECT_EQ(ok("log_clear", {{"taskId", nullptr}}), 2);
    EXPECT_EQ(ok("log_query"), json::array());
}

// Only the exact lower-case "csv" writes CSV. "CSV" gives JSON even though the file name ends in
// .CSV.
TEST_F(LogCommands, ExportWritesCsvOnlyForExactlyCsv) {
    exec("INSERT INTO logs (task_id, task_name, started_at, finished_at, duration_ms, result, detail, retry_count) "
         "VALUES ('t2', 'plain', 1700000000, NULL, NULL, 'skipped', '', 0);");
    const auto csv = dir / "out.csv";
    EXPECT_EQ(ok("log_export", {{"path", csv.string()}, {"format", "csv"}}), 1);
    EXPECT_EQ(read(csv), "时间,任务,结果,耗时(ms),重试,详情\n" + format_ts(1700000000) + ",plain,skipped,,0,\"\"\n");

    const auto json_file = dir / "out.CSV";
    EXPECT_EQ(ok("log_export", {{"taskId", "t2"}, {"path", json_file.string()}, {"format", "CSV"}}), 1);
    EXPECT_EQ(read(json_file), logs_json({LogRow{1, "t2", "plain", 1700000000, {}, {}, "skipped", "", 0}}));

    // An existing file is truncated.
    EXPECT_EQ(ok("log_export", {{"taskId", "none"}, {"path", json_file.string()}, {"format", "json"}}), 0);
    EXPECT_EQ(read(json_file), "[]");
}

// With 10001 rows and a cap of 10000, the oldest (started_at 1) is left out, so the file runs from
// 10001 down to 2.
TEST_F(LogCommands, ExportHoldsTheTenThousandNewest) {
    add_logs("a", 10001);
    const auto file = dir / "all.json";
    EXPECT_EQ(ok("log_export", {{"path", file.string()}, {"format", "json"}}), 10000);
    const auto written = json::parse(read(file));
    ASSERT_EQ(written.size(), 10000u);
    EXPECT_EQ(written.front()["startedAt"], 10001);
    EXPECT_EQ(written.back()["startedAt"], 2);
}

// Opening fails on the missing parent folder, the system's error text is passed through, and no
// folder is created for it.
TEST_F(LogCommands, ExportIntoAMissingFolderAnswersTheSystemsText) {
    const auto file = dir / "missing" / "out.csv";
    EXPECT_EQ(error("log_export", {{"path", file.string()}, {"format", "csv"}}),
              "No such file or directory (os error 2)");
    EXPECT_FALSE(std::filesystem::exists(dir / "missing"));
}

}  // namespace
}  // namespace tarvelin::testing
