/*
 * Walks a fat binary image held in memory, turns its entries into plain ELF bytes and lists the
 * global functions those define. read_fatbin yields entries that unpack_entry expands one at a
 * time, and elf_function_names then reads the resulting buffer. Each of the three reports failure
 * by returning false with a message in *error, and they share no state beyond what the caller
 * passes along.
 */
#include "sim/fatbin.h"

#include <zstd.h>

#include <cstring>

namespace simgpu {
namespace {

// Copying through memcpy lets a field be read at any byte offset, where a cast pointer could be
// misaligned or break aliasing rules.
template <class T>
T load(const unsigned char* p) {
  T v;
  std::memcpy(&v, p, sizeof(T));
  return v;
}

}  // namespace

bool read_fatbin(const void* image, std::vector<FatbinEntry>* entries, std::string* error) {
  const auto* p = static_cast<const unsigned char*>(image);
  if (!p || load<uint32_t>(p) != kFatbinMagic) {
    *error = "not a fat binary (bad magic)";
    return false;
  }
  uint16_t version = load<uint16_t>(p + 4);
  uint16_t header = load<uint16_t>(p + 6);
  uint64_t size = load<uint64_t>(p + 8);
  if (version != 1 || header != 16) {
    *error = "fat binary version " + std::to_string(version) + " with a header of " + std::to_string(header);
    return false;
  }
  // The size field counts only the bytes after the 16-byte header, so the end is measured from
  // here.
  const unsigned char* at = p + header;
  const unsigned char* end = at + size;
  entries->clear();
  while (at < end) {
    if (end - at < 64) {
      *error = "a truncated fat binary entry";
      return false;
    }
    FatbinEntry e;
    e.kind = load<uint16_t>(at);
    uint32_t entry_header = load<uint32_t>(at + 4);
    uint64_t payload_bytes = load<uint64_t>(at + 8);
    if (entry_header < 64 || uint64_t(end - at) < entry_header + payload_bytes) {
      *error = "a fat binary entry runs past the image";
      return false;
    }
    e.packed_bytes = load<uint32_t>(at + 0x10);
    e.arch = load<uint32_t>(at + 0x1c);
    e.flags = load<uint64_t>(at + 0x28);
    e.unpacked_bytes = load<uint64_t>(at + 0x38);
    // The payload is not copied but points into the image, which must outlive the entries.
    e.payload = at + entry_header;
    // A zstd entry keeps its own packed size, which may be less than the room it occupies: with 99
    // packed bytes in a payload of 104, 99 are decompressed but the walk advances by 104.
    if (!(e.flags & kEntryZstd)) e.packed_bytes = payload_bytes;
    if (e.packed_bytes > payload_bytes) {
      *error = "a fat binary entry larger than its room";
      return false;
    }
    entries->push_back(e);
    at += entry_header + payload_bytes;
  }
  return true;
}

bool unpack_entry(const FatbinEntry& entry, std::vector<unsigned char>* elf, std::string* error) {
  if (!(entry.flags & kEntryZstd)) {
    elf->assign(entry.payload, entry.payload + entry.packed_bytes);
    return true;
  }
  elf->resize(entry.unpacked_bytes);
  size_t n = ZSTD_decompress(elf->data(), elf->size(), entry.payload, entry.packed_bytes);
  // ZSTD_decompress returns either a byte count or an error code in the same size_t, so both are
  // tested; a smaller count than the entry declared also fails.
  if (ZSTD_isError(n) || n != entry.unpacked_bytes) {
    *error = std::string("a compressed cubin does not unpack: ") + (ZSTD_isError(n) ? ZSTD_getErrorName(n) : "short");
    return false;
  }
  return true;
}

bool elf_function_names(const std::vector<unsigned char>& elf, std::set<std::string>* names, std::string* error) {
  const unsigned char* p = elf.data();
  size_t size = elf.size();
  // The size test comes first because the header reads below reach up to offset 0x3e.
  if (size < 64 || std::memcmp(p, "\x7f" "ELF", 4) != 0 || p[4] != 2) {
    *error = "the cubin is not a 64-bit ELF file";
    return false;
  }
  uint64_t shoff = load<uint64_t>(p + 0x28);
  uint16_t shentsize = load<uint16_t>(p + 0x3a);
  uint16_t shnum = load<uint16_t>(p + 0x3c);
  if (shentsize < 64 || shoff + uint64_t(shnum) * shentsize > size) {
    *error = "the cubin's section table runs past its end";
    return false;
  }
  auto section = [&](unsigned i) { return p + shoff + uint64_t(i) * shentsize; };
  for (unsigned i = 0; i < shnum; ++i) {
    const unsigned char* sh = section(i);
    if (load<uint32_t>(sh + 4) != 2) continue;  // SHT_SYMTAB
    uint64_t off = load<uint64_t>(sh + 0x18), bytes = load<uint64_t>(sh + 0x20);
    uint32_t link = load<uint32_t>(sh + 0x28);
    uint64_t entsize = load<uint64_t>(sh + 0x38);
    // Leaving the loop here ends in the "no symbol table" error, without trying later sections.
    if (link >= shnum || entsize < 24 || off + bytes > size) break;
    const unsigned char* strsh = section(link);
    uint64_t stroff = load<uint64_t>(strsh + 0x18), strbytes = load<uint64_t>(strsh + 0x20);
    if (stroff + strbytes > size) break;
    // Stepping by entsize allows records larger than 24 bytes, and a partial record at the end is
    // ignored.
    for (uint64_t s = 0; s + entsize <= bytes; s += entsize) {
      const unsigned char* sym = p + off + s;
      uint32_t name = load<uint32_t>(sym);
      unsigned char info = sym[4];
      // Type and binding share one byte: 0x12 passes, with 2 in the low half and 1 in the high
      // half.
      if ((info & 0xf) != 2 || (info >> 4) != 1 || name >= strbytes) continue;  // STT_FUNC, STB_GLOBAL
      const char* text = reinterpret_cast<const char*>(p + stroff + name);
      names->insert(std::string(text, strnlen(text, strbytes - name)));
    }
    // Only the first symbol table is used, and success may add no names; existing ones in the set
    // stay.
    return true;
  }
  *error = "the cubin has no symbol table";
  return false;
}

}  // namespace simgpu
