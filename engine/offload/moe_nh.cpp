/*
 * Reads one mixture-of-experts layer into host memory, with nothing uploaded yet. Control enters
 * at read_layer_experts, which refuses a wrong layout or layer before it reads tensors, then reads
 * the router, the four plain matrices one after the other, and the experts through
 * load_nh_experts. That function sorts the experts into an up list and a down list, and the stack
 * functions join each list into one buffer with append_experts, so expert e starts at e times the
 * per-expert size. Errors travel up as text, and the first one ends the read.
 */
#include "offload/moe_nh.h"

#include <functional>

#include "offload/moe_read.h"
#include "weights/pack_layout.h"
#include "weights/read.h"
#include "weights/threads.h"

namespace pelk {

namespace {

std::string n(uint64_t v) { return std::to_string(v); }

// These ranges are wider than what the stacks take: a matrix of tag 7 passes the check in
// load_nh_experts and is refused later by stack_block_experts.
bool is_block_form(uint32_t tag) { return tag >= 4 && tag <= 7; }
bool is_row_form(uint32_t tag) { return tag >= 8 && tag <= 12; }

std::string words_text(const PackedMatrix& t) { return "[" + n(t.h0) + ", " + n(t.h1) + "]"; }

// Every tensor of expert 0's words, shape and per-expert sizes; appended to the stack's bytes.
Status append_experts(std::vector<PackedMatrix>& tensors, uint64_t code_bytes, uint64_t scale_bytes,
                      std::vector<uint8_t>& data, std::vector<uint8_t>& scales) {
  // Expert 0's pack is released once stacked, so its description is kept apart.
  const uint32_t h0 = tensors[0].h0, h1 = tensors[0].h1;
  const uint64_t rows = tensors[0].rows, columns = tensors[0].columns;
  const std::string words0 = words_text(tensors[0]);
  data.reserve(tensors.size() * code_bytes);
  scales.reserve(tensors.size() * scale_bytes);
  for (size_t e = 0; e < tensors.size(); ++e) {
    PackedMatrix& t = tensors[e];
    // Equal h0, h1, shape and sizes let one description and one fixed stride serve the whole
    // stack. Expert 0 goes through the test too, which holds its byte counts against the sizes the
    // caller worked out from the shape. On a mismatch the earlier experts are already appended, so
    // the caller must drop the stack.
    if (t.h0 != h0 || t.h1 != h1 || t.rows != rows || t.columns != columns || t.data.size() != code_bytes ||
        t.second.size() != scale_bytes)
      return "expert " + n(e) + ": a pack of " + n(t.rows) + " x " + n(t.columns) + " (words " + words_text(t) + ", " +
             n(t.data.size()) + " + " + n(t.second.size()) + " bytes), where expert 0's is " + n(rows) + " x " +
             n(columns) + " (" + words0 + ", " + n(code_bytes) + " + " + n(scale_bytes) + ")";
    data.insert(data.end(), t.data.begin(), t.data.end());
    scales.insert(scales.end(), t.second.begin(), t.second.end());
    // Each read tensor goes as soon as it is stacked.
    t = PackedMatrix();
  }
  return std::nullopt;
}

}  // namespace

// A name for which nh_tensor_layout gives no layout is read in the asked one.
Layout expert_read_layout(Layout asked, std::string_view name) { return nh_tensor_layout(asked, name).value_or(asked); }

std::optional<PackedMatrix> load_expert_tensors(ExpertReading& r) {
  if (r.next == r.end) return std::nullopt;
  // The position moves on before the read, so after a failure it already stands past the matrix
  // that failed. Only `error` tells that case from the end of the list.
  const PackGroup& matrix = *r.next++;
  auto read = read_model_tensor(*r.checkpoint, r.manifest, matrix, expert_read_layout(r.asked, matrix.name));
  if (!read) {
    r.error = std::move(read).error();
    return std::nullopt;
  }
  return std::move(*read);
}

Result<PackedMatrix, std::string> read_expert_tensor(const Checkpoint& checkpoint, const JsonValue* manifest,
                                                     const std::vector<PackGroup>& items, Layout layout, uint64_t i) {
  // at() throws on an index past the list, so i must stay below items.size(), the count
  // load_nh_experts gives to run_ordered.
  const PackGroup& item = items.at(i);
  return read_model_tensor(checkpoint, manifest, item, expert_read_layout(layout, item.name));
}

Result<HostBlockStack, std::string> stack_block_experts(std::vector<PackedMatrix> tensors) {
  if (tensors.empty()) return err(std::string("no experts"));
  const PackedMatrix& t0 = tensors[0];
  const uint32_t tag = t0.form();
  if (tag < 4 || tag > 6)
    return err("a layout of tag " + n(tag) + ": experts are held end to end in the block layouts (Int6, Int5, Int4) alone");
  const uint64_t R = t0.rows, C = t0.columns;
  if (R == 0 || C == 0 || R % 64 != 0 || C % 32 != 0)
    return err("an expert of " + n(R) + " x " + n(C) + ": rows divisible by 64 and columns divisible by 32 are wanted");
  HostBlockStack s;
  s.experts = tensors.size();
  s.rows = R;
  s.columns = C;
  s.tag = tag;
  // t0 refers to tensors[0], which append_experts empties, so everything taken from it must be
  // copied before that call.
  s.words = {t0.h0, t0.h1, t0.h2};
  // A block covers 64 rows by 16 columns, 1024 values: tag 4 takes 768 bytes (6 bits a value), tag
  // 5 takes 640 and tag 6 takes 512, plus 64 side bytes each. A 128 x 64 expert of tag 4 is 2 * 4
  // blocks, so 6144 code bytes and 512 side bytes.
  const uint64_t codes = (R / 64) * (C / 16) * (1280 - 128 * uint64_t(tag)), side = (R / 64) * (C / 16) * 64;
  if (Status e = append_experts(tensors, codes, side, s.data, s.scales)) return err(std::move(*e));
  return s;
}

Result<HostRowStack, std::string> stack_row_experts(std::vector<PackedMatrix> tensors) {
  if (tensors.empty()) return err(std::string("no experts"));
  const PackedMatrix& t0 = tensors[0];
  const uint32_t tag = t0.form();
  // Tags 8, 9 and 10 give 6, 5 and 4 bits. The tag is not tested here; load_nh_experts sends only
  // those three.
  const uint64_t R = t0.rows, C = t0.columns, bits = 14 - uint64_t(tag);
  if (R == 0 || C == 0 || C % 32 != 0)
    return err("an expert of " + n(R) + " neurons of " + n(C) + " outputs: outputs in runs of 32 are wanted");
  HostRowStack s;
  s.experts = tensors.size();
  s.neurons = R;
  s.outputs = C;
  s.tag = tag;
  s.words = {t0.h0, t0.h1, t0.h2};
  // Each neuron's codes are rounded up to 16 bytes: 96 outputs at 5 bits are 60 bytes and take 64.
  // The side holds one byte for 16 outputs.
  const uint64_t codes = R * ((bits * C / 8 + 15) / 16 * 16), side = R * C / 16;
  if (Status e = append_experts(tensors, codes, side, s.data, s.scales)) return err(std::move(*e));
  return s;
}

Result<NhExperts, std::string> load_nh_experts(const Checkpoint& checkpoint, const JsonValue* manifest,
                                               const NemotronHConfig& config, uint64_t layer, Layout layout) {
  // A layer past the end gets an empty list, so nothing is read and stack_block_experts answers
  // "no experts".
  const std::vector<PackGroup> items =
      layer < config.layer_kinds.size() ? nh_expert_pack_groups(config, layer) : std::vector<PackGroup>{};
  std::vector<PackedMatrix> up, down;
  up.reserve(items.size() / 2);
  down.reserve(items.size() / 2);
  std::function<Result<PackedMatrix, std::string>(uint64_t)> job = [&](uint64_t i) {
    return read_expert_tensor(checkpoint, manifest, items, layout, i);
  };
  // The parity of i picks the list: item 5 is expert 2's down projection. push_back keeps the
  // order of the calls, so the place of an expert in its stack rests on items being handed over by
  // ascending i.
  std::function<std::optional<std::string>(uint64_t, PackedMatrix&)> take =
      [&](uint64_t i, PackedMatrix& t) -> std::optional<std::string> {
    if (!is_block_form(t.form()) && !is_row_form(t.form()))
      return items[i].name + ": an expert that is not in a block or row layout";
    (i % 2 == 0 ? up : down).push_back(std::move(t));
    return std::nullopt;
  };
  if (auto e = run_ordered<PackedMatrix>(items.size(), loader_threads(), job, take)) return err(std::move(*e));
  auto up_stack = stack_block_experts(std::move(up));
  if (!up_stack) return err(std::move(up_stack).error());
  NhExperts out{std::move(*up_stack), HostBlockStack()};
  // The tag is read before the list is moved into a stack. Any tag outside 8 to 10 takes the block
  // path, where stack_block_experts accepts 4 to 6 and turns the rest, such as 11, into an error.
  const uint32_t down_tag = down.empty() ? 0 : down[0].form();
  if (down_tag >= 8 && down_tag <= 10) {
    auto rows = stack_row_experts(std::move(down));
    if (!rows) return err(std::move(rows).error());
    out.down = std::move(*rows);
  } else {
    auto blocks = stack_block_experts(std::move(down));
    if (!blocks) return err(std::move(blocks).error());
    out.down = std::move(*blocks);
  }
  return out;
}

Result<std::vector<PackedMatrix>, std::string> collect_layer_tensors(const std::vector<PackGroup>& tensors,
                                                                     const Checkpoint& checkpoint,
                                                                     const JsonValue* manifest, Layout layout) {
  ExpertReading reading{tensors.begin(), tensors.end(), &checkpoint, manifest, layout, std::nullopt};
  std::vector<PackedMatrix> out;
  out.reserve(4);
  while (auto t = load_expert_tensors(reading)) out.push_back(std::move(*t));
  // The loop ends the same way on a failure as at the end of the list, so this test must come
  // before the matrices are returned.
  if (reading.error) return err(std::move(*reading.error));
  return out;
}

Result<HostLayerExperts, std::string> read_layer_experts(uint64_t layer, const NemotronHConfig& c,
                                                         const Checkpoint& checkpoint, Layout layout) {
  if (layout != Layout::i6 && layout != Layout::i5 && layout != Layout::i4)
    return err("the experts are held at the kestrel, swift and wren levels: " + std::string(layout_name(layout)) +
               " is asked");
  if (layer >= c.layer_kinds.size() || c.layer_kinds[layer] != NhLayerKind::moe)
    return err("layer " + n(layer) + " is not a mixture-of-experts layer");
  PackLayoutRead pack = read_pack_layout(checkpoint.dir);
  if (pack.kind == PackLayoutRead::Kind::Error) return err(std::move(pack.error));
  const bool saved = pack.kind == PackLayoutRead::Kind::Save;
  if (saved && pack.layout != layout)
    return err(other_layout_text(checkpoint.dir, pack.layout, layout));
  // The pointer leads into `pack`, which has to live until the last read below. Without a save it
  // is null.
  const JsonValue* manifest = saved ? &pack.manifest : nullptr;

  const std::string mixer = c.weight_prefix + "layers." + n(layer) + ".mixer";
  auto router = read_router(checkpoint, mixer);
  if (!router) return err(std::move(router).error());

  auto matrices = collect_layer_tensors(nh_layer_pack_groups(c, layer), checkpoint, manifest, layout);
  if (!matrices) return err(std::move(matrices).error());
  // The count is checked before m[0] to m[3] are indexed; their order is that of
  // nh_layer_pack_groups.
  if (matrices->size() != 4)
    return err("layer " + n(layer) + ": a mixture-of-experts layer has four matrices besides its experts");
  auto experts = load_nh_experts(checkpoint, manifest, c, layer, layout);
  if (!experts) return err(std::move(experts).error());
  std::vector<PackedMatrix>& m = *matrices;
  return HostLayerExperts{std::move(router->weight), std::move(router->bias), std::move(m[0]),
                          std::move(m[1]),              std::move(m[2]),            std::move(m[3]),
                          std::move(experts->up),       std::move(experts->down)};
}

}  // namespace pelk
