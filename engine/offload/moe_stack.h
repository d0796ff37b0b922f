// One expert matrix of an experts layer on the GPU: the matrices of every expert, or of a number
// of places the expert cache fills, end to end in one data buffer and one scale buffer. Block
// stacks (tags 4, 5, 6: Int6, Int5, Int4 tiles) hold first matrices and block-layout second
// matrices; row stacks (tags 8, 9, 10: one row of six, five or four bits per neuron) hold the
// second matrix of relu-squared experts. Lossless stacks hold every expert of a matrix packed
// whole in the mma or mma12 form (rows of expert e after those of expert e - 1).
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "base/result.h"
#include "gpu/dev.h"
#include "packer/pack.h"
#include "weights/upload.h"

namespace pelk {

struct ExpertStack {
  uint32_t form = 0;  // the layout's tag; 0 in the mma12 form
  std::array<uint32_t, 3> words{};  // the pack's words; in the mma12 form its parameters
  CUdeviceptr scales = 0;  // the block layouts' scales, the mma form's blocks, the mma12 form's exceptions
  std::optional<CUdeviceptr> extra;  // the lossless forms' block or exception bases; absent in a block stack
  CUdeviceptr data = 0;
  uint64_t stack_rows = 0;  // experts x rows
  uint64_t stack_columns = 0;
  uint64_t experts = 0;
  uint64_t places = 0;  // experts for a full stack, the places for a stack of places
  uint64_t rows = 0;    // of one expert's matrix
  uint64_t columns = 0;
  uint64_t expert_bytes = 0;
  uint64_t expert_scale_bytes = 0;
  uint64_t total_bytes = 0;
  DeviceBuffer data_buffer;
  DeviceBuffer scale_buffer;
  DeviceBuffer extra_buffer;
  uint32_t tag = 0;
  uint8_t library_form = 0;  // 0: the library's mma products (the mma form, the block layouts); 1: its mma12 ones
};

struct RowStack {
  DeviceBuffer data;
  DeviceBuffer scales;
  uint64_t experts = 0;
  uint64_t places = 0;
  uint64_t neurons = 0;  // rows of one expert
  uint64_t outputs = 0;  // weights in a row, a multiple of 32
  uint64_t expert_bytes = 0;
  uint64_t expert_scale_bytes = 0;
  uint64_t total_bytes = 0;
  uint32_t tag = 0;
  uint32_t bits = 0;
};

// The second matrix of a layer: a block stack or a row stack.
using SecondStack = std::variant<ExpertStack, RowStack>;

struct HostBlockStack {
  std::vector<uint8_t> data;
  std::vector<uint8_t> scales;
  uint64_t experts = 0, rows = 0, columns = 0;
  uint32_t tag = 0;
  std::array<uint32_t, 3> words{};
};

struct HostRowStack {
  std::vector<uint8_t> data;
  std::vector<uint8_t> scales;
  uint64_t experts = 0, neurons = 0, outputs = 0;
  uint32_t tag = 0;
  std::array<uint32_t, 3> words{};
};

// Data bytes of one expert of r x c at a block tag (0 for another tag).
uint64_t block_expert_bytes(uint32_t tag, uint64_t rows, uint64_t columns);
// Bytes of one neuron's row of m outputs at a row tag: (m / 32) x 4 x bits, rounded up to 16.
uint64_t row_bytes(uint32_t tag, uint64_t outputs);

Result<ExpertStack, std::string> make_place_stack(uint32_t tag, std::array<uint32_t, 3> words, uint64_t experts,
                                                  uint64_t places, uint64_t rows, uint64_t columns);
Result<ExpertStack, std::string> upload_block_stack(const HostBlockStack& host);
Result<ExpertStack, std::string> wrap_block_stack(uint32_t tag, std::array<uint32_t, 3> words, uint64_t experts,
                                                  uint64_t rows, uint64_t columns, DeviceBuffer data,
                                                  DeviceBuffer scales);
// Every expert of a matrix held losslessly: one packed [E x r, c] matrix in the mma form (tags 2
// and 3) or the mma12 form, r a multiple of 64 and c of 16. It takes the tensor over and frees its
// buffers on a refusal.
Result<ExpertStack, std::string> wrap_packed_stack(DeviceTensor tensor, uint64_t experts);
Result<ExpertStack, std::string> upload_packed_stack(PackedMatrix matrix, uint64_t experts);

// A row stack of P zero-filled places for E experts (the second matrix of cached experts).
Result<RowStack, std::string> make_row_place_stack(uint32_t tag, uint64_t experts, uint64_t places, uint64_t neurons,
                                                   uint64_t outputs);
Result<RowStack, std::string> upload_row_stack(const HostRowStack& host);
Result<RowStack, std::string> wrap_row_stack(uint32_t tag, uint64_t experts, uint64_t neurons, uint64_t outputs,
                                             DeviceBuffer data, DeviceBuffer scales);

// Where expert (or place) e of a stack starts.
inline CUdeviceptr expert_data(const ExpertStack& s, uint64_t e) { return s.data + e * s.expert_bytes; }
inline CUdeviceptr expert_scales(const ExpertStack& s, uint64_t e) { return s.scales + e * s.expert_scale_bytes; }

}  // namespace pelk
