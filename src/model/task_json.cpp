// JSON of `Task` and `WatchdogSpec`: the 17 (9) keys always written in table order, the
// optional ones as null; read from stored text or from a command value by one field table.
#include "model/task_json.hpp"

#include "model/json_writer.hpp"
#include "model/tagged_readers.hpp"

namespace tarvelin {
namespace {

// Indexed by the OnFailure value both when writing and when read_enum maps a name back, so its
// order must follow the enum.
constexpr std::string_view kOnFailure[] = {"skip", "stop"};

// Null resets out; any other value must read as a signed 64-bit integer.
template <class Src>
bool read_opt_i64(Src& s, std::optional<std::int64_t>& out) {
    return json::read_optional(s, out, [](Src& src, std::int64_t& v) { return src.read_i64(v); });
}

// Table order is the array-form order and the order of the missing-key checks; only processName is
// required, the rest keep WatchdogSpec's defaults when absent.
template <class Src>
constexpr json::Field<Src, WatchdogSpec> kWatchdogFields[] = {
    {"processName", true, [](Src& s, WatchdogSpec& r) { return s.read_string(r.processName); }},
    {"exePath", false, [](Src& s, WatchdogSpec& r) { return s.read_string(r.exePath); }},
    {"args", false, [](Src& s, WatchdogSpec& r) { return s.read_string(r.args); }},
    {"workdir", false, [](Src& s, WatchdogSpec& r) { return s.read_string(r.workdir); }},
    {"maxRestarts", false, [](Src& s, WatchdogSpec& r) { return s.read_u32(r.maxRestarts); }},
    {"cooldownSec", false, [](Src& s, WatchdogSpec& r) { return s.read_u32(r.cooldownSec); }},
    {"pausedUntil", false, [](Src& s, WatchdogSpec& r) { return read_opt_i64(s, r.pausedUntil); }},
    {"restartCount", false, [](Src& s, WatchdogSpec& r) { return s.read_u32(r.restartCount); }},
    {"lastPid", false,
     [](Src& s, WatchdogSpec& r) {
         return json::read_optional(s, r.lastPid, [](Src& src, std::uint32_t& v) { return src.read_u32(v); });
     }},
};

// The two texts are the expected-type and wrong-length fault texts; the count 9 is written by hand
// and must follow the table.
template <class Src>
constexpr json::Shape<Src, WatchdogSpec> kWatchdogShape{"struct WatchdogSpec", "struct WatchdogSpec with 9 elements",
                                                        kWatchdogFields<Src>};

template <class Src>
bool read_depends_on(Src& s, std::vector<std::string>& out) {
    // Each element is read as a string and appended, so out keeps what it already held; the record
    // starts default-constructed.
    return s.read_seq([&](Src& item) {
        std::string id;
        if (!item.read_string(id)) return false;
        out.push_back(std::move(id));
        return true;
    });
}

// Seventeen entries, of which the first five are required; a key given twice is refused through
// the presence bits of visit_fields_map.
template <class Src>
constexpr json::Field<Src, Task> kTaskFields[] = {
    {"id", true, [](Src& s, Task& t) { return s.read_string(t.id); }},
    {"name", true, [](Src& s, Task& t) { return s.read_string(t.name); }},
    {"enabled", true, [](Src& s, Task& t) { return s.read_bool(t.enabled); }},
    {"trigger", true, [](Src& s, Task& t) { return json::read_trigger(s, t.trigger); }},
    {"action", true, [](Src& s, Task& t) { return json::read_action(s, t.action); }},
    {"retryCount", false, [](Src& s, Task& t) { return s.read_u32(t.retryCount); }},
    {"retryDelaySec", false, [](Src& s, Task& t) { return s.read_u32(t.retryDelaySec); }},
    {"timeoutSec", false, [](Src& s, Task& t) { return s.read_u32(t.timeoutSec); }},
    {"alertOnFail", false, [](Src& s, Task& t) { return s.read_bool(t.alertOnFail); }},
    {"dependsOn", false, [](Src& s, Task& t) { return read_depends_on(s, t.dependsOn); }},
    {"onFailure", false, [](Src& s, Task& t) { return json::read_enum(s, kOnFailure, t.onFailure); }},
    {"watchdog", false,
     [](Src& s, Task& t) {
         // Null clears the watchdog; any other value is read through kWatchdogShape into a fresh
         // WatchdogSpec.
         return json::read_optional(s, t.watchdog,
                                    [](Src& src, WatchdogSpec& w) { return src.read_struct(kWatchdogShape<Src>, w); });
     }},
    {"nextRunAt", false, [](Src& s, Task& t) { return read_opt_i64(s, t.nextRunAt); }},
    {"lastRunAt", false, [](Src& s, Task& t) { return read_opt_i64(s, t.lastRunAt); }},
    {"lastStatus", false,
     [](Src& s, Task& t) {
         return json::read_optional(s, t.lastStatus, [](Src& src, std::string& v) { return src.read_string(v); });
     }},
    {"createdAt", false, [](Src& s, Task& t) { return s.read_i64(t.createdAt); }},
    {"updatedAt", false, [](Src& s, Task& t) { return s.read_i64(t.updatedAt); }},
};

// The 17 in the length text is this table's entry count.
template <class Src>
constexpr json::Shape<Src, Task> kTaskShape{"struct Task", "struct Task with 17 elements", kTaskFields<Src>};

// `,"key":` before every member but the first.
void key(std::string& out, std::string_view name) {
    // Relies on out ending with the opening brace before the first member, so the first key gets
    // no comma; appending to a longer reply still works because each record writes its own brace
    // first.
    if (out.back() != '{') out += ',';
    json::append_key(out, name);
}

// A none value writes null; otherwise the signed or unsigned writer is picked at compile time,
// e.g. lastPid, an unsigned 32-bit value, goes to append_uint.
template <class T>
void write_opt_int(std::string& out, const std::optional<T>& value) {
    if (!value) {
        out += "null";
    } else if constexpr (std::is_signed_v<T>) {
        json::append_int(out, *value);
    } else {
        json::append_uint(out, *value);
    }
}

// All nine keys in table order, empty strings and nulls included.
void write_watchdog(std::string& out, const WatchdogSpec& w) {
    out += '{';
    key(out, "processName");
    json::append_string(out, w.processName);
    key(out, "exePath");
    json::append_string(out, w.exePath);
    key(out, "args");
    json::append_string(out, w.args);
    key(out, "workdir");
    json::append_string(out, w.workdir);
    key(out, "maxRestarts");
    json::append_uint(out, w.maxRestarts);
    key(out, "cooldownSec");
    json::append_uint(out, w.cooldownSec);
    key(out, "pausedUntil");
    write_opt_int(out, w.pausedUntil);
    key(out, "restartCount");
    json::append_uint(out, w.restartCount);
    key(out, "lastPid");
    write_opt_int(out, w.lastPid);
    out += '}';
}

}  // namespace

std::string task_serialize(const Task& task) {
    std::string out;
    // Reserves 512 bytes to cut regrowth; longer tasks still grow the string.
    out.reserve(512);
    append_task(out, task);
    return out;
}

// Writes all seventeen keys in kTaskFields order; absent optional values become null rather than
// being left out.
void append_task(std::string& out, const Task& t) {
    out += '{';
    key(out, "id");
    json::append_string(out, t.id);
    key(out, "name");
    json::append_string(out, t.name);
    key(out, "enabled");
    json::append_bool(out, t.enabled);
    key(out, "trigger");
    json::write_trigger(out, t.trigger);
    key(out, "action");
    json::write_action(out, t.action);
    key(out, "retryCount");
    json::append_uint(out, t.retryCount);
    key(out, "retryDelaySec");
    json::append_uint(out, t.retryDelaySec);
    key(out, "timeoutSec");
    json::append_uint(out, t.timeoutSec);
    key(out, "alertOnFail");
    json::append_bool(out, t.alertOnFail);
    key(out, "dependsOn");
    // An empty list is written as [].
    out += '[';
    for (std::size_t k = 0; k < t.dependsOn.size(); ++k) {
        if (k) out += ',';
        json::append_string(out, t.dependsOn[k]);
    }
    out += ']';
    key(out, "onFailure");
    // The enum value indexes kOnFailure directly.
    json::append_string(out, kOnFailure[static_cast<std::size_t>(t.onFailure)]);
    key(out, "watchdog");
    if (t.watchdog) {
        write_watchdog(out, *t.watchdog);
    } else {
        out += "null";
    }
    key(out, "nextRunAt");
    write_opt_int(out, t.nextRunAt);
    key(out, "lastRunAt");
    write_opt_int(out, t.lastRunAt);
    key(out, "lastStatus");
    if (t.lastStatus) {
        json::append_string(out, *t.lastStatus);
    } else {
        out += "null";
    }
    key(out, "createdAt");
    json::append_int(out, t.createdAt);
    key(out, "updatedAt");
    json::append_int(out, t.updatedAt);
    out += '}';
}

// The whole text must be one Task value with only white space around it; faults carry their place.
Result<Task> task_from_json(std::string_view text) {
    return json::read_whole_text<Task>(
        text, [](json::TextDe& s, Task& t) { return s.read_struct(kTaskShape<json::TextDe>, t); });
}

// Reads an already parsed value through the same table; faults carry no position.
Result<Task> task_from_value(const nlohmann::json& value) {
    return json::read_whole_value<Task>(
        value, [](json::JsonDe& s, Task& t) { return s.read_struct(kTaskShape<json::JsonDe>, t); });
}

// A plain copy of every member.
Task task_clone(const Task& task) { return task; }

}  // namespace tarvelin
