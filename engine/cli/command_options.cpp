/*
 * Holds the table of the command line's options and judges what was typed against it. A row says
 * which commands and model roads take a name, which values it accepts, and the words for help and
 * refusals. judge_command_line checks the words after the command, then the options in their
 * order, and returns the first refusal; option_unread follows once the model's road is known. The
 * readers at the end parse values with the parsers the checks use, and command_help prints from
 * the same rows, so a changed row changes the checks and the help together.
 */
#include "cli/command_options.h"

#include <sys/stat.h>

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <initializer_list>
#include <limits>

#include "cli/cli.h"
#include "cli/levels.h"
#include "weights/advise.h"

namespace pelk {

namespace {

// Roads are bits. In a row, 0 at a command's place means that the command does not take the
// option; a mask of some roads means that it takes the option but only those models read it, which
// option_unread reports later.
constexpr uint8_t E = kEveryRoad, D = kDenseRoad, G = kGemma4Road, N = kNemotronRoad;

// The roads of a row that only these commands take, each on every road.
constexpr std::array<uint8_t, kCommandCount> taken_by(std::initializer_list<Command> commands) {
  // Commands that are not listed keep 0 and so refuse the option: taken_by({Command::qwenmcp,
  // Command::qwenbench}) fills the places of those two alone.
  std::array<uint8_t, kCommandCount> roads = {};
  for (Command command : commands) roads[size_t(command)] = E;
  return roads;
}
// For names the user's commands take as well, such as port and ctx, a row with these roads gives
// the runner its own limits and help without touching theirs.
constexpr auto kRunner = taken_by({Command::vuzivirir});

// The takers are whole sentences: option_unread shows one as the hint under its refusal, to say
// which models the option is meant for.
constexpr std::string_view kDenseTakers = "It is for Qwen3 models at the lossless default level";
constexpr std::string_view kExpertTakers = "It is for Nemotron 3 Super";
constexpr std::string_view kDraftTakers = "It is for Gemma 4 models";
constexpr std::string_view kServerTakers =
    "The chat page and the API come with pelk serve, and beside the chat of pelk run for Qwen3 models at the "
    "lossless default level";
// The unread phrases continue a sentence that begins with the model's name: for --draft and a
// model called NAME the message reads "--draft: NAME has no draft model to run with".
constexpr std::string_view kNoExperts = "has no experts to keep in the computer's memory";
constexpr std::string_view kNoDraft = "has no draft model to run with";
constexpr std::string_view kNoServer = "chats in the terminal alone, without the chat page and the API";

// The models of each road, as help names them beside an option not every model reads.
constexpr std::pair<uint8_t, std::string_view> kRoadModels[] = {
    {kDenseRoad, "Qwen3 models at the lossless default level"},
    {kQwen35Road, "Qwen3.5, Qwen3.6 and Qwen3.8 models"},
    {kGemma4Road, "Gemma 4 models"},
    {kNemotronRoad, "Nemotron 3 Super"},
};

// Shown both when --api-key ends the line without a value and when its value is empty.
constexpr std::string_view kApiKeyRemedy =
    "Give the key, better in the environment (PELK_API_KEY=KEY), or leave --api-key out to serve without a key";

// By command: run, serve, prepare, preflight, supports, fetch, verify, doctor, login, qwenmcp, vuzivirir,
// qwenget, qwenbench. A name whose values differ between commands has a row for each: the user's
// commands' first, which the readers below read.
constexpr OptionRow kOptions[] = {
    {.name = "prompt", .kind = ValueKind::text, .value = "TEXT",
     .about = "the prompt, answered once (text piped in is answered the same way); -p TEXT for short",
     .roads = {E, 0, 0, 0, 0, 0, 0, 0, 0, 0}, .remedy = "Give one: --prompt \"Say hello\""},
    {.name = "chat", .kind = ValueKind::flag, .about = "a chat in the terminal even when standard input is not one",
     .roads = {E, 0, 0, 0, 0, 0, 0, 0, 0, 0}},
    {.name = "no-think", .kind = ValueKind::flag, .about = "answers without thinking first",
     .roads = {E, 0, 0, 0, 0, 0, 0, 0, 0, 0}},
    {.name = "status-file", .kind = ValueKind::text, .value = "PATH",
     .about = "the file a launcher watches: \"ready\" once the model is loaded, or the failure and its remedy",
     .roads = {E, E, 0, 0, 0, 0, 0, 0, 0, 0}, .repeats = true},
    {.name = "lossy", .kind = ValueKind::flag, .about = "the kestrel level, as MODEL:kestrel",
     .roads = {E, E, 0, E, 0, 0, 0, 0, 0, 0}},
    {.name = "context", .kind = ValueKind::count, .value = "N", .about = "the context, in tokens",
     .roads = {E, E, E, E, 0, 0, 0, 0, 0, 0}, .least = 16, .range = "a context takes 16 tokens or more"},
    {.name = "ctx", .kind = ValueKind::count, .value = "N", .about = "the same as --context",
     .roads = {E, E, E, E, 0, 0, 0, 0, 0, 0}, .least = 16, .range = "a context takes 16 tokens or more"},
    {.name = "layout", .kind = ValueKind::layout, .value = "LAYOUT", .about = "the dense layout (the GPU's own by default)",
     .roads = {D, D, D, D, 0, 0, 0, 0, 0, 0}, .unread = "is packed in its family's own layouts, not in mma or mma12",
     .takers = kDenseTakers},
    {.name = "tables", .kind = ValueKind::file, .value = "FILE", .about = "the KV tables file of a packed save",
     .roads = {D, D, 0, 0, 0, 0, 0, 0, 0, 0},
     .remedy = "Give the KV tables file of a packed save (kv-tables.safetensors), or leave --tables out: the first "
               "run makes the tables",
     .unread = "has no KV tables to read", .takers = kDenseTakers},
    {.name = "users", .kind = ValueKind::count, .value = "N", .about = "the sequences served at once",
     .roads = {D, D, 0, 0, 0, 0, 0, 0, 0, 0}, .least = 1, .most = 8, .range = "1 to 8 sequences at once",
     .remedy = "Give a number from 1 to 8: --users 4", .unread = "serves one user at a time", .takers = kDenseTakers},
    {.name = "temp", .kind = ValueKind::temperature, .value = "T", .about = "the sampling temperature",
     .roads = {E, E, 0, 0, 0, 0, 0, 0, 0, 0}},
    {.name = "cpu-threads", .kind = ValueKind::count, .value = "N", .about = "the threads that compute experts on the CPU",
     .roads = {N, N, 0, 0, 0, 0, 0, 0, 0, 0}, .least = 1, .most = 1024, .range = "1 to 1024 threads",
     .remedy = "--cpu-threads takes a number of threads: --cpu-threads 8", .unread = "has no experts for the CPU to compute",
     .takers = kExpertTakers},
    {.name = "expert-cache", .kind = ValueKind::gib, .value = "GIB", .about = "the GPU memory for the experts",
     .roads = {N, N, 0, N, 0, 0, 0, 0, 0, 0}, .remedy = "Give the GPU memory for the experts, in GiB: --expert-cache 12",
     .unread = kNoExperts, .takers = kExpertTakers},
    {.name = "host-memory", .kind = ValueKind::gib_or_auto, .value = "GIB",
     .about = "the computer's memory the experts may take",
     .roads = {N, N, 0, N, 0, 0, 0, 0, 0, 0},
     .remedy = "Give the computer's memory the experts may take, in GiB: --host-memory 20 (auto: what the computer "
               "has free, less 6 GiB for the system)",
     .unread = kNoExperts, .takers = kExpertTakers},
    {.name = "draft", .kind = ValueKind::folder, .value = "DIR", .about = "the folder of the draft model",
     .roads = {G, G, 0, G, 0, 0, 0, 0, 0, 0}, .remedy = "Give the folder of the draft model, or run without one: --no-draft",
     .unread = kNoDraft, .takers = kDraftTakers},
    {.name = "no-draft", .kind = ValueKind::flag, .about = "runs without a draft model",
     .roads = {G, G, 0, G, 0, 0, 0, 0, 0, 0}, .unread = kNoDraft, .takers = kDraftTakers},
    {.name = "draft-tokens", .kind = ValueKind::count, .value = "N", .about = "the tokens the draft proposes a round",
     .roads = {G, G, 0, 0, 0, 0, 0, 0, 0, 0}, .least = 1, .most = 511, .range = "1 to 511 tokens a round",
     .remedy = "Give the tokens the draft proposes a round: --draft-tokens 8", .unread = kNoDraft, .takers = kDraftTakers},
    {.name = "host", .kind = ValueKind::text, .value = "ADDRESS", .about = "the address to listen on (127.0.0.1)",
     .roads = {D, E, 0, 0, 0, 0, 0, 0, 0, 0, E}, .unread = kNoServer, .takers = kServerTakers},
    {.name = "port", .kind = ValueKind::count, .value = "N", .about = "the port (the next free one from 8000)",
     .roads = {D, E, 0, 0, 0, 0, 0, 0, 0, 0}, .least = 1, .most = 65535, .range = "not a port: 1 to 65535",
     .unread = kNoServer, .takers = kServerTakers},
    {.name = "api-key", .kind = ValueKind::key, .value = "KEY",
     .about = "the key the API asks for (better PELK_API_KEY in the environment, which ps does not show)",
     .roads = {D, E, 0, 0, 0, 0, 0, 0, 0, E, E}, .remedy = kApiKeyRemedy, .unread = kNoServer,
     .takers = kServerTakers},
    // The developer's MCP tool server.
    {.name = "repo", .kind = ValueKind::folder, .value = "DIR", .about = "this repository's folder",
     .roads = {0, 0, 0, 0, 0, 0, 0, 0, 0, E}, .remedy = "Give this repository's folder: --repo DIR"},
    {.name = "home", .kind = ValueKind::text, .value = "DIR", .about = "the tool's own folder (~/.pelk-deve-3.8-davoz)",
     .roads = {0, 0, 0, 0, 0, 0, 0, 0, 0, E}},
    {.name = "url", .kind = ValueKind::text, .value = "URL", .about = "the server asked (http://127.0.0.1:8080)",
     .roads = taken_by({Command::qwenmcp, Command::qwenbench})},
    // The offloaded-pack runner's own rows of the names the user's commands take with other values.
    {.name = "port", .kind = ValueKind::count, .value = "N",
     .about = "serves the API and the chat page on this port (8080; 0: any free one)", .roads = kRunner,
     .most = 65535, .range = "not a port: 0 to 65535"},
    {.name = "ctx", .kind = ValueKind::count, .value = "N", .about = "the context, in tokens (33536)", .roads = kRunner,
     .least = 16, .range = "a context takes 16 tokens or more"},
    {.name = "layout", .kind = ValueKind::choice, .value = "LAYOUT", .about = "the layout of the weights (auto: i4)",
     .roads = kRunner, .choices = "auto mma mma12 a i6 i5 i4 i4x i3"},
    {.name = "cpu-threads", .kind = ValueKind::count, .value = "N",
     .about = "the threads that compute experts on the CPU (16; 0 counts as 1)", .roads = kRunner, .most = 1024,
     .range = "0 to 1024 threads", .remedy = "--cpu-threads takes a number of threads: --cpu-threads 8"},
    {.name = "precise", .kind = ValueKind::flag, .about = "the precise mode: the pack's hot/ copy on the GPU alone",
     .roads = kRunner},
    // The runner's options.
    {.name = "name", .kind = ValueKind::text, .value = "NAME", .about = "the model's name the server reports "
     "(zeza3.8-dovoz-arad)", .roads = kRunner},
    {.name = "page", .kind = ValueKind::folder, .value = "DIR",
     .about = "the folder whose chat.html and web/ are served as the chat page (the built-in page)", .roads = kRunner},
    {.name = "chunk", .kind = ValueKind::count, .value = "N", .about = "the tokens of a prompt read in one pass (128)",
     .roads = kRunner, .least = 1, .range = "1 token or more"},
    {.name = "whole", .kind = ValueKind::count, .value = "N",
     .about = "the tokens of a prompt read whole (32768, at most --ctx; 0: with the streaming reserve)",
     .roads = kRunner, .range = "0 or more"},
    {.name = "side", .kind = ValueKind::text, .value = "DIRS",
     .about = "the GPU copies of the experts, apart by commas (the pack's fast/ or hot/ when it has one)",
     .roads = kRunner},
    {.name = "no-side", .kind = ValueKind::flag, .about = "reads no GPU copy of the experts", .roads = kRunner},
    {.name = "hi", .kind = ValueKind::choice, .value = "LAYOUT",
     .about = "the second layout of the weights (i5 with the layout i4, else none)", .roads = kRunner,
     .choices = "i6 i5 i4 none"},
    {.name = "no-stream", .kind = ValueKind::flag, .about = "no streaming reserve, and no experts streamed",
     .roads = kRunner},
    {.name = "headroom-gb", .kind = ValueKind::amount, .value = "GIB",
     .about = "the GiB kept free on the GPU (0) and in the computer's memory (8)", .roads = kRunner,
     .range = "GiB, 0 or more"},
    {.name = "cache-gb", .kind = ValueKind::amount, .value = "GB",
     .about = "the most the GPU's places of experts take, in GB (what the GPU has free)", .roads = kRunner,
     .range = "GB, 0 or more"},
    {.name = "no-mtp", .kind = ValueKind::flag, .about = "runs without the multi-token-prediction layer",
     .roads = kRunner},
    {.name = "mode", .kind = ValueKind::choice, .value = "MODE", .about = "how the computer computes experts (cpu)",
     .roads = kRunner, .choices = "copy cpu split auto"},
    {.name = "no-pin", .kind = ValueKind::flag, .about = "the computer's experts not pinned", .roads = kRunner},
    {.name = "skip", .kind = ValueKind::share, .value = "P", .about = "the weight below which an expert is skipped (0)",
     .roads = kRunner, .range = "0 to 1"},
    {.name = "skip-rank", .kind = ValueKind::count, .value = "N", .about = "the skip rank (3)", .roads = kRunner,
     .range = "0 or more"},
    {.name = "skip-rank-later", .kind = ValueKind::count, .value = "N", .about = "the skip rank of later tokens (6)",
     .roads = kRunner, .range = "0 or more"},
    {.name = "no-async-copies", .kind = ValueKind::flag, .about = "copies to the GPU one after the other",
     .roads = kRunner},
    {.name = "pin-pack", .kind = ValueKind::choice, .value = "WHEN",
     .about = "pins the pack's experts in the computer's memory (off)", .roads = kRunner, .choices = "on off auto"},
    {.name = "no-segmented", .kind = ValueKind::flag, .about = "runs without the segmented graphs", .roads = kRunner},
    {.name = "draft-vocab", .kind = ValueKind::count, .value = "N", .about = "the draft's vocabulary rows (98304)",
     .roads = kRunner, .range = "0 or more"},
    {.name = "draft-min-p", .kind = ValueKind::share, .value = "P",
     .about = "the least probability of a draft token kept (0.7)", .roads = kRunner, .range = "0 to 1"},
    {.name = "no-skinny", .kind = ValueKind::flag, .about = "runs without the skinny products", .roads = kRunner},
    // The developer's download of an offloaded model.
    {.name = "precise", .kind = ValueKind::flag, .about = "fetches precise/ in place of pack/",
     .roads = taken_by({Command::qwenget})},
    // The developer's speed report.
    {.name = "out", .kind = ValueKind::text, .value = "FILE", .about = "the report file (bench-report.md)",
     .roads = taken_by({Command::qwenbench})},
    {.name = "lengths", .kind = ValueKind::text, .value = "N,N",
     .about = "the long prompts' sizes in tokens, apart by commas (4000,16000,32000)",
     .roads = taken_by({Command::qwenbench})},
    // Read by the entry point, or by no command (quiet only changes how the line is read).
    {.name = "hf-token", .kind = ValueKind::text, .value = "TOKEN",
     .about = "a Hugging Face token (better HF_TOKEN in the environment, which ps does not show)",
     .roads = {E, E, E, E, E, E, E, E, E, E, E, E, E},
     .remedy = "Set HF_TOKEN=TOKEN in the environment, which ps does not show, or run pelk login", .repeats = true},
    {.name = "quiet", .kind = ValueKind::flag, .about = "taken, and changes nothing",
     .roads = {E, E, E, E, E, E, E, E, E, E, E, E, E}},
};

// The words each command takes after its name, and what it does.
struct CommandForm {
  // Printed as it stands after the command's name, in the help and in the usage hint of
  // judge_words.
  std::string_view words;  // "MODEL[:LEVEL]"; empty for none
  // Counted without the command itself, which is positionals[0]: a limit of 1 lets positionals[1]
  // through and refuses positionals[2].
  size_t most_words = 0;
  std::string_view summary;
  bool levels = false;  // followed by the usage text's LEVEL line
};

// Looked up by the Command's number, so the forms have to stand in the order of that enumeration,
// as do the names below and the places in a row's roads.
constexpr CommandForm kForms[kCommandCount] = {
    {"MODEL[:LEVEL]", 1,
     "MODEL (ORG/NAME on the Hugging Face Hub, or a folder) is packed into the engine cache once and loaded on the "
     "GPU; then --prompt TEXT, or text piped in, is answered once, or a chat runs in the terminal. Qwen3 models at "
     "the lossless default level serve the OpenAI-style API and the chat page on this computer beside the chat; "
     "Qwen3.5, Qwen3.6, Qwen3.8, Gemma 4 and Nemotron 3 Super models chat in the terminal alone (pelk-engine serve "
     "serves their API).",
     true},
    {"MODEL[:LEVEL]", 1,
     "Serves MODEL's OpenAI- and Anthropic-style API and the chat page on this computer, for every model the "
     "engine runs, on the next free port from 8000 when --port is not given.",
     true},
    {"MODEL", 1, "Packs MODEL losslessly into the engine cache, as a first run would, and prints the packed folder."},
    {"[MODEL[:LEVEL]]", 1,
     "Says, without loading a weight, whether and how the engine would run MODEL here: the GPU, the context and the "
     "level.",
     true},
    {"MODEL", 1, "Says from MODEL's config.json alone, without downloading a weight, whether the engine runs it."},
    {"MODEL[:LEVEL]", 1, "Downloads MODEL from the Hugging Face Hub into the Hub cache."},
    {"MODEL", 1, "Checks a packed save: every packed weight decoded and checked against the SHA-256 of its manifest."},
    {"", 0,
     "Checks this computer for pelk run: the GPU and its layout, the GPU library, cuBLAS, the caches, the Hub token "
     "and the Hub; the last line names each thing to fix."},
    {"", 0,
     "Reads a Hugging Face token, checks it with the Hub and keeps it for the owner alone (for gated models)."},
    {"", 0, "The MCP tool server of this repository, over standard input and output."},
    {"CKPT PACK", 2,
     "Runs an expert-offloaded pack: CKPT (else the variable CKPT) is the checkpoint's folder and PACK (else PACK) "
     "the pack's. Without --port and --host it answers one JSON request a line on standard input; with either it "
     "serves the API and the chat page."},
    {"REPO DIR", 2,
     "Downloads an expert-offloaded model's model/ and pack/ folders from the Hugging Face Hub into the Hub cache and "
     "links them from DIR."},
    {"", 0,
     "Measures how fast a server of the chat API reads prompts and writes answers, and writes a Markdown report."},
};

// Read in both directions: command_name finds the name by number, and command_named turns the
// place of a match back into a Command. A name out of its place would start another command than
// the one typed.
constexpr std::string_view kCommandNames[kCommandCount] = {
    "run", "serve", "prepare", "preflight", "supports", "fetch", "verify", "doctor", "login", "qwenmcp", "vuzivirir",
    "qwenget", "qwenbench"};

// One road is enough. A command takes the option as soon as some of its models read it, because
// the model is not known yet when the line is judged.
bool takes(const OptionRow& entry, Command command) { return entry.roads[size_t(command)] != 0; }

// Edits between two names, a swap of neighbours counting as one.
size_t edit_distance(std::string_view a, std::string_view b) {
  // d[i][j] is the distance between the first i letters of a and the first j letters of b. The
  // first row and column are the cost of inserting or deleting all of them.
  std::vector<std::vector<size_t>> d(a.size() + 1, std::vector<size_t>(b.size() + 1));
  for (size_t i = 0; i <= a.size(); ++i) d[i][0] = i;
  for (size_t j = 0; j <= b.size(); ++j) d[0][j] = j;
  for (size_t i = 1; i <= a.size(); ++i)
    for (size_t j = 1; j <= b.size(); ++j) {
      // The cheapest of dropping a letter of a, adding a letter of b, and replacing one by the
      // other, which is free when they are equal.
      d[i][j] = std::min({d[i - 1][j] + 1, d[i][j - 1] + 1, d[i - 1][j - 1] + (a[i - 1] == b[j - 1] ? 0 : 1)});
      // The last two letters are the same pair turned round. From "prot" to "port" the pair "ro"
      // and "or" builds on d[1][1], which is 0, so the distance is 1; replacing both letters would
      // cost 2.
      if (i > 1 && j > 1 && a[i - 1] == b[j - 2] && a[i - 2] == b[j - 1])
        d[i][j] = std::min(d[i][j], d[i - 2][j - 2] + 1);
    }
  return d[a.size()][b.size()];
}

// Whether `part` is one of the hyphen-separated words of `name` ("token" of "hf-token").
bool is_word_of(std::string_view part, std::string_view name) {
  // The end itself is a valid start, so a name that ends in a hyphen has an empty last word. In
  // "hf-token" the words start at 0 and 3; the next start, 9, is past the size of 8 and ends the
  // loop.
  for (size_t at = 0; at <= name.size();) {
    size_t end = name.find('-', at);
    if (end == std::string_view::npos) end = name.size();
    if (name.substr(at, end - at) == part) return true;
    at = end + 1;
  }
  return false;
}

// The option of the command nearest to a name it does not take: one of two edits or fewer, or
// one that has the name as a word of its own; none when nothing is near.
std::optional<std::string_view> nearest_option(Command command, std::string_view name) {
  // On equal distances the option that stands first in the table is kept, since only a smaller
  // distance replaces it.
  std::optional<std::string_view> nearest;
  size_t best = SIZE_MAX;
  for (std::string_view candidate : options_of(command)) {
    size_t d = edit_distance(name, candidate);
    if (d < best) best = d, nearest = candidate;
  }
  // The distance also has to be below the length of the name. Otherwise a two-letter name would
  // match any two-letter option, with both letters replaced: "xy" is two edits from "hi" and still
  // gets no suggestion.
  if (best <= 2 && best < name.size()) return nearest;
  // Reached when edits find nothing near: "token" is three edits from "hf-token" but is one of its
  // words. Names of one or two letters are left out, as too short to tell an option by.
  for (std::string_view candidate : options_of(command))
    if (name.size() > 2 && is_word_of(name, candidate)) return candidate;
  return std::nullopt;
}

// The hint when no single option can be suggested. It names at least hf-token and quiet, whose
// rows are open to all the commands.
std::string options_list(Command command) {
  std::string list = "The options of " + std::string(command_name(command)) + ":";
  for (std::string_view o : options_of(command)) list += " --" + std::string(o);
  return list;
}

// A near name is offered alone, as a question; without one the hint lists the command's options.
UserError not_taken(Command command, std::string_view name) {
  std::optional<std::string_view> nearest = nearest_option(command, name);
  return UserError::with_hint("--" + std::string(name) + ": " + std::string(command_name(command)) +
                                  " takes no such option",
                              nearest ? "Did you mean --" + std::string(*nearest) + "?" : options_list(command), 1);
}

// A one-dash word (-t, -port): the option of the command it most likely means. The name written
// with two dashes first, then the shortest option the letters begin, then the nearest by edits;
// -h and -v are help and the version, as they are before a command.
UserError one_dash_refused(Command command, std::string_view word) {
  // The caller has made sure that a dash comes first and that something follows it, so the name is
  // not empty.
  const std::string_view name = word.substr(1);
  const std::vector<std::string_view> known = options_of(command);
  std::optional<std::string_view> meant;
  // The guesses run from the surest to the loosest, and a later step looks only while meant is
  // still empty. Help and version are set by hand because they have no row in the table.
  if (name == "h") meant = "help";
  if (name == "v" || name == "V") meant = "version";
  // Compared as typed, letter case included; the two steps below compare in lower case.
  if (!meant && std::find(known.begin(), known.end(), name) != known.end()) meant = name;
  auto lower = [](std::string_view t) {
    std::string out(t);
    // The cast is needed because tolower is undefined for negative values, which the bytes of a
    // non-ASCII letter become where char is signed.
    for (char& c : out) c = char(std::tolower(static_cast<unsigned char>(c)));
    return out;
  };
  // The shortest option that begins with the letters wins, and the earlier row on a tie: for run,
  // -t fits both tables and temp and suggests --temp.
  if (!meant)
    for (std::string_view candidate : known)
      if (candidate.starts_with(lower(name)) && (!meant || candidate.size() < meant->size())) meant = candidate;
  // Catches slips that are no beginning of an option: -prot is one swap away from port.
  if (!meant) meant = nearest_option(command, lower(name));
  return UserError::with_hint(std::string(word) + ": " + std::string(command_name(command)) + " takes no such option",
                              meant ? "Options take two dashes: did you mean --" + std::string(*meant) + "?"
                                    : "Options take two dashes. " + options_list(command),
                              1);
}

// The characters that word processors and chat programs put in place of a hyphen.
struct DashLookalike {
  // The whole character as a string, since in UTF-8 each of these takes three bytes. plain_hyphens
  // steps over its full length.
  std::string_view bytes;
  std::string_view said;
};
// The second text goes into the refusal, so that the user learns which character was typed: on a
// screen it can hardly be told from a hyphen.
constexpr DashLookalike kDashLookalikes[] = {
    {"\u2010", "a typographic hyphen (U+2010)"}, {"\u2011", "a non-breaking hyphen (U+2011)"},
    {"\u2012", "a figure dash (U+2012)"},        {"\u2013", "an en dash (U+2013)"},
    {"\u2014", "an em dash (U+2014)"},           {"\u2015", "a horizontal bar (U+2015)"},
    {"\u2212", "a minus sign (U+2212)"},         {"\uFE58", "a small em dash (U+FE58)"},
    {"\uFE63", "a small hyphen-minus (U+FE63)"}, {"\uFF0D", "a full-width hyphen-minus (U+FF0D)"},
};

const DashLookalike* lookalike_at(std::string_view text, size_t at) {
  // at may be the size of the text, as it is for an empty word, and then nothing matches; a larger
  // at would make substr throw.
  for (const DashLookalike& d : kDashLookalikes)
    if (text.substr(at).starts_with(d.bytes)) return &d;
  return nullptr;
}

// The first look-alike in the text, or null.
const DashLookalike* first_lookalike(std::string_view text) {
  // Going byte by byte cannot match inside another character: in valid UTF-8 the first byte of a
  // character is never one of the later bytes of another.
  for (size_t at = 0; at < text.size(); ++at)
    if (const DashLookalike* d = lookalike_at(text, at)) return d;
  return nullptr;
}

// The text with every look-alike a plain hyphen, its leading dashes made two.
std::string plain_hyphens(std::string_view text) {
  std::string out;
  for (size_t at = 0; at < text.size();) {
    if (const DashLookalike* d = lookalike_at(text, at)) {
      // One plain hyphen for each look-alike, whatever its width. A look-alike inside the word is
      // replaced too, so a name like no-think typed with an en dash comes out right.
      out += '-';
      at += d->bytes.size();
    } else {
      out += text[at++];
    }
  }
  // An em dash before prompt has become "-prompt" here, with one leading dash, and returns as
  // "--prompt". For a text of dashes alone find_first_not_of gives npos, which min turns into the
  // size, so substr does not throw.
  const size_t dashes = std::min(out.find_first_not_of('-'), out.size());
  return "--" + out.substr(dashes);
}

// The hint shows the word as it should be typed, with its plain hyphens already in place, ready to
// be copied.
UserError lookalike_refused(std::string_view word, const DashLookalike& dash) {
  const std::string plain = plain_hyphens(word);
  return UserError::with_hint(std::string(word) + ": " + std::string(dash.said) + " is not a hyphen",
                              "Write it with plain hyphens: " + plain +
                                  " (word processors and chat programs turn -- into a dash)",
                              1);
}

// A word after the command's own: where it takes no more, written as an option it is not, or
// with a dash look-alike.
std::optional<UserError> judge_words(Command command, const std::vector<std::string>& positionals) {
  const CommandForm& form = kForms[size_t(command)];
  // Starts at 1 because the command's own name is the first positional.
  for (size_t i = 1; i < positionals.size(); ++i) {
    const std::string& word = positionals[i];
    // Comes before the count, so that an option typed with a long dash gets this hint even at a
    // place where the command takes a word, such as MODEL.
    if (lookalike_at(word, 0)) return lookalike_refused(word, *lookalike_at(word, 0));
    // A lone "-" is not an option and goes on to be counted as a word. Words with two dashes do
    // not arrive here, since parse_args has made options of them.
    if (word.size() > 1 && word[0] == '-') return one_dash_refused(command, word);
    if (i <= form.most_words) continue;
    std::string hint = "usage: pelk-engine " + std::string(command_name(command)) +
                       (form.words.empty() ? "" : " " + std::string(form.words)) + " [OPTIONS]";
    // For run, words left over after the model are most likely a prompt without its option: "run
    // MODEL say hello" gets the hint --prompt "say hello", with the words from i on joined again.
    if (command == Command::run) {
      std::string rest;
      for (size_t j = i; j < positionals.size(); ++j) rest += (j == i ? "" : " ") + positionals[j];
      // A shell still reads these characters inside double quotes, so a suggested line containing
      // them could change when pasted. The usage hint stays in that case.
      if (rest.find_first_of("\"$`\\") == std::string::npos)
        hint = "A prompt goes after --prompt, in quotes: --prompt \"" + rest + "\"";
    }
    return UserError::with_hint(word + ": one word more than " + std::string(command_name(command)) + " takes", hint,
                                1);
  }
  return std::nullopt;
}

// A choice's words, apart by blanks in its row.
std::vector<std::string_view> choice_list(std::string_view choices) {
  // The words are views into the row's literal and are not copied. The row has to part them by
  // single blanks: two in a row would make an empty word one of the choices.
  std::vector<std::string_view> words;
  for (size_t at = 0; at < choices.size();) {
    size_t end = choices.find(' ', at);
    if (end == std::string_view::npos) end = choices.size();
    words.push_back(choices.substr(at, end - at));
    at = end + 1;
  }
  return words;
}

// Words as a sentence lists them: "a, b and c", with `last` before the last.
std::string joined(const std::vector<std::string_view>& words, std::string_view last) {
  std::string out;
  // A single word stands alone, and last takes the place of the final comma: four words give
  // "copy, cpu, split or auto" with " or ".
  for (size_t i = 0; i < words.size(); ++i)
    out += std::string(i == 0 ? "" : i + 1 == words.size() ? last : ", ") + std::string(words[i]);
  return out;
}

// "on, off or auto".
std::string choice_words(std::string_view choices) { return joined(choice_list(choices), " or "); }

bool is_choice(std::string_view choices, std::string_view value) {
  const std::vector<std::string_view> words = choice_list(choices);
  return std::find(words.begin(), words.end(), value) != words.end();
}

// A decimal number read whole (an optional "+" before it), finite; none otherwise.
std::optional<double> parse_amount(std::string_view text) {
  // from_chars reads no plus sign, so one is taken off first. Only one is: "++1" is still refused.
  if (!text.empty() && text[0] == '+') text.remove_prefix(1);
  double v = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v, std::chars_format::general);
  // from_chars stops at the first character it cannot use, so end has to be the end of the text:
  // "12GB" is refused, not read as 12. It also reads "inf" and "nan", which isfinite turns away,
  // and reports an error for a number too large for a double.
  if (text.empty() || ec != std::errc() || end != text.data() + text.size() || !std::isfinite(v)) return std::nullopt;
  return v;
}

std::string given(const OptionRow& entry, const Opt& o) {
  return "--" + std::string(entry.name) + " " + o.value.value_or("");
}

// The message is the option as typed and then the reason; the row's remedy becomes the hint.
// "--users 9" gives "--users 9: 1 to 8 sequences at once", with "Give a number from 1 to 8:
// --users 4" under it.
UserError refused(const OptionRow& entry, const Opt& o, std::string_view why) {
  return UserError::with_hint(given(entry, o) + ": " + std::string(why), std::string(entry.remedy), 1);
}

std::optional<uint64_t> parse_decimal(std::string_view text) {
  if (!text.empty() && text[0] == '+') text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  uint64_t n = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), n);
  // from_chars takes no minus sign for an unsigned number and reports one above 64 bits as out of
  // range, so "-5" and "18446744073709551616" both give nothing and are not wrapped round.
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return n;
}

