/*
 * Makes, reads and writes plans, a plan being an ordered list of pack jobs. build_plan derives one
 * from the configuration and the checkpoint with a built-in table of architectures, while
 * read_plan takes one from a JSON text and checks its puts against the checkpoint. plan_text
 * writes that same JSON form from groups and names. plan_takes and job_estimates walk a finished
 * plan, the one to list the tensors it takes and the other to sum their bytes, from which
 * large_job_flags marks the heavy jobs. No state is kept but constant tables, and bad input to the
 * two plan makers comes back as an error.
 */
#include "packer/save_plan.h"

#include <array>

#include "base/text.h"
#include "packer/fp8.h"

namespace pelk {

namespace {

// ---- the built-in architecture table ---------------------------------------------

enum class ItemKind : uint8_t { linear, copy, experts };

// Names are relative to the layer and the group's prefix. A linear's name leaves out ".weight",
// which build_plan adds for the lookup, while a copy's name is the whole rest of the tensor's
// name.
struct PlanItem {
  ItemKind kind;
  std::string_view name;
  std::string_view source = {};                                         // copy: read from; empty = name
  std::vector<std::pair<std::string_view, std::string_view>> pairs = {};  // experts: (member, source)
};

// `merges` names the linears that become one job when their biases and shapes allow it, in the
// order they take in that job. An empty list means the group does not merge, and an empty prefix
// puts its items directly under the layer.
struct PlanGroup {
  std::string_view prefix;
  std::vector<PlanItem> items;
  std::vector<std::string_view> merges;
};

// `experts_key` is the configuration's key for the number of experts. It is read only for an
// experts item and stays empty for families without one.
struct ArchitecturePlan {
  std::vector<std::string_view> names;
  std::vector<PlanGroup> groups;
  std::string_view experts_key;
};

PlanItem lin(std::string_view n) { return {ItemKind::linear, n}; }
PlanItem cpy(std::string_view n, std::string_view src = {}) { return {ItemKind::copy, n, src}; }

// Built on the first call and shared afterwards. The views in it point at string literals, which
// live as long as the program; a name made at run time could not be stored here.
const std::vector<ArchitecturePlan>& architecture_table() {
  static const std::vector<ArchitecturePlan> table = [] {
    PlanGroup attention{"self_attn",
                        {lin("q_proj"), lin("k_proj"), lin("v_proj"), lin("o_proj")},
                        {"q_proj", "k_proj", "v_proj"}};
    // A copy, so that the two norms are added to it alone and `attention` stays as it is for the
    // other families.
    PlanGroup qwen3_attention = attention;
    qwen3_attention.items.push_back(cpy("q_norm.weight"));
    qwen3_attention.items.push_back(cpy("k_norm.weight"));
    PlanGroup mlp{"mlp", {lin("gate_proj"), lin("up_proj"), lin("down_proj")}, {"gate_proj", "up_proj"}};
    PlanGroup norms{"", {cpy("input_layernorm.weight"), cpy("post_attention_layernorm.weight")}, {}};
    // Sources and put names differ in this group: router.layer.weight is put as router.weight, and
    // the two stacked expert tensors become the members gate_up_proj and down_proj of "experts".
    PlanGroup moe{"block_sparse_moe",
                  {cpy("router.weight", "router.layer.weight"),
                   {ItemKind::experts,
                    "experts",
                    {},
                    {{"gate_up_proj", "input_linear.weight"}, {"down_proj", "output_linear.weight"}}}},
                  {}};
    return std::vector<ArchitecturePlan>{
        {{"Qwen3ForCausalLM"}, {qwen3_attention, mlp, norms}, ""},
        {{"Qwen2ForCausalLM", "LlamaForCausalLM", "MistralForCausalLM", "GraniteForCausalLM"},
         {attention, mlp, norms},
         ""},
        {{"GraniteMoeForCausalLM"}, {attention, norms, moe}, "num_local_experts"},
    };
  }();
  return table;
}

// Layer 3, "mlp" and "up_proj" give "model.layers.3.mlp.up_proj". An empty prefix brings no dot of
// its own, as in "model.layers.3.input_layernorm.weight".
std::string layer_name(uint64_t layer, std::string_view prefix, std::string_view item) {
  std::string out = "model.layers." + std::to_string(layer) + ".";
  if (!prefix.empty()) out += std::string(prefix) + ".";
  out += item;
  return out;
}

TensorInfo info_of(const FoundTensor& f) {
  return {f.tensor->dtype, f.tensor->shape, f.tensor->offset, f.tensor->length};
}

std::optional<TensorInfo> lookup(const Checkpoint& ck, std::string_view name) {
  auto f = find_tensor(ck, name);
  if (!f) return std::nullopt;
  return info_of(*f);
}

CopyJob copy_put(std::string name) { return CopyJob{name, name, false}; }

// Holds a reference to the checkpoint and a view of the architecture's name, so both must outlive
// it.
struct PlanContext {
  const Checkpoint& checkpoint;
  std::string_view architecture;

