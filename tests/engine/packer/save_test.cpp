// The packing scope's scheduling and part cutting, the plan reader and the built-in
// plans on small hand-made checkpoints, the directory helpers and the old-save mark.
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <thread>

#include "packer/safetensors.h"
#include "packer/save_dir.h"
#include "packer/save_old.h"
#include "packer/save_plan.h"
#include "packer/save_run.h"
#include "packer/save_verify.h"

namespace pelk {
namespace {

namespace fs = std::filesystem;

// mkdtemp writes the chosen name over the X's, so the template has to be a writable array and not
// a string literal. The destructor removes the directory with everything in it, so pass a TempDir
// by reference: a copy would delete the directory too when it goes.
struct TempDir {
  fs::path path;
  TempDir() {
    char tmpl[] = "/tmp/pelk-save-XXXXXX";
    path = ::mkdtemp(tmpl);
  }
  ~TempDir() { fs::remove_all(path); }
  std::string file(std::string_view name) const { return (path / name).string(); }
};

struct Spec {
  std::string name, dtype;
  std::vector<uint64_t> shape;
};

// A model.safetensors of the given tensors, every byte a function of its position.
void write_checkpoint(const TempDir& d, const std::vector<Spec>& specs, std::string config = "{}") {
  // The buffers are all built before the second loop makes the refs from them, so data no longer
  // grows, and its elements no longer move, while refs exist.
  std::vector<std::vector<uint8_t>> data;
  std::vector<TensorRef> refs;
  for (const auto& s : specs) {
    // n starts as the width of one element and is multiplied by each dimension. Any type not named
    // here counts as 2 bytes, so a BF16 tensor of {64, 32} takes 2 * 64 * 32 = 4096 bytes.
    uint64_t n = s.dtype == "F32" ? 4 : s.dtype == "I8" || s.dtype == "U8" ? 1 : 2;
    for (auto x : s.shape) n *= x;
    std::vector<uint8_t> bytes(n);
    // The mask keeps every byte at 63 or below, so the sign bit is clear and the exponent is never
    // all ones: read as BF16 or F32, each value is finite and not negative. The name's length
    // shifts the pattern, so names of equal length start with the same bytes.
    for (size_t i = 0; i < n; ++i) bytes[i] = uint8_t((i * 37 + s.name.size()) & 0x3F);
    data.push_back(std::move(bytes));
  }
  for (size_t i = 0; i < specs.size(); ++i) refs.push_back({specs[i].shape, specs[i].name, specs[i].dtype, data[i]});
  // ASSERT_EQ can only stand in a function returning void, and it leaves just this helper: the
  // calling test goes on after a failure here.
  ASSERT_EQ(write_safetensors(d.file("model.safetensors"), {{"format", "pt"}}, refs), std::nullopt);
  std::ofstream(d.file("config.json")) << config;
}

// This function returns a value, so it has to use EXPECT_TRUE, as gtest's ASSERT macros need a
// void function.
Checkpoint open(const TempDir& d) {
  auto ck = open_checkpoint(d.path.string());
  EXPECT_TRUE(ck.ok());
  return std::move(*ck);
}

// ---- the packing scope -----------------------------------------------------------

struct Scope {
  // The scope below holds the addresses of plan and ck, so a Scope has to stay where it was built
  // and must not be copied or moved. Source and output are separate directories, which lets a test
  // look at the output alone.
  TempDir src, out;
  Checkpoint ck;
  Plan plan;
  PackingScope scope;

