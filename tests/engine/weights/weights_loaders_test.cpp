// The dense and packed loaders on the simulated device: the device bytes decode to the file's
// weights, and every failure leaves no device or page-locked memory behind.
#include <gtest/gtest.h>

#include <filesystem>

#include "device_reads.h"
#include "sim.h"
#include "tiny_model.h"
#include "weights/dense.h"

namespace pelk {
namespace {

using test::ScratchDir;
using test::TensorSet;


// Takes a tiny checkpoint through the dense and packed loaders and back: SetUp builds the tensors
// in memory, a test writes them, whole or spoiled, to a scratch directory, and what the loader put
// on the simulated device is decoded and compared with source_. Where leaks are checked, the live
// count is taken after the files are written and again after the load has failed or its result is
// gone, so a buffer left behind shows as a difference. Tests that spoil tensors change a copy of
// source_.
class LoaderTest : public test::SimDeviceTest {
 protected:
  void SetUp() override {
    auto c = parse_config(test::kTinyConfig, "config.json", std::nullopt);
    ASSERT_TRUE(c) << c.error();
    config_ = *c;
    source_ = test::tiny_checkpoint(config_);
  }
  void write_checkpoint(const ScratchDir& dir, const TensorSet& tensors) {
    dir.write("config.json", test::kTinyConfig);
    test::write_tensors(dir.file("model.safetensors"), tensors);
  }
  static std::vector<uint8_t> download(const DeviceBuffer& b) { return test::download(b); }
  static std::vector<uint16_t> decode(const DeviceTensor& t) {
    auto d = test::decode(t);
    EXPECT_TRUE(d) << "undecodable";
    // An empty vector in place of a missing result lets the comparison fail in the caller instead
    // of reading a value that is not there.
    return d.value_or(std::vector<uint16_t>{});
  }
  // Every matrix decodes to the checkpoint's weights and every norm holds the checkpoint's bytes.
  void expect_weights_match(const DenseWeights& w) {
    std::vector<MatrixRequest> requests = dense_matrix_requests(config_);
    // `r` walks the requests in the order dense_matrix_requests lists them: embedding, head, then
    // qkv, o, gate_up and down of each layer. The reads below must keep that order, or a matrix is
    // compared with another's tensors.
    size_t r = 0;
    EXPECT_EQ(decode(w.embed), test::stacked(source_, requests[r++].names));
    // Must stop here when there is no head, as the next line dereferences it; the ASSERT leaves
    // this helper, not the calling test.
    ASSERT_TRUE(w.lm_head);
    EXPECT_EQ(decode(*w.lm_head), test::stacked(source_, requests[r++].names));
    ASSERT_EQ(w.layers.size(), 2u);
    for (size_t i = 0; i < w.layers.size(); ++i) {
      const LayerWeights& l = w.layers[i];
      for (const DeviceTensor* m : {&l.qkv, &l.o, &l.gate_up, &l.down}) {
        const MatrixRequest& q = requests[r++];
        EXPECT_EQ(m->rows, q.rows);
        EXPECT_EQ(m->cols, q.cols);
        // A merged matrix names several tensors; q, k and v are stacked row on row, 64 + 32 + 32 =
        // 128 rows.
        EXPECT_EQ(decode(*m), test::stacked(source_, q.names)) << q.names[0];
      }
      const std::string p = "model.layers." + std::to_string(i) + ".";
      EXPECT_EQ(download(l.input_layernorm), source_.at(p + "input_layernorm.weight").bytes);
      EXPECT_EQ(download(l.post_attention_layernorm), source_.at(p + "post_attention_layernorm.weight").bytes);
      EXPECT_EQ(download(l.q_norm), source_.at(p + "self_attn.q_norm.weight").bytes);
      EXPECT_EQ(download(l.k_norm), source_.at(p + "self_attn.k_norm.weight").bytes);
    }
    EXPECT_EQ(download(w.final_norm), source_.at("model.norm.weight").bytes);
    EXPECT_EQ(w.census.size(), 6u);
    EXPECT_EQ(w.census[0].kind, "qkv");
    // Summed over both layers: 2 * 128 * 64 = 16384 weights.
    EXPECT_EQ(w.census[0].weights, 2u * 128 * 64);
  }

