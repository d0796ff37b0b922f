// Loads a dense model onto the device and prints, one JSON line per weight, its name and the
// SHA-256 of what the device holds: decoded bf16 bytes for the packed matrices, the stored bytes
// for norms. Used by the end-to-end tests, which compare with the checkpoint's own tensors.
//
//   weights_probe DIR [mma|mma12]    (a directory with pelk.json loads as a packed save)
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>

#include "base/sha256.h"
#include "device_reads.h"
#include "packer/pack.h"
#include "weights/dense.h"

namespace pelk {
namespace {

std::string bytes_of(const DeviceBuffer& b) {
  std::vector<uint8_t> bytes = test::download(b);
  return std::string(bytes.begin(), bytes.end());
}

std::string decoded(const DeviceTensor& t) {
  auto out = test::decode(t);
  if (!out) return "undecodable";
  return std::string(reinterpret_cast<const char*>(out->data()), out->size() * 2);
}

void line(const std::string& name, const std::string& bytes) {
  std::printf("{\"name\":\"%s\",\"sha256\":\"%s\"}\n", name.c_str(), sha256_hex(bytes).c_str());
}

int run(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: weights_probe DIR [mma|mma12]\n");
    return 2;
  }
  const std::string dir = argv[1];
  const Layout layout = argc > 2 && std::string(argv[2]) == "mma12" ? Layout::mma12 : Layout::mma;
  auto device = open_device(0);
  if (!device) {
    std::fprintf(stderr, "%s\n", device.error().c_str());
    return 1;
  }
  auto w = std::filesystem::exists(dir + "/pelk.json") ? load_packed_model(dir, false, 0, device->stream)
                                                       : load_dense_model(dir, false, 0, loader_threads(), layout);
  if (!w) {
    std::fprintf(stderr, "%s\n", w.error().c_str());
    return 1;
  }
  line("embed", decoded(w->embed));
  if (w->lm_head) line("lm_head", decoded(*w->lm_head));
  for (size_t i = 0; i < w->layers.size(); ++i) {
    const std::string p = "model.layers." + std::to_string(i) + ".";
    const LayerWeights& l = w->layers[i];
    line(p + "qkv", decoded(l.qkv));
    line(p + "o", decoded(l.o));
    line(p + "gate_up", decoded(l.gate_up));
    line(p + "down", decoded(l.down));
    line(p + "input_layernorm", bytes_of(l.input_layernorm));
    line(p + "post_attention_layernorm", bytes_of(l.post_attention_layernorm));
    line(p + "q_norm", bytes_of(l.q_norm));
    line(p + "k_norm", bytes_of(l.k_norm));
  }
  line("norm", bytes_of(w->final_norm));
  return 0;
}

}  // namespace
}  // namespace pelk

int main(int argc, char** argv) { return pelk::run(argc, argv); }
