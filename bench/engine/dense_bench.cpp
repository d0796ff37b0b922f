// The dense engine on the simulated device: prompt and decode tokens per second through the
// Engine interface (make_dense_engine, then serve_requests), and what the lossless KV cache holds
// per token against plain bf16 (2 x layers x KV heads x 128 x 2 bytes):
//
//   measured  leaves in use x leaf bytes + chunks in use x 260 + lumps in use x (KV heads x 2048 + 4),
//             from the library's status counters after the model's own keys and values were
//             written, divided by the tokens held;
//   planned   kv_bytes_per_position of the tables (what the engine sizes the cache by);
//   zstd -19  the same keys and values as raw bf16, compressed as one buffer (a lossless peer that
//             may look at everything at once).
//
// The KV tables are made by hand in two passes, as calibration would make them: a first engine
// with one base for every channel reads a calibration text from the built-in corpus; its cache,
// being lossless, gives back the model's keys and values, and each channel's base becomes the
// window of 8 classes holding most of them. The measured text is another part of the corpus.
//
//   dense_bench MODEL_DIR [--prompt P] [--tokens N] [--rows R] [--repeat K] [--no-graphs] [--json]
//
// MODEL_DIR is a dense model with head size 128 and a tokenizer.json (bench/engine/run.py makes
// the built-in default model and runs this beside transformers on the CPU). The GPU library is
// the one built beside it unless PELK_GPU_LIB names another.
#include <zstd.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <numeric>
#include <string>
#include <vector>

#include "calib/corpus.h"
#include "core/kv.h"
#include "core/kv_calls.h"
#include "models/dense/engine.h"
#include "models/dense/forward.h"
#include "tokenizer/tokenizer.h"

