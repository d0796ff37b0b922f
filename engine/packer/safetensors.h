// safetensors files: the header reader, which proves that a header describes its
// data region exactly, the two writers, and exact reads of byte ranges.
//
// Layout: an 8-byte little-endian header length N, N bytes of JSON header (the
// writers pad it with blanks to a multiple of 8), then the tensors' data back to back.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/channel.h"
#include "base/result.h"
#include "packer/lib_error.h"

namespace pelk {

// The largest header the reader takes; it bounds the one allocation a header costs.
inline constexpr uint64_t kMaxSafetensorsHeader = 100'000'000;

struct SafetensorsTensor {
  std::string name;
  std::string dtype;           // as written in the header
  std::vector<uint64_t> shape;  // empty for a scalar
  uint64_t offset = 0;         // absolute offset of the first byte in the file
  uint64_t length = 0;         // element size times the product of the shape
};

struct SafetensorsFile {
  std::string path;
  std::vector<SafetensorsTensor> tensors;  // header order
  std::vector<std::pair<std::string, std::string>> metadata;  // "__metadata__", header order
  uint64_t data_start = 0;                 // 8 + header length
};

// Bytes per element of a dtype name the reader takes, or nothing.
std::optional<uint64_t> dtype_size(std::string_view dtype);

// The rank of a dtype in the safetensors format's list ("BOOL" 0 .. "U64" 19), or nothing.
std::optional<uint8_t> dtype_code(std::string_view dtype);

// Reads and checks a file's header; the data region is never touched. Every byte of
// the data must belong to exactly one tensor: no gap, overlap or tail.
Result<SafetensorsFile, LibError> read_safetensors_header(const std::string& path);

// Reads exactly buffer.size() bytes at `offset` of the file. Errors name the path.
std::optional<LibError> read_file_at(const std::string& path, uint64_t offset, std::span<uint8_t> buffer);

// A new buffer of `length` bytes read at `offset` of the file.
Result<std::vector<uint8_t>, LibError> read_file_range(const std::string& path, uint64_t offset, uint64_t length);

// One tensor handed to write_safetensors; it borrows the caller's texts and bytes.
struct TensorRef {
  std::vector<uint64_t> shape;
  std::string_view name;
  std::string_view dtype;
  std::span<const uint8_t> data;
};

// Writes a small file with the caller's metadata and tensors (in the caller's order)
// under a temporary name (the extension replaced by "tmp"), syncs it and moves it to
// `path`. The final file is never touched before the move. Returns the operating
// system's error text on failure.
std::optional<std::string> write_safetensors(const std::string& path,
                                             const std::vector<std::pair<std::string, std::string>>& metadata,
                                             const std::vector<TensorRef>& tensors);

// One tensor a packing job hands to the shard writer, owned.
struct SavedTensor {
  std::string name;
  std::vector<uint64_t> shape;
  std::vector<uint8_t> data;          // little-endian bytes
  std::optional<std::string> sha256;  // for tensors the manifest lists; none for pack members
  std::string dtype;                  // a name dtype_code knows
};

// Writes a part file of a packed save: metadata {"format":"pt"}, tensors sorted by dtype
// rank (highest first) and then by name, straight to `path` through an 8 MiB buffer,
// not synced. Sorts `tensors` in place. Errors name the path.
std::optional<LibError> write_safetensors_shard(const std::string& path, std::vector<SavedTensor>& tensors);

// One part file for the shard writer: its full path and its tensors, owned.
struct ShardMessage {
  std::string path;
  std::vector<SavedTensor> tensors;
};

// The shard-writer thread's body: writes each shard received, in order, until every
// sender is gone (nothing) or a write fails (that failure). The receiver is dropped on
// return, so later sends fail and the packing learns that the writer stopped.
std::optional<LibError> shard_writer_loop(Receiver<ShardMessage> shards);

// A member of a pack as the pack driver stages it for engine.safetensors.
struct PackMember {
  std::string name;
  std::string dtype;
  std::vector<uint8_t> bytes;
};

// One-dimensional tensors borrowing from the members: shape [bytes / 4] for "I32",
// else [bytes].
std::vector<TensorRef> member_out_tensors(const std::vector<PackMember>& members);

// The text the pack driver reports when the packed embedding does not decode back.
std::string embedding_mismatch_error();

}  // namespace pelk
