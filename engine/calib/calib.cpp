/*
 * Measures a model on a built-in corpus and turns the results into its KV tables and their report.
 * Three passes share one probe attached to the engine, and their order matters. The first fills
 * histograms from which the bases are chosen; the second counts exceptions under held-out bases;
 * the third runs each token id alone under the final bases. The device results are read back after
 * each pass, and the helpers in the first half reduce them to rates, leaf needs and report
 * entries. dense_kv_calibrator wraps all this with the loading of engine, tokenizer and chat
 * template.
 */
#include "calib/calib.h"

#include <algorithm>
#include <array>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <unordered_set>

#include "base/version.h"
#include "core/kv.h"
#include "core/kvplan.h"
#include "models/dense/forward.h"
#include "models/dense/products.h"

namespace pelk {

namespace fs = std::filesystem;

namespace {

using SteadyClock = std::chrono::steady_clock;

// Positions covered by one leaf block; the probe's length is rounded up to a multiple of this.
constexpr uint64_t kBlock = 16;
// Width, in positions, of one entry in the by_depth report.
constexpr uint64_t kDepthWindow = 4096;
// Highest exception rate still accepted, as a fraction: 0.15 percent of the values.
constexpr double kRefusalRate = 0.0015;
// Rows the calibration engine is made with, which also caps the size of a sweep step.
constexpr uint64_t kCalibrationRows = 4096;

double seconds_since(SteadyClock::time_point start) { return std::chrono::duration<double>(SteadyClock::now() - start).count(); }

std::string whole_seconds(double s) {
  char buf[64];
  std::snprintf(buf, sizeof buf, "%.0f", s);
  return buf;
}

// Half away from zero, to `places` decimals.
double round_to(double v, int places) {
  const double scale = std::pow(10.0, places);
  return std::round(v * scale) / scale;
}

std::string engine_version() {
  constexpr std::string_view prefix = "pelk-engine ";
  std::string_view line = kVersionLine;
  // A line without the prefix is returned whole.
  return std::string(line.starts_with(prefix) ? line.substr(prefix.size()) : line);
}

template <class T>
T largest(const std::vector<T>& v) {
  // max_element on an empty vector returns end, which must not be dereferenced, so empty input
  // reports zero.
  return v.empty() ? T{} : *std::max_element(v.begin(), v.end());
}

}  // namespace

// ---- the rules ------------------------------------------------------------------------------------

uint64_t calibration_length(uint64_t span, uint64_t max_positions) {
  // Zero positions means the model states no limit. The result stays at least one below the limit:
  // a span of 8192 gives 8192 when the model allows 10000, since the limit is then 8256, but 8191
  // when it allows exactly 8192.
  const uint64_t limit = max_positions != 0 && max_positions <= span + 64 ? max_positions : span + 64;
  return std::min(span, limit - 1);
}

std::vector<SweepStep> sweep_steps(uint64_t vocab, uint64_t rows) {
  // The step size is rounded down to a multiple of 64 but is at least 64. With a vocabulary of
  // 1000 and 300 rows it is 256, giving starts 0, 256, 512 and 768.
  const uint64_t z = std::max<uint64_t>(64, std::min(vocab, rows)) & ~uint64_t{63};
  std::vector<SweepStep> steps;
  for (uint64_t first = 0; first < vocab; first += z) {
    const uint64_t n = std::min(vocab - first, z);
    // Each start is already a multiple of 64, so only the last step can fail to be direct. In the
    // example above it has 232 rows, which 64 does not divide.
    steps.push_back({first, n, first % 64 == 0 && n % 64 == 0});
  }
  return steps;
}

bool kv_refused(double key_rate, double value_rate) {
  // A NaN on one side leaves the decision to the other. The test is strict, so 3 exceptions in
  // 2000 values, exactly the limit, still pass.
  double worst = std::isnan(key_rate) ? value_rate : std::isnan(value_rate) ? key_rate : std::max(key_rate, value_rate);
  return worst > kRefusalRate;
}

std::vector<std::string> calib_kinds(const std::vector<CorpusDoc>& docs) {
  std::vector<std::string> kinds;
  for (const CorpusDoc& d : docs) kinds.push_back(d.kind);
  // unique removes only neighbouring duplicates, so the sort must come first. The resulting order
  // also fixes the kind index k used in the histogram, the held-out bases and the exception
  // counts.
  std::sort(kinds.begin(), kinds.end());
  kinds.erase(std::unique(kinds.begin(), kinds.end()), kinds.end());
  return kinds;
}

// Picks one base per side, layer and channel from the counts of all kinds together, and another
// for each kind from the counts of the other kinds. Measuring a kind with the latter shows how the
// bases do on text that had no part in choosing them.
CalibBases choose_bases(std::span<const uint32_t> histogram, uint64_t kinds, uint64_t layers, uint64_t channels) {
  CalibBases out;
  const uint64_t per_side = layers * channels;
  // Keys fill the first half and values the second; calibrate_kv_tables splits the array at that
  // point.
  out.bases.assign(2 * per_side, 0);
  out.held_out.assign(kinds * 2 * per_side, 0);
  if (kinds == 0) return out;
  std::array<int64_t, 128> total{}, rest{};
  for (uint64_t side = 0; side < 2; ++side)
    for (uint64_t cell = 0; cell < per_side; ++cell) {  // cell = layer x channels + channel
      // The histogram is laid out as kind, side, cell, then 128 classes. With 100 cells per side,
      // kind 1, side 0, cell 5 starts at (2 x 100 + 5) x 128 = 26240.
      auto counts = [&](uint64_t kind) { return histogram.subspan(((kind * 2 + side) * per_side + cell) * 128, 128); };
      total.fill(0);
      for (uint64_t k = 0; k < kinds; ++k) {
        auto h = counts(k);
        for (int b = 0; b < 128; ++b) total[b] += h[b];
      }
      out.bases[side * per_side + cell] = static_cast<uint8_t>(best_base(total));
      for (uint64_t k = 0; k < kinds; ++k) {
        auto h = counts(k);
        // Taking the kind's own counts from the total avoids summing the other kinds again for
        // each one.
        for (int b = 0; b < 128; ++b) rest[b] = total[b] - h[b];
        out.held_out[(k * 2 + side) * per_side + cell] = static_cast<uint8_t>(best_base(rest));
      }
    }
  return out;
}

// Works out two views of the same counts: the worst single layer of a kind, and each kind's rate
// pooled over its layers. The rates that decide refusal are the highest pooled ones, so one bad
// layer shows in the report without deciding alone.
RateMeta exception_rate_meta(const std::vector<std::string>& kinds, uint64_t layers,
                             std::span<const uint64_t> exceptions, std::span<const uint64_t> value_counts) {
  const std::vector<std::string> names = layer_names(layers);
  struct Worst {
    double rate = 0;
    std::string where;
  } worst[2];
  RateMeta out;
  std::vector<std::pair<std::string, KvReport>> per_kind;
  for (uint64_t k = 0; k < kinds.size(); ++k) {
    uint64_t sums[2] = {0, 0}, values = 0;
    for (uint64_t l = 0; l < layers; ++l) {
      const uint64_t n = value_counts[k * layers + l];
      values += n;
      for (uint64_t side = 0; side < 2; ++side) {
        const uint64_t e = exceptions[(k * 2 + side) * layers + l];
        sums[side] += e;
        // The divisor is at least 1, so a layer with no values gives rate 0 instead of NaN.
        const double rate = static_cast<double>(e) / static_cast<double>(std::max<uint64_t>(n, 1));
        // Only a strictly higher rate replaces the worst, so the first of equals is kept, and the
        // place stays empty when there were no exceptions.
        if (rate > worst[side].rate) worst[side] = {rate, names[l] + " (" + kinds[k] + ")"};
      }
    }
    const double denominator = static_cast<double>(std::max<uint64_t>(values, 1));
    const double kr = static_cast<double>(sums[0]) / denominator, vr = static_cast<double>(sums[1]) / denominator;
    if (kr > out.key_rate) out.key_rate = kr;
    if (vr > out.value_rate) out.value_rate = vr;
    per_kind.push_back({kinds[k], KvReport::object({{"k", KvReport::num(kr)},
                                                    {"v", KvReport::num(vr)},
                                                    {"values", KvReport::num(static_cast<double>(values))}})});
  }
  auto tensor = [](const Worst& w) {
    return KvReport::object({{"rate", KvReport::num(w.rate)}, {"worst", KvReport::str(w.where)}});
  };
  out.per_kind = KvReport::object(std::move(per_kind));
  out.per_tensor = KvReport::object({{"k", tensor(worst[0])}, {"v", tensor(worst[1])}});
  out.held_out_rate = KvReport::object({{"k", KvReport::num(out.key_rate)}, {"v", KvReport::num(out.value_rate)}});
  return out;
}

// Flattens the needs into three parallel vectors, one entry per layer and block of each item, so
// index i means the same block in all three.
LeafBlocks leaf_blocks(std::span<const BlockItem> items, std::span<const uint32_t> block_needs, uint64_t layers,
                       uint64_t blocks, uint64_t kv_heads) {
  LeafBlocks out;
  for (uint64_t l = 0; l < layers; ++l)
    for (const BlockItem& item : items)
      for (uint64_t b = item.first; b < item.end; ++b) {
        // The needs are laid out as sequence, layer, block, then head, and the slice covers all
        // heads of one block.
        auto needs = block_needs.subspan(((item.sequence * layers + l) * blocks + b) * kv_heads, kv_heads);
        int64_t total = 0, bay = 0;
        for (uint32_t need : needs) {
          total += need;
          // Only what a head needs beyond 3 counts towards the bay. Needs of 5, 2 and 4 give a
          // total of 11 and a bay need of 2 + 0 + 1 = 3.
          bay += std::max<int64_t>(int64_t(need) - 3, 0);
        }
        out.totals.push_back(total);
        out.bay_needs.push_back(bay);
        // The depth is the block's first position: block 3 is at 48.
        out.depths.push_back(kBlock * b);
      }
  return out;
}

KvReport leaves_meta(const LeafBlocks& leaves) {
  const size_t n = leaves.totals.size();
  int64_t sum = 0;
  for (int64_t t : leaves.totals) sum += t;
  return KvReport::object({
      {"n", KvReport::num(static_cast<double>(n))},
      {"total_mean", KvReport::num(static_cast<double>(sum) / static_cast<double>(std::max<size_t>(n, 1)))},
      {"total_p99", KvReport::num(static_cast<double>(quantile(leaves.totals, 0.99f)))},
      {"total_max", KvReport::num(static_cast<double>(largest(leaves.totals)))},
      {"bay_need_p99", KvReport::num(static_cast<double>(quantile(leaves.bay_needs, 0.99f)))},
      {"bay_need_p999", KvReport::num(static_cast<double>(quantile(leaves.bay_needs, 0.999f)))},
      {"bay_need_max", KvReport::num(static_cast<double>(largest(leaves.bay_needs)))},
  });
}

KvReport by_depth_meta(const LeafBlocks& leaves, uint64_t span) {
  std::vector<KvReport> windows;
  for (uint64_t from = 0; from < span; from += kDepthWindow) {
    std::vector<int64_t> needs;
    // Windows are half-open, so a block at depth 4096 belongs to the second one.
    for (size_t i = 0; i < leaves.depths.size(); ++i)
      if (leaves.depths[i] >= from && leaves.depths[i] < from + kDepthWindow) needs.push_back(leaves.bay_needs[i]);
    // Windows without blocks are left out, so readers must go by "from" and not by the place in
    // the array.
    if (needs.empty()) continue;
    int64_t sum = 0;
    for (int64_t v : needs) sum += v;
    windows.push_back(KvReport::object({
        {"from", KvReport::num(static_cast<double>(from))},
        {"leaves", KvReport::num(static_cast<double>(needs.size()))},
        {"bay_need_mean", KvReport::num(round_to(static_cast<double>(sum) / static_cast<double>(needs.size()), 3))},
        {"bay_need_p999", KvReport::num(static_cast<double>(quantile(needs, 0.999f)))},
        {"bay_need_max", KvReport::num(static_cast<double>(largest(needs)))},
    }));
  }
  return KvReport::array(std::move(windows));
}

// ---- calibration ---------------------------------------------------------------------------------

namespace {

// The work of the three passes in steps, shown as a bar on the status line: the first set-up of a
// model takes a minute or more where the GPU is slow, and is made once.
struct CalibBar {
  // Held by reference, so the callback must outlive the bar.
  const CalibStatus& status;
  uint64_t total = 1;
  uint64_t done = 0;
  uint64_t shown = 101;  // the percentage last shown; none yet

