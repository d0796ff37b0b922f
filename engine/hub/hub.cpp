/*
 * Talks to the Hugging Face Hub through libcurl and keeps what it fetches in the Hub's cache
 * layout. Hub::from_env gathers the settings and ends in Hub::make. A request goes from get, which
 * follows redirects, through send, which picks a connection pool, to perform, which runs one curl
 * transfer whose callbacks feed a BodySink. Hub::download builds on these: it locates a missing
 * file, lets worker threads that share a FileDownload write its pieces into one .incomplete file,
 * and renames that to a blob which the snapshot folder links to.
 */
#include "hub/hub.h"

#include <curl/curl.h>
#include <fcntl.h>
#include <pwd.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <thread>

#include "base/env.h"
#include "base/fs.h"
#include "base/lock_file.h"
#include "base/sha256.h"
#include "base/text.h"
#include "base/utf8.h"

namespace pelk {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// ---------------------------------------------------------------------------------------
// Failures

HubFailure HubFailure::from_io(int err) { return fatal(os_error_text(err)); }

std::string HubFailure::to_text() const {
  if (kind == Kind::Status) return "the Hub answered " + std::to_string(status);
  return text;
}

// ---------------------------------------------------------------------------------------
// Settings

namespace {

std::optional<std::string> env_text(const char* name) {
  const char* v = std::getenv(name);
  if (!v) return std::nullopt;
  return std::string(v);
}

std::optional<std::string> env_nonempty(const char* name) {
  auto v = env_text(name);
  if (!v || v->empty()) return std::nullopt;
  return v;
}

// With HOME unset the cache is relative to the working directory.
fs::path home_cache() {
  auto home = env_text("HOME");
  return home ? fs::path(*home) / ".cache" : fs::path(".cache");
}

// A count the commands judged at their start: a bad value is not taken here.
std::optional<uint64_t> env_u64(const char* name) {
  auto v = env_count(name);
  return v.ok() ? *v : std::nullopt;
}

std::optional<std::string> read_whole_file(const fs::path& path) {
  auto r = read_file(path.string());
  if (!r) return std::nullopt;
  return std::move(r).value();
}

// Used for tokens, whose files often end in a newline. Text that is blank or not UTF-8 counts as
// missing, so from_env goes on to the next source.
std::optional<std::string> trimmed_nonempty(std::optional<std::string> text) {
  if (!text || !is_valid_utf8(*text)) return std::nullopt;
  std::string t(trim_unicode_space(*text));
  if (t.empty()) return std::nullopt;
  return t;
}

}  // namespace

// Only these five spellings switch a flag on; an unset variable, other text and bytes that are not
// UTF-8 read as off.
bool env_flag(const char* name) {
  auto v = env_text(name);
  if (!v || !is_valid_utf8(*v)) return false;
  return *v == "1" || *v == "yes" || *v == "true" || *v == "TRUE" || *v == "True";
}

namespace {

// "~" and "~/..." become HOME (the account's own folder when HOME is unset), "~NAME" that account's
// folder; an account that is not there leaves the text as it is.
std::string expand_user(std::string_view path) {
  if (!path.starts_with('~')) return std::string(path);
  size_t end = path.find('/', 1);
  // Without a slash the whole path is the account part. For "~data/x" end is 5 and the name is the
  // four bytes before it; an end of 1 means a bare "~".
  if (end == std::string_view::npos) end = path.size();
  std::string home;
  if (end == 1) {
    if (const char* v = std::getenv("HOME")) {
      home = v;
    } else {
      const passwd* me = ::getpwuid(::getuid());
      if (!me || !me->pw_dir) return std::string(path);
      home = me->pw_dir;
    }
  } else {
    const passwd* user = ::getpwnam(std::string(path.substr(1, end - 1)).c_str());
    if (!user || !user->pw_dir) return std::string(path);
    home = user->pw_dir;
  }
  while (!home.empty() && home.back() == '/') home.pop_back();
  // home has lost its trailing slashes, so a HOME of "/" is empty here: "~/x" gives "/x", and "~"
  // alone gives an empty text that the next line turns into "/".
  std::string out = home + std::string(path.substr(end));
  return out.empty() ? "/" : out;
}

bool is_word_byte(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
}

// $NAME (letters, digits and _) and ${NAME} become the variable's value, once; an unset one stays.
std::string expand_vars(std::string_view path) {
  std::string out;
  size_t i = 0;
  while (i < path.size()) {
    size_t dollar = path.find('$', i);
    if (dollar == std::string_view::npos) break;
    out.append(path.substr(i, dollar - i));
    size_t name_at = dollar + 1, end = name_at;
    std::string_view name;
    if (end < path.size() && path[end] == '{') {
      size_t close = path.find('}', end + 1);
      if (close != std::string_view::npos) {
        name = path.substr(end + 1, close - end - 1);
        end = close + 1;
      }
    } else {
      while (end < path.size() && is_word_byte(path[end])) ++end;
      name = path.substr(name_at, end - name_at);
    }
    // No name (a lone "$", an unclosed "${"): the "$" stays, and the search goes on after it.
    const char* value = nullptr;
    // getenv wants a terminated string, hence the copy. A name with "=" cannot be a variable's, so
    // "${a=b}" stays as written.
    if (!name.empty() && name.find('=') == std::string_view::npos) value = std::getenv(std::string(name).c_str());
    // The value is not scanned again in this call, so a "$" inside it stays: with A set to "$B",
    // "x/$A" gives "x/$B".
    out.append(value ? std::string_view(value) : path.substr(dollar, end - dollar));
    i = end;
  }
  out.append(path.substr(i));
  return out;
}

// The Hub's home: HF_HOME, else huggingface in XDG_CACHE_HOME or in HOME's .cache, expanded.
fs::path hub_home() {
  if (auto v = env_nonempty("HF_HOME")) return expand_hub_path(*v);
  if (auto v = env_nonempty("XDG_CACHE_HOME")) return expand_hub_path((fs::path(*v) / "huggingface").string());
  return expand_hub_path((home_cache() / "huggingface").string());
}

}  // namespace

// The home comes first, so a "~" that a variable's value brings in is not expanded by the same
// call.
std::string expand_hub_path(std::string_view path) { return expand_vars(expand_user(path)); }

// Hugging Face's own client expands the home, and then again the folder it makes of it.
fs::path hub_cache_dir() {
  if (auto v = env_nonempty("HF_HUB_CACHE")) return expand_hub_path(*v);
  if (auto v = env_nonempty_value("HUGGINGFACE_HUB_CACHE")) return expand_hub_path(*v);
  return expand_hub_path((hub_home() / "hub").string());
}

// Names the variable that decides hub_cache_dir, so both must test in the same order. HF_HOME is
// also the answer when none of them is set.
std::string_view hub_cache_variable() {
  if (env_nonempty("HF_HUB_CACHE")) return "HF_HUB_CACHE";
  if (env_nonempty_value("HUGGINGFACE_HUB_CACHE")) return "HUGGINGFACE_HUB_CACHE";
  return "HF_HOME";
}

bool hub_offline() { return hf_switch("HF_HUB_OFFLINE"); }

fs::path hub_token_read_path() {
  if (auto v = env_nonempty("HF_TOKEN_PATH")) return expand_hub_path(*v);
  return expand_hub_path((hub_home() / "token").string());
}

// ---------------------------------------------------------------------------------------
// The HTTP agents

namespace {

// curl's global set-up has to come before the first share or handle is made, so Hub::make calls
// this before it creates the agents.
void curl_init_once() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// A pool of connections, DNS answers and TLS sessions shared by the requests of one agent.
struct CurlShare {
  CURLSH* share = nullptr;
  // One mutex for each kind of shared data, indexed by the kind curl passes to lock and unlock, so
  // a DNS lookup does not wait for a TLS session.
  std::mutex locks[CURL_LOCK_DATA_LAST];

