// The fake Hub (tests/fakes/hub/fake_hub.py) as a child process of a test, with helpers
// to arm its faults and read what it was asked.
#pragma once

#include <curl/curl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "packer/json.h"

namespace pelk::testing {

inline std::filesystem::path source_dir() { return PELK_SOURCE_DIR; }

// Missing parent folders are made first, so a test can name a file deep inside a tree that does
// not exist yet. A file already there is replaced.
inline void write_bytes(const std::filesystem::path& p, const std::string& bytes) {
  std::filesystem::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << bytes;
}

inline std::string read_bytes(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Bytes that differ from place to place, so a piece put at the wrong offset shows.
inline std::string pattern_bytes(size_t n, unsigned seed = 1) {
  // The same n and seed give the same bytes. The unsigned arithmetic wraps at 32 bits, and the top
  // byte of x is taken because the low bits of such a generator repeat after a short run.
  std::string s(n, '\0');
  uint32_t x = seed * 2654435761u + 1;
  for (size_t i = 0; i < n; ++i) {
    x = x * 1103515245u + 12345u;
    s[i] = static_cast<char>(x >> 24);
  }
  return s;
}

class FakeHubProcess {
 public:
  // Serves the repositories under `root` (ROOT/ORG/NAME/files, settings in ROOT/_hub.json).
  explicit FakeHubProcess(const std::filesystem::path& root) {
    std::filesystem::path port_file = root / "_port";
    // A port file left by an earlier process would end the wait below before the new child had
    // written its own.
    std::filesystem::remove(port_file);
    std::string python = (source_dir() / ".venv/bin/python").string();
    std::string script = (source_dir() / "tests/fakes/hub/fake_hub.py").string();
    pid_ = fork();
    if (pid_ == 0) {
      // execl returns only when it fails. _exit then ends the child without running the test
      // program's exit handlers, which fork copied along with everything else.
      execl(python.c_str(), python.c_str(), script.c_str(), root.c_str(), "--port-file", port_file.c_str(), nullptr);
      _exit(127);
    }
    // Waits at most 200 * 25 ms = 5 s. If the file never comes, port_ stays empty and up() is
    // false, which the fixture asserts on.
    for (int i = 0; i < 200 && !std::filesystem::exists(port_file); ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(25));
    port_ = read_bytes(port_file);
    url_ = "http://127.0.0.1:" + port_;
  }
  ~FakeHubProcess() {
    // After a failed fork pid_ is -1, and kill(-1) would signal every process the user may signal.
    // Waiting for the child reaps it, so its folder can be removed afterwards.
    if (pid_ > 0) {
      kill(pid_, SIGTERM);
      waitpid(pid_, nullptr, 0);
    }
  }
  // A copy would hold the same pid, and the two destructors would both stop the one child.
  FakeHubProcess(const FakeHubProcess&) = delete;
  FakeHubProcess& operator=(const FakeHubProcess&) = delete;

  const std::string& url() const { return url_; }
  const std::string& port() const { return port_; }
  bool up() const { return !port_.empty(); }

  // POST /_control with a JSON command ({"faults": [...]}, {"clear_log": true}, ...).
  void control(const std::string& json) const { request("POST", "/_control", json); }
  void clear() const { control(R"({"clear_faults": true, "clear_log": true})"); }

  // The requests the fake saw, in order.
  std::vector<JsonValue> log() const {
    JsonParse p = parse_json(request("GET", "/_log", ""));
    const JsonValue* entries = json_get(p.value, "log");
    std::vector<JsonValue> out;
    if (entries)
      for (const JsonValue& e : entries->items)
        if (field(e, "path").rfind("/_", 0) != 0) out.push_back(e);  // not the test's own calls
    return out;
  }
  // A missing or non-string field gives "", so a test cannot tell an absent header from an empty
  // one.
  static std::string field(const JsonValue& entry, const char* name) {
    const JsonValue* v = json_get(entry, name);
    return v && v->is_string() ? v->text : "";
  }

 private:
  // libcurl ends the transfer with an error if the callback returns a count other than the one it
  // was handed.
  static size_t collect(char* data, size_t size, size_t n, void* out) {
    static_cast<std::string*>(out)->append(data, size * n);
    return size * n;
  }
  std::string request(const char* method, const std::string& path, const std::string& body) const {
    std::string out;
    CURL* h = curl_easy_init();
    std::string url = url_ + path;
    curl_easy_setopt(h, CURLOPT_URL, url.c_str());
    curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, method);
    // An empty proxy overrides the environment. One test points HTTP_PROXY at the fake itself, and
    // control and log calls must still go straight to it.
    curl_easy_setopt(h, CURLOPT_PROXY, "");
    if (std::string(method) == "POST") curl_easy_setopt(h, CURLOPT_POSTFIELDS, body.c_str());
    curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, &collect);
    curl_easy_setopt(h, CURLOPT_WRITEDATA, &out);
    curl_easy_perform(h);
    curl_easy_cleanup(h);
    return out;
  }

  pid_t pid_ = -1;
  std::string port_;
  std::string url_;
};

}  // namespace pelk::testing
