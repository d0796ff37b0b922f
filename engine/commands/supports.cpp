#include <cstdio>

#include "cli/command_options.h"
#include "cli/levels.h"
#include "cli/models.h"
#include "commands/commands.h"
#include "ui/status_line.h"
#include "weights/advise.h"

namespace pelk {

uint32_t cmd_supports(const Args& args) {
  StatusLine status = StatusLine::make();
  auto model = positional_arg(args.positionals, 1, "MODEL");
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
  // The reading run makes before anything is downloaded: Gemma 4's family road, else the dense engine's.
  if (auto refusal = judge_model_config(name, *text, model_origin(*model))) return report_failure(status, *refusal);
  if (is_gemma4(*text)) return verdict(name + ": Pelk's engine runs it, lossless or at the kestrel and swift levels");
  return verdict(name + ": Pelk's engine runs it lossless");
}

}  // namespace pelk