  CurlShare() {
    share = curl_share_init();
    curl_share_setopt(share, CURLSHOPT_LOCKFUNC, &CurlShare::lock);
    curl_share_setopt(share, CURLSHOPT_UNLOCKFUNC, &CurlShare::unlock);
    // curl keeps this pointer for its lock calls, so the object must not move; the deleted copy
    // operations also rule out moves.
    curl_share_setopt(share, CURLSHOPT_USERDATA, this);
    curl_share_setopt(share, CURLSHOPT_SHARE, CURL_LOCK_DATA_CONNECT);
    curl_share_setopt(share, CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS);
    curl_share_setopt(share, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION);
  }
  ~CurlShare() { curl_share_cleanup(share); }
  CurlShare(const CurlShare&) = delete;
  CurlShare& operator=(const CurlShare&) = delete;

  static void lock(CURL*, curl_lock_data data, curl_lock_access, void* self) {
    static_cast<CurlShare*>(self)->locks[data].lock();
  }
  static void unlock(CURL*, curl_lock_data data, void* self) { static_cast<CurlShare*>(self)->locks[data].unlock(); }
};

}  // namespace

// Two pools, because a request that is to go over IPv4 must not pick up a connection opened over
// IPv6. ipv4_only is atomic since send may set it on one download thread while others read it.
struct HubAgents {
  CurlShare any;
  CurlShare v4;
  std::atomic<bool> ipv4_only{false};
};

Hub::Hub() = default;
Hub::Hub(Hub&&) noexcept = default;
Hub& Hub::operator=(Hub&&) noexcept = default;
Hub::~Hub() = default;

bool Hub::ipv4_only() const { return agents && agents->ipv4_only.load(); }
void Hub::set_ipv4_only(bool on) { agents->ipv4_only.store(on); }

// Trailing slashes are cut from the endpoint because URLs are built as the endpoint, a "/" and the
// path.
Hub Hub::make(std::string endpoint, std::optional<std::string> token, fs::path cache_dir, uint64_t piece_bytes,
              uint64_t download_threads) {
  curl_init_once();
  while (!endpoint.empty() && endpoint.back() == '/') endpoint.pop_back();
  Hub hub;
  hub.endpoint = std::move(endpoint);
  hub.token = std::move(token);
  hub.cache_dir = std::move(cache_dir);
  // download divides by the piece size, and zero threads would start no worker, so both are raised
  // to at least 1.
  hub.piece_bytes = piece_bytes == 0 ? 1 : piece_bytes;
  hub.download_threads = download_threads == 0 ? 1 : download_threads;
  hub.agents = std::make_unique<HubAgents>();
  return hub;
}

namespace {

// The command line's token belongs to the whole process; the mutex lets one thread set it while
// another reads it.
std::mutex g_token_mutex;
std::optional<std::string> g_token;

}  // namespace

std::optional<std::string> command_line_hub_token() {
  std::lock_guard<std::mutex> g(g_token_mutex);
  return g_token;
}

void set_command_line_hub_token(std::optional<std::string> token) {
  std::lock_guard<std::mutex> g(g_token_mutex);
  g_token = std::move(token);
}

// The token is the first that is not blank from the command line, HF_TOKEN, HUGGING_FACE_HUB_TOKEN
// and the token file. With none, requests carry no Authorization header.
Hub Hub::from_env() {
  std::string endpoint = env_nonempty_value("HF_ENDPOINT").value_or(std::string(kPublicHub));
  std::optional<std::string> token = trimmed_nonempty(command_line_hub_token());
  if (!token) token = trimmed_nonempty(env_text("HF_TOKEN"));
  if (!token) token = trimmed_nonempty(env_text("HUGGING_FACE_HUB_TOKEN"));
  if (!token) token = trimmed_nonempty(read_whole_file(hub_token_read_path()));
  // Pieces are 32 MiB, fetched by up to 8 threads a file. The .ranges files hold piece numbers in
  // this unit, so a cache with half-fetched blobs relies on the size staying the same between
  // runs.
  Hub hub = make(std::move(endpoint), std::move(token), hub_cache_dir(), 33554432, 8);
  hub.set_ipv4_only(env_flag("PELK_IPV4"));
  // One variable sets both the limit for the answer's head and the limit for its body.
  if (auto ms = env_u64("PELK_HUB_TIMEOUT_MS")) hub.timings.head_ms = hub.timings.body_ms = *ms;
  if (auto ms = env_u64("PELK_HUB_BACKOFF_MS")) hub.timings.backoff_ms = *ms;
  return hub;
}

// ---------------------------------------------------------------------------------------
// URLs

std::string_view url_host(std::string_view url) {
  // The result keeps a port, a user part and the letter case as written; origin_of takes those
  // apart.
  size_t p = url.find("://");
  std::string_view rest = p == std::string_view::npos ? url : url.substr(p + 3);
  size_t slash = rest.find('/');
  return slash == std::string_view::npos ? rest : rest.substr(0, slash);
}

// Resolves a Location value against the address that sent it: a full URL stands alone, a leading
// slash replaces the whole path, and other text replaces what follows the path's last slash.
std::string join_location(std::string_view current, std::string_view location) {
  if (location.find("://") != std::string_view::npos) return std::string(location);
  size_t p = current.find("://");
  std::string scheme = p == std::string_view::npos ? "https" : std::string(current.substr(0, p));
  std::string_view rest = p == std::string_view::npos ? current : current.substr(p + 3);
  if (!location.empty() && location[0] == '/') {
    size_t slash = rest.find('/');
    std::string_view authority = slash == std::string_view::npos ? rest : rest.substr(0, slash);
    return scheme + "://" + std::string(authority) + std::string(location);
  }
  // The query is cut first, since a slash in it is no folder: a path of "a/b?c=d/e" with a
  // location of "f" ends in "a/f".
  size_t cut = rest.find_first_of("?#");
  std::string_view base = cut == std::string_view::npos ? rest : rest.substr(0, cut);
  size_t last = base.rfind('/');
  std::string_view dir = last == std::string_view::npos ? std::string_view() : base.substr(0, last);
  return scheme + "://" + std::string(dir) + "/" + std::string(location);
}

namespace {

std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

// (scheme, host, port) of a URL, lower-cased, the scheme's default port filled in.
struct Origin {
  std::string scheme, host, port;
  bool operator==(const Origin&) const = default;
};

Origin origin_of(std::string_view url) {
  Origin o;
  size_t p = url.find("://");
  o.scheme = p == std::string_view::npos ? "https" : lower(url.substr(0, p));
  std::string_view authority = url_host(url);
  size_t at = authority.rfind('@');
  if (at != std::string_view::npos) authority = authority.substr(at + 1);
  size_t q = authority.find_first_of("?#");
  if (q != std::string_view::npos) authority = authority.substr(0, q);
  std::string_view host = authority, port;
  // An IPv6 literal has colons inside its brackets, so only a colon right after the closing
  // bracket starts a port.
  if (!authority.empty() && authority[0] == '[') {
    size_t close = authority.find(']');
    host = authority.substr(0, close == std::string_view::npos ? authority.size() : close + 1);
    if (close != std::string_view::npos && close + 1 < authority.size() && authority[close + 1] == ':')
      port = authority.substr(close + 2);
  } else if (size_t colon = authority.rfind(':'); colon != std::string_view::npos) {
    host = authority.substr(0, colon);
    port = authority.substr(colon + 1);
  }
  o.host = lower(host);
  o.port = std::string(port);
  // With the default filled in, an http URL without a port equals one that names 80. Other schemes
  // without a port keep an empty one.
  if (o.port.empty()) o.port = o.scheme == "http" ? "80" : o.scheme == "https" ? "443" : "";
  return o;
}

// Other 3xx codes, such as 304, are not followed and come back as plain answers.
bool is_redirect(uint16_t status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

// Only tabs and printable ASCII are taken; a single other byte makes the redirect count as one
// without a place to go.
bool location_usable(const std::optional<std::string>& loc) {
  if (!loc) return false;
  for (unsigned char c : *loc)
    if (!(c == '\t' || (c >= 32 && c <= 126))) return false;
  return true;
}

}  // namespace

bool same_origin(std::string_view a, std::string_view b) { return origin_of(a) == origin_of(b); }

std::vector<std::pair<std::string, std::string>> Hub::request_headers(
    const std::string& url, std::optional<std::pair<uint64_t, uint64_t>> range) const {
  std::vector<std::pair<std::string, std::string>> headers;
  // The token is added when same_origin finds the URL's origin equal to the endpoint's. get asks
  // for the headers anew at each hop, so a redirect to a storage host is judged by its own
  // address.
  if (token && same_origin(url, endpoint)) headers.emplace_back("Authorization", "Bearer " + *token);
  // Both ends are inclusive, as HTTP has it: {0, 0} asks for one byte and {0, 99} for a hundred.
  if (range)
    headers.emplace_back("Range", "bytes=" + std::to_string(range->first) + "-" + std::to_string(range->second));
  return headers;
}

// ---------------------------------------------------------------------------------------
// One request

namespace {

// The state of one request, shared by the three curl callbacks. sink and timings are borrowed and
// must outlive the transfer.
struct Transfer {
  const BodySink* sink = nullptr;
  const HubTimings* timings = nullptr;
  uint16_t status = 0;
  std::optional<std::string> location;
  bool head_done = false;
  bool stopped_by_us = false;  // the body was not wanted, or the sink had enough
  Clock::time_point start, head_at;
  std::string timeout_text;
};

// curl hands over one header line a call, its line end included. Returning anything but the full
// size makes curl stop with a write error.
size_t on_header(char* data, size_t size, size_t n, void* user) {
  auto* t = static_cast<Transfer*>(user);
  std::string_view line(data, size * n);
  size_t total = size * n;
  if (line.rfind("HTTP/", 0) == 0) {
    // Each status line begins a new answer, so a Location from an interim one must not survive
    // into it.
    t->location.reset();
    size_t sp = line.find(' ');
    t->status = sp == std::string_view::npos ? 0 : static_cast<uint16_t>(std::atoi(std::string(line.substr(sp + 1, 3)).c_str()));
    return total;
  }
  if (line == "\r\n" || line == "\n") {
    if (t->status >= 100 && t->status < 200) return total;  // an interim answer: the real one follows
    t->head_done = true;
    t->head_at = Clock::now();
    // A redirect's body is not offered to the sink, and a call without a sink wants only the head.
    // Otherwise begin decides by the status, and a sink without begin takes the body.
    bool want = !is_redirect(t->status) && t->sink && (!t->sink->begin || t->sink->begin(t->status));
    if (!want) {
      t->stopped_by_us = true;
      return 0;  // stops the transfer before any body byte is read
    }
    return total;
  }
  size_t colon = line.find(':');
  if (colon != std::string_view::npos && lower(line.substr(0, colon)) == "location") {
    std::string_view v = line.substr(colon + 1);
    while (!v.empty() && (v.front() == ' ' || v.front() == '\t')) v.remove_prefix(1);
    while (!v.empty() && (v.back() == '\r' || v.back() == '\n' || v.back() == ' ' || v.back() == '\t')) v.remove_suffix(1);
    t->location = std::string(v);
  }
  return total;
}

size_t on_body(char* data, size_t size, size_t n, void* user) {
  auto* t = static_cast<Transfer*>(user);
  size_t total = size * n;
  if (!t->sink || !t->sink->chunk) return total;
  if (!t->sink->chunk(data, total)) {
    t->stopped_by_us = true;
    return 0;
  }
  return total;
}

// curl calls this regularly, also while no data moves, so a silent server still runs into the
// limits. Returning 1 aborts the transfer.
int on_progress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  auto* t = static_cast<Transfer*>(user);
  auto now = Clock::now();
  auto ms = [](auto d) { return static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(d).count()); };
  // Tenths are cut, not rounded: 2000 gives "2 s", while 1500 and 1590 both give "1.5 s".
  auto secs = [](uint64_t v) { return std::to_string(v / 1000) + (v % 1000 ? "." + std::to_string(v % 1000 / 100) : "") + " s"; };
  // The wait for the head counts from before the connection is made, so it includes DNS,
  // connecting and TLS.
  if (!t->head_done && ms(now - t->start) > t->timings->head_ms) {
    t->timeout_text = "no answer came within " + secs(t->timings->head_ms);
    return 1;
  }
  // This limits the whole body, not a pause in it: a piece that is still flowing is cut off once
  // body_ms has passed since the head.
  if (t->head_done && ms(now - t->head_at) > t->timings->body_ms) {
    t->timeout_text = "the answer's body did not come within " + secs(t->timings->body_ms);
    return 1;
  }
  return 0;
}

// The proxy in the order the client promises, and the hosts reached directly.
void set_proxy(CURL* h) {
  // The first variable that is set wins even when it is empty, so an empty ALL_PROXY means no
  // proxy and hides the others. The URL's scheme plays no part in the choice.
  static const char* names[] = {"ALL_PROXY", "all_proxy", "HTTPS_PROXY", "https_proxy", "HTTP_PROXY", "http_proxy"};
  std::string proxy;
  for (const char* n : names)
    if (const char* v = std::getenv(n)) {
      proxy = v;
      break;
    }
  curl_easy_setopt(h, CURLOPT_PROXY, proxy.c_str());  // "" keeps the client from reading the variables itself
  const char* no = std::getenv("NO_PROXY");
  if (!no) no = std::getenv("no_proxy");
  if (no) curl_easy_setopt(h, CURLOPT_NOPROXY, no);
}

// answered is true once the head has come, even if the body failed later; send tries IPv4 only
// when it is false.
struct Attempt {
  bool answered = false;
  HttpAnswer answer;
  std::string failure;  // the client's text when there was no answer
};

Attempt perform(CurlShare& share, bool v4, const HubTimings& timings, const std::string& url,
                const std::vector<std::pair<std::string, std::string>>& headers, const BodySink* sink) {
  Attempt out;
  CURL* h = curl_easy_init();
  if (!h) {
    out.failure = "the HTTP client could not start";
    return out;
  }
  Transfer t;
  t.sink = sink;
  t.timings = &timings;
  t.start = Clock::now();
  char errbuf[CURL_ERROR_SIZE] = {0};
  curl_slist* list = nullptr;
  bool ranged = false;
  for (const auto& [k, v] : headers) {
    list = curl_slist_append(list, (k + ": " + v).c_str());
    if (k == "Range") ranged = true;
  }
  curl_easy_setopt(h, CURLOPT_URL, url.c_str());
  curl_easy_setopt(h, CURLOPT_SHARE, share.share);
  // curl copies strings such as the URL but keeps only a pointer to this list, so it is freed
  // after the transfer.
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, list);
  curl_easy_setopt(h, CURLOPT_USERAGENT, std::string(kHubUserAgent).c_str());
  // get follows redirects itself, so that the headers are chosen anew for each address.
  curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 0L);
  // Without this curl may use signals for its timeouts, which does not go with several download
  // threads.
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(h, CURLOPT_IPRESOLVE, v4 ? CURL_IPRESOLVE_V4 : CURL_IPRESOLVE_WHATEVER);
  curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(timings.connect_ms));
  curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, &on_header);
  curl_easy_setopt(h, CURLOPT_HEADERDATA, &t);
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, &on_body);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &t);
  curl_easy_setopt(h, CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(h, CURLOPT_XFERINFOFUNCTION, &on_progress);
  curl_easy_setopt(h, CURLOPT_XFERINFODATA, &t);
  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, errbuf);
  // Through a proxy the CONNECT reply has a status line and an empty line of its own; passed to
  // on_header, it would look like the finished head.
  curl_easy_setopt(h, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
  curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(h, CURLOPT_MAXCONNECTS, 10L);
  curl_easy_setopt(h, CURLOPT_MAXAGE_CONN, 15L);
  // An encoded body would not fit the offsets at which a piece is written, so ranged requests
  // leave this out.
  if (!ranged) curl_easy_setopt(h, CURLOPT_ACCEPT_ENCODING, "");  // deflate and gzip bodies of listings and texts
  set_proxy(h);
  CURLcode rc = curl_easy_perform(h);
  // The timeout text comes first, since curl would only say that a callback aborted. errbuf is
  // more exact than the general text for rc but may be empty.
  std::string text = !t.timeout_text.empty() ? t.timeout_text : errbuf[0] ? std::string(errbuf) : curl_easy_strerror(rc);
  if (t.head_done) {
    out.answered = true;
    out.answer.status = t.status;
    out.answer.location = t.location;
    // A stop asked for by on_header or on_body shows up as a write error and is no failure. Other
    // errors after the head go into body_error beside the status.
    if (rc != CURLE_OK && !(rc == CURLE_WRITE_ERROR && t.stopped_by_us)) out.answer.body_error = text;
    // curl reports a partial file when the connection closes before the promised length;
    // fetch_piece_once then tells the missing bytes instead.
    out.answer.body_cut = rc == CURLE_PARTIAL_FILE;
  } else {
    out.failure = text;
  }
  curl_slist_free_all(list);
  curl_easy_cleanup(h);
  return out;
}

}  // namespace

