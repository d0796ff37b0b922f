// Loads a qwen4x model's weights onto the simulated device with its experts from an
// expert-offloaded pack and prints one JSON object: each loaded layer's matrices (their form and
// the SHA-256 of what the device holds: decoded bf16 for a packed matrix, the bytes otherwise), its
// small tensors, hyper-connections, n-gram weights and experts layer (router, bias, expert map,
// signs, shared expert, places), the mixer, LM head, MTP head, tables and read-ahead. The
// end-to-end tests compare with the checkpoint. Also the n-gram rows of a chunk, and the load
// with a driver call failing.
//
//   qwen4x_tool load DIR PACK [--layout L] [--hi H] [--layers I,J] [--mtp] [--places P] [--pin]
//                             [--budget B] [--threads T]
//   qwen4x_tool ngram DIR C0 C1 T,T,...
//   qwen4x_tool leaks DIR PACK [options of load] --fail CALL
#include <cstdio>
#include <cstring>
#include <sstream>
#include <string>

#include "base/sha256.h"
#include "models/qwen4x/weights.h"
#include "offload/host_share.h"
#include "packer/json.h"
#include "tests/engine/models/build_leaks.h"
#include "tests/engine/weights/device_reads.h"
#include "tests/engine/models/qwen4x/tool_common.h"

