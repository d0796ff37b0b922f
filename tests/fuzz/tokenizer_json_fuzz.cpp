// libFuzzer target: the bytes as a tokenizer.json. Loading either succeeds or gives the
// library's error; a loaded tokenizer must then encode and decode a short text.
#include <cstdint>
#include <string_view>

#include "fuzz_files.h"
#include "tokenizer/tokenizer.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  pelk::TokenizerLoad load = pelk::Tokenizer::from_json(pelk::fuzz::bytes_of(data, size));
  if (!load.tokenizer) {
    if (load.error.empty()) __builtin_trap();
    return 0;
  }
  pelk::TokenIds ids = load.tokenizer->encode("Hello wörld <|end|> 12 345\n\t  x", true);
  if (ids.ok()) load.tokenizer->decode(ids.ids, false);
  return 0;
}
