/*
 * Weighs the host's memory and disks against what a model needs, rewords low-level GPU failures as
 * advice, and reads two command options. Memory is the system's available figure bounded by a
 * container's limit, both read below a given root. The disk check estimates the packed copy, asks
 * whether the caches can be written, compares free space, and last looks for a refusal recorded by
 * an earlier run. A measurement that cannot be read is an empty optional, and the comparison that
 * needs it is passed over rather than failed.
 */
#include "cli/advice.h"

#include <sys/stat.h>

#include <algorithm>
#include <cmath>

#include "base/fs.h"
#include "base/threads.h"
#include "cli/command_options.h"
#include "cli/levels.h"
#include "cli/machine.h"
#include "packer/save_old.h"
#include "weights/dense.h"
#include "weights/layout_plan.h"

namespace pelk {

namespace fs = std::filesystem;

namespace {

constexpr uint64_t kMiB = uint64_t{1} << 20;

// Optional "+" then decimal digits, no overflow.
std::optional<uint64_t> parse_unsigned(std::string_view s) {
  if (!s.empty() && s[0] == '+') s.remove_prefix(1);
  // Catches a lone "+" as well as empty text.
  if (s.empty()) return std::nullopt;
  uint64_t v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    uint64_t d = static_cast<uint64_t>(c - '0');
    // Tests before multiplying, so v * 10 + d cannot wrap. With v = 1844674407370955161 a last
    // digit of 5 gives exactly UINT64_MAX and passes, while 6 is refused.
    if (v > (UINT64_MAX - d) / 10) return std::nullopt;
    v = v * 10 + d;
  }
  return v;
}

std::string_view trim_ascii(std::string_view s) {
  auto space = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; };
  while (!s.empty() && space(s.front())) s.remove_prefix(1);
  while (!s.empty() && space(s.back())) s.remove_suffix(1);
  return s;
}

// Changes only A to Z and keeps the length, so positions in the result match those in the input.
std::string lower_ascii(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

std::optional<uint64_t> mem_available(std::string_view meminfo) {
  size_t pos = 0;
  while (pos < meminfo.size()) {
    size_t end = meminfo.find('\n', pos);
    // The last line may lack its line feed; it then runs to the end of the text.
    std::string_view line = meminfo.substr(pos, end == std::string_view::npos ? std::string_view::npos : end - pos);
    pos = end == std::string_view::npos ? meminfo.size() : end + 1;
    if (line.substr(0, 13) != "MemAvailable:") continue;
    std::string_view rest = trim_ascii(line.substr(13));
    // Takes the first word after the label and leaves the unit: "MemAvailable:   2048 kB" gives
    // 2048, returned as 2097152 bytes.
    std::optional<uint64_t> kb = parse_unsigned(rest.substr(0, rest.find_first_of(" \t")));
    // Below 2^54 the multiplication by 1024 stays within 64 bits.
    if (!kb || *kb >= (uint64_t{1} << 54)) return std::nullopt;
    return *kb * 1024;
  }
  return std::nullopt;
}

std::optional<uint64_t> device_of(const fs::path& path) {
  struct stat st {};
  // stat follows symbolic links, so a linked cache folder reports the device its target lives on.
  if (::stat(path.c_str(), &st) != 0) return std::nullopt;
  return static_cast<uint64_t>(st.st_dev);
}

// A complete packed copy: its manifest is there and is not of a layout this engine no longer reads.
bool cached_pack_ready(const fs::path& folder) {
  std::error_code ec;
  // The error code overload makes a missing or unreadable path false instead of throwing, and the
  // layout is asked about only when the manifest exists.
  return fs::is_regular_file(folder / "pelk.json", ec) && !refuse_old_save(folder.string());
}

std::string text_of(const fs::path& path) {
  // An unreadable file gives empty text, in which stat_field finds no key.
  auto text = read_file(path.string());
  return text.ok() ? *text : std::string();
}

}  // namespace

std::optional<uint64_t> read_number_file(const fs::path& path) {
  auto text = read_file(path.string());
  if (!text.ok()) return std::nullopt;
  // Text that is not a number, such as the "max" a cgroup without a limit reports, gives nothing
  // just as an unreadable file does.
  return parse_unsigned(trim_ascii(*text));
}

