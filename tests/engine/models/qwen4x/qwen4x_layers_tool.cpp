// Takes a prompt through the qwen4x engine on the simulated device both ways, in one process: layer
// by layer over whole pieces, then in chunks (the plain road), and prints one JSON object with
// each road's first token record and last logits, the layer road's memory report (free memory
// before, the estimate, the places given back, the step rows while it ran) and the engine after it
// (step rows, pass rows, long-prompt buffers, every layer's places), the refusals of the road's
// operations outside it, and the road `qx_prefill` takes. SIMGPU_MEMORY and SIMGPU_FREE_MEMORY set
// the free memory. `plan` prints the road's pure rules for sizes past the simulated device.
//
//   qwen4x_layers_tool run DIR PACK --prompt I,J,... [--chunk C] [--whole W] [--context P] [--layout L] [--mtp]
//                          [--chunks] [--prefill] [--no-widen] [--no-road] [--generate] [--fail CALL:N]...
// --chunks runs the plain road after the layer road, --prefill qx_prefill with the layer road
// allowed after it; --no-widen keeps the pass at the chunk rows (the long-prompt workspace taken as 0); --fail CALL:N
// (repeatable) runs the road again with the N-th call of CALL failing, then once more unfailed;
// --no-road leaves out the road's own run (and its report); --generate ends with a whole request
// of one token (qx_generate, with the MTP head), by the road and then in chunks.
//   qwen4x_layers_tool plan
#include <cstdio>
#include <cstring>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <vector>

#include "models/qwen4x/engine.h"
#include "models/qwen4x/experts_load.h"
#include "models/qwen4x/layer_road.h"
#include "models/qwen4x/requests.h"
#include "tests/engine/models/build_leaks.h"
#include "tests/engine/models/qwen4x/tool_common.h"

