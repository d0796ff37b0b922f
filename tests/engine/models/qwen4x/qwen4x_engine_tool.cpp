// Builds the qwen4x engine on the simulated device from a model directory and an expert-offloaded
// pack and prints one JSON object: its counters and flags, every buffer's bytes, the pass buffers,
// the draft and sampler buffers and what it shares with the experts layers. Also the memory plan
// of a prompt taken layer by layer (the long-prompt buffers for n rows, the widened pass, the
// release, each layer's places along the way; SIMGPU_MEMORY and SIMGPU_FREE_MEMORY set the free
// memory), the plan's pure sizes for any shape, and the build or the plan with a driver call failing.
//
//   qwen4x_engine_tool build DIR PACK [--context N] [--chunk N] [--whole N] [--mtp] [--drafts]
//                                     [--layout L] [--level L] [--layers I,J] [--places P]
//   qwen4x_engine_tool plan DIR PACK [options of build] --rows N [--widen | --widen-only]
//                                    [--fail-release CALL]
//   qwen4x_engine_tool sizes DIR --chunk C --positions P --workspace W --rows N
//   qwen4x_engine_tool leaks DIR PACK [options of build] --fail CALL [--first K] [--last K]
//   qwen4x_engine_tool plan-leaks DIR PACK [options of build] --rows N --fail CALL
#include <cstdio>
#include <cstring>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "models/qwen4x/engine.h"
#include "models/qwen4x/long_prompt.h"
#include "models/qwen4x/pass_buffers.h"
#include "packer/json.h"
#include "tests/engine/models/build_leaks.h"
#include "tests/engine/weights/device_reads.h"
#include "tests/engine/models/qwen4x/tool_common.h"

