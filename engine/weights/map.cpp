/*
 * Wraps a file mapping or a page-locked buffer in one shared record, whose destructor hands the
 * bytes back by the route the `pinned` flag names. Readers use `data` and `len` alike for both,
 * and pointers into them die with the last shared owner.
 */
#include "weights/map.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "base/text.h"
#include "base/unique_fd.h"
#include "gpu/ffi.h"

namespace pelk {

PackMapping::~PackMapping() { unmap_pack_file(*this); }

void unmap_pack_file(PackMapping& m) {
  if (m.pinned) {
    if (m.owner) {
      auto d = driver();
      if (d) (*d)->cuMemFreeHost(m.owner);
    }
  } else if (m.data) {
    ::munmap(const_cast<uint8_t*>(m.data), m.len);
  }
  // Clearing the fields makes a second call do nothing, which the destructor relies on after an
  // explicit unmap.
  m.owner = nullptr;
  m.data = nullptr;
  m.len = 0;
}

Result<std::shared_ptr<PackMapping>, std::string> map_pack_file(const std::string& path) {
  // The descriptor may close on return, since a mapping outlives it.
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (fd.get() < 0) return err(path + ": " + os_error_text(errno));
  struct stat st;
  if (::fstat(fd.get(), &st) != 0) return err(path + ": " + os_error_text(errno));
  // mmap rejects a length of 0, so an empty file gets its own message first.
  if (st.st_size == 0) return err(path + ": an empty file");
  void* p = ::mmap(nullptr, size_t(st.st_size), PROT_READ, MAP_PRIVATE, fd.get(), 0);
  if (p == MAP_FAILED) return err(path + ": cannot be mapped: " + os_error_text(errno));
  auto m = std::make_shared<PackMapping>();
  m->data = static_cast<const uint8_t*>(p);
  m->len = uint64_t(st.st_size);
  return m;
}

std::shared_ptr<PackMapping> pinned_pack_mapping(void* pinned, uint64_t bytes) {
  auto m = std::make_shared<PackMapping>();
  m->pinned = true;
  m->owner = pinned;
  m->data = static_cast<const uint8_t*>(pinned);
  m->len = bytes;
  return m;
}

}  // namespace pelk
