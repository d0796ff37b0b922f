/*
 * Reads the meta.json of an expert pack and of its GPU copies into an OffloadPack, and works out
 * byte sizes from it. read_offload_pack comes first and builds the sorted layers; read_gpu_copies
 * then lays copies over them, replacing the formats of the experts they hold. The place and host
 * sizes are computed from those formats, so they can change once copies are read. The layer files
 * themselves are not opened here; only their sizes are asked for.
 */
#include "weights/offload_pack.h"

#include <sys/stat.h>

#include <algorithm>

#include "base/fs.h"
#include "base/log_line.h"
#include "base/text.h"
#include "packer/codebook.h"
#include "packer/json.h"

namespace pelk {

namespace {

std::string n(uint64_t v) { return std::to_string(v); }

// The next multiple of m, which must not be 0: 300 to 256 gives 512, and 512 stays 512.
uint64_t round_up(uint64_t v, uint64_t m) { return (v + m - 1) / m * m; }

// An unsigned decimal text with an optional leading "+", below 2^64.
std::optional<uint64_t> unsigned_text(std::string_view s) {
  if (!s.empty() && s[0] == '+') s.remove_prefix(1);
  // Tested after the sign is taken off, so a lone "+" is refused like an empty text.
  if (s.empty()) return std::nullopt;
  uint64_t v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    // Each step is checked for overflow: 18446744073709551615 is read, one more gives nothing.
    // Leading zeros are accepted, so "007" and "7" are the same layer.
    if (__builtin_mul_overflow(v, 10, &v) || __builtin_add_overflow(v, uint64_t(c - '0'), &v)) return std::nullopt;
  }
  return v;
}

// A layer number as an array element gives it: a JSON number or a string of digits.
std::optional<uint64_t> layer_number(const JsonValue& v) {
  if (v.is_number()) return json_as_u64(v);
  if (v.is_string()) return unsigned_text(v.text);
  return std::nullopt;
}

// meta.json of a pack or copy directory, parsed: "{meta path}: {failure}".
Result<JsonValue, std::string> read_meta(const std::string& meta) {
  auto text = read_file(meta);
  if (!text) return err(meta + ": " + os_error_text(text.error().err));
  JsonParse parsed = parse_json(*text);
  if (!parsed.ok()) return err(meta + ": " + parsed.error);
  return std::move(parsed.value);
}

bool is_format(const JsonValue& meta) {
  const JsonValue* f = json_get(meta, "format");
  return meta.is_object() && f && f->is_string() && f->text == "pelk-x/1";
}

// A "file" key names a file inside its directory: a name that could reach elsewhere is refused.
std::optional<std::string> outside_name(const std::string& name) {
  // A slash or a dot name would lead out of the directory, and a zero byte would cut the path
  // short where it is passed on as a C string.
  if (name.empty() || name == "." || name == ".." || name.find('/') != std::string::npos ||
      name.find('\0') != std::string::npos)
    return debug_quoted(name) + ": a layer file outside the pack";
  return std::nullopt;
}

// Builds one layer from its entry. kept and formats grow together, so one index serves both, and
// later code relies on that.
Result<PackLayer, std::string> read_pack_layer(const std::string& meta, uint64_t number, const JsonValue& entry,
                                               uint64_t hidden_size) {
  const std::string at = meta + ": layer " + n(number);
  PackLayer layer;
  layer.layer = number;
  const JsonValue* file = json_get(entry, "file");
  if (file && file->is_string()) {
    if (auto bad = outside_name(file->text)) return err(*bad);
    layer.file = file->text;
  } else {
    char name[48];
    // Layer 7 without a file name is layer-007.safetensors; numbers over 999 simply take more
    // digits. The buffer holds the 20 digits of the largest number.
    std::snprintf(name, sizeof name, "layer-%03llu.safetensors", static_cast<unsigned long long>(number));
    layer.file = name;
  }
  const JsonValue* s = json_get(entry, "s");
  auto signs = s ? json_as_u64_list(*s) : std::nullopt;
  if (!signs) return err(at + ": no s");
  // 1 is plus and whatever else the list holds is minus: 1, 0, 1 becomes +1, -1, +1.
  for (uint64_t v : *signs) layer.signs.push_back(v == 1 ? 1 : -1);
  const JsonValue* f = json_get(entry, "f");
  if (!f || !f->is_array()) return err(at + ": no f");
  for (uint64_t e = 0; e < f->items.size(); ++e) {
    const JsonValue& item = f->items[e];
    if (!item.is_string()) return err(at + ": expert " + n(e) + "'s format is not a string");
    // A pruned expert takes no slot but still counts in expert_count, and the others keep their
    // numbers. "a", "pruned", "c+t" gives kept 0 and 2 with an expert_count of 3. As e rises, kept
    // is increasing, which the search in read_copy needs.
    if (item.text == "pruned") continue;
    auto pair = parse_expert_format(item.text);
    if (!pair)
      return err(at + ": expert " + n(e) + " is " + debug_quoted(item.text) + "; a format this engine does not read");
    layer.kept.push_back(e);
    layer.formats.push_back(*pair);
  }
  // There must be one sign per hidden dimension, so a pack made for a model of another width is
  // refused here.
  if (layer.signs.size() != hidden_size)
    return err(at + ": " + n(layer.signs.size()) + " signs, where " + n(hidden_size) + " are wanted");
  layer.expert_count = f->items.size();
  return layer;
}

PackLayer* find_layer(std::vector<PackLayer>& layers, uint64_t number) {
  for (PackLayer& l : layers)
    if (l.layer == number) return &l;
  return nullptr;
}

// One copy directory read into `layers` as copy index k.
Result<bool, std::string> read_copy(std::vector<PackLayer>& layers, const std::string& dir, uint64_t k) {
  // Layers are changed as the entries are read, so a failure midway leaves some of them altered;
  // the caller passes a working list for that reason.
  const std::string meta = join_path(dir, "meta.json");
  auto value = read_meta(meta);
  if (!value) return err(value.error());
  if (!is_format(*value)) return err(dir + ": not a pelk-x/1 copy");
  std::optional<FormatPair> fallback;
  // The format for the copy's experts where a layer has no fmts list. One that cannot be read is
  // refused only when an expert needs it.
  if (const JsonValue* fmt = json_get(*value, "fmt"); fmt && fmt->is_string()) fallback = parse_expert_format(fmt->text);
  const JsonValue* list = json_get(*value, "layers");
  if (!list || !list->is_object()) return err(meta + ": no layers");
  for (const JsonMember& m : list->pairs) {
    auto number = unsigned_text(m.key);
    if (!number) return err(meta + ": layer " + debug_quoted(m.key));
    const std::string at = meta + ": layer " + n(*number);
    const JsonValue* file = json_get(m.value, "file");
    if (!file || !file->is_string()) return err(at + ": no file");
    const JsonValue* experts_value = json_get(m.value, "experts");
    auto experts = experts_value ? json_as_u64_list(*experts_value) : std::nullopt;
    if (!experts) return err(at + ": no experts");
    std::vector<std::string> fmts;
    const JsonValue* fmts_value = json_get(m.value, "fmts");
    const bool has_fmts = fmts_value && fmts_value->is_array();
    if (has_fmts)
      for (const JsonValue& v : fmts_value->items)
        if (v.is_string()) fmts.push_back(v.text);
    PackLayer* layer = find_layer(layers, *number);
    // A copy repeats experts of the pack and cannot add a layer to it.
    if (!layer) return err(meta + ": layer " + n(*number) + ", which the pack does not hold");
    if (auto bad = outside_name(file->text)) return err(*bad);
    // Made when the first copy names this layer, with one empty placement per kept expert, in step
    // with kept.
    if (!layer->copies) layer->copies = LayerCopies{{}, std::vector<std::optional<uint8_t>>(layer->kept.size())};
    // Files are indexed by copy: a layer first named by copy 2 gets empty entries for copies 0 and
    // 1.
    if (layer->copies->files.size() <= k) layer->copies->files.resize(k + 1);
    layer->copies->files[k] = file->text;
    for (uint64_t i = 0; i < experts->size(); ++i) {
      const uint64_t e = (*experts)[i];
      // With 0 and 2 kept, expert 2 is found in slot 1, while expert 1 lands on the 2 and is
      // refused.
      auto pos = std::lower_bound(layer->kept.begin(), layer->kept.end(), e);
      if (pos == layer->kept.end() || *pos != e) return err(at + ": expert " + n(e) + ", which the pack does not keep");
      std::optional<FormatPair> pair = fallback;
      // A fmts list replaces fmt altogether: an expert beyond its end is refused and does not fall
      // back.
      if (has_fmts) pair = i < fmts.size() ? parse_expert_format(fmts[i]) : std::nullopt;
      if (!pair) return err(at + ": expert " + n(e) + " has no format (fmt, or fmts beside experts)");
      const auto slot = pos - layer->kept.begin();
      // The index fits a byte because read_gpu_copies stops at 255 copies. A later copy overwrites
      // the placement of an earlier one.
      layer->copies->placements[slot] = uint8_t(k);
      // The copy's format replaces the pack's, as the sizes must fit the rows that are really
      // read.
      layer->formats[slot] = *pair;
    }
  }
  return true;
}

}  // namespace

