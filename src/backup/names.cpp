/*
 * Builds and recognises every name a backup uses. Source names are sanitized and may carry a
 * hashed tag to form the key. Archive, sidecar and owner names are built from that key, and
 * staging names add a hidden prefix and a random tail to a final name. The recognisers take those
 * names apart again with the same constants, so the builders and the parsers must change together.
 */
#include "backup/names.hpp"

#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <iterator>

#include "util/utf8.hpp"

namespace tarvelin {
namespace {

// Returns true for an empty text, and callers pass only fixed-length slices.
bool is_digits(std::string_view text) {
    for (char c : text) {
        if (c < '0' || c > '9') return false;
    }
    return true;
}

bool is_lower_alnum(std::string_view text) {
    for (char c : text) {
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'z'))) return false;
    }
    return true;
}

constexpr std::string_view kStagingMarker = ".tvpart-";
// The stamp's fixed length is what lets a key be split off a name unambiguously.
constexpr std::size_t kStampLength = 15;  // "%Y%m%d-%H%M%S"
constexpr std::string_view kPlainExtension = ".zip";
constexpr std::string_view kEncryptedExtension = ".zip.qvbak";
constexpr std::size_t kNameMax = 255;     // bytes of one file name (NAME_MAX)
constexpr std::size_t kHashTagLength = 9;  // "-" and eight hex digits (hashed_key)
// The longest sanitized name: tagged, with the stamp and ".zip.qvbak", its archive's name still
// fits a file name.
constexpr std::size_t kSanitizedMax =
    kNameMax - kArchivePrefix.size() - kHashTagLength - 1 - kStampLength - kEncryptedExtension.size();

}  // namespace

// The root "/" and "." components are skipped, and so is the empty last component a trailing
// separator leaves. "/home/u/docs/" gives "docs", while "/" or ".." gives "backup".
std::string backup_name(const std::filesystem::path& source) {
    std::string last;
    for (const auto& part : source) {
        const auto& text = part.native();
        if (text.empty() || text == "." || text == "/") continue;
        last = text;
    }
    if (last.empty() || last == "..") return "backup";
    return replace_invalid_utf8(last);
}

std::string sanitize_name(std::string_view name) {
    std::string out;
    for (std::size_t i = 0; i < name.size(); ++i) {
        const auto c = static_cast<unsigned char>(name[i]);
        const bool keep = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-';
        if (keep) {
            out.push_back(static_cast<char>(c));
        } else if ((c & 0xC0) != 0x80) {
            out.push_back('_');  // once per character: continuation bytes add nothing
        }
    }
    // ASCII only by now, so any cut falls between characters.
    if (out.size() > kSanitizedMax) out.resize(kSanitizedMax);
    return out;
}

std::string zip_entry_name(const std::filesystem::path& path, const std::filesystem::path& source) {
    // The path lies inside the source when every source component matched. It also counts when the
    // only unmatched one is the empty last component of a source with a trailing separator.
    auto [src_end, path_at] = std::mismatch(source.begin(), source.end(), path.begin(), path.end());
    std::string name;
    if (src_end == source.end() || (std::next(src_end) == source.end() && src_end->empty())) {
        // For source /a/b and path /a/b/c/d this gives "c/d". A path equal to the source gives "".
        for (auto it = path_at; it != path.end(); ++it) {
            if (!name.empty()) name.push_back('/');
            name += it->native();
        }
    } else {
        name = path.native();
    }
    return replace_invalid_utf8(name);
}

std::string hashed_key(std::string_view sanitized, std::string_view source_identity, unsigned round) {
    // FNV-1a: a short, stable tag, not a secret.
    std::uint64_t hash = 14695981039346656037ULL;
    auto mix = [&hash](unsigned char c) { hash = (hash ^ c) * 1099511628211ULL; };
    // Only the source identity and the round are hashed, not the sanitized name.
    for (char c : source_identity) mix(static_cast<unsigned char>(c));
    // The round's four bytes go in low byte first, so round 0 still mixes in four zero bytes and
    // changes the hash.
    for (int shift = 0; shift < 32; shift += 8) mix(static_cast<unsigned char>(round >> shift));
    char tag[9];
    // Folds the high half of the 64-bit hash into the low half to get eight hex digits.
    std::snprintf(tag, sizeof tag, "%08x", static_cast<unsigned>((hash ^ (hash >> 32)) & 0xFFFFFFFFu));
    return std::string(sanitized) + "-" + tag;
}

std::string archive_file_name(std::string_view key, std::string_view stamp) {
    return std::string(kArchivePrefix) + std::string(key) + "-" + std::string(stamp) + std::string(kPlainExtension);
}

std::string encrypted_file_name(std::string_view archive_name) {
    // Expects a name ending in ".zip": the last four bytes are replaced by ".zip.qvbak".
    return std::string(archive_name.substr(0, archive_name.size() - kPlainExtension.size())) +
           std::string(kEncryptedExtension);
}

