#pragma once
// Keeps the program's page in its window for the window's whole life: the web view never leaves
// it. A navigation anywhere else (a link, a script, a dropped file) is refused, files dragged in
// from other programs are not taken, and the web view's own context menu offers nothing that
// leaves or reloads the page. The page's state (an open wizard, typed text) would be lost else.
#include <string>

#include <webkit2/webkit2.h>

namespace tarvelin {

// Whether `uri` is the program's own page: an address under `own_prefix`.
bool is_page_address(const char* uri, const std::string& own_prefix);

// Connects the guards to `view`; `own_prefix` must outlive it.
void guard_page(WebKitWebView* view, const std::string& own_prefix);

}  // namespace tarvelin
