#pragma once
// The system's temporary folder.
#include <filesystem>

namespace tarvelin {

// $TMPDIR (or TMP, TEMP, TEMPDIR) when it names a folder, else "/tmp".
std::filesystem::path temp_folder();

}  // namespace tarvelin
