/*
 * Tests how the user's home, config and data folders are chosen, how the account's home is looked
 * up, and how the documents folder is read. The first test sets HOME and the XDG variables per
 * case through ScopedEnv and passes `user_folders` a lambda in place of the account lookup. The
 * last test writes a user-dirs.dirs into a temporary folder and passes that folder as the config
 * folder, so `documents_folder` reads its rules from there.
 */
#include "platform/user_folders.hpp"

#include <pwd.h>
#include <unistd.h>

#include <fstream>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "support/scoped_env.hpp"
#include "support/temp_dir.hpp"

namespace tarvelin {
namespace {

namespace fs = std::filesystem;
using Value = std::optional<std::string>;
using Folder = std::optional<fs::path>;

TEST(UserFolders, VariablesWhenAbsoluteElseTheHomeFolderElseTheAccountsHome) {
    struct Case {
        const char* what;
        Value home, config, data;
        Folder account;
        // An empty want_* expects that folder to be absent; "" for home differs from {} only as
        // the case names say.
        Folder want_home, want_config, want_data;
    };
    const Case cases[] = {
        {"all set", "/h", "/c", "/d", "/acct", "/h", "/c", "/d"},
        {"home only", "/h", {}, {}, "/acct", "/h", "/h/.config", "/h/.local/share"},
        {"no HOME: the account's home", {}, {}, {}, "/acct", "/acct", "/acct/.config", "/acct/.local/share"},
        {"an empty HOME counts as none", "", {}, {}, "/acct", "/acct", "/acct/.config", "/acct/.local/share"},
        {"relative values are never taken", "rel", "cfg", "dat", "/acct", "/acct", "/acct/.config",
         "/acct/.local/share"},
        {"no home anywhere", {}, {}, {}, {}, {}, {}, {}},
        {"no home, but the XDG folders", {}, "/c", "/d", {}, {}, "/c", "/d"},
    };
    for (const auto& c : cases) {
        const testing::ScopedEnv env{{"HOME", c.home}, {"XDG_CONFIG_HOME", c.config}, {"XDG_DATA_HOME", c.data}};
        // The lambda stands in for the account's home. In "home only", HOME=/h with no XDG values
        // gives config /h/.config and data /h/.local/share.
        const auto folders = user_folders([&] { return c.account; });
        EXPECT_EQ(folders.home, c.want_home) << c.what;
        EXPECT_EQ(folders.config, c.want_config) << c.what;
        EXPECT_EQ(folders.data, c.want_data) << c.what;
    }
}

TEST(UserFolders, TheAccountsHomeComesFromThePasswordDatabase) {
    const passwd* me = ::getpwuid(::geteuid());
    ASSERT_NE(me, nullptr);
    EXPECT_EQ(account_home(::geteuid()), fs::path(me->pw_dir));

    // Starting far above usual uids and stepping up until getpwuid finds nothing yields a uid with
    // no account.
    uid_t unknown = 2'000'000'000;
    while (::getpwuid(unknown)) ++unknown;
    EXPECT_EQ(account_home(unknown), std::nullopt);
}

TEST(UserFolders, DocumentsFolderAsUserDirsNamesIt) {
    testing::TempDir dir;
    const fs::path home = "/home/u";
    struct Case {
        const char* file;  // user-dirs.dirs; null: there is none
        Folder home;
        Folder want;
    };
    // With home /home/u, "$HOME/文档" gives /home/u/文档. "$HOMEX" is not read as $HOME. Without a
    // home, only an absolute value is used.
    const Case cases[] = {
        {"XDG_DOCUMENTS_DIR=\"$HOME/文档\"\n", home, home / "文档"},
        {"# written by xdg-user-dirs-update\nXDG_DESKTOP_DIR=\"$HOME/Desktop\"\n  XDG_DOCUMENTS_DIR = \"/data/docs\"\n",
         home, "/data/docs"},
        {"XDG_DOCUMENTS_DIR=\"$HOME\"\n", home, home},
        {"XDG_DOCUMENTS_DIR=\"$HOME/\"\n", home, home},
        {"XDG_DOCUMENTS_DIR=\"$HOME/my \\\"docs\\\"\"\n", home, home / "my \"docs\""},
        {"XDG_DOCUMENTS_DIR=\"$HOME/a\"\nXDG_DOCUMENTS_DIR=\"$HOME/b\"\n", home, home / "b"},  // the last one counts
        {"XDG_DOCUMENTS_DIR=\"docs\"\n", home, std::nullopt},                                 // relative: none
        {"XDG_DOCUMENTS_DIR=\"$HOMEX/docs\"\n", home, std::nullopt},
        {"XDG_DOCUMENTS_DIR=$HOME/docs\n", home, std::nullopt},  // unquoted
        {"XDG_DOCUMENTS_DIR=\"$HOME/docs\"\n", std::nullopt, std::nullopt},
        {"XDG_DOCUMENTS_DIR=\"/data/docs\"\n", std::nullopt, "/data/docs"},
        {nullptr, home, std::nullopt},
    };
    for (const auto& c : cases) {
        // Removed first so that the null-file case does not read the previous case's file.
        fs::remove(dir / "user-dirs.dirs");
        if (c.file) std::ofstream(dir / "user-dirs.dirs") << c.file;
        EXPECT_EQ(documents_folder(UserFolders{c.home, dir.path(), std::nullopt}), c.want)
            << (c.file ? c.file : "no file");
    }
    // Without a config folder there is no file to read, so there is no documents folder even with
    // a home.
    EXPECT_EQ(documents_folder(UserFolders{home, std::nullopt, std::nullopt}), std::nullopt);
}

}  // namespace
}  // namespace tarvelin
