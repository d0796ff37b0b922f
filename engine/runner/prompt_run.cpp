/*
 * Runs prompts on the engine one at a time and reports each to the client, the log and the
 * monitor. relay_qx_messages passes on what the job handlers do not take, and serve_qx_requests
 * runs each request through run_qx_prompt and sends its closing reply. During a run the engine
 * hands tokens to a sink in its token slot, which holds the request's reply channel. The held
 * tokens in the runner carry over between requests: they must describe exactly what the engine has
 * cached, so they are cleared before each generation and refilled only when the lengths agree.
 */
#include "runner/prompt_run.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <variant>

#include "base/log_line.h"
#include "base/utf8.h"
#include "models/dense/model.h"
#include "server/server.h"
#include "server/sinks.h"

namespace pelk {

// The token sink of a run: the server's reply sink, which also counts for the live status.
using QxTokenSink = ReplySink;

namespace {

constexpr uint64_t kDraftsAPass = 6;
// Limits only the monitor's entry; the log line and the client's reply carry the whole error.
constexpr size_t kErrorChars = 200;

std::string fixed(double v, int decimals) {
  char buf[64];
  std::snprintf(buf, sizeof buf, "%.*f", decimals, v);
  return buf;
}

// The token-sink slot's receiver: the run's reply sink behind the engine's listener.
class SinkListener : public QxTokenListener {
 public:
  explicit SinkListener(QxTokenSink sink) : sink_(std::move(sink)) {}
  void push(const uint32_t* ids, uint64_t count) override { sink_.push(std::span<const uint32_t>(ids, count)); }