// t puts five three-valued weights in a byte, as 3 to the fifth is 243, and rounds up; a, b and c
// take 2, 3 and 4 bits a weight and round down, so they are exact when h is a multiple of 8. For h
// of 4096 the rows are 820, 1024, 1536 and 2048 bytes.
uint64_t format_row_bytes(uint8_t code, uint64_t h) {
  switch (code) {
    case 0: return (h + 4) / 5;
    case 1: return h / 4;
    case 2: return 3 * h / 8;
    default: return h / 2;
  }
}

// A pack's formats are the codebook row layout's types: t, a, b, c are types 0 to 3.
uint64_t format_entries(uint8_t code) { return codebook_entries(code & 3); }

uint8_t format_kind(uint8_t code) {
  static constexpr uint8_t kinds[4] = {3, 0, 1, 2};
  // The mask keeps the index inside the table for whatever code is given.
  return kinds[code & 3];
}

// Here a code above 3 is shown as "?" and not wrapped round.
char format_letter(uint8_t code) { return code < 4 ? "tabc"[code] : '?'; }

std::optional<FormatPair> parse_expert_format(std::string_view text) {
  auto code = [](char c) -> std::optional<uint8_t> {
    switch (c) {
      case 't': return 0;
      case 'a': return 1;
      case 'b': return 2;
      case 'c': return 3;
      default: return std::nullopt;
    }
  };
  if (text.size() == 1) {
    // One letter stands for both parts.
    if (auto x = code(text[0])) return FormatPair{*x, *x};
    return std::nullopt;
  }
  // The first letter is the up part and the last the down part: "c+t" gives up 3, down 0.
  if (text.size() == 3 && text[1] == '+') {
    auto up = code(text[0]), down = code(text[2]);
    if (up && down) return FormatPair{*up, *down};
  }
  return std::nullopt;
}

