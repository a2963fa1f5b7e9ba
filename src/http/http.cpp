/*
 * Runs HTTP requests through a libcurl loaded at run time and turns the end of each into an
 * Outcome. fetch_all reports refused URLs first, then puts one Transfer per remaining request on
 * the multi handle of a Batch and drives them all on the calling thread, handing each outcome to
 * the callback. fetch is the same path with a single request, its outcome turned into a return
 * value or an exception. Calls share only the function table that curl() fills once; handles and
 * buffers belong to one call.
 */
#include "http/http.h"

#include <curl/curl.h>
#include <dlfcn.h>

#include <algorithm>
#include <memory>
#include <mutex>
#include <type_traits>

#include "log/log.h"
#include "text/ascii.h"

namespace http {
namespace {

constexpr std::string_view kLogger = "http";

// One record for a request's end: its status and size, or what went wrong.
void log_outcome(const Request& request, const Outcome& outcome) {
  if (!qlog::enabled(kLogger, qlog::Level::DEBUG)) return;
  if (outcome.response) {
    const Response& r = *outcome.response;
    qlog::debug(kLogger, request.url + ": HTTP " + std::to_string(r.status) + ", " + std::to_string(r.body.size()) +
                             " bytes" + (r.content_type.empty() ? "" : " of " + r.content_type));
  } else {
    // The error texts made here already name the URL, so it is not added.
    qlog::debug(kLogger, outcome.error);
  }
}

// libcurl is loaded when the first fetch needs it: it and the libraries it
// pulls in (TLS, Kerberos, LDAP, SSH, ...) take longer to load than a
// validation without fetches takes, and most validations fetch nothing.
struct Curl {
  // decltype takes the exact prototype from curl's header without referring to the symbol, so
  // calls are type-checked while the program needs no link to libcurl.
  decltype(&curl_global_init) global_init = nullptr;
  decltype(&curl_easy_init) easy_init = nullptr;
  decltype(&curl_easy_cleanup) easy_cleanup = nullptr;
  decltype(&curl_easy_setopt) easy_setopt = nullptr;
  decltype(&curl_easy_perform) easy_perform = nullptr;
  decltype(&curl_easy_getinfo) easy_getinfo = nullptr;
  decltype(&curl_easy_strerror) easy_strerror = nullptr;
  decltype(&curl_slist_append) slist_append = nullptr;
  decltype(&curl_slist_free_all) slist_free_all = nullptr;
  decltype(&curl_multi_init) multi_init = nullptr;
  decltype(&curl_multi_cleanup) multi_cleanup = nullptr;
  decltype(&curl_multi_add_handle) multi_add_handle = nullptr;
  decltype(&curl_multi_remove_handle) multi_remove_handle = nullptr;
  decltype(&curl_multi_perform) multi_perform = nullptr;
  decltype(&curl_multi_poll) multi_poll = nullptr;
  decltype(&curl_multi_info_read) multi_info_read = nullptr;
};

// Loads the library once, even when several threads arrive together. A failure is stored and
// thrown after call_once, not inside it: an exception there would leave the flag unset and repeat
// the load on the next call. So a failed load is final, and later callers get the same error.
const Curl& curl() {
  static Curl api;
  static std::string failure;
  static std::once_flag once;
  std::call_once(once, [] {
    // RTLD_NOW makes unresolved symbols fail here and not in the middle of a request; RTLD_LOCAL
    // keeps the library's symbols out of the lookup for others.
    void* lib = ::dlopen("libcurl.so.4", RTLD_NOW | RTLD_LOCAL);  // kept for the life of the process
    if (!lib) {
      const char* why = ::dlerror();
      failure = why ? why : "libcurl.so.4 cannot be loaded";
      return;
    }
    // Only the first missing name is kept. Any missing function counts as failure, so callers
    // never get a partly filled table.
    auto bind = [&](auto& fn, const char* name) {
      fn = reinterpret_cast<std::remove_reference_t<decltype(fn)>>(::dlsym(lib, name));
      if (!fn && failure.empty()) failure = std::string("libcurl has no ") + name;
    };
    bind(api.global_init, "curl_global_init");
    bind(api.easy_init, "curl_easy_init");
    bind(api.easy_cleanup, "curl_easy_cleanup");
    bind(api.easy_setopt, "curl_easy_setopt");
    bind(api.easy_perform, "curl_easy_perform");
    bind(api.easy_getinfo, "curl_easy_getinfo");
    bind(api.easy_strerror, "curl_easy_strerror");
    bind(api.slist_append, "curl_slist_append");
    bind(api.slist_free_all, "curl_slist_free_all");
    bind(api.multi_init, "curl_multi_init");
    bind(api.multi_cleanup, "curl_multi_cleanup");
    bind(api.multi_add_handle, "curl_multi_add_handle");
    bind(api.multi_remove_handle, "curl_multi_remove_handle");
    bind(api.multi_perform, "curl_multi_perform");
    bind(api.multi_poll, "curl_multi_poll");
    bind(api.multi_info_read, "curl_multi_info_read");
    if (failure.empty() && api.global_init(CURL_GLOBAL_DEFAULT) != CURLE_OK) failure = "curl_global_init failed";
  });
  if (!failure.empty()) throw Error("HTTP client initialisation failed: " + failure);
  return api;
}

// What write_body needs to know of its transfer. The overflow flag tells a stop at the cap from
// other write errors.
struct Sink {
  std::string* body;
  std::size_t max;
  bool overflow = false;
};

// Called by libcurl for each piece of the body. A piece that would pass the cap is not stored at
// all: with max 100 and 90 bytes held, 10 more are accepted and 11 stop the transfer.
size_t write_body(char* data, size_t size, size_t count, void* user) {
  auto* sink = static_cast<Sink*>(user);
  std::size_t n = size * count;
  if (sink->body->size() + n > sink->max) {
    sink->overflow = true;
    return 0;  // makes curl stop with CURLE_WRITE_ERROR
  }
  sink->body->append(data, n);
  return n;
}

}  // namespace

// The size tests refuse a bare scheme with nothing after it; the rest of the URL is left to
// libcurl.
bool allowed_url(std::string_view url) {
  return (text::starts_with_ascii_ci(url, "http://") && url.size() > 7) || (text::starts_with_ascii_ci(url, "https://") && url.size() > 8);
}

namespace {

// One request on its easy handle, with what the handle points to.
struct Transfer {
  const Curl& api;
  // Held by reference, and libcurl reads the POST body from it during the transfer, so the request
  // must outlive this object.
  const Request& request;
  std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> handle;
  std::unique_ptr<curl_slist, decltype(&curl_slist_free_all)> headers;
  Response response;
  Sink sink;
  char error_text[CURL_ERROR_SIZE] = {0};

