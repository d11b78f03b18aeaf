#pragma once
// Which machine this is, for files that several machines write into one shared folder.
#include <optional>
#include <string>
#include <string_view>

namespace tarvelin {

// 32 lower-case hex digits: the form of a machine's id.
bool is_machine_id(std::string_view text);

// This program's id of the machine whose id file holds `id_file_text` (/etc/machine-id: the id
// and a line break): derived from it by a keyed hash, so that files in a shared folder never
// show the machine's own id, which other programs use as a secret. None when the text holds no
// id (a missing file, one not yet set up).
std::optional<std::string> app_machine_id(std::string_view id_file_text);

// This machine's id as app_machine_id derives it from /etc/machine-id, read once; empty when
// the machine has none.
const std::string& machine_id();

}  // namespace tarvelin
