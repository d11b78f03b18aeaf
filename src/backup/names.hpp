#pragma once
// The names a backup gives its files: the backup name of a source, archive entry names, the
// archive, sidecar and probe names in the destination folder, and sizes for people.
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

namespace tarvelin {

inline constexpr std::string_view kArchivePrefix = "tarvelin-bak-";
inline constexpr std::string_view kManifestEntry = "tarvelin-manifest.json";


// The last component of the source path (trailing separators and "." components do not
// count), or "backup" when there is none.
std::string backup_name(const std::filesystem::path& source);

// Every character that is not an ASCII letter, digit or '-' becomes one '_'; a long name keeps
// its start, as much as lets every file name made of it fit (sources whose cut names meet are
// kept apart by the hashed key).
std::string sanitize_name(std::string_view name);

// The path relative to the source folder with '/' between components, as text (bytes that are not
// UTF-8 replaced); a path outside the source keeps its whole text. A backslash is a character of
// a name.
std::string zip_entry_name(const std::filesystem::path& path, const std::filesystem::path& source);

// The archives, the baseline and the rotation set of a source are named by its backup key: the
// sanitized name, or where another source holds that in the destination, the sanitized name, '-'
// and eight hex digits of a hash of the source's path (`round` picks another hash should that
// be held too). Two keys never name the same archive: the stamp's length is fixed.
std::string hashed_key(std::string_view sanitized, std::string_view source_identity, unsigned round);

// "tarvelin-bak-{key}-{stamp}.zip" for a stamp "%Y%m%d-%H%M%S".
std::string archive_file_name(std::string_view key, std::string_view stamp);
std::string encrypted_file_name(std::string_view archive_name);
// Whether an archive's file name is that of an encrypted archive.
bool is_encrypted_archive_name(std::string_view file_name);
std::string sidecar_file_name(std::string_view key);
// The hidden file that records which source holds a key in its destination.
std::string owner_file_name(std::string_view key);
// The writability probe is made under a staging name of this: ".tarvelin-probe-{pid}.tvpart-…".
std::string probe_file_name();

// True for the plain or encrypted archives of this key, and for nothing else.
bool is_rotation_member(std::string_view file_name, std::string_view key);

// A file being written before it gets its final name: "." + the staging stem of the final name +
// ".tvpart-" + a fresh random part of lower-case letters and digits. The marker keeps it apart
// from any name a user gives a copy.
inline constexpr std::size_t kStagingRandomLength = 12;
std::string staging_file_name(std::string_view final_name, std::string_view random_part);

// What a staging name holds of its final name: the name itself, or where the staging name would
// pass the 255 bytes a file name may have, its start (cut between characters), '~' and eight hex
// digits of a hash of the whole name.
std::string staging_stem(std::string_view final_name);

// The staging stem of a staging name (the final name itself for names of up to 234 bytes); empty
// for any other name.
std::string_view staged_final_name(std::string_view file_name);

// True for exactly the staging name of an archive of this key (plain or encrypted), of its
// baseline or of its record.
bool is_staging_leftover(std::string_view file_name, std::string_view key);

// The stamp "%Y%m%d-%H%M%S" of a rotation member's name.
std::string_view archive_stamp(std::string_view member_name, std::string_view key);

// "{} B", or one decimal place of KB, MB or GB.
std::string format_size(std::uint64_t bytes);

}  // namespace tarvelin
