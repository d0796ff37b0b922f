/*
 * Decides whether a model at a chosen level fits the free GPU memory, and with how much context.
 * The config text picks one of three families; the weights are then summed from the checkpoint's
 * tensors where they are found and estimated from the layout otherwise. Recurrent state, a reserve
 * and the cache cost per token go on top, and what is left of the GPU is turned into tokens. Gemma
 * 4 is settled in a branch of its own, while Nemotron-H and Qwen share the later path, where
 * Nemotron-H can fall back on a plan that keeps its experts in host memory. Nothing is kept
 * between calls: plans and refusals are returned as values.
 */
#include "weights/advise.h"

#include <sys/stat.h>

#include <charconv>
#include <cmath>
#include <limits>

#include "base/saturating.h"
#include "packer/json.h"
#include "weights/gemma4_config.h"
#include "weights/hb.h"
#include "weights/inventory.h"
#include "weights/keys.h"
#include "weights/layout_plan.h"
#include "weights/model_figures.h"
#include "weights/qwen35.h"

namespace pelk {

namespace {

constexpr auto sat_add = saturating_add;
constexpr auto sat_mul = saturating_mul;
// Stops at zero, so a model larger than the free memory leaves no room instead of wrapping round
// to an enormous amount of it.
uint64_t sat_sub(uint64_t a, uint64_t b) { return a > b ? a - b : 0; }

}  // namespace

// For hb the result is an average over a mix of 3-bit and 2-bit experts; for i6, i5 and i4 it is
// the exact tile count of both matrices. Other layouts are an error, which plan_expert_offload
// passes on.
Result<uint64_t, std::string> describe_block_experts(const NemotronHConfig& c, Layout layout) {
  const uint64_t inter = c.moe_intermediate_size, latent = c.moe_latent_size;
  if (layout == Layout::hb) {
    // Forty percent of the experts, rounded up, are counted at 3 bits and the rest at 2.
    const uint64_t n = c.n_routed_experts;
    // Adding 99 before the division rounds up: with 512 experts, 20579 / 100 gives 205 at 3 bits
    // and leaves 307 at 2 bits.
    const uint64_t three_bit = (40 * n + 99) / 100;
    auto three = hb_matrix_layout(3, inter, latent);
    if (!three) return err(std::move(three.error()));
    auto two = hb_matrix_layout(2, inter, latent);
    if (!two) return err(std::move(two.error()));
    const uint64_t e3 = three->code_block + three->side_block, e2 = two->code_block + two->side_block;
    // The mean is rounded down to whole bytes. With no experts the sum is zero and the divisor
    // becomes 1, so the answer is 0 rather than a division by zero.
    return (e3 * three_bit + e2 * (n - three_bit)) / std::max<uint64_t>(n, 1);
  }
  uint32_t code = 0;
  if (layout == Layout::i6) code = 4;
  else if (layout == Layout::i5) code = 5;
  else if (layout == Layout::i4) code = 6;
  else return err("the experts are held in the block layouts: " + std::string(layout_name(layout)) + " is asked");
  // A tile covers 64 rows by 16 columns, 1024 weights. Codes 4, 5 and 6 give 768, 640 and 512
  // bytes, that is 6, 5 and 4 bits a weight, before the 64 further bytes a tile that are added
  // below.
  const uint64_t tile_data = 1280 - 128 * uint64_t(code);
  uint64_t total = 0;
  // The two matrices are each other's transpose in shape, and both must pass the divisibility
  // test, so in effect both sizes have to be multiples of 64. For 128 x 64 at i4 each direction
  // has 8 tiles of 512 + 64 bytes, 9216 bytes in all.
  for (auto [rows, cols] : {std::pair{inter, latent}, std::pair{latent, inter}}) {
    if (rows == 0 || cols == 0 || rows % 64 != 0 || cols % 32 != 0)
      return err("an expert of " + std::to_string(rows) + " x " + std::to_string(cols) +
                 ": rows divisible by 64 and columns divisible by 32 are wanted");
    const uint64_t tiles = (rows / 64) * (cols / 16);
    total = sat_add(total, sat_add(sat_mul(tile_data, tiles), sat_mul(64, tiles)));
  }
  return total;
}

// Splits the GPU into a resident part R (all but the experts) and a budget X for cached experts,
// then divides X by the cost of one slot in each expert layer. The GPU is judged before the host
// memory, so a refusal names the GPU first when both are short. The error is a sentence fragment
// that advise_level builds into its own message.
Result<OffloadPlan, std::string> plan_expert_offload(const NemotronHConfig& c, Layout layout, uint64_t weight_bytes,
                                                     uint64_t state_bytes, uint64_t token_bytes, uint64_t free_gpu,
                                                     std::optional<uint64_t> free_host,
                                                     std::optional<uint64_t> context_option,
                                                     std::optional<uint64_t> expert_cache,
                                                     std::optional<uint64_t> host_memory, std::string_view gpu_name) {
  uint64_t m = 0;
  for (NhLayerKind k : c.layer_kinds) m += k == NhLayerKind::moe;
  const uint64_t n = c.n_routed_experts, k = c.num_experts_per_tok;
  auto expert = describe_block_experts(c, layout);
  if (!expert) return err(std::move(expert.error()));
  const uint64_t E = *expert;
  const uint64_t A = sat_mul(sat_mul(m, n), E);
  // This context is bounded by the request, or 32768, and by the model's positions, not by memory.
  // A context that is too long for the GPU shows up as a larger R and so as fewer cache slots.
  const uint64_t B = std::min(c.max_position_embeddings, context_option.value_or(32768));
  // weight_bytes includes the experts, so their total A is taken out before the state, the token
  // cache and the reserve are added. The subtraction stops at zero because weight_bytes may come
  // from stored tensors while A is computed from the layout.
  const uint64_t R = sat_add(sat_add(sat_add(sat_sub(weight_bytes, A), state_bytes), sat_mul(token_bytes, B)), kGpuReserve);
  // The fewest slots a layer must have: one step's choices when the cache size was asked for,
  // twice that when the budget is picked here.
  const uint64_t S = expert_cache ? k : 2 * k;
  uint64_t X;
  if (expert_cache) {
    X = *expert_cache;
    if (sat_add(R, X) > free_gpu)
      return err("a cache of " + advice_gib_text(X) + " for the experts and the " + advice_gib_text(R) +
                 " the rest of the model takes are more than the " + std::string(gpu_name) + "'s " + advice_gib_text(free_gpu) +
                 " free");
  } else {
    X = sat_sub(free_gpu, R);
  }
  // The host budget is the amount asked for, else what is free beyond the reserve, else enough for
  // all the experts when the free memory is unknown. It is then capped at A, since more than all
  // the experts is no use.
  uint64_t P = host_memory ? *host_memory : free_host ? sat_sub(*free_host, kHostReserve) : A;
  P = std::min(P, A);
  const bool hb = layout == Layout::hb;
  // hb can read experts from the disk, so it needs host room only for twice the k chosen experts
  // of each layer. The block layouts need all of them there.
  const uint64_t Q = hb ? sat_mul(sat_mul(sat_mul(k, m), E), 2) : A;
  const uint64_t g_min = sat_add(sat_mul(sat_mul(E, m), S), R);
  uint64_t K1;
  // K1 is the cost of one slot in each expert layer. It becomes a divisor, so an overflow is
  // caught and refused rather than replaced by a saturated figure.
  const bool overflow = __builtin_mul_overflow(m, E, &K1);
  const uint64_t least = std::min(S, n);
  // The order matters: the zero test must come before X / K1. With K1 at 400 MiB and X at 10 GiB
  // there are 25 slots a layer, enough for k = 8, where 16 are wanted. The last test also catches
  // an R that alone exceeds the GPU, where X was clamped to zero.
  if (overflow || K1 == 0 || X / K1 < least || sat_add(sat_mul(K1, std::min(X / K1, n)), R) > free_gpu)
    return err("with its experts in the computer's memory it needs at least " + advice_gib_text(g_min) +
               " of GPU memory (and " + advice_gib_text(sat_add(hb ? Q : A, kHostReserve)) + " of the computer's)");
  // More slots than a layer has experts would stay empty, so the count stops at n.
  const uint64_t C = std::min(X / K1, n);
  if (hb) {
    // Only an amount that was asked for can break the reserve; one derived from the free memory
    // already had the reserve taken off.
    if (free_host && host_memory && sat_add(P, kHostReserve) > *free_host)
      return err("--host-memory " + advice_gib_text(P) + ": the computer has " + advice_gib_text(*free_host) +
                 " free and keeps " + advice_gib_text(kHostReserve) + " of them for the system");
    if (P >= Q) return OffloadPlan{B, m, n, C, E, P, true};
    return err("with its experts read from the disk it needs at least " + advice_gib_text(sat_add(Q, kHostReserve)) +
               " of the computer's memory for them (" + advice_gib_text(Q) +
               " for a step's choices in each width of each layer), and " + advice_gib_text(P) + " are to be given");
  }
  // The block layouts hold all the experts in host memory, so A plus the reserve must be free, and
  // host_bytes is A whatever budget was worked out above. When the free memory is unknown this
  // test is passed over.
  if (free_host && *free_host < sat_add(A, kHostReserve))
    return err("with its experts in the computer's memory it needs " + advice_gib_text(sat_add(A, kHostReserve)) +
               " of the computer's memory besides at least " + advice_gib_text(g_min) + " of GPU memory, and this computer has " +
               advice_gib_text(*free_host) + " free");
  return OffloadPlan{B, m, n, C, E, A, false};
}

// Matches by prefix, so a longer type that begins with gemma4 counts too, either at the top level
// or inside text_config. Text that does not parse gives false, not an error.
bool is_gemma4(std::string_view config_text) {
  JsonParse parsed = parse_json(config_text);
  if (!parsed.ok()) return false;
  // Takes a null pointer, because json_get's result for text_config is handed to it unchecked.
  auto gemma = [](const JsonValue* object) {
    const JsonValue* t = object && object->is_object() ? json_get(*object, "model_type") : nullptr;
    const std::string* s = t ? json_as_str(*t) : nullptr;
    return s && s->size() >= 6 && s->starts_with("gemma4");
  };
  if (gemma(&parsed.value)) return true;
  return parsed.value.is_object() && gemma(json_get(parsed.value, "text_config"));
}

// Only the first entry of architectures is looked at, and it must match exactly.
bool is_nemotron_h(std::string_view config_text) {
  JsonParse parsed = parse_json(config_text);
  if (!parsed.ok() || !parsed.value.is_object()) return false;
  const JsonValue* a = json_get(parsed.value, "architectures");
  return a && a->is_array() && !a->items.empty() && a->items[0].is_string() &&
         a->items[0].text == "NemotronHForCausalLM";
}

// --no-draft wins over --draft, and --draft wins over the model's own folder. A named folder is
// returned as given, without a look at the disk; the draft folder inside the model counts only
// when it holds a config.json.
std::optional<std::string> draft_dir(const DraftChoice& draft, const std::optional<std::string>& model_dir) {
  if (draft.off) return std::nullopt;
  if (draft.dir) return draft.dir;
  if (model_dir) {
    struct stat st;
    if (::stat(join_path(join_path(*model_dir, "draft"), "config.json").c_str(), &st) == 0) return join_path(*model_dir, "draft");
  }
  return std::nullopt;
}

// The base is a tensor name without its .weight ending. A pack is data, blocks and a third member,
// which is the codebook or, where there is none, the block base. If one of the three is absent the
// tensor does not count as packed and the caller falls back on another size.
std::optional<uint64_t> packed_tensor_bytes(const Checkpoint& checkpoint, std::string_view base) {
  const std::string b(base);
  auto codebook = find_tensor(checkpoint, b + ".pelk_codebook");
  auto data = find_tensor(checkpoint, b + ".pelk_data");
  auto blocks = find_tensor(checkpoint, b + ".pelk_blocks");
  auto third = codebook ? codebook : find_tensor(checkpoint, b + ".pelk_block_base");
  if (!data || !blocks || !third) return std::nullopt;
  return data->tensor->length + blocks->tensor->length + third->tensor->length;
}

UserError vllm_hint_error(std::string_view first, std::string_view second) {
  return UserError::with_hint(std::string(first) + ": " + std::string(second),
                              "Run it with " + std::string(kVllmRoad), 3);
}

namespace {

// packed_tensor_bytes appends its own endings to the bare name. A name without .weight passes
// through unchanged.
std::string strip_weight(std::string_view name) {
  if (name.ends_with(".weight")) name.remove_suffix(7);
  return std::string(name);
}

// The product is made in floating point because the bits per weight need not be whole, so very
// large counts are approximate. 1000 elements at 4 bits would give 500 bytes.
uint64_t estimate(uint64_t elements, Layout layout) {
  return saturating_count(double(elements) * layout_bits_per_weight(layout) / 8.0);
}

}  // namespace

namespace {

std::string fit_message(std::string_view shown, std::string_view level, uint64_t need, uint64_t w,
                        std::string_view gpu, uint64_t free_gpu) {
  return std::string(shown) + " at the " + std::string(level) + " level takes about " + advice_gib_text(need) +
         " of GPU memory at " + std::to_string(w) + " tokens of context, and the " + std::string(gpu) + " has " +
         advice_gib_text(free_gpu) + " free";
}

// The refusal of a model the GPU cannot hold: the remedies are settings the plan says fit; with
// none, the model does not fit this GPU whatever is asked.
UserError does_not_fit(std::string_view shown, std::string_view level, uint64_t need, uint64_t w,
                       std::string_view gpu, uint64_t free_gpu, const std::vector<std::string>& remedies) {
  if (remedies.empty())
    return UserError::with_hint(std::string(shown) + " does not fit this GPU: at the " + std::string(level) +
                                    " level it takes about " + advice_gib_text(need) + " of GPU memory at " +
                                    std::to_string(w) + " tokens of context, and the " + std::string(gpu) +
                                    " has " + advice_gib_text(free_gpu) + " free",
                                "Close programs that use the GPU (nvidia-smi lists them), or use a GPU with more memory",
                                3);
  // The remedies are joined by commas between the first and the last advice, so each must read as
  // a clause in the middle of a sentence.
  std::string hint = "Close programs that use the GPU (nvidia-smi lists them)";
  for (const std::string& remedy : remedies) hint += ", " + remedy;
  return UserError::with_hint(fit_message(shown, level, need, w, gpu, free_gpu), hint + ", or use a GPU with more memory",
                              3);
}

}  // namespace

// The checks run from cheap to costly: whether the level exists for the family, whether the config
// parses, whether its figures pass, and only then are the checkpoint opened and the sizes summed.
// Without a model_dir no checkpoint is opened and the packed sizes are estimates.
Result<LevelAdvice, UserError> advise_level(const AdviceOptions& options, std::string_view model, Layout layout,
                                            std::string_view config_text,
                                            std::optional<std::string_view> generation_text, uint64_t free_gpu,
                                            std::string_view gpu_name, const std::optional<std::string>& model_dir,
                                            std::optional<uint64_t> free_host) {
  const std::string shown = base_name(model);
  const std::string level = level_name(layout);
  const std::string typed(model);
  // Gemma is tested first, and nh can be true only when gemma is not. A config that neither test
  // recognises, broken JSON included, goes to the Qwen parser, whose error then becomes the
  // refusal.
  const bool gemma = is_gemma4(config_text);
  const bool nh = !gemma && is_nemotron_h(config_text);

  if (gemma) {
    if (layout != Layout::mma && layout != Layout::i6 && layout != Layout::i5 && layout != Layout::i4 &&
        layout != Layout::i4x)
      return err(UserError::with_hint(shown + ": the " + level + " level is not built for Gemma 4",
                                      "Run it lossless (zuzuviv) or at the kestrel or swift level: pelk run " + shown +
                                          ":kestrel",
                                      3));
  } else if (nh) {
    if (layout != Layout::i6 && layout != Layout::i5 && layout != Layout::i4 && layout != Layout::hb)
      return err(UserError::with_hint(
          shown + ": the " + level +
              " level is not built for Nemotron 3 Super, whose experts are held at the kestrel, swift and wren "
              "levels, or at the zurezuzizud level",
          "Run it at the swift or kestrel level: pelk run " + typed + ":swift", 3));
  } else if (layout == Layout::hb) {
    return err(UserError::with_hint(shown + ": the zurezuzizud level is built for Nemotron 3 Super alone",
                                    "Run it at the kestrel, swift or wren level: pelk run MODEL:swift", 3));
  }

  // Exactly one of the three is filled by the time the sizes are summed, and gemma and nh tell
  // which. The later dereferences rest on that.
  std::optional<Gemma4Config> g4;
  std::optional<NemotronHConfig> nhc;
  std::optional<Qwen35Config> q35;
  if (gemma) {
    auto c = parse_config_gemma4(config_text, generation_text, false);
    if (!c) return err(UserError::make(shown + ": " + c.error()));
    // In all three families the figures are judged before any size is computed from them.
    if (auto refusal = judge_gemma4_figures(*c)) return err(figure_error(shown, *refusal));
    g4 = std::move(*c);
  } else if (nh) {
    auto c = parse_config_nh(config_text, "config.json", generation_text);
    if (!c) return err(vllm_hint_error(shown, c.error()));
    if (auto refusal = judge_nemotron_figures(*c)) return err(figure_error(shown, *refusal));
    nhc = std::move(*c);
  } else {
    auto c = parse_config_qwen35(config_text, "config.json", generation_text);
    if (!c)
      // A save at this level asks for it by itself: running it again is no remedy, its source model is.
      return err(UserError::with_hint(
          shown + ": the " + level + " level runs " + std::string(kLevelFamilies) + " so far (" +
              c.error() + ")",
          model_dir ? "Run the model it was packed from, lossless: pelk run ORG/NAME (or its folder)"
                    : "Run it lossless: pelk run " + typed,
          3));
    if (auto refusal = judge_qwen35_figures(*c)) return err(figure_error(shown, *refusal));
    q35 = std::move(*c);
    // This must come before the tensor groups are listed below, because their names are looked up
    // in the checkpoint.
    if (model_dir) q35 = adjust_prefix_for_save(std::move(*q35), *model_dir);
  }

  std::optional<Checkpoint> checkpoint;
  if (model_dir) {
    auto opened = open_checkpoint(*model_dir);
    if (!opened) return err(UserError::make(opened.error().text()));
    checkpoint = std::move(*opened);
  }

  uint64_t weight_bytes = 0, bf16_bytes = 0;
  const std::optional<uint64_t> context_option = options.context;

  if (gemma) {
    const Gemma4Config& c = *g4;
    // Every matrix, the embedding too, as its pack or plain tensor holds it, else as the level
    // would: the sums saturate, so that absurd figures read as too large rather than wrapping.
    for (const MatrixRequest& g : gemma4_layer_tensors(c)) {
      const uint64_t elements = sat_mul(g.rows, g.cols);
      std::optional<uint64_t> held;
      if (checkpoint) {
        // A stored pack is preferred, then a plain tensor of the same name, then the estimate. The
        // lookup uses only the first of the request's names.
        held = packed_tensor_bytes(*checkpoint, strip_weight(g.names.front()));
        if (!held)
          if (auto plain = find_tensor(*checkpoint, g.names.front())) held = plain->tensor->length;
      }
      weight_bytes = sat_add(weight_bytes, held ? *held : estimate(elements, layout));
      bf16_bytes = sat_add(bf16_bytes, sat_mul(elements, 2));
    }
    // The values outside the matrices, at 2 bytes each: per layer four times the hidden size,
    // twice the global head size and one more, then one hidden size for the whole model. With
    // sizes 100 and 10 and 2 layers that is (421 * 2 + 100) * 2 = 1884 bytes. They cost the same
    // in both totals.
    const uint64_t plain =
        sat_mul(sat_add(sat_mul(sat_add(sat_add(sat_mul(4, c.hidden_size), sat_mul(2, c.global_head_dim)), 1),
                                c.num_hidden_layers),
                        c.hidden_size),
                2);
    weight_bytes = sat_add(weight_bytes, plain);
    bf16_bytes = sat_add(bf16_bytes, plain);

    // The GPU memory at a context: the weights, the reserve, the draft, each sliding layer's ring
    // (a fixed size once past 4,096 tokens) and each global layer's cache, held in whole 16s.
    const bool with_draft = draft_dir(options.draft, model_dir).has_value();
    uint64_t per_token = 0;
    for (Gemma4LayerKind k : c.layer_kinds)
      if (k == Gemma4LayerKind::global)
        per_token = sat_add(per_token, sat_mul(sat_mul(c.global_head_dim, c.num_global_key_value_heads), 4));
    // Keeps the division in room_at valid for a model without global layers.
    per_token = std::max<uint64_t>(per_token, 1);
    auto fixed_at = [&](uint64_t context, bool draft) {
      uint64_t fixed = sat_add(sat_add(weight_bytes, kGpuReserve), draft ? kDraftAllowance : 0);
      // With a window of 1024 the ring is 1536 at any context. With a window of 8192 it is 4096 up
      // to a context of 4096, then grows with the context and stops at 8704.
      const uint64_t ring = std::min(std::max<uint64_t>(context, 4096), sat_add(c.sliding_window, 512));
      for (Gemma4LayerKind k : c.layer_kinds)
        if (k == Gemma4LayerKind::sliding)
          fixed = sat_add(fixed, sat_mul(sat_mul(sat_mul(ring, c.num_key_value_heads), c.head_dim), 4));
      return fixed;
    };
    const uint64_t positions = c.max_position_embeddings;
    // A context of 1000 is held as 1008, so fits compares the room with the rounded length and not
    // with the one asked for.
    auto held_at = [&](uint64_t context) { return std::min(sat_add(context, 15) / 16 * 16, positions); };
    auto room_at = [&](uint64_t context, bool draft) { return sat_sub(free_gpu, fixed_at(context, draft)) / per_token; };
    auto fits = [&](uint64_t context, bool draft) { return context > 0 && room_at(context, draft) >= held_at(context); };

    // The engine holds a context rounded up to 16 positions, never past the model's own: an asked
    // context is handed on as asked, the default one is what fits, in whole 16s, up to the positions.
    if (context_option && *context_option > positions)
      return err(UserError::with_hint(shown + " has a context of " + std::to_string(positions) +
                                          " tokens at most, and " + std::to_string(*context_option) + " were asked for",
                                      "Ask for up to " + std::to_string(positions) + ": --context " +
                                          std::to_string(positions),
                                      1));
    // The default is measured with the rings as large as they are at 32768, so the fixed cost is
    // not understated for the shorter context that comes out. A room of 20010 tokens gives 20000.
    const uint64_t context = context_option
                                 ? *context_option
                                 : std::min<uint64_t>({room_at(32768, with_draft), 32768, positions}) / 16 * 16;
    // A short context that was asked for is its own minimum, so only fits can turn it down. A
    // default below 4096, or below the model's positions if those are fewer, is refused as not
    // useful.
    const uint64_t minimum = std::min<uint64_t>({context_option.value_or(4096), 4096, positions});
    if (context >= minimum && fits(context, with_draft))
      return LevelAdvice{std::nullopt, weight_bytes, bf16_bytes, context, false, true};

    // The remedies the same plan says fit: a shorter context, or the same one without the draft.
    const uint64_t w = std::max<uint64_t>(held_at(context), minimum);
    const uint64_t need = sat_add(fixed_at(w, with_draft), sat_mul(per_token, held_at(w)));
    std::vector<std::string> remedies;
    uint64_t shorter = std::min(room_at(kLeastContext, with_draft), positions) / 16 * 16;
    // Past 4,096 tokens the sliding rings grow with the context: the room left at that length.
    if (!fits(shorter, with_draft)) shorter = std::min(room_at(shorter, with_draft), positions) / 16 * 16;
    if (shorter >= kLeastContext && shorter < w && fits(shorter, with_draft))
      remedies.push_back("ask for less context (--context " + std::to_string(shorter) + ")");
    // The same length is priced again without the draft allowance, so the advice is given only
    // when dropping the draft is enough by itself.
    if (with_draft && fits(w, false)) remedies.push_back("run without the draft model (--no-draft)");
    return err(does_not_fit(shown, level, need, w, gpu_name, free_gpu, remedies));
  }

  std::vector<PackGroup> groups = filter_specs(nh ? nh_pack_groups(*nhc) : qwen35_pack_groups(*q35));
  std::vector<TensorSpec> plain = nh ? nh_plain_tensors(*nhc) : qwen35_plain_tensors(*q35);
  for (const PackGroup& g : groups) {
    uint64_t elements = 0;
    for (const GroupMember& m : g.members) elements = sat_add(elements, sat_mul(m.rows, g.cols));
    bf16_bytes = sat_add(bf16_bytes, sat_mul(elements, 2));
    uint64_t bytes = 0;
    if (checkpoint)
      for (const GroupMember& m : g.members) bytes += packed_tensor_bytes(*checkpoint, strip_weight(m.name)).value_or(0);
    // Zero means there is no checkpoint, or that none of the group's members was found packed in
    // it; the whole group is then estimated.
    if (bytes == 0) {
      Layout l = layout;
      // Nemotron-H can hold a group at another layout than the level's own, so the layout is asked
      // for by group name.
      if (nh) l = nh_tensor_layout(layout, g.name).value_or(layout);
      bytes = estimate(elements, l);
    }
    weight_bytes = sat_add(weight_bytes, bytes);
  }
  for (const TensorSpec& s : plain) {
    uint64_t elements = 1;
    for (uint64_t d : s.shape) elements = sat_mul(elements, d);
    // Plain tensors are not packed, so the same bytes go into both totals. A tensor with an empty
    // shape counts as one element.
    const uint64_t bytes = sat_mul(elements, std::string_view(s.dtype) == "F32" ? 4 : 2);
    weight_bytes = sat_add(weight_bytes, bytes);
    bf16_bytes = sat_add(bf16_bytes, bytes);
  }

  uint64_t recurrent = 0, attention = 0, kernel = 0, C = 0, S = 0, kv_heads = 0, head_dim = 0, max_positions = 0;
  if (nh) {
    const NemotronHConfig& c = *nhc;
    for (NhLayerKind k : c.layer_kinds) {
      recurrent += k == NhLayerKind::mamba;
      attention += k == NhLayerKind::attention;
    }
    kernel = c.conv_kernel;
    C = c.mamba_num_heads * c.mamba_head_dim + 2 * c.n_groups * c.ssm_state_size;
    S = c.mamba_num_heads * c.mamba_head_dim * c.ssm_state_size;
    kv_heads = c.num_key_value_heads;
    head_dim = c.head_dim;
    max_positions = c.max_position_embeddings;
  } else {
    const Qwen35Config& c = *q35;
    for (bool full : c.attention_layers) {
      recurrent += !full;
      attention += full;
    }
    kernel = c.linear_conv_kernel_dim;
    C = c.linear_num_value_heads * c.linear_value_head_dim + 2 * c.linear_num_key_heads * c.linear_key_head_dim;
    S = c.linear_num_value_heads * c.linear_value_head_dim * c.linear_key_head_dim;
    kv_heads = c.num_key_value_heads;
    head_dim = c.head_dim;
    max_positions = c.max_position_embeddings;
  }
  // Each recurrent layer keeps kernel - 1 steps of C values at 2 bytes and S values at 4 bytes. A
  // kernel of 4 with C = 100 and S = 1000 gives 600 + 4000 = 4600 bytes. This does not grow with
  // the context.
  const uint64_t layer_state = sat_add(sat_mul(sat_mul(2, sat_sub(kernel, 1)), C), sat_mul(4, S));
  const uint64_t state_bytes = sat_mul(recurrent, layer_state);
  // Only attention layers cost memory per token. With 12 layers, 2 heads and a head size of 128 a
  // token takes 12288 bytes, so 1 GiB of room holds 87381 tokens. The floor of 1 keeps the
  // division below valid without attention layers.
  const uint64_t per_token = std::max<uint64_t>(sat_mul(sat_mul(sat_mul(attention, kv_heads), head_dim), 4), 1);
  const uint64_t fixed = sat_add(sat_add(state_bytes, weight_bytes), kGpuReserve);
  const uint64_t tokens = sat_sub(free_gpu, fixed) / per_token;
  // The model reads no further than its positions: a longer context is cut to them.
  const uint64_t bound = max_positions;
  uint64_t context, minimum;
  if (context_option) {
    // A request past the model's positions is cut to them here, whereas the Gemma branch refuses
    // it.
    context = std::min(bound, *context_option);
    minimum = std::min<uint64_t>({*context_option, 4096, bound});
  } else {
    context = std::min({tokens, bound, uint64_t(32768)});
    minimum = std::min<uint64_t>(4096, bound);
  }
  // The two tests serve the two cases: a default context never exceeds tokens, so only the minimum
  // can fail it, and a requested one never falls below its minimum, so only the room can fail it.
  const bool short_of_memory = context < minimum || tokens < context;

  // The command line refuses these options for a model without experts before it asks here.
  const std::optional<uint64_t> expert_cache = nh ? options.expert_cache : std::nullopt;
  const std::optional<uint64_t> host_memory = nh ? options.host_memory : std::nullopt;

  std::string suffix;
  // Offload is tried when the whole model does not fit, and also when a cache size was given, even
  // if the model would fit entirely.
  if (nh && (short_of_memory || expert_cache)) {
    auto plan = plan_expert_offload(*nhc, layout, weight_bytes, state_bytes, per_token, free_gpu, free_host,
                                    context_option, expert_cache, host_memory, gpu_name);
    if (plan) return LevelAdvice{*plan, weight_bytes, bf16_bytes, plan->context, true, false};
    // With a cache size given, a failed plan ends the matter, without falling back on a model held
    // wholly on the GPU.
    if (expert_cache)
      return err(UserError::with_hint(shown + " at the " + level + " level with --expert-cache: " + plan.error(),
                                      "Close programs that use the GPU (nvidia-smi lists them), ask for a smaller "
                                      "cache, or use a GPU or a computer with more memory",
                                      3));
    // Reached only when memory is short, so the refusal below can say why neither way works.
    suffix = "; " + plan.error();
  }
  if (!short_of_memory) return LevelAdvice{std::nullopt, weight_bytes, bf16_bytes, context, nh, false};
  const uint64_t w = std::max(context, minimum);
  const uint64_t need = sat_add(fixed, sat_mul(per_token, w));
  if (!suffix.empty())
    return err(UserError::with_hint(fit_message(shown, level, need, w, gpu_name, free_gpu) + suffix,
                                    "Close programs that use the GPU (nvidia-smi lists them) or the computer's "
                                    "memory, or use a GPU or a computer with more memory",
                                    3));
  // A shorter context is a remedy only where the plan says it fits.
  std::vector<std::string> remedies;
  // One pass is enough here, unlike for Gemma, because the fixed cost does not change with the
  // context.
  const uint64_t shorter = std::min(tokens, bound) / 16 * 16;
  if (shorter >= kLeastContext && shorter < w)
    remedies.push_back("ask for less context (--context " + std::to_string(shorter) + ")");
  return err(does_not_fit(shown, level, need, w, gpu_name, free_gpu, remedies));
}

}  // namespace pelk
