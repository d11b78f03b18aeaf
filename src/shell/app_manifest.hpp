#pragma once
// The application manifest: constants the shell is built from.
#include <cstdint>
#include <string_view>

namespace tarvelin::manifest {

inline constexpr std::string_view kProductName = "Tarvelin";
inline constexpr std::string_view kVersion = "1.0.0";
inline constexpr std::string_view kIdentifier = "com.qelv.tarvelin";
inline constexpr std::string_view kDescription = "砚铃 Tarvelin - Windows 定时任务自动化工具";
inline constexpr std::string_view kPackageName = "tarvelin";

// The program's own URL scheme (the product name in lower case) and the page it opens.
inline constexpr std::string_view kScheme = "tarvelin";
inline constexpr std::string_view kStartUrl = "tarvelin://localhost/index.html";

struct WindowSpec {
    std::string_view label;
    std::string_view title;
    int width, height;
    int min_width, min_height;
    bool visible_at_creation;
    std::uint8_t background[4];  // red, green, blue, alpha
};

inline constexpr WindowSpec kMainWindow{"main", "砚铃 Tarvelin", 1120, 740, 880, 600, false, {20, 20, 22, 255}};

inline constexpr std::string_view kContentSecurityPolicy =
    "default-src 'self'; style-src 'self' 'unsafe-inline'; "
    "img-src 'self' asset: https://asset.localhost data: tarvelin: http://tarvelin.localhost; "
    "connect-src 'self' ipc: http://ipc.localhost";

}  // namespace tarvelin::manifest
