// Chat messages and completions prompts to the prompts the engine runs.
#include "base/text.h"
#include "chat/chat.h"
#include "chat/conv.h"
#include "server/api.h"

namespace pelk {

namespace {

// Turns the JSON body of a chat or completions request into prompts, each holding its text and
// token ids. For chat, build_prompts checks and normalises the messages, settles tools, thinking
// and response format, renders the model's template and encodes the result; these choices must
// come before the rendering because they change its options and its messages. Completions take a
// separate path that can give several prompts. Errors travel back as text, and the first one ends
// the work.
constexpr std::string_view kNoToolsTemplate =
    "this model's chat template has no tools, or no <tool_call> format for them: a request with tools cannot be "
    "served here (PELK_ENGINE=0 runs vLLM, which answers it without them)";

bool contains(std::string_view text, std::string_view what) { return text.find(what) != std::string_view::npos; }

}  // namespace

// A part with no string type still counts as text if it has a "text" key, so {"text":"hi"} is
// accepted. With neither, the result is empty and content_text refuses the part.
std::string part_type(const JsonValue& part) {
  const JsonValue* type = json_get(part, "type");
  if (type && type->is_string()) return type->text;
  return json_get(part, "text") ? "text" : "";
}

std::string text_only_refusal(std::string_view type) {
  return "a message part of type " + debug_quoted(type) + ": this model reads text only";
}

// An empty result means the role is accepted; a value is the refusal to send.
std::optional<std::string> role_refusal(std::string_view role, std::initializer_list<std::string_view> taken,
                                        std::string_view remark) {
  for (std::string_view r : taken)
    if (role == r) return std::nullopt;
  std::string names;
  size_t i = 0;
  for (std::string_view r : taken) {
    // Four roles read "system, user, assistant and tool": a comma between names, "and" before the
    // last.
    names += i == 0 ? "" : i + 1 == taken.size() ? " and " : ", ";
    names += r;
    ++i;
  }
  return "a message of role " + debug_quoted(role) + ": the roles are " + names + std::string(remark);
}

namespace {

// Missing or null content gives an empty string and no error, as an assistant message that only
// calls tools may have no content.
Result<std::string, std::string> content_text(const JsonValue* content) {
  if (!content || content->is_null()) return std::string();
  if (content->is_string()) return content->text;
  if (!content->is_array()) return err(std::string("a message whose content is not text"));
  std::string out;
  for (size_t i = 0; i < content->items.size(); ++i) {
    const JsonValue& part = content->items[i];
    // Parts are joined by a newline, so "a" and "b" become "a\nb".
    if (i) out += '\n';
    if (part.is_string()) {
      out += part.text;
      continue;
    }
    if (!part.is_object()) return err(std::string("a message part that is not an object"));
    std::string kind = part_type(part);
    if (kind != "text") return err(text_only_refusal(kind));
    const JsonValue* text = json_get(part, "text");
    if (!text || !text->is_string()) return err(std::string("a text part with no text"));
    out += text->text;
  }
  return out;
}

// Builds a new message from the keys handled here and drops the rest. The result always has a
// string role and a string content, which is why build_prompts reads both without checking for
// null.
Result<JsonValue, std::string> convert_message(const JsonValue& m) {
  if (!m.is_object()) return err(std::string("a message that is not an object"));
  const JsonValue* role = json_get(m, "role");
  if (!role || !role->is_string()) return err(std::string("a message with no role"));
  if (auto refused = role_refusal(role->text, {"system", "user", "assistant", "tool"})) return err(std::move(*refused));
  auto content = content_text(json_get(m, "content"));
  if (!content) return err(std::move(content.error()));
  JsonValue out = json_object();
  out.add("role", *role);
  out.add("content", json_string(*content));
  if (role->text == "tool")
    if (const JsonValue* id = json_get(m, "tool_call_id")) out.add("tool_call_id", *id);
  if (role->text == "assistant") {
    // An empty tool_calls list is left out, so later the key's presence means at least one call.
    if (const JsonValue* calls = json_get(m, "tool_calls"); calls && calls->is_array() && !calls->items.empty()) {
      JsonValue list = json_array();
      for (const JsonValue& entry : calls->items) {
        auto converted = convert_tool_call_entry(entry);
        if (!converted) return err(std::move(converted.error()));
        list.push(std::move(*converted));
      }
      out.add("tool_calls", std::move(list));
    }
    const JsonValue* reasoning = json_get(m, "reasoning");
    // reasoning_content is read only when reasoning is absent. The text is then stored under both
    // names, since chat templates differ in which one they read.
    if (!reasoning) reasoning = json_get(m, "reasoning_content");
    if (reasoning && reasoning->is_string()) {
      out.add("reasoning", *reasoning);
      out.add("reasoning_content", *reasoning);
    }
  }
  if (const JsonValue* name = json_get(m, "name"); name && name->is_string()) out.add("name", *name);
  return out;
}

Result<std::vector<uint32_t>, std::string> encode(const ServedModel& model, const std::string& text, bool special) {
  TokenIds ids = model.tokenizer->encode(text, special);
  if (!ids.ok()) return err(std::move(ids.error));
  return std::move(ids.ids);
}

Result<Prompt, std::string> token_prompt(const ServedModel& model, const JsonValue& list) {
  Prompt p;
  for (const JsonValue& m : list.items) {
    // Valid ids run from 0 to vocab_size - 1: with a vocabulary of 32000, 31999 passes and 32000
    // is refused.
    auto id = m.is_number() ? json_as_u64(m) : std::nullopt;
    if (!id || *id >= model.vocab_size)
      return err("a prompt of token ids with one that is not a token of the vocabulary (size " +
                 std::to_string(model.vocab_size) + ")");
    p.token_ids.push_back(static_cast<uint32_t>(*id));
  }
  // The text is decoded to accompany the ids, which are kept as given and not encoded again: a
  // round trip through text may produce different tokens.
  DecodedText text = model.tokenizer->decode(p.token_ids, false);
  if (!text.ok()) return err(std::move(text.error));
  p.text = std::move(text.text);
  return p;
}

Result<std::vector<Prompt>, std::string> completion_prompts(const ServedModel& model, const JsonValue& body,
                                                            const CompletionOptions& options) {
  // Any value but 0 adds special tokens here, while a chat prompt needs exactly 1.
  bool special = options.add_special_tokens != 0;
  const JsonValue* prompt = body.is_object() ? json_get(body, "prompt") : nullptr;
  // Refusing an empty list here also matters for the shape tests below, since all() is true for a
  // list with no items.
  if (!prompt || prompt->is_null() || (prompt->is_string() && prompt->text.empty()) ||
      (prompt->is_array() && prompt->items.empty()))
    return err(std::string("Either prompt or prompt_embeds must be provided and non-empty."));
  const std::string shape_error =
      "`prompt` must be a string, a list of strings, a list of token ids or a list of lists of token ids";
  std::vector<Prompt> out;
  // The result is the error, so an empty optional means the prompt was added to out.
  auto text_prompt = [&](const std::string& text) -> std::optional<std::string> {
    auto ids = encode(model, text, special);
    if (!ids) return ids.error();
    out.push_back({std::move(*ids), text, "", false});
    return std::nullopt;
  };
  if (prompt->is_string()) {
    if (auto e = text_prompt(prompt->text)) return err(std::move(*e));
    return out;
  }
  if (!prompt->is_array()) return err(shape_error);
  auto all = [&](auto pred) {
    for (const JsonValue& m : prompt->items)
      if (!pred(m)) return false;
    return true;
  };
  // The shape decides the number of prompts: [1,2,3] is one, ["a","b"] and [[1,2],[3]] are two
  // each. A mixed list such as [1,"a"] matches no case and gets the shape error.
  if (all([](const JsonValue& m) { return m.is_number(); })) {
    auto p = token_prompt(model, *prompt);
    if (!p) return err(std::move(p.error()));
    out.push_back(std::move(*p));
  } else if (all([](const JsonValue& m) { return m.is_string(); })) {
    for (const JsonValue& m : prompt->items)
      if (auto e = text_prompt(m.text)) return err(std::move(*e));
  } else if (all([](const JsonValue& m) { return m.is_array() && !m.items.empty(); })) {
    for (const JsonValue& m : prompt->items) {
      auto p = token_prompt(model, m);
      if (!p) return err(std::move(p.error()));
      out.push_back(std::move(*p));
    }
  } else {
    return err(shape_error);
  }
  return out;
}

}  // namespace

RenderOptions template_kwargs(const RequestSettings& settings) {
  RenderOptions o;
  o.add_generation_prompt = true;
  // The value 2 leaves enable_thinking unset, so the template's own default applies; 1 passes true
  // and other values pass false.
  if (settings.enable_thinking != 2) o.extra.emplace_back("enable_thinking", json_bool(settings.enable_thinking == 1));
  for (const auto& v : settings.template_variables) o.extra.push_back(v);
  return o;
}

// A chat request gives exactly one prompt; a completions request gives one for each entry of its
// list.
Result<std::vector<Prompt>, std::string> build_prompts(const ServedModel& model, const JsonValue& body, bool chat,
                                                       const CompletionOptions& options,
                                                       const RequestSettings& settings) {
  if (!chat) return completion_prompts(model, body, options);
  const JsonValue* messages = body.is_object() ? json_get(body, "messages") : nullptr;
  if (!messages || !messages->is_array() || messages->items.empty()) return err(std::string("no messages"));
  std::vector<JsonValue> conversation;
  for (const JsonValue& m : messages->items) {
    auto converted = convert_message(m);
    if (!converted) return err(std::move(converted.error()));
    conversation.push_back(std::move(*converted));
  }
  // The text of a last assistant message to go on from (the Anthropic-style prefill; the
  // OpenAI-style handler refuses this key before it gets here).
  std::optional<std::string> prefill;
  // The flag has an effect only if the last message is the assistant's and has no tool calls;
  // otherwise the prompt is built as usual. The prefill is a copy, so it outlives the removal of
  // that message below.
  if (const JsonValue* cont = json_get(body, "continue_final_message"); cont && cont->is_bool() && cont->boolean) {
    const JsonValue& last = conversation.back();
    if (json_get(last, "role")->text == "assistant" && !json_get(last, "tool_calls"))
      prefill = json_get(last, "content")->text;
  }
  Prompt prompt;
  if (!model.chat) {
    if (options.tools)
      return err(std::string(
          "this model has no chat template, so it has no way to be told of tools (PELK_ENGINE=0 runs vLLM, which "
          "answers the request without them)"));
    // Without a template, a user message "Hi" becomes "user: Hi\nassistant:", which leaves the
    // model to write the reply.
    std::string text;
    for (size_t i = 0; i < conversation.size(); ++i) {
      if (i) text += '\n';
      text += json_get(conversation[i], "role")->text + ": " + json_get(conversation[i], "content")->text;
    }
    // A prefill is the last line already, the assistant's, to be continued.
    prompt.text = prefill ? text : text + "\nassistant:";
  } else {
    // The turn a prefill stands in is opened as for a new reply, and its text put after that.
    if (prefill) conversation.pop_back();
    const std::string& tpl = model.template_text;
    RenderOptions render = template_kwargs(settings);
    // Replaces the true that template_kwargs sets with the request's own choice.
    render.add_generation_prompt = options.add_generation_prompt;
    bool strip = strip_engine_hints();
    bool has_tools = options.tools.has_value();
    // With strip on, a tool choice of none hides the tools from the template; has_tools stays
    // true, so response_format is still refused.
    bool show_tools = has_tools && !(strip && options.tools->choice.kind == ToolChoice::kNone);
    std::string prefix;
    // Used when the reply's opening is fixed in advance, because thinking would otherwise have to
    // come before that opening. A template that never mentions enable_thinking is left alone.
    auto thinking_off = [&] {
      if (!contains(tpl, "enable_thinking")) return;
      remove_template_variable(render.extra);
      render.extra.emplace_back("enable_thinking", json_bool(false));
    };
    if (show_tools) {
      if (!contains(tpl, "tools") || !contains(tpl, "<tool_call>")) return err(std::string(kNoToolsTemplate));
      render.tools = options.tools->tools;
      ToolChoice choice = options.tools->choice;
      // When a call is required and there is only one tool, the choice is already made, so it is
      // treated as a call of that tool by name.
      if (strip && choice.kind == ToolChoice::kRequired && options.tools->tools.size() == 1)
        if (auto name = tool_name(options.tools->tools[0])) choice = {ToolChoice::kNamed, *name};
      prefix = forced_call_prefix(choice, contains(tpl, "<function=")).value_or("");
      // Cuts a trailing "<function=" (10 characters) so the model writes that tag itself:
      // "<tool_call>\n<function=" becomes "<tool_call>\n".
      if (strip && choice.kind == ToolChoice::kRequired)
        while (prefix.size() >= 10 && prefix.compare(prefix.size() - 10, 10, "<function=") == 0)
          prefix.resize(prefix.size() - 10);
      if (!prefix.empty()) thinking_off();
    }
    if (auto hint = response_format_hint(body, strip)) {
      if (has_tools) return err(std::string("response_format with tools is not supported yet: send one or the other"));
      // The conversation can be empty here, when its only message was the prefill just removed.
      // The hint joins an existing first system message because many templates accept just one, at
      // the start.
      const JsonValue* first_role = conversation.empty() ? nullptr : json_get(conversation[0], "role");
      if (first_role && first_role->text == "system") {
        for (auto& m : conversation[0].pairs)
          if (m.key == "content") m.value = json_string(m.value.text + "\n\n" + *hint);
      } else {
        JsonValue sys = json_object();
        sys.add("role", json_string("system"));
        sys.add("content", json_string(*hint));
        conversation.insert(conversation.begin(), std::move(sys));
      }
      thinking_off();
      // Starts the reply as a JSON object. No tool prefix is lost, since tools together with a
      // response format were refused above.
      prefix = "{";
    }
    JsonValue list = json_array();
    // The messages are moved out, so conversation must not be read after this loop.
    for (auto& m : conversation) list.push(std::move(m));
    auto rendered = model.chat->render(list, render);
    if (!rendered) return err(std::move(rendered.error()));
    // A prefill that contains "</think>" has already closed the block the template opened, so the
    // reply starts as answer text.
    prompt.starts_in_thinking = prompt_opens_thinking(*rendered) && !(prefill && contains(*prefill, "</think>"));
    // The prefill is the client's own text, not part of the reply; a forced call's opening is.
    prompt.assistant_prefix = prefix;
    prompt.text = *rendered + prefill.value_or("") + prefix;
  }
  // Templates usually write their own special tokens, so they are added here only on explicit
  // request; otherwise a beginning token could appear twice.
  auto ids = encode(model, prompt.text, options.add_special_tokens == 1);
  if (!ids) return err(std::move(ids.error()));
  prompt.token_ids = std::move(*ids);
  std::vector<Prompt> out;
  out.push_back(std::move(prompt));
  return out;
}

}  // namespace pelk
