// The level and memory advisor: whether a level exists for the model's family and whether the
// model fits the GPU at a useful context, said in a sentence the user can act on; and, for
// Nemotron-H, the plan that keeps the routed experts in the computer's memory.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/options.h"
#include "base/result.h"
#include "packer/checkpoint.h"
#include "packer/weights_config.h"
#include "weights/nemotron_config.h"

namespace pelk {

inline constexpr uint64_t kGpuReserve = 2147483648ull;     // 2 GiB
inline constexpr uint64_t kHostReserve = 6442450944ull;    // 6 GiB
inline constexpr uint64_t kDraftAllowance = 671088640ull;  // 640 MiB

// Where the models this engine does not run go: the road docs/setup.md gives for vLLM, which
// this release can follow (the package comes from its checkout, not from a package index).
inline constexpr std::string_view kVllmRoad =
    "the vLLM-based pelk, which scripts/setup --vllm makes in pelk's checkout as .venv-vllm/bin/pelk";

// The families the lossy levels run, as the refusals name them.
inline constexpr std::string_view kLevelFamilies = "Qwen3.5, Qwen3.6, Qwen3.8, Gemma 4 and Nemotron 3 Super models";

struct OffloadPlan {
  uint64_t context = 0;
  uint64_t moe_layer_count = 0;
  uint64_t routed_experts = 0;
  uint64_t cache_slots = 0;  // experts of each layer in the GPU cache
  uint64_t expert_bytes = 0;
  uint64_t host_bytes = 0;
  bool zurezuzizud = false;
  bool operator==(const OffloadPlan&) const = default;
};

struct LevelAdvice {
  std::optional<OffloadPlan> offload;
  uint64_t weight_bytes = 0;
  uint64_t bf16_bytes = 0;
  uint64_t context = 0;
  bool for_nemotron_h = false;
  bool for_gemma4 = false;
  bool operator==(const LevelAdvice&) const = default;
};


// The bytes of one routed expert (its up and down matrices) at a block layout or hb.
Result<uint64_t, std::string> describe_block_experts(const NemotronHConfig& config, Layout layout);

Result<OffloadPlan, std::string> plan_expert_offload(const NemotronHConfig& config, Layout layout,
                                                     uint64_t weight_bytes, uint64_t state_bytes,
                                                     uint64_t token_bytes, uint64_t free_gpu,
                                                     std::optional<uint64_t> free_host,
                                                     std::optional<uint64_t> context_option,
                                                     std::optional<uint64_t> expert_cache,
                                                     std::optional<uint64_t> host_memory, std::string_view gpu_name);

// --draft DIR and --no-draft: the draft model a Gemma 4 model is asked to run with, or none at all.
struct DraftChoice {
  bool off = false;               // --no-draft
  std::optional<std::string> dir;  // --draft DIR ("" when it came without a value)
};

// The command-line options the advisor weighs, read once where the command starts (cli/settings.h).
struct AdviceOptions {
  std::optional<uint64_t> context;       // --context, else --ctx: tokens
  std::optional<uint64_t> expert_cache;  // --expert-cache GIB: bytes of GPU memory for the experts
  std::optional<uint64_t> host_memory;   // --host-memory GIB: bytes; none for auto
  DraftChoice draft;
};

bool is_gemma4(std::string_view config_text);
bool is_nemotron_h(std::string_view config_text);
std::optional<std::string> draft_dir(const DraftChoice& draft, const std::optional<std::string>& model_dir);
// The stored bytes of a pack's members (data, blocks, and codebook or block_base), or nothing.
std::optional<uint64_t> packed_tensor_bytes(const Checkpoint& checkpoint, std::string_view base);

UserError vllm_hint_error(std::string_view first, std::string_view second);

Result<LevelAdvice, UserError> advise_level(const AdviceOptions& options, std::string_view model, Layout layout,
                                            std::string_view config_text,
                                            std::optional<std::string_view> generation_text, uint64_t free_gpu,
                                            std::string_view gpu_name, const std::optional<std::string>& model_dir,
                                            std::optional<uint64_t> free_host);

}  // namespace pelk
