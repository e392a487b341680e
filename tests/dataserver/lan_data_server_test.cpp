// A data server with local-network access as a real php-cli child: it listens
// on every interface and answers at another loopback address, with the host
// firewall's report as its warning; and what a window does when PHP is missing.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include "base/executor.h"
#include "base/file_io.h"
#include "base/http_client.h"
#include "base/paths.h"
#include "core/catalogue/catalogue_ops.h"
#include "core/catalogue/skill_catalogue.h"
#include "dataserver/module.h"
#include "dataserver/php_server.h"
#include "tests/dataserver/fake_powershell.h"
#include "tests/dataserver/module_deps.h"
#include "tests/support/fake_window_shell.h"
#include "tests/support/http_test_client.h"
#include "tests/support/temp_dir.h"

namespace quorvel {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

std::string cmdline(int pid) {
  // "" once the process has ended, also when it ends under the read.
  std::string raw = readFile("/proc/" + std::to_string(pid) + "/cmdline").value_or("");
  for (char& c : raw)
    if (c == '\0') c = ' ';
  return raw;
}

class FixedFirewall : public HostFirewall {
 public:
  std::vector<FirewallFinding> findings;
  std::vector<FirewallFinding> check(int) override { return findings; }
};

class LANDataServerTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(db_.init()); }
  void TearDown() override {
    if (module_.stop) module_.stop("");
    executor_->stop(2s);
  }
  void makeModule(std::string lanAddress) {
    auto deps = test::dataServerTestDeps(db_, executor_, launchError_);
    deps.lanAddress = [lanAddress] { return lanAddress; };
    deps.shell = [this] { return &shell_; };
    deps.arguments = [] { return std::vector<std::string>{"--open-app", "loja"}; };
    deps.powershell = &ps_;
    deps.firewall = &firewall_;
    module_ = dataServerModule(std::move(deps));
    ctx_.db = &db_;
    ctx_.hooks = module_.catalogue;
  }
  void makeApp(const std::string& id, int port) {
    CatalogueOperations ops(ctx_);
    ASSERT_TRUE(ops.CreateApp(id, id, ""));
    ASSERT_TRUE(SetAppSkills(db_, ctx_.hooks, id, {"data_server"}));
    ASSERT_TRUE(db_.setConfig("data_server." + id, "port", std::to_string(port)));
    ASSERT_TRUE(ops.GenerateOrUpdateApp(id, "<?php echo 'oi';"));
  }
  Json call(std::string_view name, Json args) {
    for (const auto& o : module_.operations)
      if (o.name == name) {
        auto r = o.call(args);
        EXPECT_TRUE(r) << (r ? "" : r.error().text());
        return r ? Json::parse(r->dump()) : Json();
      }
    ADD_FAILURE() << "sem operação " << name;
    return Json();
  }

  TempDir root_;
  ScopedEnv appdata_{"APPDATA", root_.path().string()};
  Database db_;
  std::shared_ptr<Executor> executor_ = std::make_shared<Executor>("lan-test", 8);
  Module module_;
  CatalogueContext ctx_;
  FakeWindowShell shell_;
  test::FakePowerShellHost ps_;
  FixedFirewall firewall_;
  std::string launchError_;
};

