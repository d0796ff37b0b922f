// The MCP tool server: pelk_status, pelk_start, pelk_stop and pelk_ask over JSON-RPC lines.
#include "server/mcp.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <filesystem>
#include <thread>

#include "base/fs.h"
#include "base/text.h"
#include "base/unique_fd.h"
#include "base/utf8.h"
#include "server/http_client.h"
#include "server/server.h"

extern char** environ;

namespace pelk {

namespace {

// Must stay valid JSON, since tools/list parses it and prints it again without checking the parse.
// The tool names must match those run_tool compares, and the argument names those tool_start and
// tool_ask look up.
constexpr std::string_view kToolList =
    R"([{"name":"pelk_status","description":"Whether Zeza3.8-Dovoz-Arad (on this computer's GPU, with Pelk) is running, and its address.","inputSchema":{"type":"object","properties":{}}},)"
    R"({"name":"pelk_start","description":"Start the Pelk server (chat page and OpenAI/Anthropic API). Loading takes about a minute.","inputSchema":{"type":"object","properties":{"mode":{"type":"string","enum":["fast","precise"],"description":"fast (default) or precise"}}}},)"
    R"({"name":"pelk_stop","description":"Stop the Pelk server and free the GPU.","inputSchema":{"type":"object","properties":{}}},)"
    R"({"name":"pelk_ask","description":"Ask the local model one question and get its answer.","inputSchema":{"type":"object","properties":{"prompt":{"type":"string"},"max_tokens":{"type":"integer"}},"required":["prompt"]}}])";

std::string running_text(const std::string& base) {
  return "running at " + base + " (chat page " + base + "/, API " + base + "/v1)";
}

// What a tool says back. A failed tool is still a successful JSON-RPC result: mcp_answer puts the
// text in the content and turns error into isError.
struct Outcome {
  std::string text;
  bool error = false;
};

std::string trim_ascii(std::string_view s) {
  // Text of nothing but whitespace gives an empty string, as b stops where a ended.
  size_t a = 0, b = s.size();
  while (a < b && std::isspace(static_cast<unsigned char>(s[a]))) ++a;
  while (b > a && std::isspace(static_cast<unsigned char>(s[b - 1]))) --b;
  return std::string(s.substr(a, b - a));
}

std::string script_path(const McpSettings& s) { return (std::filesystem::path(s.repo) / "tools/serve.sh").string(); }

// Marks the servers this tool starts, in their environment (kept across exec), so that a
// pid file can only ever stop one of them.
std::string marker(const McpSettings& s) { return "PELK_MCP_HOME=" + s.home; }

// The pid of server.pid when it names the server this tool started: a plain number above 1,
// the leader of its own process group, carrying this tool's marker.
Result<pid_t, std::string> started_server(const McpSettings& s, const std::string& content) {
  std::string t = trim_ascii(content);
  // At most nine digits, so the number fits both long and pid_t. "1234\n" gives 1234; "-5", "12a"
  // and an empty file give 0 and are refused below. Pids 0 and 1 must not pass, because tool_stop
  // negates the number and kill(-1) would signal every process it may reach.
  bool digits = !t.empty() && t.size() < 10;
  for (char c : t) digits = digits && c >= '0' && c <= '9';
  long pid = digits ? std::stol(t) : 0;
  if (pid <= 1)
    return err("server.pid holds " + quote_short(t) + ", not the process id of a server: nothing was stopped");
  // The kernel lists the environment as NUL-terminated entries. The marker is matched as a whole
  // entry, at the very start or right after a NUL, so a home of /a does not match a server started
  // for /a/b.
  auto env = read_file("/proc/" + std::to_string(pid) + "/environ");
  std::string entry = marker(s) + '\0';
  bool marked = env && (env->compare(0, entry.size(), entry) == 0 || env->find('\0' + entry) != std::string::npos);
  // tool_stop signals the group with this number, so the process has to lead it.
  bool ours = marked && getpgid(static_cast<pid_t>(pid)) == static_cast<pid_t>(pid);
  if (!ours)
    return err("process " + std::to_string(pid) + " of server.pid is not the server this tool started: nothing was stopped");
  return static_cast<pid_t>(pid);
}

// Reads server.pid, has started_server confirm the process, then signals it and waits for its end.
// A missing pid file is an ordinary answer, not an error; a refused one is left in place.
Outcome tool_stop(const McpSettings& s) {
  std::string pid_path = s.home + "/server.pid";
  auto content = read_file(pid_path);
  if (!content) return {"not started by this tool"};
  auto pid = started_server(s, *content);
  if (!pid) return {pid.error(), true};
  // The negative number signals the whole process group, so the script's children get it as well
  // as bash itself.
  kill(-*pid, SIGTERM);
  // "stopped" once the server has ended, so that its GPU memory and port are free for the next
  // start; a server that does not end within the bound is told apart rather than called stopped.
  bool ended = false;
  for (auto end = std::chrono::steady_clock::now() + std::chrono::seconds(60); !ended;) {
    int st = 0;
    // Reaps the server when it is a child of this process. When another run of the tool started
    // it, waitpid fails, and kill with signal 0 tells by ESRCH that the process is gone. A result
    // of 0 means it is still running.
    pid_t r = waitpid(*pid, &st, WNOHANG);
    ended = r == *pid || (r < 0 && kill(*pid, 0) != 0 && errno == ESRCH);
    if (ended || std::chrono::steady_clock::now() >= end) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  unlink(pid_path.c_str());
  if (!ended) return {"asked the server to stop; it has not ended after 60 s", true};
  return {"stopped"};
}

// Spawns the serve script under bash in its own process group, records its pid and then polls
// until the model is ready, the process ends or the rounds run out. The call blocks all that time.
Outcome tool_start(const McpSettings& s, const JsonValue& args) {
  if (server_is_up(s.base)) return {"already running at " + s.base};
  std::string log_path = s.home + "/server.log";
  // Appending keeps the output of earlier runs. Close-on-exec drops this descriptor in the child,
  // while the copies made as 1 and 2 stay open.
  UniqueFd log(open(log_path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0666));
  if (!log.valid()) return {path_error_text(log_path, errno), true};
  std::string script = script_path(s);
  std::vector<std::string> argv = {"bash", script};
  const JsonValue* mode = json_get(args, "mode");
  if (mode && mode->is_string() && mode->text == "precise") argv.push_back("--precise");
  // These pointers refer into argv's strings, so argv must be complete before this and unchanged
  // until the spawn; env and env_text below are tied the same way.
  std::vector<char*> cargv;
  for (auto& a : argv) cargv.push_back(a.data());
  cargv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // The child shares none of this process's standard streams, so its output cannot mix with
  // protocol lines written there.
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, log.get(), 1);
  posix_spawn_file_actions_adddup2(&actions, log.get(), 2);
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP);
  // Group 0 makes the child the leader of a new group numbered like its pid, which started_server
  // checks and tool_stop signals.
  posix_spawnattr_setpgroup(&attr, 0);
  std::vector<std::string> env_text;
  std::string mark = marker(s);
  // An inherited marker is dropped so that the child carries just the one for this home; 14 is the
  // length of the prefix.
  for (char** e = environ; *e; ++e)
    if (std::string_view(*e).substr(0, 14) != "PELK_MCP_HOME=") env_text.emplace_back(*e);
  env_text.push_back(mark);
  std::vector<char*> env;
  for (auto& e : env_text) env.push_back(e.data());
  env.push_back(nullptr);
  pid_t pid;
  int rc = posix_spawnp(&pid, "bash", &actions, &attr, cargv.data(), env.data());
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  if (rc != 0) return {os_error_text(rc), true};
  // Written before the wait, so that pelk_stop can find a server that is still loading when this
  // returns.
  write_text_file(s.home + "/server.pid", std::to_string(pid));
  // 600 rounds with a one-second sleep make at least ten minutes, and longer when the health
  // checks themselves take time.
  for (int i = 0; i < 600; ++i) {
    if (server_is_up(s.base)) {
      // An answer from /health is not enough, as the server may be up while its status still says
      // "loading".
      auto status = http_call(s.base + "/v1/pelk/status", nullptr, 0, nullptr, s.api_key ? &*s.api_key : nullptr);
      if (status && status_ready(status->body)) return {running_text(s.base)};
    }
    int st;
    if (waitpid(pid, &st, WNOHANG) == pid) return {"the server exited; see " + log_path};
    std::this_thread::sleep_for(std::chrono::seconds(1));
  }
  return {"still loading; see " + log_path};
}

// Sends the prompt as a single user message and returns the text of the first choice.
Outcome tool_ask(const McpSettings& s, const JsonValue& args) {
  const JsonValue* prompt = json_get(args, "prompt");
  if (!prompt || !prompt->is_string()) return {"prompt: required", true};
  uint64_t max_tokens = 1024;
  if (const JsonValue* mt = json_get(args, "max_tokens"); mt && !mt->is_null()) {
    // Absent or null keeps 1024; 0 or a string such as "5" is refused before any request is sent.
    auto n = mt->is_number() ? json_as_u64(*mt) : std::nullopt;
    if (!n || *n == 0) return {"max_tokens: a whole number of tokens above 0, not " + json_to_string(*mt), true};
    max_tokens = *n;
  }
  std::string body = "{\"messages\":[{\"role\":\"user\",\"content\":";
  // Writes the prompt as a quoted JSON string, so quotes and newlines in it cannot break the body.
  // The prompt hi gives {"messages":[{"role":"user","content":"hi"}],"max_tokens":1024}.
  write_json_string(prompt->text, body);
  body += "}],\"max_tokens\":" + std::to_string(max_tokens) + "}";
  auto reply = post_json(s.base + "/v1/chat/completions", body, s.ask_timeout_ms, s.api_key ? &*s.api_key : nullptr);
  if (!reply) return {reply.error(), true};
  if (!is_valid_utf8(reply->body)) return {"stream did not contain valid UTF-8", true};
  JsonParse parsed = parse_json(reply->body);
  if (!parsed.ok()) return {parsed.error, true};
  const JsonValue* choices = json_get(parsed.value, "choices");
  if (choices && choices->is_array() && !choices->items.empty()) {
    const JsonValue* message = json_get(choices->items[0], "message");
    const JsonValue* content = message ? json_get(*message, "content") : nullptr;
    if (content && content->is_string()) return {content->text};
  }
  // The HTTP status is not looked at: a reply without a text answer in its first choice, such as a
  // server's error object, is passed on whole as the error.
  return {reply->body, true};
}

Outcome run_tool(const McpSettings& s, const std::string& name, const JsonValue& args) {
  if (name == "pelk_status") return {server_is_up(s.base) ? running_text(s.base) : "not running"};
  if (name == "pelk_start") return tool_start(s, args);
  if (name == "pelk_stop") return tool_stop(s);
  if (name == "pelk_ask") return tool_ask(s, args);
  return {"no tool " + name, true};
}

}  // namespace

bool server_is_up(const std::string& base) {
  // Any failure within the two seconds, a refused connection included, counts as not up.
  auto r = http_call(base + "/health", nullptr, 2000);
  return r && r->status == 200;
}

// A plain text search, not a parse: the quoted word anywhere means not ready, and any other text
// counts as ready.
bool status_ready(std::string_view text) { return text.find("\"loading\"") == std::string_view::npos; }

namespace {

// The id is JSON text already, such as 7, "a" with its quotes, or null, and goes in unchanged; the
// message is plain text and is escaped here.
std::string rpc_error(std::string_view id, int code, std::string_view message) {
  std::string text;
  write_json_string(message, text);
  return "{\"jsonrpc\":\"2.0\",\"id\":" + std::string(id) + ",\"error\":{\"code\":" + std::to_string(code) +
         ",\"message\":" + text + "}}";
}

// JSON-RPC's codes for a line that is not JSON, a message that is no request, a method this server
// does not have, and params of the wrong kind.
constexpr int kParseError = -32700;
constexpr int kInvalidRequest = -32600;
constexpr int kMethodNotFound = -32601;
constexpr int kInvalidParams = -32602;

}  // namespace

// Answers one line, or gives nothing for a blank line or a notification. The checks run from the
// outside in, and until a valid id has been read, errors carry the id null.
std::optional<std::string> mcp_answer(const McpSettings& settings, std::string_view line) {
  if (trim_ascii(line).empty()) return std::nullopt;  // a blank line carries no message
  if (!is_valid_utf8(line)) return rpc_error("null", kParseError, "not JSON: the line is not UTF-8");
  JsonParse parsed = parse_json(line);
  if (!parsed.ok()) return rpc_error("null", kParseError, "not JSON: " + parsed.error);
  const JsonValue& msg = parsed.value;
  if (msg.is_array()) return rpc_error("null", kInvalidRequest, "a batch: send one request a line");
  if (!msg.is_object()) return rpc_error("null", kInvalidRequest, "not a request: a request is a JSON object");
  const JsonValue* id = json_get(msg, "id");
  if (id && !id->is_string() && !id->is_number() && !id->is_null())
    return rpc_error("null", kInvalidRequest, "an id is a string, a number or null, not " + json_to_string(*id));
  const std::string id_text = id ? json_to_string(*id) : "null";
  const JsonValue* method = json_get(msg, "method");
  // Checked before the missing id, so an object with neither id nor method still gets an error.
  if (!method || !method->is_string())
    return rpc_error(id_text, kInvalidRequest, "not a request: it names no method (a string)");
  // Returns before any tool runs, so a tools/call without an id does nothing. An explicit null id
  // is not a notification and is answered with id null.
  if (!id) return std::nullopt;  // a notification: never answered
  const JsonValue* params = json_get(msg, "params");
  if (params && params->is_null()) params = nullptr;
  if (params && !params->is_object()) return rpc_error(id_text, kInvalidParams, "params: an object, not " + json_to_string(*params));
  const std::string& name = method->text;
  // The object is left open here; each successful branch adds its result and the closing brace.
  std::string out = "{\"jsonrpc\":\"2.0\",\"id\":" + id_text + ",";
  if (name == "ping") return out + "\"result\":{}}";
  if (name == "initialize") {
    const JsonValue* v = params ? json_get(*params, "protocolVersion") : nullptr;
    std::string version;
    // The client's own version string is echoed as it came; the fixed one serves when it sent
    // none.
    write_json_string(v && v->is_string() ? v->text : "2025-06-18", version);
    return out + "\"result\":{\"protocolVersion\":" + version +
           ",\"capabilities\":{\"tools\":{}},\"serverInfo\":{\"name\":\"pelk-deve-3.8-davoz\",\"version\":\"0.1.0\"}}}";
  }
  if (name == "tools/list") return out + "\"result\":{\"tools\":" + json_to_string(parse_json(kToolList).value) + "}}";
  if (name == "tools/call") {
    const JsonValue* tool = params ? json_get(*params, "name") : nullptr;
    if (!tool || !tool->is_string()) return rpc_error(id_text, kInvalidParams, "params.name: the tool's name, a string");
    // params cannot be null here, since a tool name was found in it.
    const JsonValue* args = json_get(*params, "arguments");
    if (args && args->is_null()) args = nullptr;
    if (args && !args->is_object())
      return rpc_error(id_text, kInvalidParams, "params.arguments: an object, not " + json_to_string(*args));
    // Runs to its end before the next line is read, so a long pelk_start holds up later requests.
    Outcome o = run_tool(settings, tool->text, args ? *args : json_object());
    std::string text;
    write_json_string(o.text, text);
    return out + "\"result\":{\"content\":[{\"type\":\"text\",\"text\":" + text + "}]" +
           (o.error ? ",\"isError\":true" : "") + "}}";
  }
  return rpc_error(id_text, kMethodNotFound, "no method " + name);
}

std::optional<std::string> serve_mcp(const McpSettings& settings, std::istream& in, std::ostream& out) {
  std::string line;
  while (std::getline(in, line)) {
    // getline removes only the newline, so a line ending in CR LF still has its CR.
    if (!line.empty() && line.back() == '\r') line.pop_back();
    // Flushed after each answer, because a client may wait for it before sending its next line.
    if (auto answer = mcp_answer(settings, line)) out << *answer << "\n" << std::flush;
  }
  // The end of input sets eof and fail but not bad, so it counts as a normal finish.
  if (in.bad()) return os_error_text(errno);
  return std::nullopt;
}

}  // namespace pelk
