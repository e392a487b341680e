// The browser client against a fake control server on the program's HTTP
// engine: how it finds or starts the browser process, what it sends, and how
// it reads the replies.
#include "browser/browser_client.h"

#include <chrono>
#include <filesystem>
#include <mutex>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "base/file_io.h"
#include "browser/launch_state.h"
#include "browser/module.h"
#include "tests/support/fakes.h"
#include "tests/support/http_test_client.h"
#include "tests/support/loopback_http_server.h"
#include "tests/support/temp_dir.h"

namespace quorvel {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// The token in every valid record here and the one the fake server demands. A request with another
// token gets a 401, which is how a record that belongs to some other process is made to look
// refused.
constexpr std::string_view kToken = "0123456789abcdef0123";

// A browser process's control server: answers the probe, records every
// command with its token, and replies to the others as told.
class FakeControlServer {
 public:
  // The handler works in a fixed order. It notes the token and content type of each request, even
  // one it then refuses, next checks the token, next answers the probe, and only then keeps the
  // body. So tokens() and types() cover probes too, while bodies() holds nothing but accepted
  // commands.
  FakeControlServer() {
    server_.post("/command", [this](const TestRequest& req, HttpAnswer& res) {
      // The reply is copied under the lock and run after the lock is released. A reply that sleeps
      // would otherwise hold up the accessors and the other requests for as long as it sleeps.
      std::function<void(const std::string&, HttpAnswer&)> answer;
      {
        std::lock_guard lock(mu_);
        tokens_.push_back(req.header("X-Quorvel-Token"));
        types_.push_back(req.header("Content-Type"));
        if (req.header("X-Quorvel-Token") != kToken) {
          res.status = 401;
          res.setContent("nao autorizado\n", "text/plain; charset=utf-8");
          return;
        }
        // The probe is told from a real status command by its exact text. The command that
        // status() sends also carries timeout_ms, so it does not match here and ends up in
        // bodies_.
        if (req.body == R"({"action":"status"})") {
          ++probes_;
          res.setContent(R"({"ok":true,"status":{"open":true}})" "\n", "application/json; charset=utf-8");
          return;
        }
        bodies_.push_back(req.body);
        answer = reply_;
      }
      // With no reply set, a command gets the open page titled A, 800 wide, that the first test
      // reads back from the returned status.
      if (answer) return answer(req.body, res);
      res.setContent(R"({"ok":true,"status":{"open":true,"url":"https://a.test/","title":"A","window_state":"normal","x":1,"y":2,"width":800,"height":600}})" "\n",
                     "application/json; charset=utf-8");
    });
    server_.start();
  }

  // Replaces the answer to later commands only. Probes never reach it, so the client still finds
  // the browser alive while a test makes the commands themselves fail.
  void reply(std::function<void(const std::string&, HttpAnswer&)> answer) {
    std::lock_guard lock(mu_);
    reply_ = std::move(answer);
  }
  // The body is captured by value because the lambda is kept in reply_ and runs after this call
  // has returned.
  void replyJson(std::string body) {
    reply([body](const std::string&, HttpAnswer& res) { res.setContent(body, "application/json; charset=utf-8"); });
  }
  // Returns a copy, so a test can walk the list while the handler goes on adding to the original.
  std::vector<std::string> bodies() const {
    std::lock_guard lock(mu_);
    return bodies_;
  }
  std::vector<std::string> tokens() const {
    std::lock_guard lock(mu_);
    return tokens_;
  }
  std::vector<std::string> types() const {
    std::lock_guard lock(mu_);
    return types_;
  }
  int probes() const {
    std::lock_guard lock(mu_);
    return probes_;
  }
  std::string base() const { return server_.base(); }

 private:
  LoopbackHttpServer server_;
  mutable std::mutex mu_;
  std::vector<std::string> bodies_, tokens_, types_;
  int probes_ = 0;
  std::function<void(const std::string&, HttpAnswer&)> reply_;
};

class BrowserClientTest : public ::testing::Test {
 protected:
  // Nothing is really started: the launcher calls this hook, and the record it writes is what the
  // client is waiting for. A test that needs another course sets its own hook.
  void SetUp() override {
    // A started "browser process" writes its record pointing at the fake server.
    launcher_.onStart([this](const FakeProcessLauncher::Start&) {
      // The flag is read when a start happens, not when the hook is set, so a test may clear it
      // after SetUp has run.
      if (writesRecord_) return writeInternalBrowserLaunchState(4242, server_.base(), kToken);
      return ok();
    });
  }

