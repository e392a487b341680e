#include "core/server/local_app_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <mutex>
#include <sstream>
#include <thread>
#include <vector>

#include <fmt/core.h>
#include <gtest/gtest.h>

#include "base/http_client.h"
#include "core/server/page_scripts.h"
#include "core/server/app_serving.h"
#include "core/server/upstream_entry.h"
#include "tests/support/http_test_client.h"
#include "tests/support/loopback_http_server.h"
#include "tests/support/threads.h"

namespace quorvel {
namespace {

namespace fs = std::filesystem;
using test::rawGet;
using test::rawRequest;
using test::rawSend;

void put(const fs::path& file, std::string_view text) {
  fs::create_directories(file.parent_path());
  std::ofstream(file, std::ios::binary) << text;
}

AppEntry phpEntry(std::function<Result<std::string>(std::string_view)> base,
                  std::function<Status(const fs::path&)> prepare = nullptr);

class LocalServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = fs::temp_directory_path() / ("quorvel-server-" + std::to_string(::getpid()) + "-" +
                                         ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(root_);
    apps_ = root_ / "apps";
    put(apps_ / "demo" / "index.html", "<html><body><h1>demo</h1></body></html>");
    put(apps_ / "demo" / "style.css", "body{}");
    put(apps_ / "demo" / "app.wasm", std::string("\0asm\1\0\0\0", 8));
    put(apps_ / "demo" / "page.HTM", "<p>page</p></BODY>");
    put(apps_ / "demo" / "data.bin", "0123456789");
    put(apps_ / "demo" / "sub" / "note.txt", "note");
    put(apps_ / "demo" / "sub" / "index.html", "sub index");
    put(apps_ / "demo" / "plain" / "a.txt", "a");
    put(apps_ / "demo" / "backup" / "demo.zip", "zip");
    put(apps_ / "demo" / "versoes" / "v1" / "index.html", "old");
    put(apps_ / "demo" / ".quorvel" / "state.json", "{}");
    put(root_ / "secret.txt", "secret");
    put(apps_ / "other" / "secret.txt", "other app");
    fs::create_symlink(root_ / "secret.txt", apps_ / "demo" / "leak.txt");
    fs::create_symlink(root_, apps_ / "demo" / "outside");
    fs::create_symlink(apps_ / "demo" / "backup", apps_ / "demo" / "snapshots");
    fs::create_symlink(apps_ / "demo" / "style.css", apps_ / "demo" / "alias.css");
  }
  void TearDown() override {
    server_.reset();
    fs::remove_all(root_);
  }

  void start(LocalServerDeps deps = {}) {
    port_ = test::freeLoopbackPort();
    server_ = std::make_unique<LocalAppServer>(std::move(deps));
    ASSERT_TRUE(server_->Start(apps_, port_));
  }
  // Started afresh, its PHP entry relaying to the server at `base`.
  void startRelayingTo(const std::string& base) {
    server_.reset();
    LocalServerDeps deps;
    deps.appEntries = {phpEntry([base](std::string_view) -> Result<std::string> { return base; })};
    start(std::move(deps));
  }

  fs::path root_, apps_;
  int port_ = 0;
  std::unique_ptr<LocalAppServer> server_;
};

TEST_F(LocalServerTest, StatusAnswersEveryMethodWithTheSameObject) {
  start();
  for (auto method : {"GET", "POST", "DELETE", "PUT"}) {
    auto r = rawSend(port_, method, "/__quorvel__/status", "");
    EXPECT_EQ(r.status, 200) << method;
    EXPECT_EQ(r.body, "{\"app_id\":\"quorvel\",\"version\":\"1.0.135\"}\n") << method;
    EXPECT_EQ(r.header("content-type"), "application/json; charset=utf-8");
    EXPECT_EQ(r.header("x-content-type-options"), "nosniff");
    EXPECT_EQ(r.header("cache-control"), "");
    EXPECT_EQ(r.header("access-control-allow-origin"), "");
  }
  EXPECT_EQ(server_->BaseURL(), "http://127.0.0.1:" + std::to_string(port_));
}

TEST_F(LocalServerTest, UnknownPathsAndEmptySlotsAre404) {
  start();
  for (auto path : {"/__QUORVEL__/status", "/__quorvel__/api/skills", "/", "/favicon.ico",
                    "/__quorvel__/backup-general", "/__quorvel__/api/data-server/config",
                    "/__quorvel__/api/skills/", "/__quorvel__/api/skills/demo/data-server/submit"}) {
    auto r = rawGet(port_, path);
    EXPECT_EQ(r.status, 404) << path;
    EXPECT_EQ(r.body, "404 page not found\n") << path;
    EXPECT_EQ(r.header("x-content-type-options"), "nosniff") << path;
  }
}

TEST_F(LocalServerTest, RegisteredRoutesReceiveTheirPaths) {
  LocalServerDeps deps;
  auto echo = [](std::string tag) {
    return [tag](HttpExchange& ex) {
      auto body = ex.body();
      answerText(ex.res, 200, tag + ":" + std::string(body ? *body : "?"));
    };
  };
  deps.routes = {{"/__quorvel__/api/data-server/request", echo("data")}, {"/__quorvel__/api/backup/", echo("backup")}};
  start(std::move(deps));
  auto r = rawSend(port_, "POST", "/__quorvel__/api/data-server/request", "{\"a\":1}");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, "data:{\"a\":1}\n");
  EXPECT_EQ(rawSend(port_, "POST", "/__quorvel__/api/backup/demo", "x").body, "backup:x\n");
  // An exact path takes nothing below it; a folder route takes nothing beside it.
  EXPECT_EQ(rawSend(port_, "POST", "/__quorvel__/api/data-server/request/x", "x").status, 404);
  EXPECT_EQ(rawSend(port_, "POST", "/__quorvel__/api/backup", "x").status, 404);
}

// A module's route runs on a worker unless it answers inline; one that does
// moves itself before it waits, and finds its body whole there, short or long.
TEST_F(LocalServerTest, OnlyARouteThatAnswersInlineRunsWhereTheRequestCameIn) {
  auto record = [](bool movesItself) {
    return [movesItself](HttpExchange& ex) {
      if (movesItself && ex.req.method == "POST" && ex.movedToWorker()) return;
      auto body = ex.body();
      answerText(ex.res, 200, (ex.onEventThread() ? "inline:" : "worker:") + std::string(body ? *body : "?"));
    };
  };
  LocalServerDeps deps;
  deps.routes = {{"/__quorvel__/api/backup/", record(false)}, {"/__quorvel__/api/skills/", record(true), true}};
  start(std::move(deps));
  const std::string longBody(200 * 1024, 'x');
  const struct {
    const char* method;
    const char* path;
    std::string body, want;
  } cases[] = {
      {"GET", "/__quorvel__/api/backup/x", "", "worker:"},
      {"POST", "/__quorvel__/api/backup/x", "{}", "worker:{}"},
      {"GET", "/__quorvel__/api/skills/jobs/1", "", "inline:"},
      {"POST", "/__quorvel__/api/skills/demo/x/submit", "{\"a\":1}", "worker:{\"a\":1}"},
      {"POST", "/__quorvel__/api/skills/demo/x/submit", longBody, "worker:" + longBody},
  };
  for (const auto& c : cases) {
    auto r = rawSend(port_, c.method, c.path, c.body);
    EXPECT_EQ(r.status, 200) << c.method << " " << c.path;
    EXPECT_EQ(r.body, c.want + "\n") << c.method << " " << c.path << " " << c.body.size();
  }
}

TEST_F(LocalServerTest, AppPathsRedirectToTheirFolder) {
  start();
  const std::pair<const char*, const char*> cases[] = {
      {"/apps/demo", "/apps/demo/"},
      {"/apps/", "/apps/app/"},
      {"/apps/Demo?x=1", "/apps/demo/"},
  };
  for (auto [path, location] : cases) {
    auto r = rawGet(port_, path);
    EXPECT_EQ(r.status, 302) << path;
    EXPECT_EQ(r.header("location"), location) << path;
    EXPECT_EQ(r.header("cache-control"), "no-store, no-cache, must-revalidate") << path;
  }
}

