// Runs one qwen4x experts layer on the simulated device, with what it needs made by hand: the
// device, the generic kernel set, the layer loaded from a model directory and its expert-offloaded
// pack, and an engine record holding the sub-batch rows and the store side's share (its scratch
// made for --capacity rows, by default the sub-batch's). Input rows are raw bf16 [rows x 2560] in a
// file; output rows are written the same way; one JSON object is printed (an error as
// {"error": text}).
//
//   qwen4x_experts_tool forward DIR PACK IN OUT --layer I --rows N --step S [--whole] [--places P]
//                       [--cap K] [--capacity C] [--mode M] [--skip-rank FIRST,LATER]
//       the layer's forward (M the store's planning mode, 1 the host's experts); the routing of a
//       single block (ids and weights) and the store's counts
//   qwen4x_experts_tool prompt DIR PACK IN OUT --layer I --rows N --parts A,B,... [--step S] [--places P]
//       the layer-by-layer road: route_rows over parts of A, B, ... rows, the pass, collect_rows over
//       all rows, the prefetch plan, then fetch_planned and settle_copies
//   qwen4x_experts_tool graph DIR PACK IN OUT --layer I --rows N [--places P]
//       the fused front, the host step and the per-pair products on the shared expert's rows
//   qwen4x_experts_tool places DIR PACK --layer I [--places P]
//       give back twice, take back twice, the bytes each time
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>

#include "models/qwen4x/experts.h"
#include "packer/json.h"
#include "tests/engine/models/qwen4x/tool_common.h"

