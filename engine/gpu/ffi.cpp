/*
 * Resolves the driver's entry points by name into a table that is built once and then shared by
 * pointer. driver() keeps the outcome of the first load, success or error, so a failed load is not
 * tried again. check_cuda() goes back through driver() to fetch the driver's own wording for a
 * code.
 */
#include "gpu/ffi.h"

#include "base/shared_lib.h"

namespace pelk {

const char* const kDriverSymbols[kDriverSlotCount] = {
#define PELK_DRIVER_NAME(symbol, type) #symbol,
    PELK_DRIVER_SLOTS(PELK_DRIVER_NAME)
#undef PELK_DRIVER_NAME
};

namespace {

// A cuInit failure is worded by hand here: check_cuda would call driver() again while its static
// is still being initialised by this very call.
Result<DriverTable, std::string> load_driver_table() {
  auto lib = open_shared_library("libcuda.so.1");
  if (!lib) return err("no CUDA driver (" + lib.error() + ")");
  DriverTable t;
  // Every slot is resolved in order, the unused ones too; the first one missing stops the load.
#define PELK_DRIVER_RESOLVE(symbol, type)                                              \
  if (void* p = find_symbol(*lib, #symbol)) {                                          \
    t.symbol = reinterpret_cast<decltype(t.symbol)>(p);                                              \
  } else {                                                                             \
    return err(std::string("libcuda.so.1: no ") + #symbol);                            \
  }
  PELK_DRIVER_SLOTS(PELK_DRIVER_RESOLVE)
#undef PELK_DRIVER_RESOLVE
  if (CUresult r = t.cuInit(0)) return err("cuInit: CUDA error " + std::to_string(r));
  return t;
}

}  // namespace

Result<const DriverTable*, std::string> driver() {
  static const Result<DriverTable, std::string> loaded = load_driver_table();
  if (!loaded) return err(loaded.error());
  return &loaded.value();
}

std::optional<std::string> check_cuda(std::string_view name, CUresult r) {
  if (r == 0) return std::nullopt;
  std::optional<std::string> text;
  if (auto d = driver()) {
    const char* p = nullptr;
    if ((*d)->cuGetErrorString(r, &p) == 0 && p) text = text_from_c(p);
  }
  // With no driver text, code 999 from cuMemAlloc_v2 reads "cuMemAlloc_v2: CUDA error 999 (999)".
  return std::string(name) + ": " + text.value_or("CUDA error " + std::to_string(r)) + " (" + std::to_string(r) + ")";
}

}  // namespace pelk