TEST_F(LocalServerTest, ServesStaticFilesWithTheCommonHeaders) {
  start();
  struct Case {
    const char* path;
    int status;
    const char* type;
    const char* body;
  };
  const Case cases[] = {
      {"/apps/demo/", 200, "text/html; charset=utf-8", "<html><body><h1>demo</h1></body></html>"},
      {"/apps/demo/style.css", 200, "text/css; charset=utf-8", "body{}"},
      {"/apps/demo/alias.css", 200, "text/css; charset=utf-8", "body{}"},
      {"/apps/demo/sub/note.txt", 200, "text/plain; charset=utf-8", "note"},
      {"/apps/demo/sub/", 200, "text/html; charset=utf-8", "sub index"},
      {"/apps/demo/data.bin", 200, "text/plain; charset=utf-8", "0123456789"},
      {"/apps/demo/missing.txt", 404, "text/plain; charset=utf-8", "404 page not found\n"},
      {"/apps/Demo/", 404, "text/plain; charset=utf-8", "404 page not found\n"},
  };
  for (const auto& c : cases) {
    auto r = rawGet(port_, c.path);
    EXPECT_EQ(r.status, c.status) << c.path;
    EXPECT_EQ(r.header("content-type"), c.type) << c.path;
    EXPECT_EQ(r.body, c.body) << c.path;
    EXPECT_EQ(r.header("x-content-type-options"), "nosniff") << c.path;
    EXPECT_EQ(r.header("cache-control"), "no-store, no-cache, must-revalidate") << c.path;
    EXPECT_EQ(r.header("pragma"), "no-cache") << c.path;
    EXPECT_EQ(r.header("expires"), "0") << c.path;
  }
  auto wasm = rawGet(port_, "/apps/demo/app.wasm");
  EXPECT_EQ(wasm.header("content-type"), "application/wasm");
  EXPECT_EQ(wasm.body.size(), 8u);
}

TEST_F(LocalServerTest, FollowsTheStaticFileServersRedirectsRangesAndDates) {
  start();
  auto index = rawGet(port_, "/apps/demo/index.html");
  EXPECT_EQ(index.status, 301);
  EXPECT_EQ(index.header("location"), "/apps/demo/");
  auto folder = rawGet(port_, "/apps/demo/sub?x=1");
  EXPECT_EQ(folder.status, 301);
  EXPECT_EQ(folder.header("location"), "/apps/demo/sub/?x=1");
  auto file = rawGet(port_, "/apps/demo/style.css/");
  EXPECT_EQ(file.status, 301);
  EXPECT_EQ(file.header("location"), "/apps/demo/style.css");

  auto range = rawGet(port_, "/apps/demo/data.bin", "Range: bytes=2-4\r\n");
  EXPECT_EQ(range.status, 206);
  EXPECT_EQ(range.body, "234");

  auto first = rawGet(port_, "/apps/demo/style.css");
  auto modified = first.header("last-modified");
  ASSERT_FALSE(modified.empty());
  auto again = rawGet(port_, "/apps/demo/style.css", "If-Modified-Since: " + modified + "\r\n");
  EXPECT_EQ(again.status, 304);
  EXPECT_EQ(again.body, "");
}

// Small files are answered from what the server read last time only while
// the file is the one it read: a new version, a link put in its place or its
// removal are seen by the next request.
TEST_F(LocalServerTest, AFileReadBeforeIsServedAgainOnlyWhileItIsUnchanged) {
  start();
  const fs::path file = apps_ / "demo" / "sub" / "note.txt";
  auto twice = [&] {
    auto a = rawGet(port_, "/apps/demo/sub/note.txt");
    auto b = rawGet(port_, "/apps/demo/sub/note.txt");
    EXPECT_EQ(a.body, b.body);
    EXPECT_EQ(a.status, b.status);
    return b;
  };
  // Each change is a second later than the last, whatever the clock's tick.
  auto change = [&](std::string_view text) {
    const auto before = fs::last_write_time(file);
    put(file, text);
    fs::last_write_time(file, before + std::chrono::seconds(1));
  };
  EXPECT_EQ(twice().body, "note");
  change("nota");  // the same size
  EXPECT_EQ(twice().body, "nota");
  change("a longer note");
  EXPECT_EQ(twice().body, "a longer note");
  auto range = rawGet(port_, "/apps/demo/sub/note.txt", "Range: bytes=2-5\r\n");
  EXPECT_EQ(range.status, 206);
  EXPECT_EQ(range.body, "long");
  fs::remove(file);
  fs::create_symlink(root_ / "secret.txt", file);
  auto linked = twice();
  EXPECT_EQ(linked.status, 404);
  EXPECT_EQ(linked.body.find("secret"), std::string::npos);
  fs::remove(file);
  EXPECT_EQ(twice().status, 404);
}

// An entry relayed to the app's own server, with the texts the data server gives its "index.php".
AppEntry phpEntry(std::function<Result<std::string>(std::string_view)> base,
                  std::function<Status(const fs::path&)> prepare) {
  return upstreamAppEntry({.file = "index.php",
                           .texts = {.unavailable = "servidor do Quorvel indisponível",
                                     .startFailed = "Não foi possível iniciar o servidor PHP do app: ",
                                     .prepareFailed = "Não foi possível preparar o app PHP: ",
                                     .relay = {.badAddress = "URL interna do servidor PHP inválida",
                                               .failed = "Não foi possível carregar o app PHP: "}},
                           .baseURL = std::move(base),
                           .prepare = std::move(prepare)});
}

// One event thread, so that every request meets what the one before left
// remembered; each change is made at once after the file was served, within
// the file system's time stamp tick. Small files are remembered by their
// bytes, larger ones mapped, and the largest also open (sent from the file to
// a thread with one connection, as here).
TEST_F(LocalServerTest, ARememberedFileGivesWayToEveryChangeOnItsWay) {
  LocalServerDeps deps;
  deps.threads = 1;
  deps.appEntries = {phpEntry(nullptr)};
  start(std::move(deps));
  // The text the change writes: as long as the first one, another letter.
  using Change = std::function<void(const fs::path& app, const std::string& text)>;
  struct Case {
    const char* name;
    Change change;
    int status;  // 200: the new text
  };
  const Case cases[] = {
      {"rewritten, same size", [](const fs::path& app, const std::string& t) { put(app / "sub" / "note.txt", t); },
       200},
      {"written through another link",
       [](const fs::path& app, const std::string& t) {
         const fs::path link = app.parent_path() / (app.filename().string() + ".link");
         fs::create_hard_link(app / "sub" / "note.txt", link);
         put(link, t);
       },
       200},
      {"its folder moved and another put in its place",
       [](const fs::path& app, const std::string& t) {
         fs::rename(app / "sub", app / "old");
         put(app / "sub" / "note.txt", t);
       },
       200},
      {"the app folder replaced",
       [](const fs::path& app, const std::string& t) {
         fs::rename(app, app.string() + "-old");
         put(app / "sub" / "note.txt", t);
       },
       200},
      // The app became a PHP app: its pages go to its PHP server, here none to start.
      {"an index.php put beside",
       [](const fs::path& app, const std::string&) { put(app / "index.php", "<?php echo 1;"); }, 502},
      {"removed", [](const fs::path& app, const std::string&) { fs::remove(app / "sub" / "note.txt"); }, 404},
  };
  int n = 0;
  for (size_t size : {size_t{4}, size_t{40000}, size_t{300000}}) {
    const std::string first(size, 'a'), second(size, 'b');
    for (const auto& c : cases) {
      const std::string id = fmt::format("caso{}", ++n);
      const fs::path app = apps_ / id;
      put(app / "sub" / "note.txt", first);
      const std::string target = "/apps/" + id + "/sub/note.txt";
      // The third answer is the one built at the second.
      for (int i = 0; i < 3; ++i) ASSERT_EQ(rawGet(port_, target).body, first) << c.name << " " << size;
      c.change(app, second);
      auto r = rawGet(port_, target);
      EXPECT_EQ(r.status, c.status) << c.name << " " << size;
      if (c.status == 200) {
        EXPECT_EQ(r.body, second) << c.name << " " << size;
      }
    }
  }
}

// The mappings of this process that show a file below the folder.
size_t mappingsBelow(const fs::path& folder) {
  std::ifstream maps("/proc/self/maps");
  size_t n = 0;
  for (std::string line; std::getline(maps, line);)
    if (line.find(folder.string()) != std::string::npos) ++n;
  return n;
}

// A larger file is answered again from a mapping. A file cut short while an
// answer is still sending from it ends that answer early, never the
// process, and the next request sees the file as it is now.
TEST_F(LocalServerTest, AFileCutShortUnderAnAnswerEndsOnlyThatAnswer) {
  LocalServerDeps deps;
  deps.threads = 1;
  start(std::move(deps));
  const size_t size = 4u << 20;
  std::string text;
  for (size_t i = 0; i < size; ++i) text += static_cast<char>('a' + i % 23);
  const fs::path file = apps_ / "demo" / "big.bin";
  put(file, text);
  for (int i = 0; i < 2; ++i) ASSERT_TRUE(rawGet(port_, "/apps/demo/big.bin").body == text);
  ASSERT_EQ(mappingsBelow(apps_), 1u);

  // A reader with a small window: the rest of the answer waits in the
  // server, whose socket takes well under the file (at most tcp_wmem's 4 MiB).
  const int fd = test::connectLoopback(port_, 5);
  ASSERT_GE(fd, 0);
  int small = 16 * 1024;
  ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
  const std::string request =
      "GET /apps/demo/big.bin HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port_) + "\r\n\r\n";
  ASSERT_EQ(::send(fd, request.data(), request.size(), MSG_NOSIGNAL), static_cast<ssize_t>(request.size()));
  char buf[4096];
  ASSERT_GT(::recv(fd, buf, sizeof buf, 0), 0);
  fs::resize_file(file, 0);
  size_t got = 0;
  for (ssize_t n; (n = ::recv(fd, buf, sizeof buf, 0)) > 0;) got += static_cast<size_t>(n);
  ::close(fd);
  EXPECT_LT(got, size);

  auto now = rawGet(port_, "/apps/demo/big.bin");
  EXPECT_EQ(now.status, 200);
  EXPECT_EQ(now.body, "");
  // Forgotten with the file once no answer sends from it.
  EXPECT_EQ(mappingsBelow(apps_), 0u);
}

