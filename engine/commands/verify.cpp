#include <iostream>

#include "commands/commands.h"
#include "hub/store.h"
#include "packer/save_verify.h"
#include "weights/family_plan.h"

namespace pelk {

uint32_t cmd_verify(const std::vector<std::string>& positionals) {
  auto lookup = [](std::string_view model) -> Result<std::string, std::string> {
    auto found = find_cached_snapshot(model);
    if (!found) return err(found.error());
    return found->dir.string();
  };
  // The source is held to the save through the plan prepare packs it by, the family's own.
  auto family_of = [](const std::string& dir, Layout layout) { return family_plan(dir, layout); };
  return verify_save(positionals, lookup, family_of, std::cout, std::cerr);
}

}  // namespace pelk
