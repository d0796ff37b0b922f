// Runs the Gemma 4 engine's steps on a model directory and prints one JSON object: the logits of
// the prompt's last row, the greedy tokens and the logits of every decode step; or, with --serve,
// the reply of serve_requests to one request; and the seconds the prompt and the decode steps took.
// The end-to-end tests compare it with transformers; the benchmark times it.
// With --draft DIR the engine drafts with the model's assistant (--draft-tokens N a round): --serve
// then also prints the rounds, proposals and accepted proposals and the position the reply left,
// and --round-first runs a round before any prompt.
// With --leaks it only builds the engine and drops it, the N-th CALL of the driver failing (or
// once more for each call of CALL the unfailed build made), and prints each build's error and the
// simulated driver's live objects after it.
//
//   gemma4_engine_tool DIR [--chunk C] [--ctx N] [--layout NAME] [--tokens N] [--graphs]
//                      [--draft DIR [--draft-tokens N] [--round-first]]
//                      [--leaks [--fail CALL N | --fail-each CALL]]
//                      [--serve [--max-tokens N] [--temperature T] [--top-k K] [--top-p P] [--min-p P]
//                      [--seed S] [--min-tokens N] [--presence P] [--stop ID]... [--ignore-eos]] ID...
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "models/gemma4/engine.h"
#include "models/gemma4/forward.h"
#include "models/gemma4/rounds.h"
#include "packer/json.h"
#include "tests/engine/models/build_leaks.h"

namespace pelk {
namespace {

struct Args {
  std::string dir;
  uint64_t chunk = 16, ctx = 256, tokens = 4;
  std::optional<Layout> layout;
  bool graphs = false;
  std::optional<std::string> draft;
  uint64_t draft_tokens = 8;
  bool serve = false, leaks = false, fail_each = false, round_first = false;
  std::string fail_call = "cuMemAlloc";
  uint64_t fail_at = 0;
  SamplingParams request;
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
      a.layout = parse_layout(next());
      if (!a.layout) return false;
    } else if (s == "--graphs") a.graphs = true;
    else if (s == "--serve") a.serve = true;
    else if (s == "--draft") a.draft = next();
    else if (s == "--draft-tokens") a.draft_tokens = std::strtoull(next().c_str(), nullptr, 10);
    else if (s == "--round-first") a.round_first = true;
    else if (s == "--leaks") a.leaks = true;
    else if (s == "--fail-each") {
      a.fail_call = next();
      a.fail_each = true;
    } else if (s == "--fail") {
      a.fail_call = next();
      a.fail_at = std::strtoull(next().c_str(), nullptr, 10);
    }
    else if (s == "--max-tokens") a.request.max_tokens = std::strtoull(next().c_str(), nullptr, 10);
    else if (s == "--temperature") a.request.sampling.temperature = std::strtof(next().c_str(), nullptr);
    else if (s == "--top-k") a.request.sampling.top_k = std::strtoull(next().c_str(), nullptr, 10);
    else if (s == "--top-p") a.request.sampling.top_p = std::strtof(next().c_str(), nullptr);
    else if (s == "--min-p") a.request.sampling.min_p = std::strtof(next().c_str(), nullptr);
    else if (s == "--seed") a.request.sampling.seed = std::strtoull(next().c_str(), nullptr, 10);
    else if (s == "--min-tokens") a.request.sampling.min_tokens = std::strtoull(next().c_str(), nullptr, 10);
    else if (s == "--presence") a.request.sampling.presence_penalty = std::strtof(next().c_str(), nullptr);
    else if (s == "--stop") a.request.stop_token_ids.push_back(uint32_t(std::strtoul(next().c_str(), nullptr, 10)));
    else if (s == "--ignore-eos") a.request.ignore_eos = true;
    else a.prompt.push_back(uint32_t(std::strtoul(s.c_str(), nullptr, 10)));
  }
  return true;
}

int fail(const std::string& text) {
  std::fprintf(stderr, "gemma4_engine_tool: %s\n", text.c_str());
  return 1;
}

void print_floats(const std::vector<float>& v) {
  std::printf("[");
  for (size_t i = 0; i < v.size(); ++i) std::printf("%s%.9g", i ? "," : "", double(v[i]));
  std::printf("]");
}

void print_error(const std::string& text) {
  std::string quoted;
  write_json_string(text, quoted);
  std::printf("{\"error\":%s}\n", quoted.c_str());
}

