// libFuzzer target: the bytes as config.json, read by the configuration reader of every family
// and by the support check; the text after the first NUL byte, when there is one, is the
// generation_config.json.
#include <cstdint>
#include <optional>
#include <string>

#include "cli/models.h"
#include "fuzz_files.h"
#include "packer/weights_config.h"
#include "weights/gemma4_config.h"
#include "weights/glm_config.h"
#include "weights/nemotron_config.h"
#include "weights/qwen35.h"
#include "weights/qwen4x_config.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view bytes = pelk::fuzz::bytes_of(data, size);
  const size_t nul = bytes.find('\0');
  const std::string_view config = bytes.substr(0, nul);
  std::optional<std::string_view> generation;
  if (nul != std::string_view::npos) generation = bytes.substr(nul + 1);

  auto must_say = [](const auto& result) {
    if (!result && result.error().empty()) __builtin_trap();
  };
  must_say(pelk::parse_config(config, "config.json", generation));
  must_say(pelk::parse_config_gemma4(config, generation, false));
  must_say(pelk::parse_config_gemma4(config, generation, true));
  must_say(pelk::parse_config_nh(config, "config.json", generation));
  must_say(pelk::parse_config_qwen35(config, "config.json", generation));
  pelk::check_supported("model", config, pelk::ModelOrigin::kHub);

  // The readers that take a folder.
  pelk::fuzz::put_file("config.json", config);
  if (generation)
    pelk::fuzz::put_file("generation_config.json", *generation);
  else
    pelk::fuzz::drop_file("generation_config.json");
  const std::string dir = pelk::fuzz::scratch_dir().string();
  must_say(pelk::read_pack_config(dir));
  must_say(pelk::read_config_qwen4x(dir));
  return 0;
}
