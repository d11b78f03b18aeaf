/*
 * Maps each Settings member to its JSON key in both directions: per-source field tables drive
 * reading through the generic json readers, while ObjectWriter emits the same keys in the same
 * order for the indented file form and the compact reply form. A patch is applied by serializing
 * the current record, parsing that text back into an nlohmann object, and reading the merged
 * members of that object and the patch through the same Settings table. Patched members therefore
 * pass the same reader checks that a file's members do.
 */
#include "config/settings_json.hpp"

#include "model/json_text_reader.hpp"
#include "model/json_value_reader.hpp"
#include "model/json_writer.hpp"
#include "model/tagged_readers.hpp"

namespace tarvelin {
namespace {

// Indexed by the enum's value when writing and handed to read_enum when reading, so the entries
// follow the enumerator order.
constexpr std::string_view kPolicies[] = {"runOnce", "skip"};
constexpr std::string_view kChannels[] = {"wecom", "dingtalk", "custom"};

// Each entry is a key, a flag that is false for every entry here, and a reader that stores into
// the record. The template parameter lets one table serve both the text reader and the
// nlohmann-value reader.
template <class Src>
constexpr json::Field<Src, WatchdogDefaults> kWatchdogFields[] = {
    {"intervalSec", false, [](Src& s, WatchdogDefaults& r) { return s.read_u32(r.intervalSec); }},
    {"cooldownSec", false, [](Src& s, WatchdogDefaults& r) { return s.read_u32(r.cooldownSec); }},
    {"maxRestarts", false, [](Src& s, WatchdogDefaults& r) { return s.read_u32(r.maxRestarts); }},
};

template <class Src>
constexpr json::Field<Src, AlertSettings> kAlertFields[] = {
    {"enabled", false, [](Src& s, AlertSettings& r) { return s.read_bool(r.enabled); }},
    {"channel", false, [](Src& s, AlertSettings& r) { return json::read_enum(s, kChannels, r.channel); }},
    {"url", false, [](Src& s, AlertSettings& r) { return s.read_string(r.url); }},
    {"bodyTemplate", false, [](Src& s, AlertSettings& r) { return s.read_string(r.bodyTemplate); }},
};

template <class Src>
constexpr json::Field<Src, MatrixSettings> kMatrixFields[] = {
    {"remoteAssistPath", false, [](Src& s, MatrixSettings& r) { return s.read_string(r.remoteAssistPath); }},
    {"defaultTarget", false, [](Src& s, MatrixSettings& r) { return s.read_string(r.defaultTarget); }},
};

// The array reference keeps the table's length N, so a group's shape carries all of its fields;
// every group here passes true as the last value.
template <class Src, class Group, std::size_t N>
constexpr json::Shape<Src, Group> group_shape(std::string_view expecting, std::string_view with_elements,
                                              const json::Field<Src, Group> (&fields)[N]) {
    return {expecting, with_elements, fields, true};
}

template <class Src>
constexpr json::Field<Src, Settings> kSettingsFields[] = {
    {"language", false, [](Src& s, Settings& r) { return s.read_string(r.language); }},
    {"autoStart", false, [](Src& s, Settings& r) { return s.read_bool(r.autoStart); }},
    {"startMinimized", false, [](Src& s, Settings& r) { return s.read_bool(r.startMinimized); }},
    {"missedRunPolicy", false, [](Src& s, Settings& r) { return json::read_enum(s, kPolicies, r.missedRunPolicy); }},
    {"selfWatchdog", false, [](Src& s, Settings& r) { return s.read_bool(r.selfWatchdog); }},
    {"watchdog", false,
     [](Src& s, Settings& r) {
         // Built once per source type on first use; the 3 in the message text is kept equal to the
         // table's entry count by hand.
         static constexpr auto kShape = group_shape(
             "struct WatchdogDefaults", "struct WatchdogDefaults with 3 elements", kWatchdogFields<Src>);
         return s.read_struct(kShape, r.watchdog);
     }},
    {"alert", false,
     [](Src& s, Settings& r) {
         static constexpr auto kShape =
             group_shape("struct AlertSettings", "struct AlertSettings with 4 elements", kAlertFields<Src>);
         return s.read_struct(kShape, r.alert);
     }},
    {"matrix", false,
     [](Src& s, Settings& r) {
         static constexpr auto kShape =
             group_shape("struct MatrixSettings", "struct MatrixSettings with 2 elements", kMatrixFields<Src>);
         return s.read_struct(kShape, r.matrix);
     }},
    {"suspended", false, [](Src& s, Settings& r) { return s.read_bool(r.suspended); }},
};

// The top-level shape, instantiated for json::TextDe by settings_from_json and for json::JsonDe by
// apply_settings_patch.
template <class Src>
constexpr auto kSettingsShape = group_shape("struct Settings", "struct Settings with 9 elements", kSettingsFields<Src>);

// Writes an object's members in either form: compact, or one member a line indented by two
// spaces per level.
class ObjectWriter {
public:
    // The brace opens at construction; close must follow exactly once. Since all writers append to
    // one string, a nested group must be closed before its parent writes its next key.
    ObjectWriter(std::string& out, bool indented, int depth) : out_(out), indented_(indented), depth_(depth) {
        out_ += '{';
    }
    // A comma goes before every key but the first. In indented form each key starts a new line at
    // 2*(depth+1) spaces, so a member of a depth-1 group gets 4.
    void key(std::string_view name) {
        if (!first_) out_ += ',';
        first_ = false;
        if (indented_) {
            out_ += '\n';
            out_.append(static_cast<std::size_t>(2 * (depth_ + 1)), ' ');
        }
        json::append_string(out_, name);
        out_ += indented_ ? ": " : ":";
    }
    void text(std::string_view name, std::string_view value) {
        key(name);
        json::append_string(out_, value);
    }
    void boolean(std::string_view name, bool value) {
        key(name);
        json::append_bool(out_, value);
    }
    void number(std::string_view name, std::uint32_t value) {
        key(name);
        json::append_uint(out_, value);
    }
    // The returned writer shares the output string one level deeper; the brace it opens becomes
    // this key's value.
    ObjectWriter group(std::string_view name) {
        key(name);
        return ObjectWriter(out_, indented_, depth_ + 1);
    }
    // In indented form the closing brace gets its own line at the object's own depth, so the top
    // object ends with "\n}" and no newline follows it.
    void close() {
        if (indented_) {
            out_ += '\n';
            out_.append(static_cast<std::size_t>(2 * depth_), ' ');
        }
        out_ += '}';
    }

private:
    std::string& out_;
    bool indented_;
    int depth_;
    bool first_ = true;
};

// Keys go out in the order of kSettingsFields, and enum names are taken by using the value as an
// index into the name tables.
std::string write_settings(const Settings& s, bool indented) {
    std::string out;
    ObjectWriter top(out, indented, 0);
    top.text("language", s.language);
    top.boolean("autoStart", s.autoStart);
    top.boolean("startMinimized", s.startMinimized);
    top.text("missedRunPolicy", kPolicies[static_cast<std::size_t>(s.missedRunPolicy)]);
    top.boolean("selfWatchdog", s.selfWatchdog);
    ObjectWriter watchdog = top.group("watchdog");
    watchdog.number("intervalSec", s.watchdog.intervalSec);
    watchdog.number("cooldownSec", s.watchdog.cooldownSec);
    watchdog.number("maxRestarts", s.watchdog.maxRestarts);
    watchdog.close();
    ObjectWriter alert = top.group("alert");
    alert.boolean("enabled", s.alert.enabled);
    alert.text("channel", kChannels[static_cast<std::size_t>(s.alert.channel)]);
    alert.text("url", s.alert.url);
    alert.text("bodyTemplate", s.alert.bodyTemplate);
    alert.close();
    ObjectWriter matrix = top.group("matrix");
    matrix.text("remoteAssistPath", s.matrix.remoteAssistPath);
    matrix.text("defaultTarget", s.matrix.defaultTarget);
    matrix.close();
    top.boolean("suspended", s.suspended);
    top.close();
    return out;
}

}  // namespace

std::string settings_file_text(const Settings& settings) { return write_settings(settings, true); }

std::string settings_serialize(const Settings& settings) { return write_settings(settings, false); }

// The text is read as one Settings object through the text reader's top-level shape.
Result<Settings> settings_from_json(std::string_view text) {
    return json::read_whole_text<Settings>(
        text, [](json::TextDe& s, Settings& r) { return s.read_struct(kSettingsShape<json::TextDe>, r); });
}

namespace {

// The members of two objects as one, in the byte order of their keys; where both hold a key,
// the second's member stands. The values are read where they are, never copied, so a patch of
// any size or depth costs no more than its top-level keys.
struct MergedEntries {
    // nlohmann objects iterate in key order, so walking both iterator pairs is a merge of two
    // sorted sequences.
    nlohmann::json::const_iterator a, a_end, b, b_end;
    std::string& fault;
    json::JsonCursor value{};
    // Answers 1 with the next key and its value, or 0 when both sides are done. The smaller key is
    // taken; on a tie the patch's member is used and the base's is stepped past. For example, base
    // keys a, b, c and patch key b yield a, then the patch's b, then c.
    int next_key(std::string_view& key) {
        if (a == a_end && b == b_end) return 0;
        auto& from = b == b_end || (a != a_end && a.key() < b.key()) ? a : b;
        if (&from == &b && a != a_end && a.key() == b.key()) ++a;
        key = from.key();
        value = json::JsonCursor(from.value());
        ++from;
        return 1;
    }
    bool skip_value() { return true; }
    // Wraps the stored cursor in a JsonDe that reports into the shared fault text, then lets the
    // field's reader store into the record.
    bool read_value(bool (*read)(json::JsonDe&, Settings&), Settings& rec) {
        json::JsonDe member(value, fault);
        return read(member, rec);
    }
};

}  // namespace

Result<Settings> apply_settings_patch(const Settings& current, const nlohmann::json& patch) {
    // Texts in a record are UTF-8 (every reader checks), so this parse does not fail.
    const nlohmann::json base = nlohmann::json::parse(settings_serialize(current), nullptr, false);
    // For a non-object patch, the base is merged with itself, which yields the current record
    // unchanged.
    const nlohmann::json& over = patch.is_object() ? patch : base;
    std::string fault;
    json::JsonDe top(json::JsonCursor(base), fault);
    MergedEntries entries{base.begin(), base.end(), over.begin(), over.end(), fault};
    // This starts from the defaults rather than from current, which still fills every member
    // because the base holds every key.
    Settings merged{};
    // If a reader rejects a member, the whole patch fails with the gathered fault text; current is
    // taken by const reference and stays as it was.
    if (!json::visit_fields_map(top, kSettingsShape<json::JsonDe>, merged, entries)) return fail("设置格式错误：" + fault);
    return merged;
}

}  // namespace tarvelin
