// save_bench [MB] [layout] [workers,...]: writes a synthetic Llama-like bf16 checkpoint of
// about MB megabytes (default 512), packs it into a save with each count of workers
// (default 1,2,4,8,16; the first is the base of the speed-ups), and prints
// the throughput in GB/s of source weights, the speed-up over one worker, and whether every
// save has the same bytes.
#include <time.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "base/threads.h"
#include "packer/pack.h"
#include "packer/safetensors.h"
#include "packer/save_dir.h"

using namespace pelk;
namespace fs = std::filesystem;

namespace {

// Builds random tensors in memory, writes them with a config as a model folder, then packs that
// folder once for each worker count and prints a table row per run. The source stays the same
// across the runs, so that the times differ only by workers and machine load. Each save is reduced
// to a digest string and deleted before the next starts; the first digest is the reference for the
// rest. The exit status is 0 only when all digests agree.
struct Tensor {
  std::string name;
  std::vector<uint64_t> shape;
  std::vector<uint8_t> data;
};

// Weights of a trained model's look: normal values of scale 0.02 as bf16.
std::vector<uint8_t> weights(uint64_t n, uint64_t seed) {
  std::vector<uint8_t> out(2 * n);
  // The generator below would stay at zero for ever from a zero state; the added 1 gives even seed
  // 0 a usable start.
  uint64_t s = seed * 0x9E3779B97F4A7C15ull + 1;
  auto next = [&] {
    s ^= s << 13;
    s ^= s >> 7;
    s ^= s << 17;
    // The top 53 bits fill a double's mantissa exactly, giving a value from 0 up to but not
    // including 1.
    return double(s >> 11) / double(1ull << 53);
  };
  for (uint64_t i = 0; i < n; ++i) {
    // The small offset keeps the logarithm below finite when the draw is 0. The two draws make one
    // normal value by the Box-Muller transform.
    double u = next() + 1e-12, v = next();
    float w = float(0.02 * std::sqrt(-2 * std::log(u)) * std::cos(6.283185307 * v));
    uint16_t b = f32_to_bf16_rne(w);
    // Low byte first, the byte order safetensors uses.
    out[2 * i] = uint8_t(b);
    out[2 * i + 1] = uint8_t(b >> 8);
  }
  return out;
}

double process_cpu_seconds() {
  timespec t;
  // This clock adds up the time of all threads, so eight busy threads for one second count as
  // about 8.
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
  return double(t.tv_sec) + double(t.tv_nsec) * 1e-9;
}

std::string digest_tree(const fs::path& dir) {
  std::string all;
  for (const auto& e : fs::directory_iterator(dir)) {
    std::ifstream f(e.path(), std::ios::binary);
    std::stringstream ss;
    ss << f.rdbuf();
    // The hashes need to agree only within this run, as the strings are compared here and never
    // stored.
    all += e.path().filename().string() + ":" + std::to_string(std::hash<std::string>{}(ss.str())) + ";";
  }
  return all;
}

}  // namespace