  // Makes one BF16 tensor and one copy job for each of t0, t1 and so on. The default of 512
  // elements gives 1024 bytes a tensor, the number the part size test counts with.
  explicit Scope(size_t copies, uint64_t elements = 512) {
    std::vector<Spec> specs;
    for (size_t i = 0; i < copies; ++i) specs.push_back({"t" + std::to_string(i), "BF16", {elements}});
    write_checkpoint(src, specs);
    ck = open(src);
    for (size_t i = 0; i < copies; ++i) plan.push_back(CopyJob{"t" + std::to_string(i), "t" + std::to_string(i), false});
    scope.out_dir = out.path.string();
    scope.jobs = &plan;
    scope.context = JobContext{&ck, Layout::mma, nullptr, nullptr};
  }
  // Estimates and flags are worked out here and not in the constructor, because tests replace jobs
  // in the plan after building the Scope. Both lists then match the plan that is really run.
  Result<PackingOutcome, LibError> run() {
    scope.estimates = job_estimates(plan, ck);
    scope.large = large_job_flags(scope.estimates);
    return run_packing_scope(scope);
  }
};

// A plan without jobs succeeds, and it leaves no empty part behind.
TEST(PackingScope, EmptyPlanWritesNothing) {
  Scope s(0);
  auto r = s.run();
  ASSERT_TRUE(r.ok());
  EXPECT_TRUE(r->parts.empty());
  EXPECT_TRUE(fs::is_empty(s.out.path));
}

TEST(PackingScope, PartsAreCutAtThePartSizeInPlanOrder) {
  // Ten tensors of 1024 bytes, parts of at least 3000 bytes: 3 + 3 + 3 + 1 tensors.
  Scope s(10);
  // A part closes with the tensor that brings it to the part size or beyond: 1024, then 2048, then
  // 3072, which is at least 3000. A part can therefore be larger than the part size, and the last
  // one smaller.
  s.scope.part_size = 3000;
  s.scope.workers = 4;
  auto r = s.run();
  ASSERT_TRUE(r.ok()) << r.error().text();
  ASSERT_EQ(r->parts.size(), 4u);
  EXPECT_EQ(r->parts[0].file_name, "pelk-part-00001.safetensors");
  EXPECT_EQ(r->parts[3].file_name, "pelk-part-00004.safetensors");
  EXPECT_EQ(r->parts[0].tensors, (std::vector<std::string>{"t0", "t1", "t2"}));
  EXPECT_EQ(r->parts[3].tensors, (std::vector<std::string>{"t9"}));
  // Three tensors of 1024 bytes make 3072, so the count covers tensor data and not the file's
  // header.
  EXPECT_EQ(r->parts[0].bytes, 3072u);
  ASSERT_EQ(r->tensors.pairs.size(), 10u);
  // Four workers may finish in any order, yet the recorded tensors have to come out in plan order.
  for (size_t i = 0; i < 10; ++i) EXPECT_EQ(r->tensors.pairs[i].key, "t" + std::to_string(i));
  for (const auto& p : r->parts) EXPECT_TRUE(read_safetensors_header(s.out.file(p.file_name)).ok());
}

// With a budget of one byte no two jobs fit together, so eight workers still have to take turns
// and start the jobs in plan order.
TEST(PackingScope, BudgetBelowEveryEstimateRunsOneJobAtATime) {
  Scope s(12);
  s.scope.workers = 8;
  s.scope.budget = 1;
  std::atomic<int> running{0}, most{0};
  std::mutex order_mutex;
  std::vector<size_t> order;
  s.scope.before_job = [&](size_t job) {
    int now = ++running;
    int seen = most.load();
    // Raises most to now unless another thread has already stored a higher count. A failed
    // exchange loads the current value into seen, so the condition is tested afresh on each turn.
    while (now > seen && !most.compare_exchange_weak(seen, now)) {
    }
    {
      // The hook is called on the worker threads, so the vector needs a lock in case two of them
      // get here together.
      std::lock_guard<std::mutex> lock(order_mutex);
      order.push_back(job);
    }
    // The pause keeps a job inside the hook long enough for an overlapping one to show up in
    // running.
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
    --running;
  };
  auto r = s.run();
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(most.load(), 1);
  for (size_t i = 0; i < order.size(); ++i) EXPECT_EQ(order[i], i);
}

// Two jobs fail in each case, and the one that comes first in the plan must be reported, whichever
// finishes first. The second case is a linear job without members: the fault inside the worker has
// to come back as an ordinary error and not end the program.
TEST(PackingScope, FirstErrorInPlanOrderWins) {
  struct Case {
    const char* what;
    size_t bad;
    PackJob job;
    std::string message;
  };
  std::vector<Case> cases = {
      {"missing source", 0, CopyJob{"x", "absent", false}, "no absent"},
      {"a fault inside a job", 3, LinearJob{{}, {}, kNoLayout}, "a packing thread panicked"},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.what);
    Scope s(8);
    s.plan[c.bad] = c.job;
    s.plan[6] = CopyJob{"y", "also-absent", false};  // a later failure, often finished first
    s.scope.workers = 4;
    s.scope.part_size = 1;  // every job its own part
    // Holding back the earlier bad job gives job 6 time to fail first, which is the order that
    // could lead to the wrong error being reported.
    s.scope.before_job = [&](size_t job) {
      if (job == c.bad) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    };
    auto r = s.run();
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().text(), c.message);
    // Parts cut from the jobs before the failing one are written, no later ones.
    for (size_t i = 1; i <= c.bad; ++i) EXPECT_TRUE(fs::exists(s.out.path / part_file_name(i)));
    // Part numbers start at 1 and each job has its own part, so part i holds job i - 1. For a bad
    // job 3, parts 1 to 3 hold jobs 0 to 2 and part 4 must not exist. For a bad job 0 the loop
    // above checks nothing and part 1 must be absent.
    EXPECT_FALSE(fs::exists(s.out.path / part_file_name(c.bad + 1)));
  }
}