  // The launch goes through the real launchInternalBrowserWindow with a fixed program path, so the
  // arguments the tests check are those the program builds. Only startWait is set here; probeLimit
  // and pollInterval keep their defaults of 1500 ms and 180 ms. The lambda holds this, so a client
  // must not outlive the fixture.
  BrowserClientDeps deps(std::chrono::milliseconds startWait = 15s) {
    return {.launch = [this](std::string_view url) {
              return launchInternalBrowserWindow(launcher_, [] { return Result<fs::path>(fs::path("/opt/quorvel/bin/quorvel")); },
                                                 url);
            },
            .startWait = startWait};
  }
  // Uses the test's own pid, which belongs to a running process. A failed ASSERT leaves this
  // helper only, not the test that called it.
  void writeLiveRecord(std::string_view controlURL = "") {
    ASSERT_TRUE(writeInternalBrowserLaunchState(::getpid(), controlURL.empty() ? server_.base() : controlURL, kToken));
  }

  // Must stand before appData_, whose initialiser reads root_.path(). The launch record is found
  // through APPDATA, so each test gets a directory of its own and starts without a record.
  TempDir root_;
  ScopedEnv appData_{"APPDATA", root_.path().string()};
  FakeControlServer server_;
  FakeProcessLauncher launcher_;
  bool writesRecord_ = true;
};

// The full path of a first command: no record, one start, the record written by the hook, then the
// command sent to the address in it.
TEST_F(BrowserClientTest, WithoutARecordOpenStartsTheBrowserWithTheAddressThenSendsTheCommand) {
  InternalBrowserClient client(deps());
  InternalBrowserWindowOptions window{.url = "https://a.test/x?y=1", .windowState = "maximized", .width = 800, .height = 600,
                                      .hasWidth = true, .hasHeight = true};
  auto status = client.open(window, 30s, 500ms);
  ASSERT_TRUE(status) << status.error().text();
  EXPECT_EQ(status->title, "A");
  EXPECT_EQ(status->width, 800);
  const auto starts = launcher_.starts();
  ASSERT_EQ(starts.size(), 1u);
  EXPECT_EQ(starts[0].exe, "/opt/quorvel/bin/quorvel");
  // The address is handed over in encoded form here, while the command body below carries it as
  // plain text. The window state and size are not on the command line; they travel in the command
  // alone.
  EXPECT_EQ(starts[0].args, (std::vector<std::string>{"--open-internal-browser", "aHR0cHM6Ly9hLnRlc3QveD95PTE"}));
  EXPECT_EQ(starts[0].workdir, "/opt/quorvel/bin");
  // Durations are sent in milliseconds, so 30s becomes 30000. Width and height appear with their
  // flags, and x and y are missing because hasX and hasY were left false.
  EXPECT_EQ(server_.bodies(),
            std::vector<std::string>{R"({"action":"open","url":"https://a.test/x?y=1","timeout_ms":30000,"wait_ms":500,)"
                                     R"("window_state":"maximized","width":800,"height":600,"has_width":true,"has_height":true})"});
  // These lists include the probes, so the lookup of the process has to send the token and the
  // JSON content type as well.
  for (const auto& t : server_.tokens()) EXPECT_EQ(t, kToken);
  for (const auto& t : server_.types()) EXPECT_EQ(t, "application/json");
}

// Without an address the start has a single argument and the command has no url key. The timeout
// of 20000, the wait of 0 and the normal window state are the defaults filled in for the caller.
TEST_F(BrowserClientTest, TheManagersEntryStartsTheBrowserBareAndSendsOnlyTheOpenKeys) {
  InternalBrowserClient client(deps());
  ASSERT_TRUE(openInternalBrowserWindow(&client));
  const auto starts = launcher_.starts();
  ASSERT_EQ(starts.size(), 1u);
  EXPECT_EQ(starts[0].args, std::vector<std::string>{"--open-internal-browser"});
  EXPECT_EQ(server_.bodies(),
            std::vector<std::string>{R"({"action":"open","timeout_ms":20000,"wait_ms":0,"window_state":"normal"})"});
  // A null client gives an error instead of being dereferenced, with the same text as a client
  // that has no launch function.
  EXPECT_EQ(openInternalBrowserWindow(nullptr).error().text(), "app indisponivel para o Navegador Interno");
}

TEST_F(BrowserClientTest, ALiveRecordIsUsedAsItIs) {
  // The recorded address ends in two slashes, and the commands must still arrive at /command, the
  // one path the server handles.
  writeLiveRecord(server_.base() + "//");
  InternalBrowserClient client(deps());
  ASSERT_TRUE(client.reload(60s, 0ms));
  ASSERT_TRUE(client.close());
  ASSERT_TRUE(client.status());
  EXPECT_TRUE(launcher_.starts().empty());
  // close() and status() take no arguments here: they send the default 20000 ms and no wait_ms
  // key, unlike reload().
  EXPECT_EQ(server_.bodies(), (std::vector<std::string>{R"({"action":"reload","timeout_ms":60000,"wait_ms":0})",
                                                        R"({"action":"close","timeout_ms":20000})",
                                                        R"({"action":"status","timeout_ms":20000})"}));
  // A lower bound, because the rule is at least one probe for each of the three commands, not an
  // exact number.
  EXPECT_GE(server_.probes(), 3) << "every command looks the process up again";
}

// Incomplete and stale records both lead to a start, so the result alone cannot tell them apart.
// The test looks at the file at the moment of the start: an incomplete record is still there, a
// stale one is gone. For example, the record with the feedface token gets a 401 on its probe and
// is removed, so presentAtStart is false.
TEST_F(BrowserClientTest, StaleAndIncompleteRecords) {
  const int deadPort = test::freeLoopbackPort();
  // The digits after the last colon. The case with the numeric host needs the live server's port,
  // so that only the form of the host can be the reason for the refusal.
  const std::string serverPort = server_.base().substr(server_.base().rfind(':') + 1);
  struct Case {
    std::string record;
    bool removedBeforeStart;
  };
  const Case cases[] = {
      // Incomplete records count as none and stay where they are.
      {R"({"pid":0,"control_url":")" + server_.base() + R"(","token":"0123456789abcdef0123"})", false},
      {R"({"pid":7,"control_url":")" + server_.base() + R"(","token":"  "})", false},
      {R"({"pid":7,"control_url":" ","token":"0123456789abcdef0123"})", false},
      // A complete record whose process is gone, or that refuses its token, is removed first.
      {R"({"pid":7,"control_url":"http://127.0.0.1:)" + std::to_string(deadPort) + R"(","token":"0123456789abcdef0123"})", true},
      {R"({"pid":7,"control_url":")" + server_.base() + R"(","token":"feedfacefeedfacefeed"})", true},
      // The token and the commands never leave the loopback interface.
      // (2130706433 is 127.0.0.1 written as one number: it would reach the server.)
      {R"({"pid":7,"control_url":"http://2130706433:)" + serverPort + R"(","token":"0123456789abcdef0123"})", true},
      {R"({"pid":7,"control_url":"https://127.0.0.1:)" + std::to_string(deadPort) + R"(","token":"0123456789abcdef0123"})", true},
  };
  // Each pass overwrites the good record that the start of the pass before it left behind.
  for (const auto& c : cases) {
    ASSERT_TRUE(writeFile(internalBrowserLaunchStatePath(), c.record));
    // Stays empty if no start happens, which must not be confused with a start that found no
    // record.
    std::optional<bool> presentAtStart;
    // Set anew in each pass because it refers to the locals of that pass.
    launcher_.onStart([&](const FakeProcessLauncher::Start&) {
      auto text = readFile(internalBrowserLaunchStatePath());
      presentAtStart = text.has_value() && *text == c.record;
      return writeInternalBrowserLaunchState(4242, server_.base(), kToken);
    });
    InternalBrowserClient client(deps());
    auto status = client.status();
    ASSERT_TRUE(status) << c.record << ": " << status.error().text();
    ASSERT_TRUE(presentAtStart.has_value()) << c.record << ": no process started";
    EXPECT_EQ(*presentAtStart, !c.removedBeforeStart) << c.record;
  }
}

// The start succeeds but no record follows, so the client has to give up after startWait. Only the
// lower bound of 700 ms is checked, since a busy machine may take longer.
TEST_F(BrowserClientTest, ABrowserThatNeverWritesItsRecordTimesOut) {
  writesRecord_ = false;
  InternalBrowserClient client(deps(700ms));
  const auto began = Clock::now();
  auto status = client.status();
  ASSERT_FALSE(status);
  EXPECT_EQ(status.error().text(), "tempo esgotado aguardando a abertura do Navegador Interno");
  EXPECT_GE(Clock::now() - began, 700ms);
  EXPECT_EQ(launcher_.starts().size(), 1u) << "no second start";
  // Pins the defaults of a plain BrowserClientDeps, two of which deps() leaves untouched.
  EXPECT_EQ(BrowserClientDeps{}.startWait, 15s);
  EXPECT_EQ(BrowserClientDeps{}.probeLimit, 1500ms);
  EXPECT_EQ(BrowserClientDeps{}.pollInterval, 180ms);
}

TEST_F(BrowserClientTest, ARecordThatDoesNotAnswerWithinTheProbesLimitIsStale) {
  LoopbackHttpServer slow;
  // Accepts the connection but holds the answer until release(), so the probe meets silence rather
  // than a refused connection.
  slow.post("/command", [&slow](const TestRequest&, HttpAnswer& res) {
    slow.holdUntilReleased();
    res.setContent("{}", "application/json");
  });
  slow.start();
  ASSERT_TRUE(writeInternalBrowserLaunchState(4343, slow.base(), kToken));
  writesRecord_ = false;
  std::optional<bool> recordAtStart;
  launcher_.onStart([&](const FakeProcessLauncher::Start&) {
    recordAtStart = fs::exists(internalBrowserLaunchStatePath());
    return ok();
  });
  auto quick = deps(400ms);
  // The probe may take 200 ms and the wait for a new record 400 ms, about 600 ms together. The
  // bound of 3 s below leaves room for a slow machine, yet fails if the probe waits for the held
  // answer.
  quick.probeLimit = 200ms;
  InternalBrowserClient client(quick);
  const auto began = Clock::now();
  auto status = client.status();
  EXPECT_LT(Clock::now() - began, 3s) << "the probe gave up at its limit";
  // Comes before the first assertion that can leave the test, so the handler is not still held
  // when slow is destroyed.
  slow.release();
  ASSERT_FALSE(status);
  EXPECT_EQ(status.error().text(), "tempo esgotado aguardando a abertura do Navegador Interno");
  ASSERT_TRUE(recordAtStart.has_value());
  EXPECT_FALSE(*recordAtStart) << "the silent record was removed before the start";
}

// Two ways to fail before any command is sent. Without a launch function the client reports that
// the program is missing; with a failing one it passes the launcher's text on unchanged and does
// not try again.
TEST_F(BrowserClientTest, WithoutAProgramOrWithAFailedStartNothingIsRetried) {
  InternalBrowserClient alone(BrowserClientDeps{});
  EXPECT_EQ(alone.status().error().text(), "app indisponivel para o Navegador Interno");
  launcher_.onStart([](const FakeProcessLauncher::Start&) -> Status { return fail("fork/exec: permission denied"); });
  InternalBrowserClient client(deps());
  EXPECT_EQ(client.capture(1s, 0ms).error().text(), "fork/exec: permission denied");
  EXPECT_EQ(launcher_.starts().size(), 1u);
  EXPECT_TRUE(server_.bodies().empty());
}

// The address is checked before the browser is looked up, so one made of spaces and tabs costs
// neither a probe nor a start.
TEST_F(BrowserClientTest, NavigateWithABlankAddressStartsNothing) {
  InternalBrowserClient client(deps());
  auto status = client.navigate({.url = "  \t "}, 20s, 0ms);
  ASSERT_FALSE(status);
  EXPECT_EQ(status.error().text(), "url obrigatoria para navegar no Navegador Interno");
  EXPECT_TRUE(launcher_.starts().empty());
  EXPECT_EQ(server_.probes(), 0);
}

TEST_F(BrowserClientTest, NavigateSendsTheTrimmedAddressAndStartsWithIt) {
  InternalBrowserClient client(deps());
  ASSERT_TRUE(client.navigate({.url = " https://b.test/ ", .x = -5, .y = 0, .hasX = true, .hasY = true}, 20s, 1200ms));
  EXPECT_EQ(launcher_.starts().at(0).args.at(1), "aHR0cHM6Ly9iLnRlc3Qv");
  // y is 0 and has no key of its own, yet has_y is true. The flag is what tells a position of 0
  // from one that was not given, so the two must be read together.
  EXPECT_EQ(server_.bodies(), std::vector<std::string>{R"({"action":"navigate","url":"https://b.test/","timeout_ms":20000,)"
                                                       R"("wait_ms":1200,"window_state":"normal","x":-5,"has_x":true,"has_y":true})"});
}

TEST_F(BrowserClientTest, RepliesAndRefusals) {
  writeLiveRecord();
  InternalBrowserClient client(deps());
  struct Case {
    std::function<void(const std::string&, HttpAnswer&)> answer;
    std::string text;
  };
  // Each reply is paired with the error text it must become. A refusal gives its trimmed body, or
  // the status line if the body is empty, and a body of 9000 bytes is cut to 8192. With ok false
  // the trimmed error field is used, and a missing one still fails, with an empty text.
  const Case cases[] = {
      {[](const std::string&, HttpAnswer& res) {
         res.status = 401;
         res.setContent("nao autorizado\n", "text/plain; charset=utf-8");
       },
       "nao autorizado"},
      {[](const std::string&, HttpAnswer& res) { res.status = 502; }, "502 Bad Gateway"},
      {[](const std::string&, HttpAnswer& res) {
         res.status = 500;
         res.setContent(std::string(9000, 'x'), "text/plain");
       },
       std::string(8192, 'x')},
      {[](const std::string&, HttpAnswer& res) {
         res.setContent(R"({"ok":false,"error":"  tempo esgotado aguardando o Navegador Interno \n","status":{}})", "application/json");
       },
       "tempo esgotado aguardando o Navegador Interno"},
      {[](const std::string&, HttpAnswer& res) { res.setContent(R"({"ok":false})", "application/json"); }, ""},
      {[](const std::string&, HttpAnswer& res) { res.setContent(R"({"ok":true,"status":{}})", "application/json"); },
       "resposta invalida do Navegador Interno"},
  };
  for (const auto& c : cases) {
    server_.reply(c.answer);
    // execute() needs a result of its own in the reply, so the last case, ok with only a status,
    // counts as invalid here.
    auto run = client.execute("return 1", 1s, 0ms);
    ASSERT_FALSE(run) << c.text;
    EXPECT_EQ(run.error().text(), c.text);
  }
  server_.replyJson("{\"ok\":tru");
  EXPECT_FALSE(client.status()) << "a reply that does not decode fails";
  server_.replyJson(R"({"ok":true,"status":{},"capture":{"url":"u","title":"t","source":"s","rendered_html":"h","text":"x"}})");
  auto captured = client.capture(1s, 0ms);
  ASSERT_TRUE(captured) << captured.error().text();
  EXPECT_EQ(captured->renderedHtml, "h");
  // The same reply is good enough for status(), where an empty object means not open, but not for
  // exportCalibration(), whose payload is missing.
  server_.replyJson(R"({"ok":true,"status":{}})");
  auto empty = client.status();
  ASSERT_TRUE(empty);
  EXPECT_FALSE(empty->open);
  EXPECT_EQ(client.exportCalibration(1s, 0ms).error().text(), "resposta invalida do Navegador Interno");
}

// The limit of 1 ms goes to the server as timeout_ms, while the client's own wait is longer. The
// answer comes after 1500 ms and must still be accepted.
TEST_F(BrowserClientTest, TheReplyIsAwaitedFiveSecondsPastTheTimeLimit) {
  writeLiveRecord();
  server_.reply([](const std::string&, HttpAnswer& res) {
    std::this_thread::sleep_for(1500ms);
    res.setContent(R"({"ok":true,"status":{"open":true}})", "application/json");
  });
  InternalBrowserClient client(deps());
  auto status = client.reload(1ms, 0ms);
  ASSERT_TRUE(status) << status.error().text();
  EXPECT_TRUE(status->open);
  EXPECT_EQ(server_.bodies(), std::vector<std::string>{R"({"action":"reload","timeout_ms":1,"wait_ms":0})"});
}

TEST_F(BrowserClientTest, CommandsThatFindNoBrowserTogetherStartOne) {
  // The delay keeps the record missing long enough for the other commands to find no browser as
  // well.
  launcher_.onStart([this](const FakeProcessLauncher::Start&) {
    // A process takes a while before its record appears.
    std::this_thread::sleep_for(400ms);
    return writeInternalBrowserLaunchState(4242, server_.base(), kToken);
  });
  // Two clients, so the guard against a second start has to work across client objects and not
  // just inside one.
  InternalBrowserClient first(deps()), second(deps());
  std::vector<std::thread> commands;
  std::mutex mu;
  std::vector<std::string> failures;
  for (int i = 0; i < 6; ++i)
    commands.emplace_back([&, i] {
      // Odd numbers use first and even ones second, three commands each.
      auto s = (i % 2 ? first : second).status();
      if (!s) {
        std::lock_guard lock(mu);
        failures.push_back(s.error().text());
      }
    });
  for (auto& t : commands) t.join();
  // The message is built only when the check fails, so front() is never called on an empty list.
  EXPECT_TRUE(failures.empty()) << failures.front();
  EXPECT_EQ(launcher_.starts().size(), 1u);
  EXPECT_EQ(server_.bodies().size(), 6u);
}

}  // namespace
}  // namespace quorvel
