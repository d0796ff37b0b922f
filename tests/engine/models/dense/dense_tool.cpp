// Runs the dense engine on a model directory and prints one JSON object: the logits of the
// prompt's last row, the greedy tokens and the logits of every decode step. The end-to-end tests
// compare it with transformers on the CPU, and runs with and without captured graphs.
//
//   dense_tool DIR [--rows R] [--ctx C] [--graphs] [--own] [--tokens N] [--bases B] ID...
//
// The KV tables are made up: every channel's base is B (default 58). Any base keeps the cache
// exact; it only moves how much of the extra memories the values take.
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "made_up_tables.h"
#include "models/dense/engine.h"
#include "models/dense/forward.h"

namespace pelk {
namespace {

struct Args {
  std::string dir;
  uint64_t rows = 0, ctx = 256, tokens = 4;
  uint8_t bases = 58;
  bool graphs = false, own = false;
  std::vector<uint32_t> prompt;
};

bool parse(int argc, char** argv, Args& a) {
  if (argc < 3) return false;
  a.dir = argv[1];
  for (int i = 2; i < argc; ++i) {
    const std::string s = argv[i];
    auto next = [&]() -> uint64_t { return i + 1 < argc ? std::strtoull(argv[++i], nullptr, 10) : 0; };
    if (s == "--rows") a.rows = next();
    else if (s == "--ctx") a.ctx = next();
    else if (s == "--tokens") a.tokens = next();
    else if (s == "--bases") a.bases = uint8_t(next());
    else if (s == "--graphs") a.graphs = true;
    else if (s == "--own") a.own = true;
    else a.prompt.push_back(uint32_t(std::strtoul(s.c_str(), nullptr, 10)));
  }
  return !a.prompt.empty();
}

void print_floats(const std::vector<float>& v) {
  std::printf("[");
  for (size_t i = 0; i < v.size(); ++i) std::printf("%s%.9g", i ? "," : "", double(v[i]));
  std::printf("]");
}

int fail(const std::string& text) {
  std::fprintf(stderr, "dense_tool: %s\n", text.c_str());
  return 1;
}

int run(const Args& a) {
  auto config = read_config(a.dir);
  if (!config) return fail(config.error());
  DenseOptions options;
  options.ctx = a.ctx;
  options.rows = a.rows;
  options.graphs = a.graphs;
  options.sequences = a.graphs ? 1 : 0;
  auto engine = make_dense_engine(a.dir, options, test::tables_with_base(*config, a.bases));
  if (!engine) return fail(engine.error());
  DenseEngine& e = *engine;

  if (a.own) {
    // The request twice: the second finds the first's KV in the cache and recomputes only the
    // prompt's last token.
    SamplingParams params;
    params.sampling.temperature = 0;
    params.max_tokens = a.tokens;
    params.ignore_eos = true;
    std::printf("{\"runs\":[");
    for (int run = 0; run < 2; ++run) {
      auto g = e.serve_requests(a.prompt, params, [](uint32_t) { return true; });
      if (!g) return fail(g.error());
      std::printf("%s{\"tokens\":[", run ? "," : "");
      for (size_t i = 0; i < g->tokens.size(); ++i) std::printf("%s%u", i ? "," : "", g->tokens[i]);
      std::printf("],\"reason\":%u}", unsigned(g->reason));
    }
    std::printf("]}\n");
    return 0;
  }

  const uint64_t total = a.prompt.size() + a.tokens;
  std::vector<int32_t> slots;
  for (uint64_t b = 0; b * 16 < total + 16; ++b) slots.push_back(int32_t(b));
  std::vector<uint32_t> context = a.prompt;
  std::optional<StepRow> last;
  for (uint64_t p = 0; p < a.prompt.size();) {
    const uint64_t c = std::min<uint64_t>(a.prompt.size() - p, e.row_capacity());
    PromptChunk chunk{std::span(context).subspan(p, c), p, slots, p + c == a.prompt.size()};
    auto out = e.run_prompt_chunk(chunk);
    if (!out) return fail(out.error());
    last = *out;
    p += c;
  }
  auto prompt_logits = e.read_logits(0);
  if (!prompt_logits) return fail(prompt_logits.error());
  std::printf("{\"prompt_logits\":");
  print_floats(*prompt_logits);
  std::printf(",\"candidates\":[");
  for (size_t i = 0; i < last->candidates.size(); ++i)
    std::printf("%s[%u,%.9g]", i ? "," : "", last->candidates[i].token, double(last->candidates[i].logit));
  std::printf("],\"tokens\":[%u", last->argmax);
  std::vector<std::vector<float>> steps;
  uint32_t token = last->argmax;
  for (uint64_t i = 1; i < a.tokens; ++i) {
    context.push_back(token);
    DecodeRow row{slots, context.size() - 1, token};
    auto out = e.run_decode(std::span(&row, 1));
    if (!out) return fail(out.error());
    auto logits = e.read_logits(0);
    if (!logits) return fail(logits.error());
    steps.push_back(std::move(*logits));
    token = (*out)[0].argmax;
    std::printf(",%u", token);
  }
  std::printf("],\"step_logits\":[");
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
    std::fprintf(stderr, "usage: dense_tool DIR [--rows R] [--ctx C] [--graphs] [--own] [--tokens N] ID...\n");
    return 2;
  }
  return pelk::run(a);
}
