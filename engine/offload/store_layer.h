// A layer whose experts' bytes are all in host memory, registered with the store: its matrices
// checked and copied into pinned memory for the copy thread, with the optional host half the host
// products read (the first matrices in the host block form, or a Zurezuzizud group's blocks).
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <variant>
#include <vector>

#include "offload/store.h"
#include "weights/hb.h"

namespace pelk {

// One matrix of the layer, every expert end to end, and its GPU places' bases.
struct MatrixBytes {
  std::span<const uint8_t> code;
  std::span<const uint8_t> side;
  uint64_t code_per_expert = 0;
  uint64_t side_per_expert = 0;
  std::array<CUdeviceptr, 2> device_base{};
};

// The first matrices of a block-layout layer in the host block form, owned.
struct HostRows {
  std::vector<uint8_t> data;
  std::vector<uint8_t> scales;
  uint64_t rows = 0, columns = 0;
  uint32_t bits = 0;
};

using HostHalfDescription = std::variant<std::monostate, HostRows, HbLayout>;

Status make_store_layer(StoreCell& cell, uint64_t key, uint64_t experts, uint64_t places,
                        const std::vector<MatrixBytes>& matrices, HostHalfDescription host_half);

// The pinned copies of the matrices, in order; the first failure releases what was made.
Result<std::vector<MatrixPart>, std::string> pin_matrix_copies(const std::vector<MatrixBytes>& matrices);

}  // namespace pelk