  Transfer(const Curl& a, const Request& r)
      : api(a), request(r), handle(a.easy_init(), a.easy_cleanup), headers(nullptr, a.slist_free_all),
        sink{&response.body, r.max_size} {
    if (!handle) throw Error("HTTP client initialisation failed");
    CURL* c = handle.get();
    // libcurl copies the string options but keeps the pointers to sink, error_text, the header
    // list and the POST body. The file size option stops a body whose announced length is over the
    // cap; write_body catches one that comes without a length.
    auto set = api.easy_setopt;
    set(c, CURLOPT_URL, request.url.c_str());
    set(c, CURLOPT_PROTOCOLS_STR, "http,https");
    set(c, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
    set(c, CURLOPT_FOLLOWLOCATION, 1L);
    set(c, CURLOPT_MAXREDIRS, 5L);
    set(c, CURLOPT_NOSIGNAL, 1L);  // worker threads: no SIGALRM for time-outs
    set(c, CURLOPT_TIMEOUT_MS, static_cast<long>(request.timeout.count()));
    set(c, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(request.timeout.count()));
    set(c, CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(request.max_size));
    set(c, CURLOPT_WRITEFUNCTION, write_body);
    set(c, CURLOPT_WRITEDATA, &sink);
    set(c, CURLOPT_ERRORBUFFER, error_text);
    set(c, CURLOPT_USERAGENT, "Quervel");
    if (!request.content_type.empty()) {
      std::string header = "Content-Type: " + request.content_type;
      // curl_slist_append copies the text, so the local string may go, but the list itself must
      // live as long as the transfer. The body's size is passed explicitly, since binary data may
      // contain zero bytes.
      headers.reset(api.slist_append(nullptr, header.c_str()));
      set(c, CURLOPT_HTTPHEADER, headers.get());
      set(c, CURLOPT_POST, 1L);
      set(c, CURLOPT_POSTFIELDS, request.body.data());
      set(c, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.body.size()));
    }
  }
  // The handle holds the addresses of sink and error_text, and sink that of response.body. A copy
  // would point into the original, and so Batch keeps transfers behind unique_ptr.
  Transfer(const Transfer&) = delete;
  Transfer& operator=(const Transfer&) = delete;

