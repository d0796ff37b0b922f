/*
 * Takes a model name or folder to files on disk that the engine can use, in stages that each end
 * in a value or a UserError. A Hub name is resolved and screened by its file list and parameter
 * counts, then downloaded into the Hugging Face cache, where a later lookup finds it through
 * refs/main. A packer then turns the source into a folder of the engine's own cache, whose name
 * encodes source, revision and layout. Saves are checked in full once and remembered by
 * fingerprint, and KV tables are made once per span inside the save's folder. The long-running
 * makers look first, take a lock, look again, write under a temporary dot name and rename the
 * result into place, so the temporary must stay on the same file system as the final name.
 */
#include "hub/store.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <thread>

#include "base/env.h"
#include "base/fs.h"
#include "base/lock_file.h"
#include "base/sha256.h"
#include "base/text.h"
#include "base/utf8.h"
#include "packer/json.h"
#include "packer/safetensors.h"
#include "packer/save_dir.h"
#include "packer/save_verify.h"
#include "ui/format.h"
#include "ui/status_file.h"
#include "ui/status_line.h"
#include "weights/layout_plan.h"

namespace pelk {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

// Holds for exactly 40 lowercase hex digits. Upper case, a shortened hash or a branch name such as
// main is no commit here, and callers rely on this before they use the text as a folder name or a
// revision.
bool is_commit(std::string_view s) {
  return s.size() == 40 && std::all_of(s.begin(), s.end(), [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

// Keeps what follows the last slash: Qwen/Qwen3.5-9B gives Qwen3.5-9B. A name without a slash
// comes back whole, and one that ends in a slash gives an empty string.
std::string short_name(std::string_view name) {
  size_t slash = name.rfind('/');
  return std::string(slash == std::string_view::npos ? name : name.substr(slash + 1));
}

bool ends_with(std::string_view s, std::string_view suffix) {
  return s.size() >= suffix.size() && s.substr(s.size() - suffix.size()) == suffix;
}
// substr clamps the count to the length, so a text shorter than the prefix compares unequal
// instead of throwing.
bool starts_with(std::string_view s, std::string_view prefix) { return s.substr(0, prefix.size()) == prefix; }

// Replaces each {} in turn by the next argument. Inserted text is not scanned again, so a {}
// inside a model name stays as it is. When the arguments run out, further {} are copied literally,
// and surplus arguments are dropped, so a miscounted pattern shows in the message but does not
// fail.
std::string fill(std::string_view pattern, std::initializer_list<std::string_view> args) {
  std::string out;
  auto it = args.begin();
  for (size_t i = 0; i < pattern.size(); ++i) {
    if (pattern[i] == '{' && i + 1 < pattern.size() && pattern[i + 1] == '}' && it != args.end()) {
      out += *it++;
      ++i;
    } else {
      out += pattern[i];
    }
  }
  return out;
}

}  // namespace

// ---------------------------------------------------------------------------------------
// Model sources

bool is_hub_name(std::string_view text) {
  size_t slash = text.find('/');
  if (slash == std::string_view::npos) return false;
  // Splits at the first slash, so a second one would sit in the name part. That is refused below:
  // exactly one slash with text on both sides is accepted, which also rules out absolute paths, as
  // their first part is empty.
  std::string_view org = text.substr(0, slash), name = text.substr(slash + 1);
  if (org.empty() || name.empty() || name.find('/') != std::string_view::npos) return false;
  // ./x and ../x are paths, whatever their characters.
  if (org == "." || org == ".." || name == "." || name == "..") return false;
  auto ok = [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '.' || c == '_';
  };
  return std::all_of(org.begin(), org.end(), ok) && std::all_of(name.begin(), name.end(), ok);
}

// An existing directory wins over the cache, even when its text also reads as a Hub name.
// Otherwise the name is looked up offline: refs/main in the cached repository gives a commit, and
// the commit names the snapshot folder. Only the directory branch marks the source as local, which
// later adds the path hash to its cache name and ties its pack to the state of its files.
Result<ModelSource, std::string> find_cached_snapshot(std::string_view model) {
  std::error_code ec;
  if (fs::is_directory(fs::path(model), ec)) {
    ModelSource src{fs::path(model), std::string(model), std::nullopt, true};
    // A path that points into a Hub cache still yields its revision. Appending config.json
    // guarantees a slash after the last folder, so /c/snapshots/COMMIT becomes
    // /c/snapshots/COMMIT/config.json and the commit can be cut out up to that slash.
    std::string text = (fs::path(model) / "config.json").string();
    std::replace(text.begin(), text.end(), '\\', '/');
    size_t at = text.find("snapshots/");
    if (at != std::string::npos) {
      // The 10 is the length of "snapshots/". Only the component right after the first occurrence
      // is considered: text from a second occurrence on is cut off, so
      // /snapshots/x/snapshots/COMMIT examines x and sets no revision.
      std::string_view after = std::string_view(text).substr(at + 10);
      size_t next = after.find("snapshots/");
      if (next != std::string_view::npos) after = after.substr(0, next);
      std::string_view part = after.substr(0, after.find('/'));
      if (is_commit(part) && text.find("snapshots/" + std::string(part) + "/") != std::string::npos)
        src.revision = std::string(part);
    }
    return src;
  }
  fs::path cache = hub_cache_dir();
  fs::path folder = repo_dir(cache, model);
  auto ref = read_file((folder / "refs" / "main").string());
  if (!ref) {
    // What is no Hub name (ORG/NAME) is meant as the user's own folder: a download is no remedy for it.
    if (!is_hub_name(model) || model.starts_with("./") || model.starts_with("../"))
      return err(fill("{}: no such directory: check the path, or give a Hub name (ORG/NAME)", {model}));
    return err(fill("{}: no such directory, nor in the Hugging Face cache ({}): download it first (hf download {}), or give its directory",
                    {model, cache.string(), model}));
  }
  // The ref file may end in a newline, which would otherwise make the length 41 and fail the
  // commit test.
  std::string commit(trim_unicode_space(ref.value()));
  fs::path snap = folder / "snapshots" / commit;
  // The commit test comes before the directory test because an empty ref would make the path the
  // snapshots folder itself, which can exist.
  if (is_commit(commit) && fs::is_directory(snap, ec)) return ModelSource{snap, std::string(model), commit, false};
  return err(fill("{}: the cache's main revision {} has no snapshot there", {model, commit}));
}

// Picks by name and keeps the input order. A top-level weight file named consolidated* is taken
// only when no other top-level safetensors file exists: with model.safetensors and
// consolidated.safetensors the first alone is chosen, so the same weights are not fetched twice.
// Sizes summed over this result are what the disk check and the progress display count.
std::vector<HubFile> files_to_fetch(const std::vector<HubFile>& files) {
  bool all_consolidated = true;
  for (const HubFile& f : files)
    if (f.name.find('/') == std::string::npos && ends_with(f.name, ".safetensors") && !starts_with(f.name, "consolidated"))
      all_consolidated = false;
  std::vector<HubFile> out;
  for (const HubFile& f : files) {
    std::string_view n = f.name;
    bool top = n.find('/') == std::string_view::npos;
    bool chosen = false;
    // Files directly inside draft/ are taken whatever their extension. The 6 is the length of the
    // prefix, so draft/a.json passes, while draft/x/a.json and a bare draft/ do not.
    if (starts_with(n, "draft/") && n.substr(6).find('/') == std::string_view::npos && n.size() > 6) chosen = true;
    if (top && ends_with(n, ".safetensors") && (all_consolidated || !starts_with(n, "consolidated"))) chosen = true;
    if (top && (ends_with(n, ".json") || ends_with(n, ".txt") || ends_with(n, ".model") || ends_with(n, ".jinja")))
      chosen = true;
    // Catches tokenizer files whose extension the rule above does not list, such as tokenizer.bin.
    if (top && n.size() >= 9 && starts_with(n, "tokenizer")) chosen = true;
    if (chosen) out.push_back(f);
  }
  return out;
}

// The level is returned only for a JSON object whose format is exactly pelk-v7 and whose level is
// a string. Malformed text, another format or a missing key all give nothing, so callers treat
// such a repository as an ordinary one.
std::optional<std::string> prepacked_level(std::string_view pelk_json) {
  JsonParse p = parse_json(pelk_json);
  if (!p.ok() || !p.value.is_object()) return std::nullopt;
  const JsonValue* format = json_get(p.value, "format");
  const JsonValue* level = json_get(p.value, "level");
  if (!format || !format->is_string() || format->text != "pelk-v7" || !level || !level->is_string()) return std::nullopt;
  return level->text;
}

UserError user_error_from_hub(const HubFailure& failure) { return UserError::with_hint(failure.to_text(), "", 1); }
UserError user_error_from_str(std::string_view message) { return UserError::make(std::string(message)); }

// Used when the Hub answered with a status rather than when the connection failed. The answer
// alone does not tell a misspelt name from a gated model here, so the message offers both
// readings.
UserError hub_refused_error(std::string_view repo) {
  std::string site(kPublicHub);
  return UserError::with_hint(
      fill("the Hugging Face Hub would not show {}: the name is wrong, or it is a gated or private model", {repo}),
      fill("Check the name (ORG/NAME, as in Qwen/Qwen3.5-9B). For a gated model, accept its licence at {}/{}, then run: "
           "pelk login   (it takes a token from {}/settings/tokens)",
           {site, repo, site}),
      1);
}

UserError hub_unreadable_error(std::string_view repo, const HubFailure& failure) {
  return UserError::with_hint(fill("cannot read {} from the Hugging Face Hub ({})", {repo, failure.to_text()}),
                              "Check the network connection and run this again", 1);
}

// ---------------------------------------------------------------------------------------
// Hub models

namespace {

// A dtype that the repository does not list counts as zero, which lets the checks in resolve_model
// compare counts without testing for presence.
uint64_t count_of(const RepoInfo& repo, std::string_view dtype) {
  for (const auto& [name, n] : repo.parameters)
    if (name == dtype) return n;
  return 0;
}

}  // namespace

// Decides from metadata alone whether the model can be used, before any weights are transferred.
// The name and the offline setting are tested first because they need no network. The returned
// HubModel carries the connection settings, the repository details and the chosen files, which
// fetch_model takes as they are.
Result<HubModel, UserError> resolve_model(std::string_view repo, StatusLine& status) {
  if (!is_hub_name(repo))
    return err(UserError::with_hint(fill("{}: no such directory, and not a Hugging Face name", {repo}),
                                    "Give a directory with the model, or its Hub name (ORG/NAME, as in Qwen/Qwen3.5-9B)", 1));
  if (hub_offline())
    return err(UserError::with_hint(fill("{} is not downloaded, and HF_HUB_OFFLINE is set", {repo}),
                                    "Unset HF_HUB_OFFLINE to download it", 1));
  Hub hub = Hub::from_env();
  status.show("Reading the model's details...");
  auto info = hub.repo_info(repo);
  if (!info) {
    if (info.error().is_status()) return err(hub_refused_error(repo));
    return err(hub_unreadable_error(repo, info.error()));
  }
  std::vector<HubFile> files = files_to_fetch(info->files);
  // L is the byte total of the safetensors files that would be fetched, draft weights included.
  // Zero means there are none, or that their listed sizes are all zero, and the model is refused.
  uint64_t L = 0;
  for (const HubFile& f : files)
    if (ends_with(f.name, ".safetensors")) L += f.size;
  if (L == 0)
    return err(UserError::with_hint(fill("{} has no safetensors weights", {repo}),
                                    "Pelk reads .safetensors checkpoints, which most models on the Hub have", 3));
  bool prepacked = false;
  for (const HubFile& f : info->files)
    if (f.name == "pelk.json") {
      // A pre-packed repository skips the dtype checks below, since its tensors are not plain
      // bf16. If pelk.json cannot be fetched or is not accepted by prepacked_level, the repository
      // is judged like any other.
      auto text = hub.fetch_text(repo, "pelk.json");
      prepacked = text && prepacked_level(text.value()).has_value();
    }
  if (!prepacked && !info->parameters.empty()) {
    uint64_t B = count_of(*info, "BF16"), H = count_of(*info, "F16");
    // S is the size the 16-bit parameters account for, at two bytes each. The rest of L is headers
    // or other dtypes, and from 5% upwards it is taken as other dtypes. With 9 billion BF16
    // parameters S is 18 GB: files of 18.1 GB pass, files of 20 GB do not. Testing L > S first
    // keeps the unsigned subtraction from wrapping.
    uint64_t S = 2 * (B + H);
    if (L > S && static_cast<double>(L - S) >= 0.05 * static_cast<double>(L)) {
      // Four bytes per F32 parameter: the model counts as 32-bit when these fill more than half of
      // the files. With 9 billion F32 parameters and 36 GB of files, 36 is over 18, so this
      // message is given instead of the quantized one.
      if (4 * count_of(*info, "F32") > L / 2)
        return err(UserError::with_hint(fill("{} is stored in 32-bit floats, and Pelk packs bf16 weights", {repo}),
                                        "Run a bf16 version of the model if there is one (most models publish one)", 3));
      // Only the wording depends on this: FP8 when the F8_E4M3 count is above both the U8 and the
      // I8 count, otherwise 4-bit. A tie gives 4-bit.
      bool fp8 = count_of(*info, "F8_E4M3") > std::max(count_of(*info, "U8"), count_of(*info, "I8"));
      return err(UserError::with_hint(
          fill("{} is already quantized ({}), and Pelk packs bf16 weights", {repo, fp8 ? "FP8" : "4-bit"}),
          "Run the model's bf16 version: usually the same name without -FP8, -AWQ or -GPTQ", 3));
    }
    // Reached when the 16-bit dtypes explain nearly all the bytes. The majority decides, so a
    // model with a few F16 tensors among BF16 ones passes, and so does an equal split.
    if (H > B)
      return err(UserError::with_hint(fill("{} is stored in float16, and Pelk packs bfloat16 weights", {repo}),
                                      "Use the model's bf16 version if it has one", 3));
  }
  return HubModel{std::move(hub), std::move(info).value(), std::move(files)};
}

namespace {

// Climbs to the closest ancestor that exists, because a cache folder may not have been created yet
// while its disk and permissions must be known already. The root is its own parent, so comparing
// the two ends the loop there. A relative name without a parent comes back even when it does not
// exist.
fs::path nearest_folder(const fs::path& folder) {
  fs::path probe = folder;
  std::error_code ec;
  while (!fs::exists(probe, ec) && probe.has_parent_path() && probe.parent_path() != probe) probe = probe.parent_path();
  return probe;
}

}  // namespace

std::string head_room_words() { return " (and " + format_bytes(kDiskHeadRoom) + " kept free beside them)"; }

// Tests the nearest existing folder, as that is where the missing ones would be created. Only a
// read-only file system or a refused permission is reported. Any other failure of access gives
// nothing here and is left to the operation that follows.
std::optional<UserError> unwritable_folder_error(const fs::path& folder, std::string_view what,
                                                 std::string_view remedy) {
  const fs::path probe = nearest_folder(folder);
  if (::access(probe.c_str(), W_OK) == 0) return std::nullopt;
  // errno is copied at once, because the string and path work below may overwrite it.
  const int e = errno;
  if (e != EROFS && e != EACCES && e != EPERM) return std::nullopt;
  // When the folder itself does not exist yet, both paths are named: for /mnt/a/hub with only /mnt
  // present it reads "/mnt, where /mnt/a/hub goes,".
  const std::string where = probe == folder ? probe.string() : probe.string() + ", where " + folder.string() + " goes,";
  return UserError::with_hint(std::string(what) + " " + where +
                                  (e == EROFS ? " is on a read-only file system" : " cannot be written by this user"),
                              std::string(remedy), 1);
}

// Ends in a variable assignment on purpose: callers append " pelk run MODEL", which together makes
// a command line that can be pasted into a shell.
std::string models_elsewhere_words() {
  return "keep the models on another drive: " + std::string(hub_cache_variable()) + "=/path/on/that/drive";
}

namespace {

// A cache folder, or the nearest one above it that exists, that is a file: named with its path
// and the variable that chose it.
std::optional<UserError> cache_is_a_file(const fs::path& folder, std::string_view what, std::string_view variable) {
  const fs::path probe = nearest_folder(folder);
  std::error_code ec;
  // A path that does not exist at all is no file either, so it passes and is left to the later
  // checks.
  if (!fs::exists(probe, ec) || fs::is_directory(probe, ec)) return std::nullopt;
  const std::string where =
      probe == folder ? folder.string() + " is a file" : folder.string() + " is under " + probe.string() + ", a file";
  return UserError::with_hint(std::string(what) + " " + where + ", not a folder",
                              "Set " + std::string(variable) + " to a folder: " + std::string(variable) +
                                  "=/path/to/a/folder",
                              1);
}

// The variable that chose the engine's cache.
std::string_view engine_cache_variable() {
  // Must follow the order in engine_cache_root, or the advice would name a variable that has no
  // effect. With neither variable set it names PELK_CACHE, the one a user can set to move the
  // cache.
  return env_nonempty_value("PELK_CACHE") || !env_nonempty_value("XDG_CACHE_HOME") ? "PELK_CACHE" : "XDG_CACHE_HOME";
}

}  // namespace

std::optional<UserError> hub_cache_refusal(const fs::path& folder, std::string_view model) {
  // The file test comes first because a regular file the user may write passes the access test,
  // and the failure would then surface later as a less clear error.
  if (auto refusal = cache_is_a_file(folder, "the Hugging Face cache", hub_cache_variable())) return refusal;
  return unwritable_folder_error(folder, "the Hugging Face cache",
                                 "Make it writable, or " + models_elsewhere_words() + " pelk run " + std::string(model));
}

std::optional<UserError> engine_cache_refusal() {
  const fs::path root = engine_cache_root();
  if (auto refusal = cache_is_a_file(root, "the engine's cache", engine_cache_variable())) return refusal;
  return unwritable_folder_error(root, "the engine's cache",
                                 "Make it writable, or set PELK_CACHE to a folder this user can write");
}

// Checks the cache, downloads, writes the ref, then reports. The files must come from
// resolve_model or find_prepacked, which hold the selection. A return of nothing means the model
// is in the cache, whether or not bytes were transferred.
std::optional<UserError> fetch_model(const HubModel& model, std::string_view repo, StatusLine& status) {
  const Hub& hub = model.hub;
  if (auto refusal = cache_is_a_file(hub.cache_dir, "the Hugging Face cache", hub_cache_variable())) return refusal;
  uint64_t to_fetch = bytes_to_fetch(hub.cache_dir, model.repo, model.files);
  uint64_t total = 0;
  for (const HubFile& f : model.files) total += f.size;
  // Permission and room are tested only when something is missing, so a complete model is not
  // refused because its disk is nearly full.
  if (to_fetch > 0) {
    const std::string elsewhere = models_elsewhere_words() + " pelk run " + std::string(repo);
    if (auto refusal = hub_cache_refusal(hub.cache_dir, repo)) return refusal;
    // Free space is measured on the nearest existing folder. When it cannot be found out, the
    // download goes ahead. Only the missing bytes plus the head room count, so a resumed download
    // needs less room than a fresh one.
    if (auto free = free_disk_bytes(nearest_folder(hub.cache_dir).string()); free && *free < to_fetch + kDiskHeadRoom)
      return UserError::with_hint(
          fill("the disk holding {} has {} left, and {} are to be downloaded",
               {hub.cache_dir.string(), format_bytes(*free), format_bytes(to_fetch)}) + head_room_words(),
          "Free some space, or " + elsewhere, 1);
  }
  std::string name = short_name(repo);
  // The total is kept at 1 or more so that the progress display does not get a total of zero.
  Progress progress("Downloading " + name, std::max<uint64_t>(total, 1));
  bool downloaded = false;
  // With nothing to fetch, the callback's reports are ignored and the flag stays false, which
  // selects the "downloaded already" message at the end.
  auto result = hub.download(model.repo, model.files, [&](uint64_t done, uint64_t) {
    if (to_fetch == 0) return;
    downloaded = true;
    progress.update(status, done, true);
  });
  if (!result) {
    const HubFailure& f = result.error();
    if (f.is_status()) return hub_refused_error(repo);
    if (f.is_fatal()) return UserError::with_hint(f.text, "", 1);
    return UserError::with_hint(fill("the download of {} stopped ({})", {repo, f.text}),
                                "Check the network connection and run the same command again: it resumes where it stopped", 1);
  }
  // The ref is written after the download has succeeded, since find_cached_snapshot follows
  // refs/main: a failed download returns above and does not reach this step.
  if (auto ref = write_hub_ref(hub, model.repo); !ref) return user_error_from_hub(ref.error());
  if (downloaded) {
    progress.update(status, total, false);
    status.println(fill("Downloaded {} ({}).", {name, format_bytes(total)}));
  } else {
    status.println(name + " is downloaded already.");
  }
  return std::nullopt;
}

// An empty optional means "no such pack, use the ordinary model", and covers an offline setting, a
// status answer from the Hub, a missing pelk.json and another level. An error is returned only
// when the repository's details could not be read for a reason other than a status, because the
// absence of a pack is then not known.
Result<std::optional<HubModel>, UserError> find_prepacked(std::string_view repo, std::string_view level,
                                                          StatusLine& status) {
  if (!is_hub_name(repo) || hub_offline()) return std::optional<HubModel>();
  Hub hub = Hub::from_env();
  status.show("Looking for a pre-packed download...");
  auto info = hub.repo_info(repo);
  if (!info) {
    if (info.error().is_status()) return std::optional<HubModel>();
    return err(hub_unreadable_error(repo, info.error()));
  }
  auto text = hub.fetch_text(repo, "pelk.json");
  bool listed = std::any_of(info->files.begin(), info->files.end(), [](const HubFile& f) { return f.name == "pelk.json"; });
  if (!listed || !text) return std::optional<HubModel>();
  auto got = prepacked_level(text.value());
  // The level must match exactly: a pack at another level is passed over, not offered as a
  // substitute.
  if (!got || *got != level) return std::optional<HubModel>();
  std::vector<HubFile> files = files_to_fetch(info->files);
  return std::optional<HubModel>(HubModel{std::move(hub), std::move(info).value(), std::move(files)});
}

// The model is the second positional. Each step returns on its first failure through
// report_failure, whose result becomes this function's, and success is 0.
uint32_t run_fetch(const std::vector<std::string>& positionals, StatusLine& status, const FetchServices& services) {
  auto fail = [&](const UserError& e) { return report_failure(status, e); };
  if (positionals.size() < 2) return fail(UserError::with_hint("missing MODEL (pelk-engine --help)", "", 1));
  auto split = services.split_level(positionals[1]);
  if (!split) return fail(split.error());
  const auto& [model, level] = split.value();
  // With a level the whole run switches to the pre-packed repository's name, so later messages and
  // the download refer to that one, not to the name the user typed.
  std::string target = level ? services.prepacked_repo(model, *level) : model;
  auto resolved = resolve_model(target, status);
  if (!resolved) return fail(resolved.error());
  // The configuration is read before the weights, so an unsupported model is refused after one
  // small request instead of after a long download. A level, or an unset check_supported, skips
  // that refusal, but the configuration must still be readable.
  auto config = resolved->hub.fetch_text(target, "config.json");
  if (!config) {
    if (config.error().is_status()) return fail(hub_refused_error(target));
    return fail(hub_unreadable_error(target, config.error()));
  }
  if (!level && services.check_supported)
    if (auto refusal = services.check_supported(short_name(target), config.value())) return fail(*refusal);
  if (auto e = fetch_model(*resolved, target, status)) return fail(*e);
  return 0;
}

// ---------------------------------------------------------------------------------------
// The engine cache

fs::path engine_cache_root() {
  // An empty variable names no folder: it counts as unset.
  if (auto v = env_nonempty_value("PELK_CACHE")) return fs::path(*v);
  // The pelk folder is added below the shared cache folders but not below PELK_CACHE:
  // PELK_CACHE=/d gives /d, XDG_CACHE_HOME=/d gives /d/pelk. Without HOME the result is relative
  // to the working directory.
  if (auto v = env_nonempty_value("XDG_CACHE_HOME")) return fs::path(*v) / "pelk";
  auto home = env_nonempty_value("HOME");
  return (home ? fs::path(*home) / ".cache" : fs::path(".cache")) / "pelk";
}

namespace {

// Indexed by the numeric value of Layout, so the order must match the enumeration. The suffix is
// part of each pack's folder name: changing one makes existing packs of that layout unfindable,
// and two equal ones would let layouts share a folder.
constexpr std::string_view kSuffixes[] = {"mma", "mma12", "a", "i6", "i5", "i4", "i4x",
                                          "i3", "i6r", "i5r", "i4r", "c3r", "c2r", "hb"};

// Values beyond the table are clamped to its last index, 13, which keeps the lookup in range. A
// new layout therefore needs both a suffix and a higher limit here.
size_t layout_index(Layout layout) { return std::min<size_t>(static_cast<size_t>(layout), 13); }

// i6, i5, i4 and i3 are told apart by the manifest's layout, the others by the save's check.
const std::string kCacheHint = "Check that the folder can be written, or set PELK_CACHE to another";

// Adds up regular files directly in the folder, without subfolders or links. A folder that does
// not exist gives 0, which pack_into_cache relies on when it polls before the packer has created
// its output.
uint64_t folder_file_bytes(const fs::path& folder) {
  uint64_t n = 0;
  std::error_code ec;
  for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
    std::error_code e2;
    if (it->is_regular_file(e2) && !it->is_symlink(e2)) n += it->file_size(e2);
  }
  return n;
}

// Removes a file, a link or a folder with its contents. What is already gone counts as removed,
// so a removal cut short (by a kill) is finished by the next one.
std::error_code remove_tree(const fs::path& path) {
  std::error_code ec;
  // symlink_status does not follow links, so a link to a folder is treated as a link and removed
  // by itself, leaving its target alone.
  fs::file_status st = fs::symlink_status(path, ec);
  if (ec || !fs::exists(st)) return {};
  if (fs::is_directory(st))
    fs::remove_all(path, ec);
  else
    fs::remove(path, ec);
  // Something else may remove the path between the status call and the removal. The goal is
  // reached in that case, so the error is cleared.
  if (ec == std::errc::no_such_file_or_directory) ec.clear();
  return ec;
}

// Names are collected before anything is deleted, as it is unspecified whether a directory
// iterator sees changes made while it runs. Failures are ignored: what stays behind is tried again
// by the next clean-up.
void remove_prefixed(const fs::path& folder, std::string_view prefix) {
  std::error_code ec;
  std::vector<fs::path> doomed;
  for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec))
    if (starts_with(it->path().filename().string(), prefix)) doomed.push_back(it->path());
  for (const fs::path& p : doomed) (void)remove_tree(p);
}

}  // namespace

