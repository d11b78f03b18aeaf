/*
 * Reads the process's arguments from /proc/self/cmdline, where each argument ends with a NUL byte;
 * an unreadable file gives no arguments.
 */
#include "app/command_line.hpp"

#include <fstream>
#include <iterator>

namespace tarvelin {

std::vector<std::string> process_arguments() {
    std::ifstream in("/proc/self/cmdline", std::ios::binary);
    std::string all((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::vector<std::string> args;
    std::size_t start = 0;
    while (start < all.size()) {
        auto end = all.find('\0', start);
        // A last argument without its NUL still counts.
        if (end == std::string::npos) end = all.size();
        args.emplace_back(all.substr(start, end - start));
        start = end + 1;
    }
    return args;
}

}  // namespace tarvelin
