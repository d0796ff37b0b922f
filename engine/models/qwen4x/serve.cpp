// The qwen4x engine behind `Engine`: one request at a time on the engine's one sequence, keeping
// the held tokens that begin the prompt. With an MTP head a request is one `qx_generate` whose
// made tokens reach the callback through a token listener; without one, the prompt then one decode
// step a token. The reply ends at an end id (unless ignore_eos) or a stop id, at max_tokens or the
// context's end, or when the callback says stop.
#include <algorithm>

#include "core/sched_loop.h"
#include "models/dense/model.h"
#include "models/qwen4x/requests.h"

namespace pelk {

namespace {

// The draft depth of a request behind `Engine`.
constexpr uint64_t kServeDepth = 3;

// Passes the made tokens on to the callback, all but the end or stop id that ends the reply, and
// raises the engine's stop flag when the callback says stop.
class CallbackListener : public QxTokenListener {
 public:
  CallbackListener(const SamplingParams& params, const std::vector<int64_t>& end_ids,
                   const std::function<bool(uint32_t)>& on_token, std::shared_ptr<std::atomic<bool>> stop)
      : params_(params), end_ids_(end_ids), on_token_(on_token), stop_(std::move(stop)) {}

  void push(const uint32_t* ids, uint64_t count) override {
    for (uint64_t i = 0; i < count && !ended && !stopped; ++i) {
      if (ends_reply(params_, end_ids_, ids[i])) {
        ended = true;
        break;
      }
      passed.push_back(ids[i]);
      if (!on_token_(ids[i])) {
        stopped = true;
        stop_->store(true);
      }
    }
  }

  std::vector<uint32_t> passed;
  bool ended = false, stopped = false;

 private:
  const SamplingParams& params_;
  const std::vector<int64_t>& end_ids_;
  const std::function<bool(uint32_t)>& on_token_;
  std::shared_ptr<std::atomic<bool>> stop_;
};

// Installs a value in one of the engine's cells for as long as it lives.
template <class T>
class Installed {
 public:
  Installed(GuardedCell<T>& cell, T value) : cell_(cell) { *cell_.take() = std::move(value); }
  ~Installed() { *cell_.take() = T{}; }
  Installed(const Installed&) = delete;
  Installed& operator=(const Installed&) = delete;

 private:
  GuardedCell<T>& cell_;
};

// The tokens whose rows the engine holds after a request: the prompt and the tokens made, as far as
// the position reaches.
std::vector<uint32_t> fed_tokens(const std::vector<uint32_t>& prompt, const std::vector<uint32_t>& made,
                                 uint64_t position) {
  std::vector<uint32_t> out(prompt);
  out.insert(out.end(), made.begin(), made.end());
  out.resize(std::min<uint64_t>(position, out.size()));
  return out;
}

}  // namespace

uint64_t Qwen4xEngine::context_limit() const { return positions_limit >= 2 ? positions_limit - 2 : 0; }

Result<Generation, std::string> Qwen4xEngine::serve_requests(const std::vector<uint32_t>& prompt,
                                                             const SamplingParams& params,
                                                             const std::function<bool(uint32_t)>& on_token) {
  const uint64_t n = prompt.size(), limit = positions_limit;
  if (n == 0) return err(std::string("an empty prompt"));
  if (!qx_request_fits(n, 1, limit))
    return err(std::to_string(n) + " prompt tokens and 1 to make, where a sequence may reach " + std::to_string(limit));
  const uint64_t max_new = std::min<uint64_t>(std::max<uint64_t>(params.max_tokens, 1), limit - n - 2);
  // The held tokens that begin the prompt, when the caches hold exactly those the list names.
  uint64_t reused = 0;
  if (held.size() == position)
    while (reused < held.size() && reused < n && held[reused] == prompt[reused]) ++reused;
  held.clear();  // until the request has ended well
  const auto& end_ids = config().eos_token_ids;
  std::optional<QxSampling> sampler;
  if (!is_greedy(params)) sampler = QxSampling{params.sampling, request_sampler_state(params, prompt, end_ids)};
  Installed<std::optional<QxSampling>> sampling_in(sampling, std::move(sampler));
  stop->store(false);

  Generation g;
  if (weights.mtp && draft) {
    std::vector<uint32_t> stop_ids(params.stop_token_ids);
    if (!params.ignore_eos)
      for (int64_t id : end_ids) stop_ids.push_back(uint32_t(id));
    auto sink = std::make_shared<CallbackListener>(params, end_ids, on_token, stop);
    reuse = reused;
    Result<GenerateResult, std::string> made = [&] {
      Installed<std::shared_ptr<QxTokenListener>> listening(listener, sink);
      return qx_generate(*this, prompt, max_new, kServeDepth, stop_ids);
    }();
    if (!made) return err(std::move(made.error()));
    std::vector<uint32_t> tokens;
    for (const TokenRecord& r : made->records) tokens.push_back(r.token);
    held = fed_tokens(prompt, tokens, position);
    g.tokens = std::move(sink->passed);
    g.reason = sink->stopped ? kFinishStopped : sink->ended ? kFinishStop : kFinishLength;
    return g;
  }

  uint64_t skip = 0;
  if (reused > 0 && reused < n && reused == position) {
    skip = reused;
  } else {
    position = 0;
    ngram_history = {config().eos_token_id, config().eos_token_id};
    if (Status st = reset_qx_buffers(*this)) return err(std::move(*st));
  }
  auto first = qx_prefill(*this, std::span(prompt).subspan(skip));
  if (!first) return err(std::move(first.error()));
  std::vector<uint32_t> made;
  for (uint32_t t = first->token;;) {
    made.push_back(t);
    if (ends_reply(params, end_ids, t)) {
      g.reason = kFinishStop;
      break;
    }
    g.tokens.push_back(t);
    if (!on_token(t)) {
      g.reason = kFinishStopped;
      break;
    }
    if (g.tokens.size() >= max_new) {
      g.reason = kFinishLength;
      break;
    }
    auto next = qx_decode(*this, t);
    if (!next) return err(std::move(next.error()));
    t = next->token;
  }
  held = fed_tokens(prompt, made, position);
  return g;
}

}  // namespace pelk
