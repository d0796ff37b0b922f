/*
 * Recognizes saves in the old layout and reads one expert matrix back from a save. refuse_old_save
 * looks for an old tier word in two places, the packs of pelk.json and the "embed" metadata of
 * engine.safetensors. read_hb_pack has the manifest's entry checked by read_tensor_orientation,
 * which also gives the code width, then fetches three byte tensors through read_pack_member and
 * builds the matrix from them. Errors travel up as texts, and nothing is held between calls.
 */
#include "packer/save_old.h"

#include <cstdio>

#include "base/fs.h"
#include "base/text.h"
#include "packer/fp8.h"
#include "packer/safetensors.h"

namespace pelk {

namespace {

std::string join_dir(const std::string& dir, std::string_view name) {
  if (dir.empty() || dir.back() == '/') return dir + std::string(name);
  return dir + "/" + std::string(name);
}

// The first "tiers" of an object, when it is a non-empty list of unsigned integers.
bool first_tier_is_old(const JsonValue& object) {
  const JsonValue* tiers = json_get(object, "tiers");
  if (!tiers) return false;
  auto list = json_as_u64_list(*tiers);
  return list && !list->empty() && is_old_tier(list->front());
}

std::string words_text(const std::vector<uint64_t>& words) { return shape_list_text(words); }

}  // namespace

// The mask drops bits 0 to 23 and 56 to 63, so those may hold anything. 0xFF000010 is old;
// 0x2000010 is not, nor is 0x1FF000000, where bit 32 is set as well.
bool is_old_tier(uint64_t tier) { return (tier & 0x00FFFFFFFF000000ull) == 0xFF000000ull; }

std::optional<std::string> refuse_old_save(const std::string& dir) {
  // A manifest without a mark does not end the search: the header of engine.safetensors is looked
  // at next. One old pack is enough for the refusal.
  if (auto text = read_file(join_dir(dir, "pelk.json"))) {
    JsonParse manifest = parse_json(*text);
    if (manifest.ok() && manifest.value.is_object()) {
      const JsonValue* packs = json_get(manifest.value, "packs");
      if (packs && packs->is_object()) {
        for (const auto& p : packs->pairs)
          if (p.value.is_object() && first_tier_is_old(p.value)) return std::string(kOldSaveRefusal);
      }
    }
  }
  auto header = read_safetensors_header(join_dir(dir, "engine.safetensors"));
  if (!header) return std::nullopt;
  // The value under "embed" is itself a JSON text and has to be parsed before its tiers can be
  // seen. Only the first such entry is judged.
  for (const auto& [key, value] : header->metadata) {
    if (key != "embed") continue;
    JsonParse embed = parse_json(value);
    if (embed.ok() && embed.value.is_object() && first_tier_is_old(embed.value)) return std::string(kOldSaveRefusal);
    break;
  }
  return std::nullopt;
}

Result<std::vector<uint8_t>, std::string> read_pack_member(const Checkpoint& checkpoint, std::string_view name,
                                                           std::string_view member) {
  std::string tensor = std::string(name) + ".pelk_" + std::string(member);
  auto found = find_tensor(checkpoint, tensor);
  if (!found) return err(checkpoint.dir + ": no tensor " + tensor);
  // Only this tensor's range of the file is read, not the whole file.
  auto bytes = read_file_range(found->file->path, found->tensor->offset, found->tensor->length);
  if (!bytes) return err(bytes.error().text());
  return std::move(*bytes);
}

// The entry is checked in the order layout, words, shape, because the layout decides which words
// are expected. The width comes back only when all of them agree, so read_hb_pack need not look at
// the entry again.
Result<uint32_t, std::string> read_tensor_orientation(const JsonValue& manifest, std::string_view name, uint64_t rows,
                                                      uint64_t cols, bool transposed) {
  const std::string n(name);
  const JsonValue* packs = json_get(manifest, "packs");
  const JsonValue* entry = packs && packs->is_object() ? json_get(*packs, name) : nullptr;
  if (!entry) return err("pelk.json: no pack " + n);
  const JsonValue* layout = json_get(*entry, "layout");
  const std::string* found = layout ? json_as_str(*layout) : nullptr;
  const std::string layout_text = found ? *found : std::string();
  // 0 stands for every other layout, a missing one included, and is turned into an error at once.
  const uint32_t bits = layout_text == "c3r" ? 3 : layout_text == "c2r" ? 2 : 0;
  if (!bits)
    return err("pelk.json: " + n + ": layout " + layout_text + ", where a Zurezuzizud directory's experts are `c3r` or `c2r`");
  const JsonValue* tiers = json_get(*entry, "tiers");
  auto words = tiers ? json_as_u64_list(*tiers) : std::nullopt;
  if (!words || words->size() != 3) return err("pelk.json: " + n + ": the pack's words are missing");
  const uint64_t first = bits == 3 ? 0xb000000 : 0xc000000;
  // Bits 56 to 63 of the first word belong to another field.
  if (((*words)[0] & 0x00FFFFFFFFFFFFFFull) != first || (*words)[1] != 0 || (*words)[2] != 0) {
    std::string shown = "[";
    for (size_t i = 0; i < words->size(); ++i) {
      // A 64-bit word has at most sixteen hex digits, so with the closing zero 24 bytes are
      // enough.
      char hex[24];
      std::snprintf(hex, sizeof hex, "%llx", static_cast<unsigned long long>((*words)[i]));
      shown += (i ? ", " : "") + std::string(hex);
    }
    return err("pelk.json: " + n + ": words " + shown + "], where the " + layout_text + " layout's are [" +
               (bits == 3 ? "0xb000000" : "0xc000000") + ", 0, 0]");
  }
  const JsonValue* shape = json_get(*entry, "shape");
  auto dims = shape ? json_as_u64_list(*shape) : std::nullopt;
  const JsonValue* t = json_get(*entry, "transposed");
  const bool orientation_known = t && t->is_bool();
  // orientation_known is tested before `t->boolean`, so a missing "transposed" is a fault of its
  // own and the null pointer is not followed.
  if (!dims || *dims != std::vector<uint64_t>{rows, cols} || !orientation_known || t->boolean != transposed) {
    std::optional<std::string> shape_shown;
    // A shape that is not a list of unsigned integers is shown as its JSON text, and a missing one
    // stays without a value.
    if (dims) shape_shown = words_text(*dims);
    else if (shape) shape_shown = json_to_string(*shape);
    std::optional<std::string> transposed_shown;
    if (orientation_known) transposed_shown = t->boolean ? "true" : "false";
    return err("pelk.json: " + n + ": shape " + debug_some(shape_shown) + " (transposed " + debug_some(transposed_shown) +
               "), where the config has " + std::to_string(rows) + " neuron rows of " + std::to_string(cols) +
               " values (" + (transposed ? "the transpose of the weight" : "the weight itself") + ")");
  }
  return bits;
}

// The text names the possible causes together, since read_hb_pack learns only that no matrix was
// made.
std::string hb_buffers_error(std::string_view name, uint64_t rows, uint64_t cols, uint32_t bits) {
  return std::string(name) + ": buffers that are not " + std::to_string(rows) + " neuron rows of " +
         std::to_string(cols) + " values at " + std::to_string(bits) + " bits, or a scale or an entry that is not finite";
}

// The manifest's entry is checked before any tensor is read, so a wrong entry costs no file
// access.
Result<HbMatrix, std::string> read_hb_pack(const Checkpoint& checkpoint, const JsonValue& manifest,
                                           std::string_view name, uint64_t rows, uint64_t cols, bool transposed) {
  auto bits = read_tensor_orientation(manifest, name, rows, cols, transposed);
  if (!bits) return err(std::move(bits).error());
  std::vector<uint8_t> members[3];
  // The order here is the order in which the members are handed to make_hb_matrix; the two must
  // change together.
  const char* names[3] = {"data", "blocks", "codebook"};
  for (int i = 0; i < 3; ++i) {
    auto bytes = read_pack_member(checkpoint, name, names[i]);
    if (!bytes) return err(std::move(bytes).error());
    members[i] = std::move(*bytes);
  }
  auto m = make_hb_matrix(*bits, rows, cols, std::move(members[0]), std::move(members[1]), std::move(members[2]));
  if (!m) return err(hb_buffers_error(name, rows, cols, *bits));
  return std::move(*m);
}

}  // namespace pelk
