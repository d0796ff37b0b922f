// Codebook-row experts on the host: refusals before any item runs (out untouched), a failing
// tile, and the host-pairs job on its own thread.
#include <gtest/gtest.h>

#include <random>
#include <thread>

#include "base/text.h"
#include "base/threads.h"
#include "cpu/cpu_cb.h"
#include "packer/bf16.h"

namespace pelk {
namespace {

// Checks the host's codebook-row products through the plain call, the prefill call and a job
// served by a worker thread. Random rows are packed into experts, and pairs of expert, token and
// weight are run against bf16 tokens. A refusal comes back as an error value with the output
// untouched, while a failing tile throws FatalError, so the tests read the two differently. The
// thread test takes the plain call's output as its reference.
CodebookRowsOwned rows(uint8_t type, uint64_t n, uint64_t cols, uint32_t seed) {
  std::mt19937 rng(seed);
  uint32_t k = codebook_entries(type);
  std::vector<uint8_t> codes(n * cols);
  for (auto& c : codes) c = uint8_t(rng() % k);
  std::vector<uint16_t> book(n * k);
  // 0x3E00 to 0x41FF are the bf16 magnitudes 0.125 to 31.875, so with either sign no entry is
  // zero, infinite or NaN.
  for (auto& v : book) v = uint16_t(0x3E00 + rng() % 0x400) | uint16_t(rng() % 2 ? 0x8000 : 0);
  if (auto m = write_codebook_rows(type, n, cols, codes, book)) return *m;
  // a width the format does not admit: bytes of the row sizes, as a reader might be handed them
  return {std::vector<uint8_t>(n * codebook_row_bytes(type, cols)), std::vector<uint8_t>(n * k * 2), n, cols, type};
}

// The expert views the rows of gate_up and down, so these are declared, and thus built, before it.
// A copied Held would still view the rows of the one it was copied from. The gate half has two
// rows per neuron, and a gate_width of 0 gives it the width of down.
struct Held {
  CodebookRowsOwned gate_up, down;
  CodebookExpert expert;
  Held(uint8_t gate_type, uint8_t down_type, uint64_t neurons, uint64_t width, uint64_t gate_width = 0)
      : gate_up(rows(gate_type, 2 * neurons, gate_width ? gate_width : width, 1)),
        down(rows(down_type, neurons, width, 2)),
        expert{gate_up.view(), down.view(), 7.0f} {}
};

std::vector<uint16_t> tokens(uint64_t n, uint64_t width) {
  std::vector<uint16_t> z(n * width);
  // Values run from -1 to 1 in steps of 1/8, all exact in bf16. 17 does not divide the widths
  // used, so neighbouring tokens differ: at width 512 token 1 starts at 512 % 17 = 2, which is
  // -0.75.
  for (size_t i = 0; i < z.size(); ++i) z[i] = f32_to_bf16_rne(float(int(i % 17) - 8) / 8.0f);
  return z;
}

TEST(CbProducts, RefusalsComeFirstAndLeaveOut) {
  Held a(1, 1, 64, 512), narrow(1, 1, 64, 512, 256), small(1, 1, 32, 512), t0(0, 0, 64, 480);
  auto z = tokens(2, 512);
  struct Case {
    CpuLevel level;
    std::vector<CbPair> pairs;
    uint64_t z_len, out_len;
    std::string text;
  };
  // 1024 values at width 512 are two tokens, so token 2 is the first out of range, and an empty z
  // has no valid token at all. Without pairs there is no width to hold the lengths against, so 7
  // and 3 pass, yet neon is still refused. The narrow expert fails by its gate half of 256, though
  // the message quotes the 512 of its down half.
  const Case cases[] = {
      {CpuLevel::neon, {}, 1024, 512, "the neon kernel cannot run on this computer"},
      {CpuLevel::scalar, {}, 7, 3, ""},
      {CpuLevel::scalar, {{&a.expert, 0, 1}}, 1024, 511, "z holds 1024 values and out 511, where rows of 512 and 1 pairs are wanted"},
      {CpuLevel::scalar, {{&a.expert, 0, 1}, {&a.expert, 2, 1}}, 1024, 1024,
       "pair 1: an expert of 64 neurons and width 512 and token 2, where 64, 512 and 0 to 1 are wanted"},
      {CpuLevel::scalar, {{&a.expert, 0, 1}}, 0, 512,
       "pair 0: an expert of 64 neurons and width 512 and token 0, where 64, 512 and 0 to 0 are wanted"},
      {CpuLevel::scalar, {{&narrow.expert, 0, 1}}, 1024, 512,
       "pair 0: an expert of 64 neurons and width 512 and token 0, where 64, 512 and 0 to 1 are wanted"},
      {CpuLevel::scalar, {{&small.expert, 0, 1}}, 1024, 512,
       "pair 0: an expert of 32 neurons: the host's codebook products take neurons in runs of 64"},
      {CpuLevel::scalar, {{&a.expert, 0, 1}, {&t0.expert, 0, 1}}, 1024, 1024,
       "pair 1: an expert of 64 neurons and width 480 and token 0, where 64, 512 and 0 to 1 are wanted"},
  };
  for (const Case& c : cases) {
    // The fill of 5.0 shows up a write or a clearing step that happens before the refusal.
    std::vector<float> out(c.out_len, 5.0f);
    Activations act = Activations::of_bf16(std::span(z).first(c.z_len));
    auto got = run_cb_products(c.level, act, c.pairs, out, 4, false);
    EXPECT_EQ(got.ok() ? "" : got.error(), c.text);
    EXPECT_EQ(out, std::vector<float>(c.out_len, 5.0f)) << c.text;
  }
}

TEST(CbPrefillProducts, RefusalsComeFirstAndLeaveOut) {
  Held a(2, 3, 64, 512), t0(0, 1, 64, 512), odd(1, 1, 64, 2880), small(1, 2, 32, 512);
  auto z = tokens(2, 512);
  auto wide = tokens(1, 2880);
  struct Case {
    std::vector<CbPair> pairs;
    std::span<const uint16_t> z;
    uint64_t out_len;
    std::string text;
  };
  // 2880 is 22 * 128 + 64, hence no multiple of 128. The t0 expert has the right sizes and token,
  // so its format is what gets it refused. The b and c halves pass as pair 0, which leaves token 5
  // as the reason for refusing pair 1.
  const Case cases[] = {
      {{}, std::span(z).first(5), 2, ""},
      {{{&odd.expert, 0, 1}}, wide, 2880,
       "z holds 2880 values and out 2880, where rows of 2880 (a multiple of 128) and 1 pairs are wanted"},
      {{{&t0.expert, 0, 1}}, z, 512,
       "pair 0: an expert of 64 neurons, width 512 (t and a) and token 0, where 64, 512, the pack's format and 0 to 1 "
       "are wanted"},
      {{{&a.expert, 0, 1}, {&a.expert, 5, 1}}, z, 1024,
       "pair 1: an expert of 64 neurons, width 512 (b and c) and token 5, where 64, 512, the pack's format and 0 to 1 "
       "are wanted"},
      {{{&small.expert, 0, 1}}, z, 512, "pair 0: an expert of 32 neurons: the host's codebook products take neurons in runs of 64"},
  };
  for (const Case& c : cases) {
    std::vector<float> out(c.out_len, 5.0f);
    auto got = run_cb_prefill_products(CpuLevel::scalar, c.z, c.pairs, out, 4);
    EXPECT_EQ(got.ok() ? "" : got.error(), c.text);
    EXPECT_EQ(out, std::vector<float>(c.out_len, 5.0f)) << c.text;
  }
  std::vector<float> out(512);
  EXPECT_EQ(run_cb_prefill_products(CpuLevel::neon, z, {}, out, 1).error(), "the neon kernel cannot run on this computer");
}

TEST(CbProducts, AFailingTileFailsTheCallWithoutHanging) {
  Held a(1, 1, 128, 512);
  a.expert.limit = -1.0f;  // a negative limit fails every tile
  auto z = tokens(1, 512);
  std::vector<float> out(512, 5.0f);
  const CbPair pairs[] = {{&a.expert, 0, 1}};
  // Gives the text of the FatalError, or an empty string if nothing was thrown. A refusal is not
  // thrown, so it would give the empty string too and fail the expectations below.
  auto text = [&](uint64_t threads, bool prefill) {
    try {
      if (prefill)
        (void)run_cb_prefill_products(CpuLevel::scalar, z, pairs, out, threads);
      else
        (void)run_cb_products(CpuLevel::scalar, Activations::of_bf16(z), pairs, out, threads, false);
    } catch (const FatalError& e) {
      return std::string(e.what());
    }
    return std::string();
  };
  for (bool prefill : {false, true}) {
    EXPECT_EQ(text(4, prefill), kWorkItemPanicked);
    EXPECT_EQ(text(1, prefill), kFirstProductItemPanicked);  // on the calling thread: the item's own error
  }
}

TEST(HostPairsJob, ComesBackFromItsThread) {
  Held a(1, 2, 64, 256), b(3, 1, 64, 256);
  auto z = tokens(3, 256);
  auto [jobs, inbox] = make_channel<HostPairsJob>();
  std::thread worker([inbox = std::move(inbox)]() mutable {
    set_thread_name("pelk-host-pairs");
    while (auto job = inbox.recv()) run_host_pairs_job(std::move(*job));
  });
  auto send = [&, &jobs = jobs](std::vector<std::pair<uint64_t, float>> pairs) {
    auto [reply, answer] = make_channel<HostPairsReply>();
    HostPairsJob job{reply, {a.expert, b.expert}, pairs, std::vector<float>(2 * 256, 3.0f),
                     std::chrono::steady_clock::now(), z.data(), z.size(), 2, false, CpuLevel::scalar};
    // The job carries its own copy of reply. Closing this one leaves the job as the only sender,
    // so the wait below does not hang on a sender held here.
    reply.close();
    EXPECT_TRUE(jobs.send(std::move(job)));
    auto got = answer.recv();
    EXPECT_TRUE(got.has_value());
    return got ? std::move(*got) : HostPairsReply{};
  };
  HostPairsReply done = send({{2, 0.5f}, {0, -1.0f}});
  EXPECT_FALSE(done.error);
  EXPECT_GT(done.micros, 0.0);
  std::vector<float> want(2 * 256);
  // The job's (token, weight) pairs go with its experts by position: token 2 with a, token 0 with
  // b.
  const CbPair pairs[] = {{&a.expert, 2, 0.5f}, {&b.expert, 0, -1.0f}};
  ASSERT_TRUE(run_cb_products(CpuLevel::scalar, Activations::of_bf16(z), pairs, want, 1, false).ok());
  EXPECT_EQ(done.out, want);
  HostPairsReply refused = send({{3, 0.5f}, {0, 1.0f}});
  EXPECT_EQ(refused.error.value_or(""),
            "pair 0: an expert of 64 neurons and width 256 and token 3, where 64, 256 and 0 to 2 are wanted");
  EXPECT_EQ(refused.out, std::vector<float>(2 * 256, 3.0f));
  // Closing the channel is what ends the worker's receive loop, so it must come before the join,
  // which would otherwise wait forever.
  jobs.close();
  worker.join();
}

}  // namespace
}  // namespace pelk
