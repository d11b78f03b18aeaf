/*
 * Builds the application context once: the permission table, an asset table whose global script
 * digests hold only the bridge script's hash, and a default icon drawn at 32 pixels square.
 */
#include "shell/app_context.hpp"

#include <cmath>

#include "shell/bridge_script.hpp"

namespace tarvelin {

IconImage draw_default_icon(int size) {
    IconImage icon{size, size, std::vector<std::uint8_t>(static_cast<std::size_t>(size) * size * 4)};
    // Maps each pixel to dx, dy in [-1, 1] about the centre, so the shapes below do not depend on
    // size; at size 32, c is 15.5, pixel 0 maps to -1 and pixel 31 to 1.
    const double c = (size - 1) / 2.0;
    for (int y = 0; y < size; ++y) {
        for (int x = 0; x < size; ++x) {
            const double dx = (x - c) / c, dy = (y - c) / c;
            auto* p = &icon.rgba[(static_cast<std::size_t>(y) * size + x) * 4];
            const bool disc = dx * dx + dy * dy <= 1.0;
            // The bell: a dome over a rim, and its clapper below.
            const bool dome = dy > -0.55 && dy < 0.3 && std::abs(dx) < 0.25 + (dy + 0.55) * 0.45;
            // The dome's half-width grows from 0.25 at dy -0.55 to about 0.63 at dy 0.3, where the
            // wider rim (0.7) begins.
            const bool rim = dy >= 0.3 && dy < 0.42 && std::abs(dx) < 0.7;
            const bool clapper = dy >= 0.48 && dy < 0.66 && std::abs(dx) < 0.14;
            const bool bell = dome || rim || clapper;
            p[0] = bell ? 0xf0 : 0x14;
            p[1] = bell ? 0xc0 : 0x14;
            p[2] = bell ? 0x60 : 0x16;
            // Only alpha uses the disc, so corners outside the circle stay transparent.
            p[3] = disc ? 0xff : 0x00;
        }
    }
    return icon;
}

AppContext build_app_context(std::span<const AssetEntry> assets) {
    return AppContext{build_permission_table(), make_asset_table(assets, {script_hash_source(bridge_script())}),
                      draw_default_icon(32)};
}

}  // namespace tarvelin
