#include "shell/autostart.hpp"

#include <fstream>
#include <iterator>

#include <gtest/gtest.h>

#include "support/temp_dir.hpp"

namespace tarvelin {
namespace {

std::string read(const std::filesystem::path& path) {
    std::ifstream in(path);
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
    EXPECT_FALSE(std::filesystem::exists(dir / "autostart" / "tarvelin.desktop.tmp"));

    ASSERT_TRUE(autostart_disable(entry));
    EXPECT_FALSE(*autostart_is_enabled(entry));
}

TEST(Autostart, PathsWithSpecialCharactersAreQuoted) {
    EXPECT_NE(autostart_file_text("/my apps/t$x\"%").find("Exec=\"/my apps/t\\\\$x\\\\\"%%\" --minimized\n"),
              std::string::npos);
}

TEST(Autostart, AFolderThatCannotBeMadeIsAnError) {
    testing::TempDir dir;
    std::ofstream(dir / "file") << "x";
    const AutostartEntry entry{dir / "file" / "autostart", "/bin/tarvelin"};
    EXPECT_FALSE(autostart_enable(entry));
}

}  // namespace
}  // namespace tarvelin
