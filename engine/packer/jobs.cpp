/*
 * Turns one packing job into the tensors and manifest entry that a save stores. run_pack_job picks
 * the runner for the job's type. The linear and expert runners widen weights to bf16, round them
 * for the compact mma form, pass them to emit_layout and then hash the matrix, so the digests
 * describe the rounded values; the codebook runner checks and decodes ready-made arrays instead.
 * Bad data comes back as a LibError, while a job that breaks its own preconditions throws. No
 * state is kept between jobs.
 */
#include "packer/jobs.h"

#include <cstring>
#include <stdexcept>

#include "base/sha256.h"
#include "packer/codebook.h"
#include "packer/fp8.h"
#include "packer/pack.h"

namespace pelk {

// ---- pack entries and saved tensors ------------------------------------------------

namespace {

JsonValue number_list(const std::vector<uint64_t>& values) {
  JsonValue a = json_array();
  for (uint64_t v : values) a.push(json_number(v));
  return a;
}

}  // namespace

// An mma12 entry holds just tiers[0], under "hb"; other layouts list all of tiers. "transposed" is
// added here for an experts pack alone, which lets run_codebook_matrix append its own without a
// duplicate key.
JsonValue pack_entry_json(Layout layout, uint64_t rows, uint64_t columns, const std::vector<uint32_t>& tiers,
                          std::vector<MemberRecord> members, bool experts, uint64_t expert_count) {
  JsonValue entry = json_object();
  entry.add("layout", json_string(layout_name(layout)));
  entry.add("shape", number_list({rows, columns}));
  if (layout == Layout::mma12) {
    if (tiers.empty()) throw std::logic_error("an mma12 pack without its window");
    entry.add("hb", json_number(tiers[0]));
  } else {
    JsonValue t = json_array();
    for (uint32_t v : tiers) t.push(json_number(v));
    entry.add("tiers", std::move(t));
  }
  JsonValue list = json_array();
  for (auto& m : members) {
    JsonValue record = json_object();
    record.add("name", json_string(m.name));
    record.add("shape", number_list(m.shape));
    record.add("sha256", json_string(m.sha256));
    list.push(std::move(record));
  }
  entry.add("tensors", std::move(list));
  if (experts) {
    entry.add("experts", json_number(expert_count));
    entry.add("transposed", json_bool(false));
  }
  return entry;
}

// The digest is taken before bytes is moved into the tensor; afterwards there would be nothing
// left to hash. It covers the bytes alone, not the name, shape or dtype.
SavedTensor hashed_tensor(std::string name, std::vector<uint64_t> shape, std::string dtype, std::vector<uint8_t> bytes) {
  SavedTensor t;
  t.sha256 = sha256_hex(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
  t.name = std::move(name);
  t.shape = std::move(shape);
  t.dtype = std::move(dtype);
  t.data = std::move(bytes);
  return t;
}

// The shape is the byte count and must be read before the move. No digest is set, as the manifest
// entry carries digests of the member weights instead.
SavedTensor member_tensor(std::string_view prefix, std::string_view member, std::vector<uint8_t> bytes) {
  SavedTensor t;
  t.name = std::string(prefix) + std::string(member);
  t.shape = {bytes.size()};
  t.dtype = "U8";
  t.data = std::move(bytes);
  return t;
}

std::string hex_digest(std::span<const uint8_t, 32> digest) { return hex_lower(digest.data(), digest.size()); }

// Rounds to a multiple of 0x10, ties to even: adding 7 carries when the low four bits exceed 8,
// and adding the lowest kept bit tips a tie upward when that bit is set. 0x3F88 is cut back to
// 0x3F80, while 0x3F98 becomes 0x3FA0.
uint16_t compact_mma_round(uint16_t v) {
  // Without this exit the addition could carry a NaN through the exponent into the sign: 0x7FFF
  // would become 0x8007.
  if ((v & 0x7F80) == 0x7F80) return v;
  uint16_t t = uint16_t(v + ((v >> 4) & 1) + 7);
  // A large finite value can round up into the infinity pattern, as 0x7F78 gives 0x7F80. It is
  // held at 0x7F70 with its sign, so finite weights stay finite.
  if ((t & 0x7F80) == 0x7F80) return uint16_t((v & 0x8000) | 0x7F70);
  return uint16_t(t & 0xFFF0);
}

// Rounds to nearest, ties to even: 0x3F808000 gives 0x3F80 and 0x3F818000 gives 0x3F82. Unlike
// compact_mma_round it does not saturate, so 0x7F7FFFFF becomes infinity, 0x7F80.
uint16_t bf16_cast_from_f32(uint32_t x) {
  // NaN is settled first because rounding could lose its mantissa: 0x7F800001 would come out as
  // the infinity 0x7F80. Sign and payload are dropped.
  if ((x & 0x7F800000u) == 0x7F800000u && (x & 0x007FFFFFu) != 0) return 0x7FC0;
  return uint16_t((x + 0x7FFFu + ((x >> 16) & 1u)) >> 16);
}

std::string join_names(const std::vector<std::string>& names) {
  std::string out;
  for (size_t i = 0; i < names.size(); ++i) {
    if (i) out += " + ";
    out += names[i];
  }
  return out;
}

// ---- the jobs ------------------------------------------------------------------

namespace {

// The job hit a fault no plan makes; the worker reports "a packing thread panicked".
[[noreturn]] void job_fault(const char* what) { throw std::logic_error(what); }

void round_compact(std::span<uint16_t> values) {
  for (auto& v : values) v = compact_mma_round(v);
}

void round_compact_bytes(std::vector<uint8_t>& bytes) {
  for (size_t i = 0; i + 1 < bytes.size(); i += 2) {
    uint16_t v;
    std::memcpy(&v, bytes.data() + i, 2);
    v = compact_mma_round(v);
    std::memcpy(bytes.data() + i, &v, 2);
  }
}

// Copies one tensor under a new name with its shape kept. With cast set the bytes are read as F32
// values, so the job must name an F32 tensor.
Result<JobOutput, LibError> run_copy(const CopyJob& job, const JobContext& ctx) {
  auto found = find_tensor(*ctx.checkpoint, job.source);
  if (!found) return err(invalid_data("no " + job.source));
  auto bytes = read_tensor_bytes(*ctx.checkpoint, job.source);
  if (!bytes) return err(std::move(bytes).error());
  const std::string& dtype = found->tensor->dtype;
  std::string out_dtype;
  std::vector<uint8_t> data;
  if (job.cast) {
    size_t n = bytes->size() / 4;
    data.resize(2 * n);
    for (size_t i = 0; i < n; ++i) {
      uint32_t x;
      std::memcpy(&x, bytes->data() + 4 * i, 4);
      uint16_t b = bf16_cast_from_f32(x);
      std::memcpy(data.data() + 2 * i, &b, 2);
    }
    out_dtype = "BF16";
  } else {
    data = std::move(*bytes);
    // Compact rounding applies to stored BF16 alone; F32 kept as F32 and the results of a cast are
    // not rounded this way.
    if (ctx.layout == Layout::mma_fp8 && dtype == "BF16") round_compact_bytes(data);
    out_dtype = dtype == "F32" ? "F32" : "BF16";
  }
  JobOutput out;
  out.tensors.push_back(hashed_tensor(job.name, found->tensor->shape, out_dtype, std::move(data)));
  return out;
}

bool is_row_layout(Layout l) { return l == Layout::i6r || l == Layout::i5r || l == Layout::i4r; }

// Stacks the members' matrices by rows, packs the stack under the first member's name and records
// one digest per member. from[m] is a module's name in the checkpoints and members[m] its name in
// the save, so the lists run in parallel.
Result<JobOutput, LibError> run_linear(const LinearJob& job, const JobContext& ctx) {
  if (job.members.empty() || job.from.size() != job.members.size()) job_fault("a linear without members");
  Layout layout = job.layout == kNoLayout ? ctx.layout : Layout(job.layout);
  auto sources = weight_sources(*ctx.checkpoint, job.from);
  if (!sources) return err(std::move(sources).error());
  const auto& first_shape = sources->front().tensor->shape;
  // The first member's width serves the whole stack. A missing dimension counts as 0 instead of
  // being read past the shape's end.
  uint64_t cols = first_shape.size() >= 2 ? first_shape[1] : 0;
  std::vector<uint64_t> member_rows;
  uint64_t rows = 0;
  for (const auto& s : *sources) {
    uint64_t r = s.tensor->shape.empty() ? 0 : s.tensor->shape[0];
    member_rows.push_back(r);
    rows += r;
  }
  const Checkpoint* trained = ctx.trained_codes;
  // A single trained tensor commits the whole pack: codes and scales must then exist for each
  // member, or the job fails, so trained and freshly made codes are never mixed.
  bool ready = false;
  if (trained) {
    for (const auto& f : job.from)
      if (find_tensor(*trained, f + ".codes") || find_tensor(*trained, f + ".scales")) ready = true;
  }
  std::vector<int8_t> codes;
  std::vector<uint16_t> scales;
  if (ready) {
    for (size_t m = 0; m < job.from.size(); ++m) {
      // One I8 code per weight and one BF16 scale per 32 columns: a 7168 x 2048 member wants codes
      // of [7168, 2048] and scales of [7168, 64]. Appending in member order keeps them in step
      // with the stacked rows.
      struct Want {
        std::string name;
        const char* dtype;
        std::vector<uint64_t> shape;
      } wants[2] = {{job.from[m] + ".codes", "I8", {member_rows[m], cols}},
                    {job.from[m] + ".scales", "BF16", {member_rows[m], cols / 32}}};
      for (auto& want : wants) {
        auto t = find_tensor(*trained, want.name);
        if (!t) return err(invalid_data("no " + want.name + " in " + trained->dir));
        if (t->tensor->dtype != want.dtype || t->tensor->shape != want.shape)
          return err(invalid_data(want.name + ": " + t->tensor->dtype + " " + shape_list_text(t->tensor->shape) +
                                  ", where " + want.dtype + " " + shape_list_text(want.shape) + " is wanted"));
        auto bytes = read_tensor_bytes(*trained, want.name);
        if (!bytes) return err(std::move(bytes).error());
        if (want.dtype == std::string_view("I8")) {
          size_t at = codes.size();
          codes.resize(at + bytes->size());
          std::memcpy(codes.data() + at, bytes->data(), bytes->size());
        } else {
          size_t at = scales.size();
          scales.resize(at + bytes->size() / 2);
          std::memcpy(scales.data() + at, bytes->data(), bytes->size() / 2 * 2);
        }
      }
    }
  }
  std::vector<uint16_t> matrix = zeroed_bf16(rows * cols);
  uint64_t at = 0;
  for (size_t m = 0; m < job.from.size(); ++m) {
    // With members of 4 and 6 rows, the first fills rows 0 to 3 and the second starts at value 4 *
    // cols.
    std::span<uint16_t> part(matrix.data() + at * cols, member_rows[m] * cols);
    if (auto e = read_tensor_bf16(*ctx.checkpoint, job.from[m] + ".weight", part)) return err(std::move(*e));
    at += member_rows[m];
  }
  // Rounding must come before both emission and hashing, or the digests would describe other
  // values than the pack was made from.
  if (layout == Layout::mma_fp8 && !matrix.empty()) round_compact(matrix);

  const std::string& pack_name = job.members.front();
  std::string label = join_names(job.members);
  std::string prefix = pack_name + ".pelk_";
  std::optional<Result<EmittedPack, LibError>> emitted;
  if (is_row_layout(layout)) {
    // Trained codes were checked against the untransposed shape, so they cannot accompany the
    // transposed matrix made below.
    if (job.members.size() != 1 || ready)
      return err(invalid_data(label + ": a row layout holds one matrix, not codes made apart"));
    std::vector<uint16_t> transposed = transpose_bf16(matrix.data(), matrix.size(), rows, cols);
    emitted.emplace(emit_layout(layout, transposed, cols, rows, prefix, label));
    // Rebuilding matrix from the buffer given to emit_layout restores rows x cols order, so the
    // digests below describe that buffer's values.
    if (emitted->ok()) matrix = transpose_bf16(transposed.data(), transposed.size(), cols, rows);
  } else {
    ReadyCodes given{codes, scales};
    emitted.emplace(emit_layout(layout, matrix, rows, cols, prefix, label, ready ? &given : nullptr));
  }
  if (!emitted->ok()) return err(std::move(*emitted).error());
  EmittedPack pack = std::move(**emitted);

  std::vector<MemberRecord> records;
  at = 0;
  for (size_t m = 0; m < job.members.size(); ++m) {
    std::span<const uint16_t> part(matrix.data() + at * cols, member_rows[m] * cols);
    records.push_back({job.members[m] + ".weight", {member_rows[m], cols}, sha256_hex_bf16(part)});
    at += member_rows[m];
  }
  JobOutput out;
  out.tensors = std::move(pack.members);
  // A bias is optional and stays outside the pack as its own hashed tensor, found under the
  // checkpoint name and saved under the member's.
  for (size_t m = 0; m < job.from.size(); ++m) {
    std::string bias = job.from[m] + ".bias";
    auto found = find_tensor(*ctx.checkpoint, bias);
    if (!found) continue;
    auto bytes = read_tensor_bytes(*ctx.checkpoint, bias);
    if (!bytes) return err(std::move(bytes).error());
    if (layout == Layout::mma_fp8) round_compact_bytes(*bytes);
    out.tensors.push_back(hashed_tensor(job.members[m] + ".bias", found->tensor->shape, "BF16", std::move(*bytes)));
  }
  // The entry follows the layout the emitted pack reports, not the one requested. A row layout
  // lists [cols, rows], while its member record keeps [rows, cols].
  bool rows_form = is_row_layout(pack.layout);
  out.pack.emplace(pack_name, pack_entry_json(pack.layout, rows_form ? cols : rows, rows_form ? rows : cols,
                                              pack.tiers, std::move(records), false, 0));
  out.matrices = job.members.size();
  out.given_codes = ready ? job.members.size() : 0;
  return out;
}

// Packs a tensor of [experts, rows, cols] as one tall matrix: 4 experts of 2048 x 7168 become 8192
// x 7168. Row-major order already places the experts one after another, so nothing is rearranged.
Result<JobOutput, LibError> run_experts(const ExpertsJob& job, const JobContext& ctx) {
  auto found = find_tensor(*ctx.checkpoint, job.source);
  if (!found) return err(invalid_data("no " + job.source));
  const auto& shape = found->tensor->shape;
  if (shape.size() < 3) job_fault("an experts tensor of fewer than three dimensions");
  uint64_t rows = shape[1], cols = shape[2];
  // The buffer is sized by job.experts, which must therefore agree with the tensor's first
  // dimension.
  std::vector<uint16_t> matrix = zeroed_bf16(job.experts * rows * cols);
  if (auto e = read_tensor_bf16(*ctx.checkpoint, job.source, matrix)) return err(std::move(*e));
  // The compact mma form keeps 8-bit float precision: experts are rounded to it as linear layers are.
  if (ctx.layout == Layout::mma_fp8 && !matrix.empty()) round_compact(matrix);
  std::string full = job.prefix + "." + job.short_name;
  auto emitted = emit_layout(ctx.layout, matrix, job.experts * rows, cols, job.prefix + ".pelk_" + job.short_name + "_",
                             full);
  if (!emitted) return err(std::move(emitted).error());
  // One digest covers the whole stack, recorded with the tensor's own shape and not the
  // two-dimensional one of the pack.
  std::vector<MemberRecord> records = {{full, shape, sha256_hex_bf16(matrix)}};
  JobOutput out;
  out.tensors = std::move(emitted->members);
  out.pack.emplace(full, pack_entry_json(emitted->layout, job.experts * rows, cols, emitted->tiers,
                                         std::move(records), true, job.experts));
  out.matrices = 1;
  return out;
}

const ExportArray* find_array(const CodeExport& x, std::string_view name) {
  for (const auto& a : x.arrays)
    if (a.name == name) return &a;
  return nullptr;
}

// Packs a matrix whose codes, scales and codebook come from the export. The checkpoint's weight
// serves for its shape only; the digest covers what the export's arrays decode to.
Result<JobOutput, LibError> run_codebook_matrix(const CodebookMatrixJob& job, const JobContext& ctx) {
  const CodeExport* x = ctx.code_export;
  if (!x) return err(invalid_data(job.name + ": a matrix of an export of codes, and none is given"));
  std::string weight = job.name + ".weight";
  auto found = find_tensor(*ctx.checkpoint, weight);
  if (!found) return err(invalid_data("no " + weight));
  if (job.layer >= x->layers.size())
    return err(invalid_data(x->path + ": no MoE layer " + std::to_string(job.layer) + " (it has " +
                            std::to_string(x->layers.size()) + ")"));
  const ExportLayer& layer = x->layers[job.layer];
  if (job.expert >= layer.expert_bits.size())
    return err(invalid_data("expert " + std::to_string(job.expert) + " of " + std::to_string(layer.expert_bits.size())));
  uint32_t bits = layer.expert_bits[job.expert];
  bool down = job.matrix == CodebookSide::downT;
  uint64_t r = x->rows, c = x->cols;
  auto names = export_array_names(job.expert, down);
  // At c = 2048 a 2-bit expert has 512 code bytes a row and a 3-bit one 768. Both have 64 scales a
  // row, and the codebook holds 4 or 8 entries a row.
  struct Want {
    const char* dtype;
    std::vector<uint64_t> shape;
  } wants[3] = {{"U8", {r, c * bits / 8}}, {"BF16", {r, c / 32}}, {"BF16", {r, uint64_t(1) << bits}}};
  std::vector<uint8_t> bytes[3];
  for (int i = 0; i < 3; ++i) {
    const ExportArray* a = find_array(*x, names[i]);
    if (!a) return err(invalid_data(x->path + ": no tensor " + names[i]));
    if (a->dtype != wants[i].dtype || a->shape != wants[i].shape)
      return err(invalid_data(x->path + ": " + names[i] + " is " + a->dtype + " " + shape_list_text(a->shape) +
                              ", where " + wants[i].dtype + " " + shape_list_text(wants[i].shape) +
                              " is wanted (a " + std::to_string(bits) + "-bit expert)"));
  }
  std::string side = down ? "downT" : "up";
  std::string unreadable =
      x->path + ": expert " + std::to_string(job.expert) + " " + side + ": its arrays cannot be read, or are not finite";
  for (int i = 0; i < 3; ++i) {
    const ExportArray* a = find_array(*x, names[i]);
    auto read = read_file_range(x->path, a->offset, a->length);
    if (!read) return err(invalid_data(unreadable));
    bytes[i] = std::move(*read);
  }
  auto m = make_hb_matrix(bits, r, c, std::move(bytes[0]), std::move(bytes[1]), std::move(bytes[2]));
  if (!m) return err(invalid_data(unreadable));
  // A downT matrix is held as the transpose of the checkpoint's weight, so r x c in the export
  // must meet [c, r] in the source.
  std::vector<uint64_t> wanted = down ? std::vector<uint64_t>{c, r} : std::vector<uint64_t>{r, c};
  const auto& shape = found->tensor->shape;
  if (shape != wanted)
    return err(invalid_data(weight + ": " + shape_list_text(shape) + " in the source, where the export's " +
                            std::to_string(r) + " neuron rows of " + std::to_string(c) + " values are " +
                            shape_list_text(wanted)));
  std::vector<uint16_t> decoded(r * c);
  if (!decode_hb_matrix(m->view(), decoded))
    return err(invalid_data(job.name + ": the export's arrays do not make a matrix"));
  // Back in the source's orientation, the values match the weight shape their digest is recorded
  // with.
  if (down) decoded = transpose_bf16(decoded.data(), decoded.size(), r, c);
  Layout layout = bits == 2 ? Layout::c2r : Layout::c3r;
  // The first word carries the layout's value in its top byte: a value of 5 would give 0x05000000.
  std::vector<uint32_t> tiers = {uint32_t(uint8_t(layout)) << 24, 0, 0};
  std::vector<MemberRecord> records = {{weight, shape, sha256_hex_bf16(decoded)}};
  JobOutput out;
  // The arrays can be moved out only now, because the decode above read them through m->view().
  // They are stored in the export's orientation.
  out.tensors.push_back(member_tensor(job.name + ".pelk_", "data", std::move(m->codes)));
  out.tensors.push_back(member_tensor(job.name + ".pelk_", "blocks", std::move(m->scales)));
  out.tensors.push_back(member_tensor(job.name + ".pelk_", "codebook", std::move(m->table)));
  // The entry's shape is the stored r x c and the record's is the source's; "transposed" tells a
  // reader whether the two are swapped.
  JsonValue entry = pack_entry_json(layout, r, c, tiers, std::move(records), false, 0);
  entry.add("transposed", json_bool(down));
  out.pack.emplace(job.name, std::move(entry));
  out.matrices = 1;
  out.given_codes = 1;
  return out;
}

// Saves one layer's signs as a hashed I8 tensor. It makes no pack, so out.pack stays empty and the
// matrix counts stay 0.
Result<JobOutput, LibError> run_signs(const SignsJob& job, const JobContext& ctx) {
  const CodeExport* x = ctx.code_export;
  if (!x) return err(invalid_data(job.name + ": the signs of an export of codes, and none is given"));
  if (job.layer >= x->layers.size())
    return err(invalid_data(job.name + ": the export has no MoE layer " + std::to_string(job.layer)));
  const auto& signs = x->layers[job.layer].signs;
  std::vector<uint8_t> bytes(signs.size());
  if (!bytes.empty()) std::memcpy(bytes.data(), signs.data(), bytes.size());
  JobOutput out;
  out.tensors.push_back(hashed_tensor(job.name, {signs.size()}, "I8", std::move(bytes)));
  return out;
}

}  // namespace

// The branch is chosen at compile time for each variant type. A new job type needs its own line
// here, or the lambda would end without returning a value.
Result<JobOutput, LibError> run_pack_job(const PackJob& job, const JobContext& context) {
  return std::visit(
      [&](const auto& j) -> Result<JobOutput, LibError> {
        using T = std::decay_t<decltype(j)>;
        if constexpr (std::is_same_v<T, CopyJob>) return run_copy(j, context);
        if constexpr (std::is_same_v<T, LinearJob>) return run_linear(j, context);
        if constexpr (std::is_same_v<T, ExpertsJob>) return run_experts(j, context);
        if constexpr (std::is_same_v<T, CodebookMatrixJob>) return run_codebook_matrix(j, context);
        if constexpr (std::is_same_v<T, SignsJob>) return run_signs(j, context);
      },
      job);
}

}  // namespace pelk
