// The scheduler loop against a fake engine whose next token depends on everything its KV cache
// holds for the sequence, so a slot handed to the wrong sequence, a prefix reused wrongly or a
// slot released while still read changes the tokens or fails the step.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <mutex>
#include <thread>
#include <vector>

#include "base/timed_channel.h"
#include "core/sched_loop.h"
#include "core/serve_stats.h"

namespace pelk {
namespace {

constexpr uint32_t kVocab = 97;
constexpr uint32_t kEos = 3;
constexpr uint32_t kUnset = 0xffffffff;

// The model: the next token is a hash of the whole history, never 3 unless the history ends
// in a multiple of 89 steps past a 7 (so some requests end on the end token).
uint32_t next_token(const std::vector<uint32_t>& history) {
  uint64_t h = 1469598103934665603ull;
  for (uint32_t t : history) h = (h ^ t) * 1099511628211ull;
  uint32_t t = static_cast<uint32_t>(h % kVocab);
  if (t == kEos && history.size() % 5 != 0) t = 4;
  return t;
}

std::vector<float> logits_for(uint32_t best) {
  std::vector<float> l(kVocab);
  for (uint32_t i = 0; i < kVocab; ++i) l[i] = -static_cast<float>((i + kVocab - best) % kVocab) * 0.25f;
  return l;
}

struct Cell {
  uint32_t token = kUnset;
  uint64_t position = 0;
};

class FakeEngine : public BatchEngine {
 public:
  FakeEngine(uint64_t slots, uint64_t rows, uint64_t limit) : cells_(slots * 16), slots_(slots), rows_(rows), limit_(limit) {}

  uint64_t context_limit() const override { return limit_; }
  Result<Generation, std::string> serve_requests(const std::vector<uint32_t>&, const SamplingParams&,
                                                 const std::function<bool(uint32_t)>&) override {
    return err(std::string("not used"));
  }
  uint64_t row_capacity() const override { return rows_; }
  uint64_t slot_count() const override { return slots_; }
  std::vector<uint64_t> eos_ids() const override { return {kEos}; }

  Result<std::optional<StepRow>, std::string> run_prompt_chunk(const PromptChunk& c) override {
    for (size_t i = 0; i < c.tokens.size(); ++i) write(c.slots, c.start + i, c.tokens[i]);
    prompt_tokens_computed += c.tokens.size();
    inject_events();
    if (!c.want_logits) return std::optional<StepRow>();
    auto row = compute(c.slots, c.start + c.tokens.size());
    if (!row) return err(row.error());
    last_.assign(1, logits_for(row->argmax));
    return std::optional<StepRow>(std::move(*row));
  }

  Result<std::vector<StepRow>, std::string> run_decode(std::span<const DecodeRow> rows) override {
    while (hold_decodes.load(std::memory_order_acquire)) std::this_thread::yield();
    max_rows = std::max<uint64_t>(max_rows, rows.size());
    std::vector<StepRow> out;
    last_.clear();
    for (const auto& r : rows) {
      write(r.slots, r.position, r.token);
      auto row = compute(r.slots, r.position + 1);
      if (!row) return err(row.error());
      last_.push_back(logits_for(row->argmax));
      out.push_back(std::move(*row));
    }
    inject_events();
    return out;
  }

  Result<std::vector<float>, std::string> read_logits(size_t row) override {
    if (row >= last_.size()) return err(std::string("no such row"));
    return last_[row];
  }

  std::optional<std::string> release_slots(std::span<const int32_t> slots) override {
    for (int32_t s : slots)
      for (int i = 0; i < 16; ++i) cells_.at(s * 16 + i) = Cell{};
    return std::nullopt;
  }

  KvEvents take_kv_events() override { return std::exchange(events_, KvEvents{}); }
  void queue_events(KvEvents e) { events_ = std::move(e); }

  // While set, decode steps wait: a test can then act before a request could run to its end.
  std::atomic<bool> hold_decodes{false};
  // Reports the slots of position 0 of every row as lost, this many times.
  int lose_first_slot = 0;
  uint64_t prompt_tokens_computed = 0;
  uint64_t max_rows = 0;

 private:
  void write(std::span<const int32_t> slots, uint64_t pos, uint32_t token) {
    Cell& c = cells_.at(slots[pos / 16] * 16 + pos % 16);
    c.token = token;
    c.position = pos;
    if (lose_first_slot > 0 && pos == 0) {
      --lose_first_slot;
      pending_lost_.push_back(slots[0]);
    }
  }

