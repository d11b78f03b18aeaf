#pragma once
// The page's permissions: which service commands ("plugin:<service>|<command>") the shell
// admits, from which window and which page. The program's own commands have no entries.
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "util/result.hpp"

namespace tarvelin {

// Where a call comes from: the calling window's label, and whether the page is the program's
// own (served from the embedded assets).
struct CallOrigin {
    std::string window_label;
    bool local_page = false;
};

struct PermissionTable {
    // Every key holds one grant: window "main", the local page.
    std::set<std::string, std::less<>> allowed;
    std::string grant_window;
    // The opener's address scope: patterns of the form "prefix*".
    std::vector<std::string> opener_url_scope;
};

PermissionTable build_permission_table();

inline constexpr std::string_view kServicePrefix = "plugin:";

std::string not_allowed_text(std::string_view command);
std::string not_found_text(std::string_view command);

// Whether the call may go on: service commands need a grant that applies; own commands pass
// from the local page and are tested like service commands from any other.
Status admit_call(const PermissionTable& table, std::string_view command, const CallOrigin& origin);

// Whether the opener may open the address.
bool opener_url_allowed(const PermissionTable& table, std::string_view url);

}  // namespace tarvelin
