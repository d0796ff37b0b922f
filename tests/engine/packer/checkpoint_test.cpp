/*
 * Writes tiny safetensors files into a scratch directory, opens that directory as a checkpoint and
 * compares what comes back: files, weight map, block size, tensor bytes or the exact error text.
 * write_shard makes the weight files, the tests write the index and config.json as raw text, and
 * open_error turns an open into one string to compare. Several tests rewrite a file and open the
 * same directory again, so what earlier steps left there still counts for later ones. The last
 * test checks file names alone and touches no disk.
 */
#include "packer/checkpoint.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "packer/safetensors.h"
#include "scratch.h"

namespace pelk {
namespace {

using testing_files::ScratchDir;
using testing_files::write_bytes;

// Each tensor is a single BF16 element, 0x3F80 stored low byte first, which is 1.0. The ASSERT
// returns from this helper alone, so after a failed write the calling test still runs on.
void write_shard(const std::string& path, const std::vector<std::string>& names) {
  static const std::vector<uint8_t> two = {0x80, 0x3F};
  std::vector<TensorRef> refs;
  for (const std::string& n : names) refs.push_back(TensorRef{{1}, n, "BF16", two});
  ASSERT_EQ(write_safetensors(path, {{"format", "pt"}}, refs), std::nullopt);
}

// A successful open gives "(opened)", so a case that should have been refused fails as a plain
// text mismatch instead of asking a good result for its error.
std::string open_error(const std::string& dir) {
  auto r = open_checkpoint(dir);
  return r ? std::string("(opened)") : r.error().message;
}

TEST(Checkpoint, SingleFile) {
  ScratchDir d;
  write_shard(d.file("model.safetensors"), {"a", "b"});
  auto ck = open_checkpoint(d.path);
  ASSERT_TRUE(ck) << ck.error().message;
  EXPECT_EQ(ck->files.size(), 1u);
  EXPECT_FALSE(ck->weight_map);
  EXPECT_FALSE(ck->block_size);
  auto found = find_tensor(*ck, "b");
  ASSERT_TRUE(found);
  EXPECT_EQ(found->tensor->name, "b");
  // The hit points into the checkpoint's own file list, so it must not be used once ck is
  // reassigned or gone.
  EXPECT_EQ(found->file, &ck->files[0]);
  EXPECT_FALSE(find_tensor(*ck, "c"));
  EXPECT_EQ(all_shard_tensors(*ck), (std::vector<std::string>{"a", "b"}));
  auto bytes = read_tensor_bytes(*ck, "a");
  ASSERT_TRUE(bytes);
  EXPECT_EQ(*bytes, (std::vector<uint8_t>{0x80, 0x3F}));
  auto f32 = read_tensor_f32(*ck, "a");
  ASSERT_TRUE(f32);
  // BF16 is the upper half of an F32, so widening puts two zero bytes in front: 80 3F becomes 00
  // 00 80 3F, still 1.0.
  EXPECT_EQ(*f32, (std::vector<uint8_t>{0, 0, 0x80, 0x3F}));
  EXPECT_EQ(read_tensor_f32(*ck, "zz").error(), "no tensor zz");
  auto missing = read_tensor_bytes(*ck, "zz");
  EXPECT_EQ(missing.error().message, d.path + ": no tensor zz");
  EXPECT_EQ(missing.error().kind, ErrorKind::NotFound);

  // A file shortened after the open: the read names the file.
  std::filesystem::resize_file(d.file("model.safetensors"), found->tensor->offset + 1);
  // The file now ends one byte past b's offset while b needs two. The open checkpoint still lists
  // b, so the failure comes from the read and not from the lookup.
  EXPECT_EQ(read_tensor_bytes(*ck, "b").error().message, d.file("model.safetensors") + ": failed to fill whole buffer");
}

TEST(Checkpoint, NoWeights) {
  ScratchDir d;
  EXPECT_EQ(open_error(d.path), d.file("model.safetensors") + ": No such file or directory (os error 2)");
}

TEST(Checkpoint, Sharded) {
  ScratchDir d;
  // "extra" is left out of the index below, while the index's "ghost" is in neither shard. Neither
  // mismatch stops the open.
  write_shard(d.file("model-00001-of-00002.safetensors"), {"a", "c", "extra"});
  write_shard(d.file("model-00002-of-00002.safetensors"), {"b"});
  write_bytes(d.file("model.safetensors.index.json"),
              R"({"metadata":{},"weight_map":{"b":"model-00002-of-00002.safetensors",)"
              R"("a":"model-00001-of-00002.safetensors","c":"model-00001-of-00002.safetensors",)"
              R"("ghost":"model-00002-of-00002.safetensors"}})");
  write_bytes(d.file("config.json"), R"({"quantization_config":{"weight_block_size":[128,64]}})");
  auto ck = open_checkpoint(d.path);
  ASSERT_TRUE(ck) << ck.error().message;
  ASSERT_EQ(ck->files.size(), 2u);
  EXPECT_EQ(ck->files[0].path, d.file("model-00002-of-00002.safetensors"));  // order of first mention
  ASSERT_TRUE(ck->weight_map);
  EXPECT_EQ(ck->weight_map->size(), 4u);
  EXPECT_EQ(ck->block_size, std::make_pair(uint64_t{128}, uint64_t{64}));
  EXPECT_TRUE(find_tensor(*ck, "extra"));  // in a shard though not in the map
  EXPECT_FALSE(find_tensor(*ck, "ghost"));
  // The shards hold a, c, extra and b. The map also has four entries, but counts ghost in place of
  // extra.
  EXPECT_EQ(count_shard_tensors(*ck), 4u);

  // An empty map is a valid index: the open succeeds with no files, even though both shards still
  // lie in the directory.
  write_bytes(d.file("model.safetensors.index.json"), R"({"weight_map":{}})");
  ck = open_checkpoint(d.path);
  ASSERT_TRUE(ck);
  EXPECT_TRUE(ck->files.empty());
  EXPECT_EQ(read_tensor_bytes(*ck, "a").error().message, d.path + ": no tensor a");
}

TEST(Checkpoint, BadIndexes) {
  ScratchDir d;
  const std::string index = d.file("model.safetensors.index.json");
  write_shard(d.file("model-1.safetensors"), {"a"});
  // Both shards hold "a" so that the last case, the one that names both files, meets a duplicate.
  // The cases before it never reach that check.
  write_shard(d.file("model-2.safetensors"), {"a"});
  struct Case {
    std::string text;
    std::string error;
  };
  // The "." case passes the name check and fails only when the directory itself is read as a
  // shard, hence its different error. The names "", ".." and one with a slash are refused from the
  // index text alone.
  const std::vector<Case> cases = {
      {"{", index + ": JSON: not a string at byte 1"},
      {"[]", index + ": no weight_map"},
      {R"({"weight_map":[]})", index + ": no weight_map"},
      {R"({"weight_map":{"a":"x/model.safetensors"}})", index + ": a shard not a file of its directory"},
      {R"({"weight_map":{"a":""}})", index + ": a shard not a file of its directory"},
      {R"({"weight_map":{"a":".."}})", index + ": a shard not a file of its directory"},
      {R"({"weight_map":{"a":5}})", index + ": a shard not a file of its directory"},
      {R"({"weight_map":{"a":"."}})", d.file(".") + ": not a safetensors file"},
      {R"({"weight_map":{"a":"model-1.safetensors","b":"model-2.safetensors"}})",
       d.file("model-2.safetensors") + ": a, in two of the shards"},
  };
  for (const Case& c : cases) {
    write_bytes(index, c.text);
    EXPECT_EQ(open_error(d.path), c.error) << c.text;
  }
}

TEST(Checkpoint, BlockSize) {
  ScratchDir d;
  write_shard(d.file("model.safetensors"), {"a"});
  // Wrong length, zero, negative, wrong type and unparsable text each leave the block size unset.
  // A bad config.json does not refuse the checkpoint.
  const std::vector<std::string> none = {
      R"({"quantization_config":{"weight_block_size":[128]}})",
      R"({"quantization_config":{"weight_block_size":[0,128]}})",
      R"({"quantization_config":{"weight_block_size":[-1,128]}})",
      R"({"quantization_config":{"weight_block_size":[128,128,1]}})",
      R"({"quantization_config":[]})",
      "nonsense",
  };
  for (const std::string& text : none) {
    write_bytes(d.file("config.json"), text);
    auto ck = open_checkpoint(d.path);
    ASSERT_TRUE(ck);
    EXPECT_FALSE(ck->block_size) << text;
  }
  // With a repeated key the first one counts: [128,128] is taken and the later 5 is ignored.
  write_bytes(d.file("config.json"),
              R"({"quantization_config":{"weight_block_size":[128,128]},"quantization_config":5})");
  EXPECT_EQ(open_checkpoint(d.path)->block_size, std::make_pair(uint64_t{128}, uint64_t{128}));
}

TEST(Checkpoint, F32Reads) {
  ScratchDir d;
  const std::vector<uint8_t> i8 = {1, 2, 3, 4}, f32 = {0, 0, 0x80, 0x3F};
  ASSERT_EQ(write_safetensors(d.file("model.safetensors"), {{"format", "pt"}},
                              {TensorRef{{4}, "i", "I8", i8}, TensorRef{{1}, "f", "F32", f32}}),
            std::nullopt);
  auto ck = open_checkpoint(d.path);
  ASSERT_TRUE(ck);
  // The I8 tensor is found, but only F32 and BF16 can be given as F32. F32 bytes come back
  // unchanged.
  EXPECT_EQ(read_tensor_f32(*ck, "i").error(), "i is I8, where F32 or BF16 is wanted");
  EXPECT_EQ(*read_tensor_f32(*ck, "f"), f32);
}

TEST(Checkpoint, CheckpointFileNames) {
  for (const char* yes : {"model.safetensors", "model-00001-of-00002.safetensors", "model.safetensors.index.json"}) {
    EXPECT_TRUE(is_checkpoint_file(yes)) << yes;
  }
  // Near misses: another prefix, no extension, a capital letter, a cut extension and a missing
  // dot. The match is case-sensitive, and config.json does not count as a checkpoint file.
  for (const char* no : {"pelk-part-00001.safetensors", "model", "Model.safetensors", "model.safetensor",
                         "modelsafetensors", "config.json"}) {
    EXPECT_FALSE(is_checkpoint_file(no)) << no;
  }
}

}  // namespace
}  // namespace pelk
