// Tool definitions, tool_choice and the two tool-call markups, streamed and whole.
#include <gtest/gtest.h>

#include "server/tools.h"

namespace pelk {
namespace {

JsonValue parse(std::string_view text) {
  JsonParse p = parse_json(text);
  EXPECT_TRUE(p.ok()) << p.error;
  return p.value;
}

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
  std::string with_tool = std::string(R"({"tools":[)") + tool + "],";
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
  EXPECT_EQ(tools_error(with_tool + R"("tool_choice":{"type":"function"}})").substr(0, 38),
            "Invalid value for `function`: `None` i");
  EXPECT_EQ(tools_error(with_tool + R"("tool_choice":{"function":{"name":"g"}}})"),
            "The tool specified in `tool_choice` does not match any of the specified `tools`");
  EXPECT_EQ(tools_error(with_tool + R"("tool_choice":"any"})"),
            "Invalid value for `tool_choice`: any! Only named tools, \"none\", \"auto\" or \"required\" are "
            "supported.");
}

TEST(RequestTools, Normalized) {
  auto r = parse_request_tools(parse(
      R"({"tools":[{"function":{"name":"f","description":3,"extra":1,"strict":true}}],"parallel_tool_calls":"x"})"));
  ASSERT_TRUE(r && *r);
  EXPECT_EQ(json_to_string((*r)->tools[0]),
            R"({"type":"function","function":{"name":"f","description":null,"parameters":null,"strict":true}})");
  EXPECT_TRUE((*r)->parallel_tool_calls);
  EXPECT_EQ((*r)->choice.kind, ToolChoice::kAuto);
}

TEST(ToolCallEntries, ArgumentsBecomeObjects) {
  auto a = convert_tool_call_entry(parse(R"({"id":"1","function":{"name":"f","arguments":"{\"a\":1}"}})"));
  ASSERT_TRUE(a);
  EXPECT_EQ(json_to_string(*a), R"({"id":"1","function":{"name":"f","arguments":{"a":1}}})");
  auto b = convert_tool_call_entry(parse(R"({"function":{"name":"f","arguments":"[1]"}})"));
  EXPECT_EQ(json_to_string(*b), R"({"function":{"name":"f","arguments":{}}})");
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
  for (const Case& c : {Case{"n", "2.0", "\"n\": 2"}, Case{"n", "2.5", "\"n\": 2.5"}, Case{"n", "abc", "\"n\": \"abc\""},
                        Case{"i", " 42 ", "\"i\": 42"}, Case{"b", "True", "\"b\": true"}, Case{"s", "NULL", "\"s\": null"},
                        Case{"o", "{\"a\":[1,2]}", "\"o\": {\"a\": [1, 2]}"}, Case{"x", "5", "\"x\": \"5\""}}) {
    EXPECT_EQ(param_json(c.name, c.value, &props), c.want) << c.name << " " << c.value;
  }
}

std::vector<ParserEvent> feed_all(ToolCallParser& p, std::string_view text, size_t step) {
  std::vector<ParserEvent> all;
  for (size_t i = 0; i < text.size(); i += step) {
    p.buffer += std::string(text.substr(i, step));
    for (auto& e : p.parse(false)) all.push_back(std::move(e));
  }
  for (auto& e : p.parse(true)) all.push_back(std::move(e));
  for (auto& e : p.leftovers()) all.push_back(std::move(e));
  return all;
}

TEST(ToolCallParser, JsonMarkupStreamed) {
  const std::string reply =
      "Sure.<tool_call>\n{\"name\": \"get\", \"arguments\": {\"city\": \"Oslo\"}}\n</tool_call>";
  for (size_t step : {1, 3, 1000}) {
    ToolCallParser p({}, false);
    std::string text, args, name;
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
  auto first = p.parse(false);
  ASSERT_EQ(first.size(), 1u);
  EXPECT_EQ(first[0].text, "abc");
  auto last = p.parse(true);
  ASSERT_EQ(last.size(), 1u);
  EXPECT_EQ(last[0].text, "<tool_ca");
}

TEST(ToolCallParser, XmlMarkupWithSchemaTypes) {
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
  EXPECT_FALSE(whole.content);
}

TEST(WholeReply, JsonMarkup) {
  WholeReply two = parse_whole_reply(
      "Let me check. <tool_call>{\"name\":\"a\",\"arguments\":{\"x\":1}}</tool_call><tool_call>{\"name\":\"b\","
      "\"arguments\":\"s\"}</tool_call>",
      false, {});
  ASSERT_EQ(two.calls.size(), 2u);
  EXPECT_EQ(two.calls[0].arguments, "{\"x\": 1}");
  EXPECT_EQ(two.calls[1].arguments, "\"s\"");
  EXPECT_EQ(two.content, "Let me check. ");
  WholeReply bad = parse_whole_reply("<tool_call>{not json}</tool_call>", false, {});
  EXPECT_TRUE(bad.calls.empty());
  EXPECT_EQ(bad.content, "<tool_call>{not json}</tool_call>");
}

TEST(ForcedPrefix, Forms) {
  EXPECT_EQ(forced_call_prefix({ToolChoice::kRequired, ""}, false), "<tool_call>\n{\"name\": \"");
  EXPECT_EQ(forced_call_prefix({ToolChoice::kNamed, "f"}, false), "<tool_call>\n{\"name\": \"f\", \"arguments\": ");
  EXPECT_EQ(forced_call_prefix({ToolChoice::kNamed, "f"}, true), "<tool_call>\n<function=f>\n");
  EXPECT_FALSE(forced_call_prefix({ToolChoice::kAuto, ""}, false));
}

}  // namespace
}  // namespace pelk
