/*
 * Moves weights from host memory or a checkpoint into device buffers and keeps the resulting
 * tensors in maps by name. A packed matrix is uploaded buffer by buffer and then assembled into
 * one tensor that owns all three. Checkpoint tensors are looked up first, so an absent name gets
 * its own message, then read into host memory and uploaded through one shared helper. The map
 * functions move tensors in and out, so ownership always passes to the map or to the caller.
 */
#include "weights/upload.h"

#include <cstring>

namespace pelk {

// Only the low byte of `hb` is kept: 0x1234 gives four bytes of 0x34, and the other twelve stay
// zero.
std::array<uint8_t, 16> mma12_params_of(uint32_t hb) {
  std::array<uint8_t, 16> p{};
  for (int i = 0; i < 4; ++i) p[i] = uint8_t(hb);
  return p;
}

DeviceTensor make_device_tensor(bool mma12, std::array<uint32_t, 3> words, std::array<uint8_t, 16> params,
                                uint64_t rows, uint64_t cols, DeviceBuffer data, DeviceBuffer second,
                                DeviceBuffer third) {
  DeviceTensor t;
  t.variant = mma12 ? TensorVariant::mma12 : TensorVariant::words;
  // Only the chosen form's parameters are stored; the other field keeps its zeros.
  if (mma12) {
    t.mma12_params = params;
  } else {
    t.words = words;
  }
  t.rows = rows;
  t.cols = cols;
  // Summed before the buffers are moved from, while their sizes are still sure to be there.
  t.total_bytes = data.bytes + second.bytes + third.bytes;
  t.data = std::move(data);
  t.second = std::move(second);
  t.third = std::move(third);
  return t;
}

Result<DeviceTensor, std::string> upload_host_tensor(PackedMatrix matrix) {
  PackedMatrix host = std::move(matrix);  // released on every path when this frame ends
  auto data = upload_device(host.data.data(), host.data.size());
  // On an early return the buffers uploaded so far are freed as their results go out of scope.
  if (!data) return err(std::move(data.error()));
  auto second = upload_device(host.second.data(), host.second.size());
  if (!second) return err(std::move(second.error()));
  // This member is counted in 32-bit entries, unlike the two byte buffers before it: 10 entries
  // make 40 bytes.
  auto third = upload_device(host.third.data(), host.third.size() * sizeof(uint32_t));
  if (!third) return err(std::move(third.error()));
  // The mma12 form keeps its window base in every byte of h0.
  return make_device_tensor(host.mma12, {host.h0, host.h1, host.h2}, mma12_params_of(host.h0 & 0xFF), host.rows,
                            host.columns, std::move(*data), std::move(*second), std::move(*third));
}

std::optional<DeviceTensor> put_tensor(TensorMap& map, std::string name, DeviceTensor tensor) {
  auto it = map.find(name);
  if (it == map.end()) {
    map.emplace(std::move(name), std::move(tensor));
    return std::nullopt;
  }
  // The replaced tensor goes back to the caller, who thereby decides when its device memory is
  // released.
  DeviceTensor old = std::move(it->second);
  it->second = std::move(tensor);
  return old;
}

std::optional<DeviceTensor> take_tensor(TensorMap& map, std::string_view name) {
  auto it = map.find(std::string(name));
  if (it == map.end()) return std::nullopt;
  // Moved out before the erase, which destroys the map's element.
  DeviceTensor t = std::move(it->second);
  map.erase(it);
  return t;
}

std::string err_embedding_not_packed() { return "the embedding is not packed"; }
std::string err_lm_head_not_packed() { return "the LM head is not packed"; }

// Source and destination of one range must not overlap, as memcpy requires; where destinations of
// two ranges overlap, the later one wins.
void copy_chunks(const std::vector<std::tuple<const void*, void*, uint64_t>>& ranges) {
  for (const auto& [source, destination, bytes] : ranges) std::memcpy(destination, source, bytes);
}

namespace {

// Expects the caller to have found the name already; a failure here is therefore one of reading or
// uploading, passed on as text.
Result<DeviceBuffer, std::string> upload_found(const Checkpoint& checkpoint, std::string_view name) {
  auto bytes = read_tensor_bytes(checkpoint, name);
  if (!bytes) return err(bytes.error().text());
  std::vector<uint8_t> host = std::move(*bytes);
  return upload_device(host.data(), host.size());
}

}  // namespace

Result<DeviceBuffer, std::string> read_checkpoint_tensor(const Checkpoint& checkpoint, std::string_view name) {
  if (!find_tensor(checkpoint, name)) return err("no tensor " + std::string(name));
  return upload_found(checkpoint, name);
}

Result<DeviceBuffer, std::string> upload_any_tensor(const Checkpoint& checkpoint, std::string_view name) {
  if (!find_tensor(checkpoint, name)) return err(checkpoint.dir + ": no tensor " + std::string(name));
  return upload_found(checkpoint, name);
}

Result<DeviceBuffer, std::string> upload_checkpoint_tensor(const Checkpoint& checkpoint, std::string_view name) {
  auto found = find_tensor(checkpoint, name);
  if (!found) return err("no tensor " + std::string(name));
  // The dtype comes from the lookup alone, so a wrong one costs no read and no device memory.
  if (found->tensor->dtype != "BF16")
    return err(std::string(name) + ": " + found->tensor->dtype + " where bf16 is wanted");
  return upload_found(checkpoint, name);
}

}  // namespace pelk
