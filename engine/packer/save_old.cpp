#include "packer/save_old.h"

#include "base/fs.h"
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

bool is_old_tier(uint64_t tier) { return (tier & 0x00FFFFFFFF000000ull) == 0xFF000000ull; }

std::optional<std::string> refuse_old_save(const std::string& dir) {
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
  auto bytes = read_file_range(found->file->path, found->tensor->offset, found->tensor->length);
  if (!bytes) return err(bytes.error().text());
  return std::move(*bytes);
}

Result<uint32_t, std::string> hb_pack_bits(const JsonValue& manifest, std::string_view name, uint64_t rows,
                                           uint64_t cols, bool transposed) {
  const std::string n(name);
  const JsonValue* packs = json_get(manifest, "packs");
  const JsonValue* entry = packs ? json_get(*packs, name) : nullptr;
  if (!entry) return err("pelk.json: no pack " + n);
  const JsonValue* layout = json_get(*entry, "layout");
  const std::string* layout_text = layout ? json_as_str(*layout) : nullptr;
  uint32_t bits = 0;
  if (layout_text && *layout_text == "c3r") bits = 3;
  if (layout_text && *layout_text == "c2r") bits = 2;
  if (!bits) {
    std::string shown = layout_text ? *layout_text : (layout ? json_to_string(*layout) : "none");
    return err("pelk.json: " + n + ": layout " + shown + ", where a Zurezuzizud directory's experts are `c3r` or `c2r`");
  }
  std::vector<uint64_t> wanted = {uint64_t(bits == 3 ? 0x0B000000u : 0x0C000000u), 0, 0};
  const JsonValue* tiers = json_get(*entry, "tiers");
  auto words = tiers ? json_as_u64_list(*tiers) : std::nullopt;
  if (!words || *words != wanted)
    return err("pelk.json: " + n + ": words " + (words ? words_text(*words) : std::string("none")) + ", where " +
               *layout_text + " has " + words_text(wanted));
  const JsonValue* shape = json_get(*entry, "shape");
  auto dims = shape ? json_as_u64_list(*shape) : std::nullopt;
  const JsonValue* t = json_get(*entry, "transposed");
  bool entry_transposed = t && t->is_bool() && t->boolean;
  if (!dims || *dims != std::vector<uint64_t>{rows, cols} || !t || !t->is_bool() || entry_transposed != transposed)
    return err("pelk.json: " + n + ": shape " + (dims ? words_text(*dims) : std::string("none")) + " (transposed " +
               (t ? json_to_string(*t) : std::string("none")) + "), where the config has " + std::to_string(rows) +
               " neuron rows of " + std::to_string(cols) + " values (" +
               (transposed ? "the transpose of the weight" : "the weight itself") + ")");
  return bits;
}

std::string hb_buffers_error(std::string_view name, uint64_t rows, uint64_t cols, uint32_t bits) {
  return std::string(name) + ": buffers that are not " + std::to_string(rows) + " neuron rows of " +
         std::to_string(cols) + " values at " + std::to_string(bits) + " bits, or a scale or an entry that is not finite";
}

Result<HbMatrix, std::string> read_hb_pack(const Checkpoint& checkpoint, const JsonValue& manifest,
                                           std::string_view name, uint64_t rows, uint64_t cols, bool transposed) {
  auto bits = hb_pack_bits(manifest, name, rows, cols, transposed);
  if (!bits) return err(std::move(bits).error());
  std::vector<uint8_t> members[3];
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
