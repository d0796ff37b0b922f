// Runs the Qwen 3.5 engine's steps on a model directory and prints one JSON object: the logits of
// the prompt's last row, its 64 best candidates from the GPU, the greedy tokens, the logits of
// every decode step and, when asked, the phase marks of the prompt's steps. The end-to-end tests
// compare it with transformers on the CPU.
//
//   qwen35_tool DIR [--chunk C] [--ctx N] [--layout NAME] [--tokens N] [--graphs] [--token-by-token]
//               [--phases] [--leaks [--fail CALL N]] ID...
//
// With --leaks it only builds the engine and drops it (the N-th CALL of the driver made by the
// build failing), and prints the build's error (or null), the calls of CALL it made and the
// simulated driver's live device and host allocations before and after.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dlfcn.h>
#include <string>
#include <vector>

#include "models/qwen35/engine.h"
#include "models/qwen35/forward.h"
#include "packer/bf16.h"
#include "packer/json.h"

namespace pelk {
namespace {

struct Args {
  std::string dir;
  uint64_t chunk = 16, ctx = 256, tokens = 4;
  uint8_t layout = kNoLayout;
  std::string fail_call = "cuMemAlloc";
  uint64_t fail_at = 0;
  bool graphs = false, chunked = true, phases = false, leaks = false;
  std::vector<uint32_t> prompt;
};

bool parse(int argc, char** argv, Args& a) {
  if (argc < 3) return false;
  a.dir = argv[1];
  for (int i = 2; i < argc; ++i) {
    const std::string s = argv[i];
    auto next = [&]() -> std::string { return i + 1 < argc ? argv[++i] : ""; };
    if (s == "--chunk") a.chunk = std::strtoull(next().c_str(), nullptr, 10);
    else if (s == "--ctx") a.ctx = std::strtoull(next().c_str(), nullptr, 10);
    else if (s == "--tokens") a.tokens = std::strtoull(next().c_str(), nullptr, 10);
    else if (s == "--layout") {
      auto l = parse_layout(next());
      if (!l) return false;
      a.layout = uint8_t(*l);
    } else if (s == "--graphs") a.graphs = true;
    else if (s == "--token-by-token") a.chunked = false;
    else if (s == "--phases") a.phases = true;
    else if (s == "--leaks") a.leaks = true;
    else if (s == "--fail") {
      a.fail_call = next();
      a.fail_at = std::strtoull(next().c_str(), nullptr, 10);
    }
    else a.prompt.push_back(uint32_t(std::strtoul(s.c_str(), nullptr, 10)));
  }
  return !a.prompt.empty();
}

int fail(const std::string& text) {
  std::fprintf(stderr, "qwen35_tool: %s\n", text.c_str());
  return 1;
}

void print_floats(const std::vector<float>& v) {
  std::printf("[");
  for (size_t i = 0; i < v.size(); ++i) std::printf("%s%.9g", i ? "," : "", double(v[i]));
  std::printf("]");
}

Result<std::vector<float>, std::string> read_logits(Qwen35Engine& e) {
  std::vector<uint16_t> raw(e.weights.config.vocab_size);
  if (Status st = copy_to_host_async(raw.data(), e.buffers.logits.ptr, raw.size() * 2, e.device.stream))
    return err(std::move(*st));
  if (Status st = sync_stream(e.device)) return err(std::move(*st));
  std::vector<float> out;
  for (uint16_t v : raw) out.push_back(bf16_to_f32(v));
  return out;
}

// The simulated driver's counts ("device_allocations", or the calls made of an entry point).
void* simulated_entry(const char* name) {
  void* driver = dlopen("libcuda.so.1", RTLD_NOW | RTLD_NOLOAD);
  return driver == nullptr ? nullptr : dlsym(driver, name);
}

unsigned long long simulated_count(const char* what) {
  using Count = unsigned long long (*)(const char*);
  auto count = reinterpret_cast<Count>(simulated_entry("simgpu_count"));
  return count == nullptr ? 0 : count(what);
}

std::pair<unsigned long long, unsigned long long> live_allocations() {
  return {simulated_count("device_allocations"), simulated_count("host_allocations")};
}

Qwen35Options options_of(const Args& a) {
  Qwen35Options options;
  options.context = a.ctx;
  options.chunk = a.chunk;
  options.layout = a.layout;
  options.capture_graph = a.graphs;
  options.chunked_delta = a.chunked;
  return options;
}

int check_leaks(const Args& a) {
  // A first build opens the driver and the library, which stay loaded.
  { auto warm = make_qwen35_engine(a.dir, Qwen35Options{}); }
  const auto before = live_allocations();
  const unsigned long long calls = simulated_count(a.fail_call.c_str());
  if (a.fail_at > 0) {
    using Fail = void (*)(const char*, unsigned long long, int);
    auto inject = reinterpret_cast<Fail>(simulated_entry("simgpu_fail"));
    if (inject == nullptr) return fail("the simulated driver is not loaded");
    inject(a.fail_call.c_str(), a.fail_at, 0);  // counted from here, the call's own code
  }
  std::string error = "null";
  {
    auto engine = make_qwen35_engine(a.dir, options_of(a));
    if (!engine) {
      error.clear();
      write_json_string(engine.error(), error);
    }
  }
  const auto after = live_allocations();
  std::printf("{\"error\":%s,\"calls\":%llu,\"before\":[%llu,%llu],\"after\":[%llu,%llu]}\n", error.c_str(),
              simulated_count(a.fail_call.c_str()) - calls, before.first, before.second, after.first, after.second);
  return 0;
}

int run(const Args& a) {
  if (a.leaks) return check_leaks(a);
  auto engine = make_qwen35_engine(a.dir, options_of(a));
  if (!engine) return fail(engine.error());
  Qwen35Engine& e = *engine;
  if (a.phases) e.phases.emplace();
  using Clock = std::chrono::steady_clock;
  const auto prompt_start = Clock::now();

  for (uint64_t p = 0; p < a.prompt.size();) {
    const uint64_t n = std::min<uint64_t>(a.prompt.size() - p, e.chunk());
    if (Status st = qwen35_prompt_chunk(e, std::span(a.prompt).subspan(p, n), p, p + n == a.prompt.size()))
      return fail(*st);
    p += n;
  }
  auto step = qwen35_read_step(e);
  if (!step) return fail(step.error());
  const double prompt_seconds = std::chrono::duration<double>(Clock::now() - prompt_start).count();
  auto logits = read_logits(e);
  if (!logits) return fail(logits.error());
  const int32_t V = int32_t(e.weights.config.vocab_size);
  if (Status st = launch_pk_197(e.kernels, e.device.stream, e.buffers.logits.ptr, V, 1, e.sampler.ids.ptr,
                                e.sampler.values.ptr))
    return fail(*st);
  std::vector<uint32_t> ids(64);
  std::vector<float> values(64);
  if (Status st = copy_to_host_async(ids.data(), e.sampler.ids.ptr, 256, e.device.stream)) return fail(*st);
  if (Status st = copy_to_host_async(values.data(), e.sampler.values.ptr, 256, e.device.stream)) return fail(*st);
  if (Status st = sync_stream(e.device)) return fail(*st);

  std::printf("{\"prompt_logits\":");
  print_floats(*logits);
  std::printf(",\"candidates\":[");
  for (size_t i = 0; i < ids.size(); ++i) std::printf("%s[%u,%.9g]", i ? "," : "", ids[i], double(values[i]));
  std::printf("],\"argmax_logit\":%.9g", double(step->second));
  if (e.phases) {
    std::printf(",\"phases\":[");
    for (size_t i = 0; i < e.phases->size(); ++i) std::printf("%s\"%s\"", i ? "," : "", (*e.phases)[i].first.c_str());
    std::printf("]");
    e.phases.reset();
  }
  std::printf(",\"tokens\":[%u", step->first);
  std::vector<std::vector<float>> steps;
  uint32_t token = step->first;
  double decode_seconds = 0;
  for (uint64_t i = 1; i < a.tokens; ++i) {
    const uint32_t position = uint32_t(a.prompt.size() + i - 1);
    const auto decode_start = Clock::now();
    if (Status st = write_device_32(e.buffers.decode_position, std::span(&position, 1))) return fail(*st);
    if (Status st = qwen35_embed(e, std::span(&token, 1))) return fail(*st);
    Status st = e.decode_graph ? launch_graph(*e.decode_graph, e.device.stream)
                               : qwen35_forward(e, 1, e.buffers.decode_position.ptr, true);
    if (st) return fail(*st);
    auto next = qwen35_read_step(e);
    if (!next) return fail(next.error());
    decode_seconds += std::chrono::duration<double>(Clock::now() - decode_start).count();
    auto l = read_logits(e);
    if (!l) return fail(l.error());
    steps.push_back(std::move(*l));
    token = next->first;
    std::printf(",%u", token);
  }
  std::printf("],\"prompt_seconds\":%.6f,\"decode_seconds\":%.6f", prompt_seconds, decode_seconds);
  std::printf(",\"cache_bytes_per_token\":%llu,\"state_bytes\":%llu",
              (unsigned long long)(e.key_cache.bytes + e.value_cache.bytes) / e.capacity,
              (unsigned long long)(e.delta_states.bytes + e.conv_states.bytes));
  std::printf(",\"step_logits\":[");
  for (size_t i = 0; i < steps.size(); ++i) {
    if (i) std::printf(",");
    print_floats(steps[i]);
  }
  std::printf("]}\n");
  return 0;
}

}  // namespace
}  // namespace pelk

int main(int argc, char** argv) {
  pelk::Args a;
  if (!pelk::parse(argc, argv, a)) {
    std::fprintf(stderr, "usage: qwen35_tool DIR [--chunk C] [--ctx N] [--layout NAME] [--tokens N] [--graphs] ID...\n");
    return 2;
  }
  return pelk::run(a);
}
