// Zurezuzizud experts read from a packed save: the grouping by bits from the manifest, the layer
// record without bytes, and single experts read into a code place and a side place over two
// files, with merged runs, direct reads and their fallbacks.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cerrno>
#include <map>
#include <random>

#include "hb_save.h"

namespace pelk {
namespace {

using test::HbSave;
using test::kX;

TEST(HbGrouping, ByBitsFromTheManifest) {
  HbSave save({2, 3, 2, 3, 3});
  auto g = group_experts_by_bits(save.manifest(), save.config, 0);
  ASSERT_TRUE(g) << g.error();
  // Group 0 holds the 2-bit experts and group 1 the 3-bit ones. A slot counts within its group, so
  // expert 3, the second of 3 bits, has slot 1, and ids[1][1] leads back to it.
  EXPECT_EQ(g->group, (std::vector<uint8_t>{0, 1, 0, 1, 1}));
  EXPECT_EQ(g->slot, (std::vector<uint16_t>{0, 0, 1, 1, 2}));
  EXPECT_EQ(g->ids[0], (std::vector<uint16_t>{0, 2}));
  EXPECT_EQ(g->ids[1], (std::vector<uint16_t>{1, 3, 4}));
  Checkpoint ck = save.write();
  auto layer = plan_grouped_experts(ck, save.config, 0, *g);
  ASSERT_TRUE(layer) << layer.error();
  ASSERT_TRUE(layer->blocks2 && layer->blocks3);
  EXPECT_EQ(layer->blocks2->experts, 2u);
  EXPECT_EQ(layer->blocks3->experts, 3u);
  EXPECT_TRUE(layer->blocks3->code.empty() && layer->blocks3->side.empty());
  EXPECT_EQ(layer->blocks3->layout, *hb_matrix_layout(3, 64, 32));
  const auto& signs = save.files[1].at("backbone.layers.0.mixer.pelk_rot_signs").bytes;
  EXPECT_EQ(layer->signs, std::vector<int8_t>(signs.begin(), signs.end()));

  // A save of one kind keeps its group number: 3-bit experts stay group 1 even when group 0 is
  // empty.
  HbSave three({3, 3, 3});
  auto all = group_experts_by_bits(three.manifest(), three.config, 0);
  ASSERT_TRUE(all);
  Checkpoint ck3 = three.write();
  auto only = plan_grouped_experts(ck3, three.config, 0, *all);
  ASSERT_TRUE(only);
  EXPECT_FALSE(only->blocks2);
  EXPECT_EQ(only->group, (std::vector<uint8_t>{1, 1, 1}));
  EXPECT_EQ(only->slot, (std::vector<uint16_t>{0, 1, 2}));

  HbSave mixed({2, 2});
  // There are two pairs an expert, up and then down, so pair 3 is expert 1's down matrix. With its
  // halves at different bits the expert fits neither group.
  mixed.packs.pairs[3].value = parse_json(R"({"layout":"c3r","tiers":[184549376,0,0],"shape":[64,32],"transposed":true})").value;
  EXPECT_EQ(group_experts_by_bits(mixed.manifest(), mixed.config, 0).error(),
            kX + ".1: its up matrix is 2 bits and its down matrix 3");
}

// The reader's system calls, counted and, when asked, refusing O_DIRECT at open or at read.
struct Calls {
  // The state is static because the hooks are plain functions with no object to carry it, so two
  // Calls must not be alive at once.
  static inline bool refuse_open = false, refuse_read = false;
  // Counts only the reads handed on to the system; a refused direct read goes into refused
  // instead.
  static inline std::map<int, int> reads;  // per descriptor
  static inline int refused = 0;
  static int open(const char* path, int flags, mode_t mode) {
    // EINVAL is the error Linux gives for O_DIRECT on a file system without it, so the reader
    // meets the real case.
    if (refuse_open && (flags & O_DIRECT)) {
      errno = EINVAL;
      return -1;
    }
    return ::open(path, flags, mode);
  }
  static ssize_t pread(int fd, void* to, size_t n, off_t at) {
    // The flags are asked of the descriptor itself, so a read of the same file through a buffered
    // descriptor passes.
    if (refuse_read && (fcntl(fd, F_GETFL) & O_DIRECT)) {
      ++refused;
      errno = EINVAL;
      return -1;
    }
    ++reads[fd];
    return ::pread(fd, to, n, at);
  }
  // This initialiser runs before the constructor's body installs the new hooks, so it keeps the
  // former ones for the destructor to put back.
  PackFileCalls saved = pack_file_calls();
  Calls(bool open_refused, bool read_refused) {
    refuse_open = open_refused;
    refuse_read = read_refused;
    // The counters outlive each object and have to be cleared for the next one.
    reads.clear();
    refused = 0;
    pack_file_calls() = {&Calls::open, &Calls::pread};
  }
  ~Calls() { pack_file_calls() = saved; }
  static int total() {
    int n = 0;
    for (auto [fd, c] : reads) n += c;
    return n;
  }
};

Status read_into(const HbReadPlan& plan, uint64_t e, std::vector<uint8_t>& code, std::vector<uint8_t>& side) {
  // Both buffers get the exact sizes of the expert's group, since read_expert_members refuses a
  // place of another size. The fill makes a byte that was not written differ from the expected
  // ones.
  const HbLayout& L = plan.layouts[plan.experts[e].group];
  code.assign(L.code_block, 0xEE);  // a reused place: old bytes everywhere
  side.assign(L.side_block, 0xEE);
  return read_expert_members(plan, e, code, side);
}

TEST(HbReading, EveryByteWhereTheFilesSay) {
  struct Case {
    const char* name;
    bool refuse_open, refuse_read;
  };
  const Case cases[] = {{"direct", false, false}, {"O_DIRECT refused at open", true, false},
                        {"O_DIRECT refused at read", false, true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    HbSave save({2, 3, 3});
    Checkpoint ck = save.write();
    // The hooks must be in place before the plan is made, because the plan opens the files.
    Calls calls(c.refuse_open, c.refuse_read);
    auto plan = plan_host_reads(ck, save.config, 0, {0, 1, 1});
    ASSERT_TRUE(plan) << plan.error();
    ASSERT_EQ((*plan)->files.size(), 2u);
    for (const auto& f : (*plan)->files) EXPECT_EQ(f->direct, !c.refuse_open);
    // Expert 0 is read again at the end, when a refusal of direct reads has already been
    // remembered.
    for (uint64_t e : {0, 1, 2, 0}) {
      std::vector<uint8_t> code, side;
      // The count is taken per expert. Refused reads are not in it, so the fallback also shows two
      // reads, one for each file.
      const int before = Calls::total();
      ASSERT_EQ(read_into(**plan, e, code, side), std::nullopt);
      auto [want_code, want_side] = save.expected(e);
      EXPECT_EQ(code, want_code) << e;
      EXPECT_EQ(side, want_side) << e;
      EXPECT_EQ(Calls::total() - before, 2) << "one run in each file";
    }
    // A refused direct read is asked once a file; later reads go buffered at once.
    EXPECT_EQ(Calls::refused, c.refuse_read ? 2 : 0);
    for (const auto& f : (*plan)->files) EXPECT_EQ(f->direct_refused.load(), c.refuse_read ? 1 : 0);
    // The reader counts by position in its list: position 1 is expert 2 of the save, and position
    // 2 is already past the end.
    HbExpertReader reader = make_expert_reader(*plan, {1, 2});
    std::vector<uint8_t> code(save.expected(2).first.size()), side(save.expected(2).second.size());
    ASSERT_EQ(reader.read(1, code, side), std::nullopt);
    EXPECT_EQ(code, save.expected(2).first);
    EXPECT_EQ(reader.read(2, code, side).value_or(""), "expert 2 of a group of 2");
  }
}

TEST(HbReading, NeighboursWithin65536BytesAreOneRun) {
  // The limit is inclusive. A gap of 65536 bytes is read through, giving one run in each of the
  // two files; one byte more splits a run and gives three.
  for (auto [gap, runs] : {std::pair<uint64_t, int>{65536, 2}, {65537, 3}}) {
    SCOPED_TRACE(gap);
    HbSave save({2}, gap);
    Checkpoint ck = save.write();
    Calls calls(true, false);  // buffered: one read a run
    auto plan = plan_host_reads(ck, save.config, 0, {0});
    ASSERT_TRUE(plan) << plan.error();
    std::vector<uint8_t> code, side;
    ASSERT_EQ(read_into(**plan, 0, code, side), std::nullopt);
    EXPECT_EQ(code, save.expected(0).first);
    EXPECT_EQ(side, save.expected(0).second);
    EXPECT_EQ(Calls::total(), runs);
  }
}

TEST(HbReading, Refusals) {
  HbSave save({2, 3});
  Checkpoint ck = save.write();
  auto plan = plan_host_reads(ck, save.config, 0, {0, 1});
  ASSERT_TRUE(plan) << plan.error();
  const HbLayout& L = (*plan)->layouts[0];
  // The code place is one byte too long, so an oversized place is refused just as a short one
  // would be.
  std::vector<uint8_t> code(L.code_block + 1), side(L.side_block);
  EXPECT_EQ(read_expert_members(**plan, 0, code, side).value_or(""),
            "a place of " + std::to_string(L.code_block + 1) + " + " + std::to_string(L.side_block) +
                " bytes for an expert of " + std::to_string(L.code_block) + " + " + std::to_string(L.side_block));
  // The code place still has the wrong size here, yet the message is about the expert: the index
  // is checked before the layout is looked up.
  EXPECT_EQ(read_expert_members(**plan, 2, code, side).value_or(""), "expert 2 of 2");

  // Members refused when the plan is made.
  const std::string blocks = kX + ".1.down_proj.pelk_blocks";
  HbSave i8({2, 3});
  // The length stays right at 128 bytes and the element type alone differs.
  i8.member(1, blocks, hb_part_bytes(3, 64, 32).scales, "I8");
  Checkpoint ck8 = i8.write();
  EXPECT_EQ(plan_host_reads(ck8, i8.config, 0, {0, 1}).error(),
            blocks + " is 128 bytes of I8, where an expert's blocks at 3 bits are 128 of U8");
  HbSave shorter({2, 3});
  // Now the type is right and the length is one byte short.
  shorter.member(1, blocks, 127);
  Checkpoint cks = shorter.write();
  EXPECT_EQ(plan_host_reads(cks, shorter.config, 0, {0, 1}).error(),
            blocks + " is 127 bytes of U8, where an expert's blocks at 3 bits are 128 of U8");
  HbSave missing({2, 3});
  // With the tensor gone, the message names the directory and the tensor, as no single file can be
  // blamed.
  missing.files[1].erase(blocks);
  Checkpoint ckm = missing.write();
  EXPECT_EQ(plan_host_reads(ckm, missing.config, 0, {0, 1}).error(), missing.dir.str() + ": no tensor " + blocks);
}

TEST(HbReading, AFileCutShort) {
  for (bool direct : {true, false}) {
    SCOPED_TRACE(direct);
    HbSave save({2, 2});
    Checkpoint ck = save.write();
    Calls calls(!direct, false);
    // The plan is made while the file is whole, so the cut shows only when the range is read.
    auto plan = plan_host_reads(ck, save.config, 0, {0, 0});
    ASSERT_TRUE(plan) << plan.error();
    // b.safetensors ends with expert 1's down codes (the last name): cut 5 bytes into them.
    const SafetensorsTensor* last = nullptr;
    for (const auto& f : ck.files)
      for (const auto& t : f.tensors)
        if (t.name == kX + ".1.down_proj.pelk_data") last = &t;
    ASSERT_NE(last, nullptr);
    const std::string path = save.dir.file("b.safetensors");
    // Five bytes of the last member remain, so the file ends length - 5 bytes before the planned
    // end. The direct and the buffered read must report the same numbers.
    ASSERT_EQ(::truncate(path.c_str(), off_t(last->offset + 5)), 0);
    std::vector<uint8_t> code, side;
    EXPECT_EQ(read_into(**plan, 1, code, side).value_or(""),
              path + ": the file ends at " + std::to_string(last->offset + 5) + ", " +
                  std::to_string(last->length - 5) + " bytes before the end of the range read");
  }
}

TEST(HbReading, ReadBufferGrowsInPages) {
  ReadBuffer b;
  // The capacity is rounded up to whole pages of 4096 bytes while the returned span keeps the size
  // asked for. Direct reads need the aligned address.
  auto one = ensure_read_buffer(b, 10);
  ASSERT_TRUE(one);
  EXPECT_EQ(b.capacity, 4096u);
  EXPECT_EQ(reinterpret_cast<uintptr_t>(one->data()) % 4096, 0u);
  EXPECT_EQ(one->size(), 10u);
  uint8_t* first = b.ptr;
  ASSERT_TRUE(ensure_read_buffer(b, 4096));
  // A request that fits keeps the same memory; one byte more, at 4097, moves to two pages.
  EXPECT_EQ(b.ptr, first);
  ASSERT_TRUE(ensure_read_buffer(b, 4097));
  EXPECT_EQ(b.capacity, 8192u);
  // Rounding this size up to a page would pass 64 bits, so it has to fail and not wrap round to a
  // small buffer.
  EXPECT_FALSE(ensure_read_buffer(b, ~uint64_t(0)));
}

}  // namespace
}  // namespace pelk