int main(int argc, char** argv) {
  const uint64_t megabytes = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 512;
  auto layout = layout_from_name(argc > 2 ? argv[2] : "mma");
  if (!layout) {
    std::fprintf(stderr, "no layout %s\n", argv[2]);
    return 2;
  }
  const uint64_t hidden = 1024, inter = 2816, vocab = 8192;
  const uint64_t per_layer = 2 * (4 * hidden * hidden + 3 * hidden * inter);
  // Only the matrices of a layer are counted, 25,690,112 bytes each time, so the default 512 gives
  // 19 layers. Embedding, head and norms come on top, making about 0.522 GB.
  const uint64_t layers = std::max<uint64_t>(1, megabytes * 1000000 / per_layer);

  char tmpl[] = "/tmp/pelk-save-bench-XXXXXX";
  fs::path root = ::mkdtemp(tmpl);
  fs::path model = root / "model";
  fs::create_directories(model);
  std::vector<Tensor> tensors;
  uint64_t seed = 1;
  auto add = [&](std::string name, std::vector<uint64_t> shape) {
    uint64_t n = 1;
    for (auto d : shape) n *= d;
    // A new seed for each tensor keeps equal shapes from holding equal values.
    tensors.push_back({std::move(name), shape, weights(n, seed++)});
  };
  add("model.embed_tokens.weight", {vocab, hidden});
  for (uint64_t l = 0; l < layers; ++l) {
    std::string p = "model.layers." + std::to_string(l) + ".";
    for (auto m : {"q_proj", "k_proj", "v_proj", "o_proj"}) add(p + "self_attn." + m + ".weight", {hidden, hidden});
    add(p + "mlp.gate_proj.weight", {inter, hidden});
    add(p + "mlp.up_proj.weight", {inter, hidden});
    add(p + "mlp.down_proj.weight", {hidden, inter});
    add(p + "input_layernorm.weight", {hidden});
    add(p + "post_attention_layernorm.weight", {hidden});
  }
  add("model.norm.weight", {hidden});
  add("lm_head.weight", {vocab, hidden});
  uint64_t source_bytes = 0;
  std::vector<TensorRef> refs;
  for (const auto& t : tensors) {
    refs.push_back({t.shape, t.name, "BF16", t.data});
    source_bytes += t.data.size();
  }
  if (auto e = write_safetensors((model / "model.safetensors").string(), {{"format", "pt"}}, refs)) {
    std::fprintf(stderr, "%s\n", e->c_str());
    return 1;
  }
  // Frees the weights before the timed runs, which read the model from its folder.
  tensors.clear();
  std::ofstream(model / "config.json") << "{\"architectures\": [\"LlamaForCausalLM\"], \"num_hidden_layers\": "
                                       << layers << ", \"tie_word_embeddings\": false}";

  std::printf("save_bench: %llu layers, %.3f GB of bf16 source weights, layout %s, %llu CPUs to use\n",
              (unsigned long long)layers, source_bytes / 1e9, std::string(layout_name(*layout)).c_str(),
              (unsigned long long)usable_cpus());
  // Beside the wall time, the processor time of all the save's threads: on a machine shared
  // with other work the first shows the load, the second the work of the save itself.
  std::printf("%8s %10s %10s %8s %12s\n", "workers", "seconds", "GB/s", "speed-up", "cpu seconds");
  double base = 0;
  std::string first_tree;
  bool same = true;
  std::vector<size_t> counts;
  for (const char* c = argc > 3 ? argv[3] : "1,2,4,8,16"; *c;) {
    char* end = nullptr;
    // A count of 0, or text that is no number, becomes 1.
    counts.push_back(std::max<size_t>(1, std::strtoull(c, &end, 10)));
    c = *end == ',' ? end + 1 : end;
    // Stops at the first character that is neither digit nor comma: "1,2x,4" gives 1 and 2.
    if (end == c && *c) break;
  }
  for (size_t workers : counts) {
    fs::path out = root / ("out-" + std::to_string(workers));
    SaveSettings settings;
    settings.workers = workers;
    auto start = std::chrono::steady_clock::now();
    const double cpu_start = process_cpu_seconds();
    auto e = save_packed(out.string(), {model.string(), "bench/synthetic", std::nullopt}, *layout, std::nullopt,
                         save_tags(*layout), settings);
    double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    const double cpu = process_cpu_seconds() - cpu_start;
    if (e) {
      std::fprintf(stderr, "%s\n", e->text().c_str());
      return 1;
    }
    // The first run sets the base, so it shows 1.00x; with a base of 8 s, a run of 2 s shows
    // 4.00x.
    if (base == 0) base = s;
    std::printf("%8zu %10.3f %10.3f %7.2fx %12.3f\n", workers, s, source_bytes / 1e9 / s, base / s, cpu);
    // Taken after both clocks are read, so that reading the save back is not timed.
    std::string t = digest_tree(out);
    if (first_tree.empty()) first_tree = t;
    same = same && t == first_tree;
    fs::remove_all(out);
  }
  std::printf("every save the same bytes: %s\n", same ? "yes" : "NO");
  fs::remove_all(root);
  return same ? 0 : 1;
}
