#include "app/logging.hpp"

namespace tarvelin {

// Placeholder until the file facility lands: lines are dropped.
void log_line(LogLevel, std::string_view, std::string_view) {}

}  // namespace tarvelin
