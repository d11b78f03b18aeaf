/*
 * Exercises invoke_handler, which maps a command name and JSON arguments to a handler run on the
 * runtime's blocking pool, using the CommandTest fixture's real store and settings. The tests pin
 * the exact error texts for unknown names, non-object payloads, missing or mistyped arguments and
 * unmanaged state. They also require written answers to equal a compact JSON dump, and check that
 * accepted calls are answered once, whether run concurrently or dropped by a stopped pool. A
 * second group checks service-backed commands and the refusal of paths holding a NUL.
 */
#include <future>

#include "command_fixture.hpp"
#include "model/call_args.hpp"

namespace tarvelin::testing {
namespace {

using nlohmann::json;

class Dispatch : public CommandTest {};

// Matching is exact, so a change of case, surrounding spaces or a bare prefix all miss, and
// invoke_handler returns false at once.
TEST_F(Dispatch, NamesMatchExactlyOrNothingRuns) {
    for (const char* name : {"Task_list", "task_list ", " task_list", "task", "", "backup"}) {
        // The token counts owners: had invoke_handler kept the callback anywhere, use_count would
        // exceed 1 after the call returned.
        auto token = std::make_shared<int>(0);
        EXPECT_FALSE(invoke_handler(env, name, json::object(), [token](CommandResult) { ++*token; })) << name;
        EXPECT_EQ(token.use_count(), 1) << name << ": no task holds the reply, so nothing can answer";
    }
    auto reply = std::make_shared<std::promise<CommandResult>>();
    EXPECT_TRUE(invoke_handler(env, "task_list", json::object(), [reply](CommandResult r) {
        reply->set_value(std::move(r));
    }));
    // get_within waits with a bound, so a handler that never answers fails the test instead of
    // hanging it.
    EXPECT_TRUE(testing::get_within(reply->get_future(), "the reply"));  // a known name does hand its reply to a task
}

// A payload that is not an object fails the first argument the handler reads, even an optional
// one. A handler that reads no argument, like task_list, still succeeds.
TEST_F(Dispatch, APayloadThatIsNoObjectFailsTheFirstArgumentTaken) {
    EXPECT_EQ(call("task_delete", json::array({1, 2})).error(),
              "invalid args `id` for command `task_delete`: command task_delete expected a value for key id but the IPC "
              "call used a bytes payload");
    // An optional argument too, as the payload cannot be read at all.
    EXPECT_EQ(call("log_query", json("raw")).error(),
              "invalid args `taskId` for command `log_query`: command log_query expected a value for key taskId but "
              "the IPC call used a bytes payload");
    EXPECT_TRUE(call("task_list", json::array()));  // no argument is taken
}

// Each message is pinned whole: the argument, the command, then the reader's reason, such as a
// negative or fractional number where an unsigned 32-bit value is required.
TEST_F(Dispatch, ArgumentErrorsNameTheArgumentTheCommandAndTheReason) {
    const struct {
        const char* command;
        json args;
        std::string text;
    } cases[] = {
        {"task_delete", json::object(),
         "invalid args `id` for command `task_delete`: command task_delete missing required key id"},
        {"task_delete", {{"id", 5}},
         "invalid args `id` for command `task_delete`: invalid type: integer `5`, expected a string"},
        {"task_delete", {{"id", nullptr}},
         "invalid args `id` for command `task_delete`: invalid type: null, expected a string"},
        // The first argument taken is the one reported.
        {"task_toggle", json::object(),
         "invalid args `id` for command `task_toggle`: command task_toggle missing required key id"},
        {"task_toggle", {{"id", "a"}, {"enabled", "yes"}},
         "invalid args `enabled` for command `task_toggle`: invalid type: string \"yes\", expected a boolean"},
        {"watchdog_pause", {{"id", "a"}, {"minutes", -1}},
         "invalid args `minutes` for command `watchdog_pause`: invalid value: integer `-1`, expected u32"},
        {"watchdog_pause", {{"id", "a"}, {"minutes", 1.5}},
         "invalid args `minutes` for command `watchdog_pause`: invalid type: floating point `1.5`, expected u32"},
        {"log_query", {{"limit", -5}},
         "invalid args `limit` for command `log_query`: invalid value: integer `-5`, expected u32"},
        {"log_export", {{"format", "csv"}},
         "invalid args `path` for command `log_export`: command log_export missing required key path"},
        {"settings_set", json::object(),
         "invalid args `patch` for command `settings_set`: command settings_set missing required key patch"},
        {"task_preview_next", json::object(),
         "invalid args `trigger` for command `task_preview_next`: command task_preview_next missing required key "
         "trigger"},
    };
    // error() also flags a call that unexpectedly succeeds, since it expects the result to be a
    // failure.
    for (const auto& c : cases) EXPECT_EQ(error(c.command, c.args), c.text) << c.command << " " << c.args.dump();
}

// For record arguments, the record reader's own message follows the prefix: an unknown variant
// tag, or a field missing inside the task. rfind with position 0 tests only the prefix, since the
// rest of the variant message is not pinned.
TEST_F(Dispatch, RecordArgumentsCarryTheReadersReason) {
    EXPECT_EQ(error("task_preview_next", {{"trigger", {{"kind", "yearly"}}}}).rfind(
                  "invalid args `trigger` for command `task_preview_next`: unknown variant `yearly`", 0),
              0u);
    const json task = {{"id", "t"}, {"name", "n"}, {"enabled", true}, {"action", {{"kind", "open"}, {"target", "x"}}}};
    EXPECT_EQ(error("task_save", {{"task", task}}),
              "invalid args `task` for command `task_save`: missing field `trigger`");
    // The refused save stored nothing, so the list is still empty.
    EXPECT_EQ(ok("task_list"), json::array());
}

// Calls as the page's text brings them: -0 reaches the readers as a floating-point number, and
// no argument is copied whole, however deep.
TEST_F(Dispatch, CallTextKeepsMinusZeroAndDeepArgumentsAreNeverCopied) {
    // Runs the raw call text through parse_call_args as the page would, yielding the parse error,
    // the answer text or the command's error.
    const auto text_call = [&](const std::string& text) {
        auto parsed = parse_call_args(text);
        if (!parsed) return parsed.error();
        auto result = call(parsed->cmd, std::move(parsed->args));
        return result.ok() ? result->text() : result.error();
    };
    // The -0 in the text stays a floating-point number, so a reader wanting an unsigned integer
    // refuses it instead of taking 0.
    EXPECT_EQ(text_call(R"({"cmd":"condition_test","args":{"condition":{"ctype":"disk","drive":"C:","above":-0}}})"),
              "invalid args `condition` for command `condition_test`: invalid type: floating point `-0`, expected u8");
    // settings_set reports patch errors under its own prefix rather than the invalid-args form.
    EXPECT_EQ(text_call(R"({"cmd":"settings_set","args":{"patch":{"watchdog":{"intervalSec":-0}}}})"),
              "设置格式错误：invalid type: floating point `-0`, expected u32");
    // 200000 nested arrays exceed the parser's recursion limit; only the message prefix is
    // checked, since the column it reports is not pinned.
    const std::string deep = std::string(200000, '[') + std::string(200000, ']');
    EXPECT_EQ(text_call(R"({"cmd":"settings_set","args":{"patch":{"x":)" + deep + "}}}").rfind(
                  "recursion limit exceeded at line 1 column ", 0),
              0u);
    // A deep value that reached the frame some other way is read in place.
    EXPECT_EQ(ok("settings_set", {{"patch", {{"x", json::parse(deep)}, {"language", "en"}}}})["language"], "en");
}

// Answers written as text are byte for byte the compact dump of their values, as the page has
// always received them, whatever characters the stored strings hold.
TEST_F(Dispatch, WrittenAnswersAreTheCompactDumpOfTheirValues) {
    // The string mixes quotes, backslash, control bytes, DEL, slash, and multi-byte and four-byte
    // characters, where escaping choices could differ from the compact dump.
    const std::string odd = "q\"\\\b\f\n\r\t\x01\x1f\x7f/é😀\u3000";
    json task = {{"id", "a"},
                 {"name", odd},
                 {"enabled", true},
                 {"trigger",
                  {{"kind", "condition"},
                   {"condition", {{"ctype", "process"}, {"name", odd}, {"state", "gone"}}},
                   {"duration_sec", 4294967295u},
                   {"cooldown_sec", 0}}},
                 {"action", {{"kind", "program"}, {"path", odd}, {"args", odd}}},
                 {"dependsOn", {odd, "b"}},
                 {"watchdog", {{"processName", odd}, {"lastPid", 4294967295u}}},
                 {"createdAt", -9223372036854775807LL}};
    // The extra kind argument saves this task as a watchdog task; the save's own answer text is
    // the first one compared.
    const auto saved = call("task_save", {{"task", task}, {"kind", "watchdog"}});
    ASSERT_TRUE(saved) << saved.error();
    task["id"] = "b";
    ok("task_save", {{"task", task}});
    // Log rows for both tasks give log_query entries that carry the odd text.
    ASSERT_TRUE(db_insert_log(*env.state->db, "a", odd, -1, "fail", odd, 3, 9));
    ASSERT_TRUE(db_insert_log(*env.state->db, "b", "b", 5, "success", "", 0, 5));

    std::vector<std::string> answers = {saved->text()};
    for (const char* command : {"task_list", "log_query", "settings_get"}) {
        const auto result = call(command);
        ASSERT_TRUE(result) << command << ": " << result.error();
        answers.push_back(result->text());
    }
    // Re-parsing into ordered_json keeps key order, so dump() equals the text only if it was
    // written compact, in that key order and with the same escaping.
    for (const auto& text : answers) EXPECT_EQ(text, nlohmann::ordered_json::parse(text).dump());
    // answers[1] is task_list, whose entry must carry the watchdog kind followed directly by
    // triggerSummary.
    EXPECT_NE(answers[1].find(R"("kind":"watchdog","triggerSummary":)"), std::string::npos) << answers[1];
}

// ctx is the state parameter's name, so a ctx sent by the page is not read as it. Deleting an id
// that does not exist answers null.
TEST_F(Dispatch, ExtraKeysAndAKeyNamedCtxAreIgnored) {
    EXPECT_EQ(ok("task_delete", {{"id", "a"}, {"ctx", 1}, {"x", true}}), nullptr);
}

// With no state registered, a command that takes state fails on it before any argument is read.
// app_info takes none and answers from the env's portable flag and version.
TEST_F(Dispatch, WithoutRegisteredStateCommandsThatNeedItFail) {
    env.state = nullptr;
    EXPECT_EQ(error("task_list"),
              "state not managed for field `ctx` on command `task_list`. You must call `.manage()` before using this "
              "command");
    // The state is taken before the page's arguments.
    EXPECT_EQ(error("task_delete").rfind("state not managed for field `ctx` on command `task_delete`", 0), 0u);
    EXPECT_EQ(ok("app_info").dump(), R"({"portable":false,"version":"1.0.0"})");
}

// Eight calls are queued before any reply is awaited. Each future must get one result listing the
// single saved task, and the counter shows no callback ran twice.
TEST_F(Dispatch, CallsRunConcurrentlyAndEachIsAnsweredOnce) {
    ok("task_save", {{"task",
                      {{"id", "a"},
                       {"name", "A"},
                       {"enabled", false},
                       {"trigger", {{"kind", "interval"}, {"seconds", 60}}},
                       {"action", {{"kind", "open"}, {"target", "x"}}}}}});
    std::vector<std::future<CommandResult>> replies;
    std::atomic<int> answers = 0;
    for (int i = 0; i < 8; ++i) {
        auto promise = std::make_shared<std::promise<CommandResult>>();
        replies.push_back(promise->get_future());
        ASSERT_TRUE(invoke_handler(env, "task_list", json::object(), [promise, &answers](CommandResult result) {
            ++answers;
            promise->set_value(std::move(result));
        }));
    }
    for (auto& reply : replies) {
        auto result = testing::get_within(reply, "a reply");
        ASSERT_TRUE(result.ok());
        EXPECT_EQ(json::parse(result->text()).size(), 1u);
    }
    EXPECT_EQ(answers.load(), 8);
}

// A program that is ending drops the calls its pool has not begun: each is still answered, once.
TEST_F(Dispatch, ACallThePoolDropsIsAnsweredWithAnError) {
    // With the blocking pool stopped, the job is dropped, yet invoke_handler still returns true.
    // The callback has already run once with the pool's error by the time it returns, since
    // answers is read without waiting.
    runtime.blocking().stop();
    std::atomic<int> answers = 0;
    std::optional<CommandResult> answer;
    EXPECT_TRUE(invoke_handler(env, "task_list", json::object(), [&](CommandResult result) {
        ++answers;
        answer = std::move(result);
    }));
    EXPECT_EQ(answers.load(), 1);
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->error(), "blocking job ended without a result");
}

}  // namespace
}  // namespace tarvelin::testing