// Each job copies 4096 * 2 = 8192 bytes against a budget of 100. A job that can never fit has to
// be let through all the same, or the run would wait forever.
TEST(PackingScope, OversizedJobStillRuns) {
  Scope s(3, 4096);
  s.scope.budget = 100;
  s.scope.workers = 2;
  auto r = s.run();
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r->tensors.pairs.size(), 3u);
}

// Whether a job is large depends on the other estimates and not on a fixed size: 1 is flagged
// beside 10 and 5, but not beside 100 and another 1. No estimates give no flags.
TEST(PackingScope, LargeFlags) {
  EXPECT_EQ(large_job_flags({10, 1, 5}), (std::vector<bool>{true, true, true}));
  EXPECT_EQ(large_job_flags({100, 1, 1}), (std::vector<bool>{true, false, false}));
  EXPECT_TRUE(large_job_flags({}).empty());
}

// ---- plans ------------------------------------------------------------------------

TEST(PlanReader, Refusals) {
  // The shapes are picked for the cases below: a and b agree and can be merged, w has 48 columns
  // and so cannot join a, the 48 rows of r are not a whole number of runs of 32, and norm is the
  // one F32 tensor, the only type a cast accepts.
  TempDir d;
  write_checkpoint(d, {{"a.weight", "BF16", {64, 32}},
                       {"b.weight", "BF16", {64, 32}},
                       {"w.weight", "BF16", {64, 48}},
                       {"r.weight", "BF16", {48, 64}},
                       {"norm", "F32", {64}},
                       {"e.weight", "BF16", {64, 32}}});
  Checkpoint ck = open(d);
  struct Case {
    std::string plan, error;
  } cases[] = {
      {"{\"puts\": {}}", "plan: no \"puts\""},
      {"{\"other\": 1}", "plan: no \"puts\""},
      {"[", "plan: JSON: "},
      {"{\"puts\": [{\"linear\": \"a\"}]}", "plan: a put is neither a linear, a codebook matrix, signs nor a copy"},
      {"{\"puts\": [{\"linear\": [], \"copy\": \"x\"}]}", "plan: a linear's members are not names"},
      {"{\"puts\": [{\"linear\": [\"a\", \"b\"], \"from\": [\"a\"]}]}",
       "plan: a linear's \"from\" is not a name for each member"},
      {"{\"puts\": [{\"linear\": [\"a\"], \"layout\": \"hb\"}]}",
       "plan: a: a layout other than i6, i5, i4, i3, i6r, i5r or i4r"},
      {"{\"puts\": [{\"linear\": [\"a\"], \"layout\": \"mma12\"}]}",
       "plan: a: a layout other than i6, i5, i4, i3, i6r, i5r or i4r"},
      {"{\"puts\": [{\"linear\": [\"a\", \"w\"]}]}", "plan: a + w is not packable as one matrix"},
      {"{\"puts\": [{\"linear\": [\"r\"], \"layout\": \"i6r\"}]}",
       "plan: r is not packable in a row layout (one weight, its outputs runs of 32 and its size whole thousands)"},
      {"{\"puts\": [{\"linear\": [\"zz\"]}]}", "plan: zz.weight is not in " + d.path.string()},
      {"{\"puts\": [{\"codebook\": \"e\", \"matrix\": \"down\"}]}",
       "plan: e: a matrix Some(\"down\"), where `up` and `downT` are the export's"},
      {"{\"puts\": [{\"codebook\": \"e\"}]}", "plan: e: a matrix None, where `up` and `downT` are the export's"},
      {"{\"puts\": [{\"codebook\": \"e\", \"matrix\": \"up\", \"layer\": 1}]}", "plan: e: no expert"},
      {"{\"puts\": [{\"signs\": \"s\"}]}", "plan: s: no layer"},
      {"{\"puts\": [{\"copy\": \"norm\", \"cast\": \"F16\"}]}", "plan: norm: a cast to F16, where only BF16 is made"},
      {"{\"puts\": [{\"copy\": \"a.weight\", \"cast\": \"BF16\"}]}",
       "plan: a.weight: BF16, where a cast to BF16 takes F32"},
  };
  // Only the start of each message is compared, so an expected text may stop early: "plan: JSON: "
  // holds whatever detail the JSON parser adds.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.plan);
    auto r = read_plan(c.plan, ck);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().text().substr(0, c.error.size()), c.error);
  }
  auto ok = read_plan(
      "{\"puts\": [{\"linear\": [\"a\", \"b\"], \"from\": \"c\", \"layout\": \"i4x\"}, {\"copy\": \"norm\"}, "
      "{\"copy\": \"n2\", \"from\": \"norm\", \"cast\": \"BF16\"}, {\"linear\": [\"r2\"], \"from\": [\"a\"], "
      "\"layout\": \"i6r\"}]}",
      ck);
  ASSERT_TRUE(ok.ok()) << ok.error().text();
  ASSERT_EQ(ok->size(), 4u);
  auto& lin = std::get<LinearJob>((*ok)[0]);
  // The "from" of this put is a plain string and not a list, and the members' own names are used
  // as sources. A list of the wrong length is refused, as the cases above show.
  EXPECT_EQ(lin.from, (std::vector<std::string>{"a", "b"}));
  // The job keeps its layout as a byte, so the enum has to be converted for the comparison.
  EXPECT_EQ(lin.layout, uint8_t(Layout::i4x));
  EXPECT_FALSE(std::get<CopyJob>((*ok)[1]).cast);
  EXPECT_TRUE(std::get<CopyJob>((*ok)[2]).cast);
  // The copy is saved as n2 but reads norm, so name and source are kept apart. The source's type
  // is what the cast is checked against.
  EXPECT_EQ(std::get<CopyJob>((*ok)[2]).source, "norm");
  // An empty list is a valid plan with no jobs, while a missing "puts" or one that is not a list
  // is an error.
  EXPECT_TRUE(read_plan("{\"puts\": []}", ck)->empty());
}

