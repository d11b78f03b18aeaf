/*
 * Tests how a remote-assist program is found and started. Detection tries a configured path, then
 * uninstall entries, then fixed paths, and names the source of its hit. Launching passes a connect
 * flag and the trimmed target. The fixture builds a temporary tree and an executable script that
 * records its arguments. started_with waits for that record and removes it, so each launch must be
 * read before the next one.
 */
#include "actions/remote_assist.hpp"

#include <sys/prctl.h>
#include <sys/wait.h>

#include <chrono>
#include <fstream>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>

#include "support/temp_dir.hpp"

namespace tarvelin {
namespace {

namespace fs = std::filesystem;

class RemoteAssist : public ::testing::Test {
protected:
    // As a child subreaper the test process adopts launched processes that are orphaned, so the
    // destructor can reap them. The tree holds two folders that each have an empty file named as
    // the program, a folder without one, and a lone file for the fixed list.
    RemoteAssist() {
        ::prctl(PR_SET_CHILD_SUBREAPER, 1);
        fs::create_directories(dir / "app");
        fs::create_directories(dir / "icon");
        fs::create_directories(dir / "empty");
        std::ofstream(dir / "app" / "rustdesk") << "";
        std::ofstream(dir / "icon" / "rustdesk") << "";
        std::ofstream(dir / "fixed") << "";
        // The program started in place of the real one: it writes its arguments, one a line.
        std::ofstream(program) << "#!/bin/sh\nprintf '%s\\n' \"$@\" > " << args_file.string() << ".tmp; mv "
                               << args_file.string() << ".tmp " << args_file.string() << "\n";
        fs::permissions(program, fs::perms::owner_all);
    }
    ~RemoteAssist() override {
        // Collects every child that has already exited, without waiting for one that is still
        // running.
        while (::waitpid(-1, nullptr, WNOHANG) > 0) {
        }
    }

    // The arguments the started program saw, once it has written them.
    std::string started_with() {
        // Polls for up to about five seconds. The script renames a finished temporary file into
        // place, so a partly written file is never read. On a time-out the result is empty.
        for (int i = 0; i < 500 && !fs::exists(args_file); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
        std::ifstream in(args_file);
        std::stringstream text;
        text << in.rdbuf();
        fs::remove(args_file);
        return text.str();
    }

    std::shared_ptr<ConfigStore> config_with(std::string path, std::string target) {
        Settings settings;
        settings.matrix = {std::move(path), std::move(target)};
        return std::make_shared<ConfigStore>(dir / "settings.json", settings);
    }

    testing::TempDir dir;
    fs::path program = dir / "assist.sh";
    fs::path args_file = dir / "args.txt";
};

TEST_F(RemoteAssist, DetectionTakesTheFirstHitInItsOrder) {
    const std::string app = (dir / "app").string(), icon = (dir / "icon" / "rustdesk").string();
    const std::string fixed = (dir / "fixed").string();
    const UninstallEntry unrelated{"Other tool", app, std::nullopt};
    // Named as the program, but its location and its icon both lead into the folder that has no
    // program file.
    const UninstallEntry leads_nowhere{"RustDesk", (dir / "empty").string(), (dir / "empty" / "rustdesk").string()};
    const UninstallEntry by_location{"MOVRA远程协助 3.1", app + "/", std::nullopt};
    const UninstallEntry by_icon{"棠岫远程协助", std::nullopt, "  " + icon + " ,0"};
    // Its icon path exists, yet the last case falls through to the fixed list, so an icon file not
    // named as the program is not taken.
    const UninstallEntry icon_not_named{"rustdesk", "", (dir / "fixed").string()};
    struct Case {
        std::string configured;
        std::vector<UninstallEntry> uninstall;
        RemoteAssistFound expected;
    };
    // Blanks around a configured path are trimmed. A configured folder or a missing path gives way
    // to the uninstall entries. There, a location with a trailing slash gets the program file name
    // appended, and an icon value loses its blanks and its ',0' suffix. The fixed list skips its
    // missing first path and takes the second.
    const std::vector<Case> cases{
        {" " + program.string() + "\t", {by_location}, {true, program.string(), "设置"}},
        {(dir / "empty").string(), {unrelated, leads_nowhere, by_location}, {true, app + "/rustdesk", "注册表"}},
        {(dir / "missing").string(), {by_icon}, {true, icon, "注册表"}},
        {"", {unrelated, leads_nowhere, icon_not_named}, {true, fixed, "默认目录"}},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(detect_remote_assist(c.configured, {c.uninstall, {(dir / "none").string(), fixed}}), c.expected)
            << c.configured;
    }
    EXPECT_EQ(detect_remote_assist("", {{leads_nowhere}, {(dir / "empty").string()}}), RemoteAssistFound{});
}

TEST_F(RemoteAssist, TheProgramStartsWithTheTrimmedTargetAsOneArgument) {
    // The ideographic space is trimmed too, while the inner space stays, so the target arrives as
    // one argument.
    ASSERT_TRUE(launch_remote_assist(program.string(), " 123 456\u3000"));
    EXPECT_EQ(started_with(), "--connect\n123 456\n");
    ASSERT_TRUE(launch_remote_assist(program.string(), " \t"));
    // printf without arguments still prints its format once, so one empty line means no arguments
    // were passed.
    EXPECT_EQ(started_with(), "\n") << "no arguments at all";

    // The error shows the path as given, trailing space included.
    const std::string missing = (dir / "gone").string() + " ";
    EXPECT_EQ(launch_remote_assist(missing, "1").error(), "远程协助程序不存在：" + missing);
    EXPECT_EQ(launch_remote_assist((dir / "empty").string(), "1").error(),
              "远程协助程序不存在：" + (dir / "empty").string());
}

TEST_F(RemoteAssist, TheCommandsAnswerWhatWasFoundAndStartIt) {
    const auto nothing = config_with("", "999");
    EXPECT_EQ(matrix_detect(*nothing, {}).dump(), R"({"found":false,"path":"","source":""})");
    EXPECT_EQ(matrix_open(*nothing, std::nullopt, {}).error(),
              "未检测到远程协助程序（Movra远程协助 / RustDesk），请先安装或在设置中指定路径");

    const auto configured = config_with(program.string(), " 999 ");
    EXPECT_EQ(matrix_detect(*configured, {}).dump(),
              R"({"found":true,"path":")" + program.string() + R"(","source":"设置"})");
    EXPECT_EQ(matrix_open(*configured, std::nullopt, {}).value(), "已唤起 " + program.string());
    EXPECT_EQ(started_with(), "--connect\n999\n") << "absent or null takes the default target";
    ASSERT_TRUE(matrix_open(*configured, std::string("42"), {}));
    EXPECT_EQ(started_with(), "--connect\n42\n");
    // A given empty target is used as it is, so the program again gets no arguments.
    ASSERT_TRUE(matrix_open(*configured, std::string(""), {}));
    EXPECT_EQ(started_with(), "\n") << "an empty text given is not replaced by the default";
}

}  // namespace
}  // namespace tarvelin
