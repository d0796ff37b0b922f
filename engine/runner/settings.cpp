/*
 * Applies a "set" request to a running loop and answers with the values now in force. The store's
 * host settings are edited in a copy and written back in one step, while the engine's switches,
 * the expert side and the thread's trace level are changed key by key. Keys that are absent or of
 * the wrong kind mostly leave their setting alone; a few bad values end the request with an error
 * text. The borrow test lends layer places through the engine and uses the same give-back routine
 * this code offers to others.
 */
#include "runner/settings.h"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <limits>

#include "base/log_line.h"
#include "base/text.h"
#include "cpu/cpu_experts.h"
#include "runner/qx_face.h"

namespace pelk {
namespace {

// A number's text read whole as a 32-bit float.
std::optional<float> read_f32(const JsonValue& v) {
  // The whole text must be consumed, so trailing characters give no value. An overflowing number
  // such as 1e99 comes back as infinity rather than nothing, so a caller that cannot take infinity
  // must test for it.
  if (!v.is_number() || v.text.empty()) return std::nullopt;
  errno = 0;
  char* end = nullptr;
  const float f = std::strtof(v.text.c_str(), &end);
  if (end != v.text.c_str() + v.text.size()) return std::nullopt;
  return f;
}

const JsonValue* member(const JsonValue& set, std::string_view key) { return json_get(set, key); }

// A missing key and a value that json_as_u64 turns down both give nothing, so the caller keeps the
// old setting in either case.
std::optional<uint64_t> unsigned_key(const JsonValue& set, std::string_view key) {
  const JsonValue* v = member(set, key);
  return v ? json_as_u64(*v) : std::nullopt;
}

std::optional<bool> bool_key(const JsonValue& set, std::string_view key) {
  const JsonValue* v = member(set, key);
  if (!v || !v->is_bool()) return std::nullopt;
  return v->boolean;
}

constexpr std::string_view kFreeUnknown = "cuMemGetInfo: the GPU's free memory cannot be read";

uint64_t gib_to_bytes(double g) {
  const double bytes = g * 1073741824.0;
  // Written as a negated comparison so that a NaN also ends here, along with zero and negative
  // sizes.
  if (!(bytes > 0)) return 0;
  // The bound stops a cast that would be undefined for a double too large for 64 bits. Below it
  // the fraction is cut: 1.5 GiB gives 1610612736.
  if (bytes >= 18446744073709551615.0) return std::numeric_limits<uint64_t>::max();
  return uint64_t(bytes);
}

// Lends the places, gives them back and logs the free memory at three points, so a reader can
// compare the first figure with the last.
Status borrow_test(QxFace& face, double gib) {
  auto before = face.gpu_free_bytes();
  if (!before) return std::string(kFreeUnknown);
  auto lent = face.make_long_prompt_buffers(gib_to_bytes(gib));
  if (!lent) return std::move(lent).error();
  auto during = face.gpu_free_bytes();
  if (!during) return std::string(kFreeUnknown);
  if (Status st = give_back_layer_places(face, *lent)) return st;
  auto after = face.gpu_free_bytes();
  if (!after) return std::string(kFreeUnknown);
  char figures[160];
  std::snprintf(figures, sizeof figures, ": %.3f GiB free before, %.3f while lent, %.3f after",
                double(*before) / 1073741824.0, double(*during) / 1073741824.0, double(*after) / 1073741824.0);
  log_line("borrowed the places of layers " + layer_list_text(*lent) + figures);
  return std::nullopt;
}

}  // namespace

// Each thread has its own level, starting at 0, so setting it from another thread does not change
// what the loop's thread sees.
uint64_t& qx_trace_level() {
  thread_local uint64_t level = 0;
  return level;
}

bool& qx_census_requested() {
  thread_local bool requested = false;
  return requested;
}

std::string layer_list_text(const std::vector<uint64_t>& layers) {
  std::string out = "[";
  for (size_t i = 0; i < layers.size(); ++i) out += (i ? ", " : "") + std::to_string(layers[i]);
  return out + "]";
}

Status give_back_layer_places(QxFace& face, const std::vector<uint64_t>& layers) {
  const uint64_t n = face.layer_count();
  for (uint64_t layer : layers) {
    // An index equal to the layer count means the MTP layer, which is passed over when the engine
    // has none. With 48 layers, 48 is that layer and 49 is an internal fault.
    if (layer == n && !face.has_mtp_part()) continue;
    if (layer > n) internal_fault("a layer of the engine");
    if (!face.has_layer_experts(layer)) continue;
    if (Status st = face.give_back_places(layer)) return st;
  }
  return std::nullopt;
}

Result<std::string, std::string> apply_qx_settings(QxFace& face, StoreCell& store, QxExpertSideCell& side,
                                                   const JsonValue& value) {
  HostSettings host = read_host_settings(*store.read());
  const bool object = value.is_object();
  if (object) {
    if (const JsonValue* mode = member(value, "mode"); mode && mode->is_string()) {
      auto code = host_mode_code(mode->text);
      // The mode is looked at before anything is changed, so a refused mode leaves every setting
      // as it was.
      if (!code) return err("mode " + mode->text + ": copy, cpu, split or auto");
      host.mode = *code;
    }
    // Zero threads is raised to one.
    if (auto v = unsigned_key(value, "cpu_threads")) host.cpu_threads = std::max<uint64_t>(*v, 1);
    if (auto v = unsigned_key(value, "promote")) host.promote = *v;
    if (auto v = unsigned_key(value, "window")) host.window = *v;
    // The spin time takes effect here, outside the copy that is written back below.
    if (auto v = unsigned_key(value, "spin_us")) set_pool_spin_us(*v);
    if (auto v = bool_key(value, "async")) host.async_copies = *v;
    // A negative threshold is stored as plain 0.
    if (const JsonValue* v = member(value, "skip"))
      // An infinite threshold would echo a text that is not JSON: such a value is skipped.
      if (auto f = read_f32(*v); f && !std::isinf(*f)) host.skip = *f > 0 ? *f : 0.0f;
    if (auto v = unsigned_key(value, "skip_rank")) host.skip_rank = *v;
    if (auto v = unsigned_key(value, "skip_rank_later")) host.skip_rank_later = *v;
    if (auto v = bool_key(value, "skinny")) face.set_skinny_switch(*v);
    if (auto v = bool_key(value, "segmented")) face.set_segmented_switch(*v);
  }
  // This runs on every call, even when the value is not an object and no setting changes.
  face.graph_set().take()->clear();
  write_host_settings(*store.write(), host);
  if (object) {
    if (auto v = unsigned_key(value, "topk")) side.take()->settings->experts_per_token_cap = *v;
    // A failed test returns here with the host settings and topk already changed and the keys
    // below not applied.
    if (const JsonValue* v = member(value, "borrow_gb"); v && v->is_number())
      if (auto g = json_as_f64(*v))
        if (Status st = borrow_test(face, *g)) return err(*st);
    if (auto v = bool_key(value, "whole")) face.set_whole_switch(*v);
    if (auto v = bool_key(value, "stream")) side.take()->streaming = *v;
    if (auto v = unsigned_key(value, "trace")) qx_trace_level() = std::min<uint64_t>(*v, 3);
    if (const JsonValue* v = member(value, "draft_min_p"); v && v->is_number()) {
      auto p = read_f32(*v);
      if (!p) return err("draft_min_p " + v->text);
      face.set_draft_min_p(*p);
    }
    if (auto v = bool_key(value, "kprof")) qx_census_requested() = *v;
  }
  // The store is read again so that the reply shows what it holds, not what was asked for.
  const HostSettings now = read_host_settings(*store.read());
  uint64_t topk = 0;
  bool streaming = false;
  {
    // The inner scope ends this hold on the side before the reply is put together.
    auto held = side.take();
    topk = held->settings->experts_per_token_cap;
    streaming = held->streaming;
  }
  auto b = [](bool v) { return v ? "true" : "false"; };
  // Not every key is echoed: spin_us, skip_rank_later, whole, trace, draft_min_p and kprof are
  // missing from the reply.
  std::string reply = "{\"ok\":true,\"promote\":" + std::to_string(now.promote) +
                      ",\"window\":" + std::to_string(now.window) + ",\"mode\":\"" +
                      std::string(host_mode_name(now.mode).value_or("auto")) +
                      "\",\"cpu_threads\":" + std::to_string(now.cpu_threads) + ",\"skip\":" + float_text(now.skip, false) +
                      ",\"skip_rank\":" + std::to_string(now.skip_rank) + ",\"async\":" + b(now.async_copies) +
                      ",\"topk\":" + std::to_string(topk) + ",\"skinny\":" + b(face.skinny_switch()) +
                      ",\"segmented\":" + b(face.segmented_switch()) + ",\"stream\":" + b(streaming) + "}";
  return reply;
}

}  // namespace pelk
