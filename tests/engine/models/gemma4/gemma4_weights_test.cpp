// The Gemma 4 loaders on the simulated device: the matrix lists of the model and of its draft, the
// layout a load takes, the device bytes against the checkpoint's weights, the rotary tables, and
// every failure (a missing vector, an allocation at any position) leaving no device memory.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>

#include "models/gemma4/draft.h"
#include "models/gemma4/weights.h"
#include "packer/bf16.h"
#include "packer/lossy_block.h"
#include "tests/engine/weights/device_reads.h"
#include "tests/engine/weights/sim.h"
#include "tests/engine/weights/tiny_model.h"
#include "weights/layout_plan.h"

namespace pelk {
namespace {

using test::ScratchDir;
using test::TensorSet;

// Two layers, sliding then global; a window of 16 and 64 positions.
std::string big_config(bool k_eq_v) {
  // The heads are larger than hidden_size / num_attention_heads would give (64 / 2 = 32), so a
  // loader that derived the head size would get the shapes wrong. A rotary factor of 0.25 on a
  // head of 512 leaves 128 rotated dimensions, or 64 pairs. k_eq_v switches the flag alone; the
  // head counts are the same either way.
  return std::string(R"({"architectures": ["Gemma4ForConditionalGeneration"], "model_type": "gemma4",
    "text_config": {"model_type": "gemma4_text", "hidden_size": 64, "num_hidden_layers": 2,
      "layer_types": ["sliding_attention", "full_attention"], "num_attention_heads": 2,
      "num_key_value_heads": 1, "num_global_key_value_heads": 1, "head_dim": 256, "global_head_dim": 512,
      "intermediate_size": 128, "vocab_size": 128, "sliding_window": 16, "max_position_embeddings": 64,
      "final_logit_softcapping": 30.0, "attention_k_eq_v": )") +
         (k_eq_v ? "true" : "false") + R"(,
      "rope_parameters": {"sliding_attention": {"rope_theta": 10000.0},
                          "full_attention": {"rope_theta": 1000000.0, "rope_type": "proportional",
                                             "partial_rotary_factor": 0.25}}}})";
}

// The assistant: the big model's heads and vocabulary, its own hidden size, a sliding and a global layer.
std::string draft_config(uint64_t vocab) {
  // The hidden size of 128 differs from the big model's 64, so a mix-up of the two shows in the
  // projection shapes. The vocabulary is a parameter so that a test can write one that doesn't
  // match the big model's 128.
  return R"({"model_type": "gemma4_assistant", "text_config": {"model_type": "gemma4_text",
    "hidden_size": 128, "num_hidden_layers": 2, "layer_types": ["sliding_attention", "full_attention"],
    "num_attention_heads": 2, "num_key_value_heads": 1, "head_dim": 256, "global_head_dim": 512,
    "intermediate_size": 256, "vocab_size": )" +
         std::to_string(vocab) + R"(, "sliding_window": 16, "rope_parameters": {}}})";
}

// The config as the reader parsed it, and the exact tensors written to the checkpoint, which the
// device bytes are compared with.
struct TinyGemma {
  Gemma4Config config;
  TensorSet tensors;
};