// A GiB amount: a decimal number, finite and above 0, in bytes (saturating).
std::optional<uint64_t> parse_gib(const std::string& text) {
  std::optional<double> v = parse_amount(text);
  if (!v || !(*v > 0)) return std::nullopt;
  // A GiB is 1073741824 bytes, so "1.5" comes to 1610612736; a part of a byte is cut off.
  const double bytes = *v * 1073741824.0;
  // The limit is 2 to the 64th. Converting a double of that size or more to uint64_t is undefined,
  // so the comparison has to come before the cast.
  return bytes >= 18446744073709551616.0 ? std::numeric_limits<uint64_t>::max() : uint64_t(bytes);
}

bool is_kind(const std::string& path, mode_t kind) {
  struct stat st {};
  // stat follows symbolic links, so a link to a folder counts as a folder. A path that cannot be
  // looked up is of no kind, which brings judge_value to its "no such" messages.
  return ::stat(path.c_str(), &st) == 0 && (st.st_mode & S_IFMT) == kind;
}

// --layout at the default level. A level's layout is refused with that level as the remedy: the
// dense engine loads only its own two.
Result<std::optional<Layout>, UserError> read_layout(const std::string& value) {
  // More names are known here than the option accepts. A known layout of another level goes on to
  // a hint about levels, and only an unknown name is called not a layout.
  std::optional<Layout> layout = layout_from_name(value);
  if (!layout) return err(UserError::with_hint("--layout " + value + ": not a layout (mma or mma12)", "", 1));
  if (*layout == Layout::mma || *layout == Layout::mma12) return layout;
  const std::string level = level_name(*layout);
  const std::vector<std::string> offered = public_level_names();
  // The levels are not every family's: the remedy says whose they are, since the model is not read yet.
  const std::string whose = " (the levels run " + std::string(kLevelFamilies) + ")";
  // Three hints: i4x is asked for by the wren level, a layout whose level is offered to the public
  // by that level's name, and for the remaining ones two general levels are suggested.
  std::string hint;
  if (*layout == Layout::i4x)
    // wren is offered to the quantisation-aware-trained models alone, whose names say so.
    hint = "For i4x, ask a quantisation-aware-trained model for its level: pelk run ORG/NAME-qat:wren" + whose;
  else if (std::find(offered.begin(), offered.end(), level) != offered.end())
    hint = "For " + value + ", ask for its level: pelk run MODEL:" + level + whose;
  else
    hint = "Ask for a level instead: pelk run MODEL:kestrel (about 6.5 bits per weight) or MODEL:swift (about 5.5)" +
           whose;
  return err(UserError::with_hint(
      "--layout " + value + ": at the lossless default level the engine packs in mma or mma12", hint, 1));
}

