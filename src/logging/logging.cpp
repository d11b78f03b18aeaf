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

// The facility of the living sink; a log call holds its own reference while it queues a line,
// so a sink that ends meanwhile never frees the facility under it.
std::atomic<std::shared_ptr<LogFacility>> g_installed;

[[noreturn]] void fatal_stop(const std::string& message) {
    std::fprintf(stderr, "fatal: %s\n", message.c_str());
    std::abort();
}

}  // namespace

void log_line(LogLevel level, std::string_view target, std::string_view message) {
    if (auto facility = g_installed.load(std::memory_order_acquire)) facility->log(level, target, message);
}

Result<LogSink> LogSink::install(std::shared_ptr<LogFacility> facility) {
    std::shared_ptr<LogFacility> expected;
    if (!g_installed.compare_exchange_strong(expected, facility, std::memory_order_acq_rel))
        return fail("a log sink is already installed");
    return LogSink(std::move(facility));
}

LogSink::~LogSink() {
    if (!facility_) return;  // moved from
    std::shared_ptr<LogFacility> mine = facility_;
    g_installed.compare_exchange_strong(mine, nullptr, std::memory_order_acq_rel);
}

void LogSink::flush() const { facility_->flush(); }

Result<LogSink> init_logging(const std::filesystem::path& data_dir) {
    const auto folder = data_dir / "logs";
    std::error_code ec;
    std::filesystem::create_directories(folder, ec);
    if (ec) return fail(os_error_text(ec));
    auto facility = LogFacility::open(folder, log_filter_from_env(std::getenv(kLogFilterVariable)),
                                      [] { return std::chrono::system_clock::now(); });
    if (!facility) return fail(facility.error());
    auto sink = LogSink::install(std::move(*facility));
    if (!sink) fatal_stop(sink.error());
    return std::move(*sink);
}

}  // namespace tarvelin
