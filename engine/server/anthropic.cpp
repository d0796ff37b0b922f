// The Anthropic-style endpoints: /v1/messages (whole or streamed) and its count_tokens route.
#include <chrono>
#include <cstdio>
#include <thread>

#include "base/timed_channel.h"
#include "base/utf8.h"
#include "server/api.h"
#include "server/fields.h"

namespace pelk {

namespace {

// Only status 400 is reported as the client's mistake; a 503 or 500 goes out as api_error.
void anthropic_error(int fd, const std::string& cors, unsigned status, const std::string& message) {
  std::string kind = status == 400 ? "invalid_request_error" : "api_error";
  send_response(fd, status, "application/json", cors,
                "{\"type\":\"error\",\"error\":{\"type\":\"" + kind + "\",\"message\":" +
                    json_quote(error_text(message)) + "}}");
}

// Pads with zeros to 16 digits, so 42 becomes 000000000000002a; the buffer has room for them and
// the terminator.
std::string hex16(uint64_t v) {
  char buf[24];
  std::snprintf(buf, sizeof buf, "%016llx", static_cast<unsigned long long>(v));
  return buf;
}

// The text of a "system" or tool_result content (`what` in the refusal): a string, or its text
// blocks joined; a block the model cannot read (an image, a document), or a value of another kind,
// is refused rather than dropped.
Result<std::string, std::string> content_value_text(const JsonValue* v, std::string_view what) {
  // A missing or null value counts as empty text, not as a refusal.
  if (!v || v->is_null()) return std::string();
  if (v->is_string()) return v->text;
  if (!v->is_array()) return err(std::string(what) + " must be a string or a list of text blocks.");
  std::string out;
  for (const JsonValue& e : v->items) {
    if (!e.is_object()) return err(std::string("a message part that is not an object"));
    std::string kind = part_type(e);
    if (kind != "text") return err(text_only_refusal(kind));
    // Blocks are joined with nothing between them, and a text block without a string adds nothing.
    if (const JsonValue* text = json_get(e, "text"); text && text->is_string()) out += text->text;
  }
  return out;
}

// The members of a messages request this server reads or knowingly leaves unread; any other is
// noted as the OpenAI-style routes note theirs.
constexpr const char* kMessagesKeys[] = {"model", "messages", "system", "max_tokens", "metadata",
                                         "stop_sequences", "stream", "temperature", "top_p", "top_k",
                                         "tools", "tool_choice", "thinking", "service_tier"};

// Unknown members are only noted; the request goes on.
void note_unknown_keys(const JsonValue& body) {
  for (const JsonMember& m : body.pairs) {
    bool known = false;
    for (const char* k : kMessagesKeys) known = known || m.key == k;
    if (!known) note_unknown_key("messages", m.key);
  }
}

// A messages request's tool_choice in OpenAI-style terms: the choice (none for auto) and whether
// one call at most is asked for.
struct ToolChoiceParts {
  std::optional<JsonValue> choice;
  bool one_call = false;
};

// A tool_choice of a type this server does not know, or one of type tool naming no tool, is
// refused rather than taken as auto.
Result<ToolChoiceParts, std::string> translate_tool_choice(const JsonValue& body) {
  ToolChoiceParts out;
  Field tc = object_field(body, "tool_choice");
  if (tc.error) return err(std::move(*tc.error));
  if (!tc.present) return out;
  // Read before the type is looked at, so the one-call wish is kept for every accepted type, auto
  // included.
  if (auto refused = read_bool(*tc.value, "disable_parallel_tool_use", out.one_call,
                               "tool_choice.disable_parallel_tool_use"))
    return err(std::move(*refused));
  const JsonValue* type = json_get(*tc.value, "type");
  const std::string kind = type && type->is_string() ? type->text : "";
  const JsonValue* name = json_get(*tc.value, "name");
  if (kind == "none") {
    out.choice = json_string("none");
  } else if (kind == "any") {
    out.choice = json_string("required");
  } else if (kind == "tool") {
    // Type tool becomes a function choice: {"type":"tool","name":"f"} turns into
    // {"type":"function","function":{"name":"f"}}. Without a usable name there is nothing to
    // force, hence the refusal.
    if (!name || !name->is_string() || name->text.empty())
      return err(
          std::string("a `tool_choice` of type tool names its tool: {\"type\": \"tool\", \"name\": \"my_tool\"}"));
    JsonValue fn = json_object();
    fn.add("name", *name);
    JsonValue choice = json_object();
    choice.add("type", json_string("function"));
    choice.add("function", std::move(fn));
    out.choice = std::move(choice);
  } else if (kind != "auto") {
    // An object with no type also lands here, since its kind is empty and empty is not auto.
    return err("`tool_choice` of type " + (type ? json_to_string(*type) : std::string("none given")) +
               ": its type is one of auto, any, tool and none");
  }
  return out;
}

JsonValue copy_or(const JsonValue* v, JsonValue otherwise) { return v ? *v : std::move(otherwise); }

// Frames one server-sent event; the blank line at the end is what closes it. The payload is bare
// members with no leading comma, because the type is written first: an empty payload for ping
// gives data: {"type":"ping"}.
bool send_event(const StreamOut& out, std::string_view name, std::string_view payload) {
  std::string text = "event: " + std::string(name) + "\ndata: {\"type\":\"" + std::string(name) + "\"";
  if (!payload.empty()) text += "," + std::string(payload);
  text += "}\n\n";
  return send_stream_piece(out, text);
}

enum class OpenBlock { kNone, kText, kTool };

// At most one content block is open at a time. The index names the open block, or the next one to
// open when none is, so it goes up right after each stop. tool_seen is never reset, because the
// final stop reason needs it after the block has closed.
struct BlockState {
  uint64_t index = 0;
  OpenBlock open = OpenBlock::kNone;
  bool tool_seen = false;
};

std::string idx(uint64_t k) { return "\"index\":" + std::to_string(k); }

// Turns one delta into block events, opening and closing blocks as the kind of output changes.
// Text "Hi" followed by a tool call gives start 0, delta 0, stop 0, then start 1 for the tool. The
// result is false once any write has failed, and the caller then gives up on the stream.
bool block_events(BlockState& st, const StreamOut& out, const ReplyDelta& d) {
  bool ok = true;
  if (!d.content.empty()) {
    bool skip_start = false;
    if (st.open != OpenBlock::kText) {
      if (st.open == OpenBlock::kTool) {
        bool w = send_event(out, "content_block_stop", idx(st.index));
        ++st.index;
        // After a failed stop the state still moves on but no start is sent; the false result
        // already tells the caller to end.
        if (!w) {
          ok = false;
          st.open = OpenBlock::kText;
          skip_start = true;
        }
      }
      if (!skip_start) {
        if (!send_event(out, "content_block_start",
                        idx(st.index) + ",\"content_block\":{\"type\":\"text\",\"text\":\"\"}"))
          ok = false;
        st.open = OpenBlock::kText;
      }
    }
    if (!send_event(out, "content_block_delta",
                    idx(st.index) + ",\"delta\":{\"type\":\"text_delta\",\"text\":" + json_quote(d.content) + "}"))
      ok = false;
  }
  for (const ToolCallDelta& t : d.tool_calls) {
    if (t.start) {
      // A new call closes whatever is open, even another tool block, so two calls never share an
      // index.
      bool was_open = st.open != OpenBlock::kNone;
      st.open = OpenBlock::kNone;
      if (was_open) {
        bool w = send_event(out, "content_block_stop", idx(st.index));
        ++st.index;
        if (!w) {
          ok = false;
          st.open = OpenBlock::kTool;
          st.tool_seen = true;
          continue;
        }
      }
      if (!send_event(out, "content_block_start",
                      idx(st.index) + ",\"content_block\":{\"type\":\"tool_use\",\"id\":" + json_quote(t.id) +
                          ",\"name\":" + json_quote(t.name) + ",\"input\":{}}"))
        ok = false;
      st.open = OpenBlock::kTool;
      st.tool_seen = true;
    } else if (st.open == OpenBlock::kTool) {
      // Argument text is sent as quoted fragments of JSON, which the client must join before
      // parsing; a single fragment need not be valid JSON.
      if (!send_event(out, "content_block_delta",
                      idx(st.index) + ",\"delta\":{\"type\":\"input_json_delta\",\"partial_json\":" +
                          json_quote(t.text) + "}"))
        ok = false;
    }
  }
  return ok;
}

// The stop_reason and stop_sequence members of a finished reply.
std::string stop_members(const ReplyFinish& f, bool tool_used) {
  // A tool call outranks a stop sequence. A reply with both is reported as tool_use with a null
  // stop_sequence, so the two members agree.
  std::string reason = tool_used ? "tool_use" : f.stop_sequence ? "stop_sequence" : stop_reason_for(f.finish_reason);
  std::string sequence = !tool_used && f.stop_sequence ? json_quote(*f.stop_sequence) : "null";
  return "\"stop_reason\":\"" + reason + "\",\"stop_sequence\":" + sequence;
}

// The cors pointer is borrowed, so the string must outlive the writing of the reply.
struct MessagesReply {
  StreamOut out;  // the client's socket, and how a stream is framed on it
  const std::string* cors;
  bool stream;
  std::string message_id;
  std::string model_quoted;
  uint64_t input_tokens;
};

// A worker thread turns engine output into messages on a channel, and this thread writes them to
// the client, either as one body or as events. It returns only after the worker has been joined,
// which keeps the tokenizer reference held by the worker valid.
void write_messages_reply(const MessagesReply& r, RequestHandle handle, ReplyConfig cfg, const Tokenizer& tokenizer) {
  // Copied out before the handle is moved into the worker, because this thread needs the flag to
  // stop the request when the client goes away.
  auto cancel = handle.cancel;
  auto [tx, receiver] = make_timed_channel<ReplyMsg>();
  auto& rx = receiver;  // a lambda may not capture a structured binding in every compiler
  std::thread worker([h = std::move(handle), cfg = std::move(cfg), &tokenizer, include = !r.stream,
                      out = std::move(tx)]() mutable {
    run_reply_worker(0, std::move(h), ReplyState(std::move(cfg)), tokenizer, include, std::move(out), std::nullopt);
  });
  int fd = r.out.fd;
  if (!r.stream) {
    for (;;) {
      std::optional<ReplyMsg> msg;
      RecvStatus st = rx.recv_for(std::chrono::seconds(1), msg);
      // The channel closed before a finish or a failure arrived, so the client gets a 503 rather
      // than silence. Nothing has been written yet, which is why a real status can still be sent.
      if (st == RecvStatus::kClosed) {
        anthropic_error(fd, *r.cors, 503, kEngineStoppedText);
        break;
      }
      // The client is looked at while the reply's pieces come, and after each second without one:
      // a reply nobody waits for any more is stopped and its place in the engine freed.
      if (st == RecvStatus::kTimeout || std::holds_alternative<ReplyDeltaMsg>(*msg)) {
        if (peer_closed(fd)) {
          cancel->store(true);
          break;
        }
        continue;
      }
      if (auto* e = std::get_if<ReplyFailure>(&*msg)) {
        anthropic_error(fd, *r.cors, engine_failure_status(e->text, 500), e->text);
        break;
      }
      // Deltas and failures were dealt with above, so the message left is the finish.
      auto& f = std::get<ReplyFinish>(*msg);
      std::string blocks;
      if (f.content && !f.content->empty()) blocks = "{\"type\":\"text\",\"text\":" + json_quote(*f.content) + "}";
      for (const ToolCall& call : f.tool_calls) {
        JsonParse parsed = parse_json(call.arguments);
        // The input member has to be an object, so arguments that do not parse, or parse to
        // something else such as [1], are replaced by {}.
        std::string input = parsed.ok() && parsed.value.is_object() ? json_to_string(parsed.value) : "{}";
        if (!blocks.empty()) blocks += ',';
        blocks += "{\"type\":\"tool_use\",\"id\":" + json_quote(new_call_id()) + ",\"name\":" + json_quote(call.name) +
                  ",\"input\":" + input + "}";
      }
      send_response(fd, 200, "application/json", *r.cors,
                    "{\"id\":\"" + r.message_id + "\",\"type\":\"message\",\"role\":\"assistant\",\"model\":" +
                        r.model_quoted + ",\"content\":[" + blocks + "]," + stop_members(f, !f.tool_calls.empty()) +
                        ",\"usage\":{\"input_tokens\":" + std::to_string(r.input_tokens) +
                        ",\"output_tokens\":" + std::to_string(f.completion_tokens) + "}}");
      break;
    }
    // The channel is closed before the join, so the worker is not waited for while the channel
    // still takes its messages. Each break above leads here, and leaving without the join would
    // destroy a running thread object and end the process.
    rx.close();
    worker.join();
    return;
  }
  // A lambda, so that each early return below still reaches the close and the join after it.
  auto run = [&]() {
    const StreamOut& out = r.out;
    if (!start_event_stream_reply(out, *r.cors)) return cancel->store(true);
    // The output count is 0 here because nothing has been generated; the real figure follows in
    // message_delta.
    if (!send_event(out, "message_start",
                    "\"message\":{\"id\":\"" + r.message_id +
                        "\",\"type\":\"message\",\"role\":\"assistant\",\"model\":" + r.model_quoted +
                        ",\"content\":[],\"stop_reason\":null,\"stop_sequence\":null,\"usage\":{\"input_tokens\":" +
                        std::to_string(r.input_tokens) + ",\"output_tokens\":0}}"))
      return cancel->store(true);
    BlockState state;
    for (;;) {
      std::optional<ReplyMsg> msg;
      RecvStatus st = rx.recv_for(std::chrono::seconds(1), msg);
      if (st == RecvStatus::kClosed) return;
      if (st == RecvStatus::kTimeout) {
        // A second without a message sends a ping, which also shows whether the socket still takes
        // writes. If it does not, or the client has gone, the request is cancelled.
        if (send_event(out, "ping", "") && !peer_closed(fd)) continue;
        return cancel->store(true);
      }
      if (auto* d = std::get_if<ReplyDeltaMsg>(&*msg)) {
        if (!block_events(state, out, d->delta)) return cancel->store(true);
        continue;
      }
      if (auto* e = std::get_if<ReplyFailure>(&*msg)) {
        // The stream's headers have already gone out, so a failure can no longer change the status
        // and is sent as an event instead.
        if (send_event(out, "error", "\"error\":{\"type\":\"api_error\",\"message\":" + json_quote(e->text) + "}"))
          end_stream(out);
        return;
      }
      auto& f = std::get<ReplyFinish>(*msg);
      // The closing order matters: the last text or tool pieces, the stop of the open block, the
      // message_delta with reason and count, then message_stop. A failed write ends the sequence
      // at once, without a cancel, since the reply is already finished.
      if (!block_events(state, out, f.last)) return;
      if (state.open != OpenBlock::kNone && !send_event(out, "content_block_stop", idx(state.index))) return;
      if (send_event(out, "message_delta",
                     "\"delta\":{" + stop_members(f, state.tool_seen) + "},\"usage\":{\"output_tokens\":" +
                         std::to_string(f.completion_tokens) + "}") &&
          send_event(out, "message_stop", ""))
        end_stream(out);
      return;
    }
  };
  run();
  rx.close();
  worker.join();
}

}  // namespace

// Any other finish reason, including a plain stop, becomes end_turn. A matched stop sequence does
// not get this far, as stop_members picks it out first.
std::string stop_reason_for(std::string_view finish_reason) {
  if (finish_reason == "length") return "max_tokens";
  if (finish_reason == "tool_calls") return "tool_use";
  return "end_turn";
}

// Rewrites a messages body as an OpenAI-style one, so that the checks and prompt building that
// follow can read it. The typed fields are checked before any message is translated, and the first
// problem found is returned as the refusal text.
Result<JsonValue, std::string> translate_messages_request(const JsonValue& body) {
  const JsonValue* messages = body.is_object() ? json_get(body, "messages") : nullptr;
  if (!messages || !messages->is_array()) return err(std::string("messages: Field required"));
  note_unknown_keys(body);
  Field tools = list_field(body, "tools");
  if (tools.error) return err(std::move(*tools.error));
  auto tool_choice = translate_tool_choice(body);
  if (!tool_choice) return err(std::move(tool_choice.error()));
  Field thinking = object_field(body, "thinking");
  if (thinking.error) return err(std::move(*thinking.error));
  Field stop = string_list_field(body, "stop_sequences");
  if (stop.error) return err(std::move(*stop.error));
  JsonValue out_messages = json_array();
  if (const JsonValue* system = json_get(body, "system")) {
    auto text = content_value_text(system, "`system`");
    if (!text) return err(std::move(text.error()));
    // An empty system text adds no message at all.
    if (!text->empty()) {
      JsonValue m = json_object();
      m.add("role", json_string("system"));
      m.add("content", json_string(*text));
      out_messages.push(std::move(m));
    }
  }
  for (const JsonValue& msg : messages->items) {
    const JsonValue* role = msg.is_object() ? json_get(msg, "role") : nullptr;
    if (!role || !role->is_string()) return err(std::string("a message with no role"));
    if (auto refused = role_refusal(role->text, {"user", "assistant"}, " (a system prompt goes in `system`)"))
      return err(std::move(*refused));
    const JsonValue* content = json_get(msg, "content");
    // Plain string content is passed on as it is, even when empty.
    if (content && content->is_string()) {
      JsonValue m = json_object();
      m.add("role", *role);
      m.add("content", *content);
      out_messages.push(std::move(m));
      continue;
    }
    if (!content || !content->is_array())
      return err("a " + role->text + " message whose content is neither text nor a list of blocks");
    // Text and tool calls are gathered over the whole message and pushed after the loop, while
    // each tool result is pushed as soon as it is met. A user message holding a result and the
    // text "go" therefore becomes a tool message followed by a user message, whichever block came
    // first.
    std::string text;
    JsonValue calls = json_array();
    for (const JsonValue& block : content->items) {
      if (!block.is_object()) return err(std::string("a message part that is not an object"));
      const std::string kind = part_type(block);
      if (kind == "text") {
        const JsonValue* t = json_get(block, "text");
        if (t && t->is_string()) text += t->text;
      } else if (kind == "tool_use") {
        JsonValue fn = json_object();
        fn.add("name", copy_or(json_get(block, "name"), json_null()));
        fn.add("arguments", copy_or(json_get(block, "input"), json_object()));
        JsonValue call = json_object();
        call.add("id", copy_or(json_get(block, "id"), json_null()));
        call.add("type", json_string("function"));
        call.add("function", std::move(fn));
        calls.push(std::move(call));
      } else if (kind == "tool_result") {
        auto result = content_value_text(json_get(block, "content"), "a tool_result's `content`");
        if (!result) return err(std::move(result.error()));
        JsonValue m = json_object();
        m.add("role", json_string("tool"));
        m.add("tool_call_id", copy_or(json_get(block, "tool_use_id"), json_null()));
        m.add("content", json_string(*result));
        out_messages.push(std::move(m));
      } else if (kind != "thinking" && kind != "redacted_thinking") {
        // Thinking a client sends back is the model's own, not read again; anything else would be
        // answered as if it had been read.
        return err(text_only_refusal(kind));
      }
    }
    // A message made only of tool results or thinking leaves no message of its own behind.
    if (!text.empty() || !calls.items.empty()) {
      JsonValue m = json_object();
      m.add("role", *role);
      m.add("content", json_string(text));
      if (!calls.items.empty()) m.add("tool_calls", std::move(calls));
      out_messages.push(std::move(m));
    }
  }
  // A last assistant message is a prefill: the reply goes on from its text, in that turn.
  bool prefill = false;
  if (!out_messages.items.empty()) {
    const JsonValue& last = out_messages.items.back();
    // The role can be read without a check because each message pushed above was given one. An
    // assistant message that ends in tool calls is not a prefill, since there is no text turn to
    // continue.
    prefill = json_get(last, "role")->text == "assistant" && !json_get(last, "tool_calls");
  }
  JsonValue out = json_object();
  out.add("messages", std::move(out_messages));
  if (prefill) out.add("continue_final_message", json_bool(true));
  if (tools.present) {
    JsonValue list = json_array();
    for (const JsonValue& t : tools.value->items) {
      const JsonValue* name = t.is_object() ? json_get(t, "name") : nullptr;
      // An entry without a name is skipped, not refused.
      if (!name) continue;
      JsonValue fn = json_object();
      fn.add("name", *name);
      fn.add("description", copy_or(json_get(t, "description"), json_string("")));
      fn.add("parameters", copy_or(json_get(t, "input_schema"), json_object()));
      JsonValue tool = json_object();
      tool.add("type", json_string("function"));
      tool.add("function", std::move(fn));
      list.push(std::move(tool));
    }
    // The choice and the one-call limit go along only when at least one tool is left, so they
    // never refer to an empty list.
    if (!list.items.empty()) {
      out.add("tools", std::move(list));
      if (tool_choice->choice) out.add("tool_choice", std::move(*tool_choice->choice));
      if (tool_choice->one_call) out.add("parallel_tool_calls", json_bool(false));
    }
  }
  // These keys mean the same in both forms and are copied unchanged; an absent one stays absent,
  // which leaves the default to the settings reader.
  for (const char* key : {"max_tokens", "temperature", "top_p", "top_k", "stream"})
    if (const JsonValue* v = json_get(body, key)) out.add(key, *v);
  if (stop.present) out.add("stop", *stop.value);
  const JsonValue* thinking_type = thinking.present ? json_get(*thinking.value, "type") : nullptr;
  JsonValue kwargs = json_object();
  // Only the type "enabled" turns thinking on. The flag is written either way, so a request
  // without a thinking member explicitly asks for none.
  const bool enabled = thinking_type && thinking_type->is_string() && thinking_type->text == "enabled";
  kwargs.add("enable_thinking", json_bool(enabled));
  out.add("chat_template_kwargs", std::move(kwargs));
  return out;
}

// Takes one job from raw body to finished reply: translate, check, build the prompt, then either
// count its tokens or submit it and write the answer. Each failing stage sends its own error and
// returns, so nothing reaches the engine until the request has passed them all.
void handle_messages(AnthropicJob&& job, std::shared_ptr<const ServedModel> model, EngineHandle engine) {
  int fd = job.socket.get();
  const std::string& cors = job.request.cors_headers;
  if (peer_closed(fd)) return;
  const std::string& raw = job.request.body;
  JsonParse parsed;
  // UTF-8 is tested first, so the parser only runs on valid text.
  if (!is_valid_utf8(raw) || !(parsed = parse_json(raw)).ok())
    return anthropic_error(fd, cors, 400, "the body is not JSON");
  auto body = translate_messages_request(parsed.value);
  if (!body) return anthropic_error(fd, cors, 400, body.error());
  RequestSettings settings = read_request_settings(*body, model->context_length, model->defaults);
  auto checked = check_request(*body, true, model->vocab_size);
  if (!checked) return anthropic_error(fd, cors, 400, checked.error());
  CompletionOptions options = std::move(*checked);
  auto prompts = build_prompts(*model, *body, true, options, settings);
  if (!prompts) return anthropic_error(fd, cors, 400, prompts.error());
  const Prompt& prompt = prompts->front();
  uint64_t length = prompt.token_ids.size();
  // Counting comes after the full prompt is built, so the figure covers the template and tools as
  // a real request would. It comes before the length check, so a prompt too long to run is still
  // counted.
  if (job.count_tokens) {
    send_response(fd, 200, "application/json", cors, "{\"input_tokens\":" + std::to_string(length) + "}");
    return;
  }
  if (length >= model->context_length) {
    // A prompt and its answer share the context: the longest prompt leaves one token of it.
    std::string remedy = longer_context_remedy(model->context_length, model->longest_context);
    return anthropic_error(fd, cors, 400,
                           "prompt is too long: " + std::to_string(length) + " tokens > " +
                               std::to_string(model->context_length - 1) + " maximum (the context of " +
                               std::to_string(model->context_length) + " tokens holds the answer too" +
                               (remedy.empty() ? "" : "; " + remedy) + ")");
  }
  // The check above guarantees the subtraction leaves at least 1. With a context of 4096, a prompt
  // of 4000 and max_tokens of 500, the limit is 96; a max_tokens of 0 is raised to 1.
  uint64_t limit = std::max<uint64_t>(1, std::min(settings.max_tokens, model->context_length - length));
  ReplyConfig cfg;
  cfg.stop = settings.stop;
  // With a choice of none the parser gets no tools, although the request listed some.
  if (options.tools && options.tools->choice.kind != ToolChoice::kNone) {
    cfg.tools = options.tools->tools;
    cfg.parser_prefix = prompt.assistant_prefix;
    cfg.tool_choice = options.tools->choice;
    cfg.parallel_tool_calls = options.tools->parallel_tool_calls;
    // The call syntax is chosen from the model's own template: one containing the text <function=
    // selects the XML form.
    cfg.xml_tools = model->chat && model->template_text.find("<function=") != std::string::npos;
    cfg.stream_tool_calls = options.stream;
  }
  // The reply writer has blocks for text and tool calls only, so thinking is split from the answer
  // and kept hidden.
  cfg.split_thinking = true;
  cfg.starts_in_thinking = prompt.starts_in_thinking;
  cfg.include_stop = settings.include_stop_str_in_output;
  // When tools are in play special tokens are kept, whatever the request's setting says.
  cfg.skip_special_tokens = !cfg.tools && settings.skip_special_tokens;
  cfg.hide_thinking = true;
  SamplingParams params;
  params.sampling = settings.sampling;
  params.stop_token_ids = settings.stop_token_ids;
  params.max_tokens = limit;
  params.ignore_eos = settings.ignore_eos;
  auto handle = submit_request(engine, prompt.token_ids, params);
  if (!handle) return anthropic_error(fd, cors, engine_failure_status(handle.error(), 400), handle.error());
  // The id joins 16 random hex digits with the connection number padded to at least 8, so
  // connection 5 ends in 00000005. The reply borrows cors from the job, which is fine because the
  // call below does not return until writing is over.
  MessagesReply reply{stream_out(fd, job.request), &cors, options.stream,
                      "msg_" + hex16(random_id64()) + [&] {
                        char buf[24];
                        std::snprintf(buf, sizeof buf, "%08llx", static_cast<unsigned long long>(job.connection_id));
                        return std::string(buf);
                      }(),
                      json_quote(model->model_name), length};
  write_messages_reply(reply, std::move(*handle), std::move(cfg), *model->tokenizer);
}

}  // namespace pelk