// Sends one request without following redirects. The same sink can serve the second attempt,
// because an attempt that got no head has not called it.
HubResult<HttpAnswer> Hub::send(const std::string& url, const std::vector<std::pair<std::string, std::string>>& headers,
                                const BodySink* sink) const {
  if (ipv4_only()) {
    Attempt a = perform(agents->v4, true, timings, url, headers, sink);
    if (!a.answered) return err(HubFailure::from_http(a.failure));
    return a.answer;
  }
  Attempt first = perform(agents->any, false, timings, url, headers, sink);
  if (first.answered) return first.answer;
  Attempt second = perform(agents->v4, true, timings, url, headers, sink);
  // When both attempts fail, the first one's error is reported, not the one over IPv4.
  if (!second.answered) return err(HubFailure::from_http(first.failure));
  // exchange returns the old value, so of several threads arriving here at once only one prints.
  // From then on this Hub's requests go straight to IPv4.
  if (!agents->ipv4_only.exchange(true)) {
    std::string msg = "\nthe connection over IPv6 failed (" + first.failure +
                      "); going on over IPv4 (PELK_IPV4=1 skips the wait)\n";
    std::fwrite(msg.data(), 1, msg.size(), stderr);
  }
  return second.answer;
}

// Follows redirects to the final answer. The range is asked again at each address, and the sink
// sees only the last answer's body.
HubResult<HttpAnswer> Hub::get(const std::string& url, std::optional<std::pair<uint64_t, uint64_t>> range,
                               const BodySink* sink) const {
  std::string current = url;
  for (int redirects = 0;;) {
    auto answer = send(current, request_headers(current, range), sink);
    if (!answer) return answer;
    if (!is_redirect(answer->status)) return answer;
    if (!location_usable(answer->location)) return err(HubFailure::fatal("a redirect without a place to go"));
    current = join_location(current, *answer->location);
    // Five redirects are followed; the sixth ends the request.
    if (++redirects >= 6) return err(HubFailure::fatal("too many redirects"));
  }
}

