#include "app/data_dir.hpp"

#include <fstream>

#include <gtest/gtest.h>

#include "app/command_line.hpp"
#include "platform/scheduled_tasks.hpp"
#include "shell/autostart.hpp"
#include "support/scoped_env.hpp"
#include "support/temp_dir.hpp"
#include "support/test_log.hpp"
#include "watchdog/self_watchdog.hpp"

namespace tarvelin {
namespace {

namespace fs = std::filesystem;

TEST(DataDir, PortableOnlyWithARegularMarkerFileBesideTheExecutable) {
    testing::TempDir dir;
    const auto exe = dir / "tarvelin";
    EXPECT_EQ(portable_dir_for(exe), std::nullopt);

    fs::create_directory(dir / kPortableMarker);  // a folder of that name does not count
    EXPECT_EQ(portable_dir_for(exe), std::nullopt);
    fs::remove(dir / kPortableMarker);

    std::ofstream(dir / "real-marker") << "";
    fs::create_symlink(dir / "real-marker", dir / kPortableMarker);  // a link counts as its target
    EXPECT_EQ(portable_dir_for(exe), dir.path());
    EXPECT_EQ(portable_dir_for("tarvelin"), std::nullopt);  // no folder at all
}

TEST(DataDir, FirstMatchingRuleWins) {
    const fs::path portable = "/opt/t", app_data = "/home/u/.local/share/com.qelv.tarvelin", temp = "/tmp";
    EXPECT_EQ(choose_data_dir(portable, app_data, temp, 1000), "/opt/t/data");
    EXPECT_EQ(choose_data_dir(std::nullopt, app_data, temp, 1000), app_data);
    // The temporary folder is everyone's: the fallback there bears the user's own name.
    EXPECT_EQ(choose_data_dir(std::nullopt, std::nullopt, temp, 1000), "/tmp/tarvelin-1000");
    EXPECT_EQ(choose_data_dir(std::nullopt, std::nullopt, temp, 0), "/tmp/tarvelin-0");
    EXPECT_EQ(portable_webview_dir(portable), "/opt/t/data/webview");
}

TEST(DataDir, TheUsersDataFolderJoinedWithTheIdentifier) {
    EXPECT_EQ(app_data_dir(UserFolders{"/h", "/h/.config", "/x/share"}), fs::path("/x/share/com.qelv.tarvelin"));
    EXPECT_EQ(app_data_dir(UserFolders{}), std::nullopt);
}

// A launcher or service may start the program with neither HOME nor XDG_CONFIG_HOME: the account's
// home stands in, and where the account has none either, nothing is written anywhere but the data
// folder in the temporary folder, never into the folder the program was started from.
TEST(DataDir, AStartWithoutHomeWritesNothingIntoItsCurrentFolder) {
    testing::TempDir dir;
    fs::create_directory(dir / "started-here");
    const testing::ScopedCurrentFolder here(dir / "started-here");
    const testing::ScopedEnv env{
        {"HOME", std::nullopt}, {"XDG_CONFIG_HOME", std::nullopt}, {"XDG_DATA_HOME", std::nullopt}};
    const testing::TestLog log;
    const auto self_watchdog = [](const UserFolders& folders) {
        const TaskScheduler scheduler{folders.config, [](const std::vector<std::string>&) {}};
        const auto tool = [&](const std::vector<std::string>& args) { return run_schtasks(scheduler, args); };
        return register_self_watchdog("/opt/tarvelin/tarvelin", true, tool);
    };

    const auto homeless = user_folders([] { return std::optional<fs::path>(); });
    const auto entry = user_autostart_entry(homeless);
    EXPECT_EQ(autostart_enable(entry).error(), kNoUserFolder);
    EXPECT_FALSE(*autostart_is_enabled(entry));
    EXPECT_TRUE(autostart_disable(entry));
    EXPECT_EQ(self_watchdog(homeless).error(), kNoUserFolder);
    EXPECT_EQ(choose_data_dir(std::nullopt, app_data_dir(homeless), dir.path(), 1000), dir / "tarvelin-1000");
    EXPECT_NE(log.lines().find("启动项未写入：" + std::string(kNoUserFolder)), std::string::npos) << log.lines();

    const auto account = dir / "account";
    const auto housed = user_folders([&] { return std::optional<fs::path>(account); });
    ASSERT_TRUE(autostart_enable(user_autostart_entry(housed)));
    EXPECT_TRUE(fs::is_regular_file(account / ".config" / "autostart" / "tarvelin.desktop"));
    ASSERT_TRUE(self_watchdog(housed));
    EXPECT_TRUE(fs::is_regular_file(account / ".config" / "systemd" / "user" / "tarvelin-self-watchdog-poll.timer"));
    EXPECT_EQ(app_data_dir(housed), account / ".local" / "share" / "com.qelv.tarvelin");

    EXPECT_TRUE(fs::is_empty(dir / "started-here"));
}

TEST(DataDir, TheFolderAndItsSecretsAreKeptPrivate) {
    testing::TempDir dir;
    const auto data = dir / "data";
    fs::create_directories(data);
    fs::permissions(data, fs::perms::all);
    const char* secrets[] = {"settings.json", "settings.json.tmp", "settings.json.bad",
                             "tarvelin.db",   "tarvelin.db-wal",   "tarvelin.db-shm"};
    for (const char* name : secrets) {
        std::ofstream(data / name) << "x";
        fs::permissions(data / name, fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read |
                                         fs::perms::others_read);
    }
    std::ofstream(data / "other.txt") << "x";
    const auto other_before = fs::status(data / "other.txt").permissions();

    keep_data_folder_private(data);
    EXPECT_EQ(fs::status(data).permissions(), fs::perms::owner_all);
    for (const char* name : secrets)
        EXPECT_EQ(fs::status(data / name).permissions(), fs::perms::owner_read | fs::perms::owner_write) << name;
    EXPECT_EQ(fs::status(data / "other.txt").permissions(), other_before);

    keep_data_folder_private(dir / "new" / "data");  // a folder that is not there yet is made private
    EXPECT_EQ(fs::status(dir / "new" / "data").permissions(), fs::perms::owner_all);
}

TEST(CommandLine, ArgumentsCountOnlyWhenWholeAndExact) {
    struct Case {
        std::vector<std::string> args;
        bool selfcheck;
    } cases[] = {
        {{"tarvelin", "--selfcheck"}, true},
        {{"--selfcheck"}, true},  // the program's own path counts too
        {{"tarvelin", "--minimized", "--selfcheck"}, true},
        {{"tarvelin", "--SelfCheck"}, false},
        {{"tarvelin", "--selfcheck=1"}, false},
        {{"tarvelin", "-selfcheck"}, false},
        {{"tarvelin"}, false},
    };
    for (const auto& c : cases) EXPECT_EQ(has_argument(c.args, kArgSelfcheck), c.selfcheck) << c.args.back();
}

}  // namespace
}  // namespace tarvelin