// The up part has twice the rows of the down part. For c+t with h 4096 and i 1024 that is 1024
// rows of 820 bytes and 2048 of 2048, 5033984 bytes in all.
uint64_t expert_data_bytes(FormatPair pair, uint64_t h, uint64_t i) {
  return i * format_row_bytes(pair.down, h) + 2 * i * format_row_bytes(pair.up, h);
}

// Two bytes an entry; the row length plays no part, since each row has one table whatever its
// width. c+t with i 1024 takes 2 times (3072 + 32768), or 71680 bytes.
uint64_t expert_table_bytes(FormatPair pair, uint64_t, uint64_t i) {
  return 2 * (i * format_entries(pair.down) + 2 * i * format_entries(pair.up));
}

Result<OffloadPack, std::string> read_offload_pack(const std::string& dir, uint64_t hidden_size,
                                                   uint64_t moe_intermediate_size) {
  const std::string meta = join_path(dir, "meta.json");
  auto value = read_meta(meta);
  if (!value) return err(value.error());
  if (!is_format(*value)) return err(dir + ": not a pelk-x/1 directory");
  const JsonValue* list = json_get(*value, "layers");
  std::vector<std::pair<uint64_t, const JsonValue*>> entries;
  // The layers come as an array whose elements carry their number, or as an object keyed by it. An
  // entry whose number cannot be read is left out.
  if (list && list->is_array()) {
    for (const JsonValue& item : list->items) {
      const JsonValue* number = json_get(item, "layer");
      auto v = number ? layer_number(*number) : std::nullopt;
      if (v) entries.emplace_back(*v, &item);
    }
  } else if (list && list->is_object()) {
    for (const JsonMember& m : list->pairs)
      if (auto v = unsigned_text(m.key)) entries.emplace_back(*v, &m.value);
  } else {
    return err(meta + ": no layers");
  }
  OffloadPack pack;
  pack.dir = dir;
  pack.hidden_size = hidden_size;
  pack.moe_intermediate_size = moe_intermediate_size;
  for (const auto& [number, entry] : entries) {
    auto layer = read_pack_layer(meta, number, *entry, hidden_size);
    if (!layer) return err(layer.error());
    pack.layers.push_back(std::move(*layer));
  }
  // A stable sort keeps entries of the same number in the order of the file, so a lookup finds the
  // one listed first.
  std::stable_sort(pack.layers.begin(), pack.layers.end(),
                   [](const PackLayer& a, const PackLayer& b) { return a.layer < b.layer; });
  return pack;
}