bool is_encrypted_archive_name(std::string_view file_name) { return file_name.ends_with(kEncryptedExtension); }

std::string sidecar_file_name(std::string_view key) {
    // A '.' follows the key here instead of '-', so is_rotation_member never takes the sidecar for
    // an archive.
    return std::string(kArchivePrefix) + std::string(key) + ".manifest.json";
}

std::string owner_file_name(std::string_view key) { return "." + std::string(kArchivePrefix) + std::string(key) + ".source"; }

// The process id keeps probes of runs that share a destination apart.
std::string probe_file_name() { return "tarvelin-probe-" + std::to_string(::getpid()); }

bool is_rotation_member(std::string_view file_name, std::string_view key) {
    const std::string head = std::string(kArchivePrefix) + std::string(key) + "-";
    if (!file_name.starts_with(head)) return false;
    file_name.remove_prefix(head.size());
    // The size check comes before reading file_name[8], so short names are rejected without
    // reading out of bounds.
    if (file_name.size() < kStampLength || !is_digits(file_name.substr(0, 8)) || file_name[8] != '-' ||
        !is_digits(file_name.substr(9, 6))) {
        return false;
    }
    file_name.remove_prefix(kStampLength);
    // Whatever follows the stamp must be exactly one extension, which rejects names with extra
    // text such as a copy suffix.
    return file_name == kPlainExtension || file_name == kEncryptedExtension;
}

std::string staging_stem(std::string_view final_name) {
    // That is 255 - 1 - 8 - 12 = 234 bytes left for the stem after the leading '.', the marker and
    // the random part.
    constexpr std::size_t kFits = kNameMax - 1 - kStagingMarker.size() - kStagingRandomLength;
    if (final_name.size() <= kFits) return std::string(final_name);
    std::uint32_t hash = 2166136261u;  // FNV-1a: a stable tag, not a secret
    for (char c : final_name) hash = (hash ^ static_cast<unsigned char>(c)) * 16777619u;
    char tag[10];
    std::snprintf(tag, sizeof tag, "~%08x", static_cast<unsigned>(hash));
    // 234 - 9 = 225 bytes before the tag. The loop below steps back while the byte at the cut
    // continues a character, so the cut lands on a character's first byte.
    std::size_t cut = kFits - (sizeof tag - 1);
    while (cut > 0 && (static_cast<unsigned char>(final_name[cut]) & 0xC0) == 0x80) --cut;
    return std::string(final_name.substr(0, cut)) + tag;
}

std::string staging_file_name(std::string_view final_name, std::string_view random_part) {
    return "." + staging_stem(final_name) + std::string(kStagingMarker) + std::string(random_part);
}

std::string_view staged_final_name(std::string_view file_name) {
    constexpr std::size_t kTail = kStagingMarker.size() + kStagingRandomLength;
    // The name needs the '.', the marker, twelve random characters and at least one stem byte, so
    // it must be longer than 21 bytes.
    if (!file_name.starts_with('.') || file_name.size() <= kTail + 1) return {};
    const auto tail = file_name.substr(file_name.size() - kTail);
    if (!tail.starts_with(kStagingMarker) || !is_lower_alnum(tail.substr(kStagingMarker.size()))) return {};
    return file_name.substr(1, file_name.size() - kTail - 1);
}

bool is_staging_leftover(std::string_view file_name, std::string_view key) {
    const auto final_name = staged_final_name(file_name);
    // Matches the stem against the final names of this key. A stem that was cut and tagged matches
    // none of them.
    return !final_name.empty() && (is_rotation_member(final_name, key) || final_name == sidecar_file_name(key) ||
                                   final_name == owner_file_name(key));
}

std::string_view archive_stamp(std::string_view member_name, std::string_view key) {
    // Expects a rotation member of this key: the stamp starts after the prefix, the key and '-'.
    return member_name.substr(kArchivePrefix.size() + key.size() + 1, kStampLength);
}

std::string format_size(std::uint64_t bytes) {
    static constexpr struct {
        std::uint64_t unit;
        const char* suffix;
    } kUnits[] = {{1ULL << 30, "GB"}, {1ULL << 20, "MB"}, {1ULL << 10, "KB"}};
    // Units are tried from the largest down, so 1536 gives "1.5 KB" and 1023 falls through to
    // "1023 B".
    for (const auto& u : kUnits) {
        if (bytes >= u.unit) {
            char buf[64];
            std::snprintf(buf, sizeof buf, "%.1f %s", static_cast<double>(bytes) / static_cast<double>(u.unit),
                          u.suffix);
            return buf;
        }
    }
    return std::to_string(bytes) + " B";
}

}  // namespace tarvelin