namespace {

// Collects a body of at most `limit` bytes for answers of status 200.
struct TextSink {
  std::string body;
  uint64_t limit;
  bool too_long = false;
  BodySink sink;

  // The chunk function holds this, so the object must stay where it is; hence no copies. Statuses
  // other than 200 are refused in begin, which leaves body empty.
  explicit TextSink(uint64_t limit) : limit(limit) {
    sink.begin = [](uint16_t status) { return status == 200; };
    sink.chunk = [this](const char* data, size_t len) {
      // The check comes before the append, so body never grows past the limit, and a body of
      // exactly limit bytes is accepted.
      if (body.size() + len > this->limit) {
        too_long = true;
        return false;
      }
      body.append(data, len);
      return true;
    };
  }
  TextSink(const TextSink&) = delete;
};

// too_long is asked first: the sink's own stop leaves body_error empty, and the cut text could
// otherwise pass as whole.
std::optional<HubFailure> body_failure(const HttpAnswer& a, const TextSink& s) {
  if (s.too_long) return HubFailure::from_http("the answer is longer than " + std::to_string(s.limit) + " bytes");
  if (!a.body_error.empty()) return HubFailure::from_http(a.body_error);
  if (!is_valid_utf8(s.body)) return HubFailure::from_http("the answer is not UTF-8 text");
  return std::nullopt;
}

}  // namespace

