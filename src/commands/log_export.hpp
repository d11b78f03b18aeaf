#pragma once
// The file forms of an exported run history and the one write that puts them on disk.
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include <date/tz.h>

#include "store/log_row.hpp"
#include "util/result.hpp"

namespace tarvelin {

// Header line, then one line per record: local start time, name (commas blanked), result,
// duration (empty when none), attempt, and the quoted detail (quotes to apostrophes, line
// feeds to " | "). Every line ends with a line feed.
std::string logs_csv(const std::vector<LogRow>& rows, const date::time_zone& zone);
// The records as an indented array, two blanks a level, no final line feed.
std::string logs_json(const std::vector<LogRow>& rows);

// Creates or truncates the file and writes the whole content; the system's text on failure. A
// path that is there but no regular file (a pipe, a device, a folder) is refused at once with
// "目标不是普通文件：{path}"; a link counts as what it leads to.
Status write_file(const std::filesystem::path& path, std::string_view content);

}  // namespace tarvelin
