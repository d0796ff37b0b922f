// The draft model of a Gemma 4 model, its assistant, on the GPU: layers with query and output
// projections only (it reads the big model's keys and values), the two projections between the
// hidden sizes of both models and its own embedding as the head, every matrix in i6.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "base/result.h"
#include "gpu/dev.h"
#include "weights/gemma4_config.h"
#include "weights/read.h"
#include "weights/upload.h"

namespace pelk {

// The vectors come first so that a layer releases its matrices, then its vectors.
struct Gemma4DraftLayer {
  DeviceBuffer input_norm, post_attention_norm, pre_feedforward_norm, post_feedforward_norm;
  DeviceBuffer q_norm, layer_scalar;
  DeviceTensor q, o, gate_up, down;
  Gemma4LayerKind kind = Gemma4LayerKind::sliding;
};

struct Gemma4Draft {
  Gemma4Config config;
  DeviceTensor pre_projection;   // draft hidden x 2 big hidden
  DeviceTensor post_projection;  // big hidden x draft hidden
  DeviceTensor head;             // vocabulary x draft hidden
  DeviceBuffer final_norm;
  uint64_t weight_bytes = 0;  // the layers' matrices, the projections and the head
  std::vector<Gemma4DraftLayer> layers;  // last, so the layers are released first
};

// The draft's matrices in load order: per layer q, o, gate_up, down, then the two projections
// and the head (4 L + 3 entries); `big_hidden` is the big model's hidden size.
std::vector<MatrixRequest> gemma4_draft_tensors(const Gemma4Config& draft, uint64_t big_hidden);

// Loads the draft in `dir` for the big model of configuration `big`, refusing before its
// checkpoint is opened a draft whose heads or vocabulary differ from the big model's.
Result<Gemma4Draft, std::string> load_gemma4_draft(const std::string& dir, const Gemma4Config& big, uint64_t threads);

}  // namespace pelk
