#pragma once
// The end of the running program, whichever way it comes: the tray's quit, or the display gone
// (the session ended). Nothing is torn down; what only the process holds is saved or told.
#include <memory>

#include "state/app_state.hpp"

namespace tarvelin {

// The run records still kept after failed writes get a last try, the log says how many could not
// be kept, and every line logged is in the file before the process goes. Nothing without a state
// (a start that did not get that far).
void end_program(const std::shared_ptr<AppState>& state);

}  // namespace tarvelin
