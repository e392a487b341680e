// The app's PHP server as a real child process of real php-cli: its command
// line, reuse, the port move, the stop with the strays, the proxy's road and
// the restart after a saved source.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <csignal>
#include <future>
#include <ifaddrs.h>
#include <sys/wait.h>
#include <spawn.h>
#include <chrono>
#include <thread>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include "base/executor.h"
#include "base/http_client.h"
#include "base/file_io.h"
#include "base/paths.h"
#include "core/catalogue/catalogue_ops.h"
#include "core/catalogue/skill_catalogue.h"
#include "core/server/local_app_server.h"
#include "dataserver/managed_files.h"
#include "dataserver/module.h"
#include "dataserver/operations.h"
#include "dataserver/php_install_offer.h"
#include "dataserver/php_server.h"
#include "dataserver/php_supervisor.h"
#include "platform/host_firewall.h"
#include "tests/dataserver/fake_powershell.h"
#include "tests/dataserver/module_deps.h"
#include "tests/dataserver/php_server.h"
#include "tests/support/http_test_client.h"
#include "tests/support/temp_dir.h"
#include "tests/support/threads.h"

namespace quorvel {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

std::vector<std::string> cmdlineOf(int pid) {
  // "" once the process has ended, also when it ends under the read.
  const std::string raw = readFile("/proc/" + std::to_string(pid) + "/cmdline").value_or("");
  std::vector<std::string> out;
  for (std::size_t at = 0; at < raw.size();) {
    auto end = raw.find('\0', at);
    out.push_back(raw.substr(at, end - at));
    at = end + 1;
  }
  return out;
}

// The address a PHP server listens on: the argument after "-S".
std::string listenOf(const std::vector<std::string>& line) {
  auto at = std::find(line.begin(), line.end(), "-S");
  return at != line.end() && at + 1 != line.end() ? *(at + 1) : std::string();
}

bool alive(int pid) { return fs::exists("/proc/" + std::to_string(pid) + "/cmdline") && !cmdlineOf(pid).empty(); }

// Processes end a moment after their kill; the test waits that moment.
bool endsSoon(int pid) { return test::eventually([&] { return !alive(pid); }, 20s, 20ms); }

// A listener of some other program on a loopback port.
class ForeignListener {
 public:
  explicit ForeignListener(int port) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(port));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ok_ = ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 && ::listen(fd_, 4) == 0;
  }
  ~ForeignListener() { ::close(fd_); }
  bool ok() const { return ok_; }

 private:
  int fd_ = -1;
  bool ok_ = false;
};

class PHPProcessTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(db_.init());
    build(deps([] { return std::string(); }));
    ctx_.db = &db_;
  }
  void TearDown() override {
    if (module_.stop) module_.stop("");
    executor_->stop(2s);
  }
  void build(DataServerDeps d) {
    auto made = makeDataServer(std::move(d));
    module_ = std::move(made.module);
    appBaseURL_ = std::move(made.appBaseURL);
    ctx_.hooks = module_.catalogue;
  }
  DataServerDeps deps(LANAddressFinder lanAddress) {
    auto d = test::dataServerTestDeps(db_, executor_, launchError_);
    d.lanAddress = std::move(lanAddress);
    d.powershell = &powershell_;
    d.firewall = &firewall_;
    return d;
  }
  // The module as the program builds it: the computer's own LAN address.
  void buildAsTheProgramDoes() {
    if (module_.stop) module_.stop("");
    build(deps(nullptr));
  }

  // A data-server app on a port of its own (the default ports are shared by every test run).
  void makeApp(const std::string& id, bool dataServer, int port) {
    CatalogueOperations ops(ctx_);
    ASSERT_TRUE(ops.CreateApp(id, id, ""));
    if (dataServer) {
      ASSERT_TRUE(SetAppSkills(db_, ctx_.hooks, id, {"data_server"}));
    }
    ASSERT_TRUE(db_.setConfig("data_server." + id, "port", std::to_string(port)));
  }
  Status saveSource(const std::string& id, const std::string& source) {
    CatalogueOperations ops(ctx_);
    return ops.GenerateOrUpdateApp(id, source);
  }

  Result<OrderedJson> call(std::string_view name, Json args) {
    for (const auto& o : module_.operations)
      if (o.name == name) return o.call(args);
    return fail("sem operação");
  }
  Json serve(const std::string& id, int port, bool network = false) {
    auto r = call("SaveDataServerConfig",
                  Json::array({{{"app_id", id}, {"mode", "server"}, {"port", port}, {"network_access", network}}}));
    EXPECT_TRUE(r) << (r ? "" : r.error().text());
    return r ? Json::parse(r->dump()) : Json();
  }
  std::vector<int> pids(const std::string& id) { return managedPHPServerPIDs(id); }
  // The local server with this module's entries and page hook, started.
  std::unique_ptr<LocalAppServer> localServer() {
    LocalServerDeps deps;
    deps.serving = module_.serving;
    deps.appEntries = module_.appEntries;
    auto server = std::make_unique<LocalAppServer>(std::move(deps));
    EXPECT_TRUE(server->Start(productAppsDir(), test::freeLoopbackPort()));
    return server;
  }

  struct QuietFirewall : HostFirewall {
    std::vector<FirewallFinding> check(int) override { return {}; }
  };

  TempDir root_;
  ScopedEnv appdata_{"APPDATA", root_.path().string()};
  test::FakePowerShellHost powershell_;
  QuietFirewall firewall_;
  Database db_;
  std::shared_ptr<Executor> executor_ = std::make_shared<Executor>("php-test", 8);
  Module module_;
  std::function<Result<std::string>(std::string_view)> appBaseURL_;
  CatalogueContext ctx_;
  std::string launchError_;
};

