/*
 * Checks reading and writing of safetensors files: an 8-byte little-endian header length, a JSON
 * header that names the tensors, then their data. Hand-built files hold the reader to its main
 * rule, that the tensors' ranges tile the data exactly, without gap, overlap or tail. Most writer
 * checks read the result back with that same reader, so a reader failure can show up as writer
 * failures too. The last tests cover range reads, dtype lookups and the loop that takes shards
 * from a channel and writes them until the channel closes or a write fails.
 */
#include "packer/safetensors.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "scratch.h"

namespace pelk {
namespace {

using testing_files::le64;
using testing_files::read_bytes;
using testing_files::safetensors_bytes;
using testing_files::ScratchDir;
using testing_files::write_bytes;

// Gives "(read)" when the header is accepted, so a case that should have failed shows as a text
// mismatch and error() isn't touched.
std::string read_error(const std::string& path) {
  auto r = read_safetensors_header(path);
  return r ? std::string("(read)") : r.error().message;
}

// Where a header has two faults, the error tells which check comes first: a tensor with dtype Q9
// and no shape fails for the shape, so the shape is looked for before the dtype is judged.
TEST(SafetensorsReader, RefusesLyingHeaders) {
  ScratchDir dir;
  const std::string p = dir.file("x.safetensors");
  struct Case {
    std::string name;
    std::string bytes;
    std::string error;  // after "{path}: "
  };
  const std::string u8_4 = R"("t":{"dtype":"U8","shape":[4],"data_offsets":[0,4]})";
  // Sizes must not wrap. The shape [2^63, 4, 0] is refused although its product is zero, because
  // 2^63 * 4 overflows on the way. Offsets [2^64 - 1, 3] differ by 4 in wrapping arithmetic, just
  // what a U8 shape of [4] takes, so their order has to be checked and not the difference alone. A
  // repeated name is caught by its bytes: the second copy starts at 0, where the first has ended
  // at 4.
  const std::vector<Case> cases = {
      {"short file", "1234567", "not a safetensors file"},
      {"length one past the end", le64(3) + "{}", "a header of 3 bytes, past the file's 10 (or 100 MB)"},
      {"huge length", le64(uint64_t{1} << 63) + "{}",
       "a header of 9223372036854775808 bytes, past the file's 10 (or 100 MB)"},
      {"length past 100 MB", le64(100'000'001) + "{}", "a header of 100000001 bytes, past the file's 10 (or 100 MB)"},
      {"empty header", le64(0), "JSON: no value at byte 0"},
      {"not UTF-8", safetensors_bytes("{\"\xff\":1}", ""), "a header not UTF-8"},
      {"bad JSON", safetensors_bytes("{\"a\":}", ""), "JSON: not a value at byte 5"},
      {"not an object", safetensors_bytes("[]", ""), "a header not an object"},
      {"tail bytes", safetensors_bytes("{}", "12345"), "5 bytes past its last tensor"},
      {"tail after a tensor", safetensors_bytes("{" + u8_4 + "}", "123456"), "2 bytes past its last tensor"},
      {"value not an object", safetensors_bytes(R"({"t":5})", ""), "t: no dtype"},
      {"dtype not a string", safetensors_bytes(R"({"t":{"dtype":1,"shape":[],"data_offsets":[0,0]}})", ""),
       "t: no dtype"},
      {"unknown dtype, no shape", safetensors_bytes(R"({"t":{"dtype":"Q9","data_offsets":[0,0]}})", ""),
       "t: no shape"},
      {"negative shape", safetensors_bytes(R"({"t":{"dtype":"U8","shape":[-1],"data_offsets":[0,0]}})", ""),
       "t: no shape"},
      {"offsets a string", safetensors_bytes(R"({"t":{"dtype":"U8","shape":[0],"data_offsets":"0,0"}})", ""),
       "t: no data_offsets"},
      {"three offsets", safetensors_bytes(R"({"t":{"dtype":"U8","shape":[0],"data_offsets":[0,0,0]}})", ""),
       "t: no data_offsets"},
      {"unknown dtype", safetensors_bytes(R"({"t":{"dtype":"FP8","shape":[0],"data_offsets":[0,0]}})", ""),
       "t: dtype FP8"},
      {"shape past 2^64",
       safetensors_bytes(R"({"t":{"dtype":"U8","shape":[9223372036854775808,4,0],"data_offsets":[0,0]}})", ""),
       "t: a shape past 2^64 bytes"},
      {"shape past 2^64 by the element size",
       safetensors_bytes(R"({"t":{"dtype":"F64","shape":[4611686018427387904],"data_offsets":[0,0]}})", ""),
       "t: a shape past 2^64 bytes"},
      {"offsets reversed", safetensors_bytes(R"({"t":{"dtype":"U8","shape":[0],"data_offsets":[4,0]}})", "1234"),
       "t: data_offsets [4, 0] out of order or past the data's 4 bytes"},
      {"offsets past the data",
       safetensors_bytes(R"({"t":{"dtype":"U8","shape":[8],"data_offsets":[0,8]}})", "1234"),
       "t: data_offsets [0, 8] out of order or past the data's 4 bytes"},
      {"offsets past the data by 2^64",
       safetensors_bytes(R"({"t":{"dtype":"U8","shape":[4],"data_offsets":[18446744073709551615,3]}})", "1234"),
       "t: data_offsets [18446744073709551615, 3] out of order or past the data's 4 bytes"},
      {"length not the shape's",
       safetensors_bytes(R"({"t":{"dtype":"F32","shape":[2],"data_offsets":[0,4]}})", "1234"),
       "t: 4 bytes, where its dtype and shape take 8"},
      {"overlap",
       safetensors_bytes(R"({"a":{"dtype":"U8","shape":[8],"data_offsets":[0,8]},)"
                         R"("b":{"dtype":"U8","shape":[8],"data_offsets":[4,12]}})",
                         "123456789012"),
       "b's bytes at 4, where the tensor before ends at 8"},
      {"gap",
       safetensors_bytes(R"({"a":{"dtype":"U8","shape":[4],"data_offsets":[0,4]},)"
                         R"("b":{"dtype":"U8","shape":[4],"data_offsets":[8,12]}})",
                         "123456789012"),
       "b's bytes at 8, where the tensor before ends at 4"},
      {"repeated name overlapping itself",
       safetensors_bytes("{" + u8_4 + "," + u8_4 + "}", "1234"), "t's bytes at 0, where the tensor before ends at 4"},
  };
  for (const Case& c : cases) {
    write_bytes(p, c.bytes);
    EXPECT_EQ(read_error(p), p + ": " + c.error) << c.name;
  }
  EXPECT_EQ(read_error(dir.file("absent")), dir.file("absent") + ": No such file or directory (os error 2)");
  EXPECT_EQ(read_safetensors_header(dir.file("absent")).error().kind, ErrorKind::NotFound);
  // A directory exists, so it is refused as no safetensors file and not as missing.
  EXPECT_EQ(read_error(dir.path), dir.path + ": not a safetensors file");
}

TEST(SafetensorsReader, AcceptsExactTilings) {
  ScratchDir dir;
  const std::string p = dir.file("x.safetensors");
  struct Case {
    std::string name;
    std::string header;
    std::string data;
  };
  // Tensors of no bytes may share an offset with a neighbour, and the header may list tensors in
  // another order than their data. The shape [0, 2^63, 4] passes because the running product is
  // zero from the first factor, while [2^63, 4, 0] overflows before it reaches its zero. Trailing
  // spaces count as part of the header.
  const std::vector<Case> cases = {
      {"nothing", "{}", ""},
      {"scalar F32", R"({"s":{"dtype":"F32","shape":[],"data_offsets":[0,4]}})", "1234"},
      {"empty tensors side by side",
       R"({"a":{"dtype":"U8","shape":[0],"data_offsets":[0,0]},"b":{"dtype":"I32","shape":[3,0],"data_offsets":[0,0]}})",
       ""},
      {"zero after a huge dimension", R"({"a":{"dtype":"U8","shape":[0,9223372036854775808,4],"data_offsets":[0,0]}})",
       ""},
      {"empty tensor beside a full one at 0",
       R"({"a":{"dtype":"U8","shape":[4],"data_offsets":[0,4]},"b":{"dtype":"U8","shape":[0],"data_offsets":[0,0]}})",
       "1234"},
      {"listed out of order",
       R"({"b":{"dtype":"BF16","shape":[2],"data_offsets":[4,8]},"a":{"dtype":"U8","shape":[4],"data_offsets":[0,4]}})",
       "12345678"},
      {"fp8", R"({"w":{"dtype":"F8_E4M3","shape":[2,3],"data_offsets":[0,6]}})", "123456"},
      {"padded header", "{}      ", ""},
  };
  for (const Case& c : cases) {
    write_bytes(p, safetensors_bytes(c.header, c.data));
    auto r = read_safetensors_header(p);
    EXPECT_TRUE(r) << c.name << ": " << (r ? "" : r.error().message);
  }

  // The metadata stands between the tensors and must not be counted as one of them.
  const std::string header = R"({"b":{"dtype":"BF16","shape":[2],"data_offsets":[4,8]},)"
                             R"("__metadata__":{"format":"pt","n":5},)"
                             R"("a":{"dtype":"U8","shape":[4],"data_offsets":[0,4]}})";
  write_bytes(p, safetensors_bytes(header, "12345678"));
  auto f = read_safetensors_header(p);
  ASSERT_TRUE(f);
  ASSERT_EQ(f->tensors.size(), 2u);
  const uint64_t start = 8 + header.size();
  EXPECT_EQ(f->data_start, start);
  EXPECT_EQ(f->tensors[0].name, "b");  // header order is kept
  EXPECT_EQ(f->tensors[0].dtype, "BF16");
  EXPECT_EQ(f->tensors[0].shape, std::vector<uint64_t>{2});
  // Offsets are turned into positions in the file: b's 4 counts from the data, which begins after
  // the 8-byte length and the header.
  EXPECT_EQ(f->tensors[0].offset, start + 4);
  EXPECT_EQ(f->tensors[0].length, 4u);
  EXPECT_EQ(f->tensors[1].offset, start);
  using Pairs = std::vector<std::pair<std::string, std::string>>;
  // A metadata value that isn't a string keeps its key, with empty text.
  EXPECT_EQ(f->metadata, (Pairs{{"format", "pt"}, {"n", ""}}));
}

TEST(SafetensorsWriter, ExactBytesAndPadding) {
  ScratchDir dir;
  const std::string p = dir.file("engine.safetensors");
  const std::vector<uint8_t> twelve(12, 7);
  ASSERT_EQ(write_safetensors(p, {{"K", "V"}}, {TensorRef{{12}, "NAME", "U8", twelve}}), std::nullopt);
  const std::string header = R"({"__metadata__":{"K":"V"},"NAME":{"dtype":"U8","shape":[12],"data_offsets":[0,12]}})";
  // The header is 83 bytes and 83 % 8 = 3, so 5 spaces bring it to 88. The outer % 8 turns a
  // padding of 8 into 0 when the header already fits.
  const std::string padded = header + std::string((8 - header.size() % 8) % 8, ' ');
  // The length prefix counts the padding too; without that, a reader would look for the data too
  // early.
  EXPECT_EQ(read_bytes(p), le64(padded.size()) + padded + std::string(12, '\7'));
  EXPECT_FALSE(std::filesystem::exists(dir.file("engine.tmp")));

  // A header already a multiple of 8 gets no padding; an empty shape and zero bytes
  // keep the running offsets.
  const std::vector<uint8_t> none;
  const std::vector<uint8_t> four = {1, 2, 3, 4};
  ASSERT_EQ(write_safetensors(p, {{"format", "pelk-engine-v1"}},
                              {TensorRef{{}, "s", "F32", four}, TensorRef{{0}, "e", "U8", none},
                               TensorRef{{4}, "a", "U8", four}}),
            std::nullopt);
  auto f = read_safetensors_header(p);
  ASSERT_TRUE(f) << f.error().message;
  EXPECT_EQ((f->data_start - 8) % 8, 0u);
  ASSERT_EQ(f->tensors.size(), 3u);
  EXPECT_EQ(f->tensors[0].name, "s");
  EXPECT_EQ(f->tensors[1].offset, f->tensors[2].offset);
  // One more letter in the key makes the header one byte longer, so eight lengths in a row meet
  // every remainder modulo 8, the one that needs no padding included.
  for (size_t pad_len = 0; pad_len < 8; ++pad_len) {
    std::string key(pad_len, 'k');
    ASSERT_EQ(write_safetensors(p, {{key, ""}}, {TensorRef{{4}, "a", "U8", four}}), std::nullopt);
    std::string bytes = read_bytes(p);
    uint64_t n = 0;
    for (int i = 7; i >= 0; --i) n = (n << 8) | static_cast<uint8_t>(bytes[i]);
    EXPECT_EQ(n % 8, 0u);
    std::string h = bytes.substr(8, n);
    // Fewer than 8 trailing spaces means that a header which already fits doesn't get a full extra
    // 8.
    EXPECT_LT(h.size() - (h.find_last_not_of(' ') + 1), 8u);
  }
}

TEST(SafetensorsWriter, EscapesControlCharactersInHeaderStrings) {
  ScratchDir dir;
  const std::string p = dir.file("kv-tables.safetensors");
  const std::vector<uint8_t> four = {1, 2, 3, 4};
  const std::string odd = std::string("a\"b\\c\nd\te\x01") + "\xc3\xa9";
  ASSERT_EQ(write_safetensors(p, {{odd, odd}}, {TensorRef{{4}, odd, "U8", four}}), std::nullopt);
  const std::string bytes = read_bytes(p);
  EXPECT_NE(bytes.find(R"("a\"b\\c\nd\te\u0001)"), std::string::npos);
  auto f = read_safetensors_header(p);
  ASSERT_TRUE(f) << f.error().message;
  EXPECT_EQ(f->tensors.at(0).name, odd);
  EXPECT_EQ(f->metadata.at(0), std::make_pair(odd, odd));

  // The shard writer has to escape names as well: the JSON reader refuses raw control characters
  // in strings, so an unescaped newline would make the header unreadable.
  std::vector<SavedTensor> shard = {{odd, {4}, four, std::nullopt, "U8"}};
  ASSERT_EQ(write_safetensors_shard(p, shard), std::nullopt);
  f = read_safetensors_header(p);
  ASSERT_TRUE(f) << f.error().message;
  EXPECT_EQ(f->tensors.at(0).name, odd);
}

TEST(SafetensorsWriter, FailuresLeaveTheFinalFileAlone) {
  ScratchDir dir;
  const std::vector<uint8_t> four = {1, 2, 3, 4};
  const std::string missing = dir.file("no/such/engine.safetensors");
  // This writer returns the bare system error, while the shard writer below puts the path in
  // front. A caller that wants the path here has to add it.
  EXPECT_EQ(write_safetensors(missing, {{"k", "v"}}, {TensorRef{{4}, "a", "U8", four}}),
            "No such file or directory (os error 2)");
  std::vector<SavedTensor> shard = {{"a", {4}, four, std::nullopt, "U8"}};
  auto e = write_safetensors_shard(missing, shard);
  ASSERT_TRUE(e);
  EXPECT_EQ(e->message, missing + ": No such file or directory (os error 2)");

  // Replacing an existing file leaves the new one whole and no temporary file.
  const std::string p = dir.file("engine.safetensors");
  // Three bytes can't hold even the length prefix, so the read below succeeds only if the new file
  // has replaced the old one.
  write_bytes(p, "old");
  ASSERT_EQ(write_safetensors(p, {{"k", "v"}}, {TensorRef{{4}, "a", "U8", four}}), std::nullopt);
  EXPECT_TRUE(read_safetensors_header(p));
  EXPECT_EQ(std::filesystem::directory_iterator(dir.path)->path().filename(), "engine.safetensors");
}

TEST(SafetensorsWriter, ShardOrderAndMetadata) {
  ScratchDir dir;
  const std::string p = dir.file("pelk-part-00001.safetensors");
  auto t = [](std::string name, std::string dtype, size_t n) {
    // The shape comes from the byte count, so n must be a multiple of the element size: 8 bytes of
    // F32 are 2 elements.
    const uint64_t elements = n / *dtype_size(dtype);
    return SavedTensor{std::move(name), {elements}, std::vector<uint8_t>(n, 1), std::nullopt, std::move(dtype)};
  };
  std::vector<SavedTensor> tensors = {t("ab", "U8", 3), t("b", "I32", 4), t("a", "U8", 2), t("z", "BF16", 2),
                                      t("f", "F32", 8), t("q", "F8_E4M3", 0)};
  ASSERT_EQ(write_safetensors_shard(p, tensors), std::nullopt);
  // The call reorders the caller's own vector: by dtype first, here F32, I32, BF16, F8_E4M3, U8,
  // then by name, so a comes before ab. The header lists the tensors in that same order.
  std::vector<std::string> order;
  for (const SavedTensor& s : tensors) order.push_back(s.name);
  EXPECT_EQ(order, (std::vector<std::string>{"f", "b", "z", "q", "a", "ab"}));
  auto f = read_safetensors_header(p);
  ASSERT_TRUE(f) << f.error().message;
  ASSERT_EQ(f->metadata.size(), 1u);
  EXPECT_EQ(f->metadata[0], std::make_pair(std::string("format"), std::string("pt")));
  for (size_t i = 0; i < order.size(); ++i) EXPECT_EQ(f->tensors[i].name, order[i]);

  // Pieces larger than the buffer go straight to the file.
  std::vector<SavedTensor> big = {t("big", "U8", 9 * 1024 * 1024), t("small", "U8", 5)};
  ASSERT_EQ(write_safetensors_shard(p, big), std::nullopt);
  f = read_safetensors_header(p);
  ASSERT_TRUE(f) << f.error().message;
  EXPECT_EQ(std::filesystem::file_size(p), f->data_start + 9 * 1024 * 1024 + 5);

  // More pieces than one gathered write takes, empty ones among them: each tensor's own
  // bytes stand at its offsets.
  std::vector<SavedTensor> many;
  for (size_t i = 0; i < 2500; ++i) {
    char name[16];
    // Zero padding makes name order the same as number order, so sorting leaves the tensors in
    // place and index i can be compared below.
    std::snprintf(name, sizeof name, "t%05zu", i);
    // Every seventh tensor is empty and the others hold 1 to 300 bytes. Tensor 8 has 9 bytes,
    // which run from 248 to 255 and then wrap to 0.
    std::vector<uint8_t> bytes(i % 7 == 0 ? 0 : 1 + i % 300);
    for (size_t k = 0; k < bytes.size(); ++k) bytes[k] = uint8_t(i * 31 + k);
    many.push_back(SavedTensor{name, {bytes.size()}, bytes, std::nullopt, "U8"});
  }
  // Copied before the call, because the writer works on the caller's vector.
  std::vector<SavedTensor> expected = many;
  ASSERT_EQ(write_safetensors_shard(p, many), std::nullopt);
  f = read_safetensors_header(p);
  ASSERT_TRUE(f) << f.error().message;
  const std::string file = read_bytes(p);
  ASSERT_EQ(f->tensors.size(), expected.size());
  for (size_t i = 0; i < expected.size(); ++i) {
    const auto& at = f->tensors[i];
    ASSERT_EQ(at.name, expected[i].name);
    ASSERT_EQ(file.substr(at.offset, at.length), std::string(expected[i].data.begin(), expected[i].data.end()))
        << at.name;
  }
}

TEST(SafetensorsWriter, MemberTensors) {
  std::vector<PackMember> members = {{"embed.pelk_data", "U8", std::vector<uint8_t>(12)},
                                     {"embed.pelk_exc", "I32", std::vector<uint8_t>(12)}};
  std::vector<TensorRef> refs = member_out_tensors(members);
  ASSERT_EQ(refs.size(), 2u);
  // The shape is one dimension, the bytes divided by the element size: 12 bytes are 12 of U8 or 3
  // of I32.
  EXPECT_EQ(refs[0].shape, std::vector<uint64_t>{12});
  EXPECT_EQ(refs[1].shape, std::vector<uint64_t>{3});
  // The refs point at the members' own bytes, so members must outlive them and its buffers must
  // not be reallocated meanwhile.
  EXPECT_EQ(refs[1].data.data(), members[1].bytes.data());
  EXPECT_EQ(embedding_mismatch_error(), "the embedding decoded to other bits than its weights");
}

TEST(SafetensorsFiles, ReadFileAt) {
  ScratchDir dir;
  const std::string p = dir.file("f");
  write_bytes(p, "0123456789");
  auto r = read_file_range(p, 3, 4);
  ASSERT_TRUE(r);
  EXPECT_EQ(std::string(r->begin(), r->end()), "3456");
  // An empty range at the very end is accepted. Bytes 8 to 12 of a 10-byte file are refused as a
  // whole, without handing back the two that exist.
  EXPECT_TRUE(read_file_range(p, 10, 0));
  auto short_read = read_file_range(p, 8, 4);
  ASSERT_FALSE(short_read);
  EXPECT_EQ(short_read.error().message, p + ": failed to fill whole buffer");
  EXPECT_EQ(short_read.error().kind, ErrorKind::UnexpectedEof);
  auto absent = read_file_range(dir.file("g"), 0, 1);
  ASSERT_FALSE(absent);
  EXPECT_EQ(absent.error().message, dir.file("g") + ": No such file or directory (os error 2)");
}

TEST(SafetensorsFiles, DtypeTables) {
  EXPECT_EQ(dtype_size("F8_E8M0"), 1u);
  EXPECT_EQ(dtype_size("U64"), 8u);
  EXPECT_EQ(dtype_size("F4"), std::nullopt);
  // Names are matched by case, so bf16 is unknown where BF16 is not.
  EXPECT_EQ(dtype_size("bf16"), std::nullopt);
  EXPECT_EQ(dtype_code("BOOL"), 0);
  EXPECT_EQ(dtype_code("F8_E4M3"), 7);
  EXPECT_EQ(dtype_code("BF16"), 12);
  EXPECT_EQ(dtype_code("U64"), 19);
  EXPECT_EQ(dtype_code("X"), std::nullopt);
}

}  // namespace
}  // namespace pelk

