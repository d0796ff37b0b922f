#include <iostream>

#include "commands/commands.h"
#include "hub/store.h"
#include "packer/save_verify.h"

namespace pelk {

uint32_t cmd_verify(const std::vector<std::string>& positionals) {
  auto lookup = [](std::string_view model) -> Result<std::string, std::string> {
    auto found = find_cached_snapshot(model);
    if (!found) return err(found.error());
    return found->dir.string();
  };
  return verify_save(positionals, lookup, std::cout, std::cerr);
}

}  // namespace pelk
