// The fused mixer's launchers without a device: their refusals come before any launch, and the
// first kernel runs wide exactly for 5 to 8 rows at a width of 256s up to 4,096 whose outputs fit
// 17 chunks of 32, with the step set's work buffers at their sizes.
#include "gpu/kern_qx_mixer.h"

#include <gtest/gtest.h>

namespace pelk {
namespace {

QxStepKernels with_buffers() {
  QxStepKernels k;
  k.work_bytes = kQxStepWorkBytes;
  k.small_bytes = kQxStepSmallBytes;
  k.counters_bytes = kQxStepCountersBytes;
  return k;
}

QxFusedMixer mixer(uint32_t rows, uint32_t width, uint32_t bottleneck) {
  QxFusedMixer m;
  m.rows = rows, m.width = width, m.bottleneck = bottleneck;
  return m;
}

TEST(QxMixerKernels, RefusalsComeBeforeAnyLaunch) {
  const QxStepKernels none;
  struct Case {
    uint32_t rows, width, bottleneck;
    const char* first;  // null: passes (and the launch of no kernel fails otherwise)
    const char* second;
  } cases[] = {
      {0, 2560, 64, "the fused Gated Residual on 0 rows of a bottleneck of 64 over 4 x 2560",
       "the fused Gated Residual on 0 rows with a bottleneck of 64 over 2560"},
      {9, 2560, 64, "the fused Gated Residual on 9 rows of a bottleneck of 64 over 4 x 2560",
       "the fused Gated Residual on 9 rows with a bottleneck of 64 over 2560"},
      {2, 2560, 62, "the fused Gated Residual on 2 rows of a bottleneck of 62 over 4 x 2560",
       "the fused Gated Residual on 2 rows with a bottleneck of 62 over 2560"},
      {2, 2564, 64, "the fused Gated Residual on 2 rows of a bottleneck of 64 over 4 x 2564",
       "the fused Gated Residual on 2 rows with a bottleneck of 64 over 2564"},
      {2, 136, 20, nullptr, "the fused Gated Residual on 2 rows with a bottleneck of 20 over 136"},
      {8, 136, 32, nullptr, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.rows << " rows, " << c.width << " wide, bottleneck " << c.bottleneck);
    const QxFusedMixer m = mixer(c.rows, c.width, c.bottleneck);
    const Status first = launch_qx_mixer_first(none, nullptr, m), second = launch_qx_mixer_second(none, nullptr, m);
    if (c.first)
      EXPECT_EQ(first, Status(c.first));
    else
      EXPECT_TRUE(first && first->find("Gated Residual") == std::string::npos);
    if (c.second)
      EXPECT_EQ(second, Status(c.second));
    else
      EXPECT_TRUE(second && second->find("Gated Residual") == std::string::npos);
  }
}

TEST(QxMixerKernels, TheFirstKernelRunsWideOnlyWhereItsWorkFits) {
  const QxStepKernels k = with_buffers();
  struct Case {
    uint32_t rows, width, bottleneck;
    bool wide;
  } cases[] = {
      {5, 2560, 64, true},  {8, 2560, 64, true},  {4, 2560, 64, false},
      {8, 2568, 64, false}, {8, 4096, 540, true}, {8, 4096, 541, false},  // 17 chunks of 32 outputs, then 18
      {8, 4352, 64, false}, {6, 256, 16, true},
  };
  for (const Case& c : cases)
    EXPECT_EQ(qx_mixer_first_wide(k, mixer(c.rows, c.width, c.bottleneck)), c.wide)
        << c.rows << " rows, " << c.width << " wide, bottleneck " << c.bottleneck;
  EXPECT_FALSE(qx_mixer_first_wide(QxStepKernels{}, mixer(8, 2560, 64)));
}

}  // namespace
}  // namespace pelk
