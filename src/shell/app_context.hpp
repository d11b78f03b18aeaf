#pragma once
// The application context, made once before the shell is built: the page's permissions, the
// embedded page files and the default window icon (also the tray icon).
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "shell/asset_table.hpp"
#include "shell/permissions.hpp"

namespace tarvelin {

struct IconImage {
    int width = 0;
    int height = 0;
    std::vector<std::uint8_t> rgba;  // four bytes a pixel, rows top to bottom
};

struct AppContext {
    PermissionTable permissions;
    AssetTable assets;
    std::optional<IconImage> default_icon;
};

// The bridge script is the one inline script the page's policy admits by digest.
AppContext build_app_context(std::span<const AssetEntry> assets);

// The program's icon, drawn at the given size: a bell on the page's base colour.
IconImage draw_default_icon(int size);

}  // namespace tarvelin
