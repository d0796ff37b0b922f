// A hyper-connection's weights: the low-rank mixing pair (matrices in the mma layout, int8 rows with
// a scale a row in every other), its norm and, for a layer's two, the block inject weights.
#pragma once

#include <cstdint>
#include <string>
#include <variant>

#include "base/result.h"
#include "models/qwen4x/specs.h"

namespace pelk {

struct HcMatrices {
  DeviceTensor down;  // R rows of C x hidden
  DeviceTensor up;    // C x hidden rows of R
};
struct HcInt8 {
  DeviceBuffer down_codes;   // R rows of C x hidden int8
  DeviceBuffer down_scales;  // R f32
  DeviceBuffer up_codes;     // C x hidden rows of R int8
  DeviceBuffer up_scales;    // C x hidden f32
  uint64_t bottleneck = 0;
  uint64_t padded_bottleneck = 0;  // R rounded up to a multiple of 128
};
using HyperConnectionMix = std::variant<HcMatrices, HcInt8>;

struct HyperConnection {
  uint64_t inject_present = 0;
  DeviceBuffer inject;
  HyperConnectionMix mix;
  DeviceBuffer norm;
  uint64_t device_bytes() const;
};

// What the loader passes: the configuration, whether the main layout is other than mma, the checkpoint.
struct HcContext {
  const Qwen4xConfig* config = nullptr;
  bool int8_mix = false;
  const Checkpoint* checkpoint = nullptr;
};

Result<HyperConnection, std::string> load_hyper_connection(const HcContext& context, FetchContext& fetch,
                                                           const std::string& prefix, bool with_inject);

}  // namespace pelk
