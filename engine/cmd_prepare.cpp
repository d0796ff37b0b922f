#include "commands.h"
#include "machine.h"
#include "ui.h"

namespace pelk {

// The GPU is checked first, so that a machine without one hears so before anything is fetched;
// the dense pack's preparation (plan, download, packing into the engine cache) follows once
// the dense engine's memory plan is in this build.
uint32_t cmd_prepare(const Args& args) {
  StatusLine status = StatusLine::make();
  auto gpu = find_gpu();
  if (!gpu.ok()) return report_failure(status, gpu.error());
  auto model = positional_arg(args.positionals, 1, "MODEL");
  if (!model.ok()) return report_failure(status, UserError::with_hint(model.error(), "", 1));
  return command_not_built("prepare");
}

}  // namespace pelk