  // To be called once, after the transfer has ended, since it moves the response out.
  Outcome outcome(CURLcode rc) {
    Outcome out;
    CURL* c = handle.get();
    // Tested before the general error: a stop by write_body arrives as CURLE_WRITE_ERROR and would
    // otherwise be reported as a transport failure.
    if (sink.overflow || rc == CURLE_FILESIZE_EXCEEDED) {
      out.error = "response from " + request.url + " is larger than " + std::to_string(request.max_size) + " bytes";
      out.failure = Failure::TOO_LARGE;
      return out;
    }
    if (rc != CURLE_OK) {
      // libcurl fills the buffer only when it has details; otherwise the general text for the code
      // is used.
      std::string why = error_text[0] ? error_text : api.easy_strerror(rc);
      out.error = "fetching " + request.url + " failed: " + why;
      out.failure = rc == CURLE_OPERATION_TIMEDOUT ? Failure::TIMEOUT : Failure::TRANSPORT;
      return out;
    }
    api.easy_getinfo(c, CURLINFO_RESPONSE_CODE, &response.status);
    // The string belongs to the handle, so it is copied into the response. It stays null when the
    // server sent no Content-Type.
    char* type = nullptr;
    if (api.easy_getinfo(c, CURLINFO_CONTENT_TYPE, &type) == CURLE_OK && type) response.content_type = type;
    if (response.status < 200 || response.status > 299) {
      out.error = "fetching " + request.url + " failed: HTTP status " + std::to_string(response.status);
      out.status = response.status;
      out.failure = Failure::STATUS;
      return out;
    }
    out.response = std::move(response);
    return out;
  }
};

// A multi handle and the transfers added to it; everything still on it is
// taken off and released at the end.
struct Batch {
  const Curl& api;
  CURLM* multi;
  std::vector<std::unique_ptr<Transfer>> transfers;  // null once reported

