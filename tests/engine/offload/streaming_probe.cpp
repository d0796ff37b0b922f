// A C interface to the streaming prefill on the simulated device for the Python oracle (loaded
// with ctypes after the simulated driver). A session holds the device, an expert store with one
// layer, the GPU expert cache's region for the layer's places and the MoE scratch that keeps the
// prefill's record between calls. A refused call returns 1 with its message in err.
#include <dlfcn.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "base/threads.h"
#include "offload/streaming_prefill.h"

using namespace pelk;

namespace {

struct Session {
  Device device;
  PrefillLayerStack stack;
  MoeScratch scratch;
  std::optional<DeviceBuffer> cache_codes, cache_codebooks;
  uint64_t copies_at_return = 0;  // the driver's host-to-device copies when the last call returned
};

// The simulated driver's count of calls of `entry` so far (0 on another driver).
uint64_t driver_calls(const char* entry) {
  static auto count = [] {
    void* lib = dlopen("libcuda.so.1", RTLD_NOW | RTLD_NOLOAD);
    return lib ? reinterpret_cast<unsigned long long (*)(const char*)>(dlsym(lib, "simgpu_count")) : nullptr;
  }();
  return count ? count(entry) : 0;
}

int fail(const std::string& message, char* err, uint64_t errlen) {
  if (errlen > 0) {
    const size_t n = std::min<size_t>(message.size(), errlen - 1);
    std::memcpy(err, message.data(), n);
    err[n] = 0;
  }
  return 1;
}

template <class F>
int guarded(char* err, uint64_t errlen, F&& body) {
  try {
    Status s = body();
    return s ? fail(*s, err, errlen) : 0;
  } catch (const FatalError& e) {
    return fail(std::string("fatal: ") + e.what(), err, errlen);
  }
}

}  // namespace