namespace pelk {
namespace {

using nlohmann::json;

struct Args {
  std::string dir, pack;
  std::vector<uint32_t> prompt;
  uint64_t chunk = 32, whole = 96, context = 256;
  uint8_t layout = 0;
  bool mtp = false, chunks = false, prefill = false, no_widen = false, no_road = false, generate = false;
  std::vector<std::pair<std::string, uint64_t>> failures;  // CALL:N, each failing one road
};

json status_json(const Status& st) { return st ? json(*st) : json(nullptr); }

json pieces_json(const std::vector<QxPiece>& pieces) {
  json out = json::array();
  for (const QxPiece& p : pieces) out.push_back({p.offset, p.rows, p.last});
  return out;
}

json plan() {
  json out;
  out["pieces_70000"] = pieces_json(qx_layer_pieces(70000, 32768));
  out["pieces_200"] = pieces_json(qx_layer_pieces(200, 96));
  out["pieces_96"] = pieces_json(qx_layer_pieces(96, 96));
  const uint64_t mtp_step = qx_mtp_piece_step(2048);
  out["mtp_step_2048"] = mtp_step;
  out["mtp_step_32"] = qx_mtp_piece_step(32);
  json steps = json::array();
  for (const auto& [at, n] : qx_row_steps(32768, mtp_step)) steps.push_back({at, n});
  out["mtp_steps_32768"] = steps;
  json three = json::array();
  for (const auto& [at, n] : qx_row_steps(200, 96)) three.push_back({at, n});
  out["steps_200_96"] = three;
  auto join = [](const std::vector<bool>& t) {
    auto j = qx_ngram_join_layer(t);
    return j ? json(*j) : json(nullptr);
  };
  out["join_first"] = join({true, false, true});
  out["join_later"] = join({false, false, true});
  out["join_none"] = join({false, false});
  out["piece_past"] = status_json(qx_check_piece(32769, 32768));
  out["piece_fits"] = status_json(qx_check_piece(32768, 32768));
  out["piece_no_buffers"] = status_json(qx_check_piece(8, 0));
  return out;
}

json logits_json(Qwen4xEngine& e) { return test::logits_row(e.logits, 0, e.config().vocab_size); }

json record_json(const Result<TokenRecord, std::string>& r, Qwen4xEngine& e) {
  if (!r) return json{{"error", r.error()}};
  return json{{"token", r->token}, {"logit", r->logit}, {"kind", r->kind}, {"logits", logits_json(e)},
              {"position", e.position}, {"history", e.ngram_history}};
}

// Each layer's places (the MTP layer's last): the bytes of its two places buffers.
json places_json(const Qwen4xEngine& e) {
  json out = json::array();
  auto add = [&out](const QxLayerExperts* x) {
    out.push_back(x ? json(x->places_a.bytes + x->places_b.bytes) : json(nullptr));
  };
  for (const std::optional<Qwen4xLayer>& l : e.weights.layers) add(l ? l->experts.get() : nullptr);
  if (e.weights.mtp) add(e.weights.mtp->layer.experts.get());
  return out;
}

json engine_json(const Qwen4xEngine& e) {
  return json{{"step_rows", e.step_rows}, {"pass_rows", e.pass.rows}, {"long_prompt", e.long_prompt.has_value()},
              {"places", places_json(e)}};
}

Status start_over(Qwen4xEngine& e) {
  e.position = 0;
  e.ngram_history = {e.config().eos_token_id, e.config().eos_token_id};
  return reset_qx_buffers(e);
}

int run(const Args& a) {
  auto fail = [&](const std::string& text) {
    std::printf("%s\n", json{{"error", text}}.dump().c_str());
    return 0;
  };
  OptsQx options;
  options.chunk = a.chunk;
  options.whole = a.whole;
  options.context = a.context;
  options.layout = a.layout;
  options.mtp = a.mtp;
  options.spec = a.mtp;
  auto built = test::build_qx_engine(a.dir, a.pack, options);
  if (!built) return fail(built.error());
  Qwen4xEngine& e = *(*built)->engine;
  // The runner's switch: batches over 64 rows in one pass of the experts, which the road needs.
  for (std::optional<Qwen4xLayer>& l : e.weights.layers)
    if (l && l->experts && l->experts->moe) l->experts->moe->whole_pass = 1;
  const uint64_t n = a.prompt.size();
  json out;
  out["before"] = engine_json(e);
  out["road"] = qx_prompt_road(e, n, a.mtp) == QxPromptRoad::layer_by_layer;
  out["road_64"] = qx_prompt_road(e, 64, a.mtp) == QxPromptRoad::layer_by_layer;
  // The road's operations outside it.
  out["refused_piece"] = status_json(qx_layers_chunk(e, a.prompt, std::min<uint64_t>(n, 8), false));
  out["refused_layer"] = status_json(qx_layer_over_rows(e, *e.weights.layers[0], 8, 0));

  // The long-prompt workspace of 0 keeps the pass at the chunk rows.
  if (a.no_widen) e.long_prompt_workspace = 0;

  if (!a.no_road) {
    if (Status st = start_over(e)) return fail(*st);
    QxLayerRoadReport report;
    out["layers"] = record_json(qx_prompt_layer_road(e, a.prompt, &report), e);
    out["report"] = json{{"free_before", report.free_before}, {"need", report.need}, {"rows", report.rows},
                         {"step_rows", report.step_rows}, {"widened", report.widened},
                         {"reclaimed", report.reclaimed}};
    out["after"] = engine_json(e);
  }

  // The plain road after it, so that the memory the layer road meets is the engine's as built.
  if (a.chunks) {
    e.layer_by_layer = false;
    if (Status st = start_over(e)) return fail(*st);
    out["chunks"] = record_json(qx_prefill(e, a.prompt), e);
    e.layer_by_layer = true;
  }

  // Roads with the N-th call of CALL failing: what each leaves, then a road that is right again.
  if (!a.failures.empty()) {
    json failed = json::array();
    const std::string before = test::live_objects();
    for (const auto& [call, nth] : a.failures) {
      if (Status st = start_over(e)) return fail(*st);
      using Fail = void (*)(const char*, unsigned long long, int);
      auto inject = reinterpret_cast<Fail>(test::simulated_entry("simgpu_fail"));
      if (inject == nullptr) return fail("no simulated driver to fail a call of");
      inject(call.c_str(), nth, 0);
      auto got = qx_prompt_layer_road(e, a.prompt);
      inject(call.c_str(), 0, 0);
      failed.push_back(json{{"call", call}, {"nth", nth}, {"error", got ? json(nullptr) : json(got.error())},
                            {"live", json::parse(test::live_objects())}, {"engine", engine_json(e)}});
    }
    out["live_before"] = json::parse(before);
    out["failed"] = failed;
    if (Status st = start_over(e)) return fail(*st);
    out["again"] = record_json(qx_prompt_layer_road(e, a.prompt), e);
  }

  // The road qx_prefill takes with the layer-by-layer road allowed.
  if (a.prefill) {
    e.layer_by_layer = true;
    if (Status st = start_over(e)) return fail(*st);
    out["prefill"] = record_json(qx_prefill(e, a.prompt), e);
    out["after_prefill"] = engine_json(e);
  }
  // A whole request of one token, which takes the road itself (it starts the sequence over).
  if (a.generate) {
    e.layer_by_layer = true;
    auto made = qx_generate(e, a.prompt, 1, 1, {});
    if (!made) {
      out["generate"] = json{{"error", made.error()}};
    } else {
      Result<TokenRecord, std::string> first = made->records.front();
      out["generate"] = record_json(first, e);  // its logits: the MTP head's over the last piece
      out["generate"]["records"] = made->records.size();
    }
    out["after_generate"] = engine_json(e);
    // The same request in chunks: the MTP head's pass per chunk, for its logits beside the pieces'.
    e.layer_by_layer = false;
    auto chunks = qx_generate(e, a.prompt, 1, 1, {});
    out["generate_chunks"] = chunks ? record_json(Result<TokenRecord, std::string>(chunks->records.front()), e)
                                    : json{{"error", chunks.error()}};
    e.layer_by_layer = true;
  }
  std::printf("%s\n", out.dump().c_str());
  return 0;
}

std::vector<uint32_t> ids_of(const std::string& text) {
  std::vector<uint32_t> out;
  std::stringstream s(text);
  for (std::string item; std::getline(s, item, ',');)
    if (!item.empty()) out.push_back(uint32_t(std::stoul(item)));
  return out;
}

}  // namespace
}  // namespace pelk

