#include "base/http_engine.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

#include <fmt/core.h>
#include <gtest/gtest.h>

#include "tests/support/http_test_client.h"
#include "tests/support/temp_dir.h"
#include "tests/support/threads.h"

namespace quorvel {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test::RawConnection;

void answerText(HttpAnswer& a, int status, std::string text) {
  a.status = status;
  a.setContent(std::move(text), "text/plain; charset=utf-8");
}

std::string get(std::string_view path, std::string_view extra = "") {
  return fmt::format("GET {} HTTP/1.1\r\nHost: x\r\n{}\r\n", path, extra);
}

// What the handler saw, for tests that show a request never reached it.
struct Seen {
  std::mutex mu;
  std::vector<std::string> paths;
  void add(const std::string& p) {
    std::lock_guard lock(mu);
    paths.push_back(p);
  }
  bool has(std::string_view p) {
    std::lock_guard lock(mu);
    return std::find(paths.begin(), paths.end(), p) != paths.end();
  }
  size_t size() {
    std::lock_guard lock(mu);
    return paths.size();
  }
};

class HttpEngineTest : public ::testing::Test {
 protected:
  void start(HttpEngine::Handler handler, HttpEngineOptions options = {}) {
    auto listener = listenLoopback(0);
    ASSERT_TRUE(listener) << listener.error().text();
    auto engine = HttpEngine::start(std::move(*listener), std::move(options), std::move(handler));
    ASSERT_TRUE(engine) << engine.error().text();
    engine_ = std::move(*engine);
    port_ = engine_->port();
  }
  // Answers "path" with its path, reading no body.
  void startEcho(HttpEngineOptions options = {}) {
    start(
        [this](const HttpRequest& r, HttpAnswer& a, HttpChannel&) {
          seen_.add(r.path);
          answerText(a, 200, "path " + r.path);
        },
        std::move(options));
  }

  std::unique_ptr<HttpEngine> engine_;
  int port_ = 0;
  Seen seen_;
};

TEST_F(HttpEngineTest, AnswersPipelinedRequestsInOrderAndKeepsTheConnection) {
  startEcho();
  RawConnection c(port_);
  ASSERT_TRUE(c.send(get("/a") + get("/b") + get("/c")));
  for (auto path : {"/a", "/b", "/c"}) {
    auto r = c.next();
    EXPECT_EQ(r.status, 200) << path;
    EXPECT_EQ(r.body, std::string("path ") + path);
    EXPECT_EQ(r.header("connection"), "") << r.raw;
  }
  ASSERT_TRUE(c.send(get("/later")));
  EXPECT_EQ(c.next().body, "path /later");
}

TEST_F(HttpEngineTest, GivesTheHandlerTheRequestAsSent) {
  HttpRequest got;
  start([&](const HttpRequest& r, HttpAnswer& a, HttpChannel&) {
    got = r;
    answerText(a, 200, "ok");
  });
  RawConnection c(port_);
  ASSERT_TRUE(c.send("PATCH /a%20b/%2e%zz/c?x=1&y=a+b%26 HTTP/1.1\r\nHost: h\r\nX-Two: 1\r\nx-two: 2\r\n\r\n"));
  ASSERT_EQ(c.next().status, 200);
  EXPECT_EQ(got.method, "PATCH");
  EXPECT_EQ(got.target, "/a%20b/%2e%zz/c?x=1&y=a+b%26");
  EXPECT_EQ(got.path, "/a b/.%zz/c");
  EXPECT_EQ(got.rawQuery(), "x=1&y=a+b%26");
  EXPECT_EQ(got.queryValue("y"), "a b&");
  EXPECT_EQ(got.header("x-two"), "1");
  EXPECT_EQ(got.headers.count("X-TWO"), 2u);
  EXPECT_EQ(got.remoteAddress, "127.0.0.1");
}

TEST_F(HttpEngineTest, RefusesHeadsPastTheirSizeOrLineCount) {
  HttpEngineOptions o;
  o.headBytes = 8 * 1024;
  o.headLines = 50;
  startEcho(std::move(o));
  std::string lines49, lines60;
  for (int i = 0; i < 48; ++i) lines49 += fmt::format("X-{}: v\r\n", i);
  for (int i = 0; i < 60; ++i) lines60 += fmt::format("X-{}: v\r\n", i);
  const std::pair<std::string, int> cases[] = {
      {get("/fits", lines49), 200},
      {get("/lines", lines60), 431},
      {get("/big", "X-Big: " + std::string(9 * 1024, 'a') + "\r\n"), 431},
      {get("/huge", "X-Big: " + std::string(200 * 1024, 'a') + "\r\n"), 431},
  };
  for (const auto& [request, status] : cases) {
    RawConnection c(port_);
    c.send(request);
    auto r = c.next();
    EXPECT_EQ(r.status, status) << request.substr(0, 12);
    if (status == 431) {
      EXPECT_TRUE(c.closesWithin(2000));
    }
  }
  EXPECT_EQ(seen_.size(), 1u);
}

TEST_F(HttpEngineTest, EndsAConnectionWhoseHeadDoesNotArriveWholeInTime) {
  HttpEngineOptions o;
  o.headTimeout = 1s;
  startEcho(std::move(o));
  // One header line every 300 ms: each one arrives well within any idle
  // time, yet the head as a whole is late.
  RawConnection slow(port_);
  ASSERT_TRUE(slow.send("GET /slow HTTP/1.1\r\nHost: x\r\n"));
  const auto t0 = std::chrono::steady_clock::now();
  bool closed = false;
  for (int i = 0; i < 10 && !closed; ++i) {
    slow.send(fmt::format("X-{}: v\r\n", i));
    closed = slow.closesWithin(300);
  }
  EXPECT_TRUE(closed);
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 2500ms);
  RawConnection silent(port_);
  EXPECT_TRUE(silent.closesWithin(2500));
  EXPECT_FALSE(seen_.has("/slow"));
}