  ModelConfig config_;
  TensorSet source_;
};

TEST_F(LoaderTest, DenseCheckpointLoadsAndDecodesToItsWeights) {
  ScratchDir dir;
  write_checkpoint(dir, source_);
  const auto before = sim.live();
  // Neither the layout nor the number of threads may change what is decoded or the byte counts.
  for (Layout layout : {Layout::mma, Layout::mma12}) {
    for (uint64_t threads : {0, 1, 4}) {
      SCOPED_TRACE(std::to_string(threads) + " threads, layout " + std::to_string(int(layout)));
      auto w = load_dense_model(dir.str(), true, 64, threads, layout);
      ASSERT_TRUE(w) << w.error();
      expect_weights_match(*w);
      EXPECT_EQ(w->layout, uint8_t(layout));
      EXPECT_EQ(w->rope_cos.bytes, 64u * 16 * 2);  // the limit shortens the tables
      // dense bytes: 2 x matrix weights + norms as stored + embedding and head as bf16.
      const uint64_t matrices = 2 * (128 * 64 + 64 * 64 + 256 * 64 + 64 * 128);
      const uint64_t norms = 2 * (64 + 64 + 32 + 32);
      // In numbers: 2 * (73728 + 384) = 148224, then 128 for the final norm of 64 values, then
      // 32768 for two 128 x 64 tables at two bytes a value: 181120.
      EXPECT_EQ(w->dense_bytes, 2 * (matrices + norms) + 128 + 4 * 64 * 128);
    }
  }
  // `w` dies at the end of each round, so six loads leave the count where it was.
  EXPECT_EQ(sim.live(), before);
}

TEST_F(LoaderTest, PackedSaveLoadsAndDecodesToItsWeights) {
  for (bool mma12 : {false, true}) {
    ScratchDir dir;
    test::write_tiny_save(dir, config_, source_, mma12);
    const auto before = sim.live();
    {
      auto w = load_packed_model(dir.str(), false, 0, device().stream);
      ASSERT_TRUE(w) << w.error();
      expect_weights_match(*w);
      EXPECT_EQ(w->layout, mma12 ? 1 : 0);
      // With 0 passed for the limit the table keeps its 256 positions: 256 * 16 * 2 = 8192 bytes,
      // against 2048 under the limit of 64 in the dense test.
      EXPECT_EQ(w->rope_cos.bytes, 256u * 16 * 2);
      // The member bytes on the device are the file's bytes.
      auto checkpoint = open_checkpoint(dir.str());
      ASSERT_TRUE(checkpoint);
      auto data = read_tensor_bytes(*checkpoint, "model.layers.1.mlp.down_proj.pelk_data");
      ASSERT_TRUE(data);
      // Compares raw bytes where the check above compares decoded weights, so the copy is tested
      // apart from the decoder.
      EXPECT_EQ(download(w->layers[1].down.data), *data);
    }
    EXPECT_EQ(sim.live(), before);
  }
}

TEST_F(LoaderTest, TiedEmbeddingsHaveNoHead) {
  ScratchDir dir;
  TensorSet tensors = source_;
  tensors.erase("lm_head.weight");
  write_checkpoint(dir, tensors);
  std::string config = test::kTinyConfig;
  // Has to match kTinyConfig to the letter: if find gave npos, replace would throw.
  const std::string untied = "\"tie_word_embeddings\": false";
  config.replace(config.find(untied), untied.size(), "\"tie_word_embeddings\": true");
  // Comes after write_checkpoint, which writes the untied config and would overwrite this one.
  dir.write("config.json", config);
  auto w = load_dense_model(dir.str(), false, 0, 2, Layout::mma);
  ASSERT_TRUE(w) << w.error();
  EXPECT_FALSE(w->lm_head);
  // The head keeps its place in the census, with zero counts, rather than shortening the list.
  EXPECT_EQ(w->census[5].packed_bytes, 0u);
  EXPECT_EQ(w->census[5].weights, 0u);
}

// A fault in the directory or the device: the exact text, and nothing left allocated.
TEST_F(LoaderTest, DenseFaults) {
  struct Case {
    std::string name;
    // Runs twice a case, before and after the files are written: tensor edits count in the first
    // run, file removals in the second.
    std::function<void(const ScratchDir&, TensorSet&)> spoil;
    // A function, because many of the texts hold the scratch directory's path.
    std::function<std::string(const ScratchDir&)> message;
    const char* fail_call = nullptr;
    // Which call of fail_call is to fail. Numbers past 1 let earlier calls go through, so there
    // are buffers in hand that the loader must release.
    unsigned long long fail_at = 0;
  };
  const std::vector<Case> cases = {
      {"missing config", [](const ScratchDir& d, TensorSet&) { std::filesystem::remove(d.file("config.json")); },
       [](const ScratchDir&) { return std::string("No such file or directory (os error 2)"); }},
      {"missing weights", [](const ScratchDir& d, TensorSet&) { std::filesystem::remove(d.file("model.safetensors")); },
       [](const ScratchDir& d) { return d.file("model.safetensors") + ": No such file or directory (os error 2)"; }},
      {"a projection missing", [](const ScratchDir&, TensorSet& t) { t.erase("model.layers.1.self_attn.v_proj.weight"); },
       [](const ScratchDir& d) { return d.str() + ": no tensor model.layers.1.self_attn.v_proj.weight"; }},
      {"a projection in F32",
       [](const ScratchDir&, TensorSet& t) {
         auto& v = t["model.layers.0.mlp.down_proj.weight"];
         v.dtype = "F32";
         // Twice the bytes for four-byte values, so the entry's length still fits its dtype and
         // shape and the refusal comes from the dtype.
         v.bytes.resize(v.bytes.size() * 2);
       },
       [](const ScratchDir&) {
         return std::string("model.layers.0.mlp.down_proj.weight: F32 [64, 128], where a bf16 matrix of 128 columns is wanted");
       }},
      {"a projection of other rows",
       [](const ScratchDir&, TensorSet& t) {
         auto& v = t["model.layers.0.self_attn.k_proj.weight"];
         v.shape = {64, 64};
         // k grows from 32 rows to 64: 4096 + 4096 + 2048 = 10240 weights against 128 * 64 = 8192.
         // The bytes grow with the shape, so the entry still agrees with itself.
         v.bytes.resize(64 * 64 * 2);
       },
       [](const ScratchDir&) {
         return std::string("model.layers.0.self_attn.q_proj.weight + model.layers.0.self_attn.k_proj.weight + "
                            "model.layers.0.self_attn.v_proj.weight: 10240 weights, where 128 x 64 are wanted");
       }},
      {"no q norm", [](const ScratchDir&, TensorSet& t) { t.erase("model.layers.1.self_attn.q_norm.weight"); },
       [](const ScratchDir& d) { return d.str() + ": no tensor model.layers.1.self_attn.q_norm.weight"; }},
      {"no final norm", [](const ScratchDir&, TensorSet& t) { t.erase("model.norm.weight"); },
       [](const ScratchDir& d) { return d.str() + ": no tensor model.norm.weight"; }},
      {"allocation fails half-way", [](const ScratchDir&, TensorSet&) {},
       [](const ScratchDir&) { return std::string("cuMemAlloc: out of memory (2)"); }, "cuMemAlloc", 7},
      {"a copy fails", [](const ScratchDir&, TensorSet&) {},
       [](const ScratchDir&) { return std::string("cuMemcpyHtoD: unknown error (999)"); }, "cuMemcpyHtoD", 12},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScratchDir dir;
    TensorSet tensors = source_;
    c.spoil(dir, tensors);
    // For "missing config" nothing is written, so the directory has no weights either; the
    // config's error has to come first.
    if (std::filesystem::exists(dir.file("config.json")) || c.name != "missing config") write_checkpoint(dir, tensors);
    c.spoil(dir, tensors);  // removals again, after the files were written
    // After the writes and before the fault is armed, so that the loader alone lies between the
    // two counts.
    const auto before = sim.live();
    if (c.fail_call) sim.fail(c.fail_call, c.fail_at, 0);
    auto w = load_dense_model(dir.str(), false, 0, 3, Layout::mma);
    // Disarmed before the asserts: a failed ASSERT leaves the test, and the fault would stay set.
    if (c.fail_call) sim.fail(c.fail_call, 0, 0);
    ASSERT_FALSE(w);
    EXPECT_EQ(w.error(), c.message(dir));
    EXPECT_EQ(sim.live(), before);
  }
}

TEST_F(LoaderTest, PackedFaults) {
  struct Case {
    std::string name;
    std::function<void(const ScratchDir&)> spoil;
    std::function<std::string(const ScratchDir&)> message;
    const char* fail_call = nullptr;
    unsigned long long fail_at = 0;
  };
  // Sets a member of the q_proj pack of layer 0 in the manifest.
  auto edit_manifest = [](const ScratchDir& d, const std::string& key, const std::string& value) {
    JsonParse m = parse_json(test::ScratchDir::read(d.file("pelk.json")));
    ASSERT_TRUE(m.ok());
    // Changes a member that is there already; a key that is not found leaves the manifest as it
    // was.
    for (JsonMember& top : m.value.pairs)
      if (top.key == "packs")
        for (JsonMember& pack : top.value.pairs)
          if (pack.key == "model.layers.0.self_attn.q_proj")
            for (JsonMember& member : pack.value.pairs)
              if (member.key == key) member.value = parse_json(value).value;
    d.write("pelk.json", json_to_string(m.value));
  };
  // Writes engine.safetensors again with the embed entry given (none: no entry).
  auto rewrite_embed = [](const ScratchDir& d, const std::function<std::optional<std::string>(std::string)>& edit) {
    auto file = read_safetensors_header(d.file("engine.safetensors"));
    ASSERT_TRUE(file);
    TensorSet tensors;
    // The bytes are all in memory before write_tensors replaces the file they came from.
    for (const SafetensorsTensor& t : file->tensors)
      tensors[t.name] = {t.shape, t.dtype, *read_file_range(file->path, t.offset, t.length)};
    // Only the embed entry is carried over; when `edit` returns nullopt the list stays empty and
    // the file is written with no entry.
    std::vector<std::pair<std::string, std::string>> meta;
    for (const auto& [k, v] : file->metadata)
      if (k == "embed")
        if (auto e = edit(v)) meta.push_back({k, *e});
    test::write_tensors(d.file("engine.safetensors"), tensors, meta);
  };
  const std::vector<Case> cases = {
      {"no embed entry", [&](const ScratchDir& d) { rewrite_embed(d, [](std::string) { return std::nullopt; }); },
       [](const ScratchDir& d) { return d.file("engine.safetensors") + ": no embed entry"; }},
      {"embed of other shape",
       [&](const ScratchDir& d) {
         rewrite_embed(d, [](std::string v) {
           // The entry says 64 rows while the tensors keep their bytes, so the refusal rests on
           // the comparison with the config.
           v.replace(v.find("[128,64]"), 8, "[64,64]");
           return v;
         });
       },
       [](const ScratchDir& d) {
         return d.file("engine.safetensors") + ": the embedding is 64 x 64, where the config says 128 x 64";
       }},
      {"embed layout i6",
       [&](const ScratchDir& d) {
         rewrite_embed(d, [](std::string v) {
           // The quotes are part of the search, so "mma" does not match the start of "mma12"; 5 is
           // its length with them.
           v.replace(v.find("\"mma\""), 5, "\"i6\"");
           return v;
         });
       },
       [](const ScratchDir& d) {
         return d.file("engine.safetensors") + ": embed: layout Some(\"i6\"), where the engine reads the layouts `mma` and `mma12`";
       }},
      {"no packs", [](const ScratchDir& d) { d.write("pelk.json", "{}"); },
       [](const ScratchDir& d) { return d.file("pelk.json") + ": no packs"; }},
      {"packs not an object", [](const ScratchDir& d) { d.write("pelk.json", R"({"layout":"mma","packs":[]})"); },
       [](const ScratchDir& d) { return d.file("pelk.json") + ": no pack model.layers.0.self_attn.q_proj"; }},
      {"no engine file", [](const ScratchDir& d) { std::filesystem::remove(d.file("engine.safetensors")); },
       [](const ScratchDir& d) {
         return d.file("engine.safetensors") +
                ": No such file or directory (os error 2) (a save of pelk pack, which the vLLM-based pelk loads; "
                "pelk-engine packs a model itself: give it the model, or make its save with pelk-engine prepare MODEL)";
       }},
      {"an i6 pack",
       [&](const ScratchDir& d) { edit_manifest(d, "layout", R"("i6")"); },
       [](const ScratchDir& d) {
         return d.file("pelk.json") +
                ": model.layers.0.self_attn.q_proj: layout Some(\"i6\"), where the engine reads the layouts `mma` and `mma12`";
       }},
      {"q alone",
       [&](const ScratchDir& d) { edit_manifest(d, "shape", "[64, 64]"); },
       [](const ScratchDir& d) {
         // 64 x 64 is q by itself; the merged matrix has the rows of q, k and v, 64 + 32 + 32.
         return d.file("pelk.json") + ": model.layers.0.self_attn.q_proj: a pack of 64 x 64, where Qwen3 with this config "
                                      "has 128 x 64 (merged q, k, v and gate, up?)";
       }},
      {"pinned memory refused", [](const ScratchDir&) {},
       [](const ScratchDir&) { return std::string("cuMemHostAlloc: out of memory (2)"); }, "cuMemHostAlloc", 3},
      {"allocation fails half-way", [](const ScratchDir&) {},
       [](const ScratchDir&) { return std::string("cuMemAlloc: out of memory (2)"); }, "cuMemAlloc", 9},
      {"a copy fails", [](const ScratchDir&) {},
       [](const ScratchDir&) { return std::string("cuMemcpyHtoDAsync: unknown error (999)"); }, "cuMemcpyHtoDAsync", 5},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScratchDir dir;
    test::write_tiny_save(dir, config_, source_);
    c.spoil(dir);
    const auto before = sim.live();
    if (c.fail_call) sim.fail(c.fail_call, c.fail_at, 0);
    auto w = load_packed_model(dir.str(), false, 0, device().stream);
    if (c.fail_call) sim.fail(c.fail_call, 0, 0);
    ASSERT_FALSE(w);
    EXPECT_EQ(w.error(), c.message(dir));
    EXPECT_EQ(sim.live(), before);
  }
}

}  // namespace
}  // namespace pelk

