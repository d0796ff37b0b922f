#include "cli/levels.h"
#include "cli/models.h"
#include "commands/commands.h"
#include "ui/status_line.h"

namespace pelk {

uint32_t cmd_supports(const std::vector<std::string>& positionals) {
  StatusLine status = StatusLine::make();
  auto model = positional_arg(positionals, 1, "MODEL");
  if (!model.ok()) return report_failure(status, UserError::with_hint(model.error(), "", 1));
  auto text = read_model_config_text(*model);
  if (!text.ok()) return report_failure(status, text.error());
  if (auto refusal = check_supported(base_name(*model), *text)) return report_failure(status, *refusal);
  return 0;
}

}  // namespace pelk
