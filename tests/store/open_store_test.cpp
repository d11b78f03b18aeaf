#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <filesystem>
#include <fstream>
#include <functional>

#include "store_fixture.hpp"

namespace tarvelin {
namespace {

namespace fs = std::filesystem;

TEST_F(StoreTest, FreshFolderGetsTheFileTablesAndIndexesInWalMode) {
    EXPECT_TRUE(fs::exists(folder / "tarvelin.db"));
    EXPECT_EQ(column_texts("SELECT name FROM sqlite_master WHERE name NOT LIKE 'sqlite_%' ORDER BY name"),
              (std::vector<std::string>{"cond_state", "idx_logs_started", "idx_logs_task", "idx_tasks_next", "logs",
                                        "tasks"}));
    EXPECT_EQ(column_texts("PRAGMA journal_mode"), std::vector<std::string>{"wal"});
    // The level is the connection's own, so it is read on one that the opening sequence made.
    auto opened = open_database(dir / "other" / "tarvelin.db");
    ASSERT_TRUE(opened) << opened.error();
    auto level = opened->prepare("PRAGMA synchronous");
    ASSERT_TRUE(level && level->step().value());
    EXPECT_EQ(level->int64(0).value(), 1);  // NORMAL
}

TEST_F(StoreTest, ReopeningKeepsSchemaAndRows) {
    ASSERT_TRUE(save_task(*db, sample_task("a", 1), "task"));
    const auto schema = column_texts("SELECT sql FROM sqlite_master ORDER BY name");
    db.reset();

    auto again = open_store(folder);
    ASSERT_TRUE(again) << again.error();
    EXPECT_EQ(column_texts("SELECT sql FROM sqlite_master ORDER BY name"), schema);
    auto task = load_task(**again, "a");
    ASSERT_TRUE(task && *task);
    EXPECT_EQ((*task)->name, "任务 a");
}

TEST(OpenStore, FaultsComeBackAsText) {
    testing::TempDir dir;
    std::ofstream(dir / "file") << "x";
    fs::create_directories(dir / "db-is-folder" / "tarvelin.db");
    fs::create_directories(dir / "garbage");
    std::ofstream(dir / "garbage" / "tarvelin.db") << std::string(4096, 'G');

    const std::array<std::pair<fs::path, std::string>, 3> cases{{
        {dir / "file" / "data", "Not a directory (os error 20)"},
        {dir / "db-is-folder", "unable to open database file"},
        {dir / "garbage", "file is not a database"},
    }};
    for (const auto& [folder, message] : cases) {
        auto opened = open_store(folder);
        ASSERT_FALSE(opened) << folder;
        EXPECT_EQ(opened.error(), message) << folder;
    }
    auto nul = open_database(fs::path(std::string("bad\0name.db", 11)));
    ASSERT_FALSE(nul);
    EXPECT_EQ(nul.error(), "nul byte found in provided data at position: 3");
}

// Runs fn in a child process that has no right to write into read-only folders (root has, so
// the child gives it up) and returns the text it answers.
std::string in_unprivileged_child(const std::function<std::string()>& fn) {
    int pipe_fds[2];
    if (::pipe(pipe_fds) != 0) return "pipe failed";
    const pid_t pid = ::fork();
    if (pid == 0) {
        ::close(pipe_fds[0]);
        if (::geteuid() == 0 && (::setgid(65534) != 0 || ::setuid(65534) != 0)) ::_exit(2);
        const std::string answer = fn();
        if (::write(pipe_fds[1], answer.data(), answer.size()) < 0) ::_exit(3);
        ::_exit(0);
    }
    ::close(pipe_fds[1]);
    std::string answer;
    char buf[256];
    for (ssize_t n; (n = ::read(pipe_fds[0], buf, sizeof buf)) > 0;) answer.append(buf, static_cast<std::size_t>(n));
    ::close(pipe_fds[0]);
    int status = 0;
    ::waitpid(pid, &status, 0);
    return WIFEXITED(status) && WEXITSTATUS(status) == 0 ? answer : "child failed";
}

TEST(OpenStore, ReadOnlyDataFolderGivesTheErrorText) {
    testing::TempDir dir;
    fs::create_directories(dir / "ro");
    ASSERT_EQ(::chmod(dir.path().c_str(), 0755), 0);
    ASSERT_EQ(::chmod((dir / "ro").c_str(), 0555), 0);

    EXPECT_EQ(in_unprivileged_child([&] {
                  auto opened = open_store(dir / "ro" / "data");
                  return opened ? std::string("opened") : opened.error();
              }),
              "Permission denied (os error 13)");
    EXPECT_EQ(in_unprivileged_child([&] {
                  auto opened = open_store(dir / "ro");
                  return opened ? std::string("opened") : opened.error();
              }),
              "unable to open database file");
}

}  // namespace
}  // namespace tarvelin