extern "C" {

uint64_t pelk_sp_record_size() { return sizeof(PrefillHostExpert); }

void* pelk_sp_open(char* err, uint64_t errlen) {
  auto d = open_device(0);
  if (!d) {
    fail(d.error(), err, errlen);
    return nullptr;
  }
  auto* s = new Session{std::move(*d), {}, {}, {}, {}};
  s->stack.store = new_expert_store();
  return s;
}

void pelk_sp_close(void* session) { delete static_cast<Session*>(session); }

// The layer: `experts` records (host addresses of their regions), `places` cache places, each
// expert's place (-1: none); an expert with a place is copied into the cache region at its place.
int pelk_sp_layer(void* session, uint64_t layer, uint64_t experts, const PrefillHostExpert* table,
                  uint64_t places, const int32_t* place_of, uint64_t max_experts, uint64_t top_k, char* err,
                  uint64_t errlen) {
  auto& s = *static_cast<Session*>(session);
  return guarded(err, errlen, [&]() -> Status {
    if (Status e = make_expert_store(*s.stack.store, layer, experts, places, {}, std::nullopt)) return e;
    s.stack.layer = layer;
    s.stack.expert_table.assign(table, table + experts);
    s.stack.max_experts = max_experts;
    s.stack.top_k = top_k;
    uint64_t codes_stride = 256, book_stride = 256;
    for (uint64_t e = 0; e < experts; ++e) {
      const HostExpertBytes b = host_expert_bytes(table[e]);
      codes_stride = std::max(codes_stride, (b.codes + 255) / 256 * 256);
      book_stride = std::max(book_stride, (b.codebooks + 255) / 256 * 256);
    }
    s.cache_codes.reset();
    s.cache_codebooks.reset();
    auto codes = alloc_device(std::max<uint64_t>(places, 1) * codes_stride);
    if (!codes) return codes.error();
    auto books = alloc_device(std::max<uint64_t>(places, 1) * book_stride);
    if (!books) return books.error();
    s.cache_codes = std::move(*codes);
    s.cache_codebooks = std::move(*books);
    s.stack.codes_stride = codes_stride;
    s.stack.codebook_stride = book_stride;
    s.stack.codes_base = s.cache_codes->ptr;
    s.stack.codebook_base = s.cache_codebooks->ptr;
    auto store = s.stack.store->write();
    LayerState& state = *store->layers[layer];
    for (uint64_t e = 0; e < experts; ++e) {
      const int32_t p = place_of[e];
      state.places.expert_place[e] = p;
      if (p < 0) continue;
      state.places.place_expert[uint64_t(p)] = int32_t(e);
      const HostExpertBytes b = host_expert_bytes(table[e]);
      if (table[e].up_type == 0 || table[e].down_type == 0) continue;  // never read from the cache
      if (Status st = copy_to_device_async(s.cache_codes->ptr + uint64_t(p) * codes_stride,
                                           reinterpret_cast<const void*>(table[e].host_codes), b.codes, s.device.stream))
        return st;
      if (Status st = copy_to_device_async(s.cache_codebooks->ptr + uint64_t(p) * book_stride,
                                           reinterpret_cast<const void*>(table[e].host_codebook), b.codebooks,
                                           s.device.stream))
        return st;
    }
    return sync_stream(s.device);
  });
}

// One call on T tokens: the input rows (bf16), the expert numbers and weights per pair; the
// output rows come back in out (its rows on entry are the device output's first contents, and
// come back as the call left them when it is refused). `misalign` moves the input address off 16 bytes.
int pelk_sp_run(void* session, uint64_t tokens, uint64_t top_k, const uint16_t* input, const int64_t* ids,
                const float* weights, float* out, int misalign, char* err, uint64_t errlen) {
  auto& s = *static_cast<Session*>(session);
  return guarded(err, errlen, [&]() -> Status {
    s.stack.top_k = top_k;
    const uint64_t values = std::max<uint64_t>(tokens, 1) * kPrefillColumns, pairs = std::max<uint64_t>(tokens * top_k, 1);
    auto in = alloc_device(values * 2 + 16);
    if (!in) return in.error();
    auto id = alloc_device(pairs * 8);
    if (!id) return id.error();
    auto w = alloc_device(pairs * 4);
    if (!w) return w.error();
    auto o = alloc_device(values * 4);
    if (!o) return o.error();
    const CUdeviceptr input_at = in->ptr + (misalign ? 2 : 0);
    if (tokens) {
      if (Status e = copy_to_device_async(input_at, input, tokens * kPrefillColumns * 2, s.device.stream)) return e;
      if (top_k) {
        if (Status e = copy_to_device_async(id->ptr, ids, tokens * top_k * 8, s.device.stream)) return e;
        if (Status e = copy_to_device_async(w->ptr, weights, tokens * top_k * 4, s.device.stream)) return e;
      }
    }
    // the output starts as the caller's rows, so that a refused call shows what it wrote
    if (Status e = copy_to_device_async(o->ptr, out, std::max<uint64_t>(tokens, 1) * kPrefillColumns * 4, s.device.stream))
      return e;
    if (Status e = sync_stream(s.device)) return e;
    Status run = run_streaming_prefill(s.stack, s.device, s.scratch, tokens, input_at, id->ptr, w->ptr, o->ptr);
    s.copies_at_return = driver_calls("cuMemcpyHtoDAsync");
    Status synced = sync_stream(s.device);
    if (synced) return synced;
    if (Status e = copy_to_host_async(out, o->ptr, std::max<uint64_t>(tokens, 1) * kPrefillColumns * 4, s.device.stream))
      return e;
    if (Status e = sync_stream(s.device)) return e;
    return run;
  });
}

// The record's state: present, host share present, bound, threads, host experts, pairs of the last
// finished host share, blocks issued, ring slots (0 without a ring), ring in use; and the
// host-to-device copies the driver had made when the last call returned.
void pelk_sp_state(void* session, uint64_t* words, double* millis) {
  auto& s = *static_cast<Session*>(session);
  std::fill(words, words + 10, 0);
  words[9] = s.copies_at_return;
  millis[0] = millis[1] = 0;
  const StreamingPrefill* r = s.scratch.streaming_prefill.get();
  if (!r) return;
  words[0] = 1;
  if (r->host_share) {
    words[1] = 1;
    words[2] = r->host_share->host_token_bound;
    words[3] = r->host_share->host_threads;
  }
  words[4] = r->last_host_share.host_experts;
  words[5] = r->last_host_share.pairs;
  words[6] = r->blocks_issued;
  words[7] = r->ring ? r->ring->slots : 0;
  words[8] = r->ring_in_use;
  millis[0] = r->last_host_share.host_ms;
  millis[1] = r->last_host_share.engine_ms;
}

void pelk_sp_set_host_share(void* session, int present, uint64_t bound, uint64_t threads) {
  auto& s = *static_cast<Session*>(session);
  if (!s.scratch.streaming_prefill) return;
  if (present)
    s.scratch.streaming_prefill->host_share = HostShareSetting{bound, threads};
  else
    s.scratch.streaming_prefill->host_share.reset();
}

// The layer index the next call reads.
void pelk_sp_point(void* session, uint64_t layer) { static_cast<Session*>(session)->stack.layer = layer; }

void pelk_sp_drop_record(void* session) { static_cast<Session*>(session)->scratch.streaming_prefill.reset(); }

uint64_t pelk_sp_adapt(uint64_t bound, double host_ms, double engine_ms) {
  return adapt_host_token_bound(bound, host_ms, engine_ms);
}

// The product lists of one group: per list its entry count and its entries' (start row, rows, rows
// before, tiles before) in `entries` (4 words an entry, 16 entries a list). Returns the list count.
uint64_t pelk_sp_work_lists(const uint32_t* group, uint64_t n, const uint64_t* offsets, uint64_t offsets_len,
                            uint64_t max_lists,
                            int32_t* entries, uint32_t* counts) {
  std::vector<ExpertSlice> slices(n);
  auto lists = product_work_lists({group, n}, slices, {offsets, offsets_len});
  for (uint64_t l = 0; l < std::min<uint64_t>(lists.size(), max_lists); ++l) {
    counts[l] = lists[l].count;
    for (uint32_t i = 0; i < 16; ++i) {
      int32_t* at = entries + (l * 16 + i) * 4;
      at[0] = lists[l].start_row[i];
      at[1] = lists[l].rows[i];
      at[2] = lists[l].rows_before[i];
      at[3] = lists[l].tiles_before[i + 1];
    }
  }
  return lists.size();
}

}