std::string_view layout_suffix(Layout layout) { return kSuffixes[layout_index(layout)]; }
std::string_view layout_display_name(Layout layout) { return layout_name(layout); }

// Builds the pack's folder name from readable parts: Qwen/Qwen3.5-9B at a revision starting
// 0123abcd, with suffix i6, gives engine/Qwen--Qwen3.5-9B-0123abcd-i6. Since packs are found by
// this name alone, any change to the scheme makes the existing ones be packed again.
fs::path engine_cache_dir(const ModelSource& source, Layout layout) {
  std::string name = source.name;
  while (!name.empty() && name.back() == '/') name.pop_back();
  std::vector<std::string> pieces;
  for (size_t start = 0;;) {
    size_t slash = name.find('/', start);
    pieces.push_back(name.substr(start, slash == std::string::npos ? std::string::npos : slash - start));
    if (slash == std::string::npos) break;
    start = slash + 1;
  }
  // Only the last two path components are used, so /data/models/foo gives models--foo. The split
  // yields at least one piece even for an empty name, so back() is valid.
  std::string key = pieces.size() >= 2 ? pieces[pieces.size() - 2] + "--" + pieces.back() : pieces.back();
  if (source.local) {
    std::error_code ec;
    // Two local folders can share their last two components. Eight hex digits of the hash of the
    // canonical path keep them apart, and a link to a folder hashes like the folder itself.
    fs::path canon = fs::weakly_canonical(fs::absolute(source.dir, ec), ec);
    key += "-" + sha256_hex(canon.string()).substr(0, 8);
  }
  std::string rev = source.revision ? "-" + source.revision->substr(0, 8) : "";
  return engine_cache_root() / "engine" / (key + rev + "-" + std::string(layout_suffix(layout)));
}

