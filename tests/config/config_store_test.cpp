#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <memory>
#include <fstream>
#include <thread>
#include <vector>

#include "config/config_store.hpp"
#include "config/settings_json.hpp"
#include "support/fat_mount.hpp"
#include "support/scoped_umask.hpp"
#include "support/temp_dir.hpp"

namespace tarvelin {
namespace {

namespace fs = std::filesystem;
using testing::mode_of;
using testing::TempDir;

std::string slurp(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

void put(const fs::path& path, std::string_view text) {
    std::ofstream(path, std::ios::binary) << text;
}

// The start-up sequence: load, build the holder, save once.
std::unique_ptr<ConfigStore> start(const fs::path& data_dir) {
    auto store = std::make_unique<ConfigStore>(data_dir / "settings.json", load_settings(data_dir));
    (void)save_settings(*store);
    return store;
}

TEST(ConfigStore, StartCreatesTheFileWithDefaults) {
    TempDir dir;
    const fs::path data = dir / "nested" / "data";
    auto started = start(data);
    ConfigStore& store = *started;
    EXPECT_EQ(settings_snapshot(store), Settings{});
    EXPECT_EQ(slurp(data / "settings.json"), settings_file_text(Settings{}));
    EXPECT_FALSE(fs::exists(data / "settings.json.tmp"));
    EXPECT_FALSE(fs::exists(data / "settings.json.bad"));
}

TEST(ConfigStore, StartKeepsWhatReadsAndRewritesItWhole) {
    TempDir dir;
    put(dir / "settings.json", R"(  {"alert":{"url":"https://hook"},"extra":true})");
    auto started = start(dir.path());
    ConfigStore& store = *started;
    Settings expected;
    expected.alert.url = "https://hook";
    EXPECT_EQ(settings_snapshot(store), expected);
    EXPECT_EQ(slurp(dir / "settings.json"), settings_file_text(expected));
}

TEST(ConfigStore, UnreadableFileGivesDefaultsAndIsKeptAside) {
    const std::string unreadable[] = {
        R"({"alert":{"url":"https://hook"}} trailing)", R"({"suspended":true,"suspended":true})",
        R"({"language":null})",  R"({"watchdog":{"intervalSec":-1}})",
        R"({"missedRunPolicy":"Skip"})", "\xEF\xBB\xBF{}", "",
        "{\"language\":\"a\"} \xFF",
    };
    for (const auto& text : unreadable) {
        TempDir dir;
        put(dir / "settings.json", "older");
        put(dir / "settings.json.bad", "older");
        put(dir / "settings.json", text);
        auto started = start(dir.path());
    ConfigStore& store = *started;
        EXPECT_EQ(settings_snapshot(store), Settings{}) << text;
        EXPECT_EQ(slurp(dir / "settings.json"), settings_file_text(Settings{})) << text;
        EXPECT_EQ(slurp(dir / "settings.json.bad"), text);
    }
}

// What cannot be read as a file gives the defaults and is moved aside whole, so the start can
// write the defaults in its place.
TEST(ConfigStore, SomethingThatIsNoFileGivesDefaultsAndIsMovedAside) {
    const std::function<void(const fs::path&)> makers[] = {
        [](const fs::path& p) {
            fs::create_directory(p);
            put(p / "inside", "kept");
        },
        [](const fs::path& p) { ASSERT_EQ(::mkfifo(p.c_str(), 0600), 0); },
        [](const fs::path& p) { fs::create_symlink("/dev/null", p); },
    };
    for (const auto& make : makers) {
        TempDir dir;
        make(dir / "settings.json");
        const auto kind = fs::symlink_status(dir / "settings.json").type();
        auto started = start(dir.path());
        EXPECT_EQ(settings_snapshot(*started), Settings{}) << int(kind);
        EXPECT_EQ(slurp(dir / "settings.json"), settings_file_text(Settings{})) << int(kind);
        EXPECT_EQ(fs::symlink_status(dir / "settings.json.bad").type(), kind);
    }
    TempDir dir;
    fs::create_directory(dir / "settings.json");
    put(dir / "settings.json" / "inside", "kept");
    put(dir / "settings.json.bad", "older");  // a folder cannot replace a file: it stays, the start goes on
    auto started = start(dir.path());
    EXPECT_EQ(settings_snapshot(*started), Settings{});
    EXPECT_EQ(slurp(dir / "settings.json" / "inside"), "kept");
    EXPECT_FALSE(fs::exists(dir / "settings.json.tmp"));
}

TEST(ConfigStore, AFileThisUserMayNotReadGivesDefaultsAndIsMovedAside) {
    TempDir dir;
    put(dir / "settings.json", R"({"suspended":true})");
    fs::permissions(dir / "settings.json", fs::perms::none);
    // Root reads every file, so then the load runs as another user (who may rename in the folder).
    fs::permissions(dir.path(), fs::perms::all);
    const pid_t child = ::fork();
    if (child == 0) {
        if (::geteuid() == 0 && (::setgid(65534) != 0 || ::setuid(65534) != 0)) ::_exit(3);
        ::_exit(load_settings(dir.path()) == Settings{} ? 0 : 1);
    }
    int status = 0;
    ::waitpid(child, &status, 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    EXPECT_FALSE(fs::exists(dir / "settings.json"));
    EXPECT_TRUE(fs::exists(dir / "settings.json.bad"));
}

// The settings hold the webhook key: the file and the copy kept aside are readable by their owner
// only, whatever the umask, also where files of those names were there before, open to others.
TEST(ConfigStore, SettingsFilesAreReadableByTheirOwnerOnly) {
    const testing::ScopedUmask umask(022);
    TempDir dir;
    start(dir / "fresh");
    EXPECT_EQ(mode_of((dir / "fresh" / "settings.json").c_str()), 0600u);

    put(dir / "settings.json", "no settings");
    put(dir / "settings.json.bad", "older");
    put(dir / "settings.json.tmp", "left over");
    for (const char* name : {"settings.json", "settings.json.bad", "settings.json.tmp"}) {
        ASSERT_EQ(::chmod((dir / name).c_str(), 0644), 0);
    }
    start(dir.path());
    EXPECT_EQ(mode_of((dir / "settings.json").c_str()), 0600u);
    EXPECT_EQ(mode_of((dir / "settings.json.bad").c_str()), 0600u);
    EXPECT_EQ(slurp(dir / "settings.json.bad"), "no settings");
}

// FAT through FUSE gives every file the same fixed mode, readable by its owner only, and refuses
// any change of mode: the settings are saved there all the same.
TEST(ConfigStore, SettingsAreSavedOnAFileSystemOfFixedModes) {
    TempDir dir;
    testing::FatMount fat(dir.path());
    if (const auto why = fat.mount(); !why.empty()) GTEST_SKIP() << "no FAT through FUSE here: " << why;
    const fs::path data = fat.at() / "data";
    auto store = start(data);
    auto changed = change_settings(*store, [](const Settings& s) -> Result<Settings> {
        Settings next = s;
        next.alert.url = "https://hook.invalid/key";
        return next;
    });
    ASSERT_TRUE(changed) << changed.error();
    EXPECT_EQ(load_settings(data).alert.url, "https://hook.invalid/key");
}

// The new text reaches the disk whole before it takes the file's name: the flush sees all of it
// in the temporary file while "settings.json" still holds what was there.
TEST(ConfigStore, TheWholeTextIsFlushedBeforeItTakesTheName) {
    TempDir dir;
    auto store = start(dir.path());
    auto changed = change_settings(*store, [](const Settings& s) -> Result<Settings> {
        Settings next = s;
        next.alert.url = "https://hook.invalid/key";
        return next;
    });
    ASSERT_TRUE(changed);
    const std::string text = settings_file_text(*changed);
    put(dir / "settings.json", "before");

    // What each flush saw: the flushed file's content, then what the name held.
    static std::vector<std::string> seen;
    static fs::path watched;
    seen.clear();
    watched = dir / "settings.json";
    const SyncFn recording = [](int fd) {
        seen.push_back(slurp("/proc/self/fd/" + std::to_string(fd)) + "|" + slurp(watched));
        return ::fsync(fd);
    };
    ASSERT_TRUE(save_settings(*store, recording));
    EXPECT_EQ(seen, std::vector<std::string>{text + "|before"});
    EXPECT_EQ(slurp(dir / "settings.json"), text);
}

TEST(ConfigStore, FailedSaveLeavesThePreviousFileWhole) {
    TempDir dir;
    auto started = start(dir.path());
    ConfigStore& store = *started;
    const std::string before = slurp(dir / "settings.json");
    auto suspend = [](const Settings& s) -> Result<Settings> {
        Settings next = s;
        next.suspended = true;
        return next;
    };

    // The temporary file cannot be opened.
    fs::create_directory(dir / "settings.json.tmp");
    ASSERT_TRUE(change_settings(store, suspend).ok());
    EXPECT_TRUE(settings_snapshot(store).suspended);
    EXPECT_EQ(slurp(dir / "settings.json"), before);
    fs::remove(dir / "settings.json.tmp");

    // The temporary file opens but the write runs out of space: the error is answered and the
    // temporary file is gone.
    fs::create_symlink("/dev/full", dir / "settings.json.tmp");
    EXPECT_EQ(save_settings(store).error(), "No space left on device (os error 28)");
    EXPECT_EQ(slurp(dir / "settings.json"), before);
    EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(dir / "settings.json")));
    EXPECT_FALSE(fs::exists(fs::symlink_status(dir / "settings.json.tmp")));

    // The folder cannot be made: its parent is a regular file.
    put(dir / "plain", "x");
    ConfigStore nowhere(dir / "plain" / "data" / "settings.json", Settings{});
    EXPECT_FALSE(save_settings(nowhere).ok());
    EXPECT_EQ(slurp(dir / "plain"), "x");

    ASSERT_TRUE(save_settings(store).ok());
    EXPECT_EQ(slurp(dir / "settings.json"), settings_file_text(settings_snapshot(store)));
}

TEST(ConfigStore, RefusedChangeLeavesRecordAndFileAlone) {
    TempDir dir;
    auto started = start(dir.path());
    ConfigStore& store = *started;
    put(dir / "settings.json", "marker");
    auto refused = change_settings(store, [](const Settings& s) {
        return apply_settings_patch(s, nlohmann::json::parse(R"({"language":null})"));
    });
    ASSERT_FALSE(refused.ok());
    EXPECT_EQ(refused.error(), "设置格式错误：invalid type: null, expected a string");
    EXPECT_EQ(settings_snapshot(store), Settings{});
    EXPECT_EQ(slurp(dir / "settings.json"), "marker");
}

// A pause from the tray while patches are applied must survive: each patch is computed from
// the record under the write lock, and the last save writes the newest record.
TEST(ConfigStore, ConcurrentWritersNeverUndoEachOther) {
    TempDir dir;
    auto started = start(dir.path());
    ConfigStore& store = *started;
    constexpr int kRounds = 50;
    std::thread patcher([&] {
        for (int k = 0; k < kRounds; ++k) {
            const auto patch = nlohmann::json{{"language", "l" + std::to_string(k)}};
            ASSERT_TRUE(change_settings(store, [&](const Settings& s) { return apply_settings_patch(s, patch); }).ok());
        }
    });
    std::thread counter([&] {
        for (int k = 0; k < kRounds; ++k) {
            ASSERT_TRUE(change_settings(store, [](const Settings& s) -> Result<Settings> {
                Settings next = s;
                ++next.watchdog.intervalSec;
                return next;
            }).ok());
        }
    });
    std::thread tray([&] {
        ASSERT_TRUE(change_settings(store, [](const Settings& s) -> Result<Settings> {
            Settings next = s;
            next.suspended = true;
            return next;
        }).ok());
    });
    std::thread saver([&] {
        for (int k = 0; k < kRounds; ++k) ASSERT_TRUE(save_settings(store).ok());
    });
    for (auto* t : {&patcher, &counter, &tray, &saver}) t->join();

    const Settings final = settings_snapshot(store);
    EXPECT_TRUE(final.suspended);
    EXPECT_EQ(final.watchdog.intervalSec, 5u + kRounds);
    EXPECT_EQ(final.language, "l" + std::to_string(kRounds - 1));
    EXPECT_EQ(slurp(dir / "settings.json"), settings_file_text(final));
    EXPECT_FALSE(fs::exists(dir / "settings.json.tmp"));
}

}  // namespace
}  // namespace tarvelin
