// JSON of `Action`: "kind" first when written, every field of the alternative after it,
// defaults included; read with the kind anywhere among the keys.
#include <variant>

#include "model/json_writer.hpp"
#include "model/tagged_readers.hpp"
#include "model/tagged_record.hpp"
#include "model/task_json.hpp"

namespace tarvelin {
namespace {

template <class Src, class Rec>
using F = json::Field<Src, Rec>;

// write_action indexes this by action.kind.index(), so its order follows the alternatives of
// Action::kind; the enum name lists below follow their enums' order the same way.
constexpr std::string_view kKinds[] = {"program", "script", "power", "notify", "open", "backup"};
constexpr std::string_view kPowerOps[] = {"shutdown", "reboot", "logoff", "sleep"};
constexpr std::string_view kShells[] = {"bat", "ps1"};
constexpr std::string_view kBackupModes[] = {"full", "incremental"};
// Passed to read_tagged_record as the wording of what an Action is.
constexpr std::string_view kActionExpecting = "internally tagged enum Action";

using Program = Action::Program;
using Script = Action::Script;
using Power = Action::Power;
using Notify = Action::Notify;
using Open = Action::Open;

// The field tables are templated on the reader type, so one table serves both the text reader and
// the parsed-value reader. Each entry names a key, carries a flag (set here for path only) and
// reads one field, returning the reader's success.
template <class Src>
constexpr F<Src, Program> kProgram[] = {
    {"path", true, [](Src& s, Program& r) { return s.read_string(r.path); }},
    {"args", false, [](Src& s, Program& r) { return s.read_string(r.args); }},
    {"workdir", false, [](Src& s, Program& r) { return s.read_string(r.workdir); }},
    {"timeout_sec", false, [](Src& s, Program& r) { return s.read_u32(r.timeout_sec); }},
    {"hide_window", false, [](Src& s, Program& r) { return s.read_bool(r.hide_window); }}};
template <class Src>
constexpr F<Src, Script> kScript[] = {
    {"shell", true, [](Src& s, Script& r) { return json::read_enum(s, kShells, r.shell); }},
    {"content", true, [](Src& s, Script& r) { return s.read_string(r.content); }},
    {"timeout_sec", false, [](Src& s, Script& r) { return s.read_u32(r.timeout_sec); }}};
template <class Src>
constexpr F<Src, Power> kPower[] = {
    {"op", true, [](Src& s, Power& r) { return json::read_enum(s, kPowerOps, r.op); }},
    {"delay_sec", false, [](Src& s, Power& r) { return s.read_u32(r.delay_sec); }},
    {"force", false, [](Src& s, Power& r) { return s.read_bool(r.force); }}};
template <class Src>
constexpr F<Src, Notify> kNotify[] = {
    {"title", true, [](Src& s, Notify& r) { return s.read_string(r.title); }},
    {"message", true, [](Src& s, Notify& r) { return s.read_string(r.message); }}};
template <class Src>
constexpr F<Src, Open> kOpen[] = {{"target", true, [](Src& s, Open& r) { return s.read_string(r.target); }}};
template <class Src>
constexpr F<Src, BackupSpec> kBackup[] = {
    {"src", true, [](Src& s, BackupSpec& r) { return s.read_string(r.src); }},
    {"dest", true, [](Src& s, BackupSpec& r) { return s.read_string(r.dest); }},
    {"mode", true, [](Src& s, BackupSpec& r) { return json::read_enum(s, kBackupModes, r.mode); }},
    {"keep", true, [](Src& s, BackupSpec& r) { return s.read_u32(r.keep); }},
    {"compress", false, [](Src& s, BackupSpec& r) { return s.read_bool(r.compress); }},
    {"password", false, [](Src& s, BackupSpec& r) { return s.read_string(r.password); }}};

// Each helper writes a leading comma; this holds because write_action always emits "kind" first,
// so every field follows an earlier member.
void write_text(std::string& out, std::string_view key, std::string_view value) {
    out += ',';
    json::append_key(out, key);
    json::append_string(out, value);
}

void write_uint(std::string& out, std::string_view key, std::uint32_t value) {
    out += ',';
    json::append_key(out, key);
    json::append_uint(out, value);
}

void write_bool(std::string& out, std::string_view key, bool value) {
    out += ',';
    json::append_key(out, key);
    json::append_bool(out, value);
}

}  // namespace

namespace json {

// Defines the kVariantShape of each alternative from its field table. The second text joins name
// and count, for example "struct variant Action::Program with 5 elements", and each count equals
// the length of its table.
#define TARVELIN_SHAPE(Type, fields, name, with) \
    template <class Src>                         \
    const Shape<Src, Type> kVariantShape<Src, Type>{name, name " with " with, fields<Src>};
TARVELIN_SHAPE(Program, kProgram, "struct variant Action::Program", "5 elements")
TARVELIN_SHAPE(Script, kScript, "struct variant Action::Script", "3 elements")
TARVELIN_SHAPE(Power, kPower, "struct variant Action::Power", "3 elements")
TARVELIN_SHAPE(Notify, kNotify, "struct variant Action::Notify", "2 elements")
TARVELIN_SHAPE(Open, kOpen, "struct variant Action::Open", "1 element")
TARVELIN_SHAPE(BackupSpec, kBackup, "struct BackupSpec", "6 elements")
#undef TARVELIN_SHAPE

}  // namespace json

namespace json {

// Two overloads over the same generic reader: TextDe reads JSON text, and JsonDe reads an already
// parsed nlohmann::json value.
bool read_action(TextDe& src, Action& out) { return read_tagged_record(src, "kind", kActionExpecting, kKinds, out); }
bool read_action(JsonDe& src, Action& out) { return read_tagged_record(src, "kind", kActionExpecting, kKinds, out); }

void write_action(std::string& out, const Action& action) {
    out += '{';
    append_key(out, "kind");
    // An Open with target "a" starts with kind "open" and then gains "target" through write_text;
    // every alternative writes all its fields, defaults included, in table order.
    append_string(out, kKinds[action.kind.index()]);
    std::visit(
        [&](const auto& v) {
            using V = std::decay_t<decltype(v)>;
            // if constexpr picks the branch by the held type at compile time, so each branch can
            // use that type's own members.
            if constexpr (std::is_same_v<V, Program>) {
                write_text(out, "path", v.path);
                write_text(out, "args", v.args);
                write_text(out, "workdir", v.workdir);
                write_uint(out, "timeout_sec", v.timeout_sec);
                write_bool(out, "hide_window", v.hide_window);
            } else if constexpr (std::is_same_v<V, Script>) {
                // The enum value indexes its name list, which is why each list keeps its enum's
                // order.
                write_text(out, "shell", kShells[static_cast<std::size_t>(v.shell)]);
                write_text(out, "content", v.content);
                write_uint(out, "timeout_sec", v.timeout_sec);
            } else if constexpr (std::is_same_v<V, Power>) {
                write_text(out, "op", kPowerOps[static_cast<std::size_t>(v.op)]);
                write_uint(out, "delay_sec", v.delay_sec);
                write_bool(out, "force", v.force);
            } else if constexpr (std::is_same_v<V, Notify>) {
                write_text(out, "title", v.title);
                write_text(out, "message", v.message);
            } else if constexpr (std::is_same_v<V, Open>) {
                write_text(out, "target", v.target);
            } else {
                write_text(out, "src", v.src);
                write_text(out, "dest", v.dest);
                write_text(out, "mode", kBackupModes[static_cast<std::size_t>(v.mode)]);
                write_uint(out, "keep", v.keep);
                write_bool(out, "compress", v.compress);
                write_text(out, "password", v.password);
            }
        },
        action.kind);
    out += '}';
}

}  // namespace json

// Builds the whole object into a fresh string.
std::string action_serialize(const Action& action) {
    std::string out;
    json::write_action(out, action);
    return out;
}

Result<Action> action_from_json(std::string_view text) {
    return json::read_whole_text<Action>(text, [](json::TextDe& s, Action& a) { return json::read_action(s, a); });
}

// Reads from a parsed nlohmann::json value instead of text, by the same read_action rules.
Result<Action> action_deserialize(const nlohmann::json& value) {
    return json::read_whole_value<Action>(value, [](json::JsonDe& s, Action& a) { return json::read_action(s, a); });
}

// Action holds only strings, numbers and flags in its alternatives, so a plain copy is complete.
Action action_clone(const Action& action) { return action; }

}  // namespace tarvelin
