/*
 * Produces a model's weight matrices as PackedMatrix values, either from the packed buffers of a
 * save or by packing dense weights on the spot. read_model_tensor and read_zuzuviv_matrix choose
 * the way: without a manifest they go to load_dense_tensor, and with one to read_pack_tensor or,
 * for mma and mma12 packs, to read_pack_words and read_pack_buffers. On the packed way, the
 * manifest entry, the shape the caller expects and the buffer lengths must agree before a matrix
 * is returned. A request counts rows as outputs, but a row layout is stored transposed, so its
 * PackedMatrix has the two sides swapped.
 */
#include "weights/read.h"

#include <cstring>

#include "base/text.h"
#include "packer/fp8.h"
#include "packer/jobs.h"
#include "weights/keys.h"

namespace pelk {

namespace {

// Packs are filed under the tensor's name without this ending of 7 characters. A name without it
// comes back whole.
std::string strip_weight(std::string_view name) {
  if (name.ends_with(".weight")) name.remove_suffix(7);
  return std::string(name);
}

// The data buffer alone stands for the pack here; a missing second or third buffer shows up as an
// error when the pack is read.
bool has_data(const Checkpoint& checkpoint, const std::string& pack) {
  return find_tensor(checkpoint, pack + ".pelk_data").has_value();
}

// Returns null at the first step that is missing, so callers can report each of these cases as a
// missing pack.
const JsonValue* pack_entry(const JsonValue& manifest, std::string_view name) {
  if (!manifest.is_object()) return nullptr;
  const JsonValue* packs = json_get(manifest, "packs");
  if (!packs || !packs->is_object()) return nullptr;
  return json_get(*packs, name);
}

// Bytes of data, blocks and block_base a pelk-v7 layout wants for a matrix of rows outputs by cols.
std::array<uint64_t, 3> v7_sizes(Layout layout, uint64_t rows, uint64_t cols) {
  // Works by the order of the enum. read_pack_tensor has already refused layouts outside i6 to
  // i4r, so what is below i6r is taken as a block layout.
  if (layout >= Layout::i6r) {
    const unsigned bits = layout == Layout::i6r ? 6 : layout == Layout::i5r ? 5 : 4;
    // The bytes one column's outputs take, rounded up to a multiple of 16. At 5 bits, 1024 rows
    // give 640, which stands, while 32 rows give 20, which becomes 32.
    uint64_t r = uint64_t(bits) * 4 * rows / 32;  // R(b) with b = 4 x bits
    if (r % 16) r += 16 - r % 16;
    // The last size is one 4-byte word for each 1024 weights and one word more: 1024 x 1024 gives
    // 4096 + 4 bytes.
    return {cols * r, rows * cols / 16, rows * cols / 256 + 4};
  }
  // A block is 64 rows by 16 columns, so 1024 weights. At 6 bits that is 768 bytes, at 5 bits 640,
  // at 4 bits 512 and at 3 bits 384. block_base has one word per block and one more.
  const uint64_t blocks = (rows / 64) * (cols / 16);
  const uint64_t per = layout == Layout::i6 ? 768 : layout == Layout::i5 ? 640 : layout == Layout::i3 ? 384 : 512;
  return {per * blocks, 64 * blocks, 4 * blocks + 4};
}

// Copies instead of casting the pointer, because a byte buffer need not be read as words in place.
// The words keep the machine's byte order, and a tail shorter than 4 bytes is dropped.
std::vector<uint32_t> to_words(const std::vector<uint8_t>& bytes) {
  std::vector<uint32_t> out(bytes.size() / 4);
  if (!out.empty()) std::memcpy(out.data(), bytes.data(), out.size() * 4);
  return out;
}

}  // namespace

// The order matches the data, second and third buffers of PackedMatrix, and callers rely on it by
// index. read_pack_buffers puts the ".pelk_" in front.
std::array<std::string_view, 3> tensor_core_members(bool mma12) {
  if (mma12) return {"data", "exc", "exc_base"};
  return {"data", "blocks", "block_base"};
}

// Tells how a group of members was saved: as one pack under the first member's name, or as one
// pack per member. An empty result means that the group has no complete set of packs, and
// read_model_tensor then goes to the dense tensors.
std::vector<PackPart> find_packed_tensors(const Checkpoint& checkpoint, const std::vector<GroupMember>& members) {
  std::vector<PackPart> parts;
  if (members.empty()) return parts;
  std::vector<std::string> names;
  uint64_t total = 0;
  for (const GroupMember& m : members) {
    names.push_back(strip_weight(m.name));
    total += m.rows;
  }
  // The second member decides between the two forms. If members of 64 and 128 rows have data only
  // under the first name, that pack is taken to hold all 192 rows; if both have data, each part
  // keeps its own rows.
  if (has_data(checkpoint, names[0]) && (members.size() == 1 || !has_data(checkpoint, names[1])))
    return {{names[0], total}};
  for (size_t i = 0; i < members.size(); ++i) {
    // One member without data drops the parts found so far, so a partial list is not returned.
    if (!has_data(checkpoint, names[i])) return {};
    parts.push_back({names[i], members[i].rows});
  }
  return parts;
}

// Checks each part against its manifest entry and appends its buffers to those of the parts before
// it. The layout asked for applies only to an entry that names none; a named layout is used even
// when it differs.
Result<PackedMatrix, std::string> read_pack_tensor(const Checkpoint& checkpoint, const JsonValue& manifest,
                                                   Layout wanted, const std::vector<PackPart>& parts, uint64_t cols) {
  PackedMatrix out;
  std::optional<Layout> first_layout;
  uint64_t total_rows = 0;
  for (size_t i = 0; i < parts.size(); ++i) {
    const std::string& part = parts[i].name;
    const uint64_t rows = parts[i].rows;
    const JsonValue* entry = pack_entry(manifest, part);
    if (!entry) return err("pelk.json: no pack " + part);
    Layout layout = wanted;
    if (const JsonValue* l = json_get(*entry, "layout"); l && l->is_string()) {
      std::optional<Layout> parsed = parse_layout(l->text);
      if (!parsed) {
        // Names that parse_layout does not accept get a second chance only as one of the three row
        // layouts. Other names that layout_from_name knows still end in the error below.
        std::optional<Layout> general = layout_from_name(l->text);
        if (general && (*general == Layout::i6r || *general == Layout::i5r || *general == Layout::i4r)) parsed = general;
      }
      if (!parsed)
        return err("pelk.json: " + part + ": layout " + l->text +
                   ", where a pelk-v7 pack has `i6`, `i5`, `i4`, `i3`, `i6r`, `i5r` or `i4r`");
      layout = *parsed;
    }
    // The parts' buffers are joined into one matrix with one set of words, so they cannot mix
    // layouts.
    if (first_layout && layout != *first_layout)
      return err("pelk.json: " + part + ": packed in the " + std::string(layout_name(layout)) +
                 " layout, where the part of its matrix before it is in " + std::string(layout_name(*first_layout)));
    if (!first_layout) first_layout = layout;
    const JsonValue* tiers = json_get(*entry, "tiers");
    std::optional<std::vector<uint64_t>> words = tiers ? json_as_u64_list(*tiers) : std::nullopt;
    if (!words || words->size() != 3) return err("pelk.json: " + part + ": the pack's words are missing");
    std::array<uint64_t, 3> lengths{};
    const char* members[3] = {".pelk_data", ".pelk_blocks", ".pelk_block_base"};
    for (int m = 0; m < 3; ++m) {
      auto found = find_tensor(checkpoint, part + members[m]);
      if (!found) return err(checkpoint.dir + ": no tensor " + part + members[m]);
      lengths[m] = found->tensor->length;
    }
    std::vector<uint64_t> shape;
    if (const JsonValue* s = json_get(*entry, "shape"))
      if (auto list = json_as_u64_list(*s)) shape = *list;
    // Leans on the enum order, with i6 first and i4r last among the layouts a pelk-v7 save holds.
    // It stands before the tag lookup so that layout_word_tag is asked only about layouts in that
    // range.
    if (layout < Layout::i6 || layout > Layout::i4r)
      return err(part + ": " + std::string(layout_name(layout)) + " is not a layout pelk-v7 holds");
    // The top byte of the first word identifies the layout: 0x02000000 has tag 2. The comparison
    // catches an entry whose layout name and words disagree.
    const uint32_t tag = uint32_t((*words)[0]) >> 24;
    const uint32_t want_tag = *layout_word_tag(layout);
    if (tag != want_tag)
      return err("pelk.json: " + part + ": words of tag " + std::to_string(tag) + ", where the " +
                 std::string(layout_name(layout)) + " layout's is " + std::to_string(want_tag));
    // A block layout lists its shape as rows x cols, a row layout as cols x rows. The multiples
    // demanded below keep the divisions in v7_sizes exact; 96 rows, for instance, would lose half
    // a block in rows / 64.
    const bool row_layout = layout >= Layout::i6r;
    if (!row_layout) {
      if (shape != std::vector<uint64_t>{rows, cols} || rows % 64 != 0 || cols % 32 != 0)
        return err("pelk.json: " + part + ": shape " + u64_list_text(shape) + ", where the config has " +
                   std::to_string(rows) + " x " + std::to_string(cols));
    } else if (shape != std::vector<uint64_t>{cols, rows} || rows % 32 != 0 || rows == 0 || cols == 0 ||
               (rows * cols) % 1024 != 0) {
      return err("pelk.json: " + part + ": shape " + u64_list_text(shape) + ", where the config has " +
                 std::to_string(rows) + " x " + std::to_string(cols) + " (a row layout holds " + std::to_string(cols) +
                 " x " + std::to_string(rows) + ", its outputs runs of 32)");
    }
    // Compared before any buffer of this part is loaded, so a wrong length costs no large read. A
    // block layout i4 part of 128 x 64 has 8 blocks and wants 4096, 512 and 36 bytes.
    const std::array<uint64_t, 3> wanted_sizes = v7_sizes(layout, rows, cols);
    if (lengths != wanted_sizes)
      return err(part + ": buffers of " + u64_list_text({lengths.begin(), lengths.end()}) +
                 " bytes (data, blocks, block_base), where " +
                 u64_list_text({wanted_sizes.begin(), wanted_sizes.end()}) + " are wanted");
    std::array<std::vector<uint8_t>, 3> bytes;
    for (int m = 0; m < 3; ++m) {
      auto read = read_tensor_bytes(checkpoint, part + members[m]);
      if (!read) return err(read.error().text());
      bytes[m] = std::move(*read);
    }
    out.data.insert(out.data.end(), bytes[0].begin(), bytes[0].end());
    out.second.insert(out.second.end(), bytes[1].begin(), bytes[1].end());
    std::vector<uint32_t> base = to_words(bytes[2]);
    // Each part brings one word more than it has blocks, so parts after the first leave out their
    // first word. Parts of 8 and 4 blocks bring 9 and 5 words and join to 13, again one more than
    // the 12 blocks.
    out.third.insert(out.third.end(), base.begin() + (i == 0 || base.empty() ? 0 : 1), base.end());
    out.h0 = uint32_t((*words)[0]);
    out.h1 = uint32_t((*words)[1]);
    out.h2 = uint32_t((*words)[2]);
    total_rows += rows;
  }
  const bool row_layout = first_layout && *first_layout >= Layout::i6r;
  // In a row layout each stored row runs over the outputs, so appending a second part's buffers
  // would add stored rows and not outputs.
  if (row_layout && parts.size() > 1)
    return err("pelk.json: " + parts[0].name + ": a matrix of " + std::to_string(parts.size()) +
               " parts in a row layout, which holds one weight");
  out.mma12 = false;
  // Reports the sides as stored: 2048 outputs by 1024 inputs become 1024 rows of 2048 columns.
  if (row_layout) {
    out.rows = cols;
    out.columns = total_rows;
  } else {
    out.rows = total_rows;
    out.columns = cols;
  }
  return out;
}

// Uses the save's packs when there is a manifest and the whole group is found in it. Otherwise,
// also for a group that a save left dense, the members are stacked in order and packed now.
Result<PackedMatrix, std::string> read_model_tensor(const Checkpoint& checkpoint, const JsonValue* manifest,
                                                    const PackGroup& group, Layout layout) {
  std::vector<PackPart> parts = find_packed_tensors(checkpoint, group.members);
  if (manifest && !parts.empty()) return read_pack_tensor(checkpoint, *manifest, layout, parts, group.cols);
  MatrixRequest request;
  for (const GroupMember& m : group.members) {
    request.names.push_back(m.name);
    request.rows += m.rows;
  }
  request.cols = group.cols;
  return load_dense_tensor(checkpoint, request, layout);
}

namespace {

// An empty result means either a packer that declined or a layout without a case here.
// load_dense_tensor asks only for i6, i5, i4 and i3, so it can read it as declined.
std::optional<PackedMatrix> run_block_packer(Layout layout, std::span<const uint16_t> w, uint64_t rows, uint64_t cols) {
  switch (layout) {
    case Layout::i6: return pack_i6(w, rows, cols);
    case Layout::i5: return pack_i5(w, rows, cols);
    case Layout::i4: return pack_i4(w, rows, cols);
    case Layout::i3: return pack_i3(w, rows, cols);
    case Layout::i4x: return pack_i4x(w, rows, cols);
    default: return std::nullopt;
  }
}

}  // namespace

// Stacks the named tensors top to bottom in the order of the request into one bf16 matrix and
// packs that. The row counts of the tensors must add up to exactly the rows asked for.
Result<PackedMatrix, std::string> load_dense_tensor(const Checkpoint& checkpoint, const MatrixRequest& request,
                                                    Layout layout, const EditHook& edit_hook) {
  const uint64_t rows = request.rows, cols = request.cols;
  // Bounds the product by dividing, since rows * cols itself could wrap. Zero columns are let past
  // to avoid a division by zero.
  if (cols != 0 && rows > (uint64_t(1) << 62) / cols) return err(join_names(request.names) + ": a matrix too large to pack");
  const uint64_t n = rows * cols;
  std::vector<uint16_t> weights(n);
  uint64_t filled = 0;
  auto count_error = [&](uint64_t count) {
    return join_names(request.names) + ": " + std::to_string(count) + " weights, where " + std::to_string(rows) + " x " +
           std::to_string(cols) + " are wanted";
  };
  for (const std::string& name : request.names) {
    auto found = find_tensor(checkpoint, name);
    if (!found) return err(checkpoint.dir + ": no tensor " + name);
    const SafetensorsTensor& t = *found->tensor;
    // The rows may differ from tensor to tensor, but the columns must match, or the stacked rows
    // would not line up.
    if ((t.dtype != "BF16" && t.dtype != "F8_E4M3") || t.shape.size() != 2 || t.shape[1] != cols)
      return err(name + ": " + t.dtype + " " + shape_list_text(t.shape) + ", where a bf16 matrix of " +
                 std::to_string(cols) + " columns is wanted");
    const uint64_t g = t.shape[0] * cols;
    // Has to come before the read, because subspan past the end of the buffer is undefined. For
    // 128 x 64, 8192 weights are wanted; tensors of 64 and 96 rows reach 4096 and then 10240, and
    // the second is refused.
    if (filled + g > n) return err(count_error(filled + g));
    if (auto e = read_tensor_bf16(checkpoint, name, std::span<uint16_t>(weights).subspan(filled, g)))
      return err(e->text());
    filled += g;
  }
  // The loop catches too many weights; this catches too few, which would leave zeros at the end of
  // the matrix.
  if (filled != n) return err(count_error(filled));
  // The hook sees the whole stacked matrix, still in rows x cols order, before any packing or
  // transposing.
  if (edit_hook) edit_hook(weights);

  const std::string names = join_names(request.names);
  const std::string declined = names + ": decoded to other bits than its weights";
  auto not_packable = [&](std::string_view what) {
    return names + ": not packable " + std::string(what) + " (a weight that is not finite, or " + std::to_string(cols) +
           " columns not a multiple of 32)";
  };
  std::optional<PackedMatrix> packed;
  try {
    switch (layout) {
      case Layout::mma:
        packed = pack_mma(weights, rows, cols);
        if (!packed) return err(declined);
        break;
      case Layout::mma12:
        packed = pack_mma12(weights, rows, cols);
        if (!packed) return err(declined);
        break;
      case Layout::mma_fp8:
        packed = pack_mma_fp8(weights, rows, cols);
        // A compact pack is expanded before it leaves this function. The empty test comes after
        // this step so that it speaks for the final pack.
        if (packed && packed->form() == kFormMmaCompact) packed = expand_mma_pack(packed->view());
        if (!packed) return err(declined);
        break;
      case Layout::i6:
      case Layout::i5:
      case Layout::i4:
      case Layout::i3:
        packed = run_block_packer(layout, weights, rows, cols);
        if (!packed) {
          const char* what = layout == Layout::i6   ? "in the six-bit layout"
                             : layout == Layout::i5 ? "in the five-bit layout"
                             : layout == Layout::i4 ? "at the wren level"
                                                    : "at the zurezuzizud level";
          return err(not_packable(what));
        }
        break;
      case Layout::i4x:
        packed = pack_i4x(weights, rows, cols);
        // Weights that i4x cannot take are packed as mma and not refused, so a caller must not
        // assume that the result has the layout it asked for.
        if (!packed) {
          weights = {};
          return load_dense_tensor(checkpoint, request, Layout::mma);
        }
        break;
      case Layout::i6r:
      case Layout::i5r:
      case Layout::i4r: {
        // The packer gets the transposed matrix, cols rows of rows outputs each. This case returns
        // by itself because the assignments at the end of the function would put the sides back in
        // dense order.
        const unsigned bits = layout == Layout::i6r ? 6 : layout == Layout::i5r ? 5 : 4;
        std::vector<uint16_t> transposed = transpose_bf16(weights.data(), weights.size(), rows, cols);
        weights = {};
        packed = pack_rows(bits, transposed, cols, rows);
        if (!packed)
          return err(names + ": not packable in a " + std::to_string(bits) +
                     "-bit row layout (a weight that is not finite, or " + std::to_string(rows) +
                     " outputs not a multiple of 32)");
        packed->rows = cols;
        packed->columns = rows;
        return std::move(*packed);
      }
      case Layout::c3r:
      case Layout::c2r:
      case Layout::hb:
        return err(names + ": the " + std::string(layout_name(layout)) +
                   " layout holds codes made apart, not a fit of the weights");
    }
  } catch (const PackFault& fault) {
    // Turns a packer's exception into the same error text result as the other failures, so callers
    // have one way to check.
    return err(std::string(fault.what()));
  }
  packed->rows = rows;
  packed->columns = cols;
  return std::move(*packed);
}

// Reads a pack's parameters from its manifest entry: for mma12 one base number, otherwise the
// three words of its tiers. Only one of the two members of PackWords is filled, so the caller must
// read the one that fits the same flag.
Result<PackWords, std::string> read_pack_words(bool mma12, const JsonValue& entry, std::string_view name) {
  const std::string n(name);
  PackWords w;
  if (mma12) {
    const JsonValue* hb = entry.is_object() ? json_get(entry, "hb") : nullptr;
    std::optional<uint64_t> base = hb ? json_as_u64(*hb) : std::nullopt;
    // The upper bound also means that narrowing to a byte below loses nothing.
    if (!base || *base > 120) return err("pelk.json: " + n + ": no base (hb)");
    w.mma12_params = {};
    for (int i = 0; i < 4; ++i) w.mma12_params[i] = uint8_t(*base);
    return w;
  }
  const JsonValue* tiers = entry.is_object() ? json_get(entry, "tiers") : nullptr;
  std::optional<std::vector<uint64_t>> list = tiers ? json_as_u64_list(*tiers) : std::nullopt;
  if (!list || list->size() != 3) return err("pelk.json: " + n + ": the pack's words are missing");
  // The top byte of the first word is the layout's tag. Only 2 gets through; 255 has its own
  // message because there the user can act by packing again.
  const uint32_t tag = uint32_t((*list)[0]) >> 24;
  if (tag == 255)
    return err("pelk.json: " + n + ": packed by pelk 0.27 or before, in a layout the library no longer reads: pack the model again");
  if (tag != 2) return err("pelk.json: " + n + ": words of a layout this engine does not read (number " + std::to_string(tag) + ")");
  w.words = {(*list)[0], (*list)[1], (*list)[2]};
  return w;
}

// Each buffer has its own result, so one that is missing does not hide the others. The caller has
// to check all three before using them.
std::array<Result<std::vector<uint8_t>, std::string>, 3> read_pack_buffers(
    const std::array<std::string_view, 3>& members, const Checkpoint& checkpoint, std::string_view pack) {
  auto read = [&](std::string_view member) -> Result<std::vector<uint8_t>, std::string> {
    const std::string name = std::string(pack) + ".pelk_" + std::string(member);
    if (!find_tensor(checkpoint, name)) return err(checkpoint.dir + ": no tensor " + name);
    auto bytes = read_tensor_bytes(checkpoint, name);
    if (!bytes) return err(bytes.error().text());
    return std::move(*bytes);
  };
  return {read(members[0]), read(members[1]), read(members[2])};
}

// Chooses among three ways: dense weights when there is no manifest, a pelk-v7 pack when the
// context names a layout, and otherwise an mma or mma12 pack. In the last case the entry itself
// says which of the two it is, and the layout asked for plays no part.
Result<PackedMatrix, std::string> read_zuzuviv_matrix(const std::vector<MatrixRequest>& requests,
                                                      const PackContext& context, const Checkpoint& checkpoint,
                                                      Layout wanted, size_t index) {
  // An index past the end throws std::out_of_range and does not come back as an error text. The
  // same holds for a request without names below.
  const MatrixRequest& request = requests.at(index);
  if (!context.manifest) return load_dense_tensor(checkpoint, request, wanted);
  const std::string pack = strip_weight(request.names.at(0));
  if (context.layout != 0)
    return read_pack_tensor(checkpoint, *context.manifest, Layout(context.layout), {{pack, request.rows}}, request.cols);

  const JsonValue* entry = pack_entry(*context.manifest, pack);
  if (!entry) return err("pelk.json: no pack " + pack);
  const JsonValue* layout = json_get(*entry, "layout");
  const std::string* layout_text = layout ? json_as_str(*layout) : nullptr;
  if (!layout_text || (*layout_text != "mma" && *layout_text != "mma12"))
    return err("pelk.json: " + pack + ": layout " +
               debug_optional(layout_text ? std::optional<std::string>(*layout_text) : std::nullopt) +
               ", where a zuzuviv pack is `mma` or `mma12`");
  const bool mma12 = *layout_text == "mma12";
  const uint64_t rows = request.rows, cols = request.cols;
  const JsonValue* shape = json_get(*entry, "shape");
  std::optional<std::vector<uint64_t>> dims = shape ? json_as_u64_list(*shape) : std::nullopt;
  // Columns need only be a multiple of 16 here, the width of one block, where read_pack_tensor
  // wants 32 for its block layouts.
  if (!dims || *dims != std::vector<uint64_t>{rows, cols} || rows % 64 != 0 || cols % 16 != 0)
    return err("pelk.json: " + pack + ": its shape is not the config's " + std::to_string(rows) + " x " +
               std::to_string(cols));
  auto words = read_pack_words(mma12, *entry, pack);
  if (!words) return err(std::move(words.error()));
  auto buffers = read_pack_buffers(tensor_core_members(mma12), checkpoint, pack);
  for (auto& b : buffers)
    if (!b) return err(std::move(b.error()));
  PackedMatrix out;
  out.data = std::move(*buffers[0]);
  out.second = std::move(*buffers[1]);
  out.third = to_words(*buffers[2]);
  out.rows = rows;
  out.columns = cols;
  // A block holds 64 x 16 weights, so 128 x 64 makes 8 blocks. Their data is 10240 bytes in mma,
  // at 1280 a block, or 12288 in mma12, at 1536.
  const uint64_t blocks = (rows / 64) * (cols / 16);
  const std::string damaged =
      pack + ": its buffers do not hold what its data says (damaged? pelk verify checks the whole save)";
  if (!mma12) {
    // The size is tested first, so check_mma_offsets runs only on data of the length that the
    // shape calls for.
    if (out.data.size() != 1280 * blocks || !check_mma_offsets(out.data, out.second, out.third)) return err(damaged);
    out.h0 = uint32_t(words->words[0]);
    out.h1 = uint32_t(words->words[1]);
    out.h2 = uint32_t(words->words[2]);
    return out;
  }
  // An exception entry takes 4 bytes, and the buffer itself must come in multiples of 16 bytes.
  const uint64_t exceptions = out.second.size() / 4;
  // exc_base holds a start for each block and a closing end. Its length is tested before its first
  // and last words are read, so an empty buffer fails without being indexed.
  bool sound = out.data.size() == 1536 * blocks && out.second.size() % 16 == 0 && out.third.size() == blocks + 1 &&
               out.third[0] == 0 && out.third.back() <= exceptions;
  // The starts may repeat but not fall: 0, 3, 3, 7 passes, with no exceptions in the second block,
  // and 0, 5, 3 does not. With the first at 0 and the last within the buffer, this keeps each
  // start in range.
  for (size_t i = 1; sound && i < out.third.size(); ++i) sound = out.third[i] >= out.third[i - 1];
  if (!sound) return err(damaged);
  out.mma12 = true;
  uint32_t hb = words->mma12_params[0];
  // Repeats the base in all four bytes: 100 is 0x64 and gives 0x64646464. read_pack_words admits
  // at most 120, so no byte carries into the next.
  out.h0 = hb * 0x01010101u;
  out.h1 = 0;
  out.h2 = 0;
  return out;
}

}  // namespace pelk
