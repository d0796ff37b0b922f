// tokenize_tool TOKENIZER_JSON: answers one JSON request per input line with one JSON line.
//   {"encode": "text", "add_special": true}        -> {"ids": [...]}
//   {"encode_hex": "68c3a9", "add_special": false} -> {"ids": [...]}    (raw bytes, any)
//   {"decode": [ids], "skip_special": false}        -> {"text": "..."}
//   {"stream": [ids], "skip_special": false}        -> {"pieces_hex": [...], "rest_hex": "..."}
//   {"info": true}                                  -> {"vocab_size": N, "added": [[id, text, special], ...]}
// A failure is {"error": "..."}.
#include <cstdio>
#include <iostream>
#include <nlohmann/json.hpp>
#include <string>

#include "tokenizer/tokenizer.h"

using nlohmann::json;

namespace {

std::string to_hex(const std::string& bytes) {
  static const char* digits = "0123456789abcdef";
  std::string out;
  // Read as unsigned, since a signed char holding C3 would shift to a negative index into the
  // digits.
  for (unsigned char b : bytes) {
    out.push_back(digits[b >> 4]);
    out.push_back(digits[b & 15]);
  }
  return out;
}

std::string from_hex(const std::string& hex) {
  std::string out;
  // Takes two digits at a time, so "68c3a9" gives three bytes and an odd last digit is ignored. A
  // pair like "zz" makes stoi throw, which main turns into a "bad request" reply.
  for (size_t i = 0; i + 1 < hex.size(); i += 2) out.push_back(static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16)));
  return out;
}

std::vector<uint32_t> ids_of(const json& list) {
  std::vector<uint32_t> ids;
  for (const json& v : list) ids.push_back(v.get<uint32_t>());
  return ids;
}

json answer(const pelk::Tokenizer& tokenizer, const json& req) {
  // The first known key in the order of these tests decides, so a request with both "encode" and
  // "decode" is encoded.
  if (req.contains("encode") || req.contains("encode_hex")) {
    // The JSON parser refuses ill-formed UTF-8 in strings, so "encode_hex" is the way to hand such
    // bytes to the tokenizer.
    std::string text = req.contains("encode") ? req["encode"].get<std::string>() : from_hex(req["encode_hex"].get<std::string>());
    auto r = tokenizer.encode(text, req.value("add_special", false));
    if (!r.ok()) return {{"error", r.error}};
    return {{"ids", r.ids}};
  }
  if (req.contains("decode")) {
    auto r = tokenizer.decode(ids_of(req["decode"]), req.value("skip_special", false));
    if (!r.ok()) return {{"error", r.error}};
    return {{"text", r.text}};
  }
  if (req.contains("stream")) {
    pelk::DecodeStream stream(req.value("skip_special", false));
    json pieces = json::array();
    for (uint32_t id : ids_of(req["stream"])) {
      auto r = stream.push(tokenizer, id);
      if (!r.ok()) return {{"error", r.error}};
      // One entry per id, empty when the id settles no text, so the pieces line up with the ids of
      // the request.
      pieces.push_back(to_hex(r.text));
    }
    auto rest = stream.rest(tokenizer);
    if (!rest.ok()) return {{"error", rest.error}};
    return {{"pieces_hex", pieces}, {"rest_hex", to_hex(rest.text)}};
  }
  if (req.contains("info")) {
    json added = json::array();
    // The braces begin with a number, so the library builds an array of three values and not an
    // object.
    for (const auto& t : tokenizer.added_tokens()) added.push_back({t.id, t.text, t.special});
    return {{"vocab_size", tokenizer.vocab_size()}, {"added", added}};
  }
  return {{"error", "unknown request"}};
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: tokenize_tool TOKENIZER_JSON < requests\n");
    return 2;
  }
  auto loaded = pelk::Tokenizer::from_file(argv[1]);
  if (!loaded.ok()) {
    std::cout << json{{"error", loaded.error}}.dump() << "\n";
    return 1;
  }
  std::string line;
  while (std::getline(std::cin, line)) {
    json reply;
    // A line that fails, an empty one included, gets an error reply and the loop goes on, so
    // replies stay in step with the input lines.
    try {
      reply = answer(*loaded.tokenizer, json::parse(line));
    } catch (const std::exception& e) {
      reply = {{"error", std::string("bad request: ") + e.what()}};
    }
    // This dump is outside the try block, and ill-formed UTF-8 in a string would make it throw;
    // the replace handler writes U+FFFD instead. The flush lets a program that waits on a pipe
    // read the reply before it sends the next request.
    std::cout << reply.dump(-1, ' ', false, json::error_handler_t::replace) << "\n" << std::flush;
  }
  return 0;
}
