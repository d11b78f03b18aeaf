/*
 * Checks the desktop autostart entry in a temporary folder: enabling writes the file, enabling
 * again replaces it, and disabling removes it, even when nothing is there. The Exec line's path
 * must stay one quoted argument, a path the format cannot hold is refused without writing, and a
 * folder that cannot be made fails enabling.
 */
#include "shell/autostart.hpp"

#include <algorithm>
#include <fstream>
#include <iterator>

#include <gtest/gtest.h>

#include "support/temp_dir.hpp"

namespace tarvelin {
namespace {

std::string read(const std::filesystem::path& path) {
    std::ifstream in(path);
    // Reads the whole file into one string, so the test can compare its text exactly.
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

TEST(Autostart, EnableWritesTheEntryDisableRemovesIt) {
    testing::TempDir dir;
    const AutostartEntry entry{dir / "autostart", "/opt/tarvelin/tarvelin"};
    EXPECT_FALSE(*autostart_is_enabled(entry));
    EXPECT_TRUE(autostart_disable(entry));  // nothing to remove is no error

    ASSERT_TRUE(autostart_enable(entry));
    ASSERT_TRUE(autostart_enable(entry));  // again: replaced, not duplicated
    EXPECT_TRUE(*autostart_is_enabled(entry));
    EXPECT_EQ(read(entry.file()),
              "[Desktop Entry]\nType=Application\nName=Tarvelin\nComment=砚铃 Tarvelin\n"
              "Exec=\"/opt/tarvelin/tarvelin\" --minimized\nTerminal=false\nX-GNOME-Autostart-enabled=true\n");
    // The write goes through a side file, which must not be left behind.
    EXPECT_FALSE(std::filesystem::exists(dir / "autostart" / "tarvelin.desktop.tmp"));

    ASSERT_TRUE(autostart_disable(entry));
    EXPECT_FALSE(*autostart_is_enabled(entry));
}

TEST(Autostart, PathsAreQuotedAndEscapedSoTheyStayOneArgument) {
    // In the first case $ and the quote each get a doubled backslash and % is doubled, all inside
    // double quotes.
    const struct {
        const char* path;
        const char* exec;
    } cases[] = {
        {"/my apps/t$x\"%", "Exec=\"/my apps/t\\\\$x\\\\\"%%\" --minimized\n"},
        // A line break or a tab is escaped inside the argument; it never starts a key of its own.
        {"/a\nExec=/bin/touch x\r\t", "Exec=\"/a\\nExec=/bin/touch x\\r\\t\" --minimized\n"},
    };
    for (const auto& c : cases) {
        auto text = autostart_file_text(c.path);
        ASSERT_TRUE(text) << c.path;
        EXPECT_NE(text->find(c.exec), std::string::npos) << *text;
        // Seven keys give seven line ends, so an escaped break adds no line.
        EXPECT_EQ(std::count(text->begin(), text->end(), '\n'), 7) << "one line per key";
        // Searching again past the first Exec key must find no second one.
        EXPECT_EQ(text->find("\nExec=", text->find("\nExec=") + 1), std::string::npos) << "one Exec key";
    }
}

TEST(Autostart, APathTheFormatCannotCarryIsRefused) {
    testing::TempDir dir;
    // A control byte, the delete byte and a lone 0xff byte, which is not valid UTF-8, are each
    // refused.
    for (const std::string& path : {std::string("/a\x01") + "b", std::string("/a\x7f"), std::string("/bad\xff")}) {
        EXPECT_EQ(autostart_file_text(path).error(), kUnwritableExePath);
        const AutostartEntry entry{dir / "autostart", path};
        EXPECT_EQ(autostart_enable(entry).error(), kUnwritableExePath);
        // A refused path leaves no file behind.
        EXPECT_FALSE(std::filesystem::exists(entry.file()));
    }
}

TEST(Autostart, AFolderThatCannotBeMadeIsAnError) {
    testing::TempDir dir;
    std::ofstream(dir / "file") << "x";
    // A plain file stands where a parent folder is needed, so the folder cannot be created.
    const AutostartEntry entry{dir / "file" / "autostart", "/bin/tarvelin"};
    EXPECT_FALSE(autostart_enable(entry));
}

}  // namespace
}  // namespace tarvelin