TEST_F(PHPProcessTest, ADataServerRunsAsOneChildAndIsReusedWhileItAnswers) {
  const int port = test::freeLoopbackPort();
  makeApp("loja", true, port);
  ASSERT_TRUE(saveSource("loja", "<?php echo 'oi';"));
  EXPECT_TRUE(pids("loja").empty()) << "a save starts no server";

  auto status = serve("loja", port);
  EXPECT_EQ(status["error"], "");
  EXPECT_EQ(status["active"], true);
  EXPECT_EQ(status["message"], "Servidor ativado.");
  auto running = pids("loja");
  ASSERT_EQ(running.size(), 1u);
  const int pid = running.front();
  const std::string folder = appDir("loja").string();
  std::vector<std::string> argv = {"-S", "127.0.0.1:" + std::to_string(port), "-t", folder,
                                   dataServerRouterPath("loja").string()};
  auto line = cmdlineOf(pid);
  // PHP's confinement settings come first, then the server's own arguments.
  ASSERT_GT(line.size(), argv.size());
  EXPECT_EQ(std::vector<std::string>(line.end() - static_cast<std::ptrdiff_t>(argv.size()), line.end()), argv);
  EXPECT_NE(std::find(line.begin(), line.end(), "open_basedir=" + (fs::canonical(folder) / "").string() + ":" +
                                                     (root_.path() / "quorvel" / "sys" / "php-tmp" / "loja" / "").string()),
            line.end());
  EXPECT_EQ(fs::read_symlink("/proc/" + std::to_string(pid) + "/cwd"), fs::canonical(folder));
  // The environment the access rules read: loopback only, the local server trusted.
  const std::string env = readFile("/proc/" + std::to_string(pid) + "/environ").value_or("");
  EXPECT_NE(env.find(std::string("QUORVEL_DATA_SERVER_TRUSTED_ORIGINS=http://127.0.0.1:1") + '\0'), std::string::npos);
  EXPECT_NE(env.find(std::string("QUORVEL_DATA_SERVER_LAN_HOST=") + '\0'), std::string::npos);

  // The same settings again, and a start from the proxy: the same process.
  serve("loja", port);
  ASSERT_TRUE(appBaseURL_);
  EXPECT_EQ(*appBaseURL_("loja"), "http://127.0.0.1:" + std::to_string(port));
  EXPECT_EQ(pids("loja"), std::vector<int>{pid});

  auto stopped = call("StopDataServer", Json::array({"loja"}));
  ASSERT_TRUE(stopped);
  EXPECT_EQ((*stopped)["message"], "Servidor de dados desativado.");
  EXPECT_EQ((*stopped)["active"], false);
  EXPECT_TRUE(endsSoon(pid));
}

TEST_F(PHPProcessTest, AForeignListenerMovesTheServerAndTheRowAndNoticeFollow) {
  const int port = test::freeLoopbackPort();
  makeApp("loja", true, port);
  ASSERT_TRUE(saveSource("loja", "<?php echo 'oi';"));
  ForeignListener foreign(port);
  ASSERT_TRUE(foreign.ok());
  auto status = serve("loja", port);
  EXPECT_EQ(status["error"], "");
  EXPECT_EQ(status["active"], true);
  const int moved = status["port"].get<int>();
  EXPECT_GT(moved, port);
  EXPECT_EQ(*db_.getConfig("data_server.loja", "port"), std::to_string(moved));
  EXPECT_EQ(status["message"], "A porta anterior " + std::to_string(port) +
                                   " estava indisponível. O Servidor de dados foi ativado na porta " +
                                   std::to_string(moved) + "; copie o novo endereço para os outros computadores.");
  EXPECT_EQ(*appBaseURL_("loja"), "http://127.0.0.1:" + std::to_string(moved));
}

// App B never takes the server of app A (here: the same id in another data
// root) that answers on its port for its own.
TEST_F(PHPProcessTest, AServerOfAnotherAppFolderIsNeverReused) {
  const int port = test::freeLoopbackPort();
  makeApp("loja", true, port);
  TempDir other;
  fs::path otherFolder = other.path() / "apps" / "loja";
  ASSERT_TRUE(makeDirs(otherFolder / "api"));
  for (auto name : {"quorvel_data_server_router.php", "api/api.php", "api/index.php"})
    fs::copy_file(appDir("loja") / name, otherFolder / name);
  test::PHPServer foreign(otherFolder);
  ASSERT_TRUE(foreign.running());
  ASSERT_TRUE(db_.setConfig("data_server.loja", "port", std::to_string(foreign.port())));

  auto status = serve("loja", foreign.port());
  EXPECT_EQ(status["active"], true);
  EXPECT_NE(status["port"].get<int>(), foreign.port());
  ASSERT_EQ(pids("loja").size(), 1u);
  EXPECT_EQ(listenOf(cmdlineOf(pids("loja").front())), "127.0.0.1:" + status["port"].dump());
  EXPECT_TRUE(foreign.running());
}