// Reads at most 64 MiB. 401, 403 and 404 stay status failures that callers can tell apart, other
// statuses but 200 are retryable, and text that does not parse is fatal.
HubResult<JsonValue> Hub::get_json(const std::string& url) const {
  TextSink text(67108864);
  auto answer = get(url, std::nullopt, &text.sink);
  if (!answer) return err(std::move(answer).error());
  uint16_t st = answer->status;
  if (st == 401 || st == 403 || st == 404) return err(HubFailure::of_status(st));
  if (st != 200) return err(HubFailure::retryable(url + ": " + std::to_string(st)));
  if (auto f = body_failure(*answer, text)) return err(*f);
  JsonParse parsed = parse_json(text.body);
  if (!parsed.ok()) return err(HubFailure::fatal(url + ": " + parsed.error));
  return std::move(parsed.value);
}

// Reads a small file from the main branch, at most 16 MiB, and sorts the statuses as get_json
// does.
HubResult<std::string> Hub::fetch_text(std::string_view repo, std::string_view file) const {
  std::string url = endpoint + "/" + std::string(repo) + "/resolve/main/" + std::string(file);
  TextSink text(16777216);
  auto answer = get(url, std::nullopt, &text.sink);
  if (!answer) return err(std::move(answer).error());
  uint16_t st = answer->status;
  if (st == 401 || st == 403 || st == 404) return err(HubFailure::of_status(st));
  if (st != 200)
    return err(HubFailure::retryable(std::string(repo) + "/" + std::string(file) + ": " + std::to_string(st)));
  if (auto f = body_failure(*answer, text)) return err(*f);
  return std::move(text.body);
}

// blobs=true asks the Hub for the sizes and ids without which repo_info_from_json could not name
// the blobs.
HubResult<RepoInfo> Hub::repo_info(std::string_view repo) const {
  auto doc = get_json(endpoint + "/api/models/" + std::string(repo) + "/revision/main?blobs=true");
  if (!doc) return err(std::move(doc).error());
  return repo_info_from_json(repo, *doc);
}

// Turns the Hub's answer into a RepoInfo. A missing commit or a named file without an id fails the
// whole call, while entries without a name are passed over.
HubResult<RepoInfo> repo_info_from_json(std::string_view repo, const JsonValue& v) {
  const JsonValue* sha = json_get(v, "sha");
  if (!v.is_object() || !sha || !sha->is_string())
    return err(HubFailure::fatal(std::string(repo) + ": the Hub named no commit"));
  RepoInfo info;
  info.repo = std::string(repo);
  info.commit = sha->text;
  if (const JsonValue* sib = json_get(v, "siblings"); sib && sib->is_array()) {
    for (const JsonValue& e : sib->items) {
      const JsonValue* name = e.is_object() ? json_get(e, "rfilename") : nullptr;
      if (!name || !name->is_string()) continue;
      HubFile f;
      f.name = name->text;
      bool sized = false;
      // The lfs record's size wins. The entry's own size is read only when that one is missing or
      // no count, and with neither the size is 0.
      if (const JsonValue* lfs = json_get(e, "lfs")) {
        if (const JsonValue* s = json_get(*lfs, "sha256"); s && s->is_string()) f.lfs_sha256 = s->text;
        if (const JsonValue* s = json_get(*lfs, "size"))
          if (auto n = json_as_u64(*s)) {
            f.size = *n;
            sized = true;
          }
      }
      if (!sized) {
        const JsonValue* s = json_get(e, "size");
        f.size = s ? json_as_u64(*s).value_or(0) : 0;
      }
      // The blob's name in the cache is the SHA-256 for an LFS file and the blob id for others, so
      // files of one repository with the same id share one blob.
      if (f.lfs_sha256) {
        f.blob = *f.lfs_sha256;
      } else if (const JsonValue* b = json_get(e, "blobId"); b && b->is_string()) {
        f.blob = b->text;
      } else {
        return err(HubFailure::fatal(std::string(repo) + ": " + f.name + " has no id"));
      }
      info.files.push_back(std::move(f));
    }
  }
  // A parameter count that is no unsigned number is left out without failing the call.
  if (const JsonValue* st = json_get(v, "safetensors"); st && st->is_object())
    if (const JsonValue* params = json_get(*st, "parameters"); params && params->is_object())
      for (const JsonMember& m : params->pairs)
        if (auto n = json_as_u64(m.value)) info.parameters.emplace_back(m.key, *n);
  return info;
}

// ---------------------------------------------------------------------------------------
// The Hub cache layout

fs::path repo_dir(const fs::path& cache, std::string_view repo) {
  // Each slash becomes "--", so "org/model" is stored under "models--org--model".
  std::string folder = "models--";
  for (char c : repo) {
    if (c == '/')
      folder += "--";
    else
      folder += c;
  }
  return cache / folder;
}

fs::path snapshot_dir(const fs::path& cache, const RepoInfo& repo) {
  return repo_dir(cache, repo.repo) / "snapshots" / repo.commit;
}

