#pragma once
// The walk of a backup's source: its regular files, in the order of their entry names.
#include <sys/stat.h>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <stop_token>
#include <string>

namespace tarvelin {

// Called with the path relative to the walked folder (components joined by '/') and the
// metadata of a regular file.
using WalkVisit = std::function<void(std::string relative, const struct stat& st)>;

// Visits every regular file below `folder` (links followed), depth first, each folder's names in
// the order of the entry names they give (a folder as its name followed by '/'), so that files
// come in the order of their entry names, which are their paths. A folder already on the current
// descent (a link cycle) is not entered again. The count of entries passed over, each with a
// warning in the log: names that are not UTF-8 (a folder's with all it holds), a file named as
// the archive's manifest at the top, metadata that cannot be read (entries gone meanwhile and
// links that lead nowhere aside), folders that cannot be listed, folders on a file system the
// kernel makes up (proc, sysfs and the like), a folder reached through links more than 16 times,
// and anything that is neither a folder nor a regular file. Ends early, with what it found so
// far, once `stop` is requested.
std::uint64_t walk_source(const std::filesystem::path& folder, const WalkVisit& visit, std::stop_token stop = {});

// The warning in the log for an entry of the source that the backup passes over.
void warn_passed_over(const std::string& path, const std::string& why);

}  // namespace tarvelin
