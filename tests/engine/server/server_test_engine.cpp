// The HTTP server in front of a small scripted engine: it loads a tokenizer and chat template
// from --model DIR, serves on loopback and answers every generation request through the engine
// channel with real tokens of that tokenizer. What it answers depends on words in the prompt:
//   CALL_TOOL  a JSON tool call to get_weather     THINK   a reply with a thinking section
//   TEXT_THEN_TOOL  some text, then a tool call   XML_TOOL  a tool call in XML markup
// A prompt that ends inside a forced tool call is continued (with UNCLOSED, the model ends
// before the call's closing brackets and tags).   BAD_TOOL  a tool call whose JSON does not parse
//   MALFORMED  markup that is no call alone      QUOTE_TAG  prose that names "<tool_call>"
//   GOOD_AND_BAD  a call (in the markup the template asks for, or the forced one), then markup
//              that is no call
//   SLOW       the first token after 2.5 s          FAIL    an engine error
//   LONG       a long reply (for token limits)      else    "Hello! You said: <last user text>"
//   PROMPT_TAIL  the prompt from the last assistant turn's opening on (what a prefill made of it)
//   XML_EXTRA  an XML call with words and a nameless function inside its wrapper
// With --mode M it also keeps the live status that /v1/pelk/status answers, as the offloaded
// runner does.
#include <chrono>
#include <cstdio>
#include <cstring>
#include <iostream>
#include <string>
#include <thread>

#include "base/fs.h"
#include "chat/chat.h"
#include "server/monitor.h"
#include "server/server.h"
#include "tokenizer/tokenizer.h"

using namespace pelk;

namespace {

std::string last_user_text(const std::string& prompt) {
  size_t at = prompt.rfind("user\n");
  if (at == std::string::npos) return prompt;
  std::string rest = prompt.substr(at + 5);
  size_t end = rest.find("<|im_end|>");
  return end == std::string::npos ? rest : rest.substr(0, end);
}

constexpr std::string_view kNotJson = "<tool_call>{not json}</tool_call>";

bool ends_with(const std::string& s, std::string_view tail) {
  return s.size() >= tail.size() && s.compare(s.size() - tail.size(), tail.size(), tail) == 0;
}

std::string scripted_text(const std::string& prompt, const std::string& user) {
  // A prompt that ends inside a forced tool call: the model goes on with it.
  const bool unclosed = user.find("UNCLOSED") != std::string::npos;
  if (ends_with(prompt, "<function=get_weather>\n"))
    return unclosed ? "<parameter=city>\nOslo\n</parameter>\n" : "<parameter=city>\nOslo\n</parameter>\n</function>\n</tool_call>";
  if (ends_with(prompt, "<function=")) return "get_weather>\n<parameter=city>\nOslo\n</parameter>\n</function>\n</tool_call>";
  if (ends_with(prompt, "{\"name\": \"")) return "get_weather\", \"arguments\": {\"city\": \"Oslo\"}}\n</tool_call>";
  if (ends_with(prompt, "\"arguments\": ")) return unclosed ? "{\"city\": \"Oslo\"}" : "{\"city\": \"Oslo\"}}\n</tool_call>";
  if (ends_with(prompt, "{")) return "\"answer\": 42}";
  const std::string json_call =
      "<tool_call>\n{\"name\": \"get_weather\", \"arguments\": {\"city\": \"Oslo\"}}\n</tool_call>";
  const std::string xml_call =
      "<tool_call>\n<function=get_weather>\n<parameter=city>\nOslo\n</parameter>\n</function>\n</tool_call>";
  if (user.find("MALFORMED") != std::string::npos) return std::string(kNotJson);
  if (user.find("PROMPT_TAIL") != std::string::npos) {
    size_t at = prompt.rfind("<|im_start|>assistant\n");
    return "tail: " + (at == std::string::npos ? prompt : prompt.substr(at + 22));
  }
  if (user.find("XML_EXTRA") != std::string::npos)
    return "<tool_call>\nI will look.\n<function=get_weather>\n<parameter=city>\nOslo\n</parameter>\n</function>\n"
           "<function=>\n</function>\n</tool_call>";
  if (user.find("QUOTE_TAG") != std::string::npos) return "Wrap each call in <tool_call> tags; this reply makes none.";
  if (user.find("GOOD_AND_BAD") != std::string::npos)
    return prompt.find("<function=") != std::string::npos ? xml_call : json_call;
  if (user.find("BAD_TOOL") != std::string::npos)
    return "Checking.<tool_call>\n{\"name\": \"get_weather\", \"arguments\": {\"city\": 'Oslo'}}\n</tool_call>";
  if (user.find("XML_TOOL") != std::string::npos) return xml_call;
  if (user.find("TEXT_THEN_TOOL") != std::string::npos)
    return "Let me check.<tool_call>\n{\"name\": \"get_weather\", \"arguments\": {\"city\": \"Bergen\"}}\n"
           "</tool_call>";
  if (user.find("CALL_TOOL") != std::string::npos) return json_call;
  if (user.find("THINK") != std::string::npos) return "<think>\nplan the answer\n</think>\n\nHello after thinking.";
  if (user.find("LONG") != std::string::npos) {
    std::string out;
    for (int i = 0; i < 40; ++i) out += "word" + std::to_string(i) + " ";
    return out;
  }
  return "Hello! You said: " + user;
}

std::string reply_for(const std::string& prompt) {
  std::string user = last_user_text(prompt);
  std::string reply = scripted_text(prompt, user);
  if (user.find("GOOD_AND_BAD") != std::string::npos) reply += "\n" + std::string(kNotJson);
  return reply;
}

void serve_request(EngineRequest req, std::shared_ptr<const Tokenizer> tok, std::optional<uint32_t> eos) {
  DecodedText prompt = tok->decode(req.prompt, false);
  std::string text = prompt.ok() ? prompt.text : std::string();
  std::string user = last_user_text(text);
  if (user.find("SLOW") != std::string::npos) std::this_thread::sleep_for(std::chrono::milliseconds(2500));
  if (user.find("FAIL") != std::string::npos) {
    req.reply.send(ReplyEvent(ReplyError{"the model failed"}));
    return;
  }
  TokenIds ids = tok->encode(reply_for(text), false);
  if (eos) ids.ids.push_back(*eos);
  uint64_t given = 0;
  for (uint32_t id : ids.ids) {
    if (req.cancel->load()) {
      req.reply.send(ReplyEvent(ReplyDone{kFinishStopped}));
      return;
    }
    if (req.params.logprobs) {
      LogprobEntry e{id, -0.25, {}};
      for (uint64_t k = 0; k < *req.params.logprobs; ++k) e.top.emplace_back(static_cast<uint32_t>(id + k), -0.25 - k);
      req.reply.send(ReplyEvent(ReplyLogprob{e}));
    }
    bool ends = (eos && id == *eos);
    for (uint32_t s : req.params.stop_token_ids) ends = ends || s == id;
    if (ends && !req.params.ignore_eos) {
      req.reply.send(ReplyEvent(ReplyDone{kFinishStop}));
      return;
    }
    if (!req.reply.send(ReplyEvent(ReplyToken{id}))) return;
    if (++given == req.params.max_tokens) {
      req.reply.send(ReplyEvent(ReplyDone{kFinishLength}));
      return;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(3));
  }
  req.reply.send(ReplyEvent(ReplyDone{kFinishLength}));
}

const char* option(int argc, char** argv, const char* name) {
  for (int i = 1; i + 1 < argc; ++i)
    if (std::strcmp(argv[i], name) == 0) return argv[i + 1];
  return nullptr;
}

}  // namespace