namespace pelk {
namespace {

// One record serves the three commands: ngram fills only context and tokens, while load and leaks
// fill the pack and the options.
struct Args {
  std::string command, dir, pack;
  uint8_t layout = 0, hi = kNoHiLayout;
  // Unset means that --layers was not given, which differs from an empty list; load_with hands the
  // optional on as it is.
  std::optional<std::vector<uint64_t>> layers;
  bool mtp = false, pin = false;
  uint64_t places = 0, budget = 0, threads = 2;
  std::string fail_call;
  // For ngram, context holds two tokens, the older first, and tokens holds the chunk that follows
  // them.
  std::vector<uint32_t> context, tokens;
};

// The digest comes back with its JSON quotes already on, so callers paste it straight into an
// object. Quoting it again would corrupt the output.
std::string sha(const std::vector<uint8_t>& bytes) {
  return test::quoted(sha256_hex(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size())));
}

std::string buffer(const DeviceBuffer& b) { return sha(test::download(b)); }

// The form tells the tests what the hash covers: a plain matrix is hashed as its device bytes, any
// other form as the bf16 values it decodes to, so packed weights can be compared by value.
std::string matrix(const DeviceTensor& t) {
  std::string form, digest;
  if (t.variant == TensorVariant::plain) {
    form = "plain";
    digest = buffer(t.data);
  } else {
    // Apart from mma12, the form is the top byte of the first header word, in decimal: a word of
    // 0x06000000 prints "6".
    form = t.variant == TensorVariant::mma12 ? "mma12" : std::to_string(t.words[0] >> 24);
    auto out = test::decode(t);
    std::vector<uint8_t> bytes;
    if (out) bytes.assign(reinterpret_cast<const uint8_t*>(out->data()), reinterpret_cast<const uint8_t*>(out->data()) + out->size() * 2);
    // A matrix that does not decode still gets a quoted string in place of its hash, so the object
    // stays valid JSON and the other fields can be read.
    digest = out ? sha(bytes) : test::quoted("undecodable");
  }
  return "{\"form\":" + test::quoted(form) + ",\"rows\":" + std::to_string(t.rows) + ",\"cols\":" + std::to_string(t.cols) +
         ",\"sha256\":" + digest + "}";
}

// The element types used here are float and 16, 32 and 64-bit integers. A byte type would not
// work, since a stream writes uint8_t as a character rather than a number.
template <class T>
std::string numbers(const std::vector<T>& v) {
  std::string out = "[";
  for (size_t i = 0; i < v.size(); ++i) {
    std::ostringstream s;
    // Nine significant digits are enough for a 32-bit float to be read back exactly; integers are
    // not affected by the precision.
    s.precision(9);
    s << v[i];
    out += (i ? "," : "") + s.str();
  }
  return out + "]";
}

template <class T>
std::vector<T> values(const DeviceBuffer& b) {
  std::vector<uint8_t> bytes = test::download(b);
  // The count rounds down and the copy is sized from it, so a tail too short for an element is
  // dropped: 10 bytes read as int32_t give 2 values.
  std::vector<T> out(bytes.size() / sizeof(T));
  std::memcpy(out.data(), bytes.data(), out.size() * sizeof(T));
  return out;
}

// The mix is a variant and "mix" names the form it holds, so a reader must check it before looking
// for the other keys. A form that is neither of these two would make std::get throw.
std::string hyper(const HyperConnection& h) {
  std::string out = "{\"norm\":" + buffer(h.norm) + ",\"inject\":" + (h.inject_present ? buffer(h.inject) : "null");
  if (const auto* m = std::get_if<HcMatrices>(&h.mix))
    return out + ",\"mix\":\"matrix\",\"down\":" + matrix(m->down) + ",\"up\":" + matrix(m->up) + "}";
  const auto& i = std::get<HcInt8>(h.mix);
  return out + ",\"mix\":\"int8\",\"down_codes\":" + buffer(i.down_codes) + ",\"down_scales\":" +
         buffer(i.down_scales) + ",\"up_codes\":" + buffer(i.up_codes) + ",\"up_scales\":" + buffer(i.up_scales) +
         ",\"bottleneck\":" + std::to_string(i.bottleneck) + ",\"padded\":" + std::to_string(i.padded_bottleneck) +
         "}";
}

// Router, signs and the shared expert are printed as hashes, but the bias and the expert map as
// numbers, so a mismatch there shows which entry differs.
std::string experts(const QxLayerExperts& e) {
  const QxSharedExpert& s = e.shared;
  std::string store = "false", host_types = "[";
  {
    // The enclosing braces end this read of the store before the device buffers are downloaded
    // below.
    StoreCell::Read r = e.experts.store->read();
    // The store may have fewer layers than this index, or an empty slot at it. Both cases print
    // "store":false and an empty host_types list.
    if (e.layer < r->layers.size() && r->layers[e.layer]) {
      store = "true";
      // The code types the host share reads each expert's up and down in, or its refusal.
      const LayerState& l = *r->layers[e.layer];
      // A refused expert adds its error text and the loop goes on, so entry k of the list always
      // belongs to expert k.
      for (uint64_t k = 0; k < table_experts(l.places); ++k) {
        auto pair = next_rows_pair(l, k, 1.0f);
        host_types += std::string(k ? "," : "") +
                      (pair ? "[" + std::to_string(pair->gate_up.type) + "," + std::to_string(pair->down.type) + "]"
                            : "\"" + pair.error() + "\"");
      }
    }
  }
  host_types += "]";
  return "{\"router\":" + buffer(e.router) + ",\"bias\":" +
         (e.router_bias ? numbers(values<float>(*e.router_bias)) : "null") +
         ",\"map\":" + numbers(values<int32_t>(e.expert_map)) + ",\"signs\":" + buffer(e.signs) +
         ",\"gate_up_codes\":" + buffer(s.gate_up_codes) + ",\"gate_up_scales\":" + buffer(s.gate_up_scales) +
         ",\"down_codes\":" + buffer(s.down_codes) + ",\"down_scales\":" + buffer(s.down_scales) +
         ",\"gate\":" + buffer(s.gate) + ",\"places\":" + std::to_string(e.places) + ",\"a\":" +
         std::to_string(e.a_bytes) + ",\"b\":" + std::to_string(e.b_bytes) + ",\"places_bytes\":[" +
         std::to_string(e.places_a.bytes) + "," + std::to_string(e.places_b.bytes) + "],\"store\":" + store +
         ",\"host_types\":" + host_types +
         ",\"device_bytes\":" + std::to_string(e.device_bytes()) + "}";
}

// Also used for the MTP layer, so the index is passed in and not taken from the layer itself.
// Optional parts print null, which keeps the same keys in each layer's object.
std::string layer(uint64_t index, const Qwen4xLayer& l) {
  std::string out = "{\"index\":" + std::to_string(index) + ",\"full\":" + std::to_string(l.full_attention) +
                    ",\"kind_index\":" + std::to_string(l.kind_index) + ",\"attention\":[";
  for (size_t k = 0; k < l.attention.size(); ++k) out += (k ? "," : "") + matrix(l.attention[k]);
  out += "],\"small\":[";
  for (size_t k = 0; k < l.small.size(); ++k) out += (k ? "," : "") + buffer(l.small[k]);
  out += "],\"attn_hc\":" + hyper(l.attention_hc) + ",\"mlp_hc\":" + hyper(l.mlp_hc) + ",\"ple\":";
  if (l.ple) {
    out += "{\"projection\":" + matrix(l.ple->projection) + ",\"buffers\":[";
    for (size_t k = 0; k < l.ple->buffers.size(); ++k) out += (k ? "," : "") + buffer(l.ple->buffers[k]);
    out += "]}";
  } else {
    out += "null";
  }
  return out + ",\"experts\":" + (l.experts ? experts(*l.experts) : "null") + "}";
}

// The device, opened once for the process and kept.
const Device* device() {
  // The static keeps the device at one address until the process exits, so the pointer stored in a
  // run's context stays valid across repeated loads. A failed open ends the process with status 1
  // instead of printing a JSON error.
  static std::optional<Device> d;
  if (!d) {
    auto opened = open_device(0);
    if (!opened) {
      std::fprintf(stderr, "qwen4x_tool: %s\n", opened.error().c_str());
      std::exit(1);
    }
    d = std::move(*opened);
  }
  return &*d;
}

// The context points at load and pack in the same object, so a Run must stay where it is once
// load_with has filled it. Callers declare it before the weights, which are therefore destroyed
// first.
struct Run {
  QxLoadState load;
  OffloadPack pack;
  QxExpertsContext context;
};

// The config is read first because the pack reader needs its hidden and expert sizes. Errors are
// returned as text, and each caller decides how to report them.
Result<Qwen4xWeights, std::string> load_with(const Args& a, Run& run) {
  auto config = read_config_qwen4x(a.dir);
  if (!config) return err(std::move(config.error()));
  auto pack = read_offload_pack(a.pack, config->hidden_size, config->moe_intermediate_size);
  if (!pack) return err(std::move(pack.error()));
  // The pack must move into the run before the context takes its address; a pointer to the local
  // result would dangle once this function returns.
  run.pack = std::move(*pack);
  run.load.pin = a.pin;
  run.load.budget = a.budget;
  run.context = {device(), &run.load, new_expert_store(), std::make_shared<Qwen4xSettings>(), &run.pack, a.places};
  Qwen4xLoad load{a.dir, a.threads, a.layout, a.hi, a.layers, pack_experts_maker(run.context), a.mtp};
  return load_qwen4x_weights(load);
}

// A refused load is a result too: it prints an error object and returns 0, so a test reads the
// refusal from the JSON and not from the exit status.
int print_load(const Args& a) {
  Run run;
  auto w = load_with(a, run);
  if (!w) {
    std::printf("{\"error\":%s}\n", test::quoted(w.error()).c_str());
    return 0;
  }
  std::string out = "{\"layers\":[";
  // The comma cannot depend on i, because layers that were not loaded are skipped: with layers 1
  // and 3 loaded, i is already 1 at the first object, which must have no comma before it.
  bool first = true;
  for (uint64_t i = 0; i < w->layers.size(); ++i)
    if (w->layers[i]) {
      out += (first ? "" : ",") + layer(i, *w->layers[i]);
      first = false;
    }
  out += "],\"mixer\":" + (w->mixer ? hyper(*w->mixer) : "null");
  out += ",\"lm_head\":" + (w->lm_head ? matrix(*w->lm_head) : "null");
  out += ",\"mtp\":";
  if (w->mtp) {
    const MtpWeights& m = *w->mtp;
    // The MTP layer is given the index just past the ordinary layers: in a model of 4 layers,
    // numbered 0 to 3, it prints as 4.
    out += "{\"layer\":" + layer(w->config.num_hidden_layers, m.layer) + ",\"mixer\":" + hyper(m.mixer) +
           ",\"fc_embedding\":" + matrix(m.fc_embedding) + ",\"fc_hidden\":" + matrix(m.fc_hidden) +
           ",\"norms\":[" + buffer(m.pre_fc_norm_embedding) + "," + buffer(m.pre_fc_norm_hidden) + "]}";
  } else {
    out += "null";
  }
  // The embedding and n-gram tables are described by their sizes alone; their contents are not
  // hashed here.
  out += ",\"embedding\":[" + std::to_string(w->embedding.rows) + "," + std::to_string(w->embedding.row_bytes) + "]";
  out += ",\"ngram\":";
  if (w->ngram)
    out += "{\"shards\":" + std::to_string(w->ngram->shards.size()) + ",\"nf4\":" + (w->ngram->nf4 ? "true" : "false") +
           ",\"heads\":" + std::to_string(w->ngram->heads) + ",\"d\":" + std::to_string(w->ngram->values_per_head) + "}";
  else
    out += "null";
  // This reads the budget and the read-ahead ranges from the run's load state, the one handed to
  // the loader, so it has to come after the load.
  out += ",\"device_bytes\":" + std::to_string(w->device_bytes) + ",\"budget_left\":" + std::to_string(run.load.budget) +
         ",\"read_ahead\":[";
  for (size_t k = 0; k < run.load.read_ahead.size(); ++k)
    out += std::string(k ? "," : "") + "[" + std::to_string(run.load.read_ahead[k].offset) + "," +
           std::to_string(run.load.read_ahead[k].bytes) + "]";
  out += "]}";
  std::printf("%s\n", out.c_str());
  return 0;
}

// Needs neither a pack nor the device. It prints the row ids worked out token by token beside the
// rows built for the whole chunk, so a test can check each on its own.
int print_ngram(const Args& a) {
  auto config = read_config_qwen4x(a.dir);
  if (!config) return std::printf("{\"error\":%s}\n", test::quoted(config.error()).c_str()), 0;
  auto opened = open_checkpoint(a.dir);
  if (!opened) return std::printf("{\"error\":%s}\n", test::quoted(opened.error().text()).c_str()), 0;
  MappingCache cache;
  auto tables = read_ngram_tables(*opened, *config, cache);
  if (!tables) return std::printf("{\"error\":%s}\n", test::quoted(tables.error()).c_str()), 0;
  // The outer result failing is a read error, handled above; an empty inner value means the model
  // has no n-gram tables, which is a valid answer and prints null.
  if (!*tables) return std::printf("{\"tables\":null}\n"), 0;
  const NgramTables& t = **tables;
  std::vector<uint32_t> history = a.context;
  history.insert(history.end(), a.tokens.begin(), a.tokens.end());
  std::string ids = "[";
  for (size_t j = 0; j < a.tokens.size(); ++j) {
    std::vector<uint64_t> row;
    // Token j sits at history[j + 2] because two context tokens come first, and the arguments run
    // from newest to oldest. With context 5,6 and tokens 7,8, j = 0 looks up (7, 6, 5) and j = 1
    // looks up (8, 7, 6).
    for (uint64_t i = 0; i < t.heads; ++i) row.push_back(ngram_row(t, history[j + 2], history[j + 1], history[j], i));
    ids += (j ? "," : "") + numbers(row);
  }
  const std::vector<uint8_t> rows = ngram_rows_buffer(t, {a.context[0], a.context[1]}, a.tokens);
  std::vector<uint16_t> words(rows.size() / 2);
  std::memcpy(words.data(), rows.data(), rows.size());
  // The format string closes the outer ids array, while numbers has already closed the rows array.
  std::printf("{\"ids\":%s],\"rows\":%s}\n", ids.c_str(), numbers(words).c_str());
  return 0;
}

int print_leaks(const Args& a) {
  const test::Build build = [&]() -> std::optional<std::string> {
    // The run and the weights are local to the build, so both are released before it returns,
    // whether the load succeeds or fails. Keeping either one outside would make its memory look
    // like a leak.
    Run run;
    auto w = load_with(a, run);
    if (!w) return w.error();
    return std::nullopt;
  };
  if (!test::print_build_leaks(build, a.fail_call, 0, true)) {
    std::fprintf(stderr, "qwen4x_tool: the simulated driver is not loaded\n");
    return 1;
  }
  return 0;
}

}  // namespace
}  // namespace pelk

