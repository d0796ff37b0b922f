// Packing jobs over a small checkpoint on disk, and the pack entries they describe.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>

#include "packer/codebook.h"
#include "packer/fp8.h"
#include "packer/jobs.h"
#include "packer/pack.h"
#include "weights.h"

namespace pelk {
namespace {

namespace fs = std::filesystem;
using testing::trained_like;

// Copies in host byte order. Safetensors stores little-endian values, so the files are right on a
// little-endian host.
std::vector<uint8_t> as_bytes(const std::vector<uint16_t>& v) {
  std::vector<uint8_t> out(v.size() * 2);
  std::memcpy(out.data(), v.data(), out.size());
  return out;
}

// What one tensor of a test file needs. The byte count has to equal the product of the shape times
// the size of the dtype, for instance 2 * 64 * 32 * 2 for the BF16 experts.
struct Tensor {
  std::string dtype;
  std::vector<uint64_t> shape;
  std::vector<uint8_t> bytes;
};

// A model directory written with the system's own safetensors writer.
struct ModelDir {
  // Lies one level below a fresh temporary directory, so the last path component is the chosen
  // stem while the whole path stays unique.
  fs::path dir;
  explicit ModelDir(const std::string& stem, const std::map<std::string, Tensor>& tensors) {
    // mkdtemp replaces the six X characters in place, so the template must be a writable array and
    // not a string literal.
    char tmpl[] = "/tmp/pelk-codec-XXXXXX";
    dir = fs::path(mkdtemp(tmpl)) / stem;
    fs::create_directories(dir);
    // The temporary stream is closed at the end of the statement, so the file is complete before a
    // checkpoint is opened on the directory.
    std::ofstream(dir / "config.json") << "{}";
    std::vector<TensorRef> refs;
    for (auto& [name, t] : tensors) refs.push_back({t.shape, name, t.dtype, t.bytes});
    // The writer returns an error when it fails and nothing when it succeeds, hence the inverted
    // check.
    auto e = write_safetensors((dir / "model.safetensors").string(), {}, refs);
    EXPECT_FALSE(e) << *e;
  }
  // Removes the parent, which mkdtemp made, and with it the model directory. A copied ModelDir
  // would delete the same tree twice, so the fixtures build theirs in place with emplace.
  ~ModelDir() { fs::remove_all(dir.parent_path()); }
  Checkpoint open() const {
    auto c = open_checkpoint(dir.string());
    EXPECT_TRUE(c) << c.error().message;
    return std::move(*c);
  }
};

TEST(Roundings, CompactMmaAndF32Cast) {
  struct Case {
    // The compact form drops the low four bits, rounding to nearest with ties to even: 0x3F88 lies
    // halfway and goes down to 0x3F80, 0x3F98 goes up to 0x3FA0. 0x7F7F stops at the largest
    // finite value 0x7F70 instead of carrying into infinity, and infinities and NaNs pass
    // unchanged.
    uint16_t in, out;
  } compact[] = {{0x3F88, 0x3F80}, {0x3F98, 0x3FA0}, {0x3F87, 0x3F80}, {0x3F89, 0x3F90},
                 {0x7F7F, 0x7F70}, {0xFF7F, 0xFF70}, {0x7F80, 0x7F80}, {0x7FC1, 0x7FC1}};
  for (auto c : compact) EXPECT_EQ(compact_mma_round(c.in), c.out) << std::hex << c.in;
  struct F32Case {
    // Ties go to even here too: 0x3F808000 falls to 0x3F80 and 0x3F818000 rises to 0x3F82. NaNs
    // collapse to 0x7FC0 whatever their sign or payload, while infinity is kept.
    uint32_t in;
    uint16_t out;
  } casts[] = {{0x3F800000, 0x3F80}, {0x3F808000, 0x3F80}, {0x3F818000, 0x3F82},
               {0x7FC00001, 0x7FC0}, {0xFF800001, 0x7FC0}, {0x7F800000, 0x7F80}};
  for (auto c : casts) EXPECT_EQ(bf16_cast_from_f32(c.in), c.out) << std::hex << c.in;
}

TEST(PackEntry, MembersInOrder) {
  // The expected JSON is compared as text, so the order of the keys counts. mma12 writes its one
  // tier as "hb" where the others write a "tiers" array, mma_fp8 is recorded under the name "mma",
  // and the expert count and "transposed" appear at the end for experts.
  struct Case {
    Layout layout;
    std::vector<uint32_t> tiers;
    bool experts;
    uint64_t count;
    const char* json;
  } cases[] = {
      {Layout::mma12, {37}, false, 0,
       R"({"layout":"mma12","shape":[4096,4096],"hb":37,"tensors":[{"name":"w.weight","shape":[4096,4096],"sha256":"ab"}]})"},
      {Layout::i6, {5, 6, 7}, false, 0,
       R"({"layout":"i6","shape":[4096,4096],"tiers":[5,6,7],"tensors":[{"name":"w.weight","shape":[4096,4096],"sha256":"ab"}]})"},
      {Layout::mma_fp8, {1, 2, 3}, true, 128,
       R"({"layout":"mma","shape":[4096,4096],"tiers":[1,2,3],"tensors":[{"name":"w.weight","shape":[4096,4096],"sha256":"ab"}],"experts":128,"transposed":false})"},
  };
  for (auto& c : cases) {
    auto entry = pack_entry_json(c.layout, 4096, 4096, c.tiers, {{"w.weight", {4096, 4096}, "ab"}}, c.experts, c.count);
    EXPECT_EQ(json_to_string(entry), c.json);
  }
  // mma12 needs its one tier to write "hb". An empty list is a caller's mistake, so it throws
  // instead of returning an error.
  EXPECT_THROW(pack_entry_json(Layout::mma12, 64, 64, {}, {}, false, 0), std::logic_error);
}

TEST(SavedTensors, MembersAndDigests) {
  // A member gets the prefix and name joined, a one-dimensional shape equal to its byte count, and
  // no digest; hashed_tensor below fills the digest in.
  auto m = member_tensor("x.pelk_", "data", std::vector<uint8_t>(10, 1));
  EXPECT_EQ(m.name, "x.pelk_data");
  EXPECT_EQ(m.shape, std::vector<uint64_t>{10});
  EXPECT_EQ(m.dtype, "U8");
  EXPECT_FALSE(m.sha256);
  auto h = hashed_tensor("t", {3}, "U8", {'a', 'b', 'c'});
  // The published SHA-256 test value for the three bytes "abc".
  EXPECT_EQ(h.sha256, "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  std::array<uint8_t, 32> digest{};
  // The first byte checks lowercase digits and the last that a leading zero is kept: 0x01 must
  // print as "01". The 30 zero bytes between them give 60 characters.
  digest[0] = 0xAB;
  digest[31] = 0x01;
  EXPECT_EQ(hex_digest(digest), "ab" + std::string(60, '0') + "01");
}

class Jobs : public ::testing::Test {
 protected:
  // Writes a small checkpoint and opens it. No layout is set here, so a test whose job carries
  // kNoLayout has to set ctx.layout itself.
  void SetUp() override {
    q = trained_like(128 * 64, 1);
    k = trained_like(64 * 64, 2);
    v = trained_like(64 * 64, 3);
    // Two experts of 64 x 32 stored one after the other, which is why they can later be read as
    // one 128 x 32 matrix.
    experts = trained_like(2 * 64 * 32, 4);
    std::vector<uint16_t> bias(128, 0x3F88);
    std::vector<float> f32 = {1.0f, 2.5f};
    std::vector<uint8_t> f32_bytes(8);
    std::memcpy(f32_bytes.data(), f32.data(), 8);
    model.emplace("model", std::map<std::string, Tensor>{
                               {"q.weight", {"BF16", {128, 64}, as_bytes(q)}},
                               {"q.bias", {"BF16", {128}, as_bytes(bias)}},
                               {"k.weight", {"BF16", {64, 64}, as_bytes(k)}},
                               {"v.weight", {"BF16", {64, 64}, as_bytes(v)}},
                               {"e.gate_up", {"BF16", {2, 64, 32}, as_bytes(experts)}},
                               {"norm", {"F32", {2}, f32_bytes}},
                               {"half", {"F16", {2}, {1, 2, 3, 4}}},
                               {"down.weight", {"BF16", {32, 64}, as_bytes(trained_like(32 * 64, 5))}},
                           });
    checkpoint = model->open();
    // A pointer into the fixture, valid for the whole test because the fixture is never moved.
    ctx.checkpoint = &checkpoint;
  }
  std::vector<uint16_t> q, k, v, experts;
  // Declared before checkpoint, and members are destroyed in reverse order, so the checkpoint is
  // released before its files are deleted.
  std::optional<ModelDir> model;
  Checkpoint checkpoint;
  JobContext ctx;
};

TEST_F(Jobs, CopiesKeepOrCastTheirDtype) {
  struct Case {
    // The flag asks for a cast to BF16. F32 keeps its dtype without it, 8 bytes for two values,
    // and shrinks to 4 with it; F16 is turned into BF16 even when the flag is false.
    CopyJob job;
    const char* dtype;
    size_t bytes;
  } cases[] = {{{"n", "norm", false}, "F32", 8}, {{"n", "norm", true}, "BF16", 4}, {{"h", "half", false}, "BF16", 4}};
  for (auto& c : cases) {
    auto out = run_pack_job(c.job, ctx);
    ASSERT_TRUE(out) << out.error().message;
    ASSERT_EQ(out->tensors.size(), 1u);
    EXPECT_EQ(out->tensors[0].dtype, c.dtype);
    EXPECT_EQ(out->tensors[0].data.size(), c.bytes);
    EXPECT_TRUE(out->tensors[0].sha256);
    // A copied tensor carries its own digest and produces no pack entry, unlike the packed
    // members.
    EXPECT_FALSE(out->pack);
  }
  auto cast = run_pack_job(CopyJob{"n", "norm", true}, ctx);
  // 1.0 is 0x3F80 and 2.5 is 0x4020, stored low byte first.
  EXPECT_EQ(cast->tensors[0].data, (std::vector<uint8_t>{0x80, 0x3F, 0x20, 0x40}));
  auto missing = run_pack_job(CopyJob{"n", "absent", false}, ctx);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message, "no absent");
}

TEST_F(Jobs, MergedLinearRecordsEveryMember) {
  ctx.layout = Layout::mma;
  // kNoLayout makes the job use ctx.layout. The three matrices are stacked by rows, 128 + 64 + 64
  // = 256, and the pack takes the name of the first one.
  auto out = run_pack_job(LinearJob{{"q", "k", "v"}, {"q", "k", "v"}, kNoLayout}, ctx);
  ASSERT_TRUE(out) << out.error().message;
  ASSERT_TRUE(out->pack);
  EXPECT_EQ(out->pack->first, "q");
  std::vector<std::string> names;
  for (auto& t : out->tensors) names.push_back(t.name);
  // q.bias is copied after the members of the pack. k and v have no bias in this checkpoint, so
  // nothing follows for them.
  EXPECT_EQ(names, (std::vector<std::string>{"q.pelk_data", "q.pelk_blocks", "q.pelk_block_base", "q.bias"}));
  const JsonValue& entry = out->pack->second;
  EXPECT_EQ(json_to_string(*json_get(entry, "shape")), "[256,64]");
  // The entry lists the three sources separately, with their own shapes and digests, although the
  // pack holds them as one matrix.
  const JsonValue* tensors = json_get(entry, "tensors");
  ASSERT_EQ(tensors->items.size(), 3u);
  EXPECT_EQ(*json_as_str(*json_get(tensors->items[1], "name")), "k.weight");
  EXPECT_EQ(json_to_string(*json_get(tensors->items[1], "shape")), "[64,64]");
  // mma is lossless, so the recorded digest equals that of the source tensor.
  EXPECT_EQ(*json_as_str(*json_get(tensors->items[2], "sha256")), sha256_hex_bf16(v));
  EXPECT_EQ(out->matrices, 3u);
  EXPECT_EQ(out->given_codes, 0u);
}

TEST_F(Jobs, LossyLinearHashesWhatThePackDecodesTo) {
  ctx.layout = Layout::i5;
  auto out = run_pack_job(LinearJob{{"q"}, {"q"}, kNoLayout}, ctx);
  ASSERT_TRUE(out) << out.error().message;
  const JsonValue& entry = out->pack->second;
  // Built by hand from the emitted members: the top byte 5 of the first header word marks the i5
  // form, and the other two words are zero.
  PackView view{out->tensors[0].data, out->tensors[1].data, {}, 128, 64, 5u << 24, 0, 0, false};
  std::vector<uint16_t> decoded(128 * 64);
  ASSERT_TRUE(decode_i5(view, decoded));
  // The recorded digest must be that of the decoded pack. The inequality after it shows that i5
  // did change the weights, so a digest of the source could not pass here.
  EXPECT_EQ(*json_as_str(*json_get(json_get(entry, "tensors")->items[0], "sha256")), sha256_hex_bf16(decoded));
  EXPECT_NE(sha256_hex_bf16(decoded), sha256_hex_bf16(q));
}

TEST_F(Jobs, RowLayoutsTransposeAndTakeOneMember) {
  // The job names its own layout, so ctx.layout, left unset here, plays no part. The 32 x 64
  // source is packed as its 64 x 32 transpose, which gives the columns of 32 that a row layout
  // wants.
  auto out = run_pack_job(LinearJob{{"down"}, {"down"}, uint8_t(Layout::i4r)}, ctx);
  ASSERT_TRUE(out) << out.error().message;
  EXPECT_EQ(json_to_string(*json_get(out->pack->second, "shape")), "[64,32]");
  EXPECT_EQ(*json_as_str(*json_get(out->pack->second, "layout")), "i4r");
  // k and v could be merged in other layouts, but a row layout holds a single matrix, so the job
  // is refused with both names in the label.
  auto two = run_pack_job(LinearJob{{"k", "v"}, {"k", "v"}, uint8_t(Layout::i6r)}, ctx);
  ASSERT_FALSE(two);
  EXPECT_EQ(two.error().message, "k + v: a row layout holds one matrix, not codes made apart");
}

TEST_F(Jobs, ExpertsPackAsOneMatrix) {
  ctx.layout = Layout::mma12;
  auto out = run_pack_job(ExpertsJob{"e", "gate_up", "e.gate_up", 2}, ctx);
  ASSERT_TRUE(out) << out.error().message;
  EXPECT_EQ(out->pack->first, "e.gate_up");
  // The part name goes between the prefix and the member name, so several expert matrices under
  // "e" can have members that do not collide.
  EXPECT_EQ(out->tensors[0].name, "e.pelk_gate_up_data");
  EXPECT_EQ(out->tensors[1].name, "e.pelk_gate_up_exc");
  std::string text = json_to_string(out->pack->second);
  // The pack is 128 x 32 while the source keeps its three dimensions in the tensor list. The
  // search text stops before the value of "hb" because that depends on the weights.
  EXPECT_NE(text.find(R"("shape":[128,32],"hb":)"), std::string::npos) << text;
  EXPECT_NE(text.find(R"("name":"e.gate_up","shape":[2,64,32])"), std::string::npos) << text;
  EXPECT_TRUE(text.ends_with(R"(}],"experts":2,"transposed":false})")) << text;
  // q.weight has two dimensions and not three. That is a wrong plan and not bad data, so it throws
  // instead of returning an error.
  EXPECT_THROW(run_pack_job(ExpertsJob{"q", "w", "q.weight", 1}, ctx), std::logic_error);
}

TEST_F(Jobs, ReadyMadeCodesFromATrainedCheckpoint) {
  std::vector<uint8_t> codes(128 * 64);
  // Cycles through -15..15, the symmetric range of five-bit codes. The cast through int8_t gives
  // the two's complement byte, so -15 is stored as 0xF1.
  for (size_t i = 0; i < codes.size(); ++i) codes[i] = uint8_t(int8_t(int(i % 31) - 15));
  // One scale per row and 32 columns: 64 columns make two per row.
  std::vector<uint16_t> scales(128 * 2, f32_to_bf16_rne(0.01f));
  ModelDir trained("trained", {{"q.codes", {"I8", {128, 64}, codes}}, {"q.scales", {"BF16", {128, 2}, as_bytes(scales)}}});
  Checkpoint t = trained.open();
  ctx.trained_codes = &t;
  ctx.layout = Layout::i5;
  auto out = run_pack_job(LinearJob{{"q"}, {"q"}, kNoLayout}, ctx);
  ASSERT_TRUE(out) << out.error().message;
  EXPECT_EQ(out->given_codes, 1u);
  // Once trained codes are given, a member without them is an error; the job does not fall back to
  // fitting k from its weights.
  auto missing = run_pack_job(LinearJob{{"q", "k"}, {"q", "k"}, kNoLayout}, ctx);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message, "no k.codes in " + trained.dir.string());
  // The same bytes and shape under U8. They would read as other numbers, so the dtype has to match
  // exactly.
  ModelDir wrong("wrong", {{"q.codes", {"U8", {128, 64}, codes}}, {"q.scales", {"BF16", {128, 2}, as_bytes(scales)}}});
  Checkpoint w = wrong.open();
  ctx.trained_codes = &w;
  auto bad = run_pack_job(LinearJob{{"q"}, {"q"}, kNoLayout}, ctx);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message, "q.codes: U8 [128, 64], where I8 [128, 64] is wanted");
}

