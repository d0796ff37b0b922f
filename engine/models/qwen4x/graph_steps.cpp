/*
 * Runs one model step as a chain of captured GPU graphs with host work between them. qx_graph_step
 * first makes its checks on rows, layers and output, then runs part 0 and, for each layer in turn,
 * the experts' host step followed by the part holding that layer's tail and the next layer's head.
 * run_part finds a part in the engine's graph cache, records it if its entry is empty, and
 * launches it. A replay repeats the recorded launches as they were, so the cache slot depends on
 * row count, verify flag and part, and qx_graphs_usable turns down attention that would bake in a
 * position.
 */
#include "models/qwen4x/graph_steps.h"

#include <optional>
#include <string>
#include <utility>

#include "base/error.h"
#include "models/qwen4x/experts.h"
#include "models/qwen4x/layer_step.h"
#include "models/qwen4x/products.h"
#include "models/qwen4x/requests.h"
#include "models/qwen4x/rows.h"

namespace pelk {

namespace {

const char* const kNotLoaded = "a layer is not loaded";
const char* const kNoExperts = "a layer without its block of experts";
const char* const kNoHead = "the final mixer or the LM head is not loaded";
const char* const kNoDraft = "the engine was made without room for a draft (OptsQx::spec)";

// The verifying flag of the step, put back when it ends: the layers write their linear-attention
// areas into the draft slots while it is set, and a part is recorded with the flag it ran with.
struct VerifyingFlag {
  Qwen4xEngine& e;
  bool before;
  // The former flag is read in the initialiser list, before the body overwrites it, so a step that
  // returns early on an error still restores what it found.
  VerifyingFlag(Qwen4xEngine& engine, bool verify) : e(engine), before(engine.verifying) { e.verifying = verify; }
  ~VerifyingFlag() { e.verifying = before; }
  VerifyingFlag(const VerifyingFlag&) = delete;
  VerifyingFlag& operator=(const VerifyingFlag&) = delete;
};

// Runs one part: issued as it is while the census measures, else recorded into its entry on first
// use (a failed recording leaves the entry empty) and replayed.
template <class F>
Status run_part(Qwen4xEngine& e, uint64_t index, F&& launches) {
  if (kernel_census_on()) return launches();
  auto cache = e.graph_cache.take();
  // Grows the vector to the index asked for, so the indexing below is in range. The reference is
  // taken after the resize, which may move the entries.
  if (cache->size() <= index) cache->resize(index + 1);
  CudaGraph& entry = (*cache)[index];
  if (entry.present && (entry.graph == nullptr || entry.exec == nullptr))
    internal_fault("a graph in every entry marked present");
  if (!entry.present) {
    // Capturing records the launches without executing them; the launch at the end executes them,
    // on the first use as on later ones.
    auto recorded = capture_graph(e.device.stream, launches);
    if (!recorded) return std::move(recorded).error();
    entry = std::move(*recorded);
  }
  return launch_graph(entry, e.device.stream);
}

}  // namespace

// Mixer, LM head and argmax run in this order, each reading what the one before wrote. The decode
// branch ignores `rows` and takes the first hidden row alone.
Status qx_step_output(Qwen4xEngine& e, uint64_t rows, bool verify) {
  if (!e.weights.mixer || !e.weights.lm_head) return std::string(kNoHead);
  const Qwen4xConfig& c = e.config();
  const CUstream s = e.device.stream;
  const int32_t vocab = int32_t(c.vocab_size);
  if (verify) {
    if (!e.draft) return std::string(kNoDraft);
    DraftBuffers& d = *e.draft;
    if (Status st = qx_gated_residual(e, *e.weights.mixer, e.hidden.ptr, rows, d.final_rows.ptr, 0,
                                      e.second_mixer_scratch.ptr, std::nullopt))
      return st;
    if (Status st = qx_product_any(e, *e.weights.lm_head, d.final_rows.ptr, rows, d.logits.ptr)) return st;
    return launch_pk_0(e.generic, s, d.logits.ptr, vocab, uint32_t(rows), d.argmax_ids.ptr, d.argmax_logits.ptr);
  }
  if (Status st = qx_gated_residual(e, *e.weights.mixer, e.hidden.ptr, 1, e.final_row.ptr, 0,
                                    e.second_mixer_scratch.ptr, std::nullopt))
    return st;
  if (Status st = qx_product_any(e, *e.weights.lm_head, e.final_row.ptr, 1, e.logits.ptr)) return st;
  return launch_pk_0(e.generic, s, e.logits.ptr, vocab, 1, e.argmax_id.ptr, e.argmax_logit.ptr);
}

// Every pair of row count and flag has a block of layers + 1 slots. With 4 layers, part 3 of a
// two-row verification is (4 + 1 - 2) x 5 + 3 = 18, and a one-row decode step starts at 0. `rows`
// must be at least 1: with 0 the unsigned subtraction would wrap.
uint64_t qx_graph_index(uint64_t rows, bool verify, uint64_t layers, uint64_t part) {
  return (2 * rows + (verify ? 1 : 0) - 2) * (layers + 1) + part;
}

Status qx_check_graph_rows(uint64_t rows, bool verify) {
  if (rows >= 1 && rows <= kQxGraphRowsCap && (rows == 1 || verify)) return std::nullopt;
  return "a step in parts on " + std::to_string(rows) + " rows (a decode step's one, a verification's at most " +
         std::to_string(kQxGraphRowsCap) + ")";
}

bool qx_graph_positions_read(const QxAttentionShape& shape) {
  // The plan is asked at the largest row count a graph can have. The one refused case is a plan
  // with block scores that are not tiled.
  const QxAttentionPlan plan = qx_attention_plan(shape, kQxGraphRowsCap, 0);
  return !plan.scores || plan.tiled;
}

bool qx_graphs_usable(const Qwen4xEngine& e) {
  if (!e.graphs) return false;
  bool any_full = false;
  for (const std::optional<Qwen4xLayer>& l : e.weights.layers) {
    if (!l || !l->experts || !qx_experts_graph_ready(*l->experts, e)) return false;
    any_full = any_full || l->full_attention != 0;
  }
  // The position question concerns layers with full_attention set; a model without such a layer
  // passes here without planning its attention.
  if (!any_full) return true;
  const Qwen4xConfig& c = e.config();
  return qx_graph_positions_read({c.indexer_budget, c.indexer_compress_ratio, e.positions_limit,
                                  uint32_t(c.num_attention_heads), uint32_t(c.num_key_value_heads),
                                  uint32_t(c.indexer_n_heads)});
}

Status qx_graph_layer_head(Qwen4xEngine& e, Qwen4xLayer& layer, uint64_t rows) {
  if (!layer.experts) return std::string(kNoExperts);
  const CUdeviceptr hidden = e.hidden.ptr, normed = e.pass[kQxNormed].ptr;
  if (layer.ple)
    if (Status st = prepare_qx_rows(e, *layer.ple, rows, e.ngram_rows.ptr, hidden)) return st;
  if (Status st = qx_layer_step(e, layer, rows, e.positions.ptr, e.position, hidden, true)) return st;
  // The attention half leaves its output unfolded, so these two buffers must stay untouched until
  // the mixer below has folded them in.
  const QxPendingFold attention{e.pass[kQxLayerOutput].ptr, e.pass[kQxFirstMixerScratch].ptr};
  // The mixer gets second_mixer_scratch here and the layer's tail hands the same buffer to its
  // fold, so nothing may overwrite it in between, the experts' host step included.
  if (Status st = qx_gated_residual(e, layer.mlp_hc, hidden, rows, normed, 0, e.second_mixer_scratch.ptr, attention))
    return st;
  return qx_experts_graph_launch(*layer.experts, e, normed, rows);
}

Status qx_graph_layer_tail(Qwen4xEngine& e, uint64_t layer, uint64_t rows, bool verify) {
  std::optional<Qwen4xLayer>& l = e.weights.layers.at(layer);
  if (!l) return std::string(kNotLoaded);
  if (!l->experts) return std::string(kNoExperts);
  const CUdeviceptr output = e.pass[kQxLayerOutput].ptr;
  if (Status st = qx_experts_graph_finish(*l->experts, e, output, rows)) return st;
  // This fold has to come before what follows: the next head and the step's output both read the
  // hidden rows, and both reuse second_mixer_scratch.
  if (Status st = launch_qx_s27(e.sets.b, e.device.stream, e.hidden.ptr, output, e.second_mixer_scratch.ptr,
                                uint32_t(e.config().hidden_size), uint32_t(rows)))
    return st;
  // The next layer's head joins this part because no host work lies between the two, which saves a
  // cut in the step.
  if (layer + 1 < e.weights.layers.size()) {
    std::optional<Qwen4xLayer>& next = e.weights.layers[layer + 1];
    if (!next) return std::string(kNotLoaded);
    return qx_graph_layer_head(e, *next, rows);
  }
  return qx_step_output(e, rows, verify);
}

Status qx_graph_step(Qwen4xEngine& e, uint64_t rows, bool verify) {
  if (Status st = qx_check_graph_rows(rows, verify)) return st;
  std::vector<Qwen4xLayer*> layers;
  for (std::optional<Qwen4xLayer>& l : e.weights.layers) {
    if (!l) return std::string(kNotLoaded);
    layers.push_back(&*l);
  }
  // What the output needs is asked before the first launch: a step refused after its layers ran
  // would leave their states a step ahead of the position.
  if (!e.weights.mixer || !e.weights.lm_head) return std::string(kNoHead);
  if (verify && !e.draft) return std::string(kNoDraft);
  if (layers.empty() || !layers.front()->experts) return std::string(kNoExperts);
  // An empty cache means no part has been recorded yet, so the preparation comes before the first
  // capture. While the census measures, the cache stays as it is, and an empty one leads here on
  // every step.
  if (e.graph_cache.take()->empty())
    if (Status st = qx_experts_graph_prepare(*layers.front()->experts, e)) return st;

  // Set before the first part, so that each part is recorded and replayed under the same flag that
  // its cache index encodes.
  const VerifyingFlag flag(e, verify);
  const uint64_t L = layers.size();
  const CUstream s = e.device.stream;
  const uint32_t H = uint32_t(e.config().hidden_size);
  if (Status st = run_part(e, qx_graph_index(rows, verify, L, 0), [&]() -> Status {
        if (Status f = launch_qx_s2(e.sets.a, s, e.pass[kQxEmbeddingRows].ptr, e.hidden.ptr, H, uint32_t(rows)))
          return f;
        return qx_graph_layer_head(e, *layers.front(), rows);
      }))
    return st;
  for (uint64_t i = 0; i < L; ++i) {
    if (!layers[i]->experts) return std::string(kNoExperts);
    // Must run after the part that ends with layer i's experts' front and before the part that
    // finishes them. Two layers give: part 0, host step 0, part 1, host step 1, part 2.
    if (Status st = qx_experts_host_step(*layers[i]->experts, e, e.pass[kQxNormed].ptr, rows)) return st;
    if (Status st = run_part(e, qx_graph_index(rows, verify, L, i + 1),
                             [&]() -> Status { return qx_graph_layer_tail(e, i, rows, verify); }))
      return st;
  }
  return std::nullopt;
}

}  // namespace pelk