  Result<TensorInfo, LibError> require_tensor(const std::string& name) const {
    if (auto info = lookup(checkpoint, name)) return *info;
    return err(invalid_data(checkpoint.dir + ": no " + name + ", which a " + std::string(architecture) + " has"));
  }
  bool has_bias(uint64_t layer, std::string_view prefix, std::string_view item) const {
    return find_tensor(checkpoint, layer_name(layer, prefix, item) + ".bias").has_value();
  }
  // The first member sets the standard: either all of them have a bias or none has. Only presence
  // is compared, not shape.
  bool biases_agree(uint64_t layer, const PlanGroup& group) const {
    if (group.merges.empty()) return true;
    bool first = has_bias(layer, group.prefix, group.merges.front());
    for (auto m : group.merges)
      if (has_bias(layer, group.prefix, m) != first) return false;
    return true;
  }
};

bool is_merged(const PlanGroup& g, std::string_view item) {
  for (auto m : g.merges)
    if (m == item) return true;
  return false;
}

}  // namespace

// [128, 48] passes, and [96, 48] fails because 96 is no multiple of 64. Rows of 0 need a test of
// their own, as 0 % 64 is 0. The number of axes is tested before either axis is read.
bool is_packable_matrix(const TensorInfo& info) {
  return info.dtype == "BF16" && info.shape.size() == 2 && info.shape[0] != 0 && info.shape[0] % 64 == 0 &&
         info.shape[1] % 16 == 0;
}

// The steps depend on their order: the family decides which tensors are asked for, and the type of
// every tensor is settled before a shape is judged. A tensor the family needs but the checkpoint
// lacks ends the whole build, so no partial plan comes back.
Result<Plan, LibError> build_plan(const JsonValue& config, const Checkpoint& checkpoint, bool pack_embedding) {
  // 1. Architecture: the first element of "architectures" only.
  std::string arch;
  // A missing list, or a first element that is not a string, leaves `arch` without a name; no
  // family matches and the error below is given.
  if (const JsonValue* a = json_get(config, "architectures"); a && a->is_array() && !a->items.empty()) {
    if (const std::string* s = json_as_str(a->items.front())) arch = *s;
  }
  const ArchitecturePlan* record = nullptr;
  std::string known;
  // The table is walked to its end even after a match, so that `known` lists every family for the
  // error text. The first match is the one kept.
  for (const auto& r : architecture_table()) {
    for (auto n : r.names) {
      if (!known.empty()) known += ", ";
      known += n;
      if (!record && n == arch) record = &r;
    }
  }
  if (!record)
    return err(invalid_data(arch + ": not a family this packer knows (" + known + "); python -m pelk_gpu pack packs any"));

  // 2. Layer count.
  const JsonValue* layers_value = json_get(config, "num_hidden_layers");
  std::optional<uint64_t> layers = layers_value ? json_as_u64(*layers_value) : std::nullopt;
  if (!layers) return err(invalid_data("config.json: no num_hidden_layers"));

  // 3. Every tensor bf16.
  for (const auto& file : checkpoint.files)
    for (const auto& t : file.tensors)
      if (t.dtype != "BF16") return err(invalid_data(t.name + ": " + t.dtype + ", where pelk packs a bf16 checkpoint"));

  PlanContext ctx{checkpoint, arch};
  // 4. Embedding.
  auto embed = ctx.require_tensor("model.embed_tokens.weight");
  if (!embed) return err(std::move(embed).error());
  // Speaks of the columns only, and asks for more than the multiple of 16 that is_packable_matrix
  // wants: 1024 columns pass, 1040 do not. It decides below both whether the embedding may be
  // packed and where its copy goes.
  bool aligned = embed->shape.size() == 2 && embed->shape[1] % 128 == 0;

  // 5. Head.
  std::optional<bool> tie;
  // `tie` stays without a value when the configuration does not say, which is not the same as
  // false: the presence of lm_head.weight then decides.
  if (const JsonValue* t = json_get(config, "tie_word_embeddings"); t && t->is_bool()) tie = t->boolean;
  bool head_found = find_tensor(checkpoint, "lm_head.weight").has_value();
  // A head that is there is used unless the configuration ties it. One that is absent still counts
  // as separate when the configuration says false, so that require_tensor reports it missing
  // instead of the embedding quietly taking its place.
  bool separate = (head_found && tie != true) || (!head_found && tie == false);
  // A tied head is the embedding, so the tests in step 10 then judge the embedding's shape.
  TensorInfo head = *embed;
  if (separate) {
    auto h = ctx.require_tensor("lm_head.weight");
    if (!h) return err(std::move(h).error());
    head = *h;
  }

  // `a` takes the packed jobs and `b` the copies, and `b` is added behind `a` at the end. One copy
  // may stand in `a`: that of an aligned embedding, which keeps its place at the front.
  Plan a, b;
  // 7. Embedding put.
  if (pack_embedding && aligned && embed->shape[0] % 64 == 0) {
    // The job's names leave out ".weight", as a linear's do throughout; kNoLayout says that the
    // plan asks for no layout of its own.
    a.push_back(LinearJob{{"model.embed_tokens"}, {"model.embed_tokens"}, kNoLayout});
  } else {
    (aligned ? a : b).push_back(copy_put("model.embed_tokens.weight"));
  }

  // 8. Layers.
  for (uint64_t layer = 0; layer < *layers; ++layer) {
    for (const PlanGroup& group : record->groups) {
      // Every linear of the group is looked up before a job is made of any, so a missing one is
      // reported whether the group merges or not. The list holds linears only, in the order of the
      // items.
      std::vector<TensorInfo> linear_infos;
      for (const auto& item : group.items) {
        if (item.kind != ItemKind::linear) continue;
        auto info = ctx.require_tensor(layer_name(layer, group.prefix, item.name) + ".weight");
        if (!info) return err(std::move(info).error());
        linear_infos.push_back(std::move(*info));
      }
      // A group merges as a whole or not at all. One member with a bias the others lack, or with a
      // shape that cannot be packed, sends each member its own way.
      bool mergeable = !group.merges.empty() && ctx.biases_agree(layer, group);
      for (auto m : group.merges) {
        if (!mergeable) break;
        auto info = lookup(checkpoint, layer_name(layer, group.prefix, m) + ".weight");
        if (!info || !is_packable_matrix(*info)) mergeable = false;
      }
      size_t linear_at = 0;
      for (const auto& item : group.items) {
        switch (item.kind) {
          case ItemKind::linear: {
            // The count moves on before the merge test, as merged members have an entry in
            // linear_infos too. Were it to move only for unmerged ones, o_proj would be judged by
            // q_proj's shape.
            const TensorInfo& info = linear_infos[linear_at++];
            // Leaves the switch, not the loop; the merged job is added once after all items.
            if (mergeable && is_merged(group, item.name)) break;
            std::string name = layer_name(layer, group.prefix, item.name);
            // A packed linear gets no job for its bias, because a linear job takes the bias along,
            // as plan_takes lists it. A copied linear needs a second copy for it.
            if (is_packable_matrix(info)) {
              a.push_back(LinearJob{{name}, {name}, kNoLayout});
            } else {
              b.push_back(copy_put(name + ".weight"));
              if (ctx.has_bias(layer, group.prefix, item.name)) b.push_back(copy_put(name + ".bias"));
            }
            break;
          }
          case ItemKind::copy: {
            std::string source = layer_name(layer, group.prefix, item.source.empty() ? item.name : item.source);
            auto info = ctx.require_tensor(source);
            if (!info) return err(std::move(info).error());
            b.push_back(CopyJob{layer_name(layer, group.prefix, item.name), source, false});
            break;
          }
          case ItemKind::experts: {
            // The count comes from the configuration, not from the tensors, so it can be held
            // against their first axis below.
            const JsonValue* v = json_get(config, record->experts_key);
            std::optional<uint64_t> count = v ? json_as_u64(*v) : std::nullopt;
            if (!count) return err(invalid_data("config.json: no " + std::string(record->experts_key)));
            std::vector<TensorInfo> sources;
            for (const auto& [member, src] : item.pairs) {
              auto info = ctx.require_tensor(layer_name(layer, group.prefix, src));
              if (!info) return err(std::move(info).error());
              sources.push_back(std::move(*info));
            }
            // The sources fit together or are all copied, so a set of experts is not half packed.
            // With a count of 32, a shape of [32, 1024, 1536] fits: the first axis is the count,
            // 1024 is a multiple of 64 and 1536 of 16.
            bool fits = true;
            for (const auto& s : sources)
              fits = fits && s.shape.size() == 3 && s.shape[0] == *count && s.shape[1] % 64 == 0 &&
                     s.shape[2] % 16 == 0;
            std::string put_name = layer_name(layer, group.prefix, item.name);
            for (const auto& [member, src] : item.pairs) {
              std::string from = layer_name(layer, group.prefix, src);
              if (fits)
                a.push_back(ExpertsJob{put_name, std::string(member), from, *count});
              else
                b.push_back(CopyJob{put_name + "." + std::string(member), from, false});
            }
            break;
          }
        }
      }
      // Comes after the group's single items, so the merged q, k and v stand behind a packed
      // o_proj in the plan.
      if (mergeable) {
        std::vector<std::string> names;
        for (auto m : group.merges) names.push_back(layer_name(layer, group.prefix, m));
        a.push_back(LinearJob{names, names, kNoLayout});
      }
    }
  }

  // 9. Final norm.
  if (auto norm = ctx.require_tensor("model.norm.weight"); !norm) return err(std::move(norm).error());
  b.push_back(copy_put("model.norm.weight"));

  // 10. Head put.
  if (separate && is_packable_matrix(head)) {
    a.push_back(LinearJob{{"lm_head"}, {"lm_head"}, kNoLayout});
  } else if (!is_packable_matrix(head)) {
    // Also reached by a tied head whose embedding is not packable as a matrix: the embedding is
    // then copied under the head's name. A tied head that is packable gets no put of its own.
    b.push_back(CopyJob{"lm_head.weight", separate ? "lm_head.weight" : "model.embed_tokens.weight", false});
  }

  for (auto& put : b) a.push_back(std::move(put));
  return a;
}

// ---- the plan reader -------------------------------------------------------------------

namespace {

// One element that is not a string spoils the whole list. A list that does come back has at least
// one name, which read_linear needs when it takes the front of its infos.
std::optional<std::vector<std::string>> plan_names(const JsonValue& array) {
  if (!array.is_array() || array.items.empty()) return std::nullopt;
  std::vector<std::string> out;
  for (const auto& v : array.items) {
    const std::string* s = json_as_str(v);
    if (!s) return std::nullopt;
    out.push_back(*s);
  }
  return out;
}

Result<TensorInfo, LibError> plan_tensor(const Checkpoint& ck, const std::string& name) {
  if (auto info = lookup(ck, name)) return *info;
  return err(invalid_data("plan: " + name + " is not in " + ck.dir));
}

Result<TensorInfo, LibError> require_bf16(const Checkpoint& ck, const std::string& name) {
  auto info = plan_tensor(ck, name);
  if (!info) return info;
  if (info->dtype != "BF16") return err(invalid_data(name + ": " + info->dtype + ", where pelk packs a bf16 checkpoint"));
  return info;
}

Result<uint64_t, LibError> plan_number(const JsonValue& put, const std::string& name, std::string_view key) {
  const JsonValue* v = json_get(put, key);
  std::optional<uint64_t> n = v ? json_as_u64(*v) : std::nullopt;
  if (!n) return err(invalid_data("plan: " + name + ": no " + std::string(key)));
  return *n;
}

// Any other layout that layout_from_name may return is refused by read_linear.
bool accepted_put_layout(Layout l) {
  switch (l) {
    case Layout::i6: case Layout::i5: case Layout::i4: case Layout::i4x: case Layout::i3:
    case Layout::i6r: case Layout::i5r: case Layout::i4r:
      return true;
    default:
      return false;
  }
}

// The row layouts take a single weight and have size rules of their own, kept in read_linear.
bool is_row(Layout l) { return l == Layout::i6r || l == Layout::i5r || l == Layout::i4r; }

Result<PackJob, LibError> read_linear(const JsonValue& put, const JsonValue& members_value, const Checkpoint& ck) {
  auto members = plan_names(members_value);
  if (!members) return err(invalid_data("plan: a linear's members are not names"));
  std::vector<std::string> sources = *members;
  // Without a "from" list each member is read under its own name. With one, members and sources
  // pair up by position, which is why the counts must be equal.
  if (const JsonValue* from = json_get(put, "from"); from && from->is_array()) {
    auto names = plan_names(*from);
    if (!names || names->size() != members->size())
      return err(invalid_data("plan: a linear's \"from\" is not a name for each member"));
    sources = *names;
  }
  std::vector<TensorInfo> infos;
  for (const auto& s : sources) {
    std::string weight = s + ".weight";
    if (auto t = plan_tensor(ck, weight); !t) return err(std::move(t).error());
    auto src = tensor_source(ck, weight);
    if (!src) return err(std::move(src).error());
    // Type and length are those `src` states, while shape and offset are the stored tensor's.
    infos.push_back({src->dtype, src->tensor->shape, src->tensor->offset, src->length});
  }
  // Stays kNoLayout when the put names no layout, and the rules for ordinary matrices then apply.
  uint8_t layout = kNoLayout;
  std::string label = join_names(*members);
  if (const JsonValue* l = json_get(put, "layout")) {
    const std::string* text = json_as_str(*l);
    std::optional<Layout> parsed = text ? layout_from_name(*text) : std::nullopt;
    if (!parsed || !accepted_put_layout(*parsed))
      return err(invalid_data("plan: " + label + ": a layout other than i6, i5, i4, i3, i6r, i5r or i4r"));
    layout = uint8_t(*parsed);
  }
  if (layout != kNoLayout && is_row(Layout(layout))) {
    // [96, 32] passes: 96 is a multiple of 32 and 96 * 32 is 3072, three times 1024, though
    // is_packable_matrix would refuse its 96 rows. [32, 48] fails, its 1536 values being one and a
    // half times 1024.
    const TensorInfo& m = infos.front();
    bool ok = infos.size() == 1 && m.dtype == "BF16" && m.shape.size() == 2 && m.shape[0] != 0 &&
              m.shape[0] % 32 == 0 && m.shape[1] != 0 && (m.shape[0] * m.shape[1]) % 1024 == 0;
    if (!ok)
      return err(invalid_data("plan: " + label +
                              " is not packable in a row layout (one weight, its outputs runs of 32 and its size whole "
                              "thousands)"));
  } else {
    bool ok = true;
    // Members may differ in rows but must share their columns: [128, 64] and [256, 64] go
    // together. Once `ok` is false nothing further is read, so shape[1] is touched only after the
    // first member and this one were shown to have two axes.
    for (const auto& m : infos) ok = ok && is_packable_matrix(m) && m.shape[1] == infos.front().shape[1];
    if (!ok) return err(invalid_data("plan: " + label + " is not packable as one matrix"));
  }
  // A missing bias is fine; one that is there goes along with its weight and must be bf16 as well.
  for (const auto& s : sources) {
    std::string bias = s + ".bias";
    if (find_tensor(ck, bias))
      if (auto b = require_bf16(ck, bias); !b) return err(std::move(b).error());
  }
  return PackJob(LinearJob{*members, sources, layout});
}

// The key tells the kind, tried in the order linear, codebook, signs, copy, so a put with two of
// them is read as the earlier one. Tensors named by the put are looked up here, before any job
// runs. A signs put is asked only for its layer.
Result<PackJob, LibError> read_put(const JsonValue& put, const Checkpoint& ck) {
  static const LibError neither =
      invalid_data("plan: a put is neither a linear, a codebook matrix, signs nor a copy");
  if (!put.is_object() || put.pairs.empty()) return err(neither);
  if (const JsonValue* v = json_get(put, "linear"); v && v->is_array()) return read_linear(put, *v, ck);
  if (const JsonValue* v = json_get(put, "codebook"); v && v->is_string()) {
    const std::string& name = v->text;
    const JsonValue* m = json_get(put, "matrix");
    const std::string* side = m ? json_as_str(*m) : nullptr;
    // Needs no starting value: two of the branches below set it and the third returns.
    CodebookSide matrix;
    if (side && *side == "up") {
      matrix = CodebookSide::up;
    } else if (side && *side == "downT") {
      matrix = CodebookSide::downT;
    } else {
      std::optional<std::string> shown;
      if (side) shown = *side;
      return err(invalid_data("plan: " + name + ": a matrix " + debug_optional(shown) +
                              ", where `up` and `downT` are the export's"));
    }
    if (auto w = require_bf16(ck, name + ".weight"); !w) return err(std::move(w).error());
    auto layer = plan_number(put, name, "layer");
    if (!layer) return err(std::move(layer).error());
    auto expert = plan_number(put, name, "expert");
    if (!expert) return err(std::move(expert).error());
    return PackJob(CodebookMatrixJob{name, *layer, *expert, matrix});
  }
  if (const JsonValue* v = json_get(put, "signs"); v && v->is_string()) {
    const JsonValue* l = json_get(put, "layer");
    std::optional<uint64_t> layer = l ? json_as_u64(*l) : std::nullopt;
    if (!layer) return err(invalid_data("plan: " + v->text + ": no layer"));
    return PackJob(SignsJob{v->text, *layer});
  }
  const JsonValue* c = json_get(put, "copy");
  if (!c || !c->is_string()) return err(neither);
  const std::string& name = c->text;
  std::string source = name;
  if (const JsonValue* f = json_get(put, "from"); f && f->is_string()) source = f->text;
  // The only cast is from F32 to BF16, and the source's type is checked so that a tensor already
  // in bf16 is not cast again.
  if (const JsonValue* cast = json_get(put, "cast"); cast && cast->is_string()) {
    if (cast->text != "BF16")
      return err(invalid_data("plan: " + name + ": a cast to " + cast->text + ", where only BF16 is made"));
    auto info = plan_tensor(ck, source);
    if (!info) return err(std::move(info).error());
    if (info->dtype != "F32")
      return err(invalid_data("plan: " + source + ": " + info->dtype + ", where a cast to BF16 takes F32"));
    return PackJob(CopyJob{name, source, true});
  }
  auto info = plan_tensor(ck, source);
  if (!info) return err(std::move(info).error());
  // Without a cast an F32 tensor is copied as it stands. Any other type goes through require_bf16,
  // which refuses all but BF16.
  if (info->dtype != "F32")
    if (auto b = require_bf16(ck, source); !b) return err(std::move(b).error());
  return PackJob(CopyJob{name, source, false});
}

}  // namespace

// Puts are read in order and the first bad one ends the reading, so a plan comes back whole or not
// at all. An empty "puts" list gives an empty plan.
Result<Plan, LibError> read_plan(std::string_view text, const Checkpoint& checkpoint) {
  JsonParse parsed = parse_json(text);
  if (!parsed.ok()) return err(invalid_data("plan: " + parsed.error));
  const JsonValue* puts = json_get(parsed.value, "puts");
  if (!puts || !puts->is_array()) return err(invalid_data("plan: no \"puts\""));
  Plan plan;
  for (const auto& put : puts->items) {
    auto job = read_put(put, checkpoint);
    if (!job) return err(std::move(job).error());
    plan.push_back(std::move(*job));
  }
  return plan;
}

// Each entry pairs the name that is put with the tensor it is read from, in the plan's order; a
// tensor taken by two jobs is listed twice. Signs jobs add no entry.
std::vector<TakenTensor> plan_takes(const Plan& plan, const Checkpoint& checkpoint) {
  std::vector<TakenTensor> out;
  for (const auto& job : plan) {
    if (const auto* j = std::get_if<LinearJob>(&job)) {
      // Bounded by both lists, so a job whose lists differ in length is read only as far as they
      // pair up.
      for (size_t m = 0; m < j->members.size() && m < j->from.size(); ++m) {
        out.push_back({j->members[m] + ".weight", j->from[m] + ".weight"});
        // A bias is listed only when the checkpoint has it, because the job itself does not say.
        if (find_tensor(checkpoint, j->from[m] + ".bias"))
          out.push_back({j->members[m] + ".bias", j->from[m] + ".bias"});
      }
    } else if (const auto* j = std::get_if<CopyJob>(&job)) {
      out.push_back({j->name, j->source});
    } else if (const auto* j = std::get_if<ExpertsJob>(&job)) {
      out.push_back({j->prefix + "." + j->short_name, j->source});
    } else if (const auto* j = std::get_if<CodebookMatrixJob>(&job)) {
      out.push_back({j->name + ".weight", j->name + ".weight"});
    }
  }
  return out;
}

// ---- plan texts -------------------------------------------------------------------------

namespace {

// read_linear adds ".weight" to the names of a linear put, so they are written without it. The
// loop takes off repeated endings too: "x.weight.weight" becomes "x".
std::string strip_weight(std::string name) {
  constexpr std::string_view suffix = ".weight";
  while (name.size() >= suffix.size() && name.compare(name.size() - suffix.size(), suffix.size(), suffix) == 0)
    name.resize(name.size() - suffix.size());
  return name;
}

std::string quoted_list(const std::vector<std::string>& names) {
  std::string out = "[";
  for (size_t i = 0; i < names.size(); ++i) {
    if (i) out += ", ";
    out += "\"" + names[i] + "\"";
  }
  return out + "]";
}

}  // namespace

// The size rule of is_packable_matrix asked of a group before its put is written. The columns are
// one number for the group, so they need testing once, while rows are tested for each member.
bool is_packable_group(const LinearGroup& group) {
  if (group.columns % 16 != 0) return false;
  for (const auto& [name, rows] : group.members)
    if (rows == 0 || rows % 64 != 0) return false;
  return true;
}

// One name "a" gives {"linear": ["a"], "from": ["a"]}. The names are used as given, so ".weight"
// must already be off; plan_text takes it off itself.
std::string linear_put_text(const std::vector<std::string>& names) {
  std::string list = quoted_list(names);
  return "{\"linear\": " + list + ", \"from\": " + list + "}";
}

// Writes the form read_plan takes, groups first and copies after them, each in the order given.
// When `layout` gives no value the key is left out, which read_linear reads as kNoLayout.
std::string plan_text(const std::vector<LinearGroup>& groups, const std::vector<std::string>& copies,
                      const std::function<bool(std::string_view)>& cast,
                      const std::function<std::optional<Layout>(const LinearGroup&)>& layout) {
  std::vector<std::string> puts;
  for (const auto& g : groups) {
    std::vector<std::string> names;
    for (const auto& [name, rows] : g.members) names.push_back(strip_weight(name));
    std::string list = quoted_list(names);
    std::string put = "{\"linear\": " + list + ", \"from\": " + list;
    if (auto l = layout(g)) put += ", \"layout\": \"" + std::string(layout_name(*l)) + "\"";
    puts.push_back(put + "}");
  }
  for (const auto& c : copies) {
    std::string put = "{\"copy\": \"" + c + "\"";
    if (cast(c)) put += ", \"cast\": \"BF16\"";
    puts.push_back(put + "}");
  }
  std::string out = "{\"puts\": [";
  for (size_t i = 0; i < puts.size(); ++i) {
    if (i) out += ", ";
    out += puts[i];
  }
  return out + "]}";
}

// ---- scheduling inputs -------------------------------------------------------------------

std::vector<uint64_t> job_estimates(const Plan& jobs, const Checkpoint& checkpoint) {
  // A tensor the checkpoint does not have counts as 0 bytes, so an estimate is made for every job
  // without an error.
  auto stored = [&](std::string_view name) -> uint64_t {
    auto f = find_tensor(checkpoint, name);
    return f ? f->tensor->length : 0;
  };
  // One number for each job in the plan's order, so entry i speaks of jobs[i]. large_job_flags
  // keeps the same order.
  std::vector<uint64_t> out;
  out.reserve(jobs.size());
  for (const auto& job : jobs) {
    uint64_t bytes = std::visit(
        [&](const auto& j) -> uint64_t {
          using T = std::decay_t<decltype(j)>;
          if constexpr (std::is_same_v<T, LinearJob>) {
            // The lengths come from tensor_source, as in read_linear, and are summed over the
            // members of a merged job. Biases are left out.
            uint64_t sum = 0;
            for (const auto& f : j.from)
              if (auto s = tensor_source(checkpoint, f + ".weight")) sum += s->length;
            return sum;
          } else if constexpr (std::is_same_v<T, CopyJob> || std::is_same_v<T, ExpertsJob>) {
            return stored(j.source);
          } else if constexpr (std::is_same_v<T, CodebookMatrixJob>) {
            return stored(j.name + ".weight");
          } else {
            // Signs jobs end here, as they name no tensor that could be measured.
            return 0;
          }
        },
        job);
    out.push_back(bytes);
  }
  return out;
}

// A job is large when it has at least a sixteenth of all bytes, rounded down. Of 10, 100 and 1000
// the sum is 1110 and the bound 69, so the second and third are flagged. A sum below 16 makes the
// bound 0 and flags every job.
std::vector<bool> large_job_flags(const std::vector<uint64_t>& estimates) {
  uint64_t sum = 0;
  for (uint64_t e : estimates) sum += e;
  std::vector<bool> flags;
  flags.reserve(estimates.size());
  for (uint64_t e : estimates) flags.push_back(e >= sum / 16);
  return flags;
}

}  // namespace pelk