class ExportJobs : public ::testing::Test {
 protected:
  // An export of R = 64 neuron rows of C = 32 values; expert 0 has 3 bits, expert 1 two.
  void SetUp() override {
    auto up0 = arrays(3, 1);
    auto down1 = arrays(2, 2);
    // Just two of the possible matrices are present, expert 0's up and expert 1's downT. The
    // refusal tests depend on the others being absent.
    std::map<std::string, Tensor> file = {
        {"e000.up.codes", {"U8", {64, 12}, up0[0]}},   {"e000.up.scales", {"BF16", {64, 1}, up0[1]}},
        {"e000.up.codebook", {"BF16", {64, 8}, up0[2]}}, {"e001.downT.codes", {"U8", {64, 8}, down1[0]}},
        {"e001.downT.scales", {"BF16", {64, 1}, down1[1]}}, {"e001.downT.codebook", {"BF16", {64, 4}, down1[2]}},
    };
    exported.emplace("export", file);
    auto header = read_safetensors_header((exported->dir / "model.safetensors").string());
    ASSERT_TRUE(header);
    x.path = header->path;
    // Records where each array lies in the file, taken from the header just read, so a job can
    // find its bytes by name through x.path.
    for (auto& t : header->tensors) x.arrays.push_back({t.name, t.dtype, t.shape, t.offset, t.length});
    x.rows = 64;
    x.cols = 32;
    // One layer: its signs, then the bits of its eight experts. Expert 1 is the 2-bit one and must
    // agree with the shapes in the file above.
    x.layers = {{{1, -1, 1}, {3, 2, 3, 3, 3, 3, 3, 3}}};
    // The weights are zero because the packed values come from the export; the model supplies
    // names, shapes and orientation.
    model.emplace("model", std::map<std::string, Tensor>{
                               {"up.weight", {"BF16", {64, 32}, std::vector<uint8_t>(64 * 32 * 2)}},
                               {"down.weight", {"BF16", {32, 64}, std::vector<uint8_t>(64 * 32 * 2)}},
                           });
    checkpoint = model->open();
    ctx.checkpoint = &checkpoint;
    ctx.code_export = &x;
    ctx.layout = Layout::hb;
  }
  // Returns codes, scales and table as bytes, in the order of the export's names. Random code
  // bytes are valid as they are, since each 2-bit or 3-bit pattern names an entry of a table with
  // 4 or 8 entries.
  static std::array<std::vector<uint8_t>, 3> arrays(uint32_t bits, uint32_t seed) {
    std::mt19937 rng(seed);
    std::vector<uint8_t> codes(64 * 32 * bits / 8);
    for (auto& c : codes) c = uint8_t(rng());
    // One scale for each of the 64 rows, as a row has 32 values, and 2^bits table entries per row:
    // 64 << 3 = 512 for a 3-bit expert.
    std::vector<uint16_t> scales(64), table(64u << bits);
    for (auto& s : scales) s = f32_to_bf16_rne(0.5f + float(rng() % 8) / 8.0f);
    // The cast to int comes before the subtraction; on the unsigned value, 3 - 8 would wrap
    // around. The entries run from -2 to 2 in quarters.
    for (auto& t : table) t = f32_to_bf16_rne(float(int(rng() % 17) - 8) / 4.0f);
    return {codes, as_bytes(scales), as_bytes(table)};
  }
  std::optional<ModelDir> exported, model;
  CodeExport x;
  Checkpoint checkpoint;
  JobContext ctx;
};