Result<std::optional<float>, UserError> read_temperature(const OptionRow& entry, const Opt& o) {
  const std::string text = o.value.value_or("");
  const char* begin = text.c_str();
  char* end = nullptr;
  const double value = std::strtod(begin, &end);
  // end equal to begin means that no number was read, and a character left at end that something
  // follows it, as in "0.7x". NaN has to be caught here, because both comparisons below are false
  // for it.
  if (text.empty() || end == begin || *end != 0 || std::isnan(value)) return err(refused(entry, o, "not a number"));
  if (value < 0) return err(refused(entry, o, "temperature must be non-negative"));
  // 0 and 2 themselves are taken. strtod also reads "inf", which is refused here.
  if (value > 2) return err(refused(entry, o, "temperature must be in [0, 2]"));
  return std::optional<float>(float(value));
}

// One option's value against its row; nothing when it is one the row takes.
std::optional<UserError> judge_value(const OptionRow& entry, const Opt& o) {
  const std::string name = "--" + std::string(entry.name);
  // Flags come first because for them a missing value is the right form. parse_args gives a flag a
  // value only when it is written with an equals sign, so --chat=yes is refused here.
  if (entry.kind == ValueKind::flag) {
    if (!o.value) return std::nullopt;
    return UserError::with_hint(name + "=" + *o.value + ": " + name + " takes no value",
                                "Give " + name + " alone, or leave it out", 1);
  }
  // Happens when the option is the last word of the line. A row without a remedy gets a hint made
  // from its value word: for port, "Give it one: --port N".
  if (!o.value)
    return UserError::with_hint(name + " has no value after it",
                                entry.remedy.empty() ? "Give it one: " + name + " " + std::string(entry.value)
                                                     : std::string(entry.remedy),
                                1);
  const std::string& value = *o.value;
  switch (entry.kind) {
    case ValueKind::flag:
    case ValueKind::text:
      return std::nullopt;
    case ValueKind::key:
      if (!value.empty()) return std::nullopt;
      return UserError::with_hint(name + " is empty", std::string(entry.remedy), 1);
    case ValueKind::file:
      if (is_kind(value, S_IFREG)) return std::nullopt;
      // The two messages tell a path of the wrong kind from one that is not there; the folder case
      // below mirrors them.
      return refused(entry, o, is_kind(value, S_IFDIR) ? "a folder, not a file" : "no such file");
    case ValueKind::folder:
      if (is_kind(value, S_IFDIR)) return std::nullopt;
      return refused(entry, o, is_kind(value, S_IFREG) ? "a file, not a folder" : "no such folder");
    case ValueKind::count: {
      std::optional<uint64_t> n = parse_decimal(value);
      if (!n) return refused(entry, o, "not a number");
      // Both limits belong to the range. The refusal prints the row's range text, so a count row
      // that sets least or most needs one: "--context 8" gives "--context 8: a context takes 16
      // tokens or more".
      if (*n < entry.least || *n > entry.most) return refused(entry, o, entry.range);
      return std::nullopt;
    }
    case ValueKind::temperature:
      // Runs the reader itself and keeps only its refusal, so that the check and the later reading
      // cannot disagree about a value. The layout case does the same.
      if (auto t = read_temperature(entry, o); !t) return t.error();
      return std::nullopt;
    case ValueKind::gib_or_auto:
      // Only this kind accepts the word auto; any other value falls through to be judged as a
      // plain amount.
      if (value == "auto") return std::nullopt;
      [[fallthrough]];
    case ValueKind::gib:
      if (parse_gib(value)) return std::nullopt;
      return refused(entry, o, "not a number of GiB");
    case ValueKind::layout:
      if (auto l = read_layout(value); !l) return l.error();
      return std::nullopt;
    case ValueKind::choice:
      if (is_choice(entry.choices, value)) return std::nullopt;
      // The list of choices is itself the reason: "--mode gpu" gives "--mode gpu: copy, cpu, split
      // or auto".
      return refused(entry, o, choice_words(entry.choices));
    case ValueKind::amount:
    case ValueKind::share: {
      std::optional<double> v = parse_amount(value);
      if (!v) return refused(entry, o, "not a number");
      // Both kinds start at 0, and a share also ends at 1: "--skip 1.5" is refused with "0 to 1",
      // while an amount of 1.5 passes.
      if (*v < 0 || (entry.kind == ValueKind::share && *v > 1)) return refused(entry, o, entry.range);
      return std::nullopt;
    }
  }
  return std::nullopt;
}