// The mapped files of an event thread stay within their bound: past it the
// thread forgets what it remembered and starts again.
TEST_F(LocalServerTest, MappedFilesStayWithinTheirBound) {
  LocalServerDeps deps;
  deps.threads = 1;
  start(std::move(deps));
  const std::string text(4u << 20, 'x');
  for (int i = 0; i < 6; ++i) {
    put(apps_ / "demo" / fmt::format("big{}.bin", i), text);
    const std::string target = fmt::format("/apps/demo/big{}.bin", i);
    for (int j = 0; j < 2; ++j) ASSERT_EQ(rawGet(port_, target).body.size(), text.size()) << target;
    EXPECT_LE(mappingsBelow(apps_), 4u) << target;
  }
  EXPECT_GE(mappingsBelow(apps_), 1u);
}

TEST_F(LocalServerTest, ListsAFolderWithoutIndexAndHidesTheProgramsFolders) {
  fs::remove(apps_ / "demo" / "index.html");
  put(apps_ / "demo" / "a <b>.txt", "x");
  start();
  auto r = rawGet(port_, "/apps/demo/");
  EXPECT_EQ(r.status, 200);
  EXPECT_NE(r.body.find("<a href=\"style.css\">style.css</a>"), std::string::npos) << r.body;
  EXPECT_NE(r.body.find("<a href=\"a%20%3Cb%3E.txt\">a &lt;b&gt;.txt</a>"), std::string::npos) << r.body;
  EXPECT_NE(r.body.find("sub/"), std::string::npos);
  EXPECT_EQ(r.body.find("backup"), std::string::npos);
  EXPECT_EQ(r.body.find("versoes"), std::string::npos);
  EXPECT_EQ(r.body.find(".quorvel"), std::string::npos);
}

TEST_F(LocalServerTest, NeverServesOutsideTheAppFolderNorTheProgramsFolders) {
  start();
  for (auto path : {
           "/apps/demo/../other/secret.txt",
           "/apps/demo/%2e%2e/other/secret.txt",
           "/apps/demo/sub/../../other/secret.txt",
           "/apps/demo/..%2fother%2fsecret.txt",
           "/apps/demo/sub%2fnote.txt",
           "/apps/demo/sub%5cnote.txt",
           "/apps/demo/%5c..%5c..%5csecret.txt",
           "/apps/demo/./style.css",
           "/apps/demo/leak.txt",
           "/apps/demo/outside/secret.txt",
           "/apps/demo/snapshots/demo.zip",
           "/apps/demo/backup/demo.zip",
           "/apps/demo/backup/",
           "/apps/demo/versoes/v1/index.html",
           "/apps/demo/versoes/v1/",
           "/apps/demo/.quorvel/state.json",
           "/apps/demo/style.css%00.txt",
           "/apps/..%2fsecret.txt",
       }) {
    auto r = rawGet(port_, path);
    EXPECT_EQ(r.status, 404) << path;
    EXPECT_EQ(r.body.find("secret"), std::string::npos) << path;
    EXPECT_EQ(r.body.find("zip"), std::string::npos) << path;
  }
}

TEST_F(LocalServerTest, AnswersOnlyItsOwnHostNames) {
  start();
  const std::string p = std::to_string(port_);
  const std::pair<std::string, int> cases[] = {
      {"Host: 127.0.0.1:" + p + "\r\n", 200},
      {"Host: localhost:" + p + "\r\n", 200},
      {"Host: LOCALHOST:" + p + "\r\n", 200},
      {"Host: evil.example:" + p + "\r\n", 403},
      {"Host: evil.example\r\n", 403},
      {"Host: 127.0.0.1\r\n", 403},
      {"Host: 127.0.0.1:" + std::to_string(port_ + 1) + "\r\n", 403},
      {"", 403},
  };
  for (const auto& [host, status] : cases) {
    auto r = rawRequest(port_, "GET /apps/demo/ HTTP/1.1\r\n" + host + "Connection: close\r\n\r\n");
    EXPECT_EQ(r.status, status) << host;
    if (status == 403) {
      EXPECT_EQ(r.body, "host não permitido\n") << host;
      EXPECT_EQ(r.header("x-content-type-options"), "nosniff");
    }
  }
  auto post = rawRequest(port_, "POST /__quorvel__/api/skills/current/scheme-links/submit HTTP/1.1\r\n"
                                "Host: rebind.example:" + p + "\r\nContent-Length: 2\r\nConnection: close\r\n\r\n{}");
  EXPECT_EQ(post.status, 403);
}

TEST_F(LocalServerTest, InjectsThePageScriptsIntoHTMLDocumentsOfTheirApps) {
  const std::string script = "<script>(function(){var hostAppID = \"demo\";})();</script>";
  LocalServerDeps deps;
  deps.serving.pageScripts = [script](std::string_view id) { return id == "demo" ? script : std::string(); };
  start(std::move(deps));
  struct Case {
    const char* path;
    std::string body;
  };
  const Case injected[] = {
      {"/apps/demo/", "<html><body><h1>demo</h1>" + script + "</body></html>"},
      {"/apps/demo/index.html", "<html><body><h1>demo</h1>" + script + "</body></html>"},
      {"/apps/demo/page.HTM", "<p>page</p>" + script + "</BODY>"},
  };
  for (const auto& c : injected) {
    auto r = rawGet(port_, c.path);
    EXPECT_EQ(r.status, 200) << c.path;
    EXPECT_EQ(r.header("content-type"), "text/html; charset=utf-8") << c.path;
    EXPECT_EQ(r.body, c.body) << c.path;
    EXPECT_EQ(r.header("cache-control"), "no-store, no-cache, must-revalidate");
  }
  EXPECT_EQ(rawGet(port_, "/apps/demo/style.css").body, "body{}");
  EXPECT_EQ(rawGet(port_, "/apps/demo/sub/").body, "sub index");
  EXPECT_EQ(rawGet(port_, "/apps/demo/missing.html").status, 404);
  EXPECT_EQ(rawGet(port_, "/apps/demo/versoes/v1/index.html").status, 404);
  EXPECT_EQ(rawGet(port_, "/apps/demo/leak.html").status, 404);
  EXPECT_EQ(rawGet(port_, "/apps/demo/..%5c..%5csecret.html").status, 404);
  // Another app of the same server gets no bridge.
  put(apps_ / "plain" / "index.html", "<body></body>");
  EXPECT_EQ(rawGet(port_, "/apps/plain/").body, "<body></body>");
}

TEST(InjectPageScripts, PlacesTheScriptsBeforeTheLastClosingTag) {
  const std::string s = "<script>a()</script><script>b()</script>";
  const std::pair<std::string, std::string> cases[] = {
      {"<p>x</p>", "<p>x</p>" + s},
      {"<body>a</body>b</body>c", "<body>a</body>b" + s + "</body>c"},
      {"<html>x</HTML>", "<html>x" + s + "</HTML>"},
      {"<body></Body></html>", "<body>" + s + "</Body></html>"},
      {"", s},
  };
  for (const auto& [doc, want] : cases) EXPECT_EQ(injectPageScripts(doc, s), want) << doc;
}

TEST(IsBridgeDocumentPath, TakesOnlyHTMLDocuments) {
  for (auto yes : {"", "/", " / ", "/index.html", "/page.HTM", "/a/b.Html"}) EXPECT_TRUE(isBridgeDocumentPath(yes)) << yes;
  for (auto no : {"/style.css", "/sub/", "/a.html/x", "/a.htm\\b", "/html"}) EXPECT_FALSE(isBridgeDocumentPath(no)) << no;
}

TEST(ServedStaticAppDocumentPath, StaysInsideTheAppFolder) {
  const fs::path folder = "/data/apps/demo";
  EXPECT_EQ(*servedStaticAppDocumentPath(folder, ""), "/data/apps/demo/index.html");
  EXPECT_EQ(*servedStaticAppDocumentPath(folder, "/a\\b.html"), "/data/apps/demo/a/b.html");
  EXPECT_EQ(*servedStaticAppDocumentPath(folder, "/a/../b.html"), "/data/apps/demo/b.html");
  auto out = servedStaticAppDocumentPath(folder, "/../other/index.html");
  ASSERT_FALSE(out);
  EXPECT_EQ(out.error().text(), "caminho fora do app");
}

