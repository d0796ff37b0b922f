/*
 * Turns a checkpoint directory into the weights of the forward pass. load_qwen4x_weights lists the
 * specs of the requested parts, packs and uploads the packable ones into a map keyed by name, and
 * then builds the layers, mixer, LM head and MTP head, which take their tensors out of that map.
 * The list from qx_spec_list and the takers must therefore agree: a pack left over at the end
 * fails the load. Errors travel up as text, and the tables in mapped files are opened last.
 */
#include "models/qwen4x/weights.h"

#include <algorithm>

#include "packer/fp8.h"
#include "ui/heartbeat.h"
#include "weights/read.h"
#include "weights/threads.h"

namespace pelk {

namespace {

std::string n(uint64_t v) { return std::to_string(v); }

// Configures the loader's reads of layer i's small tensors: A_log and the gated norm's weights
// widened to f32 (the delta-rule kernels read them so), the rest as stored.
Result<std::vector<DeviceBuffer>, std::string> small_tensors(const Checkpoint& checkpoint, const Qwen4xConfig& c,
                                                             uint64_t i) {
  const std::string P = qx_layer_prefix(c, i);
  std::vector<std::string> names;
  if (qx_full_attention(c, i)) {
    const std::string A = P + ".self_attn";
    // The buffers are returned without names, so their place in this list is what tells them
    // apart; both kinds of layer have four.
    names = {A + ".q_norm.weight", A + ".k_norm.weight", A + ".indexer.q_layernorm.weight",
             A + ".indexer.k_layernorm.weight"};
  } else {
    const std::string A = P + ".linear_attn";
    names = {A + ".conv1d.weight", A + ".A_log", A + ".dt_bias", A + ".norm.weight"};
  }
  std::vector<DeviceBuffer> out;
  for (const std::string& name : names) {
    if (name.ends_with(".A_log") || name.ends_with(".linear_attn.norm.weight")) {
      auto values = read_tensor_f32(checkpoint, name);
      if (!values) return err(std::move(values.error()));
      auto b = upload_device(values->data(), values->size());
      if (!b) return err(std::move(b.error()));
      out.push_back(std::move(*b));
      continue;
    }
    auto b = upload_raw_tensor(checkpoint, name);
    if (!b) return err(std::move(b.error()));
    out.push_back(std::move(*b));
  }
  return out;
}

struct LayerLoad {
  const Qwen4xConfig& c;
  const Checkpoint& checkpoint;
  FetchContext& fetch;
  const HcContext& hc;
  const QxExpertsMaker& experts;
};

// Layer i's attention matrices, hyper-connections, small tensors, n-gram weights and experts.
Result<Qwen4xLayer, std::string> load_layer(LayerLoad& l, uint64_t i, uint64_t kind_index) {
  touch_marker();
  const std::string P = qx_layer_prefix(l.c, i);
  std::vector<PackGroup> specs = qx_layer_specs(l.c, i);
  // qx_spec_list cuts its copy of these specs to three in the same way; if the two cuts differed,
  // a pack would be left untaken.
  specs.resize(3);
  auto attention = collect_spec_tensors(l.fetch, specs);
  if (!attention) return err(std::move(attention.error()));
  auto attention_hc = load_hyper_connection(l.hc, l.fetch, P + ".attn_hyper_connection", true);
  if (!attention_hc) return err(std::move(attention_hc.error()));
  auto mlp_hc = load_hyper_connection(l.hc, l.fetch, P + ".mlp_hyper_connection", true);
  if (!mlp_hc) return err(std::move(mlp_hc.error()));
  auto small = small_tensors(l.checkpoint, l.c, i);
  if (!small) return err(std::move(small.error()));
  std::optional<PleWeights> ple;
  // At most one layer carries the n-gram weights. Its projection goes through the fetch context
  // like the attention matrices, while the four small tensors are uploaded raw, in the order
  // PleWeights gives for its buffers.
  if (l.c.ngram && l.c.ngram->layer == i) {
    auto projection = take_or_upload_spec(l.fetch, *ple_spec(l.c));
    if (!projection) return err(std::move(projection.error()));
    PleWeights w{std::move(*projection), {}};
    const std::string G = P + ".ple";
    for (const char* name : {".norm_key.weight", ".norm_query.weight", ".norm_conv.weight", ".conv1d.weight"}) {
      auto b = upload_raw_tensor(l.checkpoint, G + name);
      if (!b) return err(std::move(b.error()));
      w.buffers.push_back(std::move(*b));
    }
    ple = std::move(w);
  }
  auto experts = l.experts(i, l.c, l.checkpoint);
  if (!experts) return err(std::move(experts.error()));
  // The values follow the field order of Qwen4xLayer, with kind_index between the n-gram weights
  // and the experts, so reordering the struct means reordering this list.
  Qwen4xLayer layer{std::move(*attention_hc), std::move(*mlp_hc), std::move(*attention), std::move(*small),
                    std::move(ple),           kind_index,           std::move(*experts),   0};
  layer.full_attention = qx_full_attention(l.c, i) ? 1 : 0;
  return layer;
}

// Bytes to add for what is uploaded while the layer is built. The attention projections are left
// out, since the packed ones were already summed from the map.
uint64_t counted_bytes(const Qwen4xLayer& l) {
  uint64_t bytes = l.attention_hc.norm.bytes + l.mlp_hc.norm.bytes;
  if (l.attention_hc.inject_present) bytes += l.attention_hc.inject.bytes;
  if (l.mlp_hc.inject_present) bytes += l.mlp_hc.inject.bytes;
  for (const DeviceBuffer& b : l.small) bytes += b.bytes;
  if (l.experts) bytes += l.experts->device_bytes();
  return bytes;
}

}  // namespace

QxExpertsMaker pack_experts_maker(const QxExpertsContext& context) {
  return [&context](uint64_t layer, const Qwen4xConfig& c,
                    const Checkpoint& checkpoint) -> Result<std::unique_ptr<QxLayerExperts>, std::string> {
    touch_marker();  // a long load still shows the runner alive
    auto loaded = load_layer_experts(layer, c, checkpoint, context);
    if (!loaded) return err(std::move(loaded.error()));
    return std::make_unique<QxLayerExperts>(std::move(*loaded));
  };
}

std::vector<PackGroup> qx_spec_list(const Qwen4xConfig& c, const std::vector<uint64_t>& layers, bool whole, bool mma,
                                    bool mtp) {
  std::vector<PackGroup> out;
  auto add = [&out](std::vector<PackGroup> specs) {
    for (PackGroup& g : specs) out.push_back(std::move(g));
  };
  auto layer_specs = [&](uint64_t i) {
    std::vector<PackGroup> s = qx_layer_specs(c, i);
    s.resize(3);  // the shared expert's two are the experts layer's
    add(std::move(s));
    // Hyper-connections join the packing list for the mma main layout alone; the loader hands the
    // opposite flag to load_hyper_connection through its HcContext, and the two must stay in step.
    if (mma) {
      const std::string P = qx_layer_prefix(c, i);
      add(hyper_connection_specs(c, P + ".attn_hyper_connection"));
      add(hyper_connection_specs(c, P + ".mlp_hyper_connection"));
    }
  };
  for (uint64_t i : layers) {
    layer_specs(i);
    if (c.ngram && c.ngram->layer == i) out.push_back(*ple_spec(c));
  }
  if (whole) {
    if (mma) add(hyper_connection_specs(c, c.weight_prefix + "hyper_connection_mixer"));
    out.push_back(lm_head_spec(c));
  }
  if (mtp) {
    // The MTP head's layer is addressed as one past the model's last: with 48 layers, 0 to 47, it
    // is number 48.
    layer_specs(c.num_hidden_layers);
    if (mma) add(hyper_connection_specs(c, mtp_mixer_name()));
    out.push_back(mtp_square_spec(c, "fc_embedding"));
    out.push_back(mtp_square_spec(c, "fc_hidden"));
  }
  return out;
}

std::set<std::string> qx_hi_set(const Qwen4xConfig& c, bool mtp) {
  // Covers all the model's full-attention layers even when fewer are loaded: pack_spec_job just
  // looks names up here, so extra ones change nothing.
  std::set<std::string> names;
  auto add = [&](uint64_t i) {
    const std::vector<PackGroup> s = qx_layer_specs(c, i);
    for (size_t k = 0; k < 3; ++k) names.insert(s[k].name);
  };
  for (uint64_t i = 0; i < c.num_hidden_layers; ++i)
    if (qx_full_attention(c, i)) add(i);
  if (mtp) add(c.num_hidden_layers);
  names.insert("lm_head");
  return names;
}

Result<PackedMatrix, std::string> pack_spec_job(const Checkpoint& checkpoint, const std::vector<PackGroup>& packable,
                                                const std::set<std::string>& hi, uint8_t main_layout, uint8_t hi_layout,
                                                uint64_t k) {
  const PackGroup& spec = packable[k];
  // A spec outside the set gets the main layout, and so does any spec when hi_layout is
  // kNoHiLayout.
  const bool high = hi_layout != kNoHiLayout && !hi.empty() && hi.count(spec.name);
  return read_model_tensor(checkpoint, nullptr, spec, Layout(high ? hi_layout : main_layout));
}

Result<Qwen4xWeights, std::string> load_qwen4x_weights(const Qwen4xLoad& load) {
  auto config = read_config_qwen4x(load.dir);
  if (!config) return err(std::move(config.error()));
  const Qwen4xConfig& c = *config;
  const uint64_t layers_n = c.num_hidden_layers;
  auto opened = open_checkpoint(load.dir);
  if (!opened) return err(opened.error().text());
  const Checkpoint& checkpoint = *opened;

  std::vector<uint64_t> layers;
  if (load.layers) {
    layers = *load.layers;
  } else {
    for (uint64_t i = 0; i < layers_n; ++i) layers.push_back(i);
  }
  // A request for {3, 1, 3} loads layers 1 and 3. A repeated layer would put its specs on the list
  // twice and ask for tensors its first build had already taken.
  std::sort(layers.begin(), layers.end());
  layers.erase(std::unique(layers.begin(), layers.end()), layers.end());
  for (uint64_t i : layers)
    if (i >= layers_n) return err("layer " + n(i) + ", where the model has " + n(layers_n));
  // An explicit layer list, even one naming every layer, leaves out the mixer and LM head. The MTP
  // head does not depend on the list, just on load.mtp and a configuration with MTP layers.
  const bool whole = !load.layers;
  const bool mtp = load.mtp && c.mtp_num_hidden_layers != 0;
  const bool mma = load.main_layout == uint8_t(Layout::mma);

  std::vector<PackGroup> packable, plain;
  for (PackGroup& g : qx_spec_list(c, layers, whole, mma, mtp)) (g.packable() ? packable : plain).push_back(std::move(g));
  std::set<std::string> hi;
  if (load.hi_layout != kNoHiLayout) hi = qx_hi_set(c, mtp);

  TensorMap packed;
  std::function<Result<PackedMatrix, std::string>(uint64_t)> job = [&](uint64_t k) {
    return pack_spec_job(checkpoint, packable, hi, load.main_layout, load.hi_layout, k);
  };
  // Stores pack k under its spec's name, the key by which the build steps take it. An empty return
  // means success; text gives the reason of a failure.
  std::function<std::optional<std::string>(uint64_t, PackedMatrix&)> consume =
      [&](uint64_t k, PackedMatrix& m) -> std::optional<std::string> {
    touch_marker();
    auto t = upload_host_tensor(std::move(m));
    if (!t) return std::move(t.error());
    put_tensor(packed, packable[k].name, std::move(*t));
    return std::nullopt;
  };
  // A thread count of 0 is raised to 1.
  if (auto e = run_ordered<PackedMatrix>(packable.size(), std::max<uint64_t>(load.threads, 1), job, consume))
    return err(std::move(*e));

  Qwen4xWeights w;
  // Summed at this point because the map is emptied as the build steps take their tensors.
  for (const auto& [name, t] : packed) w.device_bytes += t.total_bytes;
  FetchContext fetch{&packed, &plain, &checkpoint};
  const HcContext hc{&c, !mma, &checkpoint};
  LayerLoad l{c, checkpoint, fetch, hc, load.experts};
  // Numbers each kind on its own: linear, linear, full, linear, full gives 0, 1, 0, 2, 1, and the
  // extra last slot gives the MTP layer the next full-attention number, 2. Layers that are not
  // loaded count too, so an index does not depend on the request.
  std::vector<uint64_t> kind_index(layers_n + 1);
  uint64_t full = 0, linear = 0;
  for (uint64_t i = 0; i < layers_n; ++i) kind_index[i] = qx_full_attention(c, i) ? full++ : linear++;
  kind_index[layers_n] = full;

  // Sized for the whole model so that layers[i] is layer i; layers not requested stay empty.
  w.layers.resize(layers_n);
  for (uint64_t i : layers) {
    auto layer = load_layer(l, i, kind_index[i]);
    if (!layer) return err(std::move(layer.error()));
    w.device_bytes += counted_bytes(*layer);
    w.layers[i] = std::move(*layer);
  }
  if (whole) {
    auto mixer = load_hyper_connection(hc, fetch, c.weight_prefix + "hyper_connection_mixer", false);
    if (!mixer) return err(std::move(mixer.error()));
    w.mixer = std::move(*mixer);
    auto head = take_or_upload_spec(fetch, lm_head_spec(c));
    if (!head) return err(std::move(head.error()));
    if (head->variant == TensorVariant::plain) return err(std::string("the LM head is not packable"));
    w.lm_head = std::move(*head);
  }
  if (mtp) {
    auto layer = load_layer(l, layers_n, kind_index[layers_n]);
    if (!layer) return err(std::move(layer.error()));
    auto fc_embedding = take_or_upload_spec(fetch, mtp_square_spec(c, "fc_embedding"));
    if (!fc_embedding) return err(std::move(fc_embedding.error()));
    auto fc_hidden = take_or_upload_spec(fetch, mtp_square_spec(c, "fc_hidden"));
    if (!fc_hidden) return err(std::move(fc_hidden.error()));
    auto norm_embedding = upload_raw_tensor(checkpoint, "mtp.pre_fc_norm_embedding.weight");
    if (!norm_embedding) return err(std::move(norm_embedding.error()));
    auto norm_hidden = upload_raw_tensor(checkpoint, "mtp.pre_fc_norm_hidden.weight");
    if (!norm_hidden) return err(std::move(norm_hidden.error()));
    auto mixer = load_hyper_connection(hc, fetch, mtp_mixer_name(), false);
    if (!mixer) return err(std::move(mixer.error()));
    w.mtp = MtpWeights{std::move(*layer),        std::move(*mixer),          std::move(*fc_embedding),
                       std::move(*fc_hidden),    std::move(*norm_embedding), std::move(*norm_hidden)};
  }
  if (!packed.empty()) {
    // Reports the smallest name, so the message does not depend on the map's order.
    std::vector<std::string> left;
    for (const auto& [name, _] : packed) left.push_back(name);
    return err("a pack the forward pass does not take: " + *std::min_element(left.begin(), left.end()));
  }

  MappingCache cache;
  const std::string embed = c.weight_prefix + "embed_tokens.weight";
  // Elements take two bytes, so a hidden size of 4096 needs rows of exactly 8192 bytes, while rows
  // beyond the vocabulary are accepted.
  auto embedding = map_table_tensor(checkpoint, embed, "BF16", cache, 2);
  if (!embedding) return err(std::move(embedding.error()));
  // The steps gather a row for every token id below the vocabulary: fewer rows would read past it.
  if (embedding->rows < c.vocab_size || embedding->row_bytes != 2 * c.hidden_size)
    return err(embed + ": " + n(embedding->rows) + " rows of " + n(embedding->row_bytes) + " bytes, where " +
               n(c.vocab_size) + " rows of " + n(2 * c.hidden_size) + " are wanted");
  auto ngram = read_ngram_tables(checkpoint, c, cache);
  if (!ngram) return err(std::move(ngram.error()));

  w.ngram = std::move(*ngram);
  w.embedding = std::move(*embedding);
  w.main_layout = load.main_layout;
  // The configuration is moved last: c refers to the object inside `config`, and the loads and
  // checks above read through it.
  w.config = std::move(*config);
  return w;
}

}  // namespace pelk
