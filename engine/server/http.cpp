// The HTTP/1.1 listener: binding, the accept thread, the connection limit, and one request per
// connection read under fixed limits, checked (Host, Origin, CORS, API key) and routed.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <list>
#include <mutex>
#include <thread>

#include "base/env.h"
#include "base/fs.h"
#include "base/sha256.h"
#include "base/text.h"
#include "base/utf8.h"
#include "server/monitor.h"
#include "server/server.h"

namespace pelk {

std::string_view builtin_chat_page();

namespace {

// In bytes, for the request line and the headers together. The size lines and trailers of a
// chunked body get a second budget of the same size.
constexpr size_t kHeaderBudget = 65536;
constexpr size_t kHeaderCount = 256;
// 16 MiB, applied to a declared Content-Length before any of the body is read, and to the running
// total of a chunked body.
constexpr uint64_t kBodyLimit = 16777216;
constexpr size_t kReadBuffer = 8192;
// The time a client has to send its whole request, head and body, unless
// PELK_REQUEST_TIMEOUT_MS says otherwise: a phone on a slow link sends a chat in far less.
constexpr uint64_t kDefaultRequestMs = 60000;
// Connections still sending their request; past this, the oldest of those that have taken
// longer than the grace period make room for newcomers.
constexpr size_t kMaxPending = 32;
constexpr auto kPendingGrace = std::chrono::seconds(1);
// Shared by the two places that can notice an eviction: the reader while it waits, and
// `handle_connection` once the request is in.
constexpr const char* kEvictedMessage = "the request came too slowly while other clients waited";
// How long a refused connection's request is read away, so that closing it does not reset
// the answer before the client has read it.
constexpr auto kLingerTime = std::chrono::seconds(2);

using SteadyClock = std::chrono::steady_clock;

// Guards `g_page_dir`, which connection threads read. While the directory is unset, the built-in
// chat page is served and nothing under /web/ is found.
std::mutex g_page_mutex;
std::optional<std::string> g_page_dir;

// Returns a copy, so that the lock is not held while the caller reads files.
std::optional<std::string> page_directory() {
  std::lock_guard<std::mutex> lock(g_page_mutex);
  return g_page_dir;
}

// A status sent for the first time needs a case here, or its status line will read "Internal
// Server Error" beside the new number.
const char* reason_of(unsigned status) {
  switch (status) {
    case 200: return "OK";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 421: return "Misdirected Request";
    case 408: return "Request Timeout";
    case 431: return "Request Header Fields Too Large";
    case 501: return "Not Implemented";
    case 503: return "Service Unavailable";
    default: return "Internal Server Error";
  }
}

// After this a blocking read that gets no bytes in the given time fails with EAGAIN instead of
// waiting on.
void set_receive_timeout(int fd, long seconds, long micros) {
  timeval tv{seconds, micros};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
}

uint64_t request_timeout_ms() {
  // Worked out once, on the first call; C++ makes the initialisation of a local static safe
  // between threads. Later changes to the environment have no effect.
  static const uint64_t ms = [] {
    // A bad value is refused where the command starts; 0 keeps the default.
    auto n = env_count("PELK_REQUEST_TIMEOUT_MS");
    // The first `*` opens the result, the second the optional inside it. The test before it has
    // made sure of both, since an unset variable counts as 0 here.
    return n.ok() && n->value_or(0) > 0 ? **n : kDefaultRequestMs;
  }();
  return ms;
}

std::string timeout_message() {
  uint64_t ms = request_timeout_ms();
  // Whole seconds read as seconds: 60000 gives "60 s", while 1500 gives "1500 ms".
  std::string span = ms % 1000 == 0 ? std::to_string(ms / 1000) + " s" : std::to_string(ms) + " ms";
  return "the request did not arrive whole within " + span;
}

// A connection that has not yet sent its whole request.
struct PendingRequest {
  // Borrowed: the connection's context owns the socket. The number may be used only while the
  // entry is in the list.
  int fd = -1;
  // Set when the entry is added; the grace period counts from here.
  SteadyClock::time_point since;
  // Atomic because the accept thread sets it while the connection's own thread reads it without
  // the list's lock.
  std::atomic<bool> evicted{false};
  ConnectionSlot slot;  // held here while the request is read, so that an eviction frees it at once
};

// The connections still sending their request, oldest first. An evicted one gives its slot
// back at once and has its reading side shut down, so that its thread wakes and answers 408.
class PendingRequests {
 public:
  std::shared_ptr<PendingRequest> add(int fd, ConnectionSlot slot) {
    auto p = std::make_shared<PendingRequest>();
    p->fd = fd;
    p->since = SteadyClock::now();
    p->slot = std::move(slot);
    std::lock_guard<std::mutex> lock(mutex_);
    // Appending keeps the list in order of `since`, because the accept thread alone adds entries.
    // `evict_over` relies on that order.
    list_.push_back(p);
    return p;
  }
  // Called before the connection's socket is closed, so that no shutdown reaches a reused number.
  // Returns the connection's slot; an evicted connection has none left.
  ConnectionSlot remove(const std::shared_ptr<PendingRequest>& p) {
    std::lock_guard<std::mutex> lock(mutex_);
    // Does nothing for an entry that was evicted, as it has already left the list. The shared lock
    // means an eviction has either finished before this call or can no longer happen to this
    // entry.
    list_.remove(p);
    return std::move(p->slot);
  }
  // Evicts the oldest connections past the grace period while more than `keep` are pending.
  void evict_over(size_t keep) {
    std::lock_guard<std::mutex> lock(mutex_);
    auto now = SteadyClock::now();
    // With 34 pending and `keep` at 32, at most the two oldest go.
    for (auto it = list_.begin(); it != list_.end() && list_.size() > keep;) {
      // The list runs from oldest to youngest, so once one entry is within its grace period the
      // rest are too.
      if (now - (*it)->since < kPendingGrace) break;
      (*it)->evicted.store(true);
      (*it)->slot.reset();
      ::shutdown((*it)->fd, SHUT_RD);
      // The connection's thread still shares the entry, so its `evicted` flag stays readable after
      // this.
      it = list_.erase(it);
    }
  }

 private:
  std::mutex mutex_;
  std::list<std::shared_ptr<PendingRequest>> list_;
};

// Refused connections are kept open for a short while, their request read away, so that the
// refusal arrives whole rather than as a reset. One thread does it for all of them.
class Linger {
 public:
  // Takes ownership of the socket. The answer must already have been sent, since the shutdown ends
  // the writing side; what was written before it still reaches the client, followed by the end of
  // the stream.
  void add(UniqueFd fd) {
    ::shutdown(fd.get(), SHUT_WR);
    std::lock_guard<std::mutex> lock(mutex_);
    incoming_.push_back({std::move(fd), SteadyClock::now() + kLingerTime});
    // The thread starts with the first refused connection. `started_` is read and set under the
    // mutex, so two callers cannot start two threads.
    if (!started_) {
      try {
        std::thread([this] { run(); }).detach();
        // Set only after the thread exists, so that a failed start is tried again at the next
        // call.
        started_ = true;
      } catch (const std::system_error&) {
        incoming_.clear();  // no thread: close at once
      }
    }
  }

