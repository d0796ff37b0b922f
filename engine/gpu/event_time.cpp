/*
 * Turns two recorded events into a duration, returning the first driver error met on the way.
 */
#include "gpu/event_time.h"

namespace pelk {

Result<float, std::string> event_elapsed_ms(const Event& end, const Event& start) {
  auto d = driver();
  if (!d) return err(std::move(d).error());
  if (auto e = check_cuda("cuEventSynchronize", (*d)->cuEventSynchronize(end.handle))) return err(std::move(*e));
  float ms = 0;
  // The driver takes start before end, the reverse of this function's parameter order.
  if (auto e = check_cuda("cuEventElapsedTime", (*d)->cuEventElapsedTime(&ms, start.handle, end.handle)))
    return err(std::move(*e));
  return ms;
}

}  // namespace pelk
