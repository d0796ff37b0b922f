/*
 * Sorts a layer's experts into a 2-bit and a 3-bit group and reads single experts from the
 * checkpoint files into their places on demand. plan_host_reads does the lookups and size checks
 * once, giving each of an expert's six members a file, an offset and a destination.
 * read_expert_members then works from that plan alone: it merges nearby members into one read,
 * copies each to its destination and clears the padding. Reads go through O_DIRECT where the file
 * system takes it and through a buffered descriptor otherwise. Readers share the plan and its open
 * files, while the read buffer belongs to the calling thread.
 */
#include "offload/moe_hb.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>

#include "base/error.h"
#include "base/text.h"
#include "packer/save_old.h"

namespace pelk {

// The group is the bit width minus 2, and the slot is the expert's position among those of its
// group. Widths 2, 3, 3, 2 give groups 0, 1, 1, 0, slots 0, 0, 1, 1 and ids {0, 3} and {1, 2}.
// Both matrices of an expert must have the same width, because one layout describes the pair. The
// width must be 2 or 3, since the group indexes ids.
Result<HbGrouping, std::string> group_experts_by_bits(const JsonValue& manifest, const NemotronHConfig& c,
                                                      uint64_t layer) {
  const std::string X = hb_experts_name(c, layer);
  HbGrouping g;
  for (uint64_t e = 0; e < c.n_routed_experts; ++e) {
    const std::string base = X + "." + std::to_string(e);
    auto up = read_tensor_orientation(manifest, base + ".up_proj", c.moe_intermediate_size, c.moe_latent_size, false);
    if (!up) return err(std::move(up).error());
    auto down = read_tensor_orientation(manifest, base + ".down_proj", c.moe_intermediate_size, c.moe_latent_size, true);
    if (!down) return err(std::move(down).error());
    if (*up != *down) return err(hb_widths_differ(X, e, *up, *down));
    const uint8_t group = uint8_t(*up - 2);
    g.group.push_back(group);
    g.slot.push_back(uint16_t(g.ids[group].size()));
    g.ids[group].push_back(uint16_t(e));
  }
  return g;
}

Result<HbLayerExperts, std::string> plan_grouped_experts(const Checkpoint& checkpoint, const NemotronHConfig& c,
                                                         uint64_t layer, const HbGrouping& grouping) {
  HbLayerExperts out;
  for (uint32_t g = 0; g < 2; ++g) {
    // A group without experts keeps its default value, so only a group in use gets a layout and a
    // count.
    if (grouping.ids[g].empty()) continue;
    auto layout = hb_matrix_layout(g + 2, c.moe_intermediate_size, c.moe_latent_size);
    if (!layout) return err(std::move(layout).error());
    (g == 0 ? out.blocks2 : out.blocks3) = HbBlocks{{}, {}, *layout, grouping.ids[g].size()};
  }
  out.group = grouping.group;
  out.slot = grouping.slot;
  auto signs = read_hb_expert_tensor(checkpoint, c, layer);
  if (!signs) return err(std::move(signs).error());
  out.signs = std::move(*signs);
  return out;
}

// ---- reading experts on demand -------------------------------------------------------------------

namespace {

// open is variadic in C, so a wrapper with fixed parameters gives it a signature that the call
// table can point to.
int system_open(const char* path, int flags, mode_t mode) { return ::open(path, flags, mode); }
ssize_t system_pread(int fd, void* buffer, size_t bytes, off_t offset) { return ::pread(fd, buffer, bytes, offset); }

// Direct reads need the file offset, the length and the memory address aligned; all three are kept
// to this size.
constexpr uint64_t kAlign = 4096;
// Two members at most this far apart are fetched by one read, and the bytes between them are
// thrown away.
constexpr uint64_t kMergeGap = 65536;

uint64_t align_down(uint64_t n) { return n / kAlign * kAlign; }
// The sum wraps for sizes near the top of the range, which is why ensure_read_buffer tests the
// size first.
uint64_t align_up(uint64_t n) { return (n + kAlign - 1) / kAlign * kAlign; }

// Reads exactly [offset, offset + bytes) into `to`; "{path}: the file ends at ..." when it ends
// first.
Status read_exact(const PackFile& f, int fd, uint8_t* to, uint64_t offset, uint64_t bytes) {
  uint64_t got = 0;
  while (got < bytes) {
    ssize_t n = pack_file_calls().pread(fd, to + got, bytes - got, off_t(offset + got));
    if (n < 0) {
      if (errno == EINTR) continue;
      return path_error_text(f.path, errno);
    }
    // A read of zero bytes is the end of the file; without this exit the loop would never finish.
    if (n == 0)
      return f.path + ": the file ends at " + std::to_string(offset + got) + ", " + std::to_string(bytes - got) +
             " bytes before the end of the range read";
    got += uint64_t(n);
  }
  return std::nullopt;
}

// Direct reads from the aligned start. Gives "refused" when the file system refuses them.
struct DirectResult {
  Status error;
  bool refused = false;
};
// aligned_bytes may reach past the end of the file, so success is judged by needed, the distance
// from the aligned start to the last wanted byte. For bytes 5000 to 9000 of a 9100-byte file the
// read starts at 4096 and asks for 8192; it gets 5004, which covers the 4904 needed.
DirectResult read_direct(const PackFile& f, uint8_t* buffer, uint64_t aligned_start, uint64_t aligned_bytes,
                         uint64_t needed) {
  uint64_t got = 0;
  while (got < needed) {
    ssize_t n = pack_file_calls().pread(f.fd.get(), buffer + got, aligned_bytes - got, off_t(aligned_start + got));
    if (n < 0) {
      if (errno == EINTR) continue;
      // EINVAL is how a file system turns down a direct read, so it is reported as a refusal for
      // the caller to retry buffered, not as an error.
      if (errno == EINVAL) return {std::nullopt, true};
      return {path_error_text(f.path, errno), false};
    }
    got += uint64_t(n);
    // A short read that stops off a page boundary is the file's end.
    if (n == 0 || (got < needed && (aligned_start + got) % kAlign != 0))
      return {f.path + ": the file ends at " + std::to_string(aligned_start + got) + ", " + std::to_string(needed - got) +
                  " bytes before the end of the range read",
              false};
  }
  return {};
}

// A file that was opened without O_DIRECT already has a buffered descriptor. For the others a
// second one is opened on first need, once for all threads. A failed open also counts as that one
// time, so later calls give the same stored error.
Result<int, std::string> buffered_fd(PackFile& f) {
  if (!f.direct) return f.fd.get();
  std::call_once(f.buffered_once, [&] {
    int fd = pack_file_calls().open(f.path.c_str(), O_RDONLY | O_CLOEXEC, 0666);
    if (fd < 0) f.buffered_error = path_error_text(f.path, errno);
    else f.buffered = UniqueFd(fd);
  });
  if (!f.buffered.valid()) return err(f.buffered_error);
  return f.buffered.get();
}

// The read buffer of this thread, taken for one expert's read.
struct TakenBuffer {
  ReadBuffer& buffer;
  // Catches a second read starting on the same thread while the first still uses the buffer, which
  // would overwrite its bytes. The destructor frees the mark on every early return.
  explicit TakenBuffer(ReadBuffer& b) : buffer(b) {
    if (b.taken) internal_fault("a read buffer that is free");
    b.taken = true;
  }
  ~TakenBuffer() { buffer.taken = false; }
};

// The test skips empty gaps and keeps to - from from wrapping around.
void zero_between(std::span<uint8_t> place, uint64_t from, uint64_t to) {
  if (from < to) std::memset(place.data() + from, 0, to - from);
}

}  // namespace

// Returns a reference to the one shared table, so an entry replaced through it takes effect for
// every later open and read here.
PackFileCalls& pack_file_calls() {
  static PackFileCalls calls{system_open, system_pread};
  return calls;
}

ReadBuffer::~ReadBuffer() { std::free(ptr); }

// The buffer only grows, and its old contents are not carried over, so a span from an earlier call
// must not be used after a larger request. A request for 10000 bytes allocates 12288, a multiple
// of the alignment as aligned_alloc wants, and returns a span of 10000. The old memory is freed
// only once the new is there, so a failed allocation leaves the buffer usable.
Result<std::span<uint8_t>, std::string> ensure_read_buffer(ReadBuffer& buffer, uint64_t bytes) {
  if (bytes > buffer.capacity) {
    if (bytes > UINT64_MAX - kAlign) return err(std::string("a read buffer of an invalid size"));
    const uint64_t rounded = align_up(bytes);
    void* p = std::aligned_alloc(kAlign, rounded);
    if (!p) return err(std::to_string(bytes >> 20) + " MiB for a read buffer");
    std::free(buffer.ptr);
    buffer.ptr = static_cast<uint8_t*>(p);
    buffer.capacity = rounded;
  }
  return std::span<uint8_t>(buffer.ptr, bytes);
}

Result<std::unique_ptr<PackFile>, std::string> open_pack_file(const std::string& path) {
  auto f = std::make_unique<PackFile>();
  f->path = path;
  int fd = pack_file_calls().open(path.c_str(), O_RDONLY | O_CLOEXEC | O_DIRECT, 0666);
  // Set before the fallback below, so it is true only when the O_DIRECT open itself succeeded.
  // Only EINVAL leads to a second try; a missing file, for one, fails at once.
  f->direct = fd >= 0;
  if (fd < 0 && errno == EINVAL) fd = pack_file_calls().open(path.c_str(), O_RDONLY | O_CLOEXEC, 0666);
  if (fd < 0) return err(path_error_text(path, errno));
  f->fd = UniqueFd(fd);
  return f;
}

Result<std::shared_ptr<HbReadPlan>, std::string> plan_host_reads(const Checkpoint& checkpoint,
                                                                 const NemotronHConfig& c, uint64_t layer,
                                                                 const std::vector<uint8_t>& groups) {
  const std::string X = hb_experts_name(c, layer);
  auto plan = std::make_shared<HbReadPlan>();
  for (uint32_t g = 0; g < 2; ++g) {
    auto layout = hb_matrix_layout(g + 2, c.moe_intermediate_size, c.moe_latent_size);
    if (!layout) return err(std::move(layout).error());
    plan->layouts[g] = *layout;
  }
  std::vector<std::string> paths;
  static const char* const kMatrices[2] = {"up_proj", "down_proj"};
  static const char* const kMembers[3] = {"data", "blocks", "codebook"};
  for (uint64_t e = 0; e < c.n_routed_experts; ++e) {
    if (e >= groups.size() || groups[e] > 1) internal_fault("a group of each expert");
    HbExpertReads reads;
    reads.group = groups[e];
    const HbLayout& L = plan->layouts[reads.group];
    const HbPartBytes bytes = hb_part_bytes(L.bits, L.rows, L.cols);
    const uint64_t sizes[3] = {bytes.codes, bytes.scales, bytes.table};
    // Rows are up and down, columns are data, blocks and codebook. Data goes to the code block,
    // the up half at 0 and the down half at L.codes; the other two go to the side block.
    const uint64_t destinations[2][3] = {{0, 0, L.scales}, {L.codes, L.down_scales, L.down_table}};
    for (int m = 0; m < 2; ++m)
      for (int k = 0; k < 3; ++k) {
        const std::string name = X + "." + std::to_string(e) + "." + kMatrices[m] + ".pelk_" + kMembers[k];
        auto found = find_tensor(checkpoint, name);
        if (!found) return err(checkpoint.dir + ": no tensor " + name);
        const SafetensorsTensor& t = *found->tensor;
        // The exact size is demanded here because read_expert_members copies the planned byte
        // counts without looking at the tensor again.
        if (t.dtype != "U8" || t.length != sizes[k])
          return err(name + " is " + std::to_string(t.length) + " bytes of " + t.dtype + ", where an expert's " +
                     kMembers[k] + " at " + std::to_string(L.bits) + " bits are " + std::to_string(sizes[k]) + " of U8");
        // Paths come from the checkpoint's own index; one PackFile for each.
        auto at = std::find(paths.begin(), paths.end(), found->file->path);
        // insert returns a valid position even when the vector moves, which the file number
        // computed next depends on.
        if (at == paths.end()) at = paths.insert(paths.end(), found->file->path);
        reads.members[size_t(3 * m + k)] = {t.offset, uint32_t(destinations[m][k]), uint32_t(sizes[k]),
                                            uint16_t(at - paths.begin()), uint8_t(k == 0 ? 0 : 1)};
      }
    plan->experts.push_back(reads);
  }
  // Opened in the order of paths, so that a member's file number is also its index in plan->files.
  for (const std::string& p : paths) {
    auto f = open_pack_file(p);
    if (!f) return err(std::move(f).error());
    plan->files.push_back(std::move(*f));
  }
  return plan;
}

// ids turns a group index into the model's expert number: with ids {1, 2}, read(0) loads expert 1.
// The shared pointer keeps the plan and its open files alive as long as a reader exists.
HbExpertReader make_expert_reader(std::shared_ptr<const HbReadPlan> plan, std::vector<uint16_t> ids) {
  return HbExpertReader{std::move(ids), std::move(plan)};
}

Status HbExpertReader::read(uint64_t i, std::span<uint8_t> code, std::span<uint8_t> side) const {
  if (i >= ids.size()) return "expert " + std::to_string(i) + " of a group of " + std::to_string(ids.size());
  return read_expert_members(*plan, ids[i], code, side);
}

// Both spans must have exactly the block sizes of the expert's layout. After an error the place
// may be partly overwritten and must not be taken to hold either the old or the new expert.
Status read_expert_members(const HbReadPlan& plan, uint64_t e, std::span<uint8_t> code, std::span<uint8_t> side) {
  if (e >= plan.experts.size()) return "expert " + std::to_string(e) + " of " + std::to_string(plan.experts.size());
  const HbExpertReads& reads = plan.experts[e];
  const HbLayout& L = plan.layouts[reads.group];
  if (code.size() != L.code_block || side.size() != L.side_block)
    return "a place of " + std::to_string(code.size()) + " + " + std::to_string(side.size()) + " bytes for an expert of " +
           std::to_string(L.code_block) + " + " + std::to_string(L.side_block);
  // Sorted in a copy, since the plan is const and shared. Ordering by file and then offset puts
  // members that can be merged next to each other.
  std::array<MemberRead, 6> sorted = reads.members;
  std::stable_sort(sorted.begin(), sorted.end(), [](const MemberRead& a, const MemberRead& b) {
    return a.file != b.file ? a.file < b.file : a.file_offset < b.file_offset;
  });
  // Kept between calls, so a thread allocates again only when a read is larger than those before.
  thread_local ReadBuffer buffer;
  TakenBuffer taken(buffer);
  size_t first = 0;
  while (first < sorted.size()) {
    const uint16_t file = sorted[first].file;
    const uint64_t start = sorted[first].file_offset;
    uint64_t end = start + sorted[first].bytes;
    size_t last = first + 1;
    // A member joins when it starts within the gap after the current end. With a first member at
    // 1000 of 5000 bytes, one at 70000 joins, as 6000 + 65536 is 71536, and one at 200000 starts a
    // new read if the range still ends below 134464.
    while (last < sorted.size() && sorted[last].file == file && sorted[last].file_offset <= end + kMergeGap) {
      end = std::max(end, sorted[last].file_offset + sorted[last].bytes);
      ++last;
    }
    if (file >= plan.files.size()) internal_fault("a file of the plan");
    PackFile& f = *plan.files[file];
    uint64_t base = start;  // the file offset of the buffer's first byte
    bool done = false;
    if (f.direct && !f.direct_refused.load()) {
      const uint64_t aligned = align_down(start);
      auto room = ensure_read_buffer(buffer, align_up(end) - aligned);
      if (!room) return std::move(room).error();
      DirectResult r = read_direct(f, room->data(), aligned, room->size(), end - aligned);
      if (r.error) return r.error;
      // Remembered for the file, so later reads go straight to the buffered path.
      if (r.refused) f.direct_refused.store(1);
      else {
        // The buffer now begins at the aligned offset: a member at 5000 with base 4096 is found
        // 904 bytes in.
        base = aligned;
        done = true;
      }
    }
    // The buffered read takes the exact range with no alignment, then asks the kernel to drop
    // those pages from its cache.
    if (!done) {
      auto room = ensure_read_buffer(buffer, end - start);
      if (!room) return std::move(room).error();
      auto fd = buffered_fd(f);
      if (!fd) return std::move(fd).error();
      if (Status e2 = read_exact(f, *fd, room->data(), start, end - start)) return e2;
      (void)posix_fadvise(*fd, off_t(start), off_t(end - start), POSIX_FADV_DONTNEED);
    }
    for (size_t i = first; i < last; ++i) {
      const MemberRead& m = sorted[i];
      std::span<uint8_t> part = m.part == 0 ? code : side;
      // Widened to 64 bits so that the sum of two 32-bit values cannot wrap past the test.
      if (uint64_t(m.destination) + m.bytes > part.size()) internal_fault("a member inside its place");
      std::memcpy(part.data() + m.destination, buffer.ptr + (m.file_offset - base), m.bytes);
    }
    first = last;
  }
  // The padding, so that a place keeps nothing of the expert it held before.
  const HbPartBytes b = hb_part_bytes(L.bits, L.rows, L.cols);
  // Each range runs from the end of one member to the start of the next, or to the end of the
  // block: up codes of 5000 bytes with L.codes at 8192 clear bytes 5000 to 8191. The starts must
  // agree with the destinations in plan_host_reads, or this would wipe data just copied.
  zero_between(code, b.codes, L.codes);
  zero_between(code, L.codes + b.codes, code.size());
  zero_between(side, b.scales, L.scales);
  zero_between(side, L.scales + b.table, L.down_scales);
  zero_between(side, L.down_scales + b.scales, L.down_table);
  zero_between(side, L.down_table + b.table, side.size());
  return std::nullopt;
}

}  // namespace pelk