// Seeded tensors of every name the loaders read: the matrices of `matrices`, then the vectors.
TensorSet seeded_tensors(const std::vector<MatrixRequest>& matrices, const Gemma4Config& c, bool big) {
  TensorSet t;
  // Each tensor takes the next seed, so two tensors of the same shape hold different values and a
  // swap of them fails the comparison. The draft starts far from the model for the same reason.
  uint64_t seed = big ? 1 : 500;
  auto put = [&](const std::string& name, std::vector<uint64_t> shape) {
    uint64_t n = 1;
    for (uint64_t d : shape) n *= d;
    t[name] = {shape, "BF16", test::bytes_of(test::seeded_bf16(n, seed++))};
  };
  auto head_of = [&](const std::string& name) {  // the head size of the layer a name is in
    // Skips the 7 characters of "layers." and reads the number up to the next dot:
    // "layers.1.self_attn" gives 1. The name must contain "layers.", so this is called for layer
    // tensors alone.
    const size_t at = name.find("layers.") + 7;
    const uint64_t layer = std::stoull(name.substr(at, name.find('.', at) - at));
    return c.layer_kinds[layer] == Gemma4LayerKind::global ? c.global_head_dim : c.head_dim;
  };
  // The loaders' lists name fused matrices, while a checkpoint holds their parts. Each request is
  // therefore split back into tensors whose rows add up to m.rows, by one of three rules: a single
  // tensor, gate with up, or q with k and v.
  for (const MatrixRequest& m : matrices) {
    if (m.names.size() == 1) {
      put(m.names[0], {m.rows, m.cols});
    } else if (m.names[0].ends_with("gate_proj.weight")) {
      // Gate and up have the same height, so each takes half: 256 rows become 128 and 128.
      for (const std::string& n : m.names) put(n, {m.rows / 2, m.cols});
    } else {  // q holds the heads' rows, k (and v) share the rest
      const uint64_t q_rows = c.num_attention_heads * head_of(m.names[0]);
      put(m.names[0], {q_rows, m.cols});
      // With separate values the global matrix has 2048 rows: q takes 2 x 512 = 1024, and k and v
      // get (2048 - 1024) / 2 = 512 each. With k_eq_v it has 1536 rows, and k alone takes the 512
      // that are left.
      for (size_t k = 1; k < m.names.size(); ++k) put(m.names[k], {(m.rows - q_rows) / (m.names.size() - 1), m.cols});
    }
  }
  for (uint64_t i = 0; i < c.layer_kinds.size(); ++i) {
    const std::string p = c.weight_prefix + "layers." + std::to_string(i);
    // The norms inside self_attn are as long as one head of their layer, 256 or 512 here. The
    // layer scalar holds one value and the other norms hidden_size.
    for (const std::string& n : gemma4_layer_vectors(p, big))
      put(n, {n.find("self_attn") != std::string::npos ? head_of(n) : n.ends_with("layer_scalar") ? 1 : c.hidden_size});
  }
  put(c.weight_prefix + "norm.weight", {c.hidden_size});
  return t;
}

std::vector<uint16_t> decoded(const DeviceTensor& t) {
  // A failed decode is recorded and an empty vector returned, so the caller's comparison fails as
  // well and nothing is read from an empty result.
  auto d = test::decode(t);
  EXPECT_TRUE(d) << "undecodable";
  return d.value_or(std::vector<uint16_t>{});
}

class Gemma4LoadTest : public test::SimDeviceTest {
 protected:
  // Writes the big model into dir and returns its configuration and tensors.
  static TinyGemma write_big(const ScratchDir& dir, bool k_eq_v) {
    dir.write("config.json", big_config(k_eq_v));
    // The config is read back from disk and the tensors are made from the loader's own lists, so
    // the checkpoint fits what the loader will ask for. That also means these tests can't notice a
    // wrong list; Gemma4Lists checks the lists against written-out shapes and names.
    auto c = read_config_gemma4(dir.str(), false);
    EXPECT_TRUE(c) << c.error();
    TinyGemma g{*c, seeded_tensors(gemma4_layer_tensors(*c), *c, true)};
    test::write_tensors(dir.file("model.safetensors"), g.tensors);
    return g;
  }
  // Needs the big model's config because the draft's projections are shaped by the big hidden size
  // as well as its own.
  static TinyGemma write_draft(const ScratchDir& dir, const Gemma4Config& big, uint64_t vocab) {
    dir.write("config.json", draft_config(vocab));
    auto c = read_config_gemma4(dir.str(), true);
    EXPECT_TRUE(c) << c.error();
    TinyGemma g{*c, seeded_tensors(gemma4_draft_tensors(*c, big.hidden_size), *c, false)};
    test::write_tensors(dir.file("model.safetensors"), g.tensors);
    return g;
  }
  static void expect_matches(const Gemma4Weights& w, const TinyGemma& g) {
    // The list runs through four matrices for each layer and then the embedding. The index at is
    // carried across both layers, so it stands at 8, the embedding, when the loop ends. Reordering
    // the list or the four pointers below breaks the pairing.
    const std::vector<MatrixRequest> list = gemma4_layer_tensors(g.config);
    ASSERT_EQ(w.layers.size(), 2u);
    size_t at = 0;
    for (size_t i = 0; i < w.layers.size(); ++i) {
      const Gemma4Layer& l = w.layers[i];
      EXPECT_EQ(l.kind, g.config.layer_kinds[i]);
      for (const DeviceTensor* m : {&l.qkv, &l.o, &l.gate_up, &l.down}) {
        const MatrixRequest& r = list[at++];
        EXPECT_EQ(std::pair(m->rows, m->cols), std::pair(r.rows, r.cols)) << r.names[0];
        // A fused matrix is compared as a whole with its checkpoint tensors stacked in the order
        // of r.names, so parts in the wrong order fail even when the shape is right.
        EXPECT_EQ(decoded(*m), test::stacked(g.tensors, r.names)) << r.names[0];
      }
      const std::string p = g.config.weight_prefix + "layers." + std::to_string(i);
      const std::vector<std::string> names = gemma4_layer_vectors(p, true);
      // Paired with names by position, so the order must be that of gemma4_layer_vectors.
      const DeviceBuffer* vectors[7] = {&l.input_norm, &l.post_attention_norm, &l.pre_feedforward_norm,
                                        &l.post_feedforward_norm, &l.q_norm, &l.k_norm, &l.layer_scalar};
      for (size_t k = 0; k < 7; ++k) EXPECT_EQ(test::download(*vectors[k]), g.tensors.at(names[k]).bytes) << names[k];
    }
    EXPECT_EQ(decoded(w.embedding), test::stacked(g.tensors, list[at].names));
    EXPECT_EQ(test::download(w.final_norm), g.tensors.at(g.config.weight_prefix + "norm.weight").bytes);
  }
};