 private:
  struct Entry {
    UniqueFd fd;
    SteadyClock::time_point until;
  };
  void run() {
    // Belongs to this thread alone and needs no lock; `incoming_` is the one way in.
    std::vector<Entry> open;
    char scratch[16384];
    for (;;) {
      {
        // Held just for the hand-over, so that `add` does not wait behind the poll below.
        std::lock_guard<std::mutex> lock(mutex_);
        for (auto& e : incoming_) open.push_back(std::move(e));
        incoming_.clear();
      }
      if (open.empty()) {
        // Nothing is open, so this looks for newcomers about 50 times a second. The poll below has
        // the same 20 ms limit, so a newcomer waits no longer when other sockets are open.
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        continue;
      }
      std::vector<pollfd> fds;
      // Entry i of `fds` belongs to entry i of `open`; `open` must keep its size and order until
      // the loop below has used both.
      for (const auto& e : open) fds.push_back({e.fd.get(), POLLIN, 0});
      ::poll(fds.data(), fds.size(), 20);
      auto now = SteadyClock::now();
      std::vector<Entry> kept;
      for (size_t i = 0; i < open.size(); ++i) {
        bool done = now >= open[i].until;
        if (!done && (fds[i].revents & (POLLIN | POLLHUP | POLLERR))) {
          // One read of at most 16 KiB per socket and round, without waiting, so that one busy
          // client cannot hold up the others. The bytes are thrown away.
          ssize_t n = ::recv(open[i].fd.get(), scratch, sizeof scratch, MSG_DONTWAIT);
          // 0 means the client has closed its side; an error other than "nothing yet" or an
          // interruption means the connection is gone. Either way there is nobody left to wait
          // for.
          done = n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR);
        }
        if (!done) kept.push_back(std::move(open[i]));
      }
      // Entries that were not moved to `kept` are destroyed here, which closes their sockets.
      open = std::move(kept);
    }
  }

  std::mutex mutex_;
  std::vector<Entry> incoming_;
  bool started_ = false;
};

Linger& linger() {
  static Linger* l = new Linger();  // never destroyed: its thread outlives main's return
  return *l;
}

// What one connection's thread needs, moved into that thread whole. The model name and the key
// digest are shared with the other connections and constant, so they are read without a lock.
struct ConnectionContext {
  Sender<EngineMsg> engine;
  uint64_t context_length = 0;
  std::shared_ptr<const std::string> model_name;
  std::shared_ptr<const std::optional<std::string>> key_digest;
  std::shared_ptr<std::atomic<bool>> loading;
  // Empty while the request is being read, when the pending entry holds the slot.
  // `handle_connection` takes it back afterwards, and `send_job` passes it on with the request.
  ConnectionSlot slot;
  uint64_t connection_id = 0;
  UniqueFd socket;
  uint16_t port = 0;
  bool checks_on = true;
  std::shared_ptr<PendingRequests> pending_list;
  std::shared_ptr<PendingRequest> pending;  // until the request is read
};

using ReadFailure = RequestReadFailure;

// Reads lines and counted bytes from one socket through one buffer. A read for a header line may
// already have fetched part of the body, so the body must be read through the same object. It does
// not own the descriptor, and `evicted` may be null.
class LineReader {
 public:
  LineReader(int fd, SteadyClock::time_point deadline, const std::atomic<bool>* evicted)
      : fd_(fd), deadline_(deadline), evicted_(evicted) {}

  // Appends up to and including the next LF (or to the end of the stream), never more than
  // budget + 1 bytes. Returns whether any byte was read.
  Result<bool, ReadFailure> read_line(size_t& budget, std::string& line) {
    size_t taken = 0;
    for (;;) {
      if (pos_ == len_) {
        auto filled = read_some(buf_, sizeof buf_);
        if (!filled) return err(filled.error());
        pos_ = 0;
        len_ = *filled;
        // The stream has ended. Bytes taken so far are still returned as a line without its LF,
        // which a caller can tell by the last character.
        if (!*filled) break;
      }
      // One byte beyond the budget is let in so that going over can be seen. With a budget of 10,
      // a line of 10 bytes passes and the eleventh byte makes `taken` 11, which is refused below.
      // `taken` is at most `budget` here, so there is room for at least one byte.
      size_t room = budget + 1 - taken;
      size_t n = std::min(len_ - pos_, room);
      const char* start = buf_ + pos_;
      const void* lf = std::memchr(start, '\n', n);
      size_t take = lf ? static_cast<size_t>(static_cast<const char*>(lf) - start) + 1 : n;
      line.append(start, take);
      pos_ += take;
      taken += take;
      if (lf || taken > budget) break;
    }
    if (taken > budget)
      return err(ReadFailure{431, "the request's header block is over " + std::to_string(kHeaderBudget / 1024) + " KiB"});
    // The budget is the caller's and shrinks from line to line, so it limits the sum of the lines
    // and not each one.
    budget -= taken;
    return taken > 0;
  }

  // Exactly n bytes appended to out, those already buffered first.
  std::optional<ReadFailure> read_exact(uint64_t n, std::string& out) {
    // For n = 100 with 30 bytes in the buffer, 30 are copied and the remaining 70 are read
    // straight into `out`, without passing through the buffer.
    size_t buffered = std::min<uint64_t>(len_ - pos_, n);
    out.append(buf_ + pos_, buffered);
    pos_ += buffered;
    n -= buffered;
    size_t old = out.size();
    // Makes the whole space at once, before the bytes have come, so callers must check n against
    // the body limit first. The failure paths below shrink `out` back to the bytes that did
    // arrive.
    out.resize(old + n);
    size_t have = 0;
    while (have < n) {
      auto got = read_some(out.data() + old + have, n - have);
      if (!got) {
        out.resize(old + have);
        return got.error();
      }
      if (*got == 0) {
        out.resize(old + have);
        return ReadFailure{400, "failed to fill whole buffer"};
      }
      have += *got;
    }
    return std::nullopt;
  }

