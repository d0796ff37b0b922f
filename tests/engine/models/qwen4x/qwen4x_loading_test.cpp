// The qwen4x loading pieces on their own: the int8 row quantizer, the read-ahead ranges, the tensor
// specs the configuration derives, the n-gram hash, its separator rule, NF4 rows and thread split,
// the split attention's shape, and on the simulated device the fetches, the hyper-connection
// forms and the expert store's refusals.
#include <gtest/gtest.h>

#include <cfloat>
#include <cmath>
#include <cstring>
#include <fstream>

#include "models/qwen4x/experts_load.h"
#include "models/qwen4x/hyper.h"
#include "models/qwen4x/int8_rows.h"
#include "models/qwen4x/ngram.h"
#include "models/qwen4x/specs.h"
#include "models/qwen4x/split_attention.h"
#include "packer/bf16.h"
#include "tests/engine/weights/device_reads.h"
#include "tests/engine/weights/fixture.h"
#include "tests/engine/weights/sim.h"
#include "tests/engine/weights/tiny_model.h"

namespace pelk {
namespace {

// Test values go through bfloat16 first, which keeps 8 significant bits, so inputs such as 254, -5
// and 2.5 arrive exact and the expected scales can be written as plain quotients.
uint16_t bf(float v) { return f32_to_bf16_rne(v); }

TEST(QuantizeRowsInt8, ScalesCodesAndPadding) {
  struct Case {
    std::vector<float> row;
    float scale;
    std::vector<int8_t> codes;
  };
  const Case cases[] = {
      {{0, 0, 0, 0}, 1.0f, {0, 0, 0, 0}},                        // zeros keep scale 1
      {{254, -254, 3, 0}, 2.0f, {127, -127, 2, 0}},             // 1.5 rounds away from zero
      {{-5, 1, NAN, 2.5}, 5.0f / 127, {-127, 25, 0, 64}},         // NaN passed over
      {{NAN, NAN, 0, 0}, 1.0f, {0, 0, 0, 0}},
  };
  for (const Case& c : cases) {
    std::vector<uint16_t> v;
    for (float f : c.row) v.push_back(bf(f));
    // One row of 4 values is padded to 6 codes; the two added codes must be 0 so that they
    // contribute nothing to a product.
    const Int8Rows q = quantize_rows_int8(v, 1, 4, 6);
    ASSERT_EQ(q.codes.size(), 6u);
    EXPECT_FLOAT_EQ(q.scales[0], c.scale);
    EXPECT_EQ(std::vector<int8_t>(q.codes.begin(), q.codes.begin() + 4), c.codes);
    EXPECT_EQ(q.codes[4], 0);
    EXPECT_EQ(q.codes[5], 0);
  }
}

// Extents from both lists are sorted and joined when the gap between them is at most 1 MiB. In the
// first case the gap is 1048676 - 100 = 1048576 bytes, so one range of 1048676 + 24 = 1048700
// bytes results; one byte more keeps the two apart. An extent that starts before the window is
// dropped whole, not clipped: {w - 1, 10} leaves no trace in the last case.
TEST(MergeReadRanges, GapsOfOneMebibyteMerge) {
  using Ranges = std::vector<std::pair<uint64_t, uint64_t>>;
  struct Case {
    std::vector<Extent> first, second;
    Ranges want;
  };
  // Extents carry absolute offsets while the results count from the window's start; a start other
  // than 0 makes a mix-up of the two visible.
  const uint64_t w = 1000;  // the window's start
  const Case cases[] = {
      {{{w, 100}}, {{w + 1048676, 24}}, {{0, 1048700}}},                       // a gap of exactly 1 MiB
      {{{w, 100}}, {{w + 1048677, 24}}, {{0, 100}, {1048677, 24}}},           // one byte further
      {{{w + 500, 10}, {w, 600}}, {}, {{0, 600}}},                             // sorted, covered
      {{{w - 1, 10}, {w + 4000000, 10}}, {{w + 10, 5}}, {{10, 5}}},            // outside the window
  };
  for (const Case& c : cases) EXPECT_EQ(merge_read_ranges(w, 3000000, c.first, c.second), c.want);
}

// Layer 0 is linear attention and layer 1 full attention, so both kinds are covered. The sizes are
// chosen to tell the derived shapes apart: 4 hyper-connection streams of 2048 give 8192, and the
// indexer's 640 rows are 5 times 128, one more than its 4 heads.
Qwen4xConfig config_of() {
  Qwen4xConfig c;
  c.num_hidden_layers = 2;
  c.attention_layers = {false, true};
  c.hidden_size = 2048;
  c.vocab_size = 1000;
  c.num_attention_heads = 16;
  c.num_key_value_heads = 2;
  c.head_dim = 256;
  c.indexer_n_heads = 4;
  c.indexer_head_dim = 128;
  c.linear_num_key_heads = 16;
  c.linear_num_value_heads = 32;
  c.shared_expert_intermediate_size = 512;
  c.hc_count = 4;
  c.hc_lowrank = 64;
  return c;
}

// Keeps the members' order, because a merged matrix stacks its members in that order and the
// expectations compare it too.
std::vector<uint64_t> rows_of(const PackGroup& g) {
  std::vector<uint64_t> out;
  for (const GroupMember& m : g.members) out.push_back(m.rows);
  return out;
}

// Layer index 2 equals num_hidden_layers and stands for the MTP layer, which has no entry in
// attention_layers. Either kind of layer yields five groups: three for attention, then two for the
// shared expert.
TEST(QxSpecs, NamesAndShapesByLayerKind) {
  const Qwen4xConfig c = config_of();
  struct Case {
    uint64_t layer;
    size_t spec;
    std::string name;
    std::vector<uint64_t> rows;
    uint64_t cols;
  };
  const std::string P = "model.language_model.layers.";
  const Case cases[] = {
      {1, 0, P + "1.self_attn.q_proj", {8192, 512, 512}, 2048},
      {1, 1, P + "1.self_attn.o_proj", {2048}, 4096},
      {1, 2, P + "1.self_attn.indexer.index_qk_proj", {640}, 2048},
      {0, 0, P + "0.linear_attn.in_proj_qkv", {8192, 4096}, 2048},
      {0, 1, P + "0.linear_attn.in_proj_b", {32, 32}, 2048},
      {0, 2, P + "0.linear_attn.out_proj", {2048}, 4096},
      {0, 3, P + "0.mlp.shared_expert.gate_proj", {512, 512}, 2048},
      {0, 4, P + "0.mlp.shared_expert.down_proj", {2048}, 512},
      // the MTP layer: full attention whatever the kinds say
      {2, 0, "mtp.layers.0.self_attn.q_proj", {8192, 512, 512}, 2048},
      {2, 2, "mtp.layers.0.self_attn.indexer.index_qk_proj", {640}, 2048},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    const std::vector<PackGroup> specs = qx_layer_specs(c, k.layer);
    ASSERT_EQ(specs.size(), 5u);
    EXPECT_EQ(specs[k.spec].name, k.name);
    EXPECT_EQ(rows_of(specs[k.spec]), k.rows);
    EXPECT_EQ(specs[k.spec].cols, k.cols);
  }
  EXPECT_EQ(qx_layer_prefix(c, 1), "model.language_model.layers.1");
  EXPECT_EQ(qx_layer_prefix(c, 2), "mtp.layers.0");
  // A group is named after its first member without the .weight suffix, while its members keep the
  // full tensor names; lookups by group name depend on this.
  const PackGroup qkv = qx_layer_specs(c, 1)[0];
  EXPECT_EQ(qkv.members[1].name, P + "1.self_attn.k_proj.weight");
  const std::vector<PackGroup> hc = hyper_connection_specs(c, "X");
  EXPECT_EQ(hc[0].name, "X.input_mix_weight_down");
  EXPECT_EQ(rows_of(hc[0]), std::vector<uint64_t>{64});
  EXPECT_EQ(hc[0].cols, 8192u);
  EXPECT_EQ(rows_of(hc[1]), std::vector<uint64_t>{8192});
  EXPECT_EQ(hc[1].cols, 64u);
  // Without an n-gram configuration there is no such group at all, so callers have to test the
  // optional before using it.
  EXPECT_FALSE(ple_spec(c));
  Qwen4xConfig with = c;
  with.ngram = Qwen4xNgram{0, 1024, 4, 3, 2};
  const PackGroup ple = *ple_spec(with);
  EXPECT_EQ(ple.name, P + "0.ple.key_proj");
  EXPECT_EQ(ple.members[1].name, P + "0.ple.value_proj.weight");
  EXPECT_EQ(rows_of(ple), (std::vector<uint64_t>{8192, 2048}));
  EXPECT_EQ(ple.cols, 1024u);
  const PackGroup sq = mtp_square_spec(c, "fc_embedding");
  EXPECT_EQ(sq.name, "mtp.fc_embedding");
  EXPECT_EQ(sq.members[0].name, "mtp.fc_embedding.weight");
  EXPECT_EQ(mtp_mixer_name(), "mtp.hyper_connection_mixer");
}

// A second thread starts only once both can have 64 positions, hence one at 127 and two at 128.
// The chunk is rounded up, which can lower the thread count: 10000 positions in chunks of 79 need
// 127 threads, since 126 would cover only 9954. At 100000 positions the count is 128, though
// chunks of 64 would allow far more.
TEST(NgramSplit, ChunksOfAtLeast64Positions) {
  struct Case {
    uint64_t positions, chunk, threads;
  };
  for (const Case& c : {Case{1, 1, 1}, Case{127, 127, 1}, Case{128, 64, 2}, Case{200, 67, 3},
                        Case{10000, 79, 127}, Case{100000, 782, 128}})
    EXPECT_EQ(ngram_split(c.positions), std::pair(c.chunk, c.threads)) << c.positions;
}

TEST(QxSplitAttention, Shape) {
  EXPECT_EQ(qx_split_shape(16, 2).block, 256u);
  EXPECT_EQ(qx_split_shape(16, 2).shared_bytes, 36992u);
  EXPECT_EQ(qx_split_shape(4, 2).block, 64u);
  // The constants are compared by their bits, because EXPECT_FLOAT_EQ would accept a neighbour up
  // to 4 units in the last place away.
  uint32_t bits;
  std::memcpy(&bits, &kQxSplitScoreFactor, 4);
  EXPECT_EQ(bits, 0x3DB8AA3Bu);
  std::memcpy(&bits, &kAbsentExpertBias, 4);
  EXPECT_EQ(bits, 0xF149F2CAu);
}

// Two NF4 heads of 4 values over a table of 8 rows (4 a head) in one mapped file.
struct NgramRig {
  // Declared before the tables, so it is destroyed after them and the directory outlives the
  // shards that map a file in it.
  test::ScratchDir dir;
  NgramTables tables;
  explicit NgramRig(bool nf4) {
    // An NF4 row is a 2-byte scale followed by two codes a byte, 4 bytes for 4 values; a plain row
    // is 4 bfloat16 values in 8 bytes.
    const uint64_t d = 4, row = nf4 ? d / 2 + 2 : 2 * d;
    std::vector<uint8_t> bytes(8 * row);
    for (uint64_t r = 0; r < 8; ++r) {
      uint8_t* p = bytes.data() + r * row;
      if (nf4) {
        // The scales differ from row to row, so a wrong row shows in the decoded values; row 5 is
        // negative to cover the sign.
        const uint16_t scale = bf(r == 5 ? -2.0f : 0.5f * float(r + 1));
        std::memcpy(p, &scale, 2);
        p[2] = uint8_t(15 | (0 << 4));  // value 0 code 15 (1.0), value 1 code 0 (-1.0)
        p[3] = uint8_t(7 | (10 << 4));  // 0.0, then level 10
      } else {
        // Row r holds 10r to 10r + 3, so no value occurs in two rows and a copied row can be told
        // from its neighbours.
        for (uint64_t k = 0; k < d; ++k) {
          const uint16_t v = bf(float(r * 10 + k));
          std::memcpy(p + 2 * k, &v, 2);
        }
      }
    }
    const std::string path = dir.file("table.bin");
    std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()), bytes.size());
    auto m = map_pack_file(path);
    EXPECT_TRUE(m) << m.error();
    tables.shards.push_back({*m, 0, 8, row});
    // Each head hashes into 4 rows of its own, and the offsets place head 0 in rows 0 to 3 and
    // head 1 in rows 4 to 7 of the shared table.
    tables.vocab_sizes = {4, 4};
    tables.offsets = {0, 4};
    tables.rows_per_shard = 8;
    tables.heads = 2;
    tables.heads_per_ngram = 1;
    tables.values_per_head = d;
    tables.multipliers = {3, 5, 7};
    tables.separator = 9;
    tables.nf4 = nf4;
  }
};

