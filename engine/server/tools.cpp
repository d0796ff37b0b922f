// Tool definitions and tool_choice, tool-call parsing of replies, and the reply worker.
#include "server/tools.h"

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstdlib>

#include "base/utf8.h"
#include "chat/chat.h"
#include "server/fields.h"

namespace pelk {

namespace {

// Checks the tool fields of a request, reads tool calls out of the model's markup, and runs the
// worker that turns engine events into reply messages. The worker passes tokens through the
// detokenizer, the stop matcher and, if configured, the thinking splitter. Streamed tool calls
// then go through ToolCallParser; otherwise the collected answer is parsed once at the end. The
// parser splits its whole buffer again on each pass, so its record of emitted text and settled
// blocks is what prevents repeats, and leftovers must follow the final parse.
constexpr std::string_view kCallOpen = "<tool_call>";
constexpr std::string_view kCallClose = "</tool_call>";
constexpr std::string_view kFunctionOpen = "<function=";
constexpr std::string_view kFunctionClose = "</function>";
constexpr std::string_view kParamOpen = "<parameter=";
constexpr std::string_view kParamClose = "</parameter>";
constexpr std::string_view kUsage = "Correct usage: `{\"type\": \"function\", \"function\": {\"name\": \"my_function\"}}`";

std::string_view trim_ws(std::string_view text) { return trim_unicode_space(text); }

// Finds where the fully trimmed view ends and keeps all of the text before that point, leading
// space included. This needs trim_unicode_space to return a view into the same buffer; the empty
// case returns early because it has no such end to measure from.
std::string_view trim_trailing_ws(std::string_view text) {
  std::string_view t = trim_unicode_space(text);
  if (t.empty()) return {};
  return text.substr(0, static_cast<size_t>(t.data() - text.data()) + t.size());
}

bool only_ws(std::string_view text) { return trim_ws(text).empty(); }

// The length of the longest proper prefix of `tag` that ends `text`, not reaching before `floor`.
size_t held_prefix(std::string_view text, std::string_view tag, size_t floor = 0) {
  // Trying the longest length first keeps back as much as could still grow into the tag: text
  // ending in the tag's first five characters gives 5. The whole tag is not tried, since callers
  // search for it beforehand. The tag must not be empty, or the starting length would wrap around.
  for (size_t k = tag.size() - 1; k >= 1; --k) {
    if (k > text.size() || text.size() - k < floor) continue;
    if (text.substr(text.size() - k) == tag.substr(0, k)) return k;
  }
  return 0;
}

std::string lower_ascii(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

std::string hex16(uint64_t v) {
  char buf[17];
  std::snprintf(buf, sizeof buf, "%016llx", static_cast<unsigned long long>(v));
  return buf;
}

std::optional<std::string> read_int128(std::string_view text) {
  size_t i = 0;
  bool neg = false;
  if (i < text.size() && (text[i] == '+' || text[i] == '-')) neg = text[i++] == '-';
  if (i == text.size()) return std::nullopt;
  unsigned __int128 v = 0;
  const unsigned __int128 limit = (static_cast<unsigned __int128>(1) << 127);
  for (; i < text.size(); ++i) {
    char c = text[i];
    if (c < '0' || c > '9') return std::nullopt;
    v = v * 10 + static_cast<unsigned>(c - '0');
    if (v > limit) return std::nullopt;
  }
  if (!neg && v == limit) return std::nullopt;
  // Digits are rebuilt from the lowest up, which drops a plus sign and leading zeros: "+007" gives
  // "7". Zero needs its own case because the loop would write nothing, and "-0" comes out as "0".
  std::string digits;
  if (v == 0) digits = "0";
  while (v > 0) {
    digits.insert(digits.begin(), static_cast<char>('0' + static_cast<int>(v % 10)));
    v /= 10;
  }
  if (neg && digits != "0") digits.insert(digits.begin(), '-');
  return digits;
}

}  // namespace

// ---- JSON helpers ---------------------------------------------------------------------------

std::string json_text(const JsonValue& value) { return jinja::to_json(json_to_template_value(value), -1); }

std::string json_text_of_string(std::string_view text) { return json_text(json_string(text)); }

bool name_in_list(std::string_view name, const std::vector<std::string>& names) {
  for (const auto& n : names)
    if (n == name) return true;
  return false;
}

JsonValue json_object_from(const std::vector<std::pair<std::string, JsonValue>>& members) {
  JsonValue obj = json_object();
  for (const auto& [k, v] : members) obj.add(k, v);
  return obj;
}

void remove_template_variable(std::vector<std::pair<std::string, JsonValue>>& variables) {
  std::vector<std::pair<std::string, JsonValue>> kept;
  // Order is kept and every entry with this key goes, duplicates too. The key is fixed here, not
  // chosen by the caller.
  for (auto& v : variables)
    if (v.first != "enable_thinking") kept.push_back(std::move(v));
  variables = std::move(kept);
}

// ---- Tool definitions ------------------------------------------------------------------------

std::optional<std::string> tool_name(const JsonValue& tool) {
  const JsonValue* f = json_get(tool, "function");
  if (!f || !f->is_object()) return std::nullopt;
  const JsonValue* n = json_get(*f, "name");
  if (!n || !n->is_string()) return std::nullopt;
  return n->text;
}

// Gives an empty optional when the request has no tools, an error text when a field is refused,
// and otherwise the tools in one normal shape with the choice resolved. The parallel_tool_calls
// field is read first, so a refusal there comes back even when no tools are given.
Result<std::optional<RequestTools>, std::string> parse_request_tools(const JsonValue& body) {
  using Out = std::optional<RequestTools>;
  if (!body.is_object()) return Out();
  bool parallel = true;
  if (auto refused = read_bool(body, "parallel_tool_calls", parallel)) return err(std::move(*refused));
  const JsonValue* tc = json_get(body, "tool_choice");
  if (tc && tc->is_null()) tc = nullptr;
  const JsonValue* tools = json_get(body, "tools");
  if (!tools || tools->is_null()) {
    // Without tools, the only choices accepted are an absent one, null and "none"; even "auto" is
    // an error.
    if (tc && !(tc->is_string() && tc->text == "none"))
      return err(std::string("When using `tool_choice`, `tools` must be set."));
    return Out();
  }
  if (!tools->is_array()) return err(std::string("`tools` must be a list."));
  if (tools->items.empty())
    return err(std::string(
        "`tools` must not be an empty array. Either provide at least one tool or omit the field entirely."));
  RequestTools out;
  std::vector<std::string> names;
  for (const JsonValue& tool : tools->items) {
    const JsonValue* f = tool.is_object() ? json_get(tool, "function") : nullptr;
    const JsonValue* type = tool.is_object() ? json_get(tool, "type") : nullptr;
    // A missing type, or one that is not a string, is let through; only a string other than
    // "function" is refused. The normal form below writes "function" in any case.
    bool type_ok = !type || !type->is_string() || type->text == "function";
    if (!tool.is_object() || tool.pairs.empty() || !f || !f->is_object() || !type_ok)
      return err(std::string("each of `tools` is {\"type\": \"function\", \"function\": {...}}"));
    const JsonValue* name = json_get(*f, "name");
    if (f->pairs.empty() || !name || !name->is_string()) return err(std::string("a tool's function needs a `name`"));
    // The function is rebuilt rather than copied, so unknown members are dropped. Description and
    // parameters are always present, as null when missing or of the wrong type, while strict
    // appears only if the client sent a boolean.
    JsonValue fn = json_object();
    fn.add("name", *name);
    const JsonValue* desc = json_get(*f, "description");
    fn.add("description", desc && desc->is_string() ? *desc : json_null());
    const JsonValue* params = json_get(*f, "parameters");
    fn.add("parameters", params && params->is_object() ? *params : json_null());
    const JsonValue* strict = json_get(*f, "strict");
    if (strict && strict->is_bool()) fn.add("strict", *strict);
    JsonValue norm = json_object();
    norm.add("type", json_string("function"));
    norm.add("function", std::move(fn));
    names.push_back(name->text);
    out.tools.push_back(std::move(norm));
  }
  if (!tc) {
    out.choice.kind = ToolChoice::kAuto;
  } else if (tc->is_string()) {
    if (tc->text == "none")
      out.choice.kind = ToolChoice::kNone;
    else if (tc->text == "auto")
      out.choice.kind = ToolChoice::kAuto;
    else if (tc->text == "required")
      out.choice.kind = ToolChoice::kRequired;
    else
      return err("Invalid value for `tool_choice`: " + tc->text +
                 "! Only named tools, \"none\", \"auto\" or \"required\" are supported.");
  } else if (tc->is_object()) {
    const JsonValue* f = json_get(*tc, "function");
    if (!f || !f->is_object())
      return err("Invalid value for `function`: `" + (f ? json_text(*f) : std::string("None")) +
                 "` in `tool_choice`! " + std::string(kUsage));
    const JsonValue* n = json_get(*f, "name");
    if (!n) return err("Expected field `name` in `function` in `tool_choice`! " + std::string(kUsage));
    // An empty name falls to the error in the else branch, like a name that is not a string. A
    // usable name must also match one of the tools collected above.
    if (n->is_string() && !n->text.empty()) {
      if (!name_in_list(n->text, names))
        return err(std::string("The tool specified in `tool_choice` does not match any of the specified `tools`"));
      out.choice = {ToolChoice::kNamed, n->text};
    } else {
      return err("Invalid `name` in `function`: `" + json_text(*n) + "` in `tool_choice`! " + std::string(kUsage));
    }
  } else {
    return err("Invalid value for `tool_choice`: " + json_text(*tc) +
               "! Only named tools, \"none\", \"auto\" or \"required\" are supported.");
  }
  out.parallel_tool_calls = parallel;
  return Out(std::move(out));
}

std::optional<std::string> forced_call_prefix(const ToolChoice& choice, bool xml) {
  switch (choice.kind) {
    case ToolChoice::kRequired:
      // For a required call the text stops where the model must write a function name, in the JSON
      // form just after the opening quote. For a named call it runs on to where the arguments
      // start: the name add gives {"name": "add", "arguments": in the JSON form.
      return xml ? std::string("<tool_call>\n<function=") : std::string("<tool_call>\n{\"name\": \"");
    case ToolChoice::kNamed:
      if (xml) return "<tool_call>\n<function=" + choice.name + ">\n";
      return "<tool_call>\n{\"name\": " + json_text_of_string(choice.name) + ", \"arguments\": ";
    default:
      return std::nullopt;
  }
}

std::optional<std::string> response_format_hint(const JsonValue& body, bool enabled) {
  const JsonValue* rf = json_get(body, "response_format");
  if (!rf || !enabled || !rf->is_object()) return std::nullopt;
  const JsonValue* type = json_get(*rf, "type");
  if (!type || !type->is_string()) return std::nullopt;
  std::string hint = "Reply with one JSON object and nothing else: no code fence, no text before or after it.";
  if (type->text == "json_object") return hint;
  if (type->text == "json_schema") {
    const JsonValue* js = json_get(*rf, "json_schema");
    const JsonValue* schema = js ? json_get(*js, "schema") : nullptr;
    // A json_schema request without a schema still gets the hint, with {} in the schema's place;
    // format types other than the two handled here give no hint.
    return hint + " It must match this JSON schema: " + (schema ? json_to_string(*schema) : std::string("{}"));
  }
  return std::nullopt;
}

Result<JsonValue, std::string> convert_tool_call_entry(const JsonValue& entry) {
  if (!entry.is_object()) return err(std::string("assistant tool_calls entries must be objects."));
  const JsonValue* f = json_get(entry, "function");
  const JsonValue* type = json_get(entry, "type");
  bool type_ok = !type || !type->is_string() || type->text == "function";
  if (!f || !f->is_object() || !type_ok)
    return err(std::string("chat completions only support assistant tool_calls of type 'function'."));
  // The arguments always end up as an object. A string is parsed, so "{\"a\": 1}" becomes an
  // object with a; an empty string, broken JSON or a JSON array leaves the empty object.
  JsonValue args = json_object();
  if (const JsonValue* a = json_get(*f, "arguments")) {
    if (a->is_object()) {
      args = *a;
    } else if (a->is_string() && !a->text.empty()) {
      JsonParse parsed = parse_json(a->text);
      if (parsed.ok() && parsed.value.is_object()) args = std::move(parsed.value);
    }
  }
  JsonValue fn = *f;
  bool replaced = false;
  // Replacing the value in place keeps the member's position among the others; only a function
  // without arguments gets them appended. The rest of the entry, such as its other members, is
  // carried over by the copy below.
  for (auto& m : fn.pairs) {
    if (m.key == "arguments") {
      m.value = args;
      replaced = true;
      break;
    }
  }
  if (!replaced) fn.add("arguments", args);
  JsonValue out = entry;
  for (auto& m : out.pairs) {
    if (m.key == "function") {
      m.value = std::move(fn);
      break;
    }
  }
  return out;
}

// ---- Tool-call parsing -----------------------------------------------------------------------

std::string new_call_id() { return "chatcmpl-tool-" + hex16(random_id64()); }

std::vector<JsonBlock> split_json_blocks(std::string_view text) {
  std::vector<JsonBlock> blocks;
  size_t pos = 0;
  for (;;) {
    size_t s = text.find(kCallOpen, pos);
    if (s == std::string_view::npos) break;
    size_t b = s + kCallOpen.size();
    size_t e = text.find(kCallClose, b);
    if (e != std::string_view::npos) {
      // A closed block is marked complete without looking at its JSON; json_call judges the body
      // later. The offsets cover both tags, so leftovers can cut out the whole span.
      blocks.push_back({std::string(trim_ws(text.substr(b, e - b))), s, e + kCallClose.size(), true, true});
      pos = e + kCallClose.size();
      continue;
    }
    // Only the last block can be open. Its end may hold the first part of a closing tag, which
    // would spoil the JSON, so that part is left out of the body: a text ending in six characters
    // of the tag loses those six. The block's end still covers them.
    size_t k = held_prefix(text, kCallClose, b);
    std::string body(trim_ws(text.substr(b, text.size() - k - b)));
    bool complete = !body.empty() && parse_json(body).ok();
    blocks.push_back({std::move(body), s, text.size(), complete, false});
    break;
  }
  return blocks;
}

std::vector<FunctionBlock> parse_functions(std::string_view text, bool complete) {
  std::vector<FunctionBlock> out;
  size_t pos = 0;
  while (pos < text.size()) {
    size_t f = text.find(kFunctionOpen, pos);
    if (f == std::string_view::npos) break;
    size_t n = f + kFunctionOpen.size();
    size_t g = text.find(kFunctionClose, n);
    std::string_view block;
    bool closed;
    if (g != std::string_view::npos) {
      block = text.substr(n, g - n);
      closed = true;
      pos = g + kFunctionClose.size();
    } else {
      // Without a closing tag the function takes all the remaining text, so at most one open
      // function comes back, and it is the last.
      block = text.substr(n);
      closed = false;
      pos = text.size();
    }
    size_t gt = block.find('>');
    // Until the '>' arrives the name may still be growing, so no block is reported. Reporting it
    // early would give the caller a cut-off name.
    if (gt == std::string_view::npos) continue;
    FunctionBlock fb;
    fb.start = f;
    fb.end = pos;
    fb.name = std::string(block.substr(0, gt));
    std::string_view body = block.substr(gt + 1);
    // Complete means that no more text can change the function: either its own tag closed it, or
    // the caller knows that the text around it has ended.
    fb.complete = closed || complete;
    size_t p0 = 0;
    for (;;) {
      size_t p = body.find(kParamOpen, p0);
      if (p == std::string_view::npos) break;
      std::string_view r = body.substr(p + kParamOpen.size());
      // A parameter may lack its closing tag. The search for that tag therefore stops at the next
      // opening tag; otherwise this parameter would swallow its neighbours up to a closing tag
      // that belongs to one of them.
      size_t nx = r.find(kParamOpen);
      std::string_view region = nx != std::string_view::npos ? r.substr(0, nx) : r;
      size_t q = region.find(kParamClose);
      if (q != std::string_view::npos) {
        fb.parameters.emplace_back(r.substr(0, q));
        p0 = p + kParamOpen.size() + q + kParamClose.size();
      } else if (nx != std::string_view::npos) {
        fb.parameters.emplace_back(region);
        p0 = p + kParamOpen.size() + nx;
      } else {
        // The last parameter without a closing tag is kept only in a complete function, because in
        // an open one its value may still grow. The newline before the function's end is layout
        // and is taken off.
        if (fb.complete) {
          std::string_view t = region;
          if (!block.empty() && block.back() == '\n' && !t.empty() && t.back() == '\n') t.remove_suffix(1);
          fb.parameters.emplace_back(t);
        }
        break;
      }
    }
    out.push_back(std::move(fb));
  }
  return out;
}

namespace {

// Function blocks read from the text at `offset`, their places counted from the start of the whole.
std::vector<FunctionBlock> functions_at(std::string_view text, size_t offset, bool complete) {
  std::vector<FunctionBlock> blocks = parse_functions(text, complete);
  for (FunctionBlock& b : blocks) {
    b.start += offset;
    b.end += offset;
  }
  return blocks;
}

}  // namespace

std::vector<XmlSection> split_xml_sections(std::string_view text, bool final) {
  std::vector<XmlSection> out;
  size_t pos = 0;
  for (;;) {
    size_t s = text.find(kCallOpen, pos);
    if (s == std::string_view::npos) {
      if (final && out.empty()) out.push_back({parse_functions(text, true), 0, text.size()});
      break;
    }
    size_t b = s + kCallOpen.size();
    size_t e = text.find(kCallClose, b);
    if (e != std::string_view::npos) {
      // The wrapper's closing tag settles every function inside it, even one without its own
      // closing tag, hence the true. Offsets are shifted by b because the functions are read from
      // a piece of the text.
      out.push_back({functions_at(text.substr(b, e - b), b, true), s, e + kCallClose.size()});
      pos = e + kCallClose.size();
      continue;
    }
    std::string_view content = text.substr(b);
    if (final && !content.empty() && content.back() == '\n') content.remove_suffix(1);
    // An open wrapper is the last section. Its functions without a closing tag count as complete
    // only when final is set; before that, more text may arrive.
    out.push_back({functions_at(content, b, final), s, text.size()});
    break;
  }
  return out;
}

// The first tool with this name decides, even if it has no usable parameters. The result points
// into the given tools, so they must outlive it; null means no schema is known, and param_json
// then writes values other than null as strings.
const JsonValue* find_tool_properties(const std::vector<JsonValue>& tools, std::string_view name) {
  for (const JsonValue& tool : tools) {
    if (!tool.is_object()) continue;
    const JsonValue* f = json_get(tool, "function");
    if (!f || !f->is_object()) continue;
    const JsonValue* n = json_get(*f, "name");
    if (!n || !n->is_string() || n->text != name) continue;
    const JsonValue* params = json_get(*f, "parameters");
    if (!params || !params->is_object() || params->pairs.empty()) return nullptr;
    return json_get(*params, "properties");
  }
  return nullptr;
}

std::string param_json(std::string_view name, std::string_view value, const JsonValue* props) {
  std::string out = json_text_of_string(name) + ": ";
  auto as_string = [&] { return json_text_of_string(value); };
  // This test comes before the schema is read, so NULL in any letter case becomes JSON null even
  // for a parameter declared as a string.
  if (lower_ascii(value) == "null") return out + "null";
  const JsonValue* schema = props && props->is_object() ? json_get(*props, name) : nullptr;
  if (!schema) return out + as_string();
  std::string type;
  if (!schema->is_object()) {
    type = "string";
  } else if (const JsonValue* t = json_get(*schema, "type")) {
    // A type that is not a string, such as a list of types, is compared as its JSON text. A list
    // starts with a bracket, matches none of the named types and ends at the general JSON parse
    // below.
    type = t->is_string() ? lower_ascii(trim_ws(t->text)) : lower_ascii(json_text(*t));
  } else {
    type = json_get(*schema, "anyOf") ? "object" : "string";
  }
  // Prefix tests let one branch take a family of names, so "integer" and "int32" are both read as
  // integers.
  auto starts = [&](std::string_view p) { return type.compare(0, p.size(), p) == 0; };
  if (type == "string" || type == "str" || type == "text" || type == "varchar" || type == "char" || type == "enum")
    return out + as_string();
  if (starts("int") || starts("uint") || starts("long") || starts("short") || starts("unsigned")) {
    auto v = read_int128(trim_ws(value));
    return out + (v ? *v : as_string());
  }
  if (starts("num") || starts("float")) {
    std::string t(trim_ws(value));
    char* end = nullptr;
    errno = 0;
    double d = t.empty() ? NAN : std::strtod(t.c_str(), &end);
    // The whole text must be a finite number. "12abc" stops before its end, and "nan", "inf" and
    // 1e999 are not finite, so all of these go out as strings.
    if (t.empty() || end != t.c_str() + t.size() || !std::isfinite(d)) return out + as_string();
    if (d == std::trunc(d)) {
      char buf[400];
      // Whole values are written without a fraction, so "3.0" becomes 3. Adding 0.0 turns negative
      // zero into plain zero, and the buffer has room for the largest double, which has 309
      // digits.
      std::snprintf(buf, sizeof buf, "%.0f", d + 0.0);
      return out + buf;
    }
    return out + shortest_decimal(d);
  }
  // Only the word true, in any letter case, gives true; all other text gives false rather than a
  // string.
  if (type == "boolean" || type == "bool" || type == "binary") return out + (lower_ascii(value) == "true" ? "true" : "false");
  // Objects, arrays and unknown types land here: a value that parses as JSON is written as JSON,
  // and one that does not is kept as a string.
  JsonParse parsed = parse_json(value);
  return out + (parsed.ok() ? json_text(parsed.value) : as_string());
}

namespace {

// A JSON text cut before its closing brackets, closed; nothing when it ends inside a string.
std::optional<std::string> close_brackets(std::string_view text) {
  // Holds the closers still owed, innermost last, and appends them in reverse. The text {"a": [1
  // leaves "}]" here and gets "]}" added. A closer that does not match the innermost one is
  // ignored, so the repaired text then fails to parse.
  std::string open;
  bool in_string = false, escaped = false;
  for (char c : text) {
    if (in_string) {
      if (escaped) escaped = false;
      else if (c == '\\') escaped = true;
      else if (c == '"') in_string = false;
      continue;
    }
    if (c == '"') in_string = true;
    else if (c == '{') open += '}';
    else if (c == '[') open += ']';
    else if ((c == '}' || c == ']') && !open.empty() && open.back() == c) open.pop_back();
  }
  // With nothing open, missing brackets are not what broke the text. Inside a string the value
  // itself is cut, and closing it would invent an argument the model did not finish.
  if (in_string || open.empty()) return std::nullopt;
  return std::string(text) + std::string(open.rbegin(), open.rend());
}

// One JSON-markup call body: an object with a non-empty text "name" and an object "arguments".
// With `may_close`, a body whose closing brackets are missing is closed first.
std::optional<ToolCall> json_call(std::string_view body, bool may_close) {
  JsonParse parsed = parse_json(body);
  // The body is tried as it stands first, so a valid one is never altered.
  if (!parsed.ok() && may_close)
    if (auto closed = close_brackets(trim_trailing_ws(body))) parsed = parse_json(*closed);
  if (!parsed.ok() || !parsed.value.is_object()) return std::nullopt;
  const JsonValue* name = json_get(parsed.value, "name");
  const JsonValue* args = json_get(parsed.value, "arguments");
  // Arguments must already be an object; an object packed into a string is refused, unlike in
  // convert_tool_call_entry. A refused body makes no call, and leftovers later gives it back as
  // text.
  if (!name || !name->is_string() || name->text.empty() || !args || !args->is_object()) return std::nullopt;
  return ToolCall{name->text, json_text(*args)};
}

// One XML-markup function block as a call: its parameters converted by the tool's schema, a
// repeated parameter taking the place of the earlier one.
std::optional<ToolCall> xml_call(const FunctionBlock& block, const std::vector<JsonValue>& tools) {
  if (block.name.empty()) return std::nullopt;
  const JsonValue* props = find_tool_properties(tools, block.name);
  std::vector<std::pair<std::string, std::string>> members;
  for (const std::string& p : block.parameters) {
    size_t gt = p.find('>');
    if (gt == std::string::npos) continue;
    std::string name = p.substr(0, gt);
    std::string_view value = std::string_view(p).substr(gt + 1);
    // One newline on each side belongs to the markup, and any further ones are part of the value.
    // The parameter text "city>\nParis\n" gives the name city and the value Paris.
    if (!value.empty() && value.front() == '\n') value.remove_prefix(1);
    if (!value.empty() && value.back() == '\n') value.remove_suffix(1);
    std::string member = param_json(name, value, props);
    // The later value wins but stays in the earlier one's position, so the arguments never hold a
    // key twice.
    auto same = std::find_if(members.begin(), members.end(), [&](const auto& m) { return m.first == name; });
    if (same != members.end()) same->second = std::move(member);
    else members.emplace_back(std::move(name), std::move(member));
  }
  std::string args = "{";
  for (size_t i = 0; i < members.size(); ++i) args += (i ? ", " : "") + members[i].second;
  return ToolCall{block.name, args + "}"};
}

}  // namespace

// Called with final false each time text has been added to the buffer, then once with final true.
// The buffer must only grow at its end, since emitted is an offset into it and settled goes by
// block number.
std::vector<ParserEvent> ToolCallParser::parse(bool final, bool cut) {
  std::vector<ParserEvent> events;
  size_t c = buffer.find(kCallOpen);
  // Text that might be the start of an opening tag waits for the next pass. With a buffer of eight
  // characters whose last five begin the tag, only the first three go out. Once a whole tag is
  // found, c stays there and no more text is emitted here.
  if (c == std::string::npos) c = final ? buffer.size() : buffer.size() - held_prefix(buffer, kCallOpen);
  if (emitted < c) {
    events.push_back({ParserEvent::kText, buffer.substr(emitted, c - emitted), "", "", 0});
    emitted = c;
  }
  if (c == buffer.size()) return events;
  auto send = [&](std::optional<ToolCall> call) {
    // A refused block makes no event and does not advance sent, so the indexes that clients see
    // have no gaps. Its false still goes into settled, which keeps block numbers in step.
    if (!call) return false;
    saw_call = true;
    events.push_back({ParserEvent::kToolStart, "", new_call_id(), call->name, sent});
    events.push_back({ParserEvent::kToolArgs, std::move(call->arguments), "", "", sent});
    ++sent;
    return true;
  };
  // A call is settled once its markup is closed, or when the reply ends; one the model did not
  // finish itself (a token limit, a stop string) is never sent.
  if (!xml) {
    auto blocks = split_json_blocks(buffer);
    // Blocks before settled.size() were decided on earlier passes. Starting after them is what
    // stops a call from going out twice when the buffer is split again.
    for (size_t t = settled.size(); t < blocks.size(); ++t) {
      if (!blocks[t].closed && !final) break;
      // Missing brackets are added for a closed block or a reply the model ended itself. In a cut
      // reply, an open block can still be a call if its JSON is already whole.
      settled.push_back(send(json_call(blocks[t].body, blocks[t].closed || !cut)));
    }
    return events;
  }
  // These pointers lead into sections, which must therefore stay alive and unchanged until the
  // loop below ends.
  std::vector<const FunctionBlock*> blocks;
  auto sections = split_xml_sections(buffer, final && !cut);
  for (const XmlSection& section : sections)
    for (const FunctionBlock& block : section.functions) blocks.push_back(&block);
  // Stops at the first function that may still grow, so calls are settled strictly in the order of
  // the text.
  for (size_t f = settled.size(); f < blocks.size() && blocks[f]->complete; ++f)
    settled.push_back(send(xml_call(*blocks[f], tools)));
  return events;
}

// Run after the final parse, because it depends on the settled and emitted values that parse
// leaves behind. It changes neither, so a second call would return the same text again.
std::vector<ParserEvent> ToolCallParser::leftovers() const {
  // The spans of markup that became calls, in order; the rest from the first "<tool_call>" on is
  // the model's text. An XML wrapper is one span, however many of its functions were calls.
  std::vector<std::pair<size_t, size_t>> calls;
  auto called = [&](size_t block) { return block < settled.size() && settled[block]; };
  if (!xml) {
    auto blocks = split_json_blocks(buffer);
    for (size_t t = 0; t < blocks.size(); ++t)
      if (called(t)) calls.emplace_back(blocks[t].start, blocks[t].end);
  } else {
    // In a wrapper that holds a call, its tags and its calls are markup; anything else in it (words,
    // a function cut short or without a name) is the model's text.
    size_t f = 0;
    const std::string_view text = buffer;
    for (const XmlSection& section : split_xml_sections(buffer, false)) {
      std::vector<std::pair<size_t, size_t>> spans;
      for (const FunctionBlock& block : section.functions)
        if (called(f++)) spans.emplace_back(block.start, block.end);
      if (spans.empty()) continue;
      if (text.substr(section.start, kCallOpen.size()) == kCallOpen)
        calls.emplace_back(section.start, section.start + kCallOpen.size());
      calls.insert(calls.end(), spans.begin(), spans.end());
      // A wrapper cut off before its closing tag has no such span to remove; the test also keeps
      // the subtraction from going below zero.
      if (section.end >= kCallClose.size() && text.substr(section.end - kCallClose.size(), kCallClose.size()) == kCallClose)
        calls.emplace_back(section.end - kCallClose.size(), section.end);
    }
  }
  std::vector<ParserEvent> events;
  // Starts at the first character not yet sent, so text that parse already gave out is not
  // repeated.
  size_t pos = emitted;
  // White space alone between calls is their layout, not words of the model.
  auto give_back = [&](size_t end) {
    if (end <= pos) return;
    std::string_view text = std::string_view(buffer).substr(pos, end - pos);
    if (!only_ws(text)) events.push_back({ParserEvent::kText, std::string(text), "", "", 0});
  };
  for (const auto& [start, end] : calls) {
    give_back(start);
    // The position never moves back, so a span that ends before it cannot bring earlier text out
    // again.
    pos = std::max(pos, end);
  }
  give_back(buffer.size());
  return events;
}

WholeReply parse_whole_reply(std::string_view text, bool xml, const std::vector<JsonValue>& tools, bool cut) {
  ToolCallParser parser(tools, xml);
  parser.buffer = std::string(text);
  WholeReply out;
  std::string content;
  // An arguments event directly follows its start event, so out.calls.back() exists and is the
  // right call when the arguments arrive.
  for (ParserEvent& e : parser.parse(true, cut)) {
    if (e.kind == ParserEvent::kText) content += e.text;
    else if (e.kind == ParserEvent::kToolStart) out.calls.push_back({std::move(e.name), ""});
    else out.calls.back().arguments += e.text;
  }
  for (const ParserEvent& e : parser.leftovers()) content += e.text;
  // Content stays unset only when there are calls and nothing but white space beside them. A reply
  // without calls always has content, even if it is empty.
  if (out.calls.empty() || !only_ws(content)) out.content = std::move(content);
  return out;
}

// ---- Reply worker ----------------------------------------------------------------------------

namespace {

void apply_parser_event(ReplyState& state, const ParserEvent& event, ReplyDelta& delta) {
  if (event.kind == ParserEvent::kText) {
    state.answer_text += event.text;
    delta.content += event.text;
    return;
  }
  // With parallel calls off, only the call with index 0 passes. Both events of a later call carry
  // its index, so they are dropped together; text events were handled above and are not affected.
  if (event.index > 0 && !(state.config.tools && state.config.parallel_tool_calls)) return;
  ToolCallDelta d;
  d.start = event.kind == ParserEvent::kToolStart;
  d.index = event.index;
  d.id = event.id;
  d.name = event.name;
  d.text = event.text;
  delta.tool_calls.push_back(std::move(d));
}

void route_piece(ReplyState& state, PieceKind kind, const std::string& text, ReplyDelta& delta) {
  if (kind == PieceKind::kThinking) {
    // Thinking is collected even when it is hidden from the deltas, since the finish message may
    // still carry it.
    state.thinking_text += text;
    if (!state.config.hide_thinking) delta.reasoning += text;
    return;
  }
  if (!state.parser) {
    state.answer_text += text;
    delta.content += text;
    return;
  }
  state.parser->buffer += text;
  for (const ParserEvent& e : state.parser->parse(false)) apply_parser_event(state, e, delta);
}

void feed_reply_text(ReplyState& state, const std::string& text, ReplyDelta& delta) {
  if (text.empty()) return;
  if (state.config.split_thinking) {
    for (const ReplyPiece& p : state.splitter.push(text)) route_piece(state, p.kind, p.text, delta);
  } else {
    route_piece(state, PieceKind::kAnswer, text, delta);
  }
}

ReplyDelta start_delta(ReplyState& state) {
  // Hands over what was queued before the first token, such as the reply prefix, exactly once. The
  // explicit clears matter because a moved-from string or vector is not guaranteed to be empty.
  ReplyDelta d;
  d.content = std::move(state.pending_content);
  state.pending_content.clear();
  d.tool_calls = std::move(state.pending_tool_deltas);
  state.pending_tool_deltas.clear();
  return d;
}

}  // namespace

// The other members are built from config, not from cfg, which has been moved from by then. This
// relies on config being declared before them in the class, since declaration order decides the
// order of construction.
ReplyState::ReplyState(ReplyConfig cfg)
    : config(std::move(cfg)),
      detokenizer(config.skip_special_tokens),
      stop_matcher(config.stop),
      splitter(config.starts_in_thinking) {
  stop_matcher.include_stop = config.include_stop;
  answer_text = config.reply_prefix;
  pending_content = config.reply_prefix;
  if (config.tools && config.stream_tool_calls) {
    parser.emplace(*config.tools, config.xml_tools);
    // Seeding the buffer lets the parser read a call whose opening markup was given to the model
    // instead of written by it. Calls already whole in the prefix are queued for the first delta.
    parser->buffer = config.parser_prefix;
    ReplyDelta scratch;
    for (const ParserEvent& e : parser->parse(false)) apply_parser_event(*this, e, scratch);
    pending_tool_deltas = std::move(scratch.tool_calls);
  }
}

// Reads events until the reply ends, then sends one finish message. An error ends it with one
// failure message instead, and a failed delta send ends it with no further message.
void run_reply_worker(uint64_t choice, RequestHandle handle, ReplyState state, const Tokenizer& tokenizer,
                      bool include_reasoning, Sender<ReplyMsg> out, std::optional<Sender<char>> first_event) {
  auto fail = [&](std::string text) { out.send(ReplyMsg(ReplyFailure{std::move(text)})); };
  std::optional<uint8_t> reason;
  bool stopped_by_string = false;
  for (;;) {
    auto event = handle.events.recv();
    // Signalled after the first receive whatever it brought, a closed channel included, so that
    // whoever waits on it also wakes when the engine fails before making a token.
    if (first_event) {
      first_event->send('\0');
      first_event.reset();
    }
    if (!event) return fail(kEngineStoppedText);
    if (auto* t = std::get_if<ReplyToken>(&*event)) {
      ++state.completion_tokens;
      auto text = state.detokenizer.push(tokenizer, t->token);
      if (!text) return fail(std::move(text.error()));
      std::string safe = state.stop_matcher.push(*text);
      ReplyDelta delta = start_delta(state);
      feed_reply_text(state, safe, delta);
      // A token may yield no text yet, because the detokenizer or the stop matcher holds it back.
      // Its log probabilities then stay queued and go out with the next delta that has text.
      if (delta.has_text()) {
        delta.logprobs = std::move(state.pending_logprobs);
        state.pending_logprobs.clear();
        // A failed send means nobody takes the reply any more, so the engine is told to stop and
        // no finish message is tried.
        if (!out.send(ReplyMsg(ReplyDeltaMsg{choice, std::move(delta)}))) {
          handle.cancel->store(true);
          return;
        }
      }
      // The text ahead of the stop string has already gone out above. Cancelling keeps the engine
      // from making tokens that would be thrown away.
      if (state.stop_matcher.stopped) {
        handle.cancel->store(true);
        stopped_by_string = true;
        break;
      }
    } else if (auto* l = std::get_if<ReplyLogprob>(&*event)) {
      state.pending_logprobs.push_back(std::move(l->entry));
    } else if (auto* e = std::get_if<ReplyError>(&*event)) {
      return fail(std::move(e->text));
    } else if (auto* d = std::get_if<ReplyDone>(&*event)) {
      reason = d->reason;
      break;
    }
  }

  ReplyDelta last = start_delta(state);
  // Draining goes in pipeline order: first what the detokenizer still holds, then what the matcher
  // held as a possible stop string. If the last piece completes a stop string, the matcher is not
  // flushed. After an earlier stop there is nothing to drain, since later text must not show.
  if (!state.stop_matcher.stopped) {
    auto rest = state.detokenizer.next_text(tokenizer);
    if (!rest) return fail(std::move(rest.error()));
    std::string safe = state.stop_matcher.push(*rest);
    if (!state.stop_matcher.stopped) safe += state.stop_matcher.flush();
    feed_reply_text(state, safe, last);
  }
  // The splitter is finished only after the drained text has gone through it, and before the
  // parser's final pass, so that its last answer text still reaches the parser.
  if (state.config.split_thinking)
    for (const ReplyPiece& p : state.splitter.finish()) route_piece(state, p.kind, p.text, last);
  const bool stop_string = stopped_by_string || state.stop_matcher.stopped;
  // Only a reply the model ended itself may have its last tool call closed for it.
  const bool cut = stop_string || !reason || *reason != kFinishStop;
  if (state.parser) {
    // What the parser held and made no call of is the model's text: it goes out with the end.
    std::vector<ParserEvent> events = state.parser->parse(true, cut);
    for (ParserEvent& e : state.parser->leftovers()) events.push_back(std::move(e));
    for (const ParserEvent& e : events) apply_parser_event(state, e, last);
  }
  last.logprobs = std::move(state.pending_logprobs);
  state.pending_logprobs.clear();

  ReplyFinish finish;
  finish.choice = choice;
  // Only the token limit without a stop string counts as "length"; all other endings start out as
  // "stop", and a tool call may replace either below.
  finish.finish_reason = (reason && *reason == kFinishLength && !stop_string) ? "length" : "stop";
  if (stop_string) finish.stop_sequence = state.stop_matcher.matched;
  const ToolChoice::Kind choice_kind = state.config.tool_choice.kind;
  if (!state.config.tools) {
    finish.content = state.answer_text;
  } else if (state.config.stream_tool_calls) {
    finish.content = state.answer_text;
    // A call went out: that is why the reply ended, the token limit too, unless it was forced by name.
    if (state.parser && state.parser->saw_call && choice_kind != ToolChoice::kNamed)
      finish.finish_reason = "tool_calls";
  } else {
    // The answer text does not hold the parser prefix, so it is put back in front here; without
    // it, a call whose opening tag came from the prefix would not be recognised.
    WholeReply whole = parse_whole_reply(state.config.parser_prefix + state.answer_text, state.config.xml_tools,
                                         *state.config.tools, cut);
    if (!state.config.parallel_tool_calls && whole.calls.size() > 1) whole.calls.resize(1);
    finish.content = whole.content;
    if (!whole.calls.empty()) {
      // When the choice was not auto, a reply made up of calls alone gets an empty string as
      // content instead of none.
      if (choice_kind != ToolChoice::kAuto && !finish.content) finish.content = std::string();
      // A call the request asked for keeps "length" when the token limit ended the reply.
      bool limit = finish.finish_reason == "length";
      // With auto, a call always gives "tool_calls", even at the token limit. A required call
      // gives it only if the limit was not hit, and a named call keeps "stop" or "length".
      if (choice_kind == ToolChoice::kAuto || (choice_kind != ToolChoice::kNamed && !limit))
        finish.finish_reason = "tool_calls";
    }
    finish.tool_calls = std::move(whole.calls);
  }
  // Adds the end token, which ReplySink does not forward and the loop above therefore never
  // counted: five received tokens and a natural stop give 6, while five at the token limit give 5.
  finish.completion_tokens = state.completion_tokens + ((reason && *reason == kFinishStop && !stop_string) ? 1 : 0);
  if (include_reasoning) finish.reasoning = state.thinking_text;
  finish.last = std::move(last);
  out.send(ReplyMsg(std::move(finish)));
}

}  // namespace pelk
