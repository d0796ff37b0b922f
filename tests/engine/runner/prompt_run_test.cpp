// The HTTP mode's runs over the scripted engine: the reply events, the monitor's statistics and
// history, reuse of the held tokens, the sampler slot, failures and the loop's cancelled requests.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <string>
#include <vector>

#include "runner/prompt_run.h"
#include "scripted_engine.h"

namespace pelk {
namespace {

// An empty done or error means that no such event came, which lets a test prove a request went
// unanswered.
struct Events {
  std::vector<uint32_t> tokens;
  std::optional<uint8_t> done;
  std::optional<std::string> error;
};

Events drain(Receiver<ReplyEvent>& rx) {
  Events out;
  // The loop does not wait: it stops at the first moment the channel has nothing. It is therefore
  // called after the run has returned, when its events are already queued.
  while (auto ev = rx.try_recv()) {
    if (auto* t = std::get_if<ReplyToken>(&*ev)) out.tokens.push_back(t->token);
    if (auto* d = std::get_if<ReplyDone>(&*ev)) out.done = d->reason;
    if (auto* e = std::get_if<ReplyError>(&*ev)) out.error = e->text;
  }
  return out;
}

MonitorState monitor() {
  // Returns a copy, so that a test compares one fixed state outside the callback.
  return with_monitor([](MonitorState& s) { return s; });
}

// Zero temperature with the other settings at their defaults takes the path without a sampler. The
// budget of 8 is the second number in the recorded generate calls.
SamplingParams greedy(uint64_t max_tokens = 8) {
  SamplingParams p;
  p.sampling.temperature = 0;
  p.max_tokens = max_tokens;
  return p;
}

class PromptRun : public ::testing::Test {
 protected:
  void SetUp() override {
    // The monitor is shared by the tests of this process; without the reset, entries of an earlier
    // test would spoil the counts of requests.
    with_monitor([](MonitorState& s) {
      s = MonitorState{};
      return 0;
    });
    auto e = std::make_unique<ScriptedEngine>();
    e->mtp_head = true;
    e->limit = 64;
    e->eos = {2};
    // The plain pointer is taken before ownership moves to the runner. It stays valid as long as
    // the runner keeps this engine, and gives the tests access to the script and the recorded
    // calls.
    engine = e.get();
    runner.engine = std::move(e);
    runner.eos_ids = {2};
  }

  // One request through the run, its events and result.
  std::pair<Events, Result<uint8_t, std::string>> run(std::vector<uint32_t> prompt, SamplingParams params = greedy()) {
    // The sender moves into the request, and the events wait in the channel until the run is over.
    // The reply is closed before draining, since no further event can follow.
    auto [tx, rx] = make_channel<ReplyEvent>();
    EngineRequest request{params, std::move(tx), std::move(prompt), std::make_shared<std::atomic<bool>>(false), {}};
    auto result = run_qx_prompt(runner, request);
    request.reply.close();
    return {drain(rx), std::move(result)};
  }

  // Both slots have to be empty after a run, failed or not, since anything left there would belong
  // to a request that has ended.
  void expect_slots_empty() {
    EXPECT_FALSE(*engine->token_slot().take());
    EXPECT_FALSE(engine->sampler_slot().take()->has_value());
  }

  std::string last_generate() const {
    // Searched from the end, because a test may run several requests and calls of other kinds may
    // follow the newest generate.
    for (auto it = engine->calls.rbegin(); it != engine->calls.rend(); ++it)
      if (it->rfind("generate", 0) == 0) return *it;
    return "";
  }

