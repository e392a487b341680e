/*
 * Drives the offer to install PHP, made when a launch fails for want of it, with fakes in place of
 * the message boxes, the PowerShell host, the executable lookup and the quit. An error first has
 * to be recognised as a missing interpreter; then the host's availability decides between a notice
 * with package names and the elevated road. That road asks, locates the executable, runs the
 * installer elevated, starts the hidden relaunch script and quits, and the tests stop it at
 * several of these points.
 */
#include "dataserver/php_install_offer.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "dataserver/powershell_script.h"
#include "tests/dataserver/fake_powershell.h"
#include "tests/support/temp_dir.h"

namespace quorvel {
namespace {

namespace fs = std::filesystem;

// Compared whole when the user says no, and on Linux as a prefix followed by a colon and the
// packages, so it carries no closing full stop.
constexpr std::string_view kRefused =
    "este aplicativo precisa do PHP instalado para usar as funções embutidas do servidor de dados";

TEST(MissingPHPError, OnlyAMissingInterpreterIsTaken) {
  const Error missing("PHP não encontrado. Instale o PHP no PATH ou coloque php em /x/sys/php", ErrorKind::NotInstalled);
  // The wrapped row and the row with a cause require the NotInstalled kind to be found through
  // added context; the NotFound row shows that a missing file is a different case.
  const std::pair<Error, bool> cases[] = {
      {missing, true},
      {missing.wrap("falha"), true},
      {Error::withCause("não foi possível iniciar o servidor de dados", missing), true},
      // The phrase alone is no missing interpreter: only the search for one says so.
      {Error("PHP não encontrado"), false},
      {Error("open /x/sys/php/php.ini: No such file or directory", ErrorKind::NotFound), false},
      {Error("PHP inválido: exit status 255 Segmentation fault"), false},
      {Error("validação do PHP expirou", ErrorKind::Timeout), false},
      {Error("o PHP em /usr/bin/php não tem o driver PDO SQLite, de que o Servidor de dados precisa"), false},
  };
  for (const auto& [error, want] : cases) {
    EXPECT_EQ(isMissingDataServerPHPError(error), want) << error.text();
    test::FakePowerShellHost ps;
    ps.isAvailable = false;
    PHPInstallOfferDeps deps{.powershell = &ps};
    EXPECT_EQ(handleMissingDataServerPHPOnLaunch(deps, error).taken, want) << error.text();
  }
}

// Keeps questions and notices apart, so a test can tell which kind of box appeared; answer starts
// as false, which is a no.
struct Boxes {
  std::vector<std::string> asked, told;
  bool answer = false;
  // The callbacks hold this, so the Boxes object has to stay in place for as long as deps may call
  // them.
  void into(PHPInstallOfferDeps& deps) {
    deps.ask = [this](const std::string& title, const std::string& text) {
      EXPECT_EQ(title, "Quorvel - PHP necessário");
      asked.push_back(text);
      return answer;
    };
    deps.tell = [this](const std::string& title, const std::string& text) {
      EXPECT_EQ(title, "Quorvel - PHP necessário");
      told.push_back(text);
    };
  }
};

TEST(PHPInstallOffer, OnLinuxItNamesThePackagesAndRunsNothing) {
  test::FakePowerShellHost ps;
  ps.isAvailable = false;
  Boxes boxes;
  int quits = 0;
  PHPInstallOfferDeps deps{.powershell = &ps};
  boxes.into(deps);
  deps.quit = [&] { ++quits; };
  deps.executablePath = [] { return Result<fs::path>(fs::path("/usr/bin/quorvel")); };

  auto outcome =
      handleMissingDataServerPHPOnLaunch(deps, Error("PHP não encontrado. Instale o PHP no PATH", ErrorKind::NotInstalled));
  ASSERT_TRUE(outcome.taken);
  // Taken and still a failure: the error was recognised, but nothing was installed, so the launch
  // gets a refusal with the commands to run.
  ASSERT_FALSE(outcome.result);
  EXPECT_EQ(outcome.result.error().text(),
            std::string(kRefused) + ": instale os pacotes php-cli e php-sqlite3 (sudo apt install php-cli php-sqlite3) e "
                                    "abra o aplicativo novamente");
  EXPECT_TRUE(boxes.asked.empty());
  ASSERT_EQ(boxes.told.size(), 1u);
  EXPECT_EQ(boxes.told[0],
            "Este aplicativo precisa do PHP instalado para usar as funções embutidas do servidor de dados.\n\nInstale os "
            "pacotes php-cli e php-sqlite3 do Debian (num terminal: sudo apt install php-cli php-sqlite3) e abra o "
            "aplicativo novamente.");
  EXPECT_TRUE(ps.scripts.empty());
  EXPECT_EQ(quits, 0);
}

// The road of a system with an elevation prompt, step by step, on fakes.
class ElevatedOffer : public ::testing::Test {
 protected:
  // The callbacks read exe_, boxes_ and quits_ through this at call time, so a test can change the
  // answer or the path after SetUp.
  void SetUp() override {
    boxes_.into(deps_);
    deps_.powershell = &ps_;
    deps_.executablePath = [this] { return exe_; };
    deps_.arguments = [] { return std::vector<std::string>{"--open-app", "d'avila", ""}; };
    deps_.quit = [this] { ++quits_; };
  }
  fs::path scriptPath(std::string_view prefix) { return dataServerTempScriptPath(prefix); }

