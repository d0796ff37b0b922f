// Weights on the device: a packed matrix whose buffers are in device memory together with the
// kernels' view of it, the name-keyed maps the family loaders collect them in, and the small
// readers that put one checkpoint tensor on the device.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <unordered_map>
#include <vector>

#include "base/result.h"
#include "gpu/dev.h"
#include "packer/checkpoint.h"
#include "packer/pack.h"

namespace pelk {

enum class TensorVariant : uint32_t { words = 0, mma12 = 1, plain = 2 };

// A matrix in device memory. The words form holds the mma and block or row layouts (second =
// blocks, third = block_base); the mma12 form its exceptions (second = exc, third = exc_base);
// the plain form one whole tensor in `data`. Releasing it frees the buffers it owns.
struct DeviceTensor {
  TensorVariant variant = TensorVariant::words;
  std::array<uint32_t, 3> words{};
  std::array<uint8_t, 16> mma12_params{};
  uint64_t rows = 0;  // storage order: a row layout holds the input width here
  uint64_t cols = 0;
  uint64_t total_bytes = 0;  // the three buffers' byte lengths together
  DeviceBuffer data;
  DeviceBuffer second;
  DeviceBuffer third;

  CUdeviceptr data_ptr() const { return data.ptr; }
  CUdeviceptr second_ptr() const { return second.ptr; }
  CUdeviceptr third_ptr() const { return third.ptr; }
  uint64_t third_bytes() const { return third.bytes; }
};

// The mma12 parameters of a window base: the base in each of the first four bytes.
std::array<uint8_t, 16> mma12_params_of(uint32_t hb);

// A packed matrix, put together from three device buffers that already hold its members.
DeviceTensor make_device_tensor(bool mma12, std::array<uint32_t, 3> words, std::array<uint8_t, 16> params,
                                uint64_t rows, uint64_t cols, DeviceBuffer data, DeviceBuffer second,
                                DeviceBuffer third);

// Copies the matrix's three buffers to the device (synchronously) and releases the host copy,
// whatever the outcome. A failure leaves no device memory behind.
Result<DeviceTensor, std::string> upload_host_tensor(PackedMatrix matrix);

using TensorMap = std::unordered_map<std::string, DeviceTensor>;

// Stores under the name; returns the tensor that was there before (the stored key stays).
std::optional<DeviceTensor> put_tensor(TensorMap& map, std::string name, DeviceTensor tensor);
std::optional<DeviceTensor> take_tensor(TensorMap& map, std::string_view name);

std::string err_embedding_not_packed();  // "the embedding is not packed"
std::string err_lm_head_not_packed();    // "the LM head is not packed"

// Copies each (source, destination, bytes) range in list order.
void copy_chunks(const std::vector<std::tuple<const void*, void*, uint64_t>>& ranges);

// One checkpoint tensor on the device, any dtype: "no tensor {name}" when absent.
Result<DeviceBuffer, std::string> read_checkpoint_tensor(const Checkpoint& checkpoint, std::string_view name);
// The same, naming the directory: "{dir}: no tensor {name}".
Result<DeviceBuffer, std::string> upload_any_tensor(const Checkpoint& checkpoint, std::string_view name);
// BF16 only, tested before anything is read: "{name}: {dtype} where bf16 is wanted".
Result<DeviceBuffer, std::string> upload_checkpoint_tensor(const Checkpoint& checkpoint, std::string_view name);

}  // namespace pelk
