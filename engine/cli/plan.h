// The dense engine's memory plan: from a model's configuration and the chosen GPU alone, the
// weight layout, the context that fits beside the weights and the lossless KV cache, the prefill
// chunk and the workspace, or why the model does not fit.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/result.h"
#include "cli/cli.h"
#include "cli/machine.h"
#include "cli/settings.h"
#include "packer/weights_config.h"

namespace pelk {

// The positions the lossless KV cache's tables cover.
inline constexpr uint64_t kKvTableTokens = 40960;

// The longest context --context takes for the model on the dense road.
uint64_t longest_dense_context(const ModelConfig& c);

struct DensePlan {
  Layout layout = Layout::mma;
  std::string reason;      // "as packed", "as asked", or the layout plan's reason
  uint64_t weights = 0;    // bytes of the weights on the GPU
  uint64_t rotary = 0;     // of them, the rotary tables', which grow with the positions
  uint64_t kv = 0;         // bytes of the lossless KV cache for the context
  uint64_t workspace = 0;  // bytes of the step workspace
  uint64_t context = 0;    // tokens
  uint64_t chunk = 0;      // prefill chunk in tokens: 512, 1024, 2048 or 4096
};

// Whether a cuBLAS library opens and binds its four functions; nothing stays loaded.
bool cublas_available();

// The plan for the context and layout of the settings; `packed` is the layout of a packed save,
// none for a plain checkpoint.
Result<DensePlan, UserError> plan_dense_memory(const LoadSettings& settings, const ModelConfig& config,
                                               std::string_view model, const GpuInfo& gpu,
                                               std::optional<Layout> packed);
// The same with the cuBLAS answer given (pure).
Result<DensePlan, UserError> plan_dense_memory_with(const LoadSettings& settings, const ModelConfig& config,
                                                    std::string_view model, const GpuInfo& gpu,
                                                    std::optional<Layout> packed, bool cublas);

// Bytes of the lossless KV cache per token of context.
uint64_t dense_kv_bytes_per_token(const ModelConfig& config);

// The lossless KV cache's tables: 40960 tokens.
std::optional<UserError> check_dense_kv(std::string_view model, uint64_t context);

UserError does_not_fit_error(std::string_view model, uint64_t free, uint64_t weights, uint64_t kv_per_token);

}  // namespace pelk
