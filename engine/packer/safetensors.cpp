/*
 * Reads and writes safetensors files on POSIX descriptors. The reader takes the length word, then
 * the JSON header, then sorts the tensors' byte ranges and walks them to show that they tile the
 * data region without gap or overlap. Two writers build such files: one streams a small file
 * through an AtomicFile and commits it last, the other writes a part file straight to its path
 * with gathered writes. A loop on a channel feeds that second writer and syncs each part before it
 * takes the next. Both writers fix every offset before the first byte goes out, because the header
 * precedes the data.
 */
#include "packer/safetensors.h"

#include <fcntl.h>
#include <limits.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <tuple>

#include "base/fs.h"
#include "base/utf8.h"
#include "packer/json.h"

namespace pelk {

namespace {

struct DtypeInfo {
  std::string_view name;
  // Equals the entry's position in kDtypes; write_safetensors_shard sorts by it, so reordering the
  // table changes the byte layout of part files.
  uint8_t code;
  uint8_t size;  // 0: a dtype the reader does not take
};

// The safetensors format's dtype list in its own order, with the element sizes the
// reader knows.
constexpr std::array<DtypeInfo, 20> kDtypes{{
    {"BOOL", 0, 1},    {"F4", 1, 0},     {"F6_E2M3", 2, 0}, {"F6_E3M2", 3, 0}, {"U8", 4, 1},
    {"I8", 5, 1},      {"F8_E5M2", 6, 1}, {"F8_E4M3", 7, 1}, {"F8_E8M0", 8, 1}, {"I16", 9, 2},
    {"U16", 10, 2},    {"F16", 11, 2},   {"BF16", 12, 2},   {"I32", 13, 4},    {"U32", 14, 4},
    {"F32", 15, 4},    {"C64", 16, 0},   {"F64", 17, 8},    {"I64", 18, 8},    {"U64", 19, 8},
}};

// An open file descriptor, closed when the record is dropped.
struct Fd {
  // Negative when open failed; callers test it before use, and the destructor then closes nothing.
  int fd = -1;
  explicit Fd(int f) : fd(f) {}
  // A copy would close the same descriptor twice, and the second close could hit a file opened in
  // between.
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
};

// Reads exactly buffer.size() bytes at offset; EINTR is retried, a short file is
// an unexpected end.
std::optional<LibError> pread_exact(int fd, uint64_t offset, std::span<uint8_t> buffer) {
  size_t done = 0;
  while (done < buffer.size()) {
    // off_t is signed, so an offset past INT64_MAX would turn negative in the cast below. An empty
    // buffer never gets here and succeeds without a read.
    if (offset + done > static_cast<uint64_t>(INT64_MAX)) return os_error(EINVAL);
    ssize_t got = ::pread(fd, buffer.data() + done, buffer.size() - done, static_cast<off_t>(offset + done));
    if (got < 0) {
      if (errno == EINTR) continue;
      return os_error(errno);
    }
    if (got == 0) return unexpected_eof();
    done += static_cast<size_t>(got);
  }
  return std::nullopt;
}

// Writes the pieces in order and in full, IOV_MAX at a time; EINTR is retried, a write
// of nothing fails.
std::optional<LibError> write_pieces(int fd, std::vector<iovec>& pieces) {
  size_t next = 0;
  while (next < pieces.size()) {
    // writev refuses more than IOV_MAX entries in one call, so a longer list goes out over several
    // rounds.
    int count = int(std::min<size_t>(pieces.size() - next, IOV_MAX));
    ssize_t put = ::writev(fd, pieces.data() + next, count);
    if (put < 0) {
      if (errno == EINTR) continue;
      return os_error(errno);
    }
    if (put == 0) return LibError{ErrorKind::Os, 0, "failed to write whole buffer"};
    // A write may stop inside a piece, so the entries are advanced in place. With pieces of 8 and
    // 100 bytes and put = 50, the first is used up and the second keeps its last 58 bytes for the
    // next round. The caller's list is consumed by this.
    for (size_t left = size_t(put); left > 0;) {
      iovec& v = pieces[next];
      size_t used = std::min(left, v.iov_len);
      v.iov_base = static_cast<uint8_t*>(v.iov_base) + used;
      v.iov_len -= used;
      left -= used;
      if (v.iov_len == 0) ++next;
    }
  }
  return std::nullopt;
}

// Flushes a written file to the storage device.
std::optional<LibError> sync_path(const std::string& path) {
  // The writer has already closed its descriptor. fsync works on the file, not on the descriptor
  // that wrote it, so a fresh read-only one is enough.
  Fd f(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (f.fd < 0) return path_error(path, os_error(errno));
  while (::fsync(f.fd) != 0)
    if (errno != EINTR) return path_error(path, os_error(errno));
  return std::nullopt;
}

// The JSON array of a shape without blanks: {64, 16} gives "[64,16]", and a scalar's empty shape
// gives "[]".
std::string shape_text(const std::vector<uint64_t>& dims) {
  std::string out = "[";
  for (size_t i = 0; i < dims.size(); ++i) {
    if (i) out += ',';
    out += std::to_string(dims[i]);
  }
  return out + "]";
}

void put_le64(uint64_t v, uint8_t* out) {
  for (int i = 0; i < 8; ++i) out[i] = static_cast<uint8_t>(v >> (8 * i));
}

// The outer remainder keeps a header that already fits unchanged: 13 bytes get 3 blanks, 16 bytes
// get 0 rather than 8. JSON allows trailing blanks, and the length word must be taken after this
// step.
void pad_to_8(std::string& header) { header.append((8 - header.size() % 8) % 8, ' '); }

bool name_less(std::string_view a, std::string_view b) { return a < b; }  // bytes, then length

}  // namespace

std::optional<uint64_t> dtype_size(std::string_view dtype) {
  for (const DtypeInfo& d : kDtypes) {
    // Size 0 counts as no match, so "F4" has a code but no size, and the header reader refuses a
    // tensor of that dtype.
    if (d.name == dtype && d.size) return d.size;
  }
  return std::nullopt;
}

std::optional<uint8_t> dtype_code(std::string_view dtype) {
  for (const DtypeInfo& d : kDtypes) {
    if (d.name == dtype) return d.code;
  }
  return std::nullopt;
}

std::optional<LibError> read_file_at(const std::string& path, uint64_t offset, std::span<uint8_t> buffer) {
  Fd f(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (f.fd < 0) return path_error(path, os_error(errno));
  if (std::optional<LibError> e = pread_exact(f.fd, offset, buffer)) return path_error(path, *e);
  return std::nullopt;
}

Result<std::vector<uint8_t>, LibError> read_file_range(const std::string& path, uint64_t offset, uint64_t length) {
  // The full length is allocated before the read; a file that ends sooner gives an error, not a
  // shorter buffer.
  std::vector<uint8_t> bytes(length);
  if (std::optional<LibError> e = read_file_at(path, offset, bytes)) return err(std::move(*e));
  return bytes;
}

Result<SafetensorsFile, LibError> read_safetensors_header(const std::string& path) {
  auto bad = [&](const std::string& what) { return err(invalid_data(path + ": " + what)); };

  Fd f(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (f.fd < 0) return err(path_error(path, os_error(errno)));
  struct stat st {};
  if (::fstat(f.fd, &st) != 0) return err(path_error(path, os_error(errno)));
  const uint64_t file_size = static_cast<uint64_t>(st.st_size);

  uint8_t len_bytes[8];
  if (pread_exact(f.fd, 0, len_bytes)) return bad("not a safetensors file");
  uint64_t n = 0;
  // Little-endian: starting at the last byte leaves byte 0 in the lowest place.
  for (int i = 7; i >= 0; --i) n = (n << 8) | len_bytes[i];
  // Must come before the allocation below, which n sizes. The 8-byte read has succeeded, so
  // file_size - 8 does not wrap for a file that keeps its size.
  if (n > kMaxSafetensorsHeader || n > file_size - 8) {
    return bad("a header of " + std::to_string(n) + " bytes, past the file's " + std::to_string(file_size) +
               " (or 100 MB)");
  }

  std::string header(n, '\0');
  if (std::optional<LibError> e =
          pread_exact(f.fd, 8, std::span<uint8_t>(reinterpret_cast<uint8_t*>(header.data()), header.size()))) {
    return err(path_error(path, *e));
  }
  if (!is_valid_utf8(header)) return bad("a header not UTF-8");
  JsonParse parsed = parse_json(header);
  header = std::string();  // the parsed tree holds what we need
  if (!parsed.ok()) return bad(parsed.error);
  if (!parsed.value.is_object()) return bad("a header not an object");

  const uint64_t data_size = file_size - 8 - n;
  SafetensorsFile file;
  file.path = path;
  file.data_start = 8 + n;
  // One tensor's range relative to the data region. The name points into the parsed tree, so keys
  // are copied, not moved, into the result while spans are in use.
  struct Span {
    uint64_t begin, end;
    const std::string* name;
  };
  std::vector<Span> spans;

  for (JsonMember& pair : parsed.value.pairs) {
    // Handled before the tensor checks, since this entry has no dtype or shape. A value that is
    // not a string is kept as an empty text under its key, and metadata that is not an object is
    // passed over.
    if (pair.key == "__metadata__") {
      if (!pair.value.is_object()) continue;
      for (JsonMember& m : pair.value.pairs) {
        file.metadata.emplace_back(std::move(m.key), m.value.is_string() ? std::move(m.value.text) : std::string());
      }
      continue;
    }
    auto tensor_bad = [&](const std::string& what) { return bad(pair.key + ": " + what); };
    const JsonValue* dtype = json_get(pair.value, "dtype");
    if (!dtype || !dtype->is_string()) return tensor_bad("no dtype");
    const JsonValue* shape_value = json_get(pair.value, "shape");
    std::optional<std::vector<uint64_t>> shape = shape_value ? json_as_u64_list(*shape_value) : std::nullopt;
    if (!shape) return tensor_bad("no shape");
    const JsonValue* offsets_value = json_get(pair.value, "data_offsets");
    std::optional<std::vector<uint64_t>> offsets =
        offsets_value ? json_as_u64_list(*offsets_value) : std::nullopt;
    if (!offsets || offsets->size() != 2) return tensor_bad("no data_offsets");
    std::optional<uint64_t> size = dtype_size(dtype->text);
    if (!size) return tensor_bad("dtype " + dtype->text);
    // Starts at the element size, so a scalar with an empty shape takes one element; BF16 with
    // shape [4, 8] gives 2 * 4 * 8 = 64 bytes.
    uint64_t length = *size;
    for (uint64_t dim : *shape) {
      if (__builtin_mul_overflow(length, dim, &length)) return tensor_bad("a shape past 2^64 bytes");
    }
    const uint64_t begin = (*offsets)[0], end = (*offsets)[1];
    // Testing the order first keeps end - begin below from wrapping, and end <= data_size keeps
    // the final subtraction after the walk from wrapping.
    if (begin > end || end > data_size) {
      return tensor_bad("data_offsets [" + std::to_string(begin) + ", " + std::to_string(end) +
                        "] out of order or past the data's " + std::to_string(data_size) + " bytes");
    }
    if (end - begin != length) {
      return tensor_bad(std::to_string(end - begin) + " bytes, where its dtype and shape take " +
                        std::to_string(length));
    }
    SafetensorsTensor t;
    t.name = pair.key;
    t.dtype = std::move(dtype->text);
    t.shape = std::move(*shape);
    // Offsets in the header count from the data region; callers get file positions. With n = 120,
    // a begin of 64 becomes 192.
    t.offset = begin + n + 8;
    t.length = length;
    file.tensors.push_back(std::move(t));
    spans.push_back({begin, end, &pair.key});
  }

  // Sorting by end as the second key puts an empty tensor before a full one with the same begin:
  // [0, 0] then [0, 8] passes the walk, while the other order would fail at the second. The name
  // only settles which tensor an error mentions.
  std::stable_sort(spans.begin(), spans.end(), [](const Span& a, const Span& b) {
    return std::tie(a.begin, a.end, *a.name) < std::tie(b.begin, b.end, *b.name);
  });
  uint64_t expected = 0;
  for (const Span& s : spans) {
    // A begin above expected is a gap, one below it an overlap. With the tail check after the
    // loop, each data byte belongs to one tensor; a header without tensors passes only with an
    // empty data region.
    if (s.begin != expected) {
      return bad(*s.name + "'s bytes at " + std::to_string(s.begin) + ", where the tensor before ends at " +
                 std::to_string(expected));
    }
    expected = s.end;
  }
  if (expected != data_size) return bad(std::to_string(data_size - expected) + " bytes past its last tensor");
  return file;
}

std::optional<std::string> write_safetensors(const std::string& path,
                                             const std::vector<std::pair<std::string, std::string>>& metadata,
                                             const std::vector<TensorRef>& tensors) {
  // Every name, key and value goes through the full JSON string escaping, so a
  // control character cannot make the header unreadable.
  std::string header = "{\"__metadata__\":{";
  for (size_t i = 0; i < metadata.size(); ++i) {
    if (i) header += ',';
    write_json_string(metadata[i].first, header);
    header += ':';
    write_json_string(metadata[i].second, header);
  }
  header += '}';
  uint64_t offset = 0;
  for (const TensorRef& t : tensors) {
    header += ',';
    write_json_string(t.name, header);
    header += ":{\"dtype\":";
    write_json_string(t.dtype, header);
    // The shape is written as given and not compared with the data; the two must agree, or
    // read_safetensors_header refuses the file.
    header += ",\"shape\":" + shape_text(t.shape);
    const uint64_t end = offset + t.data.size();
    header += ",\"data_offsets\":[" + std::to_string(offset) + "," + std::to_string(end) + "]}";
    offset = end;
  }
  header += '}';
  pad_to_8(header);

  // Written under the temporary name, synced and moved over `path`; dropped on a
  // failure, the temporary file is removed and the final file stays as it was.
  auto file = AtomicFile::create(path);
  if (!file) return os_error_text(file.error().err);
  uint8_t len_bytes[8];
  put_le64(header.size(), len_bytes);
  std::optional<FileError> e = file->write(std::string_view(reinterpret_cast<const char*>(len_bytes), 8));
  // The first failure stays in e and skips every later step, so commit is reached only after the
  // length, header and all tensors were written.
  if (!e) e = file->write(header);
  for (size_t i = 0; !e && i < tensors.size(); ++i) {
    e = file->write(std::string_view(reinterpret_cast<const char*>(tensors[i].data.data()), tensors[i].data.size()));
  }
  if (!e) e = file->commit();
  if (e) return os_error_text(e->err);
  return std::nullopt;
}

std::optional<LibError> write_safetensors_shard(const std::string& path, std::vector<SavedTensor>& tensors) {
  // A dtype without a code ranks 0, level with BOOL, and so goes last.
  auto rank = [](const SavedTensor& t) { return static_cast<int>(dtype_code(t.dtype).value_or(0)); };
  // Must run before the offsets are given out, as header and data both follow this order. Higher
  // codes never have smaller elements among the sized dtypes, and the header is padded to 8, so
  // tensors holding whole elements start at a multiple of their element size.
  std::stable_sort(tensors.begin(), tensors.end(), [&](const SavedTensor& a, const SavedTensor& b) {
    int ra = rank(a), rb = rank(b);
    if (ra != rb) return ra > rb;
    return name_less(a.name, b.name);
  });

  JsonValue top = json_object();
  top.add("__metadata__", json_object()).add("format", json_string("pt"));
  uint64_t offset = 0;
  for (const SavedTensor& t : tensors) {
    JsonValue entry = json_object();
    entry.add("dtype", json_string(t.dtype));
    JsonValue& shape = entry.add("shape", json_array());
    for (uint64_t d : t.shape) shape.push(json_number(d));
    JsonValue& offsets = entry.add("data_offsets", json_array());
    offsets.push(json_number(offset));
    offset += t.data.size();
    offsets.push(json_number(offset));
    top.add(t.name, std::move(entry));
  }
  std::string header = json_to_string(top);
  pad_to_8(header);

  // Truncates whatever stood at the path right away, with no temporary name; syncing is left to
  // shard_writer_loop.
  Fd f(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666));
  if (f.fd < 0) return path_error(path, os_error(errno));

  // The pieces go to the file straight from the tensors' own buffers, gathered into few
  // system calls: a copy through a staging buffer would cost as much as the write itself.
  uint8_t len_bytes[8];
  put_le64(header.size(), len_bytes);
  // The entries only borrow len_bytes, header and the tensors' buffers, so none of these may
  // change or go away before write_pieces returns.
  std::vector<iovec> pieces;
  pieces.reserve(tensors.size() + 2);
  auto piece = [&](const void* bytes, size_t n) {
    // Empty tensors are left out: if only empty pieces remained, writev would return 0, which
    // write_pieces takes for a failure.
    if (n != 0) pieces.push_back({const_cast<void*>(bytes), n});
  };
  piece(len_bytes, 8);
  piece(header.data(), header.size());
  for (const SavedTensor& t : tensors) piece(t.data.data(), t.data.size());
  if (auto e = write_pieces(f.fd, pieces)) return path_error(path, *e);
  return std::nullopt;
}

std::optional<LibError> shard_writer_loop(Receiver<ShardMessage> shards) {
  // Each shard is released at the end of its round, so the loop holds the buffers of one part at a
  // time.
  while (std::optional<ShardMessage> shard = shards.recv()) {
    if (auto e = write_safetensors_shard(shard->path, shard->tensors)) return e;
    // Synced so that a committed manifest never stands beside parts a power cut lost;
    // synced here, while later parts are still being packed, rather than all at the end.
    if (auto e = sync_path(shard->path)) return e;
  }
  return std::nullopt;
}

std::vector<TensorRef> member_out_tensors(const std::vector<PackMember>& members) {
  std::vector<TensorRef> out;
  out.reserve(members.size());
  for (const PackMember& m : members) {
    // An I32 member of 12 bytes gets shape [3]. Its byte count must be a multiple of 4, or the
    // shape would cover fewer bytes than the data.
    const uint64_t n = m.dtype == "I32" ? m.bytes.size() / 4 : m.bytes.size();
    // Name, dtype and bytes are borrowed, so the members must outlive the result and stay
    // unchanged while it is used.
    out.push_back(TensorRef{{n}, m.name, m.dtype, m.bytes});
  }
  return out;
}

std::string embedding_mismatch_error() { return "the embedding decoded to other bits than its weights"; }

}  // namespace pelk