 private:
  // Waits for bytes until the request's deadline; 0 at the end of the stream.
  Result<size_t, ReadFailure> read_some(char* dst, size_t want) {
    for (;;) {
      // Taken anew on each turn against a fixed deadline, so a client that sends a byte now and
      // then gains no extra time.
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline_ - SteadyClock::now()).count();
      if (left <= 0) return err(ReadFailure{408, timeout_message()});
      pollfd p{fd_, POLLIN, 0};
      // Waits at most a second at a time, which also keeps the value within an int however long
      // the configured timeout is.
      int ready = ::poll(&p, 1, static_cast<int>(std::min<long long>(left, 1000)));
      if (ready < 0 && errno == EINTR) continue;
      if (ready < 0) return err(ReadFailure{400, os_error_text(errno)});
      if (ready == 0) continue;
      ssize_t n = ::read(fd_, dst, want);
      // Readiness is only a hint: a read may still find nothing or be interrupted, and then the
      // wait starts over.
      if (n < 0 && (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK)) continue;
      // Must come before the result is used: an eviction shuts the reading side down, so the read
      // returns 0 and would otherwise pass for a client that had finished sending.
      if (evicted_ && evicted_->load())
        return err(ReadFailure{408, kEvictedMessage});
      if (n < 0) return err(ReadFailure{400, os_error_text(errno)});
      return static_cast<size_t>(n);
    }
  }

  int fd_;
  SteadyClock::time_point deadline_;
  const std::atomic<bool>* evicted_;
  char buf_[kReadBuffer];
  size_t pos_ = 0, len_ = 0;
};

// A chunked body (RFC 9112, 7.1): chunk sizes in hex (extensions ignored), each chunk
// followed by CR LF, a last chunk of size 0 and trailer lines up to a blank line (ignored).
std::optional<ReadFailure> read_chunked_body(LineReader& reader, std::string& body) {
  const ReadFailure malformed{400, "the request's chunked body is malformed"};
  size_t budget = kHeaderBudget;  // for the size lines and the trailers together
  // Reads the next line into `line`, drawing on the shared budget. On success the line ends in LF,
  // which the parsing below depends on.
  auto line_of = [&](std::string& line) -> std::optional<ReadFailure> {
    line.clear();
    auto got = reader.read_line(budget, line);
    // An exhausted budget is reported as a malformed body, because the reader's own message speaks
    // of the header block, which was fine.
    if (!got) return got.error().status == 431 ? malformed : got.error();
    // A line without its LF means that the stream ended in the middle of the body.
    if (!*got || line.back() != '\n') return ReadFailure{400, "failed to fill whole buffer"};
    return std::nullopt;
  };
  std::string line;
  for (;;) {
    if (auto e = line_of(line)) return e;
    uint64_t size = 0;
    size_t i = 0;
    for (; i < line.size(); ++i) {
      char c = line[i];
      // The value of a hex digit in either case, or -1 for any other character, which ends the
      // number.
      int d = c >= '0' && c <= '9' ? c - '0' : c >= 'a' && c <= 'f' ? c - 'a' + 10 : c >= 'A' && c <= 'F' ? c - 'A' + 10 : -1;
      if (d < 0) break;
      size = size * 16 + static_cast<uint64_t>(d);
      // Checked after each digit, so `size` is at most 2^24 before the next multiplication and
      // cannot overflow. "1A" gives 1 * 16 + 10 = 26.
      if (size > kBodyLimit) return ReadFailure{400, "the request's body is too large"};
    }
    std::string_view rest = std::string_view(line).substr(i);
    while (!rest.empty() && (rest.front() == ' ' || rest.front() == '\t')) rest.remove_prefix(1);
    // `rest` is not empty here: the line ends in LF, and neither the digit loop nor the skipping
    // of blanks passes that. No digit at all (i is 0), or anything but an extension or the line's
    // end after the number, is malformed.
    if (i == 0 || !(rest.front() == ';' || rest == "\r\n" || rest == "\n")) return malformed;
    if (size == 0) break;
    // Compares with the room left rather than adding up. Earlier chunks passed the same test, so
    // the subtraction does not go below zero.
    if (size > kBodyLimit - body.size()) return ReadFailure{400, "the request's body is too large"};
    if (auto e = reader.read_exact(size, body)) return e;
    // The line end after the chunk's data. If the data was longer than its stated size, the
    // surplus shows up here and the body is refused.
    if (auto e = line_of(line)) return e;
    if (line != "\r\n" && line != "\n") return malformed;
  }
  // Read to the blank line although their content is dropped; they still count against the budget,
  // so they cannot go on forever.
  for (;;) {  // trailers
    if (auto e = line_of(line)) return e;
    if (line == "\r\n" || line == "\n") return std::nullopt;
  }
}

// Decodes and encodes again character by character, so that the parsing after it works on what
// `next_char` makes of the bytes and not on the raw input.
std::string decode_lossy(std::string_view bytes) {
  std::string out;
  size_t pos = 0;
  while (pos < bytes.size()) append_utf8(out, next_char(bytes, pos));
  return out;
}

// Runs of white space count as one separator, and leading or trailing space gives no empty word:
// "GET  /stats" gives two words.
std::vector<std::string> split_words(std::string_view text) {
  std::vector<std::string> words;
  size_t pos = 0;
  std::string word;
  while (pos < text.size()) {
    size_t start = pos;
    char32_t c = next_char(text, pos);
    if (is_unicode_space(c)) {
      if (!word.empty()) words.push_back(std::move(word));
      // A moved-from string has no promised content, so it is cleared before the next word.
      word.clear();
    } else {
      word.append(text, start, pos - start);
    }
  }
  if (!word.empty()) words.push_back(std::move(word));
  return words;
}

bool starts_with(std::string_view s, std::string_view prefix) { return s.substr(0, prefix.size()) == prefix; }

// Changes A to Z alone and leaves other bytes as they are, so the result has the same length as
// the input.
std::string lower_ascii(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

uint64_t parse_content_length(std::string_view v) {
  if (!v.empty() && v[0] == '+') v.remove_prefix(1);
  if (v.empty()) return 0;
  uint64_t n = 0;
  for (char c : v) {
    if (c < '0' || c > '9') return 0;
    uint64_t d = static_cast<uint64_t>(c - '0');
    // Tests the next step before it is taken: n * 10 + d fits in 64 bits exactly when n is at most
    // (UINT64_MAX - d) / 10.
    if (n > (UINT64_MAX - d) / 10) return 0;
    n = n * 10 + d;
  }
  return n;
}

// Cuts at the first colon, so "Host: localhost:8080" gives "localhost:8080". The callers have
// already matched a header name with its colon.
std::string header_value(std::string_view line) {
  size_t colon = line.find(':');
  return std::string(trim_unicode_space(line.substr(colon + 1)));
}

// For failures while reading the request, when there are no CORS lines to add yet.
void answer(int fd, unsigned status, std::string_view message) {
  send_response(fd, status, "application/json", "", error_body(message, status));
}

void drain(int fd) {
  shutdown(fd, SHUT_WR);
  set_receive_timeout(fd, 0, 500000);
  auto start = std::chrono::steady_clock::now();
  char scratch[16384];
  while (std::chrono::steady_clock::now() - start < std::chrono::seconds(3)) {
    ssize_t n = ::read(fd, scratch, sizeof scratch);
    if (n <= 0) break;
  }
}

}  // namespace

