// The dense engine serving requests on the simulated device: its own one-request loop, and the
// scheduler loop batching many clients' requests on the same engine. Every product and the
// attention sum in a fixed order, so a request's greedy tokens are the same bits whether it runs
// alone, in a batch, replayed from a graph or recomputed after being sent back.
#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <thread>

#include "base/timed_channel.h"
#include "core/sched_loop.h"
#include "core/serve_stats.h"
#include "dense_fixture.h"
#include "models/dense/forward.h"
#include "tests/engine/weights/sim.h"

namespace pelk {
namespace {

constexpr uint64_t kTinyVocab = 128;

SamplingParams greedy(uint64_t max_tokens) {
  SamplingParams p;
  p.sampling.temperature = 0;
  p.max_tokens = max_tokens;
  p.ignore_eos = true;
  return p;
}

std::vector<uint32_t> prompt_of(uint32_t seed, size_t length, size_t shared) {
  std::vector<uint32_t> p;
  for (size_t i = 0; i < length; ++i)
    p.push_back(i < shared ? uint32_t(10 + i % 50) : uint32_t((seed * 7 + i * 13) % (kTinyVocab - 6) + 6));
  return p;
}

class DenseServe : public test::DeviceSuite {
 protected:
  void SetUp() override {
    DeviceSuite::SetUp();
    if (IsSkipped()) return;
    config_ = test::write_tiny_model(dir_);
  }
  Result<DenseEngine, std::string> build(uint64_t ctx, uint64_t rows, uint64_t sequences, bool graphs,
                                         uint8_t base = 60, uint64_t positions = 0) {
    DenseOptions o;
    o.ctx = ctx;
    o.rows = rows;
    o.sequences = sequences;
    o.positions = positions;
    o.graphs = graphs;
    return make_dense_engine(dir_.str(), o, test::tables_with_base(config_, base));
  }

  ModelConfig config_;
  test::ScratchDir dir_;
};

Result<Generation, std::string> alone(DenseEngine& e, const std::vector<uint32_t>& prompt, uint64_t max_tokens) {
  return e.serve_requests(prompt, greedy(max_tokens), [](uint32_t) { return true; });
}

TEST_F(DenseServe, OwnLoopResumesThePreviousConversation) {
  auto e = build(128, 16, 0, true);
  ASSERT_TRUE(e) << e.error();
  ASSERT_TRUE(e->decode_graph);
  const auto first = prompt_of(1, 30, 0);
  auto a = alone(*e, first, 6);
  ASSERT_TRUE(a) << a.error();
  EXPECT_EQ(a->tokens.size(), 6u);
  EXPECT_EQ(a->reason, kFinishLength);

  // The chat's next turn: the whole history plus new text resumes where the cache ends.
  std::vector<uint32_t> next = first;
  next.insert(next.end(), a->tokens.begin(), a->tokens.end());
  for (uint32_t t : {7u, 8u, 9u}) next.push_back(t);
  EXPECT_EQ(e->history.size(), first.size() + 5);  // the last token was sampled, never computed
  auto b = alone(*e, next, 4);
  ASSERT_TRUE(b) << b.error();

  // A fresh engine computes the same turn from position 0 and agrees bit for bit.
  auto fresh = build(128, 16, 0, false);
  ASSERT_TRUE(fresh) << fresh.error();
  auto c = alone(*fresh, next, 4);
  ASSERT_TRUE(c) << c.error();
  EXPECT_EQ(b->tokens, c->tokens);

  // The same prompt again recomputes only its last token.
  auto again = alone(*fresh, next, 4);
  ASSERT_TRUE(again) << again.error();
  EXPECT_EQ(again->tokens, c->tokens);
}

TEST_F(DenseServe, AnEngineWithGraphsGivesBackEverythingItTook) {
  test::Sim sim;
  ASSERT_TRUE(sim.count) << "the tests need the simulated driver";
  const auto before = sim.live();
  {
    auto e = build(64, 16, 2, true);
    ASSERT_TRUE(e) << e.error();
    ASSERT_TRUE(e->decode_graph && e->batch_graphs[1] && e->batch_graphs[2]);
    auto r = alone(*e, prompt_of(6, 20, 0), 3);
    ASSERT_TRUE(r) << r.error();
  }
  EXPECT_EQ(sim.live(), before);
}

// KV room for more positions than one request's rows hold: a reply reaching the built context ends
// by its length rather than with a decode row past its chunk table.
TEST_F(DenseServe, TheBuiltContextBoundsARequestWhenTheCacheHoldsMore) {
  auto e = build(64, 16, 0, false, 60, 256);
  ASSERT_TRUE(e) << e.error();
  ASSERT_GT(e->kv_positions, 64u);
  ASSERT_EQ(e->context_limit(), 64u);
  auto edge = alone(*e, prompt_of(2, 60, 0), 10);
  ASSERT_TRUE(edge) << edge.error();
  EXPECT_EQ(edge->reason, kFinishLength);
  EXPECT_EQ(edge->tokens.size(), 5u);
}

TEST_F(DenseServe, OwnLoopLimitsAndStops) {
  auto e = build(64, 16, 0, false);
  ASSERT_TRUE(e) << e.error();
  const uint64_t limit = e->context_limit();
  ASSERT_EQ(limit, 64u);
  auto empty = alone(*e, {}, 3);
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error(), "an empty prompt");
  auto full = alone(*e, prompt_of(2, limit, 0), 3);
  ASSERT_FALSE(full);
  EXPECT_EQ(full.error(), "64 tokens, where the context holds 64");
  // limit - 1 tokens: the first token is computed at the last position, then the next would pass.
  auto edge = alone(*e, prompt_of(2, limit - 1, 0), 10);
  ASSERT_TRUE(edge) << edge.error();
  EXPECT_EQ(edge->tokens.size(), 2u);
  EXPECT_EQ(edge->reason, kFinishLength);

