/*
 * Builds a dense model's device-side record from either of two on-disk forms. load_packed_model
 * plans its reads and packs in one fixed order, read_and_upload streams the bytes through staging
 * buffers, and the results are then taken back by name in that same order. load_dense_model
 * instead lists matrix requests, has worker threads pack and upload them into numbered slots, and
 * takes the slots by position. Both loaders end in assemble_dense_weights, which totals the sizes
 * and uploads the rotary tables. Whoever changes the order in which tensors are planned or
 * requested must change the matching take loop too.
 */
#include "weights/dense.h"

#include "base/saturating.h"

#include <cmath>
#include <thread>

#include "base/fs.h"
#include "packer/fp8.h"
#include "packer/safetensors.h"
#include "weights/keys.h"
#include "weights/upload_pool.h"

namespace pelk {

// Uses every pair of the head, so half is d / 2 rounded down. Below d = 2 there is no pair, and
// both tables come back empty.
std::pair<std::vector<uint16_t>, std::vector<uint16_t>> rope_tables(uint64_t d, uint64_t positions, double theta) {
  if (d < 2) return {};
  return rope_tables(d, d / 2, positions, theta);
}

// Takes the pair count separately from d, so a caller can ask for fewer pairs without changing
// their frequencies. The second argument is the pair count here but the position count in the
// three-argument overload, so a dropped argument still compiles and means something else.
std::pair<std::vector<uint16_t>, std::vector<uint16_t>> rope_tables(uint64_t d, uint64_t half, uint64_t positions,
                                                                    double theta) {
  std::vector<uint16_t> cos_table, sin_table;
  // A zero d would be the divisor of the exponent below.
  if (d == 0) return {cos_table, sin_table};
  const float t = float(theta);
  std::vector<float> inv(half);
  // Pair k has frequency theta to the power -2k/d. With d = 128, k = 0 gives 1 and k = 32 gives 1
  // / sqrt(theta). The power is taken in float, not in the double that theta arrives as, and the
  // rounding of the table values depends on that.
  for (uint64_t k = 0; k < half; ++k) inv[k] = 1.0f / std::pow(t, float(2 * k) / float(d));
  cos_table.resize(positions * half);
  sin_table.resize(positions * half);
  for (uint64_t p = 0; p < positions; ++p)
    for (uint64_t k = 0; k < half; ++k) {
      // One row per position: with half = 64, position 2 and pair 3 land at index 2 * 64 + 3 =
      // 131.
      const float a = inv[k] * float(p);
      cos_table[p * half + k] = f32_to_bf16_rne(std::cos(a));
      sin_table[p * half + k] = f32_to_bf16_rne(std::sin(a));
    }
  return {std::move(cos_table), std::move(sin_table)};
}

Result<DenseWeights, std::string> assemble_dense_weights(ModelConfig config, uint8_t layout,
                                                         std::vector<LayerWeights> layers, DeviceBuffer final_norm,
                                                         DeviceTensor embed, std::optional<DeviceTensor> lm_head,
                                                         bool limit_given, uint64_t position_limit, std::string dir) {
  // Every buffer handed in is owned here, so a failure below releases all of them.
  DenseWeights w;
  // The arguments are moved from here on, so the code below must read the config, layers and
  // tensors through w.
  w.config = std::move(config);
  w.layers = std::move(layers);
  w.final_norm = std::move(final_norm);
  w.embed = std::move(embed);
  w.lm_head = std::move(lm_head);
  w.dir = std::move(dir);
  w.layout = layout;
  // The loop below addresses these entries by index, 0 to 3 in the order of its matrices array,
  // and 4 and 5 are filled after it. With tied embeddings the lm_head entry stays in the list with
  // zeros.
  w.census = {{"qkv", 0, 0}, {"o", 0, 0}, {"gate_up", 0, 0}, {"down", 0, 0}, {"embed", 0, 0}, {"lm_head", 0, 0}};
  const ModelConfig& c = w.config;
  uint64_t device = 0, dense = 0;
  for (const LayerWeights& l : w.layers) {
    // Same order as the first four census entries; reordering one without the other would book
    // bytes under the wrong kind.
    const DeviceTensor* matrices[4] = {&l.qkv, &l.o, &l.gate_up, &l.down};
    for (int k = 0; k < 4; ++k) {
      w.census[k].packed_bytes += matrices[k]->total_bytes;
      w.census[k].weights += matrices[k]->rows * matrices[k]->cols;
      device += matrices[k]->total_bytes;
      // Two bytes per weight, the size of a bf16 value, whatever the packed form takes.
      dense += 2 * matrices[k]->rows * matrices[k]->cols;
    }
    // Norms are not packed, so the same byte count goes into both the device total and the dense
    // total.
    const uint64_t norms = l.input_layernorm.bytes + l.post_attention_layernorm.bytes + l.q_norm.bytes + l.k_norm.bytes;
    device += norms;
    dense += norms;
  }
  const uint64_t embed_weights = c.hidden_size * c.vocab_size;
  w.census[4] = {"embed", w.embed.total_bytes, embed_weights};
  if (w.lm_head) w.census[5] = {"lm_head", w.lm_head->total_bytes, embed_weights};
  device += w.final_norm.bytes + w.embed.total_bytes + (w.lm_head ? w.lm_head->total_bytes : 0);
  // The factor is bytes per embedding weight: 2 for one matrix, 4 when a separate head of the same
  // shape adds a second. For 1000 x 1024 that is 2,048,000 bytes tied and 4,096,000 untied.
  dense += w.final_norm.bytes + (w.lm_head ? 4 : 2) * embed_weights;

  // Every position the cache can hold, past max_position_embeddings too (the context may exceed it):
  // the q/k kernel reads the table at each position it is given.
  const uint64_t positions = limit_given ? position_limit : c.max_position_embeddings;
  auto [cos_table, sin_table] = rope_tables(c.head_dim, positions, c.rope_theta);
  // The size is passed in bytes, two per uint16_t entry. The host tables need to live only through
  // this function.
  auto cos_buffer = upload_device(cos_table.data(), 2 * cos_table.size());
  if (!cos_buffer) return err(std::move(cos_buffer.error()));
  auto sin_buffer = upload_device(sin_table.data(), 2 * sin_table.size());
  if (!sin_buffer) return err(std::move(sin_buffer.error()));
  w.rope_cos = std::move(*cos_buffer);
  w.rope_sin = std::move(*sin_buffer);
  // The rotary tables count as device memory but not as dense bytes, since they are computed here
  // and are not weights of the model.
  device += w.rope_cos.bytes + w.rope_sin.bytes;
  w.device_bytes = device;
  w.dense_bytes = dense;
  return w;
}

// Gives the same empty answer for an unreadable file, malformed JSON and a layout it does not
// know, so a caller cannot tell these apart from the result.
std::optional<bool> pack_is_mma12(const std::string& dir) {
  auto text = read_file(join_path(dir, "pelk.json"));
  if (!text) return std::nullopt;
  JsonParse manifest = parse_json(*text);
  if (!manifest.ok() || !manifest.value.is_object()) return std::nullopt;
  auto tensor_core = [](const JsonValue* layout) -> std::optional<bool> {
    if (!layout || !layout->is_string()) return std::nullopt;
    if (layout->text == "mma12") return true;
    if (layout->text == "mma") return false;
    return std::nullopt;
  };
  // A top-level layout decides when it is one of the two known names. Otherwise, an unknown name
  // included, the pack of layer 0's q_proj is asked, and its answer stands for the whole save.
  if (auto top = tensor_core(json_get(manifest.value, "layout"))) return top;
  const JsonValue* packs = json_get(manifest.value, "packs");
  if (!packs || !packs->is_object()) return std::nullopt;
  const JsonValue* first = json_get(*packs, "model.layers.0.self_attn.q_proj");
  if (!first || !first->is_object()) return std::nullopt;
  return tensor_core(json_get(*first, "layout"));
}

namespace {

std::string layer_name(uint64_t i) { return "model.layers." + std::to_string(i); }

// The order matches the norms arrays in both loaders, which pair a name with a LayerWeights field
// by index. The packed loader also plans its norm reads in this order.
constexpr const char* kNormNames[4] = {"input_layernorm", "post_attention_layernorm", "self_attn.q_norm",
                                       "self_attn.k_norm"};

std::string tensor_core_layout_message(std::string_view prefix, const std::optional<std::string>& layout) {
  return std::string(prefix) + ": layout " + debug_optional(layout) +
         ", where the engine reads the layouts `mma` and `mma12`";
}

// What phase 2 of the packed loader builds: the packs and every read, in step.
struct PackedPlan {
  // Borrowed pointers that must be set before the read_ methods run. The plan's packs and reads
  // are used after the pointers are cleared.
  const Checkpoint* checkpoint = nullptr;
  const SafetensorsFile* engine_file = nullptr;
  std::vector<PlannedPack> packs;
  std::vector<ReadRequest> reads;

