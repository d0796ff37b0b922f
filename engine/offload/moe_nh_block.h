// The experts blocks of a Nemotron-H model's mixture-of-experts layers, built from the pack: every
// routed expert on the GPU (`RowExperts`), the experts in host memory behind the expert store and
// a number of GPU places (`CachedExperts`), or a Zurezuzizud layer (`BlockExperts`); and the two
// factories the engine's loader is handed, one call per experts layer.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>

#include "base/result.h"
#include "cpu/cpu_block.h"
#include "offload/hb_layer.h"
#include "offload/moe.h"
#include "offload/moe_nh.h"
#include "offload/store.h"
#include "offload/store_layer.h"

namespace pelk {

// The host-experts maker: the shared store, the Zurezuzizud cell, the GPU places of each expert
// matrix of a layer, and the save's layout (i6, i5, i4 or hb).
struct StackBlockMaker {
  SharedStore store;
  SharedHbCell cell;
  uint64_t places = 0;
  Layout layout = Layout::i6;
};

// The Zurezuzizud maker: no store, every layout built resident.
struct HbBlockMaker {
  SharedHbCell cell;
  Layout layout = Layout::hb;
};

// The shape of every Nemotron-H experts layer: relu squared experts over the latent width, sigmoid
// scores with a selection bias.
MoeShape nh_moe_shape(const NemotronHConfig& config);

Result<std::unique_ptr<MoeBlock>, std::string> build_stack_moe_block(const StackBlockMaker& maker, uint64_t layer,
                                                                     const NemotronHConfig& config,
                                                                     const Checkpoint& checkpoint);
Result<std::unique_ptr<MoeBlock>, std::string> build_hb_moe_block(const HbBlockMaker& maker, uint64_t layer,
                                                                  const NemotronHConfig& config,
                                                                  const Checkpoint& checkpoint);
// Every routed expert uploaded once.
Result<std::unique_ptr<RowExperts>, std::string> build_row_experts(uint64_t layer, const NemotronHConfig& config,
                                                                   const Checkpoint& checkpoint, Layout layout);
// The experts in host memory, registered with the store under the layer's MoE ordinal.
Result<std::unique_ptr<CachedExperts>, std::string> build_cached_experts(const StackBlockMaker& maker,
                                                                         uint64_t layer,
                                                                         const NemotronHConfig& config,
                                                                         const Checkpoint& checkpoint);

// The GPU row stack of `places` zeroed places for a cached layer's row-layout second matrix.
Result<RowStack, std::string> row_places(const HostRowStack& second, uint64_t places);

// ---- the host copy of a layer's first matrices ---------------------------------------------------

// Worker w converts experts [w x run, ...) of a layer.
struct RowCopyRuns {
  uint64_t workers = 0;
  uint64_t run = 0;
};
// One worker per CPU, at most one per expert, each over ceil(E / workers) experts.
RowCopyRuns row_copy_runs(uint64_t experts, uint64_t cpus);

using ConvertRun = std::function<void(const BlockConversion&)>;
// The first matrices in the host block form, converted on one scoped worker per CPU (`cpus`, the
// machine's parallelism when 0); the first error a worker stores is the result.
Result<HostRows, std::string> make_host_rows(const HostBlockStack& first, uint32_t second_tag, uint64_t cpus = 0,
                                             const ConvertRun& convert = convert_block_experts);

// ---- the loader's factories ----------------------------------------------------------------------

// The experts-block factory the Nemotron-H loader calls for each experts layer: the layer index,
// the configuration, the checkpoint and the chosen layout give the layer's block or an error text.
using MoeBlockFactory = std::function<Result<std::unique_ptr<MoeBlock>, std::string>(
    uint64_t layer, const NemotronHConfig& config, const Checkpoint& checkpoint, Layout layout)>;

// The host-experts form: layouts i6, i5, i4 resident when `places` covers a layer's experts, else
// behind the store; hb through the Zurezuzizud builder. The factory holds the two handles.
MoeBlockFactory host_experts_factory(SharedStore store, SharedHbCell cell, uint64_t places);
// The Zurezuzizud form: hb layers resident through the Zurezuzizud builder, the others resident.
MoeBlockFactory zurezuzizud_factory(SharedHbCell cell);

}  // namespace pelk
