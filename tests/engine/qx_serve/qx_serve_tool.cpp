// The request loop command over a model directory and a pack: `serve_qx` with the options given
// as --name or --name=value; its failure as "pelk-engine: {}" on standard error and exit code 1.
//
//   qx_serve_tool CKPT PACK [--name[=value]]...
#include <cstdio>
#include <string>
#include <vector>

#include "runner/request_loop.h"

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "qx_serve_tool CKPT PACK [options]\n");
    return 2;
  }
  std::vector<pelk::Opt> options;
  for (int i = 3; i < argc; ++i) {
    std::string a = argv[i];
    if (a.rfind("--", 0) != 0) continue;
    a = a.substr(2);
    const size_t eq = a.find('=');
    if (eq == std::string::npos)
      options.push_back(pelk::Opt{a, std::nullopt});
    else
      options.push_back(pelk::Opt{a.substr(0, eq), a.substr(eq + 1)});
  }
  if (pelk::Status failed = pelk::serve_qx(argv[1], argv[2], options)) {
    std::fprintf(stderr, "pelk-engine: %s\n", failed->c_str());
    return 1;
  }
  return 0;
}
