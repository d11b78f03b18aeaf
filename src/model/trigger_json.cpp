// JSON of `Trigger` and `ConditionSpec`: tag first when written; read with the tag anywhere,
// the other entries set aside and read by the variant's table once the tag is known.
#include <array>
#include <variant>

#include "model/json_writer.hpp"
#include "model/tagged_readers.hpp"
#include "model/tagged_record.hpp"
#include "model/task_json.hpp"

namespace tarvelin {
namespace {

// Shorthand for the field tables below.
template <class Src, class Rec>
using F = json::Field<Src, Rec>;

// Position equals the Trigger::kind alternative index: written by index, read back by index, and
// returned by trigger_kind_from_str, so the order must match the variant.
constexpr std::string_view kKinds[] = {"once", "daily", "weekly", "monthly", "interval", "boot", "login", "condition"};
// The same rule for ConditionSpec::kind: disk 0, process 1, file 2, network 3.
constexpr std::string_view kCtypes[] = {"disk", "process", "file", "network"};
// State names, indexed by their enum values for both writing and reading.
constexpr std::string_view kProcessStates[] = {"exists", "gone"};
constexpr std::string_view kFileEvents[] = {"appear", "change"};
constexpr std::string_view kNetworkStates[] = {"up", "down"};
// Passed to read_tagged as the expected-type text of its faults.
constexpr std::string_view kTriggerExpecting = "internally tagged enum Trigger";
constexpr std::string_view kConditionExpecting = "internally tagged enum ConditionSpec";

template <class Src>
bool read_day_list(Src& src, std::vector<std::uint8_t>& out) {
    // Each element must pass read_u8 and is appended; a failing element returns false to read_seq.
    return src.read_seq([&](Src& item) {
        std::uint8_t day = 0;
        if (!item.read_u8(day)) return false;
        out.push_back(day);
        return true;
    });
}

// Declared ahead because kCondition's reader names it; its body follows the shape definitions it
// relies on.
template <class Src>
bool read_condition_content(Src& src, ConditionSpec& out);

// Every field in every alternative table is required, so the array form must give all of them and
// the object form all keys.
template <class Src>
constexpr F<Src, Trigger::Once> kOnce[] = {{"at", true, [](Src& s, Trigger::Once& r) { return s.read_string(r.at); }}};
template <class Src>
constexpr F<Src, Trigger::Daily> kDaily[] = {
    {"time", true, [](Src& s, Trigger::Daily& r) { return s.read_string(r.time); }}};
template <class Src>
constexpr F<Src, Trigger::Weekly> kWeekly[] = {
    {"time", true, [](Src& s, Trigger::Weekly& r) { return s.read_string(r.time); }},
    {"weekdays", true, [](Src& s, Trigger::Weekly& r) { return read_day_list(s, r.weekdays); }}};
template <class Src>
constexpr F<Src, Trigger::Monthly> kMonthly[] = {
    {"time", true, [](Src& s, Trigger::Monthly& r) { return s.read_string(r.time); }},
    {"days", true, [](Src& s, Trigger::Monthly& r) { return read_day_list(s, r.days); }}};
template <class Src>
constexpr F<Src, Trigger::Interval> kInterval[] = {
    {"seconds", true, [](Src& s, Trigger::Interval& r) { return s.read_u32(r.seconds); }}};
template <class Src>
constexpr F<Src, Trigger::Boot> kBoot[] = {
    {"delay_seconds", true, [](Src& s, Trigger::Boot& r) { return s.read_u32(r.delay_seconds); }}};
template <class Src>
constexpr F<Src, Trigger::Login> kLogin[] = {
    {"delay_seconds", true, [](Src& s, Trigger::Login& r) { return s.read_u32(r.delay_seconds); }}};
// condition is a nested tagged record read with ctype as its tag; duration and cooldown are plain
// unsigned numbers.
template <class Src>
constexpr F<Src, Trigger::Condition> kCondition[] = {
    {"condition", true, [](Src& s, Trigger::Condition& r) { return read_condition_content(s, r.condition); }},
    {"duration_sec", true, [](Src& s, Trigger::Condition& r) { return s.read_u32(r.duration_sec); }},
    {"cooldown_sec", true, [](Src& s, Trigger::Condition& r) { return s.read_u32(r.cooldown_sec); }}};

template <class Src>
constexpr F<Src, ConditionSpec::Disk> kDisk[] = {
    {"drive", true, [](Src& s, ConditionSpec::Disk& r) { return s.read_string(r.drive); }},
    {"above", true, [](Src& s, ConditionSpec::Disk& r) { return s.read_u8(r.above); }}};
// state is a unit enumeration read through its name table; the other alternatives read their
// states the same way.
template <class Src>
constexpr F<Src, ConditionSpec::Process> kProcess[] = {
    {"name", true, [](Src& s, ConditionSpec::Process& r) { return s.read_string(r.name); }},
    {"state", true, [](Src& s, ConditionSpec::Process& r) { return json::read_enum(s, kProcessStates, r.state); }}};
template <class Src>
constexpr F<Src, ConditionSpec::File> kFile[] = {
    {"path", true, [](Src& s, ConditionSpec::File& r) { return s.read_string(r.path); }},
    {"state", true, [](Src& s, ConditionSpec::File& r) { return json::read_enum(s, kFileEvents, r.state); }}};
template <class Src>
constexpr F<Src, ConditionSpec::Network> kNetwork[] = {
    {"target", true, [](Src& s, ConditionSpec::Network& r) { return s.read_string(r.target); }},
    {"state", true, [](Src& s, ConditionSpec::Network& r) { return json::read_enum(s, kNetworkStates, r.state); }}};

}  // namespace

namespace json {

// Defines kVariantShape for one alternative and every reader type; the second text joins adjacent
// literals, e.g. struct variant Trigger::Weekly with 2 elements. The element count is written by
// hand and must match the table.
#define TARVELIN_SHAPE(Type, fields, name, with) \
    template <class Src>                         \
    const Shape<Src, Type> kVariantShape<Src, Type>{name, name " with " with, fields<Src>};
TARVELIN_SHAPE(Trigger::Once, kOnce, "struct variant Trigger::Once", "1 element")
TARVELIN_SHAPE(Trigger::Daily, kDaily, "struct variant Trigger::Daily", "1 element")
TARVELIN_SHAPE(Trigger::Weekly, kWeekly, "struct variant Trigger::Weekly", "2 elements")
TARVELIN_SHAPE(Trigger::Monthly, kMonthly, "struct variant Trigger::Monthly", "2 elements")
TARVELIN_SHAPE(Trigger::Interval, kInterval, "struct variant Trigger::Interval", "1 element")
TARVELIN_SHAPE(Trigger::Boot, kBoot, "struct variant Trigger::Boot", "1 element")
TARVELIN_SHAPE(Trigger::Login, kLogin, "struct variant Trigger::Login", "1 element")
TARVELIN_SHAPE(Trigger::Condition, kCondition, "struct variant Trigger::Condition", "3 elements")
TARVELIN_SHAPE(ConditionSpec::Disk, kDisk, "struct variant ConditionSpec::Disk", "2 elements")
TARVELIN_SHAPE(ConditionSpec::Process, kProcess, "struct variant ConditionSpec::Process", "2 elements")
TARVELIN_SHAPE(ConditionSpec::File, kFile, "struct variant ConditionSpec::File", "2 elements")
TARVELIN_SHAPE(ConditionSpec::Network, kNetwork, "struct variant ConditionSpec::Network", "2 elements")
#undef TARVELIN_SHAPE

}  // namespace json

namespace {

// Reads a ConditionSpec whose tag is ctype, for any reader type; on the stored-text path it is
// reached nested inside a Condition trigger.
template <class Src>
bool read_condition_content(Src& src, ConditionSpec& out) {
    return json::read_tagged_record(src, "ctype", kConditionExpecting, kCtypes, out);
}

// Writes a leading comma, so a member must already be written; the state's enum value indexes
// names.
template <class State, std::size_t N>
void write_state(std::string& out, const std::string_view (&names)[N], State state) {
    out += ",\"state\":";
    json::append_string(out, names[static_cast<std::size_t>(state)]);
}

// ctype always comes first, then the fields in table order; readers accept the tag anywhere, so
// this order is not needed for reading back.
void write_condition(std::string& out, const ConditionSpec& spec) {
    out += '{';
    json::append_key(out, "ctype");
    // The alternative index picks the tag name, e.g. a File alternative writes file.
    json::append_string(out, kCtypes[spec.kind.index()]);
    std::visit(
        [&](const auto& v) {
            using V = std::decay_t<decltype(v)>;
            if constexpr (std::is_same_v<V, ConditionSpec::Disk>) {
                out += ",\"drive\":";
                json::append_string(out, v.drive);
                out += ",\"above\":";
                json::append_uint(out, v.above);
            } else if constexpr (std::is_same_v<V, ConditionSpec::Process>) {
                out += ",\"name\":";
                json::append_string(out, v.name);
                write_state(out, kProcessStates, v.state);
            } else if constexpr (std::is_same_v<V, ConditionSpec::File>) {
                out += ",\"path\":";
                json::append_string(out, v.path);
                write_state(out, kFileEvents, v.state);
            } else {
                out += ",\"target\":";
                json::append_string(out, v.target);
                write_state(out, kNetworkStates, v.state);
            }
        },
        spec.kind);
    out += '}';
}

// Comma before every element but the first; an empty list is written as [].
void write_day_list(std::string& out, const std::vector<std::uint8_t>& days) {
    out += '[';
    for (std::size_t k = 0; k < days.size(); ++k) {
        if (k) out += ',';
        // Widened through append_uint, so each day is written as a number, not as a character.
        json::append_uint(out, days[k]);
    }
    out += ']';
}

}  // namespace

namespace json {

// Both reader types share the generic tagged-record path with tag kind.
bool read_trigger(TextDe& src, Trigger& out) { return json::read_tagged_record(src, "kind", kTriggerExpecting, kKinds, out); }
bool read_trigger(JsonDe& src, Trigger& out) { return json::read_tagged_record(src, "kind", kTriggerExpecting, kKinds, out); }
// Declared for the parsed-value reader alone; stored text reaches conditions inside a Condition
// trigger through read_condition_content.
bool read_condition(JsonDe& src, ConditionSpec& out) {
    return json::read_tagged_record(src, "ctype", kConditionExpecting, kCtypes, out);
}

// Writes kind first, then the alternative's fields in table order, each with its own leading
// comma.
void write_trigger(std::string& out, const Trigger& trigger) {
    out += '{';
    append_key(out, "kind");
    append_string(out, kKinds[trigger.kind.index()]);
    std::visit(
        [&](const auto& v) {
            using V = std::decay_t<decltype(v)>;
            if constexpr (std::is_same_v<V, Trigger::Once>) {
                out += ",\"at\":";
                append_string(out, v.at);
            } else if constexpr (std::is_same_v<V, Trigger::Daily>) {
                out += ",\"time\":";
                append_string(out, v.time);
            } else if constexpr (std::is_same_v<V, Trigger::Weekly>) {
                out += ",\"time\":";
                append_string(out, v.time);
                out += ",\"weekdays\":";
                write_day_list(out, v.weekdays);
            } else if constexpr (std::is_same_v<V, Trigger::Monthly>) {
                out += ",\"time\":";
                append_string(out, v.time);
                out += ",\"days\":";
                write_day_list(out, v.days);
            } else if constexpr (std::is_same_v<V, Trigger::Interval>) {
                out += ",\"seconds\":";
                append_uint(out, v.seconds);
            } else if constexpr (std::is_same_v<V, Trigger::Boot> || std::is_same_v<V, Trigger::Login>) {
                out += ",\"delay_seconds\":";
                append_uint(out, v.delay_seconds);
            } else {
                out += ",\"condition\":";
                write_condition(out, v.condition);
                out += ",\"duration_sec\":";
                append_uint(out, v.duration_sec);
                out += ",\"cooldown_sec\":";
                append_uint(out, v.cooldown_sec);
            }
        },
        trigger.kind);
    out += '}';
}

}  // namespace json

// A fresh string holding the compact text, e.g. {"kind":"interval","seconds":60}.
std::string trigger_serialize(const Trigger& trigger) {
    std::string out;
    json::write_trigger(out, trigger);
    return out;
}

namespace {

// A negative index from find_name means no match and yields the unknown-variant fault listing
// every name.
Result<std::size_t> variant_index(std::span<const std::string_view> names, std::string_view name) {
    const int index = json::find_name(names, name);
    if (index < 0) return fail(json::unknown_variant(name, names));
    return static_cast<std::size_t>(index);
}

}  // namespace

// E.g. weekly gives 2; an unknown text gives the fault.
Result<std::size_t> trigger_kind_from_str(std::string_view kind) { return variant_index(kKinds, kind); }

// E.g. file gives 2.
Result<std::size_t> condition_ctype_variant_id(std::string_view ctype) { return variant_index(kCtypes, ctype); }

// The whole stored text is one trigger with only white space around it; faults are placed.
Result<Trigger> trigger_from_json(std::string_view text) {
    return json::read_whole_text<Trigger>(text, [](json::TextDe& s, Trigger& t) { return json::read_trigger(s, t); });
}

// Reads an already parsed value; faults carry no place.
Result<Trigger> trigger_deserialize(const nlohmann::json& value) {
    return json::read_whole_value<Trigger>(value, [](json::JsonDe& s, Trigger& t) { return json::read_trigger(s, t); });
}

Result<Trigger> trigger_from_arg(const nlohmann::json& value) { return trigger_deserialize(value); }

// A bare ConditionSpec with ctype as its tag, not wrapped in a trigger.
Result<ConditionSpec> condition_from_arg(const nlohmann::json& value) {
    return json::read_whole_value<ConditionSpec>(value,
                                                 [](json::JsonDe& s, ConditionSpec& c) { return json::read_condition(s, c); });
}

}  // namespace tarvelin