// The arguments after the table are the current token, the one before it, the one before that, and
// the head. For tokens 2, 1, 6 the bigram hash is 6 ^ 5 = 3, row 3; the trigram hash is 3 ^ 42 =
// 41, which is 1 modulo 4 and so row 5.
TEST(NgramRows, HashAndSeparatorRule) {
  NgramRig rig(false);
  const NgramTables& t = rig.tables;
  // bigram head 0: (a*3 ^ b*5) % 4; trigram head 1: (a*3 ^ b*5 ^ c*7) % 4 + 4
  EXPECT_EQ(ngram_row(t, 2, 1, 6, 0), uint64_t((6 ^ 5) % 4));
  // With 9 in the middle, 6 ^ 45 ^ 63 = 20 gives row 4, whereas the unreplaced 6 would give 43 ^
  // 42 = 1 and row 5, so the two outcomes differ.
  EXPECT_EQ(ngram_row(t, 2, 1, 6, 1), uint64_t((6 ^ 5 ^ 42) % 4 + 4));
  // b the separator: c becomes the separator; the bigram head is unchanged
  EXPECT_EQ(ngram_row(t, 2, 9, 6, 1), uint64_t((6 ^ 45 ^ 63) % 4 + 4));
  EXPECT_EQ(ngram_row(t, 2, 9, 6, 0), uint64_t((6 ^ 45) % 4));
  // the first position takes b and c from the context pair; rows copied as they are
  const std::vector<uint32_t> tokens{2, 3};
  // The context pair is ordered oldest first: for token 2 the previous token is 1 and the one
  // before it 6. The second token then sees 2 and 1.
  const std::vector<uint8_t> out = ngram_rows_buffer(t, {6, 1}, tokens);
  ASSERT_EQ(out.size(), 2u * 2 * 8);
  // The output runs position by position with the heads side by side, 8 bytes each: byte 8 is
  // position 0, head 1, and byte 16 is position 1, head 0.
  const uint64_t r0 = ngram_row(t, 2, 1, 6, 1), r1 = ngram_row(t, 3, 2, 1, 0);
  EXPECT_EQ(std::memcmp(out.data() + 8, t.shards[0].row(r0), 8), 0);
  EXPECT_EQ(std::memcmp(out.data() + 16, t.shards[0].row(r1), 8), 0);
}

