// The program's own variables judged where a command starts: one whose value the program cannot
// take is named with its value and the remedy, before any work, rather than left unread.
#pragma once

#include <optional>

#include "base/error.h"

namespace pelk {

// The first PELK_ variable set to a value it does not take, or nothing.
std::optional<UserError> judge_environment();

}  // namespace pelk
