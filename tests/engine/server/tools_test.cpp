// Tool definitions, tool_choice and the two tool-call markups, streamed and whole.
#include <gtest/gtest.h>

#include "server/tools.h"

namespace pelk {
namespace {

// A failed parse is reported but does not end the test, so the value is returned either way.
JsonValue parse(std::string_view text) {
  JsonParse p = parse_json(text);
  EXPECT_TRUE(p.ok()) << p.error;
  return p.value;
}

// An empty string means the tools were accepted, which lets one table hold both refusals and valid
// bodies.
std::string tools_error(std::string_view body) {
  auto r = parse_request_tools(parse(body));
  return r ? std::string() : r.error();
}

TEST(RequestTools, Refusals) {
  struct Case {
    const char* body;
    const char* error;
  };
  const char* tool = R"({"type":"function","function":{"name":"f"}})";
  // The object is left open after the comma. Each use below appends one last member and the brace
  // that closes the body.
  std::string with_tool = std::string(R"({"tools":[)") + tool + "],";
  // Without tools, a tool_choice of "none" passes while "auto" is refused. A null tools counts as
  // not given, but an empty array is an error.
  for (const Case& c : {
           Case{R"({"tool_choice":"auto"})", "When using `tool_choice`, `tools` must be set."},
           Case{R"({"tool_choice":"none"})", ""},
           Case{R"({"tools":null})", ""},
           Case{R"({"tools":[]})", "`tools` must not be an empty array. Either provide at least one tool or omit the "
                                   "field entirely."},
           Case{R"({"tools":{}})", "`tools` must be a list."},
           Case{R"({"tools":[{"type":"web"}]})", "each of `tools` is {\"type\": \"function\", \"function\": {...}}"},
           Case{R"({"tools":[{"function":{"description":"d"}}]})", "a tool's function needs a `name`"},
       }) {
    EXPECT_EQ(tools_error(c.body), c.error) << c.body;
  }
  EXPECT_EQ(tools_error(with_tool + R"("tool_choice":{"type":"function","function":{"name":""}}})"),
            "Invalid `name` in `function`: `\"\"` in `tool_choice`! Correct usage: `{\"type\": \"function\", "
            "\"function\": {\"name\": \"my_function\"}}`");
  // Only the first 38 characters are compared, so the rest of the message may change without
  // failing here.
  EXPECT_EQ(tools_error(with_tool + R"("tool_choice":{"type":"function"}})").substr(0, 38),
            "Invalid value for `function`: `None` i");
  // This choice has no type and still gets as far as the name lookup, where "g" does not match the
  // only tool, "f".
  EXPECT_EQ(tools_error(with_tool + R"("tool_choice":{"function":{"name":"g"}}})"),
            "The tool specified in `tool_choice` does not match any of the specified `tools`");
  EXPECT_EQ(tools_error(with_tool + R"("tool_choice":"any"})"),
            "Invalid value for `tool_choice`: any! Only named tools, \"none\", \"auto\" or \"required\" are "
            "supported.");
  EXPECT_EQ(tools_error(with_tool + R"("parallel_tool_calls":"x"})"), "`parallel_tool_calls` must be true or false.");
}

TEST(RequestTools, Normalized) {
  auto r = parse_request_tools(parse(
      R"({"tools":[{"function":{"name":"f","description":3,"extra":1,"strict":true}}]})"));
  // Both layers are needed before the value is used: the outer one says there was no error, the
  // inner one that tools are present.
  ASSERT_TRUE(r && *r);
  // The definition is rebuilt with a fixed set of keys in a fixed order. The missing type is
  // filled in, the description 3 becomes null because it is no string, the absent parameters
  // become null, and the unknown key "extra" is dropped.
  EXPECT_EQ(json_to_string((*r)->tools[0]),
            R"({"type":"function","function":{"name":"f","description":null,"parameters":null,"strict":true}})");
  // The request gave neither parallel_tool_calls nor tool_choice, so these are the defaults.
  EXPECT_TRUE((*r)->parallel_tool_calls);
  EXPECT_EQ((*r)->choice.kind, ToolChoice::kAuto);
}

TEST(ToolCallEntries, ArgumentsBecomeObjects) {
  // Arguments arrive as a string holding JSON and leave as the object itself. The entry has no
  // type, which is accepted.
  auto a = convert_tool_call_entry(parse(R"({"id":"1","function":{"name":"f","arguments":"{\"a\":1}"}})"));
  ASSERT_TRUE(a);
  EXPECT_EQ(json_to_string(*a), R"({"id":"1","function":{"name":"f","arguments":{"a":1}}})");
  // The string parses, but to an array, so an empty object takes its place and the entry is kept.
  auto b = convert_tool_call_entry(parse(R"({"function":{"name":"f","arguments":"[1]"}})"));
  EXPECT_EQ(json_to_string(*b), R"({"function":{"name":"f","arguments":{}}})");
  // A type other than "function" refuses the whole entry, as does a value that is no object.
  EXPECT_FALSE(convert_tool_call_entry(parse(R"({"type":"code","function":{}})")));
  EXPECT_FALSE(convert_tool_call_entry(parse("3")));
}

TEST(ParamJson, ByType) {
  JsonValue props = parse(R"({"n":{"type":"number"},"i":{"type":"integer"},"b":{"type":"boolean"},
                              "o":{"type":"object"},"s":{"type":"string"}})");
  struct Case {
    const char* name;
    const char* value;
    const char* want;
  };
  // The schema type decides how the raw text is read. A number with no fraction loses its ".0",
  // white space around an integer is ignored, and "True" is read whatever its capital. Text that
  // does not fit its type, such as "abc" for a number, falls back to a string, as does "x", which
  // the schema does not list. "NULL" becomes null even for a string parameter.
  for (const Case& c : {Case{"n", "2.0", "\"n\": 2"}, Case{"n", "2.5", "\"n\": 2.5"}, Case{"n", "abc", "\"n\": \"abc\""},
                        Case{"i", " 42 ", "\"i\": 42"}, Case{"b", "True", "\"b\": true"}, Case{"s", "NULL", "\"s\": null"},
                        Case{"o", "{\"a\":[1,2]}", "\"o\": {\"a\": [1, 2]}"}, Case{"x", "5", "\"x\": \"5\""}}) {
    EXPECT_EQ(param_json(c.name, c.value, &props), c.want) << c.name << " " << c.value;
  }
}

// Plays the part of the streaming server: append a piece to the buffer, parse, and repeat, then
// parse once more with the end flag. Setting cut says the token limit ended the reply, not the
// model. Text held back for leftovers() is not collected here, so a caller that wants it must ask
// the parser afterwards.
std::vector<ParserEvent> feed_all(ToolCallParser& p, std::string_view text, size_t step, bool cut = false) {
  std::vector<ParserEvent> all;
  for (size_t i = 0; i < text.size(); i += step) {
    p.buffer += std::string(text.substr(i, step));
    for (auto& e : p.parse(false)) all.push_back(std::move(e));
  }
  for (auto& e : p.parse(true, cut)) all.push_back(std::move(e));
  return all;
}

TEST(ToolCallParser, JsonMarkupStreamed) {
  const std::string reply =
      "Sure.<tool_call>\n{\"name\": \"get\", \"arguments\": {\"city\": \"Oslo\"}}\n</tool_call>";
  // Step 1 splits every tag and key across calls, while step 1000 delivers the reply in one piece.
  // The joined result must not depend on it.
  for (size_t step : {1, 3, 1000}) {
    ToolCallParser p({}, false);
    std::string text, args, name;
    // The name must come exactly once per call, whereas the arguments may come in several pieces
    // and are therefore joined.
    int starts = 0;
    for (const auto& e : feed_all(p, reply, step)) {
      if (e.kind == ParserEvent::kText) text += e.text;
      if (e.kind == ParserEvent::kToolStart) {
        ++starts;
        name = e.name;
        EXPECT_EQ(e.id.size(), 14u + 16u);
      }
      if (e.kind == ParserEvent::kToolArgs) args += e.text;
    }
    EXPECT_EQ(text, "Sure.") << step;
    EXPECT_EQ(name, "get");
    EXPECT_EQ(starts, 1);
    EXPECT_EQ(args, "{\"city\": \"Oslo\"}") << step;
  }
}

TEST(ToolCallParser, PartialTagIsReleasedAtTheEnd) {
  ToolCallParser p({}, false);
  p.buffer = "abc<tool_ca";
  // "abc" can be sent at once, but "<tool_ca" may still grow into the opening tag and has to wait.
  auto first = p.parse(false);
  ASSERT_EQ(first.size(), 1u);
  EXPECT_EQ(first[0].text, "abc");
  // With no more input the tag can't be completed, so the held piece comes out of parse itself as
  // plain text.
  auto last = p.parse(true);
  ASSERT_EQ(last.size(), 1u);
  EXPECT_EQ(last[0].text, "<tool_ca");
}

TEST(ToolCallParser, XmlMarkupWithSchemaTypes) {
  // The schema is what makes 5 a number and x a string, since the XML markup carries no types of
  // its own.
  std::vector<JsonValue> tools = {parse(R"({"type":"function","function":{"name":"f","parameters":
      {"type":"object","properties":{"a":{"type":"integer"},"b":{"type":"string"}}}}})")};
  const std::string reply =
      "<tool_call>\n<function=f>\n<parameter=a>\n5\n</parameter>\n<parameter=b>\nx\n</parameter>\n</function>\n"
      "</tool_call>";
  for (size_t step : {1, 7, 1000}) {
    ToolCallParser p(tools, true);
    std::string args;
    for (const auto& e : feed_all(p, reply, step))
      if (e.kind == ParserEvent::kToolArgs) args += e.text;
    EXPECT_EQ(args, "{\"a\": 5, \"b\": \"x\"}") << step;
  }
  WholeReply whole = parse_whole_reply(reply, true, tools);
  ASSERT_EQ(whole.calls.size(), 1u);
  EXPECT_EQ(whole.calls[0].arguments, "{\"a\": 5, \"b\": \"x\"}");
  // A reply that is nothing but a call has no content at all, which differs from an empty string.
  EXPECT_FALSE(whole.content);
}