TEST(NgramRows, Nf4RowsDecodeLowNibbleFirst) {
  NgramRig rig(true);
  const NgramTables& t = rig.tables;
  // With b and c fixed, 3a modulo 4 takes all four values as a grows, so a token is found for
  // every row well before 64.
  for (uint64_t r = 0; r < 8; ++r) {
    // find a token whose bigram row is r (head 0 rows 0..3) or whose trigram row is r
    for (uint32_t a = 0; a < 64; ++a) {
      const uint64_t head = r < 4 ? 0 : 1;
      if (ngram_row(t, a, 1, 6, head) != r) continue;
      // A decoded head takes 8 bytes, 4 bfloat16 values, although its stored row has only 4 bytes.
      const std::vector<uint8_t> out = ngram_rows_buffer(t, {6, 1}, std::vector<uint32_t>{a});
      std::vector<uint16_t> v(4);
      std::memcpy(v.data(), out.data() + head * 8, 8);
      const float scale = r == 5 ? -2.0f : 0.5f * float(r + 1);
      const float want[4] = {scale, -scale, kNf4Levels[7] * scale, kNf4Levels[10] * scale};  // -0 under a negative scale
      // The comparison is on bits, so the zero level must come out as -0 in row 5, where a float
      // comparison would not notice the sign.
      for (int k = 0; k < 4; ++k) EXPECT_EQ(v[k], bf(want[k])) << r << " " << k;
      break;
    }
  }
}