TEST_F(PHPProcessTest, StoppingEndsTheAppsStraysAndNoOtherPHPProcess) {
  const int port = test::freeLoopbackPort();
  makeApp("loja", true, port);
  makeApp("blog", false, test::freeLoopbackPort());
  ASSERT_TRUE(saveSource("loja", "<?php echo 'oi';"));
  ASSERT_TRUE(makeDirs(appDir("blog")));
  ASSERT_TRUE(writeFile(appDir("blog") / "index.php", "<?php echo 'blog';", 0644));
  ASSERT_TRUE(writeDataServerManagedFile(dataServerRouterPath("blog"), dataServerRouterScript()));
  serve("loja", port);
  ASSERT_EQ(pids("loja").size(), 1u);
  const int tracked = pids("loja").front();
  // Left by an earlier run: the same app's server, and another app's.
  auto stray = std::make_unique<test::PHPServer>(appDir("loja"));
  test::PHPServer other(appDir("blog"));
  ASSERT_TRUE(stray->running());
  ASSERT_EQ(pids("loja").size(), 2u);

  ASSERT_TRUE(call("StopDataServer", Json::array({"loja"})));
  EXPECT_TRUE(endsSoon(tracked));
  EXPECT_TRUE(test::eventually([&] { return pids("loja").empty(); }, 20s, 20ms));
  EXPECT_FALSE(stray->running());
  EXPECT_TRUE(other.running());
  EXPECT_EQ(pids("blog").size(), 1u);
}

TEST_F(PHPProcessTest, ANewSourceRestartsOnlyARunningServer) {
  const int port = test::freeLoopbackPort();
  makeApp("loja", true, port);
  ASSERT_TRUE(saveSource("loja", "<?php echo 'um';"));
  EXPECT_TRUE(pids("loja").empty());
  serve("loja", port);
  const int first = pids("loja").front();

  ASSERT_TRUE(saveSource("loja", "<?php echo 'dois';"));
  auto running = pids("loja");
  ASSERT_EQ(running.size(), 1u);
  EXPECT_NE(running.front(), first);
  EXPECT_EQ(test::rawGet(port, "/").body, "dois");
}

TEST_F(PHPProcessTest, APlainPHPAppIsServedThroughTheLocalServersProxy) {
  const int port = test::freeLoopbackPort();
  makeApp("site", false, port);
  ASSERT_TRUE(makeDirs(appDir("site")));
  ASSERT_TRUE(writeFile(appDir("site") / "index.php", "<?php echo 'ola ' . ($_GET['n'] ?? '');", 0644));
  ASSERT_TRUE(writeFile(appDir("site") / "style.css", "body{color:red}", 0644));

  LocalServerDeps deps;
  deps.serving = module_.serving;
  deps.appEntries = module_.appEntries;
  LocalAppServer server(std::move(deps));
  ASSERT_TRUE(server.Start(productAppsDir(), test::freeLoopbackPort()));
  auto page = test::rawGet(server.port(), "/apps/site/?n=mundo");
  EXPECT_EQ(page.status, 200);
  EXPECT_EQ(page.body, "ola mundo");
  auto css = test::rawGet(server.port(), "/apps/site/style.css");
  EXPECT_EQ(css.status, 200);
  EXPECT_EQ(css.body, "body{color:red}");
  ASSERT_EQ(pids("site").size(), 1u);
  EXPECT_EQ(listenOf(cmdlineOf(pids("site").front())), "127.0.0.1:" + std::to_string(port));

  // The app's window starts it afresh; a new source restarts it.
  const int before = pids("site").front();
  module_.appLaunched("site");
  EXPECT_EQ(launchError_, "");
  ASSERT_EQ(pids("site").size(), 1u);
  EXPECT_NE(pids("site").front(), before);
  EXPECT_TRUE(endsSoon(before));
  server.Close();
}