// "<p>comprimido</p>" in gzip.
constexpr char kGzipped[] =
    "\x1f\x8b\x08\x00\x00\x00\x00\x00\x02\x03\xb3\x29\xb0\x4b\xce\xcf\x2d\x28\xca\xcc\xcd\x4c\xc9\xb7\xd1\x2f"
    "\xb0\x03\x00\x15\xf3\x5e\xb2\x11\x00\x00\x00";

// A stand-in for an app's PHP server that echoes what reached it.
class FakeUpstream {
 public:
  FakeUpstream() {
    // Held until the test lets them go (or the stand-in ends).
    server_.get("/slow", [this](const TestRequest&, HttpAnswer& res) {
      server_.holdUntilReleased();
      res.setContent("slow", "text/plain");
    });
    auto echo = [](const TestRequest& req, HttpAnswer& res) {
      std::string seen = req.method + " " + req.target + "\nhost=" + req.header("Host") + "\nbody=" + req.body +
                         "\ninjected=" + req.header("X-Injected");
      res.setHeader("X-Upstream", "php");
      res.status = 201;
      res.setContent(seen, "text/plain; charset=utf-8");
    };
    // A page the app compressed itself, as PHP's output compression does.
    server_.get("/gz", [](const TestRequest& req, HttpAnswer& res) {
      res.setHeader("Content-Encoding", "gzip");
      res.setHeader("X-Accept-Encoding", req.header("Accept-Encoding"));
      res.setContent(std::string(kGzipped, sizeof kGzipped - 1), "text/html");
    });
    // Half a page, then the rest once the test has seen the first half arrive.
    server_.get("/halves", [this](const TestRequest& req, HttpAnswer& res) {
      res.setContent("", "text/plain");
      HttpAnswerStream* out = req.channel->beginStream(res);
      out->write("first half;");
      secondHalf.wait();
      out->write("second half");
    });
    server_.get("[\\s\\S]*", echo);
    server_.post("[\\s\\S]*", echo);
    server_.start();
  }
  ~FakeUpstream() { secondHalf.open(); }
  std::string base() const { return server_.base(); }
  int slowHeld() const { return server_.held(); }
  void releaseSlow() { server_.release(); }
  test::Latch secondHalf;

 private:
  LoopbackHttpServer server_;
};

// The first registered entry whose file the app folder holds serves the app,
// ahead of its index.html; an app without one is served from its files.
TEST_F(LocalServerTest, RegisteredEntriesServeTheAppsThatHoldTheirFile) {
  put(apps_ / "both" / "first.run", "");
  put(apps_ / "both" / "second.run", "");
  put(apps_ / "both" / "index.html", "never served");
  put(apps_ / "second" / "second.run", "");
  put(apps_ / "plain" / "index.html", "static");
  fs::create_directories(apps_ / "folder" / "first.run");
  put(apps_ / "folder" / "index.html", "static too");
  auto entry = [](std::string file) {
    return AppEntry{file, [file](HttpExchange& ex, const AppEntryRequest& r) {
                      answerText(ex.res, 200,
                                 file + " " + std::string(r.appID) + " " + std::string(r.rest) + " " +
                                     r.file.filename().string());
                    }};
  };
  LocalServerDeps deps;
  deps.appEntries = {entry("first.run"), entry("second.run")};
  start(std::move(deps));
  const std::pair<const char*, const char*> cases[] = {
      {"/apps/both/", "first.run both / first.run\n"},
      {"/apps/both/a/b.txt?x=1", "first.run both /a/b.txt first.run\n"},
      {"/apps/second/index.html", "second.run second /index.html second.run\n"},
      {"/apps/plain/", "static"},
      // A folder of the entry's name is no entry.
      {"/apps/folder/", "static too"},
  };
  for (const auto& [target, body] : cases) EXPECT_EQ(rawGet(port_, target).body, body) << target;
}

// The page hook hears of the entry pages alone: the app's folder, its
// index.html and each registered entry's file, in any letter case.
TEST_F(LocalServerTest, ThePageHookHearsOfTheEntryPagesAlone) {
  put(apps_ / "loja" / "index.html", "<p>oi</p>");
  put(apps_ / "loja" / "style.css", "p{}");
  std::mutex mu;
  std::vector<std::string> heard;
  LocalServerDeps deps;
  deps.serving.appPageRequested = [&](std::string_view id, std::string_view rest) {
    std::lock_guard lock(mu);
    heard.push_back(std::string(id) + " " + std::string(rest));
  };
  deps.appEntries = {{"start.run", [](HttpExchange& ex, const AppEntryRequest&) { answerText(ex.res, 200, "x"); }}};
  start(std::move(deps));
  const std::pair<const char*, bool> cases[] = {
      {"/apps/loja/", true},           {"/apps/loja/index.html", true}, {"/apps/loja/INDEX.HTML", true},
      {"/apps/loja/start.run", true},  {"/apps/loja/Start.RUN", true},  {"/apps/loja/style.css", false},
      {"/apps/loja/index.php", false}, {"/apps/loja/sub/start.run", false},
  };
  for (const auto& [target, told] : cases) {
    {
      std::lock_guard lock(mu);
      heard.clear();
    }
    (void)rawGet(port_, target);
    std::lock_guard lock(mu);
    EXPECT_EQ(heard.size(), told ? 1u : 0u) << target;
  }
}

TEST_F(LocalServerTest, ProxiesPHPAppsToTheirServer) {
  put(apps_ / "shop" / "index.php", "<?php echo 1;");
  put(apps_ / "shop" / "index.html", "never served");
  FakeUpstream upstream;
  std::vector<std::string> repaired;
  LocalServerDeps deps;
  deps.appEntries = {phpEntry(
      [&](std::string_view id) -> Result<std::string> {
        if (id != "shop") return fail("app errado");
        return upstream.base();
      },
      [&](const fs::path& p) -> Status {
        repaired.push_back(p.filename().string());
        return ok();
      })};
  start(std::move(deps));
  const std::string upHost = upstream.base().substr(7);

  auto r = rawGet(port_, "/apps/shop/api/list.php?x=1&y=a%20b");
  EXPECT_EQ(r.status, 201);
  EXPECT_EQ(r.body, "GET /api/list.php?x=1&y=a%20b\nhost=" + upHost + "\nbody=\ninjected=");
  EXPECT_EQ(r.header("x-upstream"), "php");
  EXPECT_EQ(r.header("cache-control"), "no-store, no-cache, must-revalidate");
  EXPECT_EQ(r.header("x-content-type-options"), "nosniff");
  EXPECT_EQ(repaired, std::vector<std::string>{"index.php"});

  auto post = rawSend(port_, "POST", "/apps/shop/save.php", "nome=x");
  EXPECT_EQ(post.body, "POST /save.php\nhost=" + upHost + "\nbody=nome=x\ninjected=");

  // A decoded line end or "?" stays inside the forwarded path.
  auto split = rawGet(port_, "/apps/shop/a%3Fq=1%0D%0AX-Injected:%20yes%0D%0A/b.php");
  EXPECT_EQ(split.status, 201);
  EXPECT_EQ(split.body, "GET /a%3Fq=1%0D%0AX-Injected:%20yes%0D%0A/b.php\nhost=" + upHost + "\nbody=\ninjected=");
}

