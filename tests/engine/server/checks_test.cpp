// Request checks and settings of the OpenAI-style endpoints, and the Anthropic translation.
#include <gtest/gtest.h>

#include "server/api.h"
#include "server/mcp.h"
#include "server/monitor.h"

namespace pelk {
namespace {

JsonValue parse(std::string_view text) {
  JsonParse p = parse_json(text);
  EXPECT_TRUE(p.ok()) << p.error;
  return p.value;
}

// An empty string stands for a request that passed. The vocabulary is 1000 tokens, so ids run from
// 0 to 999.
std::string check(std::string_view body, bool chat = true) {
  auto r = check_request(parse(body), chat, 1000);
  return r ? std::string() : r.error();
}

TEST(CheckRequest, Texts) {
  struct Case {
    const char* body;
    const char* error;
  };
  // Limits are tried on both sides: n 8 passes and 9 does not, top_k -1 passes and -2 does not. A
  // number is judged by value, so n 2.0 is whole and 2.5 is not. Of the stop tokens 3, -1 and 1000
  // just the last two are named, 1000 being the first id past the vocabulary. A logit_bias key has
  // to be written as an integer, so 12.0 is refused beside 12. Empty stream_options pass without
  // streaming; include_usage in them does not.
  for (const Case& c : {
           Case{R"({"n":8})", ""},
           Case{R"({"n":9})", "n must be at most 8, got 9. (This engine runs up to 8 sequences at once; PELK_ENGINE=0 "
                              "runs vLLM, which takes more.)"},
           Case{R"({"n":2.0})", ""},
           Case{R"({"n":2.5})", "`n` must be an integer."},
           Case{R"({"temperature":-0.5})", "temperature must be non-negative, got -0.5."},
           Case{R"({"top_p":0})", "top_p must be in (0, 1], got 0."},
           Case{R"({"top_k":-1})", ""},
           Case{R"({"top_k":-2})", "top_k must be 0 (disable), or at least 1, got -2."},
           Case{R"({"presence_penalty":2.5})", "presence_penalty must be in [-2, 2], got 2.5."},
           Case{R"({"max_completion_tokens":0})", "max_tokens must be at least 1, got 0."},
           Case{R"({"max_tokens":5,"min_tokens":6})", "min_tokens must be less than or equal to max_tokens=5, got 6."},
           Case{R"({"stop":[1]})", "`stop` must be a string or a list of strings."},
           Case{R"({"stop":1})", "`stop` must be a string or a list of strings."},
           Case{R"({"allowed_token_ids":[]})", "allowed_token_ids is not None and empty!"},
           Case{R"({"stop_token_ids":[3,-1,1000]})",
                "token_id(s) [-1, 1000] in stop_token_ids contain out-of-vocab token ids. Vocabulary size: 1000"},
           Case{R"({"logit_bias":{"12":1,"12.0":2}})",
                "logit_bias contains key(s) that cannot be converted to integer token IDs: [\"12.0\"]"},
           Case{R"({"logit_bias":{"-1":1}})",
                "token_id(s) [-1] in logit_bias contain out-of-vocab token ids. Vocabulary size: 1000"},
           Case{R"({"stream":false,"stream_options":{}})", ""},
           Case{R"({"stream":false,"stream_options":{"include_usage":true}})",
                "Stream options can only be defined when `stream=True`."},
           Case{R"({"logprobs":true,"top_logprobs":21})",
                "Requested sample logprobs of 21, which is greater than max allowed: 20"},
           Case{R"({"top_logprobs":2})", "when using `top_logprobs`, `logprobs` must be set to true."},
           Case{R"({"reasoning_effort":"huge"})",
                "`reasoning_effort` must be one of none, minimal, low, medium, high, xhigh, max."},
           Case{R"({"echo":true})",
                "echo of a chat reply is not supported by this engine yet (PELK_ENGINE=0 runs vLLM, which has it)"},
       }) {
    EXPECT_EQ(check(c.body), c.error) << c.body;
  }
  // A completion is refused here for the logprobs beside echo, and a logprobs of 0 already counts
  // as asking for them.
  EXPECT_EQ(check(R"({"echo":true,"logprobs":0})", false),
            "logprobs with echo (the prompt's log-probabilities too) is not supported by this engine yet "
            "(PELK_ENGINE=0 runs vLLM, which has it)");
}

TEST(CheckRequest, Options) {
  auto o = check_request(parse(R"({"logprobs":true,"stream":true,"stream_options":{"include_usage":true}})"), true, 10);
  ASSERT_TRUE(o);
  // logprobs without top_logprobs asks for the chosen token's own value and 0 alternatives.
  EXPECT_EQ(o->logprobs, 0u);
  EXPECT_TRUE(o->include_usage);
  // Hiding the reasoning switches logprobs off without refusing the request.
  auto hidden = check_request(parse(R"({"logprobs":true,"include_reasoning":false})"), true, 10);
  EXPECT_FALSE(hidden->logprobs);
}

TEST(KeyScreening, Refusals) {
  // A result is the refusal, and none means the keys pass. null counts as not sent, and priority
  // passes as 0 but not as 0.0; guided_json is refused even as an empty object.
  EXPECT_FALSE(screen_request_keys(parse(R"({"priority":0,"guided_json":null})"), true));
  EXPECT_EQ(*screen_request_keys(parse(R"({"priority":0.0})"), true),
            "priority is not supported by this engine yet (PELK_ENGINE=0 runs vLLM, which has it)");
  EXPECT_EQ(*screen_request_keys(parse(R"({"guided_json":{}})"), true),
            "guided_json (constrained decoding) is not supported by this engine yet (PELK_ENGINE=0 runs vLLM, which "
            "has it)");
  // best_of 3 asks for more candidates than the n of 2. Just the first 17 characters are compared,
  // so the wording after them may change.
  EXPECT_EQ(screen_request_keys(parse(R"({"best_of":3,"n":2})"), true)->substr(0, 17), "best_of more than");
  EXPECT_EQ(screen_request_keys(parse(R"({"response_format":{"type":"json_object"}})"), true)->substr(0, 40),
            "response_format of type json_object (con");
}

TEST(RequestSettings, Reading) {
  SamplingPart defaults;
  // A default of 20 tells two cases apart: a top_k of -1 in the request becomes 0, while the
  // request without the key, at the end, keeps 20.
  defaults.top_k = 20;
  RequestSettings s = read_request_settings(
      parse(R"({"temperature":0.005,"top_k":-1,"seed":7,"logit_bias":{" 12 ":500},"allowed_token_ids":[5,5,7],
               "chat_template_kwargs":{"enable_thinking":false,"x":1},"max_tokens":99999,"stop":"END"})"),
      4096, defaults);
  // Values are brought into range, not refused: temperature 0.005 is raised to 0.01, and further
  // down a bias of 500 is cut to 100 and max_tokens 99999 to the 4096 passed in.
  EXPECT_FLOAT_EQ(s.sampling.temperature, 0.01f);
  EXPECT_EQ(s.sampling.top_k, 0u);
  EXPECT_EQ(s.sampling.seed, 7u);
  ASSERT_EQ(s.sampling.logit_bias.size(), 1u);
  // The blanks around a key are ignored, so " 12 " is token 12.
  EXPECT_EQ(s.sampling.logit_bias[0], std::make_pair(12u, 100.0f));
  EXPECT_EQ(s.sampling.allowed_token_ids, (std::vector<uint32_t>{5, 7}));
  // enable_thinking is taken out of the template's variables into a field of its own, so x is the
  // one variable left.
  EXPECT_EQ(s.enable_thinking, 0);
  ASSERT_EQ(s.template_variables.size(), 1u);
  EXPECT_EQ(s.template_variables[0].first, "x");
  EXPECT_EQ(s.max_tokens, 4096u);
  EXPECT_EQ(s.stop, std::vector<std::string>{"END"});
  RequestSettings none = read_request_settings(parse(R"({"reasoning_effort":"none"})"), 10, defaults);
  EXPECT_EQ(none.enable_thinking, 0);
  EXPECT_EQ(none.sampling.top_k, 20u);
}

TEST(MessagesTranslation, Blocks) {
  // One Anthropic message can become several or none: the user turn splits into a tool message and
  // then a user message, in the order of its blocks, and the assistant turn with nothing but
  // thinking disappears. The tool_use input stays a JSON object. What the tool leaves out is
  // filled in with an empty description and empty parameters, tool_choice any becomes required,
  // and since the request does not ask for thinking, it is switched off.
  auto out = translate_messages_request(parse(R"({"system":[{"type":"text","text":"be brief"}],"messages":[
      {"role":"user","content":[{"type":"tool_result","tool_use_id":"t1","content":[{"type":"text","text":"42"}]},
                                {"type":"text","text":"thanks"}]},
      {"role":"assistant","content":[{"type":"thinking","thinking":"x"}]},
      {"role":"assistant","content":[{"type":"text","text":"ok"},{"type":"tool_use","id":"c","name":"f","input":{"a":1}}]}],
      "tools":[{"name":"f"}],"tool_choice":{"type":"any"},"stop_sequences":["END"]})"));
  ASSERT_TRUE(out);
  EXPECT_EQ(json_to_string(*out),
            R"({"messages":[{"role":"system","content":"be brief"},{"role":"tool","tool_call_id":"t1","content":"42"},)"
            R"({"role":"user","content":"thanks"},{"role":"assistant","content":"ok","tool_calls":[{"id":"c",)"
            R"("type":"function","function":{"name":"f","arguments":{"a":1}}}]}],"tools":[{"type":"function",)"
            R"("function":{"name":"f","description":"","parameters":{}}}],"tool_choice":"required","stop":["END"],)"
            R"("chat_template_kwargs":{"enable_thinking":false}})");
  EXPECT_EQ(translate_messages_request(parse(R"({"messages":[{"role":"user","content":3}]})")).error(),
            "a user message whose content is neither text nor a list of blocks");
  EXPECT_EQ(translate_messages_request(parse("[]")).error(), "messages: Field required");
}

