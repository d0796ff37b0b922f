#include "cli/cli.h"

namespace pelk {

const char* const kUsageText =
    "usage: pelk-engine run MODEL[:LEVEL] [--prompt TEXT] [--host-memory GIB] | serve MODEL [--port N] "
    "[--host-memory GIB] | doctor | login | supports MODEL | preflight [MODEL[:LEVEL]] | fetch MODEL | "
    "prepare MODEL | verify MODEL | --version\n"
    "  LEVEL: zuzuviv (lossless, the default), kestrel (about 6.5 bits per weight; --lossy is the same), "
    "swift (about 5.5) or zurezuzizud (Nemotron 3 Super's experts at about 3)";

namespace {

struct CommandHelp {
  std::string_view command;
  std::string_view text;
  bool levels = false;  // followed by the usage text's LEVEL line
};

constexpr CommandHelp kCommandHelp[] = {
    {"run",
     "usage: pelk-engine run MODEL[:LEVEL] [--prompt TEXT] [--no-think] [--host-memory GIB]\n"
     "  MODEL (ORG/NAME on the Hugging Face Hub, or a folder) is packed into the engine cache once and loaded on "
     "the GPU; then a chat in the terminal, while the OpenAI-style API and the chat page serve it on this "
     "computer. --prompt TEXT, or text piped in, is answered once.", true},
    {"serve",
     "usage: pelk-engine serve MODEL[:LEVEL] [--port N] [--host-memory GIB]\n"
     "  Serves MODEL's OpenAI- and Anthropic-style API and the chat page on this computer, on the next free port "
     "from 8000 when --port is not given.", true},
    {"doctor",
     "usage: pelk-engine doctor\n"
     "  Checks this computer for pelk run: the GPU and its layout, the GPU library, cuBLAS, the caches, the Hub "
     "token and the Hub; the last line names each thing to fix."},
    {"login",
     "usage: pelk-engine login\n"
     "  Reads a Hugging Face token, checks it with the Hub and keeps it for the owner alone (for gated models)."},
    {"supports",
     "usage: pelk-engine supports MODEL\n"
     "  Says from MODEL's config.json alone, without downloading a weight, whether the engine runs it."},
    {"preflight",
     "usage: pelk-engine preflight [MODEL[:LEVEL]]\n"
     "  Says, without loading a weight, whether and how the engine would run MODEL here: the GPU, the context "
     "and the level.", true},
    {"fetch",
     "usage: pelk-engine fetch MODEL\n"
     "  Downloads MODEL from the Hugging Face Hub into the Hub cache."},
    {"prepare",
     "usage: pelk-engine prepare MODEL\n"
     "  Packs MODEL losslessly into the engine cache, as a first run would, and prints the packed folder."},
    {"verify",
     "usage: pelk-engine verify MODEL\n"
     "  Checks a packed save: every packed weight decoded and checked against the SHA-256 of its manifest."},
};

}  // namespace

std::string command_help(std::string_view command) {
  const std::string_view usage = kUsageText;
  for (const CommandHelp& h : kCommandHelp)
    if (h.command == command) return std::string(h.text) + (h.levels ? std::string(usage.substr(usage.find('\n'))) : "");
  return std::string(usage);
}

namespace {

bool is_valueless_flag(std::string_view name) {
  for (const char* flag : {"help", "chat", "quiet", "lossy", "version", "precise", "no-think", "no-draft"}) {
    if (name == flag) return true;
  }
  return false;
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

void read_status_file_option(const std::vector<Opt>& options, StatusFileCell& cell) {
  const Opt* o = first_opt(options, "status-file");
  if (o && o->value && !o->value->empty()) cell.set_path(*o->value);
}

int exit_status(uint32_t code) { return code > 255 ? 255 : static_cast<int>(code); }

}  // namespace pelk
