/*
 * Builds what one layer needs to run its experts. The router and shared expert come from the
 * checkpoint, and the routed experts come from the pack's layer file. load_layer_experts uploads
 * the small tensors, opens or pins the expert file, allocates the GPU places and registers the
 * layer with the expert store through make_layer_expert_store. The place buffers come before the
 * place table and the store, because both of these record the buffers' device addresses.
 * Registration is the last step that can fail, so an error never leaves a store layer to undo.
 */
#include "models/qwen4x/experts_load.h"

#include <sys/mman.h>

#include <algorithm>
#include <cfloat>
#include <cstring>

#include "models/qwen4x/device_values.h"
#include "models/qwen4x/int8_rows.h"
#include "packer/fp8.h"
#include "packer/safetensors.h"

namespace pelk {

namespace {

std::string n(uint64_t v) { return std::to_string(v); }

void free_buffer(DeviceBuffer& b) {
  DeviceBuffer gone = std::move(b);  // freed here; a failed free is ignored by the release
}

Result<DeviceBuffer, std::string> upload_bytes(std::span<const uint8_t> bytes) {
  return upload_device(bytes.data(), bytes.size());
}


// The tensor's stored bytes read from its file.
Result<std::vector<uint8_t>, std::string> read_stored(const Checkpoint& checkpoint, const std::string& name) {
  auto found = find_tensor(checkpoint, name);
  if (!found) return err(name + ": " + checkpoint.dir + ": no tensor " + name);
  auto bytes = read_file_range(found->file->path, found->tensor->offset, found->tensor->length);
  if (!bytes) return err(name + ": " + bytes.error().text());
  return std::move(*bytes);
}

// Advises the pages of [offset, offset + n) of the file and lists the range, taking n out of the
// budget first.
void read_ahead(QxLoadState& load, const std::shared_ptr<PackMapping>& file, uint64_t offset, uint64_t length) {
  // The budget in QxLoadState is shared by successive calls, so earlier ranges use it up first.
  // With 10 bytes left and a length of 25, take is 10 and the budget falls to 0, after which later
  // calls return without advising or listing anything.
  const uint64_t take = std::min(load.budget, length);
  load.budget -= take;
  if (take == 0) return;
  // madvise wants a page-aligned start, so the offset is rounded down: 5000 becomes 4096. The end
  // is held to the mapping's length, and the test below covers an offset at or past that end. The
  // result is dropped because the advice is only a hint.
  const uint64_t from = offset & ~uint64_t(4095);
  const uint64_t to = std::min(offset + take, file->len);
  if (to > from) (void)madvise(const_cast<uint8_t*>(file->data) + from, to - from, MADV_WILLNEED);
  std::lock_guard<std::mutex> lock(load.mutex);
  load.read_ahead.push_back({file, offset, take});
}

// A share of a mapping or pinned buffer, kept alive by `owner`.
HostMemory view_of(std::shared_ptr<const void> owner, const uint8_t* ptr, uint64_t bytes) {
  HostMemory m;
  m.kind = HostMemory::mapped;
  m.ptr = ptr;
  m.bytes = bytes;
  m.mapping = std::move(owner);
  return m;
}

// Code bits of a row format in the places (the pair kernels read 2, 3 and 4 bits); the ternary
// format has none there.
uint32_t format_bits(uint8_t code) { return code == 0 ? 0 : code + 1; }

// Pairs address k with size k and stops at the shorter list, so lists of unequal length lose their
// tail instead of being read out of bounds.
std::vector<Extent> extents_of(const std::vector<uint64_t>& addrs, const std::vector<uint32_t>& sizes) {
  std::vector<Extent> out;
  for (size_t k = 0; k < addrs.size() && k < sizes.size(); ++k) out.emplace_back(addrs[k], sizes[k]);
  return out;
}

}  // namespace

void StoreLayerHold::release() {
  // An empty handle means the layer was already released or never held, which makes a second call
  // harmless.
  if (!store) return;
  {
    // The write guard lives in its own scope so that it ends before the handle is dropped below;
    // the last handle would otherwise take the cell away while its lock is still held.
    StoreCell::Write w = store->write();
    // The entry is emptied, not erased, so the other layers keep their numbers in the store.
    if (layer < w->layers.size()) w->layers[layer].reset();
  }
  store.reset();
}

// Only the device buffers go; the neuron count stays as it was.
void drop_shared_expert(QxSharedExpert& shared) {
  free_buffer(shared.gate_up_codes);
  free_buffer(shared.gate_up_scales);
  free_buffer(shared.down_codes);
  free_buffer(shared.down_scales);
  free_buffer(shared.gate);
}

// Counts device memory this object owns itself. Host views of the expert file and the shared MoE
// state are left out, and the router bias counts only for a layer that lacks some experts.
uint64_t QxLayerExperts::device_bytes() const {
  return router.bytes + (router_bias ? router_bias->bytes : 0) + shared.gate_up_codes.bytes +
         shared.gate_up_scales.bytes + shared.down_codes.bytes + shared.down_scales.bytes + shared.gate.bytes +
         signs.bytes + expert_map.bytes + places_a.bytes + places_b.bytes + place_table.bytes + pair_numbers.bytes;
}

Result<std::vector<uint16_t>, std::string> read_bf16_tensor(const Checkpoint& checkpoint, const std::string& name,
                                                            uint64_t count) {
  std::vector<uint16_t> values(count, 0);
  if (auto e = read_tensor_bf16(checkpoint, name, values)) return err(name + ": " + e->text());
  return values;
}

// Turns two lists of absolute extents into sorted offsets within one window, joining neighbours to
// give fewer, longer reads. For example, offsets 0 and 4096 of 100 bytes each become one range (0,
// 4196), while a third at 2 MiB stays separate.
std::vector<std::pair<uint64_t, uint64_t>> merge_read_ranges(uint64_t window_start, uint64_t window_length,
                                                             std::span<const Extent> first,
                                                             std::span<const Extent> second) {
  std::vector<std::pair<uint64_t, uint64_t>> inside;
  // Only extents lying wholly inside the window are kept. The start is compared first, so the
  // unsigned subtraction after it cannot wrap.
  for (std::span<const Extent> list : {first, second})
    for (const auto& [address, length] : list)
      if (address >= window_start && address - window_start + length <= window_length)
        inside.emplace_back(address - window_start, length);
  // The merge below looks only at the last range, which is enough only when the offsets ascend.
  std::sort(inside.begin(), inside.end());
  std::vector<std::pair<uint64_t, uint64_t>> ranges;
  for (const auto& [offset, length] : inside) {
    if (!ranges.empty()) {
      auto& [start, bytes] = ranges.back();
      const uint64_t end = start + bytes;
      // A gap of up to 1 MiB is read along with its neighbours. Taking the larger end matters when
      // an extent lies inside the current range: (0, 500) followed by (100, 50) must stay 500
      // bytes long.
      if (offset <= end + (1ull << 20)) {
        bytes = std::max(end, offset + length) - start;
        continue;
      }
    }
    ranges.emplace_back(offset, length);
  }
  return ranges;
}

Status make_layer_expert_store(StoreCell& cell, uint64_t layer, uint64_t experts, uint64_t places,
                               std::array<HostMemory, 2> halves, const LayerExperts& files,
                               std::pair<uint64_t, uint64_t> place_bytes, std::array<CUdeviceptr, 2> bases) {
  // There are two layouts. A run uses the caller's two halves, with slots of one fixed size;
  // otherwise each expert is found through its own address and size, and the halves passed in are
  // ignored.
  const auto [a, b] = place_bytes;
  if (places < 1 || places > experts) return "a cache of " + n(places) + " places for " + n(experts) + " experts";
  MatrixPart part;
  part.slot_bytes = {a, b};
  part.device_base = bases;
  if (files.run) {
    if (a != kQxSmallestRowBytes || b != kQxSmallestTableBytes)
      return "a host half of the smallest format for experts of " + n(a) + " and " + n(b) + " bytes";
    part.memory = std::move(halves);
  } else {
    // The four lists must have one entry per expert before the loop indexes them, and the loop
    // stops at the first expert whose data exceeds a place.
    bool holds = files.data_addrs.size() == experts && files.table_addrs.size() == experts &&
                 files.data_sizes.size() == experts && files.table_sizes.size() == experts;
    uint32_t largest_table = 0;
    for (uint64_t k = 0; holds && k < experts; ++k) {
      holds = files.data_sizes[k] <= a;
      largest_table = std::max(largest_table, files.table_sizes[k]);
    }
    // A place's table part must hold the largest table plus 16 bytes: a largest table of 1000
    // needs b of at least 1016. The sum is made in 64 bits so that it cannot wrap.
    if (!holds || uint64_t(largest_table) + 16 > b)
      return "the placement of " + n(experts) + " experts in places of " + n(a) + " and " + n(b) +
             " bytes does not hold (every expert within a place)";
    ExpertTables tables;
    tables.offsets = {files.data_addrs, files.table_addrs};
    tables.sizes = {files.data_sizes, files.table_sizes};
    tables.byte_table = files.kinds;
    // A pack's format codes t, a, b, c are the codebook types 0 to 3 of the host's rows.
    for (const FormatPair& f : files.formats) {
      tables.code_types[0].push_back(f.up);
      tables.code_types[1].push_back(f.down);
    }
    // Addresses once pinned or read from copies; offsets into the layer file otherwise.
    tables.absolute = files.pinned || !files.mappings.empty();
    // Both halves view the same whole buffer or file, since the tables and not the slot number
    // locate an expert. Pinned memory takes precedence over the file, matching the absolute
    // addresses chosen above.
    if (files.pinned) {
      std::shared_ptr<const void> owner = files.pinned;
      for (HostMemory& m : part.memory)
        m = view_of(owner, static_cast<const uint8_t*>(files.pinned->ptr), files.pinned->bytes);
    } else if (files.file) {
      for (HostMemory& m : part.memory) m = view_of(files.file, files.file->data, files.file->len);
    }
    part.tables = std::move(tables);
  }
  // The host experts read the layer in its codebook rows of 640 neurons over 2560.
  HostHalf half;
  half.kind = 2;
  half.width = kQxExpertHidden;
  half.rows = kQxExpertNeurons;
  half.columns = kQxExpertHidden;
  half.clamp = FLT_MAX;
  half.last_host_use.assign(experts, 0);
  std::vector<MatrixPart> parts;
  parts.push_back(std::move(part));
  return make_expert_store(cell, layer, experts, places, std::move(parts), std::move(half));
}

Result<QxLayerExperts, std::string> load_layer_experts(uint64_t i, const Qwen4xConfig& c, const Checkpoint& checkpoint,
                                                       const QxExpertsContext& context) {
  const OffloadPack& pack = *context.pack;
  // The sizes are checked in both the model's config and the pack, because the code below uses the
  // fixed kernel sizes for its reads and for the host half.
  if (c.moe_intermediate_size != kQxExpertNeurons || c.hidden_size != kQxExpertHidden ||
      pack.moe_intermediate_size != kQxExpertNeurons || pack.hidden_size != kQxExpertHidden)
    return err("experts of " + n(c.moe_intermediate_size) + " neurons over " + n(c.hidden_size) + " (the pack's " +
               n(pack.moe_intermediate_size) + " over " + n(pack.hidden_size) + "): the kernels take " +
               n(kQxExpertNeurons) + " over " + n(kQxExpertHidden));
  const PackLayer* record = find_pack_layer(pack, i);
  if (!record) return err(pack.dir + ": no experts of layer " + n(i));
  const uint64_t E = c.num_experts;
  // Ids of E or more would write past the expert map and the router bias.
  for (uint64_t id : record->kept)
    if (id >= E) return err(pack.dir + ": layer " + n(i) + " lists expert " + n(id) + ", where the model has " + n(E));
  if (record->kept.empty()) return err(pack.dir + ": layer " + n(i) + " keeps no expert");

  // Layers numbered from num_hidden_layers on are MTP layers, counted again from 0 and named
  // without the weight prefix. With 48 hidden layers, layer 48 reads "mtp.layers.0".
  const std::string L = i < c.num_hidden_layers ? c.weight_prefix + "layers." + n(i)
                                                : "mtp.layers." + n(i - c.num_hidden_layers);
  const std::string M = L + ".mlp";
  QxLayerExperts out;
  auto router_bytes = read_stored(checkpoint, M + ".gate.weight");
  if (!router_bytes) return err(std::move(router_bytes.error()));
  auto router = upload_bytes(*router_bytes);
  if (!router) return err(std::move(router.error()));
  out.router = std::move(*router);

  // Maps a model expert number to its position in the pack's kept list, which is the numbering the
  // store uses. With 6 experts and kept {2, 5} the map is {-1, -1, 0, -1, -1, 1}.
  std::vector<int32_t> map(E, -1);
  for (uint64_t k = 0; k < record->kept.size(); ++k) map[record->kept[k]] = int32_t(k);
  // A layer that keeps all its experts gets no bias buffer, and front.extra is then left unset at
  // the end.
  if (record->kept.size() < E) {
    std::vector<float> bias(E);
    for (uint64_t e = 0; e < E; ++e) bias[e] = map[e] < 0 ? kAbsentExpertBias : 0.0f;
    auto b = upload_values(bias);
    if (!b) return err(std::move(b.error()));
    out.router_bias = std::move(*b);
  }

  const uint64_t S = c.shared_expert_intermediate_size, H = kQxExpertHidden;
  auto gate = read_bf16_tensor(checkpoint, M + ".shared_expert.gate_proj.weight", S * H);
  if (!gate) return err(std::move(gate.error()));
  auto up = read_bf16_tensor(checkpoint, M + ".shared_expert.up_proj.weight", S * H);
  if (!up) return err(std::move(up.error()));
  auto down = read_bf16_tensor(checkpoint, M + ".shared_expert.down_proj.weight", H * S);
  if (!down) return err(std::move(down.error()));
  // The up rows are appended to the gate rows so that both are quantized as one matrix of 2 * S
  // rows: neuron r has its gate row at r and its up row at S + r.
  gate->insert(gate->end(), up->begin(), up->end());
  const Int8Rows gate_up = quantize_rows_int8(*gate, 2 * S, H, H);
  const Int8Rows down_rows = quantize_rows_int8(*down, H, S, S);
  QxSharedExpert& shared = out.shared;
  shared.neurons = S;
  if (Status e = upload_into(shared.gate_up_codes, upload_values(gate_up.codes))) return err(std::move(*e));
  if (Status e = upload_into(shared.gate_up_scales, upload_values(gate_up.scales))) return err(std::move(*e));
  if (Status e = upload_into(shared.down_codes, upload_values(down_rows.codes))) return err(std::move(*e));
  if (Status e = upload_into(shared.down_scales, upload_values(down_rows.scales))) return err(std::move(*e));
  auto gate_bytes = read_tensor_bytes(checkpoint, M + ".shared_expert_gate.weight");
  if (!gate_bytes) return err(M + ".shared_expert_gate.weight: " + gate_bytes.error().text());
  auto shared_gate = upload_bytes(*gate_bytes);
  if (!shared_gate) return err(std::move(shared_gate.error()));
  shared.gate = std::move(*shared_gate);

  const uint64_t count = record->kept.size();
  // The kept list was checked to be non-empty, which clamp needs for its bounds to be in order. A
  // request for 0 places gives 1, and 200 places for 128 kept experts gives 128, the range the
  // store accepts.
  const uint64_t P = std::clamp<uint64_t>(context.places, 1, count);

  auto opened = open_expert_files(pack, i);
  if (!opened) return err(std::move(opened.error()));
  if (context.load->pin) {
    opened = pin_pack_experts(pack, i, std::move(*opened));
    if (!opened) return err(std::move(opened.error()));
  }
  auto files = std::make_shared<LayerExperts>(std::move(*opened));
  const uint64_t A = files->place_data_bytes, B = files->place_table_bytes;

  // At least one byte is requested, so a data size of 0 still yields a real allocation.
  auto places_a = alloc_device(std::max<uint64_t>(P * A, 1));
  if (!places_a) return err(std::move(places_a.error()));
  auto places_b = alloc_device(P * B);
  if (!places_b) return err(std::move(places_b.error()));

  const bool per_expert = !files->run;
  // Pinned experts need no read-ahead. For separately mapped experts, the first mapping is advised
  // only where its experts lie, with extents of other mappings dropped by the window; the
  // remaining mappings are advised whole. In the other cases the whole layer file is advised.
  if (!files->pinned && files->file) {
    QxLoadState& load = *context.load;
    if (per_expert && !files->mappings.empty()) {
      const auto& first = files->mappings[0];
      const auto data = extents_of(files->data_addrs, files->data_sizes);
      const auto tables = extents_of(files->table_addrs, files->table_sizes);
      for (const auto& [offset, length] :
           merge_read_ranges(reinterpret_cast<uint64_t>(first->data), first->len, data, tables))
        read_ahead(load, first, offset, length);
      for (size_t k = 1; k < files->mappings.size(); ++k)
        read_ahead(load, files->mappings[k], 0, files->mappings[k]->len);
    } else {
      read_ahead(load, files->file, 0, files->file->len);
    }
  }

  std::array<HostMemory, 2> halves;
  // The views span all kept experts, not just the P that have GPU places, because the host side
  // holds the complete layer.
  if (!per_expert) {
    halves[0] = view_of(files->file, files->file->data + files->x0, count * A);
    halves[1] = view_of(files->file, files->file->data + files->w0, count * B);
  }
  const PackLayer* signed_record = find_pack_layer(pack, i);
  if (!signed_record) return err("no signs of layer " + n(i));
  auto signs = upload_values(signed_record->signs);
  if (!signs) return err(std::move(signs.error()));
  auto expert_map = upload_values(map);
  if (!expert_map) return err(std::move(expert_map.error()));

  // One entry per expert view, in bits and not format codes: up code 1 and down code 3 are passed
  // on as 2 and 4 bits.
  std::vector<uint32_t> widths;
  for (const ExpertView& v : files->views) widths.push_back(qx_widths(format_bits(v.up), format_bits(v.down)));
  // The table embeds the addresses of both place buffers, as does the store below. Anyone
  // allocating new places must also rebuild the table and give the store the new bases.
  auto table = upload_values(qx_place_table({places_a->ptr, places_b->ptr, A, B}, widths));
  if (!table) return err(std::move(table.error()));

  if (Status e = make_layer_expert_store(*context.store, i, count, P, std::move(halves), *files, {A, B},
                                         {places_a->ptr, places_b->ptr}))
    return err(std::move(*e));

  // Taken only after the store has the layer, since releasing the hold empties that store entry.
  out.store_layer = StoreLayerHold(context.store, i);
  out.signs = std::move(*signs);
  out.expert_map = std::move(*expert_map);
  out.places_a = std::move(*places_a);
  out.places_b = std::move(*places_b);
  out.place_table = std::move(*table);
  if (count < E) out.local_numbers = map;
  out.widths_by_expert = std::move(widths);
  // Layers given the same context state share one MoE scratch; without one, this layer gets its
  // own.
  out.moe = context.moe ? context.moe : std::make_shared<SharedMoeState>();
  out.files = std::move(files);
  out.top_k = c.num_experts_per_tok;
  out.norm_topk = c.norm_topk_prob;
  out.model_experts = E;
  out.device = context.device;
  out.load = context.load;
  out.places = P;
  out.a_bytes = A;
  out.b_bytes = B;
  out.layer = i;
  out.experts.k = c.num_experts_per_tok;
  out.experts.experts = E;
  out.experts.width = kQxExpertHidden;
  out.experts.store = context.store;
  out.experts.settings = context.settings;
  out.experts.store_layer = i;
  out.experts.t_count = S;
  out.experts.front.scale = 1.0f;
  out.experts.front.flags = {0, uint8_t(c.norm_topk_prob ? 1 : 0), 1};
  // The front holds bare device addresses of the router and bias buffers that this object owns, so
  // replacing either buffer means setting these again.
  out.experts.front.pointers = {out.router.ptr, 0, 0};
  if (out.router_bias) out.experts.front.extra = out.router_bias->ptr;
  return out;
}

}  // namespace pelk
