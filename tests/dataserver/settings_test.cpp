#include "dataserver/settings.h"

#include <gtest/gtest.h>

#include <string>

#include "base/paths.h"
#include "core/catalogue/catalogue_ops.h"
#include "tests/support/temp_dir.h"

namespace quorvel {
namespace {

TEST(DataServerSettings, DefaultPortIsStablePerNormalisedID) {
  const std::pair<std::string_view, int> cases[] = {
      {"app", 64242}, {"clientes", 63205}, {"  Clientes ", 63205}, {"CLIENTES", 63205}};
  for (auto [id, port] : cases) EXPECT_EQ(dataServerDefaultPort(id), port) << id;
  for (std::string_view id : {"a", "loja", "controle-de-estoque", "x-y-z-1"}) {
    EXPECT_GE(dataServerDefaultPort(id), 62000);
    EXPECT_LE(dataServerDefaultPort(id), 64499);
  }
}

TEST(DataServerSettings, ModesNormalise) {
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"server", "server"}, {"  SERVER ", "server"}, {"client", "inactive"}, {"Client", "inactive"},
      {"", "inactive"},     {"servidor", "inactive"}};
  for (auto [in, want] : cases) EXPECT_EQ(normalizeDataServerMode(in), want) << in;
}

class StoredSettings : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(db.init());
    CatalogueContext ctx;
    ctx.db = &db;
    ASSERT_TRUE(CatalogueOperations(ctx).CreateApp("Loja", "loja", ""));
  }
  void store(std::string_view item, std::string_view value) { ASSERT_TRUE(db.setConfig("data_server.loja", item, value)); }

  TempDir root;
  ScopedEnv appdata{"APPDATA", root.path().string()};
  Database db;
  const int defaultPort = dataServerDefaultPort("loja");
};

TEST_F(StoredSettings, NoRowsReadAsTheDefaultsThatEnsureThenStores) {
  auto before = loadDataServerConfig(db, "Loja");
  ASSERT_TRUE(before);
  EXPECT_EQ(before->app_id, "loja");
  EXPECT_EQ(before->mode, "inactive");
  EXPECT_EQ(before->server_url, "");
  EXPECT_EQ(before->port, defaultPort);
  EXPECT_FALSE(before->network_access);
  ASSERT_TRUE(ensureDefaultDataServerConfig(db, "loja"));
  EXPECT_EQ(*db.getConfig("data_server.loja", "mode"), "inactive");
  EXPECT_EQ(*db.getConfig("data_server.loja", "port"), std::to_string(defaultPort));
  EXPECT_EQ(*db.getConfig("data_server.loja", "network_access"), "0");
  EXPECT_EQ(toJson(*loadDataServerConfig(db, "loja")), toJson(*before));
  EXPECT_EQ(toJson(*before).dump(), R"({"app_id":"loja","mode":"inactive","server_url":"","port":)" +
                                        std::to_string(defaultPort) + R"(,"network_access":false})");
}

TEST_F(StoredSettings, StoredValuesReadLeniently) {
  const struct {
    std::string_view mode, port, network;
    std::string_view storedMode, wantMode;
    int wantPort;
    bool wantNetwork;
  } cases[] = {
      {"  SERVER ", "63000", " 1 ", "server", "server", 63000, true},
      {"Client", "abc", "true", "client", "inactive", 0, false},
      {"x", "0", "yes", "x", "inactive", 0, false},
      {"", "-5", "0", "", "inactive", 0, false},
      {"server", " 70000 ", "1", "server", "server", 70000, true},
      {"server", "12a", "01", "server", "server", 0, false},
  };
  for (const auto& c : cases) {
    store("mode", c.mode);
    store("port", c.port);
    store("network_access", c.network);
    store("server_url", "  http://outro:1/  ");
    auto stored = loadStoredDataServerConfig(db, "loja");
    auto read = loadDataServerConfig(db, "loja");
    ASSERT_TRUE(stored && read);
    EXPECT_EQ(stored->mode, c.storedMode);
    EXPECT_EQ(read->mode, c.wantMode);
    EXPECT_EQ(read->port, c.wantPort ? c.wantPort : defaultPort) << c.port;
    EXPECT_EQ(read->network_access, c.wantNetwork) << c.network;
    EXPECT_EQ(read->server_url, "http://outro:1/");
  }
}

