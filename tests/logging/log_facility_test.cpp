/*
 * Tests the file logger, which writes each line to a file named by its UTC day and switches files
 * when a line's time crosses midnight. A hand-moved clock fixes every timestamp, so whole file
 * contents can be compared byte for byte. The tests cover several failure paths: a next-day file
 * that cannot be opened, a device that is full, and a write cut off by a file size limit. In each
 * case lost lines are reported once on standard error and counted in a warning once writing works
 * again. Other tests cover level filtering, whole lines from many threads, the bounded queue, and
 * installing one global sink at a time.
 */
#include <gtest/gtest.h>
#include <sys/resource.h>

#include <csignal>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <thread>

#include "logging/log_facility.hpp"
#include "logging/logging.hpp"
#include "support/temp_dir.hpp"

namespace tarvelin {
namespace {

using namespace std::chrono;
using testing::TempDir;

// 2025-03-01T23:59:00Z and two minutes later, across UTC midnight.
constexpr std::int64_t kBeforeMidnight = 1740873540;
// The 120 seconds carry the timestamp past midnight, so the next line's file name moves on by one
// day.
constexpr std::int64_t kAfterMidnight = kBeforeMidnight + 120;

std::string read_file(const std::filesystem::path& path) {
    // Binary mode, so the expected strings compare exactly, newlines included.
    std::ifstream in(path, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

// A clock the test moves by hand.
struct ManualClock {
    // Atomic because the test thread stores new times while the facility may read the clock from
    // whichever thread calls log.
    std::atomic<std::int64_t> seconds;
    // The lambda captures this, so the clock must outlive the facility; each test declares the
    // clock before the facility for that reason.
    LogClock fn() {
        return [this] { return LogTime{duration_cast<system_clock::duration>(std::chrono::seconds{seconds.load()})}; };
    }
};

// With no variable value, the default filter admits Info lines, as the later expectations show.
LogFilter info_filter() { return log_filter_from_env(nullptr); }

// A file already named for the current day is appended to, not truncated, and the line after
// midnight opens the next day's file.
TEST(LogFacility, RotatesAtUtcMidnightAndAppends) {
    TempDir dir;
    std::ofstream(dir / "tarvelin.log.2025-03-01") << "earlier line\n";
    ManualClock clock{kBeforeMidnight};
    auto facility = LogFacility::open(dir.path(), info_filter(), clock.fn());
    ASSERT_TRUE(facility) << facility.error();

    (*facility)->log(LogLevel::Info, "tarvelin_lib", "before");
    clock.seconds = kAfterMidnight;
    (*facility)->log(LogLevel::Warn, "tarvelin_lib::watchdog", "after");
    (*facility)->flush();

    EXPECT_EQ(read_file(dir / "tarvelin.log.2025-03-01"),
              "earlier line\n2025-03-01T23:59:00.000000Z  INFO tarvelin_lib: before\n");
    EXPECT_EQ(read_file(dir / "tarvelin.log.2025-03-02"),
              "2025-03-02T00:01:00.000000Z  WARN tarvelin_lib::watchdog: after\n");
}

TEST(LogFacility, KeepsWritingToTheOldFileWhenTheNewDayCannotBeOpened) {
    TempDir dir;
    std::filesystem::create_directory(dir / "tarvelin.log.2025-03-02");  // blocks the next file
    ManualClock clock{kBeforeMidnight};
    auto facility = LogFacility::open(dir.path(), info_filter(), clock.fn());
    ASSERT_TRUE(facility) << facility.error();

    (*facility)->log(LogLevel::Info, "tarvelin_lib", "one");
    // The facility now tries the next day's file, fails, and keeps the old one; the line still
    // carries its own new-day timestamp.
    clock.seconds = kAfterMidnight;
    (*facility)->log(LogLevel::Info, "tarvelin_lib", "two");
    (*facility)->flush();

    EXPECT_EQ(read_file(dir / "tarvelin.log.2025-03-01"),
              "2025-03-01T23:59:00.000000Z  INFO tarvelin_lib: one\n"
              "2025-03-02T00:01:00.000000Z  INFO tarvelin_lib: two\n");
}

// Three lines are lost but standard error gets one message; the first line that succeeds is
// preceded by a warning that counts all three.
TEST(LogFacility, AFullDiskIsReportedOnceAndLoggedWhenSpaceReturns) {
    TempDir dir;
    const auto file = dir / "tarvelin.log.2025-03-01";
    std::filesystem::create_symlink("/dev/full", file);  // every write: no space left
    ManualClock clock{kBeforeMidnight};
    auto facility = LogFacility::open(dir.path(), info_filter(), clock.fn());
    ASSERT_TRUE(facility) << facility.error();

    ::testing::internal::CaptureStderr();
    (*facility)->log(LogLevel::Info, "tarvelin_lib", "lost one");
    (*facility)->flush();
    (*facility)->log(LogLevel::Info, "tarvelin_lib", "lost two");
    (*facility)->log(LogLevel::Info, "tarvelin_lib", "lost three");
    (*facility)->flush();
    EXPECT_EQ(::testing::internal::GetCapturedStderr(),
              "Tarvelin: 日志写入失败：No space left on device (os error 28)；恢复之前的日志将丢失\n");

    // Once the link is gone, the next write creates an ordinary file at the same path.
    std::filesystem::remove(file);  // space again
    (*facility)->log(LogLevel::Info, "tarvelin_lib", "back");
    (*facility)->flush();
    EXPECT_EQ(read_file(file),
              "2025-03-01T23:59:00.000000Z  WARN tarvelin_lib: 此前 3 行日志未能写入：No space left on device (os error 28)\n"
              "2025-03-01T23:59:00.000000Z  INFO tarvelin_lib: back\n");
}

// The process may write files up to `bytes` long while it lives: a write that crosses the limit
// stops part-way and the next fails with EFBIG, as on a disk that fills in the middle of a line.
struct FileSizeLimit {
    rlimit before{};
    void (*signal_before)(int);
    // SIGXFSZ is ignored before the limit is set, so crossing the limit makes the write fail with
    // EFBIG instead of ending the process.
    explicit FileSizeLimit(rlim_t bytes) : signal_before(std::signal(SIGXFSZ, SIG_IGN)) {
        ::getrlimit(RLIMIT_FSIZE, &before);
        // Only the soft limit changes; the hard limit stays as it was, so the destructor may raise
        // the soft limit back.
        const rlimit limited{bytes, before.rlim_max};
        ::setrlimit(RLIMIT_FSIZE, &limited);
    }
    ~FileSizeLimit() {
        ::setrlimit(RLIMIT_FSIZE, &before);
        std::signal(SIGXFSZ, signal_before);
    }
};

TEST(LogFacility, ALineCutOffByAFullFileNeverStaysTorn) {
    TempDir dir;
    const auto file = dir / "tarvelin.log.2025-03-01";
    ManualClock clock{kBeforeMidnight};
    auto facility = LogFacility::open(dir.path(), info_filter(), clock.fn());
    ASSERT_TRUE(facility) << facility.error();
    // Long enough that the captured standard error output, a file too, stays within the limit.
    (*facility)->log(LogLevel::Info, "tarvelin_lib", std::string(300, 'a'));
    (*facility)->flush();
    const std::string first = read_file(file);

    ::testing::internal::CaptureStderr();
    {
        // The 300-character line makes the first file, and the captured error output, far longer
        // than the 20 bytes of headroom.
        const FileSizeLimit limit(first.size() + 20);  // room for part of the next line only
        (*facility)->log(LogLevel::Info, "tarvelin_lib", "torn");
        (*facility)->flush();
        // The part of the line that did get written must have been removed again, leaving the file
        // exactly as before.
        EXPECT_EQ(read_file(file), first) << "a torn line stayed";
        (*facility)->log(LogLevel::Info, "tarvelin_lib", "lost too");
        (*facility)->flush();
    }
    EXPECT_EQ(::testing::internal::GetCapturedStderr(),
              "Tarvelin: 日志写入失败：File too large (os error 27)；恢复之前的日志将丢失\n");
    (*facility)->log(LogLevel::Info, "tarvelin_lib", "back");
    (*facility)->flush();
    // The count is 2: the torn line and the one after it.
    EXPECT_EQ(read_file(file), first +
              "2025-03-01T23:59:00.000000Z  WARN tarvelin_lib: 此前 2 行日志未能写入：File too large (os error 27)\n"
              "2025-03-01T23:59:00.000000Z  INFO tarvelin_lib: back\n");
}

TEST(LogFacility, FilteredLinesNeverReachTheFile) {
    TempDir dir;
    ManualClock clock{kBeforeMidnight};
    // The "warn" filter drops the Info line before it is queued.
    auto facility = LogFacility::open(dir.path(), *parse_log_filter("warn"), clock.fn());
    ASSERT_TRUE(facility) << facility.error();
    (*facility)->log(LogLevel::Info, "tarvelin_lib", "quiet");
    (*facility)->log(LogLevel::Warn, "tarvelin_lib", "loud");
    (*facility)->flush();
    EXPECT_EQ(read_file(dir / "tarvelin.log.2025-03-01"), "2025-03-01T23:59:00.000000Z  WARN tarvelin_lib: loud\n");
}

TEST(LogFacility, LinesFromManyThreadsAllArriveWhole) {
    TempDir dir;
    ManualClock clock{kBeforeMidnight};
    auto facility = LogFacility::open(dir.path(), info_filter(), clock.fn());
    ASSERT_TRUE(facility) << facility.error();
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&, t] {
            // 4 threads times 500 lines gives the 2000 counted below; an interleaved write would
            // break a line's prefix or change the count.
            for (int i = 0; i < 500; ++i) (*facility)->log(LogLevel::Info, "tarvelin_lib", "t" + std::to_string(t));
        });
    }
    for (auto& th : threads) th.join();
    (*facility)->flush();
    std::istringstream lines(read_file(dir / "tarvelin.log.2025-03-01"));
    int count = 0;
    for (std::string line; std::getline(lines, line); ++count) {
        ASSERT_TRUE(line.starts_with("2025-03-01T23:59:00.000000Z  INFO tarvelin_lib: t")) << line;
    }
    EXPECT_EQ(count, 2000);
}

TEST(LogFacility, MissingFolderFailsToOpen) {
    TempDir dir;
    // The folder is not created on demand; the error reads as the system message followed by "(os
    // error N)".
    auto facility = LogFacility::open(dir / "absent", info_filter(), [] { return system_clock::now(); });
    ASSERT_FALSE(facility);
    EXPECT_EQ(facility.error(), "No such file or directory (os error 2)");
}

TEST(LogQueue, DropsNewLinesWhenFullAndKeepsOrder) {
    // Capacity 3: the fourth push is refused and the first three keep their order. take_all
    // empties the queue, so pushing works again.
    LogQueue queue(3);
    for (int i = 0; i < 3; ++i) EXPECT_TRUE(queue.push({0, std::to_string(i)}));
    EXPECT_FALSE(queue.push({0, "dropped"}));
    auto batch = queue.take_all();
    ASSERT_EQ(batch.size(), 3u);
    EXPECT_EQ(batch[0].text, "0");
    EXPECT_EQ(batch[2].text, "2");
    EXPECT_TRUE(queue.push({0, "room again"}));
}

TEST(InitLogging, AFileNamedLogsFailsWithTheSystemError) {
    TempDir dir;
    // init_logging uses a "logs" folder under the given path, so a regular file with that name
    // gives ENOTDIR.
    std::ofstream(dir / "logs") << "not a folder";
    const auto sink = init_logging(dir.path());
    ASSERT_FALSE(sink);
    EXPECT_EQ(sink.error(), "Not a directory (os error 20)");
}

TEST(InitLogging, InstallsTheFilteredDailyFileWhileTheSinkLives) {
    TempDir dir;
    ::setenv(kLogFilterVariable, "warn", 1);
    auto sink = init_logging(dir.path());
    ::unsetenv(kLogFilterVariable);
    ASSERT_TRUE(sink) << sink.error();
    log_info("tarvelin_lib", "Tarvelin 启动完成");
    log_warn("tarvelin_lib", "自看门狗注册失败（不影响运行）：x");
    sink->flush();

    const auto file = dir / "logs" / log_file_name(utc_day_of(system_clock::now()));
    const std::string content = read_file(file);
    EXPECT_TRUE(content.ends_with("  WARN tarvelin_lib: 自看门狗注册失败（不影响运行）：x\n")) << content;
    EXPECT_EQ(content.find("启动完成"), std::string::npos);
}

TEST(LogSink, OneAtATimeAndLinesAfterItsEndAreDropped) {
    TempDir first_dir;
    TempDir second_dir;
    auto first = LogFacility::open(first_dir.path(), info_filter(), [] { return system_clock::now(); });
    auto second = LogFacility::open(second_dir.path(), info_filter(), [] { return system_clock::now(); });
    ASSERT_TRUE(first && second);
    // Shared so the same facility can be offered twice: refused while the first sink lives,
    // accepted after it ends.
    std::shared_ptr<LogFacility> second_facility = std::move(*second);
    {
        auto sink = LogSink::install(std::move(*first));
        ASSERT_TRUE(sink) << sink.error();
        const auto other = LogSink::install(second_facility);
        ASSERT_FALSE(other);
        EXPECT_EQ(other.error(), "a log sink is already installed");
        log_warn("tarvelin_lib", "first");
    }
    // No sink is installed now, so this line goes to neither folder.
    log_warn("tarvelin_lib", "nowhere");
    auto sink = LogSink::install(second_facility);
    ASSERT_TRUE(sink) << sink.error();
    log_warn("tarvelin_lib", "second");
    sink->flush();

    const auto name = log_file_name(utc_day_of(system_clock::now()));
    EXPECT_TRUE(read_file(first_dir / name).ends_with("tarvelin_lib: first\n")) << "drained when the sink ended";
    EXPECT_TRUE(read_file(second_dir / name).ends_with("tarvelin_lib: second\n"));
    for (const auto* folder : {&first_dir, &second_dir})
        EXPECT_EQ(read_file(*folder / name).find("nowhere"), std::string::npos) << "no sink took it";
}

}  // namespace
}  // namespace tarvelin