// An entry may leave the plain files of its apps to the static serving: a
// read of a path it names that holds a file is answered as an app without
// the entry would be, starting and readying nothing; every other request
// still reaches the entry, and the program's folders reach neither.
TEST_F(LocalServerTest, AnEntryLeavesThePlainFilesItNamesToTheStaticServing) {
  for (auto file : {"index.php", "style.css", "data.bin", "sub/page.php", "sub/note.txt", "backup/shop.zip",
                    ".quorvel/state.json", "versoes/v1/index.php"})
    put(apps_ / "shop" / file, std::string("file ") + file);
  fs::create_symlink(root_ / "secret.txt", apps_ / "shop" / "leak.txt");
  fs::create_symlink(apps_ / "shop" / "style.css", apps_ / "shop" / "alias.css");
  FakeUpstream upstream;
  std::atomic<int> started{0}, readied{0};
  LocalServerDeps deps;
  AppEntry entry = phpEntry(
      [&](std::string_view) -> Result<std::string> {
        ++started;
        return upstream.base();
      },
      [&](const fs::path&) -> Status {
        ++readied;
        return ok();
      });
  entry.plainFile = [](std::string_view rest) { return !rest.ends_with(".php"); };
  deps.appEntries = {entry};
  // One event thread: the second read of a file is the remembered one.
  deps.threads = 1;
  start(std::move(deps));

  struct Case {
    const char* method;
    const char* target;
    int status;
    const char* body;  // for the local answers
    bool relayed;
  };
  const Case cases[] = {
      {"GET", "/apps/shop/style.css", 200, "file style.css", false},
      {"GET", "/apps/shop/style.css", 200, "file style.css", false},
      {"GET", "/apps/shop/sub/note.txt?v=2", 200, "file sub/note.txt", false},
      {"GET", "/apps/shop/alias.css", 200, "file style.css", false},
      {"HEAD", "/apps/shop/data.bin", 200, "", false},
      // A link out of the app is refused, not handed on.
      {"GET", "/apps/shop/leak.txt", 404, "404 page not found\n", false},
      {"GET", "/apps/shop/backup/shop.zip", 404, "404 page not found\n", false},
      {"POST", "/apps/shop/.quorvel/state.json", 404, "404 page not found\n", false},
      {"GET", "/apps/shop/sub/../versoes/v1/index.php", 404, "404 page not found\n", false},
      // The entry's own: scripts, other methods, folders, missing files, path info.
      {"GET", "/apps/shop/sub/page.php", 201, "", true},
      {"POST", "/apps/shop/style.css", 201, "", true},
      {"GET", "/apps/shop/sub/", 201, "", true},
      {"GET", "/apps/shop/rota/que/falta", 201, "", true},
      {"GET", "/apps/shop/style.css/mais", 201, "", true},
      {"GET", "/apps/shop/", 201, "", true},
  };
  for (const auto& c : cases) {
    const int startedBefore = started, readiedBefore = readied;
    auto r = std::string_view(c.method) == "GET" ? rawGet(port_, c.target) : rawSend(port_, c.method, c.target, "");
    EXPECT_EQ(r.status, c.status) << c.method << " " << c.target << "\n" << r.raw;
    EXPECT_EQ(r.header("x-upstream"), c.relayed ? "php" : "") << c.method << " " << c.target;
    EXPECT_EQ(started - startedBefore, c.relayed ? 1 : 0) << c.method << " " << c.target;
    if (c.relayed) continue;
    EXPECT_EQ(readied, readiedBefore) << c.method << " " << c.target;
    EXPECT_EQ(r.body, c.body) << c.method << " " << c.target;
    EXPECT_EQ(r.header("cache-control"), "no-store, no-cache, must-revalidate") << c.target;
    if (c.status == 200) {
      EXPECT_FALSE(r.header("last-modified").empty()) << c.target;
    }
  }
  EXPECT_EQ(rawGet(port_, "/apps/shop/style.css").header("content-type"), "text/css; charset=utf-8");
  EXPECT_EQ(rawSend(port_, "HEAD", "/apps/shop/data.bin", "").header("content-length"), "13");
  // The static files' ranges and dates.
  auto range = rawGet(port_, "/apps/shop/data.bin", "Range: bytes=5-7\r\n");
  EXPECT_EQ(range.status, 206);
  EXPECT_EQ(range.body, "dat");
  const std::string modified = rawGet(port_, "/apps/shop/style.css").header("last-modified");
  EXPECT_EQ(rawGet(port_, "/apps/shop/style.css", "If-Modified-Since: " + modified + "\r\n").status, 304);
  // A file the entry leaves is no longer plain once it is gone: the entry gets the path.
  fs::remove(apps_ / "shop" / "style.css");
  EXPECT_EQ(rawGet(port_, "/apps/shop/style.css").header("x-upstream"), "php");
}

// The entry file is readied before the requests that reach it, but once it
// was readied and nothing changed it, not again: a new version is, and so
// is one the readying itself rewrote, until it is found as it was left. Each
// step waits out the file system's time stamp tick, within which a version
// is readied every time.
TEST_F(LocalServerTest, AnEntryFileIsReadiedAgainOnlyOnceItChanged) {
  const fs::path index = apps_ / "shop" / "index.php";
  put(index, "<?php echo 1;");
  FakeUpstream upstream;
  int readied = 0;
  std::string rewriteTo, refuse;
  LocalServerDeps deps;
  deps.appEntries = {phpEntry([&](std::string_view) -> Result<std::string> { return upstream.base(); },
                              [&](const fs::path& p) -> Status {
                                ++readied;
                                if (!refuse.empty()) return fail(refuse);
                                if (!rewriteTo.empty()) put(p, std::exchange(rewriteTo, ""));
                                return ok();
                              })};
  start(std::move(deps));
  using Step = std::function<void()>;
  const std::pair<Step, int> steps[] = {
      {[] {}, 1},
      {[] {}, 1},
      {[&] { put(index, "<?php echo 2;"); }, 2},
      {[] {}, 2},
      {[&] {
         put(index, "<?php echo 3;");
         rewriteTo = "<?php echo 33;";
       },
       3},
      {[] {}, 4},
      {[] {}, 4},
      {[&] {
         put(index, "<?php echo 5;");
         refuse = "ilegível";
       },
       5},
      {[] {}, 6},
  };
  int i = 0;
  for (const auto& [change, count] : steps) {
    change();
    std::this_thread::sleep_for(std::chrono::milliseconds(80));
    const int status = rawGet(port_, "/apps/shop/").status;
    EXPECT_EQ(status, refuse.empty() ? 201 : 500) << i;
    EXPECT_EQ(readied, count) << i++;
  }
  // Two versions of one size within one tick: both are readied.
  refuse.clear();
  for (const char* version : {"<?php echo 7;", "<?php echo 8;"}) {
    put(index, version);
    const int before = readied;
    EXPECT_EQ(rawGet(port_, "/apps/shop/").status, 201);
    EXPECT_EQ(readied, before + 1) << version;
  }
}

// The browser must get the bytes its Content-Encoding names: the proxy's
// client decodes the app's compressed page, so the answer may not keep the
// app's header on the decoded body, nor add a second one when it is encoded again.
TEST_F(LocalServerTest, ProxiedAnswersKeepBodyAndContentEncodingTogether) {
  put(apps_ / "shop" / "index.php", "<?php echo 1;");
  FakeUpstream upstream;
  LocalServerDeps deps;
  deps.appEntries = {phpEntry([&](std::string_view) -> Result<std::string> { return upstream.base(); })};
  start(std::move(deps));

  auto plain = rawGet(port_, "/apps/shop/gz");
  EXPECT_EQ(plain.status, 200);
  EXPECT_EQ(plain.header("content-encoding"), "") << plain.raw;
  EXPECT_EQ(plain.body, "<p>comprimido</p>");

  auto encoded = rawGet(port_, "/apps/shop/gz", "Accept-Encoding: gzip, deflate\r\n");
  EXPECT_EQ(encoded.headers.count("content-encoding"), 1u) << encoded.raw;

  // A client that decodes what it is told, as a browser does.
  auto got = HttpClient(std::chrono::seconds(5)).get(server_->BaseURL() + "/apps/shop/gz", 1024);
  ASSERT_TRUE(got) << got.error().text();
  EXPECT_EQ(got->status, 200);
  EXPECT_EQ(got->body, "<p>comprimido</p>");
}

