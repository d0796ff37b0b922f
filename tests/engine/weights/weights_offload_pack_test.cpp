// The expert-offloaded pack's description: layer lists in both forms, format pairs, GPU copies,
// every refusal, and the sizes derived from it.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/log_line.h"
#include "fixture.h"
#include "weights/offload_pack.h"

namespace pelk {
namespace {

using test::ScratchDir;

// Builds a JSON array of n ones. The comma goes in front of every element but the first, so
// signs(3) gives [1,1,1] and signs(0) gives [].
std::string signs(uint64_t n) {
  std::string s = "[";
  for (uint64_t i = 0; i < n; ++i) s += (i ? ",1" : "1");
  return s + "]";
}

// The sizes handed to read_offload_pack. A layer's s must have exactly kH elements or the read is
// refused, which is why entry builds its signs from kH.
constexpr uint64_t kH = 8, kI = 4;

// A pack layer entry with signs of hidden size kH.
std::string entry(const std::string& f, const std::string& more = "") {
  // Both f and more are pasted in as raw JSON: f has to be a whole value, and more, when not
  // empty, has to start with a comma because it follows f directly.
  return "{\"s\":" + signs(kH) + ",\"f\":" + f + more + "}";
}

TEST(OffloadPack, FormatPairs) {
  struct Case {
    const char* text;
    std::optional<FormatPair> want;
  };
  // The first number comes from the letter before the plus and the second from the letter after
  // it; a lone letter fills both, so "a" gives {1, 1} and "c+t" gives {3, 0}. Upper case, a
  // trailing space, a missing second letter or another separator gives no pair.
  const Case cases[] = {{"t", FormatPair{0, 0}}, {"a", FormatPair{1, 1}}, {"c+t", FormatPair{3, 0}},
                        {"b+a", FormatPair{2, 1}}, {"A", std::nullopt},    {"ab", std::nullopt},
                        {"a+", std::nullopt},      {"a+b ", std::nullopt}, {"", std::nullopt},
                        {"a-b", std::nullopt},     {"x", std::nullopt}};
  for (const Case& c : cases) EXPECT_EQ(parse_expert_format(c.text), c.want) << c.text;
}

TEST(OffloadPack, ExpertBytes) {
  // Three matrices of 2048 x 768 at 2 bits a weight take 3 * 2048 * 768 / 4 = 1,179,648 bytes. The
  // tables add 8 bytes for each of the 3 * 768 rows, which is 18,432.
  EXPECT_EQ(expert_data_bytes({1, 1}, 2048, 768), 1'179'648u);
  EXPECT_EQ(expert_table_bytes({1, 1}, 2048, 768), 18'432u);
  // In format 0 a row of 2048 takes 410 bytes, so 2304 rows make 944,640; 6 table bytes a row make
  // 13,824.
  EXPECT_EQ(expert_data_bytes({0, 0}, 2048, 768), 944'640u);
  EXPECT_EQ(expert_table_bytes({0, 0}, 2048, 768), 13'824u);
  // 3 bits a weight give 2048 * 3 / 8 = 768 bytes, and 4 bits give 1024.
  EXPECT_EQ(format_row_bytes(2, 2048), 768u);
  EXPECT_EQ(format_row_bytes(3, 2048), 1024u);
  // The kind is a numbering of its own and must not be mixed up with the format number: format 0
  // is kind 3 and format 3 is kind 2.
  EXPECT_EQ(format_kind(0), 3);
  EXPECT_EQ(format_kind(3), 2);
}

TEST(OffloadPack, LayerListsInBothForms) {
  ScratchDir d;
  // The object form: the keys come out of order and the result is sorted by layer number. "+2" is
  // read as 2, while "x" is no number and its entry is dropped without an error.
  d.write("meta.json", "{\"format\":\"pelk-x/1\",\"layers\":{\"1\":" + entry("[\"a\"]") + ",\"0\":" +
                           entry("[\"a\",\"pruned\",\"c+t\"]") + ",\"+2\":" + entry("[\"b\"]", ",\"file\":\"two.st\"") +
                           ",\"x\":" + entry("[\"a\"]") + "}}");
  auto p = read_offload_pack(d.str(), kH, kI);
  ASSERT_TRUE(p) << p.error();
  ASSERT_EQ(p->layers.size(), 3u);
  EXPECT_EQ(p->layers[0].layer, 0u);
  EXPECT_EQ(p->layers[1].layer, 1u);
  EXPECT_EQ(p->layers[2].layer, 2u);
  // kept holds the experts' original indices and formats runs parallel to it: kept[1] is expert 2,
  // so formats[1] is its c+t. expert_count still includes the pruned one.
  EXPECT_EQ(p->layers[0].kept, (std::vector<uint64_t>{0, 2}));
  EXPECT_EQ(p->layers[0].formats, (std::vector<FormatPair>{{1, 1}, {3, 0}}));
  EXPECT_EQ(p->layers[0].expert_count, 3u);
  EXPECT_EQ(p->layers[0].file, "layer-000.safetensors");
  EXPECT_EQ(p->layers[2].file, "two.st");

  // The list form: a quoted "3" counts as layer 3. The entries with 3.0, -1 or no layer at all add
  // no layer and raise no error, although they lack s and their f is no list.
  d.write("meta.json", "{\"format\":\"pelk-x/1\",\"layers\":[{\"layer\":\"3\",\"s\":" + signs(kH) +
                           ",\"f\":[]},{\"layer\":3.0,\"f\":1},{\"layer\":-1},{\"f\":2},{\"layer\":1234,\"s\":" +
                           signs(kH) + ",\"f\":[]},{\"layer\":12,\"s\":[1,0,1,1,1,1,1,1],\"f\":[]}]}");
  p = read_offload_pack(d.str(), kH, kI);
  ASSERT_TRUE(p) << p.error();
  ASSERT_EQ(p->layers.size(), 3u);
  EXPECT_EQ(p->layers[0].layer, 3u);
  EXPECT_EQ(p->layers[1].file, "layer-012.safetensors");
  // A 0 in the JSON becomes the sign -1 and a 1 stays +1.
  EXPECT_EQ(p->layers[1].signs, (std::vector<int8_t>{1, -1, 1, 1, 1, 1, 1, 1}));
  // The default file name pads the layer number to three digits and grows for longer numbers, so
  // 1234 is not cut.
  EXPECT_EQ(p->layers[2].file, "layer-1234.safetensors");
  // The second argument bounds the layer numbers: with 13, layer 12 is listed and layer 1234 is
  // left out.
  EXPECT_EQ(pack_expert_layers(*p, 13), (std::vector<uint64_t>{3, 12}));
}

TEST(OffloadPack, PackRefusals) {
  struct Case {
    std::optional<std::string> meta;  // none: no meta.json at all
    std::string want;                 // {m} the meta.json path, {d} the directory
  };
  // The messages also pin the order of the checks. An s of one element without f is told as "no
  // f", so the number of signs is compared only later. A sign other than 0 or 1 counts as no s at
  // all, and expert numbers in messages count pruned entries too.
  const Case cases[] = {
      {std::nullopt, "{m}: No such file or directory (os error 2)"},
      {"{\"format\":", "{m}: JSON: "},
      {"{\"format\":\"pelk-x/2\",\"layers\":{}}", "{d}: not a pelk-x/1 directory"},
      {"[1]", "{d}: not a pelk-x/1 directory"},
      {"{\"format\":\"pelk-x/1\"}", "{m}: no layers"},
      {"{\"format\":\"pelk-x/1\",\"layers\":7}", "{m}: no layers"},
      {"{\"format\":\"pelk-x/1\",\"layers\":{\"4\":{\"f\":[]}}}", "{m}: layer 4: no s"},
      {"{\"format\":\"pelk-x/1\",\"layers\":{\"4\":{\"s\":[1,-1],\"f\":[]}}}", "{m}: layer 4: no s"},
      {"{\"format\":\"pelk-x/1\",\"layers\":{\"4\":{\"s\":[1]}}}", "{m}: layer 4: no f"},
      {"{\"format\":\"pelk-x/1\",\"layers\":{\"4\":" + entry("[\"a\",5]") + "}}",
       "{m}: layer 4: expert 1's format is not a string"},
      {"{\"format\":\"pelk-x/1\",\"layers\":{\"4\":" + entry("[\"pruned\",\"A\"]") + "}}",
       "{m}: layer 4: expert 1 is \"A\"; a format this engine does not read"},
      {"{\"format\":\"pelk-x/1\",\"layers\":{\"4\":" + entry("[\"a\\\"b\"]") + "}}",
       "{m}: layer 4: expert 0 is \"a\\\"b\"; a format this engine does not read"},
      {"{\"format\":\"pelk-x/1\",\"layers\":{\"4\":{\"s\":[1,1,1,1,1,1,1],\"f\":[\"a\"]}}}",
       "{m}: layer 4: 7 signs, where 8 are wanted"},
      {"{\"format\":\"pelk-x/1\",\"layers\":{\"4\":" + entry("[]", ",\"file\":\"../elsewhere\"") + "}}",
       "\"../elsewhere\": a layer file outside the pack"},
      {"{\"format\":\"pelk-x/1\",\"layers\":{\"4\":" + entry("[]", ",\"file\":\"/etc/passwd\"") + "}}",
       "\"/etc/passwd\": a layer file outside the pack"},
      {"{\"format\":\"pelk-x/1\",\"layers\":{\"4\":" + entry("[]", ",\"file\":\"..\"") + "}}",
       "\"..\": a layer file outside the pack"},
  };
  for (const Case& c : cases) {
    ScratchDir d;
    if (c.meta) d.write("meta.json", *c.meta);
    std::string want = c.want;
    // The scratch path differs for each case, so the expected text gets it here; 3 is the length
    // of the placeholder.
    if (auto at = want.find("{m}"); at != std::string::npos) want.replace(at, 3, d.file("meta.json"));
    if (auto at = want.find("{d}"); at != std::string::npos) want.replace(at, 3, d.str());
    auto p = read_offload_pack(d.str(), kH, kI);
    ASSERT_FALSE(p) << want;
    // Only the start is compared, because the text after "JSON: " is the parser's own wording.
    EXPECT_EQ(p.error().substr(0, want.size()), want) << c.meta.value_or("(none)");
  }
}

// A pack of layers 0 (experts 0..4: a, pruned, c+t, a, a) and 1 (a, a), and its copies.
struct CopiesTest : ::testing::Test {
  ScratchDir d;
  // read_gpu_copies changes this pack in place, so within one test each call builds on what the
  // earlier ones left.
  OffloadPack pack;
  void SetUp() override {
    d.write("meta.json", "{\"format\":\"pelk-x/1\",\"layers\":{\"0\":" +
                             entry("[\"a\",\"pruned\",\"c+t\",\"a\",\"a\"]") + ",\"1\":" + entry("[\"a\",\"a\"]") + "}}");
    auto p = read_offload_pack(d.str(), kH, kI);
    ASSERT_TRUE(p) << p.error();
    pack = std::move(*p);
  }
  // Writes just the copy's meta.json and returns its directory. The layer files it names are not
  // created; read_gpu_copies succeeds without them.
  std::string copy(const std::string& name, const std::string& meta) {
    d.write(name + "/meta.json", meta);
    return d.file(name);
  }
};

TEST_F(CopiesTest, PlacementsAndFormats) {
  const std::string one = copy("one", "{\"format\":\"pelk-x/1\",\"fmt\":\"b\",\"layers\":{\"0\":{\"file\":\"x.st\","
                                      "\"experts\":[0,2,3],\"fmts\":[\"b\",7,\"c\"]}}}");
  auto got = read_gpu_copies(pack, std::vector<std::string>{one});
  ASSERT_FALSE(got);  // expert 3 is third: fmts has b and c once 7 is dropped
  EXPECT_EQ(got.error(), d.file("one/meta.json") + ": layer 0: expert 3 has no format (fmt, or fmts beside experts)");
  // A refused copy changes nothing, even though experts 0 and 2 of the same layer did have
  // formats.
  EXPECT_TRUE(pack.copy_dirs.empty());
  EXPECT_FALSE(pack.layers[0].copies);

  // Dropping the 7 pairs expert 0 with b and expert 2 with c. The next copy then places expert 2
  // again as t+c, and the later directory wins.
  const std::string two = copy("two", "{\"format\":\"pelk-x/1\",\"fmt\":\"b\",\"layers\":{\"0\":{\"file\":\"x.st\","
                                      "\"experts\":[0,2],\"fmts\":[\"b\",7,\"c\"]},\"1\":{\"file\":\"y.st\",\"experts\":[1]}}}");
  const std::string three = copy("three", "{\"format\":\"pelk-x/1\",\"layers\":{\"+0\":{\"file\":\"z.st\","
                                          "\"experts\":[2],\"fmts\":[\"t+c\"]}}}");
  got = read_gpu_copies(pack, std::vector<std::string>{two, three});
  ASSERT_TRUE(got) << got.error();
  EXPECT_EQ(pack.copy_dirs, (std::vector<std::string>{two, three}));
  const LayerCopies& c0 = *pack.layers[0].copies;
  EXPECT_EQ(c0.files, (std::vector<std::optional<std::string>>{"x.st", "z.st"}));
  // One slot for each kept expert (0, 2, 3, 4), holding the index into copy_dirs: expert 0 comes
  // from copy 0, expert 2 from copy 1, the others from the pack itself.
  EXPECT_EQ(c0.placements, (std::vector<std::optional<uint8_t>>{0, 1, std::nullopt, std::nullopt}));
  // A placed expert's format is overwritten by that of its copy, so sizes computed from formats
  // follow the copy.
  EXPECT_EQ(pack.layers[0].formats, (std::vector<FormatPair>{{2, 2}, {0, 3}, {1, 1}, {1, 1}}));
  EXPECT_EQ(pack.layers[1].formats, (std::vector<FormatPair>{{1, 1}, {2, 2}}));  // fmt stands in
}

TEST_F(CopiesTest, CopyRefusals) {
  struct Case {
    std::optional<std::string> meta;
    std::string want;  // {m} the copy's meta.json, {d} the copy directory
  };
  // Copies are read more strictly than packs: layers must be an object, and a key that is no
  // number is an error instead of being skipped. A pruned expert (1) and one past the end (5) give
  // the same refusal.
  const Case cases[] = {
      {std::nullopt, "{m}: No such file or directory (os error 2)"},
      {"nope", "{m}: JSON: "},
      {"{\"layers\":{}}", "{d}: not a pelk-x/1 copy"},
      {"{\"format\":\"pelk-x/1\",\"layers\":[]}", "{m}: no layers"},
      {"{\"format\":\"pelk-x/1\",\"layers\":{\"x\\n\":{}}}", "{m}: layer \"x\\n\""},
      {"{\"format\":\"pelk-x/1\",\"layers\":{\"0\":{\"experts\":[0]}}}", "{m}: layer 0: no file"},
      {"{\"format\":\"pelk-x/1\",\"layers\":{\"0\":{\"file\":\"x\",\"experts\":[-1]}}}", "{m}: layer 0: no experts"},
      {"{\"format\":\"pelk-x/1\",\"layers\":{\"9\":{\"file\":\"x\",\"experts\":[0]}}}",
       "{m}: layer 9, which the pack does not hold"},
      {"{\"format\":\"pelk-x/1\",\"layers\":{\"0\":{\"file\":\"../x\",\"experts\":[0]}}}",
       "\"../x\": a layer file outside the pack"},
      {"{\"format\":\"pelk-x/1\",\"fmt\":\"a\",\"layers\":{\"0\":{\"file\":\"x\",\"experts\":[1]}}}",
       "{m}: layer 0: expert 1, which the pack does not keep"},
      {"{\"format\":\"pelk-x/1\",\"fmt\":\"a\",\"layers\":{\"0\":{\"file\":\"x\",\"experts\":[5]}}}",
       "{m}: layer 0: expert 5, which the pack does not keep"},
      {"{\"format\":\"pelk-x/1\",\"fmt\":\"A\",\"layers\":{\"0\":{\"file\":\"x\",\"experts\":[0]}}}",
       "{m}: layer 0: expert 0 has no format (fmt, or fmts beside experts)"},
  };
  for (const Case& c : cases) {
    std::string dir = d.file("c");
    // Clears what the previous case wrote, so the case without a meta.json really has none.
    std::filesystem::remove_all(dir);
    std::filesystem::create_directories(dir);
    if (c.meta) dir = copy("c", *c.meta);
    std::string want = c.want;
    if (auto at = want.find("{m}"); at != std::string::npos) want.replace(at, 3, dir + "/meta.json");
    if (auto at = want.find("{d}"); at != std::string::npos) want.replace(at, 3, dir);
    auto got = read_gpu_copies(pack, std::vector<std::string>{dir});
    ASSERT_FALSE(got) << want;
    EXPECT_EQ(got.error().substr(0, want.size()), want) << c.meta.value_or("(none)");
    // All cases share one pack, so each refusal has to leave it as it was for the next.
    EXPECT_TRUE(pack.copy_dirs.empty());
  }
}

TEST_F(CopiesTest, At255CopiesTheNextIsRefused) {
  const std::string c = copy("c", "{\"format\":\"pelk-x/1\",\"layers\":{}}");
  // Placements are uint8_t indices into copy_dirs, so 255 directories use 0 to 254. The same
  // directory given again counts each time, and the limit holds across calls: the second call
  // brings only one.
  std::vector<std::string> dirs(255, c);
  ASSERT_TRUE(read_gpu_copies(pack, dirs));
  EXPECT_EQ(pack.copy_dirs.size(), 255u);
  auto got = read_gpu_copies(pack, std::vector<std::string>{c});
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error(), "too many GPU copies");
}

TEST_F(CopiesTest, PlaceAndHostBytes) {
  // H 2048, I 768: an all a+a layer without copies is one run place; a copy changes the formula.
  pack.hidden_size = 2048;
  pack.moe_intermediate_size = 768;
  pack.layers.resize(2);
  // The pack was read with 8 signs a layer; they are made as long as the new hidden size.
  pack.layers[0].signs.assign(2048, 1);
  pack.layers[1].signs.assign(2048, 1);
  // 1,179,648 data bytes plus 18,432 table bytes, with nothing added between or after them.
  EXPECT_EQ(place_bytes(pack, 1), 3u * 2048 * 768 / 4 + 24 * 768);
  EXPECT_EQ(place_bytes(pack, 7), 3u * 2048 * 768 / 4 + 24 * 768);  // a layer the pack lacks
  // c+t is the largest in both parts: 768.410 + 1536.1024 data bytes, 2.(768.3 + 1536.16) table bytes
  EXPECT_EQ(place_bytes(pack, 0), 1'887'744u + 53'776u);
  const std::string c = copy("c", "{\"format\":\"pelk-x/1\",\"fmt\":\"a\",\"layers\":{\"1\":{\"file\":\"x\","
                                  "\"experts\":[0]}}}");
  ASSERT_TRUE(read_gpu_copies(pack, std::vector<std::string>{c}));
  // With a copy the data part stays the same, but the table part is 16 bytes larger: 18,432 + 16 =
  // 18,448.
  EXPECT_EQ(place_bytes(pack, 1), 1'179'648u + 18'448u);
  // An empty layer list gives no value, not 0.
  EXPECT_EQ(max_place_bytes(pack, std::vector<uint64_t>{}), std::nullopt);
  EXPECT_EQ(max_place_bytes(pack, std::vector<uint64_t>{0, 1}), std::max(place_bytes(pack, 0), place_bytes(pack, 1)));
  // per kept expert, data and tables each rounded to 64: 5 a+a experts and one c+t
  const uint64_t ct = (expert_data_bytes({3, 0}, 2048, 768) + 63) / 64 * 64 +
                      (expert_table_bytes({3, 0}, 2048, 768) + 63) / 64 * 64;
  // The five are experts 0, 3 and 4 of layer 0 and both of layer 1; the copy's fmt "a" leaves its
  // expert at a+a. Both a+a sizes are multiples of 64 already, so rounding adds nothing to them.
  EXPECT_EQ(pack_host_bytes(pack), 5 * (1'179'648u + 18'432u) + ct);
  d.write("layer-000.safetensors", std::string(100, 'x'));
  EXPECT_EQ(pack_file_bytes(pack), 100u);  // layer 1's file is missing and counts 0
}

TEST(OffloadPack, SideCopies) {
  ScratchDir d;
  const std::vector<std::string> none, precise{"precise"}, no_side{"no-side"};
  // The order is the preference: find_side_copy takes the first candidate that is there.
  EXPECT_EQ(side_copy_candidates(none), (std::vector<std::string>{"fast", "hot"}));
  EXPECT_EQ(side_copy_candidates(precise), (std::vector<std::string>{"hot"}));
  EXPECT_EQ(find_side_copy(side_copy_candidates(none), none, d.str()), std::nullopt);
  d.write("hot/meta.json", "{}");
  // The directory fast now exists but has no meta.json, so it does not count and hot is found.
  d.write("fast/other", "");
  EXPECT_EQ(find_side_copy(side_copy_candidates(none), none, d.str()), d.file("hot"));
  d.write("fast/meta.json", "{}");
  EXPECT_EQ(find_side_copy(side_copy_candidates(none), none, d.str()), d.file("fast"));
  EXPECT_EQ(find_side_copy(side_copy_candidates(precise), precise, d.str()), d.file("hot"));
  // "no-side" stops the search even though both directories hold a meta.json by now.
  EXPECT_EQ(find_side_copy(side_copy_candidates(none), no_side, d.str()), std::nullopt);
}

TEST(LogLine, Form) {
  // 1.25 is exact in binary, so rounding to one decimal is a tie and goes to the even digit, 1.2.
  // The number is padded to seven characters, which 12345.7 fills.
  EXPECT_EQ(log_line_text(1.25, "the GPU copies x"), "[    1.2 s] the GPU copies x\n");
  EXPECT_EQ(log_line_text(12345.67, "y"), "[12345.7 s] y\n");
}

}  // namespace
}  // namespace pelk
