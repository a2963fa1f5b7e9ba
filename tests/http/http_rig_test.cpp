// The HTTP client against a loopback server: what it fetches, and every
// limit it must hold (schemes, redirects, size, time).
#include "http/http.h"

#include <gtest/gtest.h>

#include <chrono>

#include "support/http_server.h"

namespace {

using testing_support::HttpReply;
using testing_support::HttpRequest;
using testing_support::LoopbackServer;

TEST(HttpAllowedUrl, OnlyHttpAndHttps) {
  struct Case {
    const char* url;
    bool allowed;
  } cases[] = {
      {"http://ca.example/crl", true},       {"HTTPS://ca.example/x", true},  {"HtTp://h", true},
      {"http://", false},                    {"file:///etc/passwd", false},   {"ftp://ca.example/crl", false},
      {"ldap://ca.example/cn=x", false},     {"gopher://h/", false},          {"", false},
      {"/relative/path", false},             {"httpx://h/", false},           {" http://h/", false},
  };
  for (const Case& c : cases) EXPECT_EQ(http::allowed_url(c.url), c.allowed) << c.url;
}

TEST(HttpFetch, GetAndPost) {
  LoopbackServer server;
  server.route("/get", [](const HttpRequest& r) {
    HttpReply reply;
    reply.content_type = "application/pkix-cert";
    reply.body = r.method + " " + std::string("\x00\x01\x02", 3);
    return reply;
  });
  server.route("/post", [](const HttpRequest& r) {
    HttpReply reply;
    reply.body = r.method + "|" + r.content_type + "|" + r.body;
    return reply;
  });

  http::Request get;
  get.url = server.url("/get");
  http::Response r = http::fetch(get);
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.content_type, "application/pkix-cert");
  EXPECT_EQ(r.body, std::string("GET \x00\x01\x02", 7));

  http::Request post;
  post.url = server.url("/post");
  post.content_type = "application/ocsp-request";
  post.body = std::string("\x30\x03\x02\x01\x00", 5);
  EXPECT_EQ(http::fetch(post).body, "POST|application/ocsp-request|" + post.body);
}

TEST(HttpFetch, FailuresAreErrors) {
  LoopbackServer server;
  server.route("/big", [](const HttpRequest&) {
    HttpReply reply;
    reply.body.assign(70000, 'x');
    return reply;
  });
  server.route("/to-file", [](const HttpRequest&) {
    HttpReply reply;
    reply.status = 302;
    reply.location = "file:///etc/hostname";
    return reply;
  });
  server.route("/to-big", [&](const HttpRequest&) {
    HttpReply reply;
    reply.status = 302;
    reply.location = server.url("/big");
    return reply;
  });
  LoopbackServer down;
  std::string down_url = down.url("/x");
  down.stop();

  struct Case {
    std::string url;
    std::size_t max_size;
    std::string expected_text;
  } cases[] = {
      {server.url("/missing"), 1 << 20, "HTTP status 404"},
      {server.url("/big"), 65536, "larger than 65536 bytes"},
      {server.url("/to-file"), 1 << 20, "failed"},
      {"file:///etc/hostname", 1 << 20, "unsupported URL"},
      {down_url, 1 << 20, "failed"},
  };
  for (const Case& c : cases) {
    http::Request request;
    request.url = c.url;
    request.max_size = c.max_size;
    try {
      http::fetch(request);
      ADD_FAILURE() << c.url << " was fetched";
    } catch (const http::Error& e) {
      EXPECT_NE(std::string(e.what()).find(c.expected_text), std::string::npos) << c.url << ": " << e.what();
    }
  }

  // Redirects are followed between http addresses, with the size cap kept.
  http::Request redirected;
  redirected.url = server.url("/to-big");
  EXPECT_EQ(http::fetch(redirected).body.size(), 70000u);
  EXPECT_EQ(server.hits("/big"), 2);
}

TEST(HttpFetch, SilentServerTimesOut) {
  EXPECT_EQ(http::DEFAULT_TIMEOUT, std::chrono::seconds(10));
  LoopbackServer server;
  server.set_silent(true);
  http::Request request;
  request.url = server.url("/ocsp");
  request.timeout = std::chrono::milliseconds(300);
  auto start = std::chrono::steady_clock::now();
  EXPECT_THROW(http::fetch(request), http::Error);
  auto elapsed = std::chrono::steady_clock::now() - start;
  EXPECT_GE(elapsed, std::chrono::milliseconds(250));
  EXPECT_LT(elapsed, std::chrono::seconds(3));
}

}  // namespace