TEST(Gemma4Lists, MatricesOfTheModelAndItsDraft) {
  for (bool k_eq_v : {false, true}) {
    SCOPED_TRACE(k_eq_v ? "k_eq_v" : "separate values");
    auto c = parse_config_gemma4(big_config(k_eq_v), std::nullopt, false);
    ASSERT_TRUE(c) << c.error();
    const std::vector<MatrixRequest> list = gemma4_layer_tensors(*c);
    // Entries 0 to 3 are the sliding layer, 4 to 7 the global one and 8 the embedding; the indices
    // below rely on this.
    ASSERT_EQ(list.size(), 4u * 2 + 1);
    const std::string g = "model.language_model.layers.1.self_attn.";
    // Sliding: 2 heads of 256 and one key-value head; global: heads of 512, k and v (or only k).
    EXPECT_EQ(list[0].rows, 2u * 256 + 2 * 256);
    EXPECT_EQ(list[0].names.size(), 3u);
    EXPECT_EQ(list[4].rows, k_eq_v ? 2u * 512 + 512 : 2u * 512 + 2 * 512);
    std::vector<std::string> qkv = {g + "q_proj.weight", g + "k_proj.weight", g + "v_proj.weight"};
    if (k_eq_v) qkv.pop_back();
    EXPECT_EQ(list[4].names, qkv);
    // The global layer's output projection: hidden size by the heads' joint width, 2 x 512 = 1024.
    EXPECT_EQ(std::pair(list[5].rows, list[5].cols), std::pair(uint64_t(64), uint64_t(1024)));
    EXPECT_EQ(list[8].names, (std::vector<std::string>{"model.language_model.embed_tokens.weight"}));
    EXPECT_EQ(std::pair(list[8].rows, list[8].cols), std::pair(uint64_t(128), uint64_t(64)));
  }
  auto big = parse_config_gemma4(big_config(false), std::nullopt, false);
  auto draft = parse_config_gemma4(draft_config(128), std::nullopt, true);
  ASSERT_TRUE(draft) << draft.error();
  // The big hidden size is passed in because the post projection leads back to it: its 64 rows
  // below are the big model's, its 128 columns the draft's.
  const std::vector<MatrixRequest> list = gemma4_draft_tensors(*draft, big->hidden_size);
  ASSERT_EQ(list.size(), 4u * 2 + 3);
  // Sliding and global draft layers differ in the head size of q and o only.
  EXPECT_EQ(std::pair(list[0].rows, list[0].cols), std::pair(uint64_t(512), uint64_t(128)));
  EXPECT_EQ(std::pair(list[5].rows, list[5].cols), std::pair(uint64_t(128), uint64_t(1024)));
  // Entries 2 and 6 are the gate and up matrices of the two layers, whose size doesn't depend on
  // the layer kind.
  EXPECT_EQ(list[6].rows, list[2].rows);
  EXPECT_EQ(list[8].names, (std::vector<std::string>{"pre_projection.weight"}));
  EXPECT_EQ(std::pair(list[8].rows, list[8].cols), std::pair(uint64_t(128), uint64_t(128)));
  EXPECT_EQ(list[9].names, (std::vector<std::string>{"post_projection.weight"}));
  EXPECT_EQ(std::pair(list[9].rows, list[9].cols), std::pair(uint64_t(64), uint64_t(128)));
  EXPECT_EQ(list[10].names, (std::vector<std::string>{"model.embed_tokens.weight"}));
}

