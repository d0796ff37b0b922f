// The Hugging Face Hub client: settings, requests with hand-followed redirects,
// repository listings, ranged downloads into the Hub cache and its layout.
#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"
#include "base/result.h"
#include "base/version.h"
#include "packer/json.h"

namespace pelk {

// The address of the public Hub, used when HF_ENDPOINT is not set, and its site.
inline constexpr std::string_view kPublicHub = "https://huggingface.co";
inline constexpr std::string_view kHubUserAgent = "pelk-engine/" PELK_VERSION;

// The failure of a Hub operation.
struct HubFailure {
  enum class Kind { Status, Retryable, Fatal };
  Kind kind = Kind::Fatal;
  uint16_t status = 0;  // Status: 401, 403 or 404
  std::string text;     // Retryable and Fatal

  static HubFailure of_status(uint16_t status) { return {Kind::Status, status, {}}; }
  static HubFailure retryable(std::string text) { return {Kind::Retryable, 0, std::move(text)}; }
  static HubFailure fatal(std::string text) { return {Kind::Fatal, 0, std::move(text)}; }
  // The HTTP client's failure, by its text.
  static HubFailure from_http(std::string text) { return retryable(std::move(text)); }
  // A local file-system failure.
  static HubFailure from_io(int err);

  bool is_status() const { return kind == Kind::Status; }
  bool is_fatal() const { return kind == Kind::Fatal; }
  // "the Hub answered {}" for a status, else the text.
  std::string to_text() const;
};

template <class T>
using HubResult = Result<T, HubFailure>;

// One file of a repository.
struct HubFile {
  std::string name;                       // path in the repository, '/' between folders
  std::string blob;                       // blob name in the Hub cache
  std::optional<std::string> lfs_sha256;  // the large-file digest, when listed
  uint64_t size = 0;
};

// A repository at revision "main" as the Hub listed it.
struct RepoInfo {
  std::string repo;
  std::string revision = "main";
  std::string commit;
  std::vector<HubFile> files;
  std::vector<std::pair<std::string, uint64_t>> parameters;  // parameter count per dtype
};

// One answer of the HTTP client: its status and "location" header. The body, when the
// caller asked for it, went to the caller's sink; `body_error` says why reading it stopped
// early (empty when it was read to its end or the sink had enough).
struct HttpAnswer {
  uint16_t status = 0;
  std::optional<std::string> location;
  std::string body_error;
  bool body_cut = false;  // the connection ended before the body's announced length
};

// Receives an answer's body: first the status (return false to leave the body unread),
// then the chunks (return false when enough was read).
struct BodySink {
  std::function<bool(uint16_t status)> begin;
  std::function<bool(const char* data, size_t len)> chunk;
};

// Time limits and waits. The defaults are the client's; tests shorten them
// (PELK_HUB_TIMEOUT_MS sets the head and body limits, PELK_HUB_BACKOFF_MS the first
// retry wait of a download piece, which doubles on each later retry).
struct HubTimings {
  uint64_t connect_ms = 15000;
  uint64_t head_ms = 60000;
  uint64_t body_ms = 60000;
  uint64_t backoff_ms = 1000;
  uint64_t address_max_age_ms = 600000;
};

struct HubAgents;  // the two HTTP agents and their shared connections

// The Hub token given with --hf-token, trimmed; nothing when none was given. Hub::from_env
// reads it before HF_TOKEN, HUGGING_FACE_HUB_TOKEN and the token file.
std::optional<std::string> command_line_hub_token();
void set_command_line_hub_token(std::optional<std::string> token);

struct Hub {
  std::string endpoint;
  std::filesystem::path cache_dir;
  std::optional<std::string> token;
  uint64_t piece_bytes = 33554432;
  uint64_t download_threads = 8;
  HubTimings timings;
  std::unique_ptr<HubAgents> agents;  // also holds the IPv4-only switch

