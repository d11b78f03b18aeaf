#pragma once
// Whole reads and writes for the backup's blocking file work, going on through short
// transfers and interruptions; failures carry the system's text.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "util/result.hpp"

namespace tarvelin {

// The error of blocking backup work that ended early because its stop was requested.
inline constexpr const char* kStoppedText = "已停止";

// Reads until `len` bytes or the end of the file; the count read. A read that brings the count
// to exactly `known_end` (the size the file had when it was looked at) is taken for the end, as a
// regular file reads short only there: the read that would only find the end is spared.
Result<std::size_t> read_full(int fd, void* data, std::size_t len, std::uint64_t known_end = UINT64_MAX);
Result<std::size_t> pread_full(int fd, void* data, std::size_t len, std::uint64_t offset);

// Writes every byte.
Status write_full(int fd, std::string_view data);
Status pwrite_full(int fd, std::string_view data, std::uint64_t offset);

}  // namespace tarvelin
