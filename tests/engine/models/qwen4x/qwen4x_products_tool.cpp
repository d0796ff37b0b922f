// Runs the qwen4x engine's products and hyper-connection mixer on the simulated device for the
// end-to-end tests: a `Qwen4xEngine` filled by hand (device, GPU library, generic kernels, the two
// layer sets, the skinny kernels, cuBLAS when asked, the pass buffers the products use) and a job
// of cases read from a JSON file. Matrices come as bf16 files and are packed here (mma, mma12, the
// block layouts i4, i5, i6, or kept plain); mixers as their bf16 weights (packed, plain, or int8
// rows). Each case's arrays go to the files the job names; one JSON object on standard output
// says, per case, its error and the road it took: the kernels launched (the kernel census), the
// GPU library's calls (its record) and the cuBLAS products.
//
//   qwen4x_products_tool JOB.json
//
// JOB: {"record": FILE, "cublas": bool, "eps": E, "matrices": {NAME: {"file", "rows", "cols",
//       "form"}}, "mixers": {NAME: {"form": "int8"|"mma"|"plain", "hidden", "bottleneck", "down",
//       "up", "norm", "inject" (or null)}}, "cases": [CASE...]}
// CASE: {"op": "product", "matrix": NAME, "x": FILE, "n", "out": FILE, "decoded": FILE (optional),
//        "cublas": bool, "own": bool, "skinny": bool, "way": N (optional), "gemm_status": S and
//        "stream_status": S (cuBLAS's answers, optional)}
//     | {"op": "mixer", "mixer": NAME, "hidden": FILE, "n", "pending": {"output", "weights"} (or
//        absent), "same_scratch": bool, "extra": FILE (optional), "out": PREFIX}
//   a mixer case writes PREFIX.mixed (n x H), PREFIX.hidden (n x 4H) and PREFIX.inject (n x 4).
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <vector>

#include "models/qwen4x/int8_rows.h"
#include "models/qwen4x/products.h"
#include "packer/pack.h"
#include "tests/engine/weights/device_reads.h"