TEST_F(HttpEngineTest, ClosesKeptAliveConnectionsAfterTheirIdleTime) {
  HttpEngineOptions o;
  o.idleTimeout = 1s;
  startEcho(std::move(o));
  RawConnection c(port_);
  c.send(get("/a"));
  EXPECT_EQ(c.next().status, 200);
  EXPECT_FALSE(c.closesWithin(400));
  c.send(get("/b"));
  EXPECT_EQ(c.next().status, 200);
  EXPECT_TRUE(c.closesWithin(2500));
}

// A body nobody reads is either dropped whole, the connection going on, or
// the connection ends after the answer: it is never read as a request.
TEST_F(HttpEngineTest, NeverTakesAnUnreadBodyForTheNextRequest) {
  HttpEngineOptions o;
  o.discardLimit = 4096;
  startEcho(std::move(o));
  const std::string inner = get("/inner");
  const std::string big = std::string(8000, ' ') + inner;
  struct Case {
    std::string request;
    int status;
    bool keptOpen;
  };
  const Case cases[] = {
      {fmt::format("POST /small HTTP/1.1\r\nHost: x\r\nContent-Length: {}\r\n\r\n{}", inner.size(), inner), 200, true},
      {fmt::format("POST /large HTTP/1.1\r\nHost: x\r\nContent-Length: {}\r\n\r\n{}", big.size(), big), 200, false},
      {fmt::format("POST /chunks HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n{:x}\r\n{}\r\n0\r\n\r\n",
                   inner.size(), inner),
       200, false},
      {fmt::format("POST /expect HTTP/1.1\r\nHost: x\r\nExpect: 100-continue\r\nContent-Length: {}\r\n\r\n{}",
                   inner.size(), inner),
       200, false},
  };
  for (const auto& c : cases) {
    RawConnection conn(port_, 3);
    ASSERT_TRUE(conn.send(c.request + get("/next")));
    auto first = conn.next();
    EXPECT_EQ(first.status, c.status) << c.request.substr(0, 14);
    auto second = conn.next();
    if (c.keptOpen) {
      EXPECT_EQ(second.body, "path /next") << c.request.substr(0, 14);
    } else {
      EXPECT_EQ(first.header("connection"), "close") << c.request.substr(0, 14);
      EXPECT_EQ(second.status, 0) << second.raw;
    }
  }
  EXPECT_FALSE(seen_.has("/inner"));
}