  void step() {
    ++done;
    uint64_t percent = std::min<uint64_t>(100, done * 100 / std::max<uint64_t>(total, 1));
    // The status is called only when the whole percentage changes, however many steps there are.
    if (percent == shown) return;
    shown = percent;
    // Twenty cells of 5 percent each: 47 percent shows 9 filled and 11 empty. The cap at 100 above
    // keeps 20 - filled from wrapping round.
    const uint64_t filled = percent / 5;
    status("KV tables [" + std::string(filled, '#') + std::string(20 - filled, '-') + "] " + std::to_string(percent) +
           "%");
  }
};

// Runs every sequence through the engine with the probe in `mode`.
Status run_pass(CalibProbe& probe, ProbeMode mode, const std::vector<CalibSequence>& sequences, CalibBar& bar) {
  probe.mode = mode;
  for (uint64_t s = 0; s < sequences.size(); ++s) {
    // The sequence number and its spans must be set before the prefill, which receives them
    // through the probe.
    probe.sequence = s;
    probe.spans = sequences[s].spans;
    if (Status e = prefill_with_probe(probe, sequences[s].ids)) return e;
    bar.step();
  }
  return std::nullopt;
}

// Every token id alone at position 0, in steps of up to R rows.
Status run_sweep(CalibProbe& probe, uint64_t vocab, CalibBar& bar) {
  DenseEngine& e = *probe.engine;
  probe.mode = ProbeMode::sweep;
  for (const SweepStep& step : sweep_steps(vocab, e.rows())) {
    bar.step();
    // sweep_steps does not go below 64 rows while the vocabulary has that many, so an engine with
    // fewer rows ends here with an error.
    if (step.n > e.rows()) return "a sweep step of " + std::to_string(step.n) + " rows, where the engine holds " +
                                  std::to_string(e.rows());
    // Lets the work of the step before finish before its input buffers are overwritten.
    if (Status s = sync_stream(e.device)) return s;
    // One zero per row puts each token at position 0 with KV target 0, so the rows do not form a
    // sequence.
    const std::vector<uint32_t> zeros32(step.n, 0);
    const std::vector<uint64_t> zeros64(step.n, 0);
    if (Status s = write_device_32(e.buffers.positions, zeros32)) return s;
    if (Status s = write_device_bytes(e.buffers.kv_targets, zeros64.data(), step.n * 8)) return s;
    // Row i of this step is token first + i, so the probe needs the start to tell which tokens it
    // is seeing.
    probe.sweep_start = step.first;
    // An aligned step unpacks a run of embedding rows straight into the residual buffer; an uneven
    // last step goes through a list of token ids instead.
    if (step.direct) {
      if (Status s = unpack_rows(e.lib, e.weights.embed, step.first, step.n, e.buffers.residual.ptr, e.device.stream))
        return s;
    } else {
      std::vector<uint32_t> ids(step.n);
      for (uint64_t i = 0; i < step.n; ++i) ids[i] = static_cast<uint32_t>(step.first + i);
      if (Status s = embed_tokens(e, ids)) return s;
    }
    StepInputs in;
    in.positions = e.buffers.positions.ptr;
    in.kv_targets = e.buffers.kv_targets.ptr;
    if (Status s = run_layers(e, step.n, in, LogitsMode::none, std::nullopt, &probe)) return s;
  }
  // The caller reads the sweep's results next, so the queued work has to be complete.
  return sync_stream(e.device);
}

Result<DeviceBuffer, std::string> upload_bytes(const std::vector<uint8_t>& bytes) {
  auto b = alloc_device(bytes.size());
  if (!b) return b;
  if (Status e = write_device_bytes(*b, bytes.data(), bytes.size())) return err(std::move(*e));
  return b;
}

}  // namespace

Result<KvTables, std::string> calibrate_kv_tables(DenseEngine& engine, const Tokenizer& tokenizer, const Chat* chat,
                                                  const CalibRequest& request, const CalibStatus& status) {
  const auto start = SteadyClock::now();
  const ModelConfig& c = engine.weights.config;
  if (c.head_dim != kKvHeadSize) return err("head size " + std::to_string(c.head_dim) + ": not supported");
  auto span = kv_table_span(request.positions);
  if (!span) return err(std::move(span.error()));
  const uint64_t length = calibration_length(*span, c.max_position_embeddings);

  auto docs = tokenize_corpus(split_corpus(inflate_corpus()), tokenizer, chat);
  if (!docs) return err(std::move(docs.error()));
  const std::vector<CalibSequence> sequences = weave_sequences(*docs, length);
  const std::vector<std::string> kinds = calib_kinds(*docs);

  const uint64_t layers = c.num_hidden_layers, kv_heads = c.num_key_value_heads, vocab = c.vocab_size;
  const uint64_t C = kv_heads * kKvHeadSize, K = kinds.size();
  // Rounds up to whole blocks: a length of 8191 gives 512 blocks and 8192 positions.
  const uint64_t B = (length + kBlock - 1) / kBlock, P = kBlock * B;
  status("setting up for this model: " + std::to_string(layers) + " layers");

  auto made = make_calib_probe(engine, kinds, P);
  if (!made) return err(std::move(made.error()));
  CalibProbe& probe = *made;

  // Pass 1: exponent class histograms.
  auto pass_start = SteadyClock::now();
  // Both sequence passes and the sweep share one bar, so the total is two steps per sequence plus
  // one per sweep step.
  CalibBar bar{status, 2 * sequences.size() + sweep_steps(vocab, engine.rows()).size()};
  if (Status e = run_pass(probe, ProbeMode::histogram, sequences, bar)) return err(std::move(*e));
  status("setting up: " + whole_seconds(seconds_since(pass_start)) + " s");
  auto histogram = read_device_u32_vec(probe.histogram, K * 2 * layers * C * 128);
  if (!histogram) return err(std::move(histogram.error()));
  CalibBases bases = choose_bases(*histogram, K, layers, C);
  // clear alone keeps the capacity; shrink_to_fit asks for the large host copy to be released
  // before the next pass.
  histogram->clear();
  histogram->shrink_to_fit();
  // This has to happen between the passes: the second one measures each kind under the bases
  // chosen without it.
  if (Status e = write_device_bytes(probe.bases, bases.held_out.data(), bases.held_out.size())) return err(std::move(*e));

  // Pass 2: exceptions and leaf needs under the held-out bases.
  pass_start = SteadyClock::now();
  if (Status e = run_pass(probe, ProbeMode::exceptions, sequences, bar)) return err(std::move(*e));
  status("setting up: " + whole_seconds(seconds_since(pass_start)) + " s");
  std::vector<uint64_t> exceptions(K * 2 * layers);
  if (Status e = read_device_64(probe.exceptions, exceptions)) return err(std::move(*e));
  // The size covers sequence numbers 0 and 1 in the layout that leaf_blocks reads.
  auto block_needs = read_device_u32_vec(probe.block_needs, 2 * layers * B * kv_heads);
  if (!block_needs) return err(std::move(block_needs.error()));

  // Pass 3: every token alone under the final bases.
  const auto sweep_start = SteadyClock::now();
  auto leaf_bytes = query_leaf_bytes(engine.lib, kv_heads);
  if (!leaf_bytes) return err(std::move(leaf_bytes.error()));
  // Signed arithmetic lets a small leaf go negative and be clamped to 0 below instead of wrapping.
  // With 8 heads and 53444 bytes, 4164 remain, or 1041 words, which leaves a bay of 1024 and a
  // capacity of 2048.
  const int64_t bay_words = (static_cast<int64_t>(*leaf_bytes) - 6160 * static_cast<int64_t>(kv_heads)) / 4 - 17;
  const uint64_t bay = static_cast<uint64_t>(std::max<int64_t>(bay_words, 0)), capacity = bay + 1024;
  {
    auto final_bases = upload_bytes(bases.bases);
    if (!final_bases) return err(std::move(final_bases.error()));
    // From here on the probe works with the bases that will be returned, no longer the held-out
    // ones.
    probe.bases = std::move(*final_bases);
    auto needs = alloc_device_zeroed(vocab * layers * 4);
    if (!needs) return err(std::move(needs.error()));
    probe.sweep_needs = std::move(*needs);
    auto counts = alloc_device_zeroed(vocab * layers * 2);
    if (!counts) return err(std::move(counts.error()));
    probe.sweep_counts = std::move(*counts);
  }
  if (Status e = run_sweep(probe, vocab, bar)) return err(std::move(*e));
  auto sweep_needs = read_device_u32_vec(probe.sweep_needs, vocab * layers);
  if (!sweep_needs) return err(std::move(sweep_needs.error()));
  std::vector<uint16_t> sweep_counts(vocab * layers);
  if (Status e = read_device_u16(probe.sweep_counts, sweep_counts, sweep_counts.size())) return err(std::move(*e));
  const SweepStats stats = sweep_stats(*sweep_needs, layers, bay, capacity);
  status("setting up: " + whole_seconds(seconds_since(start)) + " s");

  const RateMeta rates = exception_rate_meta(kinds, layers, exceptions, probe.value_counts);
  const LeafBlocks leaves = leaf_blocks(probe.items, *block_needs, layers, B, kv_heads);

  std::unordered_set<uint32_t> added;
  for (const AddedTokenEntry& t : tokenizer.added_tokens()) added.insert(t.id);
  auto store = make_store_meta(stats, bay, capacity, vocab, added, tokenizer);
  // Covers the sweep and the work after it; the report's own "seconds" below counts from the start
  // of the calibration.
  store.emplace_back("seconds", KvReport::num(round_to(seconds_since(sweep_start), 1)));

  // A refusal is not an error: the tables are still filled and returned, with the flag in the
  // report and a refusal text beside it.
  const bool refused = kv_refused(rates.key_rate, rates.value_rate);
  uint64_t tokens = 0;
  for (const CalibSequence& s : sequences) tokens += s.ids.size();
  KvTables t;
  t.report = KvReport::object({
      {"positions", KvReport::num(static_cast<double>(*span))},
      {"held_out_rate", rates.held_out_rate},
      {"per_kind", rates.per_kind},
      {"leaves", leaves_meta(leaves)},
      {"by_depth", by_depth_meta(leaves, *span)},
      {"per_tensor", rates.per_tensor},
      {"store", KvReport::object(std::move(store))},
      {"refused", KvReport::flag(refused)},
      {"model", KvReport::str(request.model)},
      {"layers", KvReport::num(static_cast<double>(layers))},
      {"heads", KvReport::num(static_cast<double>(kv_heads))},
      {"channels", KvReport::num(static_cast<double>(kKvHeadSize))},
      {"tokens", KvReport::num(static_cast<double>(tokens))},
      {"corpus", KvReport::str(corpus_digest_hex(inflate_corpus()))},
      {"version", KvReport::num(kKvTablesVersion)},
      {"seconds", KvReport::num(round_to(seconds_since(start), 1))},
      {"engine", KvReport::str(engine_version())},
  });
  if (refused) t.refusal = kv_refusal_text();
  // The first layers x C bases are the keys' and the rest the values', as choose_bases laid them
  // out.
  t.k.assign(bases.bases.begin(), bases.bases.begin() + static_cast<ptrdiff_t>(layers * C));
  t.v.assign(bases.bases.begin() + static_cast<ptrdiff_t>(layers * C), bases.bases.end());
  t.exc.resize(sweep_counts.size());
  for (size_t i = 0; i < sweep_counts.size(); ++i) t.exc[i] = static_cast<int16_t>(sweep_counts[i]);
  t.rows = vocab;
  t.layers = layers;
  t.heads = kv_heads;
  t.channels = kKvHeadSize;
  status("setup finished (" + whole_seconds(seconds_since(start)) + " s)");
  return t;
}

KvCalibrator dense_kv_calibrator(int32_t device) {
  // The device number is captured by value, so the calibrator can outlive this call. Each run
  // loads its own engine, which is released when the run ends.
  return [device](const fs::path& folder, std::string_view model, uint64_t span,
                  const std::function<void(std::string_view)>& status) -> Result<KvTables, std::string> {
    DenseOptions options;
    options.ctx = span;  // the rotary tables cover the calibration's positions
    options.rows = kCalibrationRows;
    options.graphs = false;
    options.device = device;
    auto engine = make_dense_engine(folder.string(), options, std::nullopt);
    if (!engine) return err(std::move(engine.error()));
    const std::string tokenizer_path = (folder / "tokenizer.json").string();
    TokenizerLoad tokenizer = Tokenizer::from_file(tokenizer_path);
    if (!tokenizer.ok()) return err(tokenizer_path + ": " + tokenizer.error);
    auto chat = Chat::load(folder.string());
    if (!chat) return err(std::move(chat.error()));
    // A folder without a chat template gives a null pointer, not an error. Otherwise it points
    // into `chat`, which lives until the calibration returns.
    const Chat* template_or_none = chat->has_value() ? &**chat : nullptr;
    return calibrate_kv_tables(*engine, *tokenizer.tokenizer, template_or_none, CalibRequest{std::string(model), span},
                               status);
  };
}

}  // namespace pelk