namespace tarvelin::testing {
namespace {

class ServiceCommands : public CommandTest {};

// Only the shape of each service answer is checked: a boolean, an object whose first key is found,
// and a nonempty error for a missing backup file.
TEST_F(ServiceCommands, PassTheServicesAnswersOn) {
    EXPECT_TRUE(ok("watchdog_self_status").is_boolean());
    const auto found = ok("matrix_detect");
    ASSERT_TRUE(found.is_object());
    EXPECT_EQ(found.begin().key(), "found");
    EXPECT_FALSE(error("backup_restore", {{"file", (dir / "missing.zip.qvbak").string()},
                                          {"password", "x"},
                                          {"dest", (dir / "out").string()}})
                     .empty());
    EXPECT_EQ(error("backup_restore", {{"file", "x"}, {"password", "x"}}),
              "invalid args `dest` for command `backup_restore`: command backup_restore missing required key dest");
}

// The system would take a NUL for the end of the path and write or read a shorter one.
TEST_F(ServiceCommands, APathWithANulIsRefusedBeforeAnythingIsTouched) {
    // The NUL follows the a component, so a call that stopped at the NUL would act on dir/a.
    // Finding neither dir/a nor dir/out afterwards shows the refusal came before any file work.
    const std::string cut = (dir / "a").string() + std::string(1, '\0') + "b";
    const struct {
        const char* command;
        const char* key;
        nlohmann::json args;
    } cases[] = {
        {"log_export", "path", {{"path", cut}, {"format", "csv"}}},
        {"backup_restore", "file", {{"file", cut}, {"password", "x"}, {"dest", (dir / "out").string()}}},
        {"backup_restore", "dest", {{"file", (dir / "x.zip").string()}, {"password", "x"}, {"dest", cut}}},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(error(c.command, c.args), std::string("invalid args `") + c.key + "` for command `" + c.command +
                                                "`: a path cannot contain a NUL character");
        EXPECT_FALSE(std::filesystem::exists(dir / "a")) << c.command;
        EXPECT_FALSE(std::filesystem::exists(dir / "out")) << c.command;
    }
}

}  // namespace
}  // namespace tarvelin::testing