// A page the app writes bit by bit reaches the browser the same way, not
// once the app is done with all of it.
TEST_F(LocalServerTest, ProxiedAnswersArriveAsTheAppWritesThem) {
  put(apps_ / "shop" / "index.php", "<?php");
  FakeUpstream upstream;
  LocalServerDeps deps;
  deps.appEntries = {phpEntry([&](std::string_view) -> Result<std::string> { return upstream.base(); })};
  start(std::move(deps));
  test::RawConnection c(port_);
  c.send("GET /apps/shop/halves HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port_) + "\r\n\r\n");
  std::string got;
  char buf[4096];
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(3);
  while (got.find("first half;") == std::string::npos && std::chrono::steady_clock::now() < until) {
    ssize_t n = ::recv(c.fd(), buf, sizeof buf, 0);
    if (n <= 0) break;
    got.append(buf, static_cast<size_t>(n));
  }
  EXPECT_NE(got.find("first half;"), std::string::npos) << got;
  EXPECT_EQ(got.find("second half"), std::string::npos);
  upstream.secondHalf.open();
  auto whole = rawGet(port_, "/apps/shop/halves");
  EXPECT_EQ(whole.body, "first half;second half");
}

// An app's database files stay on disk whatever serves the app: the static
// files and the PHP proxy alike, however the path is spelled.
TEST_F(LocalServerTest, AnAppsDatabaseFilesAreNeverServed) {
  for (auto app : {"demo", "shop"}) {
    for (auto name : {"api/data.sqlite", "api/data.sqlite-wal", "api/data.sqlite-shm", "api/old.db",
                      "api/backup/data-20240101.sqlite", "api/backup/notes.txt", "notes.sqlite3"})
      put(apps_ / app / name, "rows");
    put(apps_ / app / "api" / "leia.txt", "api page");
  }
  put(apps_ / "shop" / "index.php", "<?php echo 1;");
  FakeUpstream upstream;
  LocalServerDeps deps;
  deps.appEntries = {phpEntry([&](std::string_view) -> Result<std::string> { return upstream.base(); })};
  start(std::move(deps));
  for (auto app : {"demo", "shop"}) {
    for (auto path : {"api/data.sqlite", "api/data.sqlite-wal", "api/data.sqlite-shm", "API/Data.SQLITE",
                      "api/./data.sqlite", "api//data.sqlite", "css/../api/data.sqlite", "api/data.sqlite%2Dwal",
                      "api/old.db", "api/backup/", "api/backup/data-20240101.sqlite", "api/Backup/notes.txt",
                      "api/x/../data.sqlite"}) {
      const std::string target = "/apps/" + std::string(app) + "/" + path;
      auto r = rawGet(port_, target);
      EXPECT_TRUE(r.status == 403 || r.status == 404) << target << " " << r.status;
      EXPECT_EQ(r.body.find("rows"), std::string::npos) << target;
      EXPECT_EQ(r.header("x-upstream"), "") << target << " reached the PHP server";
    }
  }
  // The rest of the app's api folder is served as before, and a database of
  // the page's own outside it.
  EXPECT_EQ(rawGet(port_, "/apps/demo/api/leia.txt").body, "api page");
  EXPECT_EQ(rawGet(port_, "/apps/demo/notes.sqlite3").body, "rows");
  EXPECT_EQ(rawGet(port_, "/apps/shop/api/leia.txt").header("x-upstream"), "php");
}

// Hidden files and folders of an app (".env", ".git") are as absent as a
// missing file, whatever serves the app and however the path is spelled; a
// link may not lead to one, and a folder's listing does not name them.
TEST_F(LocalServerTest, AnAppsHiddenFilesAreNeverServed) {
  for (auto app : {"demo", "shop"}) {
    put(apps_ / app / ".env", "SENHA=1");
    put(apps_ / app / ".git" / "config", "SENHA=2");
    put(apps_ / app / "plain" / ".senha.txt", "SENHA=3");
    fs::create_symlink(apps_ / app / ".env", apps_ / app / "visivel.txt");
  }
  put(apps_ / "shop" / "index.php", "<?php echo 1;");
  FakeUpstream upstream;
  startRelayingTo(upstream.base());
  for (auto app : {"demo", "shop"}) {
    for (auto path : {".env", ".git/config", ".git/", "plain/.senha.txt", "%2Eenv", "plain/./.senha.txt",
                      "x/../.env", "plain//.senha.txt", "plain\\.senha.txt", ".git%2Fconfig", "visivel.txt"}) {
      const std::string target = "/apps/" + std::string(app) + "/" + path;
      auto r = rawGet(port_, target);
      if (std::string_view(app) == "shop" && std::string_view(path) == "visivel.txt") {
        // The PHP server resolves the link itself; the program's part is that
        // its confinement keeps it within the app's folder.
        continue;
      }
      EXPECT_EQ(r.status, 404) << target;
      EXPECT_EQ(r.body.find("SENHA"), std::string::npos) << target;
      EXPECT_EQ(r.header("x-upstream"), "") << target << " reached the PHP server";
    }
  }
  auto listing = rawGet(port_, "/apps/demo/plain/");
  EXPECT_EQ(listing.status, 200);
  EXPECT_NE(listing.body.find("a.txt"), std::string::npos) << listing.body;
  EXPECT_EQ(listing.body.find(".senha"), std::string::npos) << listing.body;
  // Names that only hold a dot elsewhere are served as before.
  EXPECT_EQ(rawGet(port_, "/apps/demo/style.css").body, "body{}");
}

// One message off a socket: its head and as much body as its Content-Length names.
std::string readOneMessage(int fd) {
  std::string got;
  char buf[65536];
  for (;;) {
    auto headEnd = got.find("\r\n\r\n");
    if (headEnd != std::string::npos) {
      auto at = got.find("Content-Length: ");
      size_t length = at == std::string::npos ? 0 : std::strtoul(got.c_str() + at + 16, nullptr, 10);
      if (got.size() >= headEnd + 4 + length) break;
    }
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) break;
    got.append(buf, static_cast<size_t>(n));
  }
  return got;
}

// A server that takes one connection, keeps the request it read and answers
// the given bytes as they are, then closes.
class CannedUpstream {
 public:
  explicit CannedUpstream(std::string answer) : answer_(std::move(answer)) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd_, 4) != 0 ||
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len) != 0)
      return;
    port_ = ntohs(a.sin_port);
    thread_ = std::thread([this] {
      const int c = ::accept(fd_, nullptr, nullptr);
      if (c < 0) return;
      const std::string got = readOneMessage(c);
      {
        std::lock_guard lock(mu_);
        request_ = got;
      }
      (void)::send(c, answer_.data(), answer_.size(), MSG_NOSIGNAL);
      ::close(c);
    });
  }
  ~CannedUpstream() {
    ::shutdown(fd_, SHUT_RDWR);
    if (thread_.joinable()) thread_.join();
    ::close(fd_);
  }
  std::string base() const { return "http://127.0.0.1:" + std::to_string(port_); }
  std::string request() {
    std::lock_guard lock(mu_);
    return request_;
  }

 private:
  std::string answer_;
  int fd_ = -1;
  int port_ = 0;
  std::thread thread_;
  std::mutex mu_;
  std::string request_;
};

