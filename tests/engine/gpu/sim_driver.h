// The tests run on the simulated driver of this build: loading it by path first makes the engine's
// dlopen("libcuda.so.1") find it whatever the library path (and under the sanitizers, which take
// dlopen over and so the program's run path with it).
#pragma once

#include <dlfcn.h>

namespace pelk::test {
inline void* const simulated_driver = dlopen(PELK_BINARY_DIR "/sim/libcuda.so.1", RTLD_NOW | RTLD_GLOBAL);
}  // namespace pelk::test
