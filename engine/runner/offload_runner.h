// The offloaded-pack runner's start: the options and their defaults, the GPU and host memory
// budget, the expert store and the expert side the engine's expert machinery shares, the engine
// built over them and its expert worker thread started.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/options.h"
#include "base/result.h"
#include "models/qwen4x/engine.h"
#include "models/qwen4x/experts_load.h"
#include "offload/qx_scratch.h"
#include "offload/store.h"
#include "packer/weights_config.h"

namespace pelk {

// What the runner shares with the engine's experts loader and its expert worker thread: the load
// state (its pin switch is the pin-pack switch, its budget the host borrow, its list the queue of
// mapped ranges for the worker), the layers' shared settings (their experts-per-token cap is the
// top-k override) and the streaming switch.
struct QxExpertSide {
  QxLoadState load;
  std::shared_ptr<Qwen4xSettings> settings = std::make_shared<Qwen4xSettings>();
  bool streaming = false;
};

// The side's cell: one user at a time; a second take stops the program.
class QxExpertSideCell {
 public:
  class Guard {
   public:
    explicit Guard(QxExpertSideCell& cell);
    ~Guard();
    Guard(const Guard&) = delete;
    Guard& operator=(const Guard&) = delete;
    QxExpertSide& operator*() const { return cell_.side_; }
    QxExpertSide* operator->() const { return &cell_.side_; }

   private:
    QxExpertSideCell& cell_;
  };
  Guard take() { return Guard(*this); }
  bool taken() const { return taken_; }
  // The load state's address, which the engine's layers keep for the engine's life.
  QxLoadState* load_state() { return &side_.load; }

 private:
  QxExpertSide side_;
  bool taken_ = false;
};
using SharedQxSide = std::shared_ptr<QxExpertSideCell>;

// A new side: an empty queue, top-k override 0, an unlimited host borrow, streaming and
// pin-pack off.
SharedQxSide new_qx_expert_side();

// The store as the loading roads make it (the runner's initial host settings).
SharedStore new_offload_runner();

// The store's host settings, read and written as one block.
struct HostSettings {
  uint64_t cpu_threads = 1;
  uint64_t window = 16;
  uint64_t promote = 4;
  uint64_t skip_rank = 0;
  uint64_t skip_rank_later = 0;
  float skip = 0;
  uint8_t mode = 3;  // 0 copy, 1 cpu, 2 split, 3 auto
  bool pin = false;
  bool async_copies = false;
};
HostSettings read_host_settings(const ExpertStore& store);
void write_host_settings(ExpertStore& store, const HostSettings& settings);
// "copy", "cpu", "split" or "auto"; none for another code.
std::optional<std::string_view> host_mode_name(uint8_t mode);
// The code of one of those names.
std::optional<uint8_t> host_mode_code(std::string_view name);

// The loaded engine and the two records its expert machinery works through. The side is declared
// first: the engine's layers keep its load state's address, so the engine goes before it.
struct OffloadRunner {
  SharedQxSide side;
  SharedStore store;
  std::unique_ptr<Qwen4xEngine> engine;
};

// The machine as the start reads it; tests give their own.
struct RunnerMachine {
  // Host memory: the directory holding proc/meminfo ("/" for the machine itself).
  std::filesystem::path root = "/";
  // GPU 0's free bytes; empty: open GPU 0 and ask the driver. None: unknown (15.0 GiB assumed).
  std::function<std::optional<uint64_t>()> gpu_free;
};

// MemAvailable of root/proc/meminfo in GiB (kB / 2^20); none when unreadable or absent.
std::optional<double> mem_available_gib(const std::filesystem::path& root);

// The budget's inputs, as the start gathers them.
struct BudgetInputs {
  Layout layout = Layout::i4;
  std::optional<Layout> hi;       // the second layout; none: no second layout
  uint64_t chunk = 128;
  uint64_t ctx = 33536;
  uint64_t whole = 32768;         // already capped at ctx
  bool no_stream = false;
  uint64_t place = 1;             // the largest place of a layer, bytes
  uint64_t experts_per_token = 0;
  double free_gib = 15.0;
  double headroom_gib = 0;
  std::optional<double> cache_gb_option;  // --cache-gb
  uint64_t counted_layers = 1;    // the model's layers, and the MTP layer when it counts
};
struct Budget {
  double base_gib = 0;        // the layout's reserve, with the hi layout's part
  double streaming_gib = 0;
  double reserved_gib = 0;
  double computed_cache_gb = 0;
  double cache_gb = 0;        // after --cache-gb
  uint64_t places_per_layer = 0;
};
// The GPU budget: what the engine keeps, what is left for the expert places, and the places each
// layer gets. A pure function of its inputs.
Budget offload_budget(const BudgetInputs& in);
// The streaming reserve's bytes for chunk rows of k pairs and the largest place.
uint64_t streaming_reserve_bytes(uint64_t chunk, uint64_t experts_per_token, uint64_t place);
// The host borrow: max(available - headroom, 0) GiB in bytes, saturating; unlimited when the
// available memory is unknown.
uint64_t host_borrow_bytes(std::optional<double> available_gib, double headroom_gib);

// Option readers of the start ("--{} {}: not a number" and the other texts of the options).
// (The command line's own layout option has other names and texts.)
Result<std::optional<Layout>, std::string> qx_layout_option(const std::vector<Opt>& options);  // none: auto
Result<double, std::string> option_float(const std::vector<Opt>& options, std::string_view name, double fallback);
Result<float, std::string> option_skip(const std::vector<Opt>& options);
Result<uint8_t, std::string> parse_mode(const std::optional<std::string>& value);
Result<std::optional<Layout>, std::string> hi_option(const std::vector<Opt>& options, Layout layout);

// The pin-pack decision from the option's value (absent: off), MemAvailable and the pack's host
// GiB, with the line it logs (empty: none); "--pin-pack {}: on, off or auto" for another value.
struct PinDecision {
  bool pin = false;
  std::string line;
};
Result<PinDecision, std::string> pin_pack_decision(const std::optional<std::string>& value,
                                                   std::optional<double> available_gib, double pack_gib);

// {"gb":{:.2},"per_layer":{}} as the monitor's places text.
void monitor_set_places(uint64_t per_layer, double gb);

// The start: options, budget, store, side, the engine, its expert worker thread.
Result<OffloadRunner, std::string> start_offload_runner(const std::string& checkpoint_dir, const std::string& pack_dir,
                                                        const std::vector<Opt>& options,
                                                        const RunnerMachine& machine = {});

// The engine's draft settings from the options: segmented, draft vocabulary, draft minimum
// probability, skinny. A failure returns at once; what was set before it stays.
Status read_draft_options(Qwen4xEngine& engine, const std::vector<Opt>& options);

}  // namespace pelk