// However the app's server frames its answer, the browser gets the same
// status and body, and an answer cut short never reads as a whole one.
TEST_F(LocalServerTest, ProxiedAnswersKeepTheirFramingWhateverTheAppsServerUses) {
  put(apps_ / "shop" / "index.php", "<?php");
  struct Case {
    const char* name;
    std::string answer;
    int status;
    std::string body;
    bool whole;
  };
  const Case cases[] = {
      {"until close", "HTTP/1.1 200 OK\r\nConnection: close\r\nX-A: 1\r\n\r\nhello until close", 200,
       "hello until close", true},
      {"sized, extra bytes ignored", "HTTP/1.0 201 Created\r\nContent-Length: 5\r\n\r\nhelloEXTRA", 201, "hello",
       true},
      {"chunked with a trailer",
       "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5;x=y\r\nhello\r\n6\r\n world\r\n0\r\nT: 1\r\n\r\n", 200,
       "hello world", true},
      {"interim head first", "HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok", 200,
       "ok", true},
      {"bare line ends", "HTTP/1.1 404 Not Found\nContent-Length: 4\n\nnone", 404, "none", true},
      {"no content", "HTTP/1.1 204 No Content\r\n\r\n", 204, "", true},
      {"sized, cut short", "HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\npartial", 200, "", false},
      {"chunked, cut short", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhel", 200, "", false},
      {"no head", "", 502, "Não foi possível carregar o app PHP: Read\n", true},
      {"not HTTP", "SSH-2.0-x\r\n\r\n", 502, "Não foi possível carregar o app PHP: Read\n", true},
      {"a coding the proxy cannot undo", "HTTP/1.1 200 OK\r\nContent-Encoding: br\r\nContent-Length: 3\r\n\r\nxyz",
       502, "Não foi possível carregar o app PHP: Compression\n", true},
  };
  for (const auto& c : cases) {
    CannedUpstream upstream(c.answer);
    startRelayingTo(upstream.base());
    auto r = rawGet(port_, "/apps/shop/page.php?a=1");
    EXPECT_EQ(r.status, c.status) << c.name << "\n" << r.raw;
    if (c.whole) {
      EXPECT_EQ(r.body, c.body) << c.name;
      // An answer that is all in at once goes out whole, with its length.
      if (c.status == 201) {
        EXPECT_EQ(r.header("content-length"), "5") << r.raw;
      }
      EXPECT_EQ(r.headers.count("content-length") + r.headers.count("transfer-encoding"),
                c.status == 204 ? 0u : 1u)
          << c.name << "\n" << r.raw;
    } else {
      EXPECT_EQ(r.raw.find("\r\n0\r\n\r\n"), std::string::npos) << c.name << " ended as if whole";
    }
    const std::string seen = upstream.request();
    EXPECT_TRUE(seen.starts_with("GET /page.php?a=1 HTTP/1.1\r\n")) << c.name << "\n" << seen;
    EXPECT_NE(seen.find("\r\nHost: 127.0.0.1:"), std::string::npos) << seen;
  }
}

// An answer the app's server cut short, in its framing or in its coding,
// ends the browser's connection at once as broken: never as a whole answer,
// and never after a wait.
TEST_F(LocalServerTest, AProxiedAnswerCutShortEndsTheConnectionAtOnceAsBroken) {
  put(apps_ / "shop" / "index.php", "<?php");
  const std::string gzipped(kGzipped, sizeof kGzipped - 1);
  const std::string halfGzipped = gzipped.substr(0, gzipped.size() / 2);
  const std::string big(300 * 1024, 'x');
  struct Case {
    const char* name;
    std::string answer;
  };
  const Case cases[] = {
      {"sized", "HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\npartial"},
      {"sized, past the whole answer's limit",
       "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(big.size() + 10) + "\r\n\r\n" + big},
      {"chunked", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhel"},
      {"gzip, sized to what came",
       "HTTP/1.1 200 OK\r\nContent-Encoding: gzip\r\nContent-Length: " + std::to_string(halfGzipped.size()) +
           "\r\n\r\n" + halfGzipped},
      {"gzip, until close", "HTTP/1.1 200 OK\r\nContent-Encoding: gzip\r\nConnection: close\r\n\r\n" + halfGzipped},
      {"gzip, chunked",
       "HTTP/1.1 200 OK\r\nContent-Encoding: gzip\r\nTransfer-Encoding: chunked\r\n\r\n" +
           fmt::format("{:x}\r\n", halfGzipped.size()) + halfGzipped + "\r\n0\r\n\r\n"},
  };
  for (const auto& c : cases) {
    CannedUpstream upstream(c.answer);
    startRelayingTo(upstream.base());
    const auto t0 = std::chrono::steady_clock::now();
    auto r = rawGet(port_, "/apps/shop/page.php");
    EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(2)) << c.name;
    EXPECT_EQ(r.raw.find("\r\n0\r\n\r\n"), std::string::npos) << c.name << " ended as if whole\n" << r.raw;
    if (r.headers.count("content-length")) {
      EXPECT_NE(r.body.size(), std::stoul(r.header("content-length"))) << c.name << " ended as if whole";
    }
    // Not the answer of a page that was all there.
    EXPECT_NE(r.body, "<p>comprimido</p>") << c.name;
  }
}

// The connections to the app's server, whichever way their answers went,
// are all let go soon after: none is left half closed on this side.
TEST_F(LocalServerTest, EveryConnectionToTheAppsServerIsClosed) {
  put(apps_ / "shop" / "index.php", "<?php");
  FakeUpstream upstream;
  startRelayingTo(upstream.base());
  const int upPort = std::stoi(upstream.base().substr(upstream.base().rfind(':') + 1));
  // Sockets whose peer is the app's server and that wait for this side to close.
  auto halfClosed = [upPort] {
    std::ifstream table("/proc/net/tcp");
    std::string line;
    std::getline(table, line);
    size_t n = 0;
    while (std::getline(table, line)) {
      std::istringstream fields(line);
      std::string slot, local, remote, state;
      fields >> slot >> local >> remote >> state;
      if (state == "08" && std::stoi(remote.substr(remote.find(':') + 1), nullptr, 16) == upPort) ++n;
    }
    return n;
  };
  for (int i = 0; i < 40; ++i) {
    ASSERT_EQ(rawGet(port_, "/apps/shop/x" + std::to_string(i)).status, 201);
    ASSERT_EQ(rawGet(port_, "/apps/shop/gz").status, 200);
  }
  size_t left = 0;
  EXPECT_TRUE(test::eventually([&] { return (left = halfClosed()) == 0; }, std::chrono::seconds(20),
                               std::chrono::milliseconds(20)))
      << left;
}

// A body goes out as the browser sent it; nothing of the proxy's own is added.
TEST_F(LocalServerTest, ProxiedRequestsCarryTheirBodyAndOnlyTheBrowsersHeaders) {
  put(apps_ / "shop" / "index.php", "<?php");
  CannedUpstream upstream("HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok");
  LocalServerDeps deps;
  deps.appEntries = {phpEntry([&](std::string_view) -> Result<std::string> { return upstream.base(); })};
  start(std::move(deps));
  auto post = rawSend(port_, "POST", "/apps/shop/save", "a=1&b=2");
  EXPECT_EQ(post.body, "ok");
  const std::string seen = upstream.request();
  EXPECT_TRUE(seen.starts_with("POST /save HTTP/1.1\r\n")) << seen;
  EXPECT_TRUE(seen.ends_with("\r\n\r\na=1&b=2")) << seen;
  EXPECT_NE(seen.find("\r\nContent-Length: 7\r\n"), std::string::npos) << seen;
  for (auto own : {"\r\nAccept:", "\r\nExpect:", "\r\nUser-Agent:"})
    EXPECT_EQ(seen.find(own), std::string::npos) << own << "\n" << seen;
}

TEST_F(LocalServerTest, PHPProxyFailuresAnswerTheirTexts) {
  put(apps_ / "shop" / "index.php", "<?php");
  {
    LocalServerDeps deps;  // nothing behind the entry to start the app's server
    deps.appEntries = {phpEntry(nullptr)};
    start(std::move(deps));
    EXPECT_EQ(rawGet(port_, "/apps/shop/").body, "servidor do Quorvel indisponível\n");
  }
  struct Case {
    std::function<Result<std::string>(std::string_view)> base;
    std::function<Status(const fs::path&)> repair;
    int status;
    std::string body;
  };
  const int closedPort = test::freeLoopbackPort();
  const Case cases[] = {
      {[](std::string_view) -> Result<std::string> { return fail("php não encontrado"); }, nullptr, 502,
       "Não foi possível iniciar o servidor PHP do app: php não encontrado\n"},
      {[](std::string_view) -> Result<std::string> { return std::string("::nada"); }, nullptr, 502,
       "URL interna do servidor PHP inválida\n"},
      {[closedPort](std::string_view) -> Result<std::string> {
         return "http://127.0.0.1:" + std::to_string(closedPort);
       },
       nullptr, 502, "Não foi possível carregar o app PHP: Connection\n"},
      {[](std::string_view) -> Result<std::string> { return std::string("http://127.0.0.1:1"); },
       [](const fs::path&) -> Status { return fail("cabeçalho ilegível"); }, 500,
       "Não foi possível preparar o app PHP: cabeçalho ilegível\n"},
  };
  for (const auto& c : cases) {
    server_.reset();
    LocalServerDeps deps;
    deps.appEntries = {phpEntry(c.base, c.repair)};
    start(std::move(deps));
    auto r = rawGet(port_, "/apps/shop/index.php");
    EXPECT_EQ(r.status, c.status) << c.body;
    EXPECT_EQ(r.body, c.body);
  }
}

TEST_F(LocalServerTest, SlowProxiedRequestsDoNotHoldUpOtherRequests) {
  put(apps_ / "shop" / "index.php", "<?php");
  FakeUpstream upstream;
  LocalServerDeps deps;
  deps.appEntries = {phpEntry([&](std::string_view) -> Result<std::string> { return upstream.base(); })};
  start(std::move(deps));
  // More slow requests than a fixed pool of this machine would have threads.
  const int slow = 2 * static_cast<int>(std::thread::hardware_concurrency()) + 16;
  std::vector<std::future<int>> pending;
  for (int i = 0; i < slow; ++i)
    pending.push_back(std::async(std::launch::async, [&] { return rawGet(port_, "/apps/shop/slow").status; }));
  ASSERT_TRUE(test::eventually([&] { return upstream.slowHeld() == slow; })) << upstream.slowHeld();
  // Every slow one is held at the app's server until the release below: an
  // answer now was held up by none.
  for (int i = 0; i < 20; ++i) EXPECT_EQ(rawGet(port_, "/apps/demo/style.css").status, 200);
  EXPECT_EQ(rawGet(port_, "/__quorvel__/status").status, 200);
  upstream.releaseSlow();
  for (auto& f : pending) EXPECT_EQ(f.get(), 200);
}

// Two requests one after the other on one connection, as a browser reuses
// it: the second goes out once the first answer is in. Gives what came back
// for the second (empty when the server had closed the connection).
std::string secondAnswerOnOneConnection(int port, const std::string& first, const std::string& second) {
  int fd = test::connectLoopback(port, 3);
  if (fd < 0) return "no connection";
  auto sendAll = [fd](const std::string& text) {
    for (size_t sent = 0; sent < text.size();) {
      ssize_t n = ::send(fd, text.data() + sent, text.size() - sent, MSG_NOSIGNAL);
      if (n <= 0) return;
      sent += static_cast<size_t>(n);
    }
  };
  sendAll(first);
  (void)readOneMessage(fd);
  char buf[65536];
  sendAll(second);
  std::string answer;
  for (;;) {
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) break;
    answer.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  return answer;
}

// A body the handler never read must not be taken for the next request on a
// kept-alive connection: that one is answered as sent, or the connection ends.
TEST_F(LocalServerTest, AnUnreadBodyNeverBecomesTheNextRequest) {
  // A route that reads its body up to a limit, as the skill routes do.
  LocalServerDeps deps;
  deps.routes = {{"/__quorvel__/api/skills/", [](HttpExchange& ex) {
                    auto body = ex.body(1 << 20);
                    answerText(ex.res, 400, body ? std::string("json inválido: corpo vazio") : body.error().text());
                  }}};
  start(std::move(deps));
  const std::string host = "Host: 127.0.0.1:" + std::to_string(port_) + "\r\n";
  const std::string next = "GET /__quorvel__/status HTTP/1.1\r\n" + host + "Connection: close\r\n\r\n";
  // A body that reads as a request of its own when taken for one.
  const std::string smuggled = "GET /apps/demo/sub/note.txt HTTP/1.1\r\n" + host + "\r\n";
  const std::string length = "Content-Length: " + std::to_string(smuggled.size()) + "\r\n\r\n";
  const std::string chunked =
      fmt::format("Transfer-Encoding: chunked\r\n\r\n{:x}\r\n{}\r\n0\r\n\r\n", smuggled.size(), smuggled);
  const std::string heads[] = {
      "POST /__quorvel__/status HTTP/1.1\r\n",
      "POST /nada HTTP/1.1\r\n",
      "PUT /apps/demo/style.css HTTP/1.1\r\n",
      "DELETE /__quorvel__/api/backup-general HTTP/1.1\r\n",
      "POST /__quorvel__/api/skills/demo/smtp/submit HTTP/1.1\r\n",
      "POST /__quorvel__/api/skills/demo/nada/submit HTTP/1.1\r\n",
  };
  // Past the body limit of a route that reads its body.
  const std::string over = std::string((1 << 20) + 10, ' ') + smuggled;
  const std::string overLength = "Content-Length: " + std::to_string(over.size()) + "\r\n\r\n" + over;
  const std::string overChunked = fmt::format("Transfer-Encoding: chunked\r\n\r\n{:x}\r\n{}\r\n0\r\n\r\n", over.size(), over);
  for (const auto& body : {overLength, overChunked}) {
    const std::string answer = secondAnswerOnOneConnection(
        port_, "POST /__quorvel__/api/skills/demo/scheme-links/submit HTTP/1.1\r\n" + host + body, next);
    if (answer.empty()) continue;
    EXPECT_TRUE(answer.starts_with("HTTP/1.1 200 OK")) << answer;
  }
  for (const auto& head : heads) {
    for (const auto& body : {length + smuggled, chunked}) {
      const std::string answer = secondAnswerOnOneConnection(port_, head + host + body, next);
      if (answer.empty()) continue;  // the server closed the connection: also sound
      EXPECT_TRUE(answer.starts_with("HTTP/1.1 200 OK")) << head << answer;
      EXPECT_NE(answer.find(statusAnswerJson()), std::string::npos) << head << answer;
    }
  }
}

// The callbacks reach into the App, which goes away right after the server:
// ending the server waits for a callback in progress.
TEST_F(LocalServerTest, EndingTheServerWaitsForACallbackInProgress) {
  std::mutex mu;
  std::condition_variable cv;
  bool entered = false, release = false;
  LocalServerDeps deps;
  deps.routes = {{"/__quorvel__/api/skills/", [&](HttpExchange& ex) {
                    std::unique_lock lock(mu);
                    entered = true;
                    cv.notify_all();
                    cv.wait(lock, [&] { return release; });
                    answerText(ex.res, 400, "json inválido: corpo vazio");
                  }}};
  start(std::move(deps));
  auto submit = std::async(std::launch::async, [&] {
    return rawSend(port_, "POST", "/__quorvel__/api/skills/demo/smtp/submit", "{}").status;
  });
  {
    std::unique_lock lock(mu);
    ASSERT_TRUE(cv.wait_for(lock, std::chrono::seconds(5), [&] { return entered; }));
  }
  auto end = std::async(std::launch::async, [&] { server_.reset(); });
  EXPECT_EQ(end.wait_for(std::chrono::milliseconds(300)), std::future_status::timeout);
  {
    std::lock_guard lock(mu);
    release = true;
  }
  cv.notify_all();
  EXPECT_EQ(end.wait_for(std::chrono::seconds(5)), std::future_status::ready);
  EXPECT_EQ(submit.get(), 400);
}

TEST_F(LocalServerTest, TwoPipelinedGetsInOneWriteGetTwoAnswers) {
  start();
  test::RawConnection c(port_);
  const std::string host = "Host: 127.0.0.1:" + std::to_string(port_) + "\r\n";
  ASSERT_TRUE(c.send("GET /__quorvel__/status HTTP/1.1\r\n" + host + "\r\nGET /apps/demo/style.css HTTP/1.1\r\n" +
                     host + "\r\n"));
  auto first = c.next();
  EXPECT_EQ(first.status, 200);
  EXPECT_EQ(first.body, statusAnswerJson() + "\n");
  auto second = c.next();
  EXPECT_EQ(second.status, 200);
  EXPECT_EQ(second.body, "body{}");
}

// Slow clients cost the server no thread: a crowd of connections that never
// finish their heads leaves a page's request answered at once.
TEST_F(LocalServerTest, ASlowCrowdLeavesANormalRequestAnsweredAtOnce) {
  start();
  const std::string partial = "GET /apps/demo/ HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port_) + "\r\nX-Slow: 1\r\n";
  std::vector<std::unique_ptr<test::RawConnection>> crowd;
  for (int i = 0; i < 1500; ++i) {
    crowd.push_back(std::make_unique<test::RawConnection>(port_));
    ASSERT_TRUE(crowd.back()->connected()) << i;
    crowd.back()->send(partial);
  }
  std::vector<std::chrono::steady_clock::duration> took;
  for (int i = 0; i < 5; ++i) {
    const auto t0 = std::chrono::steady_clock::now();
    EXPECT_EQ(rawGet(port_, "/apps/demo/style.css").status, 200);
    took.push_back(std::chrono::steady_clock::now() - t0);
  }
  std::sort(took.begin(), took.end());
  // Held up behind the crowd it would wait out their heads' 5 s; a busy machine stays well under that.
  EXPECT_LT(took[2], std::chrono::seconds(1));
  // One more header line from each still arrives well within its time.
  for (auto& c : crowd) c->send("X-Slow: 2\r\n");
  EXPECT_EQ(rawGet(port_, "/__quorvel__/status").status, 200);
}

size_t residentBytes() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line))
    if (line.starts_with("VmRSS:")) return std::strtoull(line.c_str() + 6, nullptr, 10) * 1024;
  return 0;
}

