// A C interface to the streaming prefill's host experts for the Python oracle (loaded with
// ctypes). A refused call returns 1 with its message in err.
#include <algorithm>
#include <cstdint>
#include <cstring>
#include <string>

#include "base/threads.h"
#include "offload/prefill_host.h"

using namespace pelk;

extern "C" {

// Both ways of failing, an error result and a thrown FatalError, end in the same message copy and
// return 1, so a FatalError never crosses the C boundary.
int pelk_prefill_host(int level, uint64_t count, const PrefillHostExpert* experts, const uint8_t* flags,
                      const uint64_t* offsets, const int32_t* tokens, const float* weights, uint64_t entries,
                      const uint16_t* z, uint64_t nz, float* out, uint64_t nout, uint64_t width, uint64_t threads,
                      float clamp, uint64_t* done, char* err, uint64_t errlen) {
  // offsets must hold count + 1 values, so 4 experts need 5; tokens and weights share the length
  // entries.
  PrefillHostInputs in{{flags, count},   {offsets, count + 1}, {tokens, entries}, {weights, entries}, {z, nz},
                       {out, nout},      {experts, count},     width,             threads,          clamp};
  std::string message;
  try {
    auto got = run_prefill_host_products(CpuLevel(level), in);
    if (got) {
      // done is written only on success; after a refusal it keeps the caller's values.
      done[0] = got->experts;
      done[1] = got->pairs;
      return 0;
    }
    message = got.error();
  } catch (const FatalError& e) {
    message = e.what();
  }
  // With errlen 0, errlen - 1 would wrap around to a huge length.
  if (errlen > 0) {
    // A 20-byte message with errlen 8 is cut to 7 bytes, leaving err[7] for the terminator.
    const size_t n = std::min<size_t>(message.size(), errlen - 1);
    std::memcpy(err, message.data(), n);
    err[n] = 0;
  }
  return 1;
}

uint64_t pelk_prefill_record_size() { return sizeof(PrefillHostExpert); }

}
