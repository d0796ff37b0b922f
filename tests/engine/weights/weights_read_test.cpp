// The tensor readers by layout and the lossless pack reader on small saves written by the test,
// and the tensor inventories with their check.
#include <gtest/gtest.h>

#include "packer/fp8.h"
#include "tiny_model.h"
#include "weights/inventory.h"
#include "weights/read.h"

namespace pelk {
namespace {

using test::ScratchDir;
using test::TensorSet;

// A save of pelk-v7 packs made with the block packers, and its manifest.
struct V7Save {
  ScratchDir dir;
  // add fills tensors and packs side by side, and nothing is on disk until open writes the file,
  // so every add has to come before open.
  TensorSet tensors;
  JsonValue packs = json_object();

  // rows and cols are those of the weight, whatever the layout stores. Only i6, i4 and i5r have a
  // packer here; another layout leaves pm empty and fails the assertion below.
  void add(const std::string& pack, Layout layout, const std::vector<uint16_t>& w, uint64_t rows, uint64_t cols) {
    std::optional<PackedMatrix> pm;
    if (layout == Layout::i6) pm = pack_i6(w, rows, cols);
    if (layout == Layout::i4) pm = pack_i4(w, rows, cols);
    // A row layout holds the transposed matrix: w is turned first and then packed as cols x rows.
    if (layout == Layout::i5r) {
      auto t = transpose_bf16(w.data(), w.size(), rows, cols);
      pm = pack_rows(5, t, cols, rows);
    }
    ASSERT_TRUE(pm);
    // The third buffer is made of 4-byte words, while the save stores it as plain U8, so it is
    // copied byte for byte and its length grows fourfold.
    std::vector<uint8_t> third(pm->third.size() * 4);
    std::memcpy(third.data(), pm->third.data(), third.size());
    tensors[pack + ".pelk_data"] = {{pm->data.size()}, "U8", pm->data};
    tensors[pack + ".pelk_blocks"] = {{pm->second.size()}, "U8", pm->second};
    tensors[pack + ".pelk_block_base"] = {{third.size()}, "U8", third};
    JsonValue entry = json_object();
    entry.add("layout", json_string(layout_name(layout)));
    JsonValue tiers = json_array();
    // The three header words go in as tiers; the reader takes the layout's tag from the first one
    // and compares it with the layout named beside it.
    for (uint32_t v : {pm->h0, pm->h1, pm->h2}) tiers.push(json_number(v));
    entry.add("tiers", tiers);
    JsonValue shape = json_array();
    // The manifest gives the shape as stored, so a 64 x 128 weight in i5r is written as [128, 64].
    const bool row = layout == Layout::i5r;
    shape.push(json_number(row ? cols : rows));
    shape.push(json_number(row ? rows : cols));
    entry.add("shape", shape);
    packs.add(pack, entry);
  }
  // Writes all tensors gathered so far to one safetensors file and opens the directory as a
  // checkpoint.
  Checkpoint open() {
    test::write_tensors(dir.file("model.safetensors"), tensors);
    auto c = open_checkpoint(dir.str());
    EXPECT_TRUE(c);
    return std::move(*c);
  }
  // Builds a new object at each call, with "format" first and "packs" second. The refusal cases
  // below reach the packs by that position.
  JsonValue manifest() const {
    JsonValue m = json_object();
    m.add("format", json_string("pelk-v7"));
    m.add("packs", packs);
    return m;
  }
};

// Unpacks on the host to bf16 in the stored orientation, so a row layout would come back
// transposed. The output must be sized rows * columns before the call.
std::vector<uint16_t> decode_host(const PackedMatrix& m) {
  std::vector<uint16_t> out(m.rows * m.columns);
  EXPECT_TRUE(decode_any_pack(m.view(), out));
  return out;
}

TEST(FindPackedTensors, OneMergedPackOnePerPartOrNone) {
  V7Save save;
  const auto w = test::seeded_bf16(64 * 64, 4);
  save.add("merged.q_proj", Layout::i6, test::seeded_bf16(192 * 64, 5), 192, 64);  // q, k and v in q's pack
  // "split" gets a pack for each of its three weights; "lacking" gets q and k but no v.
  for (const char* p : {"split.q_proj", "split.k_proj", "split.v_proj", "lacking.q_proj", "lacking.k_proj"})
    save.add(p, Layout::i6, w, 64, 64);
  Checkpoint checkpoint = save.open();
  struct Case {
    std::string layer;
    std::vector<std::pair<std::string, uint64_t>> parts;
  };
  // What decides is which members have data. Data for q alone means one merged pack, which then
  // counts the rows of all members: 3 * 64 = 192. Data for all three gives three parts. Two out of
  // three fits neither case and gives no parts.
  for (const Case& c : std::vector<Case>{
           {"merged", {{"merged.q_proj", 192}}},
           {"split", {{"split.q_proj", 64}, {"split.k_proj", 64}, {"split.v_proj", 64}}},
           {"lacking", {}},  // v has no data: the matrix is packed while loading
           {"absent", {}},
       }) {
    std::vector<GroupMember> members;
    // Members carry the weight's full name, while the parts found are named without ".weight", the
    // prefix the pack's buffers use.
    for (const char* m : {".q_proj.weight", ".k_proj.weight", ".v_proj.weight"}) members.push_back({c.layer + m, 64});
    std::vector<std::pair<std::string, uint64_t>> got;
    for (const PackPart& p : find_packed_tensors(checkpoint, members)) got.push_back({p.name, p.rows});
    EXPECT_EQ(got, c.parts) << c.layer;
  }
}

TEST(ReadPackTensor, PartsConcatenateAndChecksRefuse) {
  V7Save save;
  const auto a = test::seeded_bf16(64 * 64, 1), b = test::seeded_bf16(128 * 64, 2);
  // gate_proj and up_proj have different row counts, so a mix-up of the parts' order or sizes
  // would show. down_proj is the one pack in a row layout.
  save.add("m.gate_proj", Layout::i6, a, 64, 64);
  save.add("m.up_proj", Layout::i6, b, 128, 64);
  save.add("m.down_proj", Layout::i5r, test::seeded_bf16(64 * 64, 3), 64, 64);
  Checkpoint checkpoint = save.open();
  JsonValue manifest = save.manifest();

  std::vector<GroupMember> members = {{"m.gate_proj.weight", 64}, {"m.up_proj.weight", 128}};
  std::vector<PackPart> parts = find_packed_tensors(checkpoint, members);
  ASSERT_EQ(parts.size(), 2u);  // both members carry data: two parts
  auto m = read_pack_tensor(checkpoint, manifest, Layout::i6, parts, 64);
  ASSERT_TRUE(m) << m.error();
  // 64 + 128 rows. The block_base below has 4 entries for each 64 rows of 64 columns plus one: 5
  // for the first part and 9 for the second, less the one dropped at the join, so 13, the same as
  // a single pack of 192 rows would have.
  EXPECT_EQ(m->rows, 192u);
  // The second part's block_base loses its leading entry.
  EXPECT_EQ(m->third.size(), (64 / 64 * 64 / 16 + 1) + (128 / 64 * 64 / 16 + 1) - 1);
  // read_model_tensor looks up the parts itself from the group's members and has to arrive at the
  // same bytes as the call with explicit parts.
  PackGroup group{"m.gate_proj", members, 64};
  auto via_group = read_model_tensor(checkpoint, &manifest, group, Layout::i6);
  ASSERT_TRUE(via_group);
  EXPECT_EQ(via_group->data, m->data);

  // i6 is asked for but the manifest says i5r, and the read succeeds: the layout recorded in the
  // save wins over the wanted one.
  auto row = read_pack_tensor(checkpoint, manifest, Layout::i6, {{"m.down_proj", 64}}, 64);
  ASSERT_TRUE(row) << row.error();
  // Parts are joined by appending rows. A row layout is stored transposed, so a second weight
  // cannot be appended that way and the read is refused.
  auto two_rows = read_pack_tensor(checkpoint, manifest, Layout::i6, {{"m.down_proj", 64}, {"m.down_proj", 64}}, 64);
  ASSERT_FALSE(two_rows);
  EXPECT_EQ(two_rows.error(), "pelk.json: m.down_proj: a matrix of 2 parts in a row layout, which holds one weight");

  struct Refusal {
    std::string name;
    std::string key;                  // member of m.gate_proj's entry to change
    std::optional<std::string> value;  // nothing: remove it
    Layout wanted;
    std::string message;
  };
  // Each case changes one member of the entry. With the layout removed, the wanted layout stands
  // in, so wanting mma fails with a message that does not blame pelk.json. The tag is the top byte
  // of the first word: 100663296 is 6 * 2^24, so tag 6, which belongs to i4 and not to i6.
  const std::vector<Refusal> refusals = {
      {"mma", "layout", R"("mma")", Layout::i6,
       "pelk.json: m.gate_proj: layout mma, where a pelk-v7 pack has `i6`, `i5`, `i4`, `i3`, `i6r`, `i5r` or `i4r`"},
      {"no layout and mma wanted", "layout", std::nullopt, Layout::mma, "m.gate_proj: mma is not a layout pelk-v7 holds"},
      {"no words", "tiers", std::nullopt, Layout::i6, "pelk.json: m.gate_proj: the pack's words are missing"},
      {"words of i4", "tiers", "[100663296, 0, 0]", Layout::i6,
       "pelk.json: m.gate_proj: words of tag 6, where the i6 layout's is 4"},
      {"shape", "shape", "[64, 32]", Layout::i6, "pelk.json: m.gate_proj: shape [64, 32], where the config has 64 x 64"},
      {"i4 with i6 buffers", "layout", R"("i4")", Layout::i6, "pelk.json: m.gate_proj: words of tag 4, where the i4 layout's is 6"},
  };
  for (const Refusal& r : refusals) {
    SCOPED_TRACE(r.name);
    // Works on a copy, so the edits do not add up from case to case.
    JsonValue edited = manifest;
    // Goes by position: pairs[1] is "packs" and its pairs[0] is the pack added first, m.gate_proj.
    // Adding another pack before it, or another key before "packs", would make the edits hit the
    // wrong entry.
    test::apply_edit(edited.pairs[1].value.pairs[0].value, {r.key, r.value});
    auto got = read_pack_tensor(checkpoint, edited, r.wanted, {{"m.gate_proj", 64}}, 64);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error(), r.message);
  }
  auto missing = read_pack_tensor(checkpoint, manifest, Layout::i6, {{"m.nothing", 64}}, 64);
  EXPECT_EQ(missing.error(), "pelk.json: no pack m.nothing");
  // Every part of a matrix must share the layout of the part before it. This is told before the
  // rule about two parts in a row layout, although m.down_proj breaks both.
  auto mixed = read_pack_tensor(checkpoint, manifest, Layout::i6, {{"m.gate_proj", 64}, {"m.down_proj", 64}}, 64);
  EXPECT_EQ(mixed.error(), "pelk.json: m.down_proj: packed in the i5r layout, where the part of its matrix before it is in i6");
}

TEST(LoadDenseTensor, PacksByLayout) {
  ScratchDir dir;
  TensorSet t;
  const auto w = test::seeded_bf16(128 * 64, 9);
  // The 128 x 64 matrix is cut into two tensors of 64 rows, 4096 weights each. The request names
  // both, and the loader stacks them in that order, so the decoded result can be compared with w
  // as a whole.
  t["a.weight"] = {{64, 64}, "BF16", test::bytes_of(std::vector<uint16_t>(w.begin(), w.begin() + 4096))};
  t["b.weight"] = {{64, 64}, "BF16", test::bytes_of(std::vector<uint16_t>(w.begin() + 4096, w.end()))};
  test::write_tensors(dir.file("model.safetensors"), t);
  auto checkpoint = open_checkpoint(dir.str());
  ASSERT_TRUE(checkpoint);
  MatrixRequest request{{"a.weight", "b.weight"}, 128, 64};
  for (Layout l : {Layout::mma, Layout::mma12, Layout::i4x}) {
    auto m = load_dense_tensor(*checkpoint, request, l);
    ASSERT_TRUE(m) << m.error();
    EXPECT_EQ(decode_host(*m), w);  // lossless, and i4x falls back to mma for weights it cannot hold
  }
  auto rows = load_dense_tensor(*checkpoint, request, Layout::i5r);
  ASSERT_TRUE(rows) << rows.error();
  EXPECT_EQ(rows->rows, 64u);  // stored transposed
  EXPECT_EQ(rows->columns, 128u);
  // Asking for c2r fails whatever the weights are, and the message joins the names of all
  // requested tensors with a plus.
  auto codes = load_dense_tensor(*checkpoint, request, Layout::c2r);
  EXPECT_EQ(codes.error(), "a.weight + b.weight: the c2r layout holds codes made apart, not a fit of the weights");
  // The columns are compared with the tensor's own shape, here 64 against 32.
  auto shape = load_dense_tensor(*checkpoint, {{"a.weight"}, 64, 32}, Layout::mma);
  EXPECT_EQ(shape.error(), "a.weight: BF16 [64, 64], where a bf16 matrix of 32 columns is wanted");
  // The columns match this time, so the count decides: one tensor has 64 * 64 = 4096 weights where
  // 128 * 64 = 8192 are asked for.
  auto few = load_dense_tensor(*checkpoint, {{"a.weight"}, 128, 64}, Layout::mma);
  EXPECT_EQ(few.error(), "a.weight: 4096 weights, where 128 x 64 are wanted");
  auto odd = load_dense_tensor(*checkpoint, {{"a.weight"}, 64, 64}, Layout::mma);
  ASSERT_TRUE(odd);
  // A matrix whose shape the mma packers do not take.
  TensorSet small;
  // The request agrees with the tensor, so this refusal comes from the packing step and carries no
  // tensor name.
  small["s.weight"] = {{32, 16}, "BF16", test::bytes_of(test::seeded_bf16(512, 3))};
  ScratchDir d2;
  test::write_tensors(d2.file("model.safetensors"), small);
  auto c2 = open_checkpoint(d2.str());
  EXPECT_EQ(load_dense_tensor(*c2, {{"s.weight"}, 32, 16}, Layout::mma).error(), "a matrix this layout does not take");
  // An edit hook sees the gathered matrix before it is packed.
  auto zeroed = load_dense_tensor(*checkpoint, request, Layout::mma, [](std::span<uint16_t> v) {
    // The hook gets a mutable span over the matrix and edits it in place; what is packed is the
    // edited data, so the decoded result is all zeros and not w.
    std::fill(v.begin(), v.end(), uint16_t(0));
  });
  ASSERT_TRUE(zeroed);
  EXPECT_EQ(decode_host(*zeroed), std::vector<uint16_t>(128 * 64, 0));
}

TEST(ZuzuvivMatrix, WordsAndDamage) {
  struct WordCase {
    bool mma12;
    std::string entry;
    std::string message;  // empty: read
  };
  // hb must be written as a plain integer from 0 to 120: 1.0 and 1e2 are refused although both are
  // whole numbers, and so is a quoted "+7". For tiers the top byte of the first word is the layout
  // number: 33554432 is 2 * 2^24 and is read, 50331648 gives 3, and 4278190080 gives 255, which
  // has its own message. Fewer than three words count as missing.
  const std::vector<WordCase> words = {
      {true, R"({"hb": 120})", ""},
      {true, R"({"hb": "+7"})", "pelk.json: p: no base (hb)"},
      {true, R"({"hb": 121})", "pelk.json: p: no base (hb)"},
      {true, R"({"hb": -1})", "pelk.json: p: no base (hb)"},
      {true, R"({"hb": 1.0})", "pelk.json: p: no base (hb)"},
      {true, R"({"hb": 1e2})", "pelk.json: p: no base (hb)"},
      {false, R"({"tiers": [33554432, 0, 0]})", ""},
      {false, R"({"tiers": [50331648, 0, 0]})", "pelk.json: p: words of a layout this engine does not read (number 3)"},
      {false, R"({"tiers": [4278190080, 0, 0]})",
       "pelk.json: p: packed by pelk 0.27 or before, in a layout the library no longer reads: pack the model again"},
      {false, R"({"tiers": [1, 2]})", "pelk.json: p: the pack's words are missing"},
  };
  for (const WordCase& c : words) {
    SCOPED_TRACE(c.entry);
    // The flag picks the member that is read: hb when it is true, tiers when it is false.
    auto w = read_pack_words(c.mma12, parse_json(c.entry).value, "p");
    if (c.message.empty()) {
      EXPECT_TRUE(w.ok());
    } else {
      ASSERT_FALSE(w.ok());
      EXPECT_EQ(w.error(), c.message);
    }
  }
  JsonValue plus = json_object();
  // JSON has no numbers with a leading plus, so this value cannot come from parse_json and is
  // built by hand. Unlike the quoted "+7" above it is a number and is read as 7.
  plus.add("hb", json_number_text("+7"));  // a number's text as other writers may keep it
  auto seven = read_pack_words(true, plus, "p");
  ASSERT_TRUE(seven);
  EXPECT_EQ(seven->mma12_params[0], 7);

  // A lossless save of one matrix in each form; damage to its tables is told.
  for (bool mma12 : {false, true}) {
    SCOPED_TRACE(mma12);
    ScratchDir dir;
    TensorSet t;
    const auto w = test::seeded_bf16(128 * 64, 5);
    JsonValue packs = json_object();
    // add_pack puts the pack's buffers into t and returns the manifest entry for them.
    packs.add("x.q_proj", test::add_pack(t, "x.q_proj", w, 128, 64, mma12));
    JsonValue manifest = json_object();
    manifest.add("packs", packs);
    // pack_mma may settle on the mma12 form by its estimate: name the members by what was made.
    const bool made12 = t.count("x.q_proj.pelk_exc_base") > 0;
    EXPECT_EQ(made12, mma12);  // four exponents fit the mma form
    // The two forms name their offset table differently; the damage below has to hit the one this
    // save has.
    const std::string third = made12 ? "x.q_proj.pelk_exc_base" : "x.q_proj.pelk_block_base";
    test::write_tensors(dir.file("model.safetensors"), t);
    auto checkpoint = open_checkpoint(dir.str());
    std::vector<MatrixRequest> requests = {{{"x.q_proj.weight"}, 128, 64}};
    // Layout::mma is passed for both forms, and the mma12 pack still reads: the form comes from
    // the save. Seeing the same weights again shows that both are lossless.
    auto m = read_zuzuviv_matrix(requests, {0, &manifest}, *checkpoint, Layout::mma, 0);
    ASSERT_TRUE(m) << m.error();
    EXPECT_EQ(decode_host(*m), w);
    auto shape = read_zuzuviv_matrix({{{"x.q_proj.weight"}, 64, 64}}, {0, &manifest}, *checkpoint, Layout::mma, 0);
    EXPECT_EQ(shape.error(), "pelk.json: x.q_proj: its shape is not the config's 64 x 64");
    // A table entry that goes down (mma12) or points past its stream (mma).
    auto& bytes = t[third].bytes;
    // Only two bytes change, so the table keeps its length and the refusal has to come from the
    // values in it.
    bytes[4] = 0xFF;
    bytes[5] = 0xFF;
    // The file is written again and reopened, so that the reader works on the damaged bytes and
    // not on the checkpoint opened earlier.
    test::write_tensors(dir.file("model.safetensors"), t);
    checkpoint = open_checkpoint(dir.str());
    auto damaged = read_zuzuviv_matrix(requests, {0, &manifest}, *checkpoint, Layout::mma, 0);
    ASSERT_FALSE(damaged);
    EXPECT_EQ(damaged.error(), "x.q_proj: its buffers do not hold what its data says (damaged? pelk verify checks the whole save)");
    // Both the data and the second member missing: the data is named.
    t.erase("x.q_proj.pelk_data");
    // The offset table is still damaged at this point, yet the message is about the missing data,
    // so the data tensor is looked up before the table is checked.
    t.erase(made12 ? "x.q_proj.pelk_exc" : "x.q_proj.pelk_blocks");
    test::write_tensors(dir.file("model.safetensors"), t);
    checkpoint = open_checkpoint(dir.str());
    EXPECT_EQ(read_zuzuviv_matrix(requests, {0, &manifest}, *checkpoint, Layout::mma, 0).error(),
              dir.str() + ": no tensor x.q_proj.pelk_data");
  }
  JsonValue wrong = parse_json(R"({"packs":{"x.q_proj":{"layout":"i6"}}})").value;
  JsonValue none = parse_json(R"({"packs":{"x.q_proj":{}}})").value;
  // An empty checkpoint is enough, because the layout in the manifest is checked before any tensor
  // is looked up.
  Checkpoint empty;
  EXPECT_EQ(read_zuzuviv_matrix({{{"x.q_proj.weight"}, 64, 64}}, {0, &wrong}, empty, Layout::mma, 0).error(),
            "pelk.json: x.q_proj: layout Some(\"i6\"), where a zuzuviv pack is `mma` or `mma12`");
  EXPECT_EQ(read_zuzuviv_matrix({{{"x.q_proj.weight"}, 64, 64}}, {0, &none}, empty, Layout::mma, 0).error(),
            "pelk.json: x.q_proj: layout None, where a zuzuviv pack is `mma` or `mma12`");
}

// Parses the Qwen3.5 fixture with the given edits to its JSON, so a test states only the keys in
// which it differs.
Qwen35Config qwen35(const std::vector<test::Edit>& edits = {}) {
  auto c = parse_config_qwen35(test::edited("qwen35.json", edits), "config.json", std::nullopt);
  EXPECT_TRUE(c) << c.error();
  return *c;
}

TEST(Inventories, GroupsAndPlainTensors) {
  // Each member's rows must be a multiple of 64: 4096 and 1024 are, while 4100 leaves 4 over, and
  // that one member makes the whole group unpackable.
  PackGroup g{"g", {{"a", 4096}, {"b", 1024}}, 2688};
  EXPECT_TRUE(g.packable());
  g.members[1].rows = 4100;
  EXPECT_FALSE(g.packable());

  auto nh = parse_config_nh(test::fixture_text("nemotron_h.json"), "config.json", std::nullopt);
  ASSERT_TRUE(nh);
  std::vector<PackGroup> groups = nh_pack_groups(*nh);
  std::vector<std::string> names;
  for (const PackGroup& p : groups) names.push_back(p.name);
  // The order of the groups is part of what is tested: layers in ascending order, each expert's
  // up_proj before its down_proj, then embed, with lm_head last.
  EXPECT_EQ(names[0], "backbone.layers.0.mixer.in_proj");
  EXPECT_EQ(names[2], "backbone.layers.1.mixer.q_proj");
  EXPECT_EQ(names[6], "backbone.layers.3.mixer.fc1_latent_proj");
  EXPECT_EQ(names[10], "backbone.layers.3.mixer.experts.0.up_proj");
  EXPECT_EQ(names[11], "backbone.layers.3.mixer.experts.0.down_proj");
  EXPECT_EQ(names[26], "embed");
  EXPECT_EQ(names.back(), "lm_head");
  // 16 + 2 * (1024 + 1024) = 4112 rows, which is 64 * 64 + 16.
  EXPECT_EQ(groups[0].members[0].rows, 16u + 2 * (16 * 64 + 8 * 128));
  // in_proj has 4112 rows, not a multiple of 64: its member is a plain tensor.
  std::vector<TensorSpec> plain = nh_plain_tensors(*nh);
  // Starts false and turns true only on a matching shape, so a tensor missing from the list fails
  // the test as well.
  bool in_proj_plain = false;
  for (const TensorSpec& s : plain)
    if (s.name == "backbone.layers.0.mixer.in_proj.weight") in_proj_plain = s.shape == std::vector<uint64_t>{4112, 1024};
  EXPECT_TRUE(in_proj_plain);
  EXPECT_EQ(plain.back().name, "backbone.norm_f.weight");

  // A value comes back where the tensor's layout differs from the one given: an expert's down_proj
  // takes the row form of i5, and in_proj takes i6 under hb. Where nothing changes, as for in_proj
  // under i6, the result is empty.
  EXPECT_EQ(nh_tensor_layout(Layout::i5, "backbone.layers.3.mixer.experts.0.down_proj"), Layout::i5r);
  EXPECT_EQ(nh_tensor_layout(Layout::i5, "backbone.layers.3.mixer.experts.0.up_proj"), std::nullopt);
  EXPECT_EQ(nh_tensor_layout(Layout::hb, "backbone.layers.0.mixer.in_proj"), Layout::i6);
  EXPECT_EQ(nh_tensor_layout(Layout::i6, "backbone.layers.0.mixer.in_proj"), std::nullopt);

  // With the pattern and the layer count removed, the empty layer_types is what is left to
  // describe the layers.
  auto empty = parse_config_nh(test::edited("nemotron_h.json", {{"hybrid_override_pattern", std::nullopt},
                                                                 {"num_hidden_layers", std::nullopt},
                                                                 {"layer_types", "[]"}}),
                               "config.json", std::nullopt);
  EXPECT_FALSE(empty);  // an empty pattern is refused by the reader itself

  Qwen35Config q = qwen35();
  std::vector<PackGroup> qg = qwen35_pack_groups(q);
  EXPECT_EQ(qg[0].name, "model.layers.0.linear_attn.in_proj_qkv");
  EXPECT_EQ(qg.back().name, "embed");  // tied: no lm_head
  std::vector<TensorSpec> qp = qwen35_plain_tensors(q);
  // in_proj_b and in_proj_a have 32 rows each: plain in every linear attention layer.
  size_t ab = 0;
  // Each matching tensor adds 1. Two names in each of the 6 linear attention layers make 12.
  for (const TensorSpec& s : qp) ab += s.name.ends_with("in_proj_b.weight") || s.name.ends_with("in_proj_a.weight");
  EXPECT_EQ(ab, 2u * 6);
  EXPECT_EQ(qp.back().name, "model.norm.weight");
}

TEST(Inventories, CheckNamesEveryProblem) {
  // Cut down to one full attention layer, so the list of expected tensors stays short.
  Qwen35Config q = qwen35({{"num_hidden_layers", "1"}, {"layer_types", R"(["full_attention"])"}});
  std::vector<PresentTensor> present;
  // The present tensors are built from the same inventory the check uses, packed groups first and
  // plain tensors after, so the unchanged list must give no problem.
  for (const PackGroup& g : filter_specs(qwen35_pack_groups(q)))
    for (const GroupMember& m : g.members) present.push_back({m.name, "BF16", {m.rows, g.cols}});
  for (const TensorSpec& s : qwen35_plain_tensors(q)) present.push_back({s.name, s.dtype, s.shape});
  EXPECT_EQ(check_tensor_inventory(q, present, {}).value(), 0u);

  // Names under model.visual and mtp are let through and counted, which is the value returned.
  // Other unknown names are errors, as the stray ones below show.
  auto with = present;
  with.push_back({"model.visual.blocks.0.weight", "BF16", {4}});
  with.push_back({"mtp.fc.weight", "BF16", {4}});
  EXPECT_EQ(check_tensor_inventory(q, with, {}).value(), 2u);

  // A packed group stands for its members; its stray member kinds are refused.
  std::vector<PresentTensor> packed;
  // Takes out all three mlp weights; the names in pack_names have to account for them.
  for (const PresentTensor& t : present)
    if (!t.name.starts_with("model.layers.0.mlp.")) packed.push_back(t);
  for (const char* m : {".pelk_data", ".pelk_blocks", ".pelk_block_base"})
    packed.push_back({std::string("model.layers.0.mlp.gate_proj") + m, "U8", {16}});
  // Buffers are listed for gate_proj only, and the check still passes: a weight counts as present
  // when its pack name is in this set.
  std::unordered_set<std::string> pack_names = {"model.layers.0.mlp.gate_proj", "model.layers.0.mlp.up_proj",
                                                "model.layers.0.mlp.down_proj"};
  EXPECT_EQ(check_tensor_inventory(q, packed, pack_names).value(), 0u);
  // The pack has the blocks members, and pelk_exc belongs to the mma12 form, so it is told as a
  // tensor the model does not have.
  packed.push_back({"model.layers.0.mlp.gate_proj.pelk_exc", "U8", {16}});
  EXPECT_EQ(check_tensor_inventory(q, packed, pack_names).error(),
            "model.layers.0.mlp.gate_proj.pelk_exc: not a tensor of this model");

  // Ten problems: eight told, two counted.
  auto bad = present;
  // One wrong dtype here and nine strays below make the ten. The A_log loop changes nothing, since
  // a full attention layer has no such tensor.
  bad[0].dtype = "F32";
  for (auto& t : bad)
    if (t.name == "model.layers.0.linear_attn.A_log") t.dtype = "BF16";  // never expected here
  for (int i = 0; i < 9; ++i) bad.push_back({"stray." + std::to_string(i), "BF16", {1}});
  auto message = check_tensor_inventory(q, bad, {});
  ASSERT_FALSE(message);
  // The wrong dtype is told first and the strays follow in order. Eight messages are that one and
  // stray.0 to stray.6, so stray.7 and stray.8 are the two that are only counted.
  EXPECT_TRUE(message.error().starts_with(bad[0].name + ": F32 [4096, 1024], where BF16 [4096, 1024] is wanted; stray.0"))
      << message.error();
  EXPECT_TRUE(message.error().ends_with("stray.6: not a tensor of this model (and 2 more)")) << message.error();
}

}  // namespace
}  // namespace pelk