 private:
  QxTokenSink sink_;
};

// (lookups, hits) of the store so far; a store that cannot finish its copies counts as 0.
std::pair<uint64_t, uint64_t> cache_counters(const SharedStore& store) {
  // Zeros here make the hit rate read 0.0%, so missing statistics never fail a request.
  if (!store) return {0, 0};
  auto stats = expert_cache_stats(*store);
  if (!stats) return {0, 0};
  return {stats->experts_read, stats->found_in_places};
}

void empty_slots(QxFace& engine) {
  engine.token_slot().take()->reset();
  engine.sampler_slot().take()->reset();
}

}  // namespace

uint64_t qx_reused_count(std::span<const uint32_t> held, std::span<const uint32_t> prompt, uint64_t cached) {
  // Reuse is all or nothing, and the prompt must be strictly longer so that at least one token is
  // left to read. With 100 held and 100 cached, a 120-token prompt starting with those 100 reuses
  // 100; one differing token, a cached length of 99 or a prompt of just 100 tokens gives 0.
  if (held.empty() || held.size() >= prompt.size() || held.size() != cached) return 0;
  return std::equal(held.begin(), held.end(), prompt.begin()) ? held.size() : 0;
}

uint64_t qx_token_budget(uint64_t context, uint64_t prompt, uint64_t max_tokens) {
  // Comparing before subtracting keeps the unsigned difference from wrapping. Context 4096 with a
  // 4000-token prompt leaves 94; a 4095-token prompt leaves 0, which the next line raises to 1.
  const uint64_t room = context >= prompt + 2 ? context - prompt - 2 : 0;
  return std::max<uint64_t>(1, std::min(room, max_tokens));
}

std::vector<uint32_t> qx_stop_list(const SamplingParams& params, std::span<const uint32_t> eos_ids) {
  std::vector<uint32_t> stop = params.stop_token_ids;
  // ignore_eos drops only the model's end tokens; the request's own stop ids still apply.
  if (!params.ignore_eos) stop.insert(stop.end(), eos_ids.begin(), eos_ids.end());
  return stop;
}

bool qx_greedy_request(const SamplingParams& params) {
  const SamplingPart& s = params.sampling;
  // Greedy needs every setting that could alter the choice to be neutral: 1 for the repetition
  // penalty, 0 or empty for the others. Temperature 0 with a logit bias still gets a sampler.
  return s.temperature <= 0 && s.repetition_penalty == 1.0f && s.presence_penalty == 0 && s.frequency_penalty == 0 &&
         s.logit_bias.empty() && s.allowed_token_ids.empty() && s.min_tokens == 0;
}

std::optional<QxSampling> qx_request_sampler(const SamplingParams& params, std::span<const uint32_t> prompt,
                                             std::span<const uint32_t> eos_ids) {
  if (qx_greedy_request(params)) return std::nullopt;
  return QxSampling{params.sampling, request_sampler_state(params, prompt, eos_ids)};
}

uint8_t qx_finish_code(bool stopped, std::span<const uint32_t> made, std::span<const uint32_t> stop_ids) {
  // A stopped run is reported as such even when its last token is a stop token.
  if (stopped) return kFinishStopped;
  // Must precede the next line, since back() on an empty span is undefined.
  if (made.empty()) return kFinishLength;
  return std::find(stop_ids.begin(), stop_ids.end(), made.back()) != stop_ids.end() ? kFinishStop : kFinishLength;
}

namespace {

double ms_a_token(const QxRunFigures& f) {
  // The first token counts as part of the prompt's time: 1050 ms in total, 50 for the prompt and
  // 11 made give 1000 / 10 = 100 ms. With 0 or 1 made the divisor stays 1.
  return (f.total_ms - f.prompt_ms) / static_cast<double>(std::max<uint64_t>(f.made ? f.made - 1 : 0, 1));
}
double tokens_a_pass(const QxRunFigures& f) {
  // Leaves out the first token as well: 11 made in 4 passes is 2.5.
  return static_cast<double>(f.made ? f.made - 1 : 0) / static_cast<double>(std::max<uint64_t>(f.passes, 1));
}
double cache_hits(const QxRunFigures& f) {
  return static_cast<double>(f.hits) * 100.0 / static_cast<double>(std::max<uint64_t>(f.lookups, 1));
}

}  // namespace

std::string qx_run_log_text(const QxRunFigures& f) {
  return std::to_string(f.prompt) + " prompt tokens (" + std::to_string(f.reused) + " reused), " +
         std::to_string(f.made) + " made in " + fixed(f.total_ms, 0) + " ms (the prompt " +
         std::to_string(f.prompt_ms) + " ms, then " + fixed(ms_a_token(f), 1) + " ms a token): " +
         std::to_string(f.right) + " of " + std::to_string(f.guesses) + " guesses right, " +
         fixed(tokens_a_pass(f), 2) + " tokens a pass; the cache: " + fixed(cache_hits(f), 1) + "% in places";
}

std::string qx_stats_json(const QxRunFigures& f) {
  return "{\"prompt_tokens\":" + std::to_string(f.prompt) + ",\"made\":" + std::to_string(f.made) +
         ",\"prompt_ms\":" + std::to_string(f.prompt_ms) + ",\"ms_a_token\":" + fixed(ms_a_token(f), 2) +
         ",\"guesses_right\":" + std::to_string(f.right) + ",\"guesses\":" + std::to_string(f.guesses) +
         ",\"tokens_a_pass\":" + fixed(tokens_a_pass(f), 2) + ",\"cache_hits\":" + fixed(cache_hits(f), 1) + "}";
}

std::string qx_done_entry(double now, const QxRunFigures& f) {
  // The floor of 0.001 ms avoids a division by zero and caps the rate at 1000000 tokens a second;
  // 100 ms a token gives 10.0.
  const double rate = 1000.0 / std::max(ms_a_token(f), 0.001);
  // Whole percent, rounded down: 2 right of 3 is 66. The entry's "guesses" field holds this
  // percentage, whereas in qx_stats_json the same key holds a count.
  const uint64_t right_percent = f.right * 100 / std::max<uint64_t>(f.guesses, 1);
  return "{\"t\":" + fixed(now, 0) + ",\"status\":\"done\",\"prompt\":" + std::to_string(f.prompt) +
         ",\"reused\":" + std::to_string(f.reused) + ",\"output\":" + std::to_string(f.made) +
         ",\"tok_s\":" + fixed(rate, 1) + ",\"prompt_s\":" + fixed(f.prompt_ms / 1000.0, 2) +
         ",\"seconds\":" + fixed(f.total_ms / 1000.0, 2) + ",\"guesses\":" + std::to_string(right_percent) + "}";
}

std::string qx_error_entry(double now, uint64_t prompt_tokens, std::string_view error) {
  // Cut first and quoted afterwards, so the cut cannot split an escape or lose the closing quote.
  return "{\"t\":" + fixed(now, 0) + ",\"status\":\"error\",\"prompt\":" + std::to_string(prompt_tokens) +
         ",\"error\":" + json_quote(take_chars(error, kErrorChars)) + "}";
}

void record_qx_request(MonitorState& state, std::string entry) {
  // The newest entry goes in front, so the trimming below drops the oldest. Success and failure
  // both pass through here, which returns the status to idle.
  state.requests.push_front(std::move(entry));
  while (state.requests.size() > kMonitorRequests) state.requests.pop_back();
  state.status = "idle";
  state.status_time = monitor_now();
  state.live_rate = 0;
}

std::string report_qx_failure(std::vector<uint32_t>& held_tokens, uint64_t prompt_tokens, std::string error) {
  // With nothing held, the next request reuses nothing and reads its prompt from the start.
  held_tokens.clear();
  with_monitor([&](MonitorState& s) {
    record_qx_request(s, qx_error_entry(monitor_now(), prompt_tokens, error));
    return 0;
  });
  log_line("a request failed: " + error);
  return error;
}

Result<uint8_t, std::string> run_qx_prompt(QxRunner& runner, const EngineRequest& request) {
  QxFace& engine = *runner.engine;
  if (!engine.has_mtp_head()) return err(std::string("the pack has no MTP head"));
  const std::span<const uint32_t> prompt = request.prompt;
  const uint64_t L = prompt.size();
  // Has to be worked out before the clear on the next line, which then covers every failure below:
  // nothing is claimed as cached until the run has succeeded.
  const uint64_t reused = qx_reused_count(runner.held_tokens, prompt, engine.cached_length());
  runner.held_tokens.clear();
  const uint64_t budget = qx_token_budget(engine.context_limit(), L, request.params.max_tokens);
  const std::vector<uint32_t> stop = qx_stop_list(request.params, runner.eos_ids);

  {
    auto sampler = engine.sampler_slot().take();
    *sampler = qx_request_sampler(request.params, prompt, runner.eos_ids);
  }
  with_monitor([&](MonitorState& s) {
    s.status = "reading";
    s.status_time = monitor_now();
    s.prompt_tokens = L;
    s.reused_tokens = reused;
    s.made = 0;
    s.live_rate = 0;
    return 0;
  });
  auto stopped = engine.stopped_flag();
  // Reset before the sink receives the flag, because qx_finish_code reads it at the end and a
  // value left from an earlier run would report this one as stopped.
  stopped->store(false);
  {
    auto sink = engine.token_slot().take();
    *sink = std::make_shared<SinkListener>(QxTokenSink{request.reply, stop, stopped, request.cancel});
  }

  const auto start = std::chrono::steady_clock::now();
  // The store's counters run on across requests, so this request's share is the difference between
  // two readings.
  const auto [lookups0, hits0] = cache_counters(runner.store);
  engine.set_reuse_count(reused);
  auto outcome = engine.qx_generate(prompt, budget, kDraftsAPass, stop);
  empty_slots(engine);  // whatever the result: the sink's reply sender goes with it
  if (!outcome) return err(std::move(outcome.error()));

  std::vector<uint32_t> made;
  made.reserve(outcome->records.size());
  for (const TokenRecord& r : outcome->records) made.push_back(r.token);
  QxRunFigures f;
  f.total_ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
  f.prompt = L;
  f.reused = reused;
  f.made = made.size();
  // The last token made is not in the cache yet: a 100-token prompt with 11 made should leave 110
  // cached, and the prompt plus the first 10 are held. On another length nothing is held.
  if (f.made > 0 && engine.cached_length() == L + f.made - 1) {
    runner.held_tokens.assign(prompt.begin(), prompt.end());
    runner.held_tokens.insert(runner.held_tokens.end(), made.begin(), made.end() - 1);
  }
  const auto [lookups1, hits1] = cache_counters(runner.store);
  // A second reading that failed comes back as 0; the comparison turns that into 0 instead of a
  // wrapped difference.
  f.lookups = lookups1 >= lookups0 ? lookups1 - lookups0 : 0;
  f.hits = hits1 >= hits0 ? hits1 - hits0 : 0;
  f.prompt_ms = outcome->prompt_ms;
  f.passes = outcome->rounds;
  f.guesses = outcome->drafted;
  f.right = outcome->accepted;
  log_line(qx_run_log_text(f));
  with_monitor([&](MonitorState& s) {
    s.stats = qx_stats_json(f);
    record_qx_request(s, qx_done_entry(monitor_now(), f));
    return 0;
  });
  return qx_finish_code(stopped->load(), made, stop);
}

void serve_qx_requests(QxRunner& runner, Receiver<EngineMsg>& receiver) {
  while (auto msg = receiver.recv()) {
    if (std::holds_alternative<StopMsg>(*msg)) break;
    auto* request = std::get_if<EngineRequest>(&*msg);
    if (!request) continue;
    // A request cancelled while it waited gets its closing reply without touching the engine, so
    // the held tokens stay usable for the next one.
    if (request->cancel && request->cancel->load()) {
      request->reply.send(ReplyDone{kFinishStopped});
      continue;
    }
    // Either branch sends one closing message, so the client is not left waiting after a failure.
    auto code = run_qx_prompt(runner, *request);
    if (code)
      request->reply.send(ReplyDone{*code});
    else
      request->reply.send(
          ReplyError{report_qx_failure(runner.held_tokens, request->prompt.size(), std::move(code.error()))});
  }
}

void relay_qx_messages(Receiver<EngineMsg> from_server, Sender<EngineMsg> to_loop, JobHandlers handlers,
                       std::shared_ptr<const ServedModel> model, EngineHandle engine) {
  while (auto msg = from_server.recv()) {
    // A message the handlers took is not forwarded; the rest go to the engine loop, and the relay
    // ends when that loop no longer accepts them or the server's side closes.
    if (dispatch_job(*msg, handlers, model, engine)) continue;
    if (!to_loop.send(std::move(*msg))) return;
  }
}

}  // namespace pelk
