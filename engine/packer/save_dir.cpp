/*
 * Packs a model folder into a target folder and commits the result by writing pelk.json near the
 * very end. save_packed drives the work: it reads the config, opens the checkpoint, settles the
 * plan and refuses unsuitable requests before it changes the target. After that the state is kept
 * on disk: a marker file stands from before the packing until the manifest is in place, so the
 * next run can recognise an interrupted one. The other functions list, match and compare names for
 * it, and failures come back as LibError values.
 */
#include "packer/save_dir.h"

#include <dirent.h>
#include <fcntl.h>
#include <limits.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <filesystem>

#include "base/fs.h"
#include "base/utf8.h"
#include "packer/checkpoint.h"
#include "packer/safetensors.h"
#include "packer/save_plan.h"

namespace pelk {

namespace {

// Adds a slash where one is missing: "out" and "out/" both give "out/pelk.json". An empty dir
// gives the bare name, relative to the working folder.
std::string join_dir(const std::string& dir, std::string_view name) {
  if (dir.empty() || dir.back() == '/') return dir + std::string(name);
  return dir + "/" + std::string(name);
}

bool starts_with(std::string_view s, std::string_view p) { return s.substr(0, p.size()) == p; }
bool ends_with(std::string_view s, std::string_view p) {
  return s.size() >= p.size() && s.substr(s.size() - p.size()) == p;
}

bool is_old_weight_file(std::string_view name) {
  return (name.size() >= 12 && starts_with(name, "model") && ends_with(name, ".safetensors")) ||
         name == "model.safetensors.index.json";
}

// lstat does not follow links, so a dangling symlink counts as present. Any lstat failure reads as
// absent.
bool exists(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0;
}

std::optional<LibError> remove_file(const std::string& path) {
  if (::unlink(path.c_str()) != 0) return path_error(path, os_error(errno));
  return std::nullopt;
}

LibError file_error(const FileError& e, const std::string& path) { return path_error(path, os_error(e.err)); }

Result<std::string, LibError> canonical(const std::string& path) {
  char buf[PATH_MAX];
  if (!::realpath(path.c_str(), buf)) return err(os_error(errno));
  return std::string(buf);
}

std::string extension_of(std::string_view name) {
  size_t dot = name.rfind('.');
  if (dot == std::string_view::npos || dot == 0) return {};
  return std::string(name.substr(dot + 1));
}

std::string file_name_of(std::string_view path) {
  size_t slash = path.rfind('/');
  return std::string(slash == std::string_view::npos ? path : path.substr(slash + 1));
}

bool is_block_layout(Layout l) {
  return l == Layout::i6 || l == Layout::i5 || l == Layout::i4 || l == Layout::i4x || l == Layout::i3;
}

// Tests the enum's numeric value, so renumbering Layout or inserting entries changes which layouts
// save_packed turns away.
bool is_row_save_layout(Layout l) { return uint8_t(l) >= 8 && uint8_t(l) <= 12; }

// What "source" records as the repository: a folder packed from as the absolute path it was packed
// from (a relative one names another folder once the working folder changes), a Hub name as it is.
std::string recorded_repo(const SnapshotRecord& snapshot) {
  // Without a revision, repo counts as a folder when it resolves to the same place as dir. A name
  // that resolves elsewhere or not at all is recorded unchanged.
  if (snapshot.revision || snapshot.repo.empty()) return snapshot.repo;
  auto named = canonical(snapshot.repo);
  auto packed = canonical(snapshot.dir);
  if (!named || !packed || *named != *packed) return snapshot.repo;
  std::error_code ec;
  std::filesystem::path absolute = std::filesystem::absolute(snapshot.repo, ec);
  // Built from repo's own spelling, so symlinks stay as written; the resolved path is the
  // fallback. From /work, "./m/" becomes "/work/m/" and the loop below cuts the slash, while a
  // lone "/" is kept.
  std::string text = ec ? *named : absolute.lexically_normal().string();
  while (text.size() > 1 && text.back() == '/') text.pop_back();
  return text;
}

// The small files an earlier save left in the target that the new source does not have: they
// would be read as the new model's.
std::optional<LibError> remove_foreign_companions(const std::string& out_dir, const std::string& model_dir) {
  // Needs model_dir to be present: a companion whose name is not found there is deleted. Names
  // found on both sides are left for save_packed to overwrite.
  for (const auto& path : companion_files(out_dir))
    if (!exists(join_dir(model_dir, file_name_of(path))))
      if (auto e = remove_file(path)) return e;
  return std::nullopt;
}

}  // namespace

SaveTags save_tags(Layout layout, bool gemma4_plan) {
  if (gemma4_plan && layout == Layout::mma) return {"pelk-v7", "zuzuviv"};
  return {layout_format_tag(layout), layout_level(layout)};
}

// The listing is closed before the caller sees it, so callers may delete what they get back. A
// target that does not exist yet gives an empty list, which save_packed relies on.
std::vector<std::string> list_matching(const std::string& dir, const std::function<bool(std::string_view)>& test) {
  std::vector<std::string> out;
  DIR* d = ::opendir(dir.c_str());
  if (!d) return out;
  while (dirent* e = ::readdir(d)) {
    // This view points into readdir's buffer, which the next call may overwrite; join_dir copies
    // the name before then.
    std::string_view name = e->d_name;
    if (name == "." || name == "..") continue;
    if (!is_valid_utf8(name) || !test(name)) continue;
    out.push_back(join_dir(dir, name));
  }
  ::closedir(d);
  return out;
}

bool is_part_file_name(std::string_view name) {
  return name.size() >= 12 && starts_with(name, "pelk-part-") && ends_with(name, ".safetensors");
}

// Stops at the first match. A file whose header cannot be read is passed over, so damaged files
// alone do not mark a folder as packed.
bool holds_pelk_tensors(const std::vector<std::string>& paths) {
  for (const auto& p : paths) {
    if (extension_of(file_name_of(p)) != "safetensors") continue;
    auto header = read_safetensors_header(p);
    if (!header) continue;
    for (const auto& t : header->tensors)
      if (t.name.find(".pelk_") != std::string::npos) return true;
  }
  return false;
}

// Compares text without touching the disk, so ".." and symlinks stay unresolved; save_packed
// passes canonical paths. "/a/b" and "a/b" differ.
bool same_path(std::string_view a, std::string_view b) {
  if (a == b) return true;
  auto parts = [](std::string_view p) {
    std::vector<std::string_view> out;
    bool absolute = !p.empty() && p.front() == '/';
    size_t i = 0;
    while (i < p.size()) {
      size_t j = p.find('/', i);
      if (j == std::string_view::npos) j = p.size();
      std::string_view c = p.substr(i, j - i);
      if (!c.empty() && c != ".") out.push_back(c);
      // Steps over the slash. In "a//b" the second piece runs from 2 to 2 and is dropped as empty;
      // after the last piece i is past the end and the loop stops.
      i = j + 1;
    }
    return std::make_pair(absolute, out);
  };
  return parts(a) == parts(b);
}

bool glob_match(std::string_view pattern, std::string_view name) {
  size_t star = pattern.find('*');
  if (star == std::string_view::npos) return pattern == name;
  std::string_view prefix = pattern.substr(0, star), suffix = pattern.substr(star + 1);
  // The length test keeps prefix and suffix from sharing characters: "ab*ba" needs at least four,
  // so "aba" fails although both ends match. A second star is compared as a plain character.
  return name.size() >= prefix.size() + suffix.size() && starts_with(name, prefix) && ends_with(name, suffix);
}

std::vector<std::string> companion_files(const std::string& dir) {
  static constexpr std::string_view kPatterns[] = {
      "config.json",  "generation_config.json", "tokenizer*",     "special_tokens_map.json",
      "added_tokens.json", "vocab*",             "merges.txt",     "*.model",
      "chat_template*",    "preprocessor_config.json", "processor_config.json"};
  auto out = list_matching(dir, [&](std::string_view name) {
    // Hidden names are dropped first because "*.model" has an empty prefix and would accept
    // ".model".
    if (name.empty() || name.front() == '.') return false;
    for (auto p : kPatterns)
      if (glob_match(p, name)) return true;
    return false;
  });
  // stat follows links, so a symlink to a regular file stays, while folders and broken links that
  // matched by name are dropped.
  std::erase_if(out, [](const std::string& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode);
  });
  std::sort(out.begin(), out.end());
  return out;
}