std::string snapshot_link_target(const HubFile& file) {
  std::string target;
  // The link lies in snapshots/COMMIT plus one folder for each slash in its name, so the way up to
  // the repository's folder is that many steps and two more: "a/b.bin" has one slash and gets
  // three "../".
  size_t k = static_cast<size_t>(std::count(file.name.begin(), file.name.end(), '/'));
  for (size_t i = 0; i < k + 2; ++i) target += "../";
  return target + "blobs/" + file.blob;
}

// True when no part of the name is empty, ".", ".." or holds a zero byte; with single, just one
// part is allowed. "a/b" passes without single, while "a//b", "a/" and "/a" fail either way.
bool safe_hub_path(std::string_view name, bool single) {
  if (name.empty() || name.front() == '/') return false;
  size_t start = 0;
  for (;;) {
    size_t slash = name.find('/', start);
    std::string_view part = name.substr(start, slash == std::string_view::npos ? std::string_view::npos : slash - start);
    if (part.empty() || part == "." || part == ".." || part.find('\0') != std::string_view::npos) return false;
    if (slash == std::string_view::npos) return true;
    if (single) return false;
    start = slash + 1;
  }
}

namespace {

int make_dirs(const fs::path& p) {
  std::error_code ec;
  fs::create_directories(p, ec);
  return ec ? ec.value() : 0;
}

}  // namespace

HubResult<bool> write_hub_ref(const Hub& hub, const RepoInfo& repo) {
  // A ref maps a name to a commit, so a revision that is the commit itself needs none.
  if (repo.revision == repo.commit) return true;
  fs::path refs = repo_dir(hub.cache_dir, repo.repo) / "refs";
  if (int e = make_dirs(refs)) return err(HubFailure::from_io(e));
  // A temporary name of this process's own: two processes may record the same ref at once.
  fs::path path = refs / repo.revision;
  fs::path temp = path;
  temp += ".tmp-" + std::to_string(::getpid());
  int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (fd < 0) return err(HubFailure::from_io(errno));
  int e = write_all(fd, repo.commit);
  // The content goes to disk before the rename makes it visible, so a reader finds either the old
  // ref or the whole new one. e keeps the first error, and the descriptor is closed in either
  // case.
  if (e == 0 && ::fsync(fd) != 0) e = errno;
  if (::close(fd) != 0 && e == 0) e = errno;
  if (e == 0 && ::rename(temp.c_str(), path.c_str()) != 0) e = errno;
  if (e != 0) {
    ::unlink(temp.c_str());
    return err(HubFailure::from_io(e));
  }
  return true;
}

namespace {

// stat follows links, so a link whose blob is gone counts as missing. Only the size is compared,
// not the content.
bool entry_has_size(const fs::path& p, uint64_t size) {
  struct stat st;
  return ::stat(p.c_str(), &st) == 0 && static_cast<uint64_t>(st.st_size) == size;
}

}  // namespace

// Looks only at the snapshot folder, so a half-fetched file counts with its full size.
uint64_t bytes_to_fetch(const fs::path& cache, const RepoInfo& repo, const std::vector<HubFile>& files) {
  fs::path snap = snapshot_dir(cache, repo);
  uint64_t n = 0;
  for (const HubFile& f : files)
    if (!entry_has_size(snap / f.name, f.size)) n += f.size;
  return n;
}

// ---------------------------------------------------------------------------------------
// Downloads

HubResult<std::string> Hub::locate(const RepoInfo& repo, const HubFile& file) const {
  std::string path;
  for (char c : file.name) {
    if (c == ' ')
      path += "%20";
    else
      path += c;
  }
  // The address names the commit, not a branch, so the pieces belong to one version even if the
  // branch moves meanwhile.
  std::string current = endpoint + "/" + repo.repo + "/resolve/" + repo.commit + "/" + path;
  std::string_view endpoint_host = url_host(endpoint);
  for (int redirects = 0;;) {
    // One byte is asked for and no sink is given, so the transfer ends at the head. What counts
    // here is the status and the Location.
    auto answer = send(current, request_headers(current, std::pair<uint64_t, uint64_t>{0, 0}));
    if (!answer) return err(std::move(answer).error());
    uint16_t st = answer->status;
    if (st == 401 || st == 403 || st == 404) return err(HubFailure::of_status(st));
    if (is_redirect(st)) {
      if (!location_usable(answer->location)) return err(HubFailure::fatal("a redirect without a place to go"));
      std::string next = join_location(current, *answer->location);
      // An address on another host is returned without being asked, and the workers fetch from it
      // directly. Redirects within the endpoint's host are followed, five at most.
      if (url_host(next) != endpoint_host) return next;
      if (++redirects >= 6) return err(HubFailure::fatal("too many redirects"));
      current = std::move(next);
      continue;
    }
    if (st == 200 || st == 206) return current;
    return err(HubFailure::retryable(file.name + ": " + std::to_string(st)));
  }
}

namespace {

// What the workers of one file share. The pointers, missing and the descriptors are set before the
// first thread starts and stay unchanged while workers run; next hands out indexes into missing,
// and each mutex guards the fields declared right after it.
struct FileDownload {
  const Hub* hub = nullptr;
  const RepoInfo* repo = nullptr;
  const HubFile* file = nullptr;
  std::vector<uint64_t> missing;
  std::atomic<size_t> next{0};
  std::atomic<uint64_t>* done = nullptr;
  std::atomic<size_t> live{0};
  int incomplete_fd = -1;

