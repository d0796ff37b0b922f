// The Qwen 3.5 engine's request loop: one request at a time, the prompt in chunks, then one
// token per decode step (the captured graph when there is one), sampled on the GPU's 64
// candidates when the settings allow and from the whole row otherwise.
#include <algorithm>
#include <cstring>

#include "core/sched_loop.h"
#include "models/qwen35/forward.h"
#include "packer/bf16.h"

namespace pelk {

namespace {

constexpr uint64_t kStageDecodePosition = 64;

bool is_end_or_stop(const Qwen35Engine& e, const SamplingParams& params, uint32_t token) {
  for (int64_t id : e.weights.config.eos_token_ids)
    if (id == int64_t(token)) return true;
  return std::find(params.stop_token_ids.begin(), params.stop_token_ids.end(), token) != params.stop_token_ids.end();
}

Result<std::vector<float>, std::string> read_last_logits(Qwen35Engine& e) {
  if (Status st = sync_stream(e.device)) return err(std::move(*st));
  std::vector<uint16_t> raw(e.weights.config.vocab_size);
  if (Status st = copy_to_host_async(raw.data(), e.buffers.logits.ptr, raw.size() * 2, e.device.stream))
    return err(std::move(*st));
  if (Status st = sync_stream(e.device)) return err(std::move(*st));
  std::vector<float> out(raw.size());
  for (size_t i = 0; i < raw.size(); ++i) out[i] = bf16_to_f32(raw[i]);
  return out;
}

// The token of the step just read: the GPU's argmax when greedy, else the candidate sampler when
// the GPU made candidates and it serves the settings, else the sampler over the whole row.
Result<uint32_t, std::string> choose_token(Qwen35Engine& e, SamplerState& sampler, bool greedy, uint32_t argmax) {
  if (greedy) return argmax;
  const std::optional<CandidateSet> drawn = gpu_candidates(e.sampler);
  return sample_or_argmax(sampler, drawn ? &*drawn : nullptr, [&] { return read_last_logits(e); });
}

Status decode_step(Qwen35Engine& e, uint32_t token) {
  unsigned char* staged = static_cast<unsigned char*>(e.staging.ptr) + kStageDecodePosition;
  const uint32_t position = uint32_t(e.position);
  std::memcpy(staged, &position, 4);
  if (Status st = copy_to_device_async(e.buffers.decode_position.ptr, staged, 4, e.device.stream)) return st;
  if (Status st = qwen35_embed(e, std::span(&token, 1))) return st;
  if (e.decode_graph) return launch_graph(*e.decode_graph, e.device.stream);
  return qwen35_forward(e, 1, e.buffers.decode_position.ptr, true);
}

}  // namespace

Result<Generation, std::string> Qwen35Engine::serve_requests(const std::vector<uint32_t>& prompt,
                                                             const SamplingParams& params,
                                                             const std::function<bool(uint32_t)>& on_token) {
  const uint64_t n = prompt.size();
  if (n == 0) return err(std::string("an empty prompt"));
  if (n >= capacity) return err(std::to_string(n) + " tokens, where the context holds " + std::to_string(capacity));
  if (Status st = reset_qwen35_state(*this)) return err(std::move(*st));
  const bool greedy = is_greedy(params);
  SamplerState state = count_context_tokens(params.sampling, prompt);
  // No end or stop id may come before min_tokens tokens, as the scheduler keeps it.
  if (params.sampling.min_tokens > 0) {
    for (int64_t id : weights.config.eos_token_ids)
      if (id >= 0) state.held_back.push_back(uint32_t(id));
    for (uint32_t id : params.stop_token_ids) state.held_back.push_back(id);
  }
  sampler.next = choose_gpu_sampling(state, params.sampling);
  if (position + n + 1 > capacity)
    return err(std::to_string(position) + " tokens and " + std::to_string(n) + " more, where the cache holds " +
               std::to_string(capacity));
  for (uint64_t done = 0; done < n;) {
    const uint64_t m = std::min(n - done, chunk());
    const bool last = done + m == n;
    if (Status st = qwen35_prompt_chunk(*this, std::span(prompt).subspan(done, m), position, last && lm_head))
      return err(std::move(*st));
    position += m;
    done += m;
  }
  auto step = qwen35_read_step(*this);
  if (!step) return err(std::move(step.error()));
  auto token = choose_token(*this, state, greedy, step->first);
  if (!token) return err(std::move(token.error()));

  Generation g;
  for (uint32_t t = *token;;) {
    if (!params.ignore_eos && is_end_or_stop(*this, params, t)) {
      g.reason = kFinishStop;
      return g;
    }
    g.tokens.push_back(t);
    if (!on_token(t)) {
      g.reason = kFinishStopped;
      return g;
    }
    if (g.tokens.size() >= std::max<uint64_t>(params.max_tokens, 1) || position + 1 > capacity) {
      g.reason = kFinishLength;
      return g;
    }
    sampler.next = choose_gpu_sampling(state, params.sampling);
    if (Status st = decode_step(*this, t)) return err(std::move(*st));
    position += 1;
    auto next = qwen35_read_step(*this);
    if (!next) return err(std::move(next.error()));
    auto chosen = choose_token(*this, state, greedy, next->first);
    if (!chosen) return err(std::move(chosen.error()));
    t = *chosen;
  }
}

}  // namespace pelk
