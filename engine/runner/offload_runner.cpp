/*
 * Turns the options and the machine's free memory into a running offloaded engine.
 * start_offload_runner reads the checkpoint's config and the pack, sizes the GPU's expert places
 * with offload_budget, fills the store's host settings and the expert side, builds the engine over
 * both and starts the worker thread last. The option readers here give back a value or an error
 * text, and the start returns the first error it meets. The store and the side travel in the
 * returned OffloadRunner, and the engine works on the side's load state by address, so the side
 * must outlive it.
 */
#include "runner/offload_runner.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <chrono>
#include <cmath>
#include <cstdarg>
#include <cstdio>
#include <limits>

#include "base/error.h"
#include "base/fs.h"
#include "base/log_line.h"
#include "gpu/dev.h"
#include "models/qwen4x/prefault.h"
#include "server/monitor.h"
#include "weights/offload_pack.h"
#include "weights/qwen4x_config.h"

namespace pelk {
namespace {

constexpr double kGiB = 1073741824.0;

std::string printed(const char* format, ...) __attribute__((format(printf, 1, 2)));
std::string printed(const char* format, ...) {
  // Longer text is cut at 1023 characters, since vsnprintf keeps the last byte for the terminator.
  char buf[1024];
  va_list args;
  va_start(args, format);
  std::vsnprintf(buf, sizeof buf, format, args);
  va_end(args);
  return buf;
}

std::string not_a_number(std::string_view name, std::string_view value) {
  return "--" + std::string(name) + " " + std::string(value) + ": not a number";
}

// A decimal floating-point text, an optional sign included, read whole.
std::optional<double> read_float(std::string_view text) {
  // from_chars takes a leading minus but no plus, so one plus is dropped here; a second one is
  // refused on the next line.
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty() || text.front() == '+') return std::nullopt;
  double v = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  // Requiring the end pointer to reach the end of the text refuses "12abc". A value outside the
  // double range, such as 1e999, sets ec and is refused too.
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return v;
}

// The same text as a 32-bit float: past the float range it is an infinity, as the float reader says.
std::optional<float> read_float32(std::string_view text) {
  auto v = read_float(text);
  if (!v) return std::nullopt;
  // Casting a finite double beyond the float range is undefined in C++, so a value such as 1e39
  // must be turned into an infinity before the cast below.
  if (std::fabs(*v) > double(std::numeric_limits<float>::max()) && !std::isinf(*v))
    return *v > 0 ? std::numeric_limits<float>::infinity() : -std::numeric_limits<float>::infinity();
  return float(*v);
}

uint64_t saturating_u64(double v) {
  // Written as a negated comparison so that NaN also gives 0, along with negatives and zero.
  if (!(v > 0)) return 0;
  // As a double this literal is 2^64, the first value that does not fit; casting it or anything
  // larger would be undefined.
  if (v >= 18446744073709551615.0) return std::numeric_limits<uint64_t>::max();
  return uint64_t(v);
}

// GPU 0's free bytes from the driver; none when it cannot be opened or asked.
std::optional<uint64_t> driver_gpu_free() {
  // The device is opened before the query and stays in scope until the figure has been read.
  auto device = open_device(0);
  if (!device) return std::nullopt;
  auto info = get_mem_info();
  if (!info) return std::nullopt;
  return info->first;
}

}  // namespace

QxExpertSideCell::Guard::Guard(QxExpertSideCell& cell) : cell_(cell) {
  // A second take while a guard lives is a programming fault and does not wait, so code holding a
  // guard must not reach another take() on the same cell.
  if (cell.taken_) internal_fault("an expert side that nobody holds");
  cell.taken_ = true;
}
// Frees the cell at the end of the guard's scope, early returns included. A temporary guard, as in
// take()->settings, frees it at the end of its statement.
QxExpertSideCell::Guard::~Guard() { cell_.taken_ = false; }

