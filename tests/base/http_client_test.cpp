/*
 * Checks what a GET returns against a server on loopback: status, type and body, the cut at the
 * caller's size limit, and errors. An answer with status 404 is still a result; an error means
 * that no answer was obtained. Each test picks its own client timeout, short where the server is
 * meant to stall.
 */
#include "base/http_client.h"

#include <gtest/gtest.h>

#include "tests/support/loopback_http_server.h"

namespace quorvel {
namespace {

using namespace std::chrono_literals;

class HttpClientTest : public ::testing::Test {
 protected:
  void SetUp() override {
    server_.get("/doc", [](const TestRequest&, HttpAnswer& res) {
      res.setContent("{\"version\":\"1.2\"}", "application/json; charset=utf-8");
    });
    server_.get("/missing", [](const TestRequest&, HttpAnswer& res) {
      res.status = 404;
      res.setContent("not here", "text/plain");
    });
    server_.get("/moved", [](const TestRequest&, HttpAnswer& res) {
      res.status = 302;
      res.setHeader("Location", "/doc");
    });
    server_.get("/big", [](const TestRequest&, HttpAnswer& res) {
      res.setContent(std::string(100000, 'x'), "text/plain");
    });
    // Held until the test releases it, so the client's timeout is what ends the request.
    server_.get("/slow", [this](const TestRequest&, HttpAnswer& res) {
      server_.holdUntilReleased();
      res.setContent("late", "text/plain");
    });
    server_.start();
  }
  LoopbackHttpServer server_;
};

TEST_F(HttpClientTest, GivesStatusTypeAndBody) {
  HttpClient client(2s);
  auto r = client.get(server_.url("/doc"), 1024);
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(r->status, 200);
  EXPECT_EQ(r->contentType, "application/json; charset=utf-8");
  EXPECT_EQ(r->body, "{\"version\":\"1.2\"}");
  EXPECT_FALSE(r->truncated);

  r = client.get(server_.url("/missing"), 1024);
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(r->status, 404);
  EXPECT_EQ(r->body, "not here");

  r = client.get(server_.url("/moved"), 1024);
  ASSERT_TRUE(r) << r.error().text();
  // The 200 and the body of /doc show that the redirect was followed rather than handed back as a
  // 302.
  EXPECT_EQ(r->status, 200);
  EXPECT_EQ(r->body, "{\"version\":\"1.2\"}");
}

TEST_F(HttpClientTest, KeepsNoMoreThanTheLimit) {
  HttpClient client(2s);
  auto r = client.get(server_.url("/big"), 65536);
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(r->status, 200);
  EXPECT_EQ(r->body.size(), 65536u);
  EXPECT_TRUE(r->truncated);

  // A limit equal to the body's size cuts nothing: the flag tells that bytes were left out, not
  // that the limit was reached.
  r = client.get(server_.url("/big"), 100000);
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(r->body.size(), 100000u);
  EXPECT_FALSE(r->truncated);
}

TEST_F(HttpClientTest, FailuresToGetAnAnswerAreErrors) {
  HttpClient client(300ms);
  auto start = std::chrono::steady_clock::now();
  auto r = client.get(server_.url("/slow"), 1024);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
  // Comes before the assertions, since a failed ASSERT returns at once and would leave the handler
  // held while the server is torn down.
  server_.release();
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().text().starts_with("GET " + server_.url("/slow") + ": ")) << r.error().text();

  // A port where no server is expected, a scheme other than HTTP and text that is no URL: each
  // error must begin with the address as it was given.
  for (std::string url : {"http://127.0.0.1:1/doc", "file:///etc/hostname", "not an address at all"}) {
    r = client.get(url, 1024);
    ASSERT_FALSE(r) << url;
    EXPECT_TRUE(r.error().text().starts_with("GET " + url + ": ")) << r.error().text();
  }
}

}  // namespace
}  // namespace quorvel
