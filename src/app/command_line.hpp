#pragma once
// The two arguments the program knows, each recognised only as a whole argument, byte for byte,
// at any position (the program's own path included).
#include <algorithm>
#include <string>
#include <string_view>
#include <vector>

namespace tarvelin {

inline constexpr std::string_view kArgSelfcheck = "--selfcheck";
inline constexpr std::string_view kArgMinimized = "--minimized";

inline bool has_argument(const std::vector<std::string>& args, std::string_view wanted) {
    return std::find(args.begin(), args.end(), wanted) != args.end();
}

}  // namespace tarvelin