// The checkpoint is a complete one-layer model without an lm_head. Each refusal changes only the
// config, so the same tensors serve the failing cases and the one that succeeds.
TEST(BuiltInPlan, RefusalsAndShapes) {
  std::vector<Spec> llama = {{"model.embed_tokens.weight", "BF16", {128, 128}},
                             {"model.layers.0.self_attn.q_proj.weight", "BF16", {128, 128}},
                             {"model.layers.0.self_attn.k_proj.weight", "BF16", {64, 128}},
                             {"model.layers.0.self_attn.v_proj.weight", "BF16", {8, 128}},
                             {"model.layers.0.self_attn.v_proj.bias", "BF16", {8}},
                             {"model.layers.0.self_attn.o_proj.weight", "BF16", {128, 128}},
                             {"model.layers.0.mlp.gate_proj.weight", "BF16", {256, 128}},
                             {"model.layers.0.mlp.up_proj.weight", "BF16", {256, 128}},
                             {"model.layers.0.mlp.down_proj.weight", "BF16", {128, 256}},
                             {"model.layers.0.input_layernorm.weight", "BF16", {128}},
                             {"model.layers.0.post_attention_layernorm.weight", "BF16", {128}},
                             {"model.norm.weight", "BF16", {128}}};
  TempDir d;
  write_checkpoint(d, llama);
  Checkpoint ck = open(d);
  auto config = [](std::string body) { return parse_json(body).value; };
  // The layer count has to be written as an integer that fits: 1.0, the string "1" and
  // 18446744073709551616, which is 2^64 and one past the largest 64-bit value, are all refused
  // like a missing key. A count of 2 asks for tensors of layer 1, and an untied head asks for
  // lm_head.weight; the checkpoint has neither.
  struct Refusal {
    std::string config, error;
  } refusals[] = {
      {"{}", ": not a family this packer knows (Qwen3ForCausalLM, Qwen2ForCausalLM, LlamaForCausalLM, "
             "MistralForCausalLM, GraniteForCausalLM, GraniteMoeForCausalLM); python -m pelk_gpu pack packs any"},
      {"{\"architectures\": 5}", ": not a family"},
      {"{\"architectures\": [\"LlamaForCausalLM\"], \"num_hidden_layers\": 1.0}", "config.json: no num_hidden_layers"},
      {"{\"architectures\": [\"LlamaForCausalLM\"], \"num_hidden_layers\": \"1\"}", "config.json: no num_hidden_layers"},
      {"{\"architectures\": [\"LlamaForCausalLM\"], \"num_hidden_layers\": 18446744073709551616}",
       "config.json: no num_hidden_layers"},
      {"{\"architectures\": [\"LlamaForCausalLM\"], \"num_hidden_layers\": 2}",
       d.path.string() + ": no model.layers.1.self_attn.q_proj.weight, which a LlamaForCausalLM has"},
      {"{\"architectures\": [\"LlamaForCausalLM\"], \"num_hidden_layers\": 1, \"tie_word_embeddings\": false}",
       d.path.string() + ": no lm_head.weight, which a LlamaForCausalLM has"},
  };
  for (const auto& r : refusals) {
    SCOPED_TRACE(r.config);
    auto plan = build_plan(config(r.config), ck, false);
    ASSERT_FALSE(plan.ok());
    // The expected text may sit anywhere in the message, since some of the cases leave out what
    // comes before it. On a mismatch the whole message is printed.
    EXPECT_NE(plan.error().text().find(r.error), std::string::npos) << plan.error().text();
  }
  // v_proj of 8 rows: q and k pack apart, v is copied with its bias; the tied head adds nothing.
  auto plan = build_plan(config("{\"architectures\": [\"LlamaForCausalLM\", \"Qwen3ForCausalLM\"], "
                                "\"num_hidden_layers\": 1}"),
                         ck, true);
  ASSERT_TRUE(plan.ok()) << plan.error().text();
  std::vector<std::string> shown;
  for (const auto& put : *plan) {
    // Each job is cut down to a short string: a linear shows the last part of each member's name,
    // so model.layers.0.mlp.gate_proj becomes "gate_proj,", and a copy shows its full name. Both
    // the grouping and the order can then be compared in one step.
    if (auto* l = std::get_if<LinearJob>(&put)) {
      std::string s = "L:";
      for (const auto& m : l->members) s += m.substr(m.rfind('.') + 1) + ",";
      shown.push_back(s);
    } else if (auto* c = std::get_if<CopyJob>(&put)) {
      shown.push_back("C:" + c->name);
    }
  }
  // All linears come before all copies. gate_proj and up_proj are both 256 x 128 and share a
  // group, while down_proj is 128 x 256 and stands alone.
  std::vector<std::string> want = {"L:embed_tokens,",
                                   "L:q_proj,",
                                   "L:k_proj,",
                                   "L:o_proj,",
                                   "L:down_proj,",
                                   "L:gate_proj,up_proj,",
                                   "C:model.layers.0.self_attn.v_proj.weight",
                                   "C:model.layers.0.self_attn.v_proj.bias",
                                   "C:model.layers.0.input_layernorm.weight",
                                   "C:model.layers.0.post_attention_layernorm.weight",
                                   "C:model.norm.weight"};
  EXPECT_EQ(shown, want);

  // A single F32 tensor refuses the whole checkpoint.
  TempDir f;
  // The added tensor is not among those the plan above lists, so the type check covers the whole
  // checkpoint and not just what a job would read.
  auto with_f32 = llama;
  with_f32.push_back({"model.rotary.inv_freq", "F32", {8}});
  write_checkpoint(f, with_f32);
  auto refused = build_plan(config("{\"architectures\": [\"LlamaForCausalLM\"], \"num_hidden_layers\": 1}"), open(f),
                            false);
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().text(), "model.rotary.inv_freq: F32, where pelk packs a bf16 checkpoint");
}

