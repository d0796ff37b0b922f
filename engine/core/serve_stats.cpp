/*
 * Builds the shared counter record on the first call.
 */
#include "core/serve_stats.h"

namespace pelk {

PublishedStats& published_stats() {
  static PublishedStats stats;
  return stats;
}

}  // namespace pelk
