/*
 * Finds how much workspace memory the GPU library wants by asking it case by case and keeping the
 * largest answer. The config overload turns a model into shapes and hands them to the span
 * overload; the first failed query ends a search with its error.
 */
#include "models/dense/workspace.h"

#include <algorithm>

#include "models/dense/sizing.h"

namespace pelk {

Result<uint64_t, std::string> product_workspace_bytes(const GpuLibrary& lib, std::span<const WorkspaceShape> shapes) {
  uint64_t largest = 0;
  // Each token count is queried, not just the highest, so a smaller t with a larger answer still
  // counts. An empty span gives 0.
  for (const WorkspaceShape& s : shapes)
    for (uint64_t t = 1; t <= s.most_tokens; ++t)
      for (bool mma12 : {false, true}) {
        if (s.mma12 && *s.mma12 != mma12) continue;
        auto bytes = query_linear_workspace(lib, mma12, s.rows, s.cols, t);
        if (!bytes) return err(std::move(bytes.error()));
        largest = std::max(largest, *bytes);
      }
  return largest;
}

Result<uint64_t, std::string> product_workspace_bytes(const GpuLibrary& lib, const ModelConfig& c, uint64_t rows) {
  const std::vector<MatrixShape> shapes = dense_product_shapes(c);
  std::vector<WorkspaceShape> asked;
  for (size_t s = 0; s < shapes.size(); ++s)
    // The LM head: 8 rows; both layouts.
    asked.push_back({shapes[s].first, shapes[s].second, s + 1 == shapes.size() ? 8 : rows, std::nullopt});
  return product_workspace_bytes(lib, asked);
}

Result<AttentionWorkspace, std::string> attention_workspace(const GpuLibrary& lib, uint64_t kv_heads,
                                                            uint64_t heads_per_kv, uint64_t chunks) {
  AttentionWorkspace w;
  // The share count is fixed here for one sequence and then passed unchanged to the query for each
  // batch size.
  auto shares = query_kv_decode_shares(lib, 1, kv_heads, chunks);
  if (!shares) return err(std::move(shares.error()));
  w.shares = *shares;
  for (uint64_t b = 1; b <= 8; ++b) {
    auto bytes = query_kv_decode_workspace(lib, b, kv_heads, heads_per_kv, w.shares);
    if (!bytes) return err(std::move(bytes.error()));
    w.bytes = std::max(w.bytes, *bytes);
  }
  return w;
}

}  // namespace pelk
