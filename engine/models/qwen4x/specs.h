// The qwen4x matrices as the configuration names and shapes them (a layer's attention or linear
// attention and its shared expert, the hyper-connections, the n-gram projection, the MTP squares)
// and the fetches that turn a spec or a tensor name into device memory.
#pragma once

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/result.h"
#include "gpu/dev.h"
#include "packer/checkpoint.h"
#include "weights/inventory.h"
#include "weights/qwen4x_config.h"
#include "weights/upload.h"

namespace pelk {

// "{prefix}layers.{i}" for a main layer, "mtp.layers.{i - n}" past them.
std::string qx_layer_prefix(const Qwen4xConfig& c, uint64_t layer);
// Full attention for an index past the layer-kind list (the MTP layer) or a set flag.
bool qx_full_attention(const Qwen4xConfig& c, uint64_t layer);
// The layer's five specs: three of its kind's attention, then the shared expert's two.
std::vector<PackGroup> qx_layer_specs(const Qwen4xConfig& c, uint64_t layer);
// The down and up mixing matrices of the hyper-connection named by prefix X.
std::vector<PackGroup> hyper_connection_specs(const Qwen4xConfig& c, const std::string& prefix);
// The n-gram embedding's key and value projections, when the model has one.
std::optional<PackGroup> ple_spec(const Qwen4xConfig& c);
PackGroup mtp_square_spec(const Qwen4xConfig& c, const std::string& name);
std::string mtp_mixer_name();
// Q + "." + first suffix, with members Q + "." + suffix + ".weight".
PackGroup merged_spec(const std::string& group, const std::vector<std::pair<std::string, uint64_t>>& members,
                      uint64_t columns);
PackGroup lm_head_spec(const Qwen4xConfig& c);

// The loader's packed tensors, the specs kept plain and the checkpoint.
struct FetchContext {
  TensorMap* packed = nullptr;
  const std::vector<PackGroup>* plain = nullptr;
  const Checkpoint* checkpoint = nullptr;
};

// The packed tensor taken out of the map (once), else the plain spec read as bf16 and uploaded.
Result<DeviceTensor, std::string> take_or_upload_spec(FetchContext& fetch, const PackGroup& spec);
Result<std::vector<DeviceTensor>, std::string> collect_spec_tensors(FetchContext& fetch,
                                                                    const std::vector<PackGroup>& specs);
// The tensor's stored bytes on the device, any dtype.
Result<DeviceBuffer, std::string> upload_raw_tensor(const Checkpoint& checkpoint, const std::string& name);

}  // namespace pelk
