/*
 * Builds a Nemotron-H engine from command line arguments and prints what it does as JSON on
 * stdout. After parsing, run_engine takes one of three ways: a leak check on the build, a request
 * through the engine's own serving call, or a prompt and greedy decoding driven step by step from
 * here. The stepwise way depends on order: reset, prompt passes, finish, read the logits, and then
 * for each token write position and token to the device before the forward. A refused build or
 * request is printed as a JSON error with exit code 0, while other failures go to stderr with 1.
 */
#include "tests/engine/models/nemotron/engine_mode.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <sstream>
#include <string>
#include <vector>

#include "models/nemotron/engine.h"
#include "models/nemotron/forward.h"
#include "offload/hb_scratch.h"
#include "offload/moe_nh_block.h"
#include "offload/store.h"
#include "packer/json.h"
#include "tests/engine/models/build_leaks.h"
#include "weights/family_plan.h"

namespace pelk {
namespace {

// tokens counts the one the prompt yields, so the default of 4 means three decode steps.
// fail_call, fail_at and fail_each matter for the leak check alone, and request and stop_after for
// serving.
struct Args {
  std::string dir;
  NhOptions options;
  uint64_t places = uint64_t{1} << 20, tokens = 4;
  uint64_t stop_after = 0;  // the sink refuses the N-th token (0: never)
  bool serve = false, census = false, leaks = false, fail_each = false;
  std::string fail_call = "cuMemAlloc";
  uint64_t fail_at = 0;
  SamplingParams request;
  std::vector<uint32_t> prompt;
};

// Needs argv[1], the model's directory, and reads from argv[3] on, passing over argv[2]. An
// argument that matches no option is taken as a prompt token id. False comes back for an unknown
// layout name.
bool parse(int argc, char** argv, Args& a) {
  a.dir = argv[1];
  a.options.context = 256;
  a.options.chunk = 16;
  a.options.graphs = false;
  a.request.sampling.temperature = 0;  // greedy unless asked
  for (int i = 3; i < argc; ++i) {
    const std::string s = argv[i];
    // Moves i on to the option's value, so the loop doesn't read it again as an argument. number
    // and real go through it too. A value missing at the end reads as an empty string, and so as
    // 0.
    auto next = [&]() -> std::string { return i + 1 < argc ? argv[++i] : ""; };
    auto number = [&] { return std::strtoull(next().c_str(), nullptr, 10); };
    auto real = [&] { return std::strtof(next().c_str(), nullptr); };
    if (s == "--chunk") a.options.chunk = number();
    else if (s == "--ctx") a.options.context = number();
    else if (s == "--layout") {
      const std::string name = next();
      a.options.layout = name == "mma" ? std::optional(Layout::mma) : layout_from_name(name);
      if (!a.options.layout) return false;
    } else if (s == "--layers") {
      // The list is created before it is filled, which sets it apart from no --layers at all.
      // "0,3" gives layers 0 and 3.
      a.options.layers.emplace();
      std::stringstream list(next());
      for (std::string item; std::getline(list, item, ',');) a.options.layers->push_back(std::stoull(item));
    } else if (s == "--graphs") a.options.graphs = true;
    else if (s == "--recurrent") a.options.chunked_scan = false;
    else if (s == "--places") a.places = number();
    else if (s == "--tokens") a.tokens = number();
    else if (s == "--census") a.census = true;
    else if (s == "--serve") a.serve = true;
    else if (s == "--leaks") a.leaks = true;
    else if (s == "--fail-each") {
      a.fail_call = next();
      a.fail_each = true;
    } else if (s == "--fail") {
      // Takes the call's name and then which call is to fail, while --fail-each takes the name
      // alone.
      a.fail_call = next();
      a.fail_at = number();
    } else if (s == "--max-tokens") a.request.max_tokens = number();
    else if (s == "--temperature") a.request.sampling.temperature = real();
    else if (s == "--top-k") a.request.sampling.top_k = number();
    else if (s == "--top-p") a.request.sampling.top_p = real();
    else if (s == "--min-p") a.request.sampling.min_p = real();
    else if (s == "--seed") a.request.sampling.seed = number();
    else if (s == "--min-tokens") a.request.sampling.min_tokens = number();
    else if (s == "--presence") a.request.sampling.presence_penalty = real();
    else if (s == "--stop") a.request.stop_token_ids.push_back(uint32_t(number()));
    else if (s == "--ignore-eos") a.request.ignore_eos = true;
    else if (s == "--stop-after") a.stop_after = number();
    else a.prompt.push_back(uint32_t(std::strtoul(s.c_str(), nullptr, 10)));
  }
  return true;
}

// Returns the exit code, so callers can report and leave in one statement.
int fail(const std::string& text) {
  std::fprintf(stderr, "nemotron_tool: %s\n", text.c_str());
  return 1;
}

void print_error(const std::string& text) {
  std::string quoted;
  write_json_string(text, quoted);
  std::printf("{\"error\":%s}\n", quoted.c_str());
}

void print_floats(const std::vector<float>& v) {
  std::printf("[");
  // Nine significant digits are enough to read back the exact same float.
  for (size_t i = 0; i < v.size(); ++i) std::printf("%s%.9g", i ? "," : "", double(v[i]));
  std::printf("]");
}

// ,"key":{kernel name: launches} of the census since it was reset.
std::string census_field(const char* key) {
  // Starts with a comma, so the field can be put after any other field of an open object. The
  // string is kept and printed later.
  std::string out = std::string(",\"") + key + "\":{";
  const std::vector<CensusEntry> entries = take_kernel_census();
  for (size_t i = 0; i < entries.size(); ++i)
    out += (i ? ",\"" : "\"") + entries[i].name + "\":" + std::to_string(entries[i].launches);
  return out + "}";
}

// Prints bare fields with no braces and no comma at either end; the callers supply those.
void print_build(const NemotronHEngine& e) {
  std::printf("\"graph\":%s,\"cublas\":%s,\"tiled_fallback\":%s,\"unpacked_bytes\":%llu,\"workspace_bytes\":%llu,"
              "\"capacity\":%llu,\"chunk\":%llu,\"kv_cache_bytes\":%llu,\"ssm_state_bytes\":%llu,"
              "\"conv_state_bytes\":%llu",
              e.graph ? "true" : "false", e.cublas ? "true" : "false", e.tiled_fallback ? "true" : "false",
              (unsigned long long)e.unpacked.bytes, (unsigned long long)e.workspace.bytes,
              (unsigned long long)e.context_limit(), (unsigned long long)e.chunk(),
              (unsigned long long)e.kv_cache.bytes, (unsigned long long)e.ssm_states.bytes,
              (unsigned long long)e.conv_states.bytes);
}

int serve(NemotronHEngine& e, const Args& a) {
  std::vector<uint32_t> sent;
  auto g = e.serve_requests(a.prompt, a.request, [&](uint32_t t) {
    sent.push_back(t);
    // False tells the engine to stop. With stop_after 3 the third token is recorded and then
    // refused, so sent holds 3. With 0 nothing is refused, since sent has at least one entry by
    // then.
    return sent.size() != a.stop_after;
  });
  if (!g) {
    print_error(g.error());
    return 0;
  }
  std::printf("{\"tokens\":[");
  for (size_t i = 0; i < g->tokens.size(); ++i) std::printf("%s%u", i ? "," : "", g->tokens[i]);
  std::printf("],\"sent\":%zu,\"finish\":%u,\"gpu_mode\":%u,\"position\":%llu,", sent.size(), unsigned(g->reason),
              unsigned(e.sampling.last.tag), (unsigned long long)e.position);
  print_build(e);
  std::printf("}\n");
  return 0;
}

// The prompt in passes of `chunk` rows, the head on the last, then greedy decode steps.
int steps(NemotronHEngine& e, const Args& a) {
  if (a.prompt.empty()) return fail("no prompt");
  if (Status st = reset_nh(e)) return fail(*st);
  if (a.census) reset_kernel_census();
  for (uint64_t p = 0; p < a.prompt.size();) {
    // At most one chunk in each pass: 40 tokens with a chunk of 16 go in as 16, 16 and 8. The last
    // argument of the pass is true for the 8 alone, where the prompt ends.
    const uint64_t n = std::min<uint64_t>(a.prompt.size() - p, e.chunk());
    if (Status st = nh_prompt_pass(e, std::span(a.prompt).subspan(p, n), p + n == a.prompt.size())) return fail(*st);
    p += n;
  }
  auto step = finish_nh_step(e);
  if (!step) return fail(step.error());
  // Taken before the decode loop, which resets the counts for its own first step.
  std::string census = a.census ? census_field("prompt_census") : "";
  std::printf("{");
  print_build(e);
  auto logits = read_nh_logits(e);
  if (!logits) return fail(logits.error());
  std::printf(",\"prompt_logits\":");
  print_floats(*logits);
  std::printf(",\"tokens\":[%u", step->first);
  std::vector<std::vector<float>> decoded;
  uint32_t token = step->first;
  // Starts at 1 because the prompt already gave the first token, so --tokens 1 decodes nothing
  // more.
  for (uint64_t i = 1; i < a.tokens; ++i) {
    // Counting covers the first decode step alone, so decode_census holds the launches of one step
    // whatever --tokens says.
    if (a.census && i == 1) reset_kernel_census();
    const uint32_t position = uint32_t(e.position);
    // Waits for work already on the stream before decode_position is overwritten, since an earlier
    // step may still be reading it.
    if (Status st = sync_stream(e.device)) return fail(*st);
    if (Status st = write_device_32(e.decode_position, std::span(&position, 1))) return fail(*st);
    if (Status st = nh_embed_tokens(e, std::span(&token, 1))) return fail(*st);
    // The recorded graph is launched with no arguments for the step, so it depends on the position
    // and token written to the device just above. The direct call gets the device pointer and the
    // host's position as well.
    Status st = e.graph ? launch_graph(*e.graph, e.device.stream)
                        : nh_forward(e, 1, e.decode_position.ptr, e.position, true);
    if (st) return fail(*st);
    // Neither way of running the forward is relied on to move the position; it is advanced here,
    // and the next round writes it to the device.
    e.position += 1;
    auto next = finish_nh_step(e);
    if (!next) return fail(next.error());
    auto l = read_nh_logits(e);
    if (!l) return fail(l.error());
    // Kept until the loop is over, because the tokens are printed as they come and their array
    // must be closed before the logits can follow.
    decoded.push_back(std::move(*l));
    token = next->first;
    std::printf(",%u", token);
    if (a.census && i == 1) census += census_field("decode_census");
  }
  std::printf("]%s,\"step_logits\":[", census.c_str());
  for (size_t i = 0; i < decoded.size(); ++i) {
    if (i) std::printf(",");
    print_floats(decoded[i]);
  }
  std::printf("]}\n");
  return 0;
}

}  // namespace

int run_engine(int argc, char** argv) {
  Args a;
  if (!parse(argc, argv, a)) return fail("bad arguments");
  // Each call creates a new expert store and cell, so the builds of a leak check don't share them
  // with one another.
  const auto make = [&] {
    return make_nemotron_h_engine(a.dir, a.options, host_experts_factory(new_expert_store(), new_hb_cell(), a.places));
  };
  // Comes before the engine is built, because the check does its own builds through make.
  if (a.leaks) {
    if (!test::print_build_leaks_of(make, a.fail_call, a.fail_at, a.fail_each))
      return fail("the simulated driver is not loaded");
    return 0;
  }
  auto engine = make();
  if (!engine) {
    print_error(engine.error());
    return 0;
  }
  if (a.serve) return serve(*engine, a);
  return steps(*engine, a);
}

}  // namespace pelk