int main(int argc, char** argv) {
  using namespace pelk;
  std::vector<std::string> words(argv + 1, argv + argc);
  if (words.size() == 1 && words[0] == "plan") {
    std::printf("%s\n", plan().dump().c_str());
    return 0;
  }
  if (words.size() < 3 || words[0] != "run") {
    std::fprintf(stderr, "usage: qwen4x_layers_tool run DIR PACK --prompt I,J,... [options] | plan\n");
    return 2;
  }
  Args a;
  a.dir = words[1];
  a.pack = words[2];
  for (size_t at = 3; at < words.size(); ++at) {
    const std::string& s = words[at];
    auto next = [&]() -> std::string { return at + 1 < words.size() ? words[++at] : std::string(); };
    if (s == "--prompt") a.prompt = ids_of(next());
    else if (s == "--chunk") a.chunk = std::stoull(next());
    else if (s == "--whole") a.whole = std::stoull(next());
    else if (s == "--context") a.context = std::stoull(next());
    else if (s == "--layout") a.layout = uint8_t(std::stoul(next()));
    else if (s == "--mtp") a.mtp = true;
    else if (s == "--chunks") a.chunks = true;
    else if (s == "--prefill") a.prefill = true;
    else if (s == "--no-widen") a.no_widen = true;
    else if (s == "--no-road") a.no_road = true;
    else if (s == "--generate") a.generate = true;
    else if (s == "--fail") {
      const std::string f = next();
      const size_t colon = f.find(':');
      a.failures.emplace_back(f.substr(0, colon), colon == std::string::npos ? 1 : std::stoull(f.substr(colon + 1)));
    }
    else return std::fprintf(stderr, "qwen4x_layers_tool: unknown option %s\n", s.c_str()), 2;
  }
  return pelk::run(a);
}
