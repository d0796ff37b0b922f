// KV tables made up for tests and tools that build a dense engine without calibrating it.
#pragma once

#include <cstdint>

#include "core/kv.h"
#include "packer/weights_config.h"

namespace pelk::test {

// Tables whose every channel has the same base: any base keeps the cache exact; it only moves
// how much of the extra memories the values take.
inline LoadedKvTables tables_with_base(const ModelConfig& c, uint8_t base) {
  LoadedKvTables t;
  t.layers = c.num_hidden_layers;
  t.heads = c.num_key_value_heads;
  t.k.assign(t.layers * t.heads * kKvHeadSize, base);
  t.v = t.k;
  return t;
}

}  // namespace pelk::test
