#include "backup/zip_records.hpp"

namespace tarvelin {
namespace {

constexpr std::uint16_t kMadeByUnix = 3 << 8 | 63;  // Unix, format version 6.3
constexpr std::uint16_t kNeedsDeflate = 20;
constexpr std::uint16_t kNeedsZip64 = 45;
constexpr std::uint16_t kUtf8Name = 1 << 11;
constexpr std::uint16_t kDeflate = 8;
constexpr std::uint16_t kDosTime = 0;         // 00:00:00
constexpr std::uint16_t kDosDate = 0x0021;    // 1980-01-01
constexpr std::uint32_t kUnixRegularFile = 0100644u << 16;
constexpr std::uint16_t kZip64Tag = 0x0001;

void put16(std::string& out, std::uint16_t v) {
    out.push_back(static_cast<char>(v & 0xFF));
    out.push_back(static_cast<char>(v >> 8));
}

void put32(std::string& out, std::uint32_t v) {
    put16(out, static_cast<std::uint16_t>(v & 0xFFFF));
    put16(out, static_cast<std::uint16_t>(v >> 16));
}

void put64(std::string& out, std::uint64_t v) {
    put32(out, static_cast<std::uint32_t>(v & 0xFFFFFFFFu));
    put32(out, static_cast<std::uint32_t>(v >> 32));
}

// A 32-bit field, or the marker that sends the reader to the ZIP64 field.
std::uint32_t field32(std::uint64_t v) { return v >= kZip32Limit ? kZip32Limit : static_cast<std::uint32_t>(v); }

// The UTF-8 flag on names that hold a non-ASCII byte. Not where a name holds a control character
// but tab, line feed and carriage return: the ZIP library refuses a whole archive that flags such
// a name, while unflagged its bytes are still the name to a reader that takes them as they are.
std::uint16_t flags_for(std::string_view name) {
    bool ascii = true;
    for (char c : name) {
        const auto byte = static_cast<unsigned char>(c);
        if (byte < 0x20 && byte != '\t' && byte != '\n' && byte != '\r') return 0;
        ascii = ascii && byte < 0x80;
    }
    return ascii ? 0 : kUtf8Name;
}

std::string zip64_field(const std::vector<std::uint64_t>& values) {
    std::string out;
    if (values.empty()) return out;
    put16(out, kZip64Tag);
    put16(out, static_cast<std::uint16_t>(values.size() * 8));
    for (auto v : values) put64(out, v);
    return out;
}

// The fields both headers share, from "version needed" to the name's length.
void common_fields(std::string& out, const ZipEntryRecord& entry, bool zip64, std::uint32_t compressed,
                   std::uint32_t size, std::size_t extra_len) {
    put16(out, zip64 ? kNeedsZip64 : kNeedsDeflate);
    put16(out, flags_for(entry.name));
    put16(out, kDeflate);
    put16(out, kDosTime);
    put16(out, kDosDate);
    put32(out, entry.crc);
    put32(out, compressed);
    put32(out, size);
    put16(out, static_cast<std::uint16_t>(entry.name.size()));
    put16(out, static_cast<std::uint16_t>(extra_len));
}

}  // namespace

std::string local_header(const ZipEntryRecord& entry, bool zip64) {
    const std::string extra = zip64 ? zip64_field({entry.size, entry.compressed}) : std::string();
    std::string out;
    put32(out, 0x04034b50);
    common_fields(out, entry, zip64, zip64 ? kZip32Limit : static_cast<std::uint32_t>(entry.compressed),
                  zip64 ? kZip32Limit : static_cast<std::uint32_t>(entry.size), extra.size());
    out += entry.name;
    out += extra;
    return out;
}

std::string central_record(const ZipEntryRecord& entry) {
    std::vector<std::uint64_t> wide;
    if (entry.size >= kZip32Limit) wide.push_back(entry.size);
    if (entry.compressed >= kZip32Limit) wide.push_back(entry.compressed);
    if (entry.offset >= kZip32Limit) wide.push_back(entry.offset);
    const std::string extra = zip64_field(wide);
    std::string out;
    put32(out, 0x02014b50);
    put16(out, kMadeByUnix);
    // Readers expect no lower version here than in the local header.
    common_fields(out, entry, !wide.empty() || entry.zip64_local, field32(entry.compressed), field32(entry.size),
                  extra.size());
    put16(out, 0);  // comment length
    put16(out, 0);  // disk number
    put16(out, 0);  // internal attributes
    put32(out, kUnixRegularFile);
    put32(out, field32(entry.offset));
    out += entry.name;
    out += extra;
    return out;
}

std::string end_records(std::uint64_t entries, std::uint64_t directory_offset, std::uint64_t directory_size) {
    const bool zip64 = entries >= 0xFFFF || directory_offset >= kZip32Limit || directory_size >= kZip32Limit;
    std::string out;
    if (zip64) {
        const std::uint64_t record_offset = directory_offset + directory_size;
        put32(out, 0x06064b50);
        put64(out, 44);  // size of the rest of this record
        put16(out, kMadeByUnix);
        put16(out, kNeedsZip64);
        put32(out, 0);  // this disk
        put32(out, 0);  // disk of the directory
        put64(out, entries);
        put64(out, entries);
        put64(out, directory_size);
        put64(out, directory_offset);
        put32(out, 0x07064b50);
        put32(out, 0);
        put64(out, record_offset);
        put32(out, 1);  // disks in all
    }
    const std::uint16_t count = entries >= 0xFFFF ? 0xFFFF : static_cast<std::uint16_t>(entries);
    put32(out, 0x06054b50);
    put16(out, 0);
    put16(out, 0);
    put16(out, count);
    put16(out, count);
    put32(out, field32(directory_size));
    put32(out, field32(directory_offset));
    put16(out, 0);  // comment length
    return out;
}

}  // namespace tarvelin