namespace {

// Beside a pack of a local folder: the state of the folder's files it was packed from.
constexpr const char* kSourceRecord = ".source-files";

// The files a packing reads of a model folder (its weights, their index and the companion files),
// one line each: name, size and modification time, sorted by name. Two states differ when one of
// those files was written, added or removed since, as build tools judge a source's change.
std::string source_state(const fs::path& dir) {
  std::vector<std::string> paths = companion_files(dir.string());
  for (auto& p : list_matching(dir.string(), [](std::string_view name) {
         return !starts_with(name, ".") && (ends_with(name, ".safetensors") || ends_with(name, ".safetensors.index.json"));
       }))
    paths.push_back(std::move(p));
  std::vector<std::string> lines;
  for (const auto& path : paths) {
    struct stat st {};
    // stat follows links, so a linked weight file is recorded with the size and time of its
    // target. Files that vanished or are not regular are left out, which source_change then
    // reports as gone.
    if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
    // A line looks like config.json, tab, 812, tab, 1700000000.5. The nanoseconds are not padded,
    // so that .5 means 5 ns: the text serves to test equality, not to be read as a decimal number.
    lines.push_back(fs::path(path).filename().string() + "\t" + std::to_string(st.st_size) + "\t" +
                    std::to_string(st.st_mtim.tv_sec) + "." + std::to_string(st.st_mtim.tv_nsec) + "\n");
  }
  // Directory order is arbitrary, so sorting makes equal states give equal text. It also puts
  // together the identical lines of a file that both lists contain, which unique then reduces to
  // one.
  std::sort(lines.begin(), lines.end());
  lines.erase(std::unique(lines.begin(), lines.end()), lines.end());
  std::string all;
  for (const auto& l : lines) all += l;
  return all;
}

// name -> the rest of its line, of a state's text.
std::vector<std::pair<std::string, std::string>> state_entries(std::string_view text) {
  // Splits each line at its first tab, so size and time stay together as one value. Lines without
  // a tab are skipped, and a last line without a newline is still read. Order is kept, which the
  // merge in source_change depends on.
  std::vector<std::pair<std::string, std::string>> out;
  for (size_t at = 0; at < text.size();) {
    size_t nl = text.find('\n', at);
    if (nl == std::string_view::npos) nl = text.size();
    std::string_view line = text.substr(at, nl - at);
    size_t tab = line.find('\t');
    if (tab != std::string_view::npos) out.emplace_back(std::string(line.substr(0, tab)), std::string(line.substr(tab + 1)));
    at = nl + 1;
  }
  return out;
}

// Why the folder's files are not those the pack in `folder` was made from (the first file that
// differs, by name), or nothing when they are.
std::optional<std::string> source_change(const fs::path& folder, const std::string& state) {
  auto recorded = read_file((folder / kSourceRecord).string());
  // Without a record nothing can be said about the files, so this counts as a change and leads to
  // a new packing.
  if (!recorded) return std::string("no record of its files");
  if (*recorded == state) return std::nullopt;
  auto was = state_entries(*recorded), now = state_entries(state);
  // Walks both name-sorted lists in step, advancing both on equal entries. With a and c recorded
  // and a, b and c present, the second step finds b below c and answers "b is new". The smaller
  // name is the one missing from the other list, which holds only while both lists are sorted.
  size_t i = 0, j = 0;
  while (i < was.size() || j < now.size()) {
    if (j == now.size() || (i < was.size() && was[i].first < now[j].first)) return was[i].first + " is gone";
    if (i == was.size() || now[j].first < was[i].first) return now[j].first + " is new";
    if (was[i].second != now[j].second) return now[j].first + " was written again";
    ++i, ++j;
  }
  // Reached when the entries agree although the texts differ, for example through a line without a
  // tab that state_entries skipped.
  return std::string("its files changed");
}

// A write into the engine's cache that a full disk stopped: the folder being written, what is
// left there, and what frees it. Nothing for a failure of another kind.
std::optional<UserError> full_cache_disk_error(std::string_view model, const fs::path& engine,
                                               const std::string& failure) {
  // The packer reports failures as text, so a full disk is recognised by the system's wording for
  // ENOSPC inside it. A packer that replaced that wording would get the general message instead.
  if (failure.find(os_error_text(ENOSPC)) == std::string::npos) return std::nullopt;
  std::string free_text;
  if (auto free = free_disk_bytes(engine.string())) free_text = ", " + format_bytes(*free) + " left";
  return UserError::with_hint(fill("packing {} stopped: the disk holding {} is full{} ({})",
                                   {model, engine.string(), free_text, failure}),
                              std::string(kEngineCacheRoomHint), 3);
}

UserError packing_stopped_error(std::string_view model, const fs::path& engine, const std::string& failure) {
  if (auto full = full_cache_disk_error(model, engine, failure)) return std::move(*full);
  return user_error_from_str(fill("packing {} stopped: {}", {model, failure}));
}

}  // namespace

