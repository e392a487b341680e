/*
 * Redirects the environment into a temporary root, plants entries in the folders that
 * currentWorkspaceFolders reports, runs sweepWorkspaceLeftovers once and checks which entries are
 * gone. The redirection has to come before the folders are asked for, or the sweep would run over
 * the real home. Temporary names carry a process id, and the same kind of name must go for an
 * ended process and stay for this one.
 */
#include "workspace/leftover_sweep.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "base/file_io.h"
#include "base/paths.h"
#include "tests/support/temp_dir.h"

namespace quorvel {
namespace {

namespace fs = std::filesystem;

// What a killed run left in each folder the workspace writes goes at the next
// start; what the running program (or a user) has there stays.
TEST(WorkspaceLeftovers, TheStartSweepsEveryFolderTheWorkspaceWrites) {
  TempDir root;
  ScopedEnv appdata("APPDATA", (root.path() / "dados").string());
  ScopedEnv home("HOME", (root.path() / "casa").string());
  ScopedEnv xdg("XDG_CONFIG_HOME", (root.path() / "casa" / ".config").string());
  ScopedEnv tmp("TMPDIR", (root.path() / "tmp").string());
  // Forking and reaping a child gives an id that was real and now belongs to no process. Without
  // the wait the child would stay a zombie, whose id still exists.
  const pid_t gone = ::fork();
  if (gone == 0) ::_exit(0);
  ::waitpid(gone, nullptr, 0);
  const std::string dead = std::to_string(gone);
  const std::string self = std::to_string(::getpid());
  const WorkspaceFolders f = currentWorkspaceFolders();
  ASSERT_EQ(f.downloads, root.path() / "casa" / "Downloads");
  const fs::path app = f.apps / "loja";
  const fs::path left[] = {
      app / ("index.html.tmp-" + dead + "-1"),
      app / "backup" / (".loja_backup.zip.tmp-" + dead + "-2.Ab12Cd"),
      f.downloads / (".quorvel_backup_geral.zip.tmp-" + dead + "-3"),
      f.sys / ("quorvel.db.tmp-" + dead + "-4"),
      f.root / ("x.tmp-" + dead + "-5"),
      f.temp / ("quorvel-general-backup-" + dead + "-Qq11ww"),
  };
  const fs::path kept[] = {
      app / "index.html",
      app / ("pagina.html.tmp-" + self + "-1"),
      f.downloads / "quorvel_backup_geral_20261217.zip",
      f.temp / ("quorvel-general-backup-" + self + "-Qq11ww"),
  };
  for (const auto& p : left) {
    ASSERT_TRUE(makeDirs(p.parent_path()));
    // The folder gets a child, so removing it has to be recursive.
    if (p.filename().string().starts_with("quorvel-general-backup-")) ASSERT_TRUE(makeDirs(p / "copia"));
    else ASSERT_TRUE(writeFile(p, "x"));
  }
  for (const auto& p : kept) {
    ASSERT_TRUE(makeDirs(p.parent_path()));
    if (p.filename().string().starts_with("quorvel-general-backup-")) ASSERT_TRUE(makeDirs(p));
    else ASSERT_TRUE(writeFile(p, "x"));
  }
  // The count is by entry, not by file: the backup folder and its copia inside add one, which
  // makes six.
  EXPECT_EQ(sweepWorkspaceLeftovers(f), static_cast<int>(std::size(left)));
  for (const auto& p : left) EXPECT_FALSE(fs::exists(p)) << p;
  for (const auto& p : kept) EXPECT_TRUE(fs::exists(p)) << p;
}

}  // namespace
}  // namespace quorvel