// The app's plain files come from the local server itself, as an app
// without PHP has them, and start no PHP; its scripts, its router's paths and
// its data API stay PHP's (whose built-in server names itself in a Host
// header of its answers).
TEST_F(PHPProcessTest, APHPAppsPlainFilesAreTheLocalServersAndItsScriptsPHPs) {
  const int port = test::freeLoopbackPort();
  makeApp("site", false, port);
  ASSERT_TRUE(makeDirs(appDir("site") / "sub"));
  ASSERT_TRUE(writeFile(appDir("site") / "index.php", "<?php echo 'ola';", 0644));
  ASSERT_TRUE(writeFile(appDir("site") / "sub" / "page.php", "<?php echo 'pagina';", 0644));
  ASSERT_TRUE(writeFile(appDir("site") / "style.css", "body{color:red}", 0644));
  ASSERT_TRUE(writeFile(appDir("site") / "data.bin", "0123456789", 0644));
  ASSERT_TRUE(makeDirs(appDir("site") / "api"));
  ASSERT_TRUE(writeFile(appDir("site") / "api" / "leia.txt", "api", 0644));

  auto server = localServer();
  const int local = server->port();
  auto css = test::rawGet(local, "/apps/site/style.css");
  EXPECT_EQ(css.status, 200);
  EXPECT_EQ(css.body, "body{color:red}");
  EXPECT_EQ(css.header("content-type"), "text/css; charset=utf-8");
  EXPECT_FALSE(css.header("last-modified").empty());
  EXPECT_EQ(css.header("host"), "");
  auto range = test::rawGet(local, "/apps/site/data.bin", "Range: bytes=2-4\r\n");
  EXPECT_EQ(range.status, 206);
  EXPECT_EQ(range.body, "234");
  EXPECT_TRUE(pids("site").empty()) << "a plain file started PHP";

  struct Case {
    const char* method;
    const char* target;
    const char* body;
  };
  const Case relayed[] = {
      {"GET", "/apps/site/", "ola"},
      {"GET", "/apps/site/sub/page.php", "pagina"},
      {"GET", "/apps/site/api/leia.txt", "api"},
      {"POST", "/apps/site/style.css", "body{color:red}"},
  };
  for (const auto& c : relayed) {
    auto r = std::string_view(c.method) == "GET" ? test::rawGet(local, c.target)
                                                 : test::rawSend(local, c.method, c.target, "a=1");
    EXPECT_EQ(r.status, 200) << c.method << " " << c.target << "\n" << r.raw;
    EXPECT_EQ(r.body, c.body) << c.method << " " << c.target;
    EXPECT_EQ(r.header("host"), "127.0.0.1:" + std::to_string(port)) << c.method << " " << c.target << " was not PHP's";
  }
  EXPECT_EQ(pids("site").size(), 1u);
  server->Close();
}

TEST_F(PHPProcessTest, AProcessThatDiesLeavesTheSlotAndTheNextRequestStartsAnother) {
  const int port = test::freeLoopbackPort();
  makeApp("site", false, port);
  ASSERT_TRUE(makeDirs(appDir("site")));
  ASSERT_TRUE(writeFile(appDir("site") / "index.php", "<?php echo 'x';", 0644));
  ASSERT_TRUE(appBaseURL_("site"));
  const int first = pids("site").front();
  ::kill(first, SIGKILL);
  ASSERT_TRUE(endsSoon(first));
  // Once the watcher has seen the end, the next request starts a new one.
  ASSERT_TRUE(test::eventually([&] { return appBaseURL_("site") && !pids("site").empty(); }, 20s, 20ms));
  ASSERT_EQ(pids("site").size(), 1u);
  EXPECT_NE(pids("site").front(), first);
}

// The probe asks the app's own server: a page that sends the browser to
// another server still counts as this server's answer.
TEST_F(PHPProcessTest, AnEntryPageThatRedirectsElsewhereStillCountsAsAnswering) {
  const int port = test::freeLoopbackPort();
  makeApp("site", false, port);
  ASSERT_TRUE(makeDirs(appDir("site")));
  ASSERT_TRUE(writeFile(appDir("site") / "index.php", "<?php header('Location: http://127.0.0.2:1/');", 0644));
  auto base = appBaseURL_("site");
  ASSERT_TRUE(base) << base.error().text();
  EXPECT_EQ(*base, "http://127.0.0.1:" + std::to_string(port));
  EXPECT_EQ(pids("site").size(), 1u);
}

TEST_F(PHPProcessTest, AWindowOfAPHPAppWithoutItsPortReportsTheLaunchError) {
  const int port = test::freeLoopbackPort();
  makeApp("site", false, port);
  ASSERT_TRUE(makeDirs(appDir("site")));
  ASSERT_TRUE(writeFile(appDir("site") / "index.php", "<?php echo 'x';", 0644));
  ForeignListener foreign(port);
  module_.appLaunched("site");
  EXPECT_TRUE(launchError_.starts_with("Não foi possível iniciar o servidor PHP do app: porta " + std::to_string(port) +
                                       " indisponível para o servidor de dados: "))
      << launchError_;
  EXPECT_TRUE(pids("site").empty());
}

TEST_F(PHPProcessTest, StartWithNetworkAccessAndNoLANAddressStartsNothing) {
  const int port = test::freeLoopbackPort();
  makeApp("loja", true, port);
  auto r = call("StartDataServer", Json::array({"loja"}));
  ASSERT_TRUE(r);
  EXPECT_EQ((*r)["error"], "não foi possível identificar um endereço IPv4 da rede local neste computador");
  EXPECT_EQ((*r)["network_access"], true);
  EXPECT_TRUE(pids("loja").empty());
}

