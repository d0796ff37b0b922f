#include "cli/cli.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <exception>
#include <limits>

#include "base/fs.h"
#include "base/threads.h"
#include "base/utf8.h"
#include "commands/commands.h"
#include "ui/status_line.h"

namespace pelk {

const char* const kVersionLine = "pelk-engine 0.31.1";
const char* const kUsageText =
    "usage: pelk-engine run MODEL[:LEVEL] [--prompt TEXT] [--host-memory GIB] | serve MODEL [--port N] "
    "[--host-memory GIB] | doctor | login | supports MODEL | preflight [MODEL[:LEVEL]] | fetch MODEL | "
    "prepare MODEL | verify MODEL | --version\n"
    "  LEVEL: zuzuviv (lossless, the default), kestrel (about 6.5 bits per weight; --lossy is the same), "
    "swift (about 5.5) or zurezuzizud (Nemotron 3 Super's experts at about 3)";

namespace {

bool is_valueless_flag(std::string_view name) {
  for (const char* flag : {"help", "chat", "quiet", "lossy", "version", "precise", "no-think"}) {
    if (name == flag) return true;
  }
  return false;
}

const Opt* first_opt(const std::vector<Opt>& options, std::string_view name) {
  for (const auto& o : options) {
    if (o.name == name) return &o;
  }
  return nullptr;
}

std::optional<uint64_t> parse_decimal(std::string_view text) {
  if (!text.empty() && text[0] == '+') text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  uint64_t n = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    uint64_t digit = static_cast<uint64_t>(c - '0');
    if (n > (std::numeric_limits<uint64_t>::max() - digit) / 10) return std::nullopt;
    n = n * 10 + digit;
  }
  return n;
}

std::string not_a_number(std::string_view name, const std::optional<std::string>& value) {
  return "--" + std::string(name) + " " + value.value_or("") + ": not a number";
}

std::string printf_text(const char* format, double value) {
  char buf[64];
  std::snprintf(buf, sizeof buf, format, value);
  return buf;
}

std::mutex g_token_mutex;
std::optional<std::string> g_token;

void write_stdout_line(std::string_view text) {
  std::fwrite(text.data(), 1, text.size(), stdout);
  std::fputc('\n', stdout);
  std::fflush(stdout);
}

// Writes `bytes` as the whole file at `path` (created or truncated); false on any failure.
bool write_whole_file(const std::string& path, std::string_view bytes) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (fd < 0) return false;
  int e = write_all(fd, bytes);
  bool closed = ::close(fd) == 0;
  return e == 0 && closed;
}

}  // namespace

Args parse_args(const std::vector<std::string>& argv) {
  Args args;
  for (size_t i = 0; i < argv.size(); ++i) {
    const std::string& a = argv[i];
    auto next = [&]() -> std::optional<std::string> {
      if (i + 1 < argv.size()) return argv[++i];
      return std::nullopt;
    };
    if (a == "-p") {
      args.options.push_back({"prompt", next()});
    } else if (a.size() < 2 || a.compare(0, 2, "--") != 0) {
      args.positionals.push_back(a);
    } else if (size_t eq = a.find('=', 2); eq != std::string::npos) {
      args.options.push_back({a.substr(2, eq - 2), a.substr(eq + 1)});
    } else if (std::string name = a.substr(2); is_valueless_flag(name)) {
      args.options.push_back({name, std::nullopt});
    } else {
      args.options.push_back({name, next()});
    }
  }
  return args;
}

bool has_flag(const std::vector<Opt>& options, std::string_view name) { return first_opt(options, name) != nullptr; }

std::optional<std::string> option_value(const std::vector<Opt>& options, std::string_view name) {
  const Opt* o = first_opt(options, name);
  if (!o) return std::nullopt;
  return o->value.value_or("");
}

Result<std::string, std::string> positional_arg(const std::vector<std::string>& positionals, size_t index,
                                                std::string_view name) {
  if (index < positionals.size()) return positionals[index];
  return err("missing " + std::string(name) + " (pelk-engine --help)");
}

Result<uint64_t, std::string> option_number(const std::vector<Opt>& options, std::string_view name,
                                            uint64_t default_value) {
  const Opt* o = first_opt(options, name);
  if (!o) return default_value;
  if (auto n = parse_decimal(o->value.value_or(""))) return *n;
  return err(not_a_number(name, o->value));
}

Result<uint16_t, std::string> port_option(const std::vector<Opt>& options, uint16_t default_value) {
  auto n = option_number(options, "port", default_value);
  if (!n) return err(std::move(n).error());
  if (*n > 0xFFFF) return err(not_a_number("port", first_opt(options, "port")->value));
  return static_cast<uint16_t>(*n);
}

std::string base_name(std::string_view path) {
  while (!path.empty() && path.back() == '/') path.remove_suffix(1);
  size_t slash = path.rfind('/');
  return std::string(slash == std::string_view::npos ? path : path.substr(slash + 1));
}

std::string format_bytes(uint64_t n) {
  double v = static_cast<double>(n);
  if (n < 1000000000ULL) return printf_text("%.0f MB", v / 1e6);
  return printf_text("%.1f GB", v / 1e9);
}

std::string format_duration(double seconds) {
  uint64_t s;
  if (std::isnan(seconds) || seconds <= 0) {
    s = 0;
  } else if (seconds >= 18446744073709551616.0) {
    s = std::numeric_limits<uint64_t>::max();
  } else {
    s = static_cast<uint64_t>(seconds);
  }
  if (s < 60) return std::to_string(s) + "s";
  uint64_t rest = s % 60;
  return std::to_string(s / 60) + "m" + (rest < 10 ? "0" : "") + std::to_string(rest) + "s";
}

