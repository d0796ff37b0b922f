// Starts the offload runner and prints one JSON object of what it made: the store's host
// settings, the expert side, the engine's options as it took them, each layer's places, the
// monitor's places text and the draft settings; or {"error": ...} for a refused start.
//
// With --set, a settings request is then run on the engine: its reply (or error) as "set".
//
//   offload_start_tool CKPT PACK [--meminfo-root DIR] [--set JSON] [--name[=value]]...
#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

#include "packer/json.h"
#include "runner/offload_runner.h"
#include "runner/qx_engine_face.h"
#include "runner/settings.h"
#include "server/monitor.h"

namespace pelk {
namespace {

std::string n(uint64_t v) { return std::to_string(v); }
std::string b(bool v) { return v ? "true" : "false"; }
std::string json_text(const std::string& text) {
  std::string out;
  write_json_string(text, out);
  return out;
}

// Whether the process has loaded the driver library: a start refused before the GPU is asked has not.
bool driver_mapped() {
  std::ifstream maps("/proc/self/maps");
  for (std::string line; std::getline(maps, line);)
    if (line.find("libcuda.so") != std::string::npos) return true;
  return false;
}

int run(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "offload_start_tool CKPT PACK [options]\n");
    return 2;
  }
  RunnerMachine machine;
  std::vector<Opt> options;
  std::optional<std::string> set_request;
  for (int i = 3; i < argc; ++i) {
    std::string a = argv[i];
    if (a == "--meminfo-root" && i + 1 < argc) {
      machine.root = argv[++i];
      continue;
    }
    if (a == "--set" && i + 1 < argc) {
      set_request = argv[++i];
      continue;
    }
    if (a.rfind("--", 0) != 0) continue;
    a = a.substr(2);
    const size_t eq = a.find('=');
    if (eq == std::string::npos)
      options.push_back(Opt{a, std::nullopt});
    else
      options.push_back(Opt{a.substr(0, eq), a.substr(eq + 1)});
  }
  auto runner = start_offload_runner(argv[1], argv[2], options, machine);
  if (!runner) {
    std::printf("{\"error\":%s,\"driver\":%s}\n", json_text(runner.error()).c_str(), b(driver_mapped()).c_str());
    return 0;
  }
  Qwen4xEngine& e = *runner->engine;
  std::string draft = "null";
  if (Status st = read_draft_options(e, options)) draft = json_text(*st);
  const HostSettings h = read_host_settings(*runner->store->read());
  std::string out = "{\"host\":{\"cpu_threads\":" + n(h.cpu_threads) + ",\"window\":" + n(h.window) +
                    ",\"promote\":" + n(h.promote) + ",\"skip_rank\":" + n(h.skip_rank) +
                    ",\"skip_rank_later\":" + n(h.skip_rank_later) + ",\"skip\":" + std::to_string(h.skip) +
                    ",\"mode\":" + n(h.mode) + ",\"pin\":" + b(h.pin) + ",\"async\":" + b(h.async_copies) + "}";
  {
    auto side = runner->side->take();
    std::lock_guard<std::mutex> lock(side->load.mutex);
    out += ",\"side\":{\"pin\":" + b(side->load.pin) + ",\"budget\":" + n(side->load.budget) +
           ",\"streaming\":" + b(side->streaming) + ",\"topk\":" + n(side->settings->experts_per_token_cap) +
           ",\"queued\":" + n(side->load.read_ahead.size()) + "}";
  }
  out += ",\"engine\":{\"positions\":" + n(e.positions_limit) + ",\"chunk\":" + n(e.chunk_rows) +
         ",\"whole\":" + n(e.whole_rows) + ",\"mtp\":" + b(e.weights.mtp.has_value()) +
         ",\"layout\":" + n(e.weights.main_layout) + ",\"places\":[";
  for (size_t i = 0; i < e.weights.layers.size(); ++i) {
    const auto& l = e.weights.layers[i];
    out += (i ? "," : "") + std::string(l && l->experts ? n(l->experts->places) : "null");
  }
  if (e.weights.mtp && e.weights.mtp->layer.experts) out += "," + n(e.weights.mtp->layer.experts->places);
  QxEngineFace face(e);
  out += "]},\"draft\":{\"error\":" + draft + ",\"segmented\":" + b(face.segmented_switch()) +
         ",\"vocab\":" + n(face.draft_vocab()) + ",\"min_p\":" + std::to_string(face.draft_min_p()) +
         ",\"skinny\":" + b(face.skinny_switch()) + "}";
  out += ",\"monitor\":" + json_text(with_monitor([](MonitorState& m) { return m.places; }));
  out += ",\"description\":" + json_text(face.description());
  if (set_request) {
    JsonParse request = parse_json(*set_request);
    auto reply = apply_qx_settings(face, *runner->store, *runner->side, request.value);
    out += ",\"set\":" + (reply ? *reply : "{\"error\":" + json_text(reply.error()) + "}");
    out += ",\"graphs\":" + n(e.graph_cache.take()->size()) + ",\"places_after\":[";
    for (size_t i = 0; i < e.weights.layers.size(); ++i) {
      const auto& l = e.weights.layers[i];
      out += (i ? "," : "") + std::string(l && l->experts ? b(l->experts->places_a.bytes + l->experts->places_b.bytes > 2) : "null");
    }
    if (e.weights.mtp && e.weights.mtp->layer.experts) out += "," + b(e.weights.mtp->layer.experts->places_a.bytes + e.weights.mtp->layer.experts->places_b.bytes > 2);
    out += "]";
  }
  out += "}";
  std::printf("%s\n", out.c_str());
  return 0;
}

}  // namespace
}  // namespace pelk

int main(int argc, char** argv) { return pelk::run(argc, argv); }
