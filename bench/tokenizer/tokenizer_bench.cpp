// tokenizer_bench TOKENIZER_JSON TEXTS_FILE [SECONDS]: encodes the texts (one JSON string
// per line) over and over on one thread and prints {"mb_per_s": ..., "tokens": ...}.
#include <chrono>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "tokenizer/tokenizer.h"

// Loads the tokenizer and parses all texts before the clock starts, then encodes the whole set in
// full rounds until the time is used up and prints one JSON line.
int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: tokenizer_bench TOKENIZER_JSON TEXTS_FILE [SECONDS]\n");
    return 2;
  }
  double seconds = argc > 3 ? std::stod(argv[3]) : 2.0;
  auto loaded = pelk::Tokenizer::from_file(argv[1]);
  if (!loaded.ok()) {
    std::fprintf(stderr, "%s: %s\n", argv[1], loaded.error.c_str());
    return 1;
  }
  std::vector<std::string> texts;
  std::ifstream in(argv[2]);
  std::string line;
  size_t bytes = 0;
  while (std::getline(in, line)) {
    texts.push_back(nlohmann::json::parse(line).get<std::string>());
    // Counts the decoded text, without the JSON quotes and escapes.
    bytes += texts.back().size();
  }
  using clock = std::chrono::steady_clock;
  size_t rounds = 0, tokens = 0;
  auto start = clock::now();
  double elapsed = 0;
  // At least one round runs, even for 0 seconds, and the last is always finished.
  do {
    // Reset each round, so the printed count is that of one pass.
    tokens = 0;
    for (const std::string& t : texts) tokens += loaded.tokenizer->encode(t, false).ids.size();
    ++rounds;
    elapsed = std::chrono::duration<double>(clock::now() - start).count();
  } while (elapsed < seconds);
  // For example, 2,000,000 bytes over 10 rounds in 2.5 s print 8 MB/s.
  std::cout << nlohmann::json{{"mb_per_s", bytes * rounds / elapsed / 1e6}, {"tokens", tokens}}.dump() << "\n";
  return 0;
}
