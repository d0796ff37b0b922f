// The scalar block members, the level table, the checked dispatchers and the builders of the host
// block form.
#include "cpu/cpu_block.h"

#include <cmath>
#include <cstring>

#include "base/threads.h"
#include "cpu/cpu_block_members.h"
#include "packer/lossy_block.h"
#include "packer/pack.h"

namespace pelk {

namespace {

std::string n(uint64_t v) { return std::to_string(v); }

// The 32 codes of block b of a row, in lane order.
void lane_codes(const BlockMatrix& m, const uint8_t* row, uint64_t b, uint8_t codes[32]) {
  // Each of the 16 bytes holds two codes, lane k in the low half and lane 16 + k in the high half:
  // 0xA3 at k = 0 gives codes[0] = 3 and codes[16] = 10.
  const uint8_t* nib = row + nibble_group_at(b);
  for (int k = 0; k < 16; ++k) {
    codes[k] = nib[k] & 15;
    codes[16 + k] = nib[k] >> 4;
  }
  // Wider codes keep their bits above the fourth in a separate group of the row; the table gives
  // the byte and shift for each lane.
  if (m.bits == 4) return;
  const BlockHighBits& t = m.bits == 5 ? kHighBits5 : kHighBits6;
  const uint8_t* high = row + high_group_at(m.bits, m.columns, b);
  for (int k = 0; k < 32; ++k) codes[k] = uint8_t(codes[k] | (((high[t.byte[k]] >> t.shift[k]) & t.mask) << 4));
}

void lane_weights(const BlockMatrix& m, const uint8_t* row, uint64_t b, float w[32]) {
  uint8_t codes[32];
  lane_codes(m, row, b, codes);
  // Codes are stored unsigned, so half the range is subtracted: 4 bits give -8 to 7, 5 bits -16 to
  // 15 and 6 bits -32 to 31.
  const int offset = 1 << (m.bits - 1);
  for (int k = 0; k < 32; ++k) w[k] = float(int(codes[k]) - offset);
}

}  // namespace

// Computes the dot product of z with each row from first up to, but not including, end. Each block
// of 32 columns is folded into 16 lanes, scaled and added to the lane sums, which
// block_halving_tree joins at the end. Float sums depend on their order, so regrouping these steps
// can change the low bits.
void block_rows_scalar(const BlockMatrix& m, const float* z, uint64_t first, uint64_t end, float* sums) {
  const uint64_t stride = block_row_stride(m.bits, m.columns);
  for (uint64_t r = first; r < end; ++r) {
    const uint8_t* row = m.codes.data() + r * stride;
    float acc[16] = {};
    for (uint64_t b = 0; b < m.columns / 32; ++b) {
      float w[32];
      lane_weights(m, row, b, w);
      const float s = block_scale(m, r, b);
      const float* zb = z + 32 * b;
      for (int k = 0; k < 16; ++k) {
        float p = w[k] * zb[k];  // a rounded product: the lane pair's chain starts here
        // fmaf rounds once for the multiply and add together; as two operations it could differ in
        // the last bit.
        float t = std::fmaf(w[16 + k], zb[16 + k], p);
        acc[k] = std::fmaf(t, s, acc[k]);
      }
    }
    // sums begins at the row first, so row 70 of a call that starts at 64 lands in sums[6].
    sums[r - first] = block_halving_tree(acc);
  }
}

// Adds up the listed rows, each times its neuron's value, into one output per column. A neuron
// listed twice counts twice. Row numbers are not checked here; add_neuron_rows does that before
// the call.
void block_add_scalar(const BlockMatrix& m, const HbEntry* neurons, uint64_t count, float* out) {
  const uint64_t stride = block_row_stride(m.bits, m.columns);
  // Clearing first means that an empty list gives all zeros.
  std::memset(out, 0, m.columns * sizeof(float));
  for (uint64_t e = 0; e < count; ++e) {
    const uint8_t* row = m.codes.data() + neurons[e].neuron * stride;
    for (uint64_t b = 0; b < m.columns / 32; ++b) {
      // Value and scale are multiplied once per block, so this product is already rounded when the
      // weights are applied.
      const float h = neurons[e].value * block_scale(m, neurons[e].neuron, b);
      float w[32];
      lane_weights(m, row, b, w);
      for (int k = 0; k < 32; ++k) out[32 * b + k] = std::fmaf(w[k], h, out[32 * b + k]);
    }
  }
}

// The members stand in the order of the numbers block_level_row returns: 0 scalar, 1 AVX2, 2
// AVX-512. Changing one without the other would run a kernel of the wrong level.
BlockKernels block_kernels = {{block_rows_scalar, block_rows_avx2, block_rows_avx512},
                              {block_add_scalar, block_add_avx2, block_add_avx512}};

uint64_t block_row_stride(uint32_t bits, uint64_t columns) { return row_stride(bits, columns); }

// Wants one stride of codes per row and two scale bytes per row for each 32 columns, so 64 columns
// take 4 scale bytes a row. Dividing the sizes avoids a rows * stride product that could wrap.
// Zero columns must be refused first, since both divisors come from columns.
bool block_matrix_valid(const BlockMatrix& m) {
  if (m.bits < 4 || m.bits > 6 || m.rows == 0 || m.columns == 0 || m.columns % 32 != 0) return false;
  const uint64_t stride = block_row_stride(m.bits, m.columns), groups = m.columns / 32;
  return m.codes.size() / stride == m.rows && m.codes.size() % stride == 0 && m.scales.size() / (2 * groups) == m.rows &&
         m.scales.size() % (2 * groups) == 0;
}

namespace {

// The member row of a level this computer runs; ends the work item otherwise.
int block_level_row(CpuLevel level) {
  if (level == CpuLevel::scalar) return 0;
  if (level != CpuLevel::avx2 && level != CpuLevel::avx512)
    fatal("internal error: entered unreachable code: " + std::string(kKernelNotRunHere));
  // Checked before the table is used, because a kernel with instructions the processor lacks would
  // crash.
  if (!cpu_level_available(level)) fatal(level_cannot_run_text(level));
  return level == CpuLevel::avx2 ? 1 : 2;
}

}  // namespace

void block_row_sums(CpuLevel level, const BlockMatrix& m, std::span<const float> z, uint64_t first, uint64_t end,
                    std::span<float> sums) {
  // end and the room of sums are the caller's to vouch for, but are held here too: never a stray write
  if (!block_matrix_valid(m) || end < first || z.size() < m.columns || end > m.rows || sums.size() < end - first)
    fatal("rows " + n(first) + " to " + n(end) + " of " + n(m.rows) + ", z of " + n(z.size()) + " values, " +
          n(sums.size()) + " sums");
  const int row = block_level_row(level);
  block_kernels.rows[row](m, z.data(), first, end, sums.data());
}

void add_neuron_rows(CpuLevel level, const BlockMatrix& m, std::span<const HbEntry> neurons, std::span<float> out) {
  bool fits = block_matrix_valid(m) && out.size() >= m.columns;
  // One entry past the last row fails the whole call before any output is written.
  for (const HbEntry& e : neurons) fits = fits && e.neuron < m.rows;
  if (!fits)
    fatal(n(out.size()) + " outputs of " + n(m.columns) + " and a neuron past the " + n(m.rows) + " rows");
  const int row = block_level_row(level);
  block_kernels.add[row](m, neurons.data(), neurons.size(), out.data());
}

// ---- builders --------------------------------------------------------------------------

Result<OwnedBlockMatrix, std::string> make_block_matrix(uint32_t bits, uint64_t rows, uint64_t columns,
                                                        std::vector<uint8_t> data, std::vector<uint8_t> scales) {
  if (bits < 4 || bits > 6) return err("a row layout of " + n(bits) + " bits: four, five and six are held");
  if (rows == 0 || columns == 0 || columns % 32 != 0)
    return err("a matrix of " + n(rows) + " x " + n(columns) + ": rows, and columns in runs of 32, are wanted");
  const uint64_t stride = block_row_stride(bits, columns), scale_row = columns / 32 * 2;
  const bool sized = data.size() / stride == rows && data.size() % stride == 0 && scales.size() / scale_row == rows &&
                     scales.size() % scale_row == 0;
  if (!sized) {
    // the products are only named when they fit in 64 bits, which a matching size implies
    auto times = [](uint64_t a, uint64_t b) { return b != 0 && a > ~uint64_t(0) / b ? ~uint64_t(0) : a * b; };
    return err(n(rows) + " rows of " + n(columns) + " at " + n(bits) + " bits take " + n(times(rows, stride)) + " + " +
               n(times(rows, scale_row)) + " bytes: " + n(data.size()) + " + " + n(scales.size()) + " are given");
  }
  // Both buffers are moved into the result, so the code and scale bytes are not copied again.
  return OwnedBlockMatrix{std::move(data), std::move(scales), rows, columns, bits};
}

// Packs codes given as one byte each, row by row, with one 16-bit scale for every 32 codes. The
// low four bits of a block go to its nibble group and the rest to its high group.
Result<OwnedBlockMatrix, std::string> encode_block_matrix(uint32_t bits, uint64_t rows, uint64_t columns,
                                                          std::span<const uint8_t> codes,
                                                          std::span<const uint16_t> scales) {
  if (bits < 4 || bits > 6 || rows == 0 || columns == 0 || columns % 32 != 0)
    return err("a matrix of " + n(rows) + " x " + n(columns) + " at " + n(bits) +
               " bits: four, five or six bits, and rows and columns in runs of 32, are wanted");
  bool fits = codes.size() / columns == rows && codes.size() % columns == 0 && scales.size() * 32 == codes.size();
  // A code too large for the width would lose its upper bits to the masks below, so it is refused:
  // at 5 bits the highest is 31.
  for (uint64_t i = 0; fits && i < codes.size(); ++i) fits = codes[i] < (1u << bits);
  if (!fits)
    return err(n(codes.size()) + " codes and " + n(scales.size()) + " scales for " + n(rows) + " x " + n(columns) +
               " at " + n(bits) + " bits");
  const uint64_t stride = block_row_stride(bits, columns), groups = columns / 32;
  std::vector<uint8_t> data(rows * stride, 0);
  for (uint64_t r = 0; r < rows; ++r) {
    uint8_t* row = data.data() + r * stride;
    for (uint64_t b = 0; b < groups; ++b) {
      // Eight codes share a nibble word, so 32 fill four. At 5 bits one high word takes a bit from
      // each code, and at 6 bits each of two words takes two bits from 16 codes. Code 45 splits
      // into 13 and 2, as 2 * 16 + 13 = 45.
      uint32_t nib[4] = {0, 0, 0, 0}, high[2] = {0, 0};
      for (uint32_t j = 0; j < 32; ++j) {
        const uint32_t c = codes[r * columns + 32 * b + j];
        nib[j / 8] |= (c & 15) << lossy::nibble_shift(j);
        if (bits == 5) high[0] |= ((c >> 4) & 1) << lossy::bit_shift(j);
        if (bits == 6) high[j / 16] |= ((c >> 4) & 3) << lossy::pair_shift(j);
      }
      std::memcpy(row + nibble_group_at(b), nib, 16);  // little-endian words, as the kernels read them
      if (bits != 4) std::memcpy(row + high_group_at(bits, columns, b), high, bits == 5 ? 4 : 8);
    }
  }
  std::vector<uint8_t> scale_bytes(2 * scales.size());
  for (uint64_t i = 0; i < scales.size(); ++i) {
    // The low byte goes first, so 0x1234 is stored as 0x34, 0x12.
    scale_bytes[2 * i] = uint8_t(scales[i]);
    scale_bytes[2 * i + 1] = uint8_t(scales[i] >> 8);
  }
  return make_block_matrix(bits, rows, columns, std::move(data), std::move(scale_bytes));
}

namespace {

// One expert of GPU tiles into codes (row-major) and scales, then the host block form.
Result<OwnedBlockMatrix, std::string> convert_one(const BlockConversion& run, std::span<const uint8_t> data,
                                                  std::span<const uint8_t> scales) {
  const lossy::BlockForm form = lossy::block_form(run.tag);
  if (run.tag < 4 || run.tag > 6)
    return err("a pack of layout " + n(run.tag) + ": the kestrel, swift and wren layouts are read");
  const uint64_t rows = run.rows, columns = run.columns;
  // The division bounds the tile count before the sizes are multiplied, so the count times 768
  // stays within 64 bits. The earlier tests keep columns / 16 from being 0.
  const bool shape = rows != 0 && columns != 0 && rows % 64 == 0 && columns % 32 == 0 &&
                     rows / 64 <= ~uint64_t(0) / 768 / (columns / 16) &&
                     data.size() == rows / 64 * (columns / 16) * form.tile_bytes &&
                     scales.size() == rows / 64 * (columns / 16) * 64;
  if (!shape)
    return err("a block pack of " + n(rows) + " x " + n(columns) + " with " + n(data.size()) + " + " +
               n(scales.size()) + " bytes is not one of the kestrel, swift and wren layouts");
  const uint64_t tiles_per_row = columns / 16, groups = columns / 32;
  std::vector<uint8_t> codes(rows * columns, 0);
  std::vector<uint16_t> row_scales(rows * groups, 0);
  uint8_t lane[32];
  for (uint64_t rt = 0; rt < rows / 64; ++rt)
    for (uint64_t ct = 0; ct < tiles_per_row; ++ct) {
      // A tile covers 64 rows by 16 columns as 32 lanes of 32 codes. Tiles run across the columns
      // first and then down.
      const uint8_t* tile = data.data() + (rt * tiles_per_row + ct) * form.tile_bytes;
      for (uint32_t x = 0; x < 32; ++x) {
        lossy::read_lane(run.tag, tile, x, lane);
        for (uint32_t i = 0; i < 32; ++i)
          codes[(64 * rt + lossy::lane_row(x, i)) * columns + 16 * ct + lossy::lane_column(x, i)] = lane[i];
      }
      // One scale covers 32 columns, the width of two tiles, so the window is read only at the
      // first tile of each pair.
      if (ct % 2 == 0) {
        const uint8_t* window = scales.data() + (rt * groups + ct / 2) * lossy::kScaleChunkBytes;
        // Neighbouring entries are eight rows apart: entry 10 belongs to row 10 / 8 + 8 * (10 % 8)
        // = 17 of the tile.
        for (uint32_t s = 0; s < 64; ++s)
          row_scales[(64 * rt + s / 8 + 8 * (s % 8)) * groups + ct / 2] =
              uint16_t(window[2 * s] | (window[2 * s + 1] << 8));
      }
    }
  // The tag falls as the width rises: tag 4 means 6 bits, 5 means 5 and 6 means 4.
  return encode_block_matrix(10 - run.tag, rows, columns, codes, row_scales);
}

}  // namespace

// Converts one worker's run of experts into its piece of the output. Expert numbers continue
// across workers: with a run of 4, worker 2 starts at expert 8. A source that cannot be converted
// ends this run and leaves its text in error, while pieces of the wrong size are fatal.
void convert_block_experts(const BlockConversion& run) {
  if (run.expert_data == 0 || run.expert_scales == 0) fatal("an expert's converted size");
  // Rounding up counts a shorter last piece too, and the smaller of the two counts is used.
  const uint64_t count = std::min((run.data.size() + run.expert_data - 1) / run.expert_data,
                                  (run.scales.size() + run.expert_scales - 1) / run.expert_scales);
  for (uint64_t k = 0; k < count; ++k) {
    const uint64_t e = run.worker * run.run + k;
    const uint64_t o = run.source_expert_data, q = run.source_expert_scales;
    // The index is tested by division before e * o is formed, so the offset below lies inside the
    // source.
    if (o != 0 && e >= run.source_data.size() / o) fatal("an expert inside the source data");
    if (q != 0 && e >= run.source_scales.size() / q) fatal("an expert inside the source scales");
    auto made = convert_one(run, run.source_data.subspan(e * o, o), run.source_scales.subspan(e * q, q));
    if (!made) {
      std::lock_guard<std::mutex> held(run.error->lock);
      // The first failure's text stays, and later ones do not replace it.
      if (!run.error->text) run.error->text = made.error();
      return;
    }
    const uint64_t data_end = std::min((k + 1) * run.expert_data, uint64_t(run.data.size()));
    const uint64_t scales_end = std::min((k + 1) * run.expert_scales, uint64_t(run.scales.size()));
    // The sizes must match exactly, or the copies would run past the piece or leave part of it
    // unwritten.
    if (data_end - k * run.expert_data != made->data.size() || scales_end - k * run.expert_scales != made->scales.size())
      fatal("a destination piece of one converted expert");
    std::memcpy(run.data.data() + k * run.expert_data, made->data.data(), made->data.size());
    std::memcpy(run.scales.data() + k * run.expert_scales, made->scales.data(), made->scales.size());
  }
}

}  // namespace pelk