// 1000 positions are past the 128 at which a second thread starts, while a single token runs on
// one. A thread's first positions need tokens from the chunk before it, and a lost context there
// would give other rows than the one-token calls.
TEST(NgramRows, LongChunksOnThreadsEqualOneThread) {
  NgramRig rig(true);
  std::vector<uint32_t> tokens(1000);
  // The tokens cycle through 0 to 10 and so include the separator 9, which brings its rule into
  // the long run as well.
  for (size_t k = 0; k < tokens.size(); ++k) tokens[k] = uint32_t((k * 37) % 11);
  const std::vector<uint8_t> all = ngram_rows_buffer(rig.tables, {9, 9}, tokens);
  for (size_t k = 0; k < tokens.size(); k += 97) {
    // The two tokens before position k, oldest first; position 0 has none and takes the same {9,
    // 9} the long call was given.
    std::array<uint32_t, 2> ctx{k >= 2 ? tokens[k - 2] : (k == 1 ? 9u : 9u), k >= 1 ? tokens[k - 1] : 9u};
    const std::vector<uint8_t> one = ngram_rows_buffer(rig.tables, ctx, std::vector<uint32_t>{tokens[k]});
    EXPECT_EQ(std::memcmp(one.data(), all.data() + k * 16, 16), 0) << k;
  }
}

