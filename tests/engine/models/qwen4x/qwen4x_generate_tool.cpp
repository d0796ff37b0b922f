// Builds the qwen4x engine on the simulated device from a model directory and its expert-offloaded
// pack and runs a script of requests on it, in order, in one process: prompts and decode steps,
// whole requests, requests behind `Engine`, and resets. Prints one JSON object: the context limit
// and one answer per case (its error, or what it made: records, the last head's logits for the
// cases that ask, the n-gram history and the position after it, the tokens a listener saw, the
// case's wall seconds).
// The end-to-end tests compare them with transformers' model and with the rules of the requests.
//
//   qwen4x_generate_tool run DIR PACK --script FILE [--chunk C] [--context P] [--layout L] [--mtp]
//       [--draft-vocab D] [--draft-min-p P] [--graphs]
//
// FILE holds a JSON list of cases:
//   {"op": "prefill", "ids": [...], "logits": bool}   {"op": "decode", "token": t, "logits": bool}
//   {"op": "generate", "prompt": [...], "max_new": k, "mtp": d, "stop": [...], "reuse": g}
//   {"op": "serve", "prompt": [...], "max_tokens": k, "stop": [...], "ignore_eos": bool,
//    "stop_after": m (the callback says stop at its m-th token), "temperature": t, "top_k": k, "seed": s}
//   {"op": "mtp", "tokens": [...], "start": p}: the MTP head over the first rows of the hidden
//    buffer (those the last prompt chunk left) paired with the tokens, from position p
//   {"op": "reset"}   {"op": "limit", "positions": L (at most the built limit)}
// Any case may add "dump": PREFIX, writing the recurrent states, the convolution states and the
// n-gram window after it as PREFIX.delta, PREFIX.conv and PREFIX.ngram, and "draft_row": true, giving
// the fast draft head's logits row (null before it was made).
// where an id may be "cK.J": the token of record J that case K made.
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <vector>

#include "models/qwen4x/engine.h"
#include "models/qwen4x/mtp.h"
#include "models/qwen4x/requests.h"
#include "tests/engine/models/qwen4x/tool_common.h"
#include "tests/engine/weights/device_reads.h"

