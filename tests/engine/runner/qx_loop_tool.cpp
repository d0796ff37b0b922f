// The request loop over a scripted engine, on standard input and output, for the Python tests
// and the benchmark. Options (all optional):
//   --vocab V --limit C --eos a,b --tokens a,b,c --mtp (head and part) --right K
//   --rows FILE (raw f32 rows of V values: the logits of positions 0, 1, ...)
//   --fail name=text (repeatable) --free a,b,c (free GiB, cycling; "-" for unknown)
//   --calls FILE (the engine's recorded calls, one a line, written at the end)
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>

#include "base/log_line.h"
#include "runner/request_loop.h"
#include "scripted_engine.h"

using namespace pelk;

namespace {

// Empty fields are dropped: "a,,b" gives two strings and an empty text none. With no comma left
// the field runs to the end, and start then passes s.size(), which ends the loop.
std::vector<std::string> split(const std::string& s) {
  std::vector<std::string> out;
  size_t start = 0;
  while (start <= s.size()) {
    size_t comma = s.find(',', start);
    if (comma == std::string::npos) comma = s.size();
    if (comma > start) out.push_back(s.substr(start, comma - start));
    start = comma + 1;
  }
  return out;
}

// Records the sampler each request leaves for the engine, as the calls see it.
struct RecordingEngine : ScriptedEngine {
  // Puts its line into calls ahead of the engine's own entry: "greedy" when the slot is empty,
  // else the sampler's settings. The slot is only read, so the sampler stays there for the engine.
  void note_sampler() {
    auto slot = sampling.take();
    if (!*slot) {
      calls.push_back("greedy");
      return;
    }
    const SamplerState& s = (*slot)->state;
    std::string line = "sampler seed " + std::to_string(s.seed) + " words";
    for (uint64_t w : s.generator) line += " " + std::to_string(w);
    line += " top_k " + std::to_string(s.top_k);
    // Nine significant digits tell any two f32 values apart. The labels take 44 characters and
    // each number at most 15, so 44 + 6 * 15 = 134 fits the buffer.
    char floats[160];
    std::snprintf(floats, sizeof floats, " temperature %.9g top_p %.9g min_p %.9g rep %.9g pres %.9g freq %.9g",
                  double(s.temperature), double(s.top_p), double(s.min_p), double(s.repetition_penalty),
                  double(s.presence_penalty), double(s.frequency_penalty));
    line += floats;
    line += " counts " + std::to_string(s.repetition_counts.size());
    calls.push_back(line);
  }
  Result<TokenRecord, std::string> qx_prefill(std::span<const uint32_t> ids) override {
    // The base qx_generate calls qx_prefill virtually and so lands here. Its sampler line is
    // already written, and a second one would make one request look like two.
    if (!inside_generate) note_sampler();
    return ScriptedEngine::qx_prefill(ids);
  }
  Result<QxOutcome, std::string> qx_generate(std::span<const uint32_t> prompt, uint64_t budget, uint64_t drafts,
                                             std::span<const uint32_t> stop_ids) override {
    note_sampler();
    // Written before the base call, which may turn the switch off.
    calls.push_back("census " + std::string(census ? "on" : "off"));
    inside_generate = true;
    auto out = ScriptedEngine::qx_generate(prompt, budget, drafts, stop_ids);
    inside_generate = false;
    return out;
  }
  bool inside_generate = false;
};

}  // namespace

int main(int argc, char** argv) {
  // With the signal ignored, a write to a closed pipe returns an error instead of ending the
  // process, which would skip the calls file.
  std::signal(SIGPIPE, SIG_IGN);
  RecordingEngine e;
  std::string calls_path;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    auto next = [&]() -> std::string {
      if (i + 1 >= argc) {
        std::fprintf(stderr, "%s: a value is missing\n", a.c_str());
        std::exit(2);
      }
      return argv[++i];
    };
    if (a == "--vocab") {
      e.vocab = std::stoull(next());
    } else if (a == "--limit") {
      e.limit = std::stoull(next());
    } else if (a == "--eos") {
      e.eos.clear();
      for (auto& s : split(next())) e.eos.push_back(std::stoull(s));
    } else if (a == "--tokens") {
      for (auto& s : split(next())) e.tokens.push_back(uint32_t(std::stoul(s)));
    } else if (a == "--mtp") {
      e.mtp_head = e.mtp_part = true;
    } else if (a == "--right") {
      e.right_a_pass = std::stoull(next());
    } else if (a == "--rows") {
      std::ifstream f(next(), std::ios::binary);
      std::string bytes((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
      // Uses the vocabulary known so far, so --vocab has to stand before --rows. With 64 values a
      // row takes 256 bytes; trailing bytes short of a row are dropped.
      size_t row_bytes = e.vocab * sizeof(float);
      for (size_t at = 0; at + row_bytes <= bytes.size(); at += row_bytes) {
        std::vector<float> row(e.vocab);
        std::memcpy(row.data(), bytes.data() + at, row_bytes);
        e.rows.push_back(std::move(row));
      }
    } else if (a == "--fail") {
      std::string v = next();
      size_t eq = v.find('=');
      // Without an equals sign eq is npos, so the whole text is the name. "decode#2=lost" makes
      // only the second decode fail, with the text "lost".
      e.failures[v.substr(0, eq)] = eq == std::string::npos ? "scripted failure" : v.substr(eq + 1);
    } else if (a == "--free") {
      e.free_bytes.clear();
      for (auto& s : split(next()))
        e.free_bytes.push_back(s == "-" ? std::nullopt : std::optional<uint64_t>(uint64_t(std::stod(s) * (1ull << 30))));
    } else if (a == "--calls") {
      calls_path = next();
    } else {
      std::fprintf(stderr, "%s: not an option of the tool\n", a.c_str());
      return 2;
    }
  }
  SharedStore store = new_expert_store();
  SharedQxSide side = new_qx_expert_side();
  QxLoop loop = make_qx_loop(e, *store, *side, stdout);
  Status outcome = serve_qx_lines(loop, stdin);
  // Written before the outcome is looked at, so a run that ended in an error leaves its calls as
  // well.
  if (!calls_path.empty()) {
    std::ofstream f(calls_path);
    for (const std::string& c : e.calls) f << c << "\n";
  }
  if (outcome) {
    std::fprintf(stderr, "pelk-engine: %s\n", outcome->c_str());
    return 1;
  }
  return 0;
}