std::optional<uint64_t> stat_field(std::string_view text, std::string_view key) {
  size_t pos = 0;
  while (pos < text.size()) {
    size_t end = text.find('\n', pos);
    std::string_view line = text.substr(pos, end == std::string_view::npos ? std::string_view::npos : end - pos);
    pos = end == std::string_view::npos ? text.size() : end + 1;
    // The key must start the line and be followed by a space, so "active_file" matches neither
    // "inactive_file 5" nor a longer name that begins with it. A matching line with a bad number
    // is passed over and the search goes on.
    if (line.size() > key.size() && line.substr(0, key.size()) == key && line[key.size()] == ' ')
      if (auto v = parse_unsigned(line.substr(key.size() + 1))) return v;
  }
  return std::nullopt;
}

std::optional<uint64_t> host_memory_available_in(const fs::path& root) {
  auto meminfo = read_file((root / "proc/meminfo").string());
  // MemAvailable is required: without it there is no answer, even if a cgroup limit could be read.
  if (!meminfo.ok()) return std::nullopt;
  std::optional<uint64_t> available = mem_available(*meminfo);
  if (!available) return std::nullopt;
  fs::path cg = root / "sys/fs/cgroup";
  // The first path is that of cgroup v2, the second that of v1. A v2 limit of "max" leaves v2
  // empty, so the v1 file is tried and, failing that, no limit applies.
  std::optional<uint64_t> v2 = read_number_file(cg / "memory.max");
  std::optional<uint64_t> v1 = read_number_file(cg / "memory/memory.limit_in_bytes");
  std::optional<uint64_t> limit, usage;
  std::string stats;
  if (v2) {
    limit = v2;
    usage = read_number_file(cg / "memory.current");
    stats = text_of(cg / "memory.stat");
  } else if (v1) {
    limit = v1;
    usage = read_number_file(cg / "memory/memory.usage_in_bytes");
    stats = text_of(cg / "memory/memory.stat");
  }
  // A limit without its usage says nothing about the room left, so the system's figure stands
  // alone.
  if (!limit || !usage) return available;
  uint64_t inactive = 0, active = 0;
  // The total_ keys, which include child groups, come first. The plain keys are read only when
  // neither total is there, so the two kinds are not mixed in one sum.
  if (auto t = stat_field(stats, "total_inactive_file")) {
    inactive = *t;
    active = stat_field(stats, "total_active_file").value_or(0);
  } else if (auto a = stat_field(stats, "total_active_file")) {
    active = *a;
  } else {
    inactive = stat_field(stats, "inactive_file").value_or(0);
    active = stat_field(stats, "active_file").value_or(0);
  }
  uint64_t file_pages = inactive + active;
  // Usage includes file cache, which the kernel can reclaim, so it is not counted as used. With a
  // limit of 8 GiB, usage of 5 and file pages of 2, used is 3 and the room is 5; if MemAvailable
  // is 6, the result is 5. Both subtractions stop at zero, because the figures come from separate
  // reads and need not agree.
  uint64_t used = *usage > file_pages ? *usage - file_pages : 0;
  uint64_t room = *limit > used ? *limit - used : 0;
  return std::min(*available, room);
}

std::optional<uint64_t> host_memory_available() { return host_memory_available_in("/"); }

fs::path nearest_existing(const fs::path& path) {
  fs::path p = path;
  std::error_code ec;
  // Climbs until something exists, so a cache folder not created yet is measured on the file
  // system that would hold it. A failed query counts as not existing.
  while (!p.empty() && !fs::exists(p, ec)) {
    fs::path parent = p.parent_path();
    // The root is its own parent, so without this test the loop could run forever.
    if (parent == p) break;
    p = parent;
  }
  // A relative path with no existing part climbs to the empty path, which stands for the current
  // directory.
  return p.empty() ? fs::path(".") : p;
}

DiskRoom read_disk_room() {
  DiskRoom room;
  fs::path hub = nearest_existing(hub_cache_dir());
  fs::path engine = nearest_existing(engine_cache_root());
  room.hub = {free_disk_bytes(hub.string()), device_of(hub)};
  room.engine = {free_disk_bytes(engine.string()), device_of(engine)};
  return room;
}

