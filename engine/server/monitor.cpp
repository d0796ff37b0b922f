// The machine monitor: nvidia-smi, /proc/stat, /proc/meminfo and /proc/diskstats about once a
// second, and the status document of the offloaded-pack runner.
#include "server/monitor.h"

#include <time.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <optional>
#include <sstream>
#include <thread>
#include <vector>

#include "base/fs.h"
#include "base/program.h"
#include "base/threads.h"
#include "server/server.h"

namespace pelk {

namespace {

// Samples the machine about once a second and joins the latest samples, the engine's progress
// counters and the request list into one JSON status document. run_monitor is a thread body that
// reads its sources without the lock, then publishes the whole round at once through with_monitor.
// monitor_note_tokens and monitor_set_idle move the engine state on, and write_live_status reads
// everything under the same lock. The names below become JSON keys, and their order must match the
// slots run_monitor fills in latest, from 0 for gpu_load to 7 for tok_s.
constexpr const char* kSeries[kMonitorSeries] = {"gpu_load", "vram_used", "gpu_temp", "power",
                                                  "cpu",      "ram_used",  "disk_read", "tok_s"};

double round1(double v) { return std::round(v * 10) / 10; }

std::string trim(std::string_view s) {
  size_t a = 0, b = s.size();
  while (a < b && (s[a] == ' ' || s[a] == '\t' || s[a] == '\r' || s[a] == '\n')) ++a;
  while (b > a && (s[b - 1] == ' ' || s[b - 1] == '\t' || s[b - 1] == '\r' || s[b - 1] == '\n')) --b;
  return std::string(s.substr(a, b - a));
}

// Succeeds only when the whole trimmed text is one finite number, so "45.5" reads but "[N/A]", "12
// W", "nan" and empty text give nothing, which ends up as null in the status document.
std::optional<double> read_number(std::string_view text) {
  std::string t = trim(text);
  if (t.empty()) return std::nullopt;
  char* end = nullptr;
  double v = std::strtod(t.c_str(), &end);
  if (end != t.c_str() + t.size() || !std::isfinite(v)) return std::nullopt;
  return v;
}

// Takes bare digits only, with no sign or spaces, which lets the /proc/stat loop drop the "cpu"
// label by trying to read it.
std::optional<uint64_t> read_unsigned(std::string_view t) {
  if (t.empty()) return std::nullopt;
  uint64_t v = 0;
  for (char c : t) {
    if (c < '0' || c > '9') return std::nullopt;
    v = v * 10 + static_cast<uint64_t>(c - '0');
  }
  return v;
}

std::vector<std::string> split_ws(std::string_view s) {
  std::vector<std::string> out;
  std::istringstream in{std::string(s)};
  std::string w;
  while (in >> w) out.push_back(w);
  return out;
}

// Whole values print without a fraction, so 45.0 becomes "45". The 1e15 bound keeps the cast well
// inside long long, and anything else goes to shortest_decimal.
std::string number_text(double v) {
  if (v == std::trunc(v) && std::fabs(v) < 1e15) return std::to_string(static_cast<long long>(v));
  return shortest_decimal(v);
}

// nvidia-smi's one line a GPU, or nothing when it cannot be started.
std::optional<std::string> run_nvidia_smi() {
  // run_monitor picks these nine fields by position, so a change to the query's order or count has
  // to be matched there. Units are left out because read_number refuses trailing text.
  return program_output({"nvidia-smi",
                         "--query-gpu=name,utilization.gpu,memory.used,memory.total,temperature.gpu,power.draw,"
                         "power.limit,pcie.link.gen.current,pcie.link.width.current",
                         "--format=csv,noheader,nounits"});
}

MonitorState* g_state = nullptr;

}  // namespace

double monitor_now() {
  timespec ts{};
  clock_gettime(CLOCK_REALTIME, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

std::mutex& monitor_mutex() {
  static std::mutex m;
  return m;
}

MonitorState& monitor_state_locked() {
  // The check and the creation are not atomic by themselves, which is why the caller must hold
  // monitor_mutex(). monitor_now takes no lock, so calling it here cannot deadlock.
  if (!g_state) {
    g_state = new MonitorState();  // lives for the whole process
    g_state->status_time = monitor_now();
  }
  return *g_state;
}

bool monitor_has_mode() {
  return with_monitor([](MonitorState& s) { return !s.mode.empty(); });
}

// The key carries its colon, as in "MemTotal:", so that a longer name with the same start does not
// match. "MemTotal:  16384 kB" gives 16384, still in kB. A matching line whose value cannot be
// read is passed over and the search goes on.
std::optional<double> meminfo_value(std::string_view meminfo, std::string_view key) {
  size_t pos = 0;
  while (pos < meminfo.size()) {
    size_t end = meminfo.find('\n', pos);
    if (end == std::string_view::npos) end = meminfo.size();
    std::string_view line = meminfo.substr(pos, end - pos);
    pos = end + 1;
    if (line.substr(0, key.size()) != key) continue;
    std::string rest = trim(line.substr(key.size()));
    if (rest.size() >= 2 && rest.compare(rest.size() - 2, 2, "kB") == 0) rest = trim(rest.substr(0, rest.size() - 2));
    if (auto v = read_number(rest)) return v;
  }
  return std::nullopt;
}

// Accepts whole disks and refuses partitions, whose reads would otherwise be added a second time
// to their disk's. "sda" and "nvme0n1" count, while "sda1" and "nvme0n1p1" do not.
bool counts_as_disk(std::string_view d) {
  if (d.size() == 3 && (d.substr(0, 2) == "sd" || d.substr(0, 2) == "vd") && d[2] >= 'a' && d[2] <= 'z') return true;
  if (d.substr(0, 4) != "nvme") return false;
  size_t i = 4, a = i;
  while (i < d.size() && d[i] >= '0' && d[i] <= '9') ++i;
  // Needs at least one digit between "nvme" and "n". For "nvme0n1" the scan stops at index 5 on
  // the "n", and the digits after it must then run to the end of the name.
  if (i == a || i >= d.size() || d[i] != 'n') return false;
  size_t b = ++i;
  while (i < d.size() && d[i] >= '0' && d[i] <= '9') ++i;
  return i > b && i == d.size();
}

[[noreturn]] void run_monitor() {
  // CPU load and disk speed are differences between two rounds, so the first round only stores
  // these counters and leaves both series empty.
  std::optional<std::pair<uint64_t, uint64_t>> cpu_prev;    // total, idle
  std::optional<std::pair<uint64_t, double>> disk_prev;     // sectors, time
  for (;;) {
    std::array<std::optional<double>, kMonitorSeries> latest{};
    std::vector<std::string> parts;
    if (auto out = run_nvidia_smi()) {
      // Only the first line is used, so on a machine with several GPUs the first one listed is
      // shown.
      std::string line = out->substr(0, out->find('\n'));
      if (!line.empty() && line.back() == '\r') line.pop_back();
      std::vector<std::string> f;
      size_t pos = 0;
      for (;;) {
        size_t comma = line.find(',', pos);
        f.push_back(trim(std::string_view(line).substr(pos, comma == std::string::npos ? std::string::npos : comma - pos)));
        if (comma == std::string::npos) break;
        pos = comma + 1;
      }
      // Any other field count, such as from a comma inside a name, leaves the GPU slots empty
      // rather than shifted.
      if (f.size() == 9) {
        latest[0] = read_number(f[1]);
        latest[1] = read_number(f[2]);
        latest[2] = read_number(f[4]);
        latest[3] = read_number(f[5]);
        auto total = read_number(f[3]);
        auto limit = read_number(f[6]);
        parts.push_back("\"gpu\":" + json_quote(f[0]) + ",\"vram_total\":" + (total ? number_text(*total) : "null") +
                        ",\"power_limit\":" + (limit ? number_text(*limit) : "null") +
                        ",\"pcie\":" + json_quote("Gen" + f[7] + " x" + f[8]));
      }
    }
    if (auto stat = read_file("/proc/stat")) {
      std::vector<uint64_t> nums;
      // The first line of /proc/stat sums all processors. Its label is not a number and falls out,
      // so nums[3] is idle time and nums[4] is time waiting for input and output; both count as
      // idle.
      for (const auto& w : split_ws(stat->substr(0, stat->find('\n'))))
        if (auto v = read_unsigned(w)) nums.push_back(*v);
      if (nums.size() >= 5) {
        uint64_t total = 0;
        for (uint64_t v : nums) total += v;
        uint64_t idle = nums[3] + nums[4];
        if (cpu_prev) {
          double d = static_cast<double>(total - cpu_prev->first);
          if (d == 0) d = 1;
          // If the total grew by 400 ticks and the idle part by 300, the load is (1 - 300 / 400) *
          // 100 = 25.
          latest[4] = round1((1 - static_cast<double>(idle - cpu_prev->second) / d) * 100);
        }
        cpu_prev = {total, idle};
      }
    }
    if (auto mem = read_file("/proc/meminfo")) {
      auto total = meminfo_value(*mem, "MemTotal:");
      auto avail = meminfo_value(*mem, "MemAvailable:");
      if (total && avail) {
        // The values are in kB, so dividing by 1048576 gives GiB. Used memory is what is not
        // available, which leaves reclaimable cache out of it.
        latest[5] = round1((*total - *avail) / 1048576);
        char buf[64];
        std::snprintf(buf, sizeof buf, "%.1f", *total / 1048576);
        parts.push_back(std::string("\"ram_total\":") + buf);
      }
    }
    if (auto disks = read_file("/proc/diskstats")) {
      uint64_t sectors = 0;
      std::istringstream in(*disks);
      std::string line;
      while (std::getline(in, line)) {
        auto f = split_ws(line);
        // f[2] is the device name and f[5] its sectors read since boot.
        if (f.size() > 5 && counts_as_disk(f[2])) sectors += read_unsigned(f[5]).value_or(0);
      }
      // A steady clock keeps the interval right when the wall clock is set.
      double now = std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
      if (disk_prev) {
        // The sum can fall when a disk goes away; that round counts as 0 instead of wrapping
        // round.
        double moved = sectors > disk_prev->first ? static_cast<double>(sectors - disk_prev->first) : 0;
        // Sectors here are 512 bytes whatever the disk uses: 204800 of them in one second are
        // 104.9 MB/s. The floor on the interval prevents a division by zero.
        latest[6] = round1(moved * 512 / 1e6 / std::max(now - disk_prev->second, 0.001));
      }
      disk_prev = {sectors, now};
    }
    parts.push_back("\"cores\":" + std::to_string(usable_cpus()));
    std::string machine;
    for (size_t i = 0; i < parts.size(); ++i) machine += (i ? "," : "") + parts[i];
    // The slow reads are over by now, so the lock is held only for the copy and status requests do
    // not wait on nvidia-smi.
    with_monitor([&](MonitorState& s) {
      latest[7] = s.live_rate;
      s.latest = latest;
      for (size_t i = 0; i < kMonitorSeries; ++i) {
        // A missing reading is stored as an empty entry, which keeps the same position in every
        // series on the same round.
        s.history[i].push_back(latest[i]);
        if (s.history[i].size() > kMonitorHistory) s.history[i].pop_front();
      }
      if (!machine.empty()) s.machine = machine;
      return 0;
    });
    std::this_thread::sleep_for(std::chrono::seconds(1));
  }
}

// Restarts the clock that write_live_status measures seconds from. The token count and live rate
// stay as they were, so the last rate remains visible.
void monitor_set_idle() {
  with_monitor([](MonitorState& s) {
    s.status = "idle";
    s.status_time = monitor_now();
    return 0;
  });
}

void monitor_note_tokens(uint64_t n) {
  with_monitor([n](MonitorState& s) {
    double now = monitor_now();
    // The first tokens after "reading" start the writing clock, so the rate leaves out the time
    // spent on the prompt.
    if (s.status == "reading") {
      s.status = "writing";
      s.writing_start = now;
    }
    s.made += n;
    // On that first call the elapsed time is zero, and the 0.001 floor makes one token read as
    // 1000 a second until real time has passed.
    s.live_rate = round1(static_cast<double>(s.made) / std::max(now - s.writing_start, 0.001));
    return 0;
  });
}

std::string write_live_status(std::string_view model_name) {
  return with_monitor([&](MonitorState& s) {
    double seconds = round1(monitor_now() - s.status_time);
    double progress = 0;
    if (s.status == "reading") {
      uint64_t fresh = s.prompt_tokens > s.reused_tokens ? s.prompt_tokens - s.reused_tokens : 0;
      // An estimate at 4200 prompt tokens a second, not a measurement: 10000 prompt tokens with
      // 1600 reused leave 8400 fresh, so after 1 second it shows 0.500. The cap of 0.99 keeps it
      // from claiming completion while still reading.
      progress = std::min(0.99, seconds * 4200 / std::max<double>(1, static_cast<double>(fresh)));
    }
    char prog[32];
    std::snprintf(prog, sizeof prog, "%.3f", progress);
    auto opt = [](const std::optional<double>& v) { return v ? number_text(*v) : std::string("null"); };
    // The stored machine text is a list of JSON members without braces, so the latest samples can
    // be appended to it after a comma.
    std::string machine = s.machine.empty() ? "" : s.machine + ",";
    std::string history;
    for (size_t i = 0; i < kMonitorSeries; ++i) {
      machine += (i ? "," : "") + std::string("\"") + kSeries[i] + "\":" + opt(s.latest[i]);
      history += (i ? "," : "") + std::string("\"") + kSeries[i] + "\":[";
      for (size_t k = 0; k < s.history[i].size(); ++k) history += (k ? "," : "") + opt(s.history[i][k]);
      history += "]";
    }
    std::string requests;
    for (size_t i = 0; i < s.requests.size(); ++i) requests += (i ? "," : "") + s.requests[i];
    // stats, places and the request entries are inserted as they stand, so whoever stores them
    // must store valid JSON. Only the model name and mode are quoted here.
    return "{\"model\":" + json_quote(model_name) + ",\"mode\":" + json_quote(s.mode) +
           ",\"ctx\":" + std::to_string(s.ctx) + ",\"engine\":{\"state\":\"" + s.status +
           "\",\"seconds\":" + number_text(seconds) + ",\"progress\":" + prog +
           ",\"prompt_tokens\":" + std::to_string(s.prompt_tokens) + ",\"made\":" + std::to_string(s.made) +
           "},\"waiting\":0,\"stats\":" + s.stats + ",\"places\":" + s.places + ",\"machine\":{" + machine +
           "},\"history\":{" + history + "},\"requests\":[" + requests + "],\"live_tok_s\":" +
           number_text(s.live_rate) + "}";
  });
}

}  // namespace pelk
