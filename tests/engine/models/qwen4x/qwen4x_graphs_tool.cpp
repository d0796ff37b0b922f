// Builds the qwen4x engine on the simulated device (with draft buffers, and the expert store's
// threads on so that its experts can run inside captured steps) and runs its decode steps on both
// roads, in one process: a prompt then `steps` decode steps taken layer by layer, and the same
// taken in parts from captured graphs, with what the simulated driver recorded and launched at
// each step; verification steps of 1 and 8 rows; a step while the kernel census measures; the
// refusals; and a recording whose instantiation fails, followed by a fresh request. Prints one
// JSON object the end-to-end test reads.
//
//   qwen4x_graphs_tool run DIR PACK --prompt 5,6,7 [--steps N] [--context P] [--chunk C]
#include <cstdio>
#include <cstring>
#include <dlfcn.h>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "models/qwen4x/engine.h"
#include "models/qwen4x/graph_steps.h"
#include "models/qwen4x/requests.h"
#include "tests/engine/models/qwen4x/tool_common.h"

namespace pelk {
namespace {

using nlohmann::json;

struct Args {
  std::string dir, pack;
  std::vector<uint32_t> prompt;
  uint64_t steps = 8, context = 256, chunk = 16;
};

void* simulated(const char* name) {
  void* driver = dlopen("libcuda.so.1", RTLD_NOW | RTLD_NOLOAD);
  return driver == nullptr ? nullptr : dlsym(driver, name);
}

uint64_t count(const char* what) {
  auto f = reinterpret_cast<unsigned long long (*)(const char*)>(simulated("simgpu_count"));
  return f == nullptr ? 0 : f(what);
}

void fail_call(const char* call, uint64_t nth) {
  auto f = reinterpret_cast<void (*)(const char*, unsigned long long, int)>(simulated("simgpu_fail"));
  if (f != nullptr) f(call, nth, 0);
}


// The entries of the graph cache that hold a graph.
json present_entries(Qwen4xEngine& e) {
  auto cache = e.graph_cache.take();
  json out = json::array();
  for (size_t i = 0; i < cache->size(); ++i)
    if ((*cache)[i].present) out.push_back(i);
  return out;
}

void clear_cache(Qwen4xEngine& e) { e.graph_cache.take()->clear(); }

// The driver's live graphs, their instances, and device and page-locked allocations.
json live_graphs() {
  return json::array({count("graphs"), count("graph_execs"), count("device_allocations"), count("host_allocations")});
}

Status reset(Qwen4xEngine& e) {
  e.position = 0;
  e.ngram_history = {e.config().eos_token_id, e.config().eos_token_id};
  return reset_qx_buffers(e);
}

// A decode step with what the driver recorded and launched for it.
json decode_step(Qwen4xEngine& e, uint32_t token) {
  const uint64_t captures = count("cuStreamBeginCapture"), launches = count("cuGraphLaunch");
  auto made = qx_decode(e, token);
  json out{{"captures", count("cuStreamBeginCapture") - captures}, {"launches", count("cuGraphLaunch") - launches}};
  if (!made) {
    out["error"] = made.error();
    return out;
  }
  out["token"] = made->token;
  out["logit"] = made->logit;
  out["logits"] = test::logits_row(e.logits, 0, e.config().vocab_size);
  out["entries"] = present_entries(e);
  out["live"] = live_graphs();
  return out;
}

// The prompt, then `steps` decode steps each fed the token made before.
json decode_run(Qwen4xEngine& e, const Args& a, bool graphs) {
  e.graphs = graphs;
  json out{{"usable", qx_graphs_usable(e)}};
  if (Status st = reset(e)) return json{{"error", *st}};
  auto first = qx_prefill(e, a.prompt);
  if (!first) return json{{"error", first.error()}};
  out["first"] = first->token;
  json steps = json::array();
  uint32_t token = first->token;
  for (uint64_t i = 0; i < a.steps; ++i) {
    json step = decode_step(e, token);
    if (step.contains("error")) {
      steps.push_back(step);
      break;
    }
    token = step["token"].get<uint32_t>();
    steps.push_back(step);
  }
  out["steps"] = steps;
  return out;
}

// A verification step of ids.size() rows after the prompt: its argmax ids and last row's logits.
json verify_run(Qwen4xEngine& e, const Args& a, const std::vector<uint32_t>& ids) {
  if (Status st = reset(e)) return json{{"error", *st}};
  auto first = qx_prefill(e, a.prompt);
  if (!first) return json{{"error", first.error()}};
  std::vector<uint32_t> positions;
  for (uint64_t i = 0; i < ids.size(); ++i) positions.push_back(uint32_t(e.position + i));
  if (Status st = sync_stream(e.device)) return json{{"error", *st}};
  if (Status st = write_device_32(e.positions, positions)) return json{{"error", *st}};
  if (Status st = qx_embed_tokens(e, ids, true, e.ngram_rows.ptr)) return json{{"error", *st}};
  const uint64_t captures = count("cuStreamBeginCapture");
  json out;
  if (Status st = qx_graph_step(e, ids.size(), true)) return json{{"error", *st}};
  if (Status st = sync_stream(e.device)) return json{{"error", *st}};
  out["captures"] = count("cuStreamBeginCapture") - captures;
  std::vector<uint32_t> argmax(ids.size());
  if (Status st = read_device_32(e.draft->argmax_ids, argmax)) return json{{"error", *st}};
  out["argmax"] = argmax;
  out["last_logits"] = test::logits_row(e.draft->logits, ids.size() - 1, e.config().vocab_size);
  out["entries"] = present_entries(e);
  out["verifying_after"] = e.verifying;
  return out;
}

json census_run(Qwen4xEngine& e, const Args& a) {
  clear_cache(e);
  if (Status st = reset(e)) return json{{"error", *st}};
  auto first = qx_prefill(e, a.prompt);
  if (!first) return json{{"error", first.error()}};
  reset_kernel_census();
  json measured = decode_step(e, first->token);
  const std::vector<CensusEntry> census = take_kernel_census();
  uint64_t counted = 0;
  for (const CensusEntry& c : census) counted += c.launches;
  json after = decode_step(e, measured.value("token", 0u));
  return json{{"first", first->token}, {"measured", measured}, {"census_launches", counted}, {"after", after}};
}

json refusals(Qwen4xEngine& e) {
  json out = json::array();
  const std::vector<std::pair<uint64_t, bool>> cases{{2, false}, {9, false}, {9, true}, {0, true}, {0, false}};
  for (const auto& [rows, verify] : cases) {
    Status st = qx_graph_step(e, rows, verify);
    out.push_back(json{{"rows", rows}, {"verify", verify}, {"error", st ? json(*st) : json(nullptr)}});
  }
  std::optional<DraftBuffers> draft = std::move(e.draft);
  e.draft.reset();
  Status st = qx_graph_step(e, 1, true);
  e.draft = std::move(draft);
  out.push_back(json{{"rows", 1}, {"verify", true}, {"draft", false}, {"error", st ? json(*st) : json(nullptr)}});
  return out;
}

// The N-th instantiation failing within a decode step, then a fresh request on the same engine.
json failed_recording(Qwen4xEngine& e, const Args& a, uint64_t nth) {
  clear_cache(e);
  json out{{"live_before", live_graphs()}};
  if (Status st = reset(e)) return json{{"error", *st}};
  auto first = qx_prefill(e, a.prompt);
  if (!first) return json{{"error", first.error()}};
  fail_call("cuGraphInstantiate", nth);
  json failed = decode_step(e, first->token);
  fail_call("cuGraphInstantiate", 0);
  out["failed"] = failed.contains("error") ? failed["error"] : json(nullptr);
  out["entries"] = present_entries(e);
  out["live"] = live_graphs();
  if (Status st = reset(e)) return json{{"error", *st}};
  auto again = qx_prefill(e, a.prompt);
  if (!again) return json{{"error", again.error()}};
  out["next"] = decode_step(e, again->token);
  return out;
}

int run(const Args& a) {
  auto fail = [&](const std::string& text) {
    std::printf("%s\n", json{{"error", text}}.dump().c_str());
    return 0;
  };
  OptsQx options;
  options.chunk = a.chunk;
  options.context = a.context;
  options.layout = 0;
  options.mtp = true;
  options.spec = true;
  // A layer is graph-ready only with the store's threads switch on, which the runner will set.
  auto built = test::build_qx_engine(a.dir, a.pack, options, 0,
                                     [](QxRunnerContext& r) { r.store->write()->threads_switch = 1; });
  if (!built) return fail(built.error());
  Qwen4xEngine& e = *(*built)->engine;
  json out{{"layers", e.weights.layers.size()}};
  out["plain"] = decode_run(e, a, false);
  out["graphs"] = decode_run(e, a, true);
  // The verified rows: the prompt's next token and the tokens the plain road made after it.
  const json& plain = out["plain"];
  if (plain.contains("steps") && plain["steps"].size() >= 7) {
    std::vector<uint32_t> ids{plain["first"].get<uint32_t>()};
    out["verify_1"] = verify_run(e, a, ids);
    for (uint64_t i = 0; i < 7; ++i) ids.push_back(plain["steps"][i]["token"].get<uint32_t>());
    out["verify_8"] = verify_run(e, a, ids);
  }
  out["census"] = census_run(e, a);
  out["refusals"] = refusals(e);
  out["failed_recording"] = failed_recording(e, a, 2);
  (*built)->runner.store->write()->threads_switch = 0;
  out["usable_without_threads"] = qx_graphs_usable(e);
  e.graphs = false;
  out["usable_without_segments"] = qx_graphs_usable(e);
  std::printf("%s\n", out.dump().c_str());
  return 0;
}

}  // namespace
}  // namespace pelk

