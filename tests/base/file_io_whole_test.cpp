#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include "base/file_io.h"
#include "tests/support/full_disk.h"
#include "tests/support/temp_dir.h"

namespace quorvel {
namespace {

namespace fs = std::filesystem;

std::set<std::string> namesIn(const fs::path& dir) {
  std::set<std::string> out;
  for (const auto& e : fs::directory_iterator(dir)) out.insert(e.path().filename().string());
  return out;
}

using test::FullDisk;

// A page rewritten on a disk that fills at any point keeps its old bytes
// whole, says what ran out, and leaves nothing beside it.
TEST(WholeFileWrite, AFullDiskLeavesTheOldFileWholeAndNothingElse) {
  TempDir tmp;
  const fs::path page = tmp.path() / "index.html";
  const std::string old = "<h1>antiga</h1>";
  const std::string fresh(1 << 20, 'n');
  for (long room : {0L, 1L, 4096L, (1L << 19), (1L << 20) - 1}) {
    SCOPED_TRACE(room);
    ASSERT_TRUE(writeFile(page, old));
    Status s;
    {
      FullDisk disk(room);
      s = writeFile(page, fresh);
    }
    ASSERT_FALSE(s);
    EXPECT_EQ(s.error().text(), "sem espaço em disco: " + page.string());
    EXPECT_EQ(readFile(page).value_or("?"), old);
    EXPECT_EQ(namesIn(tmp.path()), std::set<std::string>{"index.html"});
  }
  // With room it goes through, and a new file takes the mode asked for.
  {
    FullDisk disk(2L << 20);
    ASSERT_TRUE(writeFile(tmp.path() / "novo.sh", fresh, 0700));
  }
  EXPECT_EQ(readFile(tmp.path() / "novo.sh").value_or(""), fresh);
  EXPECT_EQ(fs::status(tmp.path() / "novo.sh").permissions() & fs::perms::owner_all, fs::perms::owner_all);
}

// The unique-name choice holds at the moment the file is named: a name taken
// meanwhile is refused, the same writer then takes the next, and a writer
// dropped uncommitted leaves nothing.
TEST(WholeFileWrite, CommitNewNeverReplacesAndADroppedWriterLeavesNothing) {
  TempDir tmp;
  ASSERT_TRUE(writeFile(tmp.path() / "anexo.bin", "de outro"));
  {
    auto w = FileWriter::create(tmp.path() / "anexo.bin");
    ASSERT_TRUE(w) << w.error().text();
    ASSERT_TRUE(w->write("novo"));
    auto taken = w->commitNew("anexo.bin");
    ASSERT_TRUE(taken);
    EXPECT_FALSE(*taken);
    auto placed = w->commitNew("anexo-2.bin");
    ASSERT_TRUE(placed) << placed.error().text();
    EXPECT_TRUE(*placed);
  }
  EXPECT_EQ(readFile(tmp.path() / "anexo.bin").value_or(""), "de outro");
  EXPECT_EQ(readFile(tmp.path() / "anexo-2.bin").value_or(""), "novo");
  {
    auto w = FileWriter::create(tmp.path() / "largado.bin");
    ASSERT_TRUE(w);
    ASSERT_TRUE(w->write(std::string(1 << 16, 'x')));
  }
  EXPECT_EQ(namesIn(tmp.path()), (std::set<std::string>{"anexo.bin", "anexo-2.bin"}));
}

// A writer killed at many points of rewriting the same file: each time the
// file is one of the versions, whole, and nothing else is in the folder once
// the sweep has run.
TEST(WholeFileWrite, KilledAtAnyPointTheFileIsWholeAndNothingIsLeft) {
  TempDir tmp;
  const fs::path file = tmp.path() / "dados.json";
  const std::string versions[2] = {std::string(3 << 20, 'a'), std::string(2 << 20, 'b')};
  ASSERT_TRUE(writeFile(file, versions[0]));
  for (int point : {1, 2, 3, 5, 8, 13, 21, 34}) {
    SCOPED_TRACE(point);
    int progress[2];
    ASSERT_EQ(::pipe(progress), 0);
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      ::close(progress[0]);
      // Each whole write tells the parent, which kills at the point it chose.
      for (int i = 0;; ++i) {
        (void)writeFile(file, versions[i % 2]);
        const char c = 'w';
        if (::write(progress[1], &c, 1) != 1) ::_exit(1);
      }
    }
    ::close(progress[1]);
    char c;
    for (int seen = 0; seen < point && ::read(progress[0], &c, 1) == 1; ++seen) {
    }
    ::kill(child, SIGKILL);
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ::close(progress[0]);
    const auto got = readFile(file);
    ASSERT_TRUE(got);
    EXPECT_TRUE(*got == versions[0] || *got == versions[1]) << got->size();
    (void)sweepLeftovers(tmp.path());
    EXPECT_EQ(namesIn(tmp.path()), std::set<std::string>{"dados.json"});
  }
}

pid_t endedProcess() {
  const pid_t pid = ::fork();
  if (pid == 0) ::_exit(0);
  ::waitpid(pid, nullptr, 0);
  return pid;
}

void touch(const fs::path& path, bool folder, std::time_t when) {
  if (folder) fs::create_directories(path / "dentro");
  else ASSERT_TRUE(writeFile(path, "x"));
  const timeval times[2] = {{when, 0}, {when, 0}};
  ASSERT_EQ(::utimes(path.c_str(), times), 0);
}

// The sweep removes what a killed run left and nothing a running process may
// still use nor anything it did not make.
TEST(LeftoverSweep, RemovesOnlyWhatNoRunningProcessMayUse) {
  TempDir tmp;
  const std::string dead = std::to_string(endedProcess());
  const std::string self = std::to_string(::getpid());
  const std::time_t now = std::time(nullptr);
  const std::time_t twoDaysAgo = now - 2 * 24 * 3600;
  struct Case {
    std::string name;
    bool folder;
    std::time_t changed;
    bool removed;
  } cases[] = {
      {"index.html.tmp-" + dead + "-3", false, now, true},
      {".setup_loja.deb.tmp-" + dead + "-1", false, now, true},
      {".backup.zip.tmp-" + dead + "-2.a1B2c3", false, now, true},
      {"quorvel-build-" + dead + "-Ab12Cd", true, now, true},
      {"quorvel-deb-" + dead + "-Zz99aa", true, now, true},
      // Ours and running: kept.
      {"index.html.tmp-" + self + "-3", false, now, false},
      {"quorvel-build-" + self + "-Ab12Cd", true, now, false},
      {".backup.zip.tmp-" + self + "-2.a1B2c3", false, now, false},
      // The id of a running process, but changed before that process started: not its.
      {"velho.tmp-" + self + "-9", false, twoDaysAgo, true},
      // Older runs named no process: only once untouched for a day.
      {"quorvel_backup_geral.zip.Qw3rTy", false, twoDaysAgo, true},
      {"quorvel_backup_geral.zip.Qw3rTz", false, now, false},
      {"quorvel-build-Xy12Zw", true, twoDaysAgo, true},
      {"quorvel-build-Xy12Zv", true, now, false},
      // Not names the program makes.
      {"notas.tmp", false, twoDaysAgo, false},
      {"lista.tmp-12-", false, twoDaysAgo, false},
      {"foto.jpg.Qw3rTy", false, twoDaysAgo, false},
      {"quorvel-deb-" + dead + "-Fi1eee", false, twoDaysAgo, false},  // a file, not a folder
      {"outro-build-" + dead + "-Ab12Cd", true, twoDaysAgo, false},
      {"relatorio.zip", false, twoDaysAgo, false},
  };
  for (const auto& c : cases) touch(tmp.path() / c.name, c.folder, c.changed);
  // A link named like a leftover is never followed nor removed.
  fs::create_directory(tmp.path() / "alvo");
  fs::create_directory_symlink(tmp.path() / "alvo", tmp.path() / ("quorvel-deb-" + dead + "-Lk11nk"));
  (void)sweepLeftovers(tmp.path(), {"quorvel-build-", "quorvel-deb-"});
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(!fs::exists(fs::symlink_status(tmp.path() / c.name)), c.removed);
  }
  EXPECT_TRUE(fs::exists(fs::symlink_status(tmp.path() / ("quorvel-deb-" + dead + "-Lk11nk"))));
  EXPECT_TRUE(fs::exists(tmp.path() / "alvo"));
}

TEST(LeftoverSweep, OwnedTempDirsCarryTheirProcess) {
  TempDir tmp;
  auto dir = makeOwnedTempDir(tmp.path(), "quorvel-build-");
  ASSERT_TRUE(dir) << dir.error().text();
  EXPECT_EQ(dir->filename().string().rfind("quorvel-build-" + std::to_string(::getpid()) + "-", 0), 0u);
  EXPECT_EQ(sweepLeftovers(tmp.path(), {"quorvel-build-"}), 0);
  EXPECT_TRUE(fs::is_directory(*dir));
}

}  // namespace
}  // namespace quorvel