Result<bool, std::string> read_gpu_copies(OffloadPack& pack, std::span<const std::string> dirs) {
  // The work is done on copies of both lists, put back only once every directory has been read;
  // that is what leaves the pack untouched on failure.
  std::vector<PackLayer> layers = pack.layers;
  std::vector<std::string> copy_dirs = pack.copy_dirs;
  for (const std::string& dir : dirs) {
    log_line("the GPU copies " + dir);
    // Copies from earlier calls count too, and a new copy's index is the number already read, so
    // the limit bounds the index at 254.
    if (copy_dirs.size() >= kMaxGpuCopies) return err(std::string("too many GPU copies"));
    auto read = read_copy(layers, dir, copy_dirs.size());
    if (!read) return err(read.error());
    copy_dirs.push_back(dir);
  }
  pack.layers = std::move(layers);
  pack.copy_dirs = std::move(copy_dirs);
  return true;
}

std::vector<std::string> side_copy_candidates(std::span<const std::string> options) {
  if (std::find(options.begin(), options.end(), "precise") != options.end()) return {"hot"};
  return {"fast", "hot"};
}

std::optional<std::string> find_side_copy(std::span<const std::string> candidates,
                                          std::span<const std::string> options, const std::string& dir) {
  if (std::find(options.begin(), options.end(), "no-side") != options.end()) return std::nullopt;
  // The order of the candidates is the preference. A directory counts once its meta.json can be
  // examined; what it says is not looked at here.
  for (const std::string& c : candidates) {
    const std::string side = join_path(dir, c);
    struct stat st;
    if (::stat(join_path(side, "meta.json").c_str(), &st) == 0) return side;
  }
  return std::nullopt;
}

const PackLayer* find_pack_layer(const OffloadPack& pack, uint64_t layer) {
  for (const PackLayer& l : pack.layers)
    if (l.layer == layer) return &l;
  return nullptr;
}

std::vector<uint64_t> pack_expert_layers(const OffloadPack& pack, uint64_t num_hidden_layers) {
  std::vector<uint64_t> out;
  // Walking the model's numbers and not the pack's layers gives each number once, and drops pack
  // layers the model does not have.
  for (uint64_t l = 0; l < num_hidden_layers; ++l)
    if (find_pack_layer(pack, l)) out.push_back(l);
  return out;
}

uint64_t place_bytes(const OffloadPack& pack, uint64_t layer) {
  const uint64_t h = pack.hidden_size, i = pack.moe_intermediate_size;
  const PackLayer* l = find_pack_layer(pack, layer);
  const FormatPair aa{1, 1};
  // With a+a throughout, rows take 3hi/4 bytes and tables 2 times (4i + 8i), or 24i, with no
  // rounding: 3170304 for h 4096 and i 1024. A layer the pack lacks, or one with no kept experts
  // and no copies, gets this size too.
  if (!l || (!l->copies && std::all_of(l->formats.begin(), l->formats.end(), [&](FormatPair p) { return p == aa; })))
    return 3 * h * i / 4 + 24 * i;
  // A place must take whichever expert of the layer is put there, so the largest rows and the
  // largest tables count, even from different experts.
  uint64_t dmax = 0, tmax = 0;
  for (FormatPair p : l->formats) {
    dmax = std::max(dmax, expert_data_bytes(p, h, i));
    tmax = std::max(tmax, expert_table_bytes(p, h, i));
  }
  // The tables get at least 16 spare bytes. If c+t is the largest at h 4096 and i 1024, the place
  // is 5033984 + 71696 bytes.
  return round_up(dmax, 256) + round_up(tmax + 16, 16);
}

std::optional<uint64_t> max_place_bytes(const OffloadPack& pack, std::span<const uint64_t> layers) {
  // Stays empty for an empty list, which tells no layers apart from a size.
  std::optional<uint64_t> most;
  for (uint64_t l : layers) most = std::max(most.value_or(0), place_bytes(pack, l));
  return most;
}

uint64_t pack_file_bytes(const OffloadPack& pack) {
  uint64_t total = 0;
  // Files of the GPU copies are not counted.
  for (const PackLayer& l : pack.layers) {
    struct stat st;
    if (::stat(join_path(pack.dir, l.file).c_str(), &st) == 0) total += uint64_t(st.st_size);
  }
  return total;
}

// Pruned experts have no format and add nothing. Rows and tables are rounded apart: 100 and 70
// bytes take 128 each, 256 together, where their sum would round to 192.
uint64_t pack_host_bytes(const OffloadPack& pack) {
  uint64_t total = 0;
  for (const PackLayer& l : pack.layers)
    for (FormatPair p : l.formats)
      total += round_up(expert_data_bytes(p, pack.hidden_size, pack.moe_intermediate_size), 64) +
               round_up(expert_table_bytes(p, pack.hidden_size, pack.moe_intermediate_size), 64);
  return total;
}

}  // namespace pelk