SharedQxSide new_qx_expert_side() {
  auto cell = std::make_shared<QxExpertSideCell>();
  cell->load_state()->budget = std::numeric_limits<uint64_t>::max();
  return cell;
}

SharedStore new_offload_runner() { return new_expert_store(); }

// Must stay the mirror of write_host_settings: a field added to one and not the other is lost when
// settings are read, changed and written back. The two switches are integers in the store, and a
// nonzero value reads as true.
HostSettings read_host_settings(const ExpertStore& store) {
  HostSettings s;
  s.cpu_threads = store.host_threads;
  s.window = store.recent_window;
  s.promote = store.prefetch_limit;
  s.skip_rank = store.rank_drops[0];
  s.skip_rank_later = store.rank_drops[1];
  s.skip = store.host_weight_floor;
  s.mode = store.planning_mode;
  s.pin = store.host_products != 0;
  s.async_copies = store.threads_switch != 0;
  return s;
}

// Overwrites the whole block, so a caller changing one field should start from read_host_settings;
// otherwise the HostSettings defaults replace the rest.
void write_host_settings(ExpertStore& store, const HostSettings& s) {
  store.host_threads = s.cpu_threads;
  store.recent_window = s.window;
  store.prefetch_limit = s.promote;
  store.rank_drops = {s.skip_rank, s.skip_rank_later};
  store.host_weight_floor = s.skip;
  store.planning_mode = s.mode;
  store.host_products = s.pin ? 1 : 0;
  store.threads_switch = s.async_copies ? 1 : 0;
}

namespace {
// The position is the mode code kept in planning_mode, so reordering these names would change what
// a stored code means.
constexpr std::array<std::string_view, 4> kModeNames{"copy", "cpu", "split", "auto"};
}

std::optional<std::string_view> host_mode_name(uint8_t mode) {
  if (mode < kModeNames.size()) return kModeNames[mode];
  return std::nullopt;
}

std::optional<uint8_t> host_mode_code(std::string_view name) {
  for (size_t i = 0; i < kModeNames.size(); ++i)
    if (kModeNames[i] == name) return uint8_t(i);
  return std::nullopt;
}

// Unknown memory is kept apart from zero because the callers treat it differently:
// host_borrow_bytes then sets no limit, while "--pin-pack auto" declines to pin.
std::optional<double> mem_available_gib(const std::filesystem::path& root) {
  auto text = read_file((root / "proc/meminfo").string());
  if (!text.ok()) return std::nullopt;
  auto kb = meminfo_value(*text, "MemAvailable:");
  if (!kb) return std::nullopt;
  return *kb / 1048576.0;
}

uint64_t streaming_reserve_bytes(uint64_t chunk, uint64_t experts_per_token, uint64_t place) {
  const uint64_t rows = chunk * experts_per_token;
  const uint64_t sixteen = 16 * place;
  // Fits as many blocks of 16 places as 320 MiB holds; the max keeps a place of 0 bytes from
  // dividing by zero.
  const uint64_t q = sixteen <= 335544320 ? 335544320 / std::max<uint64_t>(sixteen, 1) : 0;
  // The count is at least 3 and at most 16. Places of 2 MiB make 32 MiB blocks, so q is 10 and n
  // is 10; places of 6 MiB make 96 MiB blocks, so q is 3 and n is 3.
  const uint64_t n = q < 4 ? 3 : std::min<uint64_t>(q, 16);
  // Only the 4096-byte part is capped at 16384 rows, while the 8 bytes a row grow with the full
  // count. Each of the n blocks carries 1.5 MiB on top of its 16 places.
  return std::min<uint64_t>(rows, 16384) * 4096 + rows * 8 + n * (sixteen + 1572864);
}