// The server's connections on the port, and how many of them hold bytes it
// has not read yet (their receive queue in /proc/net/tcp).
std::pair<size_t, size_t> serverSideSockets(int port) {
  size_t all = 0, unread = 0;
  for (const char* name : {"/proc/net/tcp", "/proc/net/tcp6"}) {
    std::ifstream table(name);
    std::string line;
    std::getline(table, line);
    while (std::getline(table, line)) {
      std::istringstream fields(line);
      std::string slot, local, remote, state, queues;
      fields >> slot >> local >> remote >> state >> queues;
      if (state != "01" || std::stoi(local.substr(local.rfind(':') + 1), nullptr, 16) != port) continue;
      ++all;
      if (std::stoul(queues.substr(queues.find(':') + 1), nullptr, 16) != 0) ++unread;
    }
  }
  return {all, unread};
}

// Header lines are held only up to the bound of a head, per connection.
TEST_F(LocalServerTest, AFloodOfHeaderLinesLeavesMemoryBounded) {
  start();
  ASSERT_EQ(rawGet(port_, "/__quorvel__/status").status, 200);
  const size_t idle = residentBytes();
  const std::string host = "Host: 127.0.0.1:" + std::to_string(port_) + "\r\n";
  std::string lines;
  while (lines.size() < 64 * 1024) lines += "X-Flood: aaaaaaaaaaaaaaaa\r\n";
  // 88 MB over four connections, as fast as the server takes it.
  std::vector<std::thread> floods;
  for (int i = 0; i < 4; ++i)
    floods.emplace_back([&] {
      test::RawConnection c(port_);
      c.send("GET /apps/demo/ HTTP/1.1\r\n" + host);
      for (size_t sent = 0; sent < 22u << 20; sent += lines.size())
        if (!c.send(lines)) break;
    });
  for (auto& t : floods) t.join();
  // And a thousand heads held just under their bound.
  std::vector<std::unique_ptr<test::RawConnection>> held;
  for (int i = 0; i < 1000; ++i) {
    held.push_back(std::make_unique<test::RawConnection>(port_));
    held.back()->send("GET /apps/demo/ HTTP/1.1\r\n" + host + lines.substr(0, 12 * 1024));
  }
  // Measured once the server has taken in (or ended) every one of them: no
  // connection on its side holds a byte it has not read.
  std::pair<size_t, size_t> sockets;
  EXPECT_TRUE(test::eventually([&] {
    sockets = serverSideSockets(port_);
    return sockets.second == 0;
  }, std::chrono::seconds(60), std::chrono::milliseconds(20)))
      << sockets.first << " connections, " << sockets.second << " with bytes unread";
  const size_t flooded = residentBytes();
  EXPECT_LT(flooded, idle + (100u << 20)) << "idle " << idle << ", flooded " << flooded;
  EXPECT_EQ(rawGet(port_, "/__quorvel__/status").status, 200);
}

TEST_F(LocalServerTest, StartsOnceAndClosesCleanly) {
  start();
  const std::string base = server_->BaseURL();
  EXPECT_TRUE(server_->Start(apps_, port_ + 1));
  EXPECT_EQ(server_->BaseURL(), base);
  EXPECT_TRUE(server_->serving());
  server_->Close();
  EXPECT_EQ(server_->BaseURL(), "");
  EXPECT_FALSE(server_->serving());
  server_->Close();
  EXPECT_EQ(rawGet(port_, "/__quorvel__/status").status, 0);  // nobody listens
}

}  // namespace
}  // namespace quorvel
