/*
 * Builds the step that adds special token ids around an encoded text, and applies it to the id
 * list in place. The template, Bert and Roberta kinds all reduce to the same pair of lists, one
 * put before the text and one after it. Descriptions are checked in full while building, so
 * applying a step has no bad input left to report. A Sequence holds steps of the same interface
 * and runs them one after another on the same ids.
 */
#include "tokenizer/post_processor.h"

#include "tokenizer/json_fields.h"

namespace pelk::tok {

namespace {

// The ids to put before and after the text.
struct Surround : PostProcessor {
  std::vector<uint32_t> before, after;
  void apply(std::vector<uint32_t>& ids) const override {
    // With 101 before and 102 after, the ids 7, 8 become 101, 7, 8, 102.
    ids.insert(ids.begin(), before.begin(), before.end());
    ids.insert(ids.end(), after.begin(), after.end());
  }
};

struct Sequence : PostProcessor {
  std::vector<std::unique_ptr<PostProcessor>> steps;
  void apply(std::vector<uint32_t>& ids) const override {
    // Each step wraps what the earlier ones produced, so later steps end up outermost: putting 1
    // in front and then 2 turns 7 into 2, 1, 7.
    for (const auto& s : steps) s->apply(ids);
  }
};

// Reads a two-element list such as ["[SEP]", 102] and returns the id. The token's text is not
// compared with anything.
uint32_t id_of_pair(const json& desc, const char* key, std::string_view where) {
  const json& pair = required(desc, key, where);
  if (!pair.is_array() || pair.size() != 2 || !is_token_id(pair[1]))
    throw TokenizerError(std::string(where) + ": \"" + key + "\" is not a token and its id");
  return pair[1].get<uint32_t>();
}

// Walks the template for a single text and sorts its special tokens by which side of the text they
// stand on. The template for pairs is not read.
std::unique_ptr<PostProcessor> template_processing(const json& desc, std::string_view where) {
  const json& single = required(desc, "single", where);
  if (!single.is_array()) throw TokenizerError(std::string(where) + ": \"single\" is not a list");
  auto it = desc.find("special_tokens");
  // If this is not an object, the lookup by name below finds nothing and the token is reported as
  // having no ids.
  const json specials = it == desc.end() || it->is_null() ? json::object() : *it;
  auto s = std::make_unique<Surround>();
  bool seen_text = false;
  for (const json& piece : single) {
    if (!piece.is_object() || piece.size() != 1)
      throw TokenizerError(std::string(where) + ": a piece of \"single\" is not understood: " + piece.dump());
    // The key is tested first because operator[] on a const json must not be given a key that is
    // absent.
    if (piece.contains("Sequence")) {
      const json& seq = piece["Sequence"];
      std::string which = seq.is_object() && seq.contains("id") && seq["id"].is_string() ? seq["id"].get<std::string>() : "";
      // The text must appear exactly once: a second "A" or any other id is refused here, and a
      // template without it after the loop.
      if (which != "A" || seen_text)
        throw TokenizerError(std::string(where) + ": a single text's template must hold the text \"A\" once");
      seen_text = true;
      continue;
    }
    if (!piece.contains("SpecialToken"))
      throw TokenizerError(std::string(where) + ": a piece of \"single\" is not understood: " + piece.dump());
    std::string name = string_field(piece["SpecialToken"], "id", where);
    auto found = specials.find(name);
    if (found == specials.end() || !found->is_object() || !found->contains("ids") || !(*found)["ids"].is_array())
      throw TokenizerError(std::string(where) + ": the special token " + debug_json(name) + " has no ids");
    // One special token may stand for several ids; they are added in their listed order, before or
    // after the text depending on whether "A" has been passed.
    for (const json& id : (*found)["ids"]) {
      if (!is_token_id(id))
        throw TokenizerError(std::string(where) + ": the special token " + debug_json(name) + " has an id that is not one");
      (seen_text ? s->after : s->before).push_back(id.get<uint32_t>());
    }
  }
  if (!seen_text) throw TokenizerError(std::string(where) + ": a single text's template must hold the text \"A\" once");
  return s;
}

}  // namespace

// A nullptr result means the ids stay as they are, and callers have to allow for it, as the
// Sequence branch does.
std::unique_ptr<PostProcessor> make_post_processor(const json& desc) {
  if (desc.is_null()) return nullptr;
  std::string kind = kind_of(desc, "post-processor");
  std::string where = "the post-processor " + kind;
  if (kind == "ByteLevel") return nullptr;  // it only moves offsets
  if (kind == "TemplateProcessing") return template_processing(desc, where);
  if (kind == "BertProcessing" || kind == "RobertaProcessing") {
    auto s = std::make_unique<Surround>();
    s->before.push_back(id_of_pair(desc, "cls", where));
    s->after.push_back(id_of_pair(desc, "sep", where));
    return s;
  }
  if (kind == "Sequence") {
    auto seq = std::make_unique<Sequence>();
    const json& list = required(desc, "processors", where);
    if (!list.is_array()) throw TokenizerError(where + ": \"processors\" is not a list");
    for (const json& item : list) {
      auto step = make_post_processor(item);
      if (step) seq->steps.push_back(std::move(step));
    }
    return seq;
  }
  throw TokenizerError("the post-processor \"" + kind + "\" is not supported");
}

}  // namespace pelk::tok