namespace pelk {
namespace {

// One flat record serves all the commands, and a command reads just the fields it needs. Zero or
// an empty string stands for an option that was not given: print_leaks takes first and last both 0
// as a request to fail each call, and print_plan leaves the release alone while fail_release is
// empty.
struct Args {
  std::string command, dir, pack;
  OptsQx options;
  uint64_t places = 0, rows = 0, positions = 0, workspace = 0, first = 0, last = 0;
  bool widen = false, widen_only = false;
  std::string fail_call, fail_release;
};

// The argument is converted to uint64_t, so a bool prints as 1 or 0 and a fraction would be cut
// off. Floats go through numbers instead.
std::string n(uint64_t v) { return std::to_string(v); }
std::string b(bool v) { return v ? "true" : "false"; }

template <class T>
std::string numbers(const T& v) {
  std::string out = "[";
  for (size_t i = 0; i < v.size(); ++i) {
    std::ostringstream s;
    // Nine significant digits are enough to tell any two floats apart, so 1e-6f prints as
    // 9.99999997e-07. Whole numbers are not touched by the precision.
    s.precision(9);
    s << v[i];
    out += (i ? "," : "") + s.str();
  }
  return out + "]";
}

// The distinct values of a buffer of T.
template <class T>
std::string distinct(const DeviceBuffer& buffer) {
  // The whole buffer is copied to the host and gathered in a std::set, so the list is ascending
  // and a buffer filled with one value gives one entry. Values are printed as T holds them: bf16
  // ones read as uint16_t would give [16256], the raw bits 0x3F80. Trailing bytes too few for a
  // whole T are ignored.
  std::vector<uint8_t> bytes = test::download(buffer);
  std::set<T> seen;
  for (size_t i = 0; i + sizeof(T) <= bytes.size(); i += sizeof(T)) {
    T v;
    // The download is plain bytes, so each value is copied out rather than read through a cast
    // pointer.
    std::memcpy(&v, bytes.data() + i, sizeof(T));
    seen.insert(v);
  }
  return numbers(std::vector<T>(seen.begin(), seen.end()));
}

// What outlives the engine: the run's load state and the pack.
struct Run {
  QxLoadState load;
  OffloadPack pack;
};

// The config is read first because the pack reader needs its hidden_size and
// moe_intermediate_size. The first step that fails ends the build and its message becomes the
// result. Each call makes its own Qwen4xSettings, which matters to print_leaks, where builds
// follow one another in one process.
Result<std::unique_ptr<Qwen4xEngine>, std::string> build(const Args& a, Run& run) {
  auto config = read_config_qwen4x(a.dir);
  if (!config) return err(std::move(config.error()));
  auto pack = read_offload_pack(a.pack, config->hidden_size, config->moe_intermediate_size);
  if (!pack) return err(std::move(pack.error()));
  // Moved into the run before the engine is made, so that the engine is handed the run's pack and
  // not the local one, which ends with this function.
  run.pack = std::move(*pack);
  const QxRunnerContext runner{&run.load, new_expert_store(), std::make_shared<Qwen4xSettings>(), a.places};
  return make_qwen4x_engine(a.dir, run.pack, a.options, runner);
}

// Each layer's places bytes (both buffers), the MTP layer's last; null for a layer without experts.
std::string places(const Qwen4xEngine& e) {
  std::string out = "[";
  // A layer without experts has a null pointer here, and is printed as null rather than 0, which
  // would read as experts with no bytes.
  auto one = [](const std::unique_ptr<QxLayerExperts>& x) {
    return x ? n(x->places_a.bytes + x->places_b.bytes) : std::string("null");
  };
  // The layer pointer itself may be null too. It still gets an entry, so an index in the array is
  // the layer's number.
  for (size_t i = 0; i < e.weights.layers.size(); ++i)
    out += (i ? "," : "") + (e.weights.layers[i] ? one(e.weights.layers[i]->experts) : std::string("null"));
  // Added only when the engine has an MTP layer, so the array is then one longer than
  // weights.layers.
  if (e.weights.mtp) out += "," + one(e.weights.mtp->layer.experts);
  return out + "]";
}

std::string pass_bytes(const QxPassBuffers& p) {
  std::vector<uint64_t> bytes;
  for (const DeviceBuffer& buffer : p.buffers) bytes.push_back(buffer.bytes);
  return numbers(bytes);
}

std::string long_prompt(const Qwen4xEngine& e) {
  // The null is what tells the stages of a plan apart: print_plan prints this after the make and
  // again after the release.
  if (!e.long_prompt) return "null";
  const LongPromptBuffers& l = *e.long_prompt;
  return "{\"rows\":" + n(l.rows) + ",\"bytes\":" +
         numbers(std::vector<uint64_t>{l.hidden.bytes, l.positions.bytes, l.ngram_rows.bytes, l.mixer_scratch.bytes}) +
         "}";
}

// A failed query gives 0, so a 0 in the output can mean either no free memory or no answer.
uint64_t free_bytes() {
  auto m = get_mem_info();
  return m ? m->first : 0;
}

std::string engine_json(const Qwen4xEngine& e) {
  // The float fields are wrapped in one-element vectors to go through numbers, so they appear as
  // arrays: a draft_min_p of 0.5 prints as [0.5]. A test that reads them has to take the first
  // element.
  std::string out = "{\"chunk_rows\":" + n(e.chunk_rows) + ",\"step_rows\":" + n(e.step_rows) +
                    ",\"positions_limit\":" + n(e.positions_limit) + ",\"whole_rows\":" + n(e.whole_rows) +
                    ",\"long_prompt_workspace\":" + n(e.long_prompt_workspace) + ",\"working_bytes\":" +
                    n(e.working_bytes) + ",\"device_bytes\":" + n(e.weights.device_bytes) + ",\"position\":" +
                    n(e.position) + ",\"ngram_history\":" + numbers(e.ngram_history) + ",\"reuse\":" + n(e.reuse) +
                    ",\"draft_vocab_rows\":" + n(e.draft_vocab_rows) + ",\"draft_min_p\":" +
                    numbers(std::vector<float>{e.draft_min_p}) + ",\"last_draft_p\":" +
                    numbers(std::vector<float>{e.last_draft_p}) + ",\"eps\":" + numbers(std::vector<float>{e.eps});
  // cublas tells only whether the optional is filled, and stop is read through its pointer with
  // load(), so the flag has to exist by the time the engine is printed.
  out += ",\"flags\":{\"chunked_delta\":" + b(e.chunked_delta) + ",\"own_products\":" + b(e.own_products) +
         ",\"sigmoid_gate\":" + b(e.sigmoid_gate) + ",\"draft_vocab_path\":" + b(e.draft_vocab_path) +
         ",\"layer_by_layer\":" + b(e.layer_by_layer) + ",\"graphs\":" + b(e.graphs) + ",\"verifying\":" +
         b(e.verifying) + ",\"census_reset\":" + b(e.census_reset) + ",\"cublas\":" + b(e.cublas.has_value()) +
         ",\"stop\":" + b(e.stop->load()) + "}";
  // Names paired with pointers into the engine, so no buffer is copied. The order here is the
  // order of the keys in the output, and a new buffer shows up only once it has a row here.
  const std::vector<std::pair<const char*, const DeviceBuffer*>> buffers = {
      {"hidden", &e.hidden},
      {"stream_scalars", &e.stream_scalars},
      {"second_mixer_scratch", &e.second_mixer_scratch},
      {"attention_partials", &e.attention_partials},
      {"ones_bf16", &e.ones_bf16},
      {"ngram_rows", &e.ngram_rows},
      {"rotary_cos", &e.rotary_cos},
      {"rotary_sin", &e.rotary_sin},
      {"final_row", &e.final_row},
      {"logits", &e.logits},
      {"argmax_id", &e.argmax_id},
      {"argmax_logit", &e.argmax_logit},
      {"positions", &e.positions},
      {"attention_workspace", &e.attention_workspace},
      {"dequant_scratch", &e.dequant_scratch},
      {"delta_states", &e.delta_states},
      {"conv_states", &e.conv_states},
      {"key_cache", &e.key_cache},
      {"value_cache", &e.value_cache},
      {"indexer_keys", &e.indexer_keys},
      {"indexer_compressed", &e.indexer_compressed},
      {"ngram_window", &e.ngram_window},
      {"mtp_hidden", &e.mtp_hidden},
      {"mtp_carry", &e.mtp_carry},
      {"ones_f32", &e.ones_f32},
  };
  out += ",\"buffers\":{";
  for (size_t i = 0; i < buffers.size(); ++i) out += std::string(i ? "," : "") + "\"" + buffers[i].first + "\":" + n(buffers[i].second->bytes);
  // staging has no row in the table, so it is appended here, and this also closes the buffers
  // object.
  out += ",\"staging\":" + n(e.staging.bytes) + "}";
  // Unlike the sizes above, this reads device memory: it checks what was written to the two
  // buffers, not just that they were allocated.
  out += ",\"ones\":{\"bf16\":" + distinct<uint16_t>(e.ones_bf16) + ",\"f32\":" + distinct<float>(e.ones_f32) + "}";
  out += ",\"pass\":{\"rows\":" + n(e.pass.rows) + ",\"positions\":" + n(e.pass.positions) + ",\"bytes\":" +
         pass_bytes(e.pass) + "}";
  out += ",\"draft\":";
  // Without draft buffers the key stays and its value is null. Of the draft's verifying just the
  // number of entries is printed, not the entries.
  if (e.draft) {
    const DraftBuffers& d = *e.draft;
    out += "{\"slot_stride\":" + n(d.slot_stride) + ",\"saved_history\":" + numbers(d.saved_history) +
           ",\"verifying\":" + n(d.verifying.size()) + ",\"bytes\":" +
           numbers(std::vector<uint64_t>{d.delta_snapshot.bytes, d.conv_snapshot.bytes, d.ngram_snapshot.bytes,
                                         d.slots.bytes, d.hidden.bytes, d.final_rows.bytes, d.logits.bytes,
                                         d.argmax_ids.bytes, d.argmax_logits.bytes}) +
           "}";
  } else {
    out += "null";
  }
  out += ",\"sampler\":" + numbers(std::vector<uint64_t>{e.sampler.first.bytes, e.sampler.second.bytes,
                                                          e.sampler.third.bytes, e.sampler.host.bytes});
  // For a_scratch the address is compared with first_scratch and only a 1 or 0 is printed. The
  // test against 0 keeps two null pointers from counting as a match. skinny is true only if all
  // three of its handles are set.
  const Qwen4xKernelSets& s = e.sets;
  out += ",\"sets\":{\"a_scratch\":[" + n(s.a.scratch == s.first_scratch.ptr && s.a.scratch != 0) + "," +
         n(s.a.scratch_bytes) + "],\"b\":" +
         numbers(std::vector<uint64_t>{s.b.work_bytes, s.b.small_bytes, s.b.counters_bytes}) +
         ",\"delta_present\":" + n(s.b.delta.present) + ",\"skinny\":" +
         b(e.skinny.pk_193 && e.skinny.pk_194 && e.skinny.pk_195) + "}";
  // The stream counts as shared only if it is the engine's own and not null, while the module is
  // just compared with the device's.
  out += ",\"share\":{\"token_capacity\":" + n(e.share.token_capacity) + ",\"sm_count\":" + n(e.share.sm_count) +
         ",\"device_ordinal\":" + n(e.share.device_ordinal) + ",\"stream\":" +
         b(e.share.stream == e.device.stream && e.share.stream) + ",\"module\":" +
         b(e.share.module == e.device.module) + ",\"scratch\":" + b(e.share.scratch != nullptr) + "}";
  out += ",\"mtp\":" + b(e.weights.mtp.has_value()) + ",\"places\":" + places(e) +
         ",\"long_prompt\":" + long_prompt(e) + "}";
  return out;
}

int print_build(const Args& a) {
  // Declared before the engine, so that it is destroyed after it: the engine was built on a
  // pointer to run.load and on run.pack. The other commands that build keep the same order.
  Run run;
  auto e = build(a, run);
  // A failed build is a result like any other: the message is printed as JSON and the exit code
  // stays 0, so a caller has to look for the error key.
  if (!e) return std::printf("{\"error\":%s}\n", test::quoted(e.error()).c_str()), 0;
  std::printf("%s\n", engine_json(**e).c_str());
  return 0;
}

using Fail = void (*)(const char*, unsigned long long, int);
// Null when the simulated driver has no such entry. The callers pass a call's name and k to make
// its k-th call from then on fail, and 0 to turn that off again. The leak commands stop without
// it, while print_plan goes on with nothing failing.
Fail injector() { return reinterpret_cast<Fail>(test::simulated_entry("simgpu_fail")); }

int print_plan(const Args& a) {
  Run run;
  auto built = build(a, run);
  if (!built) return std::printf("{\"error\":%s}\n", test::quoted(built.error()).c_str()), 0;
  Qwen4xEngine& e = **built;
  // Computed from the values the built engine settled on, not from the options, and before
  // anything is allocated, so it can be set against the free bytes before and after the make.
  const uint64_t need = qx_long_prompt_need(e.config(), e.chunk_rows, e.positions_limit, e.long_prompt_workspace, a.rows);
  // The object is left open here. Each later stage appends its own key, and the path that prints
  // it adds the closing brace.
  std::string out = "{\"need\":" + n(need) + ",\"workspace\":" + n(e.long_prompt_workspace) + ",\"free\":" +
                    n(free_bytes()) + ",\"places\":" + places(e);
  // With widen_only an empty list stands in for a successful make, so the code below needs no
  // second path. The output then shows reclaimed as [] and long_prompt as null.
  auto made = a.widen_only ? Result<ReclaimedLayers, std::string>(ReclaimedLayers()) : make_long_prompt_buffers(e, a.rows);
  out += ",\"make\":{\"error\":" + (made ? std::string("null") : test::quoted(made.error())) +
         ",\"reclaimed\":" + (made ? numbers(*made) : std::string("null")) + ",\"free\":" + n(free_bytes()) +
         ",\"places\":" + places(e) + ",\"long_prompt\":" + long_prompt(e) + "}";
  // There is no list of reclaimed layers to hand to a release, so the plan ends with the state the
  // failed make left, already in the output.
  if (!made) return std::printf("%s}\n", out.c_str()), 0;
  // --widen-only sets both flags, so it passes here too and leaves further down, before the
  // release.
  if (a.widen) {
    // Kept from before the widening, to check below that the set handed back is the one the engine
    // was using and not a copy in new memory.
    const uint64_t former_ptr = e.pass[0].ptr;
    auto widened = widen_qx_pass_buffers(e, a.rows);
    out += ",\"widen\":{\"error\":" + (widened ? std::string("null") : test::quoted(widened.error()));
    // Three outcomes are told apart: an error, success with nothing widened (an empty optional),
    // and success with the former set inside the optional.
    if (widened) {
      out += ",\"widened\":" + b(widened->has_value()) + ",\"step_rows\":" + n(e.step_rows) + ",\"pass\":{\"rows\":" +
             n(e.pass.rows) + ",\"bytes\":" + pass_bytes(e.pass) + "}";
      if (*widened) {
        QxPassBuffers& former = **widened;
        out += ",\"former\":{\"rows\":" + n(former.rows) + ",\"first\":" + b(former[0].ptr == former_ptr) + "}";
        // The end of the layer mode: the former set back, the chunk rows again.
        if (Status st = sync_stream(e.device)) return std::printf("{\"error\":%s}\n", test::quoted(*st).c_str()), 0;
        // The stream is synced first because queued work may still use the wide buffers. After the
        // swap the wide set is held by `widened` and goes with it at the end of this block, before
        // the free bytes are read for the release. step_rows has to be put back along with the
        // buffers.
        swap_qx_pass_buffers(e, former);
        e.step_rows = e.chunk_rows;
      }
    }
    out += "}";
  }
  // No long-prompt buffers were made on this path, so there is nothing to release.
  if (a.widen_only) return std::printf("%s}\n", out.c_str()), 0;
  // Only the first call of that name within the release is to fail. The injection is turned off
  // straight after it, so that the queries that fill the report are not hit.
  if (!a.fail_release.empty())
    if (Fail f = injector()) f(a.fail_release.c_str(), 1, 0);
  // Takes the list the make returned, which names the layers to restore. A Status with a value is
  // an error and an empty one is success, the reverse of a Result, hence the swapped branches
  // below.
  Status released = release_long_prompt_buffers(e, *made);
  if (!a.fail_release.empty())
    if (Fail f = injector()) f(a.fail_release.c_str(), 0, 0);
  out += ",\"release\":{\"error\":" + (released ? test::quoted(*released) : std::string("null")) + ",\"free\":" +
         n(free_bytes()) + ",\"places\":" + places(e) + ",\"long_prompt\":" + long_prompt(e) + ",\"step_rows\":" +
         n(e.step_rows) + ",\"pass_rows\":" + n(e.pass.rows) + ",\"delta_present\":" + n(e.sets.b.delta.present) + "}}";
  std::printf("%s\n", out.c_str());
  return 0;
}

int print_sizes(const Args& a) {
  auto c = read_config_qwen4x(a.dir);
  if (!c) return std::printf("{\"error\":%s}\n", test::quoted(c.error()).c_str()), 0;
  // A chunk of 0 is raised to 1 before it reaches the size functions. Rows, positions and
  // workspace come straight from the command line, so any shape can be asked for without building
  // an engine or reading a pack.
  const uint64_t C = std::max<uint64_t>(a.options.chunk, 1);
  const QxPassSizes pass = qx_pass_buffer_sizes(*c, a.rows, a.positions);
  // uint64_t is not unsigned long long on every platform, and %llu needs exactly that type, hence
  // the casts.
  std::printf("{\"pass\":%s,\"widened\":%llu,\"need\":%llu}\n", numbers(pass).c_str(),
              (unsigned long long)qx_widened_rows(a.positions, c->indexer_compress_ratio, C, a.rows),
              (unsigned long long)qx_long_prompt_need(*c, C, a.positions, a.workspace, a.rows));
  return 0;
}

// Builds with each of the first `first` and the last `last` calls of the failing call made to
// fail in turn (all of them when neither is given).
int print_leaks(const Args& a) {
  // The engine and its run both end inside the lambda, engine first, so whatever is still alive
  // after a call was left behind by the build or its teardown.
  const test::Build make = [&]() -> std::optional<std::string> {
    Run run;
    auto e = build(a, run);
    if (!e) return e.error();
    return std::nullopt;
  };
  make();  // the driver and the library stay loaded from here
  if (injector() == nullptr) return std::fprintf(stderr, "qwen4x_engine_tool: no simulated driver\n"), 1;
  // Taken after the warm-up build, so what that one leaves loaded belongs to the baseline and does
  // not look like a leak.
  const std::string before = test::live_objects();
  const unsigned long long start = test::simulated_count(a.fail_call.c_str());
  // Failing call 0 means no failure: this build supplies both the first entry of builds and, from
  // the difference of the running counter, the number of calls to go through. The list therefore
  // has one entry more than there are failed builds.
  std::string builds = test::failed_build(make, a.fail_call, 0);
  const unsigned long long calls = test::simulated_count(a.fail_call.c_str()) - start;
  for (unsigned long long k = 1; k <= calls; ++k) {
    const bool all = a.first == 0 && a.last == 0;
    // With 10 calls, first 2 and last 3, k is 1, 2, 8, 9 and 10: 8 + 3 is over 10, 7 + 3 is not.
    // Adding a.last to k rather than taking it from calls avoids an unsigned wrap when last is
    // larger than calls. Overlapping ranges still run each k once.
    if (all || k <= a.first || k + a.last > calls) builds += "," + test::failed_build(make, a.fail_call, k);
  }
  std::printf("{\"calls\":%llu,\"before\":%s,\"builds\":[%s]}\n", calls, before.c_str(), builds.c_str());
  return 0;
}

// One engine; the long-prompt buffers made with each call of the failing call that an unfailed
// make issues failing in turn: the error, the live objects and every layer's places after it.
// Then the widened pass the same way.
int print_plan_leaks(const Args& a) {
  Run run;
  auto built = build(a, run);
  if (!built) return std::printf("{\"error\":%s}\n", test::quoted(built.error()).c_str()), 0;
  Qwen4xEngine& e = **built;
  Fail inject = injector();
  if (inject == nullptr) return std::fprintf(stderr, "qwen4x_engine_tool: no simulated driver\n"), 1;
  // Taken with the engine alive and no long-prompt buffers made, so its own objects are in the
  // baseline that each later `after` is compared with.
  const std::string before = test::live_objects(), places_before = places(e);
  const unsigned long long start = test::simulated_count(a.fail_call.c_str());
  auto made = make_long_prompt_buffers(e, a.rows);
  // Read before the release, so that calls made by the release are not counted as calls of the
  // make.
  const unsigned long long calls = test::simulated_count(a.fail_call.c_str()) - start;
  // If even the unfailed make gives an error, its message takes the place of the list, and the
  // loop covers the calls issued up to that point.
  std::string reclaimed = made ? numbers(*made) : test::quoted(made.error());
  // The buffers are given back so that the first round of the loop starts from the same engine
  // state as this make did.
  if (made)
    if (Status st = release_long_prompt_buffers(e, *made)) return std::printf("{\"error\":%s}\n", test::quoted(*st).c_str()), 0;
  std::string builds;
  for (unsigned long long k = 1; k <= calls; ++k) {
    inject(a.fail_call.c_str(), k, 0);
    auto failed = make_long_prompt_buffers(e, a.rows);
    // Turned off before anything else runs, so that the release below and the report are not hit
    // by a failure meant for the make.
    inject(a.fail_call.c_str(), 0, 0);
    std::string error = failed ? std::string("null") : test::quoted(failed.error());
    // A make can succeed although one of its calls failed. Its buffers are then released as well,
    // so the next round starts clean, and the "released: " prefix marks an error that came from
    // the release and not from the make.
    if (failed)
      if (Status st = release_long_prompt_buffers(e, *failed)) error = test::quoted("released: " + *st);
    builds += std::string(k > 1 ? "," : "") + "{\"error\":" + error + ",\"after\":" + test::live_objects() +
              ",\"places\":" + places(e) + ",\"long_prompt\":" + long_prompt(e) + "}";
  }
  // The widened pass likewise, each of its allocations failing in turn.
  unsigned long long widen_calls = 0;
  {
    const unsigned long long at = test::simulated_count(a.fail_call.c_str());
    // Runs once without a failure to count its calls. `widened` lives only in this block, so the
    // wide set is gone before the loop below counts live objects.
    auto widened = widen_qx_pass_buffers(e, a.rows);
    widen_calls = test::simulated_count(a.fail_call.c_str()) - at;
    // An empty optional means the pass was not widened at this row count, so there would be no
    // allocations to fail, and the command ends here.
    if (!widened || !*widened) return std::printf("{\"error\":\"not widened\"}\n"), 0;
    if (Status st = sync_stream(e.device)) return std::printf("{\"error\":%s}\n", test::quoted(*st).c_str()), 0;
    swap_qx_pass_buffers(e, **widened);  // the wider set goes with `widened`
    e.step_rows = e.chunk_rows;
  }
  std::string widens;
  for (unsigned long long k = 1; k <= widen_calls; ++k) {
    inject(a.fail_call.c_str(), k, 0);
    auto failed = widen_qx_pass_buffers(e, a.rows);
    inject(a.fail_call.c_str(), 0, 0);
    // step_rows and pass_rows are printed next to the live objects to show whether a failed
    // widening changed the engine's pass.
    widens += std::string(k > 1 ? "," : "") + "{\"error\":" + (failed ? std::string("null") : test::quoted(failed.error())) +
              ",\"after\":" + test::live_objects() + ",\"step_rows\":" + n(e.step_rows) + ",\"pass_rows\":" +
              n(e.pass.rows) + "}";
  }
  std::printf("{\"calls\":%llu,\"reclaimed\":%s,\"before\":%s,\"places\":%s,\"builds\":[%s],"
              "\"widen_calls\":%llu,\"widens\":[%s]}\n",
              calls, reclaimed.c_str(), before.c_str(), places_before.c_str(), builds.c_str(), widen_calls,
              widens.c_str());
  return 0;
}

}  // namespace
}  // namespace pelk