// Subtracts the fixed and per-token reserves from the free memory and spreads the rest over the
// layers. With i4 and i5 as hi, chunk 128, ctx 33536, no streaming part and no headroom, the
// reserve is 2.95 + 0.886 + 0.043 + 0.939 + 0.3 = 5.118 GiB. Of 15 GiB free, 9.882 GiB or 10.61 GB
// is left, which gives 48 layers of 2 MB places 110 places each.
Budget offload_budget(const BudgetInputs& in) {
  Budget b;
  b.base_gib = in.layout == Layout::i5 ? 3.05 : in.layout == Layout::i4 ? 2.6 : 3.4;
  // A second layout costs extra only when it differs from the first.
  if (in.hi && *in.hi != in.layout) b.base_gib += 0.35;
  if (in.whole == 0 && !in.no_stream)
    b.streaming_gib = double(streaming_reserve_bytes(in.chunk, in.experts_per_token, in.place)) / kGiB;
  b.reserved_gib = b.base_gib + 0.886 + double(in.chunk) * 0.000335 + double(in.ctx) * 0.000028 + 0.3 +
                   b.streaming_gib + in.headroom_gib;
  // The cache never falls below 0.5 GiB, even when the reserve exceeds the free memory. The
  // reserve is in GiB and the cache in GB of 1e9 bytes, hence the conversion.
  b.computed_cache_gb = std::max(in.free_gib - b.reserved_gib, 0.5) * kGiB / 1e9;
  const double option = in.cache_gb_option.value_or(b.computed_cache_gb);
  // --cache-gb can only shrink the cache: asking for 20 where 10.61 was computed still gives
  // 10.61.
  const double smaller = std::min(option, b.computed_cache_gb);
  b.cache_gb = std::isnan(smaller) ? option : smaller;
  // Rounds down so that the places of all counted layers together stay within cache_gb; a negative
  // --cache-gb ends as 0 places.
  b.places_per_layer = saturating_u64(std::floor(b.cache_gb * 1e9 / (double(in.counted_layers) * double(in.place))));
  return b;
}

uint64_t host_borrow_bytes(std::optional<double> available_gib, double headroom_gib) {
  // The largest double stands for unknown memory: after the subtraction and the scaling it is
  // still far above 2^64, so the result saturates. A known 64 GiB with 8 of headroom gives 56 GiB,
  // or 60129542144 bytes.
  const double avail = available_gib.value_or(std::numeric_limits<double>::max());
  return saturating_u64(std::max(avail - headroom_gib, 0.0) * kGiB);
}

// An empty optional is a success meaning "auto", which the start resolves to i4; an unknown name
// is an error.
Result<std::optional<Layout>, std::string> qx_layout_option(const std::vector<Opt>& options) {
  auto value = option_value(options, "layout");
  if (!value || *value == "auto") return std::optional<Layout>();
  static const std::array<std::pair<std::string_view, Layout>, 8> names{{{"mma", Layout::mma},
                                                                         {"mma12", Layout::mma12},
                                                                         {"a", Layout::mma_fp8},
                                                                         {"i6", Layout::i6},
                                                                         {"i5", Layout::i5},
                                                                         {"i4", Layout::i4},
                                                                         {"i4x", Layout::i4x},
                                                                         {"i3", Layout::i3}}};
  for (const auto& [name, layout] : names)
    if (name == *value) return std::optional<Layout>(layout);
  return err("--layout " + *value + ": auto, mma, mma12, a, i6, i5, i4, i4x or i3");
}

// The fallback serves an absent option only; a value that is present but malformed is an error and
// never falls back.
Result<double, std::string> option_float(const std::vector<Opt>& options, std::string_view name, double fallback) {
  auto value = option_value(options, name);
  if (!value) return fallback;
  auto v = read_float(*value);
  if (!v) return err(not_a_number(name, *value));
  return *v;
}

Result<float, std::string> option_skip(const std::vector<Opt>& options) {
  auto value = option_value(options, "skip");
  if (!value) return 0.0f;
  auto v = read_float32(*value);
  if (!v) return err(not_a_number("skip", *value));
  return *v;
}

