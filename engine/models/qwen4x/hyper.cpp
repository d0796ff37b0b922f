/*
 * Loads the weights of one hyper-connection and counts the GPU bytes they take.
 * load_hyper_connection obtains the mixing pair either as matrices through the fetch context or as
 * rows quantized to int8 on the host and then uploaded, as the context asks. The norm and the
 * optional inject weights are uploaded the same way in both cases, and the first failure ends the
 * load with its error.
 */
#include "models/qwen4x/hyper.h"

#include "models/qwen4x/device_values.h"
#include "models/qwen4x/experts_load.h"
#include "models/qwen4x/int8_rows.h"

namespace pelk {

namespace {

Result<HcInt8, std::string> load_int8_mix(const HcContext& context, const std::string& X) {
  const Qwen4xConfig& c = *context.config;
  const uint64_t R = c.hc_lowrank, wide = c.hc_count * c.hidden_size;
  if (R % 16 != 0) return err(X + ": a bottleneck of " + std::to_string(R) + ", which this engine does not read");
  HcInt8 mix;
  mix.bottleneck = R;
  // Rounds up to the next multiple of 128: 320 gives 447 / 128 = 3, so 384, while 128 stays 128.
  // The codes themselves are not padded to it, as the stride of each matrix below equals its
  // column count.
  mix.padded_bottleneck = (R + 127) / 128 * 128;
  auto down = read_bf16_tensor(*context.checkpoint, X + ".input_mix_weight_down.weight", R * wide);
  if (!down) return err(std::move(down.error()));
  auto up = read_bf16_tensor(*context.checkpoint, X + ".input_mix_weight_up.weight", wide * R);
  if (!up) return err(std::move(up.error()));
  const Int8Rows d = quantize_rows_int8(*down, R, wide, wide);
  const Int8Rows u = quantize_rows_int8(*up, wide, R, R);
  if (Status e = upload_into(mix.down_codes, upload_values(d.codes))) return err(std::move(*e));
  if (Status e = upload_into(mix.down_scales, upload_values(d.scales))) return err(std::move(*e));
  if (Status e = upload_into(mix.up_codes, upload_values(u.codes))) return err(std::move(*e));
  if (Status e = upload_into(mix.up_scales, upload_values(u.scales))) return err(std::move(*e));
  return mix;
}

}  // namespace

uint64_t HyperConnection::device_bytes() const {
  uint64_t bytes = norm.bytes + (inject_present ? inject.bytes : 0);
  if (const auto* m = std::get_if<HcMatrices>(&mix)) return bytes + m->down.total_bytes + m->up.total_bytes;
  // HcInt8 is the one alternative left once the test for matrices has failed, so this get finds
  // it.
  const auto& q = std::get<HcInt8>(mix);
  return bytes + q.down_codes.bytes + q.down_scales.bytes + q.up_codes.bytes + q.up_scales.bytes;
}

Result<HyperConnection, std::string> load_hyper_connection(const HcContext& context, FetchContext& fetch,
                                                           const std::string& X, bool with_inject) {
  HyperConnection hc;
  if (!context.int8_mix) {
    const std::vector<PackGroup> specs = hyper_connection_specs(*context.config, X);
    // The specs are taken by position, the first as down and the second as up, so
    // hyper_connection_specs must keep that order.
    auto down = take_or_upload_spec(fetch, specs[0]);
    if (!down) return err(std::move(down.error()));
    auto up = take_or_upload_spec(fetch, specs[1]);
    if (!up) return err(std::move(up.error()));
    hc.mix = HcMatrices{std::move(*down), std::move(*up)};
  } else {
    auto mix = load_int8_mix(context, X);
    if (!mix) return err(std::move(mix.error()));
    hc.mix = std::move(*mix);
  }
  auto norm = upload_raw_tensor(*context.checkpoint, X + ".hc_norm.weight");
  if (!norm) return err(std::move(norm.error()));
  hc.norm = std::move(*norm);
  if (with_inject) {
    auto inject = upload_raw_tensor(*context.checkpoint, X + ".block_inject_weight.weight");
    if (!inject) return err(std::move(inject.error()));
    hc.inject = std::move(*inject);
    // Set after the upload has succeeded; device_bytes counts the inject buffer by this flag.
    hc.inject_present = 1;
  }
  return hc;
}

}  // namespace pelk
