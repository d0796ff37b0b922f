/*
 * Picks a pack layout by comparing the estimated size of each with the memory left after a fixed
 * headroom, and falls back on the GPU's compute capability when size does not settle it. An
 * explicitly asked layout skips all of this.
 */
#include "weights/layout_plan.h"

#include <cmath>
#include <cstdio>
#include <limits>

namespace pelk {

uint64_t saturating_count(double value) {
  if (!(value > 0)) return 0;
  if (value >= 18446744073709551616.0) return std::numeric_limits<uint64_t>::max();
  return static_cast<uint64_t>(value);
}

LayoutPlan plan_layout(int32_t major, int32_t minor, uint64_t memory, uint64_t bf16_bytes, uint64_t extra) {
  constexpr uint64_t kHeadroom = uint64_t{1} << 31;
  // Compared first because the unsigned subtraction would wrap to a huge room on a small GPU.
  uint64_t room = memory < kHeadroom ? 0 : memory - kHeadroom;
  double b = static_cast<double>(bf16_bytes), x = static_cast<double>(extra);
  // For 16e9 bfloat16 bytes and no extra, need12 is 12.04e9 and need10 10.8e9, so a room of 11e9
  // takes mma.
  uint64_t need12 = saturating_count(x + b * 12.04 * 0.0625);
  uint64_t need10 = saturating_count(x + 10.8 * b * 0.0625);
  if (room < need12 && room >= need10) {
    char buf[160];
    std::snprintf(buf, sizeof buf, "(only the mma layout fits (the smallest: %.1f GB; mma12 %.1f GB, room %.1f GB)",
                  need10 / 1e9, need12 / 1e9, room / 1e9);
    return {Layout::mma, buf};
  }
  if (!(major == 8 && minor == 9)) return {Layout::mma12, "mma12, the faster layout, on this GPU (measured)"};
  return {Layout::mma, "Ada: mma, the smallest layout, is as fast as mma12 (measured)"};
}

LayoutPlan choose_layout(uint8_t asked, int32_t major, int32_t minor, uint64_t memory, uint64_t bf16_bytes,
                         uint64_t extra) {
  if (asked == kNoLayout) return plan_layout(major, minor, memory, bf16_bytes, extra);
  return {static_cast<Layout>(asked), "as asked"};
}

}  // namespace pelk
