// The scheduler loop of the dense engine: admits requests while the KV slots have room, reuses
// cached prompt prefixes, computes one prompt chunk and one batched decode step per iteration,
// and sends sequences back to wait when the lossless KV cache runs out of room.
#pragma once

#include <atomic>
#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/channel.h"
#include "base/timed_channel.h"
#include "core/engine.h"
#include "core/requests.h"
#include "core/sampler.h"
#include "core/sched_pool.h"

namespace pelk {

inline constexpr uint8_t kContinue = 255;
inline constexpr uint64_t kMaxBatch = 8;
inline constexpr uint32_t kSendBackLimit = 6;

inline constexpr const char* kCannotHoldText =
    "the lossless KV cache cannot hold this request, even alone: send a shorter text";
inline constexpr const char* kStoppingText = "the server is stopping";

struct Sequence {
  SamplingParams params;
  Sender<ReplyEvent> reply;
  SamplerState sampler;
  std::vector<uint32_t> context;
  std::vector<int32_t> slots;
  std::vector<uint64_t> waits_for;
  std::shared_ptr<std::atomic<bool>> cancel;
  std::shared_ptr<std::atomic<uint32_t>> send_back_counter;
  uint64_t serial = 0;
  uint64_t generated = 0;
  uint64_t position = 0;  // positions whose KV is in the cache
  uint64_t registered = 0;
  uint64_t last_hash = 0;
  uint32_t send_backs = 0;
  bool greedy = false;
  bool prompt_pending = true;
  bool run_alone = false;
};

struct PendingReply {
  Sender<ReplyEvent> reply;
  ReplyEvent event;
};

struct ServeStats {
  uint64_t prompt_tokens = 0;
  uint64_t prefix_hit_tokens = 0;
  uint64_t preemptions = 0;
  uint64_t steps = 0;
  uint64_t rows = 0;
};

struct Scheduler {
  Scheduler(BatchEngine& engine, uint64_t count);
  ~Scheduler();  // ends the reply thread once it has sent what it holds
  Scheduler(const Scheduler&) = delete;
  Scheduler& operator=(const Scheduler&) = delete;

  std::optional<Sender<std::vector<PendingReply>>> reply_batches;
  std::thread reply_thread;
  SlotPool pool;
  std::deque<std::unique_ptr<Sequence>> waiting;
  std::vector<std::unique_ptr<Sequence>> running;
  std::vector<uint64_t> eos;
  std::vector<PendingReply> pending;
  BatchEngine& engine;
  uint64_t max_sequences;
  uint64_t request_counter = 0;
  ServeStats stats;
};

uint64_t clamp_max_sequences(uint64_t count);
bool is_greedy(const SamplingParams& params);

// A request made a sequence, with the next serial.
std::unique_ptr<Sequence> make_sequence(Scheduler& s, EngineRequest&& request);

void queue_reply(Scheduler& s, const Sequence& seq, ReplyEvent event);
void flush_replies(Scheduler& s);
void publish_stats(const Scheduler& s);

// Accepts a sampled token of running[row]: kContinue or the finish reason.
uint8_t accept_token(Scheduler& s, size_t row, uint32_t token, std::optional<TokenLogProbs> logprobs);
std::optional<std::string> finish_sequence(Scheduler& s, size_t row, uint8_t reason);
void fail_all(Scheduler& s, const std::string& text);

// KV slot operations.
void register_full_blocks(Scheduler& s, Sequence& seq);
Result<bool, std::string> grow_sequence_slots(Scheduler& s, uint64_t serial, uint64_t tokens);
std::optional<std::string> release_sequence_kv(Scheduler& s, Sequence& seq);
std::optional<std::string> send_back_sequence(Scheduler& s, size_t row);
Result<std::vector<uint64_t>, std::string> take_kv_events(Scheduler& s);
std::optional<std::string> send_back_lost(Scheduler& s, std::vector<uint64_t> serials);

// The sampler's step for running[row] with the GPU's result of its step row.
Result<SampledToken, std::string> sample_sequence_token(Scheduler& s, size_t running_index, const StepRow& result,
                                                        size_t step_row);

// Who handles the API calls and chat turns that arrive on the engine channel.
struct LoopHandlers {
  JobHandlers handlers;
  std::shared_ptr<const ServedModel> model;
};

// Serves the engine channel until it closes while idle or a stop message arrives.
void run_serve_loop(BatchEngine& engine, const LoopHandlers& handlers, TimedReceiver<EngineMsg>& receiver,
                    const EngineHandle& handle, uint64_t count);

}  // namespace pelk
