#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <filesystem>
#include <fstream>
#include <functional>

#include "model/task_json.hpp"
#include "store_fixture.hpp"
#include "support/damaged_page.hpp"
#include "support/fat_mount.hpp"
#include "support/scoped_umask.hpp"
#include "support/unprivileged_child.hpp"

namespace tarvelin {
namespace {

namespace fs = std::filesystem;
using testing::in_unprivileged_child;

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

// FUSE mounts such as this FAT one cannot map the WAL index shared between processes: the store
// holds the file alone there, still in WAL mode, and what it wrote is there at the next start.
TEST(OpenStore, ADataFolderOnAFileSystemWithoutSharedMapsKeepsItsRows) {
    testing::TempDir dir;
    testing::FatMount fat(dir.path());
    if (const auto why = fat.mount(); !why.empty()) GTEST_SKIP() << "no FAT through FUSE here: " << why;
    const fs::path data = fat.at() / "data";
    for (int start = 0; start < 2; ++start) {
        auto db = open_store(data);
        ASSERT_TRUE(db) << db.error();
        if (start == 0) {
            ASSERT_TRUE(save_task(**db, sample_task("a", 1), "task"));
            ASSERT_TRUE(db_insert_log(**db, "a", "任务 a", 10, "success", "", 0, 11));
            continue;
        }
        auto task = load_task(**db, "a");
        ASSERT_TRUE(task && *task) << (task ? "no task" : task.error());
        EXPECT_EQ((*task)->name, "任务 a");
        auto logs = query_logs(**db, std::nullopt, 10, 0);
        ASSERT_TRUE(logs) << logs.error();
        EXPECT_EQ(logs->size(), 1u);
    }
    auto mode = sql::Connection::open(data / "tarvelin.db");
    ASSERT_TRUE(mode) << mode.error();
    ASSERT_TRUE(mode->execute_batch("PRAGMA locking_mode = EXCLUSIVE"));
    auto journal = mode->prepare("PRAGMA journal_mode");
    ASSERT_TRUE(journal && journal->step().value());
    EXPECT_EQ(journal->text(0).value(), "wal");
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

// What a start reads is checked whole: a damaged page of the tasks, of one of their indexes or of
// the condition state is found, one of the run records is not (the check leaves them unread).
TEST(OpenStore, TheCheckFindsDamageInWhatAStartReadsOnly) {
    struct Case {
        const char* damaged;
        std::string found;  // "Page {}" is the damaged page's number
    } cases[] = {
        {"tasks", "Page {}: btreeInitPage() returns error code 11"},
        {"idx_tasks_next", "Page {}: btreeInitPage() returns error code 11"},
        {"cond_state", "Page {}: btreeInitPage() returns error code 11"},
        {"logs", ""},
        {"idx_logs_started", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.damaged);
        testing::TempDir dir;
        {
            auto db = open_store(dir.path());
            ASSERT_TRUE(db) << db.error();
            ASSERT_TRUE(db_check_whole(**db));
            ASSERT_TRUE(save_task(**db, sample_task("a", 1), "task"));
            ASSERT_TRUE(db_upsert_cond_state(**db, "a", 1, 2, std::nullopt));
            ASSERT_TRUE(db_insert_log(**db, "a", "任务 a", 1, "success", "", 0, 2));
        }
        const auto page = testing::damage_page_header(dir.path(), c.damaged);
        auto db = open_store(dir.path());
        ASSERT_TRUE(db) << db.error();
        const auto whole = db_check_whole(**db);
        std::string found = c.found;
        if (const auto at = found.find("{}"); at != std::string::npos) found.replace(at, 2, std::to_string(page));
        EXPECT_EQ(whole ? std::string() : whole.error(), found);
    }
}

// Whole pages may still hold a task row that does not read as the program reads it (its text cut
// short, a column of another type): the check reads every task row too and names the first that
// does not read by its id, with the reader's message, on one line.
TEST_F(StoreTest, TheCheckNamesATaskRowThatDoesNotRead) {
    ASSERT_TRUE(save_task(*db, sample_task("a", 1), "task"));
    ASSERT_TRUE(save_task(*db, sample_task("b", 2), "task"));
    const std::string cut = task_from_json(column_texts("SELECT substr(task_json, 1, 40) FROM tasks WHERE id = 'b'")[0]).error();
    const std::string unreadable_id =
        "Conversion error from type Text at index: 6, invalid utf-8 sequence of 1 bytes from index 0";
    struct Case {
        const char* damage;
        std::string found;
    } cases[] = {
        {"UPDATE tasks SET task_json = substr(task_json, 1, 40) WHERE id = 'b'", "task \"b\" does not read: " + cut},
        {"UPDATE tasks SET enabled = 'yes' WHERE id = 'b'",
         "task \"b\" does not read: Invalid column type Text at index: 1, name: enabled"},
        {"UPDATE tasks SET id = 'b' || char(10) || 'c', task_json = substr(task_json, 1, 40) WHERE id = 'b'",
         "task \"b c\" does not read: " + cut},
        {"UPDATE tasks SET id = CAST(x'ff41' AS TEXT) WHERE id = 'b'", "a task's id does not read: " + unreadable_id},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.damage);
        exec_sql("DELETE FROM tasks WHERE id <> 'a'");
        ASSERT_TRUE(save_task(*db, sample_task("b", 2), "task"));
        ASSERT_TRUE(db_check_whole(*db));
        exec_sql(c.damage);
        const auto whole = db_check_whole(*db);
        EXPECT_EQ(whole ? std::string() : whole.error(), c.found);
    }
}

// The database holds backup passwords: whatever the umask, the store makes it and its journal
// files readable by their owner only, also a database that was there before, open to others.
TEST(OpenStore, TheDatabaseIsReadableByItsOwnerOnly) {
    testing::TempDir dir;
    const testing::ScopedUmask umask(022);
    ASSERT_TRUE(open_store(dir / "older"));
    ASSERT_EQ(::chmod((dir / "older" / "tarvelin.db").c_str(), 0644), 0);
    for (const char* folder : {"fresh", "older"}) {
        auto store = open_store(dir / folder);
        ASSERT_TRUE(store) << store.error();
        for (const char* file : {"tarvelin.db", "tarvelin.db-wal", "tarvelin.db-shm"}) {
            EXPECT_EQ(testing::mode_of((dir / folder / file).c_str()), 0600u) << folder << "/" << file;
        }
    }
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
