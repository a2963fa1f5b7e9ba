/*
 * One background thread accepts connections and answers one request on each before closing it, so
 * requests are served strictly in turn. run() waits on the listening socket and on a pipe; a byte
 * in the pipe is how stop() ends it. answer() reads a request under a deadline, looks up its
 * handler by path and writes the reply. The routes and hit counts are shared with the test's
 * threads under one mutex, while the held connections belong to the server thread until it is
 * joined. A handler must not wait for another request to the same server, since no thread is left
 * to answer it.
 */
#include "support/http_server.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <stdexcept>

#include "support/pki.h"
#include "support/temp_dir.h"

namespace testing_support {
namespace {

using Clock = std::chrono::steady_clock;

// Reads until `pred(buffer)` holds, the peer closes or the deadline passes.
template <typename Pred>
bool read_until(int fd, std::string& buffer, Clock::time_point deadline, Pred pred) {
  char chunk[4096];
  while (!pred(buffer)) {
    // The time left is worked out anew each round, so a peer that sends a byte now and then cannot
    // stretch the deadline.
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    if (left <= 0) return false;
    pollfd p{fd, POLLIN, 0};
    int r = poll(&p, 1, static_cast<int>(left));
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) return false;
    ssize_t n = read(fd, chunk, sizeof chunk);
    if (n <= 0) return false;
    buffer.append(chunk, static_cast<std::size_t>(n));
  }
  return true;
}

// The search starts at the first line break, which skips the request line. Names match whatever
// their case; a missing header and an empty one both give "".
std::string header_value(const std::string& head, const std::string& name) {
  std::size_t pos = 0;
  while ((pos = head.find("\r\n", pos)) != std::string::npos) {
    pos += 2;
    std::size_t colon = head.find(':', pos);
    std::size_t end = head.find("\r\n", pos);
    // On the last header `end` is npos, because `head` stops before the blank line. The colon then
    // still counts as inside the line, and substr cuts the oversized length at the end of the
    // text.
    if (colon == std::string::npos || colon > end) continue;
    std::string key = head.substr(pos, colon - pos);
    bool same = key.size() == name.size();
    for (std::size_t i = 0; same && i < key.size(); ++i) same = std::tolower(key[i]) == std::tolower(name[i]);
    if (!same) continue;
    std::string value = head.substr(colon + 1, end - colon - 1);
    std::size_t first = value.find_first_not_of(' ');
    return first == std::string::npos ? "" : value.substr(first);
  }
  return "";
}

// One write may take only part of the data, so the loop goes on from `done`. An error ends it
// silently: the client just sees a short reply.
void write_all(int fd, const std::string& data) {
  std::size_t done = 0;
  while (done < data.size()) {
    ssize_t n = write(fd, data.data() + done, data.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    done += static_cast<std::size_t>(n);
  }
}

}  // namespace

LoopbackServer::LoopbackServer() {
  listen_fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (listen_fd_ < 0) throw std::runtime_error("socket failed");
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Port 0 lets the system choose; getsockname below reads back the choice.
  addr.sin_port = 0;
  socklen_t len = sizeof addr;
  if (bind(listen_fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || listen(listen_fd_, 16) != 0 ||
      getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    // The destructor does not run when a constructor throws, so each failure closes by hand what
    // is already open.
    close(listen_fd_);
    throw std::runtime_error("cannot listen on 127.0.0.1");
  }
  port_ = ntohs(addr.sin_port);
  if (pipe2(wake_, O_CLOEXEC) != 0) {
    close(listen_fd_);
    throw std::runtime_error("pipe failed");
  }
  // Started last, because run() uses the listening socket and the pipe at once.
  thread_ = std::thread([this] { run(); });
}

LoopbackServer::~LoopbackServer() {
  // The thread polls the pipe, so it must be joined before the pipe is closed.
  stop();
  if (wake_[0] >= 0) close(wake_[0]);
  if (wake_[1] >= 0) close(wake_[1]);
}

void LoopbackServer::stop() {
  // Makes a second call harmless, such as the destructor's after a test has stopped the server
  // itself.
  if (!thread_.joinable()) return;
  char c = 0;
  (void)!write(wake_[1], &c, 1);
  // A request being answered is finished first. After the join no other thread touches the socket
  // or `held_`, so neither needs a lock.
  thread_.join();
  close(listen_fd_);
  listen_fd_ = -1;
  for (int fd : held_) close(fd);
  held_.clear();
}

std::string LoopbackServer::url(const std::string& path) const {
  return "http://127.0.0.1:" + std::to_string(port_) + path;
}

// May be called while the server runs; a second handler for the same path replaces the first.
void LoopbackServer::route(const std::string& path, Handler handler) {
  std::lock_guard lock(mutex_);
  routes_[path] = std::move(handler);
}

void LoopbackServer::serve_file(const std::string& path, const std::filesystem::path& file) {
  route(path, [file](const HttpRequest&) {
    HttpReply reply;
    reply.body = read_file(file);
    return reply;
  });
}

int LoopbackServer::hits(const std::string& path) const {
  std::lock_guard lock(mutex_);
  auto it = hits_.find(path);
  return it == hits_.end() ? 0 : it->second;
}

void LoopbackServer::reset_hits() {
  std::lock_guard lock(mutex_);
  hits_.clear();
}

void LoopbackServer::run() {
  for (;;) {
    pollfd fds[2] = {{listen_fd_, POLLIN, 0}, {wake_[0], POLLIN, 0}};
    if (poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      return;
    }
    // Checked before the listening socket, so a stop wins over connections still waiting.
    if (fds[1].revents) return;
    if (!(fds[0].revents & POLLIN)) continue;
    int fd = accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    if (silent_) {
      // Kept open so that the client waits instead of seeing a close. Clearing the flag later does
      // not release these; stop() closes them. They are never read, so they add no hits.
      held_.push_back(fd);
      continue;
    }
    answer(fd);
    close(fd);
  }
}

void LoopbackServer::answer(int fd) {
  // One limit of five seconds for head and body together.
  auto deadline = Clock::now() + std::chrono::seconds(5);
  std::string data;
  if (!read_until(fd, data, deadline, [](const std::string& b) { return b.find("\r\n\r\n") != std::string::npos; })) {
    return;
  }
  std::size_t head_end = data.find("\r\n\r\n");
  std::string head = data.substr(0, head_end);
  HttpRequest request;
  std::size_t sp1 = head.find(' ');
  std::size_t sp2 = head.find(' ', sp1 + 1);
  if (sp1 == std::string::npos || sp2 == std::string::npos) return;
  request.method = head.substr(0, sp1);
  // For "POST /ocsp HTTP/1.1" the spaces are at 4 and 10, so the path is the 5 characters from 5,
  // "/ocsp". A query string stays part of it and must match the route too.
  request.path = head.substr(sp1 + 1, sp2 - sp1 - 1);
  request.content_type = header_value(head, "Content-Type");
  std::size_t length = 0;
  if (std::string cl = header_value(head, "Content-Length"); !cl.empty()) length = std::stoul(cl);
  std::size_t body_start = head_end + 4;
  // The first read may already have brought some or all of the body. Without a Content-Length the
  // length is 0 and this returns at once.
  if (!read_until(fd, data, deadline, [&](const std::string& b) { return b.size() >= body_start + length; })) return;
  request.body = data.substr(body_start, length);

  Handler handler;
  {
    std::lock_guard lock(mutex_);
    // Counted before the handler runs, and for paths without a route as well.
    ++hits_[request.path];
    // The handler is copied so that it runs without the lock; it may then call route() or hits()
    // itself.
    if (auto it = routes_.find(request.path); it != routes_.end()) handler = it->second;
  }
  HttpReply reply;
  if (handler) {
    try {
      reply = handler(request);
    } catch (const std::exception& e) {
      // An exception leaving the thread would end the whole test program, so it becomes a reply
      // carrying its message.
      reply.status = 500;
      reply.content_type = "text/plain";
      reply.body = e.what();
    }
  } else {
    reply.status = 404;
    reply.content_type = "text/plain";
    reply.body = "not found";
  }
  std::string out = "HTTP/1.1 " + std::to_string(reply.status) + (reply.status < 400 ? " OK" : " Error") + "\r\n";
  out += "Content-Type: " + reply.content_type + "\r\n";
  if (!reply.location.empty()) out += "Location: " + reply.location + "\r\n";
  out += "Content-Length: " + std::to_string(reply.body.size()) + "\r\nConnection: close\r\n\r\n";
  write_all(fd, out + reply.body);
}

LoopbackServer::Handler ocsp_responder(std::filesystem::path index, std::filesystem::path ca_cert_pem,
                                       std::filesystem::path signer_cert_pem, std::filesystem::path signer_key_pem) {
  // Captures by value, as the handler outlives this call. Each request gets its own directory for
  // the files passed to and from the command.
  return [=](const HttpRequest& request) {
    TempDir dir;
    write_file(dir / "req.der", request.body);
    openssl({"ocsp", "-index", index.string(), "-CA", ca_cert_pem.string(), "-rsigner", signer_cert_pem.string(),
             "-rkey", signer_key_pem.string(), "-reqin", (dir / "req.der").string(), "-respout",
             (dir / "resp.der").string(), "-ndays", "1"});
    HttpReply reply;
    reply.content_type = "application/ocsp-response";
    reply.body = read_file(dir / "resp.der");
    return reply;
  };
}

}  // namespace testing_support
