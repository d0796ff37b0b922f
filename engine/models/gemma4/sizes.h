// What a Gemma 4 engine is built with, and the sizes it fixes at build from the model's figures:
// the rows of a pass, the positions each kind of layer's cache holds and the widths of the step
// buffers. A sliding layer's cache is a ring (position p in slot p mod sliding_capacity) of a
// window plus a chunk, enough for a pass of `chunk` new tokens looking back one window.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "base/result.h"
#include "packer/weights_config.h"
#include "weights/gemma4_config.h"

namespace pelk {

struct Gemma4Options {
  std::optional<std::string> draft;  // the draft model's directory
  uint64_t draft_tokens = 8;         // proposed a speculative round, with a draft only
  uint64_t context = 0;              // asked, in tokens
  uint64_t chunk = 512;              // prompt tokens a pass; 0 counts as 1
  uint32_t ordinal = 0;
  bool graphs = true;  // capture the decode graph at build
  std::optional<Layout> layout;
};

struct Gemma4Sizes {
  uint64_t chunk = 1;
  uint64_t rope_positions = 0;    // asked of the loader: context + chunk + 16
  uint64_t capacity = 0;          // the global layers' positions, and the context limit
  uint64_t sliding_capacity = 0;  // min(capacity, window + chunk)
  uint64_t verify_rows = 1;       // draft tokens + 1 with a draft: the most rows a decode pass carries
  uint64_t qkv_width = 0;         // the widest fused q/k/v product of a layer
  uint64_t attn_width = 0;        // heads x global head size
};

// The sizes, or the builder's refusals: a model without layers, a context past the model's
// positions (refused before anything is loaded), a cache of no positions and a chunk that cannot
// hold a verification pass.
// The context rounds up to 16 positions but never past the rotary tables.
Result<Gemma4Sizes, std::string> gemma4_sizes(const Gemma4Config& config, const Gemma4Options& options);

}  // namespace pelk