Result<uint8_t, std::string> parse_mode(const std::optional<std::string>& value) {
  // Without --mode the start uses cpu (1), not the auto (3) that a default HostSettings holds.
  if (!value) return uint8_t{1};
  if (auto code = host_mode_code(*value)) return *code;
  return err(std::string("--mode: copy, cpu, split or auto"));
}

Result<std::optional<Layout>, std::string> hi_option(const std::vector<Opt>& options, Layout layout) {
  auto value = option_value(options, "hi");
  // Only i4 gets a second layout by default, i5; "--hi none" switches that off.
  if (!value) return layout == Layout::i4 ? std::optional<Layout>(Layout::i5) : std::nullopt;
  if (*value == "none") return std::optional<Layout>();
  if (*value == "i6") return std::optional<Layout>(Layout::i6);
  if (*value == "i5") return std::optional<Layout>(Layout::i5);
  if (*value == "i4") return std::optional<Layout>(Layout::i4);
  return err("--hi " + *value + ": i6, i5, i4 or none");
}

Result<PinDecision, std::string> pin_pack_decision(const std::optional<std::string>& value,
                                                   std::optional<double> available_gib, double pack_gib) {
  PinDecision d;
  // Off and absent leave the line empty, so nothing is logged.
  if (!value || *value == "off") return d;
  if (*value == "on") {
    d.pin = true;
  } else if (*value == "auto") {
    // Wants 12 GiB beyond the pack: a 50 GiB pack is pinned at 62 GiB available and stays mapped
    // at 61. Unknown memory counts as too little, and the line then shows 0.0.
    d.pin = available_gib && *available_gib >= pack_gib + 12.0;
    if (!d.pin)
      d.line = printed("the pack stays mapped, not pinned: %.1f GiB free, where its %.1f GiB and 12 more are wanted "
                       "(--pin-pack on to pin anyway)",
                       available_gib.value_or(0.0), pack_gib);
  } else {
    return err("--pin-pack " + *value + ": on, off or auto");
  }
  if (d.pin) d.line = printed("the pack's experts pinned in host memory: %.1f GiB", pack_gib);
  return d;
}

void monitor_set_places(uint64_t per_layer, double gb) {
  // The text is built before the monitor is entered, so the callback only moves it in.
  std::string text = printed("{\"gb\":%.2f,\"per_layer\":%llu}", gb, static_cast<unsigned long long>(per_layer));
  with_monitor([&](MonitorState& m) { m.places = std::move(text); });
}