// Row 7 is the last valid id and 8 the first refused one, which pins the bound exactly; the
// refusal names the id and the row count.
TEST(GatherTableRows, RefusesIdsPastTheTable) {
  NgramRig rig(false);
  std::vector<uint8_t> out(16);
  EXPECT_EQ(gather_table_rows(rig.tables.shards[0], std::vector<uint32_t>{7, 0}, out, 8), std::nullopt);
  EXPECT_EQ(std::memcmp(out.data(), rig.tables.shards[0].row(7), 8), 0);
  EXPECT_EQ(gather_table_rows(rig.tables.shards[0], std::vector<uint32_t>{8}, out, 8),
            "token 8 past the table's 8 rows");
}

// ---- on the simulated device ----------------------------------------------------------------

class QxFetchTest : public test::SimDeviceTest {
 protected:
  test::ScratchDir dir;
  Checkpoint checkpoint;
  // ASSERT_TRUE needs a function that returns void, so the opened checkpoint is passed on through
  // the member.
  void write(const test::TensorSet& tensors) {
    test::write_tensors(dir.file("model.safetensors"), tensors);
    auto c = open_checkpoint(dir.str());
    ASSERT_TRUE(c) << c.error().text();
    checkpoint = std::move(*c);
  }
  // The steps of 97 and 5 repeat together only after 485 values, so rows of 64 or 256 values start
  // at different points of the pattern and a swapped row shows. The base sets the tensors apart.
  static test::TinyTensor bf16_tensor(std::vector<uint64_t> shape, float base) {
    uint64_t n = 1;
    for (uint64_t d : shape) n *= d;
    std::vector<uint16_t> v(n);
    for (uint64_t i = 0; i < n; ++i) v[i] = bf(base + float(i % 97) / 64.0f - float(i % 5));
    return {shape, "BF16", test::bytes_of(v)};
  }
};

