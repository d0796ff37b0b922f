// The time between two recorded events, as the copy batches and the timing trace measure it.
#pragma once

#include "base/result.h"
#include "gpu/dev.h"

namespace pelk {

// Waits for `end`, then the milliseconds from `start` to `end`; the driver's error named
// "cuEventSynchronize" or "cuEventElapsedTime", or its load error.
Result<float, std::string> event_elapsed_ms(const Event& end, const Event& start);

}  // namespace pelk
