// Reading what a loader put on the simulated device back to the host: a buffer's bytes, and a
// matrix decoded to bf16 with the packer's decoders (nothing when it does not decode).
#pragma once

#include <cstring>
#include <optional>
#include <vector>

#include "gpu/dev.h"
#include "packer/pack.h"
#include "weights/upload.h"

namespace pelk::test {

inline std::vector<uint8_t> download(const DeviceBuffer& b) {
  std::vector<uint8_t> out(b.bytes);
  if (b.bytes && (*driver())->cuMemcpyDtoH_v2(out.data(), b.ptr, b.bytes) != 0) out.clear();
  return out;
}

inline std::optional<std::vector<uint16_t>> decode(const DeviceTensor& t) {
  std::vector<uint8_t> data = download(t.data), second = download(t.second), third_bytes = download(t.third);
  std::vector<uint32_t> third(third_bytes.size() / 4);
  std::memcpy(third.data(), third_bytes.data(), third.size() * 4);
  PackView view{data, second, third, t.rows, t.cols, 0, 0, 0, t.variant == TensorVariant::mma12};
  if (view.mma12) {
    view.h0 = t.mma12_params[0] * 0x01010101u;
  } else {
    view.h0 = t.words[0];
    view.h1 = t.words[1];
    view.h2 = t.words[2];
  }
  std::vector<uint16_t> out(t.rows * t.cols);
  if (!decode_any_pack(view, out)) return std::nullopt;
  return out;
}

}  // namespace pelk::test
