/*
 * Picks a sequence's next token on the CPU, from a full row of logits or from a short list of top
 * candidates. The full path adjusts a copy of the row, ranks it, turns it into weights cut by
 * min_p and top_p, and draws with the state's generator; a temperature not above 0 takes the
 * highest logit instead. The list path answers only when the settings let the list stand in for
 * the row, and otherwise leaves the state alone so that the full path can follow. Draws and counts
 * change the SamplerState, so the order of calls for a sequence matters.
 */
#include "core/sampler.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <numeric>

namespace pelk {
namespace {

constexpr float kNegInf = -std::numeric_limits<float>::infinity();

uint64_t rotl(uint64_t x, int k) { return (x << k) | (x >> (64 - k)); }

// Candidate order: the higher logit first, the lower id first when neither is higher. NaN
// logits rank after every number (a strict order keeps the sorts defined).
bool ranks_before(uint32_t a, float la, uint32_t b, float lb) {
  bool na = std::isnan(la), nb = std::isnan(lb);
  if (na != nb) return nb;
  if (!na) {
    if (la > lb) return true;
    if (lb > la) return false;
  }
  return a < b;
}

// The first k ids of a row in candidate order (all of them when k is 0 or at least the row).
std::vector<uint32_t> rank_ids(std::span<const float> row, uint64_t k) {
  const uint64_t n = row.size();
  auto before = [&](uint32_t a, uint32_t b) { return ranks_before(a, row[a], b, row[b]); };
  if (k == 1 && n > 1) {
    uint32_t best = 0;
    for (uint32_t i = 1; i < n; ++i)
      if (before(i, best)) best = i;
    return {best};
  }
  std::vector<uint32_t> ids(n);
  std::iota(ids.begin(), ids.end(), 0u);
  if (k > 0 && k < n) {
    // Moves the k best ids to the front in no set order, so only those k need the sort below.
    std::nth_element(ids.begin(), ids.begin() + static_cast<ptrdiff_t>(k - 1), ids.end(), before);
    ids.resize(k);
  }
  std::sort(ids.begin(), ids.end(), before);
  return ids;
}

struct Ranked {
  std::vector<uint32_t> ids;
  std::vector<float> logits;
};

Ranked rank_candidates(const SamplerState& state, std::span<const float> row) {
  Ranked r;
  r.ids = rank_ids(row, state.top_k);
  r.logits.reserve(r.ids.size());
  for (uint32_t id : r.ids) r.logits.push_back(row[id]);
  return r;
}

// Weights of a ranked list after temperature, min_p and top_p; returns how many lead the list.
size_t candidate_probabilities(const SamplerState& state, std::span<const float> logits, std::vector<double>& w) {
  const size_t m = logits.size();
  w.resize(m);
  for (size_t i = 0; i < m; ++i) {
    // logits[0] must be the highest, so that no exponent is above 0 and a low temperature cannot
    // overflow the weights.
    float scaled = (logits[i] - logits[0]) / state.temperature;
    w[i] = std::exp(static_cast<double>(scaled));
  }
  double s = 0;
  for (double x : w) s += x;
  size_t kept = m;
  if (state.min_p > 0) {
    const double p0 = w[0] / s;
    // Weights 1, 0.5 and 0.25 sum to 1.75, so a min_p of 0.3 sets the floor at 0.171: shares 0.571
    // and 0.286 stay, 0.143 goes.
    const double floor = static_cast<double>(state.min_p) * p0;
    size_t i = 1;
    while (i < m && w[i] / s >= floor) ++i;
    kept = i;
  }
  if (state.top_p < 1) {
    // Shares still use the sum from before the min_p cut. The token that reaches top_p is kept:
    // with the shares above, a top_p of 0.6 keeps two.
    double run = 0;
    for (size_t i = 0; i < kept; ++i) {
      run += w[i] / s;
      if (run >= static_cast<double>(state.top_p)) {
        kept = i + 1;
        break;
      }
    }
  }
  w.resize(kept);
  return kept;
}

// Walks the weights until a random part of their sum is used up, so they need not add up to 1.
// With weights 1 and 0.5, a u of 0.8 gives 1.2, which passes the first and lands on the second.
uint32_t draw_token(SamplerState& state, std::span<const uint32_t> ids, std::span<const double> weights) {
  double s = 0;
  for (double x : weights) s += x;
  // The top 53 bits fit a double exactly, so u is at least 0 and below 1.
  const double u = static_cast<double>(next_random(state) >> 11) * 0x1.0p-53;
  double g = u * s;
  for (size_t i = 0; i < ids.size(); ++i) {
    g -= weights[i];
    if (g <= 0) return ids[i];
  }
  return ids.back();
}

void record_token(SamplerState& state, uint32_t token) {
  state.recorded += 1;
  state.output_counts[token] += 1;
  if (state.repetition_penalty != 1.0f) state.repetition_counts[token] += 1;
}

std::vector<float> prepare_logits(SamplerState& state, std::span<const float> row) {
  std::vector<float> l(row.begin(), row.end());
  const uint64_t n = l.size();
  for (const auto& [id, bias] : state.logit_bias)
    if (id < n) l[id] += bias;
  if (!state.allowed_token_ids.empty()) {
    // The mask is rebuilt only when the row size changes, so a later change to allowed_token_ids
    // alone would have no effect.
    if (state.allowed_size != n || state.allowed_mask.size() != n) {
      state.allowed_mask.assign(n, 0);
      for (uint32_t id : state.allowed_token_ids)
        if (id < n) state.allowed_mask[id] = 1;
      state.allowed_size = n;
    }
    for (uint64_t i = 0; i < n; ++i)
      if (!state.allowed_mask[i]) l[i] = kNegInf;
  }
  if (state.recorded < state.min_tokens)
    for (uint32_t id : state.held_back)
      if (id < n) l[id] = kNegInf;
  if (state.repetition_penalty != 1.0f) {
    for (const auto& [id, count] : state.repetition_counts) {
      if (id >= n) continue;
      // Applied once per distinct id, whatever its count. A penalty of 2 turns 3 into 1.5 and -3
      // into -6, so both signs move down.
      l[id] = l[id] > 0 ? l[id] / state.repetition_penalty : l[id] * state.repetition_penalty;
    }
  }
  if (state.presence_penalty != 0.0f || state.frequency_penalty != 0.0f) {
    for (const auto& [id, count] : state.output_counts) {
      if (id >= n) continue;
      float by = static_cast<float>(count) * state.frequency_penalty;
      by = by + state.presence_penalty;
      l[id] -= by;
    }
  }
  return l;
}

// The lowest id wins a tie. NaN never compares higher, and a row with nothing above minus infinity
// gives id 0.
uint32_t greedy_token(std::span<const float> l) {
  float best = kNegInf;
  uint32_t result = 0;
  for (uint32_t i = 0; i < l.size(); ++i)
    if (l[i] > best) {
      best = l[i];
      result = i;
    }
  return result;
}

// The smallest count of leading weights whose running sum over scale reaches p.
std::optional<size_t> nucleus_count(std::span<const double> w, double scale, double p) {
  double run = 0;
  for (size_t i = 0; i < w.size(); ++i) {
    run += w[i] / scale;
    if (run >= p) return i + 1;
  }
  return std::nullopt;
}

}  // namespace

// Context tokens count only towards the repetition penalty; output_counts starts empty. held_back
// is empty too, and min_tokens has no effect until it is filled.
SamplerState count_context_tokens(SamplingPart settings, std::span<const uint32_t> context) {
  SamplerState s;
  s.logit_bias = std::move(settings.logit_bias);
  s.allowed_token_ids = std::move(settings.allowed_token_ids);
  s.top_k = settings.top_k;
  s.min_tokens = settings.min_tokens;
  s.seed = settings.seed;
  s.temperature = settings.temperature;
  s.top_p = settings.top_p;
  s.min_p = settings.min_p;
  s.repetition_penalty = settings.repetition_penalty;
  s.presence_penalty = settings.presence_penalty;
  s.frequency_penalty = settings.frequency_penalty;
  if (s.repetition_penalty != 1.0f)
    for (uint32_t id : context) s.repetition_counts[id] += 1;
  // SplitMix64 from the seed: its first output is skipped, the next four seed the generator.
  constexpr uint64_t gamma = 0x9E3779B97F4A7C15ull;
  for (int i = 0; i < 4; ++i) {
    uint64_t z = s.seed + gamma * static_cast<uint64_t>(i + 2);
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
    s.generator[i] = z ^ (z >> 31);
  }
  return s;
}

uint64_t next_random(SamplerState& state) {
  uint64_t* s = state.generator;
  const uint64_t result = rotl(s[0] + s[3], 23) + s[0];
  const uint64_t t = s[1] << 17;
  // The order of these steps matters, as later ones read words that earlier ones have changed.
  s[2] ^= s[0];
  s[3] ^= s[1];
  s[1] ^= s[2];
  s[0] ^= s[3];
  s[2] ^= t;
  s[3] = rotl(s[3], 45);
  return result;
}

uint32_t sample_token(SamplerState& state, std::span<const float> logits) {
  std::vector<float> l = prepare_logits(state, logits);
  uint32_t token;
  if (!(state.temperature > 0)) {
    token = greedy_token(l);
  } else {
    Ranked r = rank_candidates(state, l);
    std::vector<double> w;
    size_t kept = candidate_probabilities(state, r.logits, w);
    token = draw_token(state, std::span(r.ids).first(kept), w);
  }
  record_token(state, token);
  return token;
}

std::optional<uint32_t> sample_with_params(SamplerState& state, std::span<const TokenCandidate> candidates,
                                           bool nucleus_allowed, double total) {
  const size_t m = candidates.size();
  const bool held = state.recorded < state.min_tokens && !state.held_back.empty();
  // Bias, masks and penalties could reorder the tokens or bring in one from outside the list, so
  // these settings need the full row.
  if (m == 0 || !(state.temperature > 0) || state.repetition_penalty != 1.0f || state.presence_penalty != 0.0f ||
      state.frequency_penalty != 0.0f || !state.logit_bias.empty() || !state.allowed_token_ids.empty() || held)
    return std::nullopt;
  std::vector<uint32_t> ids;
  std::vector<float> logits;
  std::vector<double> w;
  uint32_t token;
  if (state.top_k >= 1 && state.top_k <= m) {
    for (size_t i = 0; i < state.top_k; ++i) {
      ids.push_back(candidates[i].token);
      logits.push_back(candidates[i].logit);
    }
    size_t kept = candidate_probabilities(state, logits, w);
    token = draw_token(state, std::span(ids).first(kept), w);
  } else {
    // Without a top_k that fits the list, only a top_p below 1 can keep the choice inside it, and
    // its shares need the whole vocabulary's total.
    if (state.top_k != 0 || state.min_p != 0.0f || !(state.top_p < 1) || !nucleus_allowed) return std::nullopt;
    w.resize(m);
    double u = 0;
    for (size_t i = 0; i < m; ++i) {
      float scaled = (candidates[i].logit - candidates[0].logit) / state.temperature;
      w[i] = std::exp(static_cast<double>(scaled));
      u += w[i];
    }
    // The list is part of the vocabulary, so its sum may pass the total only by a rounding margin.
    // The negated test also refuses NaN.
    if (!std::isfinite(total) || !(u * 0.99999 <= total)) return std::nullopt;
    const double p = state.top_p;
    auto a = nucleus_count(w, 0.99999 * total, p);
    auto b = nucleus_count(w, 1.00001 * total, p);
    // The cut must fall at the same place with the total taken slightly lower and slightly higher.
    // For weights 1, 0.7 and 0.3 and a total of 2, a top_p of 0.85 gives counts 2 and 3 and is
    // declined, while 0.9 gives 3 both times.
    if (!a || !b || *a != *b) return std::nullopt;
    std::vector<double> scaled(*a);
    for (size_t i = 0; i < *a; ++i) {
      ids.push_back(candidates[i].token);
      scaled[i] = w[i] / total;
    }
    token = draw_token(state, ids, scaled);
  }
  // repetition_counts needs no update, since this path runs only with a repetition penalty of 1.
  state.recorded += 1;
  state.output_counts[token] += 1;
  return token;
}

Result<uint32_t, std::string> sample_or_argmax(SamplerState& state, const CandidateSet* set, const ReadRow& read_row) {
  if (set) {
    // A declined list has drawn no random number, so the full path goes on from the same generator
    // state.
    if (auto t = sample_with_params(state, set->candidates, set->nucleus, set->total)) return *t;
  }
  auto row = read_row();
  if (!row) return err(std::move(row.error()));
  return sample_token(state, *row);
}

std::pair<uint32_t, bool> sample_probabilities(SamplerState& state, std::span<const float> logits, uint32_t draft) {
  std::vector<float> l = prepare_logits(state, logits);
  uint32_t token;
  if (!(state.temperature > 0)) {
    token = greedy_token(l);
  } else {
    Ranked r = rank_candidates(state, l);
    std::vector<double> w;
    const size_t kept = candidate_probabilities(state, r.logits, w);
    double s = 0;
    for (double x : w) s += x;
    std::optional<size_t> at;
    for (size_t i = 0; i < kept; ++i)
      if (r.ids[i] == draft) {
        at = i;
        break;
      }
    bool accepted = false;
    // A draft that the filters cut has no place in the list, so no random number is spent on
    // testing it.
    if (at && w[*at] / s > 0) {
      const double q = w[*at] / s;
      const double u = static_cast<double>(next_random(state) >> 11) * 0x1.0p-53;
      accepted = q > u;
    }
    if (accepted) {
      token = draft;
    } else {
      std::vector<uint32_t> ids;
      std::vector<double> rest;
      for (size_t i = 0; i < kept; ++i)
        if (r.ids[i] != draft) {
          ids.push_back(r.ids[i]);
          rest.push_back(w[i]);
        }
      token = ids.empty() ? draft : draw_token(state, ids, rest);
    }
  }
  record_token(state, token);
  return {token, token == draft};
}

// Subtracting the maximum before exp keeps the sum from overflowing. Two logits of 2 give a sum of
// 2 and an lse of 2.693, so each has log-probability -0.693.
TokenLogProbs row_logprobs(std::span<const float> logits, uint32_t token, uint64_t n,
                           std::span<const TokenCandidate> candidates) {
  double m = -std::numeric_limits<double>::infinity();
  for (float x : logits)
    if (!std::isnan(x) && x > m) m = x;
  double sum = 0;
  for (float x : logits) {
    const double d = static_cast<double>(x) - m;
    // exp of so low a value is at most about the smallest double, too little to change a sum that
    // holds the maximum's own 1.
    if (d <= -745) continue;
    sum += std::exp(d);
  }
  const double lse = m + std::log(sum);
  TokenLogProbs out;
  out.token = token;
  out.logprob = token < logits.size() ? static_cast<double>(logits[token]) - lse
                                      : -std::numeric_limits<double>::infinity();
  if (!candidates.empty() && n <= candidates.size()) {
    for (size_t i = 0; i < n; ++i)
      out.top.emplace_back(candidates[i].token, static_cast<double>(candidates[i].logit) - lse);
  } else if (n > 0) {
    for (uint32_t id : rank_ids(logits, n)) out.top.emplace_back(id, static_cast<double>(logits[id]) - lse);
  }
  return out;
}

Result<SampledToken, std::string> sample_row_token(SamplerState& state, std::optional<uint64_t> logprobs, bool greedy,
                                                   uint32_t gpu_token, std::span<const TokenCandidate> candidates,
                                                   const ReadRow& read_row) {
  // The GPU's token is returned as it is, with no settings applied and nothing recorded in the
  // state.
  if (!logprobs && greedy) return SampledToken{gpu_token, std::nullopt};
  if (!logprobs) {
    // With nucleus refused and no total given, only a top_k that fits the list can avoid the
    // read-back.
    if (auto t = sample_with_params(state, candidates, false, 0)) return SampledToken{*t, std::nullopt};
  }
  auto row = read_row();
  if (!row) return err(std::move(row.error()));
  SampledToken out{gpu_token, std::nullopt};
  if (!greedy) out.token = sample_token(state, *row);
  // sample_token works on a copy, so these values come from the row as read, before bias, masks,
  // penalties and temperature.
  if (logprobs) out.logprobs = row_logprobs(*row, out.token, *logprobs, candidates);
  return out;
}

}  // namespace pelk