TEST_F(QxFetchTest, TakeOrUploadAndRawTensors) {
  test::TensorSet t;
  t["L.in_proj_b.weight"] = bf16_tensor({32, 64}, 1);
  t["L.in_proj_a.weight"] = bf16_tensor({32, 64}, -3);
  t["L.f32.weight"] = {{3, 2}, "F32", std::vector<uint8_t>(24, 7)};
  write(t);
  // The member order is that of the merged rows, in_proj_b before in_proj_a, 32 + 32 = 64 rows.
  const PackGroup spec = merged_spec("L", {{"in_proj_b", 32}, {"in_proj_a", 32}}, 64);
  const std::vector<PackGroup> plain{spec};
  TensorMap packed;
  FetchContext fetch{&packed, &plain, &checkpoint};
  // Taken before the uploads and compared after the inner block closes, so that a device buffer
  // still held after its owner is gone fails the test, including those of the refused calls.
  const auto live = sim.live();
  {
    auto m = take_or_upload_spec(fetch, spec);
    ASSERT_TRUE(m) << m.error();
    EXPECT_EQ(m->variant, TensorVariant::plain);
    EXPECT_EQ(std::pair(m->rows, m->cols), std::pair(uint64_t(64), uint64_t(64)));
    std::vector<uint8_t> want = t["L.in_proj_b.weight"].bytes;
    want.insert(want.end(), t["L.in_proj_a.weight"].bytes.begin(), t["L.in_proj_a.weight"].bytes.end());
    EXPECT_EQ(test::download(m->data), want);
    // a lookup under the second member's name finds nothing
    PackGroup second = spec;
    // Only the group's name changes; its members are still in the checkpoint. The refusal
    // therefore shows that the lookup goes by group name alone.
    second.name = "L.in_proj_a";
    EXPECT_EQ(take_or_upload_spec(fetch, second).error(), "L.in_proj_a: neither packed nor kept");
    auto raw = upload_raw_tensor(checkpoint, "L.f32.weight");
    ASSERT_TRUE(raw) << raw.error();
    EXPECT_EQ(raw->bytes, 24u);
    EXPECT_EQ(upload_raw_tensor(checkpoint, "L.none").error(), "L.none: " + dir.str() + ": no tensor L.none");
    // The first group can be uploaded and the second not: the whole call fails, and the live count
    // at the end checks that the first upload was given back.
    const std::vector<PackGroup> two{spec, second};
    EXPECT_EQ(collect_spec_tensors(fetch, two).error(), "L.in_proj_a: neither packed nor kept");
    // a packed tensor is taken once
    put_tensor(packed, "P", DeviceTensor{});
    // This group is not in the plain list, so it can only come from the packed map; the first take
    // removes it there and the second finds nothing.
    const PackGroup p{"P", {{"P.weight", 64}}, 64};
    EXPECT_TRUE(take_or_upload_spec(fetch, p));
    EXPECT_EQ(take_or_upload_spec(fetch, p).error(), "P: neither packed nor kept");
  }
  EXPECT_EQ(sim.live(), live);
}

