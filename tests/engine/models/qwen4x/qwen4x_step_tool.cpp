// Builds the qwen4x engine on the simulated device from a model directory and its
// expert-offloaded pack, and runs one layer's two halves (the layer step, then the experts step)
// over given hidden rows in steps from position 0, each step's rows at the positions after the
// last. Prints one JSON object: whether a two-row verification may take the fused linear-attention
// kernels, the seconds the steps took on the device (each step's two halves between a synchronised
// stream and the next, without the rows' copies) and the hidden rows after the layer (four streams a
// row, bf16 bits). The end-to-end tests compare them with transformers' decoder layer; the layer
// benchmark reads the seconds.
//
//   qwen4x_step_tool step DIR PACK --layer I --input FILE --steps N,N,... [--chunk C] [--context P]
//                                  [--layout L] [--no-chunked]
//   qwen4x_step_tool step DIR PACK --layer I --dump OUT [--layout L]
//
// FILE holds the rows' hidden states (rows x 4 x hidden bf16); the steps' rows add up to its rows.
// --dump writes the layer's three attention matrices as the device holds them, decoded to bf16
// (OUT/attention-K.bin, rows x cols), and prints {"dumped":3}.
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "models/qwen4x/engine.h"
#include "models/qwen4x/layer_step.h"
#include "packer/json.h"
#include "tests/engine/weights/device_reads.h"
#include "tests/engine/models/qwen4x/tool_common.h"

namespace pelk {
namespace {

struct Args {
  std::string dir, pack, input, dump;
  uint64_t layer = 0, chunk = 16, context = 256;
  uint8_t layout = 0;
  bool chunked = true;
  std::vector<uint64_t> steps;
};

int fail(const std::string& text) {
  std::string quoted;
  write_json_string(text, quoted);
  std::printf("{\"error\":%s}\n", quoted.c_str());
  return 0;
}

int dump_matrices(const Qwen4xLayer& layer, const std::string& out) {
  for (size_t k = 0; k < layer.attention.size(); ++k) {
    const DeviceTensor& t = layer.attention[k];
    std::vector<uint16_t> values;
    if (t.variant == TensorVariant::plain) {
      const std::vector<uint8_t> bytes = test::download(t.data);
      values.resize(bytes.size() / 2);
      std::memcpy(values.data(), bytes.data(), values.size() * 2);
    } else if (auto decoded = test::decode(t)) {
      values = std::move(*decoded);
    } else {
      return fail("a matrix that does not decode");
    }
    std::ofstream f(out + "/attention-" + std::to_string(k) + ".bin", std::ios::binary);
    f.write(reinterpret_cast<const char*>(values.data()), std::streamsize(values.size() * 2));
  }
  std::printf("{\"dumped\":%zu}\n", layer.attention.size());
  return 0;
}

int run_step(const Args& a) {
  OptsQx options;
  options.chunk = a.chunk;
  options.context = a.context;
  options.layout = a.layout;
  options.chunked_delta = a.chunked;
  options.loader_list = std::vector<uint64_t>{a.layer};
  auto built = test::build_qx_engine(a.dir, a.pack, options);
  if (!built) return fail(built.error());
  Qwen4xEngine& e = *(*built)->engine;
  if (a.layer >= e.weights.layers.size() || !e.weights.layers[a.layer]) return fail("no such layer loaded");
  Qwen4xLayer& layer = *e.weights.layers[a.layer];
  if (!a.dump.empty()) return dump_matrices(layer, a.dump);

  std::ifstream in(a.input, std::ios::binary);
  if (!in) return fail("cannot read " + a.input);
  const std::vector<char> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::vector<uint16_t> rows(bytes.size() / 2);
  std::memcpy(rows.data(), bytes.data(), rows.size() * 2);

  const uint64_t width = e.config().hc_count * e.config().hidden_size;
  uint64_t total = 0;
  for (uint64_t n : a.steps) total += n;
  if (total * width != rows.size()) return fail("the steps do not cover the input's rows");
  std::vector<uint16_t> out(rows.size());
  uint64_t start = 0;
  double step_seconds = 0;
  for (uint64_t n : a.steps) {
    if (n > e.chunk_rows) return fail("a step past the chunk");
    std::vector<uint32_t> positions(n);
    for (uint64_t i = 0; i < n; ++i) positions[i] = uint32_t(start + i);
    const CUstream s = e.device.stream;
    if (Status st = copy_to_device_async(e.positions.ptr, positions.data(), n * 4, s)) return fail(*st);
    if (Status st = copy_to_device_async(e.hidden.ptr, rows.data() + start * width, n * width * 2, s))
      return fail(*st);
    if (Status st = sync_stream(e.device)) return fail(*st);
    const auto begun = std::chrono::steady_clock::now();
    if (Status st = qx_layer_step(e, layer, n, e.positions.ptr, start, e.hidden.ptr, false)) return fail(*st);
    if (Status st = qx_moe_step(e, layer, n, e.hidden.ptr)) return fail(*st);
    if (Status st = sync_stream(e.device)) return fail(*st);
    step_seconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - begun).count();
    if (Status st = copy_to_host_async(out.data() + start * width, e.hidden.ptr, n * width * 2, s)) return fail(*st);
    if (Status st = sync_stream(e.device)) return fail(*st);
    start += n;
  }
  char seconds[32];
  std::snprintf(seconds, sizeof seconds, "%.9g", step_seconds);
  std::string text = "{\"rows\":" + std::to_string(total) +
                     ",\"fused_gdn_ok\":" + (qx_fused_gdn_ok(e) ? "true" : "false") +
                     ",\"step_seconds\":" + seconds + ",\"streams\":[";
  for (size_t i = 0; i < out.size(); ++i) {
    if (i) text += ',';
    text += std::to_string(out[i]);
  }
  std::printf("%s]}\n", text.c_str());
  return 0;
}

}  // namespace
}  // namespace pelk

int main(int argc, char** argv) {
  using namespace pelk;
  std::vector<std::string> words(argv + 1, argv + argc);
  if (words.size() < 3 || words[0] != "step") {
    std::fprintf(stderr, "usage: qwen4x_step_tool step DIR PACK --layer I --input FILE --steps N,... [options]\n");
    return 2;
  }
  Args a;
  a.dir = words[1];
  a.pack = words[2];
  for (size_t at = 3; at < words.size(); ++at) {
    const std::string& s = words[at];
    auto next = [&]() -> std::string { return at + 1 < words.size() ? words[++at] : std::string(); };
    if (s == "--layer") a.layer = std::stoull(next());
    else if (s == "--input") a.input = next();
    else if (s == "--steps") a.steps = test::list_of(next());
    else if (s == "--chunk") a.chunk = std::stoull(next());
    else if (s == "--context") a.context = std::stoull(next());
    else if (s == "--layout") a.layout = uint8_t(std::stoul(next()));
    else if (s == "--no-chunked") a.chunked = false;
    else if (s == "--dump") a.dump = next();
    else return std::fprintf(stderr, "qwen4x_step_tool: unknown option %s\n", s.c_str()), 2;
  }
  return run_step(a);
}