TEST(Numbers, ShortestDecimalWithoutExponent) {
  EXPECT_EQ(logprob_text(-0.25), "-0.25");
  // JSON has no NaN, and the values written stop at -9999: -1e300 is cut to it, and NaN becomes it
  // too.
  EXPECT_EQ(logprob_text(-1e300), "-9999");
  EXPECT_EQ(logprob_text(0.0 / 0.0), "-9999");
  EXPECT_EQ(logprob_text(1e-7), "0.0000001");
  EXPECT_EQ(logprob_text(0), "0");
  EXPECT_EQ(usage_json(3, 4), R"({"prompt_tokens":3,"completion_tokens":4,"total_tokens":7})");
}

TEST(Monitor, Readers) {
  // The first MemAvailable line has no number and is passed over, so the second gives 8000, in the
  // file's own kB.
  EXPECT_EQ(meminfo_value("MemTotal:   16000 kB\nMemAvailable: x kB\nMemAvailable: 8000 kB\n", "MemAvailable:"), 8000);
  // Whole disks count. Partitions, dm and loop devices do not, since their traffic ends up on a
  // disk and would then be counted twice.
  for (const char* d : {"nvme0n1", "sdb", "vda"}) EXPECT_TRUE(counts_as_disk(d)) << d;
  for (const char* d : {"nvme0n1p2", "sda1", "dm-0", "loop0"}) EXPECT_FALSE(counts_as_disk(d)) << d;
}