// For names that the code itself writes, not for what a user typed: an unknown one ends the
// program.
const OptionRow& entry_of(std::string_view name) {
  const OptionRow* entry = find_option(name);
  if (entry == nullptr) std::abort();  // every reader names a row of the table
  return *entry;
}

}  // namespace

const OptionRow* find_option(std::string_view name) {
  // Gives the first row of the name, whichever command it is for. For port that is the user's row
  // with 1 to 65535, not the runner's, which also takes 0.
  for (const OptionRow& entry : kOptions)
    if (entry.name == name) return &entry;
  return nullptr;
}

const OptionRow* find_option(Command command, std::string_view name) {
  // The rows that share a name are for different commands, so at most one fits. A new row for a
  // command that already takes the name would never be reached.
  for (const OptionRow& entry : kOptions)
    if (entry.name == name && takes(entry, command)) return &entry;
  return nullptr;
}

bool is_valueless_flag(std::string_view name) {
  // These two have no row in the table, so without this line they would take the next word as
  // their value.
  if (name == "help" || name == "version") return true;
  // The line is split before its command is looked at, so the first row of a name decides for all
  // the commands. Rows that share a name have to be all flags or none, as the two rows of precise
  // are.
  const OptionRow* entry = find_option(name);
  return entry != nullptr && entry->kind == ValueKind::flag;
}