std::vector<std::string> final_part_names(size_t parts) {
  std::vector<std::string> out;
  for (size_t i = 1; i <= parts; ++i) {
    // Five digits is a minimum width: part 1 of 3 is "model-00001-of-00003.safetensors". Two
    // 20-digit numbers and 22 fixed characters make 62, so the longest name fits with its
    // terminator.
    char buf[64];
    std::snprintf(buf, sizeof buf, "model-%05zu-of-%05zu.safetensors", i, parts);
    out.push_back(buf);
  }
  return out;
}

JsonValue weight_map_json(const std::vector<PartRecord>& parts, const std::vector<std::string>& final_names) {
  JsonValue map = json_object();
  for (size_t i = 0; i < parts.size() && i < final_names.size(); ++i)
    for (const auto& t : parts[i].tensors) map.add(t, json_string(final_names[i]));
  return map;
}

Result<Plan, LibError> plan_for_save(const JsonValue& config, const Checkpoint& checkpoint, Layout layout,
                                     const std::optional<std::string>& plan_text) {
  if (plan_text) return read_plan(*plan_text, checkpoint);
  return architecture_plan(config, checkpoint, is_block_layout(layout));
}

// Returns nothing on success. A bad config, checkpoint or plan is reported before the target is
// changed. Once the marker is written, an error return leaves it behind, and the next run accepts
// the folder because of it and packs again from the start.
std::optional<LibError> save_packed(const std::string& out_dir, const SnapshotRecord& snapshot, Layout layout,
                                    const std::optional<std::string>& plan_text, const SaveTags& tags,
                                    const SaveSettings& settings) {
  const std::string& model_dir = snapshot.dir;
  // 1-2. config.json (read in every case) and the checkpoint.
  const std::string config_path = join_dir(model_dir, "config.json");
  auto config_text = read_file(config_path);
  if (!config_text) return path_error(config_path, os_error(config_text.error().err));
  JsonParse config = parse_json(*config_text);
  if (!config.ok()) return invalid_data(config_path + ": " + config.error);
  auto checkpoint = open_checkpoint(model_dir);
  if (!checkpoint) return std::move(checkpoint).error();

  // 3-6. The layout and the plan.
  if (is_row_save_layout(layout))
    return invalid_data("a save in the " + std::string(layout_name(layout)) +
                        " layout: a row layout is a pack's own, a linear's \"layout\" in the plan of a save in a block "
                        "layout (i6, i5, i4, i3)");
  auto plan = plan_for_save(config.value, *checkpoint, layout, plan_text);
  if (!plan) return std::move(plan).error();
  bool codes = false, own_layout = false;
  for (const auto& job : *plan) {
    if (std::holds_alternative<CodebookMatrixJob>(job) || std::holds_alternative<SignsJob>(job)) codes = true;
    if (auto* lin = std::get_if<LinearJob>(&job); lin && lin->layout != kNoLayout) own_layout = true;
  }
  // hb is let through here because the next check refuses it in any case, with the message that
  // fits it.
  if (!is_block_layout(layout) && layout != Layout::hb && own_layout)
    return invalid_data("plan: a linear's own layout is for a save in a block layout (i6, i5, i4, i3)");
  if (layout == Layout::hb || codes)
    return invalid_data(
        "a Zurezuzizud save is made from an export of codes (and from it alone), and its plan holds the export's "
        "matrices and signs");

  // 7-10. The target: not another model's checkpoint; no leftovers of a cut packing.
  const std::string manifest_path = join_dir(out_dir, "pelk.json");
  // A packing cut short may leave parts without a ".pelk_" tensor (copies only) or an index
  // alone; the marker it wrote first tells its directory from another model's.
  const std::string marker_path = join_dir(out_dir, kPackingMarker);
  // Used twice: to judge the target here, and to delete the old weights after the packing. If
  // there are any, a manifest, a marker or one ".pelk_" tensor is enough to go on; headers are
  // read last, when both cheaper tests have failed.
  std::vector<std::string> old_files = list_matching(out_dir, is_old_weight_file);
  if (!old_files.empty() && !exists(manifest_path) && !exists(marker_path) && !holds_pelk_tensors(old_files))
    return invalid_data(out_dir + " holds another checkpoint; save into a directory of its own");
  // Leftovers of a cut packing: its part files, and the temporary names the manifest and
  // engine.safetensors are written under before they are moved into place.
  for (const auto& leftover : list_matching(out_dir, [](std::string_view name) {
         return is_part_file_name(name) || name == "pelk.tmp" || name == "engine.tmp";
       }))
    if (auto e = remove_file(leftover)) return e;
  {
    std::error_code ec;
    std::filesystem::create_directories(out_dir, ec);
    if (ec) return path_error(out_dir, os_error(ec.value()));
  }
  if (auto e = write_text_file(marker_path, "")) return invalid_data(marker_path + ": " + *e);

  // 11-12. The packing.
  PackingScope scope;
  scope.out_dir = out_dir;
  // The scope holds plain pointers to the plan and the checkpoint, so both locals must stay alive
  // and unmoved until run_packing_scope returns.
  scope.jobs = &*plan;
  scope.estimates = job_estimates(*plan, *checkpoint);
  scope.large = large_job_flags(scope.estimates);
  scope.workers = settings.workers;
  scope.budget = settings.budget;
  scope.part_size = settings.part_size;
  scope.context = JobContext{&*checkpoint, layout, nullptr, nullptr};
  scope.before_job = settings.before_job;
  scope.on_packed = settings.on_packed;
  auto packed = run_packing_scope(scope);
  if (!packed) return std::move(packed).error();

  // 13. The old manifest goes first, so it never stands beside a half-replaced set of parts.
  if (exists(manifest_path))
    if (auto e = remove_file(manifest_path)) return e;
  // Files gone since the listing are skipped, as unlink would fail on them. This must come before
  // the renames: old and new files can share a name such as model.safetensors, and the new one
  // would be deleted.
  for (const auto& f : old_files)
    if (exists(f))
      if (auto e = remove_file(f)) return e;

  // 14-15. Final names and the index.
  const auto& parts = packed->parts;
  std::vector<std::string> names =
      parts.size() == 1 ? std::vector<std::string>{"model.safetensors"} : final_part_names(parts.size());
  for (size_t i = 0; i < parts.size(); ++i) {
    std::string from = join_dir(out_dir, parts[i].file_name), to = join_dir(out_dir, names[i]);
    // Both paths lie in out_dir, so no data is copied. If a rename fails part-way, the marker is
    // still there, and the next run takes the parts already renamed for old weights.
    if (::rename(from.c_str(), to.c_str()) != 0) return path_error(to, os_error(errno));
  }
  if (parts.size() >= 2) {
    uint64_t total = 0;
    for (const auto& p : parts) total += p.bytes;
    JsonValue index = json_object();
    index.add("metadata", json_object()).add("total_size", json_number(total));
    index.add("weight_map", weight_map_json(parts, names));
    std::string path = join_dir(out_dir, "model.safetensors.index.json");
    if (auto e = write_text_file(path, write_json_pretty(index, 2))) return invalid_data(path + ": " + *e);
  }

  // The companion files and the caller's last files come before the manifest, so that a
  // directory with a pelk.json is never a save cut short.
  auto model_canonical = canonical(model_dir);
  if (!model_canonical) return std::move(model_canonical).error();
  auto out_canonical = canonical(out_dir);
  if (!out_canonical) return std::move(out_canonical).error();
  if (!same_path(*model_canonical, *out_canonical)) {
    // If the source folder were gone, every companion in the target would look foreign and be
    // deleted, so that case ends the save first.
    if (!exists(model_dir)) return path_error(model_dir, os_error(ENOENT));
    if (auto e = remove_foreign_companions(out_dir, model_dir)) return e;
    for (const auto& src : companion_files(model_dir)) {
      auto bytes = read_file(src);
      if (!bytes) return path_error(src, os_error(bytes.error().err));
      std::string dst = join_dir(out_dir, file_name_of(src));
      if (auto e = write_text_file(dst, *bytes)) return invalid_data(dst + ": " + *e);
    }
  }
  if (settings.before_manifest)
    if (auto e = settings.before_manifest()) return e;

  // 16. The manifest commits the save. It is written under a temporary name, synced and
  // moved into place: a manifest cut short would otherwise pass for a current save.
  JsonValue manifest = json_object();
  manifest.add("format", json_string(tags.format));
  manifest.add("pelk", json_string(kWriterVersion));
  JsonValue& source = manifest.add("source", json_object());
  source.add("repo", json_string(recorded_repo(snapshot)));
  source.add("revision", snapshot.revision ? json_string(*snapshot.revision) : json_null());
  manifest.add("layout", json_string(layout_name(layout)));
  manifest.add("packs", std::move(packed->packs));
  manifest.add("tensors", std::move(packed->tensors));
  if (tags.level) manifest.add("level", json_string(*tags.level));
  // If this fails the marker stays and the folder still reads as unfinished. After it succeeds, a
  // failed unlink of the marker does not fail the save.
  if (auto e = write_file_atomic(manifest_path, write_json_pretty(manifest, 1))) return file_error(*e, manifest_path);
  ::unlink(marker_path.c_str());
  return std::nullopt;
}

}  // namespace pelk
