// The ports of the PHP servers this data root's apps run, read from a tree
// laid out like /proc: whichever process started them, and only theirs.
#include <algorithm>
#include <filesystem>
#include <string>
#include <string_view>

#include <gtest/gtest.h>

#include "base/file_io.h"
#include "base/paths.h"
#include "dataserver/php_server.h"
#include "tests/support/temp_dir.h"

namespace quorvel {
namespace {

TEST(PHPServerPorts, AreThoseOfThisDataRootsAppsFromAnyProcess) {
  TempDir root;
  ScopedEnv appdata("APPDATA", root.path().string());
  TempDir proc;
  const auto process = [&](int pid, std::string_view comm, std::initializer_list<std::string> args) {
    std::string cmdline;
    for (const auto& a : args) cmdline += a + '\0';
    std::filesystem::create_directories(proc.path() / std::to_string(pid));
    ASSERT_TRUE(writeFile(proc.path() / std::to_string(pid) / "cmdline", cmdline));
    ASSERT_TRUE(writeFile(proc.path() / std::to_string(pid) / "comm", std::string(comm) + "\n"));
  };
  const std::string loja = appDir("loja").string(), blog = appDir("blog").string();
  process(10, "php", {"php", "-S", "127.0.0.1:62010", "-t", loja, loja + "/router.php"});
  process(11, "php8.2", {"/usr/bin/php8.2", "-S", "0.0.0.0:62011", "-t", blog, blog + "/router.php"});
  process(12, "php", {"php", "-S", "127.0.0.1:8000", "-t", "/home/dev/site"});  // the user's own
  process(13, "node", {"node", "-S", "127.0.0.1:62013", "-t", loja});
  process(14, "php", {"php", "-S", "127.0.0.1:porta", "-t", loja});
  process(15, "php", {"php", "-t", loja, "-S"});
  auto ports = runningPHPServerPorts(proc.path());
  std::sort(ports.begin(), ports.end());
  EXPECT_EQ(ports, (std::vector<int>{62010, 62011}));
}

}  // namespace
}  // namespace quorvel