std::string_view command_name(Command command) { return kCommandNames[size_t(command)]; }

std::optional<Command> command_named(std::string_view name) {
  for (size_t i = 0; i < kCommandCount; ++i)
    if (kCommandNames[i] == name) return Command(i);
  return std::nullopt;
}

bool command_takes(Command command, std::string_view name) { return find_option(command, name) != nullptr; }

std::vector<std::string_view> options_of(Command command) {
  // Keeps the order of the table, which is thereby the order of the options in hints and decides
  // ties in nearest_option.
  std::vector<std::string_view> out;
  for (const OptionRow& entry : kOptions)
    if (takes(entry, command)) out.push_back(entry.name);
  return out;
}

std::optional<UserError> judge_command_line(Command command, const Args& args) {
  // When a line has both a wrong word and a wrong option, the word is reported, wherever it stood.
  if (auto refusal = judge_words(command, args.positionals)) return refusal;
  return judge_options(command, args.options);
}

std::optional<UserError> judge_options(Command command, const std::vector<Opt>& options) {
  for (size_t i = 0; i < options.size(); ++i) {
    const Opt& o = options[i];
    // Finds look-alikes inside the name, as in no-think typed with an en dash after its two
    // hyphens; words that begin with one were positionals and are judged in judge_words. It runs
    // before the lookup, which would only call the name unknown.
    if (const DashLookalike* dash = first_lookalike(o.name)) return lookalike_refused("--" + o.name, *dash);
    const OptionRow* entry = find_option(command, o.name);
    if (entry == nullptr) return not_taken(command, o.name);
    if (auto refusal = judge_value(*entry, o)) return refusal;
    // Flags cannot contradict themselves, since any value on them was refused just above, and a
    // row marked repeats may be given with different values.
    if (entry->repeats || entry->kind == ValueKind::flag) continue;
    // Only options before this one are compared, so a pair is reported once, in the order typed.
    // The same value twice passes. The texts are compared and not the numbers: 8000 and +8000
    // count as two values.
    for (size_t j = 0; j < i; ++j)
      if (options[j].name == o.name && options[j].value != o.value)
        // A key is never shown, not even to say which two were given.
        return UserError::with_hint("--" + o.name + " is given twice" +
                                        (entry->kind == ValueKind::key
                                             ? std::string(", with two values")
                                             : ": " + options[j].value.value_or("") + ", then " + o.value.value_or("")),
                                    "Give it once", 1);
  }
  return std::nullopt;
}