// plan_takes pairs the name a tensor gets in the save with the name it is read from, so that the
// two can be matched up later even when a job renames.
TEST(PlanTakes, WhatEachJobReadsUnderTheNameTheSaveGivesIt) {
  // A bias beside one member of a merged linear, a head copied from the embedding, an experts
  // tensor, a codebook matrix; signs read nothing, and a tensor no job names is not taken.
  TempDir d;
  write_checkpoint(d, {{"src.q.weight", "BF16", {64, 16}},
                       {"src.k.weight", "BF16", {64, 16}},
                       {"src.k.bias", "BF16", {64}},
                       {"embed.weight", "BF16", {64, 16}},
                       {"moe.input_linear.weight", "BF16", {2, 64, 16}},
                       {"cb.weight", "BF16", {64, 16}},
                       {"model.visual.proj.weight", "BF16", {64, 16}}});
  Checkpoint ck = open(d);
  // No job names src.k.bias: it has to be found beside src.k and renamed along with it to
  // m.k.bias. The experts job joins its two names with a dot and adds no ".weight".
  Plan plan = {LinearJob{{"m.q", "m.k"}, {"src.q", "src.k"}, kNoLayout},
               CopyJob{"lm_head.weight", "embed.weight", false},
               ExpertsJob{"m.experts", "gate_up_proj", "moe.input_linear.weight", 2},
               CodebookMatrixJob{"cb", 0, 0, CodebookSide::up}, SignsJob{"signs", 0}};
  using Taken = std::vector<std::pair<std::string, std::string>>;
  Taken taken;
  // The pairs come in plan order, with a member's bias right after its weight. The visual tensor
  // is read by no job and so must not appear.
  for (const auto& t : plan_takes(plan, ck)) taken.emplace_back(t.saved, t.source);
  EXPECT_EQ(taken, (Taken{{"m.q.weight", "src.q.weight"},
                          {"m.k.weight", "src.k.weight"},
                          {"m.k.bias", "src.k.bias"},
                          {"lm_head.weight", "embed.weight"},
                          {"m.experts.gate_up_proj", "moe.input_linear.weight"},
                          {"cb.weight", "cb.weight"}}));
}

