/*
 * Resolves what the user wrote as MODEL[:LEVEL] to a model and a layout, then finds a packed save
 * that fits. The kLevels table is the one source for parsing, for the levels offered in messages
 * and for reading a level from a repository's name. locate_prepacked goes from cheap to costly:
 * the engine's own cache, a pre-packed snapshot in the Hub cache, then a download. The functions
 * after it read the model's config and word refusals.
 */
#include "cli/levels.h"

#include <algorithm>
#include <array>
#include <system_error>

#include "base/fs.h"
#include "cli/cli.h"
#include "cli/models.h"
#include "hub/hub.h"
#include "hub/store.h"
#include "ui/status_line.h"

namespace pelk {

namespace fs = std::filesystem;

namespace {

// No layout stands for the lossless level, so a :zuzuviv the user typed and no level at all look
// the same once parsed.
struct LevelRow {
  const char* name;
  LevelLayout layout;
  bool offered;  // by name; wren only for quantisation-aware-trained models
};

// The level table, in the order parsing and the pre-packed names use.
constexpr std::array<LevelRow, 5> kLevels = {{
    {"zuzuviv", std::nullopt, true},
    {"kestrel", Layout::i6, true},
    {"swift", Layout::i5, true},
    {"wren", Layout::i4, false},
    {"zurezuzizud", Layout::hb, true},
}};

// Base names that pre-packed repositories shorten (matched exactly).
constexpr std::array<std::pair<const char*, const char*>, 7> kRenames = {{
    {"NVIDIA-Nemotron-3-Super-120B-A12B-BF16", "nemotron-3"},
    {"gemma-4-31B-it-qat-q4_0-unquantized", "gemma-4-31B"},
    {"gemma-4-31B-it", "gemma-4-31B"},
    {"gemma-4-31B", "gemma-4-31B-base"},
    {"gemma-4-12B-it-qat-q4_0-unquantized", "gemma-4-12B"},
    {"gemma-4-12B-it", "gemma-4-12B"},
    {"gemma-4-12B", "gemma-4-12B-base"},
}};

std::string lower_ascii(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

bool ascii_letters(std::string_view s) {
  return !s.empty() &&
         std::all_of(s.begin(), s.end(), [](char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); });
}

bool ends_with(std::string_view s, std::string_view tail) {
  return s.size() >= tail.size() && s.substr(s.size() - tail.size()) == tail;
}

bool has_config(std::string_view model) {
  std::error_code ec;
  return fs::is_regular_file(fs::path(std::string(model)) / "config.json", ec);
}

std::string joined_levels() {
  std::string out;
  for (const std::string& name : public_level_names()) out += (out.empty() ? "" : ", ") + name;
  return out;
}

}  // namespace

// With lossy false, org/m:Swift gives org/m and Layout::i5. A last part that is not all letters
// belongs to the name, so org/m:8b and /a:b/c come back whole.
Result<std::pair<std::string, LevelLayout>, UserError> parse_model_level(std::string_view text, bool lossy) {
  using Parsed = std::pair<std::string, LevelLayout>;
  size_t colon = text.rfind(':');
  std::string_view word = colon == std::string_view::npos ? std::string_view() : text.substr(colon + 1);
  if (!ascii_letters(word)) {
    // --lossy decides before a level in the repository's name; without it pelk/m-swift gives i5.
    LevelLayout level = lossy ? LevelLayout(Layout::i6) : level_of_prepacked_name(text);
    return Parsed{std::string(text), level};
  }
  std::string model(text.substr(0, colon));
  std::string lower = lower_ascii(word);
  const LevelRow* taken = nullptr;
  // A matching row that is not open to this model leaves taken null and leads to the refusal:
  // m:wren is refused, gemma-4-31B-it:wren is accepted because is_qat_name knows that name.
  for (const LevelRow& row : kLevels) {
    if (lower != row.name) continue;
    if (row.offered || is_qat_name(model)) taken = &row;
    break;
  }
  if (taken == nullptr)
    return err(UserError::with_hint(":" + lower + (lower == "wren" ? " is not built yet" : " is not a level"),
                                    "The levels available now: " + joined_levels(), 1));
  if (lossy && taken->layout != LevelLayout(Layout::i6))
    return err(UserError::with_hint("--lossy is :kestrel, not :" + std::string(taken->name), "Give one or the other", 1));
  return Parsed{model, taken->layout};
}

// Wants exactly one slash, the one after pelk, and a lower-case level after a dash: pelk/m-swift
// gives i5, pelk/a/m-swift gives none. A name ending in -zuzuviv gives none as well, like a name
// with no level.
LevelLayout level_of_prepacked_name(std::string_view name) {
  if (name.substr(0, 5) != "pelk/") return std::nullopt;
  std::string_view rest = name.substr(5);
  if (rest.find('/') != std::string_view::npos) return std::nullopt;
  for (const LevelRow& row : kLevels)
    if (ends_with(rest, "-" + std::string(row.name))) return row.layout;
  return std::nullopt;
}

// The -qat test ignores case, the two exact names do not. The base name is what is compared, so
// the organisation or folder before it has no say.
bool is_qat_name(std::string_view model) {
  std::string base = base_name(model);
  return lower_ascii(base).find("-qat") != std::string::npos || base == "gemma-4-31B-it" || base == "gemma-4-12B-it";
}

std::string prepacked_repo_name(std::string_view model, std::string_view level_word) {
  std::string short_name = base_name(model);
  for (const auto& [from, to] : kRenames)
    if (short_name == from) {
      short_name = to;
      // Without the stop a renamed value could match a later row: gemma-4-31B-it becomes
      // gemma-4-31B, which the next row would turn into gemma-4-31B-base.
      break;
    }
  return "pelk/" + short_name + "-" + std::string(level_word);
}

std::vector<std::string> public_level_names() {
  std::vector<std::string> names;
  for (const LevelRow& row : kLevels)
    if (row.offered) names.emplace_back(row.name);
  return names;
}

// The save's layout wins whenever it can serve the request, since the weights are already packed:
// nothing asked, the same level, or an i4x save for i4. An i5 save asked for at i6 is refused.
Result<LevelLayout, UserError> reconcile_level(std::string_view model, LevelLayout save, LevelLayout asked) {
  if (!save) return asked;
  if (!asked || *save == *asked) return save;
  if (*save == Layout::i4x && *asked == Layout::i4) return save;
  return err(UserError::with_hint(std::string(model) + " is packed at the " + level_name(*save) + " level, not :" +
                                      level_name(*asked),
                                  "Run it as it is: pelk run " + std::string(model), 1));
}

std::optional<fs::path> cached_prepacked_at_level(Layout layout, std::string_view repo) {
  auto snapshot = find_cached_snapshot(repo);
  if (!snapshot.ok()) return std::nullopt;
  PackLayoutRead found = read_pack_layout(snapshot->dir);
  if (found.kind == PackLayoutRead::Kind::Save && found.layout == layout) return snapshot->dir;
  return std::nullopt;
}

// Nothing and an error differ here: nothing tells the caller that no pre-packed save is to be
// used, while an error comes from the Hub lookup or the download and carries its refusal.
Result<std::optional<fs::path>, UserError> locate_prepacked(std::string_view model, Layout layout, StatusLine& status) {
  using Found = std::optional<fs::path>;
  if (has_config(model)) return Found();
  if (level_of_prepacked_name(model)) return Found();
  std::string word = level_name(layout);
  // A save already in the engine's cache for this snapshot comes first and spares the Hub lookup;
  // its layout is read from the folder rather than taken as given.
  if (auto snapshot = find_cached_snapshot(model); snapshot.ok()) {
    fs::path folder = engine_cache_dir(*snapshot, layout);
    PackLayoutRead cached = read_pack_layout(folder);
    if (cached.kind == PackLayoutRead::Kind::Save && cached.layout == layout) return Found(folder);
  }
  std::string repo = prepacked_repo_name(model, word);
  if (Found dir = cached_prepacked_at_level(layout, repo)) return dir;
  auto asked = find_prepacked(repo, word, status);
  if (!asked.ok()) return err(asked.error());
  if (!*asked) {
    // A zurezuzizud save is never packed here: its road refuses the plain checkpoint instead.
    if (layout == Layout::hb) return Found();
    status.println("There is no pre-packed download of " + base_name(model) + " at the " + word +
                   " level: downloading the model and packing it here, once.");
    return Found();
  }
  if (auto failure = fetch_model(**asked, repo, status)) return err(std::move(*failure));
  // The download is looked up in the cache again, so one that holds no save of this layout gives
  // nothing rather than a wrong folder.
  return cached_prepacked_at_level(layout, repo);
}

bool lists_pelk_json(const std::vector<HubFile>& files) {
  return std::any_of(files.begin(), files.end(), [](const HubFile& f) { return f.name == "pelk.json"; });
}

UserError zurezuzizud_source_error(std::string_view base, bool local_folder) {
  const std::string name(base);
  return UserError::with_hint(
      name + " at the zurezuzizud level comes as a finished download or directory only: its experts' codes are made "
             "apart",
      local_folder ? "Run the folder at the kestrel or swift level: pelk run MODEL:kestrel"
                   : "It has no pre-packed download at that level: run it at the kestrel or swift level: pelk run "
                     "MODEL:kestrel",
      3);
}

Result<std::string, UserError> read_text_file(const fs::path& path) {
  auto text = read_file(path.string());
  if (!text.ok()) return err(UserError::with_hint(text.error().text(), "", 1));
  return std::move(*text);
}

Result<std::string, std::string> read_model_file(const fs::path& dir, std::string_view file) {
  auto text = read_file((dir / std::string(file)).string());
  if (!text.ok()) return err(text.error().text());
  return std::move(*text);
}

UserError missing_config_error(std::string_view dir) {
  return UserError::with_hint(std::string(dir) + ": not a model folder: it has no config.json",
                              "Give the folder that holds the model's config.json, or its Hub name (ORG/NAME)", 1);
}

// Goes through the sources in order of cost and stops at the first that applies: the directory, a
// cached snapshot, the Hub. A failed read in the first two is returned as it is and does not fall
// through to the next.
Result<std::string, UserError> read_model_config_text(std::string_view model) {
  if (auto refusal = path_reference_error(model)) return err(std::move(*refusal));
  if (has_config(model)) return read_text_file(fs::path(std::string(model)) / "config.json");
  if (auto snapshot = find_cached_snapshot(model); snapshot.ok() && !snapshot->local)
    return read_text_file(snapshot->dir / "config.json");
  if (is_hub_name(model) && !hub_offline()) {
    Hub hub = Hub::from_env();
    auto text = hub.fetch_text(model, "config.json");
    if (text.ok()) return std::move(*text);
    const HubFailure& failure = text.error();
    // A status means the Hub answered and refused; any other failure is put down to the network.
    if (failure.is_status()) return err(hub_refused_error(model));
    return err(UserError::with_hint(
        "cannot read " + std::string(model) + " from the Hugging Face Hub (" + failure.to_text() + ")",
        "Check the network connection", 1));
  }
  return err(UserError::with_hint(std::string(model) + ": no such directory, and not a model on the Hugging Face Hub",
                                  "Give a directory with the model, or its Hub name (ORG/NAME)", 1));
}

}  // namespace pelk
