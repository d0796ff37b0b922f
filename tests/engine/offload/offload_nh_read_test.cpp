// A Nemotron-H experts layer read from fixture checkpoints and saves into host memory: the layout
// each matrix is read in, the experts stacked end to end with their sizes, and the refusals.
#include <gtest/gtest.h>

#include "offload_nh_save.h"
#include "packer/pack.h"
#include "weights/pack_layout.h"

namespace pelk {
namespace {

using test::NhLayerShape;
using test::NhSave;
using test::ScratchDir;

// The forms the reading step gives each name, asked i4 and asked i5.
TEST(LoadExpertTensors, ChoosesEachMatrixLayout) {
  ScratchDir dir;
  test::TensorSet t;
  const std::vector<std::string> names{"backbone.layers.3.mixer.experts.7.down_proj",
                                        "backbone.layers.3.mixer.experts.7.up_proj",
                                        "backbone.layers.3.mixer.fc1_latent_proj", "backbone.layers.3.mlp.down_proj"};
  std::vector<PackGroup> groups;
  for (size_t i = 0; i < names.size(); ++i) {
    t[names[i] + ".weight"] = {{64, 64}, "BF16", test::bytes_of(test::seeded_bf16(64 * 64, i + 1))};
    groups.push_back({names[i], {{names[i] + ".weight", 64}}, 64});
  }
  test::write_tensors(dir.file("model.safetensors"), t);
  Checkpoint ck = NhSave::open(dir);
  struct Case {
    Layout asked;
    std::vector<uint8_t> forms;
  };
  for (const Case& c : {Case{Layout::i4, {kFormI4r, kFormI4, kFormI6, kFormI6}},
                        Case{Layout::i5, {kFormI5r, kFormI5, kFormI5, kFormI5}},
                        Case{Layout::i6, {kFormI6r, kFormI6, kFormI6, kFormI6}}}) {
    SCOPED_TRACE(std::string(layout_name(c.asked)));
    ExpertReading reading{groups.cbegin(), groups.cend(), &ck, nullptr, c.asked, std::nullopt};
    std::vector<uint8_t> forms;
    while (auto m = load_expert_tensors(reading)) forms.push_back(m->form());
    EXPECT_EQ(forms, c.forms);
    EXPECT_EQ(reading.error, std::nullopt);
  }
  // An empty list gives nothing and no error; a missing tensor ends the reading with its text.
  std::vector<PackGroup> none;
  ExpertReading empty{none.cbegin(), none.cend(), &ck, nullptr, Layout::i4, std::nullopt};
  EXPECT_FALSE(load_expert_tensors(empty));
  EXPECT_EQ(empty.error, std::nullopt);
  std::vector<PackGroup> missing{groups[1], {"absent", {{"absent.weight", 64}}, 64}, groups[2]};
  ExpertReading broken{missing.cbegin(), missing.cend(), &ck, nullptr, Layout::i4, std::nullopt};
  EXPECT_TRUE(load_expert_tensors(broken));
  EXPECT_FALSE(load_expert_tensors(broken));
  EXPECT_EQ(broken.error.value_or(""), dir.str() + ": no tensor absent.weight");
}

// 128 experts at the swift level: an Int5 block stack of the up projections and an i5r row stack
// of the down projections, each expert's bytes where its own pack puts them.
TEST(LoadNhExperts, StacksOneHundredTwentyEightExpertsAtI5) {
  NhSave save(NhLayerShape{.experts = 128});
  ScratchDir dir;
  Checkpoint ck = save.write_plain(dir);
  auto experts = load_nh_experts(ck, nullptr, save.config, save.layer, Layout::i5);
  ASSERT_TRUE(experts) << experts.error();
  const HostBlockStack& up = experts->up;
  EXPECT_EQ(up.tag, 5u);
  EXPECT_EQ(up.experts, 128u);
  EXPECT_EQ(up.rows, 64u);
  EXPECT_EQ(up.columns, 64u);
  EXPECT_EQ(up.words[0] >> 24, 5u);
  EXPECT_EQ(up.data.size(), 128u * (64 / 64) * (64 / 16) * (1280 - 128 * 5));  // 2560 an expert
  EXPECT_EQ(up.scales.size(), 128u * 64 * 64 / 16);
  ASSERT_TRUE(std::holds_alternative<HostRowStack>(experts->down));
  const HostRowStack& down = std::get<HostRowStack>(experts->down);
  EXPECT_EQ(down.tag, 9u);
  EXPECT_EQ(down.experts, 128u);
  EXPECT_EQ(down.neurons, 64u);
  EXPECT_EQ(down.outputs, 64u);
  EXPECT_EQ(down.data.size(), 128u * 64 * 48);  // 5 x 64 / 8 = 40 bytes a row, padded to 48
  EXPECT_EQ(down.scales.size(), 128u * 64 * 64 / 16);
  const std::vector<PackGroup> items = nh_expert_pack_groups(save.config, save.layer);
  for (uint64_t e : {0u, 77u, 127u}) {
    auto u = read_model_tensor(ck, nullptr, items[2 * e], Layout::i5);
    auto d = read_model_tensor(ck, nullptr, items[2 * e + 1], Layout::i5r);
    ASSERT_TRUE(u && d);
    EXPECT_TRUE(std::equal(u->data.begin(), u->data.end(), up.data.begin() + std::ptrdiff_t(e * 2560))) << e;
    EXPECT_TRUE(std::equal(d->second.begin(), d->second.end(), down.scales.begin() + std::ptrdiff_t(e * 256))) << e;
    EXPECT_TRUE(std::equal(d->data.begin(), d->data.end(), down.data.begin() + std::ptrdiff_t(e * 64 * 48))) << e;
  }
}

// A save whose experts' down projections are block packs gives a block stack for them; a save of
// row-layout downs a row stack.
TEST(LoadNhExperts, BlockPackDownsGiveABlockStack) {
  NhSave save;
  for (bool block_downs : {true, false}) {
    ScratchDir dir;
    Checkpoint ck = save.write_save(dir, Layout::i6, block_downs);
    PackLayoutRead pack = read_pack_layout(dir.path);
    ASSERT_EQ(pack.kind, PackLayoutRead::Kind::Save) << pack.error;
    auto experts = load_nh_experts(ck, &pack.manifest, save.config, save.layer, Layout::i6);
    ASSERT_TRUE(experts) << experts.error();
    EXPECT_EQ(experts->up.tag, 4u);
    if (block_downs) {
      ASSERT_TRUE(std::holds_alternative<HostBlockStack>(experts->down));
      const HostBlockStack& d = std::get<HostBlockStack>(experts->down);
      EXPECT_EQ(std::tuple(d.tag, d.experts, d.rows, d.columns), std::tuple(4u, 8u, 64u, 64u));
    } else {
      ASSERT_TRUE(std::holds_alternative<HostRowStack>(experts->down));
      EXPECT_EQ(std::get<HostRowStack>(experts->down).tag, 8u);
    }
  }
}

// The refusals of the reading and of the two stackings.
TEST(LoadNhExperts, RefusesWhatCannotBeStacked) {
  NhSave save;
  ScratchDir dir;
  Checkpoint ck = save.write_plain(dir);
  const std::string x = save.mixer + ".experts.";
  // Asked in a layout the stacks do not hold: Int3 packs, and a layout whose packs are not blocks.
  auto i3 = load_nh_experts(ck, nullptr, save.config, save.layer, Layout::i3);
  EXPECT_EQ(i3 ? "" : i3.error(), "a layout of tag 7: experts are held end to end in the block layouts (Int6, Int5, Int4) alone");
  auto other = load_nh_experts(ck, nullptr, save.config, save.layer, Layout::i4x);
  EXPECT_EQ(other ? "" : other.error(), x + "0.up_proj: an expert that is not in a block or row layout");
  // A layer past the list has no experts.
  auto past = load_nh_experts(ck, nullptr, save.config, 9, Layout::i6);
  EXPECT_EQ(past ? "" : past.error(), "no experts");

  auto block = [&](uint64_t rows, uint64_t cols, uint32_t seed) {
    auto pm = pack_i5(test::seeded_bf16(rows * cols, seed), rows, cols);
    EXPECT_TRUE(pm);
    pm->rows = rows, pm->columns = cols;
    return std::move(*pm);
  };
  std::vector<PackedMatrix> shapes;
  shapes.push_back(block(64, 64, 1));
  shapes.push_back(block(64, 64, 2));
  shapes.push_back(block(128, 64, 3));
  const PackedMatrix& odd = shapes[2];
  const std::string words = "[" + std::to_string(odd.h0) + ", " + std::to_string(odd.h1) + "]";
  const std::string words0 = "[" + std::to_string(shapes[0].h0) + ", " + std::to_string(shapes[0].h1) + "]";
  auto another = stack_block_experts(std::move(shapes));
  EXPECT_EQ(another ? "" : another.error(), "expert 2: a pack of 128 x 64 (words " + words +
                                                ", 5120 + 512 bytes), where expert 0's is 64 x 64 (" + words0 +
                                                ", 2560 + 256)");
  auto none = stack_block_experts({});
  EXPECT_EQ(none ? "" : none.error(), "no experts");
  PackedMatrix narrow = block(64, 64, 4);
  narrow.columns = 48;
  std::vector<PackedMatrix> narrow_list;
  narrow_list.push_back(std::move(narrow));
  auto refused = stack_block_experts(std::move(narrow_list));
  EXPECT_EQ(refused ? "" : refused.error(), "an expert of 64 x 48: rows divisible by 64 and columns divisible by 32 are wanted");

  // A down projection of 1000 outputs in a row layout.
  PackedMatrix wide;
  wide.h0 = uint32_t(kFormI5r) << 24;
  wide.rows = 64;
  wide.columns = 1000;
  std::vector<PackedMatrix> wide_list;
  wide_list.push_back(std::move(wide));
  auto rows = stack_row_experts(std::move(wide_list));
  EXPECT_EQ(rows ? "" : rows.error(), "an expert of 64 neurons of 1000 outputs: outputs in runs of 32 are wanted");
  // A row pack of other words than expert 0's.
  auto row_pack = [&](uint32_t seed) {
    auto pm = pack_rows(5, test::seeded_bf16(64 * 64, seed), 64, 64);
    EXPECT_TRUE(pm);
    pm->rows = 64, pm->columns = 64;
    return std::move(*pm);
  };
  std::vector<PackedMatrix> row_list;
  row_list.push_back(row_pack(5));
  row_list.push_back(row_pack(6));
  row_list[1].h1 ^= 1;
  const std::string w0 = "[" + std::to_string(row_list[0].h0) + ", " + std::to_string(row_list[0].h1) + "]";
  const std::string w1 = "[" + std::to_string(row_list[1].h0) + ", " + std::to_string(row_list[1].h1) + "]";
  auto mixed = stack_row_experts(std::move(row_list));
  EXPECT_EQ(mixed ? "" : mixed.error(),
            "expert 1: a pack of 64 x 64 (words " + w1 + ", 3072 + 256 bytes), where expert 0's is 64 x 64 (" + w0 +
                ", 3072 + 256)");
}

// The whole layer at each level, and its refusals.
TEST(ReadLayerExperts, ReadsTheLayerAndRefuses) {
  NhSave save;
  ScratchDir plain_dir;
  Checkpoint plain = save.write_plain(plain_dir);
  // No current save: read without the comparison; at i4 the four matrices are read at i6.
  auto i4 = read_layer_experts(save.layer, save.config, plain, Layout::i4);
  ASSERT_TRUE(i4) << i4.error();
  for (const PackedMatrix* m : {&i4->latent_in, &i4->latent_out, &i4->shared_up, &i4->shared_down})
    EXPECT_EQ(m->form(), kFormI6);
  EXPECT_EQ(std::tuple(i4->latent_in.rows, i4->latent_in.columns), std::tuple(64u, 128u));
  EXPECT_EQ(std::tuple(i4->shared_down.rows, i4->shared_down.columns), std::tuple(128u, 64u));
  EXPECT_EQ(i4->first.tag, 6u);
  ASSERT_TRUE(std::holds_alternative<HostRowStack>(i4->second));
  EXPECT_EQ(std::get<HostRowStack>(i4->second).tag, 10u);
  EXPECT_EQ(i4->router, save.plain.at(save.mixer + ".gate.weight").bytes);
  std::vector<float> bias(8);
  std::memcpy(bias.data(), save.plain.at(save.mixer + ".gate.e_score_correction_bias").bytes.data(), 32);
  EXPECT_EQ(i4->selection_bias, bias);
  auto i5 = read_layer_experts(save.layer, save.config, plain, Layout::i5);
  ASSERT_TRUE(i5) << i5.error();
  EXPECT_EQ(i5->latent_in.form(), kFormI5);
  EXPECT_EQ(i5->first.tag, 5u);

  ScratchDir saved_dir;
  Checkpoint saved = save.write_save(saved_dir, Layout::i5);
  auto from_save = read_layer_experts(save.layer, save.config, saved, Layout::i5);
  ASSERT_TRUE(from_save) << from_save.error();
  EXPECT_EQ(from_save->first.data, i5->first.data);

  test::TensorSet f32_gate = save.plain;
  f32_gate[save.mixer + ".gate.weight"] = {{8, 128}, "F32", std::vector<uint8_t>(8 * 128 * 4)};
  ScratchDir f32_dir;
  test::write_tensors(f32_dir.file("model.safetensors"), f32_gate);
  Checkpoint f32 = NhSave::open(f32_dir);

  struct Case {
    const Checkpoint* ck;
    uint64_t layer;
    Layout layout;
    std::string error;
  };
  for (const Case& c : std::vector<Case>{
           {&plain, save.layer, Layout::i3, "the experts are held at the kestrel, swift and wren levels: i3 is asked"},
           {&plain, save.layer, Layout::i4r, "the experts are held at the kestrel, swift and wren levels: i4r is asked"},
           {&plain, 0, Layout::i6, "layer 0 is not a mixture-of-experts layer"},
           {&plain, 2, Layout::i6, "layer 2 is not a mixture-of-experts layer"},
           {&saved, save.layer, Layout::i4, saved_dir.str() + ": packed in the i5 layout, where i4 is asked"},
           {&f32, save.layer, Layout::i6, save.mixer + ".gate.weight is F32, where the router is read as BF16"},
       }) {
    auto r = read_layer_experts(c.layer, save.config, *c.ck, c.layout);
    EXPECT_EQ(r ? "" : r.error(), c.error);
  }
}

}  // namespace
}  // namespace pelk