  void inject_events() {
    for (int32_t s : pending_lost_) events_.lost.push_back(s);
    pending_lost_.clear();
  }

  Result<StepRow, std::string> compute(std::span<const int32_t> slots, uint64_t length) {
    std::vector<uint32_t> history;
    for (uint64_t p = 0; p < length; ++p) {
      const Cell& c = cells_.at(slots[p / 16] * 16 + p % 16);
      if (c.token == kUnset || c.position != p)
        return err("position " + std::to_string(p) + " read from a slot that does not hold it");
      history.push_back(c.token);
    }
    StepRow row;
    row.argmax = next_token(history);
    auto l = logits_for(row.argmax);
    for (uint32_t i = 0; i < 64; ++i) row.candidates.push_back({(row.argmax + i) % kVocab, l[(row.argmax + i) % kVocab]});
    return row;
  }

  std::vector<Cell> cells_;
  uint64_t slots_, rows_, limit_;
  std::vector<std::vector<float>> last_;
  std::vector<int32_t> pending_lost_;
  KvEvents events_;
};

// What a single run gives: greedy tokens until the end token or max_tokens.
Generation expected(std::vector<uint32_t> context, uint64_t max_tokens, uint64_t limit) {
  Generation g;
  for (;;) {
    uint32_t t = next_token(context);
    if (t == kEos) {
      g.reason = kFinishStop;
      return g;
    }
    g.tokens.push_back(t);
    context.push_back(t);
    if (g.tokens.size() >= max_tokens || context.size() > limit) {
      g.reason = kFinishLength;
      return g;
    }
  }
}

SamplingParams greedy(uint64_t max_tokens) {
  SamplingParams p;
  p.sampling.temperature = 0;
  p.max_tokens = max_tokens;
  return p;
}

struct Loop {
  explicit Loop(FakeEngine& engine, uint64_t count = 4, bool now = true) : engine(engine), count(count) {
    auto [tx, rx] = make_timed_channel<EngineMsg>();
    handle.emplace(EngineHandle{std::move(tx), engine.context_limit()});
    receiver.emplace(std::move(rx));
    if (now) start();
  }
  ~Loop() { stop(); }
  void start() {
    thread = std::thread([this] { run_serve_loop(engine, LoopHandlers{}, *receiver, *handle, count); });
  }
  void stop() {
    if (!thread.joinable()) return;
    handle->sender.send(EngineMsg(std::in_place_index<4>));
    thread.join();
  }
  FakeEngine& engine;
  uint64_t count;
  // The receiver outlives the handle's sender: a sender that drops the channel's last share
  // while the receiver is gone unlocks a freed mutex (base/channel.h).
  std::optional<TimedReceiver<EngineMsg>> receiver;
  std::optional<EngineHandle> handle;
  std::thread thread;
};

std::vector<uint32_t> prompt_of(uint32_t seed, size_t length, size_t shared) {
  std::vector<uint32_t> p;
  for (size_t i = 0; i < length; ++i) p.push_back(i < shared ? static_cast<uint32_t>(10 + i % 50) : (seed * 7 + i) % 90 + 5);
  return p;
}

struct Outcome {
  std::vector<uint32_t> tokens;
  std::optional<std::string> error;
};

Outcome collect(RequestHandle& handle) {
  Outcome o;
  while (auto ev = handle.events.recv()) {
    if (auto* t = std::get_if<ReplyToken>(&*ev)) o.tokens.push_back(t->token);
    if (auto* e = std::get_if<ReplyError>(&*ev)) o.error = e->text;
  }
  return o;
}

TEST(SchedLoop, ConcurrentRequestsEqualSingleRuns) {
  struct Setup {
    const char* what;
    uint64_t slots, rows, count;
    size_t longest, shared;  // prompt lengths below 5 + longest; every third shares its first tokens
    bool sends_back;
  } setups[] = {
      {"roomy", 256, 64, 8, 150, 40, false},
      {"all share a prefix", 256, 16, 8, 150, 1000, false},
      {"tight: sequences are sent back", 10, 16, 8, 50, 40, true},
      {"one at a time", 64, 32, 1, 150, 40, false},
  };
  for (const auto& setup : setups) {
    FakeEngine engine(setup.slots, setup.rows, 300);
    // Where send-backs are expected, every request is queued before the loop starts so that
    // they all compete for the slots at once.
    Loop loop(engine, setup.count, !setup.sends_back);
    std::atomic<int> submitted{0};
    std::vector<std::thread> clients;
    std::mutex m;
    std::vector<std::string> failures;
    for (uint32_t c = 0; c < 12; ++c) {
      clients.emplace_back([&, c] {
        const size_t length = 5 + (c * 37) % setup.longest;
        auto prompt = prompt_of(c, length, c % 3 == 0 || setup.shared > length ? std::min(setup.shared, length - 3) : 0);
        const uint64_t max_tokens = 10 + (c * 7) % 40;
        auto handle = submit_request(*loop.handle, prompt, greedy(max_tokens));
        submitted += 1;
        Generation want = expected(prompt, max_tokens, 300);
        Generation got;
        std::optional<std::string> error;
        while (auto ev = handle->events.recv()) {
          if (auto* t = std::get_if<ReplyToken>(&*ev)) got.tokens.push_back(t->token);
          if (auto* d = std::get_if<ReplyDone>(&*ev)) got.reason = d->reason;
          if (auto* e = std::get_if<ReplyError>(&*ev)) error = e->text;
        }
        std::lock_guard<std::mutex> lock(m);
        if (error) failures.push_back("client " + std::to_string(c) + ": " + *error);
        else if (got.tokens != want.tokens || got.reason != want.reason)
          failures.push_back("client " + std::to_string(c) + ": other tokens than a single run");
      });
    }
    if (setup.sends_back) {
      while (submitted.load() < 12) std::this_thread::yield();
      loop.start();
    }
    for (auto& t : clients) t.join();
    loop.stop();
    EXPECT_TRUE(failures.empty()) << setup.what << ": " << (failures.empty() ? "" : failures[0]);
    EXPECT_LE(engine.max_rows, setup.count) << setup.what;
    EXPECT_EQ(published_stats().get(kPreemptions) > 0, setup.sends_back) << setup.what;
    EXPECT_EQ(published_stats().get(kRunning) + published_stats().get(kWaiting), 0u) << setup.what;
  }
}

TEST(SchedLoop, ReusesACachedPrefix) {
  FakeEngine engine(64, 64, 300);
  Loop loop(engine);
  auto prompt = prompt_of(1, 50, 50);
  for (int i = 0; i < 2; ++i) {
    auto got = generate_collect(*loop.handle, prompt, greedy(3), [](uint32_t) { return true; });
    ASSERT_TRUE(got) << got.error();
    EXPECT_EQ(got->tokens, expected(prompt, 3, 300).tokens);
  }
  loop.stop();
  // The second run finds the first 48 positions (three blocks) in the pool.
  EXPECT_EQ(engine.prompt_tokens_computed, 50u + 2u);
  EXPECT_EQ(published_stats().get(kPrefixHitTokens), 48u);
  EXPECT_EQ(published_stats().get(kPromptTokens), 100u);
}

TEST(SchedLoop, RefusesWhatCanNeverFit) {
  FakeEngine engine(4, 64, 300);
  Loop loop(engine);
  auto got = generate_collect(*loop.handle, prompt_of(1, 60, 0), greedy(3), [](uint32_t) { return true; });
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error(), "60 tokens, where the cache holds 4 blocks");
}

TEST(SchedLoop, TooLargeWaitsForTheRunningThenIsRefused) {
  FakeEngine engine(8, 64, 300);
  auto [tx, receiver] = make_timed_channel<EngineMsg>();
  auto& rx = receiver;  // a lambda may not capture a structured binding in every compiler
  EngineHandle handle{std::move(tx), 300};
  auto small = submit_request(handle, prompt_of(1, 20, 0), greedy(30));
  auto large = submit_request(handle, prompt_of(2, 120, 0), greedy(3));
  ASSERT_TRUE(small && large);
  std::thread loop([&] { run_serve_loop(engine, LoopHandlers{}, rx, handle, 4); });
  Outcome a = collect(*small);
  Outcome b = collect(*large);
  EXPECT_FALSE(a.error);
  EXPECT_EQ(a.tokens, expected(prompt_of(1, 20, 0), 30, 300).tokens);
  EXPECT_EQ(b.error, std::optional<std::string>("120 tokens, where the cache holds 8 blocks"));
  // The refusal came only once the small request had finished: it was computed whole.
  EXPECT_EQ(engine.prompt_tokens_computed, 20u);
  handle.sender.send(EngineMsg(std::in_place_index<4>));
  loop.join();
}

TEST(SchedLoop, LostSlotsAreRecomputedOrRefused) {
  struct Case {
    const char* what;
    bool warm_cache;  // an earlier request left blocks that can be dropped for room
    bool companion;   // another request runs beside it
    bool refused;
  } cases[] = {
      {"alone with nothing to free", false, false, true},
      {"alone, cached blocks dropped", true, false, false},
      {"beside another", false, true, false},
  };
  for (const auto& c : cases) {
    FakeEngine engine(32, 64, 300);
    Loop loop(engine);
    if (c.warm_cache) {
      auto warm = generate_collect(*loop.handle, prompt_of(9, 40, 0), greedy(2), [](uint32_t) { return true; });
      ASSERT_TRUE(warm) << warm.error();
    }
    engine.lose_first_slot = 1;
    auto prompt = prompt_of(2, 20, 0);
    auto handle = submit_request(*loop.handle, prompt, greedy(5));
    ASSERT_TRUE(handle);
    std::optional<RequestHandle> other;
    if (c.companion) other.emplace(*submit_request(*loop.handle, prompt_of(3, 30, 0), greedy(40)));
    Outcome got = collect(*handle);
    if (other) {
      EXPECT_FALSE(collect(*other).error);
    }
    if (c.refused) {
      EXPECT_EQ(got.error, std::optional<std::string>(kCannotHoldText)) << c.what;
    } else {
      EXPECT_FALSE(got.error) << c.what << ": " << *got.error;
      EXPECT_EQ(got.tokens, expected(prompt, 5, 300).tokens) << c.what;
    }
  }
}

TEST(SchedLoop, CancelWhileWaitingAndStopWhileRunning) {
  FakeEngine engine(64, 64, 300);
  auto [tx, receiver] = make_timed_channel<EngineMsg>();
  auto& rx = receiver;  // a lambda may not capture a structured binding in every compiler
  EngineHandle handle{std::move(tx), 300};
  // Queued before the loop starts: one runs alone (count 1), the other waits and is cancelled.
  auto first = submit_request(handle, prompt_of(1, 10, 0), greedy(1000));
  auto second = submit_request(handle, prompt_of(2, 10, 0), greedy(1000));
  ASSERT_TRUE(first && second);
  second->cancel->store(true);
  // The first request would run to its length before the stop arrived on a busy machine.
  engine.hold_decodes = true;
  std::thread loop([&] { run_serve_loop(engine, LoopHandlers{}, rx, handle, 1); });
  auto ev = second->events.recv();
  ASSERT_TRUE(ev);
  ASSERT_TRUE(std::holds_alternative<ReplyDone>(*ev));
  EXPECT_EQ(std::get<ReplyDone>(*ev).reason, kFinishStopped);
  ASSERT_TRUE(first->events.recv());  // running now
  handle.sender.send(EngineMsg(std::in_place_index<4>));
  engine.hold_decodes = false;
  std::optional<std::string> error;
  while (auto e = first->events.recv())
    if (auto* x = std::get_if<ReplyError>(&*e)) error = x->text;
  loop.join();
  EXPECT_EQ(error, std::optional<std::string>(kStoppingText));
}

TEST(SchedLoop, MaxSequencesIsClamped) {
  EXPECT_EQ(clamp_max_sequences(0), 1u);
  EXPECT_EQ(clamp_max_sequences(5), 5u);
  EXPECT_EQ(clamp_max_sequences(20), 8u);
}

}  // namespace
}  // namespace pelk

