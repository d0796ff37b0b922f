// Small stand-ins of the GPU kernel library for the binding's tests; each build flag makes one
// kind of broken library. kv_leaf_bytes answers FAKE_LEAF_BYTES (default 1000), gpu answers 3
// or the status FAKE_STATUS.
#include <cstdint>
#include <cstdlib>
#include <cstring>

#ifndef FAKE_VERSION
// Exports a version number and a table that maps hashed names to functions, which is how the
// binding finds its entry points. The table is filled on request from kNames, with fn_of choosing
// a fake for each name. Fakes with arguments mostly fold them into the result, so a test can see
// what the binding passed and in which order. The environment is read on each call, so answers can
// change after the library is bound.
#define FAKE_VERSION 16
#endif

namespace {

struct Entry {
  uint32_t id, reserved;
  void* fn;
};

// 32-bit FNV-1a over the name. A hash of 0 becomes 1, because id 0 marks the end of the table.
[[maybe_unused]] uint32_t fnv(const char* s) {
  uint32_t h = 2166136261u;
  for (; *s; ++s) h = (h ^ (unsigned char)*s) * 16777619u;
  return h ? h : 1;
}

int32_t env_status() {
  const char* s = std::getenv("FAKE_STATUS");
  return s ? std::atoi(s) : 0;
}

int32_t fake_gpu(int32_t* out) {
  *out = 3;
  return env_status();
}
int32_t fake_leaf(int64_t, int64_t, int64_t, int64_t* out) {
  const char* s = std::getenv("FAKE_LEAF_BYTES");
  *out = s ? std::atoll(s) : 1000;
  return env_status();
}
int32_t fake_workspace(uint64_t a, uint64_t b, uint64_t c, int64_t d, uint64_t* out) {
  *out = a * 1000000 + b * 1000 + c + (d == -1 ? 0 : 7);
  return env_status();
}
int32_t fake_shares(uint64_t a, uint64_t b, uint64_t c, uint64_t* out) {
  *out = a + b + c;
  return env_status();
}
int32_t fake_decode_ws(uint64_t a, uint64_t b, uint64_t c, uint64_t d, uint64_t e, uint64_t* out) {
  *out = a * 10000 + b * 1000 + c * 100 + (d == 128 ? 1 : 0) * 10 + e;
  return env_status();
}
const char* fake_error_string(int32_t status) {
#ifdef FAKE_NULL_TEXT
  return nullptr;
#else
  // The byte \xff is not valid UTF-8, so the binding has to replace it before the text is used.
  return status == 5 ? "fake failure \xff" : "other";
#endif
}
int32_t fake_any() { return 0; }

// Unused in the variants that have no table.
[[maybe_unused]] const char* const kNames[] = {
    "api_version", "cuda_version", "error_string", "gpu", "mma_way", "mma12_way", "mma12_linear_workspace",
    "mma12_linear", "mma12_unpack", "mma_linear_workspace", "mma_linear", "mma_unpack", "moe_way",
    "mma_moe_workspace", "mma_moe", "mma12_moe_workspace", "mma12_moe", "kv_leaf_bytes", "kv_extra_bytes",
    "kv_second_bytes", "kv_write", "kv_release", "kv_gather", "kv_work_put", "kv_decode_shares",
    "kv_decode_workspace", "kv_decode", "kv_floor_set",
};

[[maybe_unused]] void* fn_of(const char* name) {
  if (!std::strcmp(name, "gpu")) return (void*)&fake_gpu;
  if (!std::strcmp(name, "kv_leaf_bytes")) return (void*)&fake_leaf;
  if (!std::strcmp(name, "mma_linear_workspace") || !std::strcmp(name, "mma12_linear_workspace"))
    return (void*)&fake_workspace;
  if (!std::strcmp(name, "kv_decode_shares")) return (void*)&fake_shares;
  if (!std::strcmp(name, "kv_decode_workspace")) return (void*)&fake_decode_ws;
  if (!std::strcmp(name, "error_string")) return (void*)&fake_error_string;
  return (void*)&fake_any;
}

// Static, so the pointer handed out stays valid after the call. The 28 names, the foreign entry
// and the terminator need 30 of the 64 places.
[[maybe_unused]] Entry table[64];

}  // namespace

extern "C" {

#ifndef FAKE_NO_VERSION
int32_t pelk_gpu_api_version() { return FAKE_VERSION; }
#endif

#ifndef FAKE_NO_TABLE
const Entry* pelk_gpu_table(int32_t version) {
#ifdef FAKE_NULL_TABLE
  return nullptr;
#endif
  if (version != 16) return nullptr;
  int n = 0;
  // A foreign entry first: the binding must look entries up by id, not by place.
  table[n++] = Entry{fnv("something_else"), 0, (void*)&fake_any};
  for (const char* name : kNames) {
#ifdef FAKE_SKIP
    if (!std::strcmp(name, FAKE_SKIP)) continue;
#endif
    void* fn = fn_of(name);
#ifdef FAKE_NULL_FN
    // Keeps the entry but empties its pointer, unlike FAKE_SKIP, which leaves the entry out.
    if (!std::strcmp(name, FAKE_NULL_FN)) fn = nullptr;
#endif
    table[n++] = Entry{fnv(name), 0, fn};
  }
  table[n] = Entry{0, 0, nullptr};
  return table;
}
#endif
}
