/*
 * Checks the server's HTTP side from its small parts up to a live listener. The text helpers and
 * the host, origin, CORS and key rules are called directly, on HttpRequest values filled in by
 * hand, with no socket open. The listener test then binds a loopback port, sends raw requests
 * through exchange and plays the engine itself: it takes the job off the channel, writes the reply
 * to the job's socket and closes it. The last tests leave HTTP out and drive the channel's prompt
 * check and token collection, with a thread in the engine's place.
 */
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "base/sha256.h"
#include "packer/json.h"
#include "server/server.h"

namespace pelk {
namespace {

TEST(ServerText, JsonQuoteEscapesAsJsonDoes) {
  EXPECT_EQ(json_quote("a\"b\\c\td\x01\xc3\xa9/"), "\"a\\\"b\\\\c\\td\\u0001\xc3\xa9/\"");
  EXPECT_EQ(json_quote("\b\f"), "\"\\u0008\\u000c\"");
}

TEST(ServerText, QuoteShortChoosesItsQuote) {
  // Single quotes are the rule; a text with ' and no " gets double quotes, and one with both gets
  // single quotes and an escaped '. At most 80 characters of the text are kept, the quotes not
  // counted.
  EXPECT_EQ(quote_short("example.org"), "'example.org'");
  EXPECT_EQ(quote_short("it's"), "\"it's\"");
  EXPECT_EQ(quote_short("a'b\"c"), "'a\\'b\"c'");
  EXPECT_EQ(quote_short("t\tn\n\x7f"), "'t\\tn\\n\\x7f'");
  EXPECT_EQ(quote_short(std::string(100, 'x')), "'" + std::string(80, 'x') + "'");
}

TEST(ServerText, ErrorBodyAndHints) {
  EXPECT_EQ(error_body("not found", 404), "{\"error\":{\"message\":\"not found\",\"type\":\"invalid_request_error\",\"code\":404}}");
  EXPECT_EQ(error_body("the server is stopping", 503),
            "{\"error\":{\"message\":\"the server is stopping\",\"type\":\"server_error\",\"code\":503}}");
  // These three texts mean the engine is gone, and they win over the status passed in: 400 becomes
  // 503, where another failure keeps its 500.
  for (const char* gone : {"the server is stopping", "the engine is not running", "the engine stopped"})
    EXPECT_EQ(engine_failure_status(gone, 400), 503u) << gone;
  EXPECT_EQ(engine_failure_status("the model failed", 500), 500u);
  set_strip_engine_hints(true);
  EXPECT_EQ(error_text("no tools here (PELK_ENGINE=0 runs vLLM, which has it)"), "no tools here");
  // The switch outlives the test, so it is turned off again for those that follow.
  set_strip_engine_hints(false);
}

TEST(ServerText, StatsBeforeAnyStep) {
  // With no prompt tokens the hit rate is written as 0.00, not as the result of a division by
  // zero.
  EXPECT_EQ(engine_stats_json(),
            "{\"prompt_tokens\":0,\"prefix_hit_tokens\":0,\"prefix_hit_rate_percent\":0.00,\"preemptions\":0,"
            "\"steps\":0,\"rows\":0,\"running\":0,\"waiting\":0}");
}

struct HostCase {
  std::string host, origin;
  unsigned status;  // 0 = passes
};

class LoopbackRules : public ::testing::TestWithParam<HostCase> {};

TEST_P(LoopbackRules, HostAndOrigin) {
  HttpRequest r;
  r.host = GetParam().host;
  r.origin = GetParam().origin;
  auto refused = loopback_refusal(r);
  EXPECT_EQ(refused ? refused->status : 0u, GetParam().status) << r.host << " " << r.origin;
}

// 421 refuses the Host and 403 the Origin. Case and port of the Host do not matter and an empty
// one passes, but [::1 without its closing bracket does not. The last case fails although both
// names are loopback, since the origin has to name the same host as Host does.
INSTANTIATE_TEST_SUITE_P(Cases, LoopbackRules,
                         ::testing::Values(HostCase{"localhost:8000", "", 0}, HostCase{"", "", 0},
                                           HostCase{"example.org", "", 421}, HostCase{"[::1]:8000", "", 0},
                                           HostCase{"[::1", "", 421}, HostCase{"LOCALHOST", "", 0},
                                           HostCase{"LocalHost:80", "", 0}, HostCase{"Example.ORG", "", 421},
                                           HostCase{"127.0.0.1:9", "http://127.0.0.1:9", 0},
                                           HostCase{"localhost:9", "http://127.0.0.1:9", 403}));

TEST(Listener, LoopbackHostsKeepTheChecks) {
  for (const char* h : {"127.0.0.1", "127.9.8.7", "::1", "[::1]", "localhost"}) EXPECT_TRUE(host_is_loopback(h)) << h;
  for (const char* h : {"0.0.0.0", "::", "192.168.1.2", "example.org", "128.0.0.1", ""})
    EXPECT_FALSE(host_is_loopback(h)) << h;
}

TEST(Cors, PreflightFromOwnOrigin) {
  HttpRequest r;
  r.method = "OPTIONS";
  r.origin = "http://localhost:8000";
  r.access_control_request_method = "POST";
  r.access_control_request_headers = "authorization, content-type";
  auto a = cors_answer(r, true, 8000);
  ASSERT_TRUE(a);
  EXPECT_EQ(a->status, 200u);
  // The answer depends on who asks, so Vary: Origin keeps a cache from handing it to another
  // origin. The headers allowed are the ones the preflight asked for.
  EXPECT_EQ(a->extra_headers,
            "Access-Control-Allow-Methods: DELETE, GET, HEAD, OPTIONS, PATCH, POST, PUT\r\nAccess-Control-Max-Age: 600\r\n"
            "Access-Control-Allow-Origin: http://localhost:8000\r\nVary: Origin\r\n"
            "Access-Control-Allow-Headers: authorization, content-type\r\n");
  r.access_control_request_method = "TRACE";
  EXPECT_EQ(cors_answer(r, true, 8000)->body, "Disallowed CORS method");
}

TEST(ApiKey, BearerSchemeAndExactKey) {
  auto digest = sha256_hex("s3cret");
  HttpRequest r;
  r.method = "GET";
  r.target = "/v1/models";
  EXPECT_FALSE(api_key_accepted(r, digest));
  r.authorization = "bearer s3cret";
  EXPECT_TRUE(api_key_accepted(r, digest));
  // The scheme may be in either case, but one space ends it: the second space counts as part of
  // the key.
  r.authorization = "Bearer  s3cret";
  EXPECT_FALSE(api_key_accepted(r, digest));
  r.target = "/health";
  r.authorization.reset();
  EXPECT_TRUE(api_key_accepted(r, digest));
}

TEST(ApiKey, AnthropicRoutesTakeXApiKeyToo) {
  auto digest = sha256_hex("s3cret");
  struct Case {
    std::string target;
    std::optional<std::string> authorization, x_api_key;
    bool accepted;
  };
  // Either header is enough, even beside a wrong one in the other. The route is matched whole
  // after the query is cut off, so /v1/messagesx does not count, and a key with a space after it
  // is a different key.
  for (const Case& c : {Case{"/v1/messages", std::nullopt, "s3cret", true},
                        Case{"/v1/messages/count_tokens?beta=true", std::nullopt, "s3cret", true},
                        Case{"/v1/messages", std::nullopt, "s3cret ", false},
                        Case{"/v1/messages", "Bearer s3cret", std::nullopt, true},
                        Case{"/v1/messages", "Bearer wrong", "s3cret", true},
                        Case{"/v1/messages", "Bearer s3cret", "wrong", true},
                        Case{"/v1/messagesx", std::nullopt, "s3cret", false},
                        Case{"/v1/chat/completions", std::nullopt, "s3cret", false},
                        Case{"/v1/models", std::nullopt, "s3cret", false}}) {
    HttpRequest r;
    r.method = "POST";
    r.target = c.target;
    r.authorization = c.authorization;
    r.x_api_key = c.x_api_key;
    EXPECT_EQ(api_key_accepted(r, digest), c.accepted) << c.target;
    EXPECT_EQ(api_key_refusal(r, digest).has_value(), !c.accepted) << c.target;
  }
}

TEST(ApiKey, RefusalsInTheShapeOfTheApiCalled) {
  auto digest = sha256_hex("s3cret");
  HttpRequest r;
  r.method = "POST";
  r.target = "/v1/chat/completions";
  // A browser hides an answer without CORS headers from the page, so the 401 has to carry them on.
  r.cors_headers = "Access-Control-Allow-Origin: *\r\n";
  auto openai = api_key_refusal(r, digest);
  ASSERT_TRUE(openai);
  EXPECT_EQ(openai->status, 401u);
  EXPECT_EQ(openai->extra_headers, "WWW-Authenticate: Bearer\r\nAccess-Control-Allow-Origin: *\r\n");
  JsonParse body = parse_json(openai->body);
  ASSERT_TRUE(body.ok());
  EXPECT_EQ(json_get(*json_get(body.value, "error"), "type")->text, "invalid_request_error");
  EXPECT_EQ(json_get(*json_get(body.value, "error"), "code")->text, "invalid_api_key");
  EXPECT_EQ(json_get(*json_get(body.value, "error"), "message")->text,
            "this server needs an API key: send it as Authorization: Bearer KEY");

  r.target = "/v1/messages";
  r.x_api_key = "wrong";
  auto anthropic = api_key_refusal(r, digest);
  ASSERT_TRUE(anthropic);
  EXPECT_EQ(anthropic->extra_headers, openai->extra_headers);
  body = parse_json(anthropic->body);
  ASSERT_TRUE(body.ok());
  EXPECT_EQ(json_get(body.value, "type")->text, "error");
  EXPECT_EQ(json_get(*json_get(body.value, "error"), "type")->text, "authentication_error");
  EXPECT_EQ(json_get(*json_get(body.value, "error"), "message")->text,
            "the API key sent is not the key this server was started with");
}

std::string exchange(uint16_t port, const std::string& request) {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  EXPECT_EQ(connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  EXPECT_EQ(write(fd, request.data(), request.size()), static_cast<ssize_t>(request.size()));
  std::string out;
  char buf[4096];
  // Reads until the server closes, so a connection kept open would block the test here.
  for (ssize_t n; (n = read(fd, buf, sizeof buf)) > 0;) out.append(buf, static_cast<size_t>(n));
  close(fd);
  return out;
}

TEST(Listener, RoutesAndHandsJobsToTheEngine) {
  auto [tx, rx] = make_channel<EngineMsg>();
  ServerOptions opt;
  // Port 0 lets the system choose a free one; bound->port tells which.
  opt.address = "127.0.0.1:0";
  opt.model_name = "Qwen/Qwen3-0.6B";
  opt.context_length = 4096;
  auto bound = serve_http(opt, tx);
  ASSERT_TRUE(bound) << bound.error();
  uint16_t port = bound->port;
  auto health = exchange(port, "GET /health HTTP/1.1\r\nHost: localhost\r\n\r\n");
  EXPECT_EQ(health.substr(0, 15), "HTTP/1.1 200 OK");
  EXPECT_NE(health.find("Connection: close\r\n\r\n{\"status\":\"ok\"}"), std::string::npos);
  auto models = exchange(port, "GET /v1/models?x=1 HTTP/1.1\r\nHost: localhost\r\n\r\n");
  EXPECT_NE(models.find("\"id\":\"Qwen/Qwen3-0.6B\""), std::string::npos);
  EXPECT_NE(models.find("\"max_model_len\":4096}]}"), std::string::npos);
  EXPECT_EQ(exchange(port, "GET /v1/messages HTTP/1.1\r\nHost: localhost\r\n\r\n").substr(0, 12), "HTTP/1.1 405");
  EXPECT_EQ(exchange(port, "GET /v1/messages/count_tokens HTTP/1.1\r\nHost: localhost\r\n\r\n").substr(0, 12), "HTTP/1.1 404");
  EXPECT_EQ(exchange(port, "GET / HTTP/1.1\r\nHost: example.org\r\n\r\n").substr(0, 12), "HTTP/1.1 421");
  // 16777217 is 16 MiB and one byte. No body follows, so the header alone brings the refusal.
  EXPECT_NE(exchange(port, "POST /x HTTP/1.1\r\nHost: localhost\r\nContent-Length: 16777217\r\n\r\n")
                .find("the request's body is too large"), std::string::npos);

  // exchange blocks until the reply is complete, and the reply comes from the test's own thread,
  // so the client needs another.
  std::thread client([port] {
    auto reply = exchange(port, "POST /v1/chat/completions HTTP/1.1\r\nHost: localhost\r\nContent-Length: 2\r\n\r\n{}");
    EXPECT_EQ(reply, "answered by the job");
  });
  auto msg = rx.recv();
  ASSERT_TRUE(msg);
  ASSERT_EQ(msg->index(), 0u);
  auto& job = std::get<0>(*msg);
  EXPECT_TRUE(job.chat);
  EXPECT_EQ(job.request.body, "{}");
  std::string text = "answered by the job";
  EXPECT_EQ(write(job.socket.get(), text.data(), text.size()), static_cast<ssize_t>(text.size()));
  // Closing the socket ends the client's read loop; while it stays open, join would wait.
  job.socket.reset();
  client.join();
}

TEST(EngineChannel, SubmitChecksThePrompt) {
  auto [tx, rx] = make_channel<EngineMsg>();
  EngineHandle h{tx, 4};
  EXPECT_EQ(submit_request(h, {}, {}).error(), "an empty prompt");
  // 4 tokens fill the context and leave no room for a reply, so 3 is the longest prompt taken.
  EXPECT_EQ(submit_request(h, {1, 2, 3, 4}, {}).error(), "4 tokens, where the context holds 4");
  EXPECT_TRUE(submit_request(h, {1, 2, 3}, {}));
}

TEST(EngineChannel, CollectStopsWhenAsked) {
  auto [tx, receiver] = make_channel<EngineMsg>();
  auto& rx = receiver;  // a lambda may not capture a structured binding in every compiler
  EngineHandle h{tx, 100};
  std::thread engine([&rx] {
    auto msg = rx.recv();
    auto& req = std::get<3>(*msg);
    for (uint32_t t = 1; t <= 10 && !req.cancel->load(); ++t) req.reply.send(ReplyToken{t});
  });
  int seen = 0;
  // The callback says false at the third token. That token is still kept, while others the engine
  // thread may have sent before it saw the cancel flag are not.
  auto g = generate_collect(h, {5}, {}, [&](uint32_t) { return ++seen < 3; });
  engine.join();
  ASSERT_TRUE(g);
  EXPECT_EQ(g->tokens.size(), 3u);
  EXPECT_EQ(g->reason, kFinishStopped);
}

}  // namespace
}  // namespace pelk
