// prepare_bench [--gb N] [--dir DIR] [--layout mma|mma12]: prepare's road end to end on a
// synthetic Qwen3-shaped bf16 checkpoint of about N GB (default 2), beside the sequential
// write and read speed of the disk that holds DIR (default the temporary directory), measured
// in the same run with a file of the checkpoint's size.
//
// The road is the one `pelk-engine prepare` takes once the model is judged: the engine cache
// packs the checkpoint (read, pack, write; pack_into_cache with the dense packer) and the save
// is verified on its first use (check_save_once). The disk's file and the checkpoint are
// written with fsync and dropped from the page cache before they are read, so that both reads
// come from the disk; the verify reads the save just written, as prepare does. Everything
// lives in a fresh folder under DIR, removed at the end.
#include <fcntl.h>
#include <stdlib.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "base/threads.h"
#include "cli/prepare.h"
#include "hub/store.h"
#include "packer/bf16.h"
#include "packer/weights_config.h"
#include "ui/status_line.h"

using namespace pelk;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

constexpr uint64_t kHidden = 2048, kHeads = 16, kKvHeads = 8, kHeadDim = 128, kInter = 6144, kVocab = 32768;
constexpr size_t kChunk = 8 << 20;  // bytes a read or write

double seconds_since(Clock::time_point t) { return std::chrono::duration<double>(Clock::now() - t).count(); }
double seconds_between(Clock::time_point a, Clock::time_point b) { return std::chrono::duration<double>(b - a).count(); }

double process_cpu_seconds() {
  timespec t;
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
  return double(t.tv_sec) + double(t.tv_nsec) * 1e-9;
}

// 64 MiB of weights of a trained model's look (normal, scale 0.02, as bf16); every tensor
// is a window of it, so that the checkpoint is written at the disk's pace.
std::vector<uint8_t> weight_pool() {
  std::vector<uint8_t> out(64u << 20);
  uint64_t s = 0x9E3779B97F4A7C15ull;
  auto next = [&] {
    s ^= s << 13;
    s ^= s >> 7;
    s ^= s << 17;
    return double(s >> 11) / double(1ull << 53);
  };
  for (size_t i = 0; i < out.size(); i += 2) {
    double u = next() + 1e-12, v = next();
    uint16_t b = f32_to_bf16_rne(float(0.02 * std::sqrt(-2 * std::log(u)) * std::cos(6.283185307 * v)));
    out[i] = uint8_t(b);
    out[i + 1] = uint8_t(b >> 8);
  }
  return out;
}

struct Writer {
  int fd = -1;
  std::string error;
  bool put(const uint8_t* data, size_t n) {
    while (n > 0 && error.empty()) {
      ssize_t w = ::write(fd, data, n);
      if (w < 0 && errno == EINTR) continue;
      if (w <= 0) {
        error = w < 0 ? std::strerror(errno) : "the disk took no more bytes";
        break;
      }
      data += w;
      n -= size_t(w);
    }
    return error.empty();
  }
  // `bytes` of the pool, from `start` on, wrapping round.
  bool put_pool(const std::vector<uint8_t>& pool, uint64_t start, uint64_t bytes) {
    for (uint64_t at = start % pool.size(); bytes > 0 && error.empty();) {
      size_t n = size_t(std::min<uint64_t>({bytes, pool.size() - at, kChunk}));
      put(pool.data() + at, n);
      bytes -= n;
      at = (at + n) % pool.size();
    }
    return error.empty();
  }
  // fsync, then the pages go from the page cache.
  bool finish() {
    if (error.empty() && ::fsync(fd) != 0) error = std::strerror(errno);
    if (error.empty()) (void)::posix_fadvise(fd, 0, 0, POSIX_FADV_DONTNEED);
    ::close(fd);
    return error.empty();
  }
};

std::optional<Writer> open_writer(const fs::path& path) {
  Writer w;
  w.fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (w.fd < 0) return std::nullopt;
  return w;
}

// Reads the whole file sequentially; the bytes read, or -1.
int64_t read_whole(const fs::path& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return -1;
  (void)::posix_fadvise(fd, 0, 0, POSIX_FADV_SEQUENTIAL);
  std::vector<uint8_t> buf(kChunk);
  int64_t total = 0;
  for (;;) {
    ssize_t r = ::read(fd, buf.data(), buf.size());
    if (r < 0 && errno == EINTR) continue;
    if (r < 0) total = -1;
    if (r <= 0) break;
    total += r;
  }
  ::close(fd);
  return total;
}

struct TensorEntry {
  std::string name;
  std::vector<uint64_t> shape;
  uint64_t bytes() const {
    uint64_t n = 2;
    for (auto d : shape) n *= d;
    return n;
  }
};