int main(int argc, char** argv) {
  using namespace pelk;
  Args a;
  // The program name is left out, so words[0] is the command and words[1] the model directory.
  std::vector<std::string> words(argv + 1, argv + argc);
  if (words.size() < 2) return std::fprintf(stderr, "usage: qwen4x_engine_tool build|plan|sizes|leaks|plan-leaks DIR ...\n"), 2;
  a.command = words[0];
  a.dir = words[1];
  size_t at = 2;
  // sizes works from the config alone and takes no PACK, so its options start one word earlier.
  if (a.command != "sizes") {
    if (words.size() < 3) return 2;
    a.pack = words[2];
    at = 3;
  }
  for (; at < words.size(); ++at) {
    const std::string& s = words[at];
    // Steps `at` onto the value, and the loop's own ++at then moves past it. `s` is bound to the
    // option's word and still names it afterwards. An option that ends the line without a value
    // reads as "0".
    auto next = [&]() -> std::string { return at + 1 < words.size() ? words[++at] : std::string("0"); };
    // Options are parsed alike for all commands, and one that the command does not read has no
    // effect: build accepts --rows and ignores it.
    if (s == "--context") a.options.context = std::stoull(next());
    else if (s == "--chunk") a.options.chunk = std::stoull(next());
    else if (s == "--whole") a.options.whole = std::stoull(next());
    else if (s == "--mtp") a.options.mtp = true;
    else if (s == "--drafts") a.options.spec = true;
    else if (s == "--no-chunked-delta") a.options.chunked_delta = false;
    else if (s == "--layout") a.options.layout = uint8_t(std::stoul(next()));
    else if (s == "--level") a.options.level = uint8_t(std::stoul(next()));
    else if (s == "--layers") a.options.loader_list = test::list_of(next());
    else if (s == "--places") a.places = std::stoull(next());
    else if (s == "--rows") a.rows = std::stoull(next());
    else if (s == "--positions") a.positions = std::stoull(next());
    else if (s == "--workspace") a.workspace = std::stoull(next());
    else if (s == "--widen") a.widen = true;
    else if (s == "--widen-only") a.widen = a.widen_only = true;
    else if (s == "--fail") a.fail_call = next();
    else if (s == "--fail-release") a.fail_release = next();
    else if (s == "--first") a.first = std::stoull(next());
    else if (s == "--last") a.last = std::stoull(next());
    else return std::fprintf(stderr, "qwen4x_engine_tool: unknown option %s\n", s.c_str()), 2;
  }
  // The command is compared only after the options are parsed, so an unknown option is reported
  // before an unknown command, which ends in the plain 2 below. The value returned here is the
  // exit code.
  if (a.command == "build") return print_build(a);
  if (a.command == "plan") return print_plan(a);
  if (a.command == "sizes") return print_sizes(a);
  if (a.command == "leaks") return print_leaks(a);
  if (a.command == "plan-leaks") return print_plan_leaks(a);
  return 2;
}
