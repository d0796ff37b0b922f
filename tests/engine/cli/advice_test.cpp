// Host memory under a container's limit, disk room for a first run, and start-up failures
// reworded as advice.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>

#include "cli/advice.h"
#include "tests/engine/ui/capture.h"

namespace pelk {
namespace {

namespace fs = std::filesystem;
// Memory is counted in binary units here and disk space in decimal ones, matching the units in the
// expected messages.
constexpr uint64_t GiB = uint64_t{1} << 30;
constexpr uint64_t GB = 1000000000ull;

// A directory tree laid out like the root of a system, for host_memory_available_in to read. The
// path is made of the process id and the test's name, so tests running side by side stay apart.
// Blocks within one test share the path, so two of these objects must not be alive at once; the
// constructor and the destructor both empty it.
struct FakeRoot {
  fs::path root = fs::temp_directory_path() / ("pelk-advice-" + std::to_string(::getpid()) + "-" +
                                               ::testing::UnitTest::GetInstance()->current_test_info()->name());
  FakeRoot() { fs::remove_all(root); }
  ~FakeRoot() { fs::remove_all(root); }
  // Writing to a name again replaces the file's old text, which the last block of the memory test
  // uses to change meminfo.
  void write(const std::string& rel, const std::string& text) {
    fs::create_directories((root / rel).parent_path());
    std::ofstream(root / rel) << text;
  }
};

// The kB of /proc/meminfo are units of 1024 bytes.
std::string kb(uint64_t bytes) { return std::to_string(bytes / 1024); }

TEST(HostMemory, CgroupLimits) {
  {
    FakeRoot f;  // v2: 8 GiB limit, 3 GiB used of which 1 GiB file pages, 60 GiB available on the host
    f.write("proc/meminfo", "MemTotal: 1 kB\nMemAvailable:   " + kb(60 * GiB) + " kB\n");
    f.write("sys/fs/cgroup/memory.max", std::to_string(8 * GiB) + "\n");
    f.write("sys/fs/cgroup/memory.current", std::to_string(3 * GiB));
    f.write("sys/fs/cgroup/memory.stat", "anon 1\ninactive_file " + std::to_string(GiB / 2) + "\nactive_file " +
                                             std::to_string(GiB / 2) + "\n");
    // File pages can be reclaimed and do not count as used: 8 - (3 - 1) = 6 GiB, which is less
    // than the host's 60 GiB and so is the answer.
    EXPECT_EQ(host_memory_available_in(f.root), 6 * GiB);
  }
  {
    FakeRoot f;  // "max": no limit
    f.write("proc/meminfo", "MemAvailable: " + kb(60 * GiB) + " kB\n");
    f.write("sys/fs/cgroup/memory.max", "max\n");
    f.write("sys/fs/cgroup/memory.current", "100");
    // Without a limit the usage plays no part and the host's figure stands.
    EXPECT_EQ(host_memory_available_in(f.root), 60 * GiB);
  }
  {
    FakeRoot f;  // v1 with both spellings: the total_ fields count
    f.write("proc/meminfo", "MemAvailable: " + kb(60 * GiB) + " kB\n");
    f.write("sys/fs/cgroup/memory/memory.limit_in_bytes", std::to_string(8 * GiB));
    f.write("sys/fs/cgroup/memory/memory.usage_in_bytes", std::to_string(4 * GiB));
    f.write("sys/fs/cgroup/memory/memory.stat", "inactive_file " + std::to_string(3 * GiB) + "\ntotal_inactive_file " +
                                                    std::to_string(GiB) + "\n");
    // 8 - (4 - 1) = 5 GiB. Taking the plain inactive_file of 3 GiB instead would give 7.
    EXPECT_EQ(host_memory_available_in(f.root), 5 * GiB);
  }
  {
    FakeRoot f;  // no MemAvailable line, or a value of 2^54 kB
    f.write("proc/meminfo", "MemFree: 5 kB\n");
    EXPECT_EQ(host_memory_available_in(f.root), std::nullopt);
    // 2^54 times 1024 is 2^64, one more than 64 bits can hold, so the answer is nothing and not a
    // wrapped 0.
    f.write("proc/meminfo", "MemAvailable: 18014398509481984 kB\n");
    EXPECT_EQ(host_memory_available_in(f.root), std::nullopt);
    // A leading plus is accepted: 2 kB are 2048 bytes.
    f.write("proc/meminfo", "MemAvailable: +2 kB\n");
    EXPECT_EQ(host_memory_available_in(f.root), 2048u);
  }
  // A line whose value is not a number is passed over and the search goes on, so the second "file"
  // line gives 7.
  EXPECT_EQ(stat_field("a 1\nfile x\nfile 7\n", "file"), 7u);
  // The name must match as a whole: "file" does not find "file_x".
  EXPECT_EQ(stat_field("file_x 3\n", "file"), std::nullopt);
}

TEST(DiskRoom, OneDiskAndTwo) {
  // Each pair is the free bytes and the number of the disk, the downloads first and the engine's
  // cache second. Equal numbers mean one disk, so the two needs are added: 9 + 16 = 25 GB fits in
  // 30.
  DiskRoom one{{30 * GB, 1}, {30 * GB, 1}};
  EXPECT_FALSE(compare_disk_room("m", 9 * GB, 16 * GB, one));
  // 9 + 25 = 34 GB is more than the 30 GB left.
  auto both = compare_disk_room("m", 9 * GB, 25 * GB, one);
  ASSERT_TRUE(both);
  EXPECT_EQ(both->message, "the disk has 30.0 GB left, and the first run of m writes 34.0 GB (the download and the "
                           "packed copy, and 1.1 GB kept free beside them)");
  // Less than the head room beyond the need is refused too, and the message says why.
  auto close = compare_disk_room("m", 9 * GB, 20 * GB + GB / 2, one);
  // 9 + 20.5 = 29.5 GB would fit in 30 by itself, but the 1.1 GB kept free brings it to about
  // 30.6.
  ASSERT_TRUE(close);
  EXPECT_EQ(close->message, "the disk has 30.0 GB left, and the first run of m writes 29.5 GB (the download and the "
                            "packed copy, and 1.1 GB kept free beside them)");
  {
    // The hint depends on the environment, so both variables are pinned for this block; a setting
    // on the machine running the tests would otherwise change the expected text.
    test_support::ScopedEnv cache("HF_HUB_CACHE", nullptr), legacy("HUGGINGFACE_HUB_CACHE", nullptr);
    EXPECT_EQ(compare_disk_room("m", 9 * GB, 25 * GB, one)->hint,
              "Free some space, or keep the models on another drive: HF_HOME=/path/on/that/drive");
  }
  {
    // HF_HUB_CACHE wins over HF_HOME: the remedy names the variable that chose the cache.
    test_support::ScopedEnv cache("HF_HUB_CACHE", "/models");
    EXPECT_EQ(compare_disk_room("m", 9 * GB, 25 * GB, one)->hint,
              "Free some space, or keep the models on another drive: HF_HUB_CACHE=/path/on/that/drive");
  }
  EXPECT_EQ(both->code, 3u);
  // With nothing to write there is no objection even on a full disk, so the space kept free is not
  // asked for by itself.
  EXPECT_FALSE(compare_disk_room("m", 0, 0, DiskRoom{{0, 1}, {0, 1}}));

  // Different disk numbers, so each side is compared with its own free space.
  DiskRoom two{{20 * GB, 1}, {5 * GB, 2}};
  // Both sides are short here, 25 GB against 20 and 9 against 5, and the download is the one
  // reported.
  auto download = compare_disk_room("m", 9 * GB, 25 * GB, two);
  ASSERT_TRUE(download);
  EXPECT_EQ(download->message,
            "the disk holding the downloaded models has 20.0 GB left, and m takes 25.0 GB to download (and 1.1 GB kept "
            "free beside them)");
  // A download of 1 GB fits in 20 GB even with the space kept free, so the check goes on to the
  // cache, where 9 GB do not fit in 5.
  auto packed = compare_disk_room("m", 9 * GB, 1 * GB, two);
  ASSERT_TRUE(packed);
  EXPECT_EQ(packed->message,
            "the disk holding the engine's cache has 5.0 GB left, and the packed copy of m takes 9.0 GB (and 1.1 GB "
            "kept free beside them)");
  EXPECT_EQ(packed->hint, "Free some space, or put the cache on another drive: PELK_CACHE=/path/on/that/drive");
  // A side whose free space cannot be read is not compared.
  EXPECT_FALSE(compare_disk_room("m", 9 * GB, 25 * GB, DiskRoom{{std::nullopt, 1}, {std::nullopt, 2}}));
}

TEST(StartAdvice, ByErrorText) {
  // The three sizes add up to 12.5 GiB, while the message below speaks of about 13.1, so the
  // stated need is more than their plain sum. The last number is the context.
  PlanBytes plan{10 * GiB, 2 * GiB, GiB / 2, 16384};
  struct Case {
    const char* error;
    const char* message_start;
  };
  // The number in brackets is enough to choose the advice, whatever the words before it:
  // "something (2)" counts as out of memory, and "(+209)" reads the same as "(209)". An error that
  // is not recognised, such as 719, keeps its own text.
  const Case cases[] = {
      {"cuMemAlloc: out of memory (2)", "the GPU ran out of memory loading m (about 13.1 GiB are needed; 12.0 GiB"},
      {"cuMemAlloc: something (2)", "the GPU ran out of memory loading m"},
      {"cuModuleLoadData: device kernel image is invalid (209)", "the GPU's driver cannot run the engine's kernels ("},
      {"cuModuleLoadData: weird (+209)", "the GPU's driver cannot run the engine's kernels ("},
      {"cuLaunchKernel: launch failed (719)", "cuLaunchKernel: launch failed (719)"},
  };
  for (const Case& c : cases) {
    UserError e = engine_start_advice(c.error, "m", plan, 12 * GiB);
    EXPECT_EQ(e.message.substr(0, std::strlen(c.message_start)), c.message_start) << c.error;
    EXPECT_EQ(e.code, 3u);
  }
  // Here the words alone decide, as there is no number. The context suggested is half the planned
  // one: 16384 / 2 = 8192.
  EXPECT_EQ(engine_start_advice("out of memory", "m", plan, 0).hint,
            "Close programs that use the GPU (nvidia-smi lists them), or ask for less context: --context 8192, or run "
            "a smaller model");
  // An odd context is halved and rounded down, 4097 to 2048. The comma in the searched text makes
  // sure that the number ends there.
  plan.context = 4097;
  EXPECT_NE(engine_start_advice("out of memory", "m", plan, 0).hint.find("--context 2048,"), std::string::npos);
  // This form has no plan to go by, so it names just the free memory. Letter case in the error
  // does not matter.
  EXPECT_EQ(gpu_oom_advice(3 * GiB, "m", "CUDA: Out Of Memory").message,
            "the GPU ran out of memory loading m (3.0 GiB were free at the start)");
  EXPECT_EQ(gpu_oom_advice(3 * GiB, "m", "other").message, "other");
}

TEST(OptionReaders, ThreadsAndDraftTokens) {
  auto opts = [](const char* name, const char* value) { return std::vector<Opt>{{name, std::string(value)}}; };
  EXPECT_EQ(host_pool_settings(opts("cpu-threads", "12"))->threads, 12u);
  // The default number of threads may differ between machines, so only its lower bound is tested.
  EXPECT_GE(host_pool_settings({})->threads, 1u);
  EXPECT_EQ(*draft_tokens_option(opts("draft-tokens", "511")), 511u);
  EXPECT_EQ(*draft_tokens_option({}), 8u);
  // A value out of range runs with no other value: it is refused.
  struct Bad {
    const char* name;
    const char* value;
    std::string message, hint;
  };
  const std::string threads = "--cpu-threads takes a number of threads: --cpu-threads 8";
  const std::string tokens = "Give the tokens the draft proposes a round: --draft-tokens 8";
  // Both ends of each range are tried from outside. A minus sign makes the text unreadable as a
  // number, so -2 gets a different message from 0.
  for (const Bad& b : {Bad{"cpu-threads", "0", "--cpu-threads 0: 1 to 1024 threads", threads},
                       Bad{"cpu-threads", "1025", "--cpu-threads 1025: 1 to 1024 threads", threads},
                       Bad{"cpu-threads", "-2", "--cpu-threads -2: not a number", threads},
                       Bad{"cpu-threads", "x", "--cpu-threads x: not a number", threads},
                       Bad{"draft-tokens", "0", "--draft-tokens 0: 1 to 511 tokens a round", tokens},
                       Bad{"draft-tokens", "4000", "--draft-tokens 4000: 1 to 511 tokens a round", tokens},
                       Bad{"draft-tokens", "x", "--draft-tokens x: not a number", tokens}}) {
    SCOPED_TRACE(b.message);
    // Both readers run on each case, but the option concerns one of them; the other finds nothing
    // of its name and returns its default.
    auto pool = host_pool_settings(opts(b.name, b.value));
    auto draft = draft_tokens_option(opts(b.name, b.value));
    // Only the reader that failed holds an error, so the choice by name has to come before error()
    // is called.
    const UserError& e = std::string(b.name) == "cpu-threads" ? pool.error() : draft.error();
    EXPECT_EQ(e.message, b.message);
    EXPECT_EQ(e.hint, b.hint);
    EXPECT_EQ(e.code, 1u);
  }
}

}  // namespace
}  // namespace pelk
