#include <cstdio>

#include "cli/machine.h"
#include "cli/prepare.h"
#include "cli/settings.h"
#include "commands/commands.h"
#include "ui/status_line.h"

namespace pelk {

// The tables of the lossless KV cache are left to the first run or serve.
uint32_t cmd_prepare(const Args& args) {
  StatusLine status = StatusLine::make();
  auto settings = read_load_settings(args.options, {std::nullopt, false, false});
  if (!settings.ok()) return report_failure(status, settings.error());
  auto gpu = find_gpu();
  if (!gpu.ok()) return report_failure(status, gpu.error());
  auto pack = prepare_dense_pack(args, *settings, *gpu, status, false);
  if (!pack.ok()) return report_failure(status, pack.error());
  if (status.shown) write_stderr(status.muted, kEraseLine);
  std::string out = pack->pack_dir.string() + "\n";
  std::fwrite(out.data(), 1, out.size(), stdout);
  return 0;
}

}  // namespace pelk
