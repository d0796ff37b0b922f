/*
 * Performs one blocking HTTP request through libcurl and returns the reply or a text naming the
 * URL and the failure. http_call makes a fresh handle for each call, and curl hands the body piece
 * by piece to receive, which appends it to the reply or offers it to the caller's sink. An HTTP
 * error status such as 404 still comes back as a reply, so callers check status themselves.
 */
#include "server/http_client.h"

#include <curl/curl.h>

#include <memory>
#include <mutex>

namespace pelk {

namespace {

void curl_once() {
  // A first call from several threads at once still initialises curl once, and the others wait
  // until it is done.
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

struct Receiver {
  std::string* body = nullptr;
  const HttpChunkSink* sink = nullptr;
  bool stopped = false;
};

size_t receive(char* data, size_t size, size_t n, void* out) {
  auto* r = static_cast<Receiver*>(out);
  size_t len = size * n;
  if (!r->sink) {
    r->body->append(data, len);
    return len;
  }
  if (!(*r->sink)(std::string_view(data, len))) {
    r->stopped = true;
    return 0;  // anything short of len stops the transfer
  }
  return len;
}

}  // namespace

Result<HttpReply, std::string> http_call(const std::string& url, const std::string* post_body, long timeout_ms,
                                         const HttpChunkSink* sink, const std::string* api_key) {
  curl_once();
  std::unique_ptr<CURL, void (*)(CURL*)> h(curl_easy_init(), curl_easy_cleanup);
  if (!h) return err(url + ": the HTTP client could not start");
  HttpReply reply;
  Receiver receiver{&reply.body, sink};
  curl_slist* headers = nullptr;
  curl_easy_setopt(h.get(), CURLOPT_URL, url.c_str());
  curl_easy_setopt(h.get(), CURLOPT_WRITEFUNCTION, receive);
  curl_easy_setopt(h.get(), CURLOPT_WRITEDATA, &receiver);
  // Keeps curl from using signals for its timeouts, which is unsafe with several threads.
  curl_easy_setopt(h.get(), CURLOPT_NOSIGNAL, 1L);
  if (timeout_ms > 0) curl_easy_setopt(h.get(), CURLOPT_TIMEOUT_MS, timeout_ms);
  const std::string authorization = api_key ? "Authorization: Bearer " + *api_key : std::string();
  if (api_key) headers = curl_slist_append(headers, authorization.c_str());
  if (post_body) headers = curl_slist_append(headers, "content-type: application/json");
  if (headers) curl_easy_setopt(h.get(), CURLOPT_HTTPHEADER, headers);
  if (post_body) {
    // curl keeps this pointer without copying, so the body must outlive the transfer; the explicit
    // size lets it hold NUL bytes.
    curl_easy_setopt(h.get(), CURLOPT_POSTFIELDS, post_body->data());
    curl_easy_setopt(h.get(), CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(post_body->size()));
  }
  CURLcode rc = curl_easy_perform(h.get());
  // curl reads the list during the transfer, so it is freed only afterwards.
  curl_slist_free_all(headers);
  // A limit of 600000 reads "600 s", while 1500 reads "1500 ms".
  if (rc == CURLE_OPERATION_TIMEDOUT)
    return err(url + ": no answer within " +
               (timeout_ms % 1000 ? std::to_string(timeout_ms) + " ms" : std::to_string(timeout_ms / 1000) + " s"));
  // A write error caused by the sink's own false counts as success.
  if (rc != CURLE_OK && !(rc == CURLE_WRITE_ERROR && receiver.stopped)) return err(url + ": " + curl_easy_strerror(rc));
  curl_easy_getinfo(h.get(), CURLINFO_RESPONSE_CODE, &reply.status);
  return reply;
}

Result<HttpReply, std::string> post_json(const std::string& url, const std::string& body, long timeout_ms,
                                         const std::string* api_key) {
  return http_call(url, &body, timeout_ms, nullptr, api_key);
}

}  // namespace pelk
