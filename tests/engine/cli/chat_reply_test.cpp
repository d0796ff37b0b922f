// Chat requests and replies on a scripted engine: prompts, budgets, stop strings, the worker and
// the family loops on the engine channel, the terminal chat fed from a stream, and the one-prompt
// answer.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <thread>

#include "base/timed_channel.h"
#include "base/utf8.h"
#include "cli/answer.h"
#include "cli/chat.h"
#include "cli/loops.h"
#include "cli/terminal.h"
#include "tests/engine/calib/byte_tokenizer.h"
#include "tests/engine/ui/capture.h"

namespace pelk {
namespace {

namespace fs = std::filesystem;
using test_support::CapturedFd;

// Answers every prompt with the bytes of a fixed text (or the text a prompt picks: NOTHING none,
// ONLYTHINK thinking only, LONGTHINK thinking past any limit, THINK thinking then an answer,
// OPENED the rest of a thinking block the prompt opened, CONTROL text with control characters),
// then an end token; "FAIL" in a prompt fails the request.
class ScriptedEngine : public Engine {
 public:
  // The default reply "Hello world" is 11 bytes and so 11 tokens, a number the tests below count
  // on. `limit` is only reported through context_limit(); this engine does not enforce it, so
  // keeping a prompt inside the window is up to the caller.
  explicit ScriptedEngine(std::shared_ptr<const Tokenizer> tokenizer, std::string reply = "Hello world",
                          uint64_t limit = 4096)
      : tokenizer_(std::move(tokenizer)), reply_(std::move(reply)), limit_(limit) {}
  uint64_t context_limit() const override { return limit_; }
  Result<Generation, std::string> serve_requests(const std::vector<uint32_t>& prompt, const SamplingParams& params,
                                                 const std::function<bool(uint32_t)>& on_token) override {
    std::string text = tokenizer_->decode(prompt, false).text;
    // Recorded before the FAIL check, so a failed request still counts in `prompts`. An empty
    // `prompts` therefore proves that a request was refused before it reached the engine.
    prompts.push_back(text);
    last_params = params;
    if (text.find("FAIL") != std::string::npos) return err(std::string("the model failed"));
    // The order matters: ONLYTHINK and LONGTHINK both contain THINK, so they must be looked for
    // first. The search covers the whole decoded prompt, earlier turns included, so a keyword kept
    // in the conversation picks the reply of later turns too.
    std::string reply = text.find("NOTHING") != std::string::npos ? ""
                        : text.find("ONLYTHINK") != std::string::npos ? "<think>plan</think>"
                        : text.find("LONGTHINK") != std::string::npos ? "<think>" + std::string(200, 'p')
                        : text.find("THINK") != std::string::npos ? "<think>plan</think>Answer"
                        : text.find("OPENED") != std::string::npos ? "plan\n</think>\n\nAnswer"
                        : text.find("CONTROL") != std::string::npos ? "a\x1b[2Jb\x07" "c\xc2\x9b" "d\te"
                                                                     : reply_;
    Generation g;
    // Each byte becomes one token id, so a character of several bytes arrives in several tokens.
    // Reading it as unsigned char keeps 0xC3 at 195; a signed char would turn it into a huge
    // uint32_t.
    for (unsigned char c : reply) {
      // Checked before a token is added: a budget of 5 yields "Hello" and kFinishLength. A reply
      // exactly as long as the budget leaves the loop first and keeps the reason Generation starts
      // with.
      if (g.tokens.size() >= params.max_tokens) {
        g.reason = kFinishLength;
        return g;
      }
      // The token is stored before the sink is asked, so the one at which the sink says stop is
      // still part of the generation.
      g.tokens.push_back(c);
      if (!on_token(c)) {
        g.reason = kFinishStopped;
        return g;
      }
    }
    return g;
  }
  std::vector<std::string> prompts;
  SamplingParams last_params;