// Ends in one of three ways: a request, a failure with the status to answer, or an empty optional
// when the client closed without sending a byte. The caller keeps ownership of `fd`. `evicted` may
// be null; otherwise it must stay valid for the whole call.
Result<std::optional<HttpRequest>, RequestReadFailure> read_http_request(int fd, const std::atomic<bool>* evicted) {
  // Fixed once for the request line, the headers and the body together.
  auto deadline = SteadyClock::now() + std::chrono::milliseconds(request_timeout_ms());
  int dup = fcntl(fd, F_DUPFD_CLOEXEC, 0);
  if (dup < 0) return err(ReadFailure{400, os_error_text(errno)});
  // Closes the duplicate on every return below and leaves the caller's descriptor open.
  UniqueFd reading(dup);
  LineReader reader(reading.get(), deadline, evicted);
  size_t budget = kHeaderBudget;
  std::string line;
  auto first = reader.read_line(budget, line);
  if (!first) return err(first.error());
  if (!*first) return std::optional<HttpRequest>();
  HttpRequest req;
  auto words = split_words(decode_lossy(line));
  // Missing words leave their fields as they were; a line of one word gives a method without a
  // target.
  if (words.size() > 0) req.method = words[0];
  if (words.size() > 1) req.target = words[1];
  std::string version = words.size() > 2 ? words[2] : "";
  req.http10 = version == "HTTP/1.0";

  std::optional<uint64_t> content_length;
  bool lengths_differ = false, host_seen = false;
  std::optional<std::string> transfer_encoding;
  bool expect_continue = false;
  size_t headers = 0;
  for (;;) {
    line.clear();
    auto got = reader.read_line(budget, line);
    if (!got) return err(got.error());
    if (!*got || line == "\n" || line == "\r\n") break;
    // The test comes before the count goes up, so 256 headers pass and the 257th is refused.
    if (headers == kHeaderCount)
      return err(ReadFailure{431, "the request has more than " + std::to_string(kHeaderCount) + " headers"});
    ++headers;
    std::string text = decode_lossy(line);
    // Names are matched on this copy without regard to case, while values are cut from `text`,
    // since keys and origins must keep their case.
    std::string lower = lower_ascii(text);
    if (starts_with(lower, "content-length:")) {
      uint64_t n = parse_content_length(header_value(text));
      // Repeated lengths are tolerated when they agree: 5 and 5 pass, 5 and 7 are refused after
      // the loop.
      lengths_differ = lengths_differ || (content_length && *content_length != n);
      content_length = n;
    } else if (starts_with(lower, "transfer-encoding:")) {
      std::string value = header_value(text);
      // Repeated headers are joined as one list, as HTTP defines, so "gzip" followed by "chunked"
      // becomes "gzip, chunked" and is refused below.
      transfer_encoding = transfer_encoding ? *transfer_encoding + ", " + value : value;
    } else if (starts_with(lower, "authorization:")) {
      req.authorization = header_value(text);
    } else if (starts_with(lower, "x-api-key:")) {
      req.x_api_key = header_value(text);
    } else if (starts_with(lower, "host:")) {
      req.host = header_value(text);
      host_seen = true;
    } else if (starts_with(lower, "origin:")) {
      req.origin = header_value(text);
    } else if (starts_with(lower, "access-control-request-method:")) {
      req.access_control_request_method = header_value(text);
    } else if (starts_with(lower, "access-control-request-headers:")) {
      req.access_control_request_headers = header_value(text);
    } else if (starts_with(lower, "expect:")) {
      if (lower.find("100-continue") != std::string::npos) expect_continue = true;
    }
  }
  // The framing must be unambiguous: a body whose end two parties could read differently is
  // the start of a smuggled request.
  if (lengths_differ) return err(ReadFailure{400, "the request has two Content-Length headers that differ"});
  if (transfer_encoding && content_length)
    return err(ReadFailure{400, "the request has both Content-Length and Transfer-Encoding"});
  if (version == "HTTP/1.1" && !host_seen) return err(ReadFailure{400, "an HTTP/1.1 request without a Host header"});
  if (transfer_encoding && lower_ascii(*transfer_encoding) != "chunked")
    return err(ReadFailure{501, "Transfer-Encoding " + quote_short(*transfer_encoding) +
                                    ": this server reads chunked bodies alone"});
  // Before `read_exact`, which makes room for the full length in advance.
  if (content_length.value_or(0) > kBodyLimit) return err(ReadFailure{400, "the request's body is too large"});
  // Sent only after the checks above, so that a client waiting for leave to send is not asked for
  // a body that would be refused anyway.
  if (expect_continue) send_all(fd, "HTTP/1.1 100 Continue\r\n\r\n");
  if (transfer_encoding) {
    if (auto e = read_chunked_body(reader, req.body)) return err(std::move(*e));
  } else if (auto e = reader.read_exact(content_length.value_or(0), req.body)) {
    return err(std::move(*e));
  }
  // Keeps these two headers for a real CORS preflight alone: an OPTIONS request that names a
  // method. On other requests they mean nothing and are dropped.
  if (!(req.method == "OPTIONS" && req.access_control_request_method)) {
    req.access_control_request_method.reset();
    req.access_control_request_headers.reset();
  }
  return std::optional<HttpRequest>(std::move(req));
}

namespace {

const char* asset_type(std::string_view name) {
  // The last dot decides, so "chat.min.js" counts as "js". A name without a dot is compared whole,
  // and unknown endings go out as plain bytes.
  size_t dot = name.rfind('.');
  std::string_view ext = dot == std::string_view::npos ? name : name.substr(dot + 1);
  if (ext == "woff2") return "font/woff2";
  if (ext == "svg") return "image/svg+xml";
  if (ext == "css") return "text/css; charset=utf-8";
  if (ext == "js") return "text/javascript; charset=utf-8";
  return "application/octet-stream";
}

// Admits a plain file name and nothing that could lead to another directory: a slash is not among
// the permitted characters, and a leading dot is refused, which covers ".." and hidden files.
bool asset_name_ok(std::string_view name) {
  if (name.empty() || name[0] == '.') return false;
  for (char c : name) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
              c == '_';
    if (!ok) return false;
  }
  return true;
}

// Each line carries its own CR LF because the block is pasted into the header as it is. The policy
// starts from nothing and allows inline scripts and styles, data: images and connections back to
// this server.
constexpr std::string_view kSecurityLines =
    "Content-Security-Policy: default-src 'none'; script-src 'unsafe-inline'; style-src 'unsafe-inline'; "
    "connect-src 'self'; img-src data:; base-uri 'none'; form-action 'none'; frame-ancestors 'none'\r\n"
    "X-Content-Type-Options: nosniff\r\n"
    "Referrer-Policy: no-referrer\r\n";

