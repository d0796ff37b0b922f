// The layer files of an expert-offloaded pack: each kept expert's four tensors found, checked and
// mapped, and optionally moved into one page-locked buffer so that GPU copies can run
// asynchronously.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "base/result.h"
#include "gpu/dev.h"
#include "packer/safetensors.h"
#include "weights/map.h"
#include "weights/offload_pack.h"

namespace pelk {

// Where one expert's bytes are: its packed rows (down first, then gate and up) and its tables.
struct ExpertView {
  uint64_t data = 0;   // absolute address
  uint64_t table = 0;  // absolute address
  uint64_t hidden = 0;
  uint64_t inter = 0;
  uint8_t up = 0;      // format codes
  uint8_t down = 0;
};

// A layer's experts. Run form: a layer without copies whose kept experts are all a+a, stored end
// to end in kept order, so two strides address them all. Scattered form: one entry per kept
// expert with its own addresses and sizes.
struct LayerExperts {
  bool run = false;
  std::vector<ExpertView> views;
  std::shared_ptr<PackMapping> file;  // the layer file's mapping (released once pinned)
  // run form
  uint64_t data_stride = 0;   // 3HI/4
  uint64_t table_stride = 0;  // 24I
  uint64_t x0 = 0;            // offsets of the first kept expert's rows and tables in the file
  uint64_t w0 = 0;
  // scattered form: offsets into `file` when no copy file was opened, else absolute addresses
  std::vector<uint64_t> data_addrs;
  std::vector<uint64_t> table_addrs;
  std::vector<uint32_t> data_sizes;
  std::vector<uint32_t> table_sizes;
  std::vector<FormatPair> formats;
  std::vector<uint8_t> kinds;  // up's kind in the low four bits, down's in the high four
  std::vector<std::shared_ptr<PackMapping>> mappings;  // the layer file's, then each copy file's
  std::shared_ptr<PinnedBuffer> pinned;                // after pin_pack_experts
  // the bytes of one GPU place
  uint64_t place_data_bytes = 0;
  uint64_t place_table_bytes = 0;
};

// Finds, checks and maps the kept experts of one layer.
Result<LayerExperts, std::string> open_expert_files(const OffloadPack& pack, uint64_t layer);

// The absolute offset of expert e's part ("d.0", "u.0", "d.1", "u.1") named e{:03}.{part}, else
// e{:04}.{part}, when it has the wanted dtype and two-dimensional shape.
Result<uint64_t, std::string> find_expert_tensor(const SafetensorsFile& file, const std::string& path,
                                                 uint64_t expert, std::string_view part, std::string_view dtype,
                                                 std::span<const uint64_t> shape);

// Moves a scattered layer's bytes into one page-locked buffer (data first, then tables, each
// part at a multiple of 64) and drops the page cache of its files; a run layer stays mapped.
Result<LayerExperts, std::string> pin_pack_experts(const OffloadPack& pack, uint64_t layer, LayerExperts experts);

// One copy of `length` bytes.
struct PinCopyJob {
  const uint8_t* source = nullptr;
  uint8_t* destination = nullptr;
  uint64_t length = 0;
};

// The jobs cut into consecutive chunks of max(ceil(jobs / chunks), 1), each copied in order on
// its own scoped thread; returns the number of threads used.
uint64_t run_copy_jobs(std::span<const PinCopyJob> jobs, uint64_t chunks);

}  // namespace pelk
