// The reply text pipeline: Detokenizer, StopMatcher, ThinkSplitter.
#include "chat/conv.h"

#include <algorithm>

#include "base/utf8.h"

namespace pelk {

namespace {

constexpr std::string_view kOpen = "<think>";
constexpr std::string_view kClose = "</think>";

// UTF-8 bytes after a character's first have the form 10xxxxxx: in C3 A9 the second byte matches
// and the first does not.
bool is_continuation(unsigned char c) { return (c & 0xC0) == 0x80; }

// The text without its leading Unicode white space.
std::string_view trim_leading(std::string_view text) {
  size_t pos = 0;
  while (pos < text.size()) {
    // next_char moves pos past the character it reads, so its start is kept here to leave the
    // first non-space character in the result.
    size_t at = pos;
    if (!is_unicode_space(next_char(text, pos))) return text.substr(at);
  }
  return {};
}

std::string_view trim_trailing(std::string_view text) {
  std::string_view trimmed = trim_unicode_space(text);
  // Must come before the pointer subtraction below, which needs a view that points into text. For
  // "  ab " the trimmed part starts at 2 with size 2, so the end is 4 and "  ab" is returned.
  if (trimmed.empty()) return {};
  // trim_unicode_space trims both ends; keep the leading part as it was.
  size_t end = static_cast<size_t>(trimmed.data() - text.data()) + trimmed.size();
  return text.substr(0, end);
}

// Works byte by byte, so the set must hold ASCII characters only; those never occur inside a
// multi-byte UTF-8 character.
std::string_view trim_trailing_bytes(std::string_view text, std::string_view set) {
  size_t end = text.size();
  while (end > 0 && set.find(text[end - 1]) != std::string_view::npos) --end;
  return text.substr(0, end);
}

}  // namespace

Result<std::string, std::string> Detokenizer::push(const Tokenizer& tokenizer, uint32_t id) {
  DecodedText out = stream_.push(tokenizer, id);
  if (!out.ok()) return err(std::move(out.error));
  return std::move(out.text);
}

Result<std::string, std::string> Detokenizer::next_text(const Tokenizer& tokenizer) const {
  DecodedText out = stream_.rest(tokenizer);
  if (!out.ok()) return err(std::move(out.error));
  return std::move(out.text);
}

StopMatcher::StopMatcher(const std::vector<std::string>& stop_strings) {
  // An empty stop string would be found at position 0 of whatever arrives and end the reply at
  // once, so it is dropped here.
  for (const auto& s : stop_strings)
    if (!s.empty()) stops.push_back(s);
}

// Searches the held tail together with the new text, so a stop string split over several pushes is
// still found. Without a match it returns all but the longest tail that could begin a stop string.
// Once stopped, later text is ignored.
std::string StopMatcher::push(std::string_view text) {
  if (stopped) return {};
  pending.append(text);
  size_t length = pending.size();
  size_t held = 0;
  if (!stops.empty()) {
    size_t best = std::string::npos;
    const std::string* found = nullptr;
    for (const auto& s : stops) {
      size_t at = pending.find(s);
      // The earliest match wins. On a tie the strict comparison keeps the one listed first: with
      // "ab" and "abc" both found at 1, "ab" is the match.
      if (at != std::string::npos && (best == std::string::npos || at < best)) {
        best = at;
        found = &s;
      }
    }
    if (found) {
      stopped = true;
      matched = *found;
      size_t cut = best + (include_stop ? found->size() : 0);
      std::string out = pending.substr(0, cut);
      // Text after the stop string is dropped, so a later flush returns nothing.
      pending.clear();
      return out;
    }
    for (const auto& s : stops) {
      // A one-byte stop string has no shorter beginning to wait for.
      if (s.size() < 2) continue;
      // Tries the longest beginning first, so the first hit is the longest for this stop string.
      // With "END" and pending "the EN", k = 2 matches, two bytes are held and "the " goes out.
      for (size_t k = std::min(s.size() - 1, length); k >= 1; --k) {
        // Skips a beginning that would end inside a character; k is at most s.size() - 1, so s[k]
        // exists.
        if (is_continuation(static_cast<unsigned char>(s[k]))) continue;
        if (pending.compare(length - k, k, s, 0, k) == 0) {
          held = std::max(held, k);
          break;
        }
      }
    }
  }
  // The cut then moves back to the start of a character, so a multi-byte character is not split
  // between two returned texts.
  size_t emit = length - held;
  while (emit > 0 && emit < length && is_continuation(static_cast<unsigned char>(pending[emit]))) --emit;
  if (emit == 0) return {};
  std::string out = pending.substr(0, emit);
  pending.erase(0, emit);
  return out;
}

std::string StopMatcher::flush() {
  std::string out;
  out.swap(pending);
  return out;
}

ThinkSplitter::ThinkSplitter(bool starts_in_thinking)
    : strip_leading(starts_in_thinking), state(starts_in_thinking ? ThinkState::kThinking : ThinkState::kStart) {}

// Runs the state machine until the current state needs more text. It moves from start to thinking
// or answer, and from thinking through after-thinking to answer, which it never leaves. One push
// can cross several states: "<think>a</think>b" gives a thinking piece "a" and an answer piece
// "b".
std::vector<ReplyPiece> ThinkSplitter::push(std::string_view text) {
  buffer.append(text);
  std::vector<ReplyPiece> pieces;
  for (;;) {
    switch (state) {
      case ThinkState::kStart: {
        std::string_view t = trim_leading(buffer);
        // The white space stays in the buffer, because it belongs to the answer if no opening tag
        // follows.
        if (t.empty()) return pieces;
        if (t.substr(0, kOpen.size()) == kOpen) {
          buffer = std::string(t.substr(kOpen.size()));
          strip_leading = true;
          state = ThinkState::kThinking;
          continue;
        }
        // Something like "<th" may still grow into the tag, so it waits; "<table" already differs
        // and becomes answer text.
        if (t.size() < kOpen.size() && kOpen.substr(0, t.size()) == t) return pieces;
        state = ThinkState::kAnswer;
        continue;
      }
      case ThinkState::kAnswer:
        if (buffer.empty()) return pieces;
        pieces.push_back({PieceKind::kAnswer, std::move(buffer)});
        // A moved-from string has no guaranteed content; clearing it makes the next pass see an
        // empty buffer and return.
        buffer.clear();
        continue;
      case ThinkState::kAfterThinking: {
        std::string_view t = trim_leading(buffer);
        if (t.empty()) {
          buffer.clear();
          return pieces;
        }
        // t points into buffer, so a separate string is built before the buffer is replaced.
        buffer = std::string(t);
        state = ThinkState::kAnswer;
        continue;
      }
      case ThinkState::kThinking: {
        if (strip_leading) {
          buffer = std::string(trim_leading(buffer));
          if (buffer.empty()) return pieces;
          // Cleared only once other text has arrived, so leading white space spread over several
          // pushes is removed too.
          strip_leading = false;
        }
        size_t p = buffer.find(kClose);
        if (p != std::string::npos) {
          std::string_view before = trim_trailing_bytes(std::string_view(buffer).substr(0, p), " \n");
          if (!before.empty()) pieces.push_back({PieceKind::kThinking, std::string(before)});
          buffer.erase(0, p + kClose.size());
          state = ThinkState::kAfterThinking;
          continue;
        }
        std::string_view view = buffer;
        // No closing tag yet, so what might precede or begin one is held back. For "done", a
        // space, a line feed and "</th", e is 10, k is 4, g is 6 and c is 4: "done" goes out and
        // the rest waits. Sending the white space early would make it impossible to drop when the
        // tag completes.
        size_t e = trim_trailing_bytes(view, "\t\n ").size();
        size_t k = 0;
        for (size_t cand = kClose.size() - 1; cand >= 1; --cand) {
          if (cand <= e && view.substr(e - cand, cand) == kClose.substr(0, cand)) {
            k = cand;
            break;
          }
        }
        size_t g = e - k;
        if (g == 0) return pieces;
        size_t c = trim_trailing_bytes(view.substr(0, g), "\t\n ").size();
        if (c == 0) return pieces;
        pieces.push_back({PieceKind::kThinking, buffer.substr(0, c)});
        buffer.erase(0, c);
        return pieces;
      }
    }
  }
}

std::vector<ReplyPiece> ThinkSplitter::finish() {
  std::string taken;
  taken.swap(buffer);
  std::vector<ReplyPiece> pieces;
  if (taken.empty()) return pieces;
  // Only the start and thinking states can leave text in the buffer after a push. Unfinished
  // thinking loses its trailing white space, but a partial closing tag is kept as text; a held
  // tail of white space alone yields a piece with empty text. At the start, the held text becomes
  // the answer unchanged.
  if (state == ThinkState::kThinking)
    pieces.push_back({PieceKind::kThinking, std::string(trim_trailing(taken))});
  else if (state == ThinkState::kStart)
    pieces.push_back({PieceKind::kAnswer, std::move(taken)});
  return pieces;
}

bool prompt_opens_thinking(std::string_view rendered) {
  std::string_view trimmed = trim_trailing_bytes(rendered, " \t\n\r");
  // The size test comes first, since the subtraction would wrap on a shorter text.
  return trimmed.size() >= kOpen.size() && trimmed.substr(trimmed.size() - kOpen.size()) == kOpen;
}

}  // namespace pelk
