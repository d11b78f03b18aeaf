/*
 * Checks admission against the table from build_permission_table. From the main window's own page,
 * a plugin command passes only if it exactly matches a grant (case and trailing blanks count), and
 * names without the "plugin:" prefix always pass. Other windows get no plugin grants but keep the
 * own commands, and a remote page is refused everything. The opener scope admits only a few
 * lower-case URL schemes.
 */
#include "shell/permissions.hpp"

#include <gtest/gtest.h>

namespace tarvelin {
namespace {

// The second field marks a local page; false is used below for a remote page in the main window.
const CallOrigin kMain{"main", true};

TEST(Permissions, AdmissionFromTheMainWindowsOwnPage) {
    const auto table = build_permission_table();
    struct Case {
        const char* command;
        bool admitted;
    } cases[] = {
        {"plugin:window|minimize", true},     {"plugin:window|hide", true},      {"plugin:window|show", true},
        {"plugin:window|maximize", false},    {"plugin:window|set_size", false}, {"plugin:process|exit", true},
        {"plugin:process|restart", true},     {"plugin:opener|open_url", true},  {"plugin:opener|open_path", false},
        {"plugin:dialog|save", true},         {"plugin:dialog|open", true},      {"plugin:app|exit", false},
        {"plugin:nosuch|thing", false},       {"plugin:event|listen", true},     {"plugin:autostart|enable", true},
        {"plugin:webview|print", false},      {"task_list", true},               {"no_such_command", true},
        {"plugin:Window|show", false},        {"plugin:window|show ", false},
        // What the page itself relies on.
        {"plugin:event|unlisten", true},      {"plugin:dialog|message", true},   {"plugin:autostart|is_enabled", true},
        {"plugin:autostart|disable", true},   {"plugin:opener|reveal_item_in_dir", true},
        {"plugin:notification|notify", true}, {"plugin:window|close", true},     {"plugin:window|set_focus", true},
        {"plugin:window|set_title", true},    {"plugin:window|is_visible", true},
        // Everything else the services offer stays refused.
        {"plugin:window|unmaximize", false},  {"plugin:window|set_position", false}, {"plugin:window|create", false},
        {"plugin:window|destroy", false},     {"plugin:webview|create_webview", false},
        {"plugin:webview|create_webview_window", false}, {"plugin:app|app_hide", false},
        {"plugin:app|app_show", false},
    };
    for (const auto& c : cases) {
        auto admitted = admit_call(table, c.command, kMain);
        // A refused command must come back with the exact "not allowed by ACL" text;
        // "no_such_command" passes here because existence is checked later.
        EXPECT_EQ(admitted.ok(), c.admitted) << c.command;
        if (!admitted) {
            EXPECT_EQ(admitted.error(), std::string("Command ") + c.command + " not allowed by ACL");
        }
    }
}

TEST(Permissions, OtherWindowsAndRemotePages) {
    const auto table = build_permission_table();
    const CallOrigin other_window{"second", true}, remote_page{"main", false};
    EXPECT_FALSE(admit_call(table, "plugin:window|show", other_window));
    // Own commands need only a local page, whatever the window label.
    EXPECT_TRUE(admit_call(table, "task_list", other_window));  // own commands need no grant
    EXPECT_FALSE(admit_call(table, "plugin:window|show", remote_page));
    auto refused = admit_call(table, "task_list", remote_page);
    ASSERT_FALSE(refused);
    // The refusal text does not say whether the command exists, only that the ACL refused it.
    EXPECT_EQ(refused.error(), "Command task_list not allowed by ACL");
}

TEST(Permissions, OpenerScope) {
    const auto table = build_permission_table();
    for (const char* url : {"https://example.org/x", "http://a", "mailto:a@b.c", "tel:123"})
        EXPECT_TRUE(opener_url_allowed(table, url)) << url;
    for (const char* url : {"file:///etc/passwd", "ftp://a", "javascript:alert(1)", "HTTPS://x", "/usr/bin/x", ""})
        EXPECT_FALSE(opener_url_allowed(table, url)) << url;
}

}  // namespace
}  // namespace tarvelin