TEST(Gemma4Rope, TablesOfTheFullHeadsFrequencies) {
  // Sliding: 128 pairs of a 256 head; a proportional global table: 64 pairs of a 512 head, whose
  // frequencies are the full head's first ones.
  auto [cos_s, sin_s] = rope_tables(256, 128, 5, 10000.0);
  auto [cos_g, sin_g] = rope_tables(512, 64, 5, 1000000.0);
  ASSERT_EQ(cos_s.size(), 5u * 128);
  ASSERT_EQ(sin_g.size(), 5u * 64);
  for (uint64_t k = 0; k < 64; ++k) {
    // The angle is 0 at position 0 for every frequency, so the cosine is 1.0, which is 0x3F80 in
    // bf16, and the sine is 0.
    EXPECT_EQ(cos_g[k], 0x3F80);  // position 0
    EXPECT_EQ(sin_g[k], 0);
  }
  for (uint64_t j = 0; j < 5; ++j)
    for (uint64_t k = 0; k < 64; k += 7) {
      // The exponent is divided by the whole head, 512, and not by the 128 dimensions that rotate.
      // The result is compared bit for bit after rounding to bf16, so this has to be worked out in
      // float as written.
      const float f = 1.0f / std::pow(1000000.0f, float(2 * k) / 512.0f);
      // A table has one row for each position and one column for each pair, hence j * 64 + k.
      EXPECT_EQ(sin_g[j * 64 + k], f32_to_bf16_rne(std::sin(f * float(j))));
    }
  // The same head with all its 256 pairs. The short table must equal the first 64 columns of each
  // of its rows, so the two differ in row length: 64 against 256.
  auto [full_cos, full_sin] = rope_tables(512, 256, 5, 1000000.0);
  for (uint64_t j = 0; j < 5; ++j)
    for (uint64_t k = 0; k < 64; ++k) EXPECT_EQ(cos_g[j * 64 + k], full_cos[j * 256 + k]);
}

TEST_F(Gemma4LoadTest, CheckpointLoadsInTheLayoutOfTheLoad) {
  ScratchDir dir;
  const TinyGemma g = write_big(dir, false);
  // These figures are handed to the loader directly, so the planned layout doesn't depend on the
  // simulated device. 80ull << 30 is 80 GiB.
  const DeviceFigures device{8, 0, 80ull << 30};
  const auto before = sim.live();
  struct Case {
    std::optional<Layout> asked;
    uint64_t threads, positions;
  };
  // The positions fall below, above and exactly on the model's 64, and the last case leaves the
  // layout to the planner. The thread counts vary as well, while the expected device bytes stay
  // the same.
  for (const Case& c : std::vector<Case>{{Layout::mma, 0, 40}, {Layout::mma12, 3, 100}, {std::nullopt, 2, 64}}) {
    SCOPED_TRACE(c.asked ? std::to_string(int(*c.asked)) : "planned");
    auto w = load_gemma4_weights(dir.str(), c.positions, c.threads, c.asked, device);
    ASSERT_TRUE(w) << w.error();
    expect_matches(*w, g);
    uint64_t bf16 = 0;
    // Two bytes for each element of every matrix in the list, the size the planner is asked about
    // below.
    for (const MatrixRequest& m : gemma4_layer_tensors(g.config)) bf16 += 2 * m.rows * m.cols;
    const Layout planned = plan_layout(device.major, device.minor, device.memory, bf16, 0).layout;
    EXPECT_EQ(w->layout, c.asked.value_or(planned));
    // The tables stop at the model's 64 positions: 128 sliding pairs, 64 global (a quarter of 512).
    const uint64_t t = std::min<uint64_t>(c.positions, 64);
    EXPECT_EQ(w->rope_positions, t);
    EXPECT_EQ(w->rope_cos_sliding.bytes, t * 128 * 2);
    EXPECT_EQ(w->rope_sin_global.bytes, t * 64 * 2);
    auto [cos_g, sin_g] = rope_tables(512, 64, t, 1000000.0);
    EXPECT_EQ(test::download(w->rope_cos_global), test::bytes_of(cos_g));
    // The four tables take 2 x (128 + 128 + 64 + 64) = 768 bytes a position, so 30720 for 40
    // positions. The final norm is part of the sum, but the vectors of the layers are not; a
    // change to what weight_bytes counts has to be followed here.
    uint64_t bytes = w->embedding.total_bytes + w->final_norm.bytes + 2 * t * (128 + 128 + 64 + 64);
    for (const Gemma4Layer& l : w->layers)
      bytes += l.qkv.total_bytes + l.o.total_bytes + l.gate_up.total_bytes + l.down.total_bytes;
    EXPECT_EQ(w->weight_bytes, bytes);
  }
  // Each w goes out of scope at the end of its round, so all three loads must have given their
  // memory back by now.
  EXPECT_EQ(sim.live(), before);
}

