/*
 * Finds rows of embedding tables in mapped checkpoint files and copies them out on the host.
 * Loading maps the shards, checks their shapes and every head's region, and fills the table
 * description; the lookup then hashes each token with the two before it into one row per head.
 * Those load checks are what allow the lookup to index shards without bounds tests. Large chunks
 * are split over threads that write separate parts of one output. Each table shares ownership of
 * its file's mapping, so it remains valid after the cache is gone.
 */
#include "models/qwen4x/ngram.h"

#include <sys/mman.h>

#include <algorithm>
#include <cstring>
#include <filesystem>

#include "base/error.h"
#include "base/threads.h"
#include "packer/bf16.h"
#include "packer/fp8.h"

namespace pelk {

// The position in the array is the 4-bit code, so the order is part of the format. Zero is code 7,
// and the two sides are not mirror images.
const std::array<float, 16> kNf4Levels = {
    -1.0f,          -0.6961928009986877f, -0.5250730514526367f, -0.39491748809814453f,
    -0.28444138169288635f, -0.18477343022823334f, -0.09105003625154495f, 0.0f,
    0.07958029955625534f,  0.16093020141124725f,  0.24611230194568634f,  0.33791524171829224f,
    0.44070982933044434f,  0.5626170039176941f,   0.7229568362236023f,   1.0f};

namespace {

std::string n(uint64_t v) { return std::to_string(v); }

bool has_tensor(const Checkpoint& c, const std::string& name) { return find_tensor(c, name).has_value(); }

}  // namespace

Result<MappedTable, std::string> map_table_tensor(const Checkpoint& checkpoint, const std::string& name,
                                                  const std::string& dtype, MappingCache& cache,
                                                  uint64_t element_bytes) {
  auto found = find_tensor(checkpoint, name);
  if (!found) return err("no tensor " + name);
  const SafetensorsTensor& t = *found->tensor;
  if (t.dtype != dtype || t.shape.size() != 2)
    return err(name + ": " + t.dtype + " " + shape_list_text(t.shape) + ", where a " + dtype + " matrix is wanted");
  // The normalised path is the key, so tensors of one file share a mapping even when the path is
  // spelled differently, as in a/./b and a/b.
  const std::string path = std::filesystem::path(found->file->path).lexically_normal().string();
  auto at = cache.find(path);
  if (at == cache.end()) {
    auto mapped = map_pack_file(found->file->path);
    if (!mapped) return err(std::move(mapped.error()));
    at = cache.emplace(path, std::move(*mapped)).first;
  }
  // Columns become bytes here: a 1000 x 256 matrix of 2-byte elements has rows of 512 bytes.
  MappedTable table{at->second, t.offset, t.shape[0], t.shape[1] * element_bytes};
  // With the end inside the mapping, row(r) is in bounds for every r below rows; callers have to
  // keep r there.
  const uint64_t end = t.offset + table.rows * table.row_bytes;
  if (end > table.mapping->len) return err(name + ": past the end of " + found->file->path);
  // madvise needs a page-aligned start, so the offset is rounded down: 10000 becomes 8192. The
  // call is only a hint against read-ahead for scattered lookups, so its result is ignored.
  const uint64_t from = t.offset & ~uint64_t(4095);
  if (end > from) (void)madvise(const_cast<uint8_t*>(table.mapping->data) + from, end - from, MADV_RANDOM);
  return table;
}

Result<std::vector<int64_t>, std::string> read_i64_tensor(const Checkpoint& checkpoint, const std::string& name) {
  auto bytes = read_tensor_bytes(checkpoint, name);
  if (!bytes) return err(bytes.error().text());
  // Bytes after the last whole group of 8 are dropped.
  std::vector<int64_t> values(bytes->size() / 8);
  std::memcpy(values.data(), bytes->data(), values.size() * 8);
  return values;
}

Result<std::optional<NgramTables>, std::string> read_ngram_tables(const Checkpoint& checkpoint, const Qwen4xConfig& c,
                                                                  MappingCache& cache) {
  if (!c.ngram) return std::optional<NgramTables>();
  const Qwen4xNgram& g = *c.ngram;
  // Layer numbers carry on from the main layers into the MTP ones: with 48 hidden layers, layer 48
  // is mtp.layers.0.
  const std::string L = g.layer < c.num_hidden_layers ? c.weight_prefix + "layers." + n(g.layer)
                                                      : "mtp.layers." + n(g.layer - c.num_hidden_layers);
  const std::string P = L + ".ple.ple_embedding";
  auto multipliers = read_i64_tensor(checkpoint, P + ".layer_multipliers");
  if (!multipliers) return err(std::move(multipliers.error()));
  auto sizes = read_i64_tensor(checkpoint, P + ".ngram_heads_vocab_sizes");
  if (!sizes) return err(std::move(sizes.error()));
  auto offsets = read_i64_tensor(checkpoint, P + ".ngram_heads_offsets");
  if (!offsets) return err(std::move(offsets.error()));
  // Each n-gram length from 2 to S has U heads: S = 3 and U = 4 want 8 heads, the first 4 for
  // bigrams and the last 4 for trigrams.
  const uint64_t S = g.ngram_size, U = g.heads_per_ngram, wanted = U * (S - 1);
  if (multipliers->size() != S || sizes->size() != wanted || offsets->size() != sizes->size())
    return err(P + ": " + n(multipliers->size()) + " multipliers, " + n(sizes->size()) + " sizes, " +
               n(offsets->size()) + " offsets, where " + n(wanted) + " heads of " + n(S) + "-grams are wanted");

  NgramTables t;
  // Shards are taken by number until one is absent, so a gap ends the run; the row total checked
  // below then shows whether enough were found.
  auto map_shards = [&](const std::string& suffix, const std::string& dtype, uint64_t bytes) -> Status {
    for (uint64_t k = 0;; ++k) {
      const std::string name = P + ".ngram_embedding.shard_" + n(k) + suffix;
      if (!has_tensor(checkpoint, name)) return std::nullopt;
      auto m = map_table_tensor(checkpoint, name, dtype, cache, bytes);
      if (!m) return std::move(m.error());
      t.shards.push_back(std::move(*m));
    }
  };
  Status mapped;
  // Three layouts are tried in turn: NF4 shards, one bf16 tensor, bf16 shards. When none exists
  // the shard list stays empty and the shape check refuses the table.
  if (has_tensor(checkpoint, P + ".ngram_embedding.shard_0.q4")) {
    t.nf4 = true;
    mapped = map_shards(".q4", "U8", 1);
  } else if (has_tensor(checkpoint, P + ".ngram_embedding.weight")) {
    auto m = map_table_tensor(checkpoint, P + ".ngram_embedding.weight", "BF16", cache, 2);
    if (!m) return err(std::move(m.error()));
    t.shards.push_back(std::move(*m));
  } else {
    mapped = map_shards(".weight", "BF16", 2);
  }
  if (mapped) return err(std::move(*mapped));

  t.heads = sizes->size();
  t.heads_per_ngram = U;
  t.values_per_head = t.heads == 0 ? 0 : g.ple_embed_dim / t.heads;
  // An NF4 row is a 2-byte scale and two codes a byte. For d = 128 that is 66 bytes, against 256
  // in bf16.
  const uint64_t d = t.values_per_head, row_bytes = t.nf4 ? d / 2 + 2 : 2 * d;
  uint64_t total = 0;
  for (int64_t s : *sizes) total += uint64_t(s);
  // d must be even because codes are packed in pairs.
  bool alike = d % 2 == 0 && !t.shards.empty();
  if (alike) {
    t.rows_per_shard = t.shards[0].rows;
    // Equal shards let the lookup find a row by one division and one remainder.
    for (const MappedTable& s : t.shards) alike = alike && s.rows == t.rows_per_shard && s.row_bytes == row_bytes;
    alike = alike && total <= t.shards.size() * t.rows_per_shard && t.heads > 0 &&
            uint64_t(offsets->back()) + uint64_t(sizes->back()) == total;
  }
  if (!alike) return err(P + ": the table's shards are not " + n(total) + " rows of " + n(d) + " in shards alike");
  // Every head's region must be a nonzero run of rows inside the table: a size of 0 would divide
  // by zero and a region past the table would read past the mappings.
  const uint64_t rows = t.shards.size() * t.rows_per_shard;
  for (uint64_t h = 0; h < t.heads; ++h) {
    // A negative value from the file becomes a huge unsigned one and is refused. The offset is
    // compared first so that rows - offset cannot wrap.
    const uint64_t size = uint64_t((*sizes)[h]), offset = uint64_t((*offsets)[h]);
    if (size == 0 || offset > rows || size > rows - offset)
      return err(P + ": head " + n(h) + " of " + n(size) + " rows at " + n(offset) + ", past the table's " + n(rows));
    t.vocab_sizes.push_back(size);
    t.offsets.push_back(offset);
  }
  t.multipliers = {(*multipliers)[0], (*multipliers)[1], (*multipliers)[2]};
  t.separator = uint32_t(c.eos_token_id);
  return std::optional<NgramTables>(std::move(t));
}

// Aims at 64 or more positions a thread and at most 128 threads. 200 positions give c = 3, a chunk
// of 67 and 3 threads taking 67, 67 and 66. The count is worked out again from the rounded-up
// chunk, since fewer threads may do: 8200 positions give c = 128 and a chunk of 65, which 127
// threads cover.
std::pair<uint64_t, uint64_t> ngram_split(uint64_t p) {
  if (p <= 127) return {p, p == 0 ? 0 : 1};
  const uint64_t c = std::min<uint64_t>(p / 64, 128);
  const uint64_t chunk = (p + c - 1) / c;
  return {chunk, (p + chunk - 1) / chunk};
}

uint64_t ngram_row(const NgramTables& t, uint32_t a32, uint32_t b32, uint32_t c32, uint64_t i) {
  // A trigram never reaches back across the end-of-text token.
  const uint64_t a = a32, b = b32, c = b32 == t.separator ? uint64_t(t.separator) : uint64_t(c32);
  // The products wrap at 64 bits, and that wrap is part of the hash: another width or signed
  // arithmetic would pick other rows. Bigram heads leave the third token out.
  const uint64_t key = (a * uint64_t(t.multipliers[0])) ^ (b * uint64_t(t.multipliers[1])) ^
                       (i < t.heads_per_ngram ? 0 : c * uint64_t(t.multipliers[2]));
  // The remainder stays inside the head's own region: key 1003 with size 100 and offset 500 is row
  // 503.
  return key % t.vocab_sizes[i] + t.offsets[i];
}

namespace {

// Works on positions [from, to) but indexes `out` from the start of the whole chunk, so threads
// given separate ranges never write the same bytes.
void rows_of_positions(const NgramTables& t, const std::vector<uint32_t>& history, uint64_t from, uint64_t to,
                       uint8_t* out) {
  const uint64_t d = t.values_per_head, slot = 2 * d;
  for (uint64_t j = from; j < to; ++j) {
    for (uint64_t i = 0; i < t.heads; ++i) {
      // Two context tokens lead the history, so position j is at j + 2 and its two predecessors
      // exist even for j = 0.
      const uint64_t row = ngram_row(t, history[j + 2], history[j + 1], history[j], i);
      // With 1000 rows a shard, row 2500 is row 500 of shard 2.
      const MappedTable& shard = t.shards[row / t.rows_per_shard];
      const uint8_t* src = shard.row(row % t.rows_per_shard);
      // With 8 heads and 256-byte slots, position 2 and head 3 start at slot 19, byte 4864.
      uint8_t* dst = out + (j * t.heads + i) * slot;
      if (!t.nf4) {
        std::memcpy(dst, src, slot);
        continue;
      }
      // Copied byte by byte because a row in the mapping need not be aligned for a 16-bit read.
      uint16_t scale_bits;
      std::memcpy(&scale_bits, src, 2);
      const float scale = bf16_to_f32(scale_bits);
      for (uint64_t k = 0; k < d; ++k) {
        // The low half of a byte comes first: 0xA3 holds code 3 for the even k and code 10 for the
        // odd one.
        const uint8_t code = (src[2 + k / 2] >> (4 * (k % 2))) & 0xF;
        const uint16_t v = f32_to_bf16_rne(kNf4Levels[code] * scale);
        std::memcpy(dst + 2 * k, &v, 2);
      }
    }
  }
}

}  // namespace

void compute_ngram_rows(const NgramTables& t, std::array<uint32_t, 2> context, std::span<const uint32_t> tokens,
                        std::span<uint8_t> out) {
  std::vector<uint32_t> history{context[0], context[1]};
  history.insert(history.end(), tokens.begin(), tokens.end());
  const uint64_t p = tokens.size();
  const auto [chunk, count] = ngram_split(p);
  if (count <= 1) {
    rows_of_positions(t, history, 0, p, out.data());
    return;
  }
  // The threads borrow the history and the output by reference, so the join must come before this
  // function returns.
  ThreadGroup group;
  for (uint64_t k = 0; k < count; ++k) {
    const uint64_t from = k * chunk, to = std::min(p, from + chunk);
    group.spawn([&t, &history, from, to, &out] { rows_of_positions(t, history, from, to, out.data()); });
  }
  if (auto panicked = group.join()) fatal(*panicked);
}

std::vector<uint8_t> ngram_rows_buffer(const NgramTables& t, std::array<uint32_t, 2> context,
                                       std::span<const uint32_t> tokens) {
  std::vector<uint8_t> out(tokens.size() * t.position_bytes(), 0);
  compute_ngram_rows(t, context, tokens, out);
  return out;
}

Status gather_table_rows(const MappedTable& table, std::span<const uint32_t> ids, std::span<uint8_t> out,
                         uint64_t slot_bytes) {
  // A wrong slot size is the caller's mistake and faults, whereas a bad id is returned as an
  // error; slots before that id are already filled.
  if (table.row_bytes != slot_bytes) internal_fault("a table row of the slot's size");
  for (size_t k = 0; k < ids.size(); ++k) {
    if (ids[k] >= table.rows)
      return "token " + n(ids[k]) + " past the table's " + n(table.rows) + " rows";
    std::memcpy(out.data() + k * slot_bytes, table.row(ids[k]), slot_bytes);
  }
  return std::nullopt;
}

}  // namespace pelk