// For HEAD the header is the same as for GET, with the length of the body that GET would send, and
// the body is left out.
void send_page(int fd, const HttpRequest& req, bool head) {
  std::string body;
  bool builtin = true;
  if (auto dir = page_directory()) {
    builtin = false;
    std::string path = *dir + "/chat.html";
    // Read again for each request, so an edited page shows on the next load. A file that cannot be
    // read gives a page naming the path and the error, still with status 200.
    auto file = read_file(path);
    body = file ? std::move(*file) : "<p>" + path + ": " + os_error_text(file.error().err) + "</p>";
  } else {
    body = std::string(builtin_chat_page());
  }
  std::string header = "HTTP/1.1 200 OK\r\nContent-Type: text/html; charset=utf-8\r\nContent-Length: " +
                       std::to_string(body.size()) + "\r\nCache-Control: no-store\r\n";
  // A page from the page directory goes without them: the policy would block scripts, styles and
  // fonts loaded from /web/.
  if (builtin) header += kSecurityLines;
  header += req.cors_headers;
  header += "Connection: close\r\n\r\n";
  if (!send_all(fd, header) || head) return;
  send_all(fd, body);
}

std::string models_json(const std::string& name, uint64_t context_length) {
  timespec ts{};
  long long now = 0;
  // "created" is the time of this request, or 0 when the clock gives nothing usable.
  if (clock_gettime(CLOCK_REALTIME, &ts) == 0 && ts.tv_sec > 0) now = ts.tv_sec;
  return "{\"object\":\"list\",\"data\":[{\"id\":" + json_quote(name) + ",\"object\":\"model\",\"created\":" +
         std::to_string(now) + ",\"owned_by\":\"pelk\",\"max_model_len\":" + std::to_string(context_length) + "}]}";
}

// Hands the request to the engine, which writes the reply itself; the connection's thread then
// ends without waiting for it.
void send_job(ConnectionContext& ctx, HttpRequest&& req, std::string_view path) {
  // The connection's thread closes its own descriptor when it ends, so the job needs one of its
  // own. The TCP connection stays up until the last descriptor is closed.
  int dup = fcntl(ctx.socket.get(), F_DUPFD_CLOEXEC, 0);
  if (dup < 0) {
    answer(ctx.socket.get(), 503, os_error_text(errno));
    return;
  }
  EngineMsg msg;
  if (path == "/v1/chat/completions" || path == "/v1/completions") {
    // The slot travels with the job, so the connection goes on counting towards the limit after
    // its thread has ended.
    msg = OpenAiJob{path == "/v1/chat/completions", UniqueFd(dup), ctx.connection_id, std::move(req),
                    std::move(ctx.slot)};
  } else {
    // "count_tokens" has 12 characters. The length is tested first because a shorter path would
    // make the subtraction wrap around.
    bool count = path.size() >= 12 && path.substr(path.size() - 12) == "count_tokens";
    msg = AnthropicJob{count, UniqueFd(dup), ctx.connection_id, std::move(req), std::move(ctx.slot)};
  }
  // The job and its descriptor have gone into the message, but `ctx.socket` is still open and can
  // carry the refusal.
  if (!ctx.engine.send(std::move(msg)))
    send_response(ctx.socket.get(), 503, "application/json", "", error_body(kEngineNotRunningText, 503));
}

void route(ConnectionContext& ctx, HttpRequest&& req) {
  int fd = ctx.socket.get();
  std::string_view target = req.target;
  // The query is cut off: "/stats?x=1" is routed as "/stats". This is a copy rather than a view,
  // so it stays valid when the request is moved into a job.
  std::string path(target.substr(0, target.find('?')));
  const std::string& m = req.method;
  const std::string& cors = req.cors_headers;
  if ((path == "/" || path == "/index.html") && (m == "GET" || m == "HEAD")) return send_page(fd, req, m == "HEAD");
  if (m == "GET" && starts_with(path, "/web/")) {
    auto dir = page_directory();
    // Drops the five characters of "/web/".
    std::string name = path.substr(5);
    // No page directory, an unsuitable name and an unreadable file all end in the same 404.
    if (dir && asset_name_ok(name)) {
      if (auto file = read_file(*dir + "/web/" + name)) {
        send_response(fd, 200, asset_type(name), cors, *file);
        return;
      }
    }
    send_response(fd, 404, "application/json", cors, error_body("not found", 404));
    return;
  }
  if (m == "GET" && path == "/stats") {
    send_response(fd, 200, "application/json", cors, engine_stats_json());
    return;
  }
  if (m == "GET" && (path == "/health" || path == "/v1/health")) {
    // Lets a client that polls for readiness tell a model still loading (503) from one that can
    // answer (200).
    if (ctx.loading && ctx.loading->load())
      send_response(fd, 503, "application/json", cors, "{\"status\":\"loading\"}");
    else
      send_response(fd, 200, "application/json", cors, "{\"status\":\"ok\"}");
    return;
  }
  if (m == "GET" && path == "/v1/models") {
    send_response(fd, 200, "application/json", cors, models_json(*ctx.model_name, ctx.context_length));
    return;
  }
  if (m == "GET" && path == "/v1/pelk/status" && monitor_has_mode()) {
    send_response(fd, 200, "application/json", cors, write_live_status(*ctx.model_name));
    return;
  }
  if (m == "POST" && (path == "/v1/chat/completions" || path == "/v1/completions" || path == "/v1/messages" ||
                      path == "/v1/messages/count_tokens"))
    return send_job(ctx, std::move(req), path);
  // Reached when the path is known but the method did not match above, as with GET /v1/messages;
  // unknown paths fall through to the 404.
  if (path == "/v1/models" || path == "/v1/messages" || path == "/v1/completions" || path == "/v1/chat/completions") {
    send_response(fd, 405, "application/json", cors, error_body("method not allowed", 405));
    return;
  }
  send_response(fd, 404, "application/json", cors, error_body("not found", 404));
}

