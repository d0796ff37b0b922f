// A byte-level tokenizer for tests: ids 0-255 are bytes, 256 is "é", 257 " é", 258 " \xC3"
// (half a character), 259 an added special token "<|end|>".
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <nlohmann/json.hpp>
#include <string>

#include "tokenizer/tokenizer.h"

namespace pelk {

// Builds the tokenizer's JSON in memory and loads it through from_json, so tests need no file.
inline std::shared_ptr<const Tokenizer> byte_tokenizer() {
  using nlohmann::json;
  json vocab = json::object();
  int extra = 0;
  for (int b = 0; b < 256; ++b) {
    bool printable = (b >= '!' && b <= '~') || (b >= 0xA1 && b <= 0xAC) || (b >= 0xAE && b <= 0xFF);
    // Printable bytes stand for themselves; the others take code points from 256 up, in byte
    // order. Space is byte 32 after 32 other unprintable ones, so it becomes 256 + 32 = U+0120,
    // the Ġ below.
    char32_t c = printable ? b : 256 + extra++;
    std::string s;
    if (c < 0x80) {
      s.push_back(static_cast<char>(c));
    } else {
      // Two bytes are enough: 68 bytes are remapped, so the highest code point is 323.
      s.push_back(static_cast<char>(0xC0 | (c >> 6)));
      s.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    }
    vocab[s] = b;
  }
  // Ã and © stand for bytes C3 and A9, the UTF-8 form of é.
  vocab["Ã©"] = 256;
  vocab["ĠÃ©"] = 257;
  vocab["ĠÃ"] = 258;
  json file = {
      {"added_tokens", json::array({{{"id", 259}, {"content", "<|end|>"}, {"special", true}, {"normalized", false}}})},
      {"normalizer", nullptr},
      {"pre_tokenizer", {{"type", "ByteLevel"}, {"add_prefix_space", false}, {"use_regex", true}}},
      {"post_processor", nullptr},
      {"decoder", {{"type", "ByteLevel"}}},
      {"model", {{"type", "BPE"}, {"vocab", vocab}, {"merges", json::array({"Ã ©", "Ġ Ã", "ĠÃ ©"})}}},
  };
  auto loaded = Tokenizer::from_json(file.dump());
  EXPECT_TRUE(loaded.ok()) << loaded.error;
  return loaded.tokenizer;
}


}  // namespace pelk
