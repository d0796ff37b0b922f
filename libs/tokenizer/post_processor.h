// Post-processors: the special tokens put around an encoded text (a beginning-of-text
// token, say), when the caller asks for them.
#pragma once

#include <cstdint>
#include <memory>
#include <nlohmann/json_fwd.hpp>
#include <vector>

namespace pelk::tok {

struct PostProcessor {
  virtual ~PostProcessor() = default;
  virtual void apply(std::vector<uint32_t>& ids) const = 0;
};

// nullptr for a JSON null and for the kinds that leave the ids as they are.
std::unique_ptr<PostProcessor> make_post_processor(const nlohmann::json& desc);

}  // namespace pelk::tok
