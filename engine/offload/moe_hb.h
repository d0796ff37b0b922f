// Zurezuzizud experts layers: the grouping of a layer's experts by bit width from the manifest
// alone, the layer record whose groups are read later, and the on-demand reader that fills one
// expert's code place and side place from the pack's files with merged, direct reads.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <sys/types.h>
#include <vector>

#include "base/result.h"
#include "base/unique_fd.h"
#include "gpu/dev.h"
#include "packer/checkpoint.h"
#include "packer/json.h"
#include "weights/hb.h"
#include "weights/nemotron_config.h"

namespace pelk {

struct HbGrouping {
  std::vector<uint8_t> group;  // per expert: 0 two bits, 1 three bits
  std::vector<uint16_t> slot;  // per expert: its position in its group's list
  std::array<std::vector<uint16_t>, 2> ids;  // each group's experts, ascending
};

// The bits of every expert's two packs, from the manifest; the first refusal ends the step.
Result<HbGrouping, std::string> group_experts_by_bits(const JsonValue& manifest, const NemotronHConfig& config,
                                                      uint64_t layer);
// The layer record with each group's layout and size but no expert bytes, and the layer's signs.
Result<HbLayerExperts, std::string> plan_grouped_experts(const Checkpoint& checkpoint, const NemotronHConfig& config,
                                                         uint64_t layer, const HbGrouping& grouping);

// ---- reading experts on demand -------------------------------------------------------------------

// The system calls the reader makes, replaceable by tests.
struct PackFileCalls {
  int (*open)(const char* path, int flags, mode_t mode);
  ssize_t (*pread)(int fd, void* buffer, size_t bytes, off_t offset);
};
PackFileCalls& pack_file_calls();

struct PackFile {
  std::string path;
  UniqueFd fd;
  bool direct = false;
  std::atomic<uint8_t> direct_refused{0};
  // Opened once, without O_DIRECT, the first time direct reads are refused.
  std::once_flag buffered_once;
  UniqueFd buffered;
  std::string buffered_error;
};

// One member of one matrix of one expert.
struct MemberRead {
  uint64_t file_offset = 0;
  uint32_t destination = 0;
  uint32_t bytes = 0;
  uint16_t file = 0;
  uint8_t part = 0;  // 0 the code place, 1 the side place
};

struct HbExpertReads {
  std::array<MemberRead, 6> members;  // up data, blocks, codebook, then down's
  uint8_t group = 0;
};

struct HbReadPlan {
  std::vector<std::unique_ptr<PackFile>> files;
  std::vector<HbExpertReads> experts;
  std::array<HbLayout, 2> layouts;  // 2 bits, 3 bits
};

// One bit group's reader: group-local expert i is the layer's expert ids[i].
struct HbExpertReader {
  std::vector<uint16_t> ids;
  std::shared_ptr<const HbReadPlan> plan;
  Status read(uint64_t i, std::span<uint8_t> code, std::span<uint8_t> side) const;
};

Result<std::shared_ptr<HbReadPlan>, std::string> plan_host_reads(const Checkpoint& checkpoint,
                                                                 const NemotronHConfig& config, uint64_t layer,
                                                                 const std::vector<uint8_t>& groups);
Result<std::unique_ptr<PackFile>, std::string> open_pack_file(const std::string& path);
HbExpertReader make_expert_reader(std::shared_ptr<const HbReadPlan> plan, std::vector<uint16_t> ids);
Status read_expert_members(const HbReadPlan& plan, uint64_t expert, std::span<uint8_t> code, std::span<uint8_t> side);

// A thread's read buffer: 4096-aligned, its capacity a multiple of 4096 that only grows.
struct ReadBuffer {
  uint8_t* ptr = nullptr;
  uint64_t capacity = 0;
  bool taken = false;
  ReadBuffer() = default;
  ReadBuffer(const ReadBuffer&) = delete;
  ReadBuffer& operator=(const ReadBuffer&) = delete;
  ~ReadBuffer();
};
Result<std::span<uint8_t>, std::string> ensure_read_buffer(ReadBuffer& buffer, uint64_t bytes);

}  // namespace pelk