TEST(PlanText, Layout) {
  // One name ends in ".weight" twice. plan_text takes off both and writes m.k, whereas
  // linear_put_text further down writes the names it is given unchanged, so x.weight stays
  // x.weight.
  std::vector<LinearGroup> groups = {{"a", {{"m.q.weight", 64}, {"m.k.weight.weight", 64}}, 128},
                                     {"b", {{"m.o.weight", 64}}, 128}};
  // The first callback picks the copies that get a cast, here only f. The second gives a group its
  // own layout; when it returns nullopt the "layout" key is left out and not written as null.
  auto text = plan_text(
      groups, {"n.weight", "f"}, [](std::string_view n) { return n == "f"; },
      [](const LinearGroup& g) -> std::optional<Layout> {
        if (g.name == "b") return Layout::i6;
        return std::nullopt;
      });
  EXPECT_EQ(text,
            "{\"puts\": [{\"linear\": [\"m.q\", \"m.k\"], \"from\": [\"m.q\", \"m.k\"]}, {\"linear\": [\"m.o\"], "
            "\"from\": [\"m.o\"], \"layout\": \"i6\"}, {\"copy\": \"n.weight\"}, {\"copy\": \"f\", \"cast\": \"BF16\"}]}");
  EXPECT_EQ(linear_put_text({"x.weight"}), "{\"linear\": [\"x.weight\"], \"from\": [\"x.weight\"]}");
  // Members may differ in size, as 4096 and 1024 do, but each one has to fit, and so does the
  // group's own number. 1000, 0 and 2056 are each refused; neither 1000 nor 2056 is a multiple of
  // 32.
  EXPECT_TRUE(is_packable_group({"g", {{"a", 4096}, {"b", 1024}}, 4096}));
  EXPECT_FALSE(is_packable_group({"g", {{"a", 1000}}, 4096}));
  EXPECT_FALSE(is_packable_group({"g", {{"a", 0}}, 4096}));
  EXPECT_FALSE(is_packable_group({"g", {{"a", 64}}, 2056}));
}

// ---- directory helpers ------------------------------------------------------------------

TEST(SaveDirectory, NameTests) {
  // Only the prefix and the ending count, so a name without any digits passes. Case matters, and
  // an unfinished file ending in .tmp is not a part.
  EXPECT_TRUE(is_part_file_name("pelk-part-00001.safetensors"));
  EXPECT_TRUE(is_part_file_name("pelk-part-.safetensors"));
  EXPECT_FALSE(is_part_file_name("pelk-part-1.safetensors.tmp"));
  EXPECT_FALSE(is_part_file_name("PELK-part-1.safetensors"));
  // A star also matches nothing at all, and a pattern has to cover the whole name, which is why
  // config.json.bak does not match config.json.
  EXPECT_TRUE(glob_match("tokenizer*", "tokenizer.json"));
  EXPECT_TRUE(glob_match("tokenizer*", "tokenizer"));
  EXPECT_TRUE(glob_match("*.model", ".model"));
  EXPECT_FALSE(glob_match("config.json", "config.json.bak"));
  // Trailing and doubled slashes make no difference to whether two paths are the same.
  EXPECT_TRUE(same_path("/m/x", "/m/x/"));
  EXPECT_TRUE(same_path("a//b", "a/b"));
  EXPECT_FALSE(same_path("/m/x", "/m/y"));
  // File numbers count from 1, so index 1 is file 2. The total is part of each name, so the names
  // can only be given once the number of parts is known.
  EXPECT_EQ(final_part_names(3)[1], "model-00002-of-00003.safetensors");
  EXPECT_EQ(save_tags(Layout::mma12).format, "pelk-v3");
  // The level is optional: mma12 has none, while i4x, and mma with the second argument set, carry
  // one.
  EXPECT_FALSE(save_tags(Layout::mma12).level);
  EXPECT_EQ(*save_tags(Layout::i4x).level, "wren");
  EXPECT_EQ(*save_tags(Layout::mma, true).level, "zuzuviv");
}

// The list comes back sorted by name and holds neither the weights nor the README. The file called
// just ".model" is left out too, although the pattern "*.model" by itself would match it.
TEST(SaveDirectory, CompanionFiles) {
  TempDir d;
  for (auto n : {"config.json", "vocab.txt", "chat_template.jinja", "spm.model", "model.safetensors", "README.md",
                 ".model", "tokenizer.json"})
    std::ofstream(d.file(n)) << "x";
  // A directory and a link that leads nowhere stand under config names here. Neither is a file
  // that could be copied, so both must be missing from the result.
  fs::create_directory(d.path / "generation_config.json");
  fs::create_symlink(d.path / "nowhere", d.path / "tokenizer_config.json");
  std::vector<std::string> names;
  for (const auto& p : companion_files(d.path.string())) names.push_back(fs::path(p).filename());
  EXPECT_EQ(names, (std::vector<std::string>{"chat_template.jinja", "config.json", "spm.model", "tokenizer.json",
                                             "vocab.txt"}));
}

