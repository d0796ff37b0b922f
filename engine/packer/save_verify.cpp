/*
 * Proves that a packed save still holds what its pelk.json records, by decoding each pack back to
 * bf16 values, hashing them and comparing the digests. check_save walks the manifest and the
 * safetensors headers first, then hashes the tensors kept as they are, then sends the packs
 * through check_packs_in_parallel, verify_pack and decode_pack. The parsed manifest is owned by a
 * Manifest, and later steps hold pointers into it, so it must stay unchanged while they run.
 * verify_save adds the engine file, the companion files and, for saves that claim their source's
 * bits, a comparison with the source itself. The outcome of that comparison travels in a
 * SourceOutcome to verdict, which words the final line. The first failure ends the check.
 */
#include "packer/save_verify.h"

#include <sys/stat.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <ostream>
#include <unordered_map>
#include <unordered_set>

#include "base/fs.h"
#include "base/sha256.h"
#include "base/text.h"
#include "base/threads.h"
#include "packer/codebook.h"
#include "packer/fp8.h"
#include "packer/pack.h"
#include "packer/safetensors.h"
#include "packer/save_dir.h"
#include "packer/save_files.h"
#include "packer/save_plan.h"
#include "packer/save_queue.h"
#include "packer/weights_config.h"

namespace pelk {

// ---- versions ----------------------------------------------------------------------

VersionPart version_number(std::string_view text) {
  // Reads the leading decimal digits and returns what follows them as a view into the same text:
  // "25rc1" gives 25 and "rc1". With no digit in front, or a number beyond 64 bits, found is false
  // and rest is the whole text.
  size_t i = 0;
  uint64_t value = 0;
  while (i < text.size() && text[i] >= '0' && text[i] <= '9') {
    uint64_t d = uint64_t(text[i] - '0');
    // Tested before the multiplication, since value * 10 + d fits in 64 bits exactly when value is
    // at most (UINT64_MAX - d) / 10.
    if (value > (UINT64_MAX - d) / 10) return {false, 0, text};
    value = value * 10 + d;
    ++i;
  }
  if (i == 0) return {false, 0, text};
  return {true, value, text.substr(i)};
}

// Major and minor are required, the patch is optional, and text after the numbers is ignored.
// "0.25" and "0.25rc1" both give 0 and 25, "0.25.x" leaves the patch at its default, and "1" alone
// is no version.
std::optional<Version> parse_version(std::string_view text) {
  Version v;
  VersionPart major = version_number(text);
  if (!major.found || major.rest.empty() || major.rest.front() != '.') return std::nullopt;
  VersionPart minor = version_number(major.rest.substr(1));
  if (!minor.found) return std::nullopt;
  v.major = major.value;
  v.minor = minor.value;
  if (!minor.rest.empty() && minor.rest.front() == '.') {
    VersionPart patch = version_number(minor.rest.substr(1));
    if (patch.found) v.patch = patch.value;
  }
  return v;
}

// ---- one pack ------------------------------------------------------------------------

namespace {

// The suffix of a pack's buffer name and the dtype its safetensors header must give.
struct Member {
  const char* name;
  const char* dtype;
};

// The list has three entries for every layout and their order matters: decode_pack takes them by
// index as data, second and third buffer. hb is listed too, so check_save can name its buffers,
// although decode_pack refuses it for a single pack.
std::vector<Member> layout_buffers(Layout layout) {
  switch (layout) {
    case Layout::mma12:
      return {{"data", "U8"}, {"exc", "I32"}, {"exc_base", "I32"}};
    case Layout::c3r:
    case Layout::c2r:
    case Layout::hb:
      return {{"data", "U8"}, {"blocks", "U8"}, {"codebook", "U8"}};
    default:
      return {{"data", "U8"}, {"blocks", "U8"}, {"block_base", "I32"}};
  }
}

// Builds the common start of a pack's buffer names. A pack "a.b" gives "a.b.pelk_", so its data is
// "a.b.pelk_data"; with an experts key the last name part moves behind the mark and "a.b" gives
// "a.pelk_b_". A name without a dot takes the first form either way.
std::string member_prefix(std::string_view name, const JsonValue& entry) {
  size_t dot = name.rfind('.');
  if (dot != std::string_view::npos && json_get(entry, "experts"))
    return std::string(name.substr(0, dot)) + ".pelk_" + std::string(name.substr(dot + 1)) + "_";
  return std::string(name) + ".pelk_";
}

using PackError = LibError;

// What the helpers of one pack's check share. It holds a view and references, not copies, so the
// name, the manifest entry and the checkpoint must outlive it.
struct PackCheck {
  std::string_view name;
  const JsonValue& entry;
  const Checkpoint& checkpoint;
  bool old_format;

  PackError fail(std::string_view message) const {
    return invalid_data(std::string(name) + ": " + std::string(message));
  }

  // Only presence and dtype are checked here. The length comes from the file's header, so the
  // caller still has to hold the size of the bytes to the pack's shape.
  Result<std::vector<uint8_t>, PackError> member(const std::string& prefix, const Member& m) const {
    std::string tensor = prefix + m.name;
    auto found = find_tensor(checkpoint, tensor);
    if (!found) return err(invalid_data(std::string(name) + ": no " + tensor + " in its safetensors"));
    if (found->tensor->dtype != m.dtype)
      return err(invalid_data(std::string(name) + ": " + tensor + " is " + found->tensor->dtype + ", not " + m.dtype));
    return read_file_range(found->file->path, found->tensor->offset, found->tensor->length);
  }

