#include <cstdio>
#include <cstring>

int main(int argc, char** argv) {
  if (argc > 1 && std::strcmp(argv[1], "--version") == 0) {
    std::puts("pelk-engine 0.31.1");
    return 0;
  }
  std::fputs("usage: pelk-engine COMMAND\n", stderr);
  return 1;
}
