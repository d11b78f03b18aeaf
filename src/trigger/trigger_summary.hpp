#pragma once
// The one-line summary of a trigger that the task list and failure alerts show.
#include <string>

#include "model/trigger.hpp"

namespace tarvelin {

std::string describe_trigger(const Trigger& trigger);

}  // namespace tarvelin