int main(int argc, char** argv) {
  using namespace pelk;
  std::vector<std::string> words(argv + 1, argv + argc);
  if (words.size() < 3 || words[0] != "run") {
    std::fprintf(stderr, "usage: qwen4x_graphs_tool run DIR PACK --prompt IDS [options]\n");
    return 2;
  }
  Args a;
  a.dir = words[1];
  a.pack = words[2];
  for (size_t at = 3; at < words.size(); ++at) {
    const std::string& s = words[at];
    auto next = [&]() -> std::string { return at + 1 < words.size() ? words[++at] : std::string(); };
    if (s == "--prompt") {
      const std::string list = next();
      for (size_t from = 0; from < list.size();) {
        size_t comma = list.find(',', from);
        if (comma == std::string::npos) comma = list.size();
        a.prompt.push_back(uint32_t(std::stoul(list.substr(from, comma - from))));
        from = comma + 1;
      }
    } else if (s == "--steps") {
      a.steps = std::stoull(next());
    } else if (s == "--context") {
      a.context = std::stoull(next());
    } else if (s == "--chunk") {
      a.chunk = std::stoull(next());
    } else {
      return std::fprintf(stderr, "qwen4x_graphs_tool: unknown option %s\n", s.c_str()), 2;
    }
  }
  return pelk::run(a);
}
