// The level and memory advisor against the fixture configurations: refusals with their exact
// texts, hints and exit codes, and the advice for a GPU of a given free memory.
#include <gtest/gtest.h>

#include "cli/levels.h"
#include "cli/settings.h"
#include "fixture.h"
#include "tiny_model.h"
#include "weights/advise.h"
#include "weights/keys.h"

namespace pelk {
namespace {

using test::edited;

constexpr uint64_t GiB = 1ull << 30;
const std::string kBig = "NVIDIA RTX 6000";

struct Expect {
  std::string message;
  std::string hint;
  uint32_t code = 3;
};

struct Case {
  std::string name;
  std::string config;
  std::string model;
  Layout layout;
  std::vector<Opt> options;
  uint64_t free_gpu = 80 * GiB;
  std::optional<uint64_t> free_host = std::nullopt;
  std::optional<Expect> refusal = std::nullopt;                  // else accepted
  std::function<void(const LevelAdvice&)> check = nullptr;  // for accepted ones
};

// The options as the command reads them where it starts.
AdviceOptions asked(const std::vector<Opt>& options) {
  auto read = read_advice_options(options);
  EXPECT_TRUE(read.ok()) << read.error().to_text();
  return read.ok() ? *read : AdviceOptions{};
}

// Read, then weighed: a value the reader refuses is that refusal.
Result<LevelAdvice, UserError> advise(const Case& c) {
  auto options = read_advice_options(c.options);
  if (!options) return err(options.error());
  return advise_level(*options, c.model, c.layout, c.config, std::nullopt, c.free_gpu, kBig, std::nullopt, c.free_host);
}

const char* kQwen3Dense = R"({"architectures":["Qwen3ForCausalLM"],"model_type":"qwen3"})";

TEST(AdviseLevel, RefusalsAndAdvice) {
  const std::string qwen = test::fixture_text("qwen35.json");
  const std::string gemma = test::fixture_text("gemma4.json");
  const std::string nh = test::fixture_text("nemotron_h.json");
  // Nothing fits a GPU whose memory is all the reserve: no context is offered.
  const std::string fit_hint = "Close programs that use the GPU (nvidia-smi lists them), or use a GPU with more memory";
  std::vector<Case> cases = {
      {"dense Qwen3", kQwen3Dense, "Qwen/Qwen3-8B", Layout::i6, {}, 80 * GiB, std::nullopt,
       Expect{"Qwen3-8B: the kestrel level runs Qwen3.5, Qwen3.6, Qwen3.8, Gemma 4 and Nemotron 3 Super models so far "
              "(config.json: Qwen3ForCausalLM: not a Qwen3.5 model)",
              "Run it lossless: pelk run Qwen/Qwen3-8B"}},
      {"Qwen3.5 at zurezuzizud", qwen, "org/Qwen3.5-X", Layout::hb, {}, 80 * GiB, std::nullopt,
       Expect{"Qwen3.5-X: the zurezuzizud level is built for Nemotron 3 Super alone",
              "Run it at the kestrel, swift or wren level: pelk run MODEL:swift"}},
      {"Nemotron-H lossless", nh, "nvidia/Nemotron-3-Super", Layout::mma, {}, 80 * GiB, std::nullopt,
       Expect{"Nemotron-3-Super: the zuzuviv level is not built for Nemotron 3 Super, whose experts are held at the "
              "kestrel, swift and wren levels, or at the zurezuzizud level",
              "Run it at the swift or kestrel level: pelk run nvidia/Nemotron-3-Super:swift"}},
      {"Nemotron-H at zurezuzizud", nh, "nvidia/Nemotron-3-Super", Layout::hb, {}, 80 * GiB, std::nullopt,
       std::nullopt, [](const LevelAdvice& a) {
         EXPECT_TRUE(a.for_nemotron_h);
         EXPECT_FALSE(a.offload);
         EXPECT_EQ(a.context, 32768u);
       }},
      {"Gemma 4 at mma12", gemma, "google/gemma-4", Layout::mma12, {}, 80 * GiB, std::nullopt,
       Expect{"gemma-4: the mma12 level is not built for Gemma 4",
              "Run it lossless (zuzuviv) or at the kestrel or swift level: pelk run gemma-4:kestrel"}},
      {"Gemma 4 at i4x", gemma, "google/gemma-4", Layout::i4x, {}, 80 * GiB, std::nullopt, std::nullopt,
       [](const LevelAdvice& a) {
         EXPECT_TRUE(a.for_gemma4);
         EXPECT_EQ(a.context, 32768u);
       }},
      {"Gemma 4 refusal of its reader", edited("gemma4.json", {{"text_config.enable_moe_block", "true"}}),
       "google/gemma-4", Layout::i6, {}, 80 * GiB, std::nullopt,
       Expect{"gemma-4: Gemma 4's mixture of experts (26B-A4B) is not in this engine yet", ""}},
      {"Nemotron-H refusal of its reader", edited("nemotron_h.json", {{"n_groups", "3"}}), "nvidia/NH", Layout::i6,
       {}, 80 * GiB, std::nullopt,
       Expect{"NH: config.json: 16 Mamba-2 heads to 3 groups",
              "Run it with " + std::string(kVllmRoad)}},
      {"ctx 2000", qwen, "org/Qwen3.5-X", Layout::i5, {{"ctx", "2000"}}, 80 * GiB, std::nullopt, std::nullopt,
       [](const LevelAdvice& a) { EXPECT_EQ(a.context, 2000u); }},
      {"context not a number", qwen, "org/Qwen3.5-X", Layout::i5, {{"context", "lots"}}, 80 * GiB, std::nullopt,
       Expect{"--context lots: not a number", "", 1}},
      {"host-memory auto", qwen, "org/Qwen3.5-X", Layout::i5, {{"host-memory", "auto"}}, 80 * GiB, std::nullopt,
       std::nullopt},
      {"host-memory x", nh, "nvidia/NH", Layout::i5, {{"host-memory", "x"}}, 80 * GiB, std::nullopt,
       Expect{"--host-memory x: not a number of GiB",
              "Give the computer's memory the experts may take, in GiB: --host-memory 20 (auto: what the computer has "
              "free, less 6 GiB for the system)",
              1}},
      {"expert-cache 0", nh, "nvidia/NH", Layout::i5, {{"expert-cache", "0"}}, 80 * GiB, std::nullopt,
       Expect{"--expert-cache 0: not a number of GiB", "Give the GPU memory for the experts, in GiB: --expert-cache 12", 1}},
      {"expert-cache -3", nh, "nvidia/NH", Layout::i5, {{"expert-cache", "-3"}}, 80 * GiB, std::nullopt,
       Expect{"--expert-cache -3: not a number of GiB", "Give the GPU memory for the experts, in GiB: --expert-cache 12", 1}},
      {"host-memory without a value", nh, "nvidia/NH", Layout::i5, {{"host-memory", std::nullopt}}, 80 * GiB,
       std::nullopt,
       Expect{"--host-memory has no value after it",
              "Give the computer's memory the experts may take, in GiB: --host-memory 20 (auto: what the computer has "
              "free, less 6 GiB for the system)",
              1}},
      {"Qwen3.5 on a GPU of 2 GiB", qwen, "org/Qwen3.5-X", Layout::i5, {}, 2 * GiB, std::nullopt,
       Expect{"", fit_hint}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = advise(c);
    if (!c.refusal) {
      ASSERT_TRUE(r.ok()) << r.error().to_text();
      if (c.check) c.check(*r);
      continue;
    }
    ASSERT_FALSE(r.ok());
    if (!c.refusal->message.empty()) {
      EXPECT_EQ(r.error().message, c.refusal->message);
    }
    EXPECT_EQ(r.error().hint, c.refusal->hint);
    EXPECT_EQ(r.error().code, c.refusal->code);
    // A remedy that names a model at a level names one the command line takes.
    const std::string& hint = r.error().hint;
    size_t at = hint.find("pelk run ");
    if (at != std::string::npos) {
      std::string asked = hint.substr(at + 9, hint.find(' ', at + 9) - at - 9);
      EXPECT_TRUE(parse_model_level(asked, false).ok()) << asked;
    }
  }
}

TEST(AdviseLevel, SizesBelowAGibibyteReadInMebibytes) {
  EXPECT_EQ(advice_gib_text(0), "0 MiB");
  EXPECT_EQ(advice_gib_text(612 * (uint64_t{1} << 20)), "612 MiB");
  EXPECT_EQ(advice_gib_text(GiB), "1.0 GiB");
  EXPECT_EQ(advice_gib_text(GiB * 134 / 10), "13.4 GiB");
}

// A save that holds a lossy level is refused with a remedy other than running that save again.
TEST(AdviseLevel, ARefusedSaveIsNotSentBackToItself) {
  auto r = advise_level({}, "/saves/Qwen3-8B-i6", Layout::i6, kQwen3Dense, std::nullopt, 80 * GiB, kBig,
                        std::string("/saves/Qwen3-8B-i6"), std::nullopt);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().hint, "Run the model it was packed from, lossless: pelk run ORG/NAME (or its folder)");
  EXPECT_EQ(r.error().hint.find("/saves/Qwen3-8B-i6"), std::string::npos);
}

// A 4096 x 4096 group at swift is estimated at 4096 x 4096 x 5.53 / 8 bytes, truncated.
TEST(AdviseLevel, EstimatesByBitsPerWeight) {
  // One attention layer whose groups are all 4096 wide; the difference of two widths of o_proj
  // isolates that one group's estimate.
  auto weights = [](uint64_t heads) {
    std::string config = edited("qwen35.json", {{"hidden_size", "4096"}, {"num_hidden_layers", "1"},
                                                 {"layer_types", R"(["full_attention"])"},
                                                 {"num_attention_heads", std::to_string(heads)},
                                                 {"num_key_value_heads", "1"}, {"head_dim", "256"}});
    auto a = advise_level({}, "m", Layout::i5, config, std::nullopt, 800 * GiB, kBig, std::nullopt, std::nullopt);
    EXPECT_TRUE(a.ok()) << a.error().to_text();
    return a->weight_bytes;
  };
  // 32 heads of 256: q (16384 rows), k, v (256 each) x 4096 and o (4096 x 8192); 16 heads halve q
  // and o. The difference: q 8192 x 4096 and o 4096 x 4096 at 5.53 bits, each group truncated.
  const uint64_t q32 = uint64_t((16384.0 + 512) * 4096 * 5.53 / 8), q16 = uint64_t((8192.0 + 512) * 4096 * 5.53 / 8);
  const uint64_t o32 = uint64_t(4096.0 * 8192 * 5.53 / 8), o16 = uint64_t(4096.0 * 4096 * 5.53 / 8);
  EXPECT_EQ(o16, 11597250u);
  EXPECT_EQ(weights(32) - weights(16), (q32 - q16) + (o32 - o16) + 2 * 2 * (256 - 256));
}

TEST(AdviseLevel, Gemma4ContextOnATightGpu) {
  const std::string gemma = test::fixture_text("gemma4.json");
  auto big = advise_level({}, "g", Layout::i6, gemma, std::nullopt, 800 * GiB, kBig, std::nullopt, std::nullopt);
  ASSERT_TRUE(big.ok());
  // Four sliding layers of min(32768, 512 + 512) tokens of 4 heads of 256, four bytes a value; two
  // global layers of 512 x 4 x 4 bytes a token.
  const uint64_t fixed = big->weight_bytes + 2 * GiB + 4 * 1024 * 4 * 256 * 4;
  const uint64_t per_token = 2 * 512 * 4 * 4;
  auto tight = advise_level({}, "g", Layout::i6, gemma, std::nullopt, fixed + per_token * 5000 + 7, kBig,
                            std::nullopt, std::nullopt);
  ASSERT_TRUE(tight.ok()) << tight.error().to_text();
  EXPECT_EQ(*tight, (LevelAdvice{std::nullopt, big->weight_bytes, big->bf16_bytes, 4992, false, true}));
  auto refused = advise_level({}, "org/g", Layout::i6, gemma, std::nullopt, fixed + per_token * 4000, kBig,
                              std::nullopt, std::nullopt);
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().message, "g at the kestrel level takes about " + advice_gib_text(fixed + per_token * 4096) +
                                         " of GPU memory at 4096 tokens of context, and the " + kBig + " has " +
                                         advice_gib_text(fixed + per_token * 4000) + " free");
  // The remedy is the context the plan says fits, and no draft is named where none runs.
  EXPECT_EQ(refused.error().hint,
            "Close programs that use the GPU (nvidia-smi lists them), ask for less context (--context 4000), or use "
            "a GPU with more memory");
  auto followed = advise_level(asked({{"context", "4000"}}), "org/g", Layout::i6, gemma, std::nullopt,
                               fixed + per_token * 4000, kBig, std::nullopt, std::nullopt);
  ASSERT_TRUE(followed.ok()) << followed.error().to_text();
  EXPECT_EQ(followed->context, 4000u);

