// save_tool pack MODEL_DIR OUT LAYOUT [--workers N] [--delay-us N] [--part-size BYTES]
//           [--repo ID] [--revision COMMIT]
// save_tool task MODEL OUT LAYOUT
// pack runs the pack driver on a model directory; task runs the engine cache's packing
// thread body on MODEL (a directory or a Hub name in the local cache). Both print "ok" or
// the error text and exit 0 or 1. --delay-us sleeps a varying time before each job, to
// shuffle the order in which jobs finish.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>

#include "cli/prepare.h"
#include "packer/save_driver.h"
#include "weights/family_plan.h"

using namespace pelk;

int main(int argc, char** argv) {
  const bool task = argc >= 2 && std::strcmp(argv[1], "task") == 0;
  if (argc < 5 || (!task && std::strcmp(argv[1], "pack") != 0)) {
    std::fprintf(stderr, "usage: save_tool pack MODEL_DIR OUT LAYOUT [options]\n");
    return 2;
  }
  std::string model = argv[2], out = argv[3];
  auto layout = layout_from_name(argv[4]);
  if (std::strcmp(argv[4], "mma-compact") == 0) layout = Layout::mma_fp8;
  if (!layout) {
    std::fprintf(stderr, "no layout %s\n", argv[4]);
    return 2;
  }
  SaveSettings settings;
  SnapshotRecord snapshot{model, "org/tiny", std::nullopt};
  long delay_us = 0;
  for (int i = 5; i + 1 < argc; i += 2) {
    std::string opt = argv[i], value = argv[i + 1];
    if (opt == "--workers") settings.workers = std::strtoul(value.c_str(), nullptr, 10);
    else if (opt == "--delay-us") delay_us = std::strtol(value.c_str(), nullptr, 10);
    else if (opt == "--part-size") settings.part_size = std::strtoull(value.c_str(), nullptr, 10);
    else if (opt == "--budget") settings.budget = std::strtoull(value.c_str(), nullptr, 10);
    else if (opt == "--repo") snapshot.repo = value;
    else if (opt == "--revision") snapshot.revision = value;
    else {
      std::fprintf(stderr, "unknown option %s\n", opt.c_str());
      return 2;
    }
  }
  if (delay_us > 0) {
    // Later jobs sleep less, so that they tend to finish before earlier ones.
    settings.before_job = [delay_us](size_t job) {
      long d = delay_us - long(job * 7919 % 97) * delay_us / 97;
      std::this_thread::sleep_for(std::chrono::microseconds(d));
    };
  }
  auto e = task ? pack_model_task(model, out, *layout)
                : pack_model(snapshot, out, *layout, family_plan(model, *layout), settings);
  if (e) {
    std::printf("%s\n", e->c_str());
    return 1;
  }
  std::printf("ok\n");
  return 0;
}