namespace pelk {
namespace {

// The packed loader's reading stage alone: files that end early or are gone stop it with the
// reader's text, and nothing stays allocated.
TEST_F(LoaderTest, ReaderFaultsReleaseEverything) {
  ScratchDir dir;
  // 1000 bytes: reads of 600 and 400 use the file up exactly, while 500 from 600 would end at
  // 1100.
  dir.write("a.bin", std::string(1000, 'a'));
  const std::string a = dir.file("a.bin");
  struct Case {
    std::vector<ReadRequest> reads;
    std::string message;  // empty: read
  };
  // The failing read comes second, after a good one whose buffers may already be allocated and
  // have to be released.
  const std::vector<Case> cases = {
      {{{"x", a, 0, 600}, {"empty", a, 0, 0}, {"y", a, 600, 400}}, ""},
      {{{"x", a, 0, 600}, {"short", a, 600, 500}}, a + " (short): failed to fill whole buffer"},
      {{{"x", a, 0, 600}, {"gone", dir.file("gone.bin"), 0, 8}}, dir.file("gone.bin") + ": No such file or directory (os error 2)"},
  };
  for (const Case& c : cases) {
    const auto before = sim.live();
    {
      auto r = read_and_upload(c.reads, device().stream);
      if (c.message.empty()) {
        ASSERT_TRUE(r) << r.error();
        ASSERT_EQ(r->size(), 3u);
        // The zero-length request keeps its place, so results line up with requests and index 2 is
        // "y".
        EXPECT_EQ((*r)[1].buffer.bytes, 0u);
        EXPECT_EQ(download((*r)[2].buffer), std::vector<uint8_t>(400, 'a'));
        EXPECT_EQ(sim.count("host_allocations"), 0u);  // the staging buffers are gone already
      } else {
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error(), c.message);
      }
    }
    // The scope above has closed, so the buffers of a successful read are gone too.
    EXPECT_EQ(sim.live(), before);
  }
}

}  // namespace
}  // namespace pelk