TEST_F(ExportJobs, CodebookMatrices) {
  auto up = run_pack_job(CodebookMatrixJob{"up", 0, 0, CodebookSide::up}, ctx);
  ASSERT_TRUE(up) << up.error().message;
  std::string text = json_to_string(up->pack->second);
  // 184549376 is 11 << 24, the form byte of c3r in the first header word; for c2r below it is 12
  // << 24 = 201326592. The expert's bits choose between the two layouts.
  EXPECT_NE(text.find(R"({"layout":"c3r","shape":[64,32],"tiers":[184549376,0,0])"), std::string::npos) << text;
  EXPECT_TRUE(text.ends_with(R"(}],"transposed":false})")) << text;
  EXPECT_EQ(up->tensors[0].name, "up.pelk_data");
  EXPECT_EQ(up->tensors[2].name, "up.pelk_codebook");
  EXPECT_EQ(up->given_codes, 1u);

  // downT arrays hold the transpose of the source, so the pack is 64 x 32 while the listed tensor
  // stays [32,64] and "transposed" is true.
  auto down = run_pack_job(CodebookMatrixJob{"down", 0, 1, CodebookSide::downT}, ctx);
  ASSERT_TRUE(down) << down.error().message;
  text = json_to_string(down->pack->second);
  EXPECT_NE(text.find(R"({"layout":"c2r","shape":[64,32],"tiers":[201326592,0,0])"), std::string::npos) << text;
  EXPECT_NE(text.find(R"("name":"down.weight","shape":[32,64])"), std::string::npos) << text;
  EXPECT_TRUE(text.ends_with(R"(}],"transposed":true})")) << text;
  // The digest is of the decoded weights in the source's orientation.
  auto m = make_hb_matrix(2, 64, 32, down->tensors[0].data, down->tensors[1].data, down->tensors[2].data);
  ASSERT_TRUE(m);
  std::vector<uint16_t> decoded(64 * 32);
  ASSERT_TRUE(decode_hb_matrix(m->view(), decoded));
  // Turns the decoded 64 x 32 rows back into the 32 x 64 source order. A digest of the
  // untransposed values would not match the one in the entry.
  auto t = transpose_bf16(decoded.data(), decoded.size(), 64, 32);
  EXPECT_NE(text.find(sha256_hex_bf16(t)), std::string::npos);
}