Result<OffloadRunner, std::string> start_offload_runner(const std::string& checkpoint_dir, const std::string& pack_dir,
                                                        const std::vector<Opt>& options,
                                                        const RunnerMachine& machine) {
  auto layout_choice = qx_layout_option(options);
  if (!layout_choice) return err(std::move(layout_choice).error());
  const Layout layout = layout_choice->value_or(Layout::i4);
  auto chunk = option_number(options, "chunk", 128);
  if (!chunk) return err(std::move(chunk).error());
  auto ctx = option_number(options, "ctx", 33536);
  if (!ctx) return err(std::move(ctx).error());

  // Read once, before the pack is read, so the pinning decision and the host borrow further down
  // rest on the same figure.
  const std::optional<double> available = mem_available_gib(machine.root);
  if (available) log_line(printed("MemAvailable %.1f GiB", *available));

  auto config = read_config_qwen4x(checkpoint_dir);
  if (!config) return err(std::move(config).error());
  const uint64_t n_layers = config->num_hidden_layers;
  auto pack = read_offload_pack(pack_dir, config->hidden_size, config->moe_intermediate_size);
  if (!pack) return err(std::move(pack).error());

  std::vector<std::string> copies;
  if (auto side = option_value(options, "side")) {
    size_t start = 0;
    for (;;) {
      // Splits on commas and keeps empty parts: "a,b" gives "a" and "b", and "a," gives "a" and an
      // empty name.
      const size_t comma = side->find(',', start);
      copies.push_back(side->substr(start, comma == std::string::npos ? std::string::npos : comma - start));
      if (comma == std::string::npos) break;
      start = comma + 1;
    }
  } else {
    // Without --side, the names of the given options decide which copies are looked for, and at
    // most one found copy is used.
    std::vector<std::string> names;
    for (const Opt& o : options) names.push_back(o.name);
    if (auto found = find_side_copy(side_copy_candidates(names), names, pack_dir)) copies.push_back(*found);
  }
  if (auto read = read_gpu_copies(*pack, copies); !read) return err(std::move(read).error());

  const std::vector<uint64_t> layers = pack_expert_layers(*pack, n_layers);
  // A pack lacking some layers is refused here, before any budget or engine is made from it.
  if (layers.size() != n_layers)
    return err(pack_dir + ": " + std::to_string(layers.size()) + " of the model's " + std::to_string(n_layers) +
               " layers of experts");

  const std::optional<uint64_t> gpu_free = machine.gpu_free ? machine.gpu_free() : driver_gpu_free();
  auto hi = hi_option(options, layout);
  if (!hi) return err(std::move(hi).error());

  BudgetInputs in;
  in.layout = layout;
  in.hi = *hi;
  in.chunk = *chunk;
  in.ctx = *ctx;
  in.free_gib = gpu_free ? double(*gpu_free) / kGiB : 15.0;
  // The fallback of 1 byte keeps the division by the place size in offload_budget defined when the
  // pack reports no largest place.
  in.place = max_place_bytes(*pack, layers).value_or(1);
  auto whole = option_number(options, "whole", 32768);
  if (!whole) return err(std::move(whole).error());
  // Capped at the context, so --ctx 8192 lowers the default 32768 to 8192. A result of 0 makes the
  // budget add the streaming reserve, unless --no-stream is given.
  in.whole = std::min(*whole, *ctx);
  in.no_stream = has_flag(options, "no-stream");
  in.experts_per_token = config->num_experts_per_tok;
  auto headroom = option_float(options, "headroom-gb", 0.0);
  if (!headroom) return err(std::move(headroom).error());
  in.headroom_gib = *headroom;
  // Left unset when the option is absent, because offload_budget must tell "no wish" from an
  // explicit 0.
  if (option_value(options, "cache-gb")) {
    auto cache = option_float(options, "cache-gb", 0.0);
    if (!cache) return err(std::move(cache).error());
    in.cache_gb_option = *cache;
  }
  // The MTP layer is looked up in the pack at index n_layers, one past the model's own layers.
  // Option, config and pack must all agree before it is used.
  const bool mtp = !has_flag(options, "no-mtp") && config->mtp_num_hidden_layers > 0 &&
                   find_pack_layer(*pack, n_layers) != nullptr;
  // Counting the MTP layer thins the places for all: 10.61 GB over 49 layers instead of 48 gives
  // 108 places of 2 MB each, not 110.
  in.counted_layers = n_layers + (mtp ? 1 : 0);
  const Budget budget = offload_budget(in);

  log_line(printed("the pack: %.1f GiB in %llu layers; the GPU's places: %.2f GB, %llu a layer of %.2f MB",
                   double(pack_file_bytes(*pack)) / kGiB, static_cast<unsigned long long>(n_layers), budget.cache_gb,
                   static_cast<unsigned long long>(budget.places_per_layer), double(in.place) / 1e6));
  monitor_set_places(budget.places_per_layer, budget.cache_gb);

  OffloadRunner runner;
  runner.store = new_offload_runner();
  HostSettings host;
  auto mode = parse_mode(option_value(options, "mode"));
  if (!mode) return err(std::move(mode).error());
  host.mode = *mode;
  auto threads = option_number(options, "cpu-threads", 16);
  if (!threads) return err(std::move(threads).error());
  // A request for 0 threads becomes 1.
  host.cpu_threads = std::max<uint64_t>(*threads, 1);
  host.pin = !has_flag(options, "no-pin");
  auto skip = option_skip(options);
  if (!skip) return err(std::move(skip).error());
  host.skip = *skip;
  auto rank = option_number(options, "skip-rank", 3);
  if (!rank) return err(std::move(rank).error());
  host.skip_rank = *rank;
  auto later = option_number(options, "skip-rank-later", 6);
  if (!later) return err(std::move(later).error());
  host.skip_rank_later = *later;
  host.async_copies = !has_flag(options, "no-async-copies");
  // No option here sets window or promote, so the store gets the HostSettings defaults of 16 and 4
  // for them.
  write_host_settings(*runner.store->write(), host);

  runner.side = new_qx_expert_side();
  const double pack_gib = double(pack_host_bytes(*pack)) / kGiB;
  auto pin = pin_pack_decision(option_value(options, "pin-pack"), available, pack_gib);
  if (!pin) return err(std::move(pin).error());
  if (!pin->line.empty()) log_line(pin->line);
  // Reads the option already used for the GPU budget, with another fallback: absent, it means 0
  // GiB on the GPU and 8 on the host, while --headroom-gb 2 sets both to 2.
  auto borrow_headroom = option_float(options, "headroom-gb", 8.0);
  if (!borrow_headroom) return err(std::move(borrow_headroom).error());
  {
    // The braces matter: this guard must be gone before the side is taken again for the settings
    // below, or that take ends in internal_fault.
    auto side = runner.side->take();
    side->load.pin = pin->pin;
    side->streaming = !has_flag(options, "no-stream");
    side->load.budget = host_borrow_bytes(available, *borrow_headroom);
  }

  OptsQx opts;
  opts.spec = false;
  opts.context = *ctx;
  opts.chunk = *chunk;
  opts.whole = in.whole;
  opts.device = 0;
  opts.chunked_delta = true;
  opts.mtp = mtp;
  opts.layout = uint8_t(layout);
  // 0xff marks "no second layout", so no Layout may ever take that code.
  opts.level = *hi ? uint8_t(**hi) : uint8_t(0xff);
  QxRunnerContext inputs;
  // Points into the cell that runner.side owns on the heap, so moving the runner out to the caller
  // leaves the address valid.
  inputs.load = runner.side->load_state();
  inputs.store = runner.store;
  inputs.settings = runner.side->take()->settings;
  inputs.places = budget.places_per_layer;
  const auto start = std::chrono::steady_clock::now();
  auto engine = make_qwen4x_engine(checkpoint_dir, *pack, opts, inputs);
  if (!engine) return err(std::move(engine).error());
  runner.engine = std::move(*engine);
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  const Qwen4xEngine& e = *runner.engine;
  log_line(printed("loaded in %.1f s: %s", seconds,
                   gpu_memory_or_zero(e.device, e.weights.device_bytes, layout_name(layout), e.working_bytes).c_str()));
  // Started only once the engine exists, so the error returns above leave no worker thread behind.
  start_qx_expert_thread(*runner.side->load_state());
  return runner;
}

Status read_draft_options(Qwen4xEngine& engine, const std::vector<Opt>& options) {
  engine.graphs = !has_flag(options, "no-segmented");
  auto vocab = option_number(options, "draft-vocab", 98304);
  // Status works the other way round from Result: a text is the failure, and nullopt at the end is
  // success.
  if (!vocab) return std::move(vocab).error();
  engine.draft_vocab_rows = *vocab;
  auto min_p = option_value(options, "draft-min-p");
  if (min_p) {
    auto v = read_float32(*min_p);
    if (!v) return not_a_number("draft-min-p", *min_p);
    engine.draft_min_p = *v;
  } else {
    engine.draft_min_p = 0.7f;
  }
  engine.skinny_products = !has_flag(options, "no-skinny");
  return std::nullopt;
}

}  // namespace pelk