  explicit Batch(const Curl& a) : api(a), multi(a.multi_init()) {
    if (!multi) throw Error("HTTP client initialisation failed");
  }
  // Easy handles must leave the multi handle before they are cleaned up. The explicit clear is
  // needed because members are destroyed only after this body, which would be after multi_cleanup.
  ~Batch() {
    for (auto& t : transfers) {
      if (t) api.multi_remove_handle(multi, t->handle.get());
    }
    transfers.clear();
    api.multi_cleanup(multi);
  }
  Batch(const Batch&) = delete;
  Batch& operator=(const Batch&) = delete;
};

}  // namespace

void fetch_all(const std::vector<Request>& requests, const std::function<bool(std::size_t, Outcome)>& done) {
  std::vector<std::size_t> allowed;
  for (std::size_t i = 0; i < requests.size(); ++i) {
    if (allowed_url(requests[i].url)) {
      allowed.push_back(i);
      continue;
    }
    Outcome refused{std::nullopt, "unsupported URL: " + requests[i].url, 0, Failure::REFUSED_URL};
    log_outcome(requests[i], refused);
    if (!done(i, std::move(refused))) return;
  }
  // Returning before curl() means that a call with nothing to fetch does not load libcurl.
  if (allowed.empty()) return;
  const Curl& api = curl();
  Batch batch(api);
  // One slot per request, so that slot and request share an index; slots of refused requests stay
  // null.
  batch.transfers.resize(requests.size());
  for (std::size_t i : allowed) {
    if (qlog::enabled(kLogger, qlog::Level::DEBUG)) {
      const Request& r = requests[i];
      qlog::debug(kLogger, (r.content_type.empty() ? "GET " + r.url
                                                   : "POST " + r.url + " (" + std::to_string(r.body.size()) +
                                                         " bytes of " + r.content_type + ")") +
                               ", time limit " + std::to_string(r.timeout.count()) + " ms");
    }
    batch.transfers[i] = std::make_unique<Transfer>(api, requests[i]);
    if (api.multi_add_handle(batch.multi, batch.transfers[i]->handle.get()) != CURLM_OK) {
      // This handle was not added, so it must be gone before the Batch destructor takes the others
      // off.
      batch.transfers[i].reset();
      throw Error("HTTP client initialisation failed");
    }
  }
  int running = static_cast<int>(allowed.size());
  while (running > 0) {
    // Moves every transfer on without blocking and updates running. Messages are read before
    // running is tested again, so the last transfers are reported even when it has dropped to 0.
    if (api.multi_perform(batch.multi, &running) != CURLM_OK) throw Error("HTTP client failed");
    int queued = 0;
    while (CURLMsg* msg = api.multi_info_read(batch.multi, &queued)) {
      if (msg->msg != CURLMSG_DONE) continue;
      std::size_t i = 0;
      // A message names only the easy handle, so the slot is searched for; empty slots are passed
      // over.
      while (i < batch.transfers.size() && !(batch.transfers[i] && batch.transfers[i]->handle.get() == msg->easy_handle)) {
        ++i;
      }
      if (i == batch.transfers.size()) continue;
      // Read now, because the message does not survive the removal of its handle.
      CURLcode rc = msg->data.result;
      Outcome outcome = batch.transfers[i]->outcome(rc);
      log_outcome(requests[i], outcome);
      // The transfer is released before the callback runs, so if that stops the loop or throws,
      // only unreported transfers are left for Batch to clean up and for the count below.
      api.multi_remove_handle(batch.multi, batch.transfers[i]->handle.get());
      batch.transfers[i].reset();
      if (!done(i, std::move(outcome))) {
        auto left = std::count_if(batch.transfers.begin(), batch.transfers.end(),
                                  [](const auto& t) { return t != nullptr; });
        if (left) qlog::debug(kLogger, std::to_string(left) + " other request(s) stopped: no longer needed");
        return;
      }
    }
    // Sleeps until there is activity on a socket, at most one second, which keeps the loop from
    // spinning.
    if (running > 0 && api.multi_poll(batch.multi, nullptr, 0, 1000, nullptr) != CURLM_OK) {
      throw Error("HTTP client failed");
    }
  }
}

Response fetch(const Request& request) {
  if (!allowed_url(request.url)) throw Error("unsupported URL: " + request.url);
  Outcome result;
  // The braces copy the request into a vector that lives until the call returns. The callback runs
  // within that call, so capturing result by reference holds.
  fetch_all({request}, [&](std::size_t, Outcome o) {
    result = std::move(o);
    return true;
  });
  if (result.response) return std::move(*result.response);
  // The status is nonzero only when the server answered outside 200-299; other failures become a
  // plain Error.
  if (result.status) throw StatusError(result.error, result.status);
  throw Error(result.error);
}

}  // namespace http