// Requests that two readers could split in two ways are refused before any
// handler sees them, and the connection ends.
TEST_F(HttpEngineTest, RefusesBodiesFramedTwoWays) {
  startEcho();
  const std::string inner = get("/inner");
  const std::string cases[] = {
      fmt::format("POST /clte HTTP/1.1\r\nHost: x\r\nContent-Length: 4\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n{}",
                  inner),
      fmt::format("POST /tecl HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\nContent-Length: {}\r\n\r\n0\r\n\r\n{}",
                  inner.size() + 5, inner),
      fmt::format("POST /dcl HTTP/1.1\r\nHost: x\r\nContent-Length: 0\r\nContent-Length: {}\r\n\r\n{}", inner.size(),
                  inner),
      fmt::format("POST /listcl HTTP/1.1\r\nHost: x\r\nContent-Length: 0, {}\r\n\r\n{}", inner.size(), inner),
      fmt::format("POST /gzip HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: gzip, chunked\r\n\r\n0\r\n\r\n{}", inner),
      fmt::format("POST /old HTTP/1.0\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n{}", inner),
  };
  for (const auto& request : cases) {
    RawConnection c(port_, 3);
    ASSERT_TRUE(c.send(request));
    auto r = c.next();
    EXPECT_EQ(r.status, 400) << request.substr(0, 14) << r.raw;
    EXPECT_TRUE(c.closesWithin(2000)) << request.substr(0, 14);
  }
  EXPECT_EQ(seen_.size(), 0u);
}

TEST_F(HttpEngineTest, ReadsBodiesUpToTheHandlersLimit) {
  start([](const HttpRequest&, HttpAnswer& a, HttpChannel& ch) {
    auto body = ch.body(10);
    if (!body) return answerText(a, 400, body.error().text());
    answerText(a, 200, "got " + std::string(*body));
  });
  struct Case {
    std::string request;
    std::string body;
    bool keptOpen;
  };
  const Case cases[] = {
      {"POST / HTTP/1.1\r\nHost: x\r\nContent-Length: 5\r\n\r\nhello", "got hello", true},
      {"POST / HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nhel\r\n2\r\nlo\r\n0\r\n\r\n", "got hello",
       true},
      {"POST / HTTP/1.1\r\nHost: x\r\nContent-Length: 0\r\n\r\n", "got ", true},
      {"POST / HTTP/1.1\r\nHost: x\r\n\r\n", "got ", true},
      {"POST / HTTP/1.1\r\nHost: x\r\nContent-Length: 11\r\n\r\nhello world", "http: request body too large", false},
      {"POST / HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n6\r\nhello \r\n5\r\nworld\r\n0\r\n\r\n",
       "http: request body too large", false},
  };
  for (const auto& c : cases) {
    RawConnection conn(port_, 3);
    ASSERT_TRUE(conn.send(c.request));
    auto r = conn.next();
    EXPECT_EQ(r.body, c.body) << c.request;
    if (c.keptOpen) {
      ASSERT_TRUE(conn.send(get("/again")));
      EXPECT_EQ(conn.next().status, 200) << c.request;
    } else {
      EXPECT_EQ(r.header("connection"), "close") << c.request;
      EXPECT_TRUE(conn.closesWithin(2000)) << c.request;
    }
  }
}