  TempDir tmp_;
  // Needs tmp_ declared above it, because members are initialised in declaration order and this
  // one reads its path.
  ScopedEnv tmpdir_{"TMPDIR", tmp_.path().string()};
  test::FakePowerShellHost ps_;
  Boxes boxes_;
  PHPInstallOfferDeps deps_;
  Result<fs::path> exe_ = fs::path("C:\\Programas\\Quorvel\\quorvel.exe");
  int quits_ = 0;
};

TEST_F(ElevatedOffer, ANoKeepsTheProgramWithTheRefusal) {
  auto s = promptInstallDataServerPHPOnLaunch(deps_);
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().text(), kRefused);
  ASSERT_EQ(boxes_.asked.size(), 1u);
  EXPECT_EQ(boxes_.asked[0],
            "Este aplicativo precisa do PHP instalado para usar as funções embutidas do servidor de dados.\r\n\r\nDeseja "
            "instalar o PHP agora?");
  EXPECT_TRUE(boxes_.told.empty());
  EXPECT_TRUE(ps_.scripts.empty());
  EXPECT_FALSE(fs::exists(scriptPath("quorvel-install-php-")));
  EXPECT_EQ(quits_, 0);
}

TEST_F(ElevatedOffer, FailuresBeforeTheHandOverKeepTheProgramOpen) {
  boxes_.answer = true;
  // The user has agreed, but without the executable's path the program could not be reopened, so
  // the lookup has to fail before any script runs.
  exe_ = fail("readlink: acesso negado");
  auto s = promptInstallDataServerPHPOnLaunch(deps_);
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().text(), "não foi possível localizar o executável para reabrir o aplicativo: readlink: acesso negado");
  EXPECT_TRUE(ps_.scripts.empty());

  exe_ = fs::path("C:\\q.exe");
  ps_.answerScript = [](const test::FakePowerShellHost::Script&) {
    return Status(fail("a instalação do PHP foi cancelada ou não foi autorizada"));
  };
  s = promptInstallDataServerPHPOnLaunch(deps_);
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().text(), "a instalação do PHP foi cancelada ou não foi autorizada");
  // Just the refused installer is recorded: the first attempt reached no script, and the failure
  // keeps the relaunch script from starting.
  ASSERT_EQ(ps_.scripts.size(), 1u);
  EXPECT_EQ(ps_.scripts[0].how, "elevated");
  EXPECT_EQ(ps_.scripts[0].path, scriptPath("quorvel-install-php-"));
  // Nothing waits to reopen the program; the installer's file stays.
  EXPECT_FALSE(fs::exists(scriptPath("quorvel-relaunch-")));
  EXPECT_TRUE(fs::exists(scriptPath("quorvel-install-php-")));
  EXPECT_EQ(quits_, 0);
}

TEST_F(ElevatedOffer, AYesHandsOverToTheInstallerAndQuits) {
  boxes_.answer = true;
  // A result of an earlier attempt must not reopen the program before this one ends.
  const fs::path result = scriptPath("quorvel-install-php-").replace_extension(".result");
  ASSERT_TRUE(writeFile(result, "ok"));

  ASSERT_TRUE(promptInstallDataServerPHPOnLaunch(deps_));
  ASSERT_EQ(boxes_.told.size(), 1u);
  EXPECT_EQ(boxes_.told[0],
            "O PHP será instalado e este aplicativo será fechado.\r\n\r\nApós o término da instalação, o aplicativo será "
            "aberto novamente.");
  EXPECT_FALSE(fs::exists(result));
  ASSERT_EQ(ps_.scripts.size(), 2u);
  EXPECT_EQ(ps_.scripts[0].how, "elevated");
  EXPECT_EQ(ps_.scripts[0].path, scriptPath("quorvel-install-php-"));
  // Only the script with the user's own rights reopens the program.
  EXPECT_EQ(ps_.scripts[1].how, "hidden");
  EXPECT_EQ(ps_.scripts[1].path, scriptPath("quorvel-relaunch-"));
  const std::string& installer = ps_.scripts[0].text;
  const std::string& relaunch = ps_.scripts[1].text;
  EXPECT_EQ(installer.find("quorvel.exe"), std::string::npos);
  // Both scripts name the same file, which is how the relaunch script learns how the elevated one
  // ended.
  EXPECT_NE(installer.find("$resultFile = '" + result.string() + "'\n"), std::string::npos);
  EXPECT_NE(relaunch.find("$resultFile = '" + result.string() + "'\n"), std::string::npos);
  EXPECT_NE(relaunch.find("$relaunchPath = 'C:\\Programas\\Quorvel\\quorvel.exe'\n"), std::string::npos);
  // Of the three arguments, d'avila has its quote doubled for a single-quoted PowerShell text and
  // the empty one is dropped.
  EXPECT_NE(relaunch.find("$relaunchArgs = @('--open-app', 'd''avila')\n"), std::string::npos);
  EXPECT_EQ(quits_, 1);
}

}  // namespace
}  // namespace quorvel