  int seen = 0;
  auto stopped = e->serve_requests(prompt_of(3, 10, 0), greedy(10), [&](uint32_t) { return ++seen < 3; });
  ASSERT_TRUE(stopped) << stopped.error();
  EXPECT_EQ(stopped->tokens.size(), 3u);
  EXPECT_EQ(stopped->reason, kFinishStopped);

  // The first token is the end token: nothing is delivered unless the end is ignored.
  auto probe = alone(*e, prompt_of(4, 12, 0), 1);
  ASSERT_TRUE(probe) << probe.error();
  ASSERT_EQ(probe->tokens.size(), 1u);
  e->weights.config.eos_token_ids = {int64_t(probe->tokens[0])};
  SamplingParams stop_at_end = greedy(5);
  stop_at_end.ignore_eos = false;
  auto ended = e->serve_requests(prompt_of(4, 12, 0), stop_at_end, [](uint32_t) { return true; });
  ASSERT_TRUE(ended) << ended.error();
  EXPECT_TRUE(ended->tokens.empty()) << probe->tokens[0] << " then " << ended->tokens[0];
  EXPECT_EQ(ended->reason, kFinishStop);
}

TEST_F(DenseServe, LostExactnessEndsTheRequestAndResetsTheConversation) {
  // Bases of 0 make every value an exception; with no second memory and one store chunk, the
  // first leaf that overflows is lost and the cache says so.
  auto e = build(64, 16, 0, false, 0);
  ASSERT_TRUE(e) << e.error();
  e->kv.second_lumps = 0;
  e->kv.store_chunks = 1;
  auto r = alone(*e, prompt_of(5, 20, 0), 3);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), kKvNoRoomText);
  EXPECT_EQ(e->resume_point, 0u);
  EXPECT_TRUE(e->history.empty());
  EXPECT_TRUE(e->kv.lost_slots.empty());
}

struct Clients {
  struct Ask {
    std::vector<uint32_t> prompt;
    uint64_t max_tokens;
  };
  std::vector<Ask> asks;
  std::vector<std::vector<uint32_t>> expected;
};

Clients make_clients(DenseEngine& e, size_t count, size_t longest) {
  Clients c;
  for (uint32_t i = 0; i < count; ++i) {
    const size_t length = 4 + (i * 37) % longest;
    c.asks.push_back({prompt_of(i, length, i % 3 == 0 ? std::min<size_t>(20, length - 2) : 0), 2 + (i * 5) % 6});
  }
  for (const auto& a : c.asks) {
    auto g = alone(e, a.prompt, a.max_tokens);
    c.expected.push_back(g ? g->tokens : std::vector<uint32_t>{});
  }
  return c;
}