TEST_F(QxFetchTest, HyperConnectionForms) {
  Qwen4xConfig c = config_of();
  // With 4 streams of 64 the matrices are 256 wide, which is the 256 in each stored shape below.
  c.hidden_size = 64;
  test::TensorSet t;
  for (const char* X : {"A", "M"}) {
    const std::string x = X;
    t[x + ".input_mix_weight_down.weight"] = bf16_tensor({64, 256}, 0.5f);
    t[x + ".input_mix_weight_up.weight"] = bf16_tensor({256, 64}, -0.5f);
    t[x + ".hc_norm.weight"] = bf16_tensor({256}, 1);
    t[x + ".block_inject_weight.weight"] = bf16_tensor({4, 256}, 2);
  }
  write(t);
  TensorMap packed;
  // Built while the bottleneck is still 64, so the kept groups match the stored tensors whatever
  // the cases below set in the configuration.
  const std::vector<PackGroup> plain = [&] {
    std::vector<PackGroup> out;
    for (const char* X : {"A", "M"})
      for (PackGroup& g : hyper_connection_specs(c, X)) out.push_back(std::move(g));
    return out;
  }();
  FetchContext fetch{&packed, &plain, &checkpoint};
  const auto live = sim.live();
  struct Case {
    uint64_t bottleneck;
    bool int8;
    std::optional<uint64_t> padded;  // none: refused
  };
  for (const Case& k : {Case{64, true, 128}, Case{256, true, 256}, Case{40, true, std::nullopt}}) {
    c.hc_lowrank = k.bottleneck;
    const HcContext context{&c, k.int8, &checkpoint};
    auto h = load_hyper_connection(context, fetch, "A", true);
    if (!k.padded) {
      // The error speaks of the bottleneck and not of a tensor, so the int8 form rejects the count
      // before it looks at the stored shapes.
      EXPECT_EQ(h.error(), "A: a bottleneck of 40, which this engine does not read");
      continue;
    }
    if (k.bottleneck != 64) {  // the stored tensors are of 64: the reader refuses other counts
      EXPECT_FALSE(h);
      continue;
    }
    ASSERT_TRUE(h) << h.error();
    const auto& q = std::get<HcInt8>(h->mix);
    // A bottleneck of 64 is padded to 128, yet the down codes stay at 64 rows of 256 one-byte
    // codes; the up scales are one 4-byte float for each of the 256 rows.
    EXPECT_EQ(q.padded_bottleneck, *k.padded);
    EXPECT_EQ(q.down_codes.bytes, 64u * 256);
    EXPECT_EQ(q.up_scales.bytes, 256u * 4);
    EXPECT_EQ(h->inject_present, 1u);
    EXPECT_EQ(test::download(h->inject), t["A.block_inject_weight.weight"].bytes);
  }
  {
    // The loop leaves the bottleneck at 40, so it is set back to the stored 64 for the matrices
    // read below.
    c.hc_lowrank = 64;
    Qwen4xConfig odd = c;
    odd.hc_lowrank = 40;  // the mma form makes no bottleneck check
    const HcContext mma{&odd, false, &checkpoint};
    EXPECT_EQ(load_hyper_connection(mma, fetch, "Z", false).error(), "Z.input_mix_weight_down: neither packed nor kept");
    const HcContext matrices{&c, false, &checkpoint};
    // The checkpoint does hold an inject tensor for M, so its absence in the result comes from the
    // flag and not from a missing tensor.
    auto h = load_hyper_connection(matrices, fetch, "M", false);  // a mixer: no inject read
    ASSERT_TRUE(h) << h.error();
    EXPECT_EQ(h->inject_present, 0u);
    EXPECT_EQ(h->inject.bytes, 0u);
    ASSERT_TRUE(std::holds_alternative<HcMatrices>(h->mix));
    EXPECT_EQ(test::download(std::get<HcMatrices>(h->mix).down.data), t["M.input_mix_weight_down.weight"].bytes);
  }
  EXPECT_EQ(sim.live(), live);
}

// A layer of 2 experts takes 1 or 2 places. With fewer places than experts, a run also has to be
// of the smallest format, hence the refusal of 15376-byte tables at 1 place.
TEST_F(QxFetchTest, ExpertStoreRefusals) {
  LayerExperts run;
  run.run = true;
  LayerExperts scattered;
  scattered.data_addrs = {0, 100};
  scattered.table_addrs = {50, 150};
  scattered.data_sizes = {40, 50};
  scattered.table_sizes = {30, 32};
  struct Case {
    const LayerExperts* files;
    uint64_t places, a, b;
    std::string error;  // empty: installed
  };
  // In the scattered cases an expert of 50 bytes cannot fit a place of 49. Tables are refused at
  // 47 bytes though the larger is 32, so the bare size does not settle the fit; 48 is accepted.
  const Case cases[] = {
      {&run, 0, kQxSmallestRowBytes, kQxSmallestTableBytes, "a cache of 0 places for 2 experts"},
      {&run, 3, kQxSmallestRowBytes, kQxSmallestTableBytes, "a cache of 3 places for 2 experts"},
      {&run, 1, kQxSmallestRowBytes, 15376, "a host half of the smallest format for experts of 1228800 and 15376 bytes"},
      {&run, 2, kQxSmallestRowBytes, kQxSmallestTableBytes, ""},
      {&scattered, 1, 256, 48, ""},
      {&scattered, 1, 49, 48,
       "the placement of 2 experts in places of 49 and 48 bytes does not hold (every expert within a place)"},
      {&scattered, 1, 256, 47,
       "the placement of 2 experts in places of 256 and 47 bytes does not hold (every expert within a place)"},
  };
  for (const Case& k : cases) {
    // A new store for each case, so that the check below sees only what this call installed.
    SharedStore store = new_expert_store();
    const Status e = make_layer_expert_store(*store, 0, 2, k.places, {}, *k.files, {k.a, k.b}, {1, 2});
    EXPECT_EQ(e.value_or(""), k.error);
    // A refusal must leave the layer uninstalled; a store with no layers at all counts as that
    // too.
    EXPECT_EQ(store->read()->layers.size() > 0 && store->read()->layers[0].has_value(), k.error.empty());
  }
}

