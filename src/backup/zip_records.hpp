#pragma once
// The byte records of a ZIP archive as the backup writes them: local header, central-directory
// record and the end records, with ZIP64 fields exactly where a value does not fit in 32 bits
// (or 16 bits for the entry count).
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace tarvelin {

inline constexpr std::uint32_t kZip32Limit = 0xFFFFFFFFu;

// One written entry as the central directory describes it.
struct ZipEntryRecord {
    std::string_view name;      // held by the caller until the archive is written
    std::uint32_t crc = 0;
    std::uint64_t compressed = 0;
    std::uint64_t size = 0;
    std::uint64_t offset = 0;   // of its local header
    bool zip64_local = false;   // its local header carries ZIP64 sizes
};

// The local header. With `zip64` the sizes stand in a ZIP64 field and both 32-bit sizes read
// 0xFFFFFFFF; the header's length does not depend on the sizes, so it can be rewritten in place
// once they are known.
std::string local_header(const ZipEntryRecord& entry, bool zip64);

std::string central_record(const ZipEntryRecord& entry);

// ZIP64 end record and locator when needed, then the end record.
std::string end_records(std::uint64_t entries, std::uint64_t directory_offset, std::uint64_t directory_size);

}  // namespace tarvelin