int main(int argc, char** argv) {
  const char* dir = option(argc, argv, "--model");
  if (!dir) {
    std::cerr << "usage: server_test_engine --model DIR [--port N] [--host H] [--api-key K] [--context N] [--longest N]\n";
    return 2;
  }
  TokenizerLoad loaded = Tokenizer::from_file(std::string(dir) + "/tokenizer.json");
  if (!loaded.ok()) {
    std::cerr << loaded.error << "\n";
    return 1;
  }
  auto chat = Chat::load(dir);
  if (!chat) {
    std::cerr << chat.error() << "\n";
    return 1;
  }
  auto model = std::make_shared<ServedModel>();
  if (*chat) {
    model->template_text = (*chat)->template_text;
    model->chat = std::make_shared<const Chat>(std::move(**chat));
  }
  model->tokenizer = loaded.tokenizer;
  model->model_name = option(argc, argv, "--name") ? option(argc, argv, "--name") : "test/tiny-chat";
  model->context_length = option(argc, argv, "--context") ? std::stoull(option(argc, argv, "--context")) : 4096;
  if (const char* longest = option(argc, argv, "--longest")) model->longest_context = std::stoull(longest);
  model->vocab_size = loaded.tokenizer->vocab_size();
  model->defaults.temperature = 0.7f;
  std::optional<uint32_t> eos = loaded.tokenizer->token_to_id("<|im_end|>");

  const char* host = option(argc, argv, "--host");
  const char* port = option(argc, argv, "--port");
  if (option(argc, argv, "--page")) set_page_directory(option(argc, argv, "--page"));
  for (int i = 1; i < argc; ++i)
    if (std::strcmp(argv[i], "--strip-hints") == 0) set_strip_engine_hints(true);  // as vuzivirir does
  ServerOptions opts;
  opts.address = std::string(host ? host : "127.0.0.1") + ":" + (port ? port : "0");
  opts.model_name = model->model_name;
  opts.context_length = model->context_length;
  if (const char* key = option(argc, argv, "--api-key"); key && *key) opts.api_key = key;
  opts.checks_on = !host || host_is_loopback(host);
  if (const char* mode = option(argc, argv, "--mode")) {
    // As the offloaded runner does: a mode turns /v1/pelk/status on, and the monitor samples.
    with_monitor([&](MonitorState& st) {
      st.mode = mode;
      st.ctx = model->context_length;
      return 0;
    });
    std::thread(run_monitor).detach();
    monitor_set_idle();
  }
  auto [sender, receiver] = make_channel<EngineMsg>();
  EngineHandle engine{sender, model->context_length};
  auto bound = serve_http(opts, sender);
  if (!bound) {
    std::cerr << bound.error() << "\n";
    return 1;
  }
  std::printf("listening on %u\n", bound->port);
  std::fflush(stdout);
  JobHandlers handlers = http_job_handlers();
  for (;;) {
    auto msg = receiver.recv();
    if (!msg) break;
    if (dispatch_job(*msg, handlers, model, engine)) continue;
    if (auto* req = std::get_if<EngineRequest>(&*msg)) {
      std::thread(serve_request, std::move(*req), model->tokenizer, eos).detach();
    } else if (std::holds_alternative<StopMsg>(*msg)) {
      break;
    }
  }
  return 0;
}