// A short body of a request bound for a worker comes in before the worker
// starts, however it arrives: the handler runs there once and finds it whole.
TEST_F(HttpEngineTest, AWorkerFindsAShortBodyWholeWhenItStarts) {
  std::atomic<int> inline_{0}, onWorker{0};
  start([&](const HttpRequest&, HttpAnswer& a, HttpChannel& ch) {
    if (ch.onEventThread()) {
      ++inline_;
      return ch.runOnWorker();
    }
    ++onWorker;
    auto body = ch.body(1 << 20);
    answerText(a, 200, body ? "got " + std::string(*body) : body.error().text());
  });
  const std::string longBody(100 * 1024, 'y');
  const struct {
    std::string head, body;
  } cases[] = {
      {"POST / HTTP/1.1\r\nHost: x\r\nContent-Length: 5\r\n\r\n", "hello"},
      {"POST / HTTP/1.1\r\nHost: x\r\nContent-Length: 5\r\nExpect: 100-continue\r\n\r\n", "hello"},
      {"POST / HTTP/1.1\r\nHost: x\r\nContent-Length: " + std::to_string(longBody.size()) + "\r\n\r\n", longBody},
  };
  for (const auto& c : cases) {
    inline_ = 0;
    onWorker = 0;
    RawConnection conn(port_, 5);
    // The body only once the head was seen: it arrives while the request waits.
    ASSERT_TRUE(conn.send(c.head));
    ASSERT_TRUE(test::eventually([&] { return inline_ == 1; }));
    ASSERT_TRUE(conn.send(c.body));
    auto r = conn.next();
    if (r.status == 100) r = conn.next();  // the go-ahead an Expect asks for
    EXPECT_EQ(r.status, 200) << c.head;
    EXPECT_EQ(r.body, "got " + c.body) << c.head;
    EXPECT_EQ(onWorker, 1) << c.head;
    ASSERT_TRUE(conn.send(get("/again")));
    EXPECT_EQ(conn.next().status, 200) << c.head;
  }
}

TEST_F(HttpEngineTest, HandlersThatWaitRunOnWorkersAndHoldUpNoOne) {
  HttpEngineOptions o;
  o.threads = 1;
  test::Latch release;
  std::atomic<int> onEventThread{0}, slowArrived{0};
  start(
      [&](const HttpRequest& r, HttpAnswer& a, HttpChannel& ch) {
        if (r.path == "/slow") {
          if (ch.onEventThread()) {
            ++slowArrived;
            return ch.runOnWorker();
          }
          release.wait();
        } else if (ch.onEventThread()) {
          ++onEventThread;
        }
        answerText(a, 200, r.path);
      },
      std::move(o));
  std::vector<std::future<int>> slow;
  for (int i = 0; i < 20; ++i)
    slow.push_back(std::async(std::launch::async, [&] { return test::rawGet(port_, "/slow").status; }));
  ASSERT_TRUE(test::eventually([&] { return slowArrived == 20; })) << slowArrived;
  // Every slow one is held until the release below: a quick one answered now
  // was held up by none.
  for (int i = 0; i < 10; ++i) EXPECT_EQ(test::rawGet(port_, "/quick").body, "/quick");
  EXPECT_EQ(onEventThread, 10);
  release.open();
  for (auto& f : slow) EXPECT_EQ(f.get(), 200);
}

TEST_F(HttpEngineTest, KeepsRoomForNewConnections) {
  HttpEngineOptions o;
  o.maxConnections = 64;
  o.spareConnections = 16;
  startEcho(std::move(o));
  std::vector<std::unique_ptr<RawConnection>> idle;
  for (int i = 0; i < 100; ++i) {
    idle.push_back(std::make_unique<RawConnection>(port_));
    idle.back()->send("GET /never HTTP/1.1\r\n");
  }
  // Connections are taken in the order they came: once the fresh one is
  // answered, the engine has seen every idle one before it.
  auto r = test::rawGet(port_, "/fresh");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, "path /fresh");
  EXPECT_LE(engine_->openConnections(), 64u);
  EXPECT_FALSE(seen_.has("/never"));
}

