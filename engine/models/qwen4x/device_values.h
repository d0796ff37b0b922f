// Host values uploaded to the device as they lie in memory, for the qwen4x loaders and builder.
#pragma once

#include <string>
#include <utility>

#include "base/result.h"
#include "gpu/dev.h"

namespace pelk {

// A vector's or span's values, in one buffer of their bytes.
Result<DeviceBuffer, std::string> upload_values(const auto& values) {
  return upload_device(values.data(), values.size() * sizeof(values[0]));
}

// Moves a made buffer into `into`, or gives its error.
inline Status upload_into(DeviceBuffer& into, Result<DeviceBuffer, std::string> made) {
  if (!made) return std::move(made.error());
  into = std::move(*made);
  return std::nullopt;
}

}  // namespace pelk
