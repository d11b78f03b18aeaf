/*
 * Converts a backup's manifest and baseline to compact JSON text and back, and reads the baseline
 * sidecar from the destination folder. manifest_to_json writes the manifest object by hand.
 * baseline_to_json then reopens that text and appends the archive list and password check, so a
 * baseline's text is a manifest's text with extra keys. baseline_from_json validates the whole
 * document, and manifest_from_json reuses it and keeps only the manifest. read_baseline opens the
 * sidecar, checks its owner and passes the text to baseline_from_json; on any failure it returns
 * an empty Baseline.
 */
#include "backup/backup_manifest.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <limits>
#include <set>

#include <nlohmann/json.hpp>

#include "backup/file_io.hpp"
#include "backup/names.hpp"
#include "model/json_writer.hpp"
#include "util/hex.hpp"
#include "util/unique_fd.hpp"

namespace tarvelin {
namespace {

// Accepts only JSON integers, never floats. An unsigned value above INT64_MAX has no int64 form
// and gives none, so 9223372036854775808 is rejected while -5 passes through the signed branch.
std::optional<std::int64_t> int64_from_json(const nlohmann::json& value) {
    if (value.is_number_unsigned()) {
        const auto t = value.get<std::uint64_t>();
        if (t > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) return std::nullopt;
        return static_cast<std::int64_t>(t);
    }
    if (value.is_number_integer()) return value.get<std::int64_t>();
    return std::nullopt;
}

// The bytes of a member given in hex; none when it is missing or not such a text.
std::optional<std::string> hex_member(const nlohmann::json& object, const char* key) {
    const auto member = object.find(key);
    if (member == object.end() || !member->is_string()) return std::nullopt;
    return from_hex(member->get<std::string>());
}

// Both members must be present hex strings. Anything else makes the whole check none rather than a
// partial one.
std::optional<PasswordCheck> password_check_from_json(const nlohmann::json& value) {
    if (!value.is_object()) return std::nullopt;
    auto salt = hex_member(value, "salt");
    auto check = hex_member(value, "value");
    if (!salt || !check) return std::nullopt;
    return PasswordCheck{std::move(*salt), std::move(*check)};
}

// A stat is exactly [size, time]. The size must be an unsigned integer, so a negative size fails,
// while the time goes through int64_from_json and may be negative.
std::optional<FileStat> stat_from_json(const nlohmann::json& value) {
    if (!value.is_array() || value.size() != 2 || !value[0].is_number_unsigned()) return std::nullopt;
    const auto time = int64_from_json(value[1]);
    if (!time) return std::nullopt;
    return FileStat{value[0].get<std::uint64_t>(), *time};
}

}  // namespace

std::string manifest_to_json(const Manifest& manifest) {
    // Sized once: with a million files, growing by doubling would hold three times the text.
    constexpr std::size_t kPerFile = 32;  // quotes, brackets, separators and two numbers
    // Room for the fixed text around the files object and the baseTime key and value.
    std::size_t size = 64;
    // For example, a file named "a.txt" adds 5 + 32 = 37 bytes; names that need escaping can push
    // past the reserve, which only costs a reallocation.
    for (const auto& [name, stat] : manifest.files) size += name.size() + kPerFile;
    std::string out;
    out.reserve(size);
    out += "{\"files\":{";
    bool first = true;
    for (const auto& [name, stat] : manifest.files) {
        if (!first) out.push_back(',');
        first = false;
        json::append_string(out, name);
        out += ":[";
        json::append_uint(out, stat.size);
        out.push_back(',');
        json::append_int(out, stat.modified_ms);
        out.push_back(']');
    }
    out += "},";
    json::append_key(out, "baseTime");
    json::append_int(out, manifest.base_time);
    out.push_back('}');
    return out;
}

std::optional<Manifest> manifest_from_json(std::string_view text) {
    // Parses as a baseline and keeps only the manifest. Extra top-level keys such as "archives"
    // are accepted and dropped.
    auto baseline = baseline_from_json(text);
    if (!baseline) return std::nullopt;
    return std::move(baseline->manifest);
}

std::string baseline_to_json(std::string manifest_json, const std::vector<std::string>& archives,
                             const std::optional<PasswordCheck>& password_check) {
    // An empty text has no closing brace to reopen, so it is returned as is.
    if (manifest_json.empty()) return manifest_json;
    // Expects text shaped like manifest_to_json's output, whose last byte closes the top-level
    // object. The new keys go inside it, turning ...,"baseTime":0} into
    // ...,"baseTime":0,"archives":[...]}.
    manifest_json.pop_back();  // the closing brace
    manifest_json += ',';
    json::append_key(manifest_json, "archives");
    manifest_json += '[';
    for (std::size_t i = 0; i < archives.size(); ++i) {
        if (i != 0) manifest_json += ',';
        json::append_string(manifest_json, archives[i]);
    }
    manifest_json += ']';
    if (password_check) {
        manifest_json += ',';
        json::append_key(manifest_json, "passwordCheck");
        manifest_json += '{';
        json::append_key(manifest_json, "salt");
        json::append_string(manifest_json, to_hex(password_check->salt));
        manifest_json += ',';
        json::append_key(manifest_json, "value");
        json::append_string(manifest_json, to_hex(password_check->value));
        manifest_json += '}';
    }
    manifest_json += '}';
    return manifest_json;
}

std::optional<Baseline> baseline_from_json(std::string_view text) {
    // The parser keeps the last of repeated keys; the callback notices them at the top level.
    std::set<std::string> top_keys;
    bool repeated = false;
    auto watch = [&](int depth, nlohmann::json::parse_event_t event, nlohmann::json& parsed) {
        // Depth 1 key events are the keys of the top-level object. Repeats inside nested objects
        // such as "files" are not seen here.
        if (depth == 1 && event == nlohmann::json::parse_event_t::key) {
            repeated |= !top_keys.insert(parsed.get<std::string>()).second;
        }
        return true;
    };
    // With exceptions off, malformed or trailing text yields a discarded value instead of
    // throwing.
    const auto doc = nlohmann::json::parse(text, watch, false);
    if (doc.is_discarded() || !doc.is_object() || repeated) return std::nullopt;

    Baseline baseline;
    Manifest& manifest = baseline.manifest;
    // A missing "files" leaves the map empty, but a present one with any bad entry rejects the
    // whole baseline.
    if (const auto files = doc.find("files"); files != doc.end()) {
        if (!files->is_object()) return std::nullopt;
        for (const auto& [name, value] : files->items()) {
            const auto stat = stat_from_json(value);
            if (!stat) return std::nullopt;
            manifest.files.emplace(name, *stat);
        }
    }
    // A missing baseTime stays 0.
    if (const auto base = doc.find("baseTime"); base != doc.end()) {
        const auto seconds = int64_from_json(*base);
        if (!seconds) return std::nullopt;
        manifest.base_time = *seconds;
    }
    // A malformed password check leaves it none without rejecting the baseline.
    if (const auto check = doc.find("passwordCheck"); check != doc.end()) {
        baseline.password_check = password_check_from_json(*check);
    }
    // An "archives" that is not an array leaves the list none, meaning not known, which is not the
    // same as an empty list.
    if (const auto archives = doc.find("archives"); archives != doc.end() && archives->is_array()) {
        std::vector<std::string> names;
        for (const auto& name : *archives) {
            // One non-name element leaves the archives not known, while the manifest and password
            // check already read are still returned.
            if (!name.is_string()) return baseline;
            names.push_back(name.get<std::string>());
        }
        baseline.archives = std::move(names);
    }
    return baseline;
}

Baseline read_baseline(const std::filesystem::path& dest, std::string_view key, const FileOwner& owner) {
    const auto path = dest / sidecar_file_name(key);
    // O_NOFOLLOW refuses a link as the last component, and O_NONBLOCK keeps the open from waiting
    // on a FIFO. fstat on this descriptor then checks the very file that was opened.
    const UniqueFd fd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    struct stat st {};
    // owns also requires a regular file, so a FIFO or device opened above is rejected before any
    // read.
    if (!fd.valid() || ::fstat(fd.get(), &st) != 0 || !owner.owns(st)) return {};
    // The buffer is sized from the stat. A file that grows afterwards is read only up to this
    // size.
    std::string text(static_cast<std::size_t>(st.st_size), '\0');
    const auto got = read_full(fd.get(), text.data(), text.size());
    if (!got) return {};
    // A file that shrank after fstat reads short, so the text is cut to what was read.
    text.resize(*got);
    return baseline_from_json(text).value_or(Baseline{});
}

std::uint64_t total_size(const FileMap& files) {
    std::uint64_t total = 0;
    // Adds the sizes in unsigned 64-bit arithmetic.
    for (const auto& [name, stat] : files) total += stat.size;
    return total;
}

}  // namespace tarvelin
