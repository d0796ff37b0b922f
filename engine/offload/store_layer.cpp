/*
 * Checks that a layer's matrix bytes and optional host half agree in size with its expert count,
 * copies the matrices into pinned memory, and registers the result through make_expert_store. The
 * size checks come before the pinning, so a refused layer costs no pinned memory. Errors travel as
 * strings in a Status, and an empty Status means success.
 */
#include "offload/store_layer.h"

#include "base/error.h"
#include "cpu/cpu_block.h"
#include "offload/hb_host.h"

namespace pelk {

namespace {

std::string n(uint64_t v) { return std::to_string(v); }

// Host rows stand in for the second matrix, so their bytes must equal that matrix's size per
// expert. With 2560 columns and 640 rows, w is 80 x 640 = 51200, which makes 102400 scale bytes an
// expert.
Status check_host_rows(const HostRows& h, uint64_t E, const std::vector<MatrixBytes>& m) {
  const bool shaped = h.bits >= 4 && h.bits <= 6 && h.columns != 0 && h.columns % 32 == 0;
  // The stride is computed only for an accepted shape; otherwise it stays 0 and fits is false
  // through shaped.
  const uint64_t u = shaped ? block_row_stride(h.bits, h.columns) : 0;
  const uint64_t w = h.columns / 32 * h.rows;
  const bool fits = shaped && h.data.size() == E * h.rows * u && m.size() == 2 && h.scales.size() == E * 2 * w &&
                    m[1].code_per_expert == h.rows * u && m[1].side_per_expert == 2 * w;
  if (fits) return std::nullopt;
  // This message is also built when there is no second matrix, so m[1] is read only after the size
  // test.
  const std::string second =
      m.size() == 2 ? "Some([" + n(m[1].code_per_expert) + ", " + n(m[1].side_per_expert) + "])" : "None";
  return "a host half of " + n(h.data.size()) + " + " + n(h.scales.size()) + " bytes for " + n(E) + " experts of " +
         n(h.rows) + " neurons of " + n(h.columns) + " outputs at " + n(h.bits) + " bits, with second matrices of " +
         second + " bytes";
}

Status check_hb_half(const HbLayout& l, const std::vector<MatrixBytes>& m) {
  if (m.size() == 1 && m[0].code_per_expert == l.code_block && m[0].side_per_expert == l.side_block)
    return std::nullopt;
  std::string packs = "[";
  for (size_t i = 0; i < m.size(); ++i)
    packs += (i ? ", [" : "[") + n(m[i].code_per_expert) + ", " + n(m[i].side_per_expert) + "]";
  return "a host half of " + n(l.rows) + " x " + n(l.cols) + " rows at format " + n(l.bits) + " (" + n(l.code_block) +
         " + " + n(l.side_block) + " bytes an expert), with packs of " + packs + "] bytes";
}

}  // namespace

Result<std::vector<MatrixPart>, std::string> pin_matrix_copies(const std::vector<MatrixBytes>& matrices) {
  std::vector<MatrixPart> parts;
  for (const MatrixBytes& m : matrices) {
    // On a failed copy the return destroys parts, and with it the pairs already pinned.
    auto code = pin_host_copy(m.code);
    if (!code) return err(std::move(code).error());
    auto side = pin_host_copy(m.side);
    if (!side) return err(std::move(side).error());
    MatrixPart& p = parts.emplace_back();
    p.memory = {std::move(*code), std::move(*side)};
    p.slot_bytes = {m.code_per_expert, m.side_per_expert};
    p.device_base = m.device_base;
  }
  return parts;
}

Status make_store_layer(StoreCell& cell, uint64_t key, uint64_t E, uint64_t P, const std::vector<MatrixBytes>& matrices,
                        HostHalfDescription host_half) {
  if (P < 1 || P > E) return "a cache of " + n(P) + " places for " + n(E) + " experts";
  if (matrices.empty() || matrices.size() > 2) internal_fault("one or two matrices");
  // Both spans must hold exactly E experts end to end, since a later copy finds an expert by its
  // number times the bytes per expert.
  for (const MatrixBytes& m : matrices)
    if (m.code.size() != E * m.code_per_expert || m.side.size() != E * m.side_per_expert)
      return "a matrix of " + n(m.code.size()) + " + " + n(m.side.size()) + " bytes for " + n(E) + " experts of " +
             n(m.code_per_expert) + " + " + n(m.side_per_expert);
  std::optional<HostHalf> half;
  if (auto* rows = std::get_if<HostRows>(&host_half)) {
    if (Status e = check_host_rows(*rows, E, matrices)) return e;
    half.emplace();
    half->kind = 0;
    half->width = rows->columns;
    half->rows = rows->rows;
    half->columns = rows->columns;
    half->bits = rows->bits;
    half->owned_codes = std::move(rows->data);
    half->owned_scales = std::move(rows->scales);
    // The addresses come from the half's own members after the move, because rows->data no longer
    // holds the bytes.
    half->codes = reinterpret_cast<CUdeviceptr>(half->owned_codes.data());
    half->codes_bytes = half->owned_codes.size();
    half->scales = reinterpret_cast<CUdeviceptr>(half->owned_scales.data());
    half->scales_bytes = half->owned_scales.size();
  } else if (auto* layout = std::get_if<HbLayout>(&host_half)) {
    if (Status e = check_hb_half(*layout, matrices)) return e;
    half.emplace();
    half->kind = 1;
    half->width = layout->cols;
    half->rows = layout->rows;
    half->columns = layout->cols;
    half->bits = layout->bits;
    // This kind owns no bytes of its own here; it records only the block geometry.
    half->hb = hb_block_geometry(*layout);
  }
  // One entry per expert, each starting at 0, for either kind of half.
  if (half) half->last_host_use.assign(E, 0);
  auto parts = pin_matrix_copies(matrices);
  if (!parts) return std::move(parts).error();
  return make_expert_store(cell, key, E, P, std::move(*parts), std::move(half));
}

}  // namespace pelk
