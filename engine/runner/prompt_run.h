// The HTTP mode of the offloaded-pack runner: one API request at a time on the qwen4x engine with
// multi-token drafts, its tokens streamed to the request's reply channel, and the monitor's
// status, statistics and request history kept current for /v1/pelk/status.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "base/result.h"
#include "base/channel.h"
#include "core/requests.h"
#include "offload/store.h"
#include "runner/qx_face.h"
#include "server/monitor.h"

namespace pelk {

// What the HTTP mode serves with; the caller keeps the expert side apart and drops it after this.
// Members go in reverse order: the face, then the engine (its GPU memory, pinned memory, graphs
// and handles), then the lists, then this hold on the expert store.
struct QxRunner {
  SharedStore store;  // none for an engine without an expert store
  std::vector<uint32_t> eos_ids;
  std::vector<uint32_t> held_tokens;  // the previous prompt and its output less the last token
  std::unique_ptr<Qwen4xEngine> owned;  // the engine behind the face; none for a test's engine
  std::unique_ptr<QxFace> engine;
};

// The rules of one run, apart from the engine.
// The prompt tokens the caches still hold: all of held when the prompt begins with it, it is
// shorter than the prompt and the caches hold exactly it; else 0.
uint64_t qx_reused_count(std::span<const uint32_t> held, std::span<const uint32_t> prompt, uint64_t cached);
// max(1, min(context - prompt - 2, max_tokens)), the first counting as 0 when it would be negative.
uint64_t qx_token_budget(uint64_t context, uint64_t prompt, uint64_t max_tokens);
// The request's stop ids, then the end ids unless it ignores them.
std::vector<uint32_t> qx_stop_list(const SamplingParams& params, std::span<const uint32_t> eos_ids);
// Whether the request is served by greedy choice (no sampler state at all).
bool qx_greedy_request(const SamplingParams& params);
// The sampler slot's content for a request: none for greedy choice; else its state over the
// prompt, which until min_tokens holds back the end ids (unless ignored) and then the stop ids.
std::optional<QxSampling> qx_request_sampler(const SamplingParams& params, std::span<const uint32_t> prompt,
                                             std::span<const uint32_t> eos_ids);
// 2 when stopped; 1 when nothing was made; 0 when the last token is a stop id; else 1.
uint8_t qx_finish_code(bool stopped, std::span<const uint32_t> made, std::span<const uint32_t> stop_ids);

// The figures of a finished run.
struct QxRunFigures {
  uint64_t prompt = 0, reused = 0, made = 0;
  double total_ms = 0;
  uint32_t prompt_ms = 0;
  uint64_t passes = 0, guesses = 0, right = 0;
  uint64_t lookups = 0, hits = 0;  // of this run
};
std::string qx_run_log_text(const QxRunFigures& f);
std::string qx_stats_json(const QxRunFigures& f);
std::string qx_done_entry(double now, const QxRunFigures& f);
// The error cut to its first 200 characters.
std::string qx_error_entry(double now, uint64_t prompt_tokens, std::string_view error);

// Runs one request; the finish code, or an error text for report_qx_failure.
Result<uint8_t, std::string> run_qx_prompt(QxRunner& runner, const EngineRequest& request);

// Files a failed run (history entry, log line) and gives the text back for the Error event.
std::string report_qx_failure(std::vector<uint32_t>& held_tokens, uint64_t prompt_tokens, std::string error);

// Files one history entry, newest first, 30 kept, and sets the status back to idle. The caller
// holds the monitor's lock: `state` is what it holds it for.
void record_qx_request(MonitorState& state, std::string entry);

// The HTTP mode's loop: runs the requests of the channel one at a time until a stop message or
// the channel closes; other messages are dropped.
void serve_qx_requests(QxRunner& runner, Receiver<EngineMsg>& receiver);

// The HTTP mode's relay thread body: the server's chat-API messages (tags 0 to 2) go to job
// threads, everything else to the command's loop, until that loop is gone.
void relay_qx_messages(Receiver<EngineMsg> from_server, Sender<EngineMsg> to_loop, JobHandlers handlers,
                       std::shared_ptr<const ServedModel> model, EngineHandle engine);

}  // namespace pelk
