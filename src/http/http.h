// A small HTTP client over libcurl for the validator's fetches: http and
// https only (redirects too), a time limit per request and a size cap per
// response; several requests may run side by side. A call blocks only its
// own thread.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace http {

struct Error : std::runtime_error {
  using std::runtime_error::runtime_error;
};
// The server answered, with a status outside 200-299.
struct StatusError : Error {
  StatusError(const std::string& what, long code) : Error(what), status(code) {}
  long status;
};

inline constexpr std::chrono::milliseconds DEFAULT_TIMEOUT{10000};
inline constexpr std::size_t DEFAULT_MAX_SIZE = 16 * 1024 * 1024;

struct Request {
  std::string url;
  // A POST with this body when content_type is set, else a GET.
  std::string body;
  std::string content_type;
  std::chrono::milliseconds timeout = DEFAULT_TIMEOUT;  // the whole exchange, redirects included
  std::size_t max_size = DEFAULT_MAX_SIZE;              // of the response body
};

struct Response {
  long status = 0;
  std::string content_type;
  std::string body;
};

// True for an absolute http:// or https:// URL (scheme in any letter case).
bool allowed_url(std::string_view url);

// Performs the request. Throws Error for a URL of another scheme, a
// transport failure, the time limit or a body over the cap, and
// StatusError for a status outside 200-299.
Response fetch(const Request& request);

// How a request failed: an address of another scheme, no connection or a
// connection broken off, no answer within the time limit, an answer with a
// status outside 200-299, a body over the cap.
enum class Failure { NONE, REFUSED_URL, TRANSPORT, TIMEOUT, STATUS, TOO_LARGE };

// How one request of fetch_all ended: a response with a status in 200-299,
// or the text of the error fetch() would throw (with the status when the
// server answered) and its kind.
struct Outcome {
  std::optional<Response> response;
  std::string error;
  long status = 0;
  Failure failure = Failure::NONE;
};

// Performs the requests side by side on the calling thread, each within its
// own time limit. `done` gets a request's index and outcome as each one
// ends, in the order they end; when it returns false, the requests still
// running are stopped and not reported. Exceptions from `done` stop them too.
void fetch_all(const std::vector<Request>& requests, const std::function<bool(std::size_t, Outcome)>& done);

}  // namespace http
