/*
 * Maps the files that hold one layer's experts and works out where each kept expert's data and
 * tables lie. open_expert_files chooses between two forms: a run, where equal-sized experts lie
 * end to end and a start and stride describe them all, and a scattered form with an address and
 * size per expert, possibly spread over copy files. Both check every tensor's type, shape and
 * position before giving out addresses into the mappings, which the result keeps alive through
 * shared pointers. pin_pack_experts can then move a scattered layer into one page-locked buffer,
 * after which the files are no longer needed.
 */
#include "weights/expert_files.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>

#include "base/fs.h"
#include "base/threads.h"

namespace pelk {

namespace {

std::string n(uint64_t v) { return std::to_string(v); }

// Rounds v up to a multiple of m, which must not be zero: 300 with m = 256 gives 512, and 256
// stays 256. The sum wraps for v near the top of the range.
uint64_t round_up(uint64_t v, uint64_t m) { return (v + m - 1) / m * m; }

std::string shape_text(std::span<const uint64_t> shape) {
  std::string s = "[";
  for (size_t i = 0; i < shape.size(); ++i) s += (i ? ", " : "") + n(shape[i]);
  return s + "]";
}

// digits is a minimum width. Expert 7 with part d.1 is e007.d.1 at three digits and e0007.d.1 at
// four, while expert 1234 has the same name at both. The buffer has room for the longest 64-bit
// number.
std::string tensor_name(uint64_t expert, std::string_view part, int digits) {
  char name[64];
  std::snprintf(name, sizeof name, "e%0*llu.", digits, static_cast<unsigned long long>(expert));
  return name + std::string(part);
}

// One layer or copy file: its header and its mapping.
struct OpenFile {
  std::string path;
  SafetensorsFile header;
  // Shared, so that a LayerExperts can hold the mapping after this struct is gone.
  std::shared_ptr<PackMapping> map;
};

Result<OpenFile, std::string> open_file(const std::string& path) {
  auto header = read_safetensors_header(path);
  if (!header) return err(header.error().text());
  auto map = map_pack_file(path);
  if (!map) return err(map.error());
  return OpenFile{path, std::move(*header), std::move(*map)};
}

// Proves that the kept experts form a regular run, so that expert k is found by stride alone. The
// caller must have made sure that at least one expert is kept, because the first one sets the two
// starting offsets.
Result<LayerExperts, std::string> open_run(const PackLayer& l, const OpenFile& f, uint64_t h, uint64_t i) {
  // Data per expert is i down rows and 2i up rows of h / 4 bytes; tables are 3i rows of four
  // 2-byte entries. For h = 2048 and i = 768 that is 1,179,648 data bytes and 18,432 table bytes.
  const uint64_t r = 3 * h * i / 4, tstride = 24 * i, q = h / 4;
  const uint64_t e0 = l.kept[0];
  const uint64_t down_tables[2] = {i, 4}, up_tables[2] = {2 * i, 4}, down_rows[2] = {i, q}, up_rows[2] = {2 * i, q};
  auto w0 = find_expert_tensor(f.header, f.path, e0, "d.1", "BF16", down_tables);
  if (!w0) return err(w0.error());
  auto x0 = find_expert_tensor(f.header, f.path, e0, "d.0", "U8", down_rows);
  if (!x0) return err(x0.error());
  for (uint64_t k = 0; k < l.kept.size(); ++k) {
    const uint64_t e = l.kept[k];
    auto misplaced = [&] {
      return err(f.path + ": expert " + n(e) + "'s tensors are not where the " + n(k) +
                 "th expert's are in a run of the kept experts end to end");
    };
    auto d1 = find_expert_tensor(f.header, f.path, e, "d.1", "BF16", down_tables);
    if (!d1) return err(d1.error());
    if (*d1 != *w0 + k * tstride) return misplaced();
    auto u1 = find_expert_tensor(f.header, f.path, e, "u.1", "BF16", up_tables);
    if (!u1) return err(u1.error());
    // The down table takes i rows * 4 entries * 2 bytes = 8i bytes, and the up table must begin
    // right after it.
    if (*u1 != *d1 + 8 * i) return misplaced();
    auto d0 = find_expert_tensor(f.header, f.path, e, "d.0", "U8", down_rows);
    if (!d0) return err(d0.error());
    if (*d0 != *x0 + k * r) return misplaced();
    auto u0 = find_expert_tensor(f.header, f.path, e, "u.0", "U8", up_rows);
    if (!u0) return err(u0.error());
    if (*u0 != *d0 + i * q) return misplaced();
  }
  const uint64_t count = l.kept.size();
  // Positions rise with k and every expert was checked against its stride, so testing the end of
  // the last one covers the rest.
  if (*x0 + count * r > f.map->len || *w0 + count * tstride > f.map->len)
    return err(f.path + ": the tensors reach past the end of the file");
  LayerExperts out;
  out.run = true;
  out.file = f.map;
  out.data_stride = r;
  out.table_stride = tstride;
  out.x0 = *x0;
  out.w0 = *w0;
  // Views carry absolute addresses within the mapping, while x0 and w0 stay offsets from the start
  // of the file.
  const uint64_t start = reinterpret_cast<uint64_t>(f.map->data);
  for (uint64_t k = 0; k < count; ++k) out.views.push_back({start + *x0 + k * r, start + *w0 + k * tstride, h, i, 1, 1});
  out.place_data_bytes = r;
  out.place_table_bytes = tstride;
  return out;
}

// Resolves each expert on its own, since formats and therefore sizes may differ and a placement
// may direct an expert to a copy file. Takes the layer file by value and passes its mapping on to
// the result.
Result<LayerExperts, std::string> open_scattered(const OffloadPack& pack, const PackLayer& l, OpenFile layer_file) {
  const uint64_t h = pack.hidden_size, i = pack.moe_intermediate_size;
  std::vector<std::optional<OpenFile>> copies;
  if (l.copies) {
    copies.resize(l.copies->files.size());
    for (uint64_t k = 0; k < copies.size(); ++k) {
      const auto& name = l.copies->files[k];
      // A copy file is opened only if it has a name, a directory, and at least one expert placed
      // in it. Others keep an empty slot, so indexes still match the placements.
      const bool named = std::any_of(l.copies->placements.begin(), l.copies->placements.end(),
                                     [&](std::optional<uint8_t> p) { return p && *p == k; });
      if (!name || !named || k >= pack.copy_dirs.size()) continue;
      auto f = open_file(join_path(pack.copy_dirs[k], *name));
      if (!f) return err(f.error());
      copies[k] = std::move(*f);
    }
  }
  const bool any_copy = std::any_of(copies.begin(), copies.end(), [](const auto& c) { return c.has_value(); });
  LayerExperts out;
  uint64_t dmax = 0, tmax = 0;
  for (uint64_t k = 0; k < l.kept.size(); ++k) {
    const uint64_t e = l.kept[k];
    const FormatPair p = l.formats[k];
    // An expert comes from the layer file unless its placement names a copy that was opened above.
    const OpenFile* src = &layer_file;
    if (l.copies && l.copies->placements[k] && *l.copies->placements[k] < copies.size() &&
        copies[*l.copies->placements[k]])
      src = &*copies[*l.copies->placements[k]];
    const uint64_t down_rows[2] = {i, format_row_bytes(p.down, h)}, up_rows[2] = {2 * i, format_row_bytes(p.up, h)};
    const uint64_t down_tables[2] = {i, format_entries(p.down)}, up_tables[2] = {2 * i, format_entries(p.up)};
    auto d0 = find_expert_tensor(src->header, src->path, e, "d.0", "U8", down_rows);
    if (!d0) return err(d0.error());
    auto u0 = find_expert_tensor(src->header, src->path, e, "u.0", "U8", up_rows);
    if (!u0) return err(u0.error());
    auto d1 = find_expert_tensor(src->header, src->path, e, "d.1", "BF16", down_tables);
    if (!d1) return err(d1.error());
    auto u1 = find_expert_tensor(src->header, src->path, e, "u.1", "BF16", up_tables);
    if (!u1) return err(u1.error());
    // One address and one length describe both parts, so the up part has to start exactly where
    // the down part ends. Table entries are two bytes each, hence the factor 2.
    if (*u0 != *d0 + down_rows[0] * down_rows[1] || *u1 != *d1 + 2 * down_tables[0] * down_tables[1])
      return err(src->path + ": expert " + n(e) + ": the up's tensors do not follow the down's (" +
                 format_letter(p.down) + " + " + format_letter(p.up) +
                 "): an expert's parts are each copied as one range");
    const uint64_t data = expert_data_bytes(p, h, i), table = expert_table_bytes(p, h, i);
    if (*d0 + data > src->map->len || *d1 + table > src->map->len)
      return err(src->path + ": expert " + n(e) + "'s tensors reach past the end of the file");
    const uint64_t start = reinterpret_cast<uint64_t>(src->map->data);
    out.views.push_back({start + *d0, start + *d1, h, i, p.up, p.down});
    // Without copies the addresses are offsets into the single layer file. With any copy open an
    // offset would not say which file it belongs to, so absolute addresses are stored for all
    // experts, those of the layer file included.
    out.data_addrs.push_back(any_copy ? start + *d0 : *d0);
    out.table_addrs.push_back(any_copy ? start + *d1 : *d1);
    out.data_sizes.push_back(uint32_t(data));
    out.table_sizes.push_back(uint32_t(table));
    out.formats.push_back(p);
    // The up kind sits in the low four bits and the down kind in the high four: up 1 with down 2
    // gives 0x21.
    out.kinds.push_back(uint8_t(format_kind(p.up) | (format_kind(p.down) << 4)));
    dmax = std::max(dmax, data);
    tmax = std::max(tmax, table);
  }
  // A place must fit the largest expert of the layer. A largest data size of 1000 gives 1024, and
  // a largest table of 100 gives 116 rounded to 128, so at least 16 bytes remain after any table.
  out.place_data_bytes = round_up(dmax, 256);
  out.place_table_bytes = round_up(tmax + 16, 16);
  out.file = layer_file.map;
  // Filled only when copies are in use. pin_pack_experts takes an empty list to mean that the
  // addresses are offsets.
  if (any_copy) {
    out.mappings.push_back(layer_file.map);
    for (auto& c : copies)
      if (c) out.mappings.push_back(c->map);
  }
  return out;
}

// Tells the kernel that the cached pages of a file are no longer needed; a file that cannot be
// opened is passed over.
void drop_page_cache(const std::string& path) {
  // The advice is given with length 0, which covers the file to its end. Its result is ignored
  // because a page that stays cached does not affect correctness.
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return;
  (void)::posix_fadvise(fd, 0, 0, POSIX_FADV_DONTNEED);
  ::close(fd);
}

}  // namespace

// Looks for the three-digit name first and then the four-digit one; an error names the three-digit
// form. The returned offset is used by the callers as a distance from the start of the mapped
// file.
Result<uint64_t, std::string> find_expert_tensor(const SafetensorsFile& file, const std::string& path,
                                                 uint64_t expert, std::string_view part, std::string_view dtype,
                                                 std::span<const uint64_t> shape) {
  const std::string name = tensor_name(expert, part, 3);
  auto find = [&](const std::string& wanted) -> const SafetensorsTensor* {
    for (const SafetensorsTensor& t : file.tensors)
      if (t.name == wanted) return &t;
    return nullptr;
  };
  const SafetensorsTensor* t = find(name);
  if (!t) t = find(tensor_name(expert, part, 4));
  if (!t) return err(path + ": no tensor " + name);
  // The wanted shape is derived from the sizes and formats of the pack, so an exact match here is
  // what makes the callers' byte arithmetic valid for this tensor.
  if (t->dtype != dtype || !std::equal(t->shape.begin(), t->shape.end(), shape.begin(), shape.end()) ||
      t->shape.size() != 2)
    return err(path + ": " + name + " is " + t->dtype + " " + shape_text(t->shape) + ", where " + std::string(dtype) +
               " " + shape_text(shape) + " is wanted");
  return t->offset;
}

Result<LayerExperts, std::string> open_expert_files(const OffloadPack& pack, uint64_t layer) {
  const PackLayer* l = find_pack_layer(pack, layer);
  if (!l) return err(pack.dir + ": no layer " + n(layer));
  const std::string path = join_path(pack.dir, l->file);
  auto header = read_safetensors_header(path);
  if (!header) return err(header.error().text());
  // open_run reads the first kept expert without a check of its own.
  if (l->kept.empty()) return err(pack.dir + ": layer " + n(layer) + " keeps no expert");
  const FormatPair aa{1, 1};
  // A run needs every expert in the format pair {1, 1}, the one open_run's fixed sizes describe,
  // and no copies, because a run lies in a single file.
  const bool run = !l->copies && std::all_of(l->formats.begin(), l->formats.end(), [&](FormatPair p) { return p == aa; });
  auto map = map_pack_file(path);
  if (!map) return err(map.error());
  OpenFile f{path, std::move(*header), std::move(*map)};
  if (run) return open_run(*l, f, pack.hidden_size, pack.moe_intermediate_size);
  return open_scattered(pack, *l, std::move(f));
}

// Splits the jobs into consecutive groups, one thread each, and returns the number of threads
// started, which can be below chunks. With 20 jobs and 8 chunks a group is 27 / 8 = 3 jobs, so 7
// threads run. No jobs means no threads. The memory behind the span and the jobs must stay valid
// until the join below.
uint64_t run_copy_jobs(std::span<const PinCopyJob> jobs, uint64_t chunks) {
  const uint64_t per = std::max<uint64_t>((jobs.size() + chunks - 1) / std::max<uint64_t>(chunks, 1), 1);
  ThreadGroup group;
  uint64_t threads = 0;
  for (uint64_t first = 0; first < jobs.size(); first += per, ++threads) {
    const auto chunk = jobs.subspan(first, std::min<uint64_t>(per, jobs.size() - first));
    group.spawn([chunk] {
      for (const PinCopyJob& j : chunk) std::memcpy(j.destination, j.source, j.length);
    });
  }
  if (auto panicked = group.join()) fatal(*panicked);
  return threads;
}

// Copies all experts into one pinned buffer, with the data parts first and the tables after them.
// Runs and layers already pinned are returned unchanged, so a repeated call does no work.
Result<LayerExperts, std::string> pin_pack_experts(const OffloadPack& pack, uint64_t layer, LayerExperts experts) {
  if (experts.run || experts.pinned) return experts;
  const uint64_t count = experts.views.size();
  uint64_t data_total = 0, table_total = 0;
  for (uint64_t k = 0; k < count; ++k) {
    // Each part starts at a multiple of 64 within the buffer. Data sizes 100 and 200 take 128 and
    // 256 bytes, so the second data part is at 128 and the first table at 384.
    data_total += round_up(experts.data_sizes[k], 64);
    table_total += round_up(experts.table_sizes[k], 64);
  }
  auto buffer = alloc_pinned(std::max<uint64_t>(data_total + table_total, 1));
  if (!buffer) return err(buffer.error());
  auto pinned = std::make_shared<PinnedBuffer>(std::move(*buffer));
  uint8_t* base = static_cast<uint8_t*>(pinned->ptr);
  // Tells which of the two address forms open_scattered stored; offsets need the start of the
  // layer file added before they can be read.
  const bool offsets = experts.mappings.empty();
  const uint64_t file_start = experts.file ? reinterpret_cast<uint64_t>(experts.file->data) : 0;
  std::vector<PinCopyJob> jobs;
  LayerExperts out;
  uint64_t data_at = 0, table_at = data_total;
  for (uint64_t k = 0; k < count; ++k) {
    const uint64_t data_src = offsets ? file_start + experts.data_addrs[k] : experts.data_addrs[k];
    const uint64_t table_src = offsets ? file_start + experts.table_addrs[k] : experts.table_addrs[k];
    jobs.push_back({reinterpret_cast<const uint8_t*>(data_src), base + data_at, experts.data_sizes[k]});
    jobs.push_back({reinterpret_cast<const uint8_t*>(table_src), base + table_at, experts.table_sizes[k]});
    // The view keeps its sizes and formats and changes only its two addresses, which now point
    // into pinned memory.
    ExpertView v = experts.views[k];
    v.data = reinterpret_cast<uint64_t>(base + data_at);
    v.table = reinterpret_cast<uint64_t>(base + table_at);
    out.views.push_back(v);
    out.data_addrs.push_back(v.data);
    out.table_addrs.push_back(v.table);
    data_at += round_up(experts.data_sizes[k], 64);
    table_at += round_up(experts.table_sizes[k], 64);
  }
  // Has to finish before the mappings are released below, because the jobs read straight from
  // them.
  run_copy_jobs(jobs, 8);
  out.data_sizes = std::move(experts.data_sizes);
  out.table_sizes = std::move(experts.table_sizes);
  out.formats = std::move(experts.formats);
  out.kinds = std::move(experts.kinds);
  out.place_data_bytes = experts.place_data_bytes;
  out.place_table_bytes = experts.place_table_bytes;
  out.pinned = std::move(pinned);
  // The pages are dropped only after this, since the kernel does not evict pages that are still
  // mapped.
  experts = LayerExperts{};  // the file mappings go with the input
  if (const PackLayer* l = find_pack_layer(pack, layer)) {
    drop_page_cache(join_path(pack.dir, l->file));
    if (l->copies)
      for (uint64_t k = 0; k < l->copies->files.size() && k < pack.copy_dirs.size(); ++k)
        if (l->copies->files[k]) drop_page_cache(join_path(pack.copy_dirs[k], *l->copies->files[k]));
  }
  return out;
}

}  // namespace pelk