std::vector<TensorEntry> qwen3_tensors(uint64_t layers) {
  std::vector<TensorEntry> t;
  t.push_back({"model.embed_tokens.weight", {kVocab, kHidden}});
  for (uint64_t l = 0; l < layers; ++l) {
    std::string p = "model.layers." + std::to_string(l) + ".";
    t.push_back({p + "self_attn.q_proj.weight", {kHeads * kHeadDim, kHidden}});
    t.push_back({p + "self_attn.k_proj.weight", {kKvHeads * kHeadDim, kHidden}});
    t.push_back({p + "self_attn.v_proj.weight", {kKvHeads * kHeadDim, kHidden}});
    t.push_back({p + "self_attn.o_proj.weight", {kHidden, kHeads * kHeadDim}});
    t.push_back({p + "self_attn.q_norm.weight", {kHeadDim}});
    t.push_back({p + "self_attn.k_norm.weight", {kHeadDim}});
    t.push_back({p + "mlp.gate_proj.weight", {kInter, kHidden}});
    t.push_back({p + "mlp.up_proj.weight", {kInter, kHidden}});
    t.push_back({p + "mlp.down_proj.weight", {kHidden, kInter}});
    t.push_back({p + "input_layernorm.weight", {kHidden}});
    t.push_back({p + "post_attention_layernorm.weight", {kHidden}});
  }
  t.push_back({"model.norm.weight", {kHidden}});
  t.push_back({"lm_head.weight", {kVocab, kHidden}});
  return t;
}

// model.safetensors, streamed: the header, then each tensor's window of the pool.
std::string write_checkpoint(const fs::path& dir, const std::vector<TensorEntry>& tensors,
                             const std::vector<uint8_t>& pool) {
  std::string header = "{\"__metadata__\":{\"format\":\"pt\"}";
  uint64_t offset = 0;
  for (const auto& t : tensors) {
    header += ",\"" + t.name + "\":{\"dtype\":\"BF16\",\"shape\":[";
    for (size_t i = 0; i < t.shape.size(); ++i) header += (i ? "," : "") + std::to_string(t.shape[i]);
    header += "],\"data_offsets\":[" + std::to_string(offset) + "," + std::to_string(offset + t.bytes()) + "]}";
    offset += t.bytes();
  }
  header += "}";
  header.append((8 - header.size() % 8) % 8, ' ');
  auto w = open_writer(dir / "model.safetensors");
  if (!w) return std::strerror(errno);
  uint8_t len[8];
  for (int i = 0; i < 8; ++i) len[i] = uint8_t(uint64_t(header.size()) >> (8 * i));
  w->put(len, 8);
  w->put(reinterpret_cast<const uint8_t*>(header.data()), header.size());
  uint64_t start = 0;
  for (const auto& t : tensors) {
    w->put_pool(pool, start, t.bytes());
    start += 1237 * 4096;  // another window for the next tensor
  }
  if (!w->finish()) return w->error;
  std::ofstream(dir / "config.json")
      << "{\"architectures\": [\"Qwen3ForCausalLM\"], \"model_type\": \"qwen3\", \"hidden_size\": " << kHidden
      << ", \"intermediate_size\": " << kInter << ", \"num_attention_heads\": " << kHeads
      << ", \"num_key_value_heads\": " << kKvHeads << ", \"head_dim\": " << kHeadDim
      << ", \"num_hidden_layers\": " << (tensors.size() - 3) / 11 << ", \"vocab_size\": " << kVocab
      << ", \"max_position_embeddings\": 40960, \"rms_norm_eps\": 1e-06, \"rope_theta\": 1000000, "
         "\"hidden_act\": \"silu\", \"tie_word_embeddings\": false, \"torch_dtype\": \"bfloat16\"}\n";
  return {};
}

uint64_t folder_bytes(const fs::path& dir) {
  uint64_t n = 0;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(dir, ec))
    if (e.is_regular_file(ec)) n += e.file_size(ec);
  return n;
}

std::string format2(double v) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "%.2f", v);
  return buf;
}

// One line of the table; no GB/s without bytes, no processor time below 0.
void row(const char* what, double seconds, uint64_t bytes, double cpu, const char* note = "") {
  std::printf("%-36s %8.3f %8s %8s %8s  %s\n", what, seconds, bytes ? format2(bytes / 1e9 / seconds).c_str() : "",
              bytes ? format2(bytes / 1e9).c_str() : "", cpu >= 0 ? format2(cpu).c_str() : "", note);
}