  // Queues one read from the checkpoint and returns nothing on success or the error text on
  // failure, as read_engine does for the engine file. The order of calls becomes the order of the
  // uploads.
  std::optional<std::string> read_checkpoint(const std::string& name) {
    auto found = find_tensor(*checkpoint, name);
    if (!found) return checkpoint->dir + ": no tensor " + name;
    reads.push_back({name, found->file->path, found->tensor->offset, found->tensor->length});
    return std::nullopt;
  }
  std::optional<std::string> read_engine(const std::string& name) {
    for (const SafetensorsTensor& t : engine_file->tensors)
      if (t.name == name) {
        reads.push_back({name, engine_file->path, t.offset, t.length});
        return std::nullopt;
      }
    return engine_file->path + ": no tensor " + name;
  }
};

// Checks one manifest entry and queues its three member reads, then the pack itself. An error can
// leave some of the reads queued without their pack, so the caller has to abandon the plan.
// Without an expected shape, the entry's own dimensions are taken as they are.
std::optional<std::string> plan_pack(PackedPlan& plan, const JsonValue* packs, const std::string& manifest_path,
                                     const std::string& name, std::optional<std::pair<uint64_t, uint64_t>> expected) {
  const JsonValue* entry = packs && packs->is_object() ? json_get(*packs, name) : nullptr;
  if (!entry) return manifest_path + ": no pack " + name;
  const JsonValue* layout = json_get(*entry, "layout");
  const std::string* layout_text = layout ? json_as_str(*layout) : nullptr;
  if (!layout_text || (*layout_text != "mma" && *layout_text != "mma12"))
    return tensor_core_layout_message(manifest_path + ": " + name,
                                      layout_text ? std::optional<std::string>(*layout_text) : std::nullopt);
  const bool mma12 = *layout_text == "mma12";
  const JsonValue* shape = json_get(*entry, "shape");
  std::optional<std::vector<uint64_t>> dims = shape ? json_as_u64_list(*shape) : std::nullopt;
  if (!dims || dims->size() != 2) return manifest_path + ": " + name + ": no shape";
  // Catches packs whose parts were not merged. With 16 heads, 8 key-value heads and a head size of
  // 128, the merged pack has (16 + 2 * 8) * 128 = 4096 rows, while q alone would have 2048.
  if (expected && ((*dims)[0] != expected->first || (*dims)[1] != expected->second))
    return manifest_path + ": " + name + ": a pack of " + std::to_string((*dims)[0]) + " x " +
           std::to_string((*dims)[1]) + ", where Qwen3 with this config has " + std::to_string(expected->first) + " x " +
           std::to_string(expected->second) + " (merged q, k, v and gate, up?)";
  // take_packed_matrix later asks for the members by the same names in the same order, so both
  // must go through tensor_core_members with the same flag.
  for (std::string_view member : tensor_core_members(mma12))
    if (auto e = plan.read_checkpoint(name + ".pelk_" + std::string(member))) return e;
  auto words = read_pack_words(mma12, *entry, name);
  if (!words) return std::move(words.error());
  plan.packs.push_back({name, (*dims)[0], (*dims)[1], *words, mma12});
  return std::nullopt;
}

}  // namespace

// Two channels pass the staging buffers in a circle: the reader receives a free buffer's index,
// fills the buffer and sends the index back, and this thread copies it to the device and frees it
// again. Messages carry no request, so the nth message is taken to be the nth chunk. Reading
// therefore overlaps with copying, yet staging memory stays at three buffers however large the
// model is.
Result<std::vector<Upload>, std::string> read_and_upload(const std::vector<ReadRequest>& reads, CUstream stream) {
  const std::vector<ReadChunk> chunks = split_chunks(reads);
  std::vector<PinnedBuffer> staging;
  for (int i = 0; i < 3; ++i) {
    auto b = alloc_pinned(kStagingBytes);
    if (!b) return err(std::move(b.error()));
    staging.push_back(std::move(*b));
  }
  // The reader gets plain addresses while staging keeps ownership. staging is declared outside the
  // block that joins the reader, so the buffers outlive the thread on every path.
  std::vector<uint8_t*> addresses;
  for (PinnedBuffer& b : staging) addresses.push_back(static_cast<uint8_t*>(b.ptr));

  std::vector<Upload> uploads;
  std::optional<std::string> failure;
  {
    auto [free_tx, free_rx] = make_channel<uint64_t>();
    auto [filled_tx, filled_rx] = make_channel<ReaderMessage>();
    // All three buffers start out free; without these sends the reader would have nothing to fill
    // and both sides would wait.
    for (uint64_t b = 0; b < 3; ++b) free_tx.send(b);
    std::thread reader(read_chunks, reads, chunks, addresses, std::move(free_rx), std::move(filled_tx));
    // The request being filled. It moves to uploads when the next request begins, or after the
    // loop for the last one, so uploads holds completed requests in chunk order.
    std::optional<Upload> pending;
    for (const ReadChunk& chunk : chunks) {
      std::optional<ReaderMessage> message = filled_rx.recv();
      // An empty receive means the reader closed its end before sending a message for every chunk.
      if (!message) {
        failure = "the weights' reader stopped";
        break;
      }
      if (auto* text = std::get_if<std::string>(&*message)) {
        failure = std::move(*text);
        break;
      }
      const uint64_t b = std::get<ChunkReady>(*message).buffer;
      // Offset 0 marks the first chunk of a request, which allocates a device buffer for the
      // request's full length. Later chunks of the request rely on that buffer, so chunks must
      // arrive with offsets starting at 0.
      if (chunk.offset == 0) {
        if (pending) uploads.push_back(std::move(*pending));
        pending.reset();
        auto buffer = alloc_device(reads[chunk.request].length);
        if (!buffer) {
          failure = std::move(buffer.error());
          break;
        }
        pending = Upload{reads[chunk.request].name, std::move(*buffer)};
      }
      // A chunk lands at its own offset within the request: a second chunk with offset 4096 goes
      // 4096 bytes into the device buffer.
      if (auto e = copy_to_device_async(pending->buffer.ptr + chunk.offset, addresses[b], chunk.length, stream)) {
        failure = std::move(e);
        break;
      }
      // The copy is asynchronous and still reads the staging buffer until the stream has finished.
      // Freeing the buffer before this wait would let the reader overwrite bytes that are still
      // being copied.
      if (auto e = check_cuda("cuStreamSynchronize", driver().value()->cuStreamSynchronize(stream))) {
        failure = std::move(e);
        break;
      }
      free_tx.send(b);
    }
    // Dropping our channel ends lets the reader end at its next receive or send.
    free_tx.close();
    { Receiver<ReaderMessage> drop = std::move(filled_rx); }
    // Failures break out of the loop instead of returning, so that control reaches this join.
    // Destroying a joinable std::thread would end the process, and the staging memory must not go
    // while the reader may still write to it.
    reader.join();
    if (!failure && pending) uploads.push_back(std::move(*pending));
  }
  if (failure) return err(std::move(*failure));  // the uploads and staging buffers are released here

  // Restores one upload per read. A request of length 0 has no entry in uploads and gets its
  // buffer here: for lengths 5, 0 and 7, uploads holds the first and third, the second is
  // allocated in this loop, and next moves only from 0 to 1 before the third is taken.
  std::vector<Upload> ordered;
  size_t next = 0;
  for (const ReadRequest& r : reads) {
    if (r.length == 0) {
      auto buffer = alloc_device(0);
      if (!buffer) return err(std::move(buffer.error()));
      ordered.push_back({r.name, std::move(*buffer)});
      continue;
    }
    // The name check turns a request that was skipped or came out of order into an error rather
    // than a buffer under the wrong name.
    if (next >= uploads.size() || uploads[next].name != r.name) return err(r.name + ": not loaded");
    ordered.push_back(std::move(uploads[next++]));
  }
  return ordered;
}

namespace {

// Hands out the uploads strictly in order and checks each name, so a take loop that drifts from
// the plan fails at the first difference. It refers to the caller's vector, which must outlive it.
struct UploadCursor {
  std::vector<Upload>& uploads;
  size_t at = 0;