std::optional<UserError> option_unread(Command command, const std::vector<Opt>& options, uint8_t road,
                                       std::string_view model) {
  for (const Opt& o : options) {
    const OptionRow* entry = find_option(command, o.name);
    // Names the command does not take are passed over here, as judge_options is what refuses them.
    // For the others one shared road bit is enough: users is on the dense road alone for run, so
    // with kGemma4Road it is reported.
    if (entry == nullptr || (entry->roads[size_t(command)] & road) != 0) continue;
    // Both texts come from the row, so a row that leaves out some roads for a command it is open
    // to needs unread and takers. Rows open on all roads never get here.
    return UserError::with_hint("--" + o.name + ": " + base_name(model) + " " + std::string(entry->unread),
                                std::string(entry->takers), 1);
  }
  return std::nullopt;
}

uint8_t family_road(std::string_view config_text) {
  // kDenseRoad is never the answer, and a config that is neither Gemma 4 nor Nemotron gives
  // kQwen35Road. A caller therefore has to tell the dense models apart before it asks.
  if (is_gemma4(config_text)) return kGemma4Road;
  if (is_nemotron_h(config_text)) return kNemotronRoad;
  return kQwen35Road;
}

Result<std::optional<uint64_t>, UserError> count_option(const std::vector<Opt>& options, std::string_view name) {
  const OptionRow& entry = entry_of(name);
  const Opt* o = first_opt(options, name);
  if (o == nullptr) return std::optional<uint64_t>();
  // Judges the value again, so the reader keeps to the row's limits even when the line was not
  // judged before. When it passes for a count row, the parse below succeeds too.
  if (auto refusal = judge_value(entry, *o)) return err(std::move(*refusal));
  // The name has to be that of a count row. For a text row any value would pass the judge, and one
  // that is no number would then come back empty, as if the option had not been given.
  return parse_decimal(o->value.value_or(""));
}

