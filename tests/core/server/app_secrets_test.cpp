#include "core/server/app_secrets.h"

#include <sys/stat.h>

#include <filesystem>
#include <functional>
#include <regex>
#include <set>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "base/file_io.h"
#include "core/server/acting_app.h"
#include "tests/support/temp_dir.h"

namespace quorvel {
namespace {

namespace fs = std::filesystem;

fs::perms modeOf(const fs::path& p) { return fs::symlink_status(p).permissions() & fs::perms::all; }

std::string fileText(const fs::path& p) {
  auto text = readFile(p);
  return text ? *text : std::string();
}

TEST(AppSecrets, EachAppGetsItsOwnPrivateSecretOnceAndKeepsIt) {
  TempDir dir;
  const fs::path folder = dir.path() / "sys" / "app-secrets";
  AppSecrets secrets(folder);
  auto loja = secrets.secretOf("loja");
  ASSERT_TRUE(loja) << loja.error().text();
  EXPECT_TRUE(std::regex_match(*loja, std::regex("[0-9a-f]{64}"))) << *loja;
  EXPECT_EQ(modeOf(folder / "loja"), fs::perms::owner_read | fs::perms::owner_write);
  EXPECT_EQ(modeOf(folder), fs::perms::owner_all);
  EXPECT_EQ(fileText(folder / "loja"), *loja);
  EXPECT_EQ(*secrets.secretOf(" Loja "), *loja);
  // Another process of the same data root reads the same one.
  EXPECT_EQ(*AppSecrets(folder).secretOf("loja"), *loja);
  auto caixa = secrets.secretOf("caixa");
  ASSERT_TRUE(caixa);
  EXPECT_NE(*caixa, *loja);
  // Nothing but the two files (no half-written one left beside them).
  std::set<std::string> names;
  for (const auto& e : fs::directory_iterator(folder)) names.insert(e.path().filename().string());
  EXPECT_EQ(names, (std::set<std::string>{"caixa", "loja"}));

  // An id as the program spells it everywhere: no name leads out of the folder.
  EXPECT_EQ(*secrets.secretOf("../fora"), *secrets.secretOf("fora"));
  EXPECT_FALSE(fs::exists(dir.path() / "sys" / "fora"));
}

TEST(AppSecrets, TellsTheAppOfASecretOnlyWhileItsFileHoldsIt) {
  TempDir dir;
  const fs::path folder = dir.path() / "app-secrets";
  AppSecrets secrets(folder);
  const std::string loja = secrets.secretOf("loja").value();
  EXPECT_EQ(secrets.appOf(loja), "loja");
  EXPECT_EQ(secrets.appOf(" " + loja + " "), "loja");
  const struct {
    std::string secret;
  } unknown[] = {{std::string(64, 'a')}, {""}, {loja.substr(1)}, {loja + "0"}, {std::string(64, 'A')}, {"nada"}};
  for (const auto& c : unknown) EXPECT_EQ(secrets.appOf(c.secret), "") << c.secret;

  // Made by another process after this one looked: found all the same.
  const std::string caixa = AppSecrets(folder).secretOf("caixa").value();
  EXPECT_EQ(secrets.appOf(caixa), "caixa");
  EXPECT_EQ(secrets.appOf(caixa, "caixa"), "caixa");
  // A name the request gives never makes another app's secret count for it.
  EXPECT_EQ(secrets.appOf(loja, "caixa"), "loja");

  // Removing the file takes the secret back; the next one made is another.
  fs::remove(folder / "loja");
  EXPECT_EQ(secrets.appOf(loja), "");
  const std::string again = secrets.secretOf("loja").value();
  EXPECT_NE(again, loja);
  EXPECT_EQ(secrets.appOf(loja), "");
  EXPECT_EQ(secrets.appOf(again), "loja");
}

TEST(AppSecrets, ADamagedOrForeignFileIsReplacedAndAnOpenOneClosed) {
  TempDir dir;
  const fs::path folder = dir.path() / "app-secrets";
  AppSecrets secrets(folder);
  ASSERT_TRUE(secrets.secretOf("primeiro"));
  const fs::path elsewhere = dir.path() / "alheio";
  const std::string planted(64, 'b');
  ASSERT_TRUE(writeFile(elsewhere, planted, 0600));
  struct Case {
    const char* app;
    std::function<void(const fs::path&)> damage;
  };
  const Case cases[] = {
      {"curto", [](const fs::path& p) { ASSERT_TRUE(writeFile(p, "abc", 0600)); }},
      {"vazio", [](const fs::path& p) { ASSERT_TRUE(writeFile(p, "", 0600)); }},
      {"longo", [](const fs::path& p) { ASSERT_TRUE(writeFile(p, std::string(200, 'a'), 0600)); }},
      // A link is never followed: the planted secret does not become the app's.
      {"link", [&](const fs::path& p) { fs::create_symlink(elsewhere, p); }},
  };
  for (const auto& c : cases) {
    c.damage(folder / c.app);
    auto made = secrets.secretOf(c.app);
    ASSERT_TRUE(made) << c.app << ": " << made.error().text();
    EXPECT_TRUE(isAppSecretText(*made)) << c.app;
    EXPECT_NE(*made, planted) << c.app;
    EXPECT_FALSE(fs::is_symlink(folder / c.app)) << c.app;
    EXPECT_EQ(fileText(folder / c.app), *made) << c.app;
    EXPECT_EQ(secrets.appOf(*made), c.app);
  }
  EXPECT_EQ(secrets.appOf(planted), "");
  EXPECT_EQ(fileText(elsewhere), planted);

  // A secret file others could read is closed to them and kept.
  const std::string kept(64, 'c');
  ASSERT_TRUE(writeFile(folder / "aberto", kept + "\n", 0644));
  ::chmod((folder / "aberto").c_str(), 0644);
  EXPECT_EQ(*secrets.secretOf("aberto"), kept);
  EXPECT_EQ(modeOf(folder / "aberto"), fs::perms::owner_read | fs::perms::owner_write);
}

// Several processes starting at once agree on one secret per app.
TEST(AppSecrets, ProcessesMakingTheSameSecretAtOnceAgree) {
  TempDir dir;
  const fs::path folder = dir.path() / "app-secrets";
  for (int round = 0; round < 20; ++round) {
    const std::string app = "app-" + std::to_string(round);
    std::vector<std::string> got(8);
    std::vector<std::thread> threads;
    for (std::size_t i = 0; i < got.size(); ++i)
      threads.emplace_back([&, i] { got[i] = AppSecrets(folder).secretOf(app).value_or("falhou"); });
    for (auto& t : threads) t.join();
    EXPECT_EQ(std::set<std::string>(got.begin(), got.end()).size(), 1u) << app;
    EXPECT_TRUE(isAppSecretText(got[0])) << got[0];
    EXPECT_EQ(fileText(folder / app), got[0]);
  }
  std::size_t files = 0;
  for ([[maybe_unused]] const auto& e : fs::directory_iterator(folder)) ++files;
  EXPECT_EQ(files, 20u);
}

// Every request asks for the app of its secret: a file left as it was need
// not be read again, but any change to it counts at once.
TEST(AppSecrets, ASecretAskedForOftenIsTakenBackByAnyChangeOfItsFile) {
  TempDir dir;
  const fs::path folder = dir.path() / "app-secrets";
  const std::string other(64, 'd');
  // Long after the files changed, as for an app made days ago: each one is
  // trusted as soon as it has been read.
  AppSecrets secrets(folder, [] { return std::chrono::system_clock::now() + std::chrono::hours(1); });
  struct Case {
    const char* app;
    std::function<void(const fs::path&)> change;
    bool held;  // whether the old secret still counts after it
  };
  const Case cases[] = {
      {"trocado", [&](const fs::path& p) {
         ASSERT_TRUE(writeFile(p.string() + ".novo", other, 0600));
         fs::rename(p.string() + ".novo", p);
       }, false},
      {"removido", [](const fs::path& p) { fs::remove(p); }, false},
      {"ligado", [&](const fs::path& p) {
         const std::string old = fileText(p);
         ASSERT_TRUE(writeFile(dir.path() / "fora", old, 0600));
         fs::remove(p);
         fs::create_symlink(dir.path() / "fora", p);
       }, false},
      {"alongado", [](const fs::path& p) { ASSERT_TRUE(writeFile(p, fileText(p) + "0", 0600)); }, false},
      {"aberto", [](const fs::path& p) { ::chmod(p.c_str(), 0644); }, true},
  };
  for (const auto& c : cases) {
    const std::string secret = secrets.secretOf(c.app).value();
    EXPECT_EQ(secrets.appOf(secret), c.app);
    EXPECT_EQ(secrets.appOf(secret, c.app), c.app);
    c.change(folder / c.app);
    EXPECT_EQ(secrets.appOf(secret, c.app), c.held ? c.app : "") << c.app;
    EXPECT_EQ(secrets.appOf(secret), c.held ? c.app : "") << c.app;
  }
  EXPECT_EQ(modeOf(folder / "aberto"), fs::perms::owner_read | fs::perms::owner_write);
  EXPECT_EQ(secrets.appOf(other, "trocado"), "trocado");

  // Changed in place within the clock tick of the last read, a file may keep
  // the very times that read saw: one changed lately is read every time.
  AppSecrets now(folder);
  const std::string first = now.secretOf("recente").value();
  EXPECT_EQ(now.appOf(first), "recente");
  ASSERT_TRUE(writeFile(folder / "recente", other, 0600));
  EXPECT_EQ(now.appOf(first, "recente"), "");
  EXPECT_EQ(now.appOf(other, "recente"), "recente");
}

HttpRequest requestWith(std::vector<std::pair<std::string, std::string>> headers, std::string target = "/r") {
  HttpRequest req;
  req.method = "POST";
  req.target = target;
  req.path = target.substr(0, target.find('?'));
  req.headers.add("Host", "127.0.0.1:8800");
  for (auto& [name, value] : headers) req.headers.add(name, value);
  return req;
}

// Every way a request may name an app against the secret it carries, and a
// bound site's page against the apps it is bound to.
TEST(ActingApp, TheSecretDecidesAndEveryNameMustAgreeWithIt) {
  TempDir dir;
  AppSecrets secrets(dir.path() / "app-secrets");
  const std::string loja = secrets.secretOf("loja").value();
  const std::string noSecret =
      "requisição sem a chave do app: só a página do próprio app, aberta na janela do Quorvel, pode agir por ele";
  const std::string asCaixa = "a página do app loja não pode agir pelo app caixa";
  PageOriginVerdict own;
  PageOriginVerdict remote{.allowed = true, .origin = "https://painel.example.com", .onlyAppIDs = {"painel"}};
  struct Case {
    const char* name;
    std::vector<std::pair<std::string, std::string>> headers;
    std::string target;
    std::string pathApp;
    const PageOriginVerdict* origin;
    std::string app;  // admitted as; empty: refused
    int status;
    std::string refusal;
  };
  using H = std::vector<std::pair<std::string, std::string>>;
  const H withSecret{{"X-Quorvel-App-Secret", loja}};
  const Case cases[] = {
      {"secret alone", withSecret, "/r", "", &own, "loja", 0, ""},
      {"its own path", withSecret, "/r", "Loja", &own, "loja", 0, ""},
      {"its own app_id", withSecret, "/r?app_id=loja", "", &own, "loja", 0, ""},
      {"an app_id spelled otherwise names that app", withSecret, "/r?app_id=../Loja", "", &own, "loja", 0, ""},
      {"a blank app_id names none", withSecret, "/r?app_id=%20", "", &own, "loja", 0, ""},
      {"another path", withSecret, "/r", "caixa", &own, "", 403, asCaixa},
      {"another app_id", withSecret, "/r?app_id=caixa", "", &own, "", 403, asCaixa},
      {"another header", H{{"X-Quorvel-App-Secret", loja}, {"X-Quorvel-App-ID", "caixa"}}, "/r", "", &own, "", 403,
       asCaixa},
      {"another Referer", H{{"X-Quorvel-App-Secret", loja}, {"Referer", "http://127.0.0.1:8800/apps/caixa/"}}, "/r", "",
       &own, "", 403, asCaixa},
      {"a Referer of another site", H{{"X-Quorvel-App-Secret", loja}, {"Referer", "http://evil.example/apps/caixa/"}},
       "/r", "", &own, "loja", 0, ""},
      {"a wrong secret", H{{"X-Quorvel-App-Secret", std::string(64, 'f')}}, "/r", "loja", &own, "", 403,
       "chave do app inválida"},
      {"an empty secret", H{{"X-Quorvel-App-Secret", ""}}, "/r", "loja", &own, "", 403, "chave do app inválida"},
      {"no secret, a path", H{}, "/r", "loja", &own, "", 403, noSecret},
      {"no secret, a header", H{{"X-Quorvel-App-ID", "loja"}}, "/r", "", &own, "", 403, noSecret},
      {"no secret, a Referer", H{{"Referer", "http://127.0.0.1:8800/apps/loja/"}}, "/r", "", &own, "", 403, noSecret},
      {"bound site, its app", H{}, "/r", "painel", &remote, "painel", 0, ""},
      {"bound site, its app_id", H{}, "/r?app_id=painel", "", &remote, "painel", 0, ""},
      {"bound site, names none", H{}, "/r", "", &remote, "", 400, "app?"},
      {"bound site, another app", H{}, "/r", "loja", &remote, "", 403, "origem não permitida"},
      {"bound site, its app and another", H{}, "/r?app_id=loja", "painel", &remote, "", 403, "origem não permitida"},
      {"bound site with a stolen secret", withSecret, "/r", "", &remote, "", 403, "origem não permitida"},
  };
  for (const auto& c : cases) {
    const ActingApp got = actingApp(requestWith(c.headers, c.target), *c.origin, &secrets, c.pathApp, "app?");
    EXPECT_EQ(got.appID, c.app) << c.name;
    EXPECT_EQ(got.status, c.status) << c.name;
    EXPECT_EQ(got.refusal, c.refusal) << c.name;
  }
  // Without the secrets at hand no secret counts.
  EXPECT_EQ(actingApp(requestWith(withSecret), own, nullptr, "", "app?").status, 403);
}

}  // namespace
}  // namespace quorvel
