// The HTTP client against a loopback server: what it fetches, and every
// limit it must hold (schemes, redirects, size, time).
#include "http/http.h"

#include <gtest/gtest.h>

#include <chrono>
#include <optional>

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
  // Both handlers echo the method the server saw. Neither request below sets one, so the echo
  // shows that a plain request goes out as GET and one with a content type and body as POST.
  server.route("/get", [](const HttpRequest& r) {
    HttpReply reply;
    reply.content_type = "application/pkix-cert";
    // The length is given because a string built from the bare literal would end at its first NUL.
    // "GET " and these three bytes make the 7 expected below.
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
  // The last byte is zero, so a body handled as a C string would arrive one byte short.
  post.body = std::string("\x30\x03\x02\x01\x00", 5);
  EXPECT_EQ(http::fetch(post).body, "POST|application/ocsp-request|" + post.body);
}

TEST(HttpFetch, FailuresAreErrors) {
  LoopbackServer server;
  server.route("/big", [](const HttpRequest&) {
    HttpReply reply;
    // 70000 bytes lie between the two caps used in the rows: over 65536, under 1 << 20 (1048576).
    reply.body.assign(70000, 'x');
    return reply;
  });
  server.route("/to-file", [](const HttpRequest&) {
    HttpReply reply;
    reply.status = 302;
    reply.location = "file:///etc/hostname";
    return reply;
  });
  // The handler captures the server because the target address holds its port, which is known only
  // at run time.
  server.route("/to-big", [&](const HttpRequest&) {
    HttpReply reply;
    reply.status = 302;
    reply.location = server.url("/big");
    return reply;
  });
  LoopbackServer down;
  // The address is taken while the server still runs; after stop() it names a port where nothing
  // answers, which gives a failed connection.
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
      // Reached only when fetch returned instead of throwing. An exception of another type is not
      // caught here and fails the test as well.
      ADD_FAILURE() << c.url << " was fetched";
    } catch (const http::Error& e) {
      EXPECT_NE(std::string(e.what()).find(c.expected_text), std::string::npos) << c.url << ": " << e.what();
    }
  }

  // Redirects are followed between http addresses, with the size cap kept.
  http::Request redirected;
  // No max_size is set, so this also shows that the default cap lets 70000 bytes through.
  redirected.url = server.url("/to-big");
  EXPECT_EQ(http::fetch(redirected).body.size(), 70000u);
  // One hit comes from the "/big" row, which reached the server although its body was refused, and
  // one from this redirect.
  EXPECT_EQ(server.hits("/big"), 2);
}

// The kind of each failure, which the validator reports: all asked side by side.
TEST(HttpFetchAll, FailuresTellTheirKind) {
  LoopbackServer server, silent;
  silent.set_silent(true);
  server.route("/big", [](const HttpRequest&) { return HttpReply{200, "text/plain", std::string(70000, 'x'), ""}; });
  server.route("/to-file", [](const HttpRequest&) { return HttpReply{302, "text/plain", "", "file:///etc/hostname"}; });
  server.route("/error", [](const HttpRequest&) { return HttpReply{500, "text/plain", "down", ""}; });
  LoopbackServer down;
  std::string down_url = down.url("/x");
  down.stop();
  struct Case {
    std::string url;
    http::Failure failure;
    // Non-zero only where the HTTP status is itself the failure. "/big" answers 200 and "/to-file"
    // 302, yet both must report 0.
    long status;
  } cases[] = {
      {server.url("/missing"), http::Failure::STATUS, 404},
      {server.url("/error"), http::Failure::STATUS, 500},
      {server.url("/big"), http::Failure::TOO_LARGE, 0},
      {server.url("/to-file"), http::Failure::TRANSPORT, 0},
      {down_url, http::Failure::TRANSPORT, 0},
      {silent.url("/ocsp"), http::Failure::TIMEOUT, 0},
      {"ldap://ca.example/cn=x", http::Failure::REFUSED_URL, 0},
  };
  std::vector<http::Request> requests;
  for (const Case& c : cases) {
    http::Request r;
    r.url = c.url;
    r.max_size = 65536;
    // Keeps the silent row short; the other rows are expected to end for their own reasons before
    // it matters.
    r.timeout = std::chrono::milliseconds(500);
    requests.push_back(r);
  }
  // Optional, so that a request that was never reported differs from one reported with a default
  // Outcome.
  std::vector<std::optional<http::Outcome>> outcomes(requests.size());
  // Outcomes arrive in the order they end, so the index is what ties each to its request.
  // Returning true asks for the remaining ones.
  http::fetch_all(requests, [&](std::size_t i, http::Outcome o) {
    outcomes[i] = std::move(o);
    return true;
  });
  for (std::size_t i = 0; i < requests.size(); ++i) {
    SCOPED_TRACE(cases[i].url);
    // Must stop the test here on failure, since the next lines dereference the outcome.
    ASSERT_TRUE(outcomes[i]);
    EXPECT_FALSE(outcomes[i]->response);
    EXPECT_EQ(outcomes[i]->failure, cases[i].failure) << outcomes[i]->error;
    EXPECT_EQ(outcomes[i]->status, cases[i].status);
  }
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
  // The lower bound shows that the error came from waiting, not from an immediate refusal; it sits
  // 50 ms under the timeout to leave slack. The upper bound is well below the 10 s default, so the
  // request's own timeout must have been used.
  EXPECT_GE(elapsed, std::chrono::milliseconds(250));
  EXPECT_LT(elapsed, std::chrono::seconds(3));
}

