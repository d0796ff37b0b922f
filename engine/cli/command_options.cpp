#include "cli/command_options.h"

#include <sys/stat.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <limits>

#include "cli/levels.h"
#include "weights/advise.h"

namespace pelk {

namespace {

constexpr uint8_t E = kEveryRoad, D = kDenseRoad, G = kGemma4Road, N = kNemotronRoad;

constexpr std::string_view kDenseTakers = "It is for Qwen3 models at the lossless default level";
constexpr std::string_view kExpertTakers = "It is for Nemotron 3 Super";
constexpr std::string_view kDraftTakers = "It is for Gemma 4 models";
constexpr std::string_view kServerTakers =
    "The chat page and the API come with pelk serve, and beside the chat of pelk run for Qwen3 models at the "
    "lossless default level";
constexpr std::string_view kNoExperts = "has no experts to keep in the computer's memory";
constexpr std::string_view kNoDraft = "has no draft model to run with";
constexpr std::string_view kNoServer = "chats in the terminal alone, without the chat page and the API";

// By command: run, serve, prepare, preflight, supports, fetch.
constexpr OptionRow kOptions[] = {
    {.name = "prompt", .kind = ValueKind::text, .roads = {E, 0, 0, 0, 0, 0}},
    {.name = "chat", .kind = ValueKind::flag, .roads = {E, 0, 0, 0, 0, 0}},
    {.name = "no-think", .kind = ValueKind::flag, .roads = {E, 0, 0, 0, 0, 0}},
    {.name = "status-file", .kind = ValueKind::text, .roads = {E, E, 0, 0, 0, 0}, .repeats = true},
    {.name = "lossy", .kind = ValueKind::flag, .roads = {E, E, 0, E, 0, 0}},
    {.name = "context", .kind = ValueKind::count, .roads = {E, E, E, E, 0, 0}, .least = 16,
     .range = "a context takes 16 tokens or more"},
    {.name = "ctx", .kind = ValueKind::count, .roads = {E, E, E, E, 0, 0}, .least = 16,
     .range = "a context takes 16 tokens or more"},
    {.name = "layout", .kind = ValueKind::layout, .roads = {D, D, D, D, 0, 0},
     .unread = "is packed in its family's own layouts, not in mma or mma12", .takers = kDenseTakers},
    {.name = "tables", .kind = ValueKind::file, .roads = {D, D, 0, 0, 0, 0},
     .remedy = "Give the KV tables file of a packed save (kv-tables.safetensors), or leave --tables out: the first "
               "run makes the tables",
     .unread = "has no KV tables to read", .takers = kDenseTakers},
    {.name = "users", .kind = ValueKind::count, .roads = {D, D, 0, 0, 0, 0}, .least = 1, .most = 8,
     .range = "1 to 8 sequences at once", .remedy = "Give a number from 1 to 8: --users 4",
     .unread = "serves one user at a time", .takers = kDenseTakers},
    {.name = "temp", .kind = ValueKind::temperature, .roads = {E, E, 0, 0, 0, 0}},
    {.name = "cpu-threads", .kind = ValueKind::count, .roads = {N, N, 0, 0, 0, 0}, .least = 1,
     .range = "a thread or more", .remedy = "--cpu-threads takes a number of threads: --cpu-threads 8",
     .unread = "has no experts for the CPU to compute", .takers = kExpertTakers},
    {.name = "expert-cache", .kind = ValueKind::gib, .roads = {N, N, 0, N, 0, 0},
     .remedy = "Give the GPU memory for the experts, in GiB: --expert-cache 12", .unread = kNoExperts,
     .takers = kExpertTakers},
    {.name = "host-memory", .kind = ValueKind::gib_or_auto, .roads = {N, N, 0, N, 0, 0},
     .remedy = "Give the computer's memory the experts may take, in GiB: --host-memory 20 (auto: what the computer "
               "has free, less 6 GiB for the system)",
     .unread = kNoExperts, .takers = kExpertTakers},
    {.name = "draft", .kind = ValueKind::folder, .roads = {G, G, 0, G, 0, 0},
     .remedy = "Give the folder of the draft model, or run without one: --no-draft", .unread = kNoDraft,
     .takers = kDraftTakers},
    {.name = "no-draft", .kind = ValueKind::flag, .roads = {G, G, 0, G, 0, 0}, .unread = kNoDraft,
     .takers = kDraftTakers},
    {.name = "draft-tokens", .kind = ValueKind::count, .roads = {G, G, 0, 0, 0, 0}, .least = 1, .most = 511,
     .range = "1 to 511 tokens a round", .remedy = "Give the tokens the draft proposes a round: --draft-tokens 8",
     .unread = kNoDraft, .takers = kDraftTakers},
    {.name = "host", .kind = ValueKind::text, .roads = {D, E, 0, 0, 0, 0}, .unread = kNoServer,
     .takers = kServerTakers},
    {.name = "port", .kind = ValueKind::count, .roads = {D, E, 0, 0, 0, 0}, .least = 1, .most = 65535,
     .range = "not a port: 1 to 65535", .unread = kNoServer, .takers = kServerTakers},
    {.name = "api-key", .kind = ValueKind::text, .roads = {D, E, 0, 0, 0, 0}, .unread = kNoServer,
     .takers = kServerTakers},
    // Read by the entry point, or by no command (quiet only changes how the line is read).
    {.name = "hf-token", .kind = ValueKind::text, .roads = {E, E, E, E, E, E}, .repeats = true},
    {.name = "quiet", .kind = ValueKind::flag, .roads = {E, E, E, E, E, E}},
};

constexpr std::string_view kCommandNames[kCommandCount] = {"run", "serve", "prepare", "preflight", "supports",
                                                           "fetch"};

bool takes(const OptionRow& entry, Command command) { return entry.roads[size_t(command)] != 0; }

// Edits between two names, a swap of neighbours counting as one.
size_t edit_distance(std::string_view a, std::string_view b) {
  std::vector<std::vector<size_t>> d(a.size() + 1, std::vector<size_t>(b.size() + 1));
  for (size_t i = 0; i <= a.size(); ++i) d[i][0] = i;
  for (size_t j = 0; j <= b.size(); ++j) d[0][j] = j;
  for (size_t i = 1; i <= a.size(); ++i)
    for (size_t j = 1; j <= b.size(); ++j) {
      d[i][j] = std::min({d[i - 1][j] + 1, d[i][j - 1] + 1, d[i - 1][j - 1] + (a[i - 1] == b[j - 1] ? 0 : 1)});
      if (i > 1 && j > 1 && a[i - 1] == b[j - 2] && a[i - 2] == b[j - 1])
        d[i][j] = std::min(d[i][j], d[i - 2][j - 2] + 1);
    }
  return d[a.size()][b.size()];
}

UserError not_taken(Command command, std::string_view name) {
  const std::vector<std::string_view> known = options_of(command);
  std::string_view nearest;
  size_t best = SIZE_MAX;
  for (std::string_view candidate : known) {
    size_t d = edit_distance(name, candidate);
    if (d < best) best = d, nearest = candidate;
  }
  std::string hint;
  if (best <= 2 && best < name.size()) {
    hint = "Did you mean --" + std::string(nearest) + "?";
  } else {
    hint = "The options of " + std::string(command_name(command)) + ":";
    for (std::string_view o : known) hint += " --" + std::string(o);
  }
  return UserError::with_hint("--" + std::string(name) + ": " + std::string(command_name(command)) +
                                  " takes no such option",
                              hint, 1);
}

std::string given(const OptionRow& entry, const Opt& o) {
  return "--" + std::string(entry.name) + " " + o.value.value_or("");
}

UserError refused(const OptionRow& entry, const Opt& o, std::string_view why) {
  return UserError::with_hint(given(entry, o) + ": " + std::string(why), std::string(entry.remedy), 1);
}

std::optional<uint64_t> parse_decimal(std::string_view text) {
  if (!text.empty() && text[0] == '+') text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  uint64_t n = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), n);
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return n;
}

