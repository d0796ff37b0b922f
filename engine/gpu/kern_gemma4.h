// The Gemma 4 kernel set (the layer step's thirteen kernels, the draft model's among them) and its
// launchers. Each launcher checks its sizes, returns its refusal before any launch and launches on
// the stream it is given; none waits for the GPU. Head-size-dependent launchers take the layer's
// head size: 256 (sliding layers) or 512 (global layers).
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "base/result.h"
#include "gpu/dev.h"

namespace pelk {

// In table order.
struct Gemma4Kernels {
  CUfunction pk_56 = nullptr, pk_49 = nullptr, pk_42 = nullptr, pk_54 = nullptr, pk_55 = nullptr, pk_44 = nullptr,
             pk_46 = nullptr, pk_47 = nullptr, pk_53 = nullptr, pk_57 = nullptr, pk_48 = nullptr, pk_50 = nullptr,
             pk_52 = nullptr;
};

inline constexpr uint32_t kGemma4Splits = 16;
inline constexpr uint32_t kPromptShared256 = 67584, kPromptShared512 = 83456;
inline constexpr uint32_t kSplitShared256 = 41088, kSplitShared512 = 82048;

// Looks the kernels up in table order (a missing one fails with its name), then raises the dynamic
// shared memory limits of pk_50, pk_52, pk_44 and pk_46, in that order.
Result<Gemma4Kernels, std::string> load_gemma4_kernels(const Device& device);

// Records of argument values and the argument arrays the kernels take, in parameter order.
struct SoftCapArgs {
  CUdeviceptr logits = 0;
  uint32_t count = 0;
  float cap = 0;
};
LaunchArgs gemma4_launch_args(SoftCapArgs& a);

struct AttentionArgs {
  CUdeviceptr queries = 0, keys = 0, values = 0, positions = 0, output = 0;
  int32_t rows = 0, heads = 0, kv_heads = 0, window = 0;
  uint32_t slots = 0;  // the cache's positions; a position's slot is position mod slots
};
LaunchArgs gemma4_launch_args_b(AttentionArgs& a);

// Norm of one row (the draft model's first input).
Status launch_pk_56(const Gemma4Kernels& k, CUstream stream, CUdeviceptr input, CUdeviceptr weight, CUdeviceptr output,
                    uint32_t width, float eps);
// x *= scale in place, then normed = norm(x), over `rows` rows.
Status launch_pk_49(const Gemma4Kernels& k, CUstream stream, CUdeviceptr x, float scale, CUdeviceptr weight,
                    CUdeviceptr normed, uint32_t width, uint32_t rows, float eps);
// x += norm(added) with `post` (times `layer_scalar` unless it is 0), then normed = norm(x) with `next`.
Status launch_pk_42(const Gemma4Kernels& k, CUstream stream, CUdeviceptr x, CUdeviceptr added, CUdeviceptr post,
                    CUdeviceptr layer_scalar, CUdeviceptr next, CUdeviceptr normed, uint32_t width, uint32_t rows,
                    float eps);

struct HeadPrepareLaunch {
  CUdeviceptr qkv = 0;
  int32_t stride = 0;
  CUdeviceptr q_norm = 0, k_norm = 0, cosines = 0, sines = 0;
  uint32_t pairs = 0;  // rotary pairs a position, at most D / 2
  CUdeviceptr positions = 0;
  uint32_t slots = 0;
  CUdeviceptr queries = 0, keys = 0, values = 0;
  uint32_t heads = 0, kv_heads = 0;  // 0 KV heads: queries only
  bool separate_values = true;
  float eps = 0;
};
// "a head of {} values: not supported" unless 256 or 512.
Status check_gemma4_head(uint32_t head_dim);
Status launch_gemma4_prepare(const Gemma4Kernels& k, CUstream stream, uint32_t head_dim, uint32_t rows,
                             const HeadPrepareLaunch& a);

// Prompt attention: pk_50 (256) or pk_52 (512).
Status launch_gemma4_prompt_attention(const Gemma4Kernels& k, CUstream stream, uint32_t head_dim,
                                      const AttentionArgs& a);
// Split attention of up to a few rows (pk_44 or pk_46) into `partials`, merged by pk_47 into
// `a.output`. `partials` holds rows x heads x 16 records of head_dim + 2 floats.
uint32_t gemma4_split_shared_bytes(uint32_t head_dim, uint32_t group);
uint64_t gemma4_partials_bytes(uint32_t heads, uint32_t rows);
Status launch_gemma4_split_attention(const Gemma4Kernels& k, CUstream stream, uint32_t head_dim,
                                     const AttentionArgs& a, CUdeviceptr partials);

// GELU(gate) x up of `rows` gate-and-up rows into rows of `size` values.
Status launch_pk_53(const Gemma4Kernels& k, CUstream stream, CUdeviceptr gate_up, CUdeviceptr output, uint32_t size,
                    uint32_t rows);
// c x tanh(v / c) over `count` logits in place.
Status launch_pk_57(const Gemma4Kernels& k, CUstream stream, CUdeviceptr logits, uint32_t count, float cap);
// out = [row x scale, carried], 2 x width values.
Status launch_pk_48(const Gemma4Kernels& k, CUstream stream, CUdeviceptr x, float scale, CUdeviceptr carried,
                    CUdeviceptr output, uint32_t width);

}  // namespace pelk