TEST(HttpFetchAll, SideBySideInTheOrderTheyEnd) {
  LoopbackServer live, silent;
  silent.set_silent(true);
  live.route("/a", [](const HttpRequest&) { return HttpReply{200, "text/plain", "A", ""}; });
  std::vector<http::Request> requests(4);
  requests[0].url = silent.url("/1");
  requests[1].url = silent.url("/2");
  requests[2].url = live.url("/a");
  requests[3].url = "ldap://ca.example/cn=x";
  for (http::Request& r : requests) r.timeout = std::chrono::milliseconds(1000);
  std::vector<std::size_t> order;
  std::vector<http::Outcome> outcomes(4);
  auto start = std::chrono::steady_clock::now();
  http::fetch_all(requests, [&](std::size_t i, http::Outcome o) {
    order.push_back(i);
    outcomes[i] = std::move(o);
    return true;
  });
  auto elapsed = std::chrono::steady_clock::now() - start;
  // The two silent ones time out together (2 s one after the other), after the others.
  EXPECT_GE(elapsed, std::chrono::milliseconds(950));
  // Below the 2000 ms that two timeouts in sequence would need, with 900 ms of slack over one.
  EXPECT_LT(elapsed, std::chrono::milliseconds(1900));
  ASSERT_EQ(order.size(), 4u);
  // The refused URL needs no network and is reported first, although it is last in the list. The
  // order of the two silent requests between themselves is left open.
  EXPECT_EQ(order[0], 3u);
  EXPECT_EQ(order[1], 2u);
  ASSERT_TRUE(outcomes[2].response);
  EXPECT_EQ(outcomes[2].response->body, "A");
  EXPECT_NE(outcomes[3].error.find("unsupported URL"), std::string::npos);
  for (std::size_t i : {0u, 1u}) {
    EXPECT_FALSE(outcomes[i].response);
    EXPECT_NE(outcomes[i].error.find("failed"), std::string::npos) << outcomes[i].error;
    EXPECT_EQ(outcomes[i].status, 0);
  }
}

TEST(HttpFetchAll, StopsWhenNothingMoreIsNeeded) {
  LoopbackServer live, silent;
  silent.set_silent(true);
  std::vector<http::Request> requests(2);
  requests[0].url = silent.url("/slow");
  requests[0].timeout = std::chrono::seconds(20);
  requests[1].url = live.url("/missing");
  int reported = 0;
  long status = 0;
  auto start = std::chrono::steady_clock::now();
  http::fetch_all(requests, [&](std::size_t, http::Outcome o) {
    ++reported;
    status = o.status;
    // Returning false ends the whole call: the 20 s request is abandoned, and no outcome may be
    // reported for it afterwards.
    return false;
  });
  // Far from both ends: a loopback 404 takes much less than 5 s, while waiting for the silent
  // server would take 20 s.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
  EXPECT_EQ(reported, 1);
  EXPECT_EQ(status, 404);
}

}  // namespace