// An app page that reads an action, with a slow one, and plain files beside it.
// The slow one leaves lento-<ms> beside the page once it has begun.
constexpr std::string_view kSlowActionPage =
    "<?php if (($_GET['action'] ?? '') === 'lento') { $ms = (int) ($_GET['ms'] ?? 0);\n"
    "touch(__DIR__ . '/lento-' . $ms); usleep($ms * 1000); echo 'feito'; exit; }\n"
    "echo 'pagina';";

std::vector<std::string> ownIPv4Addresses() {
  std::vector<std::string> out;
  ifaddrs* list = nullptr;
  if (::getifaddrs(&list) != 0) return out;
  for (auto* a = list; a; a = a->ifa_next) {
    if (!a->ifa_addr || a->ifa_addr->sa_family != AF_INET) continue;
    char text[INET_ADDRSTRLEN] = {};
    ::inet_ntop(AF_INET, &reinterpret_cast<sockaddr_in*>(a->ifa_addr)->sin_addr, text, sizeof text);
    if (std::string_view(text).starts_with("127.")) continue;
    out.emplace_back(text);
  }
  ::freeifaddrs(list);
  return out;
}

// The local-network address the status shows other computers is one the
// server lets in, and the proxy keeps using the one server it started.
TEST_F(PHPProcessTest, WithNetworkAccessTheShownAddressAnswersAndRequestsKeepOneServer) {
  if (ownIPv4Addresses().empty()) GTEST_SKIP() << "no network interface besides loopback";
  buildAsTheProgramDoes();
  const int port = test::freeLoopbackPort();
  makeApp("loja", true, port);
  ASSERT_TRUE(saveSource("loja", std::string(kSlowActionPage)));
  auto status = serve("loja", port, true);
  ASSERT_EQ(status["error"], "");
  ASSERT_EQ(status["active"], true);
  const std::string network = status["network_url"];
  ASSERT_FALSE(network.empty());

  HttpClient client(3s);
  for (auto path : {"/", "/api/?action=status"}) {
    auto answer = client.get(network + path, 1 << 16);
    ASSERT_TRUE(answer) << answer.error().text();
    EXPECT_EQ(answer->status, 200) << network << path << " " << answer->body;
  }

  LocalServerDeps deps;
  deps.serving = module_.serving;
  deps.appEntries = module_.appEntries;
  LocalAppServer server(std::move(deps));
  ASSERT_TRUE(server.Start(productAppsDir(), test::freeLoopbackPort()));
  const auto before = pids("loja");
  ASSERT_EQ(before.size(), 1u);
  for (int i = 0; i < 50; ++i) {
    auto page = test::rawGet(server.port(), "/apps/loja/");
    ASSERT_EQ(page.status, 200) << i << " " << page.body;
    EXPECT_EQ(page.body, "pagina");
  }
  EXPECT_EQ(pids("loja"), before);
  server.Close();
}

// A request that takes its time is never cut by the app's other requests, and
// a stop lets it finish.
TEST_F(PHPProcessTest, ASlowActionAndTheFilesBesideItShareOneServerAndAStopWaitsForIt) {
  const int port = test::freeLoopbackPort();
  makeApp("loja", true, port);
  ASSERT_TRUE(saveSource("loja", std::string(kSlowActionPage)));
  for (int i = 0; i < 10; ++i)
    ASSERT_TRUE(writeFile(appDir("loja") / ("f" + std::to_string(i) + ".css"), "a{b:" + std::to_string(i) + "}", 0644));
  serve("loja", port);
  const auto before = pids("loja");
  ASSERT_EQ(before.size(), 1u);

  auto server = localServer();
  const int local = server->port();
  auto slow = std::async(std::launch::async, [local] { return test::rawGet(local, "/apps/loja/?action=lento&ms=5000"); });
  ASSERT_TRUE(test::eventually([&] { return fs::exists(appDir("loja") / "lento-5000"); }));
  std::vector<std::future<test::RawResponse>> files;
  for (int i = 0; i < 10; ++i)
    files.push_back(std::async(std::launch::async, [local, i] {
      return test::rawGet(local, "/apps/loja/f" + std::to_string(i) + ".css");
    }));
  for (int i = 0; i < 10; ++i) {
    auto r = files[i].get();
    EXPECT_EQ(r.status, 200) << i << " " << r.body;
    EXPECT_EQ(r.body, "a{b:" + std::to_string(i) + "}");
  }
  auto done = slow.get();
  EXPECT_EQ(done.status, 200) << done.body;
  EXPECT_EQ(done.body, "feito");
  EXPECT_EQ(pids("loja"), before);

  // A stop while an action runs: the action ends first, then the server.
  // A stop that came before the action began would refuse it rather than wait for it.
  auto running = std::async(std::launch::async, [port] { return test::rawGet(port, "/?action=lento&ms=1500"); });
  ASSERT_TRUE(test::eventually([&] { return fs::exists(appDir("loja") / "lento-1500"); }));
  ASSERT_TRUE(call("StopDataServer", Json::array({"loja"})));
  auto finished = running.get();
  EXPECT_EQ(finished.status, 200);
  EXPECT_EQ(finished.body, "feito");
  EXPECT_TRUE(endsSoon(before.front()));
  server->Close();
}

