/*
 * Turns one word into token ids by splitting it into characters, looking each up and then joining
 * neighbouring ids as the ranked merges say. The constructor checks the model description and
 * builds the lookups: the vocabulary both ways, an open-addressed table of merges keyed by id
 * pairs, and direct tables for short characters and byte tokens. tokenize() uses these to make the
 * starting ids and hands them to merge_symbols(). The tables do not change after construction; the
 * const methods only read them.
 */
#include "tokenizer/bpe.h"

#include <cstdio>
#include <queue>

#include "tokenizer/json_fields.h"
#include "tokenizer/unicode.h"

namespace pelk::tok {

namespace {

constexpr std::string_view kWhere = "the BPE model";

std::optional<std::string> optional_text(const json& desc, const char* key) {
  auto it = desc.find(key);
  if (it == desc.end() || it->is_null()) return std::nullopt;
  if (!it->is_string()) throw TokenizerError(std::string(kWhere) + ": \"" + key + "\" is not a string");
  return it->get<std::string>();
}

uint64_t pair_key(uint32_t a, uint32_t b) { return (static_cast<uint64_t>(a) << 32) | b; }

// The low bits of the product depend on the right id alone, so 20 of them are dropped before the
// callers apply merge_mask_. insert_merge() and merge_of() must start from the same slot.
uint64_t slot_of(uint64_t pair) { return (pair * 0x9E3779B97F4A7C15ull) >> 20; }

}  // namespace

Bpe::Bpe(const json& desc) {
  auto dropout = desc.find("dropout");
  if (dropout != desc.end() && !dropout->is_null() && !(dropout->is_number() && dropout->get<double>() == 0.0))
    throw TokenizerError("BPE dropout is not supported (it makes tokenization random)");
  const json& vocab = required(desc, "vocab", kWhere);
  if (!vocab.is_object()) throw TokenizerError("the BPE model's \"vocab\" is not an object");
  vocab_.reserve(vocab.size());
  for (auto it = vocab.begin(); it != vocab.end(); ++it) {
    if (is_id_past_limit(*it))
      throw TokenizerError("the BPE model's vocabulary gives " + debug_json(it.key()) + " the id " + it->dump() +
                           ": the vocabulary limit is reached (ids lie below " + std::to_string(kMaxTokenId) + ")");
    if (!is_token_id(*it))
      throw TokenizerError("the BPE model's vocabulary gives " + debug_json(it.key()) + " the id " + it->dump() +
                           ", which is not an id");
    uint32_t id = it->get<uint32_t>();
    vocab_[it.key()] = id;
    // Ids may come in any order and leave gaps: ids 0 and 3 make tokens_ four long, and has_token_
    // stays false for 1 and 2, which keeps a gap apart from a token whose text is empty.
    if (id >= tokens_.size()) {
      tokens_.resize(id + 1);
      has_token_.resize(id + 1, false);
    }
    tokens_[id] = it.key();
    has_token_[id] = true;
  }
  unk_token_ = optional_text(desc, "unk_token");
  prefix_ = optional_text(desc, "continuing_subword_prefix").value_or("");
  suffix_ = optional_text(desc, "end_of_word_suffix").value_or("");
  fuse_unk_ = bool_field(desc, "fuse_unk", false, kWhere);
  byte_fallback_ = bool_field(desc, "byte_fallback", false, kWhere);
  ignore_merges_ = bool_field(desc, "ignore_merges", false, kWhere);

  const json& merges = required(desc, "merges", kWhere);
  if (!merges.is_array()) throw TokenizerError("the BPE model's \"merges\" is not a list");
  // A power of two lets a mask replace the modulo, and at least half the slots stay empty, so a
  // probe always ends. For 100 merges the loop stops at 256 and the mask is 255.
  size_t capacity = 16;
  while (capacity < merges.size() * 2) capacity *= 2;
  merge_table_.assign(capacity, MergeSlot{});
  merge_mask_ = capacity - 1;
  uint32_t rank = 0;
  for (const json& m : merges) {
    std::string left, right;
    if (m.is_string()) {
      const std::string& line = m.get_ref<const std::string&>();
      size_t space = line.find(' ');
      if (space == std::string::npos || line.find(' ', space + 1) != std::string::npos)
        throw TokenizerError("the BPE merge " + m.dump() + " is not two tokens");
      left = line.substr(0, space);
      right = line.substr(space + 1);
    } else if (m.is_array() && m.size() == 2 && m[0].is_string() && m[1].is_string()) {
      left = m[0].get<std::string>();
      right = m[1].get<std::string>();
    } else {
      throw TokenizerError("the BPE merge " + m.dump() + " is not two tokens");
    }
    auto a = vocab_.find(left), b = vocab_.find(right);
    if (a == vocab_.end() || b == vocab_.end())
      throw TokenizerError("the BPE merge " + m.dump() + " names a token that is not in the vocabulary");
    // The right token's continuation prefix is dropped by length: with prefix "##", "un" and
    // "##do" join to "undo". This is why prefix_ is read before the merges. The min keeps substr
    // from throwing on a right token shorter than the prefix.
    std::string joined = left + right.substr(std::min(prefix_.size(), right.size()));
    auto merged = vocab_.find(joined);
    if (merged == vocab_.end())
      throw TokenizerError("the BPE merge " + m.dump() + " makes a token that is not in the vocabulary");
    insert_merge(pair_key(a->second, b->second), MergeStep{rank++, merged->second});
  }
  // Characters below U+0800 take one or two UTF-8 bytes, so tokenize() can find them by index
  // instead of hashing; -1 marks one that is no token.
  small_char_ids_.assign(kSmallChars, -1);
  for (char32_t c = 0; c < kSmallChars; ++c) {
    std::string text;
    append_utf8(text, c);
    if (auto it = vocab_.find(text); it != vocab_.end()) small_char_ids_[c] = it->second;
  }
  if (byte_fallback_) {
    // Stays true only if all 256 names from <0x00> to <0xFF> are in the vocabulary; otherwise
    // byte_ids_ is not fully set and tokenize() must look the names up.
    have_byte_ids_ = true;
    for (int b = 0; b < 256; ++b) {
      char name[8];
      std::snprintf(name, sizeof name, "<0x%02X>", b);
      auto it = vocab_.find(std::string_view(name));
      if (it == vocab_.end())
        have_byte_ids_ = false;
      else
        byte_ids_[b] = it->second;
    }
  }
}

std::optional<uint32_t> Bpe::token_to_id(std::string_view token) const {
  auto it = vocab_.find(token);
  if (it == vocab_.end()) return std::nullopt;
  return it->second;
}

const std::string* Bpe::id_to_token(uint32_t id) const {
  if (id >= tokens_.size() || !has_token_[id]) return nullptr;
  return &tokens_[id];
}

// A pair listed twice keeps its last rank, as the file's readers do.
void Bpe::insert_merge(uint64_t pair, MergeStep step) {
  for (uint64_t i = slot_of(pair) & merge_mask_;; i = (i + 1) & merge_mask_) {
    MergeSlot& slot = merge_table_[i];
    if (slot.pair == kEmptyPair || slot.pair == pair) {
      slot.pair = pair;
      slot.step = step;
      return;
    }
  }
}

std::optional<Bpe::MergeStep> Bpe::merge_of(uint32_t left, uint32_t right) const {
  uint64_t pair = pair_key(left, right);
  for (uint64_t i = slot_of(pair) & merge_mask_;; i = (i + 1) & merge_mask_) {
    const MergeSlot& slot = merge_table_[i];
    if (slot.pair == pair) return slot.step;
    // Entries are never removed, so an empty slot on the probe path proves that the pair has no
    // merge.
    if (slot.pair == kEmptyPair) return std::nullopt;
  }
}

void Bpe::tokenize(std::string_view word, std::vector<uint32_t>& out) const {
  if (word.empty()) return;
  if (ignore_merges_) {
    if (auto id = token_to_id(word)) {
      out.push_back(*id);
      return;
    }
  }
  std::vector<uint32_t> ids;
  ids.reserve(word.size());
  int64_t unk = -1;  // a pending unknown, kept back so that unknowns can fuse
  std::string scratch;
  size_t pos = 0;
  while (pos < word.size()) {
    size_t start = pos;
    pos += char_length(static_cast<unsigned char>(word[pos]));
    std::string_view piece = word.substr(start, pos - start);
    bool first = start == 0, last = pos >= word.size();
    // With prefix "##" and suffix "</w>", "abc" becomes "a", "##b" and "##c</w>". A word of one
    // character is both first and last and gets only the suffix.
    if ((!first && !prefix_.empty()) || (last && !suffix_.empty())) {
      scratch.assign(first ? "" : prefix_);
      scratch.append(piece);
      if (last) scratch.append(suffix_);
      piece = scratch;
    }
    int64_t known = -1;
    // The table holds bare characters, so a piece built in scratch with a prefix or suffix goes to
    // vocab_ even when it is short.
    if (piece.size() <= 2 && piece.data() != scratch.data()) {
      size_t at = 0;
      char32_t c = next_char(piece, at);
      if (c < kSmallChars) known = small_char_ids_[c];
    } else if (auto found = vocab_.find(piece); found != vocab_.end()) {
      known = found->second;
    }
    if (known >= 0) {
      if (unk >= 0) {
        ids.push_back(static_cast<uint32_t>(unk));
        unk = -1;
      }
      ids.push_back(static_cast<uint32_t>(known));
      continue;
    }
    if (byte_fallback_) {
      // Fallback takes the whole character or none of it: if the name of one byte is missing, the
      // character counts as unknown.
      bool all = have_byte_ids_;
      if (!all) {
        all = true;
        for (unsigned char b : piece) {
          char name[8];
          std::snprintf(name, sizeof name, "<0x%02X>", b);
          all &= vocab_.count(std::string_view(name)) > 0;
        }
      }
      if (all) {
        for (unsigned char b : piece) {
          if (have_byte_ids_) {
            ids.push_back(byte_ids_[b]);
          } else {
            char name[8];
            std::snprintf(name, sizeof name, "<0x%02X>", b);
            ids.push_back(vocab_.find(std::string_view(name))->second);
          }
        }
        continue;
      }
    }
    // The unknown token is looked up only here, so a model that names a missing one still loads
    // and throws at the first character that needs it. Without an unknown token the character adds
    // no id.
    if (unk_token_) {
      auto unk_id = vocab_.find(*unk_token_);
      if (unk_id == vocab_.end())
        throw TokenizerError("the BPE model's unknown token " + debug_json(*unk_token_) +
                             " is not in the vocabulary");
      // Three unknown characters in a row give three ids, or one with fuse_unk_, as the pending
      // one is then overwritten instead of pushed.
      if (unk >= 0 && !fuse_unk_) ids.push_back(static_cast<uint32_t>(unk));
      unk = unk_id->second;
    }
  }
  if (unk >= 0) ids.push_back(static_cast<uint32_t>(unk));
  merge_symbols(ids);
  out.insert(out.end(), ids.begin(), ids.end());
}

// Merges the pair of lowest rank, leftmost first, until no pair merges.
void Bpe::merge_symbols(std::vector<uint32_t>& ids) const {
  size_t n = ids.size();
  if (n < 2) return;
  struct Node {
    uint32_t id;
    int prev, next;
    bool live;
  };
  struct Candidate {
    uint32_t rank;
    uint32_t pos;
    uint32_t left, right;  // the pair as it was when queued
    uint32_t merged;
    // std::greater turns this into a queue with the lowest rank on top, ties going to the leftmost
    // pair.
    bool operator>(const Candidate& o) const { return rank != o.rank ? rank > o.rank : pos > o.pos; }
  };
  // Merging unlinks a node instead of erasing it, so the positions held in queued candidates stay
  // valid. For "abab" with merges a+b at rank 0 and ab+ab at rank 1, positions 0 and 2 merge
  // first, the second of these queues the new pair at 0, and one id remains.
  std::vector<Node> nodes(n);
  for (size_t i = 0; i < n; ++i) nodes[i] = {ids[i], static_cast<int>(i) - 1, i + 1 < n ? static_cast<int>(i + 1) : -1, true};
  std::priority_queue<Candidate, std::vector<Candidate>, std::greater<Candidate>> queue;
  for (size_t i = 0; i + 1 < n; ++i)
    if (auto m = merge_of(ids[i], ids[i + 1])) queue.push({m->rank, static_cast<uint32_t>(i), ids[i], ids[i + 1], m->merged});
  while (!queue.empty()) {
    Candidate top = queue.top();
    queue.pop();
    Node& left = nodes[top.pos];
    if (!left.live || left.next < 0) continue;
    Node& right = nodes[left.next];
    // A stale entry: one side has merged since. (Symbols only grow, so a changed pair can
    // never make the same token again.)
    if (left.id != top.left || right.id != top.right) continue;
    left.id = top.merged;
    right.live = false;
    left.next = right.next;
    if (right.next >= 0) nodes[right.next].prev = static_cast<int>(top.pos);
    if (left.prev >= 0)
      if (auto p = merge_of(nodes[left.prev].id, left.id))
        queue.push({p->rank, static_cast<uint32_t>(left.prev), nodes[left.prev].id, left.id, p->merged});
    if (left.next >= 0)
      if (auto p = merge_of(left.id, nodes[left.next].id))
        queue.push({p->rank, top.pos, left.id, nodes[left.next].id, p->merged});
  }
  ids.clear();
  for (const Node& node : nodes)
    if (node.live) ids.push_back(node.id);
}

}  // namespace pelk::tok
