// Starts the offload runner and prints one JSON object of what it made: the store's host
// settings, the expert side, the engine's options as it took them, each layer's places, the
// monitor's places text and the draft settings; or {"error": ...} for a refused start.
//
// With --face, the engine face is driven over a short prompt: the made tokens, the logits' row
// after each (the made token's value, the largest, the cached length, the row's length), the same
// prompt again after a rewind and a reset, then a decode, and the ids a token receiver was handed;
// --face-decode-first decodes before the rewind instead.
// With --poisoned, the prompt and a decode on the fresh engine are compared with the same after
// every buffer a request writes was filled with NaN, the cursors rewound and the buffers reset.
// With --set, a settings request is then run on the engine: its reply (or error) as "set".
//
//   offload_start_tool CKPT PACK [--meminfo-root DIR] [--set JSON] [--face | --face-decode-first] [--poisoned] [--name[=value]]...
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

#include "packer/bf16.h"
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

struct Collected : QxTokenListener {
  std::vector<uint32_t> ids;
  void push(const uint32_t* p, uint64_t count) override { ids.insert(ids.end(), p, p + count); }
};

// "[made token, its logit, the row's largest, cached length, row length]" after a step, or the error.
std::string step_text(QxFace& face, const Result<TokenRecord, std::string>& made) {
  if (!made) return "{\"error\":" + json_text(made.error()) + "}";
  auto row = face.read_logits_bf16();
  if (!row) return "{\"error\":" + json_text(row.error()) + "}";
  float best = -INFINITY;
  for (uint16_t v : *row) best = std::max(best, bf16_to_f32(v));
  // A made id past the row (as from a row of NaNs): the id and how many entries are NaN.
  if (made->token >= row->size()) {
    size_t nans = 0;
    for (uint16_t v : *row) nans += std::isnan(bf16_to_f32(v)) ? 1 : 0;
    return "{\"past_the_row\":" + n(made->token) + ",\"nans\":" + n(nans) + "}";
  }
  return "[" + n(made->token) + "," + std::to_string(bf16_to_f32((*row)[made->token])) + "," + std::to_string(best) +
         "," + n(face.cached_length()) + "," + n(row->size()) + "]";
}

std::string drive_face(QxFace& face, bool decode_first) {
  const std::vector<uint32_t> prompt = {5, 17, 300, 42, 7};
  std::string out = "{\"end_ids\":[";
  const std::vector<uint64_t> ends = face.end_ids();
  for (size_t i = 0; i < ends.size(); ++i) out += (i ? "," : "") + n(ends[i]);
  out += "],\"vocab\":" + n(face.vocab_size()) + ",\"layers\":" + n(face.layer_count()) +
         ",\"limit\":" + n(face.context_limit()) + ",\"mtp\":[" + b(face.has_mtp_head()) + "," +
         b(face.has_mtp_part()) + "],\"experts\":[";
  for (uint64_t l = 0; l <= face.layer_count(); ++l) out += (l ? "," : "") + b(face.has_layer_experts(l));
  out += "],\"steps\":[";
  auto first = face.qx_prefill(prompt);
  out += step_text(face, first);
  if (first && decode_first) out += "," + step_text(face, face.qx_decode(first->token));
  face.rewind_cursors();
  const Status reset = face.reset_qx_buffers();
  const uint64_t rewound = face.cached_length();
  auto again = face.qx_prefill(prompt);
  out += "," + step_text(face, again);
  if (again && !decode_first) out += "," + step_text(face, face.qx_decode(again->token));
  out += "],\"reset\":" + (reset ? json_text(*reset) : std::string("null")) + ",\"rewound\":" + n(rewound);
  auto collected = std::make_shared<Collected>();
  *face.token_slot().take() = collected;
  const TokenRecord made[2] = {{0, 11, 0}, {0, 12, 0}};
  face.qx_emit_tokens(made);
  face.token_slot().take()->reset();
  face.qx_emit_tokens(made);  // nobody to hand them to
  out += ",\"emitted\":[";
  for (size_t i = 0; i < collected->ids.size(); ++i) out += (i ? "," : "") + n(collected->ids[i]);
  const Status kept = face.give_back_places(0);
  out += "],\"give_back\":" + (kept ? json_text(*kept) : std::string("null"));
  out += ",\"free\":" + b(face.gpu_free_bytes().has_value()) + "}";
  return out;
}