TEST(WholeReply, JsonMarkup) {
  WholeReply two = parse_whole_reply(
      "Let me check. <tool_call>{\"name\":\"a\",\"arguments\":{\"x\":1}}</tool_call><tool_call>{\"name\":\"b\","
      "\"arguments\":\"s\"}</tool_call><tool_call>{\"name\":\"c\",\"arguments\":{}}</tool_call>",
      false, {});
  // Arguments that are not an object make no call, and the block stays the model's text; the
  // later call still counts.
  ASSERT_EQ(two.calls.size(), 2u);
  // The arguments are written anew, not copied: the model sent no space after the colon.
  EXPECT_EQ(two.calls[0].arguments, "{\"x\": 1}");
  EXPECT_EQ(two.calls[1].name, "c");
  EXPECT_EQ(two.content, "Let me check. <tool_call>{\"name\":\"b\",\"arguments\":\"s\"}</tool_call>");
  WholeReply bad = parse_whole_reply("Well. <tool_call>{not json}</tool_call>", false, {});
  EXPECT_TRUE(bad.calls.empty());
  EXPECT_EQ(bad.content, "Well. <tool_call>{not json}</tool_call>");
  EXPECT_EQ(parse_whole_reply("plain", false, {}).content, "plain");
}

// Streamed piece by piece or read whole, a reply gives the same calls, each with arguments that
// are a JSON object, and the same text: a call the model did not finish is closed only when the
// model ended the reply itself, and text that became no call (markup that does not read as one,
// words between or after calls) comes back whole at the end.
TEST(ToolCallParser, CallsAreSentOnlyWithJsonArgumentsAndNoTextIsLost) {
  std::vector<JsonValue> tools = {parse(R"({"type":"function","function":{"name":"f","parameters":
      {"type":"object","properties":{"a":{"type":"integer"}}}}})")};
  // A forced call puts this opening in the prompt, so the model's reply starts in the middle of
  // the markup. The parser has to be given the opening first, and any text handed back includes
  // it.
  const std::string named = "<tool_call>\n{\"name\": \"get\", \"arguments\": ";
  const std::string xml_named = "<tool_call>\n<function=f>\n";
  const std::string good = "<tool_call>{\"name\":\"a\",\"arguments\":{\"x\":1}}</tool_call>";
  // The opening tag and its newline are 12 characters, so substr(12) in the last case drops them
  // and puts this function in the same wrapper as a broken one.
  const std::string xml_good = "<tool_call>\n<function=f>\n<parameter=a>\n5\n</parameter>\n</function>\n</tool_call>";
  using Calls = std::vector<std::pair<std::string, std::string>>;
  const Calls a_call = {{"a", "{\"x\": 1}"}}, f_call = {{"f", "{\"a\": 5}"}};
  // The prefix goes into the buffer before the reply, as after a forced call. Each entry in calls
  // pairs a name with its full argument text.
  struct Case {
    std::string prefix, reply;
    bool xml, cut;
    Calls calls;
    std::string early;  // the text released while the reply streams
    std::string late;   // the text given back at its end
  };
  // Several cases differ in one detail. The forced call with {"city": "Oslo"} and no outer brace
  // is dropped when cut is set, while a similar one that the model ended itself is completed. Call
  // "b" counts despite the cut, because its JSON was whole and only the closing tag was missing.
  // The "}]" inside a string must not be taken for closing brackets. When a wrapper does hold a
  // call, only the stray text inside it comes back, without the wrapper's tags.
  const std::vector<Case> cases = {
      {named, "{\"city\": \"Oslo\"}}\n</tool_call>", false, false, {{"get", "{\"city\": \"Oslo\"}"}}, "", ""},
      {named, "{\"city\": \"Oslo\", \"days\": [1, {\"x\": \"}]\"}]}", false, false,
       {{"get", "{\"city\": \"Oslo\", \"days\": [1, {\"x\": \"}]\"}]}"}}, "", ""},
      // Cut by the token limit before the call closed.
      {named, "{\"city\": \"Oslo\"}", false, true, {}, "", named + "{\"city\": \"Oslo\"}"},
      {named, "{\"city\": \"Os", false, false, {}, "", named + "{\"city\": \"Os"},
      {named, "{\"city\": \"Oslo\"} trailing words</tool_call>", false, false, {}, "",
       named + "{\"city\": \"Oslo\"} trailing words</tool_call>"},
      {named, "\"just text\"}</tool_call>", false, false, {}, "", named + "\"just text\"}</tool_call>"},
      {"", "<tool_call>{not json}</tool_call>", false, false, {}, "", "<tool_call>{not json}</tool_call>"},
      {"", "Sure.<tool_call>{\"name\": \"get\", \"arguments\": {\"city\": 'Oslo'}}</tool_call>", false, false, {},
       "Sure.", "<tool_call>{\"name\": \"get\", \"arguments\": {\"city\": 'Oslo'}}</tool_call>"},
      {"", "<tool_call>{\"name\": \"\", \"arguments\": {}}</tool_call>", false, false, {}, "",
       "<tool_call>{\"name\": \"\", \"arguments\": {}}</tool_call>"},
      {"", "<tool_call>{\"name\":\"a\",\"arguments\":{}}", false, false, {{"a", "{}"}}, "", ""},
      {"", good + "\n<tool_call>{\"name\":\"b\",\"arguments\":{}}", false, true, {{"a", "{\"x\": 1}"}, {"b", "{}"}},
       "", ""},
      // Prose that names the markup, with and without its closing tag.
      {"", "Wrap a call in <tool_call> tags.", false, false, {}, "Wrap a call in ", "<tool_call> tags."},
      {"", "Use <tool_call> and </tool_call> around it. Then wait.", false, false, {}, "Use ",
       "<tool_call> and </tool_call> around it. Then wait."},
      // A good call beside markup that is none; words after a call; white space between calls.
      {"", good + "\n<tool_call>{not json}</tool_call>", false, false, a_call, "",
       "\n<tool_call>{not json}</tool_call>"},
      {"", "<tool_call>{oops}</tool_call>" + good, false, false, a_call, "", "<tool_call>{oops}</tool_call>"},
      {"", good + " Done.", false, false, a_call, "", " Done."},
      {"", good + "\n" + good + "\n", false, false, {a_call[0], a_call[0]}, "", ""},
      {xml_named, "<parameter=a>\n5\n</parameter>\n</function>\n</tool_call>", true, false, f_call, "", ""},
      {xml_named, "<parameter=a>\n5\n</parameter>\n", true, false, f_call, "", ""},
      {xml_named, "<parameter=a>\n5\n</parameter>\n", true, true, {}, "",
       xml_named + "<parameter=a>\n5\n</parameter>\n"},
      {"", "Hm.<tool_call>\n</tool_call>", true, false, {}, "Hm.", "<tool_call>\n</tool_call>"},
      {"", xml_good + "\n<tool_call>\nnot a function\n</tool_call>", true, false, f_call, "",
       "\n<tool_call>\nnot a function\n</tool_call>"},
      {"", "Say <tool_call> first.", true, false, {}, "Say ", "<tool_call> first."},
      // Inside a wrapper that holds a call: words, a function without a name, one cut by the limit.
      {"", "<tool_call>\nI will look.\n<function=f>\n<parameter=a>\n5\n</parameter>\n</function>\n</tool_call>", true,
       false, f_call, "", "\nI will look.\n"},
      {"", "<tool_call>\n<function=f>\n<parameter=a>\n5\n</parameter>\n</function>\n<function=>\n</function>\n</tool_call>",
       true, false, f_call, "", "\n<function=>\n</function>\n"},
      {"", "<tool_call>\n<function=f>\n<parameter=a>\n5\n</parameter>\n</function>\n<function=f>\n<parameter=a>\n6",
       true, true, f_call, "", "\n<function=f>\n<parameter=a>\n6"},
      {"", "<tool_call>\n<function=f\n</function>\n" + xml_good.substr(12), true, false, f_call, "",
       "\n<function=f\n</function>\n"},
  };
  for (size_t i = 0; i < cases.size(); ++i) {
    const Case& c = cases[i];
    for (size_t step : {1, 4, 1000}) {
      ToolCallParser p(tools, c.xml);
      p.buffer = c.prefix;
      // Parsing the prefix alone puts the parser inside the forced call before the first piece of
      // the reply arrives. An empty prefix must yield no events that change the result.
      std::vector<ParserEvent> events = p.parse(false);
      for (auto& e : feed_all(p, c.reply, step, c.cut)) events.push_back(std::move(e));
      Calls calls;
      std::string early;
      for (const ParserEvent& e : events) {
        if (e.kind == ParserEvent::kText) early += e.text;
        if (e.kind == ParserEvent::kToolStart) {
          // Indexes count the calls sent, from 0 and without gaps. In the case where {oops} comes
          // before a good call, the good one still gets index 0.
          EXPECT_EQ(e.index, calls.size());
          calls.emplace_back(e.name, "");
        }
        if (e.kind == ParserEvent::kToolArgs) {
          // Arguments before any start would make calls.back() undefined and the index below wrap
          // around, so the test stops here.
          ASSERT_FALSE(calls.empty()) << i;
          EXPECT_EQ(e.index, calls.size() - 1);
          calls.back().second += e.text;
        }
      }
      std::string late;
      // Asked for only after the final parse, since only then is it settled which markup became no
      // call. It may return text but no further call events.
      for (const ParserEvent& e : p.leftovers()) {
        EXPECT_EQ(e.kind, ParserEvent::kText);
        late += e.text;
      }
      EXPECT_EQ(calls, c.calls) << "case " << i << " step " << step;
      EXPECT_EQ(early, c.early) << "case " << i << " step " << step;
      EXPECT_EQ(late, c.late) << "case " << i << " step " << step;
      // Checked apart from the expected strings, so that a wrong entry in the table can't let
      // broken JSON through.
      for (const auto& call : calls) {
        JsonParse args = parse_json(call.second);
        EXPECT_TRUE(args.ok() && args.value.is_object()) << call.second;
      }
    }
    // The whole reader has no buffer to fill beforehand, so the prefix is joined to the reply.
    WholeReply whole = parse_whole_reply(c.prefix + c.reply, c.xml, tools, c.cut);
    Calls calls;
    for (const ToolCall& call : whole.calls) calls.emplace_back(call.name, call.arguments);
    EXPECT_EQ(calls, c.calls) << "whole, case " << i;
    const std::string text = c.early + c.late;
    // Content is missing only when there are calls and no text. A good call followed by " Done."
    // gives the content " Done.", and a reply without calls gives its full text.
    EXPECT_EQ(whole.content, c.calls.empty() || !text.empty() ? std::optional<std::string>(text) : std::nullopt)
        << "whole, case " << i;
  }
}

TEST(ForcedPrefix, Forms) {
  // With any tool allowed, the prefix stops inside the open quote of the name, so the model picks
  // the name. A named tool fixes it and leaves only the arguments to write.
  EXPECT_EQ(forced_call_prefix({ToolChoice::kRequired, ""}, false), "<tool_call>\n{\"name\": \"");
  EXPECT_EQ(forced_call_prefix({ToolChoice::kNamed, "f"}, false), "<tool_call>\n{\"name\": \"f\", \"arguments\": ");
  EXPECT_EQ(forced_call_prefix({ToolChoice::kNamed, "f"}, true), "<tool_call>\n<function=f>\n");
  // An automatic choice forces nothing, so there is no prefix and the model may answer in prose.
  EXPECT_FALSE(forced_call_prefix({ToolChoice::kAuto, ""}, false));
}

}  // namespace
}  // namespace pelk
