/*
 * Carries out generation and scoring requests on the engine face. Generation checks the length,
 * works out how much of the prompt the caches hold and fills the sampler slot, then either steps
 * token by token or hands the whole decode to qx_generate. Scoring feeds the given ids and reads
 * the logits ahead of each scored one. Both clear held_tokens before they touch the caches, and
 * generation fills it again only when the lengths agree, so a run that fails midway leaves nothing
 * to reuse.
 */
#include "runner/requests.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstring>
#include <ctime>

#include "base/log_line.h"
#include "base/text.h"
#include "base/unique_fd.h"
#include "core/sampler.h"
#include "gpu/dev.h"
#include "gpu/trace.h"
#include "runner/settings.h"
#include "runner/texts.h"

namespace pelk {

Result<std::vector<float>, std::string> read_qx_logits(QxFace& engine) {
  auto row = engine.read_logits_bf16();
  if (!row) return err(std::move(row.error()));
  std::vector<float> out(row->size());
  for (size_t i = 0; i < out.size(); ++i) {
    // A bf16 value is the upper half of a 32-bit float, so the shift restores it exactly: 0x3F80
    // becomes 0x3F800000, which is 1.0.
    uint32_t bits = uint32_t((*row)[i]) << 16;
    std::memcpy(&out[i], &bits, 4);
  }
  return out;
}

namespace {

// The largest logit, NaN skipped; -inf when there is none.
float highest(const std::vector<float>& logits) {
  float m = -INFINITY;
  for (float v : logits)
    if (!std::isnan(v) && v > m) m = v;
  return m;
}

}  // namespace

// A softmax over the whole row, of which only the best n are sorted and returned. Subtracting the
// maximum keeps the largest exponent at 0, so exp cannot overflow. For the logits 1 and 3 the sum
// is 0.1353 + 1, which gives id 1 a probability of 0.8808 and id 0 one of 0.1192.
std::vector<TopCandidate> top_candidates(const std::vector<float>& logits, uint64_t n) {
  float m = highest(logits);
  double sum = 0;
  // A NaN logit would make every probability NaN: it is left out of the sum as of the maximum.
  for (float v : logits)
    if (!std::isnan(v)) sum += std::exp(double(v) - double(m));
  std::vector<uint32_t> order(logits.size());
  for (size_t i = 0; i < order.size(); ++i) order[i] = uint32_t(i);
  // Asking for more candidates than there are logits gives all of them.
  size_t k = size_t(std::min<uint64_t>(n, logits.size()));
  // NaN last, so the order is a strict weak one.
  auto before = [&](uint32_t a, uint32_t b) {
    float x = logits[a], y = logits[b];
    if (std::isnan(y)) return !std::isnan(x);
    if (std::isnan(x)) return false;
    return x > y;
  };
  std::partial_sort(order.begin(), order.begin() + ptrdiff_t(k), order.end(), before);
  std::vector<TopCandidate> out;
  for (size_t i = 0; i < k; ++i)
    out.push_back({order[i], float(std::exp(double(logits[order[i]]) - double(m)) / sum)});
  return out;
}

// The final mix of splitmix64. Each step can be undone, so different inputs give different
// outputs, and 0 stays 0.
uint64_t splitmix64_mix(uint64_t s) {
  s ^= s >> 30;
  s *= 0xBF58476D1CE4E5B9ull;
  s ^= s >> 27;
  s *= 0x94D049BB133111EBull;
  s ^= s >> 31;
  return s;
}

// A given seed is used unmixed, so that it repeats a run: 3.7 becomes 3, a negative or unreadable
// one 0, and one too large the maximum. It passes through a double, so integers above 2^53 may be
// rounded. Without a seed, process id, clock and a counter are mixed.
uint64_t request_seed(const JsonValue* seed) {
  if (seed) {
    double x = json_as_f64(*seed).value_or(NAN);
    if (std::isnan(x) || x < 0) return 0;
    if (x >= 18446744073709551616.0) return UINT64_MAX;
    return uint64_t(x);
  }
  static std::atomic<uint64_t> counter{0};
  // The step is odd, so calls that read the same clock value still get different counter values,
  // from several threads too.
  uint64_t c = counter.fetch_add(0x9E3779B97F4A7C15ull);
  timespec now{};
  clock_gettime(CLOCK_REALTIME, &now);
  uint64_t t = now.tv_sec < 0 ? 0 : uint64_t(now.tv_sec) * 1000000000ull + uint64_t(now.tv_nsec);
  uint64_t s = (uint64_t(getpid()) << 32) ^ c ^ t;
  return splitmix64_mix(s);
}

namespace {

using Clock = std::chrono::steady_clock;

double ms_since(Clock::time_point t) { return std::chrono::duration<double, std::milli>(Clock::now() - t).count(); }

// A key's number as a 64-bit float; none unless the value is a JSON number.
std::optional<double> float_key(const JsonValue& request, std::string_view key) {
  const JsonValue* v = json_get(request, key);
  if (!v || !v->is_number()) return std::nullopt;
  return json_as_f64(*v);
}

std::optional<uint64_t> u64_key(const JsonValue& request, std::string_view key) {
  const JsonValue* v = json_get(request, key);
  return v ? json_as_u64(*v) : std::nullopt;
}

std::optional<bool> bool_key(const JsonValue& request, std::string_view key) {
  const JsonValue* v = json_get(request, key);
  if (!v || !v->is_bool()) return std::nullopt;
  return v->boolean;
}

uint64_t saturating_u64(double v) {
  // Written as a negated test so that NaN gives 0 as well; converting NaN or an out-of-range
  // double to an integer is undefined.
  if (!(v > 0)) return 0;
  if (v >= 18446744073709551616.0) return UINT64_MAX;
  return uint64_t(v);
}

// The expert cache's figures of one reading; a failed reading counts as all 0.
struct CacheFigures {
  // Doubles can go below zero, so a difference does not wrap when only the second reading fails.
  double lookups = 0, hits = 0, copied = 0, host_experts = 0, host_pairs = 0, host_ms = 0, copy_ms = 0;
};
CacheFigures read_figures(StoreCell& store) {
  auto s = expert_cache_stats(store);
  if (!s) return {};
  return {double(s->experts_read), double(s->found_in_places), double(s->experts_copied), double(s->host_plan),
          double(s->host_pairs), s->host_ms, s->copy_ms};
}
CacheFigures difference(const CacheFigures& a, const CacheFigures& b) {
  return {b.lookups - a.lookups, b.hits - a.hits,           b.copied - a.copied,  b.host_experts - a.host_experts,
          b.host_pairs - a.host_pairs, b.host_ms - a.host_ms, b.copy_ms - a.copy_ms};
}

// Reads the request and clears it in one step, so one census request serves one generation.
bool take_census_request() { return std::exchange(qx_census_requested(), false); }

// The census lines as a generation reports them: every kernel a step, or the first 30 a pass.
void report_census_steps(uint64_t steps) {
  for (const std::string& line : census_report_steps(take_kernel_census(), steps)) log_line(line);
}
void report_census_passes(uint64_t passes, uint64_t made) {
  double k = double(std::max<uint64_t>(passes, 1));
  std::vector<std::string> lines = census_report_passes(take_kernel_census(), passes, double(made) / k);
  // The min makes this a cut only; a plain resize to 31 would pad a shorter report with empty
  // lines.
  lines.resize(std::min<size_t>(lines.size(), 31));  // the heading and 30 kernels
  for (const std::string& line : lines) log_line(line);
}

bool in_list(const std::vector<uint32_t>& list, uint32_t id) {
  return std::find(list.begin(), list.end(), id) != list.end();
}

struct GenerationAsked {
  uint64_t max_new = 1;
  std::vector<uint32_t> stop;
  // Leading prompt ids that the caches already hold; less than the prompt's length.
  uint64_t reused = 0;
  // Guesses a pass; 0 selects plain_path.
  uint64_t drafts = 0;
  uint64_t top = 0;
};

// Prefill feeds the ids after the reused ones and gives the first token; each qx_decode then feeds
// the newest token and gives the next. With 5 prompt ids and max_new 3 that is one prefill and two
// decodes, so token_ms has two entries.
Result<std::string, std::string> plain_path(QxRequestState& st, const std::vector<uint32_t>& ids, const GenerationAsked& g) {
  QxFace& e = st.engine;
  // With a reused prefix the caches must stay as they are, so the reset is only for a fresh
  // sequence.
  if (g.reused == 0) {
    e.rewind_cursors();
    if (Status bad = e.reset_qx_buffers()) return err(std::move(*bad));
  }
  uint64_t trace = qx_trace_level();
  if (trace == 3) trace_begin();
  Clock::time_point t0 = Clock::now();
  auto first = e.qx_prefill(std::span<const uint32_t>(ids).subspan(g.reused));
  if (!first) return err(std::move(first.error()));
  double prefill_ms = ms_since(t0);
  if (trace == 3) trace_take();  // the marks are measured, not reported
  std::vector<TopCandidate> top;
  if (g.top > 0) {
    // Must come before the first qx_decode, which moves the logits on to another position; the
    // candidates are those for the first made token.
    auto logits = read_qx_logits(e);
    if (!logits) return err(std::move(logits.error()));
    top = top_candidates(*logits, g.top);
  }
  // Read after the prefill, so the figures logged cover the decode steps alone.
  CacheFigures before = read_figures(st.store);
  std::vector<TokenRecord> made = {*first};
  e.qx_emit_tokens(made);
  Clock::time_point t1 = Clock::now();
  bool census = take_census_request();
  if (census) reset_kernel_census();
  std::vector<double> step_ms;
  // The first token exists before this test, so max_new 0 still gives one. A stop id ends the loop
  // after it has been added, and so appears in the reply.
  while (made.size() < g.max_new && !in_list(g.stop, made.back().token)) {
    if (trace > 0) trace_begin();
    Clock::time_point ts = Clock::now();
    auto next = e.qx_decode(made.back().token);
    if (!next) return err(std::move(next.error()));
    step_ms.push_back(ms_since(ts));
    if (trace > 0) trace_take();
    made.push_back(*next);
    e.qx_emit_tokens(std::span<const TokenRecord>(&made.back(), 1));
  }
  std::vector<uint32_t> made_ids;
  for (const TokenRecord& t : made) made_ids.push_back(t.token);
  // The newest token has not been fed, so the caches should hold the prompt and all made tokens
  // but the last. With 5 prompt ids and 3 made, 5 + 3 equals 7 + 1 and 7 ids are held. Should the
  // lengths differ, nothing is held and the next prompt is fed in full.
  if (ids.size() + made.size() == e.cached_length() + 1) {
    st.held_tokens = ids;
    st.held_tokens.insert(st.held_tokens.end(), made_ids.begin(), made_ids.end() - 1);
  }
  if (census) report_census_steps(step_ms.size());
  // Spans the whole loop, including the token receiver's work and a census report, so it can
  // exceed the sum of token_ms.
  double decode_ms = ms_since(t1);
  CacheFigures f = difference(before, read_figures(st.store));
  // A run with one token has no steps; the 1 avoids a division by zero.
  double d = double(std::max<size_t>(step_ms.size(), 1));
  log_line(printed("%zu prompt tokens in %.0f ms; decode %.1f ms a token; the cache: %.1f expert reads a token, %.1f%% in "
                   "places, %.2f pairs on the host (%.2f ms), %.2f copied (%.2f ms)",
                   ids.size(), prefill_ms, decode_ms / d, f.lookups / d, f.hits * 100 / std::max(f.lookups, 1.0),
                   f.host_pairs / d, f.host_ms / d, f.copied / d, f.copy_ms / d));
  std::string steps, top_part;
  for (size_t i = 0; i < step_ms.size(); ++i) steps += (i ? "," : "") + json_fixed(step_ms[i], 2);
  if (!top.empty()) {
    top_part = ",\"top\":[";
    for (size_t i = 0; i < top.size(); ++i)
      top_part += (i ? ",[" : "[") + std::to_string(top[i].token) + "," + json_fixed(top[i].probability, 6) + "]";
    top_part += "]";
  }
  return "{\"ids\":[" + joined_ids(made_ids) + "],\"prefill_ms\":" + json_fixed(prefill_ms, 1) +
         ",\"decode_ms\":" + json_fixed(decode_ms, 1) + ",\"token_ms\":[" + steps + "]" + top_part +
         ",\"reused\":" + std::to_string(g.reused) + "}";
}

// The engine runs the whole request here, and this code only sets it up and reports on it. The
// cache figures are read before the prompt pass, so unlike those of plain_path they include the
// prompt's expert reads.
Result<std::string, std::string> draft_path(QxRequestState& st, const std::vector<uint32_t>& ids, const GenerationAsked& g) {
  QxFace& e = st.engine;
  bool trace = qx_trace_level() == 3;
  if (trace) trace_begin();
  Clock::time_point t0 = Clock::now();
  CacheFigures before = read_figures(st.store);
  bool census = take_census_request();
  // Written for every request, also when false, so a switch left on earlier cannot reset the
  // census now.
  e.set_census_switch(census);
  e.set_reuse_count(g.reused);
  auto out = e.qx_generate(ids, std::max<uint64_t>(g.max_new, 1), g.drafts, g.stop);
  if (!out) return err(std::move(out.error()));
  uint64_t m = out->records.size();
  std::vector<uint32_t> made_ids;
  for (const TokenRecord& t : out->records) made_ids.push_back(t.token);
  // With no tokens made, end() - 1 below would be out of range, hence the first test. The length
  // test is the one plain_path uses: only ids that match the cached length may be held.
  if (m > 0 && ids.size() + m == e.cached_length() + 1) {
    st.held_tokens = ids;
    st.held_tokens.insert(st.held_tokens.end(), made_ids.begin(), made_ids.end() - 1);
  }
  if (census) report_census_passes(out->rounds, m);
  double total_ms = ms_since(t0);
  if (trace) trace_take();
  CacheFigures f = difference(before, read_figures(st.store));
  double p = double(std::max<uint64_t>(out->rounds, 1));
  // The prompt gives the first token, so the passes are credited with the rest: 13 made in 4
  // passes is 3.00 a pass. Subtracting as a double gives -1 for no tokens, where the unsigned
  // count would wrap.
  double made_less_one = double(m) - 1;
  log_line(printed("%zu prompt tokens, %llu made in %.0f ms with drafts of %llu (the prompt %u ms, then %.1f ms a token): "
                   "%llu passes, %llu of %llu guesses right (%.0f%%), %.2f tokens a pass; the cache: %.1f%% in places, "
                   "%.1f pairs on the host a pass (%.1f experts, %.2f ms)",
                   ids.size(), (unsigned long long)m, total_ms, (unsigned long long)g.drafts, out->prompt_ms,
                   (total_ms - double(out->prompt_ms)) / std::max(made_less_one, 1.0), (unsigned long long)out->rounds,
                   (unsigned long long)out->accepted, (unsigned long long)out->drafted,
                   double(out->accepted) * 100 / std::max(double(out->drafted), 1.0), made_less_one / p,
                   f.hits * 100 / std::max(f.lookups, 1.0), f.host_pairs / p, f.host_experts / p, f.host_ms / p));
  return "{\"ids\":[" + joined_ids(made_ids) + "],\"passes\":" + std::to_string(out->rounds) +
         ",\"drafted\":" + std::to_string(out->drafted) + ",\"accepted\":" + std::to_string(out->accepted) +
         ",\"ms\":" + json_fixed(total_ms, 1) + ",\"reused\":" + std::to_string(g.reused) + "}";
}

}  // namespace

// Settles all options before the engine runs. A request refused for its length returns before
// held_tokens is cleared, so the cached sequence can still serve the next one.
Result<std::string, std::string> qx_generation_request(QxRequestState& st, const JsonValue& request,
                                                       const std::vector<uint32_t>& ids) {
  QxFace& e = st.engine;
  GenerationAsked g;
  uint64_t n = ids.size();
  g.max_new = u64_key(request, "max_new").value_or(1);
  if (const JsonValue* v = json_get(request, "stop"))
    if (auto list = json_as_u64_list(*v))
      for (uint64_t id : *list)
        if (id <= UINT32_MAX) g.stop.push_back(uint32_t(id));  // a larger id names no token
  // End ids are ordinary stop ids here; ignore_eos leaves only those the request named.
  if (!bool_key(request, "ignore_eos").value_or(false)) g.stop.insert(g.stop.end(), st.eos_ids.begin(), st.eos_ids.end());
  uint64_t limit = e.context_limit();
  // The second test keeps the subtraction in the third from wrapping. With a limit of 100 and 90
  // prompt tokens, 9 may be made and 10 are refused.
  if (n == 0 || limit < n + 1 || limit - n - 1 < g.max_new)
    return err(std::to_string(n) + " prompt tokens and " + std::to_string(g.max_new) + " to make, where a sequence may reach " +
               std::to_string(limit));

  if (bool_key(request, "reuse").value_or(true)) {
    const std::vector<uint32_t>& h = st.held_tokens;
    // Strictly shorter, because prefill refuses an empty prompt and needs at least one id to feed.
    // The cached length must match too, or the ids would not describe what the caches hold. With 7
    // held ids that begin a prompt of 12, only 5 are fed.
    if (!h.empty() && h.size() < n && h.size() == e.cached_length() && std::equal(h.begin(), h.end(), ids.begin()))
      g.reused = h.size();
  }
  // Cleared once the reuse is known and before the caches change, so an error on either path
  // leaves no stale ids.
  st.held_tokens.clear();

  SamplingPart s;
  s.temperature = float(float_key(request, "temperature").value_or(0.0));
  s.top_k = saturating_u64(float_key(request, "top_k").value_or(0.0));
  if (auto v = float_key(request, "top_p")) s.top_p = float(std::clamp(*v, 0.000001, 1.0));
  if (auto v = float_key(request, "min_p")) s.min_p = float(std::clamp(*v, 0.0, 1.0));
  s.repetition_penalty = float(float_key(request, "repetition_penalty").value_or(1.0));
  s.presence_penalty = float(float_key(request, "presence_penalty").value_or(0.0));
  s.frequency_penalty = float(float_key(request, "frequency_penalty").value_or(0.0));
  const JsonValue* seed = json_get(request, "seed");
  // A seed that is not a number counts as absent and gets a generated one.
  s.seed = request_seed(seed && seed->is_number() ? seed : nullptr);
  // Penalties change which logit is highest even at temperature 0, so any of them needs the
  // sampler. top_k, top_p and min_p alone do not.
  bool greedy = s.temperature <= 0 && s.repetition_penalty == 1 && s.presence_penalty == 0 && s.frequency_penalty == 0;
  {
    // The inner block gives the slot back before decoding starts, since taking it a second time
    // while held stops the program.
    auto slot = e.sampler_slot().take();
    slot->reset();
    if (!greedy) {
      // Counted before s is moved into the slot on the next line.
      SamplerState state = count_context_tokens(s, ids);
      *slot = QxSampling{std::move(s), std::move(state)};
    }
  }

  // An explicit mtp of 0 forces the plain path even on an engine that can draft.
  g.drafts = u64_key(request, "mtp").value_or(e.has_mtp_head() && e.has_mtp_part() ? 6 : 0);
  // Only plain_path reads this; a drafted reply carries no candidates.
  g.top = u64_key(request, "top").value_or(0);
  if (g.drafts > 0) return draft_path(st, ids, g);
  return plain_path(st, ids, g);
}

// Feeds the first score_from ids, then scores each later id against the logits of the position
// before it and feeds it in turn. With 4 ids and a score_from of 1, one id is prefilled, three are
// scored and two decodes run. The tokens the engine predicts are dropped, because the given ids
// are what is fed.
Result<std::string, std::string> qx_scoring_request(QxRequestState& st, const JsonValue& request,
                                                    const std::vector<uint32_t>& ids, uint64_t score_from) {
  QxFace& e = st.engine;
  size_t s = size_t(score_from), n = ids.size();
  // Not filled again afterwards, so the next generation starts from an empty sequence.
  st.held_tokens.clear();
  e.sampler_slot().take()->reset();
  e.rewind_cursors();
  if (Status bad = e.reset_qx_buffers()) return err(std::move(*bad));
  auto first = e.qx_prefill(std::span<const uint32_t>(ids).first(s));
  if (!first) return err(std::move(first.error()));
  UniqueFd dump;
  if (const JsonValue* v = json_get(request, "dump"); v && v->is_string()) {
    // Rows are appended as raw 32-bit floats, one row for each scored id, after whatever the file
    // already holds.
    dump = UniqueFd(::open(v->text.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0666));
    if (!dump.valid()) return err(path_error_text(v->text, errno));
  }
  uint64_t miss = 0, low = 0;
  std::vector<std::string> lps;
  double sum = 0;
  for (size_t p = s; p < n; ++p) {
    auto logits = read_qx_logits(e);
    if (!logits) return err(std::move(logits.error()));
    const std::vector<float>& row = *logits;
    // Guards the index into this row below, whatever size the logits came back with.
    if (ids[p] >= row.size())
      return err("token " + std::to_string(ids[p]) + ": the vocabulary has " + std::to_string(row.size()));
    if (dump.valid()) {
      const char* at = reinterpret_cast<const char*>(row.data());
      size_t left = row.size() * sizeof(float);
      while (left > 0) {
        ssize_t w = ::write(dump.get(), at, left);
        // A write may be interrupted or take only part of the row; the loop goes on from where it
        // stopped, and a write of 0 bytes is reported as EIO.
        if (w < 0 && errno == EINTR) continue;
        if (w <= 0) return err(os_error_text(w < 0 ? errno : EIO));
        at += w;
        left -= size_t(w);
      }
    }
    float m = highest(row);
    double z = 0;
    for (float v : row) z += std::exp(double(float(v - m)));
    float chosen = row[ids[p]];
    // The log of the softmax probability, with the maximum taken out before exp and put back here.
    // For the logits 1 and 3 with the first chosen, z is 1.1353 and the result is 1 - (0.1269 + 3)
    // = -2.127.
    double lp = double(chosen) - (std::log(z) + double(m));
    // A tie with the highest logit is not a miss.
    if (m > chosen) ++miss;
    if (lp < -2.3025850929940455) ++low;
    std::string text = json_fixed(lp, 3);
    // The sum is over the printed values; a value JSON cannot print counts as itself.
    sum += text == "null" ? lp : std::strtod(text.c_str(), nullptr);
    lps.push_back(std::move(text));
    // The last id is scored but not fed, as no logits are needed after it.
    if (p + 1 < n) {
      auto next = e.qx_decode(ids[p]);
      if (!next) return err(std::move(next.error()));
    }
  }
  // The caller has checked that score_from is below the id count, so the divisor is at least 1.
  double nll = -sum / double(n - s);
  std::string joined;
  for (size_t i = 0; i < lps.size(); ++i) joined += (i ? "," : "") + lps[i];
  return "{\"n\":" + std::to_string(n - s) + ",\"nll\":" + json_fixed(nll, 4) + ",\"miss\":" + std::to_string(miss) +
         ",\"low\":" + std::to_string(low) + ",\"lps\":[" + joined + "]}";
}

}  // namespace pelk