  static Hub from_env();
  static Hub make(std::string endpoint, std::optional<std::string> token, std::filesystem::path cache_dir,
                  uint64_t piece_bytes, uint64_t download_threads);

  Hub();
  Hub(Hub&&) noexcept;
  Hub& operator=(Hub&&) noexcept;
  ~Hub();

  bool ipv4_only() const;
  void set_ipv4_only(bool on);

  // One GET with the IPv6-to-IPv4 fallback; `sink` may be null (the body is not read).
  HubResult<HttpAnswer> send(const std::string& url, const std::vector<std::pair<std::string, std::string>>& headers,
                             const BodySink* sink = nullptr) const;
  // GET with redirects followed by hand; the sink sees only the final answer's body.
  HubResult<HttpAnswer> get(const std::string& url, std::optional<std::pair<uint64_t, uint64_t>> range,
                            const BodySink* sink = nullptr) const;
  HubResult<JsonValue> get_json(const std::string& url) const;
  HubResult<std::string> fetch_text(std::string_view repo, std::string_view file) const;
  HubResult<RepoInfo> repo_info(std::string_view repo) const;
  // Where the bytes of a file are served from.
  HubResult<std::string> locate(const RepoInfo& repo, const HubFile& file) const;
  // Fetches `files` of `repo` into the Hub cache; returns the snapshot folder.
  // `progress` is called with (done bytes, total bytes) on the calling thread.
  HubResult<std::filesystem::path> download(const RepoInfo& repo, const std::vector<HubFile>& files,
                                            const std::function<void(uint64_t, uint64_t)>& progress) const;

  // The headers of a request to `url`: the token only towards the endpoint's origin.
  std::vector<std::pair<std::string, std::string>> request_headers(
      const std::string& url, std::optional<std::pair<uint64_t, uint64_t>> range) const;
};

// A folder named in the environment as Hugging Face's own client reads it: "~" (HOME, else the
// account's folder) or "~NAME" first, then $NAME and ${NAME}; what names nothing stays as written.
std::string expand_hub_path(std::string_view path);
// HF_HUB_CACHE, HUGGINGFACE_HUB_CACHE, or hub in the Hub's home (HF_HOME, XDG_CACHE_HOME, HOME), expanded.
std::filesystem::path hub_cache_dir();
// The variable that chose the Hub cache, as a remedy names it: HF_HUB_CACHE or
// HUGGINGFACE_HUB_CACHE when one of them did, else HF_HOME.
std::string_view hub_cache_variable();
// Whether the Hub is not to be asked: HF_HUB_OFFLINE, read as the Hugging Face libraries read it.
bool hub_offline();
// The token file that the Hub client reads and login writes (HF_TOKEN_PATH, HF_HOME, XDG_CACHE_HOME,
// HOME), where huggingface_hub keeps it too.
std::filesystem::path hub_token_read_path();
bool env_flag(const char* name);

std::string_view url_host(std::string_view url);
std::string join_location(std::string_view current, std::string_view location);
// Same scheme, host and port (default ports filled in, host without case): only such
// addresses get the token.
bool same_origin(std::string_view a, std::string_view b);

std::filesystem::path repo_dir(const std::filesystem::path& cache, std::string_view repo);
std::filesystem::path snapshot_dir(const std::filesystem::path& cache, const RepoInfo& repo);
// The relative link target of a snapshot entry: "../" once per folder plus two, "blobs/", the blob.
std::string snapshot_link_target(const HubFile& file);
// The repository record of the Hub's model-info answer (its commit, files and sizes).
HubResult<RepoInfo> repo_info_from_json(std::string_view repo, const JsonValue& info);
HubResult<bool> write_hub_ref(const Hub& hub, const RepoInfo& repo);
uint64_t bytes_to_fetch(const std::filesystem::path& cache, const RepoInfo& repo, const std::vector<HubFile>& files);
// Whether a name from the Hub is a safe relative path (`single`: one part only).
bool safe_hub_path(std::string_view name, bool single);

}  // namespace pelk