namespace pelk {
namespace {

struct Args {
  std::string command, dir, pack, in, out;
  uint64_t layer = 0, rows = 0, step = 64, places = 0, cap = 0, capacity = 0;
  uint8_t mode = 0;  // the store's planning mode: 0 copies every missing expert
  std::vector<uint64_t> rank_drops;
  bool whole = false;
  std::vector<uint64_t> parts;
};

template <class T>
std::string numbers(const std::vector<T>& v) {
  std::string out = "[";
  for (size_t i = 0; i < v.size(); ++i) {
    std::ostringstream s;
    s.precision(9);
    s << v[i];
    out += (i ? "," : "") + s.str();
  }
  return out + "]";
}

int fail(const std::string& text) {
  std::printf("{\"error\":%s}\n", test::quoted(text).c_str());
  return 0;
}

// Everything the layer runs on, released in reverse.
struct Setup {
  Device device;
  QxLoadState load;
  OffloadPack pack;
  QxExpertsContext context;
  Qwen4xWeights weights;
  Qwen4xEngine engine;
  QxLayerExperts* layer = nullptr;
};

Status make_setup(const Args& a, Setup& s) {
  auto device = open_device(0);
  if (!device) return device.error();
  s.device = *device;
  auto config = read_config_qwen4x(a.dir);
  if (!config) return config.error();
  auto pack = read_offload_pack(a.pack, config->hidden_size, config->moe_intermediate_size);
  if (!pack) return pack.error();
  s.pack = std::move(*pack);
  auto settings = std::make_shared<Qwen4xSettings>();
  settings->experts_per_token_cap = a.cap;
  s.context = {&s.device, &s.load, new_expert_store(), settings, &s.pack, a.places};
  s.context.moe->whole_pass = a.whole ? 1 : 0;
  {
    auto store = s.context.store->write();
    store->planning_mode = a.mode;
    if (a.rank_drops.size() == 2) store->rank_drops = {a.rank_drops[0], a.rank_drops[1]};
  }
  Qwen4xLoad load{a.dir, 1, 0, kNoHiLayout, std::vector<uint64_t>{a.layer}, pack_experts_maker(s.context), false};
  auto weights = load_qwen4x_weights(load);
  if (!weights) return weights.error();
  s.weights = std::move(*weights);
  if (a.layer >= s.weights.layers.size() || !s.weights.layers[a.layer] || !s.weights.layers[a.layer]->experts)
    return std::string("no experts layer " + std::to_string(a.layer));
  s.layer = s.weights.layers[a.layer]->experts.get();

  Qwen4xEngine& e = s.engine;
  e.device = s.device;
  auto generic = load_generic_kernels(s.device);
  if (!generic) return generic.error();
  e.generic = std::move(*generic);
  e.chunk_rows = e.step_rows = a.step;
  e.share.module = s.device.module;
  e.share.sm_count = std::max(s.device.sm_count, 1);
  e.share.token_capacity = a.capacity ? a.capacity : a.step;
  e.share.stream = s.device.stream;
  e.share.device_ordinal = s.device.ordinal;
  return std::nullopt;
}

Result<DeviceBuffer, std::string> read_rows(const std::string& path, uint64_t rows) {
  std::ifstream f(path, std::ios::binary);
  std::vector<char> bytes((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
  if (bytes.size() != rows * kQxWidth * 2)
    return err(path + ": " + std::to_string(bytes.size()) + " bytes, where " + std::to_string(rows) +
               " rows are wanted");
  if (bytes.empty()) return alloc_device_zeroed(1);
  return upload_device(bytes.data(), bytes.size());
}

Status write_rows(const std::string& path, const Device& device, const DeviceBuffer& b, uint64_t rows) {
  std::vector<uint8_t> bytes(rows * kQxWidth * 2);
  if (!bytes.empty())
    if (Status s = copy_to_host_async(bytes.data(), b.ptr, bytes.size(), device.stream)) return s;
  if (Status s = sync_stream(device)) return s;
  std::ofstream(path, std::ios::binary)
      .write(reinterpret_cast<const char*>(bytes.data()), std::streamsize(bytes.size()));
  return std::nullopt;
}

std::string store_counts(QxLayerExperts& x) {
  auto stats = expert_cache_stats(*x.experts.store);
  if (!stats) return "null";
  return "{\"experts_copied\":" + std::to_string(stats->experts_copied) + ",\"host_pairs\":" +
         std::to_string(stats->host_pairs) + ",\"extra_groups\":" + std::to_string(stats->extra_groups) +
         ",\"fetched\":" + std::to_string(stats->fetched) + "}";
}

// The experts each place holds.
std::string places_held(QxLayerExperts& x) {
  auto store = x.experts.store->read();
  if (x.layer >= store->layers.size() || !store->layers[x.layer]) return "null";
  std::vector<int64_t> held;
  const std::vector<int32_t>& place_of = store->layers[x.layer]->places.expert_place;
  for (size_t e = 0; e < place_of.size(); ++e)
    if (place_of[e] >= 0) held.push_back(int64_t(e));
  return numbers(held);
}

int run_forward(const Args& a) {
  Setup s;
  if (Status e = make_setup(a, s)) return fail(*e);
  auto input = read_rows(a.in, a.rows);
  if (!input) return fail(input.error());
  auto output = alloc_device_zeroed(std::max<uint64_t>(a.rows * kQxWidth * 2, 1));
  if (!output) return fail(output.error());
  if (Status e = qx_experts_forward(*s.layer, s.engine, input->ptr, a.rows, output->ptr)) return fail(*e);
  if (Status e = sync_stream(s.device)) return fail(*e);
  if (Status e = write_rows(a.out, s.device, *output, a.rows)) return fail(*e);
  std::string routing = "null";
  const uint64_t k = a.cap ? std::min(a.cap, s.layer->top_k) : s.layer->top_k;
  if (a.rows > 0 && qx_forward_blocks(a.rows, a.step, a.whole).size() == 1) {
    const MoeScratch& moe = *s.engine.share.scratch;
    std::vector<int64_t> ids(a.rows * k);
    std::vector<float> weights(a.rows * k);
    if (Status e = copy_to_host_async(ids.data(), moe.ids.ptr, ids.size() * 8, s.device.stream)) return fail(*e);
    if (Status e = copy_to_host_async(weights.data(), moe.weights.ptr, weights.size() * 4, s.device.stream))
      return fail(*e);
    if (Status e = sync_stream(s.device)) return fail(*e);
    routing = "{\"ids\":" + numbers(ids) + ",\"weights\":" + numbers(weights) + "}";
  }
  std::printf("{\"rows\":%llu,\"k\":%llu,\"routing\":%s,\"store\":%s}\n", (unsigned long long)a.rows,
              (unsigned long long)k, routing.c_str(), store_counts(*s.layer).c_str());
  return 0;
}

int run_prompt(const Args& a) {
  Setup s;
  if (Status e = make_setup(a, s)) return fail(*e);
  LongPromptBuffers& lp = s.engine.long_prompt.emplace();
  lp.rows = a.rows;
  auto input = read_rows(a.in, a.rows);
  if (!input) return fail(input.error());
  auto output = alloc_device_zeroed(std::max<uint64_t>(a.rows * kQxWidth * 2, 1));
  if (!output) return fail(output.error());
  QxLayerExperts& x = *s.layer;
  uint64_t at = 0;
  for (uint64_t part : a.parts) {
    if (Status e = qx_experts_route_rows(x, s.engine, input->ptr + at * kQxWidth * 2, part, at)) return fail(*e);
    at += part;
  }
  if (Status e = qx_experts_pass(x, s.engine, at)) return fail(*e);
  if (Status e = qx_experts_collect_rows(x, s.engine, output->ptr, a.rows, 0)) return fail(*e);
  if (Status e = sync_stream(s.device)) return fail(*e);
  if (Status e = write_rows(a.out, s.device, *output, a.rows)) return fail(*e);
  const ExpertBuffers& b = *x.moe->buffers;
  std::vector<int64_t> ids(a.rows * x.top_k);
  std::vector<float> weights(a.rows * x.top_k);
  if (Status e = copy_to_host_async(ids.data(), b.entries.ptr, ids.size() * 8, s.device.stream)) return fail(*e);
  if (Status e = copy_to_host_async(weights.data(), b.routing.ptr, weights.size() * 4, s.device.stream))
    return fail(*e);
  if (Status e = sync_stream(s.device)) return fail(*e);
  const std::vector<uint16_t> pending = x.pending;
  const std::string before = places_held(x);
  if (Status e = qx_experts_fetch_planned(x, s.engine)) return fail(*e);
  const bool outstanding = x.moe->copies_outstanding;
  if (Status e = qx_experts_settle_copies(x, s.engine)) return fail(*e);
  std::printf("{\"routing\":{\"ids\":%s,\"weights\":%s},\"pending\":%s,\"left\":%zu,\"held_before\":%s,"
              "\"held_after\":%s,\"outstanding\":%s,\"settled\":%s,\"store\":%s}\n",
              numbers(ids).c_str(), numbers(weights).c_str(), numbers(pending).c_str(), x.pending.size(),
              before.c_str(), places_held(x).c_str(), outstanding ? "true" : "false",
              x.moe->copies_outstanding ? "false" : "true", store_counts(x).c_str());
  if (Status e = qx_experts_release_long_prompt(x, s.engine)) return fail(*e);
  return 0;
}

// The parts of a graph step outside a graph: the fused front, the host step, then the per-pair
// products added onto the shared expert's rows the host step left in the experts scratch.
int run_graph(const Args& a) {
  Setup s;
  if (Status e = make_setup(a, s)) return fail(*e);
  auto input = read_rows(a.in, a.rows);
  if (!input) return fail(input.error());
  auto output = alloc_device_zeroed(std::max<uint64_t>(a.rows * kQxWidth * 2, 1));
  if (!output) return fail(output.error());
  QxLayerExperts& x = *s.layer;
  Qwen4xEngine& e = s.engine;
  const bool ready = qx_experts_graph_ready(x, e);
  if (Status st = qx_experts_graph_prepare(x, e)) return fail(*st);
  if (Status st = qx_experts_graph_launch(x, e, input->ptr, a.rows)) return fail(*st);
  if (Status st = qx_experts_host_step(x, e, input->ptr, a.rows)) return fail(*st);
  const QxScratch& qx = *x.experts.scratch.scratch;
  if (Status st = copy_device_async(output->ptr, qx.second_bf16_rows.ptr, a.rows * kQxWidth * 2, s.device.stream))
    return fail(*st);
  if (Status st = qx_experts_pair_products(x, e, output->ptr, a.rows)) return fail(*st);
  if (Status st = write_rows(a.out, s.device, *output, a.rows)) return fail(*st);
  std::vector<int64_t> ids(a.rows * x.top_k);
  std::vector<float> weights(a.rows * x.top_k);
  if (Status st = copy_to_host_async(ids.data(), qx.pair_ids.ptr, ids.size() * 8, s.device.stream)) return fail(*st);
  if (Status st = copy_to_host_async(weights.data(), e.share.scratch->weights.ptr, weights.size() * 4, s.device.stream))
    return fail(*st);
  if (Status st = sync_stream(s.device)) return fail(*st);
  std::printf("{\"ready\":%s,\"routing\":{\"ids\":%s,\"weights\":%s},\"store\":%s}\n", ready ? "true" : "false",
              numbers(ids).c_str(), numbers(weights).c_str(), store_counts(x).c_str());
  return 0;
}

int run_places(const Args& a) {
  Setup s;
  if (Status e = make_setup(a, s)) return fail(*e);
  QxLayerExperts& x = *s.layer;
  const uint64_t held = x.places_a.bytes + x.places_b.bytes, gpu = qx_experts_gpu_bytes(x);
  auto first = qx_experts_give_back_places(x, s.engine);
  if (!first) return fail(first.error());
  auto second = qx_experts_give_back_places(x, s.engine);
  if (!second) return fail(second.error());
  const uint64_t given = x.places_a.bytes + x.places_b.bytes, gpu_given = qx_experts_gpu_bytes(x);
  auto row = alloc_device_zeroed(2 * kQxWidth * 2);
  if (!row) return fail(row.error());
  const Status refused = qx_experts_forward(x, s.engine, row->ptr, 1, row->ptr + kQxWidth * 2);
  if (Status e = qx_experts_take_back_places(x, s.engine)) return fail(*e);
  const Status after = qx_experts_forward(x, s.engine, row->ptr, 1, row->ptr + kQxWidth * 2);
  const CUdeviceptr a_ptr = x.places_a.ptr, b_ptr = x.places_b.ptr;
  const uint64_t taken = x.places_a.bytes + x.places_b.bytes;
  if (Status e = qx_experts_take_back_places(x, s.engine)) return fail(*e);
  const bool kept = a_ptr == x.places_a.ptr && b_ptr == x.places_b.ptr;
  // The table the pair kernels read names the places made again.
  std::vector<uint64_t> head(2);
  if (Status e = read_device_64(x.place_table, head)) return fail(*e);
  const bool table = head[0] == x.places_a.ptr && head[1] == x.places_b.ptr;
  std::printf("{\"held\":%llu,\"first\":%llu,\"second\":%llu,\"given\":%llu,\"taken\":%llu,\"kept\":%s,"
              "\"table\":%s,\"gpu\":[%llu,%llu],\"refused\":%s,\"after\":%s}\n",
              (unsigned long long)held, (unsigned long long)*first, (unsigned long long)*second,
              (unsigned long long)given, (unsigned long long)taken, kept ? "true" : "false", table ? "true" : "false",
              (unsigned long long)gpu, (unsigned long long)gpu_given, refused ? test::quoted(*refused).c_str() : "null",
              after ? test::quoted(*after).c_str() : "null");
  return 0;
}

}  // namespace
}  // namespace pelk

int main(int argc, char** argv) {
  using namespace pelk;
  Args a;
  std::vector<std::string> words(argv + 1, argv + argc);
  if (words.size() < 3)
    return std::fprintf(stderr, "usage: qwen4x_experts_tool forward|prompt|places DIR PACK ...\n"), 2;
  a.command = words[0];
  a.dir = words[1];
  a.pack = words[2];
  size_t at = 3;
  if (a.command != "places") {
    if (words.size() < 5) return 2;
    a.in = words[3];
    a.out = words[4];
    at = 5;
  }
  for (; at < words.size(); ++at) {
    const std::string& s = words[at];
    auto next = [&]() -> std::string { return at + 1 < words.size() ? words[++at] : std::string("0"); };
    if (s == "--layer") a.layer = std::stoull(next());
    else if (s == "--rows") a.rows = std::stoull(next());
    else if (s == "--step") a.step = std::stoull(next());
    else if (s == "--places") a.places = std::stoull(next());
    else if (s == "--cap") a.cap = std::stoull(next());
    else if (s == "--capacity") a.capacity = std::stoull(next());
    else if (s == "--whole") a.whole = true;
    else if (s == "--mode") a.mode = uint8_t(std::stoul(next()));
    else if (s == "--skip-rank") a.rank_drops = test::list_of(next());
    else if (s == "--parts") a.parts = test::list_of(next());
    else return std::fprintf(stderr, "qwen4x_experts_tool: unknown option %s\n", s.c_str()), 2;
  }
  if (a.command == "forward") return run_forward(a);
  if (a.command == "prompt") return run_prompt(a);
  if (a.command == "places") return run_places(a);
  if (a.command == "graph") return run_graph(a);
  return 2;
}