TEST_F(Gemma4LoadTest, ASavesLayoutWinsOverTheAskedOne) {
  // A "pelk-v7" save in the lossless layout, each pack named after its first tensor.
  ScratchDir source;
  const TinyGemma g = write_big(source, true);
  ScratchDir dir;
  dir.write("config.json", big_config(true));
  TensorSet parts;
  JsonValue packs = json_object();
  for (const MatrixRequest& r : gemma4_layer_tensors(g.config)) {
    // Cuts the 7 characters of ".weight", so the pack of a fused matrix is called
    // "...self_attn.q_proj".
    const std::string pack = r.names[0].substr(0, r.names[0].size() - 7);
    // add_pack puts the packed tensors into parts and returns the entry that describes them for
    // the manifest. The data is the stacked matrix, so the pack already holds the fused form.
    packs.add(pack, test::add_pack(parts, pack, test::stacked(g.tensors, r.names), r.rows, r.cols, false));
  }
  // What isn't a matrix, the norms and the scalars, is copied as it is. The matrices are left out,
  // so the loader can find them in the packs alone.
  for (const auto& [name, t] : g.tensors)
    if (!name.ends_with("proj.weight") && !name.ends_with("embed_tokens.weight")) parts[name] = t;
  test::write_tensors(dir.file("model.safetensors"), parts);
  JsonValue manifest = json_object();
  manifest.add("format", json_string("pelk-v7"));
  manifest.add("layout", json_string("mma"));
  manifest.add("packs", packs);
  dir.write("pelk.json", json_to_string(manifest));

  // Asks for mma12 where the save is in mma; the load must succeed and report the save's layout,
  // not fail over the difference.
  auto w = load_gemma4_weights(dir.str(), 32, 2, Layout::mma12, DeviceFigures{8, 0, 80ull << 30});
  ASSERT_TRUE(w) << w.error();
  EXPECT_EQ(w->layout, Layout::mma);
  expect_matches(*w, g);
  EXPECT_EQ(w->layers[1].qkv.rows, 2u * 512 + 512);
}

TEST_F(Gemma4LoadTest, FailuresLeaveNothingOnTheDevice) {
  ScratchDir dir;
  TinyGemma g = write_big(dir, false);
  const DeviceFigures device{8, 0, 80ull << 30};
  const auto before = sim.live();
  // A missing layer scalar fails after the pool, with every matrix released.
  {
    ScratchDir lacking;
    lacking.write("config.json", big_config(false));
    TensorSet t = g.tensors;
    t.erase("model.language_model.layers.1.layer_scalar");
    test::write_tensors(lacking.file("model.safetensors"), t);
    auto w = load_gemma4_weights(lacking.str(), 32, 2, Layout::mma, device);
    ASSERT_FALSE(w);
    EXPECT_EQ(w.error(), "no tensor model.language_model.layers.1.layer_scalar");
    EXPECT_EQ(sim.live(), before);
  }
  // An allocation failure at every position of the load.
  bool loaded = false;
  // Fails the first allocation, then the second, and so on, until a load gets through. A load with
  // n allocations thus fails n times and succeeds in round n + 1. The limit of 400 keeps a load
  // that can't succeed from looping for ever, and the check after the loop reports that case.
  for (unsigned long long nth = 1; !loaded && nth < 400; ++nth) {
    SCOPED_TRACE(nth);
    sim.fail("cuMemAlloc", nth, 0);
    auto w = load_gemma4_weights(dir.str(), 32, 2, Layout::mma, device);
    // Turns the failure off again before the results are looked at and the next round sets its
    // own.
    sim.fail("cuMemAlloc", 0, 0);
    loaded = w.ok();
    if (!loaded) {
      EXPECT_EQ(w.error(), "cuMemAlloc: out of memory (2)");
    }
    // Replaces the result by an error, which releases the model of the round that did load.
    // Without it the memory check below would fail on that last round.
    w = err(std::string("dropped"));
    EXPECT_EQ(sim.live(), before);
  }
  EXPECT_TRUE(loaded);
}