int fail(const fs::path& root, const std::string& what) {
  std::fprintf(stderr, "prepare_bench: %s\n", what.c_str());
  std::error_code ec;
  fs::remove_all(root, ec);
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  std::setvbuf(stdout, nullptr, _IOLBF, 0);  // the table's lines between the status lines
  double gigabytes = 2;
  fs::path where = fs::temp_directory_path();
  std::string layout_text = "mma";
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if (a == "--gb" && i + 1 < argc) {
      gigabytes = std::strtod(argv[++i], nullptr);
    } else if (a == "--dir" && i + 1 < argc) {
      where = argv[++i];
    } else if (a == "--layout" && i + 1 < argc) {
      layout_text = argv[++i];
    } else {
      std::fprintf(stderr, "usage: prepare_bench [--gb N] [--dir DIR] [--layout mma|mma12]\n");
      return 2;
    }
  }
  auto layout = layout_from_name(layout_text);
  if (!layout || (*layout != Layout::mma && *layout != Layout::mma12) || !(gigabytes > 0)) {
    std::fprintf(stderr, "prepare_bench: the layout is mma or mma12, and the size above 0 GB\n");
    return 2;
  }

  const auto tensors_of_one = qwen3_tensors(1);
  uint64_t outside = 0, per_layer = 0;
  for (const auto& t : tensors_of_one) (t.name.rfind("model.layers.", 0) == 0 ? per_layer : outside) += t.bytes();
  const uint64_t wanted = uint64_t(gigabytes * 1e9);
  const uint64_t layers = wanted > outside + per_layer ? (wanted - outside) / per_layer : 1;
  const auto tensors = qwen3_tensors(layers);
  const uint64_t source_bytes = outside + layers * per_layer;

  std::string tmpl = (where / "pelk-prepare-bench-XXXXXX").string();
  if (!::mkdtemp(tmpl.data())) {
    std::fprintf(stderr, "prepare_bench: cannot make a folder in %s: %s\n", where.c_str(), std::strerror(errno));
    return 1;
  }
  const fs::path root = tmpl;
  const fs::path model = root / "Qwen3-synthetic";
  fs::create_directories(model);
  ::setenv("PELK_CACHE", (root / "cache").c_str(), 1);
  std::printf("prepare_bench: Qwen3-shaped, %llu layers, %.2f GB of bf16, layout %s, in %s, %llu CPUs to use\n",
              (unsigned long long)layers, source_bytes / 1e9, layout_text.c_str(), root.c_str(),
              (unsigned long long)usable_cpus());
  const std::vector<uint8_t> pool = weight_pool();

  // The disk: a file of the checkpoint's size written, forced out, dropped and read back.
  const fs::path probe = root / "disk-probe.bin";
  auto w = open_writer(probe);
  if (!w) return fail(root, probe.string() + ": " + std::strerror(errno));
  auto t = Clock::now();
  w->put_pool(pool, 0, source_bytes);
  if (!w->finish()) return fail(root, probe.string() + ": " + w->error);
  const double disk_write = seconds_since(t);
  t = Clock::now();
  if (read_whole(probe) != int64_t(source_bytes)) return fail(root, probe.string() + ": the read came short");
  const double disk_read = seconds_since(t);
  fs::remove(probe);

  if (auto e = write_checkpoint(model, tensors, pool); !e.empty()) return fail(root, "the checkpoint: " + e);

  // prepare's road once the model is judged: the engine cache packs it, then the first use
  // verifies the save.
  auto source = find_cached_snapshot(model.string());
  if (!source) return fail(root, source.error());
  const uint64_t expected = uint64_t(double(source_bytes) * layout_bits_per_weight(*layout) / 16);
  Clock::time_point pack_start{}, last_packed{}, pack_end{};
  CachePacker packer = dense_cache_packer();
  auto pack = packer.pack;
  packer.pack = [&](const std::string& m, const fs::path& out, Layout l, const PackedBytes& packed) {
    pack_start = Clock::now();
    auto r = pack(m, out, l, [&](uint64_t bytes) {
      packed(bytes);
      last_packed = Clock::now();
    });
    pack_end = Clock::now();
    return r;
  };
  StatusLine status = StatusLine::make();
  const double cpu_start = process_cpu_seconds();
  const auto start = Clock::now();
  auto folder = pack_into_cache(*source, model.string(), *layout, expected, status, packer);
  if (!folder) return fail(root, folder.error().message);
  const auto packed_at = Clock::now();
  const double cpu_packed = process_cpu_seconds();
  if (auto damaged = check_save_once(*folder)) return fail(root, damaged->message);
  const auto verified_at = Clock::now();
  const double cpu_verified = process_cpu_seconds();
  const uint64_t save_bytes = folder_bytes(*folder);

  std::printf("%-36s %8s %8s %8s %8s\n", "", "seconds", "GB/s", "GB", "cpu s");
  row("disk write (fsync)", disk_write, source_bytes, -1);
  row("disk read (page cache dropped)", disk_read, source_bytes, -1);
  // The disk's time for prepare's own reads and writes at the speeds just measured.
  const double limit = disk_read + disk_write * double(save_bytes) / double(source_bytes);
  row("disk alone: read source, write save", limit, source_bytes, -1, "the limit, GB/s of bf16");
  const double packing = seconds_between(pack_start, pack_end);
  row("prepare, end to end", seconds_between(start, verified_at), source_bytes, cpu_verified - cpu_start,
      "GB/s of bf16");
  row("  read + pack", seconds_between(pack_start, last_packed), source_bytes, -1, "to the last tensor packed");
  row("  write + commit", seconds_between(last_packed, pack_end), save_bytes, -1, "GB/s of the save");
  row("  the cache's own work", seconds_between(start, packed_at) - packing, 0, -1, "checks, lock, rename");
  row("  verify", seconds_between(packed_at, verified_at), save_bytes, cpu_verified - cpu_packed, "GB/s of the save");
  std::printf("the save: %.2f GB, %.2f of the bf16 bytes\n", save_bytes / 1e9, double(save_bytes) / double(source_bytes));
  std::error_code ec;
  fs::remove_all(root, ec);
  return 0;
}
