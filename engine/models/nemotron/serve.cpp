// The Nemotron-H engine's request loop: one request at a time from empty states, the prompt in
// passes of `chunk` rows with the head on the last, then one token per decode pass (the captured
// graph when there is one), sampled on the GPU's 64 candidates when the settings allow and from the
// whole row otherwise. Its sampling rules are the Gemma 4 engine's.
#include <algorithm>
#include <cstring>

#include "core/sched_loop.h"
#include "models/nemotron/forward.h"

namespace pelk {

namespace {

constexpr uint64_t kDecodePositionByte = 64;

// The argmax when greedy, else the sampler over the GPU's candidates when it drew them and they
// serve, else over the whole row read back.
Result<uint32_t, std::string> choose_token(NemotronHEngine& e, SamplerState& sampler, bool greedy, uint32_t argmax) {
  if (greedy) return argmax;
  const std::optional<CandidateSet> drawn = gpu_candidates(e.sampling);
  return sample_or_argmax(sampler, drawn ? &*drawn : nullptr, [&] { return read_nh_logits(e); });
}

// The graph reads the position from decode_position, staged at byte 64 of the read-back area.
Result<std::pair<uint32_t, float>, std::string> decode_pass(NemotronHEngine& e, uint32_t token) {
  unsigned char* staged = static_cast<unsigned char*>(e.readback.ptr) + kDecodePositionByte;
  const uint32_t position = uint32_t(e.position);
  std::memcpy(staged, &position, 4);
  if (Status st = copy_to_device_async(e.decode_position.ptr, staged, 4, e.device.stream)) return err(std::move(*st));
  if (Status st = nh_embed_tokens(e, std::span(&token, 1))) return err(std::move(*st));
  Status st = e.graph ? launch_graph(*e.graph, e.device.stream)
                      : nh_forward(e, 1, e.decode_position.ptr, e.position, true);
  if (st) return err(std::move(*st));
  e.position += 1;
  return finish_nh_step(e);
}

}  // namespace

Result<Generation, std::string> NemotronHEngine::serve_requests(const std::vector<uint32_t>& prompt,
                                                                const SamplingParams& params,
                                                                const std::function<bool(uint32_t)>& on_token) {
  const uint64_t n = prompt.size();
  if (n == 0) return err(std::string("an empty prompt"));
  if (n >= sizes.capacity)
    return err(std::to_string(n) + " tokens, where the context holds " + std::to_string(sizes.capacity));
  if (Status st = reset_nh(*this)) return err(std::move(*st));
  const bool greedy = is_greedy(params);
  SamplerState state = request_sampler_state(params, prompt, weights.config.eos_token_ids);
  sampling.next = choose_gpu_sampling(state, params.sampling);
  for (uint64_t done = 0; done < n;) {
    const uint64_t m = std::min(n - done, chunk());
    if (Status st = nh_prompt_pass(*this, std::span(prompt).subspan(done, m), done + m == n)) return err(std::move(*st));
    done += m;
  }
  auto step = finish_nh_step(*this);
  if (!step) return err(std::move(step.error()));
  auto token = choose_token(*this, state, greedy, step->first);
  if (!token) return err(std::move(token.error()));

  Generation g;
  for (uint32_t t = *token;;) {
    if (ends_reply(params, weights.config.eos_token_ids, t)) {
      g.reason = kFinishStop;
      return g;
    }
    g.tokens.push_back(t);
    if (!on_token(t)) {
      g.reason = kFinishStopped;
      return g;
    }
    if (g.tokens.size() >= std::max<uint64_t>(params.max_tokens, 1) || position + 1 > sizes.capacity) {
      g.reason = kFinishLength;
      return g;
    }
    sampling.next = choose_gpu_sampling(state, params.sampling);
    auto next = decode_pass(*this, t);
    if (!next) return err(std::move(next.error()));
    auto chosen = choose_token(*this, state, greedy, next->first);
    if (!chosen) return err(std::move(chosen.error()));
    t = *chosen;
  }
}

}  // namespace pelk