  // Exactly three numbers, each below 2^32, or nothing; a missing key and a malformed list look
  // the same to the caller. The top byte of the first number is the tag that decode_pack compares
  // with the layout.
  std::optional<std::array<uint32_t, 3>> tiers() const {
    const JsonValue* t = json_get(entry, "tiers");
    auto list = t ? json_as_u64_list(*t) : std::nullopt;
    if (!list || list->size() != 3) return std::nullopt;
    for (uint64_t v : *list)
      if (v >= (uint64_t(1) << 32)) return std::nullopt;
    return std::array<uint32_t, 3>{uint32_t((*list)[0]), uint32_t((*list)[1]), uint32_t((*list)[2])};
  }
};

// Copies the bytes instead of casting the pointer, so alignment does not matter. A remainder of
// one to three bytes would be dropped (10 bytes give 2 words), which is why decode_pack checks the
// buffer's size before it calls this.
std::vector<uint32_t> words_of(const std::vector<uint8_t>& bytes) {
  std::vector<uint32_t> words(bytes.size() / 4);
  if (!words.empty()) std::memcpy(words.data(), bytes.data(), words.size() * 4);
  return words;
}

// The tag expected in the top byte of the first tiers number. Plain mma does not use this table,
// because decode_pack accepts different tags for it depending on the format and the form.
uint8_t wanted_tag(Layout l) {
  switch (l) {
    case Layout::i6: return 4;
    case Layout::i5: return 5;
    case Layout::i4: return 6;
    case Layout::i4x: return 13;
    case Layout::i3: return 7;
    case Layout::i6r: return 8;
    case Layout::i5r: return 9;
    case Layout::i4r: return 10;
    case Layout::c3r: return 11;
    case Layout::c2r: return 12;
    default: return 0;
  }
}

// The data buffer's size for each 1024 values, so i6 is 1024 * 6 / 8 = 768 bytes and i3 is 384.
// The shape check in decode_pack makes rows a multiple of 64 and columns a multiple of 16, so the
// division by 1024 before multiplying by this is exact.
uint64_t bytes_per_1024(Layout l, bool compact) {
  switch (l) {
    case Layout::mma:
    case Layout::mma_fp8: return compact ? 768 : 1280;
    case Layout::mma12: return 1536;
    case Layout::i6: return 768;
    case Layout::i5: return 640;
    case Layout::i4:
    case Layout::i4x: return 512;
    case Layout::i3: return 384;
    default: return 0;
  }
}

// The verified matrix of a pack: R x C bf16 values.
struct Decoded {
  // Row-major and in the orientation verify_pack hashes: decode_pack has already undone a
  // transposed pack, and rows and cols are swapped with it.
  std::vector<uint16_t> values;
  uint64_t rows = 0, cols = 0;
};

// Three groups of layouts are handled in turn: row layouts, codebook row layouts and block
// layouts. Each one checks the manifest's numbers, then the shape, and only then reads the
// buffers, so a bad entry costs no file reads and no size computation works on unbounded numbers.
// The rows and cols passed in are the stored shape, which can be the transpose of the returned
// one.
Result<Decoded, PackError> decode_pack(const PackCheck& pc, Layout layout, uint64_t rows, uint64_t cols) {
  const std::string prefix = member_prefix(pc.name, pc.entry);
  const auto buffers = layout_buffers(layout);
  // A lambda, not an immediate read, so that each branch can call it after its own checks. It
  // stops at the first buffer that is missing, of the wrong dtype or unreadable.
  auto read_all = [&]() -> Result<std::array<std::vector<uint8_t>, 3>, PackError> {
    std::array<std::vector<uint8_t>, 3> out;
    for (size_t i = 0; i < 3; ++i) {
      auto bytes = pc.member(prefix, buffers[i]);
      if (!bytes) return err(std::move(bytes).error());
      out[i] = std::move(*bytes);
    }
    return out;
  };
  if (layout == Layout::hb) return err(pc.fail("the layout of a whole save, not of a pack"));

  if (layout == Layout::i6r || layout == Layout::i5r || layout == Layout::i4r) {
    const uint64_t bits = layout == Layout::i6r ? 6 : layout == Layout::i5r ? 5 : 4;
    auto t = pc.tiers();
    if (!t) return err(pc.fail("a pack's sizes are missing from pelk.json"));
    if (((*t)[0] >> 24) != wanted_tag(layout)) return err(pc.fail("a pack's sizes are not its layout's"));
    // The zero tests come first because cols is a divisor further on. The bound keeps rows * cols
    // at or below 2^40, so the products here and in the size checks below cannot overflow 64 bits.
    if (rows == 0 || cols == 0 || cols % 32 != 0 || rows > (uint64_t(1) << 40) / cols || (rows * cols) % 1024 != 0)
      return err(pc.fail("not a row layout's shape"));
    auto m = read_all();
    if (!m) return err(std::move(m).error());
    // Bytes of one stored row: cols values of `bits` bits, rounded up to a multiple of 16. With 5
    // bits and 32 columns that is 5 * 1 * 4 = 20, rounded to 32; with 6 bits and 96 columns it is
    // 72, rounded to 80.
    uint64_t r = bits * (cols / 32) * 4;
    if (r % 16) r += 16 - r % 16;
    // The second buffer has one byte for every 16 values, the third one 4-byte word for every 1024
    // values and one more. A 32 x 32 pack therefore needs 64 bytes and 8 bytes.
    if ((*m)[0].size() != rows * r || (*m)[1].size() != rows * cols / 16 || (*m)[2].size() != rows * cols / 256 + 4)
      return err(pc.fail("its buffers are not its shape's"));
    std::vector<uint32_t> offsets = words_of((*m)[2]);
    PackView view{(*m)[0], (*m)[1], offsets, rows, cols, (*t)[0], (*t)[1], (*t)[2], false};
    std::vector<uint16_t> out = zeroed_bf16(rows * cols);
    if (!decode_rows(view, out)) return err(pc.fail("its buffers are not its shape's"));
    // These layouts are transposed on every path, with no flag consulted: the decoded rows x cols
    // matrix is returned as cols x rows.
    return Decoded{transpose_bf16(out.data(), out.size(), rows, cols), cols, rows};
  }

  if (layout == Layout::c3r || layout == Layout::c2r) {
    auto t = pc.tiers();
    if (!t) return err(pc.fail("a pack's sizes are missing from pelk.json"));
    // A codebook pack's first number carries nothing but the tag, and the other two must be zero;
    // any other bit set means the entry belongs to something else.
    if (((*t)[0] >> 24) != wanted_tag(layout) || ((*t)[0] & 0xFFFFFF) != 0 || (*t)[1] != 0 || (*t)[2] != 0)
      return err(pc.fail("a pack's sizes are not its layout's"));
    if (rows == 0 || cols == 0 || cols % 32 != 0 || rows > (uint64_t(1) << 40) / cols)
      return err(pc.fail("not a codebook row layout's shape"));
    auto m = read_all();
    if (!m) return err(std::move(m).error());
    uint32_t bits = layout == Layout::c3r ? 3 : 2;
    // Unlike the row layouts above, no sizes are computed here: a view that could not be opened
    // and a failed decode both end in the same fault.
    auto view = open_codebook_rows(bits, rows, cols, (*m)[0], (*m)[1], (*m)[2]);
    std::vector<uint16_t> out = zeroed_bf16(rows * cols);
    if (!view || !decode_codebook_rows(*view, out)) return err(pc.fail("its buffers are not its shape's"));
    // The flag is required here, not assumed false when absent. Both orientations hold the same
    // number of values, so a wrong guess would surface only later, as a digest mismatch that does
    // not name the cause.
    const JsonValue* tr = json_get(pc.entry, "transposed");
    if (!tr || !tr->is_bool())
      return err(pc.fail("no \"transposed\" in pelk.json: a codebook row pack is its tensor or its transpose"));
    if (tr->boolean) return Decoded{transpose_bf16(out.data(), out.size(), rows, cols), cols, rows};
    return Decoded{std::move(out), rows, cols};
  }

  // Block layouts: the mma forms, mma12, i6, i5, i4, i4x, i3.
  std::array<uint32_t, 3> words{};
  bool compact = false;
  if (layout == Layout::mma12) {
    // mma12 has no tiers; its one number is repeated in all four bytes of the first word. An hb of
    // 5 gives 0x05050505. The limit of 120 also keeps each byte from carrying into the next.
    const JsonValue* hb = json_get(pc.entry, "hb");
    if (!hb) return err(pc.fail("a pack an unreleased pelk saved: save it again"));
    auto v = json_as_u64(*hb);
    if (!v || *v > 120) return err(pc.fail("its hb is not an int 0-120"));
    words = {uint32_t(*v) * 0x01010101u, 0, 0};
  } else {
    auto t = pc.tiers();
    if (!t) return err(pc.fail("a pack's sizes are missing from pelk.json"));
    words = *t;
    uint8_t tag = uint8_t(words[0] >> 24);
    bool ok;
    // For mma the tag depends on the manifest's format: 255 in the two oldest formats, 2 or 3 in
    // later ones, where 3 marks the compact form. The old format must be excluded again below,
    // before compact is set.
    if (layout == Layout::mma)
      ok = pc.old_format ? tag == 255 : (tag == 2 || tag == 3);
    else
      ok = tag == wanted_tag(layout);
    if (!ok) return err(pc.fail("a pack's sizes are not its layout's"));
    compact = layout == Layout::mma && !pc.old_format && tag == 3;
  }
  // Makes n a non-zero multiple of 1024 and at most 2^40; the size checks below depend on both.
  if (cols == 0 || cols % 16 != 0 || rows == 0 || rows % 64 != 0 || rows > (uint64_t(1) << 40) / cols)
    return err(pc.fail("not an mma layout's shape"));
  auto m = read_all();
  if (!m) return err(std::move(m).error());
  const uint64_t n = rows * cols;
  // A 64 x 16 i4 pack has 1024 values, so its data must be 512 bytes and its third buffer 8 (one
  // word per 1024 values and one more). The second buffer is not measured here; what is wrong with
  // it shows in the mma12 test below or in the decoder's result.
  if ((*m)[0].size() != n / 1024 * bytes_per_1024(layout, compact) || (*m)[2].size() != n / 256 + 4)
    return err(pc.fail("its buffers are not its shape's"));
  std::vector<uint32_t> third = words_of((*m)[2]);
  std::vector<uint16_t> out = zeroed_bf16(n);
  PackView view{(*m)[0], (*m)[1], third, rows, cols, words[0], words[1], words[2], layout == Layout::mma12};
  switch (layout) {
    case Layout::mma12:
      // Each exception entry is an I32, so four of them make the 16 bytes tested here.
      if ((*m)[1].size() % 16 != 0) return err(pc.fail("its exceptions not a multiple of 4"));
      if (!decode_mma12_pack(view, out)) return err(pc.fail("its exceptions are not within its exc"));
      break;
    case Layout::i6:
    case Layout::i5:
    case Layout::i4:
    case Layout::i4x:
    case Layout::i3: {
      // i4 and i4x share one decoder and reach it as the last arm of the chain. Another layout
      // added to these cases would land there too unless it gets its own arm.
      bool ok = layout == Layout::i6   ? decode_i6(view, out)
                : layout == Layout::i5 ? decode_i5(view, out)
                : layout == Layout::i3 ? decode_i3(view, out)
                                       : decode_i4(view, out);
      if (!ok) return err(pc.fail("its scales are not its shape's"));
      break;
    }
    // Takes plain mma and mma_fp8. Packs of the old formats have a decoder of their own; the
    // compact form is first expanded to the full one, so that the same decoder serves both.
    default: {
      bool ok;
      if (pc.old_format) {
        ok = decode_mma_pack_v1(view, out);
      } else if (compact) {
        auto full = expand_mma_pack(view);
        ok = full && decode_mma_pack(full->view(), out);
      } else {
        ok = decode_mma_pack(view, out);
      }
      if (!ok) return err(pc.fail("its blocks do not hold its escapes"));
    }
  }
  return Decoded{std::move(out), rows, cols};
}

std::string u64_list_text(const std::vector<uint64_t>& v) { return shape_list_text(v); }

}  // namespace

// Returns how many tensors the pack stands for once every one of them matches its digest. The
// whole pack is decoded once, and then each manifest tensor is hashed over its share of that
// matrix.
Result<uint64_t, LibError> verify_pack(std::string_view name, const JsonValue& entry, const Checkpoint& checkpoint,
                                       bool old_format) {
  PackCheck pc{name, entry, checkpoint, old_format};
  const JsonValue* layout_value = json_get(entry, "layout");
  const std::string* layout_text = layout_value ? json_as_str(*layout_value) : nullptr;
  std::optional<Layout> layout = layout_text ? layout_from_name(*layout_text) : std::nullopt;
  if (!layout) return err(pc.fail("a layout this pelk does not read"));
  const JsonValue* shape_value = json_get(entry, "shape");
  auto shape = shape_value ? json_as_u64_list(*shape_value) : std::nullopt;
  if (!shape || shape->size() != 2) return err(pc.fail("no shape in pelk.json"));

  auto decoded = decode_pack(pc, *layout, (*shape)[0], (*shape)[1]);
  if (!decoded) return err(std::move(decoded).error());
  const uint64_t R = decoded->rows, C = decoded->cols;
  // A reference into `decoded`, which lives until the function returns; the matrix is large and is
  // not copied.
  const std::vector<uint16_t>& matrix = decoded->values;

  const JsonValue* tensors = json_get(entry, "tensors");
  if (!tensors || !tensors->is_array() || tensors->items.empty()) return err(pc.fail("no tensors in pelk.json"));
  const JsonValue* experts_value = json_get(entry, "experts");
  // An experts count read as a plain number (and a flag beside it: kept apart from an
  // optional, which some compilers misjudge as unset here).
  uint64_t expert_count = 0;
  bool has_experts = false;
  if (experts_value && experts_value->is_number()) {
    if (auto e = json_as_u64(*experts_value)) {
      expert_count = *e;
      has_experts = true;
    }
  }
  const JsonValue* transposed = json_get(entry, "transposed");
  const bool is_transposed = transposed && transposed->is_bool() && transposed->boolean;
  uint64_t used = 0;
  for (const JsonValue& t : tensors->items) {
    const JsonValue* n = json_get(t, "name");
    // A tensor entry without a name is reported under the pack's name. The name serves only the
    // messages here; check_save is where the names themselves are checked.
    std::string tname = n && n->is_string() ? n->text : std::string(name);
    const JsonValue* sha = json_get(t, "sha256");
    if (!sha || !sha->is_string()) return err(pc.fail(tname + ": no sha256 in pelk.json"));
    const JsonValue* s = json_get(t, "shape");
    auto dims = s ? json_as_u64_list(*s) : std::nullopt;
    if (!dims) return err(pc.fail(tname + ": no shape in pelk.json"));
    auto shape_fault = [&] {
      return pc.fail(tname + ": its shape " + u64_list_text(*dims) + " in pelk.json is not its pack's");
    };
    std::string digest;
    if (has_experts) {
      // A pack with an experts count stands for one three-dimensional tensor whose first dimension
      // is that count.
      if (dims->size() != 3 || (*dims)[0] != expert_count) return err(shape_fault());
      // Three 64-bit factors can overflow even 128 bits, so the test that follows rejects any
      // product beyond 64 bits before this value is compared. A zero dimension skips that test but
      // gives the product 0, which cannot equal R * C because decode_pack refuses empty shapes.
      unsigned __int128 product = (unsigned __int128)(*dims)[0] * (*dims)[1] * (*dims)[2];
      if ((*dims)[1] != 0 && (*dims)[2] != 0 &&
          ((*dims)[0] > UINT64_MAX / (*dims)[1] || (*dims)[0] * (*dims)[1] > UINT64_MAX / (*dims)[2]))
        return err(shape_fault());
      if (product != (unsigned __int128)R * C) return err(shape_fault());
      if (is_transposed && expert_count > 0) {
        std::vector<uint16_t> buffer = zeroed_bf16(R * C);
        // Each expert is a block of R / expert_count rows and is transposed by itself; transposing
        // the whole matrix would mix the experts. With R = 128, C = 16 and 2 experts, two 64 x 16
        // blocks become 16 x 64 and are placed at values 0 and 1024.
        uint64_t slab = R / expert_count;
        for (uint64_t e = 0; e < expert_count; ++e) {
          auto t2 = transpose_bf16(matrix.data() + e * slab * C, slab * C, slab, C);
          std::memcpy(buffer.data() + e * slab * C, t2.data(), t2.size() * 2);
        }
        digest = sha256_hex_bf16(buffer);
      } else {
        digest = sha256_hex_bf16(matrix);
      }
    } else {
      // Without experts the tensors lie one below the other in manifest order, each taking the
      // next rows. Comparing with R - used avoids a sum that could overflow, and keeps used at or
      // below R. For R = 192, a first tensor of 64 rows leaves room for at most 128.
      if (dims->size() != 2 || (*dims)[1] != C || (*dims)[0] > R - used) return err(shape_fault());
      digest = sha256_hex_bf16(std::span<const uint16_t>(matrix.data() + used * C, (*dims)[0] * C));
      used += (*dims)[0];
    }
    if (digest != sha->text) return err(pc.fail(tname + " decodes to other bytes than pelk.json's sha256"));
  }
  // Rows that no tensor claims would otherwise go unhashed. An experts pack is exempt, since each
  // of its tensors is held to the whole matrix.
  if (!experts_value && used != R) return err(pc.fail("its tensors' rows are not its own"));
  return uint64_t(tensors->items.size());
}

// Uses the packing queue with every pack at cost 1. Results are collected in list order, so the
// failure reported is the first one in the list whichever thread finds its fault first. failed_at
// may be null and is written only on such a failure.
Result<uint64_t, LibError> check_packs_in_parallel(const std::vector<std::pair<std::string, const JsonValue*>>& packs,
                                                   size_t threads, const Checkpoint& checkpoint, bool old_format,
                                                   size_t* failed_at) {
  using R = Result<uint64_t, LibError>;
  const size_t n = packs.size();
  const size_t workers = std::max<size_t>(threads, 1);
  // With all costs 1, the budget below counts packs instead of bytes: 8 threads may hold 9 packs
  // taken and not yet collected, besides the one the collector waits for, which is taken
  // regardless. No pack is marked large, so they go in list order.
  std::vector<uint64_t> costs(n, 1);
  std::vector<bool> large(n, false);
  PackQueue<R> queue(n);
  QueueInputs inputs{costs, &large, uint64_t(workers) + 1};
  std::optional<LibError> failure;
  uint64_t total = 0;
  {
    ThreadGroup group(kScopedThreadPanicked);
    auto run = [&](size_t i) -> R { return verify_pack(packs[i].first, *packs[i].second, checkpoint, old_format); };
    auto panicked = [] { return R(err(static_error(kPackingThreadPanicked))); };
    try {
      for (size_t w = 0; w < workers; ++w) group.spawn([&] { queue_worker(queue, inputs, run, panicked); }, "pelk-verify");
    } catch (const std::system_error& e) {
      // Workers already started may be waiting on the queue, so it has to be stopped before the
      // join. The queue and the lambdas are captured by reference, so no worker may outlive this
      // call.
      stop_queue(queue);
      group.join();
      return err(invalid_data(std::string("the verify threads could not be started: ") + e.what()));
    }
    for (size_t i = 0; i < n; ++i) {
      R r = collect_result(queue, inputs, i);
      if (!r) {
        failure = std::move(r).error();
        if (failed_at) *failed_at = i;
        break;
      }
      total += *r;
    }
    // Needed after the early break as well: packs are then left uncollected, and waiting workers
    // must be woken to see the stop flag. A pack already being decoded is finished first.
    stop_queue(queue);
    group.join();
  }
  if (failure) return err(std::move(*failure));
  return total;
}

// A CPU count of zero, meaning none could be determined, gives 8 threads.
size_t verify_threads() {
  uint64_t n = usable_cpus();
  return n ? size_t(n) : 8;
}

// ---- the command ----------------------------------------------------------------------

namespace {

constexpr std::string_view kKnownKeys[] = {"pelk", "packs", "level", "format", "source", "layout", "tensors",
                                           "calibration"};
constexpr std::string_view kFormats[] = {"pelk-v1", "pelk-v2", "pelk-v3", "pelk-v4", "pelk-v5", "pelk-v6", "pelk-v7"};

std::string join_dir(const std::string& dir, std::string_view name) {
  if (dir.empty() || dir.back() == '/') return dir + std::string(name);
  return dir + "/" + std::string(name);
}

std::string in_quotes(std::string_view s) { return "\"" + std::string(s) + "\""; }

// Asks only whether stat succeeds: a directory of that name counts too, and a path that cannot be
// reached counts as absent.
bool is_file(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0;
}

// The SHA-256 of a stored tensor, read in blocks.
Result<std::string, LibError> tensor_digest(const FoundTensor& f) {
  // Blocks of 8 MiB bound the memory used, whatever the tensor's size: 20 MiB are read as 8, 8 and
  // 4. A tensor of length zero skips the loop and gets the digest of no bytes.
  constexpr uint64_t kBlock = 8 << 20;
  Sha256 sha;
  for (uint64_t at = 0; at < f.tensor->length; at += kBlock) {
    uint64_t len = std::min(kBlock, f.tensor->length - at);
    auto bytes = read_file_range(f.file->path, f.tensor->offset + at, len);
    if (!bytes) return err(std::move(bytes).error());
    sha.update(bytes->data(), bytes->size());
  }
  return sha.hex_digest();
}

// The names of the first n members of the known group that starts with `first`. Module
// "m.self_attn", "q_proj" and 2 give the q_proj and k_proj weights, which covers a layer without a
// v_proj. An unknown first name or too large an n gives an empty list.
std::vector<std::string> merged_weight_names(std::string_view module, std::string_view first, size_t n) {
  static const std::vector<std::vector<std::string_view>> kGroups = {{"q_proj", "k_proj", "v_proj"},
                                                                     {"gate_proj", "up_proj"}};
  for (const auto& g : kGroups) {
    if (g.front() != first || g.size() < n) continue;
    std::vector<std::string> out;
    for (size_t i = 0; i < n; ++i) out.push_back(std::string(module) + "." + std::string(g[i]) + ".weight");
    return out;
  }
  return {};
}

// Owns the parsed pelk.json. Pack lists and digests point into `value`, so it must not be changed
// or moved from while they are in use.
struct Manifest {
  std::string dir;
  std::string path;
  JsonValue value;
  std::string version_text;
  std::string format;
};

// Filled in while check_save runs. `file` is set ahead of the steps that may fail and cleared
// where the file at fault is not known, so it has a meaning only after a failure.
struct Counts {
  uint64_t packed = 0, kept = 0, unhashed = 0;
  std::vector<std::string> newer_keys;
  std::string file;  // on a failure, the file at fault where it is known
  std::vector<TensorShape> shapes;  // the save's tensors: kept ones and packs' members
};

// Steps 4-14 of the check; the first failure is returned. Without `pack_names`, a pack may
// stand for tensors of other names than the verify command knows (the merged groups of
// other families): their bytes are checked all the same.
std::optional<LibError> check_save(Manifest& m, size_t threads, Counts& counts, bool pack_names = true) {
  // The order goes from cheap to costly: the manifest's own form, the index and the names come
  // first, then the hashing of kept tensors, and last the decoding of the packs. Later steps also
  // lean on earlier ones, such as each layout name being known.
  const std::string& path = m.path;
  counts.file = path;
  auto text = read_file(path);
  if (!text) return invalid_data(path + ": " + os_error_text(text.error().err));
  JsonParse parsed = parse_json(*text);
  if (!parsed.ok()) return invalid_data(path + ": " + parsed.error);
  m.value = std::move(parsed.value);
  const JsonValue& root = m.value;
  if (!root.is_object()) return invalid_data(path + ": not an object");
  // A lookup gives one value for a key, so with a key given twice one of the two values would go
  // unread. The test therefore comes before the lookups.
  if (auto fault = repeated_key_fault(root)) return invalid_data(path + ": " + *fault);

  const JsonValue* pelk = json_get(root, "pelk");
  m.version_text = pelk && pelk->is_string() ? pelk->text : std::string();
  auto version = parse_version(m.version_text);
  if (!version) return invalid_data(path + ": pelk " + m.version_text + ", not a version");
  // Dereferenced without a test, so kWriterVersion must keep a form that parse_version accepts.
  const Version ours = *parse_version(kWriterVersion);

  for (const auto& pair : root.pairs) {
    bool known = false;
    for (auto k : kKnownKeys) known = known || pair.key == k;
    if (known) continue;
    // An unknown key is a fault when the save's version is this one or older, as this program
    // knows every key those may have. In a save by a newer version it is only noted, and
    // verify_save lists it at the end.
    if (ours >= *version) return invalid_data(path + ": " + in_quotes(pair.key) + ", a key pelk.json does not have (damaged?)");
    counts.newer_keys.push_back(pair.key);
  }

  const JsonValue* format = json_get(root, "format");
  m.format = format && format->is_string() ? format->text : std::string();
  bool accepted = false;
  for (auto f : kFormats) accepted = accepted || (format && format->is_string() && m.format == f);
  if (!accepted) {
    std::string list;
    for (auto f : kFormats) list += (list.empty() ? "" : " and ") + std::string(f);
    return invalid_data(path + ": format " + m.format + "; this pelk reads " + list);
  }
  // Decides two things below: whether digests may be missing, and which tags and decoder
  // verify_pack uses for mma packs.
  const bool old_format = m.format == "pelk-v1" || m.format == "pelk-v2";

  // Kept tensors' digests.
  const JsonValue* tensors = json_get(root, "tensors");
  if (tensors && !tensors->is_object()) return invalid_data(path + ": \"tensors\" is not an object of sha256");
  // True when the object is there and every value in it is a string; an empty object counts as
  // having digests.
  bool have_digests = tensors != nullptr;
  if (tensors)
    for (const auto& p : tensors->pairs) have_digests = have_digests && p.value.is_string();
  if (!have_digests) {
    // Missing digests are excused only when both the format and the version are old: a pelk-v2
    // written by 0.24 passes, the same format written by 0.25 does not.
    bool before_digests = old_format && version->major == 0 && version->minor < 25;
    if (!before_digests)
      return invalid_data(path + ": no sha256 for the tensors saved as they are, which a " + m.format + " of pelk " +
                          m.version_text + " has");
  }

  // From here a fault may lie in a shard, so pelk.json is no longer named as the file at fault.
  counts.file.clear();
  auto ck = open_checkpoint(m.dir);
  if (!ck) return std::move(ck).error();
  if (ck->weight_map) {
    counts.file = join_dir(m.dir, "model.safetensors.index.json");
    // This loop proves that each name in the index lies in the shard given for it. It cannot see a
    // tensor the index does not name, so the count after it does that: 10 names for 11 stored
    // tensors is a fault.
    for (const auto& [tensor, shard] : *ck->weight_map) {
      auto f = find_tensor(*ck, tensor);
      if (!f || f->file->path != join_dir(m.dir, shard))
        return invalid_data("model.safetensors.index.json: " + tensor + " not in " + shard + ", its shard");
    }
    if (ck->weight_map->size() != count_shard_tensors(*ck))
      return invalid_data("model.safetensors.index.json: not every tensor of the shards named, or one named twice");
  }
  counts.file = path;

  const JsonValue* packs = json_get(root, "packs");
  if (!packs || !packs->is_object()) return invalid_data(path + ": no packs");
  // `buffers` collects the stored names of all packs' buffers, and `listed` the names of the
  // tensors those packs stand for. Both span all packs, which is how a tensor claimed by two packs
  // is found.
  std::unordered_set<std::string> buffers, listed;
  std::vector<std::pair<std::string, const JsonValue*>> pack_list;
  for (const auto& p : packs->pairs) {
    const std::string& name = p.key;
    const JsonValue* l = json_get(p.value, "layout");
    const std::string* lt = l ? json_as_str(*l) : nullptr;
    std::optional<Layout> layout = lt ? layout_from_name(*lt) : std::nullopt;
    if (!layout) return invalid_data(name + ": a layout this pelk does not read");
    std::string prefix = member_prefix(name, p.value);
    for (const auto& b : layout_buffers(*layout)) buffers.insert(prefix + b.name);

    std::vector<std::string> names;
    if (const JsonValue* t = json_get(p.value, "tensors"); t && t->is_array()) {
      for (const auto& item : t->items) {
        const JsonValue* n = json_get(item, "name");
        // A missing name becomes an empty string instead of being dropped, so the count stays
        // right and the comparison with the expected names fails.
        names.push_back(n && n->is_string() ? n->text : std::string());
      }
    }
    // The names a pack should stand for are derived from its own name: an experts pack is its
    // tensor, a single one adds ".weight", and several must be a known merged group. Without any
    // tensors the list stays empty, which is a fault when pack_names is set.
    std::vector<std::string> expected;
    if (json_get(p.value, "experts")) {
      expected = {name};
    } else if (names.size() == 1) {
      expected = {name + ".weight"};
    } else if (names.size() > 1) {
      size_t dot = name.rfind('.');
      if (dot != std::string::npos) expected = merged_weight_names(name.substr(0, dot), name.substr(dot + 1), names.size());
      // Other families merge other projections of one module (Qwen 3.5's in_proj_qkv and
      // in_proj_z): the pack is named by the first, and every member is a weight of that module.
      if (expected != names && dot != std::string::npos && names.front() == name + ".weight") {
        const std::string parent = name.substr(0, dot + 1);
        bool own = true;
        for (const auto& n : names) {
          // What follows the parent must be one name part and ".weight" (7 characters). For a pack
          // "m.attn.in_proj_qkv", the member "m.attn.in_proj_z.weight" leaves "in_proj_z" and is
          // accepted, while "m.mlp.x.weight" has another parent and "m.attn.a.b.weight" has a dot
          // too many.
          std::string_view rest = std::string_view(n).substr(0, parent.size()) == parent
                                      ? std::string_view(n).substr(parent.size())
                                      : std::string_view();
          own = own && rest.size() > 7 && rest.substr(rest.size() - 7) == ".weight" &&
                rest.substr(0, rest.size() - 7).find('.') == std::string_view::npos;
        }
        if (own) expected = names;
      }
    }
    if (pack_names && (expected.empty() || expected != names)) {
      std::string shown;
      for (size_t i = 0; i < names.size() && i < 3; ++i) shown += (i ? ", " : "") + names[i];
      return invalid_data("pelk.json: " + name + "'s tensors are not its own: " + shown);
    }
    for (const auto& n : names) {
      // The insertion fails on a name seen before, in this pack or an earlier one. The line after
      // it keeps the packed and the kept names apart, so that each tensor has one recorded digest.
      if (!listed.insert(n).second) return invalid_data("pelk.json: a tensor held by two packs, or twice by one");
      if (tensors && json_get(*tensors, n)) return invalid_data("pelk.json: " + n + " both packed and saved as it is");
    }
    // A pointer into the manifest's tree, not a copy; it is used until the end of this function.
    pack_list.emplace_back(name, &p.value);
  }
  // The packs are read as the format says: a tag that names another layout is a damaged manifest.
  if (auto fault = format_label_fault(root)) return invalid_data(*fault);

  // Every stored tensor must be accounted for, either as some pack's buffer or as a kept tensor
  // with a digest. In an old save without digests the others cannot be checked, so they are
  // counted and reported instead of failing.
  for (const auto& t : all_shard_tensors(*ck)) {
    if (buffers.count(t) || (tensors && json_get(*tensors, t))) continue;
    if (auto f = find_tensor(*ck, t)) counts.file = f->file->path;
    if (!have_digests) {
      ++counts.unhashed;
      continue;
    }
    return invalid_data(t + ": in the safetensors, but pelk.json neither packs it nor holds its sha256");
  }
  // The opposite direction: every buffer the manifest implies must be stored. The layout is
  // dereferenced without a test because the first loop over the packs has refused unknown ones.
  for (const auto& p : pack_list) {
    std::string prefix = member_prefix(p.first, *p.second);
    const JsonValue* l = json_get(*p.second, "layout");
    for (const auto& b : layout_buffers(*layout_from_name(l->text)))
      if (!find_tensor(*ck, prefix + b.name)) return invalid_data(prefix + b.name + ": a pack's buffer, not in the safetensors");
  }
  // The kept tensors are hashed one after another on this thread. counts.file follows along, so
  // that a mismatch names the shard the tensor is in.
  if (have_digests) {
    for (const auto& p : tensors->pairs) {
      auto f = find_tensor(*ck, p.key);
      if (!f) return invalid_data(p.key + ": pelk.json's sha256, but not in the safetensors");
      counts.file = f->file->path;
      auto digest = tensor_digest(*f);
      if (!digest) return std::move(digest).error();
      if (*digest != p.value.text) return invalid_data(p.key + " is other bytes than pelk.json's sha256");
      ++counts.kept;
    }
  }

  size_t failed_at = 0;
  auto checked = check_packs_in_parallel(pack_list, threads, *ck, old_format, &failed_at);
  if (!checked) {
    counts.file.clear();
    // A pack's fault carries no path, so the shard is found through the pack's data buffer. If
    // that buffer cannot be found, the file at fault stays empty.
    const auto& [name, entry] = pack_list[failed_at];
    if (auto f = find_tensor(*ck, member_prefix(name, *entry) + "data")) counts.file = f->file->path;
    return std::move(checked).error();
  }
  counts.packed = *checked;
  counts.file.clear();
  // Gathers the shapes that verify_save gives to companion_fault. Pack buffers are left out by
  // their ".pelk_" mark, since their shapes are those of encoded bytes; the loop below adds the
  // tensors the packs stand for.
  for (const auto& t : all_shard_tensors(*ck))
    if (t.find(".pelk_") == std::string::npos)
      if (auto f = find_tensor(*ck, t)) counts.shapes.emplace_back(t, f->tensor->shape);
  for (const auto& p : pack_list) {
    // Tensors of experts packs add no shape to the list.
    if (json_get(*p.second, "experts")) continue;
    if (const JsonValue* t = json_get(*p.second, "tensors"); t && t->is_array())
      for (const auto& item : t->items) {
        const JsonValue* n = json_get(item, "name");
        const JsonValue* shape = json_get(item, "shape");
        auto dims = shape ? json_as_u64_list(*shape) : std::nullopt;
        if (n && n->is_string() && dims) counts.shapes.emplace_back(n->text, *dims);
      }
  }
  return std::nullopt;
}

// Compares the layout's name as written in the manifest. i4x is not in the list although i4 is,
// and both claims_source_bits and verdict rely on that difference.
bool is_lossy_layout(std::string_view layout) {
  return layout == "i6" || layout == "i5" || layout == "i4" || layout == "i3" || layout == "i6r" || layout == "i5r" ||
         layout == "i4r" || layout == "c3r" || layout == "c2r" || layout == "hb";
}

// Whether the save's level keeps its source's weights unchanged (the verdict then says so).
bool claims_source_bits(const JsonValue& root) {
  // Decides whether verify_save looks for the source at all. A manifest without a level counts as
  // the lossless one, i4x counts as lossless at any level, and pelk-v6 never does. verdict sorts
  // saves by the same conditions, so the two must change together.
  auto text = [&](const char* key) {
    const JsonValue* v = json_get(root, key);
    return v && v->is_string() ? v->text : std::string();
  };
  const std::string level = json_get(root, "level") ? text("level") : "zuzuviv", layout = text("layout");
  return text("format") != "pelk-v6" && (level == "zuzuviv" || layout == "i4x") && !is_lossy_layout(layout);
}

// Whether a save's weights were held to its source's own tensors, and what the verdict says of it.
enum class SourceCheck { kCompared, kNotHere, kNotOneByOne, kUnreadable, kNoPlan };
// The default state is a source that is not here, so the paths in verify_save that open no source
// need not set anything but the reason.
struct SourceOutcome {
  SourceCheck check = SourceCheck::kNotHere;
  size_t left_out = 0;   // the source's tensors that the save's plan does not take
  std::string reason;    // why it was not compared, or which check was not made
  std::string compared;  // the folder compared with, when the save names it by a relative path
};

// Reads the manifest again from its path and picks the sentence in a fixed order: pelk-v6 first,
// then the lossless forms by what the comparison found, then the rounded ones. A field that is
// absent or not a string keeps its default.
std::string verdict(const std::string& manifest_path, const SourceOutcome& source_check) {
  std::string level = "zuzuviv", source = "its source", layout, format;
  bool has_level = false;
  if (auto text = read_file(manifest_path)) {
    JsonParse m = parse_json(*text);
    if (m.ok()) {
      if (const JsonValue* l = json_get(m.value, "level"); l && l->is_string()) {
        level = l->text;
        has_level = true;
      }
      if (const JsonValue* s = json_get(m.value, "source"))
        if (const JsonValue* r = json_get(*s, "repo"); r && r->is_string()) source = r->text;
      if (const JsonValue* l = json_get(m.value, "layout"); l && l->is_string()) layout = l->text;
      if (const JsonValue* f = json_get(m.value, "format"); f && f->is_string()) format = f->text;
    }
  }
  // What was checked is that every weight decodes to the digest pelk.json records. Those
  // are the source's bits only for the lossless forms; the compact mma form keeps weights
  // rounded to 8-bit float precision, and the block layouts round by their level.
  const bool lossy_layout = is_lossy_layout(layout);
  // Has to come before the level is looked at: a pelk-v6 save with the lossless level would
  // otherwise take the branch below and be described as unrounded.
  if (format == "pelk-v6")
    return "level " + level + ": the save is intact (its weights are rounded from " + source +
           "'s to 8-bit float precision, as the compact mma form keeps them)";
  if ((level == "zuzuviv" || layout == "i4x") && !lossy_layout) {
    const std::string head = "level " + level + ": ";
    // "Bit for bit" is said only of weights compared with the source's own tensors, all of them.
    switch (source_check.check) {
      case SourceCheck::kCompared: {
        std::vector<std::string> notes;
        if (!source_check.compared.empty()) notes.push_back("compared with the folder " + source_check.compared);
        if (source_check.left_out)
          notes.push_back(std::to_string(source_check.left_out) + " of its tensors, which pelk does not pack, left out");
        std::string tail;
        // The first note opens the bracket and later ones follow a semicolon, so two notes give "
        // (a; b"; the closing bracket is added only when there is a note.
        for (const auto& n : notes) tail += (tail.empty() ? " (" : "; ") + n;
        return head + "every weight is " + source + "'s, bit for bit" + (tail.empty() ? "" : tail + ")");
      }
      case SourceCheck::kNoPlan:
        return head + "every weight the save holds matches " + source + "'s; whether it left out one of " + source +
               "'s tensors was not checked (" + source_check.reason + ")";
      case SourceCheck::kNotOneByOne:
        return head + "every weight decodes to the sha256 pelk.json records (" + source +
               "'s tensors are of other forms than the save's, so they were not compared one by one)";
      case SourceCheck::kUnreadable:
        return head + "every weight decodes to the sha256 pelk.json records (" + source +
               " could not be read to compare them with: " + source_check.reason + ")";
      case SourceCheck::kNotHere:
        return head + "every weight decodes to the sha256 pelk.json records (" +
               (source_check.reason.empty() ? source + " is not on this machine to compare them with"
                                            : source_check.reason) +
               ")";
    }
  }
  // Without a level in the manifest, `level` still holds its default, which would be misleading
  // for a rounded save, so the layout is named instead.
  if (!has_level && lossy_layout)
    return "layout " + layout + ": the save is intact (its weights are rounded from " + source + "'s, as the layout says)";
  return "level " + level + ": the save is intact (its weights are rounded from " + source + "'s, as the level says)";
}

}  // namespace

namespace {

// The recorded SHA-256 of a tensor of the manifest, kept as it is or packed.
const std::string* recorded_digest(const JsonValue& root, std::string_view name) {
  // Looks among the kept tensors first, then through each pack's list in turn. The result points
  // into the manifest and is null when no digest is recorded.
  if (const JsonValue* kept = json_get(root, "tensors"))
    if (const JsonValue* d = json_get(*kept, name); d && d->is_string()) return &d->text;
  if (const JsonValue* packs = json_get(root, "packs"); packs && packs->is_object())
    for (const auto& p : packs->pairs)
      if (const JsonValue* t = json_get(p.value, "tensors"); t && t->is_array())
        for (const auto& item : t->items)
          if (const JsonValue* n = json_get(item, "name"); n && n->is_string() && n->text == name)
            if (const JsonValue* d = json_get(item, "sha256"); d && d->is_string()) return &d->text;
  return nullptr;
}

// engine.safetensors holds the embedding packed once more for the engine: it must decode to
// the embedding whose SHA-256 the manifest records.
std::optional<LibError> check_engine_file(const Manifest& m) {
  // The file is optional, so its absence is no fault. When it is there, its header must hold an
  // "embed" entry in the form of a JSON object.
  const std::string path = join_dir(m.dir, "engine.safetensors");
  if (!is_file(path)) return std::nullopt;
  auto file = read_safetensors_header(path);
  if (!file) return std::move(file).error();
  const std::string* embed_text = nullptr;
  for (const auto& [key, value] : file->metadata)
    if (key == "embed") embed_text = &value;
  if (!embed_text) return invalid_data(path + ": no embed entry");
  JsonParse embed = parse_json(*embed_text);
  if (!embed.ok() || !embed.value.is_object()) return invalid_data(path + ": embed: " + embed.error);
  const std::string name = "model.embed_tokens.weight";
  const std::string* digest = recorded_digest(m.value, name);
  const JsonValue* shape = json_get(embed.value, "shape");
  if (!digest || !shape) return std::nullopt;  // a save of another kind: nothing to hold it to
  // Turns the embed entry into one that verify_pack can read by adding a list of one tensor, with
  // the digest pelk.json holds for the embedding. It works on a copy of the entry, and the
  // expected digest comes from the manifest, not from the engine file itself.
  JsonValue entry = embed.value;
  JsonValue tensor = json_object();
  tensor.add("name", json_string(name));
  tensor.add("sha256", json_string(*digest));
  tensor.add("shape", *shape);
  entry.add("tensors", json_array()).push(std::move(tensor));
  // A checkpoint of just this file. Every location has file number 0, which is the place the file
  // takes when it is pushed; the names are indexed first because the push moves the header away.
  Checkpoint ck;
  ck.dir = m.dir;
  for (size_t t = 0; t < file->tensors.size(); ++t)
    ck.index.try_emplace(file->tensors[t].name, TensorLocation{0, static_cast<uint32_t>(t)});
  ck.files.push_back(std::move(*file));
  // The name "embed" gives the prefix "embed.pelk_", so the file's buffers must be stored under
  // it. The tags are checked by the rules of the newer formats.
  auto checked = verify_pack("embed", entry, ck, false);
  if (!checked) return std::move(checked).error();
  return std::nullopt;
}

}  // namespace

// The save's tensors and their recorded digests (kept and packed), for the source comparison;
// false when a pack stacks experts, whose source tensors have other names.
struct RecordedTensor {
  // The digest as the manifest records it. For a packed tensor it covers the decoded bf16 values,
  // for a kept one the stored bytes.
  std::string name, digest;
  bool kept = false;  // saved as it is, so in the source's own dtype
};
bool recorded_tensors(const JsonValue& root, std::vector<RecordedTensor>& out) {
  if (const JsonValue* kept = json_get(root, "tensors"); kept && kept->is_object())
    for (const auto& p : kept->pairs)
      if (p.value.is_string()) out.push_back({p.key, p.value.text, true});
  if (const JsonValue* packs = json_get(root, "packs"); packs && packs->is_object())
    for (const auto& p : packs->pairs) {
      // Returns at once and may leave `out` partly filled; the caller discards it in that case.
      if (json_get(p.value, "experts")) return false;
      if (const JsonValue* t = json_get(p.value, "tensors"); t && t->is_array())
        for (const auto& item : t->items) {
          const JsonValue* n = json_get(item, "name");
          const JsonValue* d = json_get(item, "sha256");
          if (n && n->is_string() && d && d->is_string()) out.push_back({n->text, d->text, false});
        }
    }
  return true;
}

// Holds every weight of the save to the source's tensor it was made from: the same SHA-256, no
// tensor of the save that the source lacks, and no tensor the save's plan takes from the source
// that the save left out. `takes` is the plan's, or none when the source gives no plan (a family
// the engine does not pack): the save's tensors are then held to the source's of their names, and
// the outcome says that what the save may have left out was not checked. A source whose bytes
// cannot be read is no fault of the save: the outcome says so.
std::optional<LibError> compare_with_source(const JsonValue& root, const Checkpoint& source,
                                            const Result<std::vector<TakenTensor>, std::string>& takes,
                                            const std::string& repo, SourceOutcome& outcome) {
  // A returned error means that the save differs from its source. When the comparison cannot be
  // made, nothing is returned and outcome.check tells why, so callers have to look at both.
  std::vector<RecordedTensor> saved;
  if (!recorded_tensors(root, saved)) {
    outcome.check = SourceCheck::kNotOneByOne;
    return std::nullopt;
  }
  // Maps the name in the save to the name in the source, as the plan may rename. Without a plan it
  // stays empty and each tensor is looked up under its own name.
  std::unordered_map<std::string, std::string> source_of;
  if (takes)
    for (const auto& t : *takes) source_of.emplace(t.saved, t.source);
  // `names` holds names as the save has them and `read` names as the source has them; they are
  // kept apart because the two may differ.
  std::unordered_set<std::string> names, read;
  for (const auto& [name, digest, kept] : saved) {
    names.insert(name);
    auto taken = source_of.find(name);
    auto f = find_tensor(source, taken != source_of.end() ? taken->second : name);
    // A head tied to the embedding may be absent from the source, so the embedding stands in for
    // it.
    if (!f && name == "lm_head.weight") f = find_tensor(source, "model.embed_tokens.weight");
    if (!f) return invalid_data(name + ": in the save, but not a tensor of " + repo);
    // Records the name actually found, so after the fallback above the embedding counts as read.
    read.insert(f->tensor->name);
    // A packed tensor's digest is over bf16 values, so it can equal the digest of the source's
    // bytes only if those are bf16 too. A kept tensor has the source's own bytes, and its dtype
    // does not matter here.
    if (!kept && f->tensor->dtype != "BF16") {
      outcome.check = SourceCheck::kNotOneByOne;  // packed from another dtype: not the same bytes to compare
      return std::nullopt;
    }
    auto theirs = tensor_digest(*f);
    if (!theirs) {
      outcome.check = SourceCheck::kUnreadable;
      outcome.reason = theirs.error().text();
      return std::nullopt;
    }
    if (*theirs != digest) return invalid_data(name + " is other bytes than " + repo + "'s");
  }
  outcome.left_out = 0;
  if (!takes) {
    outcome.check = SourceCheck::kNoPlan;
    outcome.reason = repo + " gives no plan to check by: " + takes.error();
    return std::nullopt;
  }
  // The loop above starts from the save and cannot notice what is absent from it, so this one
  // starts from the plan. Adding the sources to `read` keeps them out of the count that follows.
  for (const auto& t : *takes) {
    if (!names.count(t.saved)) return invalid_data(t.source + ": a tensor of " + repo + " that the save left out");
    read.insert(t.source);
  }
  // Counts the source's tensors that were neither compared nor taken by the plan. If 298 of 300
  // were read, the verdict mentions 2 left out.
  for (const auto& name : all_shard_tensors(source)) outcome.left_out += read.count(name) ? 0 : 1;
  outcome.check = SourceCheck::kCompared;
  return std::nullopt;
}

// A tensor kept as it is has the source's dtype and shape in its header as well as its bytes: the
// same bytes read as another dtype are other numbers.
std::optional<LibError> compare_kept_headers(const JsonValue& root, const Checkpoint& save, const Checkpoint& source,
                                             const Result<std::vector<TakenTensor>, std::string>& takes,
                                             const std::string& repo) {
  const JsonValue* kept = json_get(root, "tensors");
  if (!kept || !kept->is_object()) return std::nullopt;
  // The same renaming and the same embedding fallback as in compare_with_source; they must agree,
  // or the headers would be compared with another tensor than the bytes were.
  std::unordered_map<std::string, std::string> source_of;
  if (takes)
    for (const auto& t : *takes) source_of.emplace(t.saved, t.source);
  for (const auto& p : kept->pairs) {
    auto ours = find_tensor(save, p.key);
    auto taken = source_of.find(p.key);
    auto theirs = find_tensor(source, taken != source_of.end() ? taken->second : p.key);
    if (!theirs && p.key == "lm_head.weight") theirs = find_tensor(source, "model.embed_tokens.weight");
    if (!ours || !theirs) continue;  // the comparison of the bytes says what is missing
    if (ours->tensor->dtype != theirs->tensor->dtype || ours->tensor->shape != theirs->tensor->shape)
      return invalid_data(p.key + " is " + ours->tensor->dtype + " " + shape_list_text(ours->tensor->shape) +
                          " in the save, and " + theirs->tensor->dtype + " " + shape_list_text(theirs->tensor->shape) +
                          " in " + repo);
  }
  return std::nullopt;
}

// The source's small files are the save's: copied byte for byte when it was packed.
std::optional<LibError> compare_files_with_source(const std::string& save_dir, const std::string& source_dir,
                                                  const std::string& repo, SourceOutcome& outcome) {
  for (const auto& path : companion_files(source_dir)) {
    const std::string name = path.substr(path.rfind('/') + 1), mine = join_dir(save_dir, name);
    auto theirs = read_file(path);
    if (!theirs) {
      // Replaces an earlier result of kCompared, so the verdict no longer says "bit for bit". A
      // file of the save that cannot be read is a failure instead.
      outcome.check = SourceCheck::kUnreadable;
      outcome.reason = path + ": " + os_error_text(theirs.error().err);
      return std::nullopt;
    }
    if (!is_file(mine)) return invalid_data(name + ": a file of " + repo + " that the save left out");
    auto ours = read_file(mine);
    if (!ours) return invalid_data(mine + ": " + os_error_text(ours.error().err));
    if (*ours != *theirs) return invalid_data(mine + " is other bytes than " + repo + "'s");
  }
  return std::nullopt;
}

// The save holds no small file its source does not have (one left by an earlier save of another
// model in its folder would be read as this model's).
std::optional<LibError> foreign_companion(const std::string& save_dir, const std::string& source_dir,
                                          const std::string& repo) {
  // With no config.json in the source folder, its list of files is not taken as complete, and
  // nothing in the save is called foreign.
  if (!is_file(join_dir(source_dir, "config.json"))) return std::nullopt;  // no longer a model's folder
  for (const auto& path : companion_files(save_dir)) {
    const std::string name = path.substr(path.rfind('/') + 1);
    if (!is_file(join_dir(source_dir, name)))
      return invalid_data(join_dir(save_dir, name) + ": not a file of " + repo +
                          " (left there by an earlier save of another model?)");
  }
  return std::nullopt;
}

// What the plan the save was packed by takes from its source, or why the source gives no plan in
// the save's layout.
Result<std::vector<TakenTensor>, std::string> source_takes(const JsonValue& root, const std::string& source_dir,
                                                           const Checkpoint& source, const FamilyPlanOf& family_of) {
  const JsonValue* name = json_get(root, "layout");
  std::optional<Layout> layout = name && name->is_string() ? layout_from_name(name->text) : std::nullopt;
  if (!layout) return err(std::string("the save's layout is none the packer plans"));
  // Without a family_of callback a default FamilyPlan is passed. A plan that cannot be made is
  // returned as an error text, which compare_with_source turns into kNoPlan, not into a failure.
  auto plan = driver_plan(source_dir, source, *layout, family_of ? family_of(source_dir, *layout) : FamilyPlan{});
  if (!plan) return err(plan.error());
  return plan_takes(*plan, source);
}

// The form for callers that want a result, not printed lines. It passes false for pack_names, so
// packs may merge tensors under names the command would refuse; digests are checked all the same.
// The file in the fault is empty where the culprit is not known.
std::optional<SaveFault> check_save_dir(const std::string& dir, size_t threads) {
  Manifest m;
  m.dir = dir;
  m.path = join_dir(dir, "pelk.json");
  Counts counts;
  if (auto failure = check_save(m, threads, counts, false)) return SaveFault{counts.file, failure->text()};
  if (auto failure = check_engine_file(m)) return SaveFault{join_dir(dir, "engine.safetensors"), failure->text()};
  return std::nullopt;
}

namespace {

// A folder that is no save: a plain model folder has no digests to check its weights against.
std::optional<std::string> not_a_save(const std::string& model) {
  // Returns nothing for a path that is not a directory, which lets verify_save go on and treat the
  // argument as a model name to look up.
  struct stat st {};
  if (::stat(model.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return std::nullopt;
  if (!is_file(join_dir(model, "config.json"))) return model + ": not a model folder: it has no config.json";
  return model + ": not a save: it has no pelk.json, whose digests verify holds the weights to (a plain model "
                 "folder is packed into one with pelk pack or pelk-engine prepare)";
}

// Checks an object's own keys before it descends, and stops at the first repeat. `where` is the
// nearest enclosing key, not the full path, and items of an array keep that of the array:
// {"packs": {"a": 1, "a": 2}} gives "a" given twice in "packs".
void find_repeated_key(const JsonValue& value, const std::string& where, std::optional<std::string>& found) {
  if (found) return;
  if (value.is_object()) {
    std::unordered_set<std::string_view> seen;
    for (const auto& pair : value.pairs) {
      if (!seen.insert(pair.key).second) {
        found = in_quotes(pair.key) + " is given twice" + (where.empty() ? std::string() : " in " + where);
        return;
      }
    }
    for (const auto& pair : value.pairs) find_repeated_key(pair.value, in_quotes(pair.key), found);
  } else if (value.is_array()) {
    for (const auto& item : value.items) find_repeated_key(item, where, found);
  }
}

}  // namespace

std::optional<std::string> repeated_key_fault(const JsonValue& manifest) {
  std::optional<std::string> found;
  find_repeated_key(manifest, "", found);
  return found;
}

// Returns 0 for a save that passed and 1 for anything else, with failures written to errs and the
// result to out. The model is the second positional, so two are required.
uint32_t verify_save(const std::vector<std::string>& positionals, const SnapshotDirLookup& lookup,
                     const SourceLookup& find_source, const FamilyPlanOf& family_of, const RunReadsCheck& run_reads,
                     std::ostream& out, std::ostream& errs) {
  if (positionals.size() < 2) {
    errs << "missing MODEL (pelk-engine --help)\n";
    return 1;
  }
  const std::string& model = positionals[1];
  Manifest m;
  // A folder with a pelk.json is taken as it is; another existing folder is refused with a reason;
  // only what is no folder goes to the lookup. A folder therefore takes precedence over a model of
  // the same name.
  if (is_file(join_dir(model, "pelk.json"))) {
    m.dir = model;
  } else if (auto refusal = not_a_save(model)) {
    errs << "pelk verify: " << *refusal << "\n";
    return 1;
  } else {
    auto found = lookup(model);
    if (!found) {
      errs << "pelk verify: " << found.error() << "\n";
      return 1;
    }
    m.dir = *found;
  }
  m.path = join_dir(m.dir, "pelk.json");
  const size_t threads = verify_threads();
  const auto start = std::chrono::steady_clock::now();
  Counts counts;
  auto failed = [&](const std::string& message) {
    errs << "pelk verify: FAILED: " << m.dir << ": " << message << "\n";
    return 1u;
  };
  if (auto failure = check_save(m, threads, counts)) return failed(failure->text());
  // The other files the runners read: the engine's embedding, the configuration and the tokenizer's.
  // (The compact form's save keeps its embedding rounded, its engine file the embedding as it was:
  // there is no one digest to hold the engine file to.)
  if (auto failure = m.format == "pelk-v6" ? std::nullopt : check_engine_file(m)) {
    const std::string path = join_dir(m.dir, "engine.safetensors");
    std::string text = failure->text();
    // Some of the engine file's faults already begin with its path, while those from verify_pack
    // begin with "embed:". The test keeps the path from being printed twice.
    return failed(text.rfind(path, 0) == 0 ? text : path + ": " + text);
  }
  // Must follow check_save, which gathers the shapes used here.
  if (auto fault = companion_fault(m.dir, counts.shapes)) return failed(*fault);
  if (run_reads)
    if (auto refusal = run_reads(m.dir)) return failed(*refusal);

  SourceOutcome source_check;
  const JsonValue* source = json_get(m.value, "source");
  const JsonValue* repo = source ? json_get(*source, "repo") : nullptr;
  const JsonValue* revision = source ? json_get(*source, "revision") : nullptr;
  // Only a save that claims its source's bits is compared with it; rounded weights would differ by
  // design.
  if (repo && repo->is_string() && !repo->text.empty() && claims_source_bits(m.value)) {
    // The source as this machine has it: a folder, or the Hub cache's snapshot of the revision the
    // save records; never the save itself (a save of a save holds no source tensors).
    SourceFound found = find_source(repo->text, revision && revision->is_string() ? std::optional(revision->text)
                                                                                  : std::nullopt);
    // Kept even when no folder is found: verdict prints it for a source that is not here, or says
    // so in general words when it is empty.
    source_check.reason = found.why_not;
    if (!found.dir.empty() && !is_file(join_dir(found.dir, "pelk.json"))) {
      // A folder named relative to where the save was packed from is found from here: say which.
      const bool relative = !repo->text.starts_with("/") && found.local;
      if (relative) source_check.compared = found.dir;
      const std::string& shown = relative ? found.dir : repo->text;
      auto ck = open_checkpoint(found.dir);
      if (!ck) {
        source_check.check = SourceCheck::kUnreadable;
        source_check.reason = ck.error().text();
      } else {
        // A failed plan is passed on as it is, since compare_with_source can still compare the
        // tensors by name.
        auto takes = source_takes(m.value, found.dir, *ck, family_of);
        if (auto failure = compare_with_source(m.value, *ck, takes, shown, source_check))
          return failed(failure->text());
        // Headers and small files are compared only after the weights were. If the forms differ or
        // the source could not be read, the verdict already says that no full comparison took
        // place.
        if (source_check.check == SourceCheck::kCompared || source_check.check == SourceCheck::kNoPlan) {
          if (auto save_ck = open_checkpoint(m.dir))
            if (auto failure = compare_kept_headers(m.value, *save_ck, *ck, takes, shown))
              return failed(failure->text());
          if (auto failure = compare_files_with_source(m.dir, found.dir, shown, source_check))
            return failed(failure->text());
          // Completes the comparison of the small files: the call before it finds files missing
          // from the save, this one files the source does not have.
          if (auto failure = foreign_companion(m.dir, found.dir, shown)) return failed(failure->text());
        }
      }
    }
  }
  double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  char secs[64];
  std::snprintf(secs, sizeof secs, "%.0f", seconds);
  std::string suffix;
  if (counts.unhashed) suffix = ", " + std::to_string(counts.unhashed) + " with no sha256 (saved before pelk 0.25)";
  out << m.dir << ": " << counts.packed << " packed tensors decode to their sha256, " << counts.kept
      << " kept as they are match theirs" << suffix << " (" << secs << " s, " << threads << " threads)\n";
  out << verdict(m.path, source_check) << "\n";
  // Flushed before the notes on newer keys go to the other stream, so the result comes first when
  // both reach one terminal. Those notes do not change the exit code.
  out.flush();
  for (const auto& key : counts.newer_keys)
    errs << "pelk verify: " << in_quotes(key) << ": a key of a newer pelk's save than this one (" << kWriterVersion
         << "), skipped\n";
  return 0;
}

}  // namespace pelk
