// The qwen4x engine: one sequence at a time on one GPU, through hybrid layers (gated delta-rule
// linear attention, or full attention with a block indexer) over four hyper-connection streams,
// mixture-of-experts halves whose routed experts come from an expert-offloaded pack through a
// per-layer GPU cache, an optional MTP layer for drafts and optional n-gram embeddings. The
// offloaded-pack runner builds it once with an `OptsQx` and drives it through its request
// operations; behind `Engine` it also serves the engine loop's requests.
// Every buffer a chunk, a verification pass of up to 8 rows or the whole positions limit needs is
// made at construction; only the long-prompt road and a few first-use buffers allocate later.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "base/guarded_cell.h"
#include "base/result.h"
#include "core/engine.h"
#include "core/sampler.h"
#include "gpu/dev.h"
#include "gpu/ffi_cublas.h"
#include "gpu/ffi_gpulib.h"
#include "gpu/kern.h"
#include "gpu/kern_qwen35.h"
#include "gpu/kern_qx_layer.h"
#include "gpu/kern_skinny.h"
#include "models/qwen4x/weights.h"
#include "offload/qx_scratch.h"
#include "weights/offload_pack.h"

namespace pelk {

// What the runner asks of the engine; the constructor copies what it keeps.
struct OptsQx {
  std::optional<std::vector<uint64_t>> loader_list;  // the layers to load; absent: all
  uint64_t context = 33536;  // tokens
  uint64_t chunk = 128;      // rows of one prompt chunk; 0 counts as 1
  uint64_t whole = 32768;    // rows of one piece of the layer-by-layer road; 0: that road is off
  uint32_t device = 0;
  bool chunked_delta = true;
  bool spec = false;  // make the draft buffers
  bool mtp = false;   // load the MTP layer (and make the draft buffers)
  uint8_t layout = 5;
  uint8_t level = 0xff;  // the second layout code; 0xff: none
};

// What the runner shares with the experts loader: the run's load state, the expert store, the
// layers' shared settings and the places asked for (0: as the pack says).
struct QxRunnerContext {
  QxLoadState* load = nullptr;
  SharedStore store;
  std::shared_ptr<Qwen4xSettings> settings;
  uint64_t places = 0;
};

// The activation buffers whose size follows the rows of one pass, by index.
enum QxPassBuffer : size_t {
  kQxStreamsA = 0,
  kQxStreamsB = 1,
  kQxLowRank = 2,
  kQxStreamWeights = 3,
  kQxFirstMixerScratch = 4,
  kQxNormed = 5,
  kQxLayerOutput = 6,
  kQxAreaA = 7,
  kQxAreaB = 8,
  kQxAreaC = 9,
  kQxAttentionOutput = 10,
  kQxAttentionQuery = 11,
  kQxIndexerQueries = 12,
  kQxIndexerHeads = 13,
  kQxBlockScores = 14,
  kQxSelection = 15,
  kQxRowScalars = 16,
  kQxProductWorkspace = 17,
  kQxPassBufferCount = 18,
};
struct QxPassBuffers {
  std::array<DeviceBuffer, kQxPassBufferCount> buffers;
  uint64_t rows = 0, positions = 0;
  DeviceBuffer& operator[](size_t i) { return buffers[i]; }
  const DeviceBuffer& operator[](size_t i) const { return buffers[i]; }
};

// The buffers of a prompt taken layer by layer, for `rows` rows.
struct LongPromptBuffers {
  DeviceBuffer hidden;          // rows x S x H bf16
  DeviceBuffer positions;       // rows u32, zeroed
  DeviceBuffer ngram_rows;      // 2 x rows x E' bytes
  DeviceBuffer mixer_scratch;   // rows x S f32, zeroed
  uint64_t rows = 0;
};

// Room for a draft of up to 8 rows and the states a verification pass may have to roll back.
struct DraftBuffers {
  std::vector<uint32_t> verifying;  // ids of the pass being verified
  DeviceBuffer delta_snapshot, conv_snapshot, ngram_snapshot;
  DeviceBuffer slots;               // Nlin x stride
  uint64_t slot_stride = 0;         // 8192 Kh + 6176 Vh
  DeviceBuffer hidden, final_rows, logits, argmax_ids, argmax_logits;  // 8 rows each
  std::array<uint32_t, 2> saved_history{};
};

struct QxSamplerBuffers {
  DeviceBuffer first, second, third;  // 2048, 2048, 64 bytes, zeroed
  PinnedBuffer host;                  // 4160 bytes
};

// The receiver of made tokens the runner installs around a generation (its reply sink).
class QxTokenListener {
 public:
  virtual ~QxTokenListener() = default;
  virtual void push(const uint32_t* ids, uint64_t count) = 0;
};

// A request's sampler: its settings as asked, and the state made from them and the context.
struct QxSampling {
  SamplingPart settings;
  SamplerState state;
};

struct Qwen4xEngine : Engine {
  Stream device_stream;  // owns device.stream: declared first, so released after everything using it
  Device device;
  GpuLibrary lib;
  GenericKernels generic;
  QwenKernels qwen;
  SkinnyKernels skinny;
  Qwen4xKernelSets sets;
  Qwen4xWeights weights;
  std::optional<LongPromptBuffers> long_prompt;  // only while a prompt is taken layer by layer
  QxEngineShare share;  // what the experts objects use: the MoE scratch (made on first use), stream, rows

