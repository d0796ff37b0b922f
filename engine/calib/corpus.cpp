/*
 * Turns the compressed corpus into two labelled token sequences for calibration. The inflated text
 * is split into documents, each document is tokenized according to its kind, and the ids are
 * joined into one stream per kind, from which slices are then taken in turn. A damaged stored
 * stream ends the program, while a malformed conversation or a failed encoding comes back as an
 * error and stops the tokenizing at that document. The one piece of shared state is the inflated
 * text, built on first use.
 */
#include "calib/corpus.h"

#include <zlib.h>

#include <algorithm>
#include <map>
#include <mutex>

#include "base/threads.h"
#include "base/utf8.h"

namespace pelk {

// The first call inflates in 64 KiB chunks. Threads that arrive meanwhile wait in call_once, so
// nobody sees a half-built string, and the returned reference stays valid until the statics are
// destroyed.
const std::string& inflate_corpus() {
  static std::once_flag once;
  static std::string text;
  std::call_once(once, [] {
    z_stream z{};
    if (inflateInit(&z) != Z_OK) fatal("the corpus is inflated");
    z.next_in = const_cast<Bytef*>(kCalibCorpusZ);
    z.avail_in = static_cast<uInt>(kCalibCorpusZSize);
    char buffer[65536];
    int rc;
    do {
      z.next_out = reinterpret_cast<Bytef*>(buffer);
      z.avail_out = sizeof buffer;
      rc = inflate(&z, Z_NO_FLUSH);
      // A truncated stream ends here too: with no input left, inflate reports an error code
      // instead of Z_STREAM_END, and the check after the loop turns that into a fatal stop.
      if (rc != Z_OK && rc != Z_STREAM_END) break;
      text.append(buffer, sizeof buffer - z.avail_out);
    } while (rc != Z_STREAM_END);
    inflateEnd(&z);
    if (rc != Z_STREAM_END || z.avail_in != 0 || !is_valid_utf8(text)) fatal("the corpus is inflated");
  });
  return text;
}

// Cuts at each "@@@ " mark, wherever it stands, so a body must not contain one; text before the
// first mark is dropped. The header "chat first talk" gives kind "chat" and name "first talk". A
// header without a space is a kind with an empty name, and one without a line feed has an empty
// body.
std::vector<CorpusPiece> split_corpus(std::string_view text) {
  constexpr std::string_view sep = "@@@ ";
  std::vector<CorpusPiece> out;
  size_t at = text.find(sep);
  while (at != std::string_view::npos) {
    const size_t begin = at + sep.size();
    const size_t next = text.find(sep, begin);
    std::string_view piece = text.substr(begin, next == std::string_view::npos ? std::string_view::npos : next - begin);
    std::string_view header = piece, body;
    if (size_t lf = piece.find('\n'); lf != std::string_view::npos) {
      header = piece.substr(0, lf);
      body = piece.substr(lf + 1);
    }
    CorpusPiece p;
    if (size_t sp = header.find(' '); sp != std::string_view::npos) {
      p.kind = header.substr(0, sp);
      p.name = header.substr(sp + 1);
    } else {
      p.kind = header;
    }
    p.body = trim_unicode_space(body);
    out.push_back(std::move(p));
    at = next;
  }
  return out;
}

namespace {

// With duplicate keys the earliest pair wins.
const JsonValue* first_pair(const JsonValue& object, std::string_view key) {
  for (const auto& m : object.pairs)
    if (m.key == key) return &m.value;
  return nullptr;
}

}  // namespace

std::string plain_conversation(const std::vector<Message>& messages) {
  std::string text;
  for (size_t i = 0; i < messages.size(); ++i) {
    if (i) text += '\n';
    text += messages[i].role + ": " + messages[i].content;
  }
  return text;
}

Result<Message, std::string> message_from_json(const JsonValue& value) {
  if (!value.is_object() || value.pairs.empty()) return err(std::string("a message with no role"));
  const JsonValue* role = first_pair(value, "role");
  if (!role || !role->is_string()) return err(std::string("a message with no role"));
  const JsonValue* content = first_pair(value, "content");
  if (!content || !content->is_string()) return err(std::string("a message with no text"));
  return Message{role->text, content->text};
}

Result<std::string, std::string> tokenize_conversation(const Chat& chat, const std::vector<Message>& messages) {
  JsonValue list = json_array();
  for (const auto& m : messages) {
    JsonValue item = json_object();
    item.add("role", json_string(m.role));
    item.add("content", json_string(m.content));
    list.push(std::move(item));
  }
  return chat.render(list, RenderOptions{});
}

Result<std::vector<CorpusDoc>, std::string> tokenize_corpus(const std::vector<CorpusPiece>& pieces,
                                                            const Tokenizer& tokenizer, const Chat* chat) {
  std::vector<CorpusDoc> docs;
  for (const auto& piece : pieces) {
    TokenIds ids;
    if (piece.kind == "chat") {
      JsonParse parsed = parse_json(piece.body);
      if (!parsed.ok()) return err("messages: " + parsed.error);
      if (!parsed.value.is_array()) return err(std::string("messages: not a list"));
      std::vector<Message> messages;
      for (const auto& item : parsed.value.items) {
        auto m = message_from_json(item);
        if (!m) return err(std::move(m.error()));
        messages.push_back(std::move(*m));
      }
      if (chat) {
        auto text = tokenize_conversation(*chat, messages);
        if (!text) return err(std::move(text.error()));
        ids = tokenizer.encode(*text, false);
      } else {
        ids = tokenizer.encode(plain_conversation(messages), true);
      }
    } else {
      ids = tokenizer.encode(piece.body, true);
    }
    if (!ids.ok()) return err(std::move(ids.error));
    docs.push_back(CorpusDoc{piece.kind, piece.name, std::move(ids.ids)});
  }
  return docs;
}

// Both sequences walk the same streams, but the second reverses the kinds and starts 256 tokens
// in, so its slices are cut at other places and a kind appears at other positions. A round runs
// until the streams are used up; further rounds then reread them from shifted offsets until the
// length is filled.
std::vector<CalibSequence> weave_sequences(const std::vector<CorpusDoc>& docs, uint64_t length) {
  std::map<std::string, std::vector<uint32_t>> streams;  // byte order of the kinds
  for (const auto& d : docs) {
    auto& s = streams[d.kind];
    s.insert(s.end(), d.ids.begin(), d.ids.end());
  }
  std::vector<const std::pair<const std::string, std::vector<uint32_t>>*> kinds;
  for (const auto& entry : streams) kinds.push_back(&entry);

  std::vector<CalibSequence> out(2);
  for (int which = 0; which < 2; ++which) {
    const uint64_t seed = which == 0 ? 0 : 256;
    auto order = kinds;
    if (which == 1) std::reverse(order.begin(), order.end());
    CalibSequence& seq = out[which];
    uint64_t cur = 0;
    for (uint64_t round = 0; length > 0; ++round) {
      std::vector<uint64_t> offsets;
      for (const auto* k : order) {
        const uint64_t n = k->second.size();
        // The shift gives repeated text new slice borders: for 1,000 tokens and seed 256, round 5
        // starts at (1055 + 256) % 1000 = 311. The modulus of 1 for an empty stream avoids a
        // division by zero.
        offsets.push_back(round == 0 ? seed : (round * 211 + seed) % (n == 0 ? 1 : n));
      }
      const uint64_t before = cur;
      auto some_left = [&] {
        for (size_t i = 0; i < order.size(); ++i)
          if (offsets[i] < order[i]->second.size()) return true;
        return false;
      };
      while (some_left() && cur < length) {
        for (size_t i = 0; i < order.size(); ++i) {
          const auto& stream = order[i]->second;
          const uint64_t n = stream.size();
          // An offset grows by 512 even past a stream's end, so both bounds are clamped to n; a
          // used-up stream then gives take 0 and is skipped while longer ones go on.
          const uint64_t start = std::min(offsets[i], n), end = std::min(offsets[i] + 512, n);
          const uint64_t take = std::min(length - cur, end - start);
          if (take == 0) continue;
          seq.ids.insert(seq.ids.end(), stream.begin() + static_cast<ptrdiff_t>(start),
                         stream.begin() + static_cast<ptrdiff_t>(start + take));
          seq.spans.push_back(KindSpan{order[i]->first, cur, cur + take});
          cur += take;
          offsets[i] += 512;
        }
      }
      // A round that added nothing means no stream had a token at its offset, so the loop gives up
      // rather than spin, and the sequence stays shorter than asked.
      if (cur == before || cur >= length) break;
    }
  }
  return out;
}

}  // namespace pelk