namespace pelk {
namespace {

using Clock = std::chrono::steady_clock;

constexpr uint32_t kFlatBase = 58;  // classes 58..65: magnitudes 2^-11 .. 2^5
constexpr uint64_t kChunkCost = 260, kLumpHeadBytes = 2048, kLumpOwnerBytes = 4;
constexpr uint64_t kInlinePerHead = 3, kChunkEntries = 64;

struct Args {
  std::string dir;
  uint64_t prompt = 480, tokens = 64, rows = 0, repeat = 2;
  bool graphs = true, json = false;
};

[[noreturn]] void fail(const std::string& text) {
  std::fprintf(stderr, "dense_bench: %s\n", text.c_str());
  std::exit(1);
}

template <class R>
auto take(R&& r, const char* what) {
  if (!r) fail(std::string(what) + ": " + r.error());
  return std::move(*r);
}

uint32_t class_of(uint16_t v) { return (v >> 8) & 127u; }

// Text of the corpus's documents from `first` on, every `step`-th, until `tokens` ids.
std::vector<uint32_t> corpus_prompt(const Tokenizer& tok, size_t first, size_t step, uint64_t tokens) {
  const std::vector<CorpusPiece> pieces = split_corpus(inflate_corpus());
  std::vector<uint32_t> ids;
  for (size_t i = first; i < pieces.size() && ids.size() < tokens; i += step) {
    TokenIds t = tok.encode(pieces[i].body + "\n\n", false);
    if (!t.ok()) fail("the tokenizer: " + t.error);
    ids.insert(ids.end(), t.ids.begin(), t.ids.end());
  }
  if (ids.size() < tokens) fail("the corpus is shorter than " + std::to_string(tokens) + " tokens");
  ids.resize(tokens);
  return ids;
}

// The keys and values the cache holds for its first `tokens` positions, decoded:
// [layer][position][head][128 keys, 128 values].
std::vector<uint16_t> cached_kv(DenseEngine& e, uint64_t tokens) {
  const uint64_t slots = (tokens + 15) / 16, heads = e.kv.heads, block = 16 * heads * 2 * kKvHeadSize;
  std::vector<uint16_t> all;
  DeviceBuffer area = take(alloc_device(slots * block * 2), "cuMemAlloc");
  std::vector<uint16_t> out(slots * block);
  for (uint64_t l = 0; l < e.kv.layers; ++l) {
    if (Status s = kv_gather_slots(e.lib, e.kv, l, e.kv.slot_index.ptr, e.kv.slot_index.ptr, slots, area.ptr,
                                   e.device.stream))
      fail(*s);
    if (Status s = sync_stream(e.device)) fail(*s);
    if (Status s = read_device_16(area, 0, out)) fail(*s);
    all.insert(all.end(), out.begin(), out.begin() + tokens * heads * 2 * kKvHeadSize);
  }
  return all;
}

// The free bay of a leaf of `heads` leaf heads: the entry words its header has room for anyway.
uint64_t free_bay(uint64_t heads) { return ((16 * heads + 68 + 127) / 128 * 128 - 16 * heads) / 4 - 17; }

// Tables whose bases are each channel's best window over the keys and values `kv` of `tokens`
// positions, with the worst chunks a leaf of them needs.
LoadedKvTables fitted_tables(const std::vector<uint16_t>& kv, uint64_t layers, uint64_t heads, uint64_t tokens) {
  LoadedKvTables t;
  t.layers = layers;
  t.heads = heads;
  t.bay = free_bay(heads);
  const uint64_t row = heads * 2 * kKvHeadSize;
  for (uint64_t l = 0; l < layers; ++l) {
    for (int side = 0; side < 2; ++side) {
      for (uint64_t h = 0; h < heads; ++h) {
        for (uint64_t c = 0; c < kKvHeadSize; ++c) {
          std::array<uint64_t, 128> hist{};
          for (uint64_t p = 0; p < tokens; ++p)
            hist[class_of(kv[(l * tokens + p) * row + (h * 2 + side) * kKvHeadSize + c])]++;
          uint64_t best = 0;
          uint8_t base = 0;
          for (uint32_t b = 0; b <= 120; ++b) {
            const uint64_t s = std::accumulate(hist.begin() + b, hist.begin() + b + 8, uint64_t(0));
            if (s > best) best = s, base = uint8_t(b);
          }
          (side ? t.v : t.k).push_back(base);
        }
      }
    }
  }
  // Chunks of each leaf: entries beyond 3 inline per head and the bay, 64 to a chunk.
  double worst = 0;
  for (uint64_t l = 0; l < layers; ++l) {
    for (uint64_t first = 0; first < tokens; first += 16) {
      uint64_t overflow = 0;
      for (uint64_t h = 0; h < heads; ++h) {
        uint64_t e = 0;
        for (uint64_t p = first; p < std::min(first + 16, tokens); ++p) {
          for (int side = 0; side < 2; ++side) {
            for (uint64_t c = 0; c < kKvHeadSize; ++c) {
              const uint32_t b = (side ? t.v : t.k)[(l * heads + h) * kKvHeadSize + c];
              const uint32_t cls = class_of(kv[(l * tokens + p) * row + (h * 2 + side) * kKvHeadSize + c]);
              e += cls < b || cls >= b + 8;
            }
          }
        }
        overflow += e > kInlinePerHead ? e - kInlinePerHead : 0;
      }
      const uint64_t chunks = overflow > t.bay ? (overflow - t.bay + kChunkEntries - 1) / kChunkEntries : 0;
      worst = std::max(worst, double(chunks));
    }
  }
  t.worst_chunks_per_layer_leaf = worst;
  return t;
}

LoadedKvTables flat_tables(uint64_t layers, uint64_t heads) {
  LoadedKvTables t;
  t.layers = layers;
  t.heads = heads;
  t.bay = free_bay(heads);
  t.k.assign(layers * heads * kKvHeadSize, uint8_t(kFlatBase));
  t.v = t.k;
  return t;
}

struct Speed {
  double prompt = 0, decode = 0;  // tokens per second
  std::vector<uint32_t> tokens;   // generated
};

// One request through the Engine interface: the prompt's rate is its length over the time to the
// first token, decode's the later tokens over the time after it.
Speed serve_once(Engine& engine, const std::vector<uint32_t>& prompt, uint64_t tokens) {
  SamplingParams params;
  params.sampling.temperature = 0;
  params.max_tokens = tokens;
  params.ignore_eos = true;
  const auto start = Clock::now();
  Clock::time_point first, last;
  uint64_t seen = 0;
  auto g = engine.serve_requests(prompt, params, [&](uint32_t) {
    (seen++ == 0 ? first : last) = Clock::now();
    return true;
  });
  if (!g) fail(g.error());
  if (g->tokens.size() != tokens) fail("the reply ended after " + std::to_string(g->tokens.size()) + " tokens");
  Speed s;
  s.tokens = g->tokens;
  s.prompt = double(prompt.size()) / std::chrono::duration<double>(first - start).count();
  if (tokens > 1) s.decode = double(tokens - 1) / std::chrono::duration<double>(last - first).count();
  return s;
}

// What the cache holds for the engine's history, by the library's counters.
struct Held {
  uint64_t tokens = 0, leaves = 0, chunks = 0, lumps = 0, lost = 0;
  double bytes = 0;
};

Held held(DenseEngine& e) {
  if (Status s = check_kv_after_step(e.kv)) fail(*s);
  Held h;
  h.tokens = e.history.size();
  h.leaves = (h.tokens + 15) / 16 * e.kv.layers;
  h.chunks = e.kv.state.counters[3];
  h.lumps = e.kv.state.counters[8];
  h.lost = e.kv.state.counters[4];
  h.bytes = double(h.leaves * e.kv.leaf_bytes + h.chunks * kChunkCost +
                   h.lumps * (e.kv.heads * kLumpHeadBytes + kLumpOwnerBytes));
  return h;
}

DenseEngine build(const Args& a, const LoadedKvTables& tables, bool graphs) {
  DenseOptions options;
  options.ctx = a.prompt + a.tokens + 32;
  options.rows = a.rows;
  options.graphs = graphs;
  return take(make_dense_engine(a.dir, options, tables), "make_dense_engine");
}

int run(const Args& a) {
  const ModelConfig config = take(read_config(a.dir), "read_config");
  const TokenizerLoad tok = Tokenizer::from_file(a.dir + "/tokenizer.json");
  if (!tok.ok()) fail("tokenizer.json: " + tok.error);
  const uint64_t layers = config.num_hidden_layers, heads = config.num_key_value_heads;
  const std::vector<uint32_t> calibration = corpus_prompt(*tok.tokenizer, 0, 2, a.prompt);
  const std::vector<uint32_t> measured = corpus_prompt(*tok.tokenizer, 1, 2, a.prompt);

  // Pass 1: one base everywhere; the cache gives back the model's keys and values.
  Held flat;
  LoadedKvTables fitted;
  {
    DenseEngine e = build(a, flat_tables(layers, heads), false);
    serve_once(e, measured, a.tokens);
    flat = held(e);
    reset_conversation(e);
    serve_once(e, calibration, 1);
    fitted = fitted_tables(cached_kv(e, e.history.size()), layers, heads, e.history.size());
  }

  // Pass 2: the fitted tables, with the decode graph as the command line builds the engine.
  DenseEngine e = build(a, fitted, a.graphs);
  Engine& engine = e;
  serve_once(engine, {measured.begin(), measured.begin() + 16}, 2);  // warm up
  Speed best;
  for (uint64_t r = 0; r < std::max<uint64_t>(a.repeat, 1); ++r) {
    reset_conversation(e);
    const Speed s = serve_once(engine, measured, a.tokens);
    best.prompt = std::max(best.prompt, s.prompt);
    best.decode = std::max(best.decode, s.decode);
    best.tokens = s.tokens;
  }
  const Held cache = held(e);
  const double planned = take(kv_bytes_per_position(e.lib, fitted), "kv_bytes_per_position");
  const std::vector<uint16_t> kv = cached_kv(e, cache.tokens);
  std::vector<uint8_t> packed(ZSTD_compressBound(kv.size() * 2));
  const size_t z = ZSTD_compress(packed.data(), packed.size(), kv.data(), kv.size() * 2, 19);
  if (ZSTD_isError(z)) fail(ZSTD_getErrorName(z));

  const double plain = 2.0 * double(layers * heads * kKvHeadSize * 2);
  const double per_flat = flat.bytes / double(flat.tokens), per_fitted = cache.bytes / double(cache.tokens);
  const double per_zstd = double(z) / double(cache.tokens);
  auto ids = [](const std::vector<uint32_t>& v) {
    std::string out;
    for (uint32_t t : v) out += (out.empty() ? "" : ",") + std::to_string(t);
    return out;
  };
  if (a.json) {
    std::printf(
        "{\"layers\":%llu,\"kv_heads\":%llu,\"prompt\":%llu,\"tokens\":%llu,\"rows\":%llu,\"graphs\":%s,"
        "\"prompt_tps\":%.3f,\"decode_tps\":%.3f,\"plain\":%.1f,\"flat\":%.3f,\"fitted\":%.3f,\"planned\":%.3f,"
        "\"zstd\":%.3f,\"leaf_bytes\":%llu,\"chunks\":%llu,\"lumps\":%llu,\"lost\":%llu,\"worst\":%.0f,"
        "\"flat_chunks\":%llu,\"flat_lumps\":%llu,\"prompt_ids\":[%s],\"generated\":[%s]}\n",
        (unsigned long long)layers, (unsigned long long)heads, (unsigned long long)a.prompt,
        (unsigned long long)a.tokens, (unsigned long long)e.rows(), e.decode_graph ? "true" : "false", best.prompt,
        best.decode, plain, per_flat, per_fitted, planned, per_zstd, (unsigned long long)e.kv.leaf_bytes,
        (unsigned long long)cache.chunks, (unsigned long long)cache.lumps, (unsigned long long)(cache.lost + flat.lost),
        *fitted.worst_chunks_per_layer_leaf, (unsigned long long)flat.chunks, (unsigned long long)flat.lumps,
        ids(measured).c_str(), ids(best.tokens).c_str());
    return 0;
  }
  std::printf("%s: %llu layers x %llu KV heads x 128; a prompt of %llu tokens, %llu generated; rows %llu, %s\n",
              a.dir.c_str(), (unsigned long long)layers, (unsigned long long)heads, (unsigned long long)a.prompt,
              (unsigned long long)a.tokens, (unsigned long long)e.rows(),
              e.decode_graph ? "decode graph" : "no graph");
  std::printf("speed on the simulated device   prompt %9.1f tokens/s   decode %9.1f tokens/s\n", best.prompt,
              best.decode);
  std::printf("KV bytes per token held          bytes   x plain bf16\n");
  std::printf("  plain bf16                  %9.1f   %6.3f\n", plain, 1.0);
  std::printf("  cache, flat bases (%u)       %9.1f   %6.3f   (chunks %llu, lumps %llu)\n", kFlatBase, per_flat,
              per_flat / plain, (unsigned long long)flat.chunks, (unsigned long long)flat.lumps);
  std::printf("  cache, fitted bases         %9.1f   %6.3f   (leaf %llu bytes, chunks %llu, lumps %llu)\n",
              per_fitted, per_fitted / plain, (unsigned long long)e.kv.leaf_bytes, (unsigned long long)cache.chunks,
              (unsigned long long)cache.lumps);
  std::printf("  planned (fitted tables)     %9.1f   %6.3f   (worst %.0f chunks a leaf)\n", planned, planned / plain,
              *fitted.worst_chunks_per_layer_leaf);
  std::printf("  zstd -19, whole buffer      %9.1f   %6.3f\n", per_zstd, per_zstd / plain);
  std::printf("ratio cache / zstd %.3f; leaves lost %llu\n", per_fitted / per_zstd,
              (unsigned long long)(cache.lost + flat.lost));
  return 0;
}

bool parse(int argc, char** argv, Args& a) {
  for (int i = 1; i < argc; ++i) {
    const std::string s = argv[i];
    auto number = [&]() -> uint64_t {
      if (i + 1 >= argc) fail(s + " needs a number");
      char* end = nullptr;
      const uint64_t v = std::strtoull(argv[++i], &end, 10);
      if (!end || *end) fail(s + " needs a number, not " + argv[i]);
      return v;
    };
    if (s == "--prompt") a.prompt = number();
    else if (s == "--tokens") a.tokens = number();
    else if (s == "--rows") a.rows = number();
    else if (s == "--repeat") a.repeat = number();
    else if (s == "--no-graphs") a.graphs = false;
    else if (s == "--json") a.json = true;
    else if (a.dir.empty() && s.rfind("--", 0) != 0) a.dir = s;
    else return false;
  }
  return !a.dir.empty() && a.prompt >= 16 && a.tokens >= 2;
}

}  // namespace
}  // namespace pelk

int main(int argc, char** argv) {
#ifdef PELK_GPULIB_PATH
  ::setenv("PELK_GPU_LIB", PELK_GPULIB_PATH, 0);  // the library built here, unless one is named
#endif
  pelk::Args a;
  if (!pelk::parse(argc, argv, a)) {
    std::fprintf(stderr,
                 "usage: dense_bench MODEL_DIR [--prompt P (16 or more)] [--tokens N (2 or more)] [--rows R] "
                 "[--repeat K] [--no-graphs] [--json]\n");
    return 2;
  }
  return pelk::run(a);
}
