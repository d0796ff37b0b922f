/*
 * Works out how a dense model is to share the GPU's free memory. The weights and a fixed reserve
 * come off first; from what is left, the smallest workspace is set aside, and the rest bounds the
 * context. Once the context is settled, the remaining room picks the largest prefill chunk that
 * fits. plan_dense_memory looks for cuBLAS and hands the answer to plan_dense_memory_with, which
 * does the arithmetic. The limit of the KV tables is a separate question, check_dense_kv, to be
 * asked with the planned context.
 */
#include "cli/plan.h"

#include <dlfcn.h>

#include <algorithm>
#include <cstdio>

#include "base/saturating.h"
#include "cli/advice.h"
#include "gpu/ffi_cublas.h"
#include "weights/dense.h"
#include "weights/layout_plan.h"

namespace pelk {

namespace {

constexpr uint64_t kMiB = uint64_t{1} << 20;

// Unsigned subtraction would wrap, and a GPU that is too small would seem to have immense room; 3
// less 5 gives 0 here.
uint64_t sub_or_zero(uint64_t a, uint64_t b) { return a > b ? a - b : 0; }

}  // namespace

// A model of 131072 positions gets 40960, one of 32768 keeps 32768.
uint64_t longest_dense_context(const ModelConfig& c) { return std::min(c.max_position_embeddings, kKvTableTokens); }

bool cublas_available() {
  for (const std::string& path : cublas_candidates()) {
    void* lib = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (lib == nullptr) continue;
    // The answer is taken before dlclose, since the bound functions are gone once the library is
    // closed. A library that opens but does not bind lets the loop try the next candidate.
    bool bound = bind_cublas(lib).fns.has_value();
    dlclose(lib);
    if (bound) return true;
  }
  return false;
}

uint64_t dense_kv_bytes_per_token(const ModelConfig& c) {
  // The product is formed in double so that absurd figures cannot wrap an integer. With 8 KV
  // heads, 36 layers and a head size of 128 it is about 117,227 bytes a token, or some 916 MiB for
  // 8192 tokens.
  double per = double(c.num_key_value_heads) * double(c.num_hidden_layers) * 2 * double(c.head_dim) * 1.5 * 1.06;
  return saturating_count(per);
}

Result<DensePlan, UserError> plan_dense_memory(const LoadSettings& settings, const ModelConfig& config,
                                               std::string_view model, const GpuInfo& gpu,
                                               std::optional<Layout> packed) {
  return plan_dense_memory_with(settings, config, model, gpu, packed, cublas_available());
}

Result<DensePlan, UserError> plan_dense_memory_with(const LoadSettings& settings, const ModelConfig& c,
                                                    std::string_view model, const GpuInfo& gpu,
                                                    std::optional<Layout> packed, bool cublas) {
  const std::optional<uint64_t> asked = settings.advice.context;
  uint64_t f = dense_weight_count(c);
  DensePlan plan;
  // The layout of a save is fixed, so it takes precedence over the one in the settings.
  if (packed) {
    plan.layout = *packed;
    plan.reason = "as packed";
  } else {
    if (settings.layout) {
      plan.layout = *settings.layout;
      plan.reason = "as asked";
    } else {
      LayoutPlan lp = plan_layout(gpu.major, gpu.minor, gpu.total_memory, 2 * f, 0);
      plan.layout = lp.layout;
      plan.reason = lp.reason;
    }
  }
  bool prefill = cublas || gpu.major == 8 || gpu.major == 9;

  // Every size saturates: a configuration of absurd figures reads as too large, never as small.
  const auto add = saturating_add;
  const auto mul = saturating_mul;
  plan.rotary = mul(4, mul(c.head_dim, c.max_position_embeddings));
  // 2 x f is the size at 16 bits a weight, scaled by the layout's bits: at 12 bits, 10^9 weights
  // take 2 x 10^9 x 12 / 16 = 1.5 x 10^9 bytes.
  plan.weights = add(add(saturating_count(2.0 * static_cast<double>(f) * layout_bits_per_weight(plan.layout) / 16),
                         mul(8, mul(c.num_hidden_layers, c.hidden_size))),
                     plan.rotary);
  uint64_t j = dense_kv_bytes_per_token(c);
  // Keeps the division below from dividing by zero when a figure of the configuration is zero.
  uint64_t j1 = std::max<uint64_t>(j, 1);
  uint64_t room = sub_or_zero(gpu.free_memory, add(plan.weights, 1000 * kMiB));
  // Workspace bytes for each token of the chunk. Hidden size 1024, intermediate 3072, head size
  // 128, 16 heads and 8 KV heads give 2 x (13312 + 9216) + 16 = 45072.
  uint64_t q = add(mul(add(add(mul(4, c.hidden_size), mul(3, c.intermediate_size)),
                           mul(mul(3, c.head_dim), add(c.num_attention_heads, c.num_key_value_heads))),
                       2),
                   16);
  uint64_t s = add(400 * kMiB, prefill ? mul(4, mul(c.hidden_size, c.intermediate_size)) : 0);
  uint64_t r = add(mul(512, q), s);
  // Counts the tokens that fit beside the smallest chunk, 512; rounding down to a multiple of 256
  // turns 5000 into 4864.
  uint64_t fit = sub_or_zero(room, r) / j1;
  uint64_t fit256 = fit / 256 * 256;
  uint64_t p = c.max_position_embeddings;

  if (asked) {
    uint64_t want = *asked;
    if (want > p)
      return err(UserError::with_hint(std::string(model) + " has a context of " + std::to_string(p) +
                                          " tokens at most, and " + std::to_string(want) + " were asked for",
                                      "Ask for up to " + std::to_string(p) + ": --context " + std::to_string(p), 1));
    if (room >= add(r, mul(j, want))) {
      plan.context = want;
    } else if (fit <= 1023) {
      return err(does_not_fit_error(model, gpu.free_memory, plan.weights, j));
    } else {
      // fit is at least 1024 here, so the suggestion is one that fits: with fit 5000 and 6000
      // asked for, it is 4864.
      uint64_t less = std::min(fit256, want);
      if (less <= 1024) less = 1024;
      less = less / 256 * 256;
      return err(UserError::with_hint(std::to_string(want) + " tokens of context do not fit this GPU with " +
                                          std::string(model) + " (" + gib_text(gpu.free_memory) +
                                          " free; the weights take " + gib_text(plan.weights) + ")",
                                      "Ask for less: --context " + std::to_string(less), 3));
    }
  } else {
    // Without a request the context may shrink from 8192 to what fits, but not below 4096: fit
    // 5000 gives 4864, fit 4000 a refusal.
    uint64_t want = std::min<uint64_t>(8192, p);
    if (room >= add(r, mul(j, want)))
      plan.context = want;
    else if (fit > 4095)
      plan.context = std::min(want, fit256);
    else
      return err(does_not_fit_error(model, gpu.free_memory, plan.weights, j));
  }

  plan.kv = mul(j, plan.context);
  uint64_t rest = sub_or_zero(room, plan.kv);
  uint64_t first = prefill ? 4096 : 2048;
  // The chunk halves until it fits. The last step, 512, needs no test, because the context was
  // accepted with the workspace of a 512-token chunk already counted.
  if (add(s, mul(q, first)) <= rest)
    plan.chunk = first;
  else if (add(s, mul(2048, q)) <= rest)
    plan.chunk = 2048;
  else if (add(s, mul(1024, q)) <= rest)
    plan.chunk = 1024;
  else
    plan.chunk = 512;
  plan.workspace = add(s, mul(q, plan.chunk));
  return plan;
}

std::optional<UserError> check_dense_kv(std::string_view model, uint64_t context) {
  // The cache's head size and heads to a KV head are the model's own figures, judged with the
  // rest of config.json before this (weights/model_figures.h).
  if (context > kKvTableTokens) {
    std::string limit = std::to_string(kKvTableTokens);
    return UserError::with_hint(std::string(model) + " with " + std::to_string(context) +
                                    " tokens of context: the lossless KV cache's tables cover up to " + limit,
                                "Ask for up to " + limit + ": --context " + limit + ", or run the model with vLLM",
                                3);
  }
  return std::nullopt;
}

UserError does_not_fit_error(std::string_view model, uint64_t free, uint64_t weights, uint64_t kv_per_token) {
  constexpr uint64_t kTokens = 4096;
  // An estimate for the message, reckoned apart from the plan's own test: weights, 4096 tokens and
  // a flat 1500 MiB. With 8 GiB of weights and 117,227 bytes a token it reads 9.9 GiB.
  uint64_t need = saturating_add(saturating_add(weights, saturating_mul(kTokens, kv_per_token)), 1500 * kMiB);
  return UserError::with_hint(std::string(model) + " does not fit this GPU: it needs about " + gib_text(need) +
                                  " (the weights " + gib_text(weights) + " with Pelk, " + std::to_string(kTokens) +
                                  " of context and the runtime), and " + gib_text(free) + " are free",
                              "Close programs that use the GPU (nvidia-smi lists them), or run a smaller model", 3);
}

}  // namespace pelk
