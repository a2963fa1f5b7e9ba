// A loopback-only HTTP server for tests (127.0.0.1, a port the system picks
// when the server is made, so test certificates can name it before they are
// issued). It serves files, answers OCSP requests through `openssl ocsp`,
// and can accept connections without ever answering.
#pragma once

#include <atomic>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace testing_support {

struct HttpRequest {
  std::string method;
  std::string path;
  std::string content_type;
  std::string body;
};

struct HttpReply {
  int status = 200;
  std::string content_type = "application/octet-stream";
  std::string body;
  std::string location;  // for redirects
};

class LoopbackServer {
 public:
  using Handler = std::function<HttpReply(const HttpRequest&)>;

  LoopbackServer();
  ~LoopbackServer();
  LoopbackServer(const LoopbackServer&) = delete;
  LoopbackServer& operator=(const LoopbackServer&) = delete;

  int port() const { return port_; }
  // "http://127.0.0.1:PORT" followed by `path`.
  std::string url(const std::string& path) const;

  void route(const std::string& path, Handler handler);
  // Serves the file as it is when asked (read at each request).
  void serve_file(const std::string& path, const std::filesystem::path& file);
  // Accepts connections and never answers them while set.
  void set_silent(bool silent) { silent_ = silent; }
  // Requests seen for `path` so far.
  int hits(const std::string& path) const;
  void reset_hits();
  // Stops listening and joins the thread; later connections are refused.
  void stop();

 private:
  void run();
  void answer(int fd);

  int listen_fd_ = -1;
  int wake_[2] = {-1, -1};
  int port_ = 0;
  std::atomic<bool> silent_{false};
  mutable std::mutex mutex_;
  std::map<std::string, Handler> routes_;
  std::map<std::string, int> hits_;
  std::vector<int> held_;  // connections kept open while silent
  std::thread thread_;
};

// An OCSP responder over `openssl ocsp -index`, one run per request: the
// answers are signed by `signer` (the CA itself or a delegated responder).
LoopbackServer::Handler ocsp_responder(std::filesystem::path index, std::filesystem::path ca_cert_pem,
                                       std::filesystem::path signer_cert_pem, std::filesystem::path signer_key_pem);

}  // namespace testing_support
