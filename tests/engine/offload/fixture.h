// The experts tests' shared pieces: the opened device with the GPU library, host bf16 helpers,
// stacks made from chosen codes and scales through the packer's layout writers, and the engine
// record with a latent product of its own.
#pragma once

#include <gtest/gtest.h>

#include <cmath>
#include <random>
#include <vector>

#include "../weights/sim.h"
#include "gpu/ffi_gpulib.h"
#include "models/dense/products.h"
#include "offload/moe.h"
#include "offload/moe_rows.h"
#include "offload/moe_scratch.h"
#include "packer/bf16.h"
#include "packer/pack.h"
#include "weights/upload.h"

namespace pelk::test {

struct Gpu {
  Device device;
  GpuLibrary library;
};

// One device and library for the whole test program.
inline Gpu& gpu() {
  static Gpu* g = [] {
    auto d = open_device(0);
    if (!d) throw std::runtime_error(d.error());
#ifdef PELK_GPULIB_PATH
    auto lib = bind_gpu_library(PELK_GPULIB_PATH);
#else
    auto lib = load_gpu_library();
#endif
    if (!lib) throw std::runtime_error(lib.error());
    return new Gpu{std::move(*d), std::move(*lib)};
  }();
  return *g;
}

// Opens the device before any test runs: allocations need its context.
struct GpuEnvironment : ::testing::Environment {
  void SetUp() override { gpu(); }
};
inline const bool kGpuEnvironment = (::testing::AddGlobalTestEnvironment(new GpuEnvironment), true);

inline DeviceBuffer upload(const void* host, uint64_t bytes) {
  auto b = upload_device(host, bytes);
  if (!b) throw std::runtime_error(b.error());
  return std::move(*b);
}
template <class T>
DeviceBuffer upload(const std::vector<T>& v) {
  return upload(v.data(), v.size() * sizeof(T));
}
template <class T>
std::vector<T> download(CUdeviceptr p, size_t n) {
  std::vector<T> out(n);
  if (auto e = sync_stream(gpu().device)) throw std::runtime_error(*e);
  if (auto e = copy_to_host_async(out.data(), p, n * sizeof(T), gpu().device.stream)) throw std::runtime_error(*e);
  if (auto e = sync_stream(gpu().device)) throw std::runtime_error(*e);
  return out;
}

// Each maker run with the nth device allocation failing, for each nth: every one fails with the
// driver's out-of-memory text and leaves no allocation behind.
template <class... Makers>
void expect_allocations_fail_cleanly(std::initializer_list<unsigned long long> nths, Makers... makers) {
  Sim sim;
  for (unsigned long long nth : nths) {
    const auto before = sim.live();
    auto run = [&](auto make) {
      sim.fail("cuMemAlloc", nth, 0);
      auto made = make();
      sim.fail("cuMemAlloc", 0, 0);
      ASSERT_FALSE(made) << nth;
      EXPECT_EQ(made.error(), "cuMemAlloc: out of memory (2)");
    };
    (run(makers), ...);
    EXPECT_EQ(sim.live(), before) << nth;
  }
}

inline std::vector<uint16_t> random_bf16(size_t n, float scale, std::mt19937& rng) {
  std::normal_distribution<float> dist(0.0f, scale);
  std::vector<uint16_t> out(n);
  for (auto& v : out) v = f32_to_bf16_rne(dist(rng));
  return out;
}

// A block-layout matrix from codes and scales: the pack and the weights it decodes to.
struct ChosenBlocks {
  PackedMatrix pack;
  std::vector<float> weights;  // rows x columns
};
inline ChosenBlocks chosen_blocks(uint32_t tag, uint64_t rows, uint64_t columns, std::mt19937& rng, float scale = 0.02f) {
  const int bits = 10 - int(tag), offset = 1 << (bits - 1);
  std::uniform_int_distribution<int> code(0, (1 << bits) - 1);
  std::uniform_real_distribution<float> s(0.5f * scale, scale);
  std::vector<uint8_t> codes(rows * columns);
  std::vector<uint16_t> scales(rows * columns / 32);
  for (auto& c : codes) c = uint8_t(code(rng));
  for (auto& v : scales) v = f32_to_bf16_rne(s(rng));
  ChosenBlocks out;
  out.pack = tag == 4   ? layout_i6(codes, scales, rows, columns)
             : tag == 5 ? layout_i5(codes, scales, rows, columns)
                        : layout_i4(codes, scales, rows, columns, uint32_t(6) << 24, 0, 0);
  out.weights.resize(rows * columns);
  for (uint64_t i = 0; i < rows * columns; ++i)
    out.weights[i] = bf16_to_f32(dequantize(scales[i / 32], int(codes[i]) - offset));
  return out;
}

inline HostBlockStack host_block_stack(const PackedMatrix& pm, uint64_t experts, uint32_t tag) {
  return {pm.data, pm.second, experts, pm.rows / experts, pm.columns, tag, {pm.h0, pm.h1, pm.h2}};
}

// A row-layout stack of `experts` x [neurons, outputs] from random weights; the decoded weights.
struct ChosenRows {
  HostRowStack host;
  std::vector<float> weights;  // experts x neurons x outputs
};
inline ChosenRows chosen_rows(uint32_t tag, uint64_t experts, uint64_t neurons, uint64_t outputs, std::mt19937& rng) {
  std::vector<uint16_t> w = random_bf16(experts * neurons * outputs, 0.05f, rng);
  auto pm = pack_rows(14 - tag, w, experts * neurons, outputs);
  if (!pm) throw std::runtime_error("pack_rows refused the test matrix");
  std::vector<uint16_t> decoded(w.size());
  if (!decode_rows(pm->view(), decoded)) throw std::runtime_error("decode_rows refused the test pack");
  ChosenRows out{{pm->data, pm->second, experts, neurons, outputs, tag, {pm->h0, pm->h1, pm->h2}}, {}};
  for (uint16_t v : decoded) out.weights.push_back(bf16_to_f32(v));
  return out;
}

// The engine record of the tests: its product sends packed matrices to the library's linear
// product (way -1) and plain ones to the generic tile GEMM.
struct TestEngine {
  MoeEngine engine;
  DeviceBuffer latent_in, latent_out;
  std::optional<GenericKernels> kernels;

  TestEngine(uint64_t capacity, uint64_t latent_bytes) {
    Gpu& g = gpu();
    engine.device = &g.device;
    engine.library = &g.library;
    engine.token_capacity = capacity;
    latent_in = std::move(*alloc_device_zeroed(latent_bytes));
    latent_out = std::move(*alloc_device_zeroed(latent_bytes));
    engine.latent_in = latent_in.ptr;
    engine.latent_in_bytes = latent_bytes;
    engine.latent_out = latent_out.ptr;
    engine.latent_out_bytes = latent_bytes;
    engine.product = [this](const DeviceTensor& m, CUdeviceptr in, uint64_t rows, CUdeviceptr out) -> Status {
      Gpu& g = gpu();
      if (m.variant != TensorVariant::plain)
        return packed_linear(g.library, m, in, rows, out, ProductWorkspaces{}, g.device.stream);
      if (!kernels) {
        auto k = load_generic_kernels(g.device);
        if (!k) return k.error();
        kernels = std::move(*k);
      }
      return dispatch_gemm(*kernels, g.device.stream, in, m.data_ptr(), out, uint32_t(rows), uint32_t(m.rows),
                           uint32_t(m.cols));
    };
  }
};

}  // namespace pelk::test
