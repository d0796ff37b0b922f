#include "tokenizer/tokenizer.h"
#include "tokenizer/unicode.h"

namespace pelk {

namespace {

bool ends_with_replacement(const std::string& text) {
  return text.size() >= 3 && text.compare(text.size() - 3, 3, "\xEF\xBF\xBD") == 0;
}

// Whether `full` continues `before` at a character boundary, so that the tail is whole text.
bool continues_at_boundary(const std::string& before, const std::string& full) {
  if (before.size() > full.size()) return false;
  if (before.size() == full.size()) return true;
  return !tok::is_continuation_byte(static_cast<unsigned char>(full[before.size()]));
}

}  // namespace

DecodeStream::Windows DecodeStream::decode_windows(const Tokenizer& tokenizer) const {
  Windows w;
  std::span<const uint32_t> all(ids_);
  DecodedText before = tokenizer.decode(all.subspan(prefix_offset_, read_offset_ - prefix_offset_), skip_special_);
  if (!before.ok()) {
    w.error = before.error;
    return w;
  }
  DecodedText full = tokenizer.decode(all.subspan(prefix_offset_), skip_special_);
  if (!full.ok()) {
    w.error = full.error;
    return w;
  }
  w.before = std::move(before.text);
  w.full = std::move(full.text);
  return w;
}

DecodedText DecodeStream::push(const Tokenizer& tokenizer, uint32_t id) {
  ids_.push_back(id);
  DecodedText out;
  // A run of byte tokens is only settled by a token that shows up in the text; a skipped
  // special token leaves it open.
  if (tokenizer.may_change_with_next(id)) {
    open_byte_run_ = true;
    return out;
  }
  if (open_byte_run_ && skip_special_ && tokenizer.is_special(id)) return out;
  open_byte_run_ = false;
  Windows w = decode_windows(tokenizer);
  if (!w.error.empty()) {
    out.error = std::move(w.error);
    return out;
  }
  if (w.full.size() <= w.before.size()) return out;
  if (w.full.size() > 2 && ends_with_replacement(w.full)) return out;  // a character still incomplete
  if (!continues_at_boundary(w.before, w.full)) return out;
  out.text = w.full.substr(w.before.size());
  prefix_offset_ = read_offset_;
  read_offset_ = ids_.size();
  return out;
}

DecodedText DecodeStream::rest(const Tokenizer& tokenizer) const {
  DecodedText out;
  Windows w = decode_windows(tokenizer);
  if (!w.error.empty()) {
    out.error = std::move(w.error);
    return out;
  }
  if (w.before.empty()) {
    out.text = std::move(w.full);
  } else if (continues_at_boundary(w.before, w.full)) {
    out.text = w.full.substr(w.before.size());
  }
  return out;
}

}  // namespace pelk
