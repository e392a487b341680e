/*
 * Checks how text is made ready for PowerShell on its way through three layers: literals inside a
 * script, arguments on a Windows command line, and the script file on disk. The first three tests
 * compare pure string results against tables. The last one works on real files in a temporary
 * folder, and its steps build on each other, since each write meets what the step before left
 * under the same name.
 */
#include "dataserver/powershell_script.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "base/file_io.h"
#include "tests/support/temp_dir.h"

namespace quorvel {
namespace {

namespace fs = std::filesystem;

// Each quote is doubled and one plain pair is put around the whole, so two quotes alone become 2 *
// 2 + 2 = 6.
TEST(PowerShellQuoted, DoublesEverySingleQuotePowerShellKnows) {
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"", "''"},
      {"C:\\php", "'C:\\php'"},
      {"O'Brien", "'O''Brien'"},
      {"''", "''''''"},
      // U+2018, U+2019, U+201A and U+201B end a PowerShell text as well.
      {"a\u2018b\u2019c\u201ad\u201be", "'a\u2018\u2018b\u2019\u2019c\u201a\u201ad\u201b\u201be'"},
      {"x' ; Remove-Item C:\\ -Recurse ; '", "'x'' ; Remove-Item C:\\ -Recurse ; '''"},
      // Other characters pass untouched, the double quote and "$" included.
      {"\"$env:Path\" \u00e7\u00e3o \u201cdupla\u201d", "'\"$env:Path\" \u00e7\u00e3o \u201cdupla\u201d'"},
  };
  for (auto [in, want] : cases) EXPECT_EQ(powerShellQuoted(in), want) << in;
}

TEST(PowerShellArrayLiteral, QuotesTheItemsThatAreNotBlank) {
  const std::pair<std::vector<std::string>, std::string_view> cases[] = {
      {{}, "@()"},
      {{"", "  ", "\t"}, "@()"},
      {{"--open-app", "loja"}, "@('--open-app', 'loja')"},
      // Tested trimmed, written untrimmed.
      {{" a ", "", "b'c"}, "@(' a ', 'b''c')"},
  };
  for (const auto& [items, want] : cases) EXPECT_EQ(dataServerPowerShellArrayLiteral(items), want) << want;
}

// Backslashes count only in front of a double quote. "C:\pasta\" needs no quoting and keeps its
// single trailing one, while "C:\a b\" is quoted for its space and must double it, or it would
// escape the closing quote. In a\"b the one backslash becomes two, plus a third that escapes the
// quote.
TEST(WindowsCommandLine, ArgumentsReadBackAsThemselves) {
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"-File", "-File"},
      {"", "\"\""},
      {"C:\\Users\\Ana Paula\\x.ps1", "\"C:\\Users\\Ana Paula\\x.ps1\""},
      {"C:\\pasta\\", "C:\\pasta\\"},
      {"C:\\a b\\", "\"C:\\a b\\\\\""},
      {"diz \"oi\"", "\"diz \\\"oi\\\"\""},
      {"a\\\"b", "\"a\\\\\\\"b\""},
  };
  for (auto [in, want] : cases) EXPECT_EQ(windowsCommandLineArgument(in), want) << in;
  EXPECT_EQ(dataServerPowerShellFileParameters("C:\\Temp\\quorvel install.ps1"),
            "-NoProfile -ExecutionPolicy Bypass -File \"C:\\Temp\\quorvel install.ps1\"");
}

TEST(TempPowerShellScript, IsWrittenPrivateAsGivenAndReplacesAnEarlierOne) {
  TempDir tmp;
  // Must come before the path is asked for, so that the script lands in this test's own folder.
  ScopedEnv tmpdir{"TMPDIR", tmp.path().string()};
  const fs::path want = tmp.path() / ("quorvel-install-php-" + std::to_string(::getpid()) + ".ps1");
  EXPECT_EQ(dataServerTempScriptPath("quorvel-install-php-"), want);

  // A link planted under the name must be replaced, never written through.
  const fs::path victim = tmp.path() / "victim.txt";
  ASSERT_TRUE(writeFile(victim, "intacto"));
  fs::create_symlink(victim, want);

  const std::string text = "$a = 'ação'\nWrite-Host $a\n";
  auto path = writeTempDataServerPowerShellScript("quorvel-install-php-", text);
  ASSERT_TRUE(path) << path.error().text();
  EXPECT_EQ(*path, want);
  // Checked on the name itself, because the stat below follows links and could not tell the
  // difference.
  EXPECT_FALSE(fs::is_symlink(want));
  EXPECT_EQ(*readFile(victim), "intacto");
  EXPECT_EQ(*readFile(want), text);  // no byte-order mark, line ends untouched
  struct stat st {};
  ASSERT_EQ(::stat(want.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  // The process id in the name is unchanged, so this write meets the first script; being shorter,
  // it would also show any leftover tail.
  ASSERT_TRUE(writeTempDataServerPowerShellScript("quorvel-install-php-", "segundo\n"));
  EXPECT_EQ(*readFile(want), "segundo\n");

  // A folder in the way cannot be replaced.
  fs::remove(want);
  // The inner folder keeps the outer one from being empty, so a plain remove cannot clear it
  // either.
  fs::create_directories(want / "dentro");
  auto failed = writeTempDataServerPowerShellScript("quorvel-install-php-", text);
  ASSERT_FALSE(failed);
  EXPECT_TRUE(failed.error().text().starts_with("não foi possível preparar o script do PowerShell: ")) << failed.error().text();
}

}  // namespace
}  // namespace quorvel