int serve(Gemma4Engine& e, const Args& a) {
  using Clock = std::chrono::steady_clock;
  std::vector<uint32_t> sent;
  const auto start = Clock::now();
  auto first = start;
  auto g = e.serve_requests(a.prompt, a.request, [&](uint32_t t) {
    if (sent.empty()) first = Clock::now();
    sent.push_back(t);
    return true;
  });
  const auto end = Clock::now();
  if (!g) {
    print_error(g.error());
    return 0;
  }
  std::printf("{\"tokens\":[");
  for (size_t i = 0; i < g->tokens.size(); ++i) std::printf("%s%u", i ? "," : "", g->tokens[i]);
  std::printf("],\"sent\":%zu,\"finish\":%u,\"gpu_mode\":%u,\"capacity\":%llu,\"position\":%llu", sent.size(),
              unsigned(g->reason), unsigned(e.sampling.last.tag), (unsigned long long)e.context_limit(),
              (unsigned long long)e.position);
  std::printf(",\"prompt_seconds\":%.6f,\"decode_seconds\":%.6f",
              std::chrono::duration<double>(first - start).count(), std::chrono::duration<double>(end - first).count());
  if (e.draft)
    std::printf(",\"rounds\":%llu,\"proposed\":%llu,\"accepted\":%llu", (unsigned long long)e.draft->rounds,
                (unsigned long long)e.draft->proposed, (unsigned long long)e.draft->accepted);
  std::printf("}\n");
  return 0;
}

Gemma4Options options_of(const Args& a) {
  Gemma4Options options;
  options.context = a.ctx;
  options.chunk = a.chunk;
  options.layout = a.layout;
  options.graphs = a.graphs;
  options.draft = a.draft;
  options.draft_tokens = a.draft_tokens;
  return options;
}

int check_leaks(const Args& a) {
  const auto make = [&] { return make_gemma4_engine(a.dir, options_of(a)); };
  if (!test::print_build_leaks_of(make, a.fail_call, a.fail_at, a.fail_each))
    return fail("the simulated driver is not loaded");
  return 0;
}

int run(const Args& a) {
  if (a.leaks) return check_leaks(a);
  auto engine = make_gemma4_engine(a.dir, options_of(a));
  if (!engine) {
    print_error(engine.error());
    return 0;
  }
  Gemma4Engine& e = *engine;
  if (a.round_first) {
    if (Status st = reset_gemma4(e)) return fail(*st);
    auto round = spec_round(e, a.prompt.empty() ? 0 : a.prompt[0], nullptr);
    if (!round) print_error(round.error());
    else std::printf("{\"tokens\":%zu}\n", round->size());
    return 0;
  }
  if (a.serve) return serve(e, a);
  if (a.prompt.empty()) return fail("no prompt");
  if (Status st = reset_gemma4(e)) return fail(*st);
  using Clock = std::chrono::steady_clock;
  const auto prompt_start = Clock::now();
  for (uint64_t p = 0; p < a.prompt.size();) {
    const uint64_t n = std::min<uint64_t>(a.prompt.size() - p, e.chunk());
    if (Status st = gemma4_prompt_chunk(e, std::span(a.prompt).subspan(p, n), p + n == a.prompt.size() ? 1 : 0))
      return fail(*st);
    p += n;
  }
  auto step = finish_gemma4_step(e);
  if (!step) return fail(step.error());
  const double prompt_seconds = std::chrono::duration<double>(Clock::now() - prompt_start).count();
  auto logits = read_back_logits(e);
  if (!logits) return fail(logits.error());
  std::printf("{\"prompt_logits\":");
  print_floats(*logits);
  std::printf(",\"argmax_logit\":%.9g,\"tokens\":[%u", double(step->second), step->first);
  std::vector<std::vector<float>> steps;
  uint32_t token = step->first;
  double decode_seconds = 0;
  for (uint64_t i = 1; i < a.tokens; ++i) {
    const auto decode_start = Clock::now();
    auto next = gemma4_decode_step(e, token);
    if (!next) return fail(next.error());
    decode_seconds += std::chrono::duration<double>(Clock::now() - decode_start).count();
    auto l = read_back_logits(e);
    if (!l) return fail(l.error());
    steps.push_back(std::move(*l));
    token = next->first;
    std::printf(",%u", token);
  }
  std::printf("],\"prompt_seconds\":%.6f,\"decode_seconds\":%.6f", prompt_seconds, decode_seconds);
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
    std::fprintf(stderr, "usage: gemma4_engine_tool DIR [--chunk C] [--ctx N] [--layout NAME] [--tokens N] "
                         "[--graphs] [--leaks ...] [--serve ...] ID...\n");
    return 2;
  }
  return pelk::run(a);
}