// The entry page of a data-server app without index.php starts its data server; its
// other files start nothing.
TEST_F(PHPProcessTest, TheEntryPageStartsTheDataServerAndOtherFilesDoNot) {
  const int port = test::freeLoopbackPort();
  makeApp("loja", true, port);
  // A page that reaches its data through the API alone (a save writes index.php).
  ASSERT_TRUE(writeFile(appDir("loja") / "index.html", "<html><body>loja</body></html>", 0644));
  ASSERT_TRUE(writeFile(appDir("loja") / "site.css", "a{}", 0644));
  ASSERT_TRUE(db_.setConfig("data_server.loja", "mode", "server"));
  LocalServerDeps deps;
  deps.serving = module_.serving;
  deps.appEntries = module_.appEntries;
  LocalAppServer server(std::move(deps));
  ASSERT_TRUE(server.Start(productAppsDir(), test::freeLoopbackPort()));
  EXPECT_TRUE(pids("loja").empty());
  EXPECT_EQ(test::rawGet(server.port(), "/apps/loja/site.css").status, 200);
  EXPECT_TRUE(pids("loja").empty());
  EXPECT_EQ(test::rawGet(server.port(), "/apps/loja/").status, 200);
  ASSERT_EQ(pids("loja").size(), 1u);
  EXPECT_EQ(test::rawGet(port, "/api/?action=status").status, 200);
  server.Close();
}

// An app window's shutdown ends its own process's server, whichever app it
// serves, and leaves that app's servers of other program processes alone.
TEST_F(PHPProcessTest, AnAppWindowsShutdownLeavesOtherProcessesServersAlone) {
  makeApp("site", false, test::freeLoopbackPort());
  ASSERT_TRUE(makeDirs(appDir("site")));
  ASSERT_TRUE(writeFile(appDir("site") / "index.php", "<?php echo 'x';", 0644));
  ASSERT_TRUE(appBaseURL_("site"));
  ASSERT_EQ(pids("site").size(), 1u);
  const int own = pids("site").front();
  test::PHPServer otherProcess(appDir("site"));
  ASSERT_TRUE(otherProcess.running());

  module_.stop("loja");
  EXPECT_TRUE(endsSoon(own));
  EXPECT_TRUE(otherProcess.running());
  module_.stop = nullptr;
}

// What a save refuses before it writes anything, and what it takes.
TEST_F(PHPProcessTest, SavingRefusesPortsThatAreNoPortAndWritesNothing) {
  const int port = test::freeLoopbackPort();
  makeApp("loja", true, port);
  ASSERT_TRUE(saveSource("loja", "<?php echo 'oi';"));
  struct Case {
    Json port;
    const char* mode;
  };
  for (const auto& c : {Case{1023, "server"}, Case{65536, "server"}, Case{"abc", "server"}, Case{"8080", "server"},
                        Case{8080.5, "server"}, Case{1023, "inactive"}, Case{"abc", "inactive"}}) {
    auto r = call("SaveDataServerConfig",
                  Json::array({{{"app_id", "loja"}, {"mode", c.mode}, {"port", c.port}, {"network_access", true}}}));
    ASSERT_FALSE(r) << c.port.dump() << " " << c.mode;
    EXPECT_EQ(r.error().text(), "porta do servidor de dados inválida") << c.port.dump();
    EXPECT_EQ(*db_.getConfig("data_server.loja", "port"), std::to_string(port));
    EXPECT_EQ(*db_.getConfig("data_server.loja", "mode"), "inactive");
    EXPECT_EQ(*db_.getConfig("data_server.loja", "network_access"), "0");
  }
  EXPECT_TRUE(pids("loja").empty());
  for (int accepted : {1024, 65535}) {
    auto r = call("SaveDataServerConfig",
                  Json::array({{{"app_id", "loja"}, {"mode", "inactive"}, {"port", accepted}}}));
    ASSERT_TRUE(r) << accepted << " " << r.error().text();
  }
}

// The status messages through an app's life as a data server.
TEST_F(PHPProcessTest, TheStatusTellsEachStateItsMessage) {
  const int port = test::freeLoopbackPort();
  makeApp("loja", true, port);
  auto status = [&] { return *call("GetDataServerStatus", Json::array({"loja"})); };
  struct Step {
    std::function<void()> act;
    bool active;
    std::string message;
  };
  const Step steps[] = {
      {[] {}, false, "Servidor de dados desativado."},
      {[&] { ASSERT_TRUE(db_.setConfig("data_server.loja", "mode", "server")); fs::remove(appDir("loja") / "api" / "index.php"); },
       false,
       "Servidor de dados ainda não foi preparado. Use Ativar para criar os arquivos de suporte e publicar este app na "
       "rede."},
      {[&] { ASSERT_TRUE(saveSource("loja", "<?php echo 'oi';")); }, false, "Servidor de dados inativo."},
      {[&] { EXPECT_EQ(serve("loja", port)["error"], ""); }, true, "Servidor ativado."},
      {[&] { ASSERT_TRUE(call("StopDataServer", Json::array({"loja"}))); }, false, "Servidor de dados desativado."},
  };
  for (std::size_t i = 0; i < std::size(steps); ++i) {
    steps[i].act();
    auto s = status();
    EXPECT_EQ(s["active"], steps[i].active) << i;
    EXPECT_EQ(s["message"], steps[i].message) << i;
  }
}