// A GiB amount: a decimal number, finite and above 0, in bytes (saturating).
std::optional<uint64_t> parse_gib(const std::string& text) {
  double v = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v, std::chars_format::general);
  if (text.empty() || ec != std::errc() || end != text.data() + text.size() || !std::isfinite(v) || !(v > 0))
    return std::nullopt;
  const double bytes = v * 1073741824.0;
  return bytes >= 18446744073709551616.0 ? std::numeric_limits<uint64_t>::max() : uint64_t(bytes);
}

bool is_kind(const std::string& path, mode_t kind) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && (st.st_mode & S_IFMT) == kind;
}

// --layout at the default level. A level's layout is refused with that level as the remedy: the
// dense engine loads only its own two.
Result<std::optional<Layout>, UserError> read_layout(const std::string& value) {
  std::optional<Layout> layout = layout_from_name(value);
  if (!layout) return err(UserError::with_hint("--layout " + value + ": not a layout (mma or mma12)", "", 1));
  if (*layout == Layout::mma || *layout == Layout::mma12) return layout;
  const std::string level = level_name(*layout);
  const std::vector<std::string> offered = public_level_names();
  // The levels are not every family's: the remedy says whose they are, since the model is not read yet.
  const std::string whose = " (the levels run " + std::string(kLevelFamilies) + ")";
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
  if (text.empty() || end == begin || *end != 0 || std::isnan(value)) return err(refused(entry, o, "not a number"));
  if (value < 0) return err(refused(entry, o, "temperature must be non-negative"));
  if (value > 2) return err(refused(entry, o, "temperature must be in [0, 2]"));
  return std::optional<float>(float(value));
}

