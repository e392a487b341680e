/*
 * Checks which PowerShell path is chosen and how start codes become messages. The file check and
 * the path search are passed in as lambdas, so the results don't depend on what is installed.
 */
#include "platform/powershell_host.h"

#include <gtest/gtest.h>

#include <string>

namespace quorvel {
namespace {

TEST(WindowsPowerShell, TheSystemsOwnThenTheSearchPathThenTheBareName) {
  struct Case {
    std::string windir;
    bool ownIsFile;
    std::string searched;
    std::string want;
  };
  // A trailing backslash in windir must not double the separator, and a search result of blanks
  // counts as nothing found. With an empty windir, ownIsFile is true yet must not matter: asking
  // about any other path would fail the check inside the lambda.
  const Case cases[] = {
      {"C:\\Windows", true, "D:\\ps\\powershell.exe", "C:\\Windows\\System32\\WindowsPowerShell\\v1.0\\powershell.exe"},
      {"C:\\Windows\\", true, "", "C:\\Windows\\System32\\WindowsPowerShell\\v1.0\\powershell.exe"},
      {"C:\\Windows", false, "D:\\ps\\powershell.exe", "D:\\ps\\powershell.exe"},
      {"", true, "  ", "powershell.exe"},
      {"C:\\Windows", false, "", "powershell.exe"},
  };
  for (const auto& c : cases) {
    auto got = windowsPowerShellPath(
        c.windir,
        [&](const std::filesystem::path& p) {
          EXPECT_EQ(p.string(), "C:\\Windows\\System32\\WindowsPowerShell\\v1.0\\powershell.exe");
          return c.ownIsFile;
        },
        [&](std::string_view name) {
          EXPECT_EQ(name, "powershell.exe");
          return c.searched;
        });
    EXPECT_EQ(got.string(), c.want) << c.windir << " " << c.searched;
  }
}

TEST(ElevatedStart, ResultsAndFailures) {
  // Codes above 32 mean success, so 33 and 32 sit on either side of the boundary. Code 5, access
  // denied, has its own message without the number.
  const std::pair<long, std::string_view> starts[] = {
      {33, ""},
      {42, ""},
      {5, "a instalação do PHP foi cancelada ou não foi autorizada"},
      {32, "não foi possível iniciar a instalação do PHP (código 32)"},
      {2, "não foi possível iniciar a instalação do PHP (código 2)"},
  };
  for (auto [code, want] : starts) {
    auto s = elevatedInstallerStart(code);
    EXPECT_EQ(s ? std::string() : s.error().text(), want) << code;
  }
  // With code 0 the system's text is dropped; with another code it follows the colon.
  EXPECT_EQ(elevatedWaitedStartFailure(0, "ignorado").text(), "não foi possível iniciar a autorização de administrador");
  EXPECT_EQ(elevatedWaitedStartFailure(1223, "A operação foi cancelada pelo usuário.").text(),
            "não foi possível iniciar a autorização de administrador: A operação foi cancelada pelo usuário.");
}

}  // namespace
}  // namespace quorvel