namespace pelk {
namespace {

// Slot operations on a scheduler record, without the loop.
struct Ops : ::testing::Test {
  FakeEngine engine{6, 64, 300};
  // Declared before the scheduler so that the receivers outlive the senders its sequences hold
  // (see Loop above).
  std::vector<Receiver<ReplyEvent>> inboxes;
  Scheduler s{engine, 8};

  Sequence& add_running(size_t length, std::vector<int32_t> slots = {}) {
    auto [tx, rx] = make_channel<ReplyEvent>();
    inboxes.push_back(std::move(rx));
    EngineRequest req{greedy(5), std::move(tx), prompt_of(static_cast<uint32_t>(inboxes.size()), length, 0), nullptr,
                      nullptr};
    s.running.push_back(make_sequence(s, std::move(req)));
    Sequence& seq = *s.running.back();
    for (int32_t slot : slots) {
      s.pool.free_stack.erase(std::find(s.pool.free_stack.begin(), s.pool.free_stack.end(), slot));
      s.pool.refs[slot] = 1;
      seq.slots.push_back(slot);
    }
    seq.position = std::min<uint64_t>(length, 16 * seq.slots.size());
    seq.prompt_pending = false;
    return seq;
  }
};

TEST_F(Ops, ReleaseCachesCompleteBlocksAndFreesTheRest) {
  Sequence& a = add_running(40, {0, 1, 2});  // blocks 0 and 1 complete, block 2 partial
  ASSERT_FALSE(release_sequence_kv(s, a));
  EXPECT_TRUE(s.pool.blocks[0].registered && s.pool.blocks[1].registered);
  EXPECT_FALSE(s.pool.blocks[2].registered);
  EXPECT_EQ(s.pool.lru.size(), 2u);
  EXPECT_EQ(s.pool.free_stack.back(), 2);
  EXPECT_EQ(pool_room(s.pool), 6u);
}

TEST_F(Ops, GrowTakesFreeThenOldestCachedThenSendsTheNewestBack) {
  Sequence& a = add_running(40, {0, 1, 2});
  ASSERT_FALSE(release_sequence_kv(s, a));  // 0 and 1 cached, 2 freed
  s.running.clear();
  Sequence& b = add_running(10);
  const uint64_t b_serial = b.serial;
  auto grown = grow_sequence_slots(s, b_serial, 16 * 5);
  ASSERT_TRUE(grown && *grown);
  // Free slots 2..5 first (2 was pushed last), then the oldest cached slot: the release went
  // from the last slot to the first, so slot 1 became unheld before slot 0.
  EXPECT_EQ(b.slots, (std::vector<int32_t>{2, 3, 4, 5, 1}));
  EXPECT_FALSE(s.pool.blocks[1].registered);
  EXPECT_TRUE(s.pool.blocks[0].registered);
  EXPECT_EQ(s.pool.lru.size(), 1u);
  Sequence& c = add_running(10);
  const uint64_t c_serial = c.serial;
  auto more = grow_sequence_slots(s, c_serial, 16 * 2);  // slot 0, then nothing left: c is newest
  ASSERT_TRUE(more);
  EXPECT_FALSE(*more);
  ASSERT_EQ(s.waiting.size(), 1u);
  EXPECT_EQ(s.waiting.front()->serial, c_serial);
  EXPECT_EQ(s.stats.preemptions, 1u);
  EXPECT_EQ(s.waiting.front()->send_back_counter->load(), 1u);
}

TEST_F(Ops, LostSlotsSendBackThenRunAloneThenRefuse) {
  Sequence& a = add_running(20, {0, 1});
  add_running(20, {2, 3});
  const uint64_t serial = a.serial;
  for (uint32_t round = 1; round <= 7; ++round) {
    auto row = std::find_if(s.running.begin(), s.running.end(), [&](auto& q) { return q->serial == serial; });
    ASSERT_NE(row, s.running.end()) << round;
    ASSERT_FALSE(send_back_lost(s, {serial}));
    if (round == 7) {
      EXPECT_TRUE(s.waiting.empty());
      break;
    }
    ASSERT_EQ(s.waiting.size(), 1u);
    Sequence& back = *s.waiting.front();
    EXPECT_EQ(back.send_backs, round);
    EXPECT_EQ(back.run_alone, round >= 2) << round;
    EXPECT_EQ(back.waits_for.empty(), round >= 2) << round;
    // Admitted again with two fresh slots.
    s.running.push_back(std::move(s.waiting.front()));
    s.waiting.pop_front();
    for (int i = 0; i < 2; ++i) s.running.back()->slots.push_back(take_slot(s.pool));
  }
  flush_replies(s);
  std::optional<std::string> error;
  while (auto ev = inboxes[0].recv())
    if (auto* e = std::get_if<ReplyError>(&*ev)) error = e->text;
  EXPECT_EQ(error, std::optional<std::string>(kCannotHoldText));
}

TEST_F(Ops, OverflowSendsEveryoneBackAndEmptiesTheCache) {
  Sequence& a = add_running(40, {0, 1, 2});
  ASSERT_FALSE(release_sequence_kv(s, a));
  s.running.clear();
  add_running(20, {3, 4});
  add_running(20, {5});
  KvEvents ev;
  ev.overflow = true;
  engine.queue_events(ev);
  auto serials = take_kv_events(s);
  ASSERT_TRUE(serials);
  EXPECT_EQ(serials->size(), 2u);
  EXPECT_TRUE(s.pool.lru.empty());
  EXPECT_TRUE(s.pool.block_map.empty());
  ASSERT_FALSE(send_back_lost(s, *serials));
  EXPECT_TRUE(s.running.empty());
  EXPECT_EQ(s.waiting.size(), 2u);
}

}  // namespace
}  // namespace pelk