// Takes one request from reading to its answer or to the engine. The order of the checks matters:
// Host and Origin first, then CORS, which answers preflights and sets the lines that later replies
// carry, then the key, then the route. A browser sends its preflight without the key, so the key
// check must not come before it.
void handle_connection(ConnectionContext& ctx) {
  int fd = ctx.socket.get();
  // The flag lives in the pending entry, which `ctx.pending` keeps alive until the read is over.
  auto read = read_http_request(fd, ctx.pending ? &ctx.pending->evicted : nullptr);
  if (ctx.pending) {
    // From here on no eviction can shut this socket down. The slot comes back empty if one already
    // has.
    ctx.slot = ctx.pending_list->remove(ctx.pending);
    ctx.pending = nullptr;
    // Evicted just as its request came whole: its slot went to another client.
    if (read && !ctx.slot) read = err(ReadFailure{408, kEvictedMessage});
  }
  if (!read) {
    answer(fd, read.error().status, read.error().message);
    // The client may still be sending its long header, so the rest is read away on this thread.
    if (read.error().status == 431) drain(fd);
    // The socket moves to the lingering thread, so this thread ends and gives its slot back
    // without waiting for a slow client.
    if (read.error().status == 408) linger().add(std::move(ctx.socket));
    return;
  }
  // The client closed without asking anything, so there is nothing to answer.
  if (!*read) return;
  HttpRequest req = std::move(**read);
  if (ctx.checks_on) {
    if (auto refused = loopback_refusal(req)) {
      send_response(fd, refused->status, refused->content_type, refused->extra_headers, refused->body);
      return;
    }
  }
  if (auto preflight = cors_answer(req, ctx.checks_on, ctx.port)) {
    send_response(fd, preflight->status, preflight->content_type, preflight->extra_headers, preflight->body);
    return;
  }
  if (auto refused = api_key_refusal(req, *ctx.key_digest)) {
    send_response(fd, refused->status, refused->content_type, refused->extra_headers, refused->body);
    return;
  }
  route(ctx, std::move(req));
}

struct ListenerState {
  Sender<EngineMsg> engine;
  uint64_t context_length = 0;
  std::shared_ptr<std::atomic<uint64_t>> live;
  std::shared_ptr<const std::string> model_name;
  std::shared_ptr<const std::optional<std::string>> key_digest;
  std::shared_ptr<std::atomic<bool>> loading;
  UniqueFd listener;
  uint16_t port = 0;
  bool checks_on = true;
};

// Runs for the life of the process on a thread of its own, the single place where connections are
// accepted, counted and evicted.
void accept_loop(ListenerState state) {
  uint64_t served = 0;
  auto pending = std::make_shared<PendingRequests>();
  for (;;) {
    sockaddr_storage peer{};
    socklen_t len = sizeof peer;
    int fd = accept4(state.listener.get(), reinterpret_cast<sockaddr*>(&peer), &len, SOCK_CLOEXEC);
    if (fd < 0) {
      // Out of descriptors or memory: wait a little instead of spinning on the same failure.
      if (errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
      continue;
    }
    // Owns the descriptor from here, so that the early `continue` paths close it.
    UniqueFd conn(fd);
    if (peer.ss_family != AF_INET && peer.ss_family != AF_INET6) continue;
    int one = 1;
    // Sends small writes at once instead of holding them back to be merged, which matters for
    // replies streamed piece by piece.
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    // Clients that hold a connection without sending their request make room for this one:
    // when too many are pending, or when every slot is taken, the slowest go first.
    bool full = state.live->load() >= kMaxConnections;
    pending->evict_over(full ? kMaxPending / 2 : kMaxPending);
    // `fetch_add` returns the count before this connection. Counting first and undoing it on
    // refusal keeps the limit exact even while other threads give slots back.
    if (state.live->fetch_add(1) >= kMaxConnections) {
      state.live->fetch_sub(1);
      send_response(fd, 503, "application/json", "", error_body("too many connections", 503));
      linger().add(std::move(conn));
      continue;
    }
    // The slot is given back when its last holder (the pending list while the request is read,
    // then this connection, or the job it hands its request to) lets go of it.
    auto live = state.live;
    // The lambda holds its own share of the counter, so the counter is there whenever the slot is
    // released.
    ConnectionSlot slot(static_cast<void*>(live.get()), [live](void*) { live->fetch_sub(1); });
    // The slot starts empty because the pending entry is about to hold it. `conn` is moved away
    // here; `fd` still has the number, which stays valid while the context lives.
    ConnectionContext ctx{state.engine, state.context_length, state.model_name, state.key_digest, state.loading,
                          nullptr, ++served, std::move(conn), state.port, state.checks_on,
                          pending, nullptr};
    // Must precede the start of the thread, which takes the entry out of the list again once the
    // request is read.
    auto entry = pending->add(fd, std::move(slot));
    ctx.pending = entry;
    try {
      std::thread([ctx = std::move(ctx)]() mutable {
        handle_connection(ctx);
        // The socket goes before the slot, so a connection stops being counted only after its
        // descriptor is closed.
        ctx.socket.reset();
        ctx.slot.reset();
      }).detach();
    } catch (const std::system_error&) {
      // No thread for it: the lost context has closed the socket; the entry leaves the pending
      // list, which only this loop evicts from, and gives the slot back.
      pending->remove(entry);
    }
  }
}

// Splits "host:port" (the host may be a bracketed IPv6 literal).
std::pair<std::string, std::string> split_address(const std::string& address) {
  // The last colon separates the port, so "[::1]:8080" gives "::1" and "8080". Without a colon the
  // port is empty.
  size_t colon = address.rfind(':');
  if (colon == std::string::npos) return {address, ""};
  std::string host = address.substr(0, colon);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  return {host, address.substr(colon + 1)};
}

}  // namespace

bool send_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    // The kernel may take only part of the bytes, hence the loop. MSG_NOSIGNAL turns a write to a
    // closed connection into an error; by default it would raise SIGPIPE and end the process.
    ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    bytes.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

// HTTP/1.0 has no chunked coding, so for such a client the close of the connection marks the end
// of the reply.
StreamOut stream_out(int fd, const HttpRequest& request) { return StreamOut{fd, !request.http10}; }

bool start_event_stream_reply(const StreamOut& out, std::string_view extra_headers) {
  std::string header = "HTTP/1.1 200 OK\r\nContent-Type: text/event-stream\r\nCache-Control: no-store\r\n";
  header += extra_headers;
  if (out.chunked) header += "Transfer-Encoding: chunked\r\n";
  header += "Connection: close\r\n\r\n";
  return send_all(out.fd, header);
}

// On a chunked reply `bytes` must not be empty, because a chunk of size 0 ends the stream. Ten
// bytes go out as "a", CR LF, the bytes and CR LF, in one string so that size and data are written
// together.
bool send_stream_piece(const StreamOut& out, std::string_view bytes) {
  if (!out.chunked) return send_all(out.fd, bytes);
  char size[24];
  std::snprintf(size, sizeof size, "%zx\r\n", bytes.size());
  return send_all(out.fd, std::string(size) + std::string(bytes) + "\r\n");
}

// Without chunks there is nothing to send and the answer is true; the end shows when the socket
// closes.
bool end_stream(const StreamOut& out) { return !out.chunked || send_all(out.fd, "0\r\n\r\n"); }

bool host_is_loopback(std::string_view host) {
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  if (host == "localhost" || host == "::1") return true;
  in_addr v4{};
  std::string text(host);
  if (inet_pton(AF_INET, text.c_str(), &v4) == 1) return (ntohl(v4.s_addr) >> 24) == 127;
  in6_addr v6{};
  if (inet_pton(AF_INET6, text.c_str(), &v6) == 1) return IN6_IS_ADDR_LOOPBACK(&v6);
  return false;
}