// Every buffer a request writes, filled with all-ones bytes (NaN as bf16 and as f32): what an
// earlier request may leave behind at its worst.
Status poison_request_state(Qwen4xEngine& e) {
  std::vector<const DeviceBuffer*> all = {&e.hidden, &e.stream_scalars, &e.second_mixer_scratch,
                                          &e.attention_partials, &e.ngram_rows, &e.final_row, &e.logits,
                                          &e.attention_workspace, &e.dequant_scratch, &e.delta_states,
                                          &e.conv_states, &e.key_cache, &e.value_cache, &e.indexer_keys,
                                          &e.indexer_compressed, &e.ngram_window, &e.mtp_hidden, &e.mtp_carry};
  for (const DeviceBuffer& b : e.pass.buffers) all.push_back(&b);
  if (const MoeScratch* m = e.share.scratch.get())
    for (const DeviceBuffer* b : {&m->logits, &m->ids, &m->weights, &m->gpu_ids, &m->first, &m->activations,
                                  &m->partial_sums, &m->host_sums, &m->shared_first, &m->shared_activations,
                                  &m->shared_output, &m->shared_gate, &m->running_sums})
      all.push_back(b);
  std::vector<const QxLayerExperts*> layers;
  for (const auto& l : e.weights.layers)
    if (l && l->experts) layers.push_back(l->experts.get());
  if (e.weights.mtp && e.weights.mtp->layer.experts) layers.push_back(e.weights.mtp->layer.experts.get());
  for (const QxLayerExperts* l : layers)
    if (const QxScratch* x = l->experts.scratch.scratch.get())
      for (const DeviceBuffer* b : {&x->float_rows, &x->bf16_rows, &x->pair_ids, &x->pair_rows, &x->pair_float_rows,
                                    &x->t_half_rows, &x->second_bf16_rows, &x->t_float_rows, &x->row_halves,
                                    &x->t_rows})
        all.push_back(b);
  for (const DeviceBuffer* b : all) {
    if (b->bytes == 0) continue;
    const std::vector<uint8_t> ones(b->bytes, 0xFF);
    if (Status st = copy_to_device_async(b->ptr, ones.data(), ones.size(), e.device.stream)) return st;
    if (Status st = sync_stream(e.device)) return st;
  }
  return std::nullopt;
}

// The prompt and one decode on the engine as it stands: the two logits' rows, or the error.
Result<std::vector<std::vector<uint16_t>>, std::string> prompt_rows(QxFace& face) {
  const std::vector<uint32_t> prompt = {5, 17, 300, 42, 7};
  std::vector<std::vector<uint16_t>> rows;
  auto made = face.qx_prefill(prompt);
  if (!made) return err(made.error());
  auto row = face.read_logits_bf16();
  if (!row) return err(row.error());
  rows.push_back(*row);
  auto next = face.qx_decode(made->token);
  if (!next) return err(next.error());
  row = face.read_logits_bf16();
  if (!row) return err(row.error());
  rows.push_back(*row);
  return rows;
}

// A fresh engine's rows, then the same after the state was poisoned, the cursors rewound and the
// buffers reset: how many entries of each row differ (bitwise) and how many are NaN.
std::string drive_poisoned(QxFace& face, Qwen4xEngine& e) {
  auto fresh = prompt_rows(face);
  if (!fresh) return "{\"error\":" + json_text(fresh.error()) + "}";
  if (Status st = poison_request_state(e)) return "{\"error\":" + json_text(*st) + "}";
  face.rewind_cursors();
  if (Status st = face.reset_qx_buffers()) return "{\"error\":" + json_text(*st) + "}";
  auto again = prompt_rows(face);
  if (!again) return "{\"error\":" + json_text(again.error()) + "}";
  std::string out = "{\"rows\":[";
  for (size_t r = 0; r < fresh->size(); ++r) {
    const auto& a = (*fresh)[r];
    const auto& z = (*again)[r];
    size_t differ = a.size() == z.size() ? 0 : std::max(a.size(), z.size()), nans = 0;
    float most = 0;
    for (size_t i = 0; i < std::min(a.size(), z.size()); ++i) {
      differ += a[i] != z[i] ? 1 : 0;
      most = std::max(most, std::fabs(bf16_to_f32(a[i]) - bf16_to_f32(z[i])));
      nans += std::isnan(bf16_to_f32(z[i])) ? 1 : 0;
    }
    out += (r ? "," : "") + std::string("{\"differ\":") + n(differ) + ",\"nans\":" + n(nans) +
           ",\"most\":" + std::to_string(most) + ",\"length\":" + n(a.size()) + "}";
  }
  return out + "]}";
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
  bool face_check = false, decode_first = false, poisoned = false;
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
    if (a == "--poisoned") {
      poisoned = true;
      continue;
    }
    if (a == "--face" || a == "--face-decode-first") {
      face_check = true;
      decode_first = a == "--face-decode-first";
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
  if (face_check) out += ",\"face\":" + drive_face(face, decode_first);
  if (poisoned) out += ",\"poisoned\":" + drive_poisoned(face, e);
  out += "}";
  std::printf("%s\n", out.c_str());
  return 0;
}

}  // namespace
}  // namespace pelk

int main(int argc, char** argv) { return pelk::run(argc, argv); }
