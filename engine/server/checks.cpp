// OpenAI-style request bodies: the key tables, check_request and read_request_settings.
#include <cmath>
#include <cstdio>
#include <cstdlib>

#include "base/text.h"
#include "base/utf8.h"
#include "server/api.h"
#include "server/fields.h"

namespace pelk {

namespace {

// Tail of a refusal sentence: it starts with the verb, so each use puts the key or feature name
// and a space in front of it.
constexpr std::string_view kNotSupported = "is not supported by this engine yet (PELK_ENGINE=0 runs vLLM, which has it)";

// Being listed here only keeps screen_request_keys from reporting the key through
// note_unknown_key. It neither checks the value nor makes the key do something; that takes code in
// check_request or read_request_settings.
constexpr const char* kKnownKeys[] = {
    "messages", "prompt", "model", "frequency_penalty", "logit_bias", "logprobs", "top_logprobs", "max_tokens",
    "max_completion_tokens", "n", "presence_penalty", "response_format", "seed", "stop", "stream", "stream_options",
    "temperature", "top_p", "tools", "tool_choice", "reasoning_effort", "include_reasoning", "parallel_tool_calls",
    "top_k", "min_p", "repetition_penalty", "stop_token_ids", "include_stop_str_in_output", "ignore_eos",
    "min_tokens", "skip_special_tokens", "allowed_token_ids", "echo", "add_generation_prompt", "add_special_tokens",
    "documents", "chat_template_kwargs", "request_id", "return_tokens_as_token_ids", "best_of", "user",
    "watermarking", "length_penalty", "spaces_between_special_tokens", "session_id", "store", "metadata",
    "safety_identifier", "prompt_cache_key", "verbosity", "modalities", "routed_experts_prompt_start"};

// Any non-null value under one of these keys is refused by screen_request_keys, whatever its kind,
// because each asks for constrained decoding.
constexpr const char* kStructuredKeys[] = {"structured_outputs", "guided_json", "guided_regex", "guided_choice",
                                           "guided_grammar", "guided_decoding_backend", "guided_whitespace_pattern"};

// A key that is tolerated only while it asks for nothing. `neutral` is JSON text, parsed at each
// comparison with its parse result used unchecked, so a new entry must hold valid JSON.
struct NeutralKey {
  const char* key;
  const char* neutral;
};
constexpr NeutralKey kNeutralKeys[] = {
    {"use_beam_search", "false"}, {"bad_words", "[]"}, {"prompt_logprobs", "null"}, {"logprob_token_ids", "null"},
    {"thinking_token_budget", "null"}, {"truncate_prompt_tokens", "null"}, {"truncation_side", "null"},
    {"return_token_ids", "false"}, {"return_prompt_text", "false"}, {"return_token_offsets", "false"},
    {"return_assistant_tokens_mask", "false"}, {"cache_salt", "null"}, {"kv_transfer_params", "null"},
    {"ec_transfer_params", "null"}, {"vllm_xargs", "null"}, {"repetition_detection", "null"},
    {"stream_interval", "null"}, {"priority", "0"}, {"chat_template", "null"}, {"media_io_kwargs", "null"},
    {"mm_processor_kwargs", "null"}, {"continue_final_message", "false"}, {"suffix", "null"},
    {"prompt_embeds", "null"}, {"functions", "null"}, {"function_call", "null"}, {"audio", "null"},
    {"prediction", "null"}, {"web_search_options", "null"}};

// Empty for anything but a JSON number, so a string such as "0.5" is not converted.
std::optional<double> number_of(const JsonValue& v) {
  if (!v.is_number()) return std::nullopt;
  return json_as_f64(v);
}

std::string num_text(double v) { return shortest_decimal(v); }

std::optional<uint64_t> plain_u64(const JsonValue& v) { return v.is_number() ? json_as_u64(v) : std::nullopt; }

// Collects the usable ids under `key`, keeping first-seen order and dropping repeats: [5, 5, 7]
// gives [5, 7]. Entries that are not unsigned integers are skipped without an error, since
// reporting them is the work of check_token_ids. An absent key and an empty list both give an
// empty result.
std::vector<uint32_t> token_id_list(const JsonValue& body, std::string_view key) {
  std::vector<uint32_t> out;
  const JsonValue* v = json_get(body, key);
  if (!v || !v->is_array()) return out;
  for (const JsonValue& m : v->items) {
    auto id = plain_u64(m);
    if (!id) continue;
    uint32_t t = static_cast<uint32_t>(*id);
    bool seen = false;
    for (uint32_t x : out) seen = seen || x == t;
    if (!seen) out.push_back(t);
  }
  return out;
}

// Returns the refusal text for a list of token ids, or nothing when the key is absent, null or in
// order. A non-integer ends the check at once, while out-of-range ids are gathered so that one
// message can name them all.
std::optional<std::string> check_token_ids(const JsonValue& body, std::string_view key, uint64_t vocab) {
  const JsonValue* v = json_get(body, key);
  if (!v || v->is_null()) return std::nullopt;
  if (!v->is_array()) return "`" + std::string(key) + "` must be a list of token ids.";
  std::vector<int64_t> bad;
  for (const JsonValue& m : v->items) {
    // Read as signed so that a negative id is reported with its own value as out of vocabulary.
    // With a vocabulary of 100, [5, 100, -1] is refused naming [100, -1].
    auto i = m.is_number() ? json_as_i64(m) : std::nullopt;
    if (!i) return std::string(key) + " must contain only integers.";
    if (*i < 0 || static_cast<uint64_t>(*i) >= vocab) bad.push_back(*i);
  }
  if (!bad.empty()) {
    std::string list = "[";
    for (size_t k = 0; k < bad.size(); ++k) list += (k ? ", " : "") + std::to_string(bad[k]);
    return "token_id(s) " + list + "] in " + std::string(key) +
           " contain out-of-vocab token ids. Vocabulary size: " + std::to_string(vocab);
  }
  // An empty allow list would permit no token at all, and token_id_list would later make it look
  // like an absent key. An empty stop_token_ids is harmless and passes.
  if (key == "allowed_token_ids" && v->items.empty()) return std::string("allowed_token_ids is not None and empty!");
  return std::nullopt;
}

// The outer result carries a refusal; the inner optional says whether log-probabilities were asked
// for and how many alternatives. Zero is a real request, distinct from an empty optional. Chat
// bodies use a boolean plus a count in "top_logprobs", while completion bodies put the count
// straight into "logprobs".
Result<std::optional<uint64_t>, std::string> check_logprobs(const JsonValue& body, bool chat, uint64_t vocab) {
  using Out = std::optional<uint64_t>;
  auto too_many = [&](int64_t v) {
    return "Requested sample logprobs of " + std::to_string(v) + ", which is greater than max allowed: 20";
  };
  if (chat) {
    bool on = false;
    if (auto refused = read_bool(body, "logprobs", on)) return err(std::move(*refused));
    Field top = int_field(body, "top_logprobs");
    if (top.error) return err(std::move(*top.error));
    // "logprobs": true alone means log-probabilities with no alternatives, hence 0 rather than an
    // empty optional.
    if (!top.present) return on ? Out(0) : Out();
    // -1 stands for the whole vocabulary, so the message reports the vocabulary size as the
    // requested count. It is tested before the general negative check below, which would otherwise
    // give a different refusal.
    if (top.i == -1) {
      if (!on) return err(std::string("when using `top_logprobs`, `logprobs` must be set to true."));
      return err(too_many(static_cast<int64_t>(vocab)));
    }
    if (top.i < -1) return err(std::string("`top_logprobs` must be a positive value or -1."));
    if (top.i > 0 && !on) return err(std::string("when using `top_logprobs`, `logprobs` must be set to true."));
    // Reached with the flag off only when top_logprobs is 0, which is accepted and counts as not
    // asking.
    if (!on) return Out();
    if (top.i > 20) return err(too_many(top.i));
    return Out(static_cast<uint64_t>(top.i));
  }
  Field lp = int_field(body, "logprobs");
  if (lp.error) return err(std::move(*lp.error));
  if (!lp.present) return Out();
  if (lp.i < -1) return err(std::string("`logprobs` must be a positive value or -1."));
  if (lp.i == -1) return err(too_many(static_cast<int64_t>(vocab)));
  if (lp.i > 20) return err(too_many(lp.i));
  return Out(static_cast<uint64_t>(lp.i));
}

// The type of "response_format", empty when there is none; one that is not an object with a
// type this server knows is refused rather than ignored.
Result<std::string, std::string> response_format_type(const JsonValue& body) {
  Field rf = object_field(body, "response_format");
  if (!rf.present && !rf.error) return std::string();
  // A field error leaves `type` null, so a "response_format" of the wrong kind falls through to
  // the same refusal as an unknown type.
  const JsonValue* type = rf.present ? json_get(*rf.value, "type") : nullptr;
  if (type && type->is_string())
    for (const char* known : {"text", "json_object", "json_schema"})
      if (type->text == known) return type->text;
  return err(std::string("`response_format` must be an object whose `type` is text, json_object or json_schema."));
}

// A member of another kind gives `otherwise`, just as an absent one does. check_request relies on
// having judged the kinds beforehand.
bool bool_member(const JsonValue& body, std::string_view key, bool otherwise) {
  const JsonValue* v = json_get(body, key);
  return v && v->is_bool() ? v->boolean : otherwise;
}

}  // namespace

// Turns the "logit_bias" object into (token id, bias) pairs. With a `bound`, ids at or above it
// are refused; without one, only negative ids are. check_request passes the vocabulary size to get
// the error text, and read_request_settings calls again without a bound to get the pairs.
Result<std::vector<std::pair<uint32_t, float>>, std::string> parse_logit_bias(const JsonValue& body,
                                                                             std::optional<uint64_t> bound) {
  std::vector<std::pair<uint32_t, float>> out;
  const JsonValue* lb = json_get(body, "logit_bias");
  if (!lb || lb->is_null()) return out;
  if (!lb->is_object()) return err(std::string("logit_bias must be an object of token ids and numbers"));
  // Bad keys are collected over the whole object so that one message lists them all. A value that
  // is not a number returns at once, ahead of either list.
  std::vector<std::string> failed;
  std::vector<int64_t> out_of_range;
  for (const JsonMember& m : lb->pairs) {
    auto bias = number_of(m.value);
    if (!bias) return err("logit_bias: the value of " + debug_quoted(m.key) + " is not a number");
    std::string_view key = trim_unicode_space(m.key);
    // Stays empty unless the trimmed key is an optional single sign followed by digits alone. "+5"
    // gives 5 and "-3" gives -3, while "", "-" and "5x" end up in `failed`.
    std::optional<int64_t> id;
    {
      size_t i = 0;
      bool neg = false;
      if (i < key.size() && (key[i] == '+' || key[i] == '-')) neg = key[i++] == '-';
      if (i < key.size()) {
        int64_t v = 0;
        bool ok = true;
        for (; i < key.size() && ok; ++i) {
          char c = key[i];
          if (c < '0' || c > '9') {
            ok = false;
            break;
          }
          int d = c - '0';
          // Tests for overflow before multiplying, since signed overflow is undefined. For
          // 9223372036854775808 the last digit is 8, the limit is 922337203685477579 and v is
          // already 922337203685477580, so the key is rejected. Ending in 7 instead, the limit is
          // 922337203685477580 and the key passes.
          if (v > (INT64_MAX - d) / 10) {
            ok = false;
            break;
          }
          v = v * 10 + d;
        }
        // The digits were accumulated as a non-negative value no greater than INT64_MAX, so
        // negating it cannot overflow.
        if (ok) id = neg ? -v : v;
      }
    }
    if (!id) {
      failed.push_back(m.key);
      continue;
    }
    if (*id < 0 || (bound && static_cast<uint64_t>(*id) >= *bound)) {
      out_of_range.push_back(*id);
      continue;
    }
    // Biases outside [-100, 100] are clamped, not refused: 250 becomes 100.
    float b = static_cast<float>(std::min(100.0, std::max(-100.0, *bias)));
    uint32_t t = static_cast<uint32_t>(*id);
    bool replaced = false;
    // Different key texts can name one token, such as "5" and "+5". The later bias replaces the
    // earlier one in place, so each id appears once in the result.
    for (auto& e : out)
      if (e.first == t) {
        e.second = b;
        replaced = true;
      }
    if (!replaced) out.emplace_back(t, b);
  }
  if (!failed.empty()) {
    std::string list = "[";
    for (size_t i = 0; i < failed.size(); ++i) list += (i ? ", " : "") + debug_quoted(failed[i]);
    return err("logit_bias contains key(s) that cannot be converted to integer token IDs: " + list + "]");
  }
  if (!out_of_range.empty()) {
    std::string list = "[";
    for (size_t i = 0; i < out_of_range.size(); ++i) list += (i ? ", " : "") + std::to_string(out_of_range[i]);
    return err("token_id(s) " + list + "] in logit_bias contain out-of-vocab token ids. Vocabulary size: " +
               std::to_string(bound.value_or(0)));
  }
  return out;
}

// Returns the first refusal, or nothing. Unknown keys are only noted, and that loop runs before
// the refusals, so they are reported even for a request that is then turned down. A body that is
// not an object passes through here unjudged.
std::optional<std::string> screen_request_keys(const JsonValue& body, bool chat) {
  if (!body.is_object()) return std::nullopt;
  for (const JsonMember& m : body.pairs) {
    bool known = false;
    for (const char* k : kKnownKeys) known = known || m.key == k;
    for (const char* k : kStructuredKeys) known = known || m.key == k;
    for (const auto& k : kNeutralKeys) known = known || m.key == k.key;
    if (!known) note_unknown_key(chat ? "chat" : "completions", m.key);
  }
  // An absent format and "text" pass. The two JSON types pass only when response_format_hint gives
  // a result for this body; otherwise they are refused as constrained decoding.
  if (auto type = response_format_type(body); !type) {
    return std::move(type.error());
  } else if (!type->empty() && *type != "text" && !response_format_hint(body, strip_engine_hints())) {
    return "response_format of type " + *type + " (constrained decoding) " + std::string(kNotSupported);
  }
  for (const char* k : kStructuredKeys) {
    const JsonValue* v = json_get(body, k);
    if (v && !v->is_null()) return std::string(k) + " (constrained decoding) " + std::string(kNotSupported);
  }
  for (const auto& k : kNeutralKeys) {
    const JsonValue* v = json_get(body, k.key);
    // Null counts as absent even where the neutral value is something else, such as false or [].
    if (!v || v->is_null()) continue;
    // "priority": 0 equals its neutral value and passes, while "priority": 5 is refused.
    if (!json_equal(*v, parse_json(k.neutral).value)) return std::string(k.key) + " " + std::string(kNotSupported);
  }
  if (const JsonValue* bo = json_get(body, "best_of"); bo && bo->is_number()) {
    if (auto best = json_as_u64(*bo)) {
      // `n` is read leniently here, with its type and range left to check_request. Without it 1 is
      // assumed, so "best_of": 3 alone is refused, while "best_of": 3 with "n": 3 passes.
      uint64_t n = 1;
      if (const JsonValue* nv = json_get(body, "n"); nv && nv->is_number()) {
        if (auto d = json_as_f64(*nv)) {
          // NaN, zero and negatives become 0 and huge values saturate, because converting an
          // out-of-range double to an integer is undefined.
          if (*d != *d || *d <= 0)
            n = 0;
          else if (*d >= 18446744073709551615.0)
            n = UINT64_MAX;
          else
            n = static_cast<uint64_t>(*d);
        }
      }
      if (*best > n) return "best_of more than n " + std::string(kNotSupported);
    }
  }
  return std::nullopt;
}

// Judges the body field by field and returns the first refusal, so the order of the checks decides
// which message a client sees. Sampling values are checked but not returned: read_request_settings
// reads them again from the same body and refuses nothing, so it depends on these limits having
// been applied.
Result<CompletionOptions, std::string> check_request(const JsonValue& body, bool chat, uint64_t vocab) {
  CompletionOptions o;
  if (auto lb = parse_logit_bias(body, vocab); !lb) return err(std::move(lb.error()));
  // Every boolean member is judged first: one of another kind ("true", 1) is refused, not read as false.
  for (const char* key : {"echo", "include_reasoning", "return_tokens_as_token_ids", "add_generation_prompt",
                          "add_special_tokens", "ignore_eos", "include_stop_str_in_output", "skip_special_tokens"})
    if (Field f = bool_field(body, key); f.error) return err(std::move(*f.error));
  if (auto refused = read_bool(body, "stream", o.stream)) return err(std::move(*refused));
  Field so = object_field(body, "stream_options");
  if (so.error) return err(std::move(*so.error));
  // An empty stream_options object is accepted even without streaming; any member in it requires
  // `stream` to be true.
  if (so.present && !so.value->pairs.empty()) {
    if (!o.stream) return err(std::string("Stream options can only be defined when `stream=True`."));
    bool continuous = false;
    if (auto refused =
            read_bool(*so.value, "continuous_usage_stats", continuous, "stream_options.continuous_usage_stats"))
      return err(std::move(*refused));
    if (continuous)
      return err(std::string(
          "stream_options.continuous_usage_stats is not supported by this server (PELK_ENGINE=0 runs vLLM, which "
          "has it)"));
    if (auto refused = read_bool(*so.value, "include_usage", o.include_usage, "stream_options.include_usage"))
      return err(std::move(*refused));
  }
  Field n = int_field(body, "n");
  if (n.error) return err(std::move(*n.error));
  int64_t nv = n.present ? n.i : 1;
  if (nv < 1) return err("n must be at least 1, got " + std::to_string(nv) + ".");
  if (nv > 8)
    return err("n must be at most 8, got " + std::to_string(nv) +
               ". (This engine runs up to 8 sequences at once; PELK_ENGINE=0 runs vLLM, which takes more.)");
  o.n = o.sequences = static_cast<uint64_t>(nv);
  Field t = number_field(body, "temperature");
  if (t.error) return err(std::move(*t.error));
  if (t.present && t.f < 0) return err("temperature must be non-negative, got " + num_text(t.f) + ".");
  if (t.present && t.f > 2) return err("temperature must be in [0, 2], got " + num_text(t.f) + ".");
  Field tp = number_field(body, "top_p");
  if (tp.error) return err(std::move(*tp.error));
  // Written as a negated range so that NaN, which fails both comparisons, is refused too. The
  // min_p check works the same way.
  if (tp.present && !(tp.f > 0 && tp.f <= 1)) return err("top_p must be in (0, 1], got " + num_text(tp.f) + ".");
  Field tk = int_field(body, "top_k");
  if (tk.error) return err(std::move(*tk.error));
  // Both -1 and 0 pass, and read_request_settings turns each into 0.
  if (tk.present && tk.i < -1)
    return err("top_k must be 0 (disable), or at least 1, got " + std::to_string(tk.i) + ".");
  Field mp = number_field(body, "min_p");
  if (mp.error) return err(std::move(*mp.error));
  if (mp.present && !(mp.f >= 0 && mp.f <= 1)) return err("min_p must be in [0, 1], got " + num_text(mp.f) + ".");
  for (const char* key : {"presence_penalty", "frequency_penalty"}) {
    Field p = number_field(body, key);
    if (p.error) return err(std::move(*p.error));
    if (p.present && std::fabs(p.f) > 2)
      return err(std::string(key) + " must be in [-2, 2], got " + num_text(p.f) + ".");
  }
  Field rp = number_field(body, "repetition_penalty");
  if (rp.error) return err(std::move(*rp.error));
  if (rp.present && rp.f <= 0) return err("repetition_penalty must be greater than zero, got " + num_text(rp.f) + ".");
  Field mct = int_field(body, "max_completion_tokens");
  if (mct.error) return err(std::move(*mct.error));
  Field mt = int_field(body, "max_tokens");
  if (mt.error) return err(std::move(*mt.error));
  // max_completion_tokens wins when both limits are given, though max_tokens must still be a valid
  // integer. Refusals say "max_tokens" whichever key supplied the number.
  std::optional<int64_t> limit;
  if (mct.present)
    limit = mct.i;
  else if (mt.present)
    limit = mt.i;
  if (limit && *limit < 1) return err("max_tokens must be at least 1, got " + std::to_string(*limit) + ".");
  Field mn = int_field(body, "min_tokens");
  if (mn.error) return err(std::move(*mn.error));
  if (mn.present && mn.i < 0)
    return err("min_tokens must be greater than or equal to 0, got " + std::to_string(mn.i) + ".");
  // Compared only with a limit the request itself states: min_tokens 50 with max_tokens 20 is
  // refused, while 50 alone passes here.
  if (mn.present && limit && mn.i > *limit)
    return err("min_tokens must be less than or equal to max_tokens=" + std::to_string(*limit) + ", got " +
               std::to_string(mn.i) + ".");
  Field seed = int_field(body, "seed");
  if (seed.error) return err(std::move(*seed.error));
  if (const JsonValue* stop = json_get(body, "stop"); stop && !stop->is_null()) {
    if (stop->is_string()) {
      if (stop->text.empty()) return err(std::string("stop cannot contain an empty string."));
    } else if (stop->is_array()) {
      for (const JsonValue& m : stop->items) {
        if (!m.is_string()) return err(std::string("`stop` must be a string or a list of strings."));
        if (m.text.empty()) return err(std::string("stop cannot contain an empty string."));
      }
    } else {
      return err(std::string("`stop` must be a string or a list of strings."));
    }
  }
  for (const char* key : {"stop_token_ids", "allowed_token_ids"})
    if (auto e = check_token_ids(body, key, vocab)) return err(std::move(*e));
  if (const JsonValue* re = json_get(body, "reasoning_effort"); re && !re->is_null()) {
    bool ok = false;
    if (re->is_string())
      for (const char* e : {"none", "minimal", "low", "medium", "high", "xhigh", "max"}) ok = ok || re->text == e;
    if (!ok) return err(std::string("`reasoning_effort` must be one of none, minimal, low, medium, high, xhigh, max."));
  }
  Field kwargs = object_field(body, "chat_template_kwargs");
  if (kwargs.error) return err(std::move(*kwargs.error));
  // Only the kind of the member matters here and the value is dropped; read_request_settings takes
  // it from the body again.
  bool thinking = false;
  if (kwargs.present)
    if (auto refused = read_bool(*kwargs.value, "enable_thinking", thinking, "chat_template_kwargs.enable_thinking"))
      return err(std::move(*refused));
  // An empty list passes, and so does an empty object inside it, since neither holds anything that
  // could fail.
  if (const JsonValue* docs = json_get(body, "documents"); docs && !docs->is_null()) {
    bool ok = docs->is_array();
    if (ok)
      for (const JsonValue& d : docs->items) {
        if (!d.is_object()) ok = false;
        for (const JsonMember& m : d.pairs) ok = ok && m.value.is_string();
      }
    if (!ok) return err(std::string("`documents` must be a list of objects whose values are strings."));
  }
  if (const JsonValue* echo = json_get(body, "echo"); echo && echo->is_bool() && echo->boolean) {
    if (chat)
      return err(std::string(
          "echo of a chat reply is not supported by this engine yet (PELK_ENGINE=0 runs vLLM, which has it)"));
    // Run in completion form first, so that a malformed "logprobs" gets its own message. The test
    // after it is for presence, not value, so "logprobs": 0 with echo is refused as well.
    auto lp = check_logprobs(body, false, vocab);
    if (!lp) return err(std::move(lp.error()));
    if (*lp)
      return err(std::string("logprobs with echo (the prompt's log-probabilities too) is not supported by this engine "
                             "yet (PELK_ENGINE=0 runs vLLM, which has it)"));
  }
  if (const JsonValue* ir = json_get(body, "include_reasoning"); ir && ir->is_bool() && !ir->boolean)
    o.hide_reasoning = true;
  auto lp = check_logprobs(body, chat, vocab);
  if (!lp) return err(std::move(lp.error()));
  o.return_tokens_as_token_ids = bool_member(body, "return_tokens_as_token_ids", false);
  if (chat) {
    auto tools = parse_request_tools(body);
    if (!tools) return err(std::move(tools.error()));
    o.tools = std::move(*tools);
  }
  o.add_generation_prompt = bool_member(body, "add_generation_prompt", true);
  if (const JsonValue* ast = json_get(body, "add_special_tokens"); ast && ast->is_bool())
    o.add_special_tokens = ast->boolean ? 1 : 0;
  o.echo = !chat && bool_member(body, "echo", false);
  // An empty request_id is treated as not given.
  if (const JsonValue* rid = json_get(body, "request_id"); rid && rid->is_string() && !rid->text.empty())
    o.request_id = rid->text;
  // A chat request that hides its reasoning gets no log-probabilities: the option is dropped
  // silently, not refused.
  if (*lp && !(chat && o.hide_reasoning)) o.logprobs = *lp;
  return o;
}

// Starts from `defaults` and overrides what the body states. It has no way to fail: members of the
// wrong kind are mostly skipped, leaving the earlier value in place.
RequestSettings read_request_settings(const JsonValue& body, uint64_t context_length, const SamplingPart& defaults) {
  RequestSettings s;
  s.sampling = defaults;
  // These three belong to a single request, so whatever `defaults` holds for them is discarded.
  s.sampling.logit_bias.clear();
  s.sampling.allowed_token_ids.clear();
  s.sampling.min_tokens = 0;
  s.max_tokens = context_length;
  auto num = [&](const char* key) -> std::optional<double> {
    const JsonValue* v = json_get(body, key);
    return v ? number_of(*v) : std::nullopt;
  };
  // Tiny positive temperatures are raised to 0.01, so 0.001 becomes 0.01. Exactly 0 is left as it
  // is.
  if (auto t = num("temperature")) s.sampling.temperature = (*t > 0 && *t < 0.01) ? 0.01f : static_cast<float>(*t);
  if (auto v = num("top_p")) s.sampling.top_p = static_cast<float>(*v);
  if (auto v = num("min_p")) s.sampling.min_p = static_cast<float>(*v);
  if (auto v = num("presence_penalty")) s.sampling.presence_penalty = static_cast<float>(*v);
  if (auto v = num("frequency_penalty")) s.sampling.frequency_penalty = static_cast<float>(*v);
  if (auto v = num("repetition_penalty")) s.sampling.repetition_penalty = static_cast<float>(*v);
  // Fractions are cut off, and NaN, zero and negatives give 0. The upper test is against 2^64, the
  // first double too large for the cast.
  auto to_u64 = [](double d) -> uint64_t {
    if (!(d > 0)) return 0;
    if (d >= 18446744073709551616.0) return UINT64_MAX;
    return static_cast<uint64_t>(d);
  };
  if (auto v = num("top_k")) s.sampling.top_k = to_u64(*v);
  // Set before the body is consulted, so a request with no seed, or with -1, keeps a random one.
  s.sampling.seed = random_id64();
  if (auto v = num("seed"); v && *v != -1) {
    int64_t i;
    if (*v != *v)
      i = 0;
    else if (*v > 9.223372036854775807e18)
      i = INT64_MAX;
    else if (*v < -9.223372036854775808e18)
      i = INT64_MIN;
    else
      i = static_cast<int64_t>(*v);
    // Negative seeds wrap modulo 2^64: -2 becomes 18446744073709551614.
    s.sampling.seed = static_cast<uint64_t>(i);
  }
  // A failed parse leaves the list empty, as cleared above, and its message is dropped.
  if (auto lb = parse_logit_bias(body, std::nullopt)) s.sampling.logit_bias = std::move(*lb);
  s.ignore_eos = bool_member(body, "ignore_eos", false);
  std::optional<double> mt = num("max_completion_tokens");
  if (!mt) mt = num("max_tokens");
  // The result is at least 1 and at most the context length. With a context of 4096, a request for
  // 10000 gives 4096. Without either key the limit stays at the full context length.
  if (mt) s.max_tokens = std::min(std::max<uint64_t>(context_length, 1), std::max<uint64_t>(to_u64(*mt), 1));
  if (const JsonValue* stop = json_get(body, "stop")) {
    if (stop->is_string()) {
      s.stop.push_back(stop->text);
    } else if (stop->is_array()) {
      for (const JsonValue& m : stop->items)
        if (m.is_string()) s.stop.push_back(m.text);
    }
  }
  s.stop_token_ids = token_id_list(body, "stop_token_ids");
  s.include_stop_str_in_output = bool_member(body, "include_stop_str_in_output", false);
  s.skip_special_tokens = bool_member(body, "skip_special_tokens", true);
  if (auto v = num("min_tokens")) s.sampling.min_tokens = to_u64(*v);
  s.sampling.allowed_token_ids = token_id_list(body, "allowed_token_ids");
  if (const JsonValue* kw = json_get(body, "chat_template_kwargs"); kw && kw->is_object()) {
    for (const JsonMember& m : kw->pairs) {
      // Only a boolean enable_thinking is pulled out into its own setting; one of another kind
      // stays among the template variables under its own name.
      if (m.key == "enable_thinking" && m.value.is_bool())
        s.enable_thinking = m.value.boolean ? 1 : 0;
      else
        s.template_variables.emplace_back(m.key, m.value);
    }
  }
  if (const JsonValue* re = json_get(body, "reasoning_effort"); re && re->is_string()) {
    s.template_variables.emplace_back("reasoning_effort", *re);
    // An explicit enable_thinking takes precedence. Otherwise "none" turns thinking off and any
    // other effort turns it on, while the effort text reaches the template variables in both
    // cases.
    if (s.enable_thinking == 2) s.enable_thinking = re->text == "none" ? 0 : 1;
  }
  if (const JsonValue* docs = json_get(body, "documents"); docs && docs->is_array())
    s.template_variables.emplace_back("documents", *docs);
  return s;
}

}  // namespace pelk