TEST_F(HttpEngineTest, StreamsAnswersAndStopsWhenTheClientLeaves) {
  std::atomic<bool> writerStopped{false};
  start([&](const HttpRequest& r, HttpAnswer& a, HttpChannel& ch) {
    if (ch.onEventThread()) return ch.runOnWorker();
    a.status = 201;
    a.setHeader("X-Kind", "stream");
    HttpAnswerStream* out = ch.beginStream(a);
    if (!out) return answerText(a, 500, "no stream");
    if (r.path == "/endless") {
      const std::string block(64 * 1024, 'x');
      for (int i = 0; i < 100000 && out->write(block); ++i) {
      }
      writerStopped = true;
      return;
    }
    for (int i = 0; i < 5; ++i) {
      out->write(fmt::format("part{};", i));
      std::this_thread::sleep_for(20ms);
    }
  });
  RawConnection c(port_);
  c.send(get("/parts") + get("/after"));
  auto r = c.next();
  EXPECT_EQ(r.status, 201);
  EXPECT_EQ(r.header("x-kind"), "stream");
  EXPECT_EQ(r.body, "part0;part1;part2;part3;part4;");
  EXPECT_EQ(c.next().status, 201);  // the connection goes on

  {
    RawConnection leaving(port_);
    leaving.send(get("/endless"));
    char buf[1024];
    ASSERT_GT(::recv(leaving.fd(), buf, sizeof buf, 0), 0);
  }
  EXPECT_TRUE(test::eventually([&] { return writerStopped.load(); }));
}

