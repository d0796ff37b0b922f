// The dense memory plan on the sizes of Qwen3-8B (bfloat16 values counted 8 190 427 136), with the
// expected numbers worked out by hand from the plan's formulas.
#include <gtest/gtest.h>

#include "cli/plan.h"

namespace pelk {
namespace {

// The one is made 64 bits wide before the shift, and products such as 32 * kGiB (2^35) need that
// width.
constexpr uint64_t kGiB = uint64_t{1} << 30;

// The fields not set here keep ModelConfig's defaults. The expected numbers lean on these values:
// 4096 and 12288 return in the product workspace, and 40960 is the limit that the first refusal
// quotes.
ModelConfig qwen3_8b() {
  ModelConfig c;
  c.hidden_size = 4096;
  c.num_hidden_layers = 36;
  c.num_attention_heads = 32;
  c.num_key_value_heads = 8;
  c.head_dim = 128;
  c.intermediate_size = 12288;
  c.vocab_size = 151936;
  c.max_position_embeddings = 40960;
  return c;
}

// The pair major and minor is what tells the GPU generations of the cases apart, 8 and 6 for the
// 3090 against 12 and 0 for the newer one. The name is the same for all.
GpuInfo gpu(int32_t major, int32_t minor, uint64_t total, uint64_t free) {
  GpuInfo g;
  g.name = "NVIDIA Test GPU";
  g.major = major;
  g.minor = minor;
  g.total_memory = total;
  g.free_memory = free;
  return g;
}

// The order of the list is kept. Both halves of a pair must be real strings, since each value is
// copied into a std::string; a flag without a value cannot be written this way.
std::vector<Opt> opts(std::initializer_list<std::pair<const char*, const char*>> list) {
  std::vector<Opt> out;
  for (auto [n, v] : list) out.push_back(Opt{n, std::string(v)});
  return out;
}

// The options read as prepare reads them, then the plan: a value the reader refuses is that refusal.
Result<DensePlan, UserError> plan_for(const std::vector<Opt>& options, const GpuInfo& gpu,
                                      std::optional<Layout> packed, bool cublas) {
  // The empty scope stands for no particular command or level, and the options go through the same
  // reader as in production code, so a bad value comes back before any planning.
  auto settings = read_load_settings(options, {});
  if (!settings) return err(settings.error());
  // The GPU, the layout of the save and the presence of cuBLAS are all handed in, so the result
  // does not hang on the computer that runs the test.
  return plan_dense_memory_with(*settings, qwen3_8b(), "Qwen3-8B", gpu, packed, cublas);
}

// Weights of the 8B model on the GPU in each layout, and its KV bytes per token.
constexpr uint64_t kWeightsMma12 = 12348744007, kWeightsMma = 11079227801, kKvPerToken = 117227;
// 400 MiB (419430400) + 4 * 4096 * 12288 (201326592) + 4096 * 137232 (562102272) = 1182859264
// bytes, for a chunk of 4096 tokens with the product workspace.
constexpr uint64_t kWorkspace4096 = 1182859264;
// 23.5 times a power of two is exact in a double, so the cast loses nothing: 25232932864 bytes.
const uint64_t k3090Free = static_cast<uint64_t>(23.5 * kGiB);

// The first five fields are the input, the rest the plan expected from it. The KV size has no
// field of its own because it follows from the context.
struct PlanCase {
  const char* what;
  std::vector<Opt> options;
  std::optional<Layout> packed;
  GpuInfo gpu;
  bool cublas;
  Layout layout;
  const char* reason;
  uint64_t weights, context, chunk, workspace;
};

// The cases cover three sources of a layout and the reason each one gives: chosen for the GPU,
// asked with --layout, or fixed by a save, which wins over the option.
TEST(DensePlan, Plans) {
  const GpuInfo rtx3090 = gpu(8, 6, 24 * kGiB, k3090Free);
  // In the tight case, 13522185582 bytes less the weights (11079227801), the workspace for a chunk
  // of 512 (691019776) and 6000 * 117227 for the cache leave 1048576005 bytes outside the plan.
  // The 6000 tokens round down to 23 * 256 = 5888.
  const PlanCase cases[] = {
      {"the default context on a 3090", {}, std::nullopt, rtx3090, false, Layout::mma12,
       "mma12, the faster layout, on this GPU (measured)", kWeightsMma12, 8192, 4096, kWorkspace4096},
      {"--ctx read when --context is absent", opts({{"ctx", "16384"}}), std::nullopt, rtx3090, false, Layout::mma12,
       "mma12, the faster layout, on this GPU (measured)", kWeightsMma12, 16384, 4096, kWorkspace4096},
      {"--context wins over --ctx", opts({{"ctx", "16384"}, {"context", "4096"}}), std::nullopt, rtx3090, false,
       Layout::mma12, "mma12, the faster layout, on this GPU (measured)", kWeightsMma12, 4096, 4096,
       kWorkspace4096},
      {"the whole context", opts({{"context", "40960"}}), std::nullopt, rtx3090, false, Layout::mma12,
       "mma12, the faster layout, on this GPU (measured)", kWeightsMma12, 40960, 4096, kWorkspace4096},
      {"--layout mma", opts({{"layout", "mma"}}), std::nullopt, rtx3090, false, Layout::mma, "as asked", kWeightsMma,
       8192, 4096, kWorkspace4096},
      {"a save in mma12 keeps it over --layout mma", opts({{"layout", "mma"}}), Layout::mma12, rtx3090, false,
       Layout::mma12, "as packed", kWeightsMma12, 8192, 4096, kWorkspace4096},
      // Room for 6000 tokens: the default context shrinks to a multiple of 256 and the chunk to 512.
      {"a tight GPU shrinks the context", opts({{"layout", "mma"}}), std::nullopt, gpu(8, 6, 16 * kGiB, 13522185582),
       false, Layout::mma, "as asked", kWeightsMma, 5888, 512, 400 * (uint64_t{1} << 20) + 4 * 4096 * 12288 +
       512 * 137232},
      // No cuBLAS and not Ampere or Hopper: no long prefill chunks and no product workspace.
      {"a newer GPU without cuBLAS", opts({{"layout", "mma"}}), std::nullopt, gpu(12, 0, 32 * kGiB, 32 * kGiB), false,
       Layout::mma, "as asked", kWeightsMma, 8192, 2048, 400 * (uint64_t{1} << 20) + 2048 * 137232},
      {"the same with cuBLAS", opts({{"layout", "mma"}}), std::nullopt, gpu(12, 0, 32 * kGiB, 32 * kGiB), true,
       Layout::mma, "as asked", kWeightsMma, 8192, 4096, kWorkspace4096},
  };
  for (const PlanCase& c : cases) {
    SCOPED_TRACE(c.what);
    auto plan = plan_for(c.options, c.gpu, c.packed, c.cublas);
    // A failed ASSERT leaves the whole test, so the cases after it do not run; the checks below
    // need a plan to read.
    ASSERT_TRUE(plan.ok()) << plan.error().to_text();
    EXPECT_EQ(plan->layout, c.layout);
    EXPECT_EQ(plan->reason, c.reason);
    EXPECT_EQ(plan->weights, c.weights);
    EXPECT_EQ(plan->context, c.context);
    // For the default context this is 117227 * 8192 = 960323584 bytes.
    EXPECT_EQ(plan->kv, kKvPerToken * c.context);
    EXPECT_EQ(plan->chunk, c.chunk);
    EXPECT_EQ(plan->workspace, c.workspace);
  }
}

// An empty message means that the text is not checked, while an empty hint is compared and must
// really be empty. The code is 1 for a request that is wrong in itself and 3 for one that lacks
// room.
struct RefusalCase {
  const char* what;
  std::vector<Opt> options;
  uint64_t free;
  std::string message, hint;
  uint32_t code;
};

TEST(DensePlan, Refusals) {
  // The free sizes follow one sum, 12818823582 + tokens * 117227: 3000 tokens give 13170504582 and
  // 900 give 12924327882. With 3000, the hint offers 11 * 256 = 2816. The same room without
  // --context is refused outright, because it is below 4096.
  const RefusalCase cases[] = {
      {"more than the model's positions, before any memory check", opts({{"context", "50000"}}), 0,
       "Qwen3-8B has a context of 40960 tokens at most, and 50000 were asked for",
       "Ask for up to 40960: --context 40960", 1},
      {"a context that is not a number", opts({{"ctx", "lots"}}), k3090Free, "--ctx lots: not a number", "", 1},
      {"a layout that names none", opts({{"layout", "mma13"}}), k3090Free, "--layout mma13: not a layout (mma or mma12)",
       "", 1},
      // Room for 3000 tokens.
      {"asked context beyond the room", opts({{"context", "8192"}, {"layout", "mma"}}), 13170504582,
       "8192 tokens of context do not fit this GPU with Qwen3-8B (12.3 GiB free; the weights take 10.3 GiB)",
       "Ask for less: --context 2816", 3},
      {"less than 1024 tokens of room: the hint asks for 1024", opts({{"context", "8192"}, {"layout", "mma"}}),
       13170504582 - 1900 * kKvPerToken, "", "Ask for less: --context 1024", 3},
      // Room for 900 tokens.
      {"room for too few tokens", opts({{"context", "2048"}, {"layout", "mma"}}), 12924327882,
       "Qwen3-8B does not fit this GPU: it needs about 12.2 GiB (the weights 10.3 GiB with Pelk, 4096 of context and "
       "the runtime), and 12.0 GiB are free",
       "Close programs that use the GPU (nvidia-smi lists them), or run a smaller model", 3},
      {"not asked, room for fewer than 4096 tokens", opts({{"layout", "mma"}}), 13170504582,
       "Qwen3-8B does not fit this GPU: it needs about 12.2 GiB (the weights 10.3 GiB with Pelk, 4096 of context and "
       "the runtime), and 12.3 GiB are free",
       "Close programs that use the GPU (nvidia-smi lists them), or run a smaller model", 3},
  };
  for (const RefusalCase& c : cases) {
    SCOPED_TRACE(c.what);
    // The GPU stays an 8.6 with cuBLAS and no save throughout, so the options and the free memory
    // alone decide the refusal.
    auto plan = plan_for(c.options, gpu(8, 6, 24 * kGiB, c.free), std::nullopt, true);
    ASSERT_FALSE(plan.ok());
    if (!c.message.empty()) {
      EXPECT_EQ(plan.error().message, c.message);
    }
    EXPECT_EQ(plan.error().hint, c.hint);
    EXPECT_EQ(plan.error().code, c.code);
  }
}

// This limit belongs to the cache's tables and is checked without a model config, apart from the
// model's own positions, which happen to end at 40960 too.
TEST(DenseKv, TheTablesBoundTheContext) {
  auto refusal = check_dense_kv("M", 40961);
  ASSERT_TRUE(refusal.has_value());
  EXPECT_EQ(refusal->message, "M with 40961 tokens of context: the lossless KV cache's tables cover up to 40960");
  EXPECT_EQ(refusal->hint, "Ask for up to 40960: --context 40960, or run the model with vLLM");
  EXPECT_EQ(refusal->code, 3u);
  // The bound is inclusive: 40960 passes and 40961 is the first count refused.
  EXPECT_FALSE(check_dense_kv("M", 40960).has_value());
}

}  // namespace
}  // namespace pelk
