// Export targets a chooser can offer besides plain files.
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "command_fixture.hpp"

namespace tarvelin::testing {
namespace {

namespace fs = std::filesystem;

using LogExportTargets = CommandTest;

// A pipe with no reader would hold the command for good (the fixture's wait stops the program
// instead), and a device may act on being opened: neither is opened, and the page hears why.
TEST_F(LogExportTargets, APathThatIsNoRegularFileIsRefusedAtOnce) {
    const fs::path fifo = dir / "pipe";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    fs::create_symlink(fifo, dir / "to-pipe");
    fs::create_directory(dir / "folder");
    for (const fs::path& target : {fifo, dir / "to-pipe", dir / "folder", fs::path("/dev/null")}) {
        SCOPED_TRACE(target.string());
        EXPECT_EQ(error("log_export", {{"path", target.string()}, {"format", "csv"}}),
                  "目标不是普通文件：" + target.string());
    }
    EXPECT_TRUE(fs::is_fifo(fifo));
}

// A link the user chose leads to the file that is written, as an editor's save does.
TEST_F(LogExportTargets, ALinkToAFileWritesTheFile) {
    std::ofstream(dir / "old.json") << "a longer text that is replaced whole";
    fs::create_symlink(dir / "old.json", dir / "link.json");
    EXPECT_EQ(ok("log_export", {{"path", (dir / "link.json").string()}, {"format", "json"}}), 0);
    std::ifstream in(dir / "old.json");
    std::stringstream text;
    text << in.rdbuf();
    EXPECT_EQ(text.str(), "[]");
    EXPECT_TRUE(fs::is_symlink(dir / "link.json"));
}

}  // namespace
}  // namespace tarvelin::testing
