// The simulated machine, read once from the SIMGPU_ environment variables.
//
//   SIMGPU_COUNT          number of devices (default 1; 0 makes cuInit fail with "no device")
//   SIMGPU_NAMES          device names, comma separated (the last one repeats for later devices)
//   SIMGPU_CC             compute capabilities, e.g. "8.6,9.0"
//   SIMGPU_SMS            multiprocessor counts
//   SIMGPU_MEMORY         total memory, bytes or with a KiB/MiB/GiB suffix
//   SIMGPU_FREE_MEMORY    memory free at start (default: total less 512 MiB)
//   SIMGPU_MIG            1 for a device in MIG mode
//   SIMGPU_INIT_RESULT    the result cuInit returns (default 0)
//   SIMGPU_FAIL           injected failures: "cuMemAlloc@3" fails the third call, "cuStreamCreate@1:999"
//                         the first with code 999; several separated by commas
//   SIMGPU_DRIVER_VERSION the driver version nvidia-smi shows (default 580.95.05)
//   SIMGPU_CUDA_VERSION   the CUDA version of the driver (default 13.0)
//   SIMGPU_PROCESSES      compute processes nvidia-smi lists: "pid,name,MiB;pid,name,MiB"
//   SIMGPU_THREADS        OS threads that run blocks; SIMGPU_FIBER_STACK bytes of a thread's stack
#pragma once

#include <sched.h>

#include <cstdint>
#include <string>
#include <thread>
#include <vector>

namespace simgpu {

struct DeviceConfig {
  std::string name;
  int major = 8;
  int minor = 6;
  int sm_count = 82;
  uint64_t total_memory = 0;
  uint64_t free_memory = 0;
  bool mig = false;
  int pci_bus = 1;
};

struct InjectedFailure {
  std::string call;  // without the "_v2" suffix
  uint64_t nth = 0;  // 1: the next call
  int code = 0;
};

struct ComputeProcess {
  std::string pid, name, mib;
};

struct MachineConfig {
  std::vector<DeviceConfig> devices;
  int init_result = 0;
  std::vector<InjectedFailure> failures;
  std::string driver_version = "580.95.05";
  int cuda_major = 13, cuda_minor = 0;
  std::vector<ComputeProcess> processes;
};

const MachineConfig& machine();

// The processors this process may run on (taskset and cgroup sets count, not the machine's all).
inline unsigned usable_cpus() {
  cpu_set_t set;
  if (sched_getaffinity(0, sizeof set, &set) == 0 && CPU_COUNT(&set) > 0) return unsigned(CPU_COUNT(&set));
  unsigned n = std::thread::hardware_concurrency();
  return n ? n : 1;
}

// "24GiB", "512MiB", "1000" -> bytes; false on anything else.
bool parse_bytes(const std::string& text, uint64_t* bytes);

}  // namespace simgpu
