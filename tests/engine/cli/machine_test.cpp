// The GPU choice and the suitability rules, on lists of GPUs as the driver would show them.
#include <gtest/gtest.h>

#include "cli/machine.h"
#include "weights/layout_plan.h"

namespace pelk {
namespace {

// The 64-bit operand keeps products such as 40 * GiB in uint64_t, where plain int arithmetic would
// overflow.
constexpr uint64_t GiB = uint64_t{1} << 30;

// The total is set to twice the free memory, so a rule that reads the wrong one of the two fields
// sees a different number. The driver number packs the CUDA version as major * 1000 + minor * 10,
// and the default 13000 is CUDA 13.0, enough to pass the driver rule.
GpuInfo gpu(const char* name, int major, int minor, uint64_t free, int ordinal, int driver = 13000) {
  GpuInfo g;
  g.name = name;
  g.major = major;
  g.minor = minor;
  g.total_memory = 2 * free;
  g.free_memory = free;
  g.driver_version = driver;
  g.ordinal = ordinal;
  return g;
}

TEST(ChooseGpu, Table) {
  struct Case {
    std::vector<GpuInfo> gpus;
    int chosen;  // ordinal, -1 for none
  };
  // Free memory alone does not decide: the 3090 wins with 10 GiB against 20 on the older card, and
  // the A10 wins with 20 GiB against a 40 GiB MIG slice. Between two slices the larger wins, and
  // between equal cards the first listed. The lone T4 is still chosen, although
  // check_gpu_for_engine refuses it below; choosing and judging are separate steps.
  const Case cases[] = {
      {{gpu("NVIDIA GeForce RTX 3090", 8, 6, 10 * GiB, 0), gpu("NVIDIA GeForce GTX 1080", 6, 1, 20 * GiB, 1)}, 0},
      {{gpu("Tesla T4", 7, 5, 10 * GiB, 0)}, 0},
      {{gpu("NVIDIA A10", 8, 6, 10 * GiB, 0), gpu("NVIDIA A10", 8, 6, 10 * GiB, 1)}, 0},
      {{gpu("NVIDIA A100 MIG 3g.40gb", 8, 0, 40 * GiB, 0), gpu("NVIDIA A10", 8, 6, 20 * GiB, 1)}, 1},
      {{gpu("NVIDIA A100 MIG 1g.10gb", 8, 0, 10 * GiB, 0), gpu("NVIDIA A100 MIG 3g.40gb", 8, 0, 40 * GiB, 1)}, 1},
      {{}, -1},
  };
  for (const Case& c : cases) {
    std::optional<GpuInfo> chosen = choose_gpu(c.gpus);
    EXPECT_EQ(chosen ? chosen->ordinal : -1, c.chosen);
  }
}

TEST(IsMigName, WholeWordsOnly) {
  // A letter, digit or underscore touching MIG makes it part of another word, while a hyphen, a
  // space or either end of the name bounds it. "MIGx MIG" needs the search to go on after a first
  // occurrence that fails.
  const std::pair<const char*, bool> cases[] = {
      {"NVIDIA A100 MIG 3g.40gb", true}, {"MIG 1g.10gb", true}, {"A100 MIG", true}, {"A100-MIG-1g", true},
      {"MIGHTY", false}, {"A100 XMIG", false}, {"A100 2MIG", false}, {"_MIG", false}, {"MIGx MIG", true},
  };
  for (const auto& [name, mig] : cases) EXPECT_EQ(is_mig_name(name), mig) << name;
}

TEST(CheckGpuForEngine, RulesInOrder) {
  // Flattens the optional error to its text, so a GPU that passes compares equal to an empty
  // string.
  auto message = [](const GpuInfo& g, bool asked) {
    auto e = check_gpu_for_engine(g, asked);
    return e ? e->message : std::string();
  };
  EXPECT_EQ(message(gpu("NVIDIA GeForce RTX 4090", 8, 9, GiB, 0), false),
            "NVIDIA GeForce RTX 4090 is not a GPU the engine is measured at least as fast as vLLM on");
  EXPECT_EQ(message(gpu("A100 MIG 1g", 8, 0, GiB, 0), true), "A100 MIG 1g is a MIG slice of a GPU, which this engine does not size");
  // 12080 is shown as 12.8: 12080 / 1000 = 12, and the remaining 80 / 10 = 8.
  EXPECT_EQ(message(gpu("L4", 8, 9, GiB, 0, 12080), true),
            "the NVIDIA driver here runs CUDA 12.8, and this engine's kernels need CUDA 13 (driver 580 or newer)");
  EXPECT_EQ(message(gpu("L4", 8, 9, GiB, 0, 13000), true), "");
  EXPECT_EQ(message(gpu("Tesla T4", 7, 5, GiB, 0), true), "Tesla T4 (compute capability 7.5) is older than the engine runs on");
}

TEST(PlanLayout, CapabilityAndRoom) {
  EXPECT_EQ(plan_layout(8, 6, 24 * GiB, 0, 0).layout, Layout::mma12);
  EXPECT_EQ(plan_layout(9, 0, 80 * GiB, 0, 0).layout, Layout::mma12);
  LayoutPlan ada = plan_layout(8, 9, 24 * GiB, 0, 0);
  EXPECT_EQ(ada.layout, Layout::mma);
  EXPECT_EQ(ada.reason, "Ada: mma, the smallest layout, is as fast as mma12 (measured)");
  // 16 GB of bf16 weights: mma needs 10.8 GB, mma12 12.04 GB; 13 GiB of memory leaves 11 GiB of room.
  LayoutPlan tight = plan_layout(8, 6, 13 * GiB, 16000000000ull, 0);
  // The room is 13 - 2 = 11 GiB, which is 11.8 in the decimal GB of the message: 10.8 fits and
  // 12.04 does not. With the same 8.6 capability and no weights to place, the first check above
  // gets mma12.
  EXPECT_EQ(tight.layout, Layout::mma);
  EXPECT_EQ(tight.reason, "(only the mma layout fits (the smallest: 10.8 GB; mma12 12.0 GB, room 11.8 GB)");
  // Below 2 GiB there is no room, and the capability decides.
  EXPECT_EQ(plan_layout(8, 6, GiB, 16000000000ull, 0).layout, Layout::mma12);
  EXPECT_EQ(choose_layout(0, 8, 6, 24 * GiB, 0, 0).reason, "as asked");
}

}  // namespace
}  // namespace pelk
