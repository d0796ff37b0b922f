/*
 * Plays an engine without a model: prefill and decode grow the cached length and the list of fed
 * ids, and next_token turns that state into the next id, from the script or from the logits.
 * Generate is built on the same two calls, so their entries, limits and scripted failures show up
 * inside it as well. Operations that can fail write their line into calls first, so refused calls
 * are recorded too. A rewind clears the cached length and fed ids but not the counts of calls and
 * made tokens.
 */
#include "gpu/trace.h"
#include "scripted_engine.h"

#include <algorithm>
#include <cmath>
#include <cstring>

namespace pelk {

// Adding 0x7fff plus the lowest kept bit carries into the upper half above a tie, and at a tie
// only when the kept half is odd: 0x3f808000 gives 0x3f80, 0x3f818000 gives 0x3f82.
uint16_t to_bf16(float v) {
  uint32_t bits = 0;
  std::memcpy(&bits, &v, 4);
  // The rounding below could turn a NaN into an infinity, as 0x7f800001 into 0x7f80; the set bit
  // keeps the fraction nonzero.
  if (std::isnan(v)) return uint16_t((bits >> 16) | 0x40);
  uint32_t rounded = bits + 0x7fff + ((bits >> 16) & 1);
  return uint16_t(rounded >> 16);
}

namespace {

float widened(uint16_t b) {
  uint32_t bits = uint32_t(b) << 16;
  float v = 0;
  std::memcpy(&v, &bits, 4);
  return v;
}

}  // namespace

float scripted_logit(uint64_t i, uint64_t p, uint32_t last, uint64_t vocab) {
  // 7 is coprime with the even vocabularies of the tests, so the steps are distinct.
  uint64_t k = (i * 7 + p * 5 + uint64_t(last) * 3) % vocab;
  return float(k) / 8.0f - 4.0f;
}

std::optional<std::string> ScriptedEngine::failing(const std::string& name) {
  // Counts the call even when nothing fails, so "decode#2" lets the first decode pass and stops
  // the second; a bare name fails each call.
  uint64_t n = ++counts[name];
  if (auto it = failures.find(name); it != failures.end()) return it->second;
  if (auto it = failures.find(name + "#" + std::to_string(n)); it != failures.end()) return it->second;
  return std::nullopt;
}

void ScriptedEngine::rewind_cursors() {
  calls.push_back("rewind");
  cached = 0;
  fed.clear();
}

Status ScriptedEngine::reset_qx_buffers() {
  calls.push_back("reset");
  return failing("reset");
}

std::vector<float> ScriptedEngine::logits_now() const {
  uint64_t p = cached ? cached - 1 : 0;
  if (!rows.empty()) return rows[p % rows.size()];
  uint32_t last = fed.empty() ? 0 : fed.back();
  std::vector<float> out(vocab);
  for (uint64_t i = 0; i < vocab; ++i) out[i] = scripted_logit(i, p, last, vocab);
  return out;
}

Result<std::vector<uint16_t>, std::string> ScriptedEngine::read_logits_bf16() {
  calls.push_back("logits");
  if (auto f = failing("logits")) return err(*f);
  std::vector<float> row = logits_now();
  std::vector<uint16_t> out(vocab, 0);
  for (uint64_t i = 0; i < vocab && i < row.size(); ++i) out[i] = to_bf16(row[i]);
  return out;
}

std::optional<uint64_t> ScriptedEngine::gpu_free_bytes() {
  if (free_bytes.empty()) return std::nullopt;
  return free_bytes[free_asked++ % free_bytes.size()];
}

bool ScriptedEngine::has_layer_experts(uint64_t layer) const {
  return layer < layer_experts.size() && layer_experts[layer];
}

Status ScriptedEngine::give_back_places(uint64_t layer) {
  calls.push_back("give_back " + std::to_string(layer));
  return failing("give_back");
}

Result<std::vector<uint64_t>, std::string> ScriptedEngine::make_long_prompt_buffers(uint64_t bytes) {
  calls.push_back("long_prompt " + std::to_string(bytes));
  if (auto f = failing("long_prompt")) return err(*f);
  std::vector<uint64_t> lent;
  // Lends one layer for each GiB begun, up to layers: 2.5 GiB wants three, but the default two
  // layers lend 0 and 1. The subtraction stops at 0, since an unsigned wrap would lend every
  // layer.
  for (uint64_t l = 0; l < layers && bytes > 0; ++l, bytes = bytes > (uint64_t{1} << 30) ? bytes - (uint64_t{1} << 30) : 0)
    lent.push_back(l);
  return lent;
}

namespace {

// The id after the fed ones: the next scripted token, else the argmax of the bf16 row.
TokenRecord next_token(ScriptedEngine& e) {
  std::vector<float> row = e.logits_now();
  uint32_t best = 0;
  float best_v = -INFINITY;
  for (uint64_t i = 0; i < e.vocab && i < row.size(); ++i) {
    float v = widened(to_bf16(row[i]));
    // The strict comparison keeps the lowest id on a tie and passes over NaN.
    if (v > best_v) best_v = v, best = uint32_t(i);
  }
  // made runs on over requests, so a second request continues the script where the first left it.
  uint32_t id = e.tokens.empty() ? best : e.tokens[e.made % e.tokens.size()];
  ++e.made;
  return TokenRecord{kQxMadeToken, id, id < row.size() ? row[id] : 0.0f};
}

std::optional<std::string> past_vocab(const ScriptedEngine& e, std::span<const uint32_t> ids) {
  for (uint32_t id : ids)
    if (id >= e.vocab) return "token " + std::to_string(id) + ": the vocabulary has " + std::to_string(e.vocab);
  return std::nullopt;
}

}  // namespace

Result<TokenRecord, std::string> ScriptedEngine::qx_prefill(std::span<const uint32_t> ids) {
  calls.push_back("prefill " + std::to_string(ids.size()));
  traced.push_back(trace_on());
  if (ids.empty()) return err(std::string("an empty prompt"));
  // The extra 1 keeps a position for the token made: at limit 64 an empty cache takes 63 ids and
  // refuses 64. The cached state changes only after all checks pass.
  if (cached + ids.size() + 1 > limit)
    return err(std::to_string(cached) + " tokens and " + std::to_string(ids.size()) + " more, where a sequence may reach " +
               std::to_string(limit));
  if (auto bad = past_vocab(*this, ids)) return err(*bad);
  if (auto f = failing("prefill")) return err(*f);
  fed.insert(fed.end(), ids.begin(), ids.end());
  cached += ids.size();
  return next_token(*this);
}

Result<TokenRecord, std::string> ScriptedEngine::qx_decode(uint32_t token) {
  calls.push_back("decode " + std::to_string(token));
  traced.push_back(trace_on());
  if (cached + 1 > limit) return err("a sequence may reach " + std::to_string(limit) + " positions");
  uint32_t one[1] = {token};
  if (auto bad = past_vocab(*this, one)) return err(*bad);
  if (auto f = failing("decode")) return err(*f);
  fed.push_back(token);
  cached += 1;
  return next_token(*this);
}

Result<QxOutcome, std::string> ScriptedEngine::qx_generate(std::span<const uint32_t> prompt, uint64_t budget,
                                                            uint64_t drafts, std::span<const uint32_t> stop_ids) {
  calls.push_back("generate " + std::to_string(prompt.size()) + " " + std::to_string(budget) + " " +
                  std::to_string(drafts) + " reuse " + std::to_string(reuse));
  if (auto f = failing("generate")) return err(*f);
  drafts = std::clamp<uint64_t>(drafts, 1, 7);
  if (census) {
    census = false;
    reset_kernel_census();
  }
  // Taken once, so the next run starts afresh unless the count is set again. With 10 cached, reuse
  // 10 and a prompt of 15, only the last 5 ids are fed; otherwise the rewind comes first because
  // prefill appends.
  uint64_t r = std::exchange(reuse, 0);
  Result<TokenRecord, std::string> first = TokenRecord{};
  if (r != 0 && r < prompt.size() && r == cached) {
    first = qx_prefill(prompt.subspan(r));
  } else {
    rewind_cursors();
    if (auto bad = reset_qx_buffers()) return err(*bad);
    first = qx_prefill(prompt);
  }
  if (!first) return err(first.error());
  QxOutcome out;
  out.records.push_back(*first);
  qx_emit_tokens(out.records);
  auto stops = [&](uint32_t id) { return std::find(stop_ids.begin(), stop_ids.end(), id) != stop_ids.end(); };
  bool done = stops(first->token);
  while (!done && out.records.size() < budget && !stopped->load() && cached + 1 < limit) {
    std::vector<TokenRecord> batch;
    uint64_t right = std::min(right_a_pass, drafts);
    // A pass makes up to right + 1 tokens, the guesses that came true and one more, hence
    // batch.size() - 1 accepted below. With right 1 and budget 4, the passes after the first token
    // give 2 and then 1.
    for (uint64_t k = 0; k <= right && out.records.size() + batch.size() < budget && cached + 1 < limit; ++k) {
      uint32_t last = batch.empty() ? out.records.back().token : batch.back().token;
      auto next = qx_decode(last);
      if (!next) return err(next.error());
      batch.push_back(*next);
      if (stops(next->token)) {
        done = true;
        break;
      }
    }
    out.rounds += 1;
    out.drafted += drafts;
    out.accepted += batch.empty() ? 0 : batch.size() - 1;
    out.records.insert(out.records.end(), batch.begin(), batch.end());
    qx_emit_tokens(batch);
  }
  return out;
}

void ScriptedEngine::qx_emit_tokens(std::span<const TokenRecord> made_tokens) {
  if (made_tokens.empty()) return;
  auto slot = listener.take();
  if (!*slot) return;
  // ids lives only until this function returns, so a listener that keeps the tokens has to copy
  // them.
  std::vector<uint32_t> ids;
  for (const TokenRecord& t : made_tokens) ids.push_back(t.token);
  (*slot)->push(ids.data(), ids.size());
}

}  // namespace pelk
