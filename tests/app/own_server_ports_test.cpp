// Web get in the running program: the ports it never reaches are those of
// the program's own servers as they are now, the local server's and the
// internal browser's control server's among them; a developer's server on
// this computer stays reachable.
#include <unistd.h>

#include <gtest/gtest.h>

#include "app/app.h"
#include "app/modules.h"
#include "app/own_server_ports.h"
#include "base/paths.h"
#include "browser/launch_state.h"
#include "core/catalogue/database.h"
#include "core/catalogue/skill_catalogue.h"
#include "tests/support/fake_window_shell.h"
#include "tests/support/http_test_client.h"
#include "tests/support/loopback_http_server.h"
#include "tests/support/temp_dir.h"
#include "tests/support/threads.h"

namespace quorvel {
namespace {

// Runs the whole program on a temporary data root, with one fake server recorded as the internal
// browser's and another that the program knows nothing about. Both answer any GET path, so only
// the program's own rule can make their outcomes differ.
class OwnServerPortsTest : public ::testing::Test {
 protected:
  // The order matters: the data root comes first, then the settings and the launch record the
  // program is to find, and only then its startup.
  void SetUp() override {
    setDataRootOverride(tmp_.path() / "quorvel");
    port_ = test::freeLoopbackPort();
    Database db;
    ASSERT_TRUE(db.init());
    ASSERT_TRUE(db.setConfig("server", "preferred_port", std::to_string(port_)));
    ASSERT_TRUE(db.createApp({.id = "leitor", .name = "Leitor", .description = "", .created_at = "2026-01-01 10:00:00",
                              .updated_at = "2026-01-01 10:00:00"}));
    ASSERT_TRUE(SetAppSkills(db, {}, "leitor", {"web_get"}));
    // The test's own connection is closed before the program opens the database.
    db.close();
    browser_.get("/.*", [](const TestRequest&, HttpAnswer& res) { res.setContent("comando", "text/plain"); });
    browser_.start();
    developer_.get("/.*", [](const TestRequest&, HttpAnswer& res) { res.setContent("livre", "text/plain"); });
    developer_.start();
    ASSERT_TRUE(writeInternalBrowserLaunchState(::getpid(), browser_.base(), "segredo"));
    AppOptions options;
    options.modules = [](App& app) { return programModules(app); };
    app_ = App::NewApp({}, std::move(options));
    app_->startup(&shell_);
    ASSERT_TRUE(app_->dbReady());
  }
  // The program is shut down and destroyed before the data root override is lifted, so it does not
  // end its work on another root.
  void TearDown() override {
    app_->shutdown();
    app_.reset();
    setDataRootOverride({});
  }

  // The finished web get job of app "leitor" for the address.
  Json webGet(const std::string& url) {
    auto accepted = test::rawSend(port_, "POST", "/__quorvel__/api/skills/leitor/web-get/submit",
                                  Json{{"url", url}}.dump(), "Content-Type: application/json\r\n");
    auto answer = parseJson(accepted.body);
    // A request that was not accepted returns its raw answer in place of a job, so the failing
    // check prints the reason through dump().
    if (accepted.status != 200 || !answer) return Json{{"answer", accepted.body}};
    const std::string poll = "/__quorvel__/api/skills/jobs/" + (*answer)["id"].get<std::string>();
    Json job;
    // Polls until the job leaves "pending". An unreadable answer counts as not finished yet, and
    // if time runs out the last job seen is returned for the caller's checks to fail on.
    test::eventually([&] {
      auto got = parseJson(test::rawGet(port_, poll).body);
      if (got) job = *got;
      return got && job["status"] != "pending";
    });
    return job;
  }

  TempDir tmp_;
  int port_ = 0;
  FakeWindowShell shell_;
  LoopbackHttpServer browser_;    // stands for the internal browser's control server
  LoopbackHttpServer developer_;  // a developer's own server
  std::unique_ptr<App> app_;
};

TEST_F(OwnServerPortsTest, WebGetLeavesTheProgramsServersAloneAndReachesOthers) {
  const auto ports = ownServerPorts(*app_);
  // Both ports are chosen at run time, so the list has to come from the running program rather
  // than from fixed numbers.
  EXPECT_NE(std::find(ports.begin(), ports.end(), port_), ports.end());
  EXPECT_NE(std::find(ports.begin(), ports.end(), browser_.port()), ports.end());

  for (int own : {port_, browser_.port()}) {
    Json job = webGet("http://127.0.0.1:" + std::to_string(own) + "/");
    EXPECT_EQ(job["status"], "error") << job.dump();
    // Compares only the end of the message, leaving open what the skill puts in front of it.
    EXPECT_TRUE(job["message"].get<std::string>().ends_with(
        "acesso recusado: 127.0.0.1:" + std::to_string(own) + " é um servidor do próprio Quorvel"))
        << job.dump();
  }
  // Shows that the refusal comes before any connection is used: an answer fetched and then
  // discarded would have been counted.
  EXPECT_EQ(browser_.requests(), 0);

  // Same loopback address, different port: the rule goes by the program's own ports and does not
  // close off the whole computer.
  Json free = webGet(developer_.url("/pagina"));
  EXPECT_EQ(free["status"], "success") << free.dump();
  EXPECT_EQ(free["result"]["source"], "livre");
}

}  // namespace
}  // namespace quorvel
