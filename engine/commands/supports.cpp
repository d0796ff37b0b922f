#include <cstdio>

#include "cli/levels.h"
#include "cli/models.h"
#include "commands/commands.h"
#include "ui/status_line.h"
#include "weights/advise.h"

namespace pelk {

uint32_t cmd_supports(const std::vector<std::string>& positionals) {
  StatusLine status = StatusLine::make();
  auto model = positional_arg(positionals, 1, "MODEL");
  if (!model.ok()) return report_failure(status, UserError::with_hint(model.error(), "", 1));
  auto text = read_model_config_text(*model);
  if (!text.ok()) return report_failure(status, text.error());
  const std::string name = base_name(*model);
  // The verdict is the answer, on standard output (the Hub's progress was on the status line).
  auto verdict = [&](const std::string& line) {
    if (status.shown) write_stderr(status.muted, kEraseLine);
    status.shown = false;
    std::string out = line + "\n";
    std::fwrite(out.data(), 1, out.size(), stdout);
    return 0u;
  };
  // Gemma 4 takes the family road, lossless too, which the dense engine's check does not judge.
  if (is_gemma4(*text)) {
    return verdict(name + ": Pelk's engine runs it, lossless or at the kestrel and swift levels");
  }
  if (auto refusal = check_supported(name, *text, model_origin(*model))) return report_failure(status, *refusal);
  return verdict(name + ": Pelk's engine runs it lossless");
}

}  // namespace pelk
