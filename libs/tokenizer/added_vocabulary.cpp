/*
 * Reads the list of added tokens, gives each an id, and later cuts their texts out of the input so
 * that the model only has to handle what is left. The constructor sorts the tokens into two byte
 * tries: raw_ for those matched against the input as it stands, normalized_ for those matched
 * after normalization. split() runs cut() with raw_ first, normalizes the text runs that remain,
 * and runs cut() with normalized_ on these. Both tries are filled once, in the constructor, and
 * the const methods only read them.
 */
#include "tokenizer/added_vocabulary.h"

#include <algorithm>

#include "tokenizer/json_fields.h"
#include "tokenizer/unicode.h"

namespace pelk::tok {

namespace {

bool same_token(const AddedToken& a, const AddedToken& b) {
  return a.content == b.content && a.single_word == b.single_word && a.lstrip == b.lstrip &&
         a.rstrip == b.rstrip && a.normalized == b.normalized && a.special == b.special;
}

bool word_char_before(std::string_view text, size_t end) {
  if (end == 0) return false;
  size_t start = previous_char_start(text, end);
  return is_word_char(next_char(text, start));
}

bool word_char_after(std::string_view text, size_t start) {
  if (start >= text.size()) return false;
  return is_word_char(next_char(text, start));
}

}  // namespace

AddedVocabulary::AddedVocabulary(const json& list, const Bpe& model, const Normalizer* normalizer) {
  if (list.is_null()) return;
  if (!list.is_array()) throw TokenizerError("\"added_tokens\" is not a list");
  std::vector<AddedToken> given;
  for (const json& item : list) {
    if (!item.is_object()) throw TokenizerError("an added token is not a JSON object");
    AddedToken t;
    t.content = string_field(item, "content", "an added token");
    std::string where = "the added token " + debug_json(t.content);
    t.special = bool_field(item, "special", false, where);
    t.single_word = bool_field(item, "single_word", false, where);
    t.lstrip = bool_field(item, "lstrip", false, where);
    t.rstrip = bool_field(item, "rstrip", false, where);
    t.normalized = bool_field(item, "normalized", !t.special, where);
    given.push_back(std::move(t));
  }

  // Ids as the vocabulary gives them; a token it lacks takes the next id after it.
  std::vector<AddedToken> specials, others;
  for (const AddedToken& t : given)
    if (t.special && !t.content.empty() && special_texts_.insert(t.content).second) specials.push_back(t);
  std::unordered_map<uint32_t, AddedToken> by_id;
  std::optional<uint32_t> highest;
  uint32_t model_size = static_cast<uint32_t>(model.size());
  for (AddedToken t : given) {
    if (t.content.empty()) continue;
    // A token listed again with the same settings changes nothing.
    if (auto known = id_by_content_.find(t.content); known != id_by_content_.end()) {
      auto old = by_id.find(known->second);
      if (old != by_id.end() && same_token(old->second, t)) continue;
    }
    // A known text keeps its id, then the model's own id counts, and only then is a new one made.
    // With 100 model entries and nothing listed yet, the first new token gets 100 and the next
    // 101; if a model token with id 5 came first, highest is 5 and the new token still gets 100.
    uint32_t id;
    if (auto known = id_by_content_.find(t.content); known != id_by_content_.end())
      id = known->second;
    else if (auto in_model = model.token_to_id(t.content))
      id = *in_model;
    else if (!highest)
      id = model_size;
    else
      id = (*highest >= model_size || model_size == 0) ? *highest + 1 : model_size;
    highest = highest ? std::max(*highest, id) : id;
    id_by_content_[t.content] = id;
    t.id = id;
    t.decoded = t.normalized && normalizer ? normalizer->apply(t.content) : t.content;
    // A text listed again with other settings keeps its id and replaces the earlier entry, so
    // cut() reads the flags of the last listing.
    by_id[id] = t;
    if (!special_texts_.count(t.content)) others.push_back(t);
  }
  for (auto& [id, t] : by_id) tokens_.push_back(t);
  std::sort(tokens_.begin(), tokens_.end(), [](const AddedToken& a, const AddedToken& b) { return a.id < b.id; });
  // Positions are taken only after the sort by id, since by_id yields its entries in no fixed
  // order.
  for (size_t i = 0; i < tokens_.size(); ++i) index_by_id_[tokens_[i].id] = i;

  auto enlist = [&](const AddedToken& t) {
    // The copies in specials were made before ids were handed out and still hold id 0, so the map
    // is asked instead.
    auto id = id_by_content_.find(t.content);
    if (id == id_by_content_.end()) return;
    if (!t.normalized) {
      raw_.patterns.push_back(t.content);
      raw_.ids.push_back(id->second);
    } else {
      normalized_.patterns.push_back(normalizer ? normalizer->apply(t.content) : t.content);
      normalized_.ids.push_back(id->second);
    }
  };
  // Specials go in first because build() keeps the first of equal patterns: if a normalizer turns
  // two texts into the same one, the special token wins.
  for (const AddedToken& t : specials) enlist(t);
  for (const AddedToken& t : others) enlist(t);
  raw_.build();
  normalized_.build();
}

const AddedToken* AddedVocabulary::by_id_or_null(uint32_t id) const {
  auto it = index_by_id_.find(id);
  return it == index_by_id_.end() ? nullptr : &tokens_[it->second];
}

const AddedToken* AddedVocabulary::by_id(uint32_t id) const { return by_id_or_null(id); }

std::optional<uint32_t> AddedVocabulary::id_of(std::string_view content) const {
  auto it = id_by_content_.find(std::string(content));
  if (it == id_by_content_.end()) return std::nullopt;
  return it->second;
}

void AddedVocabulary::Matcher::build() {
  nodes.assign(1, Node{});
  for (uint32_t i = 0; i < patterns.size(); ++i) {
    const std::string& pat = patterns[i];
    if (pat.empty()) continue;
    starts[static_cast<unsigned char>(pat[0])] = true;
    uint32_t at = 0;
    for (unsigned char b : pat) {
      auto& kids = nodes[at].children;
      auto it = std::lower_bound(kids.begin(), kids.end(), b, [](const auto& kid, unsigned char v) { return kid.first < v; });
      if (it != kids.end() && it->first == b) {
        at = it->second;
      } else {
        uint32_t next = static_cast<uint32_t>(nodes.size());
        // The child link goes in before nodes grows: emplace_back may move the nodes, after which
        // kids and it must not be used.
        kids.insert(it, {b, next});
        nodes.emplace_back();
        at = next;
      }
    }
    if (nodes[at].pattern < 0) nodes[at].pattern = i;  // the first of equal patterns wins
  }
}

bool AddedVocabulary::Matcher::find(std::string_view text, size_t from, size_t& start, size_t& index) const {
  if (patterns.empty()) return false;
  for (size_t i = from; i < text.size(); ++i) {
    if (!starts[static_cast<unsigned char>(text[i])]) continue;
    uint32_t at = 0;
    // The walk goes on past a complete pattern to look for a longer one. With "ab" and "abcd" in
    // the trie, "xabcx" sets longest at "ab", breaks at the last "x" and reports "ab" at 1.
    int64_t longest = -1;
    for (size_t k = i; k < text.size(); ++k) {
      const auto& kids = nodes[at].children;
      unsigned char b = static_cast<unsigned char>(text[k]);
      auto it = std::lower_bound(kids.begin(), kids.end(), b, [](const auto& kid, unsigned char v) { return kid.first < v; });
      if (it == kids.end() || it->first != b) break;
      at = it->second;
      if (nodes[at].pattern >= 0) longest = nodes[at].pattern;
    }
    if (longest >= 0) {
      start = i;
      index = static_cast<size_t>(longest);
      return true;
    }
  }
  return false;
}

void AddedVocabulary::cut(const Segment& segment, const Matcher& matcher, std::vector<Segment>& out) const {
  std::string_view text = segment.text;
  size_t done = 0;  // end of what has been handed out
  size_t from = 0, start = 0, index = 0;
  while (matcher.find(text, from, start, index)) {
    size_t stop = start + matcher.patterns[index].size();
    from = stop;
    uint32_t id = matcher.ids[index];
    const AddedToken& token = *by_id_or_null(id);
    // A rejected match stays in the text, as done does not move while from does. For a single_word
    // "ab", "cab ab" yields "cab " and "ab".
    if (token.single_word && (word_char_before(text, start) || word_char_after(text, stop))) continue;
    if (token.lstrip) {
      size_t s = start;
      while (s > 0) {
        size_t prev = previous_char_start(text, s);
        size_t probe = prev;
        if (!is_unicode_space(next_char(text, probe))) break;
        s = prev;
      }
      // Space that the previous token took through rstrip is not handed out twice: in "<a>  <b>"
      // the scan for "<b>" goes back to 3, but done is 5.
      start = std::max(s, done);
    }
    if (token.rstrip) {
      while (stop < text.size()) {
        size_t probe = stop;
        if (!is_unicode_space(next_char(text, probe))) break;
        stop = probe;
      }
    }
    if (done < start) out.push_back({std::string(text.substr(done, start - done)), segment.at_origin && done == 0, -1});
    out.push_back({std::string(text.substr(start, stop - start)), false, id});
    done = stop;
  }
  // build() skips empty patterns, so done is 0 only if no match was accepted; the segment then
  // passes on whole, with its at_origin.
  if (done == 0) {
    if (!text.empty()) out.push_back(segment);
    return;
  }
  if (done < text.size()) out.push_back({std::string(text.substr(done)), false, -1});
}

std::vector<Segment> AddedVocabulary::split(std::string_view text, const Normalizer* normalizer) const {
  std::vector<Segment> first;
  cut(Segment{std::string(text), true, -1}, raw_, first);
  std::vector<Segment> out;
  out.reserve(first.size());
  for (Segment& s : first) {
    if (s.token >= 0) {
      out.push_back(std::move(s));
      continue;
    }
    // The patterns in normalized_ went through the constructor's normalizer, so matching relies on
    // the same one being passed here. at_origin tells it whether this run starts the input.
    if (normalizer) s.text = normalizer->apply(std::move(s.text), s.at_origin);
    if (s.text.empty()) continue;
    cut(s, normalized_, out);
  }
  return out;
}

}  // namespace pelk::tok
