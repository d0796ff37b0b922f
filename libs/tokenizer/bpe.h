// The BPE model: a vocabulary and ranked merges, applied to one pre-tokenized piece at a time.
#pragma once

#include <cstdint>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace pelk::tok {

struct TextHash {
  using is_transparent = void;
  size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
};
using Vocab = std::unordered_map<std::string, uint32_t, TextHash, std::equal_to<>>;

class Bpe {
 public:
  explicit Bpe(const nlohmann::json& desc);

  // Appends the ids of `word` to `out`.
  void tokenize(std::string_view word, std::vector<uint32_t>& out) const;

  std::optional<uint32_t> token_to_id(std::string_view token) const;
  const std::string* id_to_token(uint32_t id) const;
  // Number of entries in the vocabulary (ids may leave gaps).
  size_t size() const { return vocab_.size(); }
  uint32_t id_limit() const { return static_cast<uint32_t>(tokens_.size()); }

 private:
  struct MergeStep {
    uint32_t rank;
    uint32_t merged;
  };
  std::optional<MergeStep> merge_of(uint32_t left, uint32_t right) const;
  void merge_symbols(std::vector<uint32_t>& ids) const;

  Vocab vocab_;
  std::vector<std::string> tokens_;  // by id; empty where the vocabulary has no id
  std::vector<bool> has_token_;
  // Merges by the pair of ids, in an open-addressed table: the hottest lookup of encoding.
  struct MergeSlot {
    uint64_t pair = kEmptyPair;
    MergeStep step{};
  };
  static constexpr uint64_t kEmptyPair = ~uint64_t{0};
  void insert_merge(uint64_t pair, MergeStep step);
  std::vector<MergeSlot> merge_table_;
  uint64_t merge_mask_ = 0;
  std::optional<std::string> unk_token_;
  std::string prefix_;  // continuing_subword_prefix
  std::string suffix_;  // end_of_word_suffix
  bool fuse_unk_ = false;
  bool byte_fallback_ = false;
  bool ignore_merges_ = false;
  uint32_t byte_ids_[256];
  // Ids of the characters below U+0800 (the byte-level alphabet among them) that are tokens.
  static constexpr char32_t kSmallChars = 0x800;
  std::vector<int64_t> small_char_ids_;
  bool have_byte_ids_ = false;
};

}  // namespace pelk::tok
