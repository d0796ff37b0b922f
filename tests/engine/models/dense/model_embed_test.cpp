// Embedding a step's tokens on the simulated device: each residual row is its token's row of the
// packed embedding matrix, bit for bit, whatever the grouping by block.
#include <gtest/gtest.h>

#include <random>
#include <vector>

#include "models/dense/embed.h"
#include "packer/pack.h"

namespace pelk {
namespace {

// The device, library, kernels and packed table are made once and shared by the suite's tests
// through statics. The step buffers are made afresh for each test. `table_` keeps the unpacked
// values on the host as the reference that the residual rows are compared with.
class EmbedTokens : public ::testing::Test {
 protected:
  // 34 blocks of 64 rows, 2176 ids in all: two blocks more than the 32 that one group takes, so a
  // prompt can be made to need a second group.
  static constexpr uint64_t kVocab = 34 * 64, kHidden = 64;

  static void SetUpTestSuite() {
    auto d = open_device(0);
    ASSERT_TRUE(d) << d.error();
    device_ = new Device(std::move(*d));
    // Without a kernel image the remaining statics stay null. SetUp looks at the module before
    // anything else and skips, so no test body reaches them.
    if (!device_->module) return;
    auto lib = bind_gpu_library(PELK_GPULIB_PATH);
    ASSERT_TRUE(lib) << lib.error();
    lib_ = new GpuLibrary(std::move(*lib));
    auto k = load_generic_kernels(*device_);
    ASSERT_TRUE(k) << k.error();
    kernels_ = new GenericKernels(std::move(*k));
    std::mt19937 rng(3);
    table_ = new std::vector<uint16_t>(kVocab * kHidden);
    // Small normal-looking bf16 values: sign, exponents near 2^-5, random mantissa.
    for (auto& v : *table_) v = uint16_t((rng() & 0x8000) | ((0x79 + rng() % 8) << 7) | (rng() & 0x7F));
    auto packed = pack_mma(*table_, kVocab, kHidden);
    ASSERT_TRUE(packed);
    auto t = upload_host_tensor(std::move(*packed));
    ASSERT_TRUE(t) << t.error();
    embedding_ = new DeviceTensor(std::move(*t));
  }
  void SetUp() override {
    if (!device_->module) GTEST_SKIP() << kNoKernelsMessage;
    ModelConfig c;
    c.hidden_size = kHidden;
    c.num_attention_heads = 1;
    c.num_key_value_heads = 1;
    c.intermediate_size = 64;
    c.vocab_size = kVocab;
    // 64 rows is the largest step these buffers take; the refusal test goes one token over it.
    auto b = alloc_dense_step_buffers(c, 64);
    ASSERT_TRUE(b) << b.error();
    buffers_ = std::move(*b);
  }

  // Embeds the ids and checks every residual row against the host table.
  void embed_and_check(const std::vector<uint32_t>& ids) {
    EmbedSource source{*lib_, *kernels_, device_->stream, *embedding_};
    ASSERT_EQ(embed_tokens(source, embed_targets(buffers_), ids), std::nullopt);
    // The embedding runs on the device's stream, so the residual rows are read back only once that
    // stream has finished.
    ASSERT_EQ(sync_stream(*device_), std::nullopt);
    std::vector<uint16_t> rows(ids.size() * kHidden);
    ASSERT_EQ(read_device_16(buffers_.residual, 0, rows), std::nullopt);
    for (size_t i = 0; i < ids.size(); ++i)
      EXPECT_TRUE(std::equal(rows.begin() + i * kHidden, rows.begin() + (i + 1) * kHidden,
                             table_->begin() + ids[i] * kHidden))
          << "position " << i << ", token " << ids[i];
  }

  DenseStepBuffers buffers_;
  static Device* device_;
  static GpuLibrary* lib_;
  static GenericKernels* kernels_;
  static std::vector<uint16_t>* table_;
  static DeviceTensor* embedding_;
};
Device* EmbedTokens::device_ = nullptr;
GpuLibrary* EmbedTokens::lib_ = nullptr;
GenericKernels* EmbedTokens::kernels_ = nullptr;
std::vector<uint16_t>* EmbedTokens::table_ = nullptr;
DeviceTensor* EmbedTokens::embedding_ = nullptr;

// Id 131 is row 3 of block 2, and kVocab - 1 = 2175 is row 63 of block 33, the last row of the
// table.
TEST_F(EmbedTokens, OneTokenAndPromptsOfOneOrManyGroups) {
  embed_and_check({131});
  embed_and_check({kVocab - 1});
  embed_and_check({130, 128, 191, 130});  // one block
  std::vector<uint32_t> spread;           // 34 blocks in descending order, repeats: two groups
  // The row within the block changes with b, so a mixed-up block or row shows: b = 33 gives 2112 +
  // 231 % 64 = 2151. The two ids added after the loop lie in blocks 0 and 33, already present, so
  // there are 36 tokens but still 34 blocks, split 32 and 2.
  for (uint32_t b = 34; b-- > 0;) spread.push_back(b * 64 + (b * 7) % 64);
  spread.push_back(5);
  spread.push_back(33 * 64 + 1);
  embed_and_check(spread);
}

// kVocab itself is the first id past the end, and it follows a valid one, so checking only the
// first id would not do. The second list holds nothing but valid ids, which leaves its length as
// the one reason to refuse it.
TEST_F(EmbedTokens, RefusesIdsPastTheVocabularyAndOversizedSteps) {
  EmbedSource source{*lib_, *kernels_, device_->stream, *embedding_};
  std::vector<uint32_t> bad = {1, uint32_t(kVocab)};
  EXPECT_EQ(embed_tokens(source, embed_targets(buffers_), bad), Status("token 2176: the vocabulary has 2176"));
  std::vector<uint32_t> many(65, 1);
  EXPECT_EQ(embed_tokens(source, embed_targets(buffers_), many), Status("65 tokens in a step of at most 64 rows"));
}

}  // namespace
}  // namespace pelk