// The checkpoint is empty, so the shape must be judged from the configuration and the pack before
// any tensor is read. Once the configuration agrees with the pack, the next refusal is the pack's
// missing layer.
TEST_F(QxFetchTest, ExpertsOfAnotherShapeAreRefusedFirst) {
  write({});
  Qwen4xConfig c = config_of();
  c.hidden_size = 2560;
  c.moe_intermediate_size = 512;
  OffloadPack pack;
  pack.dir = "p";
  pack.hidden_size = 2560;
  pack.moe_intermediate_size = 640;
  QxLoadState load;
  const QxExpertsContext context{&device(), &load, new_expert_store(), nullptr, &pack, 0};
  EXPECT_EQ(load_layer_experts(0, c, checkpoint, context).error(),
            "experts of 512 neurons over 2560 (the pack's 640 over 2560): the kernels take 640 over 2560");
  c.moe_intermediate_size = 640;
  EXPECT_EQ(load_layer_experts(0, c, checkpoint, context).error(), "p: no experts of layer 0");
}

// Two stand-in kernels of the image in the places of the parts and merge kernels: the launches
// are captured, never run, and the last one's shape read back.
TEST_F(QxFetchTest, SplitAttentionLaunchesOneOrTwoKernels) {
  ASSERT_NE(device().module, nullptr);
  auto parts = get_kernel(device().module, "pk_40");
  auto merge = get_kernel(device().module, "pk_186");
  ASSERT_TRUE(parts && merge);
  const QxSplitKernels kernels{*parts, *merge};
  auto stream = create_stream();
  ASSERT_TRUE(stream) << stream.error();
  struct Case {
    int32_t parts;
    std::string last;
    std::array<unsigned, 6> shape;
  };
  // One part needs no merge, so the parts kernel is the last launch, its second grid dimension
  // matching the 2 key-value heads. With three parts the merge kernel comes last, over the 16
  // heads. Both use the block of 256 that qx_split_shape gives for 16 and 2.
  for (const Case& c : {Case{1, "pk_40", {5, 2, 1, 256, 1, 1}}, Case{3, "pk_186", {5, 16, 1, 256, 1, 1}}}) {
    ASSERT_EQ(begin_capture(stream->handle), std::nullopt);
    const Status launched = launch_qx_split_attention(kernels, stream->handle, QxSplitArgs{}, 16, 2, 0, c.parts, 5);
    // The launch status is handed to end_capture, so the capture is closed on the stream even when
    // the launch failed, and the next case can begin its own.
    auto graph = end_capture(stream->handle, launched);
    ASSERT_TRUE(graph) << graph.error();
    std::array<unsigned, 6> shape{};
    EXPECT_EQ(sim.last_launch(shape.data()), c.last);
    EXPECT_EQ(shape, c.shape);
  }
  // a failing first launch is returned and the second never made
  EXPECT_TRUE(launch_qx_split_attention(kernels, stream->handle, QxSplitArgs{}, 16, 2, 0, 0, 5));
}

}  // namespace
}  // namespace pelk