TEST(Monitor, StatusDocumentBeforeTheFirstCycle) {
  // Puts the shared monitor one second into reading a prompt of 10000 tokens, 1600 of them reused,
  // for which the document must show half the progress.
  with_monitor([](MonitorState& s) {
    s.status = "reading";
    s.prompt_tokens = 10000;
    s.reused_tokens = 1600;
    s.status_time = monitor_now() - 1.0;
    return 0;
  });
  std::string doc = write_live_status("m");
  EXPECT_NE(doc.find("\"progress\":0.500"), std::string::npos) << doc;
  // With no reading taken yet the load is null, not 0, and its history is empty.
  EXPECT_NE(doc.find("\"machine\":{\"gpu_load\":null,"), std::string::npos) << doc;
  EXPECT_NE(doc.find("\"history\":{\"gpu_load\":[],"), std::string::npos) << doc;
  monitor_note_tokens(5);
  EXPECT_NE(write_live_status("m").find("\"state\":\"writing\""), std::string::npos);
}

TEST(Mcp, Answers) {
  // The paths do not exist and the address is a port where no server is expected, so these answers
  // come from the request alone.
  McpSettings s{"/nonexistent", "/nonexistent", "http://127.0.0.1:1", std::nullopt};
  EXPECT_EQ(*mcp_answer(s, R"({"jsonrpc":"2.0","id":7,"method":"ping"})"), R"({"jsonrpc":"2.0","id":7,"result":{}})");
  // The id and the protocolVersion come back as sent, and a missing jsonrpc member is let pass.
  EXPECT_EQ(*mcp_answer(s, R"({"id":"a","method":"initialize","params":{"protocolVersion":"x"}})"),
            R"({"jsonrpc":"2.0","id":"a","result":{"protocolVersion":"x","capabilities":{"tools":{}},)"
            R"("serverInfo":{"name":"pelk-deve-3.8-davoz","version":"0.1.0"}}})");
  // No id makes it a notification, which gets no answer; nor does a blank line.
  EXPECT_FALSE(mcp_answer(s, R"({"jsonrpc":"2.0","method":"notifications/initialized"})"));
  EXPECT_FALSE(mcp_answer(s, "  "));
  // An unknown tool or a missing argument is a result with isError, not a JSON-RPC error.
  // pelk_stop with nothing started is no failure at all, so its result has no such mark.
  EXPECT_EQ(*mcp_answer(s, R"({"id":1,"method":"tools/call","params":{"name":"nope"}})"),
            R"({"jsonrpc":"2.0","id":1,"result":{"content":[{"type":"text","text":"no tool nope"}],"isError":true}})");
  EXPECT_EQ(*mcp_answer(s, R"({"id":1,"method":"tools/call","params":{"name":"pelk_stop"}})"),
            R"({"jsonrpc":"2.0","id":1,"result":{"content":[{"type":"text","text":"not started by this tool"}]}})");
  EXPECT_EQ(*mcp_answer(s, R"({"id":1,"method":"tools/call","params":{"name":"pelk_ask","arguments":{}}})"),
            R"({"jsonrpc":"2.0","id":1,"result":{"content":[{"type":"text","text":"prompt: required"}],"isError":true}})");
  EXPECT_NE(mcp_answer(s, R"({"id":2,"method":"tools/list"})")->find("\"name\":\"pelk_ask\""), std::string::npos);
}

