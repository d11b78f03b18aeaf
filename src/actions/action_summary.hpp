#pragma once
// The one-line summary of an action that the task list shows.
#include <string>

#include "model/action.hpp"

namespace tarvelin {

std::string describe_action(const Action& action);

}  // namespace tarvelin
