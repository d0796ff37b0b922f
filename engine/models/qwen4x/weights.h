// The qwen4x weights on the GPU from a checkpoint as published: the large projections packed at
// load on a pool of workers while the loader's thread uploads them in order, the small tensors as
// stored, each layer's hyper-connections and experts layer, the model's mixer and LM head, the
// MTP head, and the token embedding and n-gram tables left in the mapped files.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "base/result.h"
#include "models/qwen4x/experts_load.h"
#include "models/qwen4x/hyper.h"
#include "models/qwen4x/ngram.h"
#include "models/qwen4x/specs.h"
#include "packer/weights_config.h"

namespace pelk {

inline constexpr uint8_t kNoHiLayout = 255;

// Builds a layer's experts (the loader's expert context): layer index, configuration, checkpoint.
using QxExpertsMaker = std::function<Result<std::unique_ptr<QxLayerExperts>, std::string>(
    uint64_t layer, const Qwen4xConfig& config, const Checkpoint& checkpoint)>;
// The maker of experts layers from an expert-offloaded pack (the context must outlive the load).
QxExpertsMaker pack_experts_maker(const QxExpertsContext& context);

struct PleWeights {
  DeviceTensor projection;  // key rows then value rows
  std::vector<DeviceBuffer> buffers;  // norm_key, norm_query, norm_conv, conv1d
};

struct Qwen4xLayer {
  HyperConnection attention_hc;
  HyperConnection mlp_hc;
  std::vector<DeviceTensor> attention;  // specs 1-3 of the layer
  std::vector<DeviceBuffer> small;      // four of the layer's kind
  std::optional<PleWeights> ple;
  uint64_t kind_index = 0;
  std::unique_ptr<QxLayerExperts> experts;
  uint8_t full_attention = 0;
};

struct MtpWeights {
  Qwen4xLayer layer;
  HyperConnection mixer;
  DeviceTensor fc_embedding;
  DeviceTensor fc_hidden;
  DeviceBuffer pre_fc_norm_embedding;
  DeviceBuffer pre_fc_norm_hidden;
};

struct Qwen4xWeights {
  Qwen4xConfig config;
  std::optional<HyperConnection> mixer;
  std::optional<MtpWeights> mtp;
  std::vector<std::optional<Qwen4xLayer>> layers;  // n, absent when not loaded
  std::optional<NgramTables> ngram;
  std::optional<DeviceTensor> lm_head;
  MappedTable embedding;
  uint64_t device_bytes = 0;
  uint8_t main_layout = 0;
};

struct Qwen4xLoad {
  std::string dir;
  uint64_t threads = 1;
  uint8_t main_layout = 0;
  uint8_t hi_layout = kNoHiLayout;
  std::optional<std::vector<uint64_t>> layers;
  QxExpertsMaker experts;
  bool mtp = false;
};

Result<Qwen4xWeights, std::string> load_qwen4x_weights(const Qwen4xLoad& load);

// The loader's spec list in build order, and the packing shape rule's split of it.
std::vector<PackGroup> qx_spec_list(const Qwen4xConfig& c, const std::vector<uint64_t>& layers, bool whole, bool mma,
                                    bool mtp);
// The full-attention projections and the LM head, packed in the hi layout when one is given.
std::set<std::string> qx_hi_set(const Qwen4xConfig& c, bool mtp);

// Packs packable spec k in the hi layout when the hi set holds it, else the main layout.
Result<PackedMatrix, std::string> pack_spec_job(const Checkpoint& checkpoint, const std::vector<PackGroup>& packable,
                                                const std::set<std::string>& hi, uint8_t main_layout, uint8_t hi_layout,
                                                uint64_t k);

}  // namespace pelk
