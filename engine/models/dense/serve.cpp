// The dense engine's request operations: one request at a time on the engine's own loop
// (serve_requests), and the prompt chunks and batched decode steps the scheduler loop drives.
#include <algorithm>
#include <array>
#include <cstring>

#include "core/sched_loop.h"
#include "models/dense/forward.h"
#include "models/dense/sizing.h"

namespace pelk {
namespace {

// Rounds up to whole blocks: 0 positions give 0, 16 give 1 and 17 give 2.
uint64_t blocks_of(uint64_t positions) { return (positions + kKvChunk - 1) / kKvChunk; }

// Forgets the step's new slots as lost, then reads the KV report the step copied to staging and
// keeps what it names for the scheduler.
Status commit_step_kv(DenseEngine& e, std::span<const uint32_t> new_slots) {
  forget_slots(e, new_slots);
  auto report = read_kv_report(e.kv, staged_kv_report(e));
  if (!report) return report.error();
  // Appended rather than replaced, so the events of several steps pile up until take_kv_events
  // collects them. The overflow flag likewise stays set once raised.
  e.pending_lost.insert(e.pending_lost.end(), report->lost.begin(), report->lost.end());
  e.pending_changed.insert(e.pending_changed.end(), report->changed.begin(), report->changed.end());
  e.pending_overflow = e.pending_overflow || report->overflowed;
  return std::nullopt;
}

// A prompt chunk of `tokens` at position `start`. With `slots` (the scheduler's sequences) each
// position's KV goes to the slot of its block and the earlier positions are read from those
// slots; without (the own loop) positions map one to one onto the cache's slots.
Status prompt_step(DenseEngine& e, std::span<const uint32_t> tokens, uint64_t start,
                   std::optional<std::span<const int32_t>> slots, LogitsMode logits) {
  const uint64_t n = tokens.size();
  auto history = check_prompt_attention(e, start, n);
  if (!history) return history.error();
  std::vector<uint32_t> positions(n), lengths(n);
  std::vector<uint64_t> cells(n), work(n);
  for (uint64_t i = 0; i < n; ++i) {
    const uint64_t p = start + i;
    positions[i] = uint32_t(p);
    lengths[i] = uint32_t(p + 1);
    work[i] = p;
    // With slots, position 20 lies in block 1 at offset 4; if that block has slot 7, its cell is 7
    // * 16 + 4 = 116. Without slots the cell is 20 itself.
    cells[i] = slots ? uint64_t((*slots)[p / kKvChunk]) * kKvChunk + p % kKvChunk : p;
  }
  // Earlier work on the stream may still read these input buffers, so it has to finish before they
  // are overwritten.
  if (Status st = sync_stream(e.device)) return st;
  if (Status st = write_device_32(e.buffers.positions, positions)) return st;
  if (Status st = write_device_64(e.buffers.kv_targets, 0, cells)) return st;
  if (Status st = write_device_32(e.buffers.lengths, lengths)) return st;
  if (slots) {
    if (Status st = write_device_64(e.history_targets, 0, work)) return st;
    if (start > 0) {
      std::vector<uint32_t> earlier;
      // The count rounds up, so a partly filled block is included: a start of 20 lists the slots
      // of blocks 0 and 1, and positions 16 to 19 stay readable.
      for (uint64_t b = 0; b < blocks_of(start); ++b) earlier.push_back(uint32_t((*slots)[b]));
      if (Status st = write_device_32(e.history_chunks, earlier)) return st;
    }
  } else {
    // Here cells equal positions, so kv_targets can double as the history's targets, and
    // chunk_index stands in for a list of slots.
    history->chunks = e.chunk_index.ptr;
    history->targets = e.buffers.kv_targets.ptr;
  }
  if (Status st = embed_tokens(e, tokens)) return st;
  StepInputs in;
  in.positions = e.buffers.positions.ptr;
  in.kv_targets = e.buffers.kv_targets.ptr;
  in.lengths = e.buffers.lengths.ptr;
  in.shares = e.attention_shares;
  return run_layers(e, n, in, logits, *history, nullptr);
}

bool is_end_token(const DenseEngine& e, uint32_t token) {
  // Compared as signed 64-bit values, so a negative configured id cannot match a token.
  for (int64_t id : e.weights.config.eos_token_ids)
    if (id == int64_t(token)) return true;
  return false;
}

// The next token of the own loop: the GPU's argmax when greedy, else the sampler over row 0.
Result<uint32_t, std::string> next_token(DenseEngine& e, SamplerState& sampler, bool greedy, uint32_t argmax) {
  // Greedy requests return before the logits row is read back to the host.
  if (greedy) return argmax;
  auto logits = read_logits_row(e, 0);
  if (!logits) return err(std::move(logits.error()));
  return sample_token(sampler, *logits);
}

// One decode step of the own loop for token t at the resume point.
Status own_decode_step(DenseEngine& e, uint32_t token) {
  // The token takes position q, the length seen becomes q + 1, and the cell is q because this loop
  // maps positions straight to cells. At q = 20 the 16 bytes hold 20, 21 and a 64-bit 20. The
  // caller advances resume_point once the step has succeeded.
  const uint64_t q = e.resume_point;
  unsigned char* params = staging_at(e, kStageStepParams);
  const uint32_t head[2] = {uint32_t(q), uint32_t(q + 1)};
  const uint64_t target = q;
  std::memcpy(params, head, 8);
  std::memcpy(params + 8, &target, 8);
  // The copy is asynchronous, so the staging bytes must stay unchanged until the stream has
  // carried it out.
  if (Status st = copy_to_device_async(e.buffers.step_params.ptr, params, 16, e.device.stream)) return st;
  const uint32_t ids[1] = {token};
  if (Status st = embed_tokens(e, ids)) return st;
  // The launch takes no step arguments, so what differs between steps has to reach the graph
  // through device buffers filled beforehand.
  if (e.decode_graph) return launch_graph(*e.decode_graph, e.device.stream);
  return run_layers(e, 1, one_sequence_inputs(e), LogitsMode::last_row, std::nullopt, nullptr);
}

// The KV report header the last step copied to staging: an error when exactness was lost.
Status check_staged_report(DenseEngine& e) { return check_kv_report(e.kv, staged_kv_report(e)); }

}  // namespace

uint64_t DenseEngine::context_limit() const { return dense_engine_context_limit(*this); }

std::vector<uint64_t> DenseEngine::eos_ids() const {
  std::vector<uint64_t> out;
  // Negative ids are dropped, since the unsigned cast would turn them into huge ones.
  for (int64_t id : weights.config.eos_token_ids)
    if (id >= 0) out.push_back(uint64_t(id));
  return out;
}

// Answers one request from start to end, reusing the KV cache of the previous conversation where
// the prompts agree. history holds the tokens that have been run and resume_point their count; the
// two move together, and the next request relies on that when it looks for a common prefix.
Result<Generation, std::string> DenseEngine::serve_requests(const std::vector<uint32_t>& prompt,
                                                            const SamplingParams& params,
                                                            const std::function<bool(uint32_t)>& on_token) {
  const uint64_t n = prompt.size();
  if (n == 0) return err(std::string("an empty prompt"));
  const uint64_t limit = context_limit();
  if (n >= limit) return err(std::to_string(n) + " tokens, where the context holds " + std::to_string(limit));
  const bool greedy = is_greedy(params);
  SamplerState sampler = count_context_tokens(params.sampling, prompt);

  uint64_t common = 0;
  while (common < history.size() && common < n && history[common] == prompt[common]) ++common;
  // At least one prompt token must run again to produce logits. Repeating a cached 10-token prompt
  // gives common = 10 but resumes at 9; a 12-token prompt sharing 8 tokens resumes at 8 and runs
  // 4.
  resume_point = std::min(n - 1, common);
  // Drops the tokens past the resume point, whose cache positions the new prompt will overwrite.
  history.resize(resume_point);
  const uint64_t rest = n - resume_point;
  if (n > kKvChunk * kv.slots)
    return err(std::to_string(resume_point) + " tokens and " + std::to_string(rest) + " more, where the cache holds " +
               std::to_string(kKvChunk * kv.slots));

  // Feeds the rest in pieces of at most rows() tokens: 5000 tokens at 2048 rows run as 2048, 2048
  // and 904. The final piece alone computes logits, as the earlier ones are not sampled from.
  while (resume_point < n) {
    const uint64_t m = std::min(n - resume_point, rows());
    const bool last = resume_point + m == n;
    const auto chunk = std::span(prompt).subspan(resume_point, m);
    if (Status st = prompt_step(*this, chunk, resume_point, std::nullopt,
                                last ? LogitsMode::last_row : LogitsMode::none))
      return err(std::move(*st));
    // Both advance after the chunk succeeded, so a failed chunk is not counted as cached.
    resume_point += m;
    history.insert(history.end(), chunk.begin(), chunk.end());
  }
  auto outputs = read_step_outputs(*this);
  if (!outputs) return err(std::move(outputs.error()));
  if (Status st = check_kv_after_step(kv)) {
    // Without the reset, the next request could match its prompt against this history and resume
    // from a cache that failed its check.
    reset_conversation(*this);
    return err(std::move(*st));
  }
  auto token = next_token(*this, sampler, greedy, outputs->first);
  if (!token) return err(std::move(token.error()));

  Generation g;
  // At the top of each pass t has been chosen but not yet run, so it is in neither history nor the
  // cache. An end token leaves here without being added to the reply or passed to on_token.
  for (uint32_t t = *token;;) {
    if (!params.ignore_eos && is_end_token(*this, t)) {
      g.reason = kFinishStop;
      return g;
    }
    g.tokens.push_back(t);
    // The callback runs after the push, so a token it stops on is still part of the reply.
    if (!on_token(t)) {
      g.reason = kFinishStopped;
      return g;
    }
    // Running t would use position resume_point, which must stay below the limit. With a limit of
    // 16 and resume_point 15, t may still run; at 16 the reply ends with t kept in it.
    if (g.tokens.size() >= params.max_tokens || resume_point + 1 > limit) {
      g.reason = kFinishLength;
      return g;
    }
    if (Status st = own_decode_step(*this, t)) return err(std::move(*st));
    resume_point += 1;
    history.push_back(t);
    // Queued behind the step and ahead of reading its outputs, so that the check below looks at
    // this step's report and not the previous one.
    if (Status st = queue_kv_report_copy(*this)) return err(std::move(*st));
    auto step = read_step_outputs(*this);
    if (!step) return err(std::move(step.error()));
    if (Status st = check_staged_report(*this)) {
      reset_conversation(*this);
      return err(std::move(*st));
    }
    auto next = next_token(*this, sampler, greedy, step->first);
    if (!next) return err(std::move(next.error()));
    t = *next;
  }
}

// Runs one chunk of a scheduled sequence, whose KV lives in the slots the scheduler supplies. It
// leaves history and resume_point alone, as those belong to the own loop.
Result<std::optional<StepRow>, std::string> DenseEngine::run_prompt_chunk(const PromptChunk& chunk) {
  const uint64_t p = chunk.start, end = p + chunk.tokens.size();
  // prompt_step indexes slots by block without a bounds check, so the whole range is tested here.
  // A start of 16 with 20 tokens ends at 36 and needs 3 slots.
  if (blocks_of(end) > chunk.slots.size())
    return err(std::to_string(end) + " tokens in " + std::to_string(chunk.slots.size()) + " blocks");
  if (Status st = prompt_step(*this, chunk.tokens, p, chunk.slots,
                              chunk.want_logits ? LogitsMode::last_row : LogitsMode::none))
    return err(std::move(*st));
  if (Status st = queue_kv_report_copy(*this)) return err(std::move(*st));
  // The report must have landed in staging before commit_step_kv reads it.
  if (Status st = sync_stream(device)) return err(std::move(*st));
  std::vector<uint32_t> fresh;
  // Blocks this chunk is the first to enter: from 16 to 36 they are 1 and 2. From 20 to 30 there
  // are none, because block 1 was already begun.
  for (uint64_t b = blocks_of(p); b < blocks_of(end); ++b) fresh.push_back(uint32_t(chunk.slots[b]));
  if (Status st = commit_step_kv(*this, fresh)) return err(std::move(*st));
  // Returns after the commit, so KV events are recorded for chunks without logits too.
  if (!chunk.want_logits) return std::optional<StepRow>();
  auto outputs = read_step_outputs(*this);
  if (!outputs) return err(std::move(outputs.error()));
  return std::optional<StepRow>(StepRow{outputs->first, staged_candidates(*this, 0)});
}

// Advances up to kMaxBatch sequences by one token each. Inputs and chunk tables go through staging
// to the device, the layers run, and the results come back through staging after one sync. Row r
// keeps the same index throughout, so out[r] belongs to rows[r].
Result<std::vector<StepRow>, std::string> DenseEngine::run_decode(std::span<const DecodeRow> rows) {
  const uint64_t n = rows.size();
  // The arrays below have eight entries indexed by row, so kMaxBatch must not exceed 8.
  if (n < 1 || n > kMaxBatch)
    return err(std::to_string(n) + " sequences in a step: 1 to " + std::to_string(kMaxBatch));
  CUstream stream = device.stream;
  uint32_t positions[8] = {}, lengths[8] = {};
  uint64_t cells[8] = {};
  std::vector<uint32_t> tokens, fresh;
  for (uint64_t r = 0; r < n; ++r) {
    const DecodeRow& row = rows[r];
    const uint64_t block = row.position / kKvChunk;
    // A row's chunk table holds K slots, the chunks of the context the engine was built for.
    if (block >= row.slots.size() || block >= kv_chunks)
      return err("position " + std::to_string(row.position) + " in " + std::to_string(row.slots.size()) +
                 " blocks, where a decode row holds " + std::to_string(kKvChunk * kv_chunks));
    positions[r] = uint32_t(row.position);
    lengths[r] = uint32_t(row.position + 1);
    cells[r] = uint64_t(row.slots[block]) * kKvChunk + row.position % kKvChunk;
    tokens.push_back(row.token);
    // Offset 0 means the row is entering a new block: position 32 does, position 33 does not.
    if (row.position % kKvChunk == 0) fresh.push_back(uint32_t(row.slots[block]));
  }
  unsigned char* inputs = staging_at(*this, kStageBatchInputs);
  // The block is laid out as 32 bytes of positions, 32 of lengths and 64 of cells, always for
  // eight rows. Unused rows stay zero from the initialisers.
  std::memcpy(inputs, positions, 32);
  std::memcpy(inputs + 32, lengths, 32);
  std::memcpy(inputs + 64, cells, 64);
  if (Status st = copy_to_device_async(batch_inputs.ptr, inputs, 128, stream)) return err(std::move(*st));
  for (uint64_t r = 0; r < n; ++r) {
    const uint64_t count = rows[r].position / kKvChunk + 1;
    // Each row's table begins 4 * kv_chunks bytes after the previous one; with 256 chunks, row 2
    // starts at byte 2048. Just the used entries are copied: position 20 sends 2 slots, 8 bytes.
    unsigned char* table = staging_at(*this, kStageChunkTable + r * 4 * kv_chunks);
    for (uint64_t b = 0; b < count; ++b) {
      const uint32_t slot = uint32_t(rows[r].slots[b]);
      std::memcpy(table + 4 * b, &slot, 4);
    }
    if (Status st = copy_to_device_async(chunk_table.ptr + r * 4 * kv_chunks, table, 4 * count, stream))
      return err(std::move(*st));
  }
  if (Status st = embed_tokens(*this, tokens)) return err(std::move(*st));
  Status ran;
  // Graphs are indexed by batch size, so the entry for n is used when present, and otherwise the
  // layers are launched one by one.
  if (batch_graphs[n]) {
    ran = launch_graph(*batch_graphs[n], stream);
  } else {
    ran = run_layers(*this, n, batch_step_inputs(*this), LogitsMode::all_rows, std::nullopt, nullptr);
  }
  if (ran) return err(std::move(*ran));
  // Each entry gives a staging offset, a device source and the bytes per row. 256 bytes are 64
  // candidates of 4 bytes.
  const std::pair<uint64_t, std::pair<CUdeviceptr, uint64_t>> copies[4] = {
      {kStageBatchArgmax, {buffers.argmax_ids.ptr, 4}},
      {kStageBatchSecond, {buffers.argmax_values.ptr, 4}},
      {kStageCandidateIds, {buffers.candidate_ids.ptr, 256}},
      {kStageCandidateValues, {buffers.candidate_values.ptr, 256}}};
  for (const auto& [offset, source] : copies)
    if (Status st = copy_to_host_async(staging_at(*this, offset), source.first, source.second * n, stream))
      return err(std::move(*st));
  if (Status st = queue_kv_report_copy(*this)) return err(std::move(*st));
  // The copies above are asynchronous, so staging cannot be read until the stream is done.
  if (Status st = sync_stream(device)) return err(std::move(*st));
  std::vector<StepRow> out(n);
  for (uint64_t r = 0; r < n; ++r) {
    std::memcpy(&out[r].argmax, staging_at(*this, kStageBatchArgmax + 4 * r), 4);
    out[r].candidates = staged_candidates(*this, r);
  }
  if (Status st = commit_step_kv(*this, fresh)) return err(std::move(*st));
  return out;
}

Result<std::vector<float>, std::string> DenseEngine::read_logits(size_t row) { return read_logits_row(*this, row); }

std::optional<std::string> DenseEngine::release_slots(std::span<const int32_t> slots) {
  std::vector<uint32_t> ids;
  // A negative slot would become a huge id in the unsigned cast, so it is skipped.
  for (int32_t s : slots)
    if (s >= 0) ids.push_back(uint32_t(s));
  // The qualifier is needed because the member of the same name hides the free function.
  return pelk::release_slots(*this, ids);
}

// Hands over the events gathered since the last call and clears them, so each is delivered once.
KvEvents DenseEngine::take_kv_events() {
  KvEvents ev;
  for (uint32_t s : pending_lost) ev.lost.push_back(int32_t(s));
  for (uint32_t s : pending_changed) ev.changed.push_back(int32_t(s));
  ev.overflow = pending_overflow;
  pending_lost.clear();
  pending_changed.clear();
  pending_overflow = false;
  return ev;
}

}  // namespace pelk