bool peer_closed(int fd) {
  // One call without waiting: the whole-reply loops ask at every token.
  char byte;
  // Peeking leaves the byte in the queue for a later read. 0 means the client has finished
  // sending, which counts as closed here; "nothing to read yet" means it is still there.
  ssize_t n = ::recv(fd, &byte, 1, MSG_PEEK | MSG_DONTWAIT);
  return n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR);
}

void set_page_directory(std::string dir) {
  std::lock_guard<std::mutex> lock(g_page_mutex);
  g_page_dir = std::move(dir);
}

bool send_response(int fd, unsigned status, std::string_view content_type, std::string_view extra_headers,
                   std::string_view body) {
  std::string header = "HTTP/1.1 " + std::to_string(status) + " " + reason_of(status) + "\r\nContent-Type: ";
  header += content_type;
  header += "\r\nContent-Length: " + std::to_string(body.size()) + "\r\nCache-Control: no-store\r\n";
  // `extra_headers` is pasted in as it is, so it must be empty or consist of whole lines, each
  // with its CR LF.
  header += extra_headers;
  header += "Connection: close\r\n\r\n";
  if (!send_all(fd, header)) return false;
  return send_all(fd, body);
}

// Called only when the checks are on. The Host test turns away web pages whose own name resolves
// to this machine: the browser sends that name as Host. The Origin test turns away scripts of
// other sites.
std::optional<Refusal> loopback_refusal(const HttpRequest& req) {
  auto forbidden = [](unsigned status, const std::string& message) {
    return Refusal{status, "application/json", "",
                   "{\"error\":{\"message\":" + json_quote(message) + ",\"type\":\"Forbidden\",\"code\":" +
                       std::to_string(status) + "}}"};
  };
  if (!req.host.empty()) {
    std::string_view host = req.host;
    std::string_view part;
    size_t close = host.find(']');
    // An IPv6 literal has colons of its own, so it is cut after its bracket: "[::1]:8080" gives
    // "[::1]" and "localhost:8080" gives "localhost".
    if (host[0] == '[' && close != std::string_view::npos)
      part = host.substr(0, close + 1);
    else
      part = host.substr(0, host.find(':'));
    // Host names compare without regard to case (localhost is LOCALHOST).
    std::string name = lower_ascii(part);
    if (name != "localhost" && name != "127.0.0.1" && name != "[::1]")
      return forbidden(421, "this server answers to localhost, 127.0.0.1 and [::1], not to " + quote_short(req.host) +
                                " (pelk serve --host sets another address)");
  }
  // Browsers name the calling page's origin here. It must be this very host and port over http;
  // requests without the header, as command-line clients send them, pass.
  if (!req.origin.empty() && req.origin != "http://" + req.host)
    return forbidden(403, "this server answers to its own page, not to a script from " + quote_short(req.origin) +
                              " (to let a web app of your own in: pelk serve MODEL --host 0.0.0.0 turns these "
                              "checks off for every origin, and lets other computers in" +
                              (vllm_hints_apply() ? "; PELK_ENGINE=0 pelk serve MODEL --host 127.0.0.1 -- "
                                                    "--allowed-origins '[\"http://localhost:5173\"]' keeps vLLM's "
                                                    "limit to the origin named)"
                                                  : ")"));
  return std::nullopt;
}

// Answers a preflight in full. For other requests it returns nothing and stores the CORS lines in
// `req.cors_headers`, so it must run before the replies that include them.
std::optional<Refusal> cors_answer(HttpRequest& req, bool checks_on, uint16_t port) {
  auto origins = own_origins(port);
  bool own = false;
  for (const auto& o : origins) own = own || (req.origin == o);
  if (req.method == "OPTIONS" && req.access_control_request_method) {
    std::vector<std::string> refused;
    if (checks_on && !own) refused.push_back("origin");
    static const char* methods[] = {"GET", "HEAD", "POST", "PUT", "PATCH", "DELETE", "OPTIONS"};
    bool known = false;
    for (const char* mth : methods) known = known || (*req.access_control_request_method == mth);
    if (!known) refused.push_back("method");
    std::string lines = "Access-Control-Allow-Methods: DELETE, GET, HEAD, OPTIONS, PATCH, POST, PUT\r\n"
                        "Access-Control-Max-Age: 600\r\n";
    // "origin" is pushed first when it is refused at all, so looking at the first entry is enough.
    bool origin_refused = !refused.empty() && refused[0] == "origin";
    // Without an Allow-Origin line the browser stops the script's request, whatever the other
    // lines say. A refused method alone still gets the line.
    if (!origin_refused) {
      if (!checks_on)
        lines += "Access-Control-Allow-Origin: *\r\n";
      else
        lines += "Access-Control-Allow-Origin: " + req.origin + "\r\nVary: Origin\r\n";
    }
    if (req.access_control_request_headers)
      lines += "Access-Control-Allow-Headers: " + *req.access_control_request_headers + "\r\n";
    if (refused.empty()) return Refusal{200, "text/plain; charset=utf-8", lines, "OK"};
    std::string body = "Disallowed CORS ";
    // With both refused the body reads "Disallowed CORS origin, method".
    for (size_t i = 0; i < refused.size(); ++i) body += (i ? ", " : "") + refused[i];
    return Refusal{400, "text/plain; charset=utf-8", lines, body};
  }
  if (!req.origin.empty()) {
    // With the checks on, an origin that is not the server's own gets no line, and the browser
    // then keeps the reply from the script. "Vary: Origin" tells caches that the reply depends on
    // who asked.
    if (!checks_on)
      req.cors_headers = "Access-Control-Allow-Origin: *\r\n";
    else if (own)
      req.cors_headers = "Access-Control-Allow-Origin: " + req.origin + "\r\nVary: Origin\r\n";
  }
  return std::nullopt;
}

namespace {

// The result points into `req.target` and is valid as long as that string is unchanged.
std::string_view path_of(const HttpRequest& req) {
  std::string_view target = req.target;
  return target.substr(0, target.find('?'));
}

// The Anthropic-style routes, which take the key as x-api-key as well and answer in their own
// error shape.
bool is_messages_path(std::string_view path) { return path == "/v1/messages" || starts_with(path, "/v1/messages/"); }

// Compares every byte so the time taken does not tell how much of the key was right.
bool key_matches(std::string_view key, const std::string& digest_hex) {
  std::string digest = sha256_hex(key);
  // Starts at 1 when the lengths differ, so that a shared beginning alone cannot match. The loop
  // then gathers differing bits and does not stop at the first one.
  unsigned char diff = digest.size() == digest_hex.size() ? 0 : 1;
  for (size_t i = 0; i < digest.size() && i < digest_hex.size(); ++i)
    diff |= static_cast<unsigned char>(digest[i] ^ digest_hex[i]);
  return diff == 0;
}

// The scheme is matched in any case, so "bearer abc" gives "abc" too. Another scheme, or a value
// without a space, counts as no key. The result points into the header's string.
std::optional<std::string_view> bearer_key(const std::optional<std::string>& authorization) {
  if (!authorization) return std::nullopt;
  std::string_view auth = *authorization;
  size_t space = auth.find(' ');
  if (space == std::string_view::npos || lower_ascii(auth.substr(0, space)) != "bearer") return std::nullopt;
  return auth.substr(space + 1);
}

}  // namespace