namespace pelk {
namespace {

using nlohmann::json;

struct Args {
  std::string dir, pack, script;
  uint64_t chunk = 16, context = 256;
  uint8_t layout = 0;
  bool mtp = false, graphs = false;
  uint64_t draft_vocab = 0;
  float draft_min_p = 0.0f;
};

// Records what the engine hands to its listener.
class Recorder : public QxTokenListener {
 public:
  void push(const uint32_t* ids, uint64_t count) override { seen.insert(seen.end(), ids, ids + count); }
  std::vector<uint32_t> seen;
};

json record_json(const TokenRecord& r) { return json{{"kind", r.kind}, {"token", r.token}, {"logit", r.logit}}; }

json logits_json(Qwen4xEngine& e) { return test::logits_row(e.logits, 0, e.config().vocab_size); }

// An id, or "cK.J": the token of record J made by case K (its one record for a prompt or a step).
uint32_t id_of(const json& v, const json& done) {
  if (!v.is_string()) return v.get<uint32_t>();
  const std::string text = v.get<std::string>();
  const size_t dot = text.find('.');
  const json& answer = done.at(std::stoul(text.substr(1, dot - 1)));
  const uint64_t j = std::stoul(text.substr(dot + 1));
  return answer.contains("records") ? answer.at("records").at(j).at("token").get<uint32_t>()
                                    : answer.at("record").at("token").get<uint32_t>();
}

std::vector<uint32_t> ids_of(const json& c, const char* key, const json& done) {
  std::vector<uint32_t> out;
  if (c.contains(key))
    for (const json& v : c.at(key)) out.push_back(id_of(v, done));
  return out;
}

json run_op(Qwen4xEngine& e, const json& c, const json& done) {
  const std::string op = c.at("op");
  json out{{"op", op}};
  const bool logits = c.value("logits", false);
  if (op == "prefill" || op == "decode") {
    auto made = op == "prefill" ? qx_prefill(e, ids_of(c, "ids", done)) : qx_decode(e, id_of(c.at("token"), done));
    if (!made) {
      out["error"] = made.error();
      return out;
    }
    out["record"] = record_json(*made);
    if (logits) out["logits"] = logits_json(e);
  } else if (op == "generate") {
    auto recorder = std::make_shared<Recorder>();
    *e.listener.take() = recorder;
    e.reuse = c.value("reuse", uint64_t{0});
    const std::vector<uint32_t> prompt = ids_of(c, "prompt", done), stop = ids_of(c, "stop", done);
    auto made = qx_generate(e, prompt, c.value("max_new", uint64_t{1}), c.value("mtp", uint64_t{1}), stop);
    *e.listener.take() = nullptr;
    out["reuse_after"] = e.reuse;
    out["seen"] = recorder->seen;
    if (!made) {
      out["error"] = made.error();
      return out;
    }
    json records = json::array();
    for (const TokenRecord& r : made->records) records.push_back(record_json(r));
    out["records"] = records;
    out["rounds"] = made->rounds;
    out["drafted"] = made->drafted;
    out["accepted"] = made->accepted;
    out["prompt_ms"] = made->prompt_ms;
    out["last_draft_p"] = e.last_draft_p;
    if (logits) out["logits"] = logits_json(e);
  } else if (op == "serve") {
    SamplingParams p;
    p.max_tokens = c.value("max_tokens", uint64_t{1});
    p.stop_token_ids = ids_of(c, "stop", done);
    p.ignore_eos = c.value("ignore_eos", false);
    p.sampling.temperature = c.value("temperature", 0.0f);
    p.sampling.top_k = c.value("top_k", uint64_t{0});
    p.sampling.seed = c.value("seed", uint64_t{0});
    const uint64_t stop_after = c.value("stop_after", uint64_t{0});
    std::vector<uint32_t> seen;
    Engine& engine = e;
    auto made = engine.serve_requests(ids_of(c, "prompt", done), p, [&](uint32_t t) {
      seen.push_back(t);
      return stop_after == 0 || seen.size() < stop_after;
    });
    out["seen"] = seen;
    if (!made) {
      out["error"] = made.error();
      return out;
    }
    out["tokens"] = made->tokens;
    out["reason"] = made->reason;
    out["held"] = e.held;
  } else if (op == "mtp") {
    const std::vector<uint32_t> tokens = ids_of(c, "tokens", done);
    const uint64_t row = e.config().hc_count * e.config().hidden_size * 2;
    if (Status st = copy_device_async(e.mtp_hidden.ptr, e.hidden.ptr, tokens.size() * row, e.device.stream)) {
      out["error"] = *st;
      return out;
    }
    auto draft = qx_mtp_step(e, e.mtp_hidden.ptr, tokens, c.value("start", uint64_t{0}));
    if (!draft) {
      out["error"] = draft.error();
      return out;
    }
    out["draft"] = *draft;
    out["last_draft_p"] = e.last_draft_p;
    out["logits"] = logits_json(e);
  } else if (op == "reset") {
    e.position = 0;
    e.ngram_history = {e.config().eos_token_id, e.config().eos_token_id};
    if (Status st = reset_qx_buffers(e)) out["error"] = *st;
  } else if (op == "limit") {
    e.positions_limit = c.at("positions").get<uint64_t>();
  } else {
    out["error"] = "unknown op " + op;
  }
  return out;
}

// The case's answer, with the n-gram history and the position after it (also after an error).
bool dump_buffer(const DeviceBuffer& b, const std::string& path) {
  const std::vector<uint8_t> bytes = test::download(b);
  std::ofstream f(path, std::ios::binary);
  f.write(reinterpret_cast<const char*>(bytes.data()), std::streamsize(bytes.size()));
  return bool(f);
}

json run_case(Qwen4xEngine& e, const json& c, const json& done) {
  const auto started = std::chrono::steady_clock::now();
  json out = run_op(e, c, done);
  out["seconds"] = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
  if (c.contains("dump")) {
    const std::string prefix = c.at("dump");
    out["dumped"] = dump_buffer(e.delta_states, prefix + ".delta") && dump_buffer(e.conv_states, prefix + ".conv") &&
                    dump_buffer(e.ngram_window, prefix + ".ngram");
  }
  if (c.value("draft_row", false))
    out["draft_row"] = e.neg_inf_logits ? test::logits_row(*e.neg_inf_logits, 0, e.config().vocab_size) : json();
  out["history"] = e.ngram_history;
  out["position"] = e.position;
  return out;
}

int run(const Args& a) {
  auto fail = [&](const std::string& text) {
    std::printf("%s\n", json{{"error", text}}.dump().c_str());
    return 0;
  };
  std::ifstream in(a.script);
  if (!in) return fail("cannot read " + a.script);
  const json script = json::parse(in);
  OptsQx options;
  options.chunk = a.chunk;
  options.context = a.context;
  options.layout = a.layout;
  options.mtp = a.mtp;
  options.spec = a.mtp;
  auto made = test::build_qx_engine(a.dir, a.pack, options);
  if (!made) return fail(made.error());
  Qwen4xEngine& e = *(*made)->engine;
  e.draft_vocab_rows = a.draft_vocab;
  e.draft_min_p = a.draft_min_p;
  e.graphs = a.graphs;
  const uint64_t built = e.positions_limit;
  json cases = json::array();
  for (const json& c : script) {
    if (c.at("op") == "limit" && c.at("positions").get<uint64_t>() > built) return fail("a limit past the built one");
    cases.push_back(run_case(e, c, cases));
  }
  std::printf("%s\n", json{{"context_limit", static_cast<Engine&>(e).context_limit()}, {"cases", cases}}.dump().c_str());
  return 0;
}

}  // namespace
}  // namespace pelk

int main(int argc, char** argv) {
  using namespace pelk;
  std::vector<std::string> words(argv + 1, argv + argc);
  if (words.size() < 3 || words[0] != "run") {
    std::fprintf(stderr, "usage: qwen4x_generate_tool run DIR PACK --script FILE [options]\n");
    return 2;
  }
  Args a;
  a.dir = words[1];
  a.pack = words[2];
  for (size_t at = 3; at < words.size(); ++at) {
    const std::string& s = words[at];
    auto next = [&]() -> std::string { return at + 1 < words.size() ? words[++at] : std::string(); };
    if (s == "--script") a.script = next();
    else if (s == "--chunk") a.chunk = std::stoull(next());
    else if (s == "--context") a.context = std::stoull(next());
    else if (s == "--layout") a.layout = uint8_t(std::stoul(next()));
    else if (s == "--mtp") a.mtp = true;
    else if (s == "--graphs") a.graphs = true;
    else if (s == "--draft-vocab") a.draft_vocab = std::stoull(next());
    else if (s == "--draft-min-p") a.draft_min_p = std::stof(next());
    else return std::fprintf(stderr, "qwen4x_generate_tool: unknown option %s\n", s.c_str()), 2;
  }
  return pelk::run(a);
}