// Returns the folder of a usable pack, making it if needed. The packer writes into a temporary
// folder on a worker thread while this one draws progress. Only a finished pack is renamed to its
// final name, so a failed packing leaves the earlier folder in place.
Result<fs::path, UserError> pack_into_cache(const ModelSource& source, std::string_view model, Layout layout,
                                            uint64_t expected_bytes, StatusLine& status, const CachePacker& packer) {
  fs::path engine = engine_cache_root() / "engine";
  fs::path folder = engine_cache_dir(source, layout);
  // A folder's pack follows the folder: its files as they are now are held to those it was packed
  // from (a Hub snapshot is held by its revision, in the cache folder's name).
  const std::optional<std::string> state = source.local ? std::optional(source_state(source.dir)) : std::nullopt;
  // Used before and after taking the lock. For a local folder a readable pack is not enough: its
  // recorded file state must also equal the state taken above.
  auto current = [&] { return packer.ready(folder, layout) && (!state || !source_change(folder, *state)); };
  // A pack that is already current returns before the checks on permission, room and lock, so it
  // can be used from a cache that is full or read-only.
  if (current()) return folder;
  if (auto refusal = engine_cache_refusal()) return err(std::move(*refusal));
  std::error_code ec;
  fs::create_directories(engine, ec);
  if (ec) return err(UserError::with_hint(engine.string() + ": " + os_error_text(ec.value()), kCacheHint, 3));
  // The whole expected size is required, because an old copy is deleted only after the new one
  // stands: for a while both are on the disk.
  if (auto free = free_disk_bytes(engine.string()); free && *free < expected_bytes + kDiskHeadRoom)
    return err(UserError::with_hint(fill("the disk holding {} has {} left, and the packed model takes {}",
                                         {engine.string(), format_bytes(*free), format_bytes(expected_bytes)}) +
                                        head_room_words(),
                                    std::string(kEngineCacheRoomHint), 3));
  auto lock = LockFile::acquire((engine / ".lock").string());
  if (!lock) return err(UserError::from_io(lock.error().err));
  // Another process may have made the same pack while this one waited for the lock. Without this
  // second look it would be made twice.
  if (current()) return folder;
  std::optional<std::string> changed;
  // Set only when a usable pack exists whose source differs. It picks the message below and has no
  // part in the decision to pack, which is already made here.
  if (state && packer.ready(folder, layout)) changed = source_change(folder, *state);
  bool by_manifest = layout == Layout::i6 || layout == Layout::i5 || layout == Layout::i4 || layout == Layout::i3;
  // An engine.safetensors in the folder of a layout outside those four marks a copy in the old
  // form. Besides the message, this decides that its KV tables are carried over below.
  bool old_copy = !by_manifest && fs::exists(folder / "engine.safetensors", ec);
  std::string name = short_name(model);
  std::string shown(layout_display_name(layout));
  std::error_code gone;
  if (changed && !fs::exists(folder / kSourceRecord, gone))
    status.println(fill("The packed copy of {} records none of its folder's files (an earlier pelk made it): "
                        "packing it again for this GPU ({}), once: {}",
                        {name, shown, folder.string()}));
  else if (changed)
    status.println(fill("{} changed since it was packed ({}): packing it again for this GPU ({}), once: {}",
                        {model, *changed, shown, folder.string()}));
  else if (old_copy)
    status.println(fill("The packed copy of {} is of the layout of pelk 0.27 and before, which this pelk does not read: "
                        "packing it again for this GPU ({}), once: {}",
                        {name, shown, folder.string()}));
  else
    status.println(fill("Packing {} for this GPU ({}), once: {}", {name, shown, folder.string()}));
  // Clears what killed runs left behind. This must stay under the lock, since it would also delete
  // the folder another process is packing into.
  remove_prefixed(engine, ".packing-");
  // The temporary folder sits beside the final one, so both are on the same file system and a
  // plain rename can move it.
  fs::path temp = engine / (".packing-" + std::to_string(::getpid()));
  auto start = Clock::now();
  Progress progress("Packing " + name, std::max<uint64_t>(expected_bytes, 1));

  std::optional<std::string> failure;
  // The worker shares three things with this thread: two atomics that are read while it runs, and
  // failure, which is not atomic and may be read only after the join.
  std::atomic<bool> finished{false};
  std::atomic<uint64_t> packed{0};
  std::string model_text(model);
  std::thread worker([&] {
    try {
      failure = packer.pack(model_text, temp, layout, [&](uint64_t bytes) { packed.fetch_add(bytes); });
    } catch (...) {
      // An exception that left the thread's function would end the whole program, so it is turned
      // into an ordinary failure text. finished is set after the try block and thus on both paths,
      // otherwise the loop below would not end.
      failure = std::string(kThePackingThreadPanicked);
    }
    finished.store(true);
  });
  while (!finished.load()) {
    // Shows the larger of the bytes on disk and the bytes the packer reported, as either can lag
    // behind the other.
    progress.update(status, std::max(folder_file_bytes(temp), packed.load()), true);
    // Redraws about every 250 ms (25 waits of 10 ms) but looks at finished before each wait, so
    // the end is noticed within about 10 ms.
    for (int i = 0; i < 25 && !finished.load(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  // Joining also makes the worker's write to failure visible to this thread.
  worker.join();
  if (failure) {
    (void)remove_tree(temp);
    return err(packing_stopped_error(model, engine, *failure));
  }
  progress.update(status, expected_bytes, false);
  // The state the folder was in when the packing began: a change while it ran packs again next time.
  if (state)
    if (auto e = write_file_atomic((temp / kSourceRecord).string(), *state)) {
      (void)remove_tree(temp);
      if (auto full = full_cache_disk_error(model, engine, e->text())) return err(std::move(*full));
      return err(UserError::with_hint(e->text(), kCacheHint, 3));
    }
  // KV tables take minutes to make, so those of the old copy are moved into the new pack, and
  // find_kv_tables judges later whether they are usable. An error here returns with the temporary
  // folder still in place, and the next packing's clean-up removes it.
  if (old_copy) {
    for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
      std::string fname = it->path().filename().string();
      if (starts_with(fname, "kv-tables-") && ends_with(fname, ".safetensors")) {
        std::error_code e2;
        fs::rename(it->path(), temp / fname, e2);
        if (e2) return err(UserError::make(path_error_text(it->path().string(), e2.value())));
      }
    }
    if (ec) return err(UserError::make(path_error_text(folder.string(), ec.value())));
  }
  // Whatever stands under the folder's name (an old copy, or a folder that is not a usable
  // save) is first moved aside in one rename, under a name the next run's clean-up removes:
  // a kill then leaves either the old folder whole or the new one, never a half-removed one.
  fs::path aside = engine / (".packing-" + std::to_string(::getpid()) + "-old");
  // The earlier clean-up ignored its errors. Here one matters, because a leftover non-empty folder
  // under this name would make the rename below fail.
  if (auto e = remove_tree(aside)) return err(UserError::make(path_error_text(aside.string(), e.value())));
  // symlink_status also finds a link whose target is gone, which would otherwise be missed and
  // still occupy the name.
  if (fs::exists(fs::symlink_status(folder, ec))) {
    fs::rename(folder, aside, ec);
    if (ec && old_copy) return err(UserError::make(path_error_text(folder.string(), ec.value())));
    if (ec) return err(UserError::with_hint(engine.string() + ": " + os_error_text(ec.value()), kCacheHint, 3));
  }
  // From this rename on the pack is visible to other processes, complete with its source record,
  // as that was written into the temporary folder beforehand.
  fs::rename(temp, folder, ec);
  if (ec && old_copy) return err(UserError::make(path_error_text(folder.string(), ec.value())));
  if (ec) return err(UserError::with_hint(engine.string() + ": " + os_error_text(ec.value()), kCacheHint, 3));
  (void)remove_tree(aside);
  double secs = std::chrono::duration<double>(Clock::now() - start).count();
  status.println(fill("Packed in {} ({}).", {format_duration(secs), format_bytes(folder_file_bytes(folder))}));
  return folder;
}

// ---------------------------------------------------------------------------------------
// Saves checked on first use

namespace {

// What a save's check depends on: the name, size and modification time of each of its files.
// Files made beside a save after its packing (the KV tables, their refusals, temporaries and
// locks) are left out.
std::string save_fingerprint(const fs::path& dir) {
  // Gives the same hash for the same set of files whatever order the directory lists them in,
  // because the lines are sorted first. The contents are not read, so this is cheap enough for
  // each start.
  std::vector<std::string> lines;
  std::error_code ec;
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    std::string name = it->path().filename().string();
    if (starts_with(name, "kv-") || starts_with(name, ".")) continue;
    struct stat st {};
    if (::stat(it->path().c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
    lines.push_back(name + "\t" + std::to_string(st.st_size) + "\t" + std::to_string(st.st_mtim.tv_sec) + "." +
                    std::to_string(st.st_mtim.tv_nsec) + "\n");
  }
  std::sort(lines.begin(), lines.end());
  std::string all;
  for (const auto& l : lines) all += l;
  return sha256_hex(all);
}

fs::path verified_record() { return engine_cache_root() / "verified"; }

}  // namespace

// Runs the full check only when this save, in this state, is not yet listed in the record. The
// record is a text file with one line per save, fingerprint, tab and path. A damaged save is not
// recorded, so it is checked again on each start until it is replaced.
std::optional<UserError> check_save_once(const fs::path& dir) {
  std::error_code ec;
  // The canonical path is the key, so a save reached through a link or a relative path shares one
  // line with its real path. If it cannot be worked out, the path is used as given.
  fs::path canon = fs::weakly_canonical(fs::absolute(dir, ec), ec);
  if (ec) canon = dir;
  const std::string key = canon.string();
  const std::string entry = save_fingerprint(canon) + "\t" + key;
  std::string record;
  if (auto text = read_file(verified_record().string())) record = std::move(*text);
  for (size_t at = 0; at < record.size();) {
    size_t nl = record.find('\n', at);
    if (nl == std::string::npos) nl = record.size();
    // The whole line must match, fingerprint and path, so a rewritten file or a moved save leads
    // to a new check.
    if (std::string_view(record).substr(at, nl - at) == entry) return std::nullopt;
    at = nl + 1;
  }
  if (auto fault = check_save_dir(key, verify_threads())) {
    // The message should name the file at fault once. For a save /s and the text "/s/a.bin: bad
    // header", where becomes /s/a.bin, the repeated start is cut off, and the result reads
    // "/s/a.bin is damaged: bad header".
    std::string where = fault->file.empty() ? key : fault->file;
    std::string what = fault->message;
    // A failure to read one of the save's files begins with that file's path.
    if (fault->file.empty() && starts_with(what, key + "/") && what.find(": ") != std::string::npos)
      where = what.substr(0, what.find(": "));
    if (starts_with(what, where + ": ")) what = what.substr(where.size() + 2);
    fs::path cache = engine_cache_root() / "engine";
    std::string cache_dir = fs::weakly_canonical(fs::absolute(cache, ec), ec).string();
    // A save inside the engine's cache can simply be removed, as the next run packs it again,
    // while one elsewhere belongs to the user and needs the pack command. The slash at the end
    // keeps a neighbour such as engine2 from matching engine.
    bool cached = !cache_dir.empty() && starts_with(key, cache_dir + "/");
    std::string hint = cached ? "Pack it again: remove " + key + " and run the command again"
                              : "Pack it again (pelk pack MODEL " + key + "), or download it again if it was downloaded";
    return UserError::with_hint(where + " is damaged: " + what, hint, 3);
  }
  // Remembered for the next start; the lines of this save's earlier states go.
  std::string kept;
  for (size_t at = 0; at < record.size();) {
    size_t nl = record.find('\n', at);
    if (nl == std::string::npos) nl = record.size();
    std::string_view line = std::string_view(record).substr(at, nl - at);
    size_t tab = line.find('\t');
    // Drops the lines whose path is this save's, so the record holds one line per save instead of
    // growing with each change. Lines of other saves are copied unchanged, and so are lines
    // without a tab.
    if (!line.empty() && (tab == std::string_view::npos || line.substr(tab + 1) != key)) kept += std::string(line) + "\n";
    at = nl + 1;
  }
  // Errors in creating the folder or writing the record are ignored: the save has passed its
  // check, and the only cost is that the next start checks it again.
  fs::create_directories(engine_cache_root(), ec);
  (void)write_file_atomic(verified_record().string(), kept + entry + "\n");
  return std::nullopt;
}

// ---------------------------------------------------------------------------------------
// KV tables: files

namespace {

fs::path tables_path(const fs::path& folder, uint64_t span) {
  return folder / ("kv-tables-" + std::to_string(span) + ".safetensors");
}

// Reads the header alone and accepts the file when its first meta entry is a JSON object with
// version 8. The tensors are not looked at. Raising the version makes find_kv_tables delete older
// files, so the one in the written report and in the refusal files must change with it.
bool tables_usable(const fs::path& path) {
  auto header = read_safetensors_header(path.string());
  if (!header) return false;
  for (const auto& [key, text] : header->metadata) {
    if (key != "meta") continue;
    JsonParse p = parse_json(text);
    if (!p.ok() || !p.value.is_object()) return false;
    const JsonValue* version = json_get(p.value, "version");
    auto n = version ? json_as_u64(*version) : std::nullopt;
    return n && *n == 8;
  }
  return false;
}

}  // namespace

// Looks for tables that cover the positions, a larger span serving as well as the exact one. A
// usable file is returned with its own span. Otherwise the result carries the span to make, which
// make_kv_tables uses for the file's name.
Result<KvTablesFound, std::string> find_kv_tables(const fs::path& folder, uint64_t positions) {
  for (;;) {
    auto span = kv_table_span(positions);
    if (!span) return err(span.error());
    bool removed = false;
    for (uint64_t s : kKvSpans) {
      if (s < *span) continue;
      fs::path p = tables_path(folder, s);
      std::error_code ec;
      if (!fs::exists(p, ec)) continue;
      if (tables_usable(p)) return KvTablesFound{true, p, s};
      // An unusable file goes; one that cannot go would be met again and again.
      if (!fs::remove(p, ec) || ec) return err(path_error_text(p.string(), ec ? ec.value() : ENOENT));
      // The search starts over after a removal. Each round either returns or has deleted a file,
      // so the loop ends unless such files keep being created.
      removed = true;
      break;
    }
    if (!removed) return KvTablesFound{false, {}, *span};
  }
}

// A refusal file holds the version on its first line and the message after it. Another version
// gives nothing, so tables refused by an earlier version are tried again. An empty message still
// counts as a refusal, since the optional is set.
std::optional<std::string> read_kv_refusal(const fs::path& folder, uint64_t span) {
  auto text = read_file((folder / ("kv-refused-" + std::to_string(span))).string());
  if (!text) return std::nullopt;
  std::string_view t = text.value();
  size_t nl = t.find('\n');
  std::string_view first = t.substr(0, nl);
  if (trim_unicode_space(first) != "8") return std::nullopt;
  std::string_view rest = nl == std::string_view::npos ? std::string_view() : t.substr(nl + 1);
  return std::string(trim_unicode_space(rest));
}

// A failed write is ignored: the caller reports the refusal anyway, and the next run merely
// repeats the calibration. The 8 must equal the one read_kv_refusal expects.
void write_kv_refusal(const fs::path& folder, uint64_t span, std::string_view message) {
  (void)write_file_atomic((folder / ("kv-refused-" + std::to_string(span))).string(),
                          "8\n" + std::string(message) + "\n");
}

std::optional<std::string> write_kv_tables(const fs::path& path, const KvTables& t) {
  // k and v hold one byte per layer, head and channel, exc one 16-bit value per row and layer.
  // Sizes are checked before anything is written, because the shapes in the header come from the
  // counts and the data from the vectors.
  uint64_t cells = t.layers * t.heads * t.channels;
  if (t.k.size() != cells || t.v.size() != cells || t.exc.size() != t.rows * t.layers)
    return std::string("the KV tables do not match their counts (") + std::to_string(t.layers) + " layers, " +
           std::to_string(t.heads) + " heads, " + std::to_string(t.rows) + " rows)";
  std::vector<KvReport> names;
  for (uint64_t i = 0; i < t.layers; ++i) names.push_back(KvReport::str("model.layers." + std::to_string(i) + ".self_attn.attn"));
  // Safetensors data is little-endian, so each value is split by hand and the file does not depend
  // on the machine's byte order. For example -2 is 0xFFFE and is stored as FE, then FF.
  std::vector<uint8_t> exc(t.exc.size() * 2);
  for (size_t i = 0; i < t.exc.size(); ++i) {
    uint16_t u = static_cast<uint16_t>(t.exc[i]);
    exc[2 * i] = static_cast<uint8_t>(u);
    exc[2 * i + 1] = static_cast<uint8_t>(u >> 8);
  }
  std::vector<std::pair<std::string, std::string>> metadata = {
      {"format", std::string(kKvTablesFormat)},
      {"meta", report_json_text(t.report)},
      {"layers", report_json_text(KvReport::array(std::move(names)))},
  };
  // The entries are views into t and the local byte vector, so both must stay alive and unchanged
  // until write_safetensors returns.
  std::vector<TensorRef> tensors = {
      {{t.layers, t.heads, t.channels}, "k", "U8", std::span<const uint8_t>(t.k)},
      {{t.layers, t.heads, t.channels}, "v", "U8", std::span<const uint8_t>(t.v)},
      {{t.rows, t.layers}, "exc", "I16", std::span<const uint8_t>(exc)},
  };
  return write_safetensors(path.string(), metadata, tensors);
}

namespace {

std::string shape_text(const std::vector<uint64_t>& shape) {
  std::string s = "[";
  for (size_t i = 0; i < shape.size(); ++i) s += (i ? ", " : "") + std::to_string(shape[i]);
  return s + "]";
}

}  // namespace

// Reads the description of the tables from the header, without their data. The meta entry and the
// tensors k and v are required, and each error starts with the path or the header's own error
// text. The other values are optional: what the report lacks keeps the default of KvTablesInfo.
Result<KvTablesInfo, std::string> read_kv_tables_file(const std::string& path) {
  auto header = read_safetensors_header(path);
  if (!header) return err(header.error().text() + " (this model's setup file: the first run makes it)");
  const std::string* meta = nullptr;
  for (const auto& [key, text] : header->metadata)
    if (key == "meta") {
      meta = &text;
      break;
    }
  if (!meta) return err(path + ": no meta");
  JsonParse p = parse_json(*meta);
  if (!p.ok()) return err(path + ": meta: " + p.error);
  const SafetensorsTensor *k = nullptr, *v = nullptr;
  for (const auto& t : header->tensors) {
    if (t.name == "k" && !k) k = &t;
    if (t.name == "v" && !v) v = &t;
  }
  if (!k) return err(path + ": no k");
  if (!v) return err(path + ": no v");
  // k and v are indexed alike by layer, head and channel, so three equal dimensions are demanded
  // before the shape is handed on.
  if (k->shape.size() != 3 || k->shape != v->shape)
    return err(path + ": k " + shape_text(k->shape) + " and v " + shape_text(v->shape) + ": not [layers, heads, channels]");
  KvTablesInfo info;
  info.shape = k->shape;
  const JsonValue& m = p.value;
  if (const JsonValue* pos = json_get(m, "positions")) info.positions = json_as_u64(*pos).value_or(0);
  if (const JsonValue* store = json_get(m, "store")) {
    // A missing or non-numeric bay leaves the struct's default. The 15 applies only if a number is
    // present but cannot be converted.
    if (const JsonValue* bay = json_get(*store, "bay"); bay && bay->is_number()) info.bay = json_as_f64(*bay).value_or(15);
    if (const JsonValue* w = json_get(*store, "worst_chunks_per_layer_leaf"); w && w->is_number())
      info.worst_chunks_per_layer_leaf = json_as_f64(*w);
    // A count, but the calibration's report writes its numbers as floats (3.0): truncated.
    if (const JsonValue* h = json_get(*store, "hard"); h && h->is_number())
      info.hard = saturating_count(json_as_f64(*h).value_or(0));
  }
  if (const JsonValue* model = json_get(m, "model"); model && model->is_string()) info.model = model->text;
  return info;
}

void show_status_shared(StatusLine& status, std::string_view text) { status.show(text); }

// Finds or makes the tables for a span and returns their path. As with packing, a file under the
// final name is complete, because it is written under another name and then renamed. A kill during
// calibration therefore leaves at most a .tables- file for the next run to remove.
Result<fs::path, UserError> make_kv_tables(const fs::path& folder, std::string_view model, uint64_t positions,
                                           StatusLine& status, const KvCalibrator& calibrate) {
  auto found = find_kv_tables(folder, positions);
  if (!found) return err(UserError::make(found.error()));
  if (found->found) return found->path;
  uint64_t span = found->span;
  // An earlier refusal for this span is given again at once, which saves minutes of calibration
  // that ended in a refusal before. Tables already found take precedence over it.
  if (auto refusal = read_kv_refusal(folder, span)) return err(UserError::make(*refusal));
  auto lock = LockFile::acquire((folder / ".lock").string());
  if (!lock) return err(UserError::from_io(lock.error().err));
  // While this process waited for the lock, another may have finished the same tables. The span
  // needs no update, as it follows from positions alone.
  found = find_kv_tables(folder, positions);
  if (!found) return err(UserError::make(found.error()));
  if (found->found) return found->path;
  // Allowed only under the lock, as another process's unfinished file carries the same prefix.
  remove_prefixed(folder, ".tables-");
  status.println(fill("Making the lossless KV cache's tables for {} ({} positions), once: a few minutes at most.",
                      {short_name(model), std::to_string(span)}));
  auto start = Clock::now();
  auto tables = calibrate(folder, model, span, [&](std::string_view text) { show_status_shared(status, text); });
  if (!tables) return err(UserError::make(tables.error()));
  // The leading dot matters beyond the clean-up: save_fingerprint skips such names, so a leftover
  // does not make the save look changed. The final kv- name is skipped for the same reason.
  fs::path temp = folder / (".tables-" + std::to_string(::getpid()));
  if (auto e = write_kv_tables(temp, *tables)) return err(UserError::make(*e));
  std::error_code ec;
  // Calibration can return tables together with a reason not to use them. The file is then dropped
  // and the reason stored for this span, so later calls stop at read_kv_refusal.
  if (tables->refusal) {
    fs::remove(temp, ec);
    write_kv_refusal(folder, span, *tables->refusal);
    return err(user_error_from_str(*tables->refusal));
  }
  fs::path final_path = tables_path(folder, span);
  fs::rename(temp, final_path, ec);
  if (ec) return err(UserError::from_io(ec.value()));
  double secs = std::chrono::duration<double>(Clock::now() - start).count();
  status.println("Tables made in " + format_duration(secs) + ".");
  return final_path;
}

}  // namespace pelk
