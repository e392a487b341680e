/*
 * Compares the generated PowerShell texts with stored copies, then checks by search the parts
 * where a slip would matter. A shared set of settings with fixed hashes and paths keeps the output
 * the same from run to run. The later tests change single values to look at quoting and empty
 * lists, and look at the order of checks.
 */
#include "dataserver/php_install_script.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "base/file_io.h"

namespace quorvel {
namespace {

namespace fs = std::filesystem;

// The reviewed texts, kept beside the tests.
std::string golden(std::string_view name) {
  const fs::path path = fs::path(QUORVEL_SOURCE_DIR) / "tests/dataserver/scripts" / name;
  auto want = readFile(path);
  // A file that cannot be read yields a text with its path, so the comparison fails and shows
  // which file was wanted.
  return want ? *want : "<" + path.string() + " missing>";
}

PHPInstallerSettings sampleSettings() {
  auto s = defaultPHPInstallerSettings();
  s.phpDir = "C:\\php";
  // Needs at least three default sources; the first two hashes differ only in letter case.
  s.sources[0].sha256 = "AA11";
  s.sources[1].sha256 = "aa11";
  s.sources[2].sha256 = "BB22";
  s.sources.push_back({"  ", "CC33"});  // a blank address is no source
  return s;
}

TEST(PHPInstallScript, TextsByteForByte) {
  const fs::path result = "C:\\Users\\Ana\\AppData\\Local\\Temp\\quorvel-install-php-4242.result";
  const std::string installer = dataServerPHPInstallScript(sampleSettings(), result);
  EXPECT_EQ(installer, golden("php_install.ps1"));
  const std::string relaunch = dataServerPHPRelaunchScript("C:\\Program Files\\Quorvel\\quorvel.exe",
                                                           {"--open-app", "d'avila", " ", "--app-url-suffix", "#a b"},
                                                           result);
  EXPECT_EQ(relaunch, golden("php_relaunch.ps1"));
  for (const std::string* text : {&installer, &relaunch}) {
    EXPECT_EQ(text->find('\r'), std::string::npos);
    EXPECT_FALSE(text->starts_with("\xEF\xBB\xBF"));
  }
}

TEST(PHPInstallScript, ValuesStayInsideTheirTexts) {
  auto s = sampleSettings();
  s.phpDir = "C:\\p'hp\u2019";
  s.sources = {{"https://x/a'b", "d\u2018"}};
  s.runtimePublisher = "Maker 'Inc'";
  const std::string text = dataServerPHPInstallScript(s, "C:\\T\\r'esult");
  for (std::string_view line : {"$phpDir = 'C:\\p''hp\u2019\u2019'\n", "  @{ Url = 'https://x/a''b'; Sha256 = 'd\u2018\u2018' }\n",
                                "$runtimePublisher = 'Maker ''Inc'''\n", "$resultFile = 'C:\\T\\r''esult'\n"})
    EXPECT_NE(text.find(line), std::string::npos) << line;

  // No source at all still makes a script, which fails with the download text.
  s.sources.clear();
  EXPECT_NE(dataServerPHPInstallScript(s, "r").find("$sources = @()\n"), std::string::npos);
  EXPECT_NE(dataServerPHPRelaunchScript("q.exe", {}, "r").find("$relaunchArgs = @()\n"), std::string::npos);
}

TEST(PHPInstallScript, TheInstallerNeverStartsTheProgram) {
  const std::string text = dataServerPHPInstallScript(sampleSettings(), "r");
  EXPECT_EQ(text.find("relaunch"), std::string::npos);
  // Each downloaded package is checked before it is expanded.
  EXPECT_LT(text.find("Get-FileHash"), text.find("Expand-Archive"));
  // The signature is looked at before the quiet install starts, as a check after it would come too
  // late.
  EXPECT_LT(text.find("Get-AuthenticodeSignature"), text.find("'/install', '/quiet', '/norestart'"));
}

}  // namespace
}  // namespace quorvel