// A starter killed outright takes its PHP server with it: the test runs
// itself again as that starter.
constexpr const char* kStarterRoot = "QUORVEL_TEST_STARTER_ROOT";

TEST_F(PHPProcessTest, StarterProcess) {
  const char* ready = std::getenv(kStarterRoot);
  if (!ready) GTEST_SKIP() << "run by StarterKilledOutrightTakesItsServer";
  const int port = std::atoi(std::getenv("QUORVEL_TEST_STARTER_PORT"));
  makeApp("loja", true, port);
  ASSERT_TRUE(saveSource("loja", "<?php echo 'oi';"));
  serve("loja", port);
  ASSERT_EQ(pids("loja").size(), 1u);
  // The server's id, and this process's own data root for the parent to remove.
  ASSERT_TRUE(writeFile(fs::path(ready) / "ready", std::to_string(pids("loja").front()) + "\n" + root_.path().string(), 0644));
  // Until the parent kills it.
  for (;;) ::pause();
}

TEST(PHPSupervisor, AStarterKilledOutrightTakesItsServer) {
  TempDir root;
  const int port = test::freeLoopbackPort();
  const std::string self = fs::read_symlink("/proc/self/exe").string();
  std::vector<std::string> args = {self, "--gtest_filter=PHPProcessTest.StarterProcess"};
  std::vector<std::string> vars;
  for (char** e = environ; *e; ++e)
    if (!std::string_view(*e).starts_with("APPDATA=") && !std::string_view(*e).starts_with("TMPDIR="))
      vars.emplace_back(*e);
  vars.push_back("APPDATA=" + root.path().string());
  // Its own scratch folders inside this test's, which goes with everything in it.
  vars.push_back("TMPDIR=" + root.path().string());
  vars.push_back(std::string(kStarterRoot) + "=" + root.path().string());
  vars.push_back("QUORVEL_TEST_STARTER_PORT=" + std::to_string(port));
  const pid_t starter = test::spawnQuiet(std::move(args), std::move(vars));
  ASSERT_GT(starter, 0);
  // Ended and waited for however the test ends.
  struct Reaped {
    pid_t pid;
    ~Reaped() {
      if (pid <= 0) return;
      ::kill(pid, SIGKILL);
      ::waitpid(pid, nullptr, 0);
    }
  } reaped{starter};
  ASSERT_TRUE(test::eventually([&] { return fs::exists(root.path() / "ready"); }, 60s, 20ms));

  std::ifstream told(root.path() / "ready");
  int served = 0;
  std::string starterRoot;
  told >> served >> starterRoot;
  ASSERT_GT(served, 0);
  EXPECT_EQ(test::rawGet(port, "/").body, "oi");
  ::kill(starter, SIGKILL);
  ::waitpid(starter, nullptr, 0);
  reaped.pid = -1;
  EXPECT_TRUE(endsSoon(served));
  EXPECT_TRUE(test::eventually([&] { return !test::loopbackListening(port); }, 20s, 20ms));
  EXPECT_TRUE(starterRoot.starts_with(root.path().string())) << starterRoot;
}

// At start, the servers of this data root whose starter is gone are ended;
// those of live program processes stay.
// A server that ends while the sweep reads its /proc files (ESRCH in the
// middle of a read) is passed over: the read fails as a value, never as an
// exception that ends the program. Our own memory file opens and then fails
// its read (EIO: nothing is mapped at 0), so it stands for such a file. No
// entry here may be judged an orphan: its number could be a real process's.
TEST(PHPSupervisor, TheSweepPassesOverAServerWhoseFilesCannotBeRead) {
  TempDir proc;
  const std::string router = "/srv/apps/a/.quorvel/router.php";
  std::string cmdline;
  for (const std::string& arg : {std::string("php"), std::string("-S"), std::string("127.0.0.1:8000"), router})
    cmdline += arg + '\0';
  fs::create_directories(proc.path() / "900001");
  ASSERT_TRUE(writeFile(proc.path() / "900001" / "cmdline", cmdline));
  ASSERT_TRUE(writeFile(proc.path() / "900001" / "comm", "php\n"));
  fs::create_symlink("/proc/self/mem", proc.path() / "900001" / "environ");
  fs::create_symlink("/proc/self/mem", proc.path() / "900001" / "stat");
  fs::create_directories(proc.path() / "900002");
  fs::create_symlink("/proc/self/mem", proc.path() / "900002" / "cmdline");
  EXPECT_EQ(stopOrphanedPHPServers("/srv/apps", "router.php", proc.path()), 0);
}