// One option's value against its row; nothing when it is one the row takes.
std::optional<UserError> judge_value(const OptionRow& entry, const Opt& o) {
  const std::string value = o.value.value_or("");
  switch (entry.kind) {
    case ValueKind::flag:
    case ValueKind::text:
      return std::nullopt;
    case ValueKind::file:
      if (is_kind(value, S_IFREG)) return std::nullopt;
      return refused(entry, o, is_kind(value, S_IFDIR) ? "a folder, not a file" : "no such file");
    case ValueKind::folder:
      if (is_kind(value, S_IFDIR)) return std::nullopt;
      return refused(entry, o, is_kind(value, S_IFREG) ? "a file, not a folder" : "no such folder");
    case ValueKind::count: {
      std::optional<uint64_t> n = parse_decimal(value);
      if (!n) return refused(entry, o, "not a number");
      if (*n < entry.least || *n > entry.most) return refused(entry, o, entry.range);
      return std::nullopt;
    }
    case ValueKind::temperature:
      if (auto t = read_temperature(entry, o); !t) return t.error();
      return std::nullopt;
    case ValueKind::gib_or_auto:
      if (value == "auto") return std::nullopt;
      [[fallthrough]];
    case ValueKind::gib:
      if (parse_gib(value)) return std::nullopt;
      return refused(entry, o, "not a number of GiB");
    case ValueKind::layout:
      if (auto l = read_layout(value); !l) return l.error();
      return std::nullopt;
  }
  return std::nullopt;
}

const OptionRow& entry_of(std::string_view name) {
  const OptionRow* entry = find_option(name);
  if (entry == nullptr) std::abort();  // every reader names a row of the table
  return *entry;
}

}  // namespace

const OptionRow* find_option(std::string_view name) {
  for (const OptionRow& entry : kOptions)
    if (entry.name == name) return &entry;
  return nullptr;
}

std::string_view command_name(Command command) { return kCommandNames[size_t(command)]; }

std::vector<std::string_view> options_of(Command command) {
  std::vector<std::string_view> out;
  for (const OptionRow& entry : kOptions)
    if (takes(entry, command) && entry.name != "hf-token" && entry.name != "quiet") out.push_back(entry.name);
  return out;
}

std::optional<UserError> judge_options(Command command, const std::vector<Opt>& options) {
  for (size_t i = 0; i < options.size(); ++i) {
    const Opt& o = options[i];
    const OptionRow* entry = find_option(o.name);
    if (entry == nullptr || !takes(*entry, command)) return not_taken(command, o.name);
    if (auto refusal = judge_value(*entry, o)) return refusal;
    if (entry->repeats || entry->kind == ValueKind::flag) continue;
    for (size_t j = 0; j < i; ++j)
      if (options[j].name == o.name && options[j].value != o.value)
        return UserError::with_hint("--" + o.name + " is given twice: " + options[j].value.value_or("") + ", then " +
                                        o.value.value_or(""),
                                    "Give it once", 1);
  }
  return std::nullopt;
}

std::optional<UserError> option_unread(Command command, const std::vector<Opt>& options, uint8_t road,
                                       std::string_view model) {
  for (const Opt& o : options) {
    const OptionRow* entry = find_option(o.name);
    if (entry == nullptr || !takes(*entry, command) || (entry->roads[size_t(command)] & road) != 0) continue;
    return UserError::with_hint("--" + o.name + ": " + base_name(model) + " " + std::string(entry->unread),
                                std::string(entry->takers), 1);
  }
  return std::nullopt;
}

uint8_t family_road(std::string_view config_text) {
  if (is_gemma4(config_text)) return kGemma4Road;
  if (is_nemotron_h(config_text)) return kNemotronRoad;
  return kQwen35Road;
}

Result<std::optional<uint64_t>, UserError> count_option(const std::vector<Opt>& options, std::string_view name) {
  const OptionRow& entry = entry_of(name);
  const Opt* o = first_opt(options, name);
  if (o == nullptr) return std::optional<uint64_t>();
  if (auto refusal = judge_value(entry, *o)) return err(std::move(*refusal));
  return parse_decimal(o->value.value_or(""));
}

Result<std::optional<float>, UserError> temperature_value(const std::vector<Opt>& options) {
  const Opt* o = first_opt(options, "temp");
  if (o == nullptr) return std::optional<float>();
  return read_temperature(entry_of("temp"), *o);
}

Result<std::optional<uint64_t>, UserError> gib_value(const std::vector<Opt>& options, std::string_view name) {
  const OptionRow& entry = entry_of(name);
  const Opt* o = first_opt(options, name);
  if (o == nullptr) return std::optional<uint64_t>();
  if (auto refusal = judge_value(entry, *o)) return err(std::move(*refusal));
  return parse_gib(o->value.value_or(""));
}

Result<std::optional<Layout>, UserError> layout_value(const std::vector<Opt>& options) {
  std::optional<std::string> value = option_value(options, "layout");
  if (!value) return std::optional<Layout>();
  return read_layout(*value);
}

}  // namespace pelk
