// Tool calls: the request's tool definitions and tool_choice, the tool-call markup in model
// output (JSON or XML inside <tool_call> wrappers), and the reply worker that turns one
// engine request's events into reply pieces.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "base/result.h"
#include "chat/conv.h"
#include "packer/json.h"
#include "server/server.h"

namespace pelk {

// ---- Tool definitions and tool_choice --------------------------------------------------------

struct ToolChoice {
  enum Kind : uint8_t { kNone, kAuto, kRequired, kNamed };
  Kind kind = kAuto;
  std::string name;  // kNamed only
};

struct RequestTools {
  std::vector<JsonValue> tools;  // normalized, in request order
  ToolChoice choice;
  bool parallel_tool_calls = true;
};

// Nothing when the request has no tools; else the checked tools, or an error text.
Result<std::optional<RequestTools>, std::string> parse_request_tools(const JsonValue& body);
std::optional<std::string> tool_name(const JsonValue& tool);
// The text a prompt ends with so that the reply starts inside a tool call.
std::optional<std::string> forced_call_prefix(const ToolChoice& choice, bool xml);
std::optional<std::string> response_format_hint(const JsonValue& body, bool enabled);
Result<JsonValue, std::string> convert_tool_call_entry(const JsonValue& entry);
void remove_template_variable(std::vector<std::pair<std::string, JsonValue>>& variables);
bool name_in_list(std::string_view name, const std::vector<std::string>& names);
JsonValue json_object_from(const std::vector<std::pair<std::string, JsonValue>>& members);

// A value written as chat templates' tojson writes it: ", " between items, ": " after keys.
std::string json_text(const JsonValue& value);
std::string json_text_of_string(std::string_view text);

// ---- Tool-call parsing -----------------------------------------------------------------------

struct ToolCall {
  std::string name;
  std::string arguments;  // JSON text
};

struct ToolCallDelta {
  bool start = false;  // a ToolStart (id, name) or a ToolArgs (text)
  uint64_t index = 0;
  std::string id, name, text;
};

struct ParserEvent {
  enum Kind : uint8_t { kText, kToolStart, kToolArgs };
  Kind kind = kText;
  std::string text;  // kText, kToolArgs
  std::string id, name;  // kToolStart
  uint64_t index = 0;
};

// Reads tool calls out of a reply as it grows. Text before the first "<tool_call>" is released
// as it comes; a call is reported (a start and its whole arguments) once its markup is closed
// and its arguments are a JSON object, so a client never sees arguments that do not parse.
// Markup that yields no call is held, and given back as text by `leftovers` at the end.
struct ToolCallParser {
  std::string buffer;
  std::vector<JsonValue> tools;
  size_t emitted = 0;
  std::vector<bool> settled;  // one per markup block decided on: whether it became a call
  uint64_t sent = 0;          // calls reported; the index of the next one
  bool xml = false;
  bool saw_call = false;

  ToolCallParser(std::vector<JsonValue> tool_list, bool xml_markup) : tools(std::move(tool_list)), xml(xml_markup) {}
  // `final` once at the end of the reply; `cut` when the model did not end it itself (a token
  // limit, a stop string): an unfinished call is then held rather than closed.
  std::vector<ParserEvent> parse(bool final, bool cut = false);
  // After the final parse: the text after the first "<tool_call>" that became no call (markup
  // that does not read as one, and words between or after calls), as Text events in order.
  std::vector<ParserEvent> leftovers() const;
};

struct JsonBlock {
  std::string body;
  size_t start = 0, end = 0;
  bool complete = false;
  bool closed = false;  // its "</tool_call>" was found
};
struct FunctionBlock {
  std::string name;
  std::vector<std::string> parameters;
  bool complete = false;
  size_t start = 0, end = 0;  // from "<function=" to after "</function>" (or the end of the text)
};
struct XmlSection {
  std::vector<FunctionBlock> functions;
  size_t start = 0, end = 0;
};

std::vector<JsonBlock> split_json_blocks(std::string_view text);
std::vector<XmlSection> split_xml_sections(std::string_view text, bool final);
std::vector<FunctionBlock> parse_functions(std::string_view text, bool complete);
const JsonValue* find_tool_properties(const std::vector<JsonValue>& tools, std::string_view name);
std::string param_json(std::string_view name, std::string_view value, const JsonValue* props);
std::string new_call_id();

struct WholeReply {
  std::vector<ToolCall> calls;
  std::optional<std::string> content;
};
// The calls of a whole reply, read as the streamed parse reads them; the content is every text
// that became no call, absent when that is only white space and a call was found.
WholeReply parse_whole_reply(std::string_view text, bool xml, const std::vector<JsonValue>& tools, bool cut = false);

// ---- Reply worker ----------------------------------------------------------------------------

struct ReplyConfig {
  std::vector<std::string> stop;
  std::string reply_prefix;
  std::optional<std::vector<JsonValue>> tools;
  std::string parser_prefix;
  ToolChoice tool_choice;
  bool parallel_tool_calls = true;
  bool xml_tools = false;
  bool stream_tool_calls = false;
  bool split_thinking = false;
  bool starts_in_thinking = false;
  bool include_stop = false;
  bool skip_special_tokens = true;
  bool hide_thinking = false;
};

struct ReplyDelta {
  std::string reasoning, content;
  std::vector<ToolCallDelta> tool_calls;
  std::vector<LogprobEntry> logprobs;
  bool has_text() const { return !reasoning.empty() || !content.empty() || !tool_calls.empty(); }
};

struct ReplyDeltaMsg {
  uint64_t choice = 0;
  ReplyDelta delta;
};
struct ReplyFinish {
  uint64_t choice = 0;
  ReplyDelta last;
  std::vector<ToolCall> tool_calls;
  std::optional<std::string> content;
  std::string finish_reason;
  std::optional<std::string> stop_sequence;  // the stop string that ended the reply
  uint64_t completion_tokens = 0;
  std::optional<std::string> reasoning;
};
struct ReplyFailure {
  std::string text;
};
using ReplyMsg = std::variant<ReplyDeltaMsg, ReplyFinish, ReplyFailure>;

struct ReplyState {
  ReplyConfig config;
  Detokenizer detokenizer;
  StopMatcher stop_matcher;
  ThinkSplitter splitter;
  std::vector<LogprobEntry> pending_logprobs;
  std::string thinking_text, answer_text;
  std::vector<ToolCallDelta> pending_tool_deltas;
  std::string pending_content;
  std::optional<ToolCallParser> parser;
  uint64_t completion_tokens = 0;

  explicit ReplyState(ReplyConfig cfg);
};

// The worker body: reads the request's events to their end and sends ReplyMsg to the writer.
// `first_event` (if any) gets one message at the first engine event.
void run_reply_worker(uint64_t choice, RequestHandle handle, ReplyState state, const Tokenizer& tokenizer,
                      bool include_reasoning, Sender<ReplyMsg> out, std::optional<Sender<char>> first_event);

}  // namespace pelk
