// Runs the Qwen 3.5 engine's steps on a model directory and prints one JSON object: the logits of
// the prompt's last row, its 64 best candidates from the GPU, the greedy tokens, the logits of
// every decode step and, when asked, the phase marks of the prompt's steps. The end-to-end tests
// compare it with transformers on the CPU.
//
//   qwen35_tool DIR [--chunk C] [--ctx N] [--layout NAME] [--tokens N] [--graphs] [--token-by-token]
//               [--phases] [--leaks [--fail CALL N | --fail-each CALL]] [--serve REQUESTS] ID...
//
// With --serve it serves each request of the JSON array REQUESTS in turn on one engine, as the
// engine loop does, and prints the engine's capacity and chunk and each reply ({"tokens", "reason"}
// or {"error"}). A request is an object of "prompt" (ids; the command's IDs when absent),
// "temperature", "top_k", "top_p", "min_p", "seed", "min_tokens", "max_tokens", "stop" (ids),
// "ignore_eos" and "sink_takes" (the sink says stop at that token).
//
// With --leaks it only builds the engine and drops it (the N-th CALL of the driver made by the
// build failing), and prints the calls of CALL the build made, the simulated driver's live objects
// before, and the build's error (or null) with the live objects after. With --fail-each CALL it
// then builds once more for each of those calls, that call failing.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "models/qwen35/engine.h"
#include "models/qwen35/forward.h"
#include "packer/bf16.h"
#include "packer/json.h"
#include "tests/engine/models/build_leaks.h"

namespace pelk {
namespace {

struct Args {
  std::string dir;
  uint64_t chunk = 16, ctx = 256, tokens = 4;
  uint8_t layout = kNoLayout;
  std::string fail_call = "cuMemAlloc";
  uint64_t fail_at = 0;
  bool graphs = false, chunked = true, phases = false, leaks = false, fail_each = false;
  std::string serve;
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
    else if (s == "--serve") a.serve = next();
    else if (s == "--fail-each") {
      a.fail_call = next();
      a.fail_each = true;
    } else if (s == "--fail") {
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
  const auto make = [&] { return make_qwen35_engine(a.dir, options_of(a)); };
  if (!test::print_build_leaks_of(make, a.fail_call, a.fail_at, a.fail_each))
    return fail("the simulated driver is not loaded");
  return 0;
}

std::vector<uint32_t> ids_of(const JsonValue* v, const std::vector<uint32_t>& otherwise) {
  if (v == nullptr) return otherwise;
  std::vector<uint32_t> out;
  for (uint64_t id : json_as_u64_list(*v).value_or(std::vector<uint64_t>{})) out.push_back(uint32_t(id));
  return out;
}

int serve(Qwen35Engine& e, const Args& a) {
  const JsonParse requests = parse_json(a.serve);
  if (!requests.ok() || !requests.value.is_array()) return fail("--serve takes a JSON array");
  std::printf("{\"capacity\":%llu,\"chunk\":%llu,\"replies\":[", (unsigned long long)e.context_limit(),
              (unsigned long long)e.chunk());
  bool first = true;
  for (const JsonValue& r : requests.value.items) {
    auto number = [&](const char* key, double otherwise) {
      const JsonValue* v = json_get(r, key);
      return v == nullptr ? otherwise : json_as_f64(*v).value_or(otherwise);
    };
    SamplingParams params;
    params.sampling.temperature = float(number("temperature", 0));
    params.sampling.top_k = uint64_t(number("top_k", 0));
    params.sampling.top_p = float(number("top_p", 1));
    params.sampling.min_p = float(number("min_p", 0));
    params.sampling.seed = uint64_t(number("seed", 0));
    params.sampling.min_tokens = uint64_t(number("min_tokens", 0));
    params.max_tokens = uint64_t(number("max_tokens", 4));
    params.stop_token_ids = ids_of(json_get(r, "stop"), {});
    const JsonValue* ignore = json_get(r, "ignore_eos");
    params.ignore_eos = ignore != nullptr && ignore->is_bool() && ignore->boolean;
    const uint64_t sink_takes = uint64_t(number("sink_takes", 1e9));
    uint64_t taken = 0;
    auto g = e.serve_requests(ids_of(json_get(r, "prompt"), a.prompt), params,
                              [&](uint32_t) { return ++taken < sink_takes; });
    std::printf("%s", first ? "" : ",");
    first = false;
    if (!g) {
      std::string text;
      write_json_string(g.error(), text);
      std::printf("{\"error\":%s}", text.c_str());
      continue;
    }
    std::printf("{\"tokens\":[");
    for (size_t i = 0; i < g->tokens.size(); ++i) std::printf("%s%u", i ? "," : "", g->tokens[i]);
    std::printf("],\"reason\":%u}", unsigned(g->reason));
  }
  std::printf("]}\n");
  return 0;
}

int run(const Args& a) {
  if (a.leaks) return check_leaks(a);
  auto engine = make_qwen35_engine(a.dir, options_of(a));
  if (!engine) return fail(engine.error());
  Qwen35Engine& e = *engine;
  if (!a.serve.empty()) return serve(e, a);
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
  std::printf(",\"ignored_tensors\":%llu", (unsigned long long)e.weights.ignored_tensors);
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
    std::fprintf(stderr, "usage: qwen35_tool DIR [--chunk C] [--ctx N] [--layout NAME] [--tokens N] [--graphs] "
                         "[--leaks [--fail CALL N | --fail-each CALL]] [--serve REQUESTS] ID...\n");
    return 2;
  }
  return pelk::run(a);
}