TEST_F(StoredSettings, ActivationTurnsNetworkAccessOnAndDeactivationKeepsPortAndURL) {
  store("port", "63000");
  store("server_url", "http://remoto:80");
  ASSERT_TRUE(activateDataServerConfig(db, "loja"));
  auto on = loadDataServerConfig(db, "loja");
  EXPECT_EQ(on->mode, "server");
  EXPECT_EQ(on->port, 63000);
  EXPECT_TRUE(on->network_access);
  EXPECT_EQ(on->server_url, "");
  store("server_url", "http://remoto:80");
  ASSERT_TRUE(deactivateDataServerConfig(db, "loja"));
  auto off = loadDataServerConfig(db, "loja");
  EXPECT_EQ(off->mode, "inactive");
  EXPECT_EQ(off->port, 63000);
  EXPECT_FALSE(off->network_access);
  EXPECT_EQ(off->server_url, "http://remoto:80");
}

TEST_F(StoredSettings, TheSkillMustBeOn) {
  auto missing = ensureDataServerSkillAvailable(db, nullptr, "outra");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().text(), std::string(kNoRowsText));
  auto off = ensureDataServerSkillAvailable(db, nullptr, "loja");
  ASSERT_FALSE(off);
  EXPECT_EQ(off.error().text(), "este app não tem a habilidade Servidor de dados habilitada");
  ASSERT_TRUE(db.replaceAppSkills("loja", {"data_server"}));
  EXPECT_TRUE(ensureDataServerSkillAvailable(db, nullptr, "loja"));
}

TEST_F(StoredSettings, StatusFromSettings) {
  auto lan = [] { return std::string("192.168.0.10"); };
  auto none = [] { return std::string(); };
  auto on = dataServerStatusFromConfig("Loja", " Server ", "", 63000, true, lan);
  EXPECT_EQ(on.app_id, "loja");
  EXPECT_EQ(on.mode, "server");
  EXPECT_EQ(on.local_url, "http://127.0.0.1:63000");
  EXPECT_EQ(on.api_url, "http://127.0.0.1:63000");
  EXPECT_EQ(on.network_url, "http://192.168.0.10:63000");
  EXPECT_FALSE(on.active);
  EXPECT_EQ(on.api_dir, (appDir("loja") / "api").string());
  EXPECT_EQ(on.php_path, dataServerPHPPath().string());
  EXPECT_TRUE(std::filesystem::is_directory(dataServerPHPRootDir()));
  EXPECT_EQ(dataServerStatusFromConfig("loja", "server", "", 63000, true, none).network_url, "");
  EXPECT_EQ(dataServerStatusFromConfig("loja", "client", "", 63000, false, lan).network_url, "");
  auto keys = toJson(on);
  std::vector<std::string> names;
  for (auto it = keys.begin(); it != keys.end(); ++it) names.push_back(it.key());
  EXPECT_EQ(names, (std::vector<std::string>{"app_id", "mode", "server_url", "port", "network_access", "active",
                                             "local_url", "network_url", "api_url", "php_path", "api_dir", "message",
                                             "error"}));
}

TEST(DataServerSettings, ServerURLsMustBeHTTP) {
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"http://192.168.0.2:63000", ""},
      {"  HTTPS://servidor/api ", ""},
      {"ftp://servidor", "URL do servidor de dados deve começar com http:// ou https://"},
      {"servidor:63000", "URL do servidor de dados inválida"},
      {"", "URL do servidor de dados inválida"},
      {"http://", "URL do servidor de dados inválida"},
  };
  for (auto [url, want] : cases) {
    auto s = validateDataServerURL(url);
    EXPECT_EQ(s ? std::string() : s.error().text(), want) << url;
  }
}

}  // namespace
}  // namespace quorvel