std::optional<UserError> compare_disk_room(std::string_view model, uint64_t packed, uint64_t download,
                                           const DiskRoom& room) {
  const std::string name(model);
  const std::string hf_hint = "Free some space, or " + models_elsewhere_words();
  // On one file system both writes draw on the same free space, so their sizes are added: a 10 GB
  // download and a 6 GB pack need 16 GB plus the head room. On two disks, or when a device number
  // is unknown, each write is compared with its own side.
  if (room.hub.device && room.engine.device && *room.hub.device == *room.engine.device) {
    // Both readings describe the same file system here, so either one will do.
    std::optional<uint64_t> free = room.hub.free ? room.hub.free : room.engine.free;
    uint64_t need = packed + download;
    // Free space equal to the need plus the head room is enough, and a run that writes nothing
    // passes however full the disk is.
    if (free && need != 0 && *free < need + kDiskHeadRoom)
      return UserError::with_hint("the disk has " + format_bytes(*free) + " left, and the first run of " + name +
                                      " writes " + format_bytes(need) + " (the download and the packed copy, and " +
                                      format_bytes(kDiskHeadRoom) + " kept free beside them)",
                                  hf_hint, 3);
    return std::nullopt;
  }
  // When both disks are short, the download is the one reported.
  if (room.hub.free && download != 0 && *room.hub.free < download + kDiskHeadRoom)
    return UserError::with_hint("the disk holding the downloaded models has " + format_bytes(*room.hub.free) +
                                    " left, and " + name + " takes " + format_bytes(download) + " to download" +
                                    head_room_words(),
                                hf_hint, 3);
  if (room.engine.free && packed != 0 && *room.engine.free < packed + kDiskHeadRoom)
    return UserError::with_hint("the disk holding the engine's cache has " + format_bytes(*room.engine.free) +
                                    " left, and the packed copy of " + name + " takes " + format_bytes(packed) +
                                    head_room_words(),
                                std::string(kEngineCacheRoomHint), 3);
  return std::nullopt;
}

std::optional<UserError> check_disk_room(std::string_view model, const ModelConfig& config, uint64_t context,
                                         Layout layout, const std::optional<ModelSource>& snapshot,
                                         uint64_t download_bytes) {
  // Stays zero when a finished pack is cached, which turns off both the write test of the engine's
  // cache and its share of the space comparison.
  uint64_t packed = 0;
  // Without a snapshot there is no cache folder to look in, so the pack counts as still to be
  // written.
  bool cached = snapshot && cached_pack_ready(engine_cache_dir(*snapshot, layout));
  // Weights times bits per weight, over 8, is the size in bytes: 8 billion weights at 4 bits would
  // take 4 billion. The product is formed as a double and turned back into a count by
  // saturating_count.
  if (!cached)
    packed = saturating_count(static_cast<double>(dense_weight_count(config)) * layout_bits_per_weight(layout) / 8);
  // A cache that cannot be written is said so, not measured as a disk without room.
  if (packed != 0)
    if (auto refusal = engine_cache_refusal()) return refusal;
  // A model with nothing to download does not need a writable hub cache.
  if (download_bytes != 0)
    if (auto refusal = hub_cache_refusal(hub_cache_dir(), model)) return refusal;
  if (auto refusal = compare_disk_room(model, packed, download_bytes, read_disk_room())) return refusal;
  // Comes last, so a cache or disk problem is reported before a recorded refusal. The folders of
  // both listed layouts are searched, whichever layout was asked for, and the recorded text itself
  // becomes the message. If no span exists for this context, the lookup is skipped here.
  auto span = kv_table_span(context);
  if (span.ok() && snapshot) {
    for (Layout l : {Layout::mma, Layout::mma12})
      if (auto marker = read_kv_refusal(engine_cache_dir(*snapshot, l), *span))
        return UserError::with_hint(*marker, "", 3);
  }
  return std::nullopt;
}

UserError gpu_oom_advice(uint64_t free_gpu, std::string_view model, std::string_view error) {
  // Compares in lower case, so the driver's capitalisation does not matter; any other error goes
  // on without memory advice.
  if (lower_ascii(error).find("out of memory") != std::string::npos)
    return UserError::with_hint("the GPU ran out of memory loading " + std::string(model) + " (" + gib_text(free_gpu) +
                                    " were free at the start)",
                                "Close programs that use the GPU (nvidia-smi lists them), or ask for less context: "
                                "--context 4096",
                                3);
  return user_error_from_str(error);
}