TEST_F(HttpEngineTest, SendsFileAnswersFromTheFileAndClosesIt) {
  TempDir dir;
  const fs::path file = dir.path() / "data.bin";
  std::string content;
  for (int i = 0; i < (1 << 20); ++i) content += static_cast<char>('a' + i % 23);
  std::ofstream(file, std::ios::binary) << content;
  start([&](const HttpRequest& r, HttpAnswer& a, HttpChannel&) {
    UniqueFd fd(::open(file.c_str(), O_RDONLY | O_CLOEXEC));
    if (r.path == "/part") a.setFile(std::move(fd), 1000, 300000, "application/octet-stream");
    else a.setFile(std::move(fd), 0, content.size(), "application/octet-stream");
  });
  auto openCopies = [&] {
    int n = 0;
    for (const auto& e : fs::directory_iterator("/proc/self/fd")) {
      std::error_code ec;
      if (fs::read_symlink(e.path(), ec) == file) ++n;
    }
    return n;
  };
  RawConnection c(port_);
  c.send(get("/whole") + get("/part"));
  auto whole = c.next();
  EXPECT_EQ(whole.header("content-length"), std::to_string(content.size()));
  EXPECT_TRUE(whole.body == content);
  auto part = c.next();
  EXPECT_TRUE(part.body == content.substr(1000, 300000));
  // HEAD: the length, no bytes.
  auto head = test::rawRequest(port_, "HEAD /whole HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
  EXPECT_EQ(head.header("content-length"), std::to_string(content.size()));
  EXPECT_EQ(head.body.size(), 0u);
  EXPECT_EQ(openCopies(), 0);
}

// A kept answer is built at its first send and goes out as built after:
// later handlers set nothing but the kept answer, and still every request
// gets the whole answer, default headers and all; one whose body cannot be
// dropped gets it with the connection's end. A kept answer let go while a
// slow client is still reading it arrives whole.
TEST_F(HttpEngineTest, SendsAKeptAnswerAgainAsItWasBuilt) {
  HttpEngineOptions o;
  o.defaultHeaders.add("X-Content-Type-Options", "nosniff");
  std::string text;
  for (int i = 0; i < (4 << 20); ++i) text += static_cast<char>('a' + i % 23);
  auto content = std::make_shared<const std::string>(text);
  std::mutex mu;
  std::shared_ptr<HttpKeptAnswer> kept = std::make_shared<HttpKeptAnswer>();
  std::atomic<int> built{0}, handed{0};
  start(
      [&](const HttpRequest& r, HttpAnswer& a, HttpChannel&) {
        seen_.add(r.path);
        std::lock_guard lock(mu);
        if (!kept) return answerText(a, 404, "gone");
        if (!kept->filled()) {
          a.setHeader("X-Built", std::to_string(++built));
          a.setSharedContent({content, *content}, "application/octet-stream");
        }
        a.sendKept(kept);
        ++handed;
      },
      std::move(o));
  for (int i = 0; i < 3; ++i) {
    auto r = test::rawGet(port_, "/file");
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.header("x-built"), "1");
    EXPECT_EQ(r.header("x-content-type-options"), "nosniff");
    EXPECT_EQ(r.header("content-length"), std::to_string(text.size()));
    EXPECT_TRUE(r.body == text) << i;
  }
  auto head = test::rawRequest(port_, "HEAD /file HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
  EXPECT_EQ(head.header("content-length"), std::to_string(text.size()));
  EXPECT_EQ(head.body.size(), 0u);
  {
    // A body that cannot be dropped: the same answer, then the connection ends.
    RawConnection conn(port_, 5);
    ASSERT_TRUE(conn.send(fmt::format("GET /file HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n"
                                      "{:x}\r\n{}\r\n0\r\n\r\n",
                                      get("/inner").size(), get("/inner"))));
    auto r = conn.next();
    EXPECT_EQ(r.header("connection"), "close");
    EXPECT_EQ(r.header("x-built"), "1");
    EXPECT_TRUE(r.body == text);
    EXPECT_EQ(conn.next().status, 0);
  }
  EXPECT_FALSE(seen_.has("/inner"));

  RawConnection slow(port_, 5);
  int small = 16 * 1024;
  ::setsockopt(slow.fd(), SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
  const int before = handed;
  ASSERT_TRUE(slow.send(get("/file")));
  ASSERT_TRUE(test::eventually([&] { return handed > before; }));
  {
    std::lock_guard lock(mu);
    kept.reset();
  }
  auto r = slow.next();
  EXPECT_EQ(r.header("x-built"), "1");
  EXPECT_TRUE(r.body == text);
  EXPECT_EQ(built, 1);
}

TEST_F(HttpEngineTest, AddsTheDefaultHeadersUnlessTheAnswerHasThem) {
  HttpEngineOptions o;
  o.defaultHeaders.add("X-Content-Type-Options", "nosniff");
  start(
      [](const HttpRequest& r, HttpAnswer& a, HttpChannel&) {
        if (r.path == "/own") a.setHeader("X-Content-Type-Options", "own");
        answerText(a, 200, "x");
      },
      std::move(o));
  EXPECT_EQ(test::rawGet(port_, "/").header("x-content-type-options"), "nosniff");
  EXPECT_EQ(test::rawGet(port_, "/own").header("x-content-type-options"), "own");
  auto refused = test::rawRequest(port_, "POST / HTTP/1.1\r\nContent-Length: 1\r\nContent-Length: 2\r\n\r\n");
  EXPECT_EQ(refused.status, 400);
  EXPECT_EQ(refused.header("x-content-type-options"), "nosniff");
}

// A stop ends idle connections at once and, with nothing under way, frees the
// port; a request a worker is still answering gets its answer first, while
// new connections get none.
TEST_F(HttpEngineTest, StopsTakingConnectionsAtOnceAndFinishesRequestsUnderWay) {
  test::Latch release;
  std::atomic<int> underWay{0};
  start([&](const HttpRequest& r, HttpAnswer& a, HttpChannel& ch) {
    if (r.path == "/quick") return answerText(a, 200, "quick");
    if (ch.onEventThread()) return ch.runOnWorker();
    if (r.path == "/stream") {
      if (auto* out = ch.beginStream(a)) {
        out->write("begun;");
        ++underWay;
        release.wait();
        out->write("ended");
      }
      return;
    }
    ++underWay;
    release.wait();
    answerText(a, 200, "late");
  });
  RawConnection idle(port_), waiting(port_), stream(port_);
  idle.send(get("/quick"));
  ASSERT_EQ(idle.next().body, "quick");
  waiting.send(get("/wait"));
  stream.send(get("/stream"));
  ASSERT_TRUE(test::eventually([&] { return underWay == 2; }));
  // Both requests are held until the release: a stop that waited for them would never return.
  auto stopped = std::async(std::launch::async, [&] { engine_->stop(); });
  const bool returned = stopped.wait_for(20s) == std::future_status::ready;
  EXPECT_TRUE(returned) << "the stop waited for the requests under way";
  EXPECT_TRUE(idle.closesWithin(1000));
  EXPECT_EQ(test::rawGet(port_, "/quick").status, 0);
  release.open();
  stopped.wait();
  EXPECT_EQ(waiting.next().body, "late");
  EXPECT_EQ(stream.next().body, "begun;ended");
  EXPECT_TRUE(test::eventually([&] { return !test::loopbackListening(port_); }));

  startEcho();
  RawConnection kept(port_);
  kept.send(get("/a"));
  ASSERT_EQ(kept.next().status, 200);
  engine_->stop();
  EXPECT_FALSE(test::loopbackListening(port_));
  EXPECT_TRUE(kept.closesWithin(1000));
}

// The engine going with a request under way on a worker does not wait for it,
// and once that request ends nothing of the engine is left: no thread of its
// own, nor what its handler held.
TEST_F(HttpEngineTest, GoesAtOnceAndLeavesNoThreadOnceItsLastRequestEnds) {
  auto token = std::make_shared<int>(0);
  test::Latch release;
  std::atomic<bool> started{false};
  start([&, token](const HttpRequest&, HttpAnswer& a, HttpChannel& ch) {
    if (ch.onEventThread()) return ch.runOnWorker();
    started = true;
    release.wait();
    answerText(a, 200, "late");
  });
  RawConnection waiting(port_);
  waiting.send(get("/wait"));
  ASSERT_TRUE(test::eventually([&] { return started.load(); }));
  // The request is held until the release: an engine that waited for it would never go.
  auto gone = std::async(std::launch::async, [&] { engine_.reset(); });
  const bool returned = gone.wait_for(20s) == std::future_status::ready;
  EXPECT_TRUE(returned) << "the engine waited for the request under way";
  EXPECT_GT(token.use_count(), 1);
  release.open();
  gone.wait();
  EXPECT_EQ(waiting.next().body, "late");
  EXPECT_TRUE(test::eventually([&] { return token.use_count() == 1; }, 10s));
  EXPECT_TRUE(test::eventually([] { return test::threadsNamed("http-stop") + test::threadsNamed("task-queue") == 0; }, 10s));
}

// With nothing under way, nothing of the engine outlives it: no thread of its
// own, nor what its handler held, is still letting go once its owner goes on
// (a process ending then would tear them down under them).
TEST_F(HttpEngineTest, GoesWholeWhenNothingIsUnderWay) {
  auto token = std::make_shared<int>(0);
  start([token](const HttpRequest& r, HttpAnswer& a, HttpChannel& ch) {
    if (ch.onEventThread() && r.path != "/inline") return ch.runOnWorker();
    answerText(a, 200, "ok");
  });
  RawConnection c(port_);
  c.send(get("/worker"));
  ASSERT_EQ(c.next().status, 200);
  // Answered only once the request before it on the connection has ended.
  c.send(get("/inline"));
  ASSERT_EQ(c.next().status, 200);
  ASSERT_GT(test::threadsNamed("task-queue"), 0);
  engine_.reset();
  EXPECT_EQ(token.use_count(), 1);
  EXPECT_EQ(test::threadsNamed("http-stop") + test::threadsNamed("task-queue"), 0);
}

// Another user's process on the same machine reaches loopback too; with the
// rule on, its connections end unanswered before any handler runs.
TEST_F(HttpEngineTest, ServesOnlyPeersOfItsOwnUserWhenAsked) {
  if (::getuid() != 0 || ::system("command -v runuser >/dev/null && id nobody >/dev/null 2>&1") != 0)
    GTEST_SKIP() << "needs root, runuser and the user nobody";
  HttpEngineOptions o;
  o.ownUserOnly = true;
  startEcho(std::move(o));
  EXPECT_EQ(test::rawGet(port_, "/mine").status, 200);
  const std::string command =
      fmt::format("runuser -u nobody -- curl -s -m 5 -o /dev/null -w '%{{http_code}}' http://127.0.0.1:{}/theirs", port_);
  FILE* p = ::popen(command.c_str(), "r");
  ASSERT_NE(p, nullptr);
  char out[64] = "";
  const size_t n = std::fread(out, 1, sizeof out - 1, p);
  ::pclose(p);
  EXPECT_EQ(std::string(out, n), "000");
  EXPECT_FALSE(seen_.has("/theirs"));
  EXPECT_TRUE(seen_.has("/mine"));
}

}  // namespace
}  // namespace quorvel