  // The remedies of a refusal are settings the same plan says fit: never the refused context again,
  // never --no-draft without a draft; where nothing fits, the model does not fit this GPU.
  // A context of 16 that does not fit: nothing shorter does.
  auto tiny = advise_level(asked({{"context", "16"}}), "org/g", Layout::i6, gemma, std::nullopt,
                           fixed + per_token * 8, kBig, std::nullopt, std::nullopt);
  ASSERT_FALSE(tiny.ok());
  EXPECT_EQ(tiny.error().message.rfind("g does not fit this GPU: at the kestrel level it takes about ", 0), 0u)
      << tiny.error().message;
  EXPECT_EQ(tiny.error().hint, "Close programs that use the GPU (nvidia-smi lists them), or use a GPU with more memory");
  // With a draft beside the model, --no-draft is offered where the draft's room makes the context fit.
  AdviceOptions with_draft = asked({{"context", "4096"}});
  with_draft.draft.dir = "/models/g-assistant";
  auto drafted = advise_level(with_draft, "org/g", Layout::i6, gemma, std::nullopt,
                              fixed + per_token * 4096 + kDraftAllowance / 2, kBig, std::nullopt, std::nullopt);
  ASSERT_FALSE(drafted.ok());
  EXPECT_NE(drafted.error().hint.find("run without the draft model (--no-draft)"), std::string::npos)
      << drafted.error().hint;
  EXPECT_EQ(drafted.error().hint.find("--context 4096"), std::string::npos) << drafted.error().hint;
}

// Gemma 4's sizes saturate, the embedding counted: a vocabulary or a width past any GPU does not
// fit, where a sum that wrapped round read as small.
TEST(AdviseLevel, Gemma4SizesSaturate) {
  for (const char* key : {"text_config.intermediate_size", "text_config.vocab_size"}) {
    for (uint64_t value : {uint64_t{1} << 40, uint64_t{1} << 58, uint64_t{1} << 59, uint64_t{1} << 62}) {
      SCOPED_TRACE(std::string(key) + " " + std::to_string(value));
      auto r = advise_level({}, "g", Layout::mma, edited("gemma4.json", {{key, std::to_string(value)}}),
                            std::nullopt, 80 * GiB, kBig, std::nullopt, std::nullopt);
      ASSERT_FALSE(r.ok());
      EXPECT_EQ(r.error().message.rfind("g does not fit this GPU: ", 0), 0u) << r.error().message;
    }
  }
}

// Gemma 4's context as its engine holds it: rounded up to 16 positions, never past the model's own.
TEST(AdviseLevel, Gemma4ContextFollowsTheEnginesCapacity) {
  const std::string gemma = test::fixture_text("gemma4.json");
  const std::string short_model = edited("gemma4.json", {{"text_config.max_position_embeddings", "1024"}});
  auto asked = [](uint64_t tokens) {
    AdviceOptions o;
    o.context = tokens;
    return o;
  };
  struct Case {
    const char* what;
    std::string config;
    AdviceOptions options;
    std::optional<uint64_t> context;  // none: refused
    std::string message = "";
  } cases[] = {
      {"a context that is no multiple of 16", gemma, asked(1000), 1000},
      {"one more than a multiple", gemma, asked(4001), 4001},
      {"the default of a 1024-position model", short_model, {}, 1024},
      {"all its positions asked", short_model, asked(1024), 1024},
      {"more than its positions", short_model, asked(2048), std::nullopt,
       "g has a context of 1024 tokens at most, and 2048 were asked for"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    auto r = advise_level(c.options, "org/g", Layout::i6, c.config, std::nullopt, 80 * GiB, kBig, std::nullopt,
                          std::nullopt);
    if (c.context) {
      ASSERT_TRUE(r.ok()) << r.error().to_text();
      EXPECT_EQ(r->context, *c.context);
    } else {
      ASSERT_FALSE(r.ok());
      EXPECT_EQ(r.error().message, c.message);
      EXPECT_EQ(r.error().hint, "Ask for up to 1024: --context 1024");
      EXPECT_EQ(r.error().code, 1u);
    }
  }
}

TEST(AdviseLevel, NemotronHOffloadPlan) {
  const std::string nh = test::fixture_text("nemotron_h.json");
  auto big = advise_level({}, "nvidia/NH", Layout::i5, nh, std::nullopt, 800 * GiB, kBig, std::nullopt, std::nullopt);
  ASSERT_TRUE(big.ok());
  // One expert at i5: up 512 x 256 and down 256 x 512, 128 tiles each of 640 code and 64 scale bytes.
  const uint64_t E = 2 * 128 * (640 + 64);
  const uint64_t A = 1 * 8 * E;
  // Two Mamba-2 layers: 2 x 3 x 3072 + 4 x 131072 bytes each; one attention layer of 2 x 128 x 4.
  const uint64_t state = 2 * (2 * 3 * 3072 + 4 * 131072);
  const uint64_t per_token = 2 * 128 * 4;
  const uint64_t R = big->weight_bytes - A + state + per_token * 32768 + 2 * GiB;
  const uint64_t free_gpu = R + 5 * E + 100;  // room for five experts of the layer in the cache
  struct HostCase {
    std::optional<uint64_t> free_host;
    std::optional<OffloadPlan> plan;
    std::string suffix;
  };
  const uint64_t g_min = E * 4 + R;
  // Asked for the whole 32768 tokens, the model does not fit beside all of its experts.
  const AdviceOptions ctx = asked({{"context", "32768"}});
  const std::vector<HostCase> hosts = {
      {std::nullopt, OffloadPlan{32768, 1, 8, 5, E, A, false}, ""},
      {100 * GiB, OffloadPlan{32768, 1, 8, 5, E, A, false}, ""},
      {6 * GiB, std::nullopt,
       "; with its experts in the computer's memory it needs " + advice_gib_text(A + 6 * GiB) +
           " of the computer's memory besides at least " + advice_gib_text(g_min) + " of GPU memory, and this computer has 6.0 GiB free"},
  };
  for (const HostCase& h : hosts) {
    auto a = advise_level(ctx, "nvidia/NH", Layout::i5, nh, std::nullopt, free_gpu, kBig, std::nullopt, h.free_host);
    if (h.plan) {
      ASSERT_TRUE(a.ok()) << a.error().to_text();
      EXPECT_EQ(*a, (LevelAdvice{h.plan, big->weight_bytes, big->bf16_bytes, 32768, true, false}));
    } else {
      ASSERT_FALSE(a.ok());
      EXPECT_TRUE(a.error().message.ends_with(h.suffix)) << a.error().message;
      EXPECT_EQ(a.error().hint,
                "Close programs that use the GPU (nvidia-smi lists them) or the computer's memory, or use a GPU or a "
                "computer with more memory");
    }
  }
  // Too little GPU memory for twice the experts a token takes.
  auto short_gpu = advise_level(ctx, "nvidia/NH", Layout::i5, nh, std::nullopt, R + 3 * E, kBig, std::nullopt, std::nullopt);
  ASSERT_FALSE(short_gpu.ok());
  EXPECT_TRUE(short_gpu.error().message.ends_with("; with its experts in the computer's memory it needs at least " +
                                                  advice_gib_text(g_min) + " of GPU memory (and " + advice_gib_text(A + 6 * GiB) +
                                                  " of the computer's)"))
      << short_gpu.error().message;
  // With --expert-cache only k experts a layer are needed, and a cache larger than the GPU is refused.
  auto cache = advise_level(asked({{"expert-cache", "1000"}}), "nvidia/NH", Layout::i5, nh, std::nullopt, free_gpu, kBig,
                            std::nullopt, std::nullopt);
  ASSERT_FALSE(cache.ok());
  EXPECT_EQ(cache.error().message, "NH at the swift level with --expert-cache: a cache of 1000.0 GiB for the experts and the " +
                                       advice_gib_text(R) + " the rest of the model takes are more than the " + kBig + "'s " +
                                       advice_gib_text(free_gpu) + " free");
}

TEST(ExpertOffload, ZurezuzizudHostBudget) {
  auto c = parse_config_nh(test::fixture_text("nemotron_h.json"), "config.json", std::nullopt);
  ASSERT_TRUE(c);
  auto E = describe_block_experts(*c, Layout::hb);
  ASSERT_TRUE(E);
  const uint64_t A = 8 * *E, Q = 2 * 1 * *E * 2;
  auto plan = [&](std::optional<uint64_t> free_host, std::optional<uint64_t> host_memory) {
    return plan_expert_offload(*c, Layout::hb, 100 * (1 << 20), 0, 1024, 80 * GiB, free_host, std::nullopt,
                               std::nullopt, host_memory, kBig);
  };
  auto unknown = plan(std::nullopt, std::nullopt);
  ASSERT_TRUE(unknown);
  EXPECT_EQ(unknown->host_bytes, A);  // the whole of the experts when the host cannot be read
  EXPECT_TRUE(unknown->zurezuzizud);
  EXPECT_EQ(unknown->cache_slots, 8u);
  auto capped = plan(100 * GiB, 50 * GiB);
  ASSERT_TRUE(capped);
  EXPECT_EQ(capped->host_bytes, A);  // cut to the experts' bytes
  // The budget, cut to the experts' bytes, is still compared with the free memory less 6 GiB.
  auto over = plan(6 * GiB + A / 2, 2 * GiB);
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error(), "--host-memory " + advice_gib_text(A) + ": the computer has 6.0 GiB free and keeps 6.0 GiB of them for the system");
  auto little = plan(100 * GiB, Q / 2);
  ASSERT_FALSE(little);
  EXPECT_EQ(little.error(), "with its experts read from the disk it needs at least " + advice_gib_text(Q + 6 * GiB) +
                                " of the computer's memory for them (" + advice_gib_text(Q) +
                                " for a step's choices in each width of each layer), and " + advice_gib_text(Q / 2) +
                                " are to be given");
  auto other = describe_block_experts(*c, Layout::mma);
  ASSERT_FALSE(other);
  EXPECT_EQ(other.error(), "the experts are held in the block layouts: mma is asked");
}

TEST(AdviseLevel, SavedPacksCountAsStoredAndTheRestIsEstimated) {
  // A save holding one pack: that group counts its stored bytes, every other group its estimate.
  const std::string qwen = test::fixture_text("qwen35.json");
  test::ScratchDir dir;
  test::TensorSet t;
  const std::string pack = "model.layers.3.self_attn.o_proj";
  t[pack + ".pelk_data"] = {{1000}, "U8", std::vector<uint8_t>(1000)};
  t[pack + ".pelk_blocks"] = {{200}, "U8", std::vector<uint8_t>(200)};
  t[pack + ".pelk_block_base"] = {{36}, "U8", std::vector<uint8_t>(36)};
  test::write_tensors(dir.file("model.safetensors"), t);
  auto estimated = advise_level({}, "m", Layout::i5, qwen, std::nullopt, 80 * GiB, kBig, std::nullopt, std::nullopt);
  auto saved = advise_level({}, "m", Layout::i5, qwen, std::nullopt, 80 * GiB, kBig, dir.str(), std::nullopt);
  ASSERT_TRUE(estimated.ok() && saved.ok());
  const uint64_t o_estimate = uint64_t(1024.0 * 2048 * 5.53 / 8);
  EXPECT_EQ(estimated->weight_bytes - saved->weight_bytes, o_estimate - 1236);
  EXPECT_EQ(estimated->bf16_bytes, saved->bf16_bytes);
  // A directory that is no checkpoint is the reading error.
  test::ScratchDir empty;
  auto none = advise_level({}, "m", Layout::i5, qwen, std::nullopt, 80 * GiB, kBig, empty.str(), std::nullopt);
  ASSERT_FALSE(none.ok());
  EXPECT_EQ(none.error().message, empty.file("model.safetensors") + ": No such file or directory (os error 2)");
}

TEST(DraftDir, OptionsAndDirectory) {
  test::ScratchDir dir;
  EXPECT_EQ(draft_dir({}, dir.str()), std::nullopt);
  dir.write("draft/config.json", "{}");
  EXPECT_EQ(draft_dir({}, dir.str()), dir.file("draft"));
  EXPECT_EQ(draft_dir(asked({{"no-draft", std::nullopt}}).draft, dir.str()), std::nullopt);
  EXPECT_EQ(draft_dir(asked({{"draft", "/d"}, {"no-draft", std::nullopt}}).draft, dir.str()), std::nullopt);
  EXPECT_EQ(draft_dir(asked({{"draft", "/d"}}).draft, std::nullopt), "/d");
  EXPECT_EQ(draft_dir(asked({{"draft", std::nullopt}}).draft, std::nullopt), "");
}

}  // namespace
}  // namespace pelk