  DeviceBuffer hidden;  // C x S x H bf16
  QxPassBuffers pass;   // for `step_rows` rows; buffer 17 is the product workspace
  DeviceBuffer stream_scalars, second_mixer_scratch, attention_partials, ones_bf16, ngram_rows;
  DeviceBuffer rotary_cos, rotary_sin, final_row, logits, argmax_id, argmax_logit, positions;
  DeviceBuffer attention_workspace, dequant_scratch;
  DeviceBuffer delta_states, conv_states;  // f32 Nlin x Vh x 128 x 128, bf16 Nlin x 3 x channels
  DeviceBuffer key_cache, value_cache, indexer_keys, indexer_compressed;
  DeviceBuffer ngram_window;
  PinnedBuffer staging;
  DeviceBuffer mtp_hidden, mtp_carry, ones_f32;
  std::optional<CublasHandle> cublas;
  int32_t gpu = 0;  // the GPU library's answer
  std::optional<DraftBuffers> draft;
  std::shared_ptr<std::atomic<bool>> stop = std::make_shared<std::atomic<bool>>(false);
  QxSamplerBuffers sampler;
  std::optional<DeviceBuffer> neg_inf_logits, draft_probabilities;  // made on first use
  // The MTP head's fold weights: max(1024, C) x S bf16 ones, as the fold reads its weights (made on
  // first use).
  std::optional<DeviceBuffer> fold_ones;
  std::optional<uint64_t> pending_pass;  // the rows of a verification pass not yet settled
  GuardedCell<std::shared_ptr<QxTokenListener>> listener;  // none: made tokens go nowhere
  GuardedCell<std::optional<QxSampling>> sampling;          // none: greedy
  GuardedCell<std::vector<CudaGraph>> graph_cache;          // the captured parts of graph steps, by index
  std::vector<uint32_t> held;  // the tokens whose rows the caches hold, as the requests behind `Engine` fed them

  uint64_t chunk_rows = 1;  // C
  uint64_t step_rows = 1;   // C, raised while a widened pass is in place
  uint64_t long_prompt_workspace = 0;  // 0: the layer-by-layer road cannot be used
  uint64_t whole_rows = 0;  // W
  uint64_t positions_limit = 0;  // P
  uint64_t position = 0;
  std::array<uint32_t, 2> ngram_history{};
  uint64_t reuse = 0;
  uint64_t draft_vocab_rows = 0;
  float draft_min_p = 0.0f;
  float last_draft_p = 1.0f;
  uint64_t working_bytes = 0;
  float eps = 0;
  bool chunked_delta = true;
  bool own_products = false;  // no cuBLAS, but the engine may unpack and use its own GEMM
  bool skinny_products = true;
  bool sigmoid_gate = true;
  bool draft_vocab_path = false;
  bool layer_by_layer = true;
  bool graphs = false;
  bool verifying = false;
  bool census_reset = false;

  // The experts layers keep the device's address: the engine stays where it was made.
  Qwen4xEngine() = default;
  Qwen4xEngine(const Qwen4xEngine&) = delete;
  Qwen4xEngine& operator=(const Qwen4xEngine&) = delete;
  // Waits for the stream (a failed step may leave work queued), then drops by the members' order.
  ~Qwen4xEngine();

  const Qwen4xConfig& config() const { return weights.config; }

  // Behind `Engine`: the positions limit less the two a request keeps free; one request on the
  // sequence the engine holds, reusing the held tokens that begin the prompt.
  uint64_t context_limit() const override;
  Result<Generation, std::string> serve_requests(const std::vector<uint32_t>& prompt, const SamplingParams& params,
                                                 const std::function<bool(uint32_t)>& on_token) override;
};

// (rows, cols, layout flag: 0 the mma form, 1 mma12) of a packed matrix, as the GPU library's
// workspace queries take it.
using QxMatrixShape = std::tuple<uint64_t, uint64_t, uint8_t>;
// Appends the shape of a packed matrix; a plain (or absent) matrix adds nothing.
void push_matrix_shape(std::vector<QxMatrixShape>& out, const DeviceTensor& m);
// Every packed matrix of a layer's weight list.
void push_matrix_list_shapes(std::vector<QxMatrixShape>& out, const std::vector<DeviceTensor>& list);
// The two matrices of a mixer part; int8 rows add nothing.
void push_mixer_shapes(std::vector<QxMatrixShape>& out, const HyperConnection& mixer);

// The kernels take rotary tables of 32 pairs a position (a head of 256 at a factor of 0.25):
// "{config}: a rotary of {rd} dimensions where the kernels take 64 (32 pairs), which the engine does
// not run" otherwise (the configuration reader takes any even rotary up to 128).
Status check_qx_rotary(const Qwen4xConfig& c, const std::string& dir);

// Builds the engine; on failure everything made so far is released and the error returned.
Result<std::unique_ptr<Qwen4xEngine>, std::string> make_qwen4x_engine(const std::string& dir, const OffloadPack& pack,
                                                                      const OptsQx& options,
                                                                      const QxRunnerContext& runner);

}  // namespace pelk
