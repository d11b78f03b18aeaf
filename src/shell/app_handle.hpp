#pragma once
// The shell's handle of the running application: the services the core uses of it.
// Implementations are usable from any thread; the blocking ones answer when the service has.
#include <filesystem>
#include <string>
#include <string_view>

#include "util/result.hpp"

namespace tarvelin {

class AppHandle {
public:
    virtual ~AppHandle() = default;

    // Sends the event (payload null) to every window.
    virtual Status emit(std::string_view event) = 0;
    // Shows a desktop notification of which only the title and the body are set.
    virtual Status notify(const std::string& title, const std::string& body) = 0;
    // Opens a web address or a file with the system's default handler.
    virtual Status open(const std::string& target) = 0;
    // Opens the folder containing `item` (an absolute path) in the file manager, item selected.
    virtual Status reveal(const std::filesystem::path& item) = 0;
};

inline constexpr std::string_view kTasksChanged = "tasks-changed";

}  // namespace tarvelin
