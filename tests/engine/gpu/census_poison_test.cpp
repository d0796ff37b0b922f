// A poisoned census (a holder ended abnormally): lookups fail, launches still run, unrecorded.
#include <gtest/gtest.h>

#include "gpu/dev.h"
#include "sim_driver.h"

namespace pelk {
namespace {

// Takes one kernel before the poisoning and asks for another after it: only the second lookup
// meets the error. reset_kernel_census still turns counting on, yet the launch of the kernel
// already held succeeds and leaves the census empty. The first lookup has to come before the
// poisoning, or there would be nothing to launch.
TEST(PoisonedCensus, LookupsFailAndLaunchesRunUnrecorded) {
  auto device = open_device(0);
  ASSERT_TRUE(device) << device.error();
  if (!device->module) GTEST_SKIP() << kNoKernelsMessage;
  auto k = get_kernel(device->module, "pk_187");
  ASSERT_TRUE(k) << k.error();
  poison_kernel_census_for_test();
  EXPECT_EQ(get_kernel(device->module, "pk_190").error(), "the kernel census is poisoned");
  reset_kernel_census();
  EXPECT_TRUE(kernel_census_on());
  auto buf = alloc_device_zeroed(256);
  ASSERT_TRUE(buf);
  unsigned width = 64;
  float eps = 1e-6f;
  LaunchArgs args{&buf->ptr, &buf->ptr, &buf->ptr, &width, &eps};
  EXPECT_EQ(launch_kernel(*k, 1, 1, 1, 64, 1, 1, 0, device->stream, args), std::nullopt);
  EXPECT_TRUE(take_kernel_census().empty());
}

}  // namespace
}  // namespace pelk
