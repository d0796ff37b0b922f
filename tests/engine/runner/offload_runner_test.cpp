// The runner start's pure parts: the GPU budget over a table of machines and options, the
// streaming reserve, the host borrow, the pin-pack decision, MemAvailable from a meminfo root and
// the option readers' refusals; the store's host settings block and the expert side as made.
#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <fstream>
#include <limits>

#include "runner/offload_runner.h"

namespace pelk {
namespace {

constexpr double kGiB = 1073741824.0;
constexpr uint64_t kPlace = 1244160;  // the smallest format's places

// Without a value this stands for a bare option such as "--layout", which is different from
// leaving the option out.
Opt opt(std::string name, std::optional<std::string> value = std::nullopt) { return Opt{std::move(name), std::move(value)}; }

TEST(OffloadBudget, TableOfMachinesAndOptions) {
  struct Case {
    const char* what;
    Layout layout;
    std::optional<Layout> hi;
    uint64_t whole;
    bool no_stream;
    double free_gib;
    std::optional<double> cache_option;
    double base, reserved, cache_gb;
  };
  // Free and reserved memory are in GiB, the cache in units of 1e9 bytes: (24 - 5.117888) *
  // 1073741824 / 1e9 is about 20.27.
  const double computed24 = (24.0 - 5.117888) * kGiB / 1e9;
  // In these rows the reserve is the base plus 2.167888, as in 2.95 + 2.167888 = 5.117888. With 5
  // GiB free the difference is negative, so the floor of 0.5 GiB applies. The cache option can
  // lower the computed size but not raise it: 100 leaves 20.27, 5 gives 5. A hi layout equal to
  // the main one costs nothing more than no hi layout.
  const Case cases[] = {
      {"defaults on 24 GiB", Layout::i4, Layout::i5, 32768, false, 24.0, std::nullopt, 2.95, 5.117888, computed24},
      {"the floor", Layout::i4, Layout::i5, 32768, false, 5.0, std::nullopt, 2.95, 5.117888, 0.5 * kGiB / 1e9},
      {"cache-gb above keeps the computed", Layout::i4, Layout::i5, 32768, false, 24.0, 100.0, 2.95, 5.117888,
       computed24},
      {"cache-gb below", Layout::i4, Layout::i5, 32768, false, 24.0, 5.0, 2.95, 5.117888, 5.0},
      {"cache-gb not a number", Layout::i4, Layout::i5, 32768, false, 24.0, std::nan(""), 2.95, 5.117888,
       std::nan("")},
      {"i5 alone", Layout::i5, std::nullopt, 32768, false, 24.0, std::nullopt, 3.05, 5.217888,
       (24.0 - 5.217888) * kGiB / 1e9},
      {"i5 with hi i5", Layout::i5, Layout::i5, 32768, false, 24.0, std::nullopt, 3.05, 5.217888,
       (24.0 - 5.217888) * kGiB / 1e9},
      {"mma with hi i4", Layout::mma, Layout::i4, 32768, false, 24.0, std::nullopt, 3.75, 5.917888,
       (24.0 - 5.917888) * kGiB / 1e9},
      {"whole 0 with no-stream", Layout::i4, Layout::i5, 0, true, 24.0, std::nullopt, 2.95, 5.117888, computed24},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    BudgetInputs in;
    in.layout = c.layout;
    in.hi = c.hi;
    in.whole = c.whole;
    in.no_stream = c.no_stream;
    in.free_gib = c.free_gib;
    in.cache_gb_option = c.cache_option;
    in.place = kPlace;
    in.experts_per_token = 8;
    in.counted_layers = 3;
    const Budget b = offload_budget(in);
    EXPECT_NEAR(b.base_gib, c.base, 1e-12);
    // No streaming reserve is due here: whole is either above zero, or zero together with
    // no_stream.
    EXPECT_EQ(b.streaming_gib, 0.0);
    EXPECT_NEAR(b.reserved_gib, c.reserved, 1e-9);
    // NaN is not near any number, so it needs its own check. A NaN cache size must still give a
    // defined count of places, which is 0.
    if (std::isnan(c.cache_gb)) {
      EXPECT_TRUE(std::isnan(b.cache_gb));
      EXPECT_EQ(b.places_per_layer, 0u);
    } else {
      EXPECT_NEAR(b.cache_gb, c.cache_gb, 1e-9);
      // The cache is shared by 3 counted layers, and a part of a place is dropped: 5.0 gives 5e9 /
      // (3 * 1244160) = 1339.6, so 1339 places.
      EXPECT_EQ(b.places_per_layer, uint64_t(std::floor(b.cache_gb * 1e9 / (3.0 * kPlace))));
    }
  }
  BudgetInputs in;
  in.hi = Layout::i5;
  in.free_gib = 24.0;
  // The wide tolerances go with the rounded figures; 0.537 is the floor of 0.5 GiB in units of 1e9
  // bytes.
  EXPECT_NEAR(offload_budget(in).computed_cache_gb, 20.27, 0.005);
  in.free_gib = 1.0;
  EXPECT_NEAR(offload_budget(in).cache_gb, 0.537, 0.0005);
}

TEST(OffloadBudget, StreamingReserveWithWholeZero) {
  // 16 places of 1,244,160 bytes fit 16 times in 320 MiB: n = 16.
  EXPECT_EQ(streaming_reserve_bytes(128, 8, kPlace), 1024u * 4096 + 1024 * 8 + 16 * (16 * kPlace + 1572864));
  // Past 320 MiB for 16 places: q = 0, n = 3; rows past 16384 are cut for the first term only.
  const uint64_t big = 30000000;
  // The first two arguments multiply to 4096 * 8 = 32768 rows. The first term uses 16384 of them,
  // the second keeps the full 32768.
  EXPECT_EQ(streaming_reserve_bytes(4096, 8, big), 16384u * 4096 + 32768 * 8 + 3 * (16 * big + 1572864));
  // q = 2, below 4: n = 3.
  const uint64_t mid = 335544320 / 32;
  // Sixteen places of this size take 167772160 bytes, half of 320 MiB, which is where q = 2 comes
  // from. The 16 in the sum is 2 rows times 8 bytes.
  EXPECT_EQ(streaming_reserve_bytes(1, 2, mid), 2u * 4096 + 16 + 3 * (16 * mid + 1572864));
  BudgetInputs in;
  in.hi = Layout::i5;
  // Zero with streaming left on brings in the reserve, here 347873280 bytes or about 0.324 GiB. It
  // is added to the usual 5.117888 GiB, so the cache shrinks by as much.
  in.whole = 0;
  in.place = kPlace;
  in.experts_per_token = 8;
  in.free_gib = 24.0;
  const Budget b = offload_budget(in);
  EXPECT_NEAR(b.streaming_gib, double(streaming_reserve_bytes(128, 8, kPlace)) / kGiB, 1e-15);
  EXPECT_NEAR(b.reserved_gib, 5.117888 + b.streaming_gib, 1e-9);
}

TEST(OffloadBudget, PlacesSaturate) {
  BudgetInputs in;
  // A place of one byte and a huge cache give a count far beyond 64 bits. Converting such a double
  // to an integer is undefined in C++, so the count has to be clamped first. The free memory is
  // just as large, or else the computed size would cap the option.
  in.place = 1;
  in.cache_gb_option = 1e30;
  in.free_gib = 1e30;
  EXPECT_EQ(offload_budget(in).places_per_layer, std::numeric_limits<uint64_t>::max());
  // A negative size must end as zero places and not wrap to a huge count.
  in.cache_gb_option = -3.0;
  EXPECT_EQ(offload_budget(in).places_per_layer, 0u);
}

TEST(OffloadBudget, HostBorrow) {
  // Unknown free memory means no limit. Otherwise the headroom is subtracted: 100 - 8 = 92 GiB,
  // and 5 - 8 stops at 0. Fractions of a GiB are kept, as 5.5 GiB is 11 times 2^29 bytes.
  EXPECT_EQ(host_borrow_bytes(std::nullopt, 8.0), std::numeric_limits<uint64_t>::max());
  EXPECT_EQ(host_borrow_bytes(100.0, 8.0), uint64_t(92) << 30);
  EXPECT_EQ(host_borrow_bytes(5.0, 8.0), 0u);
  EXPECT_EQ(host_borrow_bytes(5.5, 0.0), uint64_t(11) << 29);
}

TEST(OffloadStart, PinPackDecision) {
  // With auto, the pack is pinned when free memory covers its size plus 12 GiB. Here 90 + 12 = 102
  // is more than 100; further down exactly 102 is enough.
  auto auto_short = pin_pack_decision(std::string("auto"), 100.0, 90.0);
  ASSERT_TRUE(auto_short);
  EXPECT_FALSE(auto_short->pin);
  EXPECT_EQ(auto_short->line,
            "the pack stays mapped, not pinned: 100.0 GiB free, where its 90.0 GiB and 12 more are wanted "
            "(--pin-pack on to pin anyway)");
  // Unknown free memory counts as none for auto and is printed as 0.0.
  auto auto_unknown = pin_pack_decision(std::string("auto"), std::nullopt, 1.0);
  ASSERT_TRUE(auto_unknown);
  EXPECT_FALSE(auto_unknown->pin);
  EXPECT_NE(auto_unknown->line.find(": 0.0 GiB free"), std::string::npos);
  auto auto_room = pin_pack_decision(std::string("auto"), 102.0, 90.0);
  ASSERT_TRUE(auto_room);
  EXPECT_TRUE(auto_room->pin);
  EXPECT_EQ(auto_room->line, "the pack's experts pinned in host memory: 90.0 GiB");
  // "on" skips the memory test: it pins 90 GiB with 1 GiB free.
  auto on = pin_pack_decision(std::string("on"), 1.0, 90.0);
  ASSERT_TRUE(on);
  EXPECT_TRUE(on->pin);
  // A missing option behaves as "off", and the empty line means there is nothing to report.
  for (const std::optional<std::string>& off : {std::optional<std::string>(), std::optional<std::string>("off")}) {
    auto d = pin_pack_decision(off, 1000.0, 1.0);
    ASSERT_TRUE(d);
    EXPECT_FALSE(d->pin);
    EXPECT_EQ(d->line, "");
  }
  // An empty value is not the same as a missing option and is refused.
  for (const char* bad : {"yes", ""}) {
    auto d = pin_pack_decision(std::string(bad), 1.0, 1.0);
    ASSERT_FALSE(d);
    EXPECT_EQ(d.error(), std::string("--pin-pack ") + bad + ": on, off or auto");
  }
}

TEST(OffloadStart, MemAvailableFromRoot) {
  const auto root = std::filesystem::path(testing::TempDir()) / "meminfo-root";
  std::filesystem::create_directories(root / "proc");
  // The temporary stream closes at the end of the statement, so the text is on disk before the
  // next read.
  auto write = [&](const std::string& text) { std::ofstream(root / "proc/meminfo") << text; };
  write("MemTotal: 200 kB\nMemAvailable:   104857600 kB\n");
  ASSERT_TRUE(mem_available_gib(root));
  // 104857600 kB / 1048576 = 100 GiB.
  EXPECT_DOUBLE_EQ(*mem_available_gib(root), 100.0);
  // A MemAvailable line without a number is passed over, and the next one counts: 1572864 /
  // 1048576 = 1.5.
  write("MemAvailable: lots kB\nMemAvailable: 1572864 kB\n");
  EXPECT_DOUBLE_EQ(mem_available_gib(root).value_or(-1), 1.5);
  write("MemTotal: 200 kB\n");
  EXPECT_FALSE(mem_available_gib(root));
  EXPECT_FALSE(mem_available_gib(root / "nowhere"));
}

TEST(OffloadStart, OptionRefusals) {
  struct Case {
    std::vector<Opt> options;
    std::string error;
  };
  // A layout option without a value is refused with an empty name in the text; it does not fall
  // back to automatic choice.
  const Case layouts[] = {
      {{opt("layout", "q8")}, "--layout q8: auto, mma, mma12, a, i6, i5, i4, i4x or i3"},
      {{opt("layout")}, "--layout : auto, mma, mma12, a, i6, i5, i4, i4x or i3"},
  };
  for (const Case& c : layouts) EXPECT_EQ(qx_layout_option(c.options).error(), c.error);
  // i3 is a valid main layout but not a valid hi layout.
  EXPECT_EQ(hi_option({opt("hi", "i3")}, Layout::i4).error(), "--hi i3: i6, i5, i4 or none");
  EXPECT_EQ(hi_option({opt("hi")}, Layout::i4).error(), "--hi : i6, i5, i4 or none");
  EXPECT_EQ(parse_mode(std::string("fast")).error(), "--mode: copy, cpu, split or auto");
  EXPECT_EQ(parse_mode(std::string("")).error(), "--mode: copy, cpu, split or auto");
  EXPECT_EQ(option_float({opt("headroom-gb", "lots")}, "headroom-gb", 0.0).error(), "--headroom-gb lots: not a number");
  EXPECT_EQ(option_float({opt("cache-gb")}, "cache-gb", 0.0).error(), "--cache-gb : not a number");
  // One leading plus sign is accepted, as "+1.5" shows in the next test; two are not.
  EXPECT_EQ(option_float({opt("cache-gb", "++1")}, "cache-gb", 0.0).error(), "--cache-gb ++1: not a number");
  EXPECT_EQ(option_skip({opt("skip", "0.1x")}).error(), "--skip 0.1x: not a number");
}

TEST(OffloadStart, OptionValues) {
  EXPECT_EQ(qx_layout_option({}).value(), std::nullopt);
  EXPECT_EQ(qx_layout_option({opt("layout", "auto")}).value(), std::nullopt);
  // The name "a" selects mma_fp8, which layout_name would print as "mma", so these option names
  // are a table of their own.
  const std::pair<const char*, Layout> names[] = {{"mma", Layout::mma}, {"mma12", Layout::mma12},
                                                  {"a", Layout::mma_fp8}, {"i6", Layout::i6},
                                                  {"i5", Layout::i5}, {"i4", Layout::i4},
                                                  {"i4x", Layout::i4x}, {"i3", Layout::i3}};
  for (const auto& [name, layout] : names) EXPECT_EQ(qx_layout_option({opt("layout", name)}).value(), layout) << name;
  // Without the option, i4 gets i5 as its hi layout and i5 gets none; "none" switches it off
  // explicitly.
  EXPECT_EQ(hi_option({}, Layout::i4).value(), Layout::i5);
  EXPECT_EQ(hi_option({}, Layout::i5).value(), std::nullopt);
  EXPECT_EQ(hi_option({opt("hi", "none")}, Layout::i4).value(), std::nullopt);
  EXPECT_EQ(hi_option({opt("hi", "i6")}, Layout::mma).value(), Layout::i6);
  // A missing mode reads as 1, unlike the 3 that a new runner's settings hold before options are
  // applied.
  EXPECT_EQ(parse_mode(std::nullopt).value(), 1);
  EXPECT_EQ(parse_mode(std::string("split")).value(), 2);
  EXPECT_EQ(option_float({}, "headroom-gb", 8.0).value(), 8.0);
  EXPECT_EQ(option_float({opt("headroom-gb", "+1.5")}, "headroom-gb", 8.0).value(), 1.5);
  EXPECT_EQ(option_float({opt("headroom-gb", "-2")}, "headroom-gb", 8.0).value(), -2.0);
  EXPECT_EQ(option_skip({opt("skip", "0.25")}).value(), 0.25f);
  EXPECT_EQ(option_skip({}).value(), 0.0f);
  // 1e39 is beyond the range of a float, about 3.4e38, and becomes infinity with its sign kept; it
  // is not refused.
  EXPECT_EQ(option_skip({opt("skip", "1e39")}).value(), std::numeric_limits<float>::infinity());
  EXPECT_EQ(option_skip({opt("skip", "-1e39")}).value(), -std::numeric_limits<float>::infinity());
}

TEST(OffloadStart, HostSettingsBlockAndNewRecords) {
  SharedStore store = new_offload_runner();
  HostSettings s = read_host_settings(*store->read());
  // The thread count may depend on the machine, so only its lower bound is checked.
  EXPECT_GE(s.cpu_threads, 1u);
  EXPECT_EQ(s.window, 16u);
  EXPECT_EQ(s.promote, 4u);
  EXPECT_EQ(s.skip_rank, 0u);
  EXPECT_EQ(s.skip_rank_later, 0u);
  EXPECT_EQ(s.skip, 0.0f);
  EXPECT_EQ(s.mode, 3);
  EXPECT_FALSE(s.pin);
  EXPECT_FALSE(s.async_copies);
  EXPECT_FALSE(store->read()->cache.has_value());
  EXPECT_EQ(store->read()->copy_estimate, 250.0);
  EXPECT_EQ(store->read()->host_overhead, 100.0);
  EXPECT_EQ(store->read()->host_pair_time, 50.0);
  // The values are given by position, in the order the fields are checked below. From window on
  // they differ from a new runner's, so a field that is not written or not read back shows up.
  const HostSettings w{7, 9, 2, 3, 6, 0.5f, 2, true, true};
  write_host_settings(*store->write(), w);
  const HostSettings r = read_host_settings(*store->read());
  EXPECT_EQ(r.cpu_threads, 7u);
  EXPECT_EQ(r.window, 9u);
  EXPECT_EQ(r.promote, 2u);
  EXPECT_EQ(r.skip_rank, 3u);
  EXPECT_EQ(r.skip_rank_later, 6u);
  EXPECT_EQ(r.skip, 0.5f);
  EXPECT_EQ(r.mode, 2);
  EXPECT_TRUE(r.pin);
  EXPECT_TRUE(r.async_copies);

  SharedQxSide side = new_qx_expert_side();
  // The handle stays alive to the end of the test, which is why the side counts as taken below.
  // The second take has to abort; the death test runs it in a child process, so this process goes
  // on.
  auto held = side->take();
  EXPECT_EQ(held->load.budget, std::numeric_limits<uint64_t>::max());
  EXPECT_FALSE(held->load.pin);
  EXPECT_FALSE(held->streaming);
  EXPECT_EQ(held->settings->experts_per_token_cap, 0u);
  EXPECT_TRUE(held->load.read_ahead.empty());
  EXPECT_TRUE(side->taken());
  EXPECT_DEATH((void)side->take(), "an expert side that nobody holds");
}

TEST(OffloadStart, ModeNames) {
  // Codes run from 0 to 3, so 4 is the first without a name. An unknown code or name gives no
  // value.
  EXPECT_EQ(host_mode_name(0).value(), "copy");
  EXPECT_EQ(host_mode_name(3).value(), "auto");
  EXPECT_FALSE(host_mode_name(4));
  EXPECT_EQ(host_mode_code("split").value(), 2);
  EXPECT_FALSE(host_mode_code("fast"));
}

}  // namespace
}  // namespace pelk
