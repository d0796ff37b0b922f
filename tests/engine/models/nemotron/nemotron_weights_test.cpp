// The Nemotron-H weights loader on the simulated device over tiny checkpoints: what each layer
// holds (packed matrices decoding to their members stacked by rows, the plain in_proj as its
// stored bytes, norms and Mamba-2 vectors as stored, ordinals), the embedding and the head, the
// experts factory's calls, the layout of a load (asked, planned, a save's, i6 at i4), layer lists,
// the refusals in the loader's words, and every failure leaving no device memory.
#include <gtest/gtest.h>

#include "models/nemotron/weights.h"
#include "packer/lossy_block.h"
#include "packer/save_driver.h"
#include "tests/engine/models/nemotron/nh_model.h"
#include "tests/engine/weights/device_reads.h"
#include "tests/engine/weights/sim.h"
#include "weights/family_plan.h"

namespace pelk {
namespace {

using test::RecordingFactory;
using test::ScratchDir;
using test::TensorSet;
using test::TinyNh;

const std::string L = "backbone.layers.";
// The figures handed to each load here. The test that loads with no layout asked repeats the same
// 8, 0 and 80 GiB in its own choose_layout call, so the two have to change together.
const DeviceFigures kDevice{8, 0, 80ull << 30};

// The order is kept because test::stacked takes the names as given: the expected rows must lie in
// the order in which the group stacks its members.
std::vector<std::string> member_names(const PackGroup& g) {
  std::vector<std::string> names;
  for (const GroupMember& m : g.members) names.push_back(m.name);
  return names;
}

// The tag is the top byte of the first word, as block layouts carry it. Callers keep plain tensors
// out before asking.
uint32_t tag_of(const DeviceTensor& t) { return t.words[0] >> 24; }

// Tests take sim.live() before their loads and compare it afterwards, so every NhWeights must have
// gone out of scope, or hold an error, by the time of the comparison.
class NhLoadTest : public test::SimDeviceTest {
 protected:
  // With no layers given the whole model is loaded. The factory f leaves its calls and its block's
  // size behind for the test to read once the load returns.
  static Result<NhWeights, std::string> load(const std::string& dir, RecordingFactory& f,
                                             std::optional<Layout> asked = std::nullopt, uint64_t workers = 2,
                                             std::optional<std::vector<uint64_t>> layers = std::nullopt) {
    return load_nh_weights(dir, workers, asked, kDevice, layers, f.factory());
  }
  // The whole model against its checkpoint, in a lossless layout.
  static void expect_holds(const NhWeights& w, const TinyNh& m, uint64_t block_bytes) {
    const NemotronHConfig& c = m.config;
    ASSERT_EQ(w.layers.size(), 4u);
    // The tiny model's pattern is fixed: Mamba-2, attention, Mamba-2, experts. An ordinal counts
    // the earlier layers of the same kind, so layer 2, the second Mamba-2 layer, has ordinal 1
    // while the first of each kind has 0.
    const NhLayerKind kinds[4] = {NhLayerKind::mamba, NhLayerKind::attention, NhLayerKind::mamba, NhLayerKind::moe};
    const uint64_t ordinals[4] = {0, 0, 1, 0};
    // Adds up everything compared below. The total must equal device_bytes at the end, so a buffer
    // the loader counts but this walk does not visit, or the reverse, shows up as a difference.
    uint64_t bytes = 0;
    for (uint64_t i = 0; i < 4; ++i) {
      SCOPED_TRACE(i);
      ASSERT_TRUE(w.layers[i]);
      const NhLayer& l = *w.layers[i];
      EXPECT_EQ(l.kind, kinds[i]);
      EXPECT_EQ(l.ordinal, ordinals[i]);
      const std::vector<TensorSpec> inventory = nh_layer_specs(c, i);
      // The inventory lists the norm first and the vectors after it, which is why vector k is
      // looked up at k + 1 further down.
      EXPECT_EQ(test::download(l.norm), m.tensors.at(inventory[0].name).bytes);
      bytes += l.norm.bytes;
      const std::vector<PackGroup> specs = nh_layer_pack_groups(c, i);
      // An experts layer leaves its matrices to the factory's block: the loader itself holds only
      // the norm, and the block's size stands for the rest in the total.
      if (l.kind == NhLayerKind::moe) {
        EXPECT_TRUE(l.matrices.empty());
        EXPECT_TRUE(l.vectors.empty());
        ASSERT_TRUE(l.experts);
        EXPECT_EQ(l.experts->gpu_bytes(), block_bytes);
        bytes += block_bytes;
        continue;
      }
      EXPECT_FALSE(l.experts);
      ASSERT_EQ(l.matrices.size(), specs.size());
      for (size_t k = 0; k < specs.size(); ++k) {
        const DeviceTensor& t = l.matrices[k];
        SCOPED_TRACE(specs[k].name);
        // A group's height is the sum of its members' rows, all of one width. The o_proj group has
        // a single member and stays 64 by 128; q, k and v become one taller matrix.
        uint64_t rows = 0;
        for (const GroupMember& g : specs[k].members) rows += g.rows;
        EXPECT_EQ(std::pair(t.rows, t.cols), std::pair(rows, specs[k].cols));
        const std::vector<uint16_t> stacked = test::stacked(m.tensors, member_names(specs[k]));
        // A packed matrix is compared after decoding, which gives equal values only in a lossless
        // layout. One that is not packable, the in_proj, must match byte for byte without
        // decoding.
        if (specs[k].packable()) {
          EXPECT_NE(t.variant, TensorVariant::plain);
          EXPECT_EQ(test::decode(t), stacked);
        } else {
          EXPECT_EQ(t.variant, TensorVariant::plain);
          EXPECT_EQ(test::download(t.data), test::bytes_of(stacked));
        }
        bytes += t.total_bytes;
      }
      EXPECT_EQ(l.vectors.size(), l.kind == NhLayerKind::mamba ? 6u : 0u);
      for (size_t k = 0; k < l.vectors.size(); ++k) {
        EXPECT_EQ(test::download(l.vectors[k]), m.tensors.at(inventory[k + 1].name).bytes) << inventory[k + 1].name;
        bytes += l.vectors[k].bytes;
      }
    }
    ASSERT_TRUE(w.embedding && w.final_norm);
    EXPECT_EQ(test::decode(*w.embedding), test::stacked(m.tensors, {"backbone.embeddings.weight"}));
    EXPECT_EQ(test::download(*w.final_norm), m.tensors.at("backbone.norm_f.weight").bytes);
    // With tied embeddings there is no separate head, so it must be absent here and adds 0 to the
    // total below.
    EXPECT_EQ(w.lm_head.has_value(), !c.tie_word_embeddings);
    if (w.lm_head) {
      EXPECT_EQ(test::decode(*w.lm_head), test::stacked(m.tensors, {"lm_head.weight"}));
    }
    bytes += w.embedding->total_bytes + w.final_norm->bytes + (w.lm_head ? w.lm_head->total_bytes : 0);
    EXPECT_EQ(w.device_bytes, bytes);
  }
};

TEST_F(NhLoadTest, TheDeviceHoldsTheCheckpoint) {
  const auto before = sim.live();
  for (bool tied : {false, true}) {
    TinyNh m(std::vector<test::Edit>{{"tie_word_embeddings", tied ? "true" : "false"}});
    if (tied) {
      // Changing the map alone does not reach the directory the loader reads; write() has to
      // follow it.
      m.tensors.erase("lm_head.weight");
      m.write();
    }
    struct Case {
      std::optional<Layout> asked;
      uint64_t workers;
    };
    for (const Case& c : std::vector<Case>{{Layout::mma, 0}, {Layout::mma12, 3}, {std::nullopt, 1}}) {
      SCOPED_TRACE(std::string(tied ? "tied, " : "") + (c.asked ? std::string(layout_name(*c.asked)) : "planned") +
                   ", workers " + std::to_string(c.workers));
      RecordingFactory f;
      auto w = load(m.dir.str(), f, c.asked, c.workers);
      ASSERT_TRUE(w) << w.error();
      // What a load with nothing asked must settle on, worked out from the same figures as
      // kDevice. It has to be a lossless layout, since expect_holds compares decoded values
      // exactly.
      const Layout planned = choose_layout(kNoLayout, 8, 0, 80ull << 30, 0, 0).layout;
      EXPECT_EQ(w->layout, c.asked.value_or(planned));
      expect_holds(*w, m, f.bytes);
      // One call for the only experts layer, with the layout the load settled on and not the empty
      // request.
      EXPECT_EQ(f.calls, (std::vector<std::pair<uint64_t, Layout>>{{3, w->layout}}));
      EXPECT_EQ(w->config.layer_kinds.size(), 4u);
    }
  }
  EXPECT_EQ(sim.live(), before);
}

TEST_F(NhLoadTest, AtI4EveryMatrixHereIsReadInI6) {
  TinyNh m;
  for (Layout asked : {Layout::i4, Layout::i6, Layout::i5}) {
    SCOPED_TRACE(layout_name(asked));
    RecordingFactory f;
    auto w = load(m.dir.str(), f, asked);
    ASSERT_TRUE(w) << w.error();
    EXPECT_EQ(w->layout, asked);
    EXPECT_EQ(f.calls, (std::vector<std::pair<uint64_t, Layout>>{{3, asked}}));  // the experts at the level's own
    // Only i4 is replaced, by i6, for the matrices loaded here; i5 and i6 keep their own tag. The
    // load still reports the layout that was asked.
    const uint32_t tag = *layout_word_tag(asked == Layout::i4 ? Layout::i6 : asked);
    // These point into w, so they are good only within this round of the loop.
    std::vector<const DeviceTensor*> packed = {&*w->embedding, &*w->lm_head};
    for (const auto& l : w->layers)
      for (const DeviceTensor& t : l->matrices)
        if (t.variant != TensorVariant::plain) packed.push_back(&t);
    // Six in all. The count keeps the tag check below from passing on too few tensors: a matrix
    // wrongly left plain would be skipped by the filter above and go unnoticed.
    EXPECT_EQ(packed.size(), 2u + 1 + 2 + 1);  // out_proj, q/k/v and o_proj, out_proj
    for (const DeviceTensor* t : packed) EXPECT_EQ(tag_of(*t), tag);
  }
}

TEST_F(NhLoadTest, ASavesLayoutHolds) {
  TinyNh m;
  ScratchDir i5, i4;
  for (auto [layout, out] : {std::pair{Layout::i5, &i5}, std::pair{Layout::i4, &i4}}) {
    auto e = pack_model(SnapshotRecord{m.dir.str(), "tiny", std::nullopt}, out->str(), layout,
                        family_plan(m.dir.str(), layout));
    ASSERT_FALSE(e) << *e;
  }
  // Taken after the packing, so that the comparisons below concern the loads alone.
  const auto before = sim.live();
  struct Case {
    const ScratchDir* save;
    std::optional<Layout> asked;
    std::optional<std::string> refusal;
    Layout layout;
    // The refused cases put 0 here, which is never read: they leave the loop before the tags are
    // compared.
    uint32_t tag;  // the matrices loaded here
  };
  const std::vector<Case> cases = {
      {&i5, std::nullopt, std::nullopt, Layout::i5, kFormI5},
      {&i5, Layout::i5, std::nullopt, Layout::i5, kFormI5},
      {&i5, Layout::i4, i5.str() + ": packed in the i5 layout, where i4 is asked", Layout::i5, 0},
      {&i5, Layout::mma12, i5.str() + ": packed in the i5 layout, where mma12 is asked", Layout::i5, 0},
      {&i4, std::nullopt, std::nullopt, Layout::i4, kFormI6},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(layout_name(c.layout)) + " asked " +
                 (c.asked ? std::string(layout_name(*c.asked)) : "nothing"));
    RecordingFactory f;
    auto w = load(c.save->str(), f, c.asked);
    if (c.refusal) {
      ASSERT_FALSE(w);
      EXPECT_EQ(w.error(), *c.refusal);
      // A layout that differs from the save's is refused before the factory is called for any
      // layer.
      EXPECT_TRUE(f.calls.empty());
      continue;
    }
    ASSERT_TRUE(w) << w.error();
    EXPECT_EQ(w->layout, c.layout);
    // For the i4 save the experts are asked for in i4 although the matrices beside them carry the
    // i6 tag, as in a load from the plain checkpoint.
    EXPECT_EQ(f.calls, (std::vector<std::pair<uint64_t, Layout>>{{3, c.layout}}));
    EXPECT_EQ(tag_of(*w->embedding), c.tag);
    EXPECT_EQ(tag_of(w->layers[1]->matrices[0]), c.tag);
    // The plain in_proj and the vectors are the checkpoint's bytes, whatever the save.
    EXPECT_EQ(test::download(w->layers[0]->matrices[0].data), m.tensors.at(L + "0.mixer.in_proj.weight").bytes);
    EXPECT_EQ(test::download(w->layers[2]->vectors[2]), m.tensors.at(L + "2.mixer.A_log").bytes);
  }
  EXPECT_EQ(sim.live(), before);

