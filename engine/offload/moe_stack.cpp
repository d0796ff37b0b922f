/*
 * Builds the device-side stacks that hold expert matrices end to end, and refuses those whose
 * geometry, layout tag or, in the block and row layouts, byte counts do not fit together. The
 * upload functions copy host data into fresh device buffers and pass them to the matching wrap
 * function, which checks them and fills in the descriptor. The place functions allocate
 * zero-filled room for some or all of a layer's experts. A wrap function takes over the buffers it
 * is given, frees them on a refusal and otherwise moves them into the stack.
 */
#include "offload/moe_stack.h"

#include <cstdio>
#include <cstring>
#include <utility>

namespace pelk {

namespace {

bool is_block_tag(uint32_t tag) { return tag >= 4 && tag <= 6; }
bool is_row_tag(uint32_t tag) { return tag >= 8 && tag <= 10; }
// The tag sits in the top byte of the first word: 0x05000000 gives 5.
uint32_t words_tag(const std::array<uint32_t, 3>& words) { return words[0] >> 24; }

std::string hex_words(const std::array<uint32_t, 3>& words) {
  std::string out = "[";
  for (size_t i = 0; i < words.size(); ++i) {
    char buf[16];
    std::snprintf(buf, sizeof buf, "%x", words[i]);
    out += (i ? ", " : "") + std::string(buf);
  }
  return out + "]";
}

// The tag and geometry checks every block stack passes.
Status check_block_geometry(uint32_t tag, uint64_t rows, uint64_t columns) {
  if (!is_block_tag(tag))
    return "a layout of tag " + std::to_string(tag) +
           ": experts are held end to end in the block layouts (Int6, Int5, Int4) alone";
  // These rules keep later divisions exact: the tile count in block_expert_bytes() and the rows x
  // columns / 16 scale bytes.
  if (rows == 0 || columns == 0 || rows % 64 != 0 || columns % 32 != 0)
    return "an expert of " + std::to_string(rows) + " x " + std::to_string(columns) +
           ": rows divisible by 64 and columns divisible by 32 are wanted";
  return std::nullopt;
}

ExpertStack block_stack(uint32_t tag, std::array<uint32_t, 3> words, uint64_t experts, uint64_t places,
                        uint64_t rows, uint64_t columns, DeviceBuffer data, DeviceBuffer scales) {
  ExpertStack s;
  s.form = tag;
  s.words = words;
  // Addresses and byte counts are read while the parameters still own the buffers; the moves
  // further down hand over ownership of the same allocations.
  s.scales = scales.ptr;
  s.data = data.ptr;
  // Counts the experts the stack stands for, not its places: 64 experts of 128 rows over 16 places
  // still say 8192 rows, though the buffers hold 16 matrices.
  s.stack_rows = experts * rows;
  s.stack_columns = columns;
  s.experts = experts;
  s.places = places;
  s.rows = rows;
  s.columns = columns;
  s.expert_bytes = block_expert_bytes(tag, rows, columns);
  // Two bytes for each run of 32 weights: a 128 x 64 matrix takes 512.
  s.expert_scale_bytes = rows * columns / 16;
  s.total_bytes = data.bytes + scales.bytes;
  s.data_buffer = std::move(data);
  s.scale_buffer = std::move(scales);
  s.tag = tag;
  return s;
}

// Both buffers on the device with their bytes, or the driver's error with nothing left behind.
Result<std::pair<DeviceBuffer, DeviceBuffer>, std::string> upload_pair(const std::vector<uint8_t>& data,
                                                                        const std::vector<uint8_t>& scales) {
  // Both allocations come before either copy, so a lack of memory shows before any bytes are
  // moved.
  auto d = alloc_device(data.size());
  if (!d) return err(std::move(d).error());
  auto s = alloc_device(scales.size());
  if (!s) return err(std::move(s).error());
  if (Status e = write_device_bytes(*d, data.data(), data.size())) return err(std::move(*e));
  if (Status e = write_device_bytes(*s, scales.data(), scales.size())) return err(std::move(*e));
  return std::pair{std::move(*d), std::move(*s)};
}

}  // namespace

uint64_t block_expert_bytes(uint32_t tag, uint64_t rows, uint64_t columns) {
  // Bytes of one tile of 64 x 16 = 1024 weights: 768, 640 and 512 are 6, 5 and 4 bits a weight. At
  // tag 6 a 4096 x 1024 matrix takes 64 x 64 x 512 = 2097152 bytes.
  uint64_t k = tag == 4 ? 768 : tag == 5 ? 640 : tag == 6 ? 512 : 0;
  return (rows / 64) * (columns / 16) * k;
}

uint64_t row_bytes(uint32_t tag, uint64_t outputs) {
  // 14 - tag is the bits a weight, so tags 8, 9 and 10 give 6, 5 and 4. For 96 outputs at tag 9
  // this is 3 x 4 x 5 = 60 bytes, which the mask below rounds up to 64.
  uint64_t raw = (outputs / 32) * 4 * (14 - uint64_t(tag));
  return (raw + 15) & ~uint64_t(15);
}

Result<ExpertStack, std::string> make_place_stack(uint32_t tag, std::array<uint32_t, 3> words, uint64_t experts,
                                                  uint64_t places, uint64_t rows, uint64_t columns) {
  if (Status e = check_block_geometry(tag, rows, columns)) return err(std::move(*e));
  // At least one place is needed and no more than there are experts; the tag passed on its own
  // must also match the one inside the words.
  if (places == 0 || places > experts || words_tag(words) != tag)
    return err("room for " + std::to_string(places) + " experts standing for " + std::to_string(experts) +
               ", in the layout of tag " + std::to_string(tag) + " (words " + hex_words(words) + ")");
  // Sized by places, not experts. wrap_block_stack() is not used here because it takes the buffers
  // for a full stack and would ask for the bytes of every expert.
  auto data = alloc_device_zeroed(places * block_expert_bytes(tag, rows, columns));
  if (!data) return err(std::move(data).error());
  auto scales = alloc_device_zeroed(places * (rows * columns / 16));
  if (!scales) return err(std::move(scales).error());
  return block_stack(tag, words, experts, places, rows, columns, std::move(*data), std::move(*scales));
}

Result<ExpertStack, std::string> upload_block_stack(const HostBlockStack& host) {
  // The checks run after the upload: wrap_block_stack() compares the byte counts with the geometry
  // and frees both buffers if they differ.
  auto buffers = upload_pair(host.data, host.scales);
  if (!buffers) return err(std::move(buffers).error());
  return wrap_block_stack(host.tag, host.words, host.experts, host.rows, host.columns, std::move(buffers->first),
                          std::move(buffers->second));
}

Result<ExpertStack, std::string> wrap_block_stack(uint32_t tag, std::array<uint32_t, 3> words, uint64_t experts,
                                                  uint64_t rows, uint64_t columns, DeviceBuffer data,
                                                  DeviceBuffer scales) {
  // On a refusal the buffers go with this frame: the scales first, then the data.
  DeviceBuffer d = std::move(data), s = std::move(scales);
  auto release = [&] {
    s = DeviceBuffer();
    d = DeviceBuffer();
  };
  if (Status e = check_block_geometry(tag, rows, columns)) {
    release();
    return err(std::move(*e));
  }
  // Eight experts of 128 x 64 at tag 5 want 8 x 2 x 4 x 640 = 40960 data bytes and 8 x 512 = 4096
  // scale bytes. Equality is asked for, so a buffer that is too long is refused as well.
  uint64_t want_data = experts * block_expert_bytes(tag, rows, columns), want_scales = experts * (rows * columns / 16);
  if (words_tag(words) != tag || d.bytes != want_data || s.bytes != want_scales) {
    // The counts go into text before release(), which replaces the buffers they are read from.
    std::string given = std::to_string(d.bytes) + " + " + std::to_string(s.bytes);
    release();
    return err(std::to_string(experts) + " experts of " + std::to_string(rows) + " x " + std::to_string(columns) +
               " in the layout of tag " + std::to_string(tag) + " take " + std::to_string(want_data) + " + " +
               std::to_string(want_scales) + " bytes: " + given + " are given");
  }
  // The expert count is passed twice because a full stack has one place for each expert.
  return block_stack(tag, words, experts, experts, rows, columns, std::move(d), std::move(s));
}

Result<ExpertStack, std::string> wrap_packed_stack(DeviceTensor tensor, uint64_t experts) {
  DeviceTensor t = std::move(tensor);  // a refused tensor's buffers go with this frame
  const bool mma12 = t.variant == TensorVariant::mma12;
  // The mma12 form carries parameters instead of tagged words, so its tag is fixed at 0 and its
  // words are not read.
  const uint32_t tag = mma12 ? 0 : words_tag(t.words);
  if (t.variant == TensorVariant::plain || (!mma12 && tag != 2 && tag != 3))
    return err(std::string(t.variant == TensorVariant::plain ? "a plain matrix" : "a layout of tag " + std::to_string(tag)) +
               ": lossless experts are held end to end in the mma or mma12 form alone");
  // Zero experts give zero rows, refused just below, so nothing is divided by zero. Multiplying
  // back catches a remainder: 1000 rows among 3 experts give 333, and 333 x 3 is 999.
  const uint64_t rows = experts ? t.rows / experts : 0, columns = t.cols;
  if (rows == 0 || rows * experts != t.rows || rows % 64 != 0 || columns == 0 || columns % 16 != 0)
    return err(std::to_string(experts) + " experts in a matrix of " + std::to_string(t.rows) + " x " +
               std::to_string(columns) + ": experts of rows divisible by 64 and columns divisible by 16 are wanted");
  ExpertStack s;
  s.form = tag;
  s.tag = tag;
  s.library_form = mma12 ? 1 : 0;
  // The parameters are copied bit for bit into the twelve bytes of the words, with no numeric
  // conversion.
  if (mma12)
    std::memcpy(s.words.data(), t.mma12_params.data(), sizeof s.words);
  else
    s.words = t.words;
  s.data = t.data.ptr;
  s.scales = t.second.ptr;
  s.extra = t.third.ptr;
  s.stack_rows = t.rows;
  s.stack_columns = columns;
  s.experts = experts;
  s.places = experts;
  s.rows = rows;
  s.columns = columns;
  // Summed before the moves below take the buffers out of the tensor. The bytes per expert keep
  // their default of 0, so expert_data() gives the start of the stack for any e: a lossless stack
  // is addressed as a whole.
  s.total_bytes = t.data.bytes + t.second.bytes + t.third.bytes;
  s.data_buffer = std::move(t.data);
  s.scale_buffer = std::move(t.second);
  s.extra_buffer = std::move(t.third);
  return s;
}

Result<ExpertStack, std::string> upload_packed_stack(PackedMatrix matrix, uint64_t experts) {
  auto tensor = upload_host_tensor(std::move(matrix));
  if (!tensor) return err(std::move(tensor).error());
  return wrap_packed_stack(std::move(*tensor), experts);
}

Result<RowStack, std::string> make_row_place_stack(uint32_t tag, uint64_t experts, uint64_t places, uint64_t neurons,
                                                   uint64_t outputs) {
  if (places == 0 || places > experts)
    return err("room for " + std::to_string(places) + " experts standing for " + std::to_string(experts) +
               ", in the layout of tag " + std::to_string(tag));
  auto data = alloc_device_zeroed(places * row_bytes(tag, outputs) * neurons);
  if (!data) return err(std::move(data).error());
  // Dividing last gives the same count as the per-expert figure in wrap_row_stack(), as outputs
  // must be a multiple of 32 to pass there.
  auto scales = alloc_device_zeroed(places * neurons * outputs / 16);
  if (!scales) return err(std::move(scales).error());
  // Checked as a full stack of `places` experts, then standing for all E.
  auto stack = wrap_row_stack(tag, places, neurons, outputs, std::move(*data), std::move(*scales));
  if (!stack) return stack;
  // The wrap was asked about `places` experts because that is what the buffers hold; the full
  // count would fail its byte check whenever places is smaller. Only the count changes here, and
  // the data still ends after `places` matrices.
  stack->experts = experts;
  stack->places = places;
  return stack;
}

Result<RowStack, std::string> upload_row_stack(const HostRowStack& host) {
  auto buffers = upload_pair(host.data, host.scales);
  if (!buffers) return err(std::move(buffers).error());
  return wrap_row_stack(host.tag, host.experts, host.neurons, host.outputs, std::move(buffers->first),
                        std::move(buffers->second));
}

Result<RowStack, std::string> wrap_row_stack(uint32_t tag, uint64_t experts, uint64_t neurons, uint64_t outputs,
                                             DeviceBuffer data, DeviceBuffer scales) {
  DeviceBuffer d = std::move(data), s = std::move(scales);
  // The message is complete before this body runs, so callers may quote d.bytes and s.bytes in it
  // although the buffers are dropped here, scales first.
  auto refuse = [&](std::string message) -> Result<RowStack, std::string> {
    s = DeviceBuffer();
    d = DeviceBuffer();
    return err(std::move(message));
  };
  if (!is_row_tag(tag))
    return refuse("a layout of tag " + std::to_string(tag) +
                  ": sparse experts are held in the row layouts (six, five and four bits) alone");
  if (neurons == 0 || outputs == 0 || outputs % 32 != 0)
    return refuse("an expert of " + std::to_string(neurons) + " neurons of " + std::to_string(outputs) +
                  " outputs: outputs in runs of 32 are wanted");
  // Each neuron's row is padded by itself: at tag 9, 1000 neurons of 96 outputs take 64000 bytes,
  // not 60000.
  uint64_t per_expert = row_bytes(tag, outputs) * neurons, per_scales = neurons * outputs / 16;
  if (d.bytes != experts * per_expert || s.bytes != experts * per_scales)
    return refuse(std::to_string(experts) + " experts of " + std::to_string(neurons) + " neurons of " +
                  std::to_string(outputs) + " outputs in the layout of tag " + std::to_string(tag) + " take " +
                  std::to_string(experts * per_expert) + " + " + std::to_string(experts * per_scales) +
                  " bytes: " + std::to_string(d.bytes) + " + " + std::to_string(s.bytes) + " are given");
  RowStack r;
  // Read before the buffers leave d and s.
  r.total_bytes = d.bytes + s.bytes;
  r.data = std::move(d);
  r.scales = std::move(s);
  r.experts = experts;
  r.places = experts;
  r.neurons = neurons;
  r.outputs = outputs;
  r.expert_bytes = per_expert;
  r.expert_scale_bytes = per_scales;
  r.tag = tag;
  r.bits = 14 - tag;
  return r;
}

}  // namespace pelk
