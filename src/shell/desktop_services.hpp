#pragma once
// The Linux desktop services behind the application handle: libnotify notifications, GIO's
// default handlers and the file manager's D-Bus interface. Each failure is the service's text.
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>

#include "shell/app_handle.hpp"
#include "util/result.hpp"

namespace tarvelin {

Status show_notification(const std::string& title, const std::string& body);
// A target with a URI scheme is opened as that URI, anything else as a file path.
Status open_with_default(const std::string& target);
// Asks the file manager (org.freedesktop.FileManager1) to show the item; without one, opens the
// folder that contains it.
Status reveal_in_file_manager(const std::filesystem::path& item);

// The application handle of a program without a web view: events go to `on_event`.
class DesktopAppHandle final : public AppHandle {
public:
    explicit DesktopAppHandle(std::function<void(std::string_view)> on_event) : on_event_(std::move(on_event)) {}

    Status emit(std::string_view event) override;
    Status notify(const std::string& title, const std::string& body) override;
    Status open(const std::string& target) override;
    Status reveal(const std::filesystem::path& item) override;

private:
    std::function<void(std::string_view)> on_event_;
};

}  // namespace tarvelin