TEST_F(PHPProcessTest, AtStartServersWhoseStarterIsGoneAreEnded) {
  for (auto id : {"loja", "blog"}) {
    makeApp(id, false, test::freeLoopbackPort());
    ASSERT_TRUE(makeDirs(appDir(id)));
    ASSERT_TRUE(writeFile(appDir(id) / "index.php", "<?php echo 'x';", 0644));
    ASSERT_TRUE(writeDataServerManagedFile(dataServerRouterPath(id), dataServerRouterScript()));
  }
  pid_t gone = 0;
  {
    char* argv[] = {const_cast<char*>("true"), nullptr};
    ASSERT_EQ(posix_spawnp(&gone, "true", nullptr, nullptr, argv, environ), 0);
    ::waitpid(gone, nullptr, 0);
  }
  const std::string variable(kPHPStarterVariable);
  test::PHPServer orphan(appDir("loja"), {{variable, std::to_string(gone) + ":1"}});
  test::PHPServer ownStarter(appDir("blog"), {{variable, processStamp(static_cast<int>(::getpid()))}});
  // A starter that lives but is not the process that started it: the id came back.
  const std::string reused = std::to_string(::getpid()) + ":1";
  test::PHPServer reusedID(appDir("blog"), {{variable, reused}});
  ASSERT_TRUE(orphan.running());
  ASSERT_TRUE(ownStarter.running());
  ASSERT_TRUE(reusedID.running());

  ASSERT_TRUE(module_.catalogueReady);
  ASSERT_TRUE(module_.catalogueReady());
  test::eventually([&] { return !orphan.running() && !reusedID.running(); }, 20s, 20ms);
  EXPECT_FALSE(orphan.running());
  EXPECT_FALSE(reusedID.running());
  EXPECT_TRUE(ownStarter.running());
}

// The interpreter: the program's own first, then PATH, and what is wrong with it.
TEST(PHPInterpreter, TheProgramsOwnIsPreferredAndCheckedWithItsDriver) {
  TempDir root;
  ScopedEnv appdata{"APPDATA", root.path().string()};
  auto own = dataServerPHPPath();
  struct Case {
    const char* script;
    bool sqlite;
    std::string expected;
  };
  const std::string noDriver = "o PHP em " + own.string() +
                               " não tem o driver PDO SQLite, de que o Servidor de dados precisa: instale o pacote "
                               "php-sqlite3";
  for (const auto& c : {Case{"#!/bin/sh\necho quebrado; exit 3\n", false, "PHP inválido: exit status 3 quebrado"},
                        Case{"#!/bin/sh\necho 'PHP 8.2'\n", true, noDriver},
                        Case{"#!/bin/sh\necho 'PHP 8.2'\n", false, ""}}) {
    ASSERT_TRUE(writeFile(own, c.script, 0755));
    auto found = ensureDataServerPHPBinary(c.sqlite);
    if (c.expected.empty()) {
      ASSERT_TRUE(found);
      EXPECT_EQ(*found, own);
    } else {
      ASSERT_FALSE(found);
      EXPECT_EQ(found.error().text(), c.expected);
      // A PHP that is there but unfit is no missing one.
      EXPECT_FALSE(isMissingDataServerPHPError(found.error()));
    }
  }
  fs::remove(own);
  auto onPath = ensureDataServerPHPBinary(true);
  ASSERT_TRUE(onPath) << onPath.error().text();
  {
    ScopedEnv path{"PATH", root.path().string()};
    auto missing = ensureDataServerPHPBinary(true);
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().text(), "PHP não encontrado. Instale o PHP no PATH ou coloque php em " +
                                          dataServerPHPRootDir().string());
    EXPECT_TRUE(isMissingDataServerPHPError(missing.error()));
    EXPECT_TRUE(isMissingDataServerPHPError(missing.error().wrap("data server")));
  }
}

TEST(PHPPorts, ATakenPortIsFoundAndTheSearchWrapsPastTheTop) {
  const int port = test::freeLoopbackPort();
  EXPECT_TRUE(ensurePortAvailable("127.0.0.1", port));
  ForeignListener foreign(port);
  auto taken = ensurePortAvailable("127.0.0.1", port);
  ASSERT_FALSE(taken);
  EXPECT_TRUE(taken.error().text().starts_with("porta " + std::to_string(port) + " indisponível para o servidor de dados: "));
  EXPECT_FALSE(waitPortAvailable("127.0.0.1", port, 200ms));
  auto next = findAvailableDataServerPort("127.0.0.1", port - 1);
  ASSERT_TRUE(next);
  EXPECT_NE(*next, port);
  EXPECT_GT(*next, port - 1);
  auto wrapped = findAvailableDataServerPort("127.0.0.1", 65535);
  ASSERT_TRUE(wrapped);
  EXPECT_GE(*wrapped, 1024);
  EXPECT_LT(*wrapped, 1024 + 2500);
}

TEST(PHPServedEntry, OnlyTheEntryPageStartsTheDataServer) {
  for (auto [rest, yes] : {std::pair{"", true}, {"/", true}, {"/INDEX.PHP", true}, {" index.html/ ", true},
                           {"/css/site.css", false}, {"/outra.php", false}})
    EXPECT_EQ(DataServerOperations::shouldEnsureServedAppDataServer("loja", rest), yes) << rest;
}

}  // namespace
}  // namespace quorvel
