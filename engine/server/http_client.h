// A small HTTP client for the developer tools that talk to a running server: JSON posts, whole or
// streamed, and plain gets.
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "base/result.h"

namespace pelk {

struct HttpReply {
  long status = 0;
  std::string body;
};

// Receives the body as it arrives; false stops the reading (not a failure).
using HttpChunkSink = std::function<bool(std::string_view chunk)>;

// One request: a POST of the JSON body when `post_body` is given, else a GET; `timeout_ms` 0 sets
// no limit. The body goes to `sink` when given (the reply's body then stays empty), else into the
// reply. `api_key`, when given, goes as "Authorization: Bearer KEY". The failure text is the URL,
// ": " and the client's words ("no answer within 600 s" when the limit passed).
Result<HttpReply, std::string> http_call(const std::string& url, const std::string* post_body, long timeout_ms,
                                         const HttpChunkSink* sink = nullptr, const std::string* api_key = nullptr);
Result<HttpReply, std::string> post_json(const std::string& url, const std::string& body, long timeout_ms,
                                         const std::string* api_key = nullptr);

}  // namespace pelk