namespace pelk {
namespace {

// An embed entry without "layout" but with "hb" is an mma12 embedding.
TEST_F(LoaderTest, EmbedWithBaseAndNoLayoutIsMma12) {
  ScratchDir dir;
  test::write_tiny_save(dir, config_, source_, true);
  auto file = read_safetensors_header(dir.file("engine.safetensors"));
  ASSERT_TRUE(file);
  TensorSet tensors;
  for (const SafetensorsTensor& t : file->tensors)
    tensors[t.name] = {t.shape, t.dtype, *read_file_range(file->path, t.offset, t.length)};
  std::string embed = file->metadata.at(0).second;
  // 17 is the length of the member with its comma; taking the comma too keeps the JSON valid. What
  // is left names no layout, so the variant has to come from "hb".
  embed.replace(embed.find("\"layout\":\"mma12\","), 17, "");
  test::write_tensors(dir.file("engine.safetensors"), tensors, {{"embed", embed}});
  auto w = load_packed_model(dir.str(), false, 0, device().stream);
  ASSERT_TRUE(w) << w.error();
  EXPECT_EQ(w->embed.variant, TensorVariant::mma12);
  EXPECT_EQ(decode(w->embed), test::stacked(source_, {"model.embed_tokens.weight"}));
}

}  // namespace
}  // namespace pelk