int main(int argc, char** argv) {
  using namespace pelk;
  Args a;
  std::vector<std::string> words(argv + 1, argv + argc);
  if (words.size() < 2) return std::fprintf(stderr, "usage: qwen4x_tool load|ngram|leaks DIR ...\n"), 2;
  a.command = words[0];
  a.dir = words[1];
  size_t at = 2;
  // ngram takes positional words and returns here, before the pack and option parsing that the
  // other two commands share.
  if (a.command == "ngram") {
    if (words.size() < 5) return 2;
    a.context = {uint32_t(std::stoul(words[2])), uint32_t(std::stoul(words[3]))};
    for (uint64_t t : test::list_of(words[4])) a.tokens.push_back(uint32_t(t));
    return print_ngram(a);
  }
  if (words.size() < 3) return 2;
  a.pack = words[2];
  for (at = 3; at < words.size(); ++at) {
    const std::string& s = words[at];
    // Taking a value moves the index on, so the loop does not read that value as an option. The
    // reference s was bound before the move and still names the option.
    auto next = [&]() -> std::string { return at + 1 < words.size() ? words[++at] : std::string(); };
    if (s == "--layout") a.layout = uint8_t(std::stoul(next()));
    else if (s == "--hi") a.hi = uint8_t(std::stoul(next()));
    else if (s == "--layers") a.layers = test::list_of(next());
    else if (s == "--mtp") a.mtp = true;
    else if (s == "--pin") a.pin = true;
    else if (s == "--places") a.places = std::stoull(next());
    else if (s == "--budget") a.budget = std::stoull(next());
    else if (s == "--threads") a.threads = std::stoull(next());
    else if (s == "--fail") a.fail_call = next();
  }
  if (a.command == "load") return print_load(a);
  if (a.command == "leaks") return print_leaks(a);
  return 2;
}