bool api_key_accepted(const HttpRequest& req, const std::optional<std::string>& key_digest_hex) {
  // No digest means the server was started without a key, and every request passes.
  if (!key_digest_hex) return true;
  std::string_view path = path_of(req);
  // The key covers paths that begin with /v1; the chat page, /health and /stats answer without it.
  if (!starts_with(path, "/v1") || req.method == "OPTIONS") return true;
  // Both keys are always hashed, so a request with a right key takes as long as one with a wrong.
  auto bearer = bearer_key(req.authorization);
  bool ok = bearer && key_matches(*bearer, *key_digest_hex);
  // The comparison stands to the left of `||`, so it runs even when the bearer key has matched
  // already. Either key is enough.
  if (req.x_api_key && is_messages_path(path)) ok = key_matches(*req.x_api_key, *key_digest_hex) || ok;
  return ok;
}

std::optional<Refusal> api_key_refusal(const HttpRequest& req, const std::optional<std::string>& key_digest_hex) {
  if (api_key_accepted(req, key_digest_hex)) return std::nullopt;
  const bool anthropic = is_messages_path(path_of(req));
  // An x-api-key sent to a route that does not read it counts as no key, so that the message
  // explains how to send one there.
  const bool sent = req.authorization || (anthropic && req.x_api_key);
  std::string message = sent ? "the API key sent is not the key this server was started with"
                        : anthropic
                            ? "this server needs an API key: send it as x-api-key: KEY or Authorization: Bearer KEY"
                            : "this server needs an API key: send it as Authorization: Bearer KEY";
  std::string body =
      anthropic ? "{\"type\":\"error\",\"error\":{\"type\":\"authentication_error\",\"message\":" + json_quote(message) + "}}"
                : "{\"error\":{\"message\":" + json_quote(message) +
                      ",\"type\":\"invalid_request_error\",\"param\":null,\"code\":\"invalid_api_key\"}}";
  // Carries the CORS lines, without which a browser would hide the 401 and its message from the
  // page's script.
  return Refusal{401, "application/json", "WWW-Authenticate: Bearer\r\n" + req.cors_headers, std::move(body)};
}

// Tries the resolved addresses in order and keeps the first that can be bound and listened on. The
// error of the last failed attempt is the one reported.
Result<UniqueFd, std::string> bind_listener(const std::string& address) {
  auto [host, port] = split_address(address);
  addrinfo hints{};
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_family = AF_UNSPEC;
  addrinfo* found = nullptr;
  int rc = getaddrinfo(host.c_str(), port.c_str(), &hints, &found);
  if (rc != 0) {
    // EAI_SYSTEM means that the real reason is in `errno`; the other codes have texts of their
    // own.
    std::string why = rc == EAI_SYSTEM ? os_error_text(errno) : gai_strerror(rc);
    return err(address + ": " + why);
  }
  // Frees the address list on every return below, including the one from inside the loop.
  std::unique_ptr<addrinfo, void (*)(addrinfo*)> list(found, freeaddrinfo);
  std::string last = "could not resolve to any addresses";
  for (addrinfo* ai = found; ai; ai = ai->ai_next) {
    UniqueFd fd(::socket(ai->ai_family, ai->ai_socktype | SOCK_CLOEXEC, ai->ai_protocol));
    if (!fd.valid()) {
      last = os_error_text(errno);
      continue;
    }
    int one = 1;
    // Lets a restarted server bind its port again while connections of the previous run are still
    // winding down in TIME_WAIT.
    if (setsockopt(fd.get(), SOL_SOCKET, SO_REUSEADDR, &one, sizeof one) != 0 ||
        bind(fd.get(), ai->ai_addr, ai->ai_addrlen) != 0 || listen(fd.get(), 128) != 0) {
      last = os_error_text(errno);
      continue;
    }
    return fd;
  }
  return err(address + ": " + last);
}

// Returns as soon as the socket listens; accepting goes on in a detached thread. Address errors
// therefore reach the caller directly, before any client is served.
Result<BoundAddress, std::string> serve_http(ServerOptions options, Sender<EngineMsg> engine) {
  auto bound_fd = bind_listener(options.address);
  if (!bound_fd) return err(std::move(bound_fd.error()));
  UniqueFd listener = std::move(*bound_fd);
  BoundAddress bound;
  bound.len = sizeof bound.addr;
  // Asks the socket itself, because with port 0 in the address the system picks the port. The
  // number found here also goes into the check of the server's own origins.
  if (getsockname(listener.get(), reinterpret_cast<sockaddr*>(&bound.addr), &bound.len) != 0)
    return err(os_error_text(errno));
  if (bound.addr.ss_family == AF_INET)
    bound.port = ntohs(reinterpret_cast<sockaddr_in*>(&bound.addr)->sin_port);
  else
    bound.port = ntohs(reinterpret_cast<sockaddr_in6*>(&bound.addr)->sin6_port);

  if (!options.checks_on && !options.api_key)
    std::fprintf(stderr,
                 "pelk: %s is not a loopback address and no API key is set: anyone who can reach it can use the "
                 "model (set one with --api-key or PELK_API_KEY)\n",
                 options.address.c_str());
  std::optional<std::string> digest;
  if (options.api_key) digest = sha256_hex(*options.api_key);
  // Only the digest is kept from here on. The warning above and the hashing both need the key, so
  // this comes after them.
  options.api_key.reset();
  auto live = std::make_shared<std::atomic<uint64_t>>(0);
  // The same counter that the accept loop uses, so the caller can watch how many connections are
  // open.
  bound.connections = live;
  // Filled by position, so the order must follow the fields of `ListenerState`.
  ListenerState state{std::move(engine),
                      options.context_length,
                      live,
                      std::make_shared<const std::string>(options.model_name),
                      std::make_shared<const std::optional<std::string>>(std::move(digest)),
                      options.loading ? options.loading : std::make_shared<std::atomic<bool>>(false),
                      std::move(listener),
                      bound.port,
                      options.checks_on};
  try {
    std::thread(accept_loop, std::move(state)).detach();
  } catch (const std::system_error& e) {
    return err(std::string(e.what()));
  }
  return bound;
}

}  // namespace pelk
