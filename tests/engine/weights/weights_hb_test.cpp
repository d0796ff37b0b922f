// The Zurezuzizud expert loader on a small save of codebook-row experts written by the test.
#include <gtest/gtest.h>

#include "tiny_model.h"
#include "weights/advise.h"
#include "weights/hb.h"

namespace pelk {
namespace {

// Writes a one-layer save and loads it back. expert() and signs() gather tensors and pack entries
// in memory; load() puts the tensors on disk and passes the pack entries as a manifest value, so a
// test adds or leaves out parts before calling it. The later tests skip the save and check the
// sizes and block bytes of the same kind of matrix pair directly.
struct HbSave {
  test::ScratchDir dir;
  test::TensorSet tensors;
  JsonValue packs = json_object();
  NemotronHConfig config;

  HbSave() {
    // The 64 and 32 must agree with `rows` and `cols` in add(), and 32 is also the number of signs
    // the loader wants. With three experts configured, a save that holds two is refused.
    auto c = parse_config_nh(test::edited("nemotron_h.json", {{"hybrid_override_pattern", R"("E")"},
                                                              {"num_hidden_layers", "1"},
                                                              {"n_routed_experts", "3"},
                                                              {"num_experts_per_tok", "1"},
                                                              {"moe_intermediate_size", "64"},
                                                              {"moe_latent_size", "32"}}),
                             "config.json", std::nullopt);
    EXPECT_TRUE(c) << c.error();
    config = *c;
  }
  // One codebook-row matrix of `bits`: codes zero, scales and table entries 1.0.
  void add(const std::string& pack, uint32_t bits, bool transposed) {
    const uint64_t rows = 64, cols = 32;
    // `n` counts values, two bytes each: 1.0 as bf16 is 0x3F80, low byte first.
    auto ones = [](size_t n) {
      std::vector<uint8_t> b(2 * n);
      for (size_t i = 0; i < n; ++i) b[2 * i + 1] = 0x3F, b[2 * i] = 0x80;
      return b;
    };
    tensors[pack + ".pelk_data"] = {{rows * cols * bits / 8}, "U8", std::vector<uint8_t>(rows * cols * bits / 8)};
    // One 16-bit scale for 32 weights: 64 * 32 / 32 = 64 scales, 128 bytes.
    tensors[pack + ".pelk_blocks"] = {{rows * cols / 16}, "U8", ones(rows * cols / 32)};
    // A table of 2^bits 16-bit entries for each row: 64 * 4 * 2 = 512 bytes at 2 bits, 1024 at 3.
    tensors[pack + ".pelk_codebook"] = {{rows << (bits + 1)}, "U8", ones(rows << bits)};
    JsonValue e = parse_json(std::string(R"({"layout":")") + (bits == 3 ? "c3r" : "c2r") + R"(","tiers":[)" +
                             std::to_string((bits == 3 ? 11u : 12u) << 24) + R"(,0,0],"shape":[64,32],"transposed":)" +
                             (transposed ? "true" : "false") + "}")
                     .value;
    packs.add(pack, e);
  }
  // The two widths are separate so that a test can write an expert whose matrices disagree; down
  // is marked transposed but stored in the same 64 x 32 shape as up.
  void expert(int e, uint32_t up_bits, uint32_t down_bits) {
    const std::string p = "backbone.layers.0.mixer.experts." + std::to_string(e);
    add(p + ".up_proj", up_bits, false);
    add(p + ".down_proj", down_bits, true);
  }
  void signs(std::vector<uint8_t> bytes) {
    // The braces are evaluated left to right, so size() is read before the move empties the
    // vector.
    tensors["backbone.layers.0.mixer.pelk_rot_signs"] = {{bytes.size()}, "I8", std::move(bytes)};
  }
  Result<HbLayerExperts, std::string> load() {
    test::write_tensors(dir.file("model.safetensors"), tensors);
    auto checkpoint = open_checkpoint(dir.str());
    EXPECT_TRUE(checkpoint);
    JsonValue manifest = json_object();
    manifest.add("packs", packs);
    return load_hb_experts(*checkpoint, manifest, config, 0);
  }
};

// As I8, 0x01 is +1 and 0xFF is -1; a 0 in place 7 makes the refused case.
std::vector<uint8_t> signs32(uint8_t odd) {
  std::vector<uint8_t> s(32, 0x01);
  s[7] = odd;
  return s;
}

// The group is 0 for 2 bits and 1 for 3, and the slot counts within a group: expert 2 is the
// second 2-bit one, so it gets slot 1 though expert 1 lies between.
TEST(HbExperts, GroupsByWidth) {
  HbSave save;
  save.expert(0, 2, 2);
  save.expert(1, 3, 3);
  save.expert(2, 2, 2);
  save.signs(signs32(0xFF));
  auto r = save.load();
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(r->group, (std::vector<uint8_t>{0, 1, 0}));
  EXPECT_EQ(r->slot, (std::vector<uint16_t>{0, 0, 1}));
  ASSERT_TRUE(r->blocks2 && r->blocks3);
  EXPECT_EQ(r->blocks2->experts, 2u);
  EXPECT_EQ(r->blocks3->experts, 1u);
  EXPECT_EQ(r->blocks3->code.size(), r->blocks3->layout.code_block);
  EXPECT_EQ(r->blocks2->side.size(), 2 * r->blocks2->layout.side_block);
  EXPECT_EQ(r->signs[7], -1);
}

TEST(HbExperts, AllThreeBits) {
  HbSave save;
  for (int e = 0; e < 3; ++e) save.expert(e, 3, 3);
  save.signs(signs32(0x01));
  auto r = save.load();
  ASSERT_TRUE(r) << r.error();
  // A width without experts has no blocks, yet 3 bits keeps group number 1.
  EXPECT_FALSE(r->blocks2);
  EXPECT_EQ(r->group, (std::vector<uint8_t>{1, 1, 1}));
  EXPECT_EQ(r->slot, (std::vector<uint16_t>{0, 1, 2}));
}

TEST(HbExperts, Refusals) {
  struct Case {
    std::string name;
    std::vector<std::pair<uint32_t, uint32_t>> experts;
    std::optional<std::vector<uint8_t>> signs;
    std::string message;  // "@" stands for the directory
  };
  const std::vector<Case> cases = {
      {"widths differ", {{2, 2}, {2, 3}, {2, 2}}, signs32(1),
       "backbone.layers.0.mixer.experts.1: its up matrix is 2 bits and its down matrix 3"},
      {"no signs", {{2, 2}, {2, 2}, {2, 2}}, std::nullopt,
       "@: no tensor backbone.layers.0.mixer.pelk_rot_signs: the directory is not a Zurezuzizud one"},
      {"a zero sign", {{2, 2}, {2, 2}, {2, 2}}, signs32(0),
       "backbone.layers.0.mixer.pelk_rot_signs: a sign that is neither +1 nor -1"},
      {"signs of other length", {{2, 2}, {2, 2}, {2, 2}}, std::vector<uint8_t>(16, 1),
       "backbone.layers.0.mixer.pelk_rot_signs is I8 [16], where I8 [32] is wanted"},
      {"a missing expert", {{2, 2}, {2, 2}}, signs32(1), "pelk.json: no pack backbone.layers.0.mixer.experts.2.up_proj"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    HbSave save;
    for (size_t e = 0; e < c.experts.size(); ++e) save.expert(int(e), c.experts[e].first, c.experts[e].second);
    if (c.signs) save.signs(*c.signs);
    auto r = save.load();
    ASSERT_FALSE(r);
    std::string want = c.message;
    // The directory is known only once HbSave has made it, so the table holds a mark.
    if (want.starts_with("@")) want = save.dir.str() + want.substr(1);
    EXPECT_EQ(r.error(), want);
  }
}

TEST(HbLayout, SizesAndRefusals) {
  auto one = hb_matrix_layout(2, 1, 32);
  ASSERT_TRUE(one) << one.error();
  // 8 code bytes, 2 scale bytes and 8 table bytes, each rounded up to 16.
  EXPECT_EQ(*one, (HbLayout{1, 32, 32, 64, 16, 16, 32, 48, 2}));
  auto big = hb_matrix_layout(3, 64, 128);
  ASSERT_TRUE(big);
  // 64 * 128 * 3 / 8 = 3072 code bytes, 64 * 128 / 16 = 512 scale bytes and 64 * 8 * 2 = 1024
  // table bytes, already multiples of 16. The side block runs up scales, up table, down scales,
  // down table, at 0, 512, 1536 and 2048.
  EXPECT_EQ(*big, (HbLayout{64, 128, 2 * 3072, 2 * (512 + 1024), 3072, 512, 512 + 1024, 2 * 512 + 1024, 3}));
  // In turn: a width that is not 2 or 3, 48 columns that leave half a run of 32, no rows, no
  // columns.
  const std::tuple<uint32_t, uint64_t, uint64_t> refused[] = {{4, 64, 32}, {3, 64, 48}, {2, 0, 32}, {2, 64, 0}};
  for (auto [bits, rows, cols] : refused)
    EXPECT_EQ(hb_matrix_layout(bits, rows, cols).error(),
              "an expert of " + std::to_string(rows) + " neuron rows of " + std::to_string(cols) + " values at " +
                  std::to_string(bits) + " bits: 2 or 3 bits and rows in runs of 32 are wanted");
}

// An expert matrix of 2 rows of 32 values at 2 bits whose bytes count up from `first`.
HbMatrix counting(uint8_t first) {
  // 2 * 32 * 2 / 8 = 16 code bytes, 2 * 32 / 16 = 4 scale bytes, 2 * 4 * 2 = 16 table bytes: 36
  // values in a row.
  HbMatrix m{std::vector<uint8_t>(16), std::vector<uint8_t>(4), std::vector<uint8_t>(16), 2, 32, 2};
  uint8_t v = first;
  for (auto* part : {&m.codes, &m.scales, &m.table})
    for (uint8_t& b : *part) b = v++;
  return m;
}

TEST(HbBlocks, PartsAtTheirOffsetsAndPaddingZero) {
  auto layout = hb_matrix_layout(2, 2, 32);
  ASSERT_TRUE(layout);
  // C = 16, S = 16 (4 rounded up), T = 16.
  std::vector<std::pair<HbMatrix, HbMatrix>> pairs = {{counting(1), counting(101)}, {counting(51), counting(151)}};
  // The four matrices hold 1-36, 101-136, 51-86 and 151-186: no value is shared or 0, so a part in
  // the wrong place cannot pass for another or for padding.
  auto b = read_hb_blocks(*layout, pairs, 2);
  ASSERT_TRUE(b) << b.error();
  ASSERT_EQ(b->code.size(), 2 * 32u);
  ASSERT_EQ(b->side.size(), 2 * 64u);
  for (size_t i = 0; i < 2; ++i) {
    const HbMatrix& up = pairs[i].first;
    const HbMatrix& down = pairs[i].second;
    // Starting from zeros leaves the 12 bytes after each 4-byte scale part as the padding the
    // blocks must have.
    std::vector<uint8_t> code(32, 0), side(64, 0);
    std::copy(up.codes.begin(), up.codes.end(), code.begin());
    std::copy(down.codes.begin(), down.codes.end(), code.begin() + 16);
    std::copy(up.scales.begin(), up.scales.end(), side.begin());
    std::copy(up.table.begin(), up.table.end(), side.begin() + 16);
    std::copy(down.scales.begin(), down.scales.end(), side.begin() + 32);
    std::copy(down.table.begin(), down.table.end(), side.begin() + 48);
    EXPECT_EQ(std::vector<uint8_t>(b->code.begin() + 32 * i, b->code.begin() + 32 * (i + 1)), code);
    EXPECT_EQ(std::vector<uint8_t>(b->side.begin() + 64 * i, b->side.begin() + 64 * (i + 1)), side);
  }
  // A down matrix one scale byte short is named, though its up is right.
  pairs[1].second.scales.pop_back();
  EXPECT_EQ(read_hb_blocks(*layout, pairs, 2).error(),
            "a matrix of 2 x 32 at 2 bits, where the group's experts are 2 x 32 at 2");
  // Whole again, so that the stated width is all that differs.
  pairs[1].second = counting(1);
  pairs[1].second.bits = 3;
  EXPECT_EQ(read_hb_blocks(*layout, pairs, 2).error(),
            "a matrix of 2 x 32 at 3 bits, where the group's experts are 2 x 32 at 2");
}

TEST(HbLayout, ExpertBytesForTheAdvisor) {
  auto layer = [](uint64_t experts) {
    auto c = parse_config_nh(test::edited("nemotron_h.json", {{"n_routed_experts", std::to_string(experts)},
                                                              {"moe_intermediate_size", "64"},
                                                              {"moe_latent_size", "128"}}),
                             "config.json", std::nullopt);
    EXPECT_TRUE(c) << c.error();
    return *c;
  };
  auto l3 = hb_matrix_layout(3, 64, 128), l2 = hb_matrix_layout(2, 64, 128);
  ASSERT_TRUE(l3 && l2);
  // Here e3 = 6144 + 3072 = 9216 and e2 = 4096 + 2048 = 6144. Ten experts average (4 * 9216 + 6 *
  // 6144) / 10 = 7372, the fraction dropped.
  const uint64_t e3 = l3->code_block + l3->side_block, e2 = l2->code_block + l2->side_block;
  // Forty percent rounded up are counted at 3 bits: 10 experts 4, 11 experts 5.
  for (auto [experts, three] : {std::pair<uint64_t, uint64_t>{10, 4}, {11, 5}}) {
    SCOPED_TRACE(experts);
    auto bytes = describe_block_experts(layer(experts), Layout::hb);
    ASSERT_TRUE(bytes) << bytes.error();
    EXPECT_EQ(*bytes, (e3 * three + e2 * (experts - three)) / experts);
  }
  // The block layouts: D x W + 64 x W for each matrix, W its 1024-weight tiles (8 each here).
  for (auto [layout, data] : {std::pair{Layout::i6, 768u}, {Layout::i5, 640u}, {Layout::i4, 512u}}) {
    auto bytes = describe_block_experts(layer(10), layout);
    ASSERT_TRUE(bytes);
    // For i6: 2 * (768 * 8 + 512) = 13312 bytes an expert.
    EXPECT_EQ(*bytes, 2 * (data * 8 + 64 * 8));
  }
  auto odd = parse_config_nh(test::edited("nemotron_h.json", {{"moe_intermediate_size", "96"}, {"moe_latent_size", "128"}}),
                             "config.json", std::nullopt);
  ASSERT_TRUE(odd);
  EXPECT_EQ(describe_block_experts(*odd, Layout::i5).error(),
            "an expert of 96 x 128: rows divisible by 64 and columns divisible by 32 are wanted");
  // The shape is refused for i5 just above, so this text shows that the layout is checked before
  // it.
  EXPECT_EQ(describe_block_experts(*odd, Layout::i4r).error(), "the experts are held in the block layouts: i4r is asked");
}

}  // namespace
}  // namespace pelk
