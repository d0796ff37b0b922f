// The hidden qwenget command: fetches the folders of an expert-offloaded model from the Hub into
// the Hub cache and links them from a working directory.
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <iostream>

#include "base/fs.h"
#include "base/text.h"
#include "cli/advice.h"
#include "commands/commands.h"
#include "hub/hub.h"
#include "ui/status_line.h"

namespace pelk {

namespace fs = std::filesystem;

namespace {

constexpr uint64_t kSpareRoom = 2147483648ull;  // kept free beyond the download

std::string hub_failure_text(std::string_view repo, const HubFailure& f) {
  if (f.is_status())
    return std::string(repo) + ": the Hub answered " + std::to_string(f.status) +
           " (no such repository, or a private one: set HF_TOKEN)";
  return std::string(repo) + ": " + f.to_text();
}

std::string gigabytes(uint64_t bytes, int decimals) {
  char text[64];
  std::snprintf(text, sizeof text, "%.*f", decimals, static_cast<double>(bytes) / 1e9);
  return text;
}

void print_line(const std::string& line) { std::cout << line << "\n" << std::flush; }

// DIR/{folder} made a link to {target}. Only a link or a file already there is replaced: a real
// directory is left whole and the link is refused.
DevResult link_folder(const fs::path& link, const fs::path& target) {
  std::error_code ec;
  fs::file_status st = fs::symlink_status(link, ec);
  if (!ec && fs::exists(st) && !fs::is_directory(st)) ::unlink(link.c_str());  // a failure shows below
  if (::symlink(target.c_str(), link.c_str()) != 0) return path_error_text(link.string(), errno);
  return std::nullopt;
}

}  // namespace

DevResult cmd_qwenget(const Args& args) {
  auto repo_arg = positional_arg(args.positionals, 1, "REPO");
  if (!repo_arg) return repo_arg.error();
  auto dir_arg = positional_arg(args.positionals, 2, "DIR");
  if (!dir_arg) return dir_arg.error();
  const std::string& repo = *repo_arg;
  const fs::path dir = *dir_arg;

  Hub hub = Hub::from_env();
  auto info = hub.repo_info(repo);
  if (!info) return hub_failure_text(repo, info.error());

  const std::vector<std::string> folders = {"model", has_flag(args.options, "precise") ? "precise" : "pack"};
  std::vector<HubFile> files;
  for (const HubFile& f : info->files)
    for (const std::string& folder : folders)
      if (f.name.starts_with(folder + "/")) {
        files.push_back(f);
        break;
      }
  for (const std::string& folder : folders) {
    bool found = false;
    for (const HubFile& f : files) found = found || f.name.starts_with(folder + "/");
    if (!found) return repo + " has no " + folder + "/ folder";
  }

  uint64_t to_fetch = bytes_to_fetch(hub.cache_dir, *info, files);
  fs::path examined = nearest_existing(hub.cache_dir);
  if (auto free = free_disk_bytes(examined.string()); free && *free < to_fetch + kSpareRoom)
    return gigabytes(to_fetch, 0) + " GB more to download and " + gigabytes(*free, 0) + " GB free in " +
           examined.string() + ": free some space (or set HF_HUB_CACHE to a disk with room)";
  uint64_t total = 0;
  for (const HubFile& f : files) total += f.size;
  print_line(repo + ": " + gigabytes(total, 1) + " GB, " + gigabytes(to_fetch, 1) + " GB of it to download, into " +
             hub.cache_dir.string());

  DownloadPrinter printer;
  auto snapshot = hub.download(*info, files, [&](uint64_t done, uint64_t all) { printer(done, all); });
  if (!snapshot) return hub_failure_text(repo, snapshot.error());
  if (auto ref = write_hub_ref(hub, *info); !ref) return hub_failure_text(repo, ref.error());
  print_line("");

  std::error_code ec;
  fs::create_directories(dir, ec);
  if (ec) return path_error_text(dir.string(), ec.value());
  // A link is read from its own folder: a relative cache would point nowhere.
  fs::path snap = fs::absolute(*snapshot, ec);
  if (ec) snap = *snapshot;
  for (const std::string& folder : folders)
    if (auto e = link_folder(dir / folder, snap / folder)) return e;
  print_line("the model is in " + dir.string() + " (" + folders[0] + ", " + folders[1] + ")");
  return std::nullopt;
}

}  // namespace pelk
