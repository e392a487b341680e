/*
 * Runs the logo download of a remote app against a loopback server and checks what gets stored,
 * what is refused and when the download happens. A test sets the answer, starts the fetch, then
 * looks at the files on disk and often at the request paths the server saw. The later tests add a
 * database: creating an app just queues its fetch as a task, and stored addresses are completed
 * when they are read.
 */
#include "core/catalogue/remote_apps.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <mutex>
#include <thread>

#include "core/catalogue/catalogue_ops.h"
#include "base/file_io.h"
#include "base/paths.h"
#include "tests/support/loopback_http_server.h"
#include "tests/support/temp_dir.h"

namespace quorvel {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// A loopback site whose "/logo.png" answers can be set per test.
class LogoSite {
 public:
  LogoSite() {
    // Every path gets the same answer. The path is noted before the delay, so a client that gives
    // up still leaves its request in the list.
    server_.get(R"(/.*)", [this](const TestRequest& req, HttpAnswer& res) {
      std::lock_guard l(mu_);
      paths_.push_back(req.path);
      // The lock stays held while sleeping, so a later answer() or paths() waits until the slow
      // reply is done.
      if (delay_.count()) std::this_thread::sleep_for(delay_);
      res.status = status_;
      res.setContent(body_, type_);
    });
    server_.start();
  }
  void answer(int status, std::string type, std::string body, std::chrono::milliseconds delay = 0ms) {
    std::lock_guard l(mu_);
    status_ = status;
    type_ = std::move(type);
    body_ = std::move(body);
    delay_ = delay;
  }
  std::string base() const { return server_.base(); }
  std::vector<std::string> paths() {
    std::lock_guard l(mu_);
    return paths_;
  }

 private:
  LoopbackHttpServer server_;
  std::mutex mu_;
  int status_ = 200;
  std::string type_ = "image/png", body_ = "PNG";
  std::chrono::milliseconds delay_{0};
  std::vector<std::string> paths_;
};

// Each test gets a new folder and a new server, so no logo or request path carries over.
class RemoteLogo : public testing::Test {
 protected:
  TempDir dir_;
  // A proxy set on the machine could divert the loopback requests, so both spellings of the
  // variable are removed for the test.
  ScopedEnv noProxy_{"http_proxy", std::nullopt};
  ScopedEnv noProxyUpper_{"HTTP_PROXY", std::nullopt};
  LogoSite site_;
  fs::path logo() const { return dir_.path() / "logo.png"; }
};

TEST(RemoteAppLogoURL, AppendsBelowThePagesPath) {
  // The file name is joined to the end of the address as text. Trailing slashes shrink to one, and
  // a query stays in place, so "p?x=1" becomes "p?x=1/logo.png".
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"https://example.com/app/", "https://example.com/app/logo.png"},
      {"https://example.com///", "https://example.com/logo.png"},
      {"https://example.com", "https://example.com/logo.png"},
      {"https://example.com/p?x=1", "https://example.com/p?x=1/logo.png"},
  };
  for (auto [in, want] : cases) EXPECT_EQ(remoteAppLogoURL(in), want) << in;
}

TEST_F(RemoteLogo, StoresAnImageAnswer) {
  // The first byte is outside ASCII, which shows that the body is stored byte for byte.
  site_.answer(200, "image/png", "\x89PNG-bytes");
  ASSERT_TRUE(fetchRemoteAppLogo(site_.base() + "/app/", dir_.path()));
  EXPECT_EQ(site_.paths(), (std::vector<std::string>{"/app/logo.png"}));
  EXPECT_EQ(*readFile(logo()), "\x89PNG-bytes");
}

TEST_F(RemoteLogo, KeepsNothingOfAWrongAnswer) {
  struct Case {
    int status;
    std::string type, body;
  };
  const Case cases[] = {
      {200, "text/html", "<html>"},
      {200, "Image/png", "PNG"},  // compared as written
      {200, "image/png", ""},
      {404, "image/png", "PNG"},
      {201, "image/png", "PNG"},
  };
  // An older logo is put in place first, because a refused answer must leave it untouched as well
  // as store nothing new. Even status 201 is refused.
  ASSERT_TRUE(writeFile(logo(), "antigo"));
  for (const auto& c : cases) {
    site_.answer(c.status, c.type, c.body);
    EXPECT_FALSE(fetchRemoteAppLogo(site_.base(), dir_.path())) << c.status << " " << c.type;
    EXPECT_EQ(*readFile(logo()), "antigo") << c.status << " " << c.type;
  }
}