// Sorts a start-up failure by its wording or by a number in parentheses at its very end. Memory is
// tested before the kernel image, so an error that fits both gets the memory advice, and one that
// fits neither goes to user_error_from_str.
UserError engine_start_advice(std::string_view error, std::string_view model, const PlanBytes& plan, uint64_t free_gpu) {
  std::string lower = lower_ascii(error);
  std::optional<int32_t> code;
  size_t open = lower.rfind('(');
  if (open != std::string::npos && !lower.empty() && lower.back() == ')') {
    // Leaves out both parentheses: in "failed (209)" open is 7 and the size 12, so three
    // characters remain. The closing one is the last character and lies after open, so the length
    // cannot wrap; "()" gives an empty view.
    std::string_view inner = std::string_view(lower).substr(open + 1, lower.size() - open - 2);
    bool negative = !inner.empty() && inner[0] == '-';
    if (negative || (!inner.empty() && inner[0] == '+')) inner.remove_prefix(1);
    // One sign has been removed already, and parse_unsigned would accept a further "+", so "-+5"
    // is refused here.
    if (!inner.empty() && inner[0] != '+') {
      // Keeps the value within int32_t, where 2147483648 is allowed only with a minus. The sign is
      // applied in 64 bits, so the lowest value can be negated without overflow.
      if (auto v = parse_unsigned(inner); v && *v <= (negative ? 2147483648ull : 2147483647ull))
        code = static_cast<int32_t>(negative ? -static_cast<int64_t>(*v) : static_cast<int64_t>(*v));
    }
  }
  auto has = [&](std::string_view s) { return lower.find(s) != std::string::npos; };
  if (has("out of memory") || has("no room for a kv cache") || code == 2) {
    // The plan's three parts plus a fixed 600 MiB; the sum appears only in the message and decides
    // nothing.
    uint64_t need = plan.weights + plan.kv + plan.workspace + 600 * kMiB;
    // Suggests half the planned context, rounded down to a multiple of 256: 10000 gives 5000, then
    // 4864. Plans of 4097 or less get 2048, and since 4098 also rounds to 2048, the suggestion
    // never falls below that.
    uint64_t context = plan.context > 4097 ? plan.context / 2 : 2048;
    context -= context % 256;
    return UserError::with_hint("the GPU ran out of memory loading " + std::string(model) + " (about " +
                                    gib_text(need) + " are needed; " + gib_text(free_gpu) + " were free at the start)",
                                "Close programs that use the GPU (nvidia-smi lists them), or ask for less context: "
                                "--context " + std::to_string(context) + ", or run a smaller model",
                                3);
  }
  // Either the wording or one of these numbers is enough, so an error carrying only a number is
  // recognised too.
  bool image = has("no kernel image") || has("kernel image is invalid") || has("unsupported toolchain") ||
               has("unsupported_ptx") || has("invalid_image") || code == 200 || code == 209 || code == 218 ||
               code == 222;
  // The message quotes the error as it came, not the lower-case copy used for matching.
  if (image)
    return UserError::with_hint("the GPU's driver cannot run the engine's kernels (" + std::string(error) + ")",
                                "Update the NVIDIA driver (the engine's kernels are built for CUDA 13: driver 580 or "
                                "newer), or use the vLLM-based pelk",
                                3);
  return user_error_from_str(error);
}

Result<HostPoolSettings, UserError> host_pool_settings(const std::vector<Opt>& options) {
  uint64_t parallel = usable_cpus();
  // Zero processors is read as one, so the default below always has a count to work from.
  if (parallel == 0) parallel = 1;
  auto threads = count_option(options, "cpu-threads");
  if (!threads.ok()) return err(threads.error());
  HostPoolSettings settings;
  // An explicit value wins. Otherwise two processors are left free when there are more than three:
  // 8 give 6 threads and 4 give 2, while 3 or fewer give 1. The other settings keep the defaults
  // of the struct.
  settings.threads = threads->value_or(parallel > 3 ? parallel - 2 : 1);
  return settings;
}

Result<uint64_t, UserError> draft_tokens_option(const std::vector<Opt>& options) {
  auto n = count_option(options, "draft-tokens");
  // A value that count_option refuses comes back as its error; the default of 8 applies only when
  // the option is absent.
  if (!n.ok()) return err(n.error());
  return n->value_or(8);
}

}  // namespace pelk