// Queues every client's request at once, then serves them on the scheduler loop of this thread
// (the one that owns the GPU) while one thread per client reads its reply; the failures, if any.
std::vector<std::string> serve_clients(DenseEngine& e, const Clients& c, uint64_t count) {
  auto [tx, rx] = make_timed_channel<EngineMsg>();
  EngineHandle handle{std::move(tx), e.context_limit()};
  std::vector<RequestHandle> requests;
  for (const auto& ask : c.asks) {
    auto r = submit_request(handle, ask.prompt, greedy(ask.max_tokens));
    if (!r) return {r.error()};
    requests.push_back(std::move(*r));
  }
  std::mutex m;
  std::vector<std::string> failures;
  std::atomic<size_t> done{0};
  std::vector<std::thread> threads;
  for (size_t i = 0; i < requests.size(); ++i) {
    threads.emplace_back([&, i] {
      std::vector<uint32_t> tokens;
      std::optional<std::string> error;
      while (auto ev = requests[i].events.recv()) {
        if (auto* t = std::get_if<ReplyToken>(&*ev)) tokens.push_back(t->token);
        if (auto* x = std::get_if<ReplyError>(&*ev)) error = x->text;
      }
      std::lock_guard<std::mutex> lock(m);
      if (error) failures.push_back("client " + std::to_string(i) + ": " + *error);
      else if (tokens != c.expected[i]) failures.push_back("client " + std::to_string(i) + ": other tokens");
      if (++done == requests.size()) handle.sender.send(EngineMsg(std::in_place_index<4>));
    });
  }
  run_serve_loop(e, LoopHandlers{}, rx, handle, count);
  for (auto& t : threads) t.join();
  return failures;
}

TEST_F(DenseServe, BatchedRequestsEqualSingleRuns) {
  struct Setup {
    const char* what;
    uint64_t rows, sequences, positions;
    bool graphs;
  } setups[] = {
      {"graphs for every batch size", 16, 4, 512, true},
      {"steps without graphs, long chunks", 64, 3, 512, false},
  };
  for (const auto& s : setups) {
    auto e = build(64, s.rows, s.sequences, s.graphs, 60, s.positions);
    ASSERT_TRUE(e) << s.what << ": " << e.error();
    Clients c = make_clients(*e, 7, 36);
    for (size_t i = 0; i < c.expected.size(); ++i) ASSERT_FALSE(c.expected[i].empty()) << s.what << " " << i;
    const auto failures = serve_clients(*e, c, s.sequences);
    EXPECT_TRUE(failures.empty()) << s.what << ": " << failures.size() << " failed, first " << failures[0];
    EXPECT_EQ(published_stats().get(kPreemptions), 0u) << s.what;
  }
}

TEST_F(DenseServe, SequencesSentBackRecomputeTheSameTokens) {
  // Four slots for three sequences that each grow to three: the newest is sent back to wait
  // when the others need its room, and computes its prompt and tokens again when admitted anew.
  auto e = build(64, 16, 3, true, 60, 64);
  ASSERT_TRUE(e) << e.error();
  ASSERT_EQ(e->slot_count(), 4u);
  Clients c;
  for (uint32_t i = 0; i < 3; ++i) c.asks.push_back({prompt_of(i + 20, 3 + i, 0), 30});
  for (const auto& a : c.asks) {
    auto g = alone(*e, a.prompt, a.max_tokens);
    ASSERT_TRUE(g) << g.error();
    c.expected.push_back(g->tokens);
  }
  const auto failures = serve_clients(*e, c, 3);
  EXPECT_TRUE(failures.empty()) << failures.size() << " failed, first " << failures[0];
  EXPECT_GT(published_stats().get(kPreemptions), 0u);
}

TEST_F(DenseServe, DecodeRowsRefusePositionsPastTheChunkTable) {
  auto e = build(32, 16, 0, false);
  ASSERT_TRUE(e) << e.error();
  std::vector<int32_t> slots = {0, 1, 2, 3};
  DecodeRow row{slots, 40, 7};  // block 2, where a row's chunk table holds 2
  auto r = e->run_decode(std::span(&row, 1));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "position 40 in 4 blocks, where a decode row holds 32");
}

}  // namespace
}  // namespace pelk