// Every line that is no good request still gets JSON-RPC's answer: its code, and the request's id
// when one could be read.
TEST(Mcp, LinesThatAreNoRequestAreAnswered) {
  McpSettings s{"/nonexistent", "/nonexistent", "http://127.0.0.1:1", std::nullopt};
  struct Case {
    // message is the start of the expected text, because the parser's own words can follow after
    // "not JSON: ".
    std::string line, id;
    int code;
    std::string message;
  };
  // The codes are JSON-RPC's: -32700 for text that does not parse, -32600 for no valid request,
  // -32601 for an unknown method, -32602 for bad params. A usable id is given back even when the
  // method or params are wrong, so {"id":1} is answered with 1; an object or true cannot be an id,
  // and such a line gets null.
  const std::vector<Case> cases = {
      {"not json", "null", -32700, "not JSON: "},
      {R"({"id":1,"method":"pi)", "null", -32700, "not JSON: "},
      {"{\"id\":1,\"method\":\"\xff\"}", "null", -32700, "not JSON: the line is not UTF-8"},
      {R"([{"id":1,"method":"ping"}])", "null", -32600, "a batch: send one request a line"},
      {"[]", "null", -32600, "a batch: send one request a line"},
      {"5", "null", -32600, "not a request: a request is a JSON object"},
      {R"({"id":1})", "1", -32600, "not a request: it names no method (a string)"},
      {R"({"id":"x","method":7})", "\"x\"", -32600, "not a request: it names no method (a string)"},
      {R"({"jsonrpc":"2.0"})", "null", -32600, "not a request: it names no method (a string)"},
      {R"({"id":{"a":1},"method":"ping"})", "null", -32600, "an id is a string, a number or null, not {\"a\":1}"},
      {R"({"id":true,"method":"ping"})", "null", -32600, "an id is a string, a number or null, not true"},
      {R"({"id":1,"method":"ping","params":[1]})", "1", -32602, "params: an object, not [1]"},
      {R"({"id":1,"method":"tools/call","params":{}})", "1", -32602, "params.name: the tool's name, a string"},
      {R"({"id":1,"method":"tools/call","params":{"name":"pelk_ask","arguments":"hi"}})", "1", -32602,
       "params.arguments: an object, not \"hi\""},
      {R"({"id":1,"method":"nope"})", "1", -32601, "no method nope"},
  };
  for (const Case& c : cases) {
    auto answer = mcp_answer(s, c.line);
    ASSERT_TRUE(answer) << c.line;
    JsonParse parsed = parse_json(*answer);
    ASSERT_TRUE(parsed.ok()) << *answer;
    EXPECT_EQ(json_to_string(*json_get(parsed.value, "id")), c.id) << c.line;
    const JsonValue* error = json_get(parsed.value, "error");
    ASSERT_TRUE(error) << *answer;
    EXPECT_EQ(json_to_string(*json_get(*error, "code")), std::to_string(c.code)) << c.line;
    EXPECT_EQ(json_get(*error, "message")->text.substr(0, c.message.size()), c.message) << c.line;
  }
  // A request whose id is null is answered with that id; a notification never is.
  EXPECT_EQ(*mcp_answer(s, R"({"jsonrpc":"2.0","id":null,"method":"ping"})"), R"({"jsonrpc":"2.0","id":null,"result":{}})");
}

// pelk_ask refuses a token count it could not send as asked, before it reaches for a server.
TEST(Mcp, AskTakesOnlyAPositiveTokenCount) {
  McpSettings s{"/nonexistent", "/nonexistent", "http://127.0.0.1:1", std::nullopt};
  for (const char* value : {"0", "-5", "2.5", "\"ten\"", "true", "[]", "1e400"}) {
    auto answer = mcp_answer(s, std::string(R"({"id":1,"method":"tools/call","params":{"name":"pelk_ask",)") +
                                    R"("arguments":{"prompt":"hi","max_tokens":)" + value + "}}}");
    std::string text;
    // The value is repeated as it was written, so the quotes of "ten" must be escaped again before
    // the text goes into the expected JSON.
    write_json_string(std::string("max_tokens: a whole number of tokens above 0, not ") + value, text);
    EXPECT_EQ(*answer, R"({"jsonrpc":"2.0","id":1,"result":{"content":[{"type":"text","text":)" + text +
                           R"(}],"isError":true}})");
  }
}

}  // namespace
}  // namespace pelk