  // A save holding a packed matrix's plain tensor beside its parts, or a part of another name.
  auto resaved = [&](const std::string& extra, const std::vector<uint8_t>& bytes, std::vector<uint64_t> shape) {
    // Copies every tensor of the i5 save into one file and adds the extra one. Both JSON files go
    // along, so the directory is still read as a save. EXPECT is used because ASSERT cannot appear
    // in a function that returns a value.
    auto ck = open_checkpoint(i5.str());
    EXPECT_TRUE(ck);
    TensorSet t;
    for (const std::string& name : all_shard_tensors(*ck)) {
      auto found = find_tensor(*ck, name);
      t[name] = {found->tensor->shape, found->tensor->dtype, *read_tensor_bytes(*ck, name)};
    }
    t[extra] = {std::move(shape), "BF16", bytes};
    auto out = std::make_unique<ScratchDir>();
    for (const char* file : {"config.json", "pelk.json"}) out->write(file, ScratchDir::read(i5.file(file)));
    test::write_tensors(out->file("model.safetensors"), t);
    return out;
  };
  const std::string o = L + "1.mixer.o_proj";
  for (const std::string& extra : {o + ".weight", o + ".pelk_exc"}) {
    SCOPED_TRACE(extra);
    // The bytes are the original o_proj's, 64 x 128 x 2 = 16384 in bf16, so they fit the shape
    // given and the refusal is about the name alone.
    auto dir = resaved(extra, m.tensors.at(o + ".weight").bytes, {64, 128});
    RecordingFactory f;
    auto w = load(dir->str(), f);
    ASSERT_FALSE(w);
    EXPECT_EQ(w.error(), extra + ": not a tensor of this model");
  }
  EXPECT_EQ(sim.live(), before);
}

TEST_F(NhLoadTest, ListedLayersOnly) {
  TinyNh m;
  // Layer 1 lacks its norm: only the listed layers' tensors are looked at.
  m.tensors.erase(L + "1.norm.weight");
  m.write();
  const auto before = sim.live();
  {
    RecordingFactory f;
    // The list is out of order on purpose of the checks below: results sit at the model's layer
    // numbers, with the unlisted places empty.
    auto w = load(m.dir.str(), f, Layout::mma, 2, std::vector<uint64_t>{2, 0});
    ASSERT_TRUE(w) << w.error();
    EXPECT_TRUE(f.calls.empty());
    EXPECT_TRUE(w->layers[0] && w->layers[2]);
    EXPECT_FALSE(w->layers[1] || w->layers[3]);
    EXPECT_FALSE(w->embedding || w->lm_head || w->final_norm);
    // The ordinal counts within the whole model. Counted along the list {2, 0}, layer 2 would come
    // first and get 0.
    EXPECT_EQ(w->layers[2]->ordinal, 1u);
    EXPECT_EQ(test::decode(w->layers[2]->matrices[1]), test::stacked(m.tensors, {L + "2.mixer.out_proj.weight"}));
    uint64_t bytes = 0;
    for (uint64_t i : {0, 2}) {
      const NhLayer& l = *w->layers[i];
      bytes += l.norm.bytes;
      for (const DeviceTensor& t : l.matrices) bytes += t.total_bytes;
      for (const DeviceBuffer& v : l.vectors) bytes += v.bytes;
    }
    EXPECT_EQ(w->device_bytes, bytes);
  }
  {
    RecordingFactory f;
    auto w = load(m.dir.str(), f, Layout::i6, 2, std::vector<uint64_t>{3});
    ASSERT_TRUE(w) << w.error();
    EXPECT_EQ(f.calls, (std::vector<std::pair<uint64_t, Layout>>{{3, Layout::i6}}));
    // With only the experts layer listed, the device holds its norm and the factory's block; no
    // embedding, head or final norm is counted.
    EXPECT_EQ(w->device_bytes, w->layers[3]->norm.bytes + f.bytes);
  }
  struct Refused {
    std::vector<uint64_t> layers;
    std::string error;
  };
  // Layers are numbered from 0, so 4 is the first number past the end. The second list takes in
  // layer 1, whose norm was erased above.
  for (const Refused& r : std::vector<Refused>{{{0, 4}, "layer 4, where the model has 4"},
                                               {{0, 1}, "no " + L + "1.norm.weight"}}) {
    RecordingFactory f;
    auto w = load(m.dir.str(), f, Layout::mma, 2, r.layers);
    ASSERT_FALSE(w);
    EXPECT_EQ(w.error(), r.error);
  }
  RecordingFactory f;
  auto whole = load(m.dir.str(), f, Layout::mma);
  ASSERT_FALSE(whole);
  EXPECT_EQ(whole.error(), "no " + L + "1.norm.weight");
  EXPECT_EQ(sim.live(), before);
}

TEST_F(NhLoadTest, FailuresLeaveNothingOnTheDevice) {
  TinyNh m;
  const auto before = sim.live();
  // The factory's refusal is the load's, after every matrix was uploaded.
  {
    RecordingFactory f;
    f.refusal = "backbone.layers.3.mixer.experts: not at this level";
    auto w = load(m.dir.str(), f, Layout::mma);
    ASSERT_FALSE(w);
    EXPECT_EQ(w.error(), f.refusal);
    EXPECT_EQ(sim.live(), before);
  }
  // An allocation failure at every position of the load, the experts block's included.
  bool loaded = false;
  // Fails the first allocation, then the second, and so on, until a load makes fewer than nth
  // allocations and succeeds. The bound of 200 only stops a loop that would never get there.
  for (unsigned long long nth = 1; !loaded && nth < 200; ++nth) {
    SCOPED_TRACE(nth);
    RecordingFactory f;
    sim.fail("cuMemAlloc", nth, 0);
    auto w = load(m.dir.str(), f, Layout::mma12);
    // Called with 0 as soon as the load returns, so that the failure set for this round does not
    // carry on.
    sim.fail("cuMemAlloc", 0, 0);
    loaded = w.ok();
    if (!loaded) {
      EXPECT_EQ(w.error(), "cuMemAlloc: out of memory (2)");
    }
    // Replacing the result releases the weights of the round that succeeded; without this their
    // buffers would still be live in the comparison below.
    w = err(std::string("dropped"));
    EXPECT_EQ(sim.live(), before);
  }
  // Shows that the loop ended with a successful load, and so went past the last allocation,
  // instead of running into its bound.
  EXPECT_TRUE(loaded);
}

}  // namespace
}  // namespace pelk