TEST_F(ExportJobs, Refusals) {
  struct Case {
    PackJob job;
    // A std::string, since several messages begin with the temporary path, known only at run time.
    std::string message;
  } cases[] = {
      {CodebookMatrixJob{"up", 0, 12, CodebookSide::up}, "expert 12 of 8"},
      {CodebookMatrixJob{"up", 3, 0, CodebookSide::up}, x.path + ": no MoE layer 3 (it has 1)"},
      {CodebookMatrixJob{"up", 0, 2, CodebookSide::up}, x.path + ": no tensor e002.up.codes"},
      {CodebookMatrixJob{"up", 0, 1, CodebookSide::downT},
       x.path + ": e001.downT.codes is U8 [64, 8], where U8 [64, 12] is wanted (a 3-bit expert)"},
      {CodebookMatrixJob{"down", 0, 0, CodebookSide::up},
       "down.weight: [32, 64] in the source, where the export's 64 neuron rows of 32 values are [64, 32]"},
      {CodebookMatrixJob{"absent", 0, 0, CodebookSide::up}, "no absent.weight"},
      {SignsJob{"signs", 4}, "signs: the export has no MoE layer 4"},
  };
  // Makes the export claim 3 bits for expert 1 while its file arrays have 2, so 64 x 12 is wanted
  // where 64 x 8 is found. The jobs see the change because ctx holds a pointer to x.
  x.layers[0].expert_bits[1] = 3;
  for (auto& c : cases) {
    auto out = run_pack_job(c.job, ctx);
    ASSERT_FALSE(out) << c.message;
    EXPECT_EQ(out.error().message, c.message);
  }
  // Without an export both kinds of job must return an error of their own instead of following the
  // null pointer.
  ctx.code_export = nullptr;
  EXPECT_EQ(run_pack_job(SignsJob{"signs", 0}, ctx).error().message,
            "signs: the signs of an export of codes, and none is given");
  EXPECT_EQ(run_pack_job(CodebookMatrixJob{"up", 0, 0, CodebookSide::up}, ctx).error().message,
            "up: a matrix of an export of codes, and none is given");
}

TEST_F(ExportJobs, Signs) {
  auto out = run_pack_job(SignsJob{"model.layers.0.signs", 0}, ctx);
  ASSERT_TRUE(out);
  EXPECT_EQ(out->tensors[0].dtype, "I8");
  EXPECT_EQ(out->tensors[0].shape, std::vector<uint64_t>{3});
  // The signs are written as I8, so -1 becomes the byte 0xFF.
  EXPECT_EQ(out->tensors[0].data, (std::vector<uint8_t>{1, 0xFF, 1}));
}

}  // namespace
}  // namespace pelk