 private:
  std::shared_ptr<const Tokenizer> tokenizer_;
  std::string reply_;
  uint64_t limit_;
};

std::vector<uint32_t> ids_of(const Tokenizer& t, const std::string& text) { return t.encode(text, false).ids; }

// With a null template each message becomes a "role: content" line, and the prompt ends in
// "assistant:" with no space or line feed, so the model's text carries on from there.
TEST(ChatPrompts, WithoutATemplateTheRolesAreLines) {
  auto tok = byte_tokenizer();
  RequestSettings s = turn_settings(SamplingDefaults{}, kThinkUnset);
  auto ids = conversation_prompt_ids(*tok, nullptr, {{"user", "Hi"}}, s);
  ASSERT_TRUE(ids.ok()) << ids.error();
  EXPECT_EQ(*ids, tok->encode("user: Hi\nassistant:", true).ids);
  ids = conversation_prompt_ids(*tok, nullptr, {{"user", "a"}, {"assistant", "b"}, {"user", "c"}}, s);
  EXPECT_EQ(tok->decode(*ids, false).text, "user: a\nassistant: b\nuser: c\nassistant:");
}

TEST(ChatPrompts, TheTemplateSeesThinkingFirstThenTheRequestsVariables) {
  // The process id in the name keeps test processes running at the same time out of each other's
  // folder.
  fs::path dir = fs::temp_directory_path() / ("pelk-chat-" + std::to_string(::getpid()));
  fs::create_directories(dir);
  // The stream is a temporary, so the file is flushed and closed at the end of this statement,
  // before Chat::load reads it.
  std::ofstream(dir / "chat_template.jinja")
      << "{% for m in messages %}{{ m.role }}={{ m.content }};{% endfor %}"
         "{% if enable_thinking is defined %}[{{ enable_thinking }}]{% endif %}{{ extra | default('') }}"
         "{% if add_generation_prompt %}A:{% endif %}";
  auto chat = Chat::load(dir.string());
  ASSERT_TRUE(chat.ok() && *chat) << (chat.ok() ? "no template" : chat.error());
  struct Case {
    uint8_t thinking;
    std::string expected;
  } cases[] = {{kThinkUnset, "user=Hi;A:"}, {kThinkOff, "user=Hi;[False]A:"}, {kThinkOn, "user=Hi;[True]A:"}};
  // Unset must leave enable_thinking undefined rather than false, because a template may have its
  // own default; the "is defined" branch tells the two apart. Set values are printed as True and
  // False, the way Jinja prints booleans.
  for (const Case& c : cases) {
    RequestSettings s = turn_settings(SamplingDefaults{}, c.thinking);
    auto text = render_conversation(**chat, {{"user", "Hi"}}, s);
    ASSERT_TRUE(text.ok()) << text.error();
    EXPECT_EQ(*text, c.expected);
  }
  RequestSettings s = turn_settings(SamplingDefaults{}, kThinkUnset);
  // A template variable's value is JSON text, so the string has to be quoted by json_string to
  // reach the template as X.
  s.template_variables.emplace_back("extra", json_string("X"));
  EXPECT_EQ(*render_conversation(**chat, {{"user", "Hi"}}, s), "user=Hi;XA:");
  fs::remove_all(dir);
}

TEST(ChatPrompts, TurnSettingsAndSeeds) {
  SamplingDefaults d;
  d.temperature = 0.6f;
  d.top_k = 20;
  RequestSettings s = turn_settings(d, kThinkOff);
  EXPECT_EQ(s.max_tokens, 2048u);
  EXPECT_EQ(s.sampling.temperature, 0.6f);
  EXPECT_EQ(s.sampling.top_k, 20u);
  EXPECT_TRUE(s.skip_special_tokens);
  EXPECT_FALSE(s.ignore_eos);
  EXPECT_TRUE(s.stop.empty());
  EXPECT_EQ(s.enable_thinking, kThinkOff);
  // Two calls with the same defaults must draw different seeds; otherwise a sampled chat would
  // repeat its choices from turn to turn.
  EXPECT_NE(turn_settings(d, kThinkOff).sampling.seed, s.sampling.seed);
}

// The budget handed to the engine is max_tokens raised to at least 1, then cut to the room the
// prompt leaves. With a limit of 100 and a prompt of 10 tokens, 2048 becomes 90; max_tokens 0
// becomes 1 and gives "H".
TEST(GenerateReply, BudgetsStopsAndRefusals) {
  auto tok = byte_tokenizer();
  struct Case {
    std::string name;
    uint64_t limit, prompt_tokens, max_tokens;
    std::vector<std::string> stop;
    bool sink_stops;
    std::string answer;
    uint8_t reason;
    uint64_t budget;
  } cases[] = {
      {"whole reply", 4096, 10, 2048, {}, false, "Hello world", kFinishStop, 2048},
      {"room below max_tokens", 100, 10, 2048, {}, false, "Hello world", kFinishStop, 90},
      {"max_tokens 0 still gives one", 4096, 10, 0, {}, false, "H", kFinishLength, 1},
      {"token limit", 4096, 10, 5, {}, false, "Hello", kFinishLength, 5},
      {"stop string", 4096, 10, 2048, {"wor"}, false, "Hello ", kFinishStop, 2048},
      {"stop string held back to the end", 4096, 10, 2048, {"dx"}, false, "Hello world", kFinishStop, 2048},
      {"the sink stops it", 4096, 10, 2048, {}, true, "H", kFinishStopped, 2048},
  };
  // In the "wor" case the text ends before the stop string, and the reason is kFinishStop, as for
  // a natural end. With "dx" the final "d" might begin the stop string, so it is held back until
  // the reply ends and must then still come out. Only a sink that returns false gives
  // kFinishStopped.
  for (const Case& c : cases) {
    ScriptedEngine engine(tok, "Hello world", c.limit);
    RequestSettings s = turn_settings(SamplingDefaults{}, kThinkUnset);
    s.max_tokens = c.max_tokens;
    s.stop = c.stop;
    std::string sunk;
    // The prompt is a run of 'x' tokens: its length is exact, and it holds none of the words that
    // pick another scripted reply.
    auto reply = generate_reply(engine, *tok, std::vector<uint32_t>(c.prompt_tokens, 'x'), s, [&](const std::string& t) {
      sunk += t;
      return !c.sink_stops;
    });
    ASSERT_TRUE(reply.ok()) << c.name << ": " << reply.error();
    EXPECT_EQ(reply->answer, c.answer) << c.name;
    // What the sink received, piece by piece, must add up to the answer that is returned, so
    // streamed text never shows part of a stop string.
    EXPECT_EQ(sunk, c.answer) << c.name;
    EXPECT_EQ(reply->reason, c.reason) << c.name;
    EXPECT_EQ(reply->prompt_tokens, c.prompt_tokens) << c.name;
    EXPECT_EQ(engine.last_params.max_tokens, c.budget) << c.name;
    EXPECT_EQ(engine.last_params.sampling.seed, s.sampling.seed) << c.name;
  }
}

TEST(GenerateReply, APromptThatFillsTheContextIsRefusedBeforeTheEngine) {
  auto tok = byte_tokenizer();
  ScriptedEngine engine(tok, "x", 10);
  // 10 prompt tokens in a window of 10 leave a budget of 0. That is refused with a message, not
  // raised to 1 as max_tokens 0 is.
  auto reply = generate_reply(engine, *tok, std::vector<uint32_t>(10, 'a'), turn_settings({}, kThinkUnset),
                              [](const std::string&) { return true; });
  ASSERT_FALSE(reply.ok());
  EXPECT_EQ(reply.error(),
            "This prompt has 10 tokens, as many as the maximum context length of 10 tokens: no room is left to "
            "answer");
  EXPECT_TRUE(engine.prompts.empty());
}

TEST(GenerateReply, AHalfCharacterComesOutWhole) {
  auto tok = byte_tokenizer();
  // The two bytes of the accented letter, C3 and A9, come from the engine as separate tokens. The
  // first must be held until the second arrives, since either alone is invalid UTF-8.
  ScriptedEngine engine(tok, "caf\xC3\xA9!");
  std::vector<std::string> pieces;
  auto reply = generate_reply(engine, *tok, ids_of(*tok, "q"), turn_settings({}, kThinkUnset), [&](const std::string& t) {
    pieces.push_back(t);
    return true;
  });
  ASSERT_TRUE(reply.ok());
  EXPECT_EQ(reply->answer, "caf\xC3\xA9!");
  for (const auto& p : pieces) EXPECT_TRUE(is_valid_utf8(p)) << p;
}

// No chat template is set here, so requests served with this model get the plain "role: content"
// prompt.
std::shared_ptr<const ServedModel> model_of(std::shared_ptr<const Tokenizer> tok, uint64_t context = 4096) {
  auto m = std::make_shared<ServedModel>();
  m->tokenizer = std::move(tok);
  m->model_name = "tiny";
  m->context_length = context;
  return m;
}

// Every event of a chat request until its final one.
std::vector<ChatEvent> drain(TimedReceiver<ChatEvent>& rx) {
  std::vector<ChatEvent> events;
  for (;;) {
    std::optional<ChatEvent> e;
    // A timeout or a closed channel ends the wait as well, and then the list has no final event or
    // is empty. Callers therefore check that it is not empty and look at the type of the last
    // event.
    if (rx.recv_for(std::chrono::seconds(30), e) != RecvStatus::kValue) return events;
    // ChatText is the one kind of event that more can follow; ChatDone and ChatError both end a
    // request. This is read before the event is moved into the list.
    bool last = !std::holds_alternative<ChatText>(*e);
    events.push_back(std::move(*e));
    if (last) return events;
  }
}

TEST(ChatLoops, AChatRequestGoesThroughTheSingleEngineLoopAsTokens) {
  auto tok = byte_tokenizer();
  ScriptedEngine engine(tok);
  auto [tx, receiver] = make_timed_channel<EngineMsg>();
  auto& rx = receiver;  // a lambda may not capture a structured binding in every compiler
  auto model = model_of(tok);
  EngineHandle handle{tx, 4096};
  // The engine loop runs on its own thread while the test sends to it and waits for replies. The
  // StopMsg at the end of the test is what lets join() return.
  std::thread loop([&] { run_single_engine_loop(engine, rx, command_job_handlers(), model, handle); });

  for (std::string text : {"hi", "FAIL now"}) {
    auto [reply_tx, reply_rx] = make_timed_channel<ChatEvent>();
    auto job = std::make_shared<TerminalJob>(TerminalJob{{{"user", text}}, turn_settings({}, kThinkUnset),
                                                         std::make_shared<std::atomic<bool>>(false), reply_tx});
    // The job holds a sender of its own, so the reply still arrives. With this one closed, a job
    // dropped without a final event ends drain at once and not after its 30 seconds.
    reply_tx.close();
    // EngineMsg alternatives are picked by position: 2 carries a TerminalJob and 4 a StopMsg.
    // Changing the order of the variant means changing these indexes too.
    ASSERT_TRUE(tx.send(EngineMsg(std::in_place_index<2>, job)));
    // Gives up the test's share of the job, so that the job, and the reply sender in it, lives no
    // longer than the loop needs it.
    job.reset();
    auto events = drain(reply_rx);
    ASSERT_FALSE(events.empty());
    if (text == "hi") {
      std::string joined;
      // The final event is left out, as it carries no ChatText. Writing i + 1 < size() also avoids
      // the unsigned wrap of size() - 1 on an empty list.
      for (size_t i = 0; i + 1 < events.size(); ++i) joined += std::get<ChatText>(events[i]).text;
      auto* done = std::get_if<ChatDone>(&events.back());
      ASSERT_TRUE(done);
      EXPECT_EQ(done->reply.answer, "Hello world");
      EXPECT_EQ(joined, "Hello world");
      EXPECT_EQ(done->reply.generated, 11u);
    } else {
      auto* e = std::get_if<ChatError>(&events.back());
      ASSERT_TRUE(e);
      EXPECT_EQ(e->text, "the model failed");
    }
  }
  tx.send(EngineMsg(std::in_place_index<4>, StopMsg{}));
  loop.join();
  // Read after join(), so the engine's thread can no longer be writing to the vector.
  EXPECT_EQ(engine.prompts[0], "user: hi\nassistant:");
}

// Writes "H", asks the server to stop as a signal would, and goes on while the sink lets it.
class StopsAfterOneToken : public Engine {
 public:
  // The flag is held by reference and shared with the loop under test, so it must outlive both the
  // engine and the loop's thread.
  explicit StopsAfterOneToken(std::atomic<bool>& stopping) : stopping_(stopping) {}
  uint64_t context_limit() const override { return 4096; }
  Result<Generation, std::string> serve_requests(const std::vector<uint32_t>&, const SamplingParams&,
                                                 const std::function<bool(uint32_t)>& on_token) override {
    ++served;
    Generation g;
    g.tokens.push_back('H');
    // The result is not looked at, because the flag is set only afterwards. The sink's answer to
    // 'e' is the first that can reflect the stop.
    on_token('H');
    stopping_.store(true);
    for (uint32_t c : {'e', 'y'}) {
      g.tokens.push_back(c);
      if (!on_token(c)) {
        g.reason = kFinishStopped;
        return g;
      }
    }
    return g;
  }
  int served = 0;