  QxRunner runner;
  ScriptedEngine* engine = nullptr;
};

TEST(QxRunRules, ReusedCount) {
  // The held tokens count when they are a strict prefix of the prompt and the caches hold exactly
  // that many. Strict, so that at least one prompt token is left to run: two held of three gives
  // 2, three of three gives 0.
  struct Case {
    std::vector<uint32_t> held, prompt;
    uint64_t cached, want;
  } cases[] = {
      {{1, 2}, {1, 2, 3}, 2, 2},     // a prefix the caches hold
      {{}, {1, 2, 3}, 0, 0},         // nothing held
      {{1, 2, 3}, {1, 2, 3}, 3, 0},  // not shorter than the prompt
      {{1, 2}, {1, 2, 3}, 3, 0},     // the caches hold something else
      {{1, 4}, {1, 2, 3}, 2, 0},     // another beginning
  };
  for (const Case& c : cases) EXPECT_EQ(qx_reused_count(c.held, c.prompt, c.cached), c.want);
}

TEST(QxRunRules, TokenBudget) {
  // The budget is the smaller of the request's maximum and the context less the prompt and 2 more,
  // but at least 1: 64 - 10 - 2 = 52. A prompt of 70 would make an unsigned difference wrap, so
  // that case must be caught.
  EXPECT_EQ(qx_token_budget(64, 10, 8), 8u);
  EXPECT_EQ(qx_token_budget(64, 10, 100), 52u);
  EXPECT_EQ(qx_token_budget(64, 62, 100), 1u);  // C - 2 tokens: one token
  EXPECT_EQ(qx_token_budget(64, 70, 100), 1u);  // past the context: still one
  EXPECT_EQ(qx_token_budget(64, 10, 0), 1u);
}

TEST(QxRunRules, StopListAndFinishCode) {
  SamplingParams p;
  p.stop_token_ids = {7, 8};
  const std::vector<uint32_t> eos = {2, 3};
  // The request's own stop ids come first, then the model's end ids. Ignoring the end removes the
  // latter and leaves 7 and 8 in force.
  EXPECT_EQ(qx_stop_list(p, eos), (std::vector<uint32_t>{7, 8, 2, 3}));
  p.ignore_eos = true;
  EXPECT_EQ(qx_stop_list(p, eos), (std::vector<uint32_t>{7, 8}));

  const std::vector<uint32_t> stop = {2};
  // A stopped run gives 2 even if its last token is an end id. Otherwise the last token decides: 0
  // for a stop id, 1 for anything else or for no tokens. A stop id earlier in the list does not
  // count.
  EXPECT_EQ(qx_finish_code(true, std::vector<uint32_t>{5, 2}, stop), 2);
  EXPECT_EQ(qx_finish_code(false, {}, stop), 1);
  EXPECT_EQ(qx_finish_code(false, std::vector<uint32_t>{5, 2}, stop), 0);
  EXPECT_EQ(qx_finish_code(false, std::vector<uint32_t>{2, 5}, stop), 1);
}

TEST(QxRunRules, GreedyOnlyWithEveryNeutralSetting) {
  SamplingParams neutral;
  neutral.sampling.temperature = 0;
  EXPECT_TRUE(qx_greedy_request(neutral));
  EXPECT_FALSE(qx_request_sampler(neutral, {}, {}).has_value());
  // Each entry changes one setting, and each alone must end the greedy path. The two functions
  // have to agree: a request is either greedy or has a sampler.
  std::vector<std::function<void(SamplingPart&)>> changes = {
      [](SamplingPart& s) { s.temperature = 0.5f; },
      [](SamplingPart& s) { s.repetition_penalty = 1.1f; },
      [](SamplingPart& s) { s.presence_penalty = 0.5f; },
      [](SamplingPart& s) { s.frequency_penalty = 0.5f; },
      [](SamplingPart& s) { s.logit_bias = {{3, 1.0f}}; },
      [](SamplingPart& s) { s.allowed_token_ids = {3}; },
      [](SamplingPart& s) { s.min_tokens = 2; },
  };
  for (auto& change : changes) {
    SamplingParams p = neutral;
    change(p.sampling);
    EXPECT_FALSE(qx_greedy_request(p));
    EXPECT_TRUE(qx_request_sampler(p, {}, {}).has_value());
  }
}

TEST(QxRunRules, MinTokensHoldsBackEndsThenStops) {
  SamplingParams p;
  p.sampling.min_tokens = 3;
  p.stop_token_ids = {9};
  const std::vector<uint32_t> eos = {2, 4}, prompt = {5, 5, 6};
  auto s = qx_request_sampler(p, prompt, eos);
  ASSERT_TRUE(s.has_value());
  // The ids held back come from both sources, the model's 2 and 4 and the request's 9. When the
  // end is ignored, 2 and 4 are ordinary tokens and are no longer held back.
  EXPECT_EQ(s->state.held_back, (std::vector<uint32_t>{2, 4, 9}));
  EXPECT_EQ(s->settings.min_tokens, 3u);
  p.ignore_eos = true;
  EXPECT_EQ(qx_request_sampler(p, prompt, eos)->state.held_back, (std::vector<uint32_t>{9}));
}

TEST(QxRunRules, ErrorEntryCutAtTwoHundredCharacters) {
  std::string text;
  // This makes 300 characters in 450 bytes. The cut counts characters, so 200 of them are 100
  // pairs and no two-byte letter is split. Escaping comes after the cut: the added backslashes do
  // not count towards the 200.
  for (int i = 0; i < 150; ++i) text += "\xc3\xa9\"";  // two characters each, three bytes
  std::string entry = qx_error_entry(1700000000.4, 12, text);
  std::string cut;
  for (int i = 0; i < 100; ++i) cut += "\xc3\xa9\\\"";
  EXPECT_EQ(entry, "{\"t\":1700000000,\"status\":\"error\",\"prompt\":12,\"error\":\"" + cut + "\"}");
}

TEST(QxRunRules, FiguresTexts) {
  QxRunFigures f;
  f.prompt = 10;
  f.reused = 4;
  f.made = 5;
  f.total_ms = 1234.4;
  f.prompt_ms = 234;
  f.passes = 2;
  f.guesses = 12;
  f.right = 3;
  f.lookups = 8;
  f.hits = 2;
  // The first token belongs to the prompt time, so four remain: (1234.4 - 234) / 4 = 250.1 ms
  // each, and 4 / 2 passes = 2.00. The cache figure is 2 hits of 8 lookups.
  EXPECT_EQ(qx_run_log_text(f),
            "10 prompt tokens (4 reused), 5 made in 1234 ms (the prompt 234 ms, then 250.1 ms a token): 3 of 12 "
            "guesses right, 2.00 tokens a pass; the cache: 25.0% in places");
  EXPECT_EQ(qx_stats_json(f),
            "{\"prompt_tokens\":10,\"made\":5,\"prompt_ms\":234,\"ms_a_token\":250.10,\"guesses_right\":3,"
            "\"guesses\":12,\"tokens_a_pass\":2.00,\"cache_hits\":25.0}");
  // The time is rounded, so .6 goes up to the next second. Here guesses is a percentage, 3 of 12 =
  // 25, while in the statistics above it is the count. The rate leaves out the prompt: 4 tokens in
  // about one second.
  EXPECT_EQ(qx_done_entry(1700000000.6, f),
            "{\"t\":1700000001,\"status\":\"done\",\"prompt\":10,\"reused\":4,\"output\":5,\"tok_s\":4.0,"
            "\"prompt_s\":0.23,\"seconds\":1.23,\"guesses\":25}");
}

TEST_F(PromptRun, NoMtpHeadChangesNothing) {
  engine->mtp_head = false;
  auto [events, result] = run({1, 2, 3});
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(), "the pack has no MTP head");
  // The refusal comes before any engine call or change of the monitor, so the status is still the
  // one of a fresh state.
  EXPECT_TRUE(engine->calls.empty());
  EXPECT_EQ(monitor().status, "loading");
  EXPECT_TRUE(events.tokens.empty());
}

TEST_F(PromptRun, StreamsUntilTheEndIdAndFilesTheRun) {
  engine->tokens = {5, 6, 2};
  auto [events, result] = run({10, 11, 12});
  ASSERT_TRUE(result) << result.error();
  EXPECT_EQ(*result, 0);                                    // ended on an end id
  EXPECT_EQ(events.tokens, (std::vector<uint32_t>{5, 6}));  // the end id is not sent
  // The numbers shown include the prompt length 3, the budget 8 and the reused count 0.
  EXPECT_EQ(last_generate(), "generate 3 8 6 reuse 0");
  expect_slots_empty();
  MonitorState s = monitor();
  EXPECT_EQ(s.status, "idle");
  EXPECT_EQ(s.prompt_tokens, 3u);
  EXPECT_EQ(s.live_rate, 0);
  ASSERT_EQ(s.requests.size(), 1u);
  EXPECT_NE(s.requests[0].find(",\"status\":\"done\",\"prompt\":3,\"reused\":0,\"output\":3,\"tok_s\":"),
            std::string::npos)
      << s.requests[0];
  EXPECT_EQ(s.stats.rfind("{\"prompt_tokens\":3,\"made\":3,\"prompt_ms\":", 0), 0u) << s.stats;
  // The last token made, here the end id 2, is not among the held ones.
  EXPECT_EQ(runner.held_tokens, (std::vector<uint32_t>{10, 11, 12, 5, 6}));
}

TEST_F(PromptRun, ReusesTheHeldTokensOfTheLastReply) {
  engine->tokens = {5, 6, 7};
  auto first = run({10, 11, 12}, greedy(3));
  ASSERT_TRUE(first.second);
  EXPECT_EQ(*first.second, 1);  // the budget ran out
  auto second = run({10, 11, 12, 5, 6, 7, 20}, greedy(3));
  ASSERT_TRUE(second.second);
  // After the first reply 10, 11, 12, 5 and 6 are held, without the final 7. These five begin the
  // new prompt of seven, so 7 and 20 are left to run.
  EXPECT_EQ(last_generate(), "generate 7 3 6 reuse 5");
  // By now the seven prompt tokens and two of the reply are held, nine in all, which is longer
  // than the same prompt.
  auto same = run({10, 11, 12, 5, 6, 7, 20}, greedy(3));
  ASSERT_TRUE(same.second);
  EXPECT_EQ(last_generate(), "generate 7 3 6 reuse 0");  // not shorter than the prompt
}

TEST_F(PromptRun, IgnoringTheEndRunsToTheBudget) {
  engine->tokens = {5, 2, 6};
  SamplingParams p = greedy(3);
  p.ignore_eos = true;
  auto [events, result] = run({1}, p);
  ASSERT_TRUE(result);
  EXPECT_EQ(*result, 1);
  // With the end ignored, id 2 is sent like any other token, and the full budget gives finish code
  // 1.
  EXPECT_EQ(events.tokens, (std::vector<uint32_t>{5, 2, 6}));
}

TEST_F(PromptRun, AVanishedClientStopsTheRun) {
  engine->tokens = {5, 6, 7, 8};
  auto [tx, rx] = make_channel<ReplyEvent>();
  EngineRequest request{greedy(), std::move(tx), {1, 2}, std::make_shared<std::atomic<bool>>(false), {}};
  { auto gone = std::move(rx); }
  // The receiver was destroyed in the block above, so sending fails. That counts as a stopped run
  // with code 2 and not as an error.
  auto result = run_qx_prompt(runner, request);
  ASSERT_TRUE(result);
  EXPECT_EQ(*result, 2);
}

TEST_F(PromptRun, ACancelSeenAfterASendStopsTheRun) {
  engine->tokens = {5, 6, 7, 8};
  auto [tx, rx] = make_channel<ReplyEvent>();
  // The flag is set before the run starts, yet one token gets out, because the flag is looked at
  // after a send. The run is still filed in the history.
  EngineRequest request{greedy(), std::move(tx), {1, 2}, std::make_shared<std::atomic<bool>>(true), {}};
  auto result = run_qx_prompt(runner, request);
  request.reply.close();
  ASSERT_TRUE(result);
  EXPECT_EQ(*result, 2);
  EXPECT_EQ(drain(rx).tokens, std::vector<uint32_t>{5});  // sent, then the cancel was seen
  EXPECT_EQ(monitor().requests.size(), 1u);
}

TEST_F(PromptRun, AFailedRunIsFiledAndTheHeldTokensDropped) {
  engine->tokens = {5, 6, 7};
  // A good run comes first so that there are held tokens to lose.
  ASSERT_TRUE(run({1, 2, 3}).second);
  ASSERT_FALSE(runner.held_tokens.empty());
  engine->failures["generate"] = std::string(300, 'x');
  auto [events, result] = run({1, 2, 3, 5, 6, 7, 9});
  ASSERT_FALSE(result);
  expect_slots_empty();
  // Reporting clears the list passed to it, so the next request cannot reuse tokens after a failed
  // run. It returns the full 300 characters, while the history entry keeps 200.
  std::string text = report_qx_failure(runner.held_tokens, 7, result.error());
  EXPECT_EQ(text, std::string(300, 'x'));
  EXPECT_TRUE(runner.held_tokens.empty());
  MonitorState s = monitor();
  EXPECT_EQ(s.status, "idle");
  ASSERT_EQ(s.requests.size(), 2u);
  EXPECT_NE(s.requests[0].find(",\"status\":\"error\",\"prompt\":7,\"error\":\"" + std::string(200, 'x') + "\"}"),
            std::string::npos);
}

TEST_F(PromptRun, TheHistoryKeepsTheThirtyNewest) {
  engine->tokens = {5};
  // The prompt length n marks each entry. Of 31 runs the oldest, with length 1, must fall out, so
  // the newest at the front has 31 and the last has 2.
  for (uint32_t n = 1; n <= 31; ++n) {
    std::vector<uint32_t> prompt(n, 3);
    prompt[0] = 10 + n;  // never a continuation of the last one
    ASSERT_TRUE(run(prompt, greedy(1)).second);
  }
  MonitorState s = monitor();
  ASSERT_EQ(s.requests.size(), 30u);
  EXPECT_NE(s.requests.front().find("\"prompt\":31,"), std::string::npos);
  EXPECT_NE(s.requests.back().find("\"prompt\":2,"), std::string::npos);
}

TEST_F(PromptRun, TheLoopAnswersEveryRequestOnce) {
  engine->tokens = {5, 2};
  auto [tx, rx] = make_channel<EngineMsg>();
  auto [r1, e1] = make_channel<ReplyEvent>();
  auto [r2, e2] = make_channel<ReplyEvent>();
  auto [r3, e3] = make_channel<ReplyEvent>();
  auto cancelled = std::make_shared<std::atomic<bool>>(true);
  // The messages are queued before the loop starts, so it can run on this thread and return at the
  // stop message. The order matters: one request already cancelled, one normal, the stop, and one
  // behind it.
  tx.send(EngineRequest{greedy(), std::move(r1), {1, 2}, cancelled, {}});
  tx.send(EngineRequest{greedy(), std::move(r2), {1, 2}, std::make_shared<std::atomic<bool>>(false), {}});
  tx.send(StopMsg{});
  tx.send(EngineRequest{greedy(), std::move(r3), {1, 2}, std::make_shared<std::atomic<bool>>(false), {}});
  serve_qx_requests(runner, rx);
  Events first = drain(e1), second = drain(e2), third = drain(e3);
  // A cancelled request still gets its done event, so its client is not left waiting.
  EXPECT_EQ(first.done, std::optional<uint8_t>(2));
  EXPECT_TRUE(first.tokens.empty());
  EXPECT_EQ(second.done, std::optional<uint8_t>(0));
  EXPECT_EQ(second.tokens, std::vector<uint32_t>{5});
  EXPECT_FALSE(third.done || third.error);  // after the stop message
  EXPECT_EQ(std::count_if(engine->calls.begin(), engine->calls.end(),
                          [](const std::string& c) { return c.rfind("generate", 0) == 0; }),
            1);  // the cancelled one never ran
  EXPECT_EQ(monitor().requests.size(), 1u);  // the cancelled one left no entry

  engine->mtp_head = false;
  auto [tx2, rx2] = make_channel<EngineMsg>();
  auto [r4, e4] = make_channel<ReplyEvent>();
  tx2.send(EngineRequest{greedy(), std::move(r4), {1, 2, 3}, std::make_shared<std::atomic<bool>>(false), {}});
  // The second loop ends because the channel is closed, without a stop message; the request
  // already queued is still served.
  tx2.close();
  serve_qx_requests(runner, rx2);
  Events fourth = drain(e4);
  // The failure reaches the client as an error event and the monitor as a history entry, and the
  // loop returns to idle.
  EXPECT_EQ(fourth.error, std::optional<std::string>("the pack has no MTP head"));
  MonitorState s = monitor();
  EXPECT_EQ(s.status, "idle");
  EXPECT_NE(s.requests.front().find("\"status\":\"error\",\"prompt\":3,\"error\":\"the pack has no MTP head\""),
            std::string::npos);
}

}  // namespace
}  // namespace pelk