namespace pelk {
namespace {

using nlohmann::json;

constexpr uint64_t kStreams = 4;

[[noreturn]] void fail(const std::string& text) {
  std::fprintf(stderr, "qwen4x_products_tool: %s\n", text.c_str());
  std::exit(1);
}

template <class T>
T ok(Result<T, std::string> r, const char* what) {
  if (!r) fail(std::string(what) + ": " + r.error());
  return std::move(*r);
}

void ok(const Status& s, const char* what) {
  if (s) fail(std::string(what) + ": " + *s);
}

std::vector<uint8_t> read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) fail("cannot read " + path);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

std::vector<uint16_t> read_bf16(const std::string& path) {
  const std::vector<uint8_t> bytes = read_file(path);
  std::vector<uint16_t> out(bytes.size() / 2);
  std::memcpy(out.data(), bytes.data(), out.size() * 2);
  return out;
}

void write_file(const std::string& path, const void* data, size_t bytes) {
  std::ofstream out(path, std::ios::binary);
  out.write(static_cast<const char*>(data), std::streamsize(bytes));
  if (!out) fail("cannot write " + path);
}

// A copy on the device; an empty one still gets a cleared buffer of its own.
DeviceBuffer upload(const void* data, size_t bytes) {
  if (bytes == 0) return ok(alloc_device_zeroed(16), "alloc");
  return ok(upload_device(data, bytes), "upload");
}

template <class T>
DeviceBuffer upload(const std::vector<T>& v) {
  return upload(v.data(), v.size() * sizeof(T));
}

void download_to(const std::string& path, CUdeviceptr ptr, size_t bytes) {
  std::vector<uint8_t> out(bytes);
  if (bytes && (*driver())->cuMemcpyDtoH_v2(out.data(), ptr, bytes) != 0) fail("cuMemcpyDtoH");
  write_file(path, out.data(), out.size());
}

DeviceTensor plain_tensor(const std::vector<uint16_t>& values, uint64_t rows, uint64_t cols) {
  DeviceTensor t;
  t.variant = TensorVariant::plain;
  t.rows = rows;
  t.cols = cols;
  t.data = upload(values);
  t.total_bytes = t.data.bytes;
  return t;
}

DeviceTensor make_matrix(const std::vector<uint16_t>& values, uint64_t rows, uint64_t cols, const std::string& form) {
  if (values.size() != rows * cols) fail("a matrix of " + std::to_string(values.size()) + " values for its shape");
  if (form == "plain") return plain_tensor(values, rows, cols);
  std::optional<PackedMatrix> packed;
  if (form == "mma")
    packed = pack_mma(values, rows, cols);
  else if (form == "mma12")
    packed = pack_mma12(values, rows, cols);
  else if (form == "i4")
    packed = pack_i4(values, rows, cols);
  else if (form == "i5")
    packed = pack_i5(values, rows, cols);
  else if (form == "i6")
    packed = pack_i6(values, rows, cols);
  else
    fail("no form " + form);
  if (!packed) fail("the " + form + " packer refuses " + std::to_string(rows) + " x " + std::to_string(cols));
  return ok(upload_host_tensor(std::move(*packed)), "upload_host_tensor");
}

HyperConnection make_mixer(const json& m) {
  const uint64_t B = m.at("bottleneck"), wide = kStreams * uint64_t(m.at("hidden"));
  const std::string form = m.at("form");
  const std::vector<uint16_t> down = read_bf16(m.at("down")), up = read_bf16(m.at("up"));
  HyperConnection hc;
  hc.norm = upload(read_bf16(m.at("norm")));
  if (!m.at("inject").is_null()) {
    hc.inject = upload(read_bf16(m.at("inject")));
    hc.inject_present = 1;
  }
  if (form == "int8") {
    HcInt8 q;
    q.bottleneck = B;
    q.padded_bottleneck = (B + 127) / 128 * 128;
    const Int8Rows d = quantize_rows_int8(down, B, wide, wide), u = quantize_rows_int8(up, wide, B, B);
    q.down_codes = upload(d.codes);
    q.down_scales = upload(d.scales);
    q.up_codes = upload(u.codes);
    q.up_scales = upload(u.scales);
    hc.mix = std::move(q);
  } else {
    hc.mix = HcMatrices{make_matrix(down, B, wide, form), make_matrix(up, wide, B, form)};
  }
  return hc;
}

// cuBLAS's products, counted, and its two calls answering a chosen status when asked.
int gemm_calls = 0, gemm_status = 0, stream_status = 0;
CublasHandle::GemmExFn cublas_gemm = nullptr;
CublasHandle::SetStreamFn cublas_set_stream = nullptr;
int counted_gemm(void* h, int ta, int tb, int m, int n, int k, const void* alpha, const void* a, int at, int lda,
                 const void* b, int bt, int ldb, const void* beta, void* c, int ct, int ldc, int compute, int algo) {
  ++gemm_calls;
  if (gemm_status != 0) return gemm_status;
  return cublas_gemm(h, ta, tb, m, n, k, alpha, a, at, lda, b, bt, ldb, beta, c, ct, ldc, compute, algo);
}
int chosen_set_stream(void* h, void* stream) {
  return stream_status != 0 ? stream_status : cublas_set_stream(h, stream);
}

// The library's calls recorded since the last look.
struct LibraryRecord {
  std::string path;
  size_t seen = 0;
  std::vector<std::string> take() {
    std::ifstream in(path);
    in.seekg(std::streamoff(seen));
    std::vector<std::string> names;
    for (std::string line; std::getline(in, line);) {
      seen += line.size() + 1;
      names.push_back(line.substr(0, line.find(' ')));
    }
    return names;
  }
};

struct Job {
  json spec;
  LibraryRecord record;
  std::map<std::string, DeviceTensor> matrices;
  std::map<std::string, std::vector<uint16_t>> matrix_values;
  std::map<std::string, HyperConnection> mixers;
};

json road(LibraryRecord& record) {
  json kernels = json::object();
  for (const CensusEntry& e : take_kernel_census()) kernels[e.name] = e.launches;
  return {{"kernels", kernels}, {"library", record.take()}, {"cublas", gemm_calls}};
}

json run_product(Qwen4xEngine& e, Job& job, const json& c, std::optional<CublasHandle>& spare) {
  const std::string name = c.at("matrix");
  const DeviceTensor& m = job.matrices.at(name);
  const uint64_t n = c.at("n");
  const bool with_cublas = c.value("cublas", false);
  if (with_cublas != e.cublas.has_value()) std::swap(e.cublas, spare);
  if (with_cublas && !e.cublas) fail("no cuBLAS to give the engine");
  e.own_products = c.value("own", false);
  e.skinny_products = c.value("skinny", true);
  if (c.contains("way"))
    setenv("PELK_GPU_WAY", std::to_string(int(c.at("way"))).c_str(), 1);
  else
    unsetenv("PELK_GPU_WAY");
  DeviceBuffer x = upload(read_bf16(c.at("x")));
  DeviceBuffer y = ok(alloc_device_zeroed(std::max<uint64_t>(n * m.rows * 2, 2)), "alloc");
  gemm_calls = 0;
  gemm_status = c.value("gemm_status", 0);
  stream_status = c.value("stream_status", 0);
  reset_kernel_census();
  Status st = qx_product_any(e, m, x.ptr, n, y.ptr);
  if (!st) st = sync_stream(e.device);
  json out = road(job.record);
  out["error"] = st ? json(*st) : json(nullptr);
  if (!st) download_to(c.at("out"), y.ptr, n * m.rows * 2);
  if (c.contains("decoded")) {
    auto d = m.variant == TensorVariant::plain ? std::optional(job.matrix_values.at(name)) : test::decode(m);
    if (!d) fail("the matrix does not decode");
    write_file(c.at("decoded"), d->data(), d->size() * 2);
  }
  return out;
}

json run_mixer(Qwen4xEngine& e, Job& job, const json& c) {
  const std::string name = c.at("mixer");
  const HyperConnection& mixer = job.mixers.at(name);
  const uint64_t n = c.at("n"), H = job.spec.at("mixers").at(name).at("hidden");
  e.weights.config.hidden_size = H;
  DeviceBuffer hidden = upload(read_bf16(c.at("hidden")));
  DeviceBuffer output = ok(alloc_device_zeroed(std::max<uint64_t>(n * H * 2, 2)), "alloc");
  DeviceBuffer scratch = ok(alloc_device_zeroed(std::max<uint64_t>(n * kStreams * 4, 4)), "alloc");
  DeviceBuffer extra, pending_output, pending_weights;
  if (c.contains("extra")) extra = upload(read_bf16(c.at("extra")));
  const CUdeviceptr extra_rows = c.contains("extra") ? extra.ptr : 0;
  std::optional<QxPendingFold> pending;
  if (c.contains("pending")) {
    pending_output = upload(read_bf16(c.at("pending").at("output")));
    const std::vector<uint16_t> w = read_bf16(c.at("pending").at("weights"));
    if (c.value("same_scratch", false)) {
      (*driver())->cuMemcpyHtoD_v2(scratch.ptr, w.data(), w.size() * 2);
      pending = QxPendingFold{pending_output.ptr, scratch.ptr};
    } else {
      pending_weights = upload(w);
      pending = QxPendingFold{pending_output.ptr, pending_weights.ptr};
    }
  }
  gemm_calls = 0;
  reset_kernel_census();
  Status st = qx_gated_residual(e, mixer, hidden.ptr, n, output.ptr, extra_rows, scratch.ptr, pending);
  if (Status s = sync_stream(e.device); !st) st = s;
  json out = road(job.record);
  out["error"] = st ? json(*st) : json(nullptr);
  const std::string prefix = c.at("out");
  download_to(prefix + ".mixed", output.ptr, n * H * 2);
  download_to(prefix + ".hidden", hidden.ptr, n * kStreams * H * 2);
  download_to(prefix + ".inject", scratch.ptr, n * kStreams * 2);
  return out;
}

int run(const std::string& path) {
  Job job;
  std::ifstream in(path);
  if (!in) fail("cannot read " + path);
  job.spec = json::parse(in);
  job.record.path = job.spec.at("record").get<std::string>();
  // The library reads its record's name at its first call.
  setenv("PELK_GPU_RECORD", job.record.path.c_str(), 1);

  Qwen4xEngine e;
  e.device = ok(open_device(0), "open_device");
  e.device_stream = Stream(e.device.stream);
  if (!e.device.module) fail("no kernel image");
  e.lib = ok(load_gpu_library(), "load_gpu_library");
  e.gpu = ok(query_gpu(e.lib), "query_gpu");
  e.generic = ok(load_generic_kernels(e.device), "load_generic_kernels");
  e.sets = ok(load_qwen4x_kernel_sets(e.device), "load_qwen4x_kernel_sets");
  e.skinny = ok(load_skinny_kernels(e.device.module), "load_skinny_kernels");
  const json& matrices = job.spec.at("matrices");
  const json& mixers = job.spec.at("mixers");
  uint64_t H = 8;  // the widest mixer's, for the buffers
  for (const auto& [name, m] : mixers.items()) H = std::max<uint64_t>(H, m.at("hidden"));
  e.weights.config.hidden_size = H;
  e.weights.config.hc_count = kStreams;
  e.eps = job.spec.value("eps", 1e-6f);
  std::optional<CublasHandle> spare;
  if (job.spec.value("cublas", false)) {
    spare = load_cublas();
    if (!spare) fail("no cuBLAS");
    cublas_gemm = spare->gemm_ex;
    spare->gemm_ex = &counted_gemm;
    cublas_set_stream = spare->set_stream;
    spare->set_stream = &chosen_set_stream;
  }

  uint64_t rows = 1, padded = 128, largest = 16;
  for (const auto& [name, m] : matrices.items()) {
    std::vector<uint16_t> values = read_bf16(m.at("file"));
    job.matrices.emplace(name, make_matrix(values, m.at("rows"), m.at("cols"), m.at("form")));
    largest = std::max<uint64_t>(largest, values.size() * 2);
    job.matrix_values.emplace(name, std::move(values));
  }
  for (const auto& [name, m] : mixers.items()) {
    job.mixers.emplace(name, make_mixer(m));
    padded = std::max<uint64_t>(padded, (uint64_t(m.at("bottleneck")) + 127) / 128 * 128);
  }
  for (const json& c : job.spec.at("cases")) rows = std::max<uint64_t>(rows, c.at("n"));
  e.step_rows = rows;
  e.pass.rows = rows;
  ok(alloc_device_list({{&e.pass[kQxStreamsA], kStreams * H * 2 * rows, false},
                        {&e.pass[kQxStreamsB], kStreams * H * 2 * rows, false},
                        {&e.pass[kQxLowRank], padded * 2 * rows, false},
                        {&e.pass[kQxProductWorkspace], 1 << 20, true},
                        {&e.dequant_scratch, std::max(largest, 2 * H * kStreams * padded), false}}),
     "the pass buffers");

  job.record.take();  // the set-up's calls
  json results = json::array();
  for (const json& c : job.spec.at("cases"))
    results.push_back(c.at("op") == "product" ? run_product(e, job, c, spare) : run_mixer(e, job, c));
  std::printf("%s\n", json{{"cases", results}}.dump().c_str());
  return 0;
}

}  // namespace
}  // namespace pelk

int main(int argc, char** argv) {
  if (argc != 2) return std::fprintf(stderr, "usage: qwen4x_products_tool JOB.json\n"), 2;
  return pelk::run(argv[1]);
}