namespace pelk {
namespace {

TEST(ShardWriter, WritesInOrderAndStopsAtTheFirstFailure) {
  testing_files::ScratchDir dir;
  {
    auto [tx, rx] = make_channel<ShardMessage>();
    // Closed with nothing sent: the loop returns without an error, as it does when the work simply
    // runs out.
    tx.close();
    EXPECT_EQ(shard_writer_loop(std::move(rx)), std::nullopt);
  }
  // This sender stays open, so the loop can return only because a write failed.
  auto [tx, rx] = make_channel<ShardMessage>();
  auto shard = [&](const std::string& path) {
    return ShardMessage{path, {SavedTensor{"a", {2}, {1, 2}, std::nullopt, "U8"}}};
  };
  // The shards are queued before the loop runs on this same thread, so the channel has to hold
  // three messages while nobody receives.
  ASSERT_TRUE(tx.send(shard(dir.file("pelk-part-00001.safetensors"))));
  ASSERT_TRUE(tx.send(shard(dir.file("missing/pelk-part-00002.safetensors"))));
  ASSERT_TRUE(tx.send(shard(dir.file("pelk-part-00003.safetensors"))));
  auto e = shard_writer_loop(std::move(rx));
  ASSERT_TRUE(e);
  EXPECT_EQ(e->message, dir.file("missing/pelk-part-00002.safetensors") + ": No such file or directory (os error 2)");
  EXPECT_TRUE(read_safetensors_header(dir.file("pelk-part-00001.safetensors")));
  // The third shard was already queued, yet it isn't written once the second has failed.
  EXPECT_FALSE(std::filesystem::exists(dir.file("pelk-part-00003.safetensors")));
  // The receiver was moved into the loop and ended with it, so send reports failure instead of
  // queueing a shard that nobody would write.
  EXPECT_FALSE(tx.send(shard(dir.file("pelk-part-00004.safetensors"))));  // the writer is gone
}

}  // namespace
}  // namespace pelk
