/*
 * Tests action_open and action_notify against a recording app. Each helper runs one action to
 * completion on a small runtime. The test compares both the outcome and the calls the app
 * recorded, and the app can be set to fail. The fixture's temporary folder supplies real files and
 * folders for open to tell apart.
 */
#include "actions/notify_open.hpp"

#include <fstream>
#include <memory>

#include <gtest/gtest.h>

#include "support/block_on.hpp"
#include "support/recording_app.hpp"
#include "support/temp_dir.hpp"

namespace tarvelin {
namespace {

using testing::RecordingApp;
using Call = RecordingApp::Call;

class ShellActions : public ::testing::Test {
protected:
    ActionOutcome open(std::string target) {
        return testing::block_on(rt, action_open(rt.blocking(), app, std::move(target)));
    }
    ActionOutcome notify(std::string title, std::string message) {
        return testing::block_on(rt, action_notify(rt.blocking(), app, std::move(title), std::move(message)));
    }

    Runtime rt{2, 2};
    std::shared_ptr<RecordingApp> app = std::make_shared<RecordingApp>();
    testing::TempDir dir;
};

// Targets are trimmed of ASCII and ideographic spaces at both ends. Web addresses and files go to
// open. An existing folder goes to reveal with its trailing slash dropped, though the outcome text
// keeps the slash.
TEST_F(ShellActions, OpenTrimsTheTargetAndTellsAddressesFilesAndFoldersApart) {
    const auto file = (dir / "报告.txt").string();
    std::ofstream(file) << "x";
    const auto folder = dir / "归档";
    std::filesystem::create_directory(folder);

    EXPECT_EQ(open(" \thttps://example.com/a?b=1\u3000"), (ActionOutcome{"已打开：https://example.com/a?b=1", true}));
    EXPECT_EQ(open("  " + file + " \n"), (ActionOutcome{"已打开：" + file, true}));
    EXPECT_EQ(open(folder.string() + "/"), (ActionOutcome{"已打开：" + folder.string() + "/", true}));
    EXPECT_EQ(app->calls(), (std::vector<Call>{{"open", "https://example.com/a?b=1", ""},
                                               {"open", file, ""},
                                               {"reveal", folder.string(), ""}}));
}

// Blank and non-existent targets fail before the app is called, so no calls are recorded.
TEST_F(ShellActions, OpenFailuresNameTheirCause) {
    EXPECT_EQ(open(" \t\u3000"), (ActionOutcome{"打开目标为空", false}));
    // Only the lower-case prefix makes a web address; anything else must exist as a path.
    EXPECT_EQ(open(" HTTPS://example.com "), (ActionOutcome{"目标不存在：HTTPS://example.com", false}));
    EXPECT_EQ(open((dir / "missing").string()), (ActionOutcome{"目标不存在：" + (dir / "missing").string(), false}));
    EXPECT_TRUE(app->calls().empty());

    // Once the app fails, an address open and a folder open both report the app's message after
    // the same prefix.
    app->fail_with("no handler");
    EXPECT_EQ(open("http://x"), (ActionOutcome{"打开失败：no handler", false}));
    EXPECT_EQ(open(dir.path().string()), (ActionOutcome{"打开失败：no handler", false}));
}

// Title and body are passed as they are, even empty or padded, and only the title appears in the
// outcome.
TEST_F(ShellActions, NotifyPassesTitleAndBodyUnchanged) {
    EXPECT_EQ(notify("", " 正文 "), (ActionOutcome{"通知已发送：", true}));
    EXPECT_EQ(app->calls(), (std::vector<Call>{{"notify", "", " 正文 "}}));
    app->fail_with("No notification server");
    EXPECT_EQ(notify("标题", "b"), (ActionOutcome{"通知发送失败：No notification server", false}));
}

}  // namespace
}  // namespace tarvelin
