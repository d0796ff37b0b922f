// The settings request over the scripted engine: the keys in their order with their rules, the
// store's host settings written back as one block, the graphs dropped by every request, the
// refusals and what they leave, the borrow test and its line, and the echo.
#include <gtest/gtest.h>

#include "cpu/cpu_experts.h"
#include "packer/json.h"
#include "runner/offload_runner.h"
#include "runner/settings.h"
#include "scripted_engine.h"

namespace pelk {
namespace {

// Every test gets its own engine, store and side. set runs one request against them, and host
// reads the store itself, which also shows the fields the echo leaves out.
struct SettingsTest : testing::Test {
  ScriptedEngine engine;
  SharedStore store = new_offload_runner();
  SharedQxSide side = new_qx_expert_side();

  void SetUp() override {
    HostSettings host;
    host.cpu_threads = 16;
    host.mode = 1;
    host.skip_rank = 3;
    host.skip_rank_later = 6;
    host.pin = true;
    host.async_copies = true;
    write_host_settings(*store->write(), host);
    // The trace level and the census flag live outside the fixture, so a value left by one test
    // would otherwise leak into the next.
    qx_trace_level() = 0;
    qx_census_requested() = false;
  }
  JsonValue parsed(const std::string& text) {
    JsonParse p = parse_json(text);
    EXPECT_TRUE(p.ok()) << text;
    return p.value;
  }
  Result<std::string, std::string> set(const std::string& text) {
    return apply_qx_settings(engine, *store, *side, parsed(text));
  }
  void add_graph() { engine.graphs.take()->emplace_back(); }
  size_t graphs() { return engine.graphs.take()->size(); }
  HostSettings host() { return read_host_settings(*store->read()); }
};

// The echo of the settings as SetUp leaves them: mode 1 reads as cpu, and neither skip_rank_later
// nor pin is in it.
const char* const kStart =
    "{\"ok\":true,\"promote\":4,\"window\":16,\"mode\":\"cpu\",\"cpu_threads\":16,\"skip\":0,\"skip_rank\":3,"
    "\"async\":true,\"topk\":0,\"skinny\":true,\"segmented\":false,\"stream\":false}";

// A value that is no object counts as one without keys: it is no error, and the graph is dropped
// all the same.
TEST_F(SettingsTest, EmptyObjectOrNotAnObjectEchoesAndDropsTheGraphs) {
  for (const char* value : {"{}", "1", "[1,2]", "\"mode\"", "null"}) {
    SCOPED_TRACE(value);
    add_graph();
    auto reply = set(value);
    ASSERT_TRUE(reply) << reply.error();
    EXPECT_EQ(*reply, kStart);
    EXPECT_EQ(graphs(), 0u);
  }
}

TEST_F(SettingsTest, EveryKeyWithItsRule) {
  // The spin time is shared by the whole process, so it is kept here and put back at the end.
  const uint64_t spin_before = pool_spin_us();
  // Two values are brought into range: cpu_threads 0 becomes 1 and trace 7 becomes 3. What the
  // echo lacks, such as whole, trace or draft_min_p, is read from where it was stored.
  auto reply = set(
      "{\"mode\":\"split\",\"cpu_threads\":0,\"promote\":7,\"window\":9,\"spin_us\":1234,\"async\":false,"
      "\"skip\":0.25,\"skip_rank\":1,\"skip_rank_later\":2,\"skinny\":false,\"segmented\":true,\"topk\":5,"
      "\"whole\":false,\"stream\":true,\"trace\":7,\"draft_min_p\":0.5,\"kprof\":true}");
  ASSERT_TRUE(reply) << reply.error();
  EXPECT_EQ(*reply,
            "{\"ok\":true,\"promote\":7,\"window\":9,\"mode\":\"split\",\"cpu_threads\":1,\"skip\":0.25,"
            "\"skip_rank\":1,\"async\":false,\"topk\":5,\"skinny\":false,\"segmented\":true,\"stream\":true}");
  const HostSettings h = host();
  EXPECT_EQ(h.skip_rank_later, 2u);
  EXPECT_TRUE(h.pin);  // not settable here
  EXPECT_EQ(pool_spin_us(), 1234u);
  EXPECT_FALSE(engine.whole);
  EXPECT_EQ(qx_trace_level(), 3u);
  EXPECT_EQ(engine.min_p, 0.5f);
  EXPECT_TRUE(qx_census_requested());
  EXPECT_EQ(side->take()->settings->experts_per_token_cap, 5u);
  EXPECT_TRUE(side->take()->streaming);
  set_pool_spin_us(spin_before);
}

TEST_F(SettingsTest, ValuesOfAnotherKindAreSkipped) {
  // A count must be written as a plain whole number: 2.0 and 1e3 are skipped although their values
  // are whole, and 18446744073709551616 is 2^64, one more than 64 bits hold. 1e999 is beyond a
  // double. The cases share one fixture, so a value wrongly taken would also spoil the echo of
  // those after it.
  const char* skipped[] = {
      "{\"cpu_threads\":-1}", "{\"cpu_threads\":2.0}", "{\"cpu_threads\":1e3}", "{\"cpu_threads\":\"3\"}",
      "{\"cpu_threads\":18446744073709551616}", "{\"promote\":true}", "{\"async\":1}", "{\"skip\":\"0.5\"}",
      "{\"skip\":1e999}", "{\"mode\":3}", "{\"skinny\":0}", "{\"topk\":-2}", "{\"trace\":0.5}",
      "{\"draft_min_p\":\"x\"}", "{\"kprof\":\"yes\"}", "{\"borrow_gb\":\"2\"}", "{\"stream\":null}",
  };
  for (const char* value : skipped) {
    SCOPED_TRACE(value);
    auto reply = set(value);
    ASSERT_TRUE(reply) << reply.error();
    EXPECT_EQ(*reply, kStart);
  }
  EXPECT_EQ(qx_trace_level(), 0u);
  EXPECT_FALSE(qx_census_requested());
  EXPECT_EQ(engine.min_p, 0.0f);
  EXPECT_TRUE(engine.calls.empty());
}

TEST_F(SettingsTest, SkipAtOrBelowZeroIsZeroAndTheFirstOfRepeatedKeysCounts) {
  // There is no upper bound at 1: 1.5 is stored as sent, while -0.5 becomes 0.
  ASSERT_TRUE(set("{\"skip\":1.5}"));
  EXPECT_EQ(host().skip, 1.5f);
  auto reply = set("{\"skip\":-0.5}");
  ASSERT_TRUE(reply);
  EXPECT_NE(reply->find("\"skip\":0,"), std::string::npos);
  auto repeated = set("{\"window\":3,\"window\":5}");
  ASSERT_TRUE(repeated);
  EXPECT_EQ(host().window, 3u);
}

TEST_F(SettingsTest, UnknownModeChangesNothing) {
  add_graph();
  // The mode is checked before anything is stored, wherever it stands in the object: cpu_threads
  // comes first here and still stays 16. This refusal also leaves the graph in place, unlike a
  // borrow test that fails.
  auto reply = set("{\"cpu_threads\":4,\"mode\":\"fast\",\"skinny\":false,\"trace\":2}");
  ASSERT_FALSE(reply);
  EXPECT_EQ(reply.error(), "mode fast: copy, cpu, split or auto");
  EXPECT_EQ(host().cpu_threads, 16u);
  EXPECT_EQ(host().mode, 1);
  EXPECT_TRUE(engine.skinny);
  EXPECT_EQ(qx_trace_level(), 0u);
  EXPECT_EQ(graphs(), 1u);
  // An empty text is still a string, so it is refused as a mode where the number 3 was skipped.
  EXPECT_EQ(set("{\"mode\":\"\"}").error(), "mode : copy, cpu, split or auto");
}

TEST_F(SettingsTest, BadDraftMinPKeepsWhatCameBefore) {
  // 0.5x is no JSON number, so the value is put together by hand. Keys take effect one after
  // another: cpu_threads and trace are stored before draft_min_p is refused, and kprof is never
  // reached.
  JsonValue v = json_object();
  v.add("cpu_threads", json_number(3));
  v.add("trace", json_number(2));
  v.add("draft_min_p", json_number_text("0.5x"));
  v.add("kprof", json_bool(true));
  auto reply = apply_qx_settings(engine, *store, *side, v);
  ASSERT_FALSE(reply);
  EXPECT_EQ(reply.error(), "draft_min_p 0.5x");
  EXPECT_EQ(host().cpu_threads, 3u);
  EXPECT_EQ(qx_trace_level(), 2u);
  EXPECT_FALSE(qx_census_requested());
}

TEST_F(SettingsTest, KprofIsOneShotForTheLoopThread) {
  ASSERT_TRUE(set("{\"kprof\":true}"));
  EXPECT_TRUE(qx_census_requested());
  ASSERT_TRUE(set("{\"kprof\":false}"));
  EXPECT_FALSE(qx_census_requested());
}

TEST_F(SettingsTest, BorrowTestLogsTheLayersAndTheFreeMemory) {
  // One reading each for before, while lent and after; 17 << 29 is 17 half GiB, printed as 8.500.
  engine.free_bytes = {uint64_t{8} << 30, uint64_t{10} << 30, uint64_t{17} << 29};
  testing::internal::CaptureStderr();
  auto reply = set("{\"borrow_gb\":2,\"whole\":false}");
  const std::string err = testing::internal::GetCapturedStderr();
  ASSERT_TRUE(reply) << reply.error();
  EXPECT_EQ(*reply, kStart);
  EXPECT_FALSE(engine.whole);
  EXPECT_NE(err.find("] borrowed the places of layers [0, 1]: 8.000 GiB free before, 10.000 while lent, 8.500 after\n"),
            std::string::npos)
      << err;
  EXPECT_EQ(engine.calls, (std::vector<std::string>{"long_prompt 2147483648", "give_back 0", "give_back 1"}));
}

TEST_F(SettingsTest, BorrowTestBytes) {
  // The GiB become whole bytes held within 64 bits: -1 gives 0, 0.5 gives 2^29 = 536870912, and
  // 1e300 stops at 2^64 - 1.
  const std::pair<const char*, const char*> cases[] = {
      {"-1", "long_prompt 0"}, {"0.5", "long_prompt 536870912"}, {"1e300", "long_prompt 18446744073709551615"}};
  for (const auto& [gib, call] : cases) {
    engine.calls.clear();
    engine.layers = 0;
    ASSERT_TRUE(set(std::string("{\"borrow_gb\":") + gib + "}"));
    ASSERT_FALSE(engine.calls.empty());
    EXPECT_EQ(engine.calls.front(), call);
  }
}

TEST_F(SettingsTest, BorrowTestFailuresKeepTheSettingsBefore) {
  struct Case {
    const char* failure;
    std::vector<std::optional<uint64_t>> free;
    std::string error;
  };
  const Case cases[] = {
      {"long_prompt", {uint64_t{1} << 30}, "no room"},
      {"give_back", {uint64_t{1} << 30}, "no room"},
      {nullptr, {}, "cuMemGetInfo: the GPU's free memory cannot be read"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.error);
    engine.failures.clear();
    if (c.failure) engine.failures[c.failure] = "no room";
    engine.free_bytes = c.free;
    add_graph();
    // By the time the borrow test fails, cpu_threads and topk are stored and the graphs dropped;
    // whole comes after it and keeps its value.
    auto reply = set("{\"cpu_threads\":5,\"topk\":2,\"borrow_gb\":1,\"whole\":false}");
    ASSERT_FALSE(reply);
    EXPECT_EQ(reply.error(), c.error);
    EXPECT_EQ(host().cpu_threads, 5u);
    EXPECT_EQ(side->take()->settings->experts_per_token_cap, 2u);
    EXPECT_TRUE(engine.whole);
    EXPECT_EQ(graphs(), 0u);
  }
}

TEST_F(SettingsTest, GivingPlacesBackSkipsWhatHasNone) {
  engine.layers = 3;
  // With 3 layers, index 3 is the MTP part's. Without that part 3 is skipped, as is 1, which has
  // no experts, leaving 2 and 0 in the order listed.
  engine.layer_experts = {true, false, true, true};
  engine.mtp_part = false;
  EXPECT_EQ(give_back_layer_places(engine, {2, 3, 1, 0}), std::nullopt);
  EXPECT_EQ(engine.calls, (std::vector<std::string>{"give_back 2", "give_back 0"}));
  engine.calls.clear();
  engine.mtp_part = true;
  engine.failures["give_back#4"] = "cuMemAlloc: out of memory";  // counted over the test: layer 0 here
  // Clearing calls does not restart the count: the two calls above and layer 3 are the first
  // three, so layer 0 is the fourth. The failure ends the walk, and layer 2 is not tried.
  EXPECT_EQ(give_back_layer_places(engine, {3, 0, 2}), "cuMemAlloc: out of memory");
  EXPECT_EQ(engine.calls, (std::vector<std::string>{"give_back 3", "give_back 0"}));
  EXPECT_DEATH((void)give_back_layer_places(engine, {4}), "a layer of the engine");
  EXPECT_EQ(layer_list_text({}), "[]");
  EXPECT_EQ(layer_list_text({3, 4, 5}), "[3, 4, 5]");
}

}  // namespace
}  // namespace pelk