Result<std::optional<float>, UserError> temperature_value(const std::vector<Opt>& options) {
  const Opt* o = first_opt(options, "temp");
  if (o == nullptr) return std::optional<float>();
  // An option without its value is read as an empty text and refused as not a number, so it is not
  // mistaken for one that was not given.
  return read_temperature(entry_of("temp"), *o);
}

Result<std::optional<uint64_t>, UserError> gib_value(const std::vector<Opt>& options, std::string_view name) {
  const OptionRow& entry = entry_of(name);
  const Opt* o = first_opt(options, name);
  if (o == nullptr) return std::optional<uint64_t>();
  if (auto refusal = judge_value(entry, *o)) return err(std::move(*refusal));
  // The word auto passes the judge but is no number, so it comes back empty, exactly like an
  // option that was not given. A caller that treats the two differently has to look at the
  // option's text itself.
  return parse_gib(o->value.value_or(""));
}

Result<std::optional<Layout>, UserError> layout_value(const std::vector<Opt>& options) {
  std::optional<std::string> value = option_value(options, "layout");
  if (!value) return std::optional<Layout>();
  // The result is either empty, for a line without --layout, or one of mma and mma12; read_layout
  // turns the other layouts into errors.
  return read_layout(*value);
}

}  // namespace pelk

