// The Gemma 4 engine's request loop: one request at a time from an empty cache, the prompt in
// chunks with the head on the last, then one token per decode step (the captured graph when there
// is one), sampled on the GPU's 64 candidates when the settings allow and from the whole row
// otherwise; or, with a draft model, speculative rounds, whose tokens are handed out one by one.
#include <algorithm>
#include <deque>

#include "core/sched_loop.h"
#include "models/gemma4/forward.h"
#include "models/gemma4/rounds.h"

namespace pelk {

namespace {

// The argmax when greedy, else the sampler over the GPU's candidates when it drew them and they
// serve, else over the whole row read back.
Result<uint32_t, std::string> choose_token(Gemma4Engine& e, SamplerState& sampler, bool greedy, uint32_t argmax) {
  if (greedy) return argmax;
  const std::optional<CandidateSet> drawn = gpu_candidates(e.sampling);
  return sample_or_argmax(sampler, drawn ? &*drawn : nullptr, [&] { return read_back_logits(e); });
}

// A round leaves its copy of the kept state queued; the reply is handed back once the stream is
// idle, so that nothing of the engine is still in use when the caller may drop it.
Result<Generation, std::string> finished(Gemma4Engine& e, Generation g, uint8_t reason) {
  g.reason = reason;
  if (Status st = sync_stream(e.device)) return err(std::move(*st));
  return g;
}

}  // namespace

Result<Generation, std::string> Gemma4Engine::serve_requests(const std::vector<uint32_t>& prompt,
                                                             const SamplingParams& params,
                                                             const std::function<bool(uint32_t)>& on_token) {
  const uint64_t n = prompt.size();
  if (n == 0 || n >= sizes.capacity)
    return err(std::to_string(n) + " prompt tokens, where the context holds " + std::to_string(sizes.capacity));
  if (Status st = reset_gemma4(*this)) return err(std::move(*st));
  const bool greedy = is_greedy(params);
  SamplerState state = request_sampler_state(params, prompt, weights.config.eos_token_ids);
  sampling.next = choose_gpu_sampling(state, params.sampling);
  for (uint64_t done = 0; done < n;) {
    const uint64_t m = std::min(n - done, chunk());
    const bool last = done + m == n;
    if (Status st = gemma4_prompt_chunk(*this, std::span(prompt).subspan(done, m), last ? 1 : 0))
      return err(std::move(*st));
    done += m;
    if (last && draft)
      if (Status st = launch_pk_38(generic, device.stream, buffers.normed.ptr, int32_t(m - 1),
                                   uint32_t(weights.config.hidden_size), draft->carried.ptr))
        return err(std::move(*st));
  }
  auto step = finish_gemma4_step(*this);
  if (!step) return err(std::move(step.error()));
  auto token = choose_token(*this, state, greedy, step->first);
  if (!token) return err(std::move(token.error()));

  Generation g;
  // Decided tokens not yet handed out; all but the last of them are already in the cache.
  std::deque<uint32_t> queue;
  for (uint32_t t = *token;;) {
    if (ends_reply(params, weights.config.eos_token_ids, t)) {
      return finished(*this, std::move(g), kFinishStop);
    }
    g.tokens.push_back(t);
    if (!on_token(t)) {
      return finished(*this, std::move(g), kFinishStopped);
    }
    if (g.tokens.size() >= std::max<uint64_t>(params.max_tokens, 1) || (queue.empty() && position + 1 > sizes.capacity)) {
      return finished(*this, std::move(g), kFinishLength);
    }
    if (draft) {
      if (queue.empty()) {
        auto round = spec_round(*this, t, greedy ? nullptr : &state);
        if (!round) return err(std::move(round.error()));
        queue.assign(round->begin(), round->end());
      }
      t = queue.front();
      queue.pop_front();
      continue;
    }
    sampling.next = choose_gpu_sampling(state, params.sampling);
    auto next = gemma4_decode_step(*this, t);
    if (!next) return err(std::move(next.error()));
    auto chosen = choose_token(*this, state, greedy, next->first);
    if (!chosen) return err(std::move(chosen.error()));
    t = *chosen;
  }
}

}  // namespace pelk