TEST_F(RemoteLogo, GivesUpAtTheTimeAndSizeLimits) {
  // The answer itself is good but comes after 600 ms against a limit of 200 ms.
  site_.answer(200, "image/png", "PNG", 600ms);
  EXPECT_FALSE(fetchRemoteAppLogo(site_.base(), dir_.path(), {.timeout = 200ms}));
  EXPECT_FALSE(fs::exists(logo()));

  // The size limit is inclusive: 4096 bytes fail at a limit of 4095 and pass at 4096.
  site_.answer(200, "image/png", std::string(4096, 'x'));
  EXPECT_FALSE(fetchRemoteAppLogo(site_.base(), dir_.path(), {.timeout = 5s, .maxBytes = 4095}));
  EXPECT_FALSE(fs::exists(logo()));
  EXPECT_TRUE(fetchRemoteAppLogo(site_.base(), dir_.path(), {.timeout = 5s, .maxBytes = 4096}));
  EXPECT_EQ(fs::file_size(logo()), 4096u);
  // The failed attempts must not leave partial or temporary files beside the logo.
  for (const auto& e : fs::directory_iterator(dir_.path())) EXPECT_EQ(e.path().filename(), "logo.png");
}

TEST_F(RemoteLogo, CreateRemoteAppFetchesTheLogoInTheBackground) {
  ScopedEnv appdata("APPDATA", dir_.path().string());
  Database db;
  ASSERT_TRUE(db.init());
  std::vector<std::function<void()>> tasks;
  CatalogueContext ctx;
  ctx.db = &db;
  // Tasks are kept instead of run, so the test can look at the state between creating the app and
  // fetching its logo.
  ctx.startTask = [&](std::function<void()> task) { tasks.push_back(std::move(task)); };
  CatalogueOperations ops(ctx);

  site_.answer(200, "image/png", "PNG");
  auto page = site_.base() + "/app/";
  ASSERT_TRUE(ops.CreateRemoteApp("Painel", "painel", "", page));
  EXPECT_FALSE(fs::exists(appDir("painel") / "logo.png"));  // returned before the fetch
  ASSERT_EQ(tasks.size(), 1u);
  tasks[0]();
  EXPECT_EQ(*readFile(appDir("painel") / "logo.png"), "PNG");

  // A refused answer costs the second app its logo, not its creation.
  site_.answer(200, "text/html", "<html>");
  ASSERT_TRUE(ops.CreateRemoteApp("Outro", "outro", "", page));
  tasks[1]();
  EXPECT_FALSE(fs::exists(appDir("outro") / "logo.png"));
  EXPECT_EQ(site_.paths(), (std::vector<std::string>{"/app/logo.png", "/app/logo.png"}));
}

TEST_F(RemoteLogo, StoredAddressesAreReadNormalised) {
  ScopedEnv appdata("APPDATA", dir_.path().string());
  Database db;
  ASSERT_TRUE(db.init());
  // No database, no row and a blank value all read as an empty address, not as an error.
  EXPECT_EQ(remoteAppURL(nullptr, "x"), "");
  EXPECT_EQ(remoteAppURL(&db, "x"), "");
  ASSERT_TRUE(db.setConfig("remote_app.x", "url", "   "));
  EXPECT_EQ(remoteAppURL(&db, "x"), "");
  ASSERT_TRUE(db.setConfig("remote_app.x", "url", "Example.com/a"));
  // The id is folded to lower case for the lookup, while the host keeps its capital letter.
  EXPECT_EQ(remoteAppURL(&db, "X"), "https://Example.com/a");
  // Unlike a blank value, a scheme without a host cannot be completed and is reported as an error.
  ASSERT_TRUE(db.setConfig("remote_app.x", "url", "http://"));
  EXPECT_EQ(remoteAppURL(&db, "x").error().text(), "url inválida");
}

}  // namespace
}  // namespace quorvel