TEST_F(LANDataServerTest, ListensOnEveryInterfaceAndAnswersAtAnotherLoopbackAddress) {
  ps_.isAvailable = false;
  firewall_.findings = {{"ufw", FirewallVerdict::Inactive, ""}, {"nftables", FirewallVerdict::Inactive, ""}};
  makeModule("127.0.0.2");
  const int port = test::freeLoopbackPort();
  makeApp("loja", port);

  auto status = call("StartDataServer", Json::array({"loja"}));
  EXPECT_EQ(status["error"], "");
  EXPECT_EQ(status["active"], true);
  EXPECT_EQ(status["message"], "Servidor ativado.");
  const std::string network = "http://127.0.0.2:" + std::to_string(port);
  EXPECT_EQ(status["network_url"], network);
  auto pids = managedPHPServerPIDs("loja");
  ASSERT_EQ(pids.size(), 1u);
  EXPECT_NE(cmdline(pids[0]).find(" -S 0.0.0.0:" + std::to_string(port) + " "), std::string::npos)
      << cmdline(pids[0]);

  // Not only the loopback address the program uses itself.
  HttpClient client(3s);
  auto answer = client.get(network + "/api/?action=status", 1 << 16);
  ASSERT_TRUE(answer) << answer.error().text();
  EXPECT_EQ(answer->status, 200);
  auto body = Json::parse(answer->body, nullptr, false);
  EXPECT_EQ(body.value("ok", false), true) << answer->body;
  EXPECT_TRUE(shell_.messageBoxes.empty()) << "Linux asks nothing";

  // A firewall that blocks the port: the server runs, the status says what to do.
  firewall_.findings = {{"ufw", FirewallVerdict::Blocks, "sudo ufw allow " + std::to_string(port) + "/tcp"}};
  status = call("StartDataServer", Json::array({"loja"}));
  EXPECT_EQ(status["active"], true);
  EXPECT_EQ(managedPHPServerPIDs("loja"), pids) << "the running server is kept";
  EXPECT_EQ(status["message"], "a firewall ufw deste computador está ativa e bloqueia a porta " + std::to_string(port) +
                                   ": o servidor de dados escuta em 0.0.0.0:" + std::to_string(port) +
                                   ", mas outros computadores da rede local não o alcançam; para liberar a porta, "
                                   "execute: sudo ufw allow " +
                                   std::to_string(port) + "/tcp");
  // Each check replaces its own warning instead of piling them up.
  EXPECT_EQ(call("StartDataServer", Json::array({"loja"}))["message"], status["message"]);
  // A status read asks nothing and keeps the warning.
  firewall_.findings = {};
  EXPECT_EQ(call("GetDataServerStatus", Json::array({"loja"}))["message"], status["message"]);
  // Once the firewall lets the port through, the warning is gone.
  firewall_.findings = {{"ufw", FirewallVerdict::Allows, ""}};
  EXPECT_EQ(call("StartDataServer", Json::array({"loja"}))["message"], "Servidor ativado.");
  EXPECT_EQ(managedPHPServerPIDs("loja"), pids);
}

// A window of a data-server app whose PHP cannot be found, or is found broken.
TEST_F(LANDataServerTest, AWindowWithoutPHPMakesTheOfferOnlyForAMissingOne) {
  TempDir bin;
  ScopedEnv path{"PATH", bin.path().string()};
  ps_.isAvailable = true;  // a system with an elevation prompt
  makeModule("127.0.0.2");
  const int port = test::freeLoopbackPort();
  {
    ScopedEnv realPath{"PATH", "/usr/bin:/bin"};
    makeApp("loja", port);
  }
  ASSERT_TRUE(db_.setConfig("data_server.loja", "mode", "server"));

  shell_.messageBoxAnswers.push_back(std::string("Não"));
  module_.appLaunched("loja");
  EXPECT_EQ(launchError_, "este aplicativo precisa do PHP instalado para usar as funções embutidas do servidor de dados");
  ASSERT_EQ(shell_.messageBoxes.size(), 1u);
  EXPECT_EQ(shell_.messageBoxes[0].title, "Quorvel - PHP necessário");
  EXPECT_EQ(shell_.messageBoxes[0].kind, MessageBoxKind::question);
  EXPECT_TRUE(ps_.scripts.empty());
  EXPECT_FALSE(shell_.quitRequested);

  // Present but broken: no offer, the failure itself.
  ASSERT_TRUE(writeFile(bin.path() / "php", "#!/bin/sh\necho quebrado\nexit 3\n", 0755));
  launchError_.clear();
  module_.appLaunched("loja");
  EXPECT_TRUE(launchError_.starts_with("Não foi possível iniciar o servidor PHP do app: PHP inválido: exit status 3"))
      << launchError_;
  EXPECT_EQ(shell_.messageBoxes.size(), 1u);
}

}  // namespace
}  // namespace quorvel