  std::mutex failure_mutex;
  std::optional<HubFailure> failure;
  std::mutex address_mutex;
  std::string address;
  Clock::time_point address_at;
  std::mutex ranges_mutex;
  int ranges_fd = -1;
};

bool failure_stored(FileDownload& d) {
  std::lock_guard lock(d.failure_mutex);
  return d.failure.has_value();
}

// Only the first failure is kept, so download reports one cause whatever the other workers run
// into after it.
void store_failure(FileDownload& d, HubFailure f) {
  std::lock_guard lock(d.failure_mutex);
  if (!d.failure) d.failure = std::move(f);
}

// One attempt at a piece. Returns nothing when the piece is complete; `added` counts the
// bytes this attempt added to done.
std::optional<HubFailure> fetch_piece_once(FileDownload& d, const std::string& url, uint64_t start, uint64_t length,
                                           bool whole, uint64_t& added) {
  const HubFile& file = *d.file;
  std::optional<HubFailure> write_failure;
  uint64_t received = 0;
  BodySink sink;
  // A 200 carries the file from its first byte, which fits only when the piece is the whole file.
  sink.begin = [&](uint16_t status) { return status == 206 || (status == 200 && whole); };
  sink.chunk = [&](const char* data, size_t len) {
    // Bytes past the piece are clipped, since they would land in the next piece's place.
    size_t take = static_cast<size_t>(std::min<uint64_t>(len, length - received));
    size_t off = 0;
    while (off < take) {
      // pwrite takes its own offset, so the workers can share one descriptor without moving each
      // other's position. It may write less than asked, hence the loop.
      ssize_t n = ::pwrite(d.incomplete_fd, data + off, take - off, static_cast<off_t>(start + received + off));
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && errno == ENOSPC) {
        write_failure = HubFailure::fatal("the disk is full");
        return false;
      }
      if (n <= 0) {
        write_failure = HubFailure::from_io(n < 0 ? errno : EIO);
        return false;
      }
      off += static_cast<size_t>(n);
    }
    received += take;
    added += take;
    // done grows at once so that progress can show it; added lets fetch_pieces take the same
    // amount back when the attempt fails.
    d.done->fetch_add(take);
    return received < length;  // bytes beyond the piece are never read
  };
  std::optional<std::pair<uint64_t, uint64_t>> range;
  if (length > 0) range = std::pair<uint64_t, uint64_t>{start, start + length - 1};  // an empty file is asked whole
  auto answer = d.hub->get(url, range, &sink);
  if (!answer) return std::move(answer).error();
  // A failed write stops the transfer just as a full piece does and leaves no body_error, so it is
  // looked at before status and length.
  if (write_failure) return write_failure;
  uint16_t st = answer->status;
  if (st == 200 && !whole) return HubFailure::fatal("the server does not do ranges");
  // A status failure makes fetch_pieces ask for a fresh address before its next attempt, as a
  // signed address can run out.
  if (st == 401 || st == 403) return HubFailure::of_status(st);
  if (st != 206 && st != 200) return HubFailure::retryable(file.name + ": " + std::to_string(st));
  if (received == length) return std::nullopt;
  // A body that simply ended early is told by its missing bytes; other read failures keep their text.
  if (!answer->body_error.empty() && !answer->body_cut) return HubFailure::retryable(answer->body_error);
  return HubFailure::retryable(file.name + ": the connection ended " + std::to_string(length - received) +
                               " bytes short");
}

// The loop of one worker: it takes the next missing piece until none is left or a failure is
// stored, tries it up to five times and notes it in the .ranges file. Workers busy with a piece
// when another fails still finish that piece.
void fetch_pieces(FileDownload& d) {
  const HubFile& file = *d.file;
  const uint64_t P = d.hub->piece_bytes;
  for (;;) {
    size_t k = d.next.fetch_add(1);
    if (k >= d.missing.size() || failure_stored(d)) break;
    uint64_t p = d.missing[k];
    uint64_t start = p * P;
    // The last piece may be shorter: a file of 70 MiB in pieces of 32 MiB has lengths of 32, 32
    // and 6. The inner min keeps the subtraction from wrapping below zero.
    uint64_t length = std::min(P, file.size - std::min(file.size, start));
    bool whole = start == 0 && length == file.size;
    HubFailure last = HubFailure::retryable(file.name + ": the download failed");
    bool last_was_status = false;
    bool complete = false, stop = false;
    for (int attempt = 1; attempt <= 5 && !complete && !stop; ++attempt) {
      if (attempt >= 2) {
        // The wait doubles from the second attempt on: backoff_ms, then 2, 4 and 8 times that.
        uint64_t wait = d.hub->timings.backoff_ms << (attempt - 2);
        std::this_thread::sleep_for(std::chrono::milliseconds(wait));
      }
      std::string url;
      {
        // The lock is held while locating, so other workers wait and then find the new address
        // with a fresh age instead of each asking for one because of its age.
        std::lock_guard lock(d.address_mutex);
        auto age = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - d.address_at).count();
        // An address that is too old is replaced before use; after a status failure a new one is
        // asked for whatever its age.
        if (last_was_status || static_cast<uint64_t>(age) > d.hub->timings.address_max_age_ms) {
          auto fresh = d.hub->locate(*d.repo, file);
          if (!fresh) {
            last = std::move(fresh).error();
            stop = true;
            break;
          }
          d.address = *fresh;
          d.address_at = Clock::now();
        }
        url = d.address;
      }
      uint64_t added = 0;
      auto failed = fetch_piece_once(d, url, start, length, whole, added);
      if (!failed) {
        complete = true;
        break;
      }
      // The next attempt starts the piece from its first byte, so the bytes of this one must not
      // be counted twice.
      d.done->fetch_sub(added);
      last = std::move(*failed);
      last_was_status = last.is_status();
      if (last.is_fatal()) stop = true;
    }
    if (!complete) {
      store_failure(d, std::move(last));
      break;
    }
    // A piece is noted only after its bytes were written, as four bytes with the lowest first:
    // piece 258 becomes 2, 1, 0, 0. A later run skips the pieces listed.
    std::lock_guard lock(d.ranges_mutex);
    unsigned char rec[4] = {static_cast<unsigned char>(p), static_cast<unsigned char>(p >> 8),
                            static_cast<unsigned char>(p >> 16), static_cast<unsigned char>(p >> 24)};
    if (::write(d.ranges_fd, rec, 4) != 4) {
      // the piece is fetched again by a later call
    }
  }
  // This is the worker's last touch of d; download waits for live to reach 0 and then joins.
  d.live.fetch_sub(1);
}

// Copies `from` to `to` through a temporary file, so that `to` never holds a part.
int copy_file_whole(const fs::path& from, const fs::path& to) {
  fs::path tmp = to;
  tmp += ".tmp-" + std::to_string(::getpid());
  std::error_code ec;
  fs::copy_file(from, tmp, fs::copy_options::overwrite_existing, ec);
  if (!ec) fs::rename(tmp, to, ec);
  if (ec) fs::remove(tmp);
  return ec ? ec.value() : 0;
}

}  // namespace

