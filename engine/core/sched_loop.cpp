/*
 * Runs batched token generation over a shared pool of KV slots. A request becomes a Sequence in
 * waiting, moves to running once admit finds room, and leaves with a finish reply, an error, or a
 * trip back to waiting with its context kept. Replies gather in pending and go in batches to a
 * second thread that sends them. Rows in running shift on each erase, so code that may remove
 * sequences finds them again by serial. Engine errors travel up as an optional string, and
 * run_serve_loop answers one by failing every current request.
 */
#include "core/sched_loop.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <system_error>

#include "base/threads.h"
#include "core/serve_stats.h"

namespace pelk {
namespace {

// Counts whole slots, rounding up: 33 positions take (33 + 15) / 16 = 3, and 0 take none.
uint64_t ceil16(uint64_t n) { return (n + kSlotPositions - 1) / kSlotPositions; }

bool contains(const std::vector<uint64_t>& v, uint64_t x) { return std::find(v.begin(), v.end(), x) != v.end(); }

std::optional<size_t> running_index(const Scheduler& s, uint64_t serial) {
  for (size_t i = 0; i < s.running.size(); ++i)
    if (s.running[i]->serial == serial) return i;
  return std::nullopt;
}

bool is_waiting(const Scheduler& s, uint64_t serial) {
  for (const auto& q : s.waiting)
    if (q->serial == serial) return true;
  return false;
}

// The dirty mark is cleared because it spoke of the old contents. freed collects the slot so that
// the caller can release it in the engine too.
void free_slot(SlotPool& pool, int32_t slot, std::vector<int32_t>& freed) {
  pool.dirty[slot] = 0;
  pool.free_stack.push_back(slot);
  freed.push_back(slot);
}

// An empty list skips the engine call, as when a release only moved blocks into the cache.
std::optional<std::string> release_freed(Scheduler& s, const std::vector<int32_t>& freed) {
  if (freed.empty()) return std::nullopt;
  return s.engine.release_slots(freed);
}

// Removes running[row], releases its slots and ends its request with the refusal text.
std::optional<std::string> refuse_running(Scheduler& s, size_t row) {
  // The sequence is moved out before the erase, so it outlives its row for the release and the
  // reply.
  std::unique_ptr<Sequence> seq = std::move(s.running[row]);
  s.running.erase(s.running.begin() + static_cast<ptrdiff_t>(row));
  if (auto e = release_sequence_kv(s, *seq)) return e;
  queue_reply(s, *seq, ReplyError{kCannotHoldText});
  return std::nullopt;
}

}  // namespace

// The initialisers read the parameter e because pool and eos are declared, and so built, before
// the member engine.
Scheduler::Scheduler(BatchEngine& e, uint64_t count)
    : pool(make_slot_pool(e.slot_count())), eos(e.eos_ids()), engine(e), max_sequences(clamp_max_sequences(count)) {
  auto [tx, rx] = make_channel<std::vector<PendingReply>>();
  reply_batches.emplace(std::move(tx));
  try {
    reply_thread = std::thread([rx = std::move(rx)]() mutable {
      set_thread_name("pelk-replies");
      // The thread leaves this loop when recv yields nothing, which the destructor brings about by
      // dropping reply_batches.
      while (auto batch = rx.recv())
        for (auto& r : *batch) r.reply.send(std::move(r.event));  // a gone receiver is ignored
    });
  } catch (const std::system_error&) {
    fatal("failed to spawn thread");
  }
}

Scheduler::~Scheduler() {
  waiting.clear();
  running.clear();
  pending.clear();
  // The sender goes before the join: the reply thread stays in recv until the channel closes, so
  // joining first would wait forever.
  reply_batches.reset();
  if (reply_thread.joinable()) reply_thread.join();
}

// A count of 0 becomes 1, 5 stays 5 and 20 becomes 8.
uint64_t clamp_max_sequences(uint64_t count) { return count == 0 ? 1 : std::min(count, kMaxBatch); }

// True when the highest raw logit alone decides: the temperature is zero or lower and no penalty,
// bias, allow list or minimum length could change the ranking.
bool is_greedy(const SamplingParams& params) {
  const SamplingPart& p = params.sampling;
  return p.temperature <= 0 && p.repetition_penalty == 1.0f && p.presence_penalty == 0.0f &&
         p.frequency_penalty == 0.0f && p.logit_bias.empty() && p.allowed_token_ids.empty() && p.min_tokens == 0;
}

std::unique_ptr<Sequence> make_sequence(Scheduler& s, EngineRequest&& request) {
  // The aggregate is filled by position, so this order must follow the fields of Sequence from
  // params to send_back_counter.
  auto seq = std::unique_ptr<Sequence>(new Sequence{
      std::move(request.params), std::move(request.reply), SamplerState{}, std::move(request.prompt), {}, {},
      std::move(request.cancel), std::move(request.preemptions)});
  // Incrementing first makes serials start at 1 and rise with arrival, which lets
  // grow_sequence_slots read the highest as the newest.
  seq->serial = ++s.request_counter;
  seq->greedy = is_greedy(seq->params);
  // This assigns the whole sampler state, so held_back has to be filled after it.
  seq->sampler = count_context_tokens(seq->params.sampling, seq->context);
  // With a minimum length, the tokens that would end the text go into held_back. The eos ids are
  // left out under ignore_eos, since accept_token does not stop on them then.
  if (seq->params.sampling.min_tokens != 0) {
    if (!seq->params.ignore_eos)
      for (uint64_t id : s.eos) seq->sampler.held_back.push_back(static_cast<uint32_t>(id));
    for (uint32_t id : seq->params.stop_token_ids) seq->sampler.held_back.push_back(id);
  }
  // A request without a flag or a counter gets its own, so later code can dereference both without
  // a null test.
  if (!seq->cancel) seq->cancel = std::make_shared<std::atomic<bool>>(false);
  if (!seq->send_back_counter) seq->send_back_counter = std::make_shared<std::atomic<uint32_t>>(0);
  return seq;
}

// Copies the reply sender into the entry, so the reply can still go out after the sequence is
// destroyed.
void queue_reply(Scheduler& s, const Sequence& seq, ReplyEvent event) {
  s.pending.push_back(PendingReply{seq.reply, std::move(event)});
}

void flush_replies(Scheduler& s) {
  if (s.pending.empty()) return;
  std::vector<PendingReply> batch;
  // The swap leaves pending empty for the next step and hands over the entries in the order they
  // were queued.
  batch.swap(s.pending);
  s.reply_batches->send(std::move(batch));
}

// The last two values are the present queue lengths and can fall; the others are totals that only
// grow.
void publish_stats(const Scheduler& s) {
  PublishedStats& p = published_stats();
  p.set(kPromptTokens, s.stats.prompt_tokens);
  p.set(kPrefixHitTokens, s.stats.prefix_hit_tokens);
  p.set(kPreemptions, s.stats.preemptions);
  p.set(kSteps, s.stats.steps);
  p.set(kRows, s.stats.rows);
  p.set(kRunning, s.running.size());
  p.set(kWaiting, s.waiting.size());
}

// The order of the checks decides what the client receives. Log-probabilities are queued first,
// even for a token that ends the text, while an eos or stop token is neither queued as a token nor
// added to the context.
uint8_t accept_token(Scheduler& s, size_t row, uint32_t token, std::optional<TokenLogProbs> logprobs) {
  if (row >= s.running.size()) fatal("still active");
  Sequence& seq = *s.running[row];
  if (logprobs) queue_reply(s, seq, ReplyLogprob{std::move(*logprobs)});
  if (!seq.params.ignore_eos && contains(s.eos, token)) return kFinishStop;
  if (std::find(seq.params.stop_token_ids.begin(), seq.params.stop_token_ids.end(), token) !=
      seq.params.stop_token_ids.end())
    return kFinishStop;
  // A token sampled after cancellation is dropped here, before it is queued or counted.
  if (seq.cancel->load()) return kFinishStopped;
  queue_reply(s, seq, ReplyToken{token});
  seq.context.push_back(token);
  seq.generated += 1;
  if (seq.generated >= seq.params.max_tokens) return kFinishLength;
  // The newest token has no KV yet. With a limit of 4096, a context of 4097 tokens would next need
  // position 4096, which decode_step rejects, so the text ends here.
  if (seq.context.size() > s.engine.context_limit()) return kFinishLength;
  return kContinue;
}

// The erase moves every later row down by one, so a caller must not go on using row numbers above
// this one.
std::optional<std::string> finish_sequence(Scheduler& s, size_t row, uint8_t reason) {
  if (row >= s.running.size()) fatal("still active");
  std::unique_ptr<Sequence> seq = std::move(s.running[row]);
  s.running.erase(s.running.begin() + static_cast<ptrdiff_t>(row));
  if (auto e = release_sequence_kv(s, *seq)) {
    // The request learns why it ended instead of finding its channel closed.
    queue_reply(s, *seq, ReplyError{*e});
    return e;
  }
  queue_reply(s, *seq, ReplyDone{reason});
  return std::nullopt;
}

void fail_all(Scheduler& s, const std::string& text) {
  // Replies are queued before the lists are cleared, because queue_reply reads the sender from the
  // sequence.
  for (auto& seq : s.running) queue_reply(s, *seq, ReplyError{text});
  for (auto& seq : s.waiting) queue_reply(s, *seq, ReplyError{text});
  s.running.clear();
  s.waiting.clear();
  const uint64_t n = s.pool.refs.size();
  // A fresh pool forgets every hold and cached block, so no later request can match KV from before
  // the failure.
  s.pool = make_slot_pool(n);
  // Events still waiting are taken and dropped, as they speak of slots under the old bookkeeping.
  s.engine.take_kv_events();
  std::vector<int32_t> all(n);
  for (uint64_t i = 0; i < n; ++i) all[i] = static_cast<int32_t>(i);
  // A failure here is only printed, since a reply for each request is already queued.
  if (auto e = s.engine.release_slots(all)) std::fprintf(stderr, "pelk: %s\n", e->c_str());
  flush_replies(s);
  publish_stats(s);
}

// Offers each block once all 16 of its positions are computed. With position 40 and registered 0
// it handles blocks 0 and 1, while block 2 waits for position 48. registered and last_hash advance
// even when register_block declines the slot, so the hash chain follows the tokens and not the
// slots.
void register_full_blocks(Scheduler& s, Sequence& seq) {
  while ((seq.registered + 1) * kSlotPositions <= seq.position) {
    const uint64_t b = seq.registered;
    if (b >= seq.slots.size() || (b + 1) * kSlotPositions > seq.context.size()) fatal("a block past the sequence");
    seq.last_hash = register_block(s.pool, seq.slots[b], seq.last_hash,
                                   std::span(seq.context).subspan(b * kSlotPositions, kSlotPositions));
    seq.registered += 1;
  }
}

// Adds slots until the sequence covers that many positions, sending the newest running sequence
// back whenever the pool has none to give. That may be the sequence itself, in which case the next
// round no longer finds it and returns false. Each round adds a slot or shortens running, so the
// loop ends.
Result<bool, std::string> grow_sequence_slots(Scheduler& s, uint64_t serial, uint64_t tokens) {
  const uint64_t needed = ceil16(tokens);
  for (;;) {
    auto row = running_index(s, serial);
    if (!row) return false;
    Sequence& seq = *s.running[*row];
    if (seq.slots.size() >= needed) return true;
    const int32_t slot = take_slot(s.pool);
    if (slot >= 0) {
      seq.slots.push_back(slot);
      continue;
    }
    // The highest serial arrived last, so older requests keep their slots and their progress.
    size_t newest = 0;
    for (size_t i = 1; i < s.running.size(); ++i)
      if (s.running[i]->serial > s.running[newest]->serial) newest = i;
    if (auto e = send_back_sequence(s, newest)) return err(std::move(*e));
  }
}

// Drops one hold on each slot of the sequence. When the last hold goes, a registered block that is
// not dirty moves to the LRU index, and any other slot returns to the free stack and the engine.
std::optional<std::string> release_sequence_kv(Scheduler& s, Sequence& seq) {
  // Registration comes first, so that blocks completed since the last call can stay in the cache.
  register_full_blocks(s, seq);
  SlotPool& pool = s.pool;
  std::vector<int32_t> freed;
  // Going from the last block to the first gives later blocks the older stamps. Eviction then
  // takes the tail of a prefix before its head, without which lookup_prefix could not reach the
  // rest.
  for (auto it = seq.slots.rbegin(); it != seq.slots.rend(); ++it) {
    const int32_t slot = *it;
    const uint32_t before = pool.refs[slot];
    if (before > 0) pool.refs[slot] = before - 1;
    // Another sequence still shares the slot: a count of 2 has become 1, and the block stays as it
    // is.
    if (before > 1) continue;
    if (pool.blocks[slot].registered && pool.dirty[slot]) {
      unregister_slot(pool, slot);
      free_slot(pool, slot, freed);
    } else if (pool.blocks[slot].registered) {
      // The clock rises before use, so each stamp is a unique key in the LRU index and the
      // smallest is the oldest.
      pool.clock += 1;
      pool.stamps[slot] = pool.clock;
      pool.lru[pool.clock] = slot;
    } else {
      free_slot(pool, slot, freed);
    }
  }
  seq.slots.clear();
  return release_freed(s, freed);
}

// Puts running[row] at the head of waiting, to be computed again. context and generated are kept,
// so tokens already sent become part of the prompt at the next admission and still count towards
// max_tokens.
std::optional<std::string> send_back_sequence(Scheduler& s, size_t row) {
  std::unique_ptr<Sequence> seq = std::move(s.running[row]);
  s.running.erase(s.running.begin() + static_cast<ptrdiff_t>(row));
  if (auto e = release_sequence_kv(s, *seq)) return e;
  // These are reset only after the release, which needs them to register the finished blocks.
  seq->position = 0;
  seq->registered = 0;
  seq->last_hash = 0;
  seq->prompt_pending = true;
  seq->send_back_counter->fetch_add(1);
  s.stats.preemptions += 1;
  s.waiting.push_front(std::move(seq));
  return std::nullopt;
}

// Applies the engine's KV reports to the pool and returns the serials of running sequences that
// hold a lost slot. Slots that merely changed are barred from reuse while their holders run on. On
// overflow every running sequence counts as hit and the cache is emptied, whatever the lists say.
Result<std::vector<uint64_t>, std::string> take_kv_events(Scheduler& s) {
  KvEvents ev = s.engine.take_kv_events();
  std::vector<uint64_t> out;
  if (ev.lost.empty() && ev.changed.empty() && !ev.overflow) return out;
  SlotPool& pool = s.pool;
  const uint64_t n = pool.refs.size();
  std::vector<int32_t> freed;
  auto mark = [&](int32_t slot) {
    if (slot < 0 || static_cast<uint64_t>(slot) >= n) return;
    unregister_slot(pool, slot);
    pool.dirty[slot] = 1;
    // An unheld slot may be cached or already free. Only an LRU entry that names this very slot
    // shows that it is cached; pushing a free one again would hand it out twice.
    if (pool.refs[slot] == 0) {
      auto it = pool.lru.find(pool.stamps[slot]);
      if (it != pool.lru.end() && it->second == slot) {
        pool.lru.erase(it);
        free_slot(pool, slot, freed);
      }
    }
  };
  for (int32_t slot : ev.changed) mark(slot);
  for (int32_t slot : ev.lost) mark(slot);
  if (ev.overflow)
    for (int32_t slot : drop_cached_slots(pool)) freed.push_back(slot);
  if (auto e = release_freed(s, freed)) return err(std::move(*e));
  for (const auto& seq : s.running) {
    bool hit = ev.overflow;
    for (size_t i = 0; !hit && i < seq->slots.size(); ++i)
      hit = std::find(ev.lost.begin(), ev.lost.end(), seq->slots[i]) != ev.lost.end();
    if (hit) out.push_back(seq->serial);
  }
  return out;
}

// Handles sequences whose KV was lost, oldest first. After a first loss a sequence waits for
// others: with 1, 2 and 3 running and 2 and 3 lost, 2 waits for 1, and 3 waits for 1 and 2. A
// repeated loss in company sets run_alone, and the seventh ends the request with a refusal.
std::optional<std::string> send_back_lost(Scheduler& s, std::vector<uint64_t> serials) {
  // The binary search below needs this order as well.
  std::sort(serials.begin(), serials.end());
  std::vector<uint64_t> others;
  for (const auto& seq : s.running)
    if (!std::binary_search(serials.begin(), serials.end(), seq->serial)) others.push_back(seq->serial);
  const bool alone = serials.size() == 1 && others.empty();
  std::vector<uint64_t> sent_back;
  for (uint64_t serial : serials) {
    auto row = running_index(s, serial);
    if (!row) continue;
    Sequence& seq = *s.running[*row];
    seq.send_backs += 1;
    if (seq.send_backs > kSendBackLimit) {
      if (auto e = refuse_running(s, *row)) return e;
      continue;
    }
    bool evidence = seq.send_backs > 1;
    // With no other sequence running, only cached blocks can be given up. If there are none,
    // another try would meet the same conditions, so the request is refused.
    if (alone) {
      // Position 0 keeps the coming release from registering any further blocks of this sequence.
      seq.position = 0;
      std::vector<int32_t> freed = drop_cached_slots(s.pool);
      if (freed.empty()) {
        if (auto e = refuse_running(s, *row)) return e;
        continue;
      }
      if (auto e = s.engine.release_slots(freed)) return e;
      // Dropping the cache made room, so this loss alone does not mark the sequence as run_alone;
      // a mark set earlier stays.
      evidence = false;
    }
    if (auto e = send_back_sequence(s, *row)) return e;
    if (s.waiting.empty() || s.waiting.front()->serial != serial) fatal("it was just sent back to wait");
    Sequence& back = *s.waiting.front();
    if (evidence || back.run_alone) {
      back.run_alone = true;
      back.waits_for.clear();
    } else {
      back.waits_for = others;
      back.waits_for.insert(back.waits_for.end(), sent_back.begin(), sent_back.end());
    }
    sent_back.push_back(serial);
  }
  return std::nullopt;
}

// The full logits are handed over as a callback, so they are read only if the sampler asks.
// step_row counts rows of the engine's step, which can differ from running_index while some
// sequences still have a prompt pending.
Result<SampledToken, std::string> sample_sequence_token(Scheduler& s, size_t running_index, const StepRow& result,
                                                        size_t step_row) {
  Sequence& seq = *s.running.at(running_index);
  return sample_row_token(seq.sampler, seq.params.logprobs, seq.greedy, result.argmax, result.candidates,
                          [&] { return s.engine.read_logits(step_row); });
}

namespace {

std::optional<std::string> cancel_running(Scheduler& s) {
  // After a finish i stays put, because the next sequence has moved into that row.
  for (size_t i = 0; i < s.running.size();) {
    if (s.running[i]->cancel->load()) {
      if (auto e = finish_sequence(s, i, kFinishStopped)) return e;
    } else {
      ++i;
    }
  }
  return std::nullopt;
}

void cancel_waiting(Scheduler& s) {
  // Counting down means that an erase shifts only entries already visited.
  for (size_t i = s.waiting.size(); i-- > 0;) {
    if (!s.waiting[i]->cancel->load()) continue;
    queue_reply(s, *s.waiting[i], ReplyDone{kFinishStopped});
    s.waiting.erase(s.waiting.begin() + static_cast<ptrdiff_t>(i));
  }
}

// Moves waiting sequences into running until the batch or the pool is full. One marked run_alone
// is chosen first but needs running to be empty, and it holds up all other admissions meanwhile.
// Otherwise the first one whose waits_for serials have left both lists is taken.
void admit(Scheduler& s) {
  const uint64_t n = s.pool.refs.size();
  for (;;) {
    if (s.running.size() >= s.max_sequences || s.waiting.empty()) return;
    for (const auto& r : s.running)
      if (r->run_alone) return;
    std::optional<size_t> pick;
    for (size_t i = 0; i < s.waiting.size() && !pick; ++i)
      if (s.waiting[i]->run_alone) pick = i;
    if (pick && !s.running.empty()) return;
    if (!pick) {
      for (size_t i = 0; i < s.waiting.size() && !pick; ++i) {
        bool free_to_go = true;
        for (uint64_t w : s.waiting[i]->waits_for)
          if (running_index(s, w) || is_waiting(s, w)) free_to_go = false;
        if (free_to_go) pick = i;
      }
      if (!pick) return;
    }
    Sequence& cand = *s.waiting[*pick];
    const uint64_t length = cand.context.size();
    // Asks for the whole context plus one block of growth for each running sequence and the
    // newcomer: 100 tokens beside 3 others need 7 + 3 + 1 = 11. Prefix hits are not subtracted.
    const uint64_t need = ceil16(length) + s.running.size() + 1;
    if (pool_room(s.pool) < need) {
      // While others run, room may still appear, so the candidate keeps its place and nothing
      // behind it is tried. With none running the whole pool is already open, and waiting would
      // not help.
      if (!s.running.empty()) return;
      queue_reply(s, cand,
                  ReplyError{std::to_string(length) + " tokens, where the cache holds " + std::to_string(n) + " blocks"});
      s.waiting.erase(s.waiting.begin() + static_cast<ptrdiff_t>(*pick));
      continue;
    }
    std::unique_ptr<Sequence> seq = std::move(s.waiting[*pick]);
    s.waiting.erase(s.waiting.begin() + static_cast<ptrdiff_t>(*pick));
    PrefixMatch match = lookup_prefix(s.pool, seq->context);
    seq->slots = std::move(match.slots);
    // Matched blocks count as computed: 3 slots set position to 48, and the prompt starts from
    // there.
    seq->position = kSlotPositions * seq->slots.size();
    seq->registered = seq->slots.size();
    seq->last_hash = match.last_hash;
    s.stats.prompt_tokens += length;
    s.stats.prefix_hit_tokens += kSlotPositions * seq->slots.size();
    seq->prompt_pending = true;
    seq->waits_for.clear();
    s.running.push_back(std::move(seq));
  }
}

// Computes at most one chunk, for the first running sequence whose prompt is pending. With 1000
// tokens and a row capacity of 512, successive calls cover 0 to 512 and 512 to 1000. The last
// chunk also gives the first sampled token.
std::optional<std::string> prompt_chunk(Scheduler& s) {
  std::optional<size_t> first;
  for (size_t i = 0; i < s.running.size() && !first; ++i)
    if (s.running[i]->prompt_pending) first = i;
  if (!first) return std::nullopt;
  const uint64_t serial = s.running[*first]->serial;
  const uint64_t p = s.running[*first]->position, length = s.running[*first]->context.size();
  const uint64_t rows = s.engine.row_capacity(), limit = s.engine.context_limit();
  const uint64_t c = std::min(length - p, rows), e = p + c;
  auto grown = grow_sequence_slots(s, serial, e);
  if (!grown) return grown.error();
  // False means that the sequence itself was sent back for lack of room, so there is no chunk to
  // run.
  if (!*grown) return std::nullopt;
  // Growth may have removed other rows, so the index in first can be stale.
  Sequence& seq = *s.running[*running_index(s, serial)];
  if (c < 1 || c > rows) return std::to_string(c) + " tokens in a chunk of at most " + std::to_string(rows);
  if (kSlotPositions * seq.slots.size() < e || e > limit)
    return std::to_string(e) + " tokens in " + std::to_string(seq.slots.size()) + " blocks, where the window holds " +
           std::to_string(limit);
  PromptChunk chunk{std::span(seq.context).subspan(p, c), p, seq.slots, e == length};
  auto out = s.engine.run_prompt_chunk(chunk);
  if (!out) return out.error();
  // Events are taken before blocks are registered, so a slot whose KV was lost or changed is
  // already dirty and register_block declines it.
  auto lost = take_kv_events(s);
  if (!lost) return lost.error();
  const bool was_lost = contains(*lost, serial);
  if (auto err_text = send_back_lost(s, *lost)) return err_text;
  // The result rests on lost KV and is dropped; the sequence has already left running.
  if (was_lost) return std::nullopt;
  const size_t row = *running_index(s, serial);
  Sequence& kept = *s.running[row];
  kept.position += c;
  register_full_blocks(s, kept);
  if (e != length) return std::nullopt;
  if (!*out) return std::string("the engine returned no result for the last prompt chunk");
  kept.prompt_pending = false;
  auto sampled = sample_sequence_token(s, row, **out, 0);
  if (!sampled) return sampled.error();
  const uint8_t decision = accept_token(s, row, sampled->token, std::move(sampled->logprobs));
  if (decision != kContinue) return finish_sequence(s, row, decision);
  return std::nullopt;
}

// Runs one engine step that feeds each sequence with a finished prompt its token at
// context[position], then samples the next one.
std::optional<std::string> decode_step(Scheduler& s) {
  std::vector<uint64_t> serials;
  for (const auto& seq : s.running)
    if (!seq->prompt_pending) serials.push_back(seq->serial);
  // Growth goes by serial because it can send back rows, even ones later in this list. members is
  // built only afterwards, from what is left.
  for (uint64_t serial : serials) {
    auto row = running_index(s, serial);
    if (!row) continue;
    auto grown = grow_sequence_slots(s, serial, s.running[*row]->position + 1);
    if (!grown) return grown.error();
  }
  std::vector<size_t> members;
  for (size_t i = 0; i < s.running.size(); ++i)
    if (!s.running[i]->prompt_pending) members.push_back(i);
  if (members.empty()) return std::nullopt;
  if (members.size() > kMaxBatch)
    return std::to_string(members.size()) + " sequences in a step: 1 to " + std::to_string(kMaxBatch);
  const uint64_t limit = s.engine.context_limit();
  std::vector<DecodeRow> rows;
  for (size_t i : members) {
    const Sequence& seq = *s.running[i];
    // The slot that covers the position must exist: position 32 lies in block 2, so at least 3
    // slots are needed.
    if (seq.position + 1 > limit || seq.slots.size() <= seq.position / kSlotPositions)
      return "position " + std::to_string(seq.position) + " in " + std::to_string(seq.slots.size()) +
             " blocks, where the window holds " + std::to_string(limit);
    rows.push_back(DecodeRow{seq.slots, seq.position, seq.context[seq.position]});
  }
  auto results = s.engine.run_decode(rows);
  if (!results) return results.error();
  if (results->size() != rows.size()) return std::string("the engine returned results for another row count");
  s.stats.steps += 1;
  s.stats.rows += rows.size();
  auto lost = take_kv_events(s);
  if (!lost) return lost.error();
  std::vector<std::pair<size_t, uint8_t>> ended;
  for (size_t r = 0; r < members.size(); ++r) {
    Sequence& seq = *s.running[members[r]];
    // Neither position nor context moves for a sequence with lost KV, so this token is computed
    // again after send_back_lost has dealt with it.
    if (contains(*lost, seq.serial)) continue;
    seq.position += 1;
    register_full_blocks(s, seq);
    auto sampled = sample_sequence_token(s, members[r], (*results)[r], r);
    if (!sampled) return sampled.error();
    const uint8_t decision = accept_token(s, members[r], sampled->token, std::move(sampled->logprobs));
    if (decision != kContinue) ended.emplace_back(members[r], decision);
  }
  // Nothing is erased while members is in use, and ending the highest row first keeps the lower
  // row numbers valid.
  for (auto it = ended.rbegin(); it != ended.rend(); ++it)
    if (auto e = finish_sequence(s, it->first, it->second)) return e;
  return send_back_lost(s, *lost);
}

}  // namespace

// Each round takes in the queued messages, drops cancelled requests, admits new ones, and runs a
// prompt chunk and then a decode step. After an engine error the loop goes on with an emptied
// scheduler.
void run_serve_loop(BatchEngine& engine, const LoopHandlers& handlers, TimedReceiver<EngineMsg>& receiver,
                    const EngineHandle& handle, uint64_t count) {
  Scheduler s(engine, count);
  auto step_failed = [&](const std::string& text) {
    std::fprintf(stderr, "pelk: %s\n", text.c_str());
    fail_all(s, text);
  };
  for (;;) {
    bool stop = false, closed = false;
    auto handle_msg = [&](EngineMsg& msg) {
      if (msg.index() <= 2) {
        dispatch_job(msg, handlers.handlers, handlers.model, handle);
      } else if (auto* req = std::get_if<EngineRequest>(&msg)) {
        s.waiting.push_back(make_sequence(s, std::move(*req)));
        publish_stats(s);
      } else {
        stop = true;
      }
    };
    std::optional<EngineMsg> msg;
    if (s.waiting.empty() && s.running.empty()) {
      RecvStatus st;
      // With no sequences it sleeps in long waits. A timeout only starts another wait, and a
      // closed channel ends the loop.
      while ((st = receiver.recv_for(std::chrono::hours(1), msg)) == RecvStatus::kTimeout) {
      }
      if (st == RecvStatus::kClosed) break;
    } else {
      // A zero wait only polls, so running sequences are not held up by a quiet channel.
      receiver.recv_for(std::chrono::seconds(0), msg);
    }
    while (msg && !stop) {
      handle_msg(*msg);
      msg.reset();
      if (!stop && receiver.recv_for(std::chrono::seconds(0), msg) == RecvStatus::kClosed) closed = true;
    }
    (void)closed;
    if (stop) {
      fail_all(s, kStoppingText);
      break;
    }
    if (auto e = cancel_running(s)) {
      step_failed(*e);
      continue;
    }
    cancel_waiting(s);
    admit(s);
    if (auto e = prompt_chunk(s)) {
      step_failed(*e);
      continue;
    }
    // Flushing here as well lets a prompt's first token go out without waiting for the decode
    // step.
    flush_replies(s);
    if (auto e = decode_step(s)) {
      step_failed(*e);
      continue;
    }
    flush_replies(s);
    publish_stats(s);
  }
}

}  // namespace pelk