namespace pelk {

namespace {

// What values the row takes, as help says it; empty for a flag or any text.
std::string range_words(const OptionRow& entry) {
  // The words for temperature, GiB and layout are written out here and not taken from the row, so
  // a changed limit in judge_value or its readers has to be changed here as well.
  switch (entry.kind) {
    case ValueKind::flag:
    case ValueKind::text:
      return "";
    case ValueKind::key:
      return "not empty";
    case ValueKind::file:
      return "a file that exists";
    case ValueKind::folder:
      return "a folder that exists";
    case ValueKind::count:
      // Made from the limits themselves and not from the row's range text, which is worded for
      // refusals. A most of UINT64_MAX stands for no upper limit: context gives "16 or more" and
      // users "1 to 8".
      return entry.most == UINT64_MAX ? std::to_string(entry.least) + " or more"
                                      : std::to_string(entry.least) + " to " + std::to_string(entry.most);
    case ValueKind::temperature:
      return "0 to 2";
    case ValueKind::gib:
      return "GiB, above 0";
    case ValueKind::gib_or_auto:
      return "GiB, above 0, or auto (what the computer has free, less 6 GiB for the system)";
    case ValueKind::layout:
      return "mma or mma12";
    case ValueKind::choice:
      return choice_words(entry.choices);
    case ValueKind::amount:
    case ValueKind::share:
      return std::string(entry.range);
  }
  return "";
}

// "for Gemma 4 models only" where not every model reads the option; else empty.
std::string readers_words(uint8_t roads) {
  // An option that all the models read needs no note. For a command that does not take the option
  // at all the list would be empty, but command_help leaves such rows out before it asks.
  if (roads == kEveryRoad) return "";
  std::vector<std::string_view> names;
  for (const auto& [road, models] : kRoadModels)
    if ((roads & road) != 0) names.push_back(models);
  // One road gives "for Gemma 4 models only"; with two, " and " joins their names.
  return "for " + joined(names, " and ") + " only";
}

}  // namespace

std::string command_help(Command command) {
  const CommandForm& form = kForms[size_t(command)];
  const std::string_view usage = kUsageText;
  std::string text = "usage: pelk-engine " + std::string(command_name(command)) +
                     (form.words.empty() ? "" : " " + std::string(form.words)) + " [OPTIONS]\n  " +
                     std::string(form.summary);
  // Copies the usage text from its first line feed on, so the LEVEL lines start on a line of their
  // own. Without a line feed in it, find would give npos and substr would throw.
  if (form.levels) text += std::string(usage.substr(usage.find('\n')));
  text += "\noptions:";
  for (const OptionRow& entry : kOptions) {
    const uint8_t roads = entry.roads[size_t(command)];
    // Also picks the right row among those of one name: the help of serve shows port from 1, that
    // of the runner port from 0.
    if (roads == 0) continue;
    std::string head = "  --" + std::string(entry.name) + (entry.value.empty() ? "" : " " + std::string(entry.value));
    // Short heads are filled up with blanks to 24 characters so that the descriptions line up. The
    // test matters because resize would cut a longer head; such a head just pushes its description
    // to the right.
    if (head.size() < 24) head.resize(24, ' ');
    std::string line = head + " " + std::string(entry.about);
    // The range follows a colon and the readers a semicolon. For users under run the line ends
    // "the sequences served at once: 1 to 8; for Qwen3 models at the lossless default level only".
    if (std::string range = range_words(entry); !range.empty()) line += ": " + range;
    if (std::string readers = readers_words(roads); !readers.empty()) line += "; " + readers;
    text += "\n" + line;
  }
  return text;
}

}  // namespace pelk
