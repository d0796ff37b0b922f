// The expert-offloaded pack: a directory whose meta.json (format "pelk-x/1") describes one
// safetensors file per layer of routed experts packed as rows of a few bits with a table of bf16
// values a row, and optional GPU copies: directories of the same form holding some experts again,
// each in formats of its own. This reads the descriptions and gives the sizes derived from them;
// nothing in the system writes such packs.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"

namespace pelk {

// A packed row's format; the value is the code the records store.
enum class ExpertFormat : uint8_t { t = 0, a = 1, b = 2, c = 3 };

// Bytes of one packed row of h weights: ceil(h/5), h/4, 3h/8, h/2.
uint64_t format_row_bytes(uint8_t code, uint64_t h);
// bf16 table entries a row: 3, 4, 8, 16.
uint64_t format_entries(uint8_t code);
// The kind the expert tables give the format: t 3, a 0, b 1, c 2.
uint8_t format_kind(uint8_t code);
// "t", "a", "b" or "c".
char format_letter(uint8_t code);

// The formats of one expert: of its up part (gate and up rows, 2I) and of its down part (I rows).
struct FormatPair {
  uint8_t up = 0;
  uint8_t down = 0;
  bool operator==(const FormatPair&) const = default;
};

// "a" -> a+a, "c+t" -> c+t; anything else (upper case, "ab", "a+", blanks) -> none.
std::optional<FormatPair> parse_expert_format(std::string_view text);

// Bytes of one expert's packed rows (I.rowbytes(D) + 2I.rowbytes(U)) and of its tables
// (2.(I.entries(D) + 2I.entries(U))).
uint64_t expert_data_bytes(FormatPair pair, uint64_t h, uint64_t i);
uint64_t expert_table_bytes(FormatPair pair, uint64_t h, uint64_t i);

// Which GPU copies hold a layer's experts: this layer's file name in each copy (by copy index),
// and per kept expert the copy it is read from.
struct LayerCopies {
  std::vector<std::optional<std::string>> files;
  std::vector<std::optional<uint8_t>> placements;
};

struct PackLayer {
  uint64_t layer = 0;
  std::string file;                  // a plain name inside the pack directory
  std::vector<int8_t> signs;         // +1 or -1, one per hidden dimension
  std::vector<uint64_t> kept;        // expert numbers, increasing
  std::vector<FormatPair> formats;   // one per kept expert; a copy's format when a copy holds it
  std::optional<LayerCopies> copies;
  uint64_t expert_count = 0;         // pruned experts included
};

struct OffloadPack {
  std::string dir;
  std::vector<PackLayer> layers;        // by layer number (stable); lookups take the first
  std::vector<std::string> copy_dirs;   // in the order read, at most 255
  uint64_t hidden_size = 0;
  uint64_t moe_intermediate_size = 0;
};

inline constexpr uint64_t kMaxGpuCopies = 255;

// Reads dir/meta.json with the model's hidden size and expert intermediate size.
Result<OffloadPack, std::string> read_offload_pack(const std::string& dir, uint64_t hidden_size,
                                                   uint64_t moe_intermediate_size);

// Reads each copy directory's meta.json in order and records which experts it holds (a later copy
// overrides an earlier one). On failure the pack is left as it was.
Result<bool, std::string> read_gpu_copies(OffloadPack& pack, std::span<const std::string> dirs);

// The side-copy names to look for: "fast" then "hot", or "hot" alone with the option "precise".
std::vector<std::string> side_copy_candidates(std::span<const std::string> options);

// dir joined with the first candidate whose directory holds a meta.json; none with "no-side".
std::optional<std::string> find_side_copy(std::span<const std::string> candidates,
                                          std::span<const std::string> options, const std::string& dir);

// The first layer of that number, or nullptr.
const PackLayer* find_pack_layer(const OffloadPack& pack, uint64_t layer);

// The layer numbers below num_hidden_layers that the pack holds, increasing.
std::vector<uint64_t> pack_expert_layers(const OffloadPack& pack, uint64_t num_hidden_layers);

// The bytes of one GPU place for an expert of the layer.
uint64_t place_bytes(const OffloadPack& pack, uint64_t layer);
std::optional<uint64_t> max_place_bytes(const OffloadPack& pack, std::span<const uint64_t> layers);

// The bytes of the pack's layer files (a file that cannot be examined counts 0).
uint64_t pack_file_bytes(const OffloadPack& pack);

// The page-locked bytes the pack's experts take when pinned (each part rounded to 64).
uint64_t pack_host_bytes(const OffloadPack& pack);

}  // namespace pelk