  Result<DeviceBuffer, std::string> take(const std::string& name) {
    if (at >= uploads.size()) return err("loading " + name + ": nothing left");
    // The position advances on a mismatch too, and that buffer is released, so the cursor cannot
    // be retried after an error.
    Upload& u = uploads[at++];
    if (u.name != name) {
      DeviceBuffer dropped = std::move(u.buffer);
      return err("loading " + name + ", the next loaded is " + u.name);
    }
    return std::move(u.buffer);
  }
};

// Joins the next planned pack with its three uploaded members. plan_at and the cursor advance
// together, one pack to three buffers, and norms are taken from the cursor alone in between.
Result<DeviceTensor, std::string> take_packed_matrix(const std::vector<PlannedPack>& plan, size_t& plan_at,
                                                     UploadCursor& uploads) {
  if (plan_at >= plan.size()) return err(std::string("the plan has no pack left"));
  const PlannedPack& p = plan[plan_at++];
  std::array<DeviceBuffer, 3> members;
  auto names = tensor_core_members(p.mma12);
  for (int m = 0; m < 3; ++m) {
    auto b = uploads.take(p.name + ".pelk_" + std::string(names[m]));
    if (!b) return err(std::move(b.error()));
    members[m] = std::move(*b);
  }
  std::array<uint32_t, 3> words{uint32_t(p.words.words[0]), uint32_t(p.words.words[1]), uint32_t(p.words.words[2])};
  return make_device_tensor(p.mma12, words, p.words.mma12_params, p.rows, p.cols, std::move(members[0]),
                            std::move(members[1]), std::move(members[2]));
}

}  // namespace

// Works in three steps: the block below validates the save and fills the plan without touching the
// device, read_and_upload brings the bytes over, and the loops after it rebuild the model by
// walking the plan again. The order is four matrices and four norms per layer, then the final
// norm, the embedding and, when untied, the head.
Result<DenseWeights, std::string> load_packed_model(const std::string& dir, bool limit_given, uint64_t position_limit,
                                                    CUstream stream) {
  auto config = read_config(dir);
  if (!config) return err(std::move(config.error()));
  const ModelConfig& c = *config;
  const std::string manifest_path = join_path(dir, "pelk.json");
  const std::string engine_path = join_path(dir, "engine.safetensors");

  PackedPlan plan;
  std::optional<bool> mma12;
  {
    auto text = read_file(manifest_path);
    if (!text) return err(os_error_text(text.error().err));
    JsonParse manifest = parse_json(*text);
    if (!manifest.ok()) return err(manifest_path + ": " + manifest.error);
    const JsonValue* packs = manifest.value.is_object() ? json_get(manifest.value, "packs") : nullptr;
    if (!packs || manifest.value.pairs.empty()) return err(manifest_path + ": no packs");
    auto checkpoint = open_checkpoint(dir);
    if (!checkpoint) return err(checkpoint.error().text());
    auto engine_file = read_safetensors_header(engine_path);
    // A pelk pack save has no engine file: the engine's own saves come from pelk-engine prepare.
    if (!engine_file)
      return err(engine_file.error().text() +
                 " (a save of pelk pack, which the vLLM-based pelk loads; pelk-engine packs a model itself: give it "
                 "the model, or make its save with pelk-engine prepare MODEL)");
    // This layout is what the finished record reports. The packs themselves follow the layout in
    // their own entries, which plan_pack reads one by one.
    mma12 = pack_is_mma12(dir);
    if (!mma12) return err(manifest_path + ": no layout of the packs");
    plan.checkpoint = &*checkpoint;
    plan.engine_file = &*engine_file;

    const uint64_t H = c.hidden_size, D = c.head_dim;
    for (uint64_t i = 0; i < c.num_hidden_layers; ++i) {
      const std::string p = layer_name(i);
      // Merged packs are stored under the name of their first part. With H = 1024, D = 128, 16
      // heads, 8 key-value heads and an intermediate size of 3072, the shapes are 4096 x 1024,
      // 1024 x 2048, 6144 x 1024 and 1024 x 3072.
      const std::pair<std::string, std::pair<uint64_t, uint64_t>> matrices[4] = {
          {p + ".self_attn.q_proj", {(c.num_attention_heads + 2 * c.num_key_value_heads) * D, H}},
          {p + ".self_attn.o_proj", {H, c.num_attention_heads * D}},
          {p + ".mlp.gate_proj", {2 * c.intermediate_size, H}},
          {p + ".mlp.down_proj", {H, c.intermediate_size}}};
      for (const auto& [name, shape] : matrices)
        if (auto e = plan_pack(plan, packs, manifest_path, name, shape)) return err(std::move(*e));
      for (const char* norm : kNormNames)
        if (auto e = plan.read_checkpoint(p + "." + norm + ".weight")) return err(std::move(*e));
    }
    if (auto e = plan.read_checkpoint("model.norm.weight")) return err(std::move(*e));

    // The embedding's description is JSON text inside the engine file's metadata, not an entry of
    // the manifest, so it is parsed and checked apart from plan_pack.
    const std::string* embed_text = nullptr;
    for (const auto& [key, value] : engine_file->metadata)
      if (key == "embed") {
        embed_text = &value;
        break;
      }
    if (!embed_text) return err(engine_path + ": no embed entry");
    JsonParse embed = parse_json(*embed_text);
    if (!embed.ok()) return err(engine_path + ": embed: " + embed.error);
    const JsonValue* shape = json_get(embed.value, "shape");
    std::optional<std::vector<uint64_t>> dims = shape ? json_as_u64_list(*shape) : std::nullopt;
    if (!dims || dims->size() != 2) return err(engine_path + ": embed: no shape");
    if ((*dims)[0] != c.vocab_size || (*dims)[1] != c.hidden_size)
      return err(engine_path + ": the embedding is " + std::to_string((*dims)[0]) + " x " + std::to_string((*dims)[1]) +
                 ", where the config says " + std::to_string(c.vocab_size) + " x " + std::to_string(c.hidden_size));
    bool embed_mma12 = false;
    // A layout that is given as text must be one of the two known names. Without one, the presence
    // of an hb entry selects mma12.
    if (const JsonValue* l = json_get(embed.value, "layout"); l && l->is_string()) {
      if (l->text != "mma" && l->text != "mma12") return err(tensor_core_layout_message(engine_path + ": embed", l->text));
      embed_mma12 = l->text == "mma12";
    } else {
      embed_mma12 = json_get(embed.value, "hb") != nullptr;
    }
    for (std::string_view member : tensor_core_members(embed_mma12))
      if (auto e = plan.read_engine("embed.pelk_" + std::string(member))) return err(std::move(*e));
    auto words = read_pack_words(embed_mma12, embed.value, "embed");
    if (!words) return err(std::move(words.error()));
    plan.packs.push_back({"embed", (*dims)[0], (*dims)[1], *words, embed_mma12});
    // An untied head is an ordinary pack of the manifest and its members come from the checkpoint,
    // unlike the embedding's, which come from the engine file.
    if (!c.tie_word_embeddings)
      if (auto e = plan_pack(plan, packs, manifest_path, "lm_head", std::pair{c.vocab_size, c.hidden_size}))
        return err(std::move(*e));
    // The manifest, the checkpoint and the engine file's header are released here.
    plan.checkpoint = nullptr;
    plan.engine_file = nullptr;
  }

  auto uploaded = read_and_upload(plan.reads, stream);
  if (!uploaded) return err(std::move(uploaded.error()));
  UploadCursor cursor{*uploaded};
  size_t plan_at = 0;
  std::vector<LayerWeights> layers;
  // Mirrors the planning loop above: the matrices in the same order, then the norms in the order
  // of kNormNames.
  for (uint64_t i = 0; i < c.num_hidden_layers; ++i) {
    const std::string p = layer_name(i);
    LayerWeights l;
    DeviceTensor* matrices[4] = {&l.qkv, &l.o, &l.gate_up, &l.down};
    for (DeviceTensor* m : matrices) {
      auto t = take_packed_matrix(plan.packs, plan_at, cursor);
      if (!t) return err(std::move(t.error()));
      *m = std::move(*t);
    }
    DeviceBuffer* norms[4] = {&l.input_layernorm, &l.post_attention_layernorm, &l.q_norm, &l.k_norm};
    for (int k = 0; k < 4; ++k) {
      auto b = cursor.take(p + "." + kNormNames[k] + ".weight");
      if (!b) return err(std::move(b.error()));
      *norms[k] = std::move(*b);
    }
    layers.push_back(std::move(l));
  }
  auto final_norm = cursor.take("model.norm.weight");
  if (!final_norm) return err(std::move(final_norm.error()));
  auto embed = take_packed_matrix(plan.packs, plan_at, cursor);
  if (!embed) return err(std::move(embed.error()));
  std::optional<DeviceTensor> lm_head;
  if (!c.tie_word_embeddings) {
    auto head = take_packed_matrix(plan.packs, plan_at, cursor);
    if (!head) return err(std::move(head.error()));
    lm_head = std::move(*head);
  }
  // c refers into config, so config may be moved only here, after its last use through c.
  return assemble_dense_weights(std::move(*config), *mma12 ? 1 : 0, std::move(layers), std::move(*final_norm),
                                std::move(*embed), std::move(lm_head), limit_given, position_limit, dir);
}

// load_dense_model takes the finished tensors by position in this list. Names in one request are
// stacked by rows, which is why the row count is the sum of the parts while the columns stay those
// of a single part.
std::vector<MatrixRequest> dense_matrix_requests(const ModelConfig& c) {
  std::vector<MatrixRequest> requests;
  requests.push_back({{"model.embed_tokens.weight"}, c.vocab_size, c.hidden_size});
  if (!c.tie_word_embeddings) requests.push_back({{"lm_head.weight"}, c.vocab_size, c.hidden_size});
  const uint64_t H = c.hidden_size, D = c.head_dim;
  for (uint64_t i = 0; i < c.num_hidden_layers; ++i) {
    const std::string p = layer_name(i) + ".";
    requests.push_back({{p + "self_attn.q_proj.weight", p + "self_attn.k_proj.weight", p + "self_attn.v_proj.weight"},
                        (c.num_attention_heads + 2 * c.num_key_value_heads) * D, H});
    requests.push_back({{p + "self_attn.o_proj.weight"}, H, c.num_attention_heads * D});
    requests.push_back({{p + "mlp.gate_proj.weight", p + "mlp.up_proj.weight"}, 2 * c.intermediate_size, H});
    requests.push_back({{p + "mlp.down_proj.weight"}, H, c.intermediate_size});
  }
  return requests;
}

// Only the matrices go through the worker threads. The norms are read and uploaded one at a time
// on the calling thread after all the matrices are done.
Result<DenseWeights, std::string> load_dense_model(const std::string& dir, bool limit_given, uint64_t position_limit,
                                                   uint64_t threads, Layout layout) {
  auto config = read_config(dir);
  if (!config) return err(std::move(config.error()));
  const ModelConfig& c = *config;
  auto opened = open_checkpoint(dir);
  if (!opened) return err(opened.error().text());
  const Checkpoint& checkpoint = *opened;
  const std::vector<MatrixRequest> requests = dense_matrix_requests(c);

  ItemSlots uploads = new_item_slots(requests.size());
  // The job captures locals by reference, and its index selects both the request and the slot.
  ItemJob job = [&](uint64_t i) { return load_dense_tensor(checkpoint, requests[i], layout); };
  if (auto e = upload_items(requests.size(), threads, job, uploads, false)) return err(std::move(*e));

  // Follows the request order. When untied, the embedding is slot 0, the head slot 1, and layer i
  // starts at slot 2 + 4i; when tied, layer i starts at 1 + 4i.
  size_t at = 0;
  DeviceTensor embed = take_item(uploads, at++);
  std::optional<DeviceTensor> lm_head;
  if (!c.tie_word_embeddings && uploads.size() > 1) lm_head = take_item(uploads, at++);
  std::vector<LayerWeights> layers;
  for (uint64_t i = 0; i < c.num_hidden_layers; ++i) {
    LayerWeights l;
    l.qkv = take_item(uploads, at++);
    l.o = take_item(uploads, at++);
    l.gate_up = take_item(uploads, at++);
    l.down = take_item(uploads, at++);
    DeviceBuffer* norms[4] = {&l.input_layernorm, &l.post_attention_layernorm, &l.q_norm, &l.k_norm};
    for (int k = 0; k < 4; ++k) {
      auto bytes = read_tensor_bytes(checkpoint, layer_name(i) + "." + kNormNames[k] + ".weight");
      if (!bytes) return err(bytes.error().text());
      auto b = upload_device(bytes->data(), bytes->size());
      if (!b) return err(std::move(b.error()));
      *norms[k] = std::move(*b);
    }
    layers.push_back(std::move(l));
  }
  // The final norm is fetched from its byte range in the file that holds it.
  auto found = find_tensor(checkpoint, "model.norm.weight");
  if (!found) return err(checkpoint.dir + ": no tensor model.norm.weight");
  auto bytes = read_file_range(found->file->path, found->tensor->offset, found->tensor->length);
  if (!bytes) return err(bytes.error().text());
  auto final_norm = upload_device(bytes->data(), bytes->size());
  if (!final_norm) return err(std::move(final_norm.error()));
  return assemble_dense_weights(std::move(*config), uint8_t(layout), std::move(layers), std::move(*final_norm),
                                std::move(embed), std::move(lm_head), limit_given, position_limit, dir);
}

// Every sum and product saturates, so a config with huge sizes gives the largest value instead of
// a small wrapped one. Norms are not counted.
uint64_t dense_weight_count(const ModelConfig& c) {
  const auto add = saturating_add;
  const auto mul = saturating_mul;
  uint64_t embeddings = mul(mul(c.hidden_size, c.vocab_size), c.tie_word_embeddings ? 1 : 2);
  // Weights of one layer divided by hidden_size. Gate, up and down give 3 * intermediate_size; q
  // and o give 2 * D * heads, and k and v give 2 * D * key-value heads. With 3072, D = 128, 16 and
  // 8 this is 9216 + 256 * 24 = 15360, or 15,728,640 weights at a hidden size of 1024.
  uint64_t layer = add(mul(3, c.intermediate_size),
                       mul(mul(2, c.head_dim), add(c.num_attention_heads, c.num_key_value_heads)));
  return add(embeddings, mul(mul(c.num_hidden_layers, c.hidden_size), layer));
}

// The doubling saturates as well, so a count already at the limit stays there.
uint64_t dense_bf16_bytes(const ModelConfig& config) { return saturating_mul(2, dense_weight_count(config)); }

}  // namespace pelk
