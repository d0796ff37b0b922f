// Added tokens: texts that are cut out of the input before the model sees it.
#pragma once

#include <cstdint>
#include <optional>
#include <nlohmann/json_fwd.hpp>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "tokenizer/bpe.h"
#include "tokenizer/stages.h"

namespace pelk::tok {

struct AddedToken {
  std::string content;
  uint32_t id = 0;
  bool single_word = false;
  bool lstrip = false;
  bool rstrip = false;
  bool normalized = true;
  bool special = false;
  std::string decoded;  // what decoding gives for it: the content, normalized when `normalized`
};

// A run of the input: either a matched added token or text still to tokenize.
struct Segment {
  std::string text;
  bool at_origin = false;
  int64_t token = -1;  // the added token's id, or -1 for text
};

class AddedVocabulary {
 public:
  // Reads "added_tokens"; ids are those the model's vocabulary gives, new ones follow it.
  AddedVocabulary(const nlohmann::json& list, const Bpe& model, const Normalizer* normalizer);

  // Cuts the non-normalized tokens out of `text`, normalizes the rest, then cuts the
  // normalized tokens out of that.
  std::vector<Segment> split(std::string_view text, const Normalizer* normalizer) const;

  const std::vector<AddedToken>& tokens() const { return tokens_; }
  const AddedToken* by_id(uint32_t id) const;
  std::optional<uint32_t> id_of(std::string_view content) const;
  bool is_special_text(std::string_view text) const { return special_texts_.count(std::string(text)) > 0; }

 private:
  // Leftmost-longest search over one group of patterns, through a byte trie.
  struct Matcher {
    std::vector<std::string> patterns;
    std::vector<uint32_t> ids;
    struct Node {
      std::vector<std::pair<unsigned char, uint32_t>> children;  // by byte, sorted
      int64_t pattern = -1;                                      // the pattern ending here
    };
    std::vector<Node> nodes;  // nodes[0] is the root
    bool starts[256] = {};    // bytes that begin some pattern
    void build();
    // The pattern matching leftmost at or after `from`, longest there; false when none.
    bool find(std::string_view text, size_t from, size_t& start, size_t& index) const;
  };
  const AddedToken* by_id_or_null(uint32_t id) const;
  void cut(const Segment& segment, const Matcher& matcher, std::vector<Segment>& out) const;

  std::vector<AddedToken> tokens_;  // in file order, one per content
  std::unordered_map<uint32_t, size_t> index_by_id_;
  std::unordered_map<std::string, uint32_t> id_by_content_;
  std::unordered_set<std::string> special_texts_;
  Matcher raw_;
  Matcher normalized_;
};

}  // namespace pelk::tok
