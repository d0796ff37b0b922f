// Loads a Nemotron-H model's weights onto the device with a stand-in experts factory and prints one
// JSON line per weight: its name, its form (a block layout's tag, "mma12", "plain" or "" for a
// vector) and the SHA-256 of what the device holds (decoded bf16 for a packed matrix, the bytes
// for a plain one and for the vectors); a line per call of the factory; and the total. The
// end-to-end tests compare with the checkpoint. With --pack it packs the model at a level instead.
// With --engine it builds the engine (the experts resident, or behind the store with --places N)
// and prints one JSON object: what the build chose, the logits of the prompt's last row, the
// greedy tokens and the logits of every decode step, and with --census the kernels launched by
// the prompt and by the first decode step; or, with --serve, the reply of serve_requests to one
// request (greedy unless a temperature is given); or, with --leaks, each build's error and the
// simulated driver's live objects after it (the N-th CALL failing, or once for each call of CALL
// the unfailed build made).
//
//   nemotron_tool DIR [--layout L] [--layers I,J,...] [--workers N]
//   nemotron_tool DIR --pack LAYOUT OUT
//   nemotron_tool DIR --engine [--chunk C] [--ctx N] [--layout L] [--layers I,J] [--graphs] [--recurrent]
//                 [--places N] [--tokens N] [--census] [--leaks [--fail CALL N | --fail-each CALL]]
//                 [--serve [--max-tokens N] [--temperature T] [--top-k K] [--top-p P] [--min-p P]
//                 [--seed S] [--min-tokens N] [--presence P] [--stop ID]... [--ignore-eos] [--stop-after N]]
//                 ID...
#include <cstdio>
#include <optional>
#include <sstream>
#include <string>

#include "base/sha256.h"
#include "models/nemotron/weights.h"
#include "tests/engine/models/nemotron/engine_mode.h"
#include "packer/save_driver.h"
#include "tests/engine/weights/device_reads.h"
#include "weights/family_plan.h"
#include "weights/inventory.h"

namespace pelk {
namespace {

void line(const std::string& name, const std::string& form, const std::string& bytes) {
  std::printf("{\"name\":\"%s\",\"layout\":\"%s\",\"sha256\":\"%s\"}\n", name.c_str(), form.c_str(),
              sha256_hex(bytes).c_str());
}

std::string as_text(const std::vector<uint8_t>& bytes) { return std::string(bytes.begin(), bytes.end()); }

void matrix(const std::string& name, const DeviceTensor& t) {
  if (t.variant == TensorVariant::plain) return line(name, "plain", as_text(test::download(t.data)));
  auto out = test::decode(t);
  const std::string form = t.variant == TensorVariant::mma12 ? "mma12" : std::to_string(t.words[0] >> 24);
  line(name, form, out ? std::string(reinterpret_cast<const char*>(out->data()), out->size() * 2) : "undecodable");
}

// A block that holds nothing: the tool looks at what the loader itself puts on the device.
struct EmptyBlock final : MoeBlock {
  Status forward(MoeEngine&, CUdeviceptr, uint64_t, CUdeviceptr) override { return "an empty block does not run"; }
  bool is_resident() const override { return true; }
  uint64_t gpu_bytes() const override { return 0; }
  std::vector<LinearShape> linear_shapes() const override { return {}; }
};

std::optional<Layout> layout_named(const std::string& name) {
  if (name == "mma") return Layout::mma;
  return layout_from_name(name);
}

int fail(const std::string& text, int code = 1) {
  std::fprintf(stderr, "nemotron_tool: %s\n", text.c_str());
  return code;
}

int run(int argc, char** argv) {
  if (argc >= 3 && std::string(argv[2]) == "--engine") return run_engine(argc, argv);
  if (argc < 2) return fail("usage: nemotron_tool DIR [--layout L] [--layers I,J] [--workers N] | --pack L OUT", 2);
  const std::string dir = argv[1];
  std::optional<Layout> layout;
  std::optional<std::vector<uint64_t>> layers;
  uint64_t workers = 2;
  for (int i = 2; i + 1 < argc; i += 2) {
    const std::string key = argv[i], value = argv[i + 1];
    if (key == "--layout" || key == "--pack") {
      layout = layout_named(value);
      if (!layout) return fail("no layout " + value, 2);
    }
    if (key == "--pack") {
      if (i + 2 >= argc) return fail("--pack takes a layout and a directory", 2);
      if (auto e = pack_model(SnapshotRecord{dir, "tiny", std::nullopt}, argv[i + 2], *layout,
                              family_plan(dir, *layout)))
        return fail(*e);
      return 0;
    }
    if (key == "--workers") workers = std::stoull(value);
    if (key == "--layers") {
      layers.emplace();
      std::stringstream list(value);
      for (std::string item; std::getline(list, item, ',');) layers->push_back(std::stoull(item));
    }
  }
  auto device = open_device(0);
  if (!device) return fail(device.error());
  MoeBlockFactory experts = [](uint64_t layer, const NemotronHConfig&, const Checkpoint&,
                              Layout chosen) -> Result<std::unique_ptr<MoeBlock>, std::string> {
    std::printf("{\"experts\":%llu,\"layout\":\"%s\"}\n", static_cast<unsigned long long>(layer),
                std::string(layout_name(chosen)).c_str());
    return std::unique_ptr<MoeBlock>(std::make_unique<EmptyBlock>());
  };
  auto w = load_nh_weights(dir, workers, layout, DeviceFigures{device->major, device->minor, device->total_memory},
                           layers, experts);
  if (!w) return fail(w.error());
  const NemotronHConfig& c = w->config;
  for (uint64_t i = 0; i < w->layers.size(); ++i) {
    if (!w->layers[i]) continue;
    const NhLayer& l = *w->layers[i];
    const std::vector<PackGroup> specs = nh_layer_pack_groups(c, i);
    for (size_t k = 0; k < l.matrices.size(); ++k) matrix(specs[k].name, l.matrices[k]);
    const std::vector<TensorSpec> inventory = nh_layer_specs(c, i);
    line(inventory[0].name, "", as_text(test::download(l.norm)));
    for (size_t k = 0; k < l.vectors.size(); ++k)
      line(inventory[k + 1].name, "", as_text(test::download(l.vectors[k])));
    std::printf("{\"layer\":%llu,\"kind\":%u,\"ordinal\":%llu}\n", static_cast<unsigned long long>(i),
                unsigned(l.kind), static_cast<unsigned long long>(l.ordinal));
  }
  if (w->embedding) matrix("embed", *w->embedding);
  if (w->lm_head) matrix("lm_head", *w->lm_head);
  if (w->final_norm) line(c.weight_prefix + "norm_f.weight", "", as_text(test::download(*w->final_norm)));
  std::printf("{\"device_bytes\":%llu,\"layout\":\"%s\"}\n", static_cast<unsigned long long>(w->device_bytes),
              std::string(layout_name(w->layout)).c_str());
  return 0;
}

}  // namespace
}  // namespace pelk

int main(int argc, char** argv) { return pelk::run(argc, argv); }