 private:
  std::atomic<bool>& stopping_;
};

TEST(ChatLoops, AStopCutsTheReplyInFlightAndRefusesTheRequestsAfterIt) {
  auto tok = byte_tokenizer();
  std::atomic<bool> stopping{false};
  StopsAfterOneToken engine(stopping);
  auto [tx, receiver] = make_timed_channel<EngineMsg>();
  auto& rx = receiver;  // a lambda may not capture a structured binding in every compiler
  auto model = model_of(tok);
  EngineHandle handle{tx, 4096};
  std::thread loop([&] { run_single_engine_loop(engine, rx, command_job_handlers(), model, handle, &stopping); });
  // On turn 0 the flag is raised in mid-reply: "H" has gone out, the sink refuses 'e', and an
  // error follows, which makes two events. On turn 1 the flag is still set, so the request is
  // refused with the error alone and `served` stays at 1.
  for (int turn = 0; turn < 2; ++turn) {
    auto [reply_tx, reply_rx] = make_timed_channel<ChatEvent>();
    ASSERT_TRUE(tx.send(EngineMsg(std::in_place_index<2>, std::make_shared<TerminalJob>(TerminalJob{
                                                              {{"user", "hi"}}, turn_settings({}, kThinkUnset),
                                                              std::make_shared<std::atomic<bool>>(false), reply_tx}))));
    reply_tx.close();
    auto events = drain(reply_rx);
    ASSERT_FALSE(events.empty());
    auto* e = std::get_if<ChatError>(&events.back());
    ASSERT_TRUE(e) << turn;
    EXPECT_EQ(e->text, "the server is stopping");
    EXPECT_EQ(events.size(), turn == 0 ? 2u : 1u);  // the first reply had written "H"
  }
  EXPECT_EQ(engine.served, 1);
  tx.send(EngineMsg(std::in_place_index<4>, StopMsg{}));
  loop.join();
}

TEST(ChatLoops, TheFamilyChatLoopAnswersOnItsThreadAndEndsWhenTheSendersGo) {
  auto tok = byte_tokenizer();
  ScriptedEngine engine(tok);
  auto [tx, rx] = make_timed_channel<EngineMsg>();
  auto [reply_tx, reply_rx] = make_timed_channel<ChatEvent>();
  // The cancel flag is looked at after a piece has gone out, so even a request cancelled from the
  // start delivers "H". Unlike a server stop, it ends in ChatDone with kFinishStopped and not in
  // ChatError.
  auto cancel = std::make_shared<std::atomic<bool>>(true);  // cancelled: one piece, then done
  tx.send(EngineMsg(std::in_place_index<2>, std::make_shared<TerminalJob>(TerminalJob{
                                                  {{"user", "hi"}}, turn_settings({}, kThinkUnset), cancel, reply_tx})));
  reply_tx.close();
  // The loop runs on this very thread, so the sender must be closed first: the job already queued
  // is still served, then the loop finds no sender left and returns. With `tx` open the call would
  // never come back.
  tx.close();
  run_chat_loop(engine, rx, *tok, nullptr, 0);
  auto events = drain(reply_rx);
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(std::get<ChatText>(events[0]).text, "H");
  EXPECT_EQ(std::get<ChatDone>(events[1]).reply.reason, kFinishStopped);
}

// The terminal chat fed from a text, answered by the family chat loop on another thread.
struct ChatRun {
  std::string out, err;
  std::vector<std::string> prompts;
};

// Runs a whole terminal session and returns what it wrote to stdout and stderr, plus the prompts
// the engine saw. `limit` is the model's window; `longest` goes to the chat loop and decides
// whether a longer window is suggested. `colour` makes the output that of a terminal, with control
// characters escaped.
ChatRun chat_with(const std::string& input, uint8_t thinking = kThinkUnset, uint64_t limit = 4096,
                  const Chat* chat = nullptr, bool colour = false, uint64_t longest = 0) {
  auto tok = byte_tokenizer();
  ScriptedEngine engine(tok, "Hello world", limit);
  auto [tx, receiver] = make_timed_channel<EngineMsg>();
  auto& rx = receiver;  // a lambda may not capture a structured binding in every compiler
  ChatRun run;
  {
    CapturedFd out(1), err(2);
    std::thread loop([&] { run_chat_loop(engine, rx, *tok, chat, longest); });
    std::istringstream in(input);
    // The sender is moved in, so it is gone when the chat returns. That ends run_chat_loop; a
    // sender kept here would leave join() waiting for ever.
    terminal_chat(std::move(tx), chat, SamplingDefaults{}, thinking, colour, in);
    loop.join();
    // Both texts are taken after the join and while the captures still exist, so nothing written
    // by either thread is missed.
    run.out = out.text();
    run.err = err.text();
  }
  run.prompts = engine.prompts;
  return run;
}

TEST(TerminalChat, CommandsBlocksAndTheConversation) {
  // Of these lines three reach the engine: "hi", the first block and "again". The blank line and
  // the block of blank lines send nothing, "/bye " is accepted with its trailing space, and the
  // line after it is not read as a message.
  ChatRun r = chat_with("hi\n   \n/help\n/think\n/think\n\"\"\"\na\n  b\n\"\"\"\n\"\"\"\n\n  \n\"\"\"\n/clear\nagain\n/bye \n"
                        "never sent\n");
  ASSERT_EQ(r.prompts.size(), 3u);
  EXPECT_EQ(r.prompts[0], "user: hi\nassistant:");
  // A block keeps its indentation and the line feed of its last line. The role line then adds its
  // own, which gives the empty line before "assistant:".
  EXPECT_EQ(r.prompts[1], "user: hi\nassistant: Hello world\nuser: a\n  b\n\nassistant:");
  EXPECT_EQ(r.prompts[2], "user: again\nassistant:");
  // Only replies go to stdout. The "> " prompts, the notices and the speed line go to stderr, so
  // redirected output holds the answers alone.
  EXPECT_EQ(r.out, "Hello world\nHello world\nHello world\n");
  EXPECT_NE(r.err.find("  /bye           leave (or Ctrl-D)\n  /clear         start a new chat\n"
                       "  /think         turn the model's thinking on or off\n"
                       "  \"\"\"            start and end a message of several lines\n"),
            std::string::npos)
      << r.err;
  // The first /think turns thinking off although nothing was set before: unset counts as on here.
  EXPECT_NE(r.err.find("> thinking off\n> thinking on\n"), std::string::npos) << r.err;
  EXPECT_NE(r.err.find("(a new chat)\n"), std::string::npos);
  EXPECT_TRUE(std::regex_search(r.err, std::regex(R"(\(11 tokens, [0-9]+\.[0-9] tokens/s\)\n)"))) << r.err;
}

TEST(TerminalChat, FailedTurnsLeaveTheConversationAsItWas) {
  // If the failed turn had stayed, its FAIL would be in the second prompt and fail that turn too.
  // The third prompt still contains THINK, so the scripted reply to "ok" is a thinking one again.
  ChatRun r = chat_with("FAIL\nTHINK\nok\n");
  ASSERT_EQ(r.prompts.size(), 3u);
  // The failed turn is gone; the thinking turn's answer alone is kept.
  EXPECT_EQ(r.prompts[2], "user: THINK\nassistant: Answer\nuser: ok\nassistant:");
  EXPECT_NE(r.err.find("the model failed\n"), std::string::npos) << r.err;
  EXPECT_NE(r.out.find("plan\n...done thinking.\nAnswer\n"), std::string::npos) << r.out;
}

TEST(TerminalChat, TheWindowAdviceAndTheEndOfInputInsideABlock) {
  // "user: {20 x}\nassistant:" is 37 tokens: 28 more than a window of 10 holds with room for a reply.
  const std::string x20 = std::string(20, 'x') + "\n";
  // The prompt is 6 + 20 + 1 + 10 = 37 tokens. A window of 10 has 9 left once one is kept for the
  // reply, and 37 - 9 = 28. As `longest` is 4096, above the window, the advice names --context.
  ChatRun alone = chat_with(x20 + "\"\"\"\nunfinished\n", kThinkUnset, 10, nullptr, false, 4096);
  EXPECT_TRUE(alone.prompts.empty());
  EXPECT_NE(alone.err.find("This message alone does not fit the model's window of 10 tokens: it comes to 37, 28 more "
                           "than fit with room for a reply. Shorten it, or start the model with a longer window: "
                           "--context N.\n"),
            std::string::npos)
      << alone.err;
  // A model at its longest window is offered none; a message too long alone says so after a turn too.
  struct Case {
    std::string input;
    uint64_t window, longest;
    std::string told;
  };
  // In the third row "hi" makes a prompt of 19 tokens, which leaves 11 of 30, just enough for
  // "Hello world". The next message alone needs 37 against 29, hence 8 more. A `longest` of 0
  // offers no longer window either.
  for (const Case& c : {
           Case{x20, 10, 10, "it comes to 37, 28 more than fit with room for a reply. Shorten it.\n"},
           Case{x20, 10, 0, "it comes to 37, 28 more than fit with room for a reply. Shorten it.\n"},
           Case{"hi\n" + x20, 30, 30, "window of 30 tokens: it comes to 37, 8 more than fit with room for a reply. "
                                      "Shorten it.\n"},
       }) {
    ChatRun r = chat_with(c.input, kThinkUnset, c.window, nullptr, false, c.longest);
    EXPECT_NE(r.err.find("This message alone does not fit the model's window of "), std::string::npos) << r.err;
    EXPECT_NE(r.err.find(c.told), std::string::npos) << r.err;
    // A message too long by itself would not fit in a new chat either, so /clear must not be
    // suggested.
    EXPECT_EQ(r.err.find("/clear"), std::string::npos) << r.err;
    EXPECT_EQ(r.prompts.size(), c.input.starts_with("hi") ? 1u : 0u);  // the turn before it was answered
  }
  // The same message after a turn that filled the window: a new chat helps.
  ChatRun grown = chat_with("hi\n" + std::string(20, 'x') + "\n", kThinkUnset, 60);
  EXPECT_EQ(grown.prompts.size(), 1u);
  EXPECT_NE(grown.err.find("This conversation is longer than the model's window. Start a new chat with /clear.\n"),
            std::string::npos)
      << grown.err;
}

TEST(TerminalChat, ALineThatIsNotUtf8IsToldInBytesOfWhatWasTyped) {
  // The position is that of the first byte of the bad sequence. In "ok \xc3(" the C3 is byte 3,
  // and it is bad because "(" cannot continue it. Neither line is kept, so the last "ok" starts a
  // clean conversation.
  ChatRun r = chat_with("\xff hi\nok \xc3(\nok\n");
  ASSERT_EQ(r.prompts.size(), 1u);
  EXPECT_EQ(r.prompts[0], "user: ok\nassistant:");
  EXPECT_NE(r.err.find("This message is not valid UTF-8 (at byte 0 of what was typed): it was not sent.\n"),
            std::string::npos)
      << r.err;
  EXPECT_NE(r.err.find("(at byte 3 of what was typed)"), std::string::npos) << r.err;
}

TEST(TerminalChat, ControlCharactersReachATerminalEscaped) {
  // C0, DEL and C1 are shown as escapes; tab and line feed are the text's own.
  EXPECT_EQ(escape_controls("a\x1b[2Jb\x07" "c\x08\x7f\xc2\x9b" "d\te\n\r\xc3\xa9"),
            "a\\x1b[2Jb\\x07c\\x08\\x7f\\u009bd\te\n\\x0d\xc3\xa9");
  ChatRun shown = chat_with("CONTROL\nagain CONTROL\n", kThinkUnset, 4096, nullptr, true);
  // Both turns print the same, as each prompt contains CONTROL. The position 14 tested next is the
  // length of "user: CONTROL" and its line feed, right where the first reply starts in the second
  // prompt.
  EXPECT_EQ(shown.out, "a\\x1b[2Jb\\x07c\\u009bd\te\na\\x1b[2Jb\\x07c\\u009bd\te\n");
  // The conversation keeps what the model wrote.
  EXPECT_EQ(shown.prompts[1].find("assistant: a\x1b[2Jb\x07" "c\xc2\x9b" "d\te\n"), 14u) << shown.prompts[1];
  // Without colour the bytes go out as the model wrote them, so a program reading a pipe gets the
  // exact text.
  ChatRun piped = chat_with("CONTROL\n");
  EXPECT_EQ(piped.out, "a\x1b[2Jb\x07" "c\xc2\x9b" "d\te\n");
}

// A template whose generation prompt opens the thinking block, with a line feed after it or not.
struct OpenedTemplate {
  fs::path dir;
  std::shared_ptr<const Chat> chat;
  // The length of the ending is part of the folder name, so the endings used here (7, 8 and 9
  // characters) get folders of their own. If the template does not load, `chat` stays null, which
  // callers must check before use.
  explicit OpenedTemplate(const std::string& ending) {
    dir = fs::temp_directory_path() / ("pelk-opened-" + std::to_string(::getpid()) + "-" +
                                       std::to_string(ending.size()));
    fs::create_directories(dir);
    std::ofstream(dir / "chat_template.jinja")
        << "{% for m in messages %}{{ m.role }}={{ m.content }};{% endfor %}"
           "{% if add_generation_prompt %}A:" + ending + "{% endif %}";
    auto loaded = Chat::load(dir.string());
    if (loaded.ok() && *loaded) chat = std::make_shared<const Chat>(std::move(**loaded));
  }
  ~OpenedTemplate() { fs::remove_all(dir); }
};

TEST(TerminalChat, APromptThatOpensThinkingIsReadAsThinking) {
  // The scripted reply has a closing tag but no opening one, so the chat must learn from the end
  // of the prompt that thinking has begun, whatever line feeds follow the tag. Of such a reply
  // only "Answer" enters the conversation, without the thinking or the blank line before it.
  for (std::string ending : {"<think>\n", "<think>", "<think>\n\n"}) {
    SCOPED_TRACE(ending);
    OpenedTemplate opened(ending);
    ASSERT_TRUE(opened.chat);
    // The engine answers the second turn the same way, the first one being in its prompt.
    ChatRun r = chat_with("OPENED\nagain\n", kThinkUnset, 4096, opened.chat.get());
    EXPECT_EQ(r.out, "plan\n...done thinking.\nAnswer\nplan\n...done thinking.\nAnswer\n");
    ASSERT_EQ(r.prompts.size(), 2u);
    EXPECT_EQ(r.prompts[1], "user=OPENED;assistant=Answer;user=again;A:" + ending);
  }
}

TEST(TerminalChat, ATurnWithoutAnAnswerIsTakenBackWithItsReason) {
  // The LONGTHINK prompt is 26 tokens, leaving 34 of the 60, so the reply is cut off inside its
  // thinking block. The other two replies end by themselves with no answer, which is a different
  // message.
  ChatRun r = chat_with("LONGTHINK\nNOTHING\nONLYTHINK\nok\n", kThinkUnset, 60);
  ASSERT_EQ(r.prompts.size(), 4u);
  EXPECT_EQ(r.prompts[3], "user: ok\nassistant:");  // none of the three turns stayed
  const std::string still =
      "The model was still thinking when it ran out of room: turn thinking off with /think, or start a new chat "
      "with /clear\n";
  const std::string none = "The model sent no answer\n";
  // Each search starts after the previous hit, so this checks the order of the notices and not
  // just their presence. A failed search gives npos, and searching from npos fails as well, so the
  // checks below catch it.
  size_t first = r.err.find(still), second = r.err.find(none, first), third = r.err.find(none, second + 1);
  EXPECT_NE(first, std::string::npos) << r.err;
  EXPECT_NE(second, std::string::npos) << r.err;
  EXPECT_NE(third, std::string::npos) << r.err;
  EXPECT_EQ(r.err.find(still, first + 1), std::string::npos) << r.err;
}

struct Answered {
  uint32_t code;
  std::string out, err;
};

// Asks a single prompt on the calling thread, with no channel or chat loop. ModelParts takes bare
// pointers to the engine and the tokenizer, so both locals must stay alive until answer_prompt
// returns.
Answered answer_of(const std::string& prompt, uint64_t limit = 4096, const Chat* chat = nullptr) {
  auto tok = byte_tokenizer();
  ScriptedEngine engine(tok, "Hello world", limit);
  ModelParts model{&engine, tok.get(), chat, SamplingDefaults{}};
  StatusLine status{false, false, false};
  CapturedFd out(1), err(2);
  uint32_t code = answer_prompt(model, prompt, kThinkUnset, status);
  return {code, out.text(), err.text()};
}

TEST(PromptAnswer, NoAnswerFailsWithItsReason) {
  Answered hello = answer_of("hi");
  // The extra parentheses are needed: the preprocessor does not treat braces as grouping, so the
  // commas inside std::pair{...} would split the macro's arguments.
  EXPECT_EQ((std::pair{hello.code, hello.out}), (std::pair{0u, std::string("Hello world\n")}));
  EXPECT_EQ(hello.err, "");
  Answered still = answer_of("LONGTHINK", 60);
  EXPECT_EQ(still.code, 1u);
  EXPECT_EQ(still.out, "\n");
  // Only the end of stderr is compared, because the thinking itself goes there ahead of the
  // message. Stdout gets just a line feed, and the exit code 1 tells a script that there was no
  // answer.
  EXPECT_TRUE(still.err.ends_with("The model was still thinking when it ran out of room: ask again with --no-think\n"))
      << still.err;
  for (const char* prompt : {"NOTHING", "ONLYTHINK"}) {
    Answered none = answer_of(prompt);
    EXPECT_EQ((std::pair{none.code, none.out}), (std::pair{1u, std::string("\n")})) << prompt;
    EXPECT_TRUE(none.err.ends_with("The model sent no answer\n")) << none.err;
    EXPECT_EQ(none.err.find("still thinking"), std::string::npos) << none.err;
  }
}

TEST(PromptAnswer, APromptThatOpensThinkingIsReadAsThinking) {
  for (std::string ending : {"<think>\n", "<think>"}) {
    SCOPED_TRACE(ending);
    OpenedTemplate opened(ending);
    ASSERT_TRUE(opened.chat);
    Answered a = answer_of("OPENED", 4096, opened.chat.get());
    EXPECT_EQ((std::pair{a.code, a.out}), (std::pair{0u, std::string("Answer\n")}));
    // Thinking is written to stderr and the answer to stdout, so a script that reads stdout gets
    // "Answer" alone. The line feed before the closing tag is not printed.
    EXPECT_EQ(a.err, "plan");
  }
}

}  // namespace
}  // namespace pelk
