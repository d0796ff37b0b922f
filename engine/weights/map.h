// A pack file's bytes made addressable without reading them: mapped read-only, or held in
// page-locked memory that already holds a copy of the file. Both forms are read and released the
// same way; users share one record and the last one releases it.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "base/result.h"

namespace pelk {

struct PackMapping {
  bool pinned = false;             // page-locked memory owned by the record; else a file mapping
  void* owner = nullptr;           // the page-locked allocation when pinned
  const uint8_t* data = nullptr;   // the file's first byte
  uint64_t len = 0;                // the file's size

  PackMapping() = default;
  PackMapping(const PackMapping&) = delete;
  PackMapping& operator=(const PackMapping&) = delete;
  ~PackMapping();
};

// Maps the whole file read-only: "{path}: {error}", "{path}: an empty file" or
// "{path}: cannot be mapped: {error}". The file is closed on every path.
Result<std::shared_ptr<PackMapping>, std::string> map_pack_file(const std::string& path);

// Takes page-locked memory (from cuMemHostAlloc) that holds a copy of a file.
std::shared_ptr<PackMapping> pinned_pack_mapping(void* pinned, uint64_t bytes);

// Releases the bytes: cuMemFreeHost for pinned memory, munmap for a mapping.
void unmap_pack_file(PackMapping& mapping);

}  // namespace pelk