// Only the first word of a pack's tiers is looked at: 4278190080, which is 0xFF000000, refuses the
// save there but not in second place, and one less does not refuse it. One marked pack is enough,
// even after a pack with an empty list, and tiers that are not a list are passed over.
TEST(OldSave, TierMark) {
  struct Case {
    std::string packs;
    bool refused;
  } cases[] = {
      {"{\"a\": {\"tiers\": [4278190080, 1, 2]}}", true},
      {"{\"a\": {\"tiers\": [4278190079]}}", false},
      {"{\"a\": {\"tiers\": [0, 4278190080]}}", false},
      {"{\"a\": {\"tiers\": []}, \"b\": {\"tiers\": [4278190080]}}", true},
      {"{\"a\": {\"tiers\": \"x\"}}", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.packs);
    TempDir d;
    std::ofstream(d.file("pelk.json")) << "{\"packs\": " << c.packs << "}";
    EXPECT_EQ(refuse_old_save(d.path.string()).has_value(), c.refused);
  }
  // A directory without any save in it is not an old save, so no refusal comes back.
  TempDir none;
  EXPECT_FALSE(refuse_old_save(none.path.string()));
  // The mark is also found without a pelk.json: here the pack's description is JSON text in the
  // metadata of engine.safetensors, stored under the pack's name.
  TempDir engine;
  std::vector<uint8_t> byte = {0};
  ASSERT_EQ(write_safetensors(engine.file("engine.safetensors"), {{"embed", "{\"tiers\":[4278190080,0,0]}"}},
                              {TensorRef{{1}, "embed.pelk_data", "U8", byte}}),
            std::nullopt);
  EXPECT_EQ(refuse_old_save(engine.path.string()), std::string(kOldSaveRefusal));
}

// version_number reads the digits at the front and hands back what follows them. Without leading
// digits nothing is found and the text comes back whole; twenty nines do not fit in 64 bits and
// count as not found, so the value never wraps.
TEST(SaveVersions, Numbers) {
  auto v = version_number("2.14.3");
  EXPECT_TRUE(v.found);
  EXPECT_EQ(v.value, 2u);
  EXPECT_EQ(v.rest, ".14.3");
  EXPECT_FALSE(version_number("x1").found);
  EXPECT_EQ(version_number("x1").rest, "x1");
  EXPECT_FALSE(version_number("99999999999999999999").found);
  // Major and minor are both needed, so "1" and an empty text give nothing. A missing third number
  // becomes 0, and text after a number is dropped, as in 1.2x.
  EXPECT_EQ(parse_version("0.31.1"), (Version{0, 31, 1}));
  EXPECT_EQ(parse_version("0.32"), (Version{0, 32, 0}));
  EXPECT_EQ(parse_version("1.2x"), (Version{1, 2, 0}));
  EXPECT_FALSE(parse_version("1"));
  EXPECT_FALSE(parse_version(""));
  // Versions compare number by number, so the higher minor decides here although its patch number
  // is lower.
  EXPECT_LT(*parse_version("0.31.1"), *parse_version("0.32.0"));
}

}  // namespace
}  // namespace pelk

