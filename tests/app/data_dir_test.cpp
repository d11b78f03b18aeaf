#include "app/data_dir.hpp"

#include <fstream>

#include <gtest/gtest.h>

#include "app/command_line.hpp"
#include "support/temp_dir.hpp"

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

TEST(DataDir, UserFolderFromXdgDataHomeElseHome) {
    const std::string saved_xdg = std::getenv("XDG_DATA_HOME") ? std::getenv("XDG_DATA_HOME") : "";
    const std::string saved_home = std::getenv("HOME") ? std::getenv("HOME") : "";
    ::setenv("XDG_DATA_HOME", "/x/share", 1);
    ::setenv("HOME", "/h", 1);
    EXPECT_EQ(user_app_data_dir(), fs::path("/x/share/com.qelv.tarvelin"));
    ::setenv("XDG_DATA_HOME", "relative", 1);  // ignored, as the XDG rules say
    EXPECT_EQ(user_app_data_dir(), fs::path("/h/.local/share/com.qelv.tarvelin"));
    ::unsetenv("XDG_DATA_HOME");
    ::unsetenv("HOME");
    EXPECT_EQ(user_app_data_dir(), std::nullopt);
    if (!saved_xdg.empty()) ::setenv("XDG_DATA_HOME", saved_xdg.c_str(), 1);
    if (!saved_home.empty()) ::setenv("HOME", saved_home.c_str(), 1);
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