std::string free_space_text(std::string_view path_text) {
  std::string path(path_text);
  struct stat st;
  while (::stat(path.c_str(), &st) != 0) {
    while (!path.empty() && path.back() == '/' && path.size() > 1) path.pop_back();
    size_t slash = path.rfind('/');
    if (slash == std::string::npos) {
      // A relative path with no existing part lives in the working directory.
      if (path.empty() || path == ".") break;
      path = ".";
    } else if (slash == 0) {
      if (path == "/") break;
      path = "/";
    } else {
      path.resize(slash);
    }
  }
  if (auto free = free_disk_bytes(path)) return format_bytes(*free);
  return "unknown";
}

std::optional<std::string> command_line_hub_token() {
  std::lock_guard<std::mutex> g(g_token_mutex);
  return g_token;
}

void set_command_line_hub_token(std::optional<std::string> token) {
  std::lock_guard<std::mutex> g(g_token_mutex);
  g_token = std::move(token);
}

std::optional<std::string> StatusFileCell::path() const {
  std::lock_guard<std::mutex> g(mutex_);
  return path_;
}

bool StatusFileCell::set_path(std::string path) {
  std::lock_guard<std::mutex> g(mutex_);
  if (path_) return false;
  path_ = std::move(path);
  return true;
}

StatusFileCell& status_file_cell() {
  static StatusFileCell cell;
  return cell;
}

void read_status_file_option(const std::vector<Opt>& options, StatusFileCell& cell) {
  const Opt* o = first_opt(options, "status-file");
  if (o && o->value && !o->value->empty()) cell.set_path(*o->value);
}

void report_ready(StatusFileCell& cell) {
  if (auto path = cell.path()) write_whole_file(*path, "ready\n");
  cell.set_ready();
}

std::string status_failure_line(std::string_view message) {
  while (!message.empty() && message.back() == '.') message.remove_suffix(1);
  std::string line(message);
  for (char& c : line) {
    if (c == '\n' || c == '\r') c = ' ';
  }
  line += '\n';
  return line;
}

uint32_t report_failure(StatusLine& status, const UserError& error, StatusFileCell& cell) {
  auto path = cell.path();
  if (!path || cell.ready() || !write_whole_file(*path, status_failure_line(error.message))) {
    status.show_error(error);
    return error.code;
  }
  if (status.shown) {
    write_stderr(status.muted, kEraseLine);
    status.shown = false;
  }
  return error.code;
}

namespace {

uint32_t dispatch(const Args& args) {
  const std::string& command = args.positionals.empty() ? std::string() : args.positionals[0];
  const auto& pos = args.positionals;
  const auto& opts = args.options;
  if (command == "run") return cmd_run(args);
  if (command == "serve") return cmd_serve(args);
  if (command == "doctor") return cmd_doctor();
  if (command == "login") return cmd_login();
  if (command == "supports") return cmd_supports(pos);
  if (command == "preflight") return cmd_preflight(args);
  if (command == "fetch") return cmd_fetch(pos);
  if (command == "prepare") return cmd_prepare(args);
  if (command == "verify") return cmd_verify(pos);

  DevResult dev;
  if (command == "qwenmcp") {
    dev = cmd_qwenmcp(opts);
  } else if (command == "qwenbench") {
    dev = cmd_qwenbench(opts);
  } else if (command == "vuzivirir") {
    dev = cmd_vuzivirir(args);
  } else if (command == "qwenget") {
    dev = cmd_qwenget(args);
  } else {
    dev = kUsageText;  // no command, or one not in the table
  }
  if (!dev) return 0;
  write_stderr(false, "pelk-engine: " + *dev + "\n");
  return 1;
}

}  // namespace

int run_main(const std::vector<std::string>& argv) {
  for (size_t i = 0; i < argv.size(); ++i) {
    if (!is_valid_utf8(argv[i])) {
      write_stderr(false, "pelk-engine: argument " + std::to_string(i + 1) + " is not valid UTF-8 text\n");
      return 1;
    }
  }
  Args args = parse_args(argv);

  if (const Opt* token = first_opt(args.options, "hf-token"); token && token->value && !token->value->empty()) {
    std::string_view trimmed = trim_unicode_space(*token->value);
    if (!trimmed.empty()) set_command_line_hub_token(std::string(trimmed));
    write_stderr(false,
                 "pelk-engine: the Hugging Face token is on this program's command line, which ps shows: next "
                 "time set HF_TOKEN=TOKEN in the environment, or run pelk login.\n");
  }

  const std::string first = args.positionals.empty() ? std::string() : args.positionals[0];
  if (has_flag(args.options, "version") || first == "-V" || first == "-v" || first == "version") {
    write_stdout_line(kVersionLine);
    return 0;
  }
  if (has_flag(args.options, "help") || first == "-h" || first == "help") {
    write_stdout_line(kUsageText);
    return 0;
  }

  uint32_t code;
  try {
    code = dispatch(args);
  } catch (const std::exception& e) {
    // A fault no command caught: say so in one line rather than abort with a core dump.
    write_stderr(false, std::string("pelk-engine: internal error: ") + e.what() + "\n");
    return 101;
  } catch (...) {
    write_stderr(false, "pelk-engine: internal error\n");
    return 101;
  }
  std::fflush(stdout);
  return exit_status(code);
}

int exit_status(uint32_t code) { return code > 255 ? 255 : static_cast<int>(code); }

}  // namespace pelk

namespace pelk {

uint32_t command_not_built(std::string_view command) {
  StatusLine status = StatusLine::make();
  return report_failure(status,
                        UserError::make("the " + std::string(command) + " command is not built into this pelk-engine yet"));
}

DevResult dev_command_not_built(std::string_view command) {
  return "the " + std::string(command) + " command is not built into this pelk-engine yet";
}

}  // namespace pelk
