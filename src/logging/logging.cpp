#include "logging/logging.hpp"

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <system_error>

#include "logging/log_facility.hpp"
#include "util/os_error.hpp"

namespace tarvelin {
namespace {

// Set once by init_logging and never released: the writer runs until the process ends.
std::atomic<LogFacility*> g_installed{nullptr};

[[noreturn]] void fatal_stop(const std::string& message) {
    std::fprintf(stderr, "fatal: %s\n", message.c_str());
    std::abort();
}

}  // namespace

void log_line(LogLevel level, std::string_view target, std::string_view message) {
    if (auto* facility = g_installed.load(std::memory_order_acquire)) facility->log(level, target, message);
}

Status init_logging(const std::filesystem::path& data_dir) {
    const auto folder = data_dir / "logs";
    std::error_code ec;
    std::filesystem::create_directories(folder, ec);
    if (ec) return fail(os_error_text(ec));
    auto facility = LogFacility::open(folder, log_filter_from_env(std::getenv(kLogFilterVariable)),
                                      [] { return std::chrono::system_clock::now(); });
    if (!facility) fatal_stop("cannot start the log file: " + facility.error());
    LogFacility* expected = nullptr;
    if (!g_installed.compare_exchange_strong(expected, facility->get(), std::memory_order_acq_rel)) {
        fatal_stop("a log sink is already installed");
    }
    (void)facility->release();
    return {};
}

}  // namespace tarvelin
