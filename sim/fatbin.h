// Reads the CUDA fat binary container the toolkit writes, and the function names of a cubin.
#pragma once

#include <cstdint>
#include <set>
#include <string>
#include <vector>

namespace simgpu {

constexpr uint32_t kFatbinMagic = 0xBA55ED50u;
constexpr uint16_t kEntryElf = 2;
constexpr uint64_t kEntryZstd = 0x8000;  // entry flag: the payload is one zstd frame

struct FatbinEntry {
  uint16_t kind = 0;
  unsigned arch = 0;  // major * 10 + minor
  uint64_t flags = 0;
  const unsigned char* payload = nullptr;
  uint64_t packed_bytes = 0;
  uint64_t unpacked_bytes = 0;
};

// The entries of the image at `image`; false with `error` when the container is malformed.
bool read_fatbin(const void* image, std::vector<FatbinEntry>* entries, std::string* error);

// The entry's ELF bytes, unpacked when compressed.
bool unpack_entry(const FatbinEntry& entry, std::vector<unsigned char>* elf, std::string* error);

// Names of the global functions (the kernels' entry points) in an ELF cubin.
bool elf_function_names(const std::vector<unsigned char>& elf, std::set<std::string>* names, std::string* error);

}  // namespace simgpu
