// A dense decoder-only model (Qwen3ForCausalLM) with its weights on the GPU, and the two loaders
// that make it: from a packed save of the tensor-core layouts (one reader thread, three pinned
// staging buffers), or from a plain checkpoint packed while loading (ordered worker threads).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "gpu/dev.h"
#include "packer/json.h"
#include "packer/weights_config.h"
#include "weights/read.h"
#include "weights/threads.h"
#include "weights/upload.h"

namespace pelk {

struct LayerWeights {
  DeviceTensor qkv;      // q, k and v rows stacked
  DeviceTensor o;
  DeviceTensor gate_up;  // gate rows, then up rows
  DeviceTensor down;
  DeviceBuffer input_layernorm;
  DeviceBuffer post_attention_layernorm;
  DeviceBuffer q_norm;
  DeviceBuffer k_norm;
};

// Per matrix kind ("qkv", "o", "gate_up", "down", "embed", "lm_head"): packed bytes, weights.
struct CensusEntry6 {
  std::string kind;
  uint64_t packed_bytes = 0;
  uint64_t weights = 0;
};
using MatrixCensus = std::vector<CensusEntry6>;

struct DenseWeights {
  ModelConfig config;
  std::vector<LayerWeights> layers;
  MatrixCensus census;
  std::string dir;
  DeviceTensor embed;
  std::optional<DeviceTensor> lm_head;  // absent with tied embeddings
  DeviceBuffer final_norm;
  DeviceBuffer rope_cos;
  DeviceBuffer rope_sin;
  uint64_t device_bytes = 0;  // all device memory the record owns
  uint64_t dense_bytes = 0;   // the same weights as plain bf16
  uint8_t layout = 0;         // 0 mma, 1 mma12
};

// The rotary tables, cosine then sine, P x d/2 bf16 values each, position-major.
std::pair<std::vector<uint16_t>, std::vector<uint16_t>> rope_tables(uint64_t head_dim, uint64_t positions,
                                                                    double theta);
// The same for the first `pairs` pairs of the head only (P x pairs each): the frequencies stay the
// full head's, the exponent always dividing by `head_size`. f32 powf, cosf and sinf throughout,
// each value rounded to bf16 to nearest even.
std::pair<std::vector<uint16_t>, std::vector<uint16_t>> rope_tables(uint64_t head_size, uint64_t pairs,
                                                                    uint64_t positions, double theta);

Result<DenseWeights, std::string> assemble_dense_weights(ModelConfig config, uint8_t layout,
                                                         std::vector<LayerWeights> layers, DeviceBuffer final_norm,
                                                         DeviceTensor embed, std::optional<DeviceTensor> lm_head,
                                                         bool limit_given, uint64_t position_limit, std::string dir);

// The save's tensor-core layout: true mma12, false mma, nothing when pelk.json does not say.
std::optional<bool> pack_is_mma12(const std::string& dir);

// A pack the packed loader will build.
struct PlannedPack {
  std::string name;
  uint64_t rows = 0;
  uint64_t cols = 0;
  PackWords words;
  bool mma12 = false;
};

// One device buffer per read, in read order, with the read's name.
struct Upload {
  std::string name;
  DeviceBuffer buffer;
};

// Reads every request on one reader thread into three page-locked staging buffers and copies
// each chunk to a device buffer of its request on `stream`. A request of length 0 gets a one-byte
// allocation of length 0. Any failure releases every buffer made here.
Result<std::vector<Upload>, std::string> read_and_upload(const std::vector<ReadRequest>& reads, CUstream stream);

Result<DenseWeights, std::string> load_packed_model(const std::string& dir, bool limit_given, uint64_t position_limit,
                                                    CUstream stream);

Result<DenseWeights, std::string> load_dense_model(const std::string& dir, bool limit_given, uint64_t position_limit,
                                                   uint64_t threads, Layout layout);

// The matrix requests of a dense model, in upload order: embedding, LM head (untied), then per
// layer qkv, o, gate_up, down.
std::vector<MatrixRequest> dense_matrix_requests(const ModelConfig& config);

// Weights counted one by one (F): embeddings (once when tied) and every layer's matrices.
uint64_t dense_weight_count(const ModelConfig& config);
// Bytes of the model's weights in bfloat16.
uint64_t dense_bf16_bytes(const ModelConfig& config);

}  // namespace pelk