namespace pelk {
namespace {

TEST(HbPack, ReadsAndRefusals) {
  TempDir d;
  // One neuron row of 32 values at 3 bits: 12 code bytes, one bf16 scale, 8 bf16 table entries.
  std::vector<uint8_t> codes(12, 0x49), scales = {0x80, 0x3F}, table(16, 0);
  // Entries are little-endian pairs of bytes, so index 2 * i + 1 is the high byte. It runs through
  // 0x3C, 0x3D and 0x3E, which keeps all eight entries finite. Three bits can pick one of 2^3 = 8
  // entries, hence the 16 bytes.
  for (int i = 0; i < 8; ++i) table[2 * i + 1] = uint8_t(0x3C + i % 3);
  // Each call replaces the same file, so every read after it sees the latest version. Leaving out
  // the codebook or passing another scale breaks one thing at a time.
  auto write = [&](bool with_codebook, std::vector<uint8_t> s) {
    std::vector<TensorRef> refs = {{{12}, "e.pelk_data", "U8", codes}, {{2}, "e.pelk_blocks", "U8", s}};
    if (with_codebook) refs.push_back({{16}, "e.pelk_codebook", "U8", table});
    ASSERT_EQ(write_safetensors(d.file("model.safetensors"), {{"format", "pt"}}, refs), std::nullopt);
  };
  auto manifest = [](std::string entry) { return parse_json("{\"packs\": {\"e\": " + entry + "}}").value; };
  // 184549376 is 0xb000000, the first word expected for c3r. For c2r it is 0xc000000, or
  // 201326592, and the cases below swap the two to set off the error about words.
  const std::string good =
      "{\"layout\": \"c3r\", \"tiers\": [184549376, 0, 0], \"shape\": [1, 32], \"transposed\": false}";
  write(true, scales);
  auto m = read_hb_pack(open(d), manifest(good), "e", 1, 32, false);
  ASSERT_TRUE(m.ok()) << m.error();
  EXPECT_EQ(m->bits, 3u);
  // The checks run in a fixed order, layout first, then the words, then shape and orientation, and
  // the first that fails is reported. An entry with only a layout of i6 is therefore refused for
  // its layout and not for its missing words. An empty error marks an entry that must be accepted:
  // its first word is 2^56 + 184549376, and the extra high bit is ignored.
  struct Case {
    std::string entry, error;
    bool transposed = false;
  } cases[] = {
      {"{\"layout\": \"i6\"}", "pelk.json: e: layout i6, where a Zurezuzizud directory's experts are `c3r` or `c2r`"},
      {"{\"layout\": 3}", "pelk.json: e: layout , where a Zurezuzizud directory's experts are `c3r` or `c2r`"},
      {"{\"layout\": \"c2r\", \"tiers\": [184549376, 0, 0, 0]}", "pelk.json: e: the pack's words are missing"},
      {"{\"layout\": \"c2r\"}", "pelk.json: e: the pack's words are missing"},
      {"{\"layout\": \"c2r\", \"tiers\": [184549376, 0, 0]}",
       "pelk.json: e: words [b000000, 0, 0], where the c2r layout's are [0xc000000, 0, 0]"},
      {"{\"layout\": \"c3r\", \"tiers\": [184549376, 1, 0]}",
       "pelk.json: e: words [b000000, 1, 0], where the c3r layout's are [0xb000000, 0, 0]"},
      // Bits 56 to 63 of the first word are another field's.
      {"{\"layout\": \"c3r\", \"tiers\": [72057594222477312, 0, 0], \"shape\": [1, 32], \"transposed\": true}", "",
       true},
      {good, "pelk.json: e: shape Some([1, 32]) (transposed Some(false)), where the config has 1 neuron rows of 32 values (the "
             "transpose of the weight)",
       true},
      {"{\"layout\": \"c2r\", \"tiers\": [201326592, 0, 0], \"shape\": [64, 128]}",
       "pelk.json: e: shape Some([64, 128]) (transposed None), where the config has 1 neuron rows of 32 values (the "
       "weight itself)"},
      {"{\"layout\": \"c2r\", \"tiers\": [201326592, 0, 0]}",
       "pelk.json: e: shape None (transposed None), where the config has 1 neuron rows of 32 values (the weight itself)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.entry);
    // This call gets only the manifest and no tensors, and it returns the bits per value that the
    // layout implies.
    auto bits = read_tensor_orientation(manifest(c.entry), "e", 1, 32, c.transposed);
    if (c.error.empty()) {
      ASSERT_TRUE(bits.ok()) << bits.error();
      EXPECT_EQ(*bits, 3u);
      continue;
    }
    ASSERT_FALSE(bits.ok());
    EXPECT_EQ(bits.error(), c.error);
    // The full read has to give the very same text, so an entry that is refused here is refused
    // alike on both paths.
    EXPECT_EQ(read_hb_pack(open(d), manifest(c.entry), "e", 1, 32, c.transposed).error(), c.error);
  }
  // A manifest without any "packs" and one that lacks just the wanted name give the same kind of
  // message, naming the pack that was asked for.
  EXPECT_EQ(read_tensor_orientation(parse_json("{}").value, "e", 1, 32, false).error(), "pelk.json: no pack e");
  EXPECT_EQ(read_hb_pack(open(d), manifest(good), "f", 1, 32, false).error(), "pelk.json: no pack f");
  // The manifest is still good, so the error now comes from the tensor file and names the
  // directory and the tensor.
  write(false, scales);
  EXPECT_EQ(read_hb_pack(open(d), manifest(good), "e", 1, 32, false).error(),
            d.path.string() + ": no tensor e.pelk_codebook");
  // Little-endian, these bytes are 0x7F80, with all exponent bits set and no fraction, where the
  // good scale 0x3F80 is 1.0. The sizes are still right, so it is the value alone that brings up
  // the shared message.
  write(true, {0x80, 0x7F});  // a scale of infinity
  EXPECT_EQ(read_hb_pack(open(d), manifest(good), "e", 1, 32, false).error(),
            "e: buffers that are not 1 neuron rows of 32 values at 3 bits, or a scale or an entry that is not finite");
}

}  // namespace
}  // namespace pelk