HubResult<fs::path> Hub::download(const RepoInfo& repo, const std::vector<HubFile>& files,
                                  const std::function<void(uint64_t, uint64_t)>& progress) const {
  fs::path R = repo_dir(cache_dir, repo.repo);
  fs::path snap = R / "snapshots" / repo.commit;
  // The commit and the file names come from the Hub's answer and become paths below, so they are
  // judged before the first folder is made.
  if (!safe_hub_path(repo.commit, true))
    return err(HubFailure::fatal(repo.repo + ": the Hub named a commit that is not a folder name (" +
                                 debug_quoted(repo.commit) + ")"));
  for (const HubFile& f : files) {
    if (!safe_hub_path(f.name, false) || !safe_hub_path(f.blob, true))
      return err(HubFailure::fatal(repo.repo + ": the Hub named a file " + debug_quoted(f.name) +
                                   " whose path would leave the model's folder"));
  }
  if (int e = make_dirs(R / "blobs")) return err(HubFailure::from_io(e));
  if (int e = make_dirs(snap)) return err(HubFailure::from_io(e));
  fs::path locks = cache_dir / ".locks" / R.filename();

  uint64_t total = 0;
  for (const HubFile& f : files) total += f.size;
  std::atomic<uint64_t> done{0};
  const uint64_t P = piece_bytes;

  for (const HubFile& f : files) {
    fs::path L = snap / f.name;
    // An entry of the right size needs neither the lock nor a request.
    if (entry_has_size(L, f.size)) {
      done += f.size;
      continue;
    }
    progress(done.load(), total);
    fs::path B = R / "blobs" / f.blob;
    // Two processes fetching one blob take turns; the second then finds it in place.
    if (int e = make_dirs(locks)) return err(HubFailure::from_io(e));
    auto lock = LockFile::acquire((locks / (f.blob + ".lock")).string());
    if (!lock) return err(HubFailure::fatal(lock.error().text()));
    // Files with equal content share a blob, so a second name finds it here and only needs its
    // link.
    if (entry_has_size(B, f.size)) {
      done += f.size;
    } else {
      fs::path I = R / "blobs" / (f.blob + ".incomplete");
      fs::path G = R / "blobs" / (f.blob + ".ranges");
      int ifd = ::open(I.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0666);
      if (ifd < 0) return err(HubFailure::from_io(errno));
      struct FdCloser {
        // The closer holds a reference, so setting ifd to -1 after the close further down keeps it
        // from closing the same number twice.
        int& fd;
        ~FdCloser() {
          if (fd >= 0) ::close(fd);
        }
      } close_i{ifd};
      // Rounded up: 70 MiB in pieces of 32 MiB gives 3. An empty file gives 0, which slots raises
      // to 1.
      uint64_t n = (f.size + P - 1) / P;
      uint64_t slots = std::max<uint64_t>(n, 1);
      std::vector<bool> have(slots, false);
      struct stat st;
      if (::fstat(ifd, &st) != 0) return err(HubFailure::from_io(errno));
      // The file is stretched to its full size at the start, so its size says nothing about
      // progress; it only shows that the list in .ranges can belong to it. With another size the
      // list is dropped and the file is fetched from the beginning.
      if (static_cast<uint64_t>(st.st_size) == f.size) {
        if (auto text = read_whole_file(G)) {
          // An unfinished record at the end is passed over, as are piece numbers out of range, and
          // a piece listed twice does no harm.
          for (size_t i = 0; i + 4 <= text->size(); i += 4) {
            auto b = [&](size_t j) { return static_cast<uint64_t>(static_cast<unsigned char>((*text)[i + j])); };
            uint64_t p = b(0) | (b(1) << 8) | (b(2) << 16) | (b(3) << 24);
            if (p < slots) have[p] = true;
          }
        }
      } else {
        if (::ftruncate(ifd, static_cast<off_t>(f.size)) != 0) return err(HubFailure::from_io(errno));
        ::unlink(G.c_str());
      }
      std::vector<uint64_t> missing;
      // Pieces an earlier run finished count as done at once, the last one with its shorter
      // length.
      for (uint64_t p = 0; p < slots; ++p) {
        if (!have[p])
          missing.push_back(p);
        else
          done += std::min(P, f.size - std::min(f.size, p * P));
      }
      // An empty file has nothing to fetch: its blob is made here (and checked below).
      if (!missing.empty() && f.size > 0) {
        int gfd = ::open(G.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0666);
        if (gfd < 0) return err(HubFailure::from_io(errno));
        FdCloser close_g{gfd};
        // Locating up front lets a refusal such as 404 show before a thread is started.
        auto url = locate(repo, f);
        if (!url) return err(std::move(url).error());
        FileDownload d;
        d.hub = this;
        d.repo = &repo;
        d.file = &f;
        d.missing = std::move(missing);
        d.done = &done;
        d.incomplete_fd = ifd;
        d.ranges_fd = gfd;
        d.address = *url;
        d.address_at = Clock::now();
        size_t workers = static_cast<size_t>(std::min<uint64_t>(d.missing.size(), download_threads));
        std::vector<std::thread> threads;
        for (size_t w = 0; w < workers; ++w) {
          // Counted before the thread exists, or the waiting loop below could see 0 while a worker
          // is still starting.
          d.live.fetch_add(1);
          try {
            threads.emplace_back([&d] { fetch_pieces(d); });
          } catch (const std::system_error& e) {
            d.live.fetch_sub(1);
            // With at least one worker running the download goes on with fewer threads, since
            // pieces are taken one by one and not shared out in advance.
            if (threads.empty()) return err(HubFailure::fatal(std::string("cannot start a download thread: ") + e.what()));
            break;
          }
        }
        // progress is called from this thread only, about five times a second while workers run.
        while (d.live.load() != 0) {
          progress(done.load(), total);
          std::this_thread::sleep_for(std::chrono::milliseconds(200));
        }
        for (auto& t : threads) t.join();
        // After the joins no worker touches d, so failure is read without its lock. The
        // .incomplete and .ranges files stay behind, and the next call goes on from them.
        if (d.failure) return err(std::move(*d.failure));
      }
      // The data goes to disk before the rename gives it the blob's name, because a file under
      // that name with the right size is taken as finished.
      if (::fsync(ifd) != 0) return err(HubFailure::from_io(errno));
      ::close(ifd);
      ifd = -1;
      // Only files with an LFS checksum are compared. On a mismatch both work files go, as the
      // list cannot tell which piece is bad.
      if (f.lfs_sha256) {
        int e = 0;
        auto digest = sha256_file(I.string(), e);
        if (!digest) return err(HubFailure::from_io(e));
        if (*digest != *f.lfs_sha256) {
          ::unlink(I.c_str());
          ::unlink(G.c_str());
          return err(HubFailure::fatal(f.name + ": the download does not match the Hub's checksum (SHA-256 " + *digest +
                                       ", wanted " + *f.lfs_sha256 + "); it will be fetched again on the next run"));
        }
      }
      if (::rename(I.c_str(), B.c_str()) != 0) return err(HubFailure::from_io(errno));
      ::unlink(G.c_str());
    }
    if (int e = make_dirs(L.parent_path())) return err(HubFailure::from_io(e));
    std::error_code ec;
    // symlink fails when the name is taken, and a dangling link or a file of the wrong size may
    // still be there.
    fs::remove(L, ec);
    if (::symlink(snapshot_link_target(f).c_str(), L.c_str()) != 0) {
      // Where no symbolic link can be made, the snapshot gets a full copy of the blob.
      if (int e = copy_file_whole(B, L)) return err(HubFailure::from_io(e));
    }
    progress(done.load(), total);
  }
  return snap;
}

}  // namespace pelk