TEST_F(Gemma4LoadTest, DraftLoadsInI6AndRefusesAnotherModelsAssistant) {
  ScratchDir big_dir, draft_dir;
  const TinyGemma big = write_big(big_dir, false);
  const TinyGemma draft = write_draft(draft_dir, big.config, 128);
  const auto before = sim.live();
  {
    // The inner scope frees the draft before the memory check that follows it.
    auto d = load_gemma4_draft(draft_dir.str(), big.config, 2);
    ASSERT_TRUE(d) << d.error();
    const std::vector<MatrixRequest> list = gemma4_draft_tensors(draft.config, 64);
    std::vector<const DeviceTensor*> matrices;
    // Collected in the order of gemma4_draft_tensors, four for each layer and then pre, post and
    // head, so that the loop can pair them by index.
    for (const Gemma4DraftLayer& l : d->layers) matrices.insert(matrices.end(), {&l.q, &l.o, &l.gate_up, &l.down});
    matrices.insert(matrices.end(), {&d->pre_projection, &d->post_projection, &d->head});
    ASSERT_EQ(matrices.size(), list.size());
    uint64_t bytes = 0;
    for (size_t i = 0; i < list.size(); ++i) {
      // The top byte of a tensor's first word tells its form. The load is given no layout, and
      // every matrix of the draft must come out as I6.
      EXPECT_EQ(matrices[i]->words[0] >> 24, uint32_t(kFormI6)) << list[i].names[0];
      EXPECT_EQ(std::pair(matrices[i]->rows, matrices[i]->cols), std::pair(list[i].rows, list[i].cols));
      bytes += matrices[i]->total_bytes;
    }
    EXPECT_EQ(d->weight_bytes, bytes);
    EXPECT_EQ(test::download(d->layers[1].q_norm), draft.tensors.at("model.layers.1.self_attn.q_norm.weight").bytes);
    EXPECT_EQ(test::download(d->final_norm), draft.tensors.at("model.norm.weight").bytes);
  }
  EXPECT_EQ(sim.live(), before);
  // A vocabulary one off is refused before the checkpoint is opened (this one has none).
  ScratchDir other;
  other.write("config.json", draft_config(129));
  auto refused = load_gemma4_draft(other.str(), big.config, 2);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(),
            "the draft model's heads or vocabulary are not the big model's: it is not this model's assistant");
  // An allocation failure at every position of the draft's load.
  bool loaded = false;
  // The same sweep as for the big model: one allocation later in each round, until a load
  // succeeds.
  for (unsigned long long nth = 1; !loaded && nth < 400; ++nth) {
    SCOPED_TRACE(nth);
    sim.fail("cuMemAlloc", nth, 0);
    auto d = load_gemma4_draft(draft_dir.str(), big.config, 2);
    sim.fail("cuMemAlloc", 0, 0);
    loaded = d.ok();
    if (!loaded) {
      EXPECT_EQ(d.error(), "cuMemAlloc: out of memory (2)");
    }
    d = err(std::string("dropped"));
    EXPECT_EQ(sim.live(), before);
  }
  EXPECT_TRUE(loaded);
  // A missing q_norm fails after the pool, with every matrix released.
  TensorSet t = draft.tensors;
  t.erase("model.layers.0.self_attn.q_norm.weight");
  // Overwrites the complete checkpoint in draft_dir, so this has to stay after the loads that need
  // it.
  test::write_tensors(draft_dir.file("model.safetensors"), t);
  auto lacking = load_gemma4_draft(draft_dir.str(), big.config, 2);
  ASSERT_FALSE(lacking);
  EXPECT_EQ(lacking.error(), "no tensor model.layers.0.self_attn.q_norm.weight");
  EXPECT_EQ(sim.live(), before);
}

}  // namespace
}  // namespace pelk
