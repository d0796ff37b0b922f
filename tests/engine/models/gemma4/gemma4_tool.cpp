// Loads a Gemma 4 model (and its draft) onto the device and prints one JSON line per weight: its
// name, the SHA-256 of what the device holds (decoded bf16 for the matrices, the stored bytes for
// the vectors), and the rotary tables' values. The end-to-end tests compare with the checkpoint.
//
//   gemma4_tool DIR [--layout L] [--positions N] [--draft DRAFT_DIR]
#include <cstdio>
#include <cstring>
#include <optional>
#include <string>

#include "base/sha256.h"
#include "models/gemma4/draft.h"
#include "models/gemma4/weights.h"
#include "tests/engine/weights/device_reads.h"
#include "weights/threads.h"

namespace pelk {
namespace {

// Name and layout go into the JSON unescaped, so callers pass text without quotes or backslashes.
// The bytes travel in a std::string because it carries its length and so keeps zero bytes.
void line(const std::string& name, const std::string& layout, const std::string& bytes) {
  std::printf("{\"name\":\"%s\",\"layout\":\"%s\",\"sha256\":\"%s\"}\n", name.c_str(), layout.c_str(),
              sha256_hex(bytes).c_str());
}

// The layout field is "mma12" for that variant, otherwise the top byte of the tensor's first word
// in decimal. A tensor that can't be decoded still gets its line, with the hash of the word
// "undecodable", so it shows up as a mismatch and not as a missing name.
void matrix(const std::string& name, const DeviceTensor& t) {
  auto out = test::decode(t);
  const std::string form = t.variant == TensorVariant::mma12 ? "mma12" : std::to_string(t.words[0] >> 24);
  line(name, form, out ? std::string(reinterpret_cast<const char*>(out->data()), out->size() * 2) : "undecodable");
}

// Vectors are hashed as they lie on the device, without decoding, and their layout field is empty.
void vector(const std::string& name, const DeviceBuffer& b) {
  std::vector<uint8_t> bytes = test::download(b);
  line(name, "", std::string(bytes.begin(), bytes.end()));
}

// Prints each bf16 as the unsigned number of its bit pattern, low byte first, so the comparison is
// exact: bytes 0x80 0x3F become 0x3F80, printed as 16256, which is 1.0. An empty buffer gives an
// empty list.
void table(const std::string& name, const DeviceBuffer& b) {
  std::vector<uint8_t> bytes = test::download(b);
  std::printf("{\"table\":\"%s\",\"values\":[", name.c_str());
  for (size_t i = 0; i + 1 < bytes.size(); i += 2) std::printf(i ? ",%u" : "%u", unsigned(bytes[i] | bytes[i + 1] << 8));
  std::printf("]}\n");
}

// Returns 2 for bad usage or an unknown layout and 1 when the device or a load fails. Errors go to
// stderr, so stdout holds JSON lines alone. The draft is loaded last, so when it fails the big
// model's lines are already out.
int run(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: gemma4_tool DIR [--layout L] [--positions N] [--draft DIR]\n");
    return 2;
  }
  const std::string dir = argv[1];
  std::optional<Layout> layout;
  uint64_t positions = 32;
  std::string draft_dir;
  // Options are read as key and value pairs from the third argument on.
  for (int i = 2; i + 1 < argc; i += 2) {
    const std::string key = argv[i], value = argv[i + 1];
    if (key == "--layout") {
      // The two mma names are matched here and other names go to parse_layout. Without --layout
      // the optional stays empty, which leaves the choice to the loader.
      layout = value == "mma" ? std::optional(Layout::mma) : value == "mma12" ? Layout::mma12 : parse_layout(value);
      if (!layout) {
        std::fprintf(stderr, "gemma4_tool: no layout %s\n", value.c_str());
        return 2;
      }
    }
    if (key == "--positions") positions = std::stoull(value);
    if (key == "--draft") draft_dir = value;
  }
  auto device = open_device(0);
  if (!device) {
    std::fprintf(stderr, "gemma4_tool: %s\n", device.error().c_str());
    return 1;
  }
  auto w = load_gemma4_weights(dir, positions, loader_threads(), layout,
                               DeviceFigures{device->major, device->minor, device->total_memory});
  if (!w) {
    std::fprintf(stderr, "gemma4_tool: %s\n", w.error().c_str());
    return 1;
  }
  const std::string& prefix = w->config.weight_prefix;
  for (size_t i = 0; i < w->layers.size(); ++i) {
    const std::string p = prefix + "layers." + std::to_string(i);
    const Gemma4Layer& l = w->layers[i];
    // A fused matrix is printed under the name of its first tensor: q_proj stands for q, k and,
    // where it is separate, v; gate_proj stands for gate and up. The comparing side has to stack
    // the checkpoint's tensors in that order before hashing.
    matrix(p + ".self_attn.q_proj", l.qkv);
    matrix(p + ".self_attn.o_proj", l.o);
    matrix(p + ".mlp.gate_proj", l.gate_up);
    matrix(p + ".mlp.down_proj", l.down);
    const std::vector<std::string> names = gemma4_layer_vectors(p, true);
    // Names and buffers are paired by position alone, so this array must keep the order of
    // gemma4_layer_vectors.
    const DeviceBuffer* vectors[7] = {&l.input_norm, &l.post_attention_norm, &l.pre_feedforward_norm,
                                      &l.post_feedforward_norm, &l.q_norm, &l.k_norm, &l.layer_scalar};
    for (size_t k = 0; k < 7; ++k) vector(names[k], *vectors[k]);
  }
  matrix(prefix + "embed_tokens", w->embedding);
  vector(prefix + "norm.weight", w->final_norm);
  table("cos_sliding", w->rope_cos_sliding);
  table("sin_sliding", w->rope_sin_sliding);
  table("cos_global", w->rope_cos_global);
  table("sin_global", w->rope_sin_global);
  if (!draft_dir.empty()) {
    // The draft is checked against the big model's config, so w has to be loaded first. Its lines
    // get a "draft." prefix, which keeps them apart from the model's.
    auto d = load_gemma4_draft(draft_dir, w->config, loader_threads());
    if (!d) {
      std::fprintf(stderr, "gemma4_tool: %s\n", d.error().c_str());
      return 1;
    }
    for (size_t i = 0; i < d->layers.size(); ++i) {
      const std::string p = "draft.model.layers." + std::to_string(i);
      const Gemma4DraftLayer& l = d->layers[i];
      matrix(p + ".self_attn.q_proj", l.q);
      matrix(p + ".self_attn.o_proj", l.o);
      matrix(p + ".mlp.gate_proj", l.gate_up);
      matrix(p + ".mlp.down_proj", l.down);
      vector(p + ".self_attn.q_norm.weight", l.q_norm);
      vector(p + ".layer_scalar", l.layer_scalar);
    }
    matrix("draft.pre_projection", d->pre_projection);
    matrix("draft.post_projection", d->post_projection);
    // The draft's head is printed under the name of the embedding it is loaded from.
    matrix("draft.model.embed_tokens", d->head);
  }
  return 0;
}

}  // namespace
}  // namespace pelk

int main(int argc, char** argv) { return pelk::run(argc, argv); }
