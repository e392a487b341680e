/*
 * Exercises making a general backup, restoring it in its three modes and settling a restore that
 * was cut short, against real files, SQLite catalogues and ZIP archives in a temporary folder. The
 * fixture builds two data roots, backs up the old one through the program and leaves db_ open on
 * the current one; APPDATA decides which root the path functions answer with. Tests then restore
 * or refuse an archive and compare what is on disk before and after. The kill tests close db_, run
 * the restore in a forked child and open the catalogue afresh to check what the child left behind.
 */
#include "workspace/general_backup.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sqlite3.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>
#include <zip.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "base/ascii.h"
#include "base/file_io.h"
#include "base/identifier.h"
#include "base/paths.h"
#include "core/server/local_app_server.h"
#include "tests/support/fake_window_shell.h"
#include "tests/support/fakes.h"
#include "tests/support/http_test_client.h"
#include "tests/support/file_tree.h"
#include "tests/support/temp_dir.h"
#include "tests/workspace/task_token_fixture.h"
#include "tests/workspace/zip_fixture.h"
#include "workspace/backup_archive.h"
#include "workspace/general_backup_ops.h"
#include "workspace/general_restore.h"
#include "workspace/module.h"

namespace quorvel {
namespace {

namespace fs = std::filesystem;

void put(const fs::path& file, std::string_view bytes) {
  // A failed ASSERT returns from this helper alone: the failure is recorded, but the calling test
  // carries on to its next line.
  ASSERT_TRUE(makeDirs(file.parent_path()));
  ASSERT_TRUE(writeFile(file, bytes));
}

ManagedApp app(std::string id, std::string name) {
  return ManagedApp{.id = id, .name = name, .description = "desc " + name, .created_at = "2025-01-01 10:00:00",
                    .updated_at = "2025-01-02 10:00:00", .is_remote = false};
}

// A catalogue file made by running SQL on a fresh file.
std::string catalogueBytes(const fs::path& file, const std::string& sql) {
  sqlite3* c = nullptr;
  // EXPECT is used because ASSERT needs a function returning void. The bytes are read after the
  // close, so the connection has nothing left to write and the one file holds the whole database.
  EXPECT_EQ(sqlite3_open(file.c_str(), &c), SQLITE_OK);
  EXPECT_EQ(sqlite3_exec(c, sql.c_str(), nullptr, nullptr, nullptr), SQLITE_OK) << sqlite3_errmsg(c);
  sqlite3_close(c);
  return readFile(file).value_or("");
}

constexpr std::string_view kAppsTable =
    "CREATE TABLE apps (id TEXT PRIMARY KEY, name TEXT, description TEXT, created_at TEXT, updated_at TEXT);";
constexpr std::string_view kRequirementsTable =
    "CREATE TABLE requirements (id INTEGER PRIMARY KEY, app_id TEXT, content TEXT, created_at TEXT, updated_at TEXT);";

// A general backup holding the given catalogue and one app folder.
void writeGeneralBackup(const fs::path& path, const std::string& catalogue,
                        std::vector<std::pair<std::string, std::string>> more = {}) {
  // The metadata entry is what marks the ZIP as a general backup, and data lives under appdata/.
  // The folder is that of app x, so a catalogue with a row for x finds its files; entries in
  // `more` come last and may add folders or files for other apps.
  std::vector<std::pair<std::string, std::string>> entries = {
      {"quorvel-general-backup.json", "{}"},
      {"appdata/sys/quorvel.db", catalogue},
      {"appdata/apps/x/index.html", "x"},
  };
  entries.insert(entries.end(), more.begin(), more.end());
  writeArchive(path, entries);
}

// The data root as the user would find it, the staging folder (the task
// page's input) left aside, and the catalogue's shared-memory index too,
// which every reader writes.
std::map<std::string, std::string> dataRootTree() {
  auto tree = treeOf(productRootDir());
  // The task-tokens folder is left out as well, so a comparison around a request does not depend
  // on what happens to the token files it uses.
  std::erase_if(tree, [](const auto& e) {
    return e.first.starts_with("sys/general-backup-stage") || e.first.starts_with("sys/task-tokens/") ||
           e.first.ends_with(".db-shm");
  });
  return tree;
}

// The paths where two trees differ, for a short failure message.
std::string treeDifference(const std::map<std::string, std::string>& a, const std::map<std::string, std::string>& b) {
  // Paths missing from b or with other content come out plain, and paths found in b alone get a
  // plus sign. With a = {x:1, y:2} and b = {y:3, z:4} the result is " x y +z"; equal trees give an
  // empty string, which is what the callers compare with.
  std::string out;
  for (const auto& [k, v] : a)
    if (!b.contains(k) || b.at(k) != v) out += " " + k;
  for (const auto& [k, v] : b)
    if (!a.contains(k)) out += " +" + k;
  return out;
}

// Two data roots in one folder: "now" with apps a and b, "old" with b' and c,
// whose general backup is made by the program itself.
class GeneralBackup : public testing::Test {
 protected:
  void SetUp() override {
    // Order matters here: HOME's folder must exist before a backup is written to its Downloads,
    // and each useRoot must come before the Database opens and the files are put, since both land
    // under the root APPDATA names at that moment.
    ASSERT_TRUE(makeDirs(home()));
    useRoot("old");
    {
      Database old;
      ASSERT_TRUE(old.init());
      ASSERT_TRUE(old.createApp(app("b", "B do backup")));
      ASSERT_TRUE(old.createApp(app("c", "C")));
      // The spaces around the note and the skill nao_existe are there to be lost: after a restore
      // the mode test expects the note trimmed and web_get as the one skill of b.
      ASSERT_TRUE(old.addRequirement("b", " nota antiga de b "));
      ASSERT_TRUE(old.replaceAppSkills("b", {"web_get", "nao_existe"}));
      ASSERT_TRUE(old.setConfig("remote_app.b", "url", "https://b.example"));
      ASSERT_TRUE(old.setConfig("distribution_port", "b|x", "51000"));
      // This row belongs to no app. The current root holds "atual" under the same key, so a
      // restore that wrongly copied it would show up as "fora".
      ASSERT_TRUE(old.setConfig("window", "size", "fora"));
      put(appDir("b") / "index.html", "b novo");
      put(appDir("b") / "versoes" / "v1" / "index.html", "b versao");
      put(appDir("b") / "backup" / "b_1.zip", "zip de b");
      put(appDir("c") / "index.html", "c");
      // The backup is made while the old catalogue is still open, so it has to include rows that
      // this connection has just written.
      auto made = CreateGeneralBackup(&old);
      ASSERT_TRUE(made) << made.error().text();
      backup_ = *made;
    }
    useRoot("now");
    ASSERT_TRUE(db_.init());
    ASSERT_TRUE(db_.createApp(app("a", "A")));
    ASSERT_TRUE(db_.createApp(app("b", "B atual")));
    ASSERT_TRUE(db_.addRequirement("b", "nota atual de b"));
    ASSERT_TRUE(db_.replaceAppSkills("b", {"smtp_email"}));
    ASSERT_TRUE(db_.setConfig("remote_app.b", "atual", "x"));
    ASSERT_TRUE(db_.setConfig("window", "size", "atual"));
    put(appDir("a") / "index.html", "a");
    put(appDir("b") / "index.html", "b atual");
    put(appDir("b") / "so-atual.txt", "x");
    // A folder with no row in the catalogue. A "replace" restore removes it, and the other two
    // modes leave it in place.
    put(productAppsDir() / "solto" / "f.txt", "sem catálogo");
  }

  fs::path home() const { return dir_.path() / "home"; }
  // The catalogue entry is a database of its own holding what the live one holds.
  void expectTheLiveCatalogue(const ArchiveEntry& catalogue) {
    // The bytes are written alone under a new name, with no -wal file beside them. Rows that had
    // stayed in the live catalogue's write-ahead log would be missing here and the count of two
    // would fail.
    const fs::path copy = dir_.path() / "copia.db";
    ASSERT_TRUE(writeFile(copy, catalogue.bytes));
    auto snaps = loadGeneralBackupAppSnapshots(copy);
    ASSERT_TRUE(snaps) << snaps.error().text();
    ASSERT_EQ(snaps->size(), 2u);
    EXPECT_EQ((*snaps)[1].app.name, "B atual");
  }

  // A backup big enough that kills land in every phase of its restore: b with
  // 400 files and six more apps of 200. The "now" data root is kept aside as
  // it is, for reset() to put back before each run.
  void useLargeBackup() {
    const fs::path old = dir_.path() / "old";
    // With the 1,200 files put below for n0 to n5, this makes 1,600 files of 2,000 bytes, about
    // 3.2 MB for the restore to write. The paths are spelled out from the old root because APPDATA
    // still names "now" at this point.
    for (int k = 0; k < 400; ++k) put(old / "quorvel" / "apps" / "b" / ("f" + std::to_string(k)), std::string(2000, 'n'));
    {
      // Points APPDATA at the old root for this block alone. It is declared before the Database,
      // so the catalogue is closed before the variable goes back to "now".
      ScopedEnv oldRoot("APPDATA", old.string());
      Database d;
      ASSERT_TRUE(d.init());
      for (int k = 0; k < 6; ++k) {
        const std::string id = "n" + std::to_string(k);
        ASSERT_TRUE(d.createApp(app(id, id)));
        for (int f = 0; f < 200; ++f)
          put(old / "quorvel" / "apps" / id / ("f" + std::to_string(f)), std::string(2000, 'n'));
      }
      auto made = CreateGeneralBackup(&d);
      ASSERT_TRUE(made);
      backup_ = *made;
    }
    // Closed first, so the copy below is taken from a catalogue nobody is writing. db_ stays
    // closed from here on: tests that call this open a Database of their own after each child has
    // ended.
    db_.close();
    fs::copy(dir_.path() / "now", pristine(), fs::copy_options::recursive);
  }
  fs::path pristine() const { return dir_.path() / "pristine"; }
  void reset() {
    // The whole root is deleted and copied back, the catalogue included, so no connection to it
    // may be open and no child may still be running when this is called.
    fs::remove_all(dir_.path() / "now");
    fs::copy(pristine(), dir_.path() / "now", fs::copy_options::recursive);
  }
  // A child process running a "replace" restore of the backup, `before` run in it first.
  pid_t restoreInChild(const std::function<void()>& before = {}) {
    const pid_t pid = ::fork();
    // The child leaves through _exit on each path, so it never returns into the test and never
    // runs the fixture's destructors, which would act on the parent's temporary folder. Its exit
    // status tells the parent what happened: 0 restored, 1 restore refused, 2 catalogue not
    // opened, and 3 when the timer set by killAfterProcessorTime could not be made.
    if (pid == 0) {
      if (before) before();
      Database d;
      if (!d.init()) ::_exit(2);
      auto r = restoreGeneralBackup(d, backup_, "replace");
      ::_exit(r ? 0 : 1);
    }
    return pid;
  }
  // How much processor time one restore takes, for the spread of the kills:
  // the least of a few. The kills count the child's own processor time, not
  // the clock, so a busy machine, which slows the child and wakes a sleeping
  // parent late, moves no kill past the end. The data root is left restored.
  std::chrono::microseconds quickestRestore() {
    // Starts at the largest value so the first run always replaces it. Taking the least of three
    // keeps the kill moments inside the span that even a quick restore uses.
    auto whole = std::chrono::microseconds::max();
    for (int run = 0; run < 3; ++run) {
      reset();
      int status = 0;
      struct rusage usage {};
      ::wait4(restoreInChild(), &status, 0, &usage);
      EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
      // User and system time are added, because the timer's clock counts both. For example,
      // 0.030000 s of user and 0.050000 s of system time give 80,000 microseconds.
      const auto used = std::chrono::seconds(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
                        std::chrono::microseconds(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec);
      whole = std::min(whole, std::chrono::duration_cast<std::chrono::microseconds>(used));
    }
    return whole;
  }
  // In the child: SIGKILL once it has used this much processor time.
  static void killAfterProcessorTime(long us) {
    // This has to run in the child after the fork: timers made with timer_create are not
    // inherited, and the clock named below measures the process that creates the timer.
    sigevent ev{};
    ev.sigev_notify = SIGEV_SIGNAL;
    ev.sigev_signo = SIGKILL;
    timer_t timer{};
    if (::timer_create(CLOCK_PROCESS_CPUTIME_ID, &ev, &timer) != 0) ::_exit(3);
    itimerspec at{};
    // Splits the microseconds into whole seconds and a rest in nanoseconds: 2,500,000 becomes 2 s
    // and 500,000,001 ns. The rest is at most 999,999,001, so adding one keeps it below the one
    // billion that timer_settime refuses.
    at.it_value.tv_sec = us / 1000000;
    at.it_value.tv_nsec = (us % 1000000) * 1000 + 1;  // zero would disarm it
    if (::timer_settime(timer, 0, &at, nullptr) != 0) ::_exit(3);
  }
  // emplace destroys the ScopedEnv it holds before it builds the next one, so the old guard cannot
  // undo the new value afterwards.
  void useRoot(const std::string& name) { appdata_.emplace("APPDATA", (dir_.path() / name).string()); }

  std::vector<std::string> ids() {
    std::vector<std::string> out;
    auto listed = db_.listApps();
    for (const auto& a : *listed) out.push_back(a.id);
    return out;
  }

  // Declaration order is relied on. home_ and the roots are built from dir_, so dir_ comes first;
  // and as members are destroyed in reverse, db_ closes before the environment guards end and
  // before the temporary folder goes.
  TempDir dir_;
  ScopedEnv home_{"HOME", (dir_.path() / "home").string()};
  ScopedEnv xdg_{"XDG_CONFIG_HOME", std::nullopt};
  std::optional<ScopedEnv> appdata_;
  Database db_;
  std::string backup_;
};

TEST_F(GeneralBackup, TheArchiveHoldsTheDataRootWithAConsistentCatalogue) {
  // The staging folder itself must stay out of the archive, while its sibling with the longer name
  // must go in. A filter that compared a bare prefix without the closing slash would lose the
  // sibling.
  put(productSysDir() / "general-backup-stage" / "general-restore-1.zip", "staged");
  put(productSysDir() / "general-backup-stage-old" / "x.txt", "old");
  ASSERT_TRUE(makeDirs(productAppsDir() / "vazio"));
  // Checks the starting point: the open catalogue has a write-ahead log, so copying the main file
  // by itself could miss rows. The archive must carry those rows and still hold no -wal or -shm
  // entry.
  ASSERT_TRUE(fs::exists(productSysDir() / "quorvel.db-wal"));
  ::chmod((appDir("a") / "index.html").c_str(), 0640);
  auto path = CreateGeneralBackup(&db_);
  ASSERT_TRUE(path) << path.error().text();
  EXPECT_EQ(fs::path(*path).parent_path(), home() / "Downloads");
  EXPECT_TRUE(fs::path(*path).filename().string().starts_with("quorvel_backup_geral_"));
  auto entries = readArchive(*path);
  ASSERT_FALSE(entries.empty());
  // The metadata must be the first entry, with its keys in exactly the order listed below; parsing
  // into an ordered object is what makes that order visible to the test.
  EXPECT_EQ(entries[0].name, "quorvel-general-backup.json");
  EXPECT_TRUE(entries[0].bytes.starts_with("{\n  \"contents\": \"app-folders-and-quorvel-database\",\n  \"created_at\": \""));
  auto meta = parseOrderedJson(entries[0].bytes);
  ASSERT_TRUE(meta);
  std::vector<std::string> keys;
  for (auto it = meta->begin(); it != meta->end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"contents", "created_at", "data_root", "indexeddb", "scope", "source"}));
  EXPECT_EQ((*meta)["indexeddb"], false);
  EXPECT_EQ((*meta)["data_root"], productRootDir().string());
  std::map<std::string, ArchiveEntry> byName;
  std::vector<std::string> names;
  for (const auto& e : entries) {
    byName[e.name] = e;
    names.push_back(e.name);
  }
  // The root folder gets no entry of its own, but an empty folder such as vazio does, since
  // without one a restore could not recreate it.
  EXPECT_FALSE(byName.contains("appdata/"));
  EXPECT_TRUE(byName.contains("appdata/apps/vazio/"));
  EXPECT_TRUE(byName.contains("appdata/sys/general-backup-stage-old/x.txt"));
  EXPECT_EQ(byName["appdata/apps/a/index.html"].mode & 0777, 0640u);
  for (const auto& n : names) {
    EXPECT_FALSE(n.starts_with("appdata/sys/general-backup-stage/")) << n;
    EXPECT_FALSE(n == "appdata/sys/general-backup-stage/") << n;
    EXPECT_FALSE(n.ends_with("-wal") || n.ends_with("-shm")) << n;
  }
  // folders before their content, names in order
  auto at = [&](const std::string& n) { return std::find(names.begin(), names.end(), n) - names.begin(); };
  EXPECT_LT(at("appdata/apps/"), at("appdata/apps/a/"));
  EXPECT_LT(at("appdata/apps/a/index.html"), at("appdata/apps/b/"));
  expectTheLiveCatalogue(byName.at("appdata/sys/quorvel.db"));
  // the catalogue is still open in the process
  EXPECT_TRUE(db_.getApp("a"));

  // The fixture has already written a backup to the same Downloads folder, so the first archive
  // here may itself carry the suffixed name. The suffix is therefore checked just when the two
  // names differ.
  auto second = CreateGeneralBackup(&db_);
  ASSERT_TRUE(second);
  if (fs::path(*second).filename() != fs::path(*path).filename()) {  // not across a minute
    EXPECT_TRUE(fs::path(*second).filename().string().ends_with("_extra.zip")) << *second;
  }
}

// A catalogue closed in this process (a failed start-up) is copied from its file.
TEST_F(GeneralBackup, AClosedCatalogueIsCopiedFromItsFile) {
  // Passing a closed Database must not be an error, and making the backup must not prevent the
  // same object from being opened again, which the last line checks.
  db_.close();
  auto path = CreateGeneralBackup(&db_);
  ASSERT_TRUE(path) << path.error().text();
  std::map<std::string, ArchiveEntry> byName;
  for (auto& e : readArchive(*path)) byName[e.name] = e;
  ASSERT_TRUE(byName.contains("appdata/sys/quorvel.db"));
  expectTheLiveCatalogue(byName.at("appdata/sys/quorvel.db"));
  EXPECT_TRUE(db_.init());
}

// An archive written inside the tree it archives (the Downloads folder falling
// back to the data root) is never read into itself, nor is the one it replaces.
TEST_F(GeneralBackup, AnArchiveInsideTheDataRootIsNeverWalkedIntoItself) {
  db_.close();  // as after a failed start-up: the file is read on its own
  const fs::path inside = productRootDir() / "quorvel_backup_geral_x.zip";
  // In the first round nothing lies at that path beforehand; in the second the first round's
  // archive does. This covers both the file being written and the file it replaces. The null
  // argument stands where a Database could be given, so the catalogue is read from disk.
  for (int round = 0; round < 2; ++round) {
    ASSERT_TRUE(createGeneralBackupZIP(inside, OrderedJson{{"scope", "general"}}, productRootDir(), nullptr));
    auto entries = readArchive(inside);
    EXPECT_GT(entries.size(), 3u);
    for (const auto& e : entries) EXPECT_NE(e.name, "appdata/quorvel_backup_geral_x.zip");
  }
  EXPECT_TRUE(db_.init());
}

TEST_F(GeneralBackup, AnUnreadableFileFailsTheBackupAndLeavesNoArchive) {
  // Permission bits do not stop the superuser from reading, so the mode 0 set below would cause no
  // failure there and the test would have nothing to observe.
  if (::geteuid() == 0) GTEST_SKIP() << "root reads every file";
  put(appDir("a") / "segredo", "x");
  ::chmod((appDir("a") / "segredo").c_str(), 0);
  auto path = CreateGeneralBackup(&db_);
  ASSERT_FALSE(path);
  EXPECT_NE(path.error().text().find("segredo"), std::string::npos);
  EXPECT_TRUE(treeOf(home() / "Downloads").empty());
}

TEST_F(GeneralBackup, EachModeGivesItsRowsFoldersAndMessage) {
  struct Case {
    std::string mode;
    std::vector<std::string> ids;
    std::int64_t added, updated, removed, skipped;
    std::string message;
    std::string bName, bNote, bFile;
    bool aFolder, soltoFolder;
  };
  const std::vector<Case> cases = {
      {" Replace ", {"b", "c"}, 2, 0, 2, 0,
       "Restauração concluída. 2 app(s) do backup foram aplicados e 2 app(s) atuais foram removidos.",
       "B do backup", "nota antiga de b", "b novo", false, false},
      {"add-missing", {"a", "b", "c"}, 1, 0, 0, 1,
       "Restauração concluída. 1 app(s) novo(s) importado(s) e 1 app(s) já existente(s) ignorado(s).",
       "B atual", "nota atual de b", "b atual", true, true},
      {"  MERGE-OVERWRITE ", {"a", "b", "c"}, 1, 1, 0, 0,
       "Restauração concluída. 1 app(s) novo(s) importado(s) e 1 app(s) sobrescrito(s) pelo backup.",
       "B do backup", "nota antiga de b", "b novo", true, true},
  };
  const fs::path pristine = dir_.path() / "pristine";
  fs::copy(dir_.path() / "now", pristine, fs::copy_options::recursive);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.mode);
    // The catalogue must be closed before its folder is deleted and opened again only after the
    // copy is in place; otherwise db_ would go on using the deleted file and each case would see
    // the last one's rows.
    db_.close();
    fs::remove_all(dir_.path() / "now");
    fs::copy(pristine, dir_.path() / "now", fs::copy_options::recursive);
    ASSERT_TRUE(db_.init());
    // The path and two of the modes are given with stray spaces and capitals. The restore has to
    // accept them and report the mode trimmed and in lower case.
    auto report = restoreGeneralBackup(db_, "  " + backup_ + " ", c.mode);
    ASSERT_TRUE(report) << report.error().text();
    EXPECT_EQ(report->backup_name, fs::path(backup_).filename().string());
    EXPECT_EQ(report->mode, lowerASCII(trimSpace(c.mode)));
    EXPECT_EQ(report->added, c.added);
    EXPECT_EQ(report->updated, c.updated);
    EXPECT_EQ(report->removed, c.removed);
    EXPECT_EQ(report->skipped, c.skipped);
    EXPECT_EQ(report->message, c.message);
    // Nineteen characters is the length of a time such as "2025-01-01 10:00:00"; the value itself
    // changes with each run, so its length is what can be checked.
    EXPECT_EQ(report->restored_at.size(), 19u);
    EXPECT_EQ(ids(), c.ids);
    EXPECT_EQ(db_.getApp("b")->name, c.bName);
    auto notes = db_.listRequirements("b");
    // Exactly one note: when b comes from the backup its notes replace the current ones and do not
    // join them.
    ASSERT_EQ(notes->size(), 1u);
    EXPECT_EQ((*notes)[0].content, c.bNote);
    EXPECT_EQ(*readFile(appDir("b") / "index.html"), c.bFile);
    EXPECT_EQ(fs::exists(appDir("a")), c.aFolder);
    EXPECT_EQ(fs::exists(productAppsDir() / "solto"), c.soltoFolder);
    EXPECT_EQ(*readFile(appDir("c") / "index.html"), "c");
    EXPECT_EQ(*db_.getConfig("window", "size"), "atual");  // rows of no app are never restored
    // True for the two modes that take b from the backup. All that belongs to b must then change
    // together: skills, both kinds of config row and the folder.
    if (c.bFile == "b novo") {
      EXPECT_EQ(*db_.listAppSkills("b"), std::vector<std::string>{"web_get"});
      EXPECT_EQ(*db_.getConfig("remote_app.b", "url"), "https://b.example");
      // A key that only the current b had is gone, so the app's config rows are replaced as a set
      // and not merged key by key.
      EXPECT_EQ(*db_.getConfig("remote_app.b", "atual"), "");
      EXPECT_EQ(*db_.getConfig("distribution_port", "b|x"), "51000");
      EXPECT_EQ(*readFile(appDir("b") / "versoes" / "v1" / "index.html"), "b versao");
      EXPECT_EQ(*readFile(appDir("b") / "backup" / "b_1.zip"), "zip de b");
      // The file existed in the current folder and not in the backup. Its absence shows that the
      // folder was exchanged whole, not copied over the old one.
      EXPECT_FALSE(fs::exists(appDir("b") / "so-atual.txt"));
    } else {
      EXPECT_EQ(*db_.listAppSkills("b"), std::vector<std::string>{"smtp_email"});
      EXPECT_TRUE(fs::exists(appDir("b") / "so-atual.txt"));
    }
    EXPECT_TRUE(treeOf(generalBackupStageDir()).empty());  // the work folder is gone
  }
}

TEST_F(GeneralBackup, RefusalsChangeNothing) {
  const fs::path noMeta = dir_.path() / "sem-meta.zip", noData = dir_.path() / "sem-dados.zip",
                 climbing = dir_.path() / "sobe.zip", noDb = dir_.path() / "sem-banco.zip";
  writeArchive(noMeta, {{"appdata/apps/x/index.html", "x"}});
  writeArchive(noData, {{"quorvel-general-backup.json", "{}"}, {"appdata/", ""}});
  // The one data entry climbs out of appdata. It is not counted as data, so the refusal says the
  // backup has none, in other words than for the archive whose appdata folder is empty.
  writeArchive(climbing, {{"quorvel-general-backup.json", "{}"}, {"appdata/../fora.txt", "x"}});
  writeArchive(noDb, {{"quorvel-general-backup.json", "{}"}, {"appdata/apps/x/index.html", "x"}});
  const fs::path notZip = dir_.path() / "quebrado.zip";
  put(notZip, "isto não é um ZIP");
  const struct {
    std::string path, mode, text;
  } cases[] = {
      {"/nao/existe.zip", "merge", "modo de restauração geral inválido"},
      {"  ", "", "arquivo de backup não informado"},
      {noMeta.string(), "replace", "backup geral inválido: metadados não encontrados"},
      {noData.string(), "replace", "backup geral inválido: dados locais do Quorvel não encontrados"},
      {climbing.string(), "replace", "backup geral sem dados locais do Quorvel"},
      {noDb.string(), "replace", "backup geral sem banco de dados do Quorvel"},
      {notZip.string(), "replace", "o arquivo selecionado não é um ZIP válido: Not a zip archive"},
      {(dir_.path() / "sumiu.zip").string(), "replace", "o arquivo selecionado não foi encontrado: No such file"},
  };
  // Taken before any refusal and compared once after the last, so a change made by any one of the
  // cases would show.
  const auto before = treeOf(productAppsDir());
  for (const auto& c : cases) {
    auto r = restoreGeneralBackup(db_, c.path, c.mode);
    ASSERT_FALSE(r) << c.path;
    EXPECT_EQ(r.error().text(), c.text);
  }
  EXPECT_EQ(ids(), (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(treeOf(productAppsDir()), before);
  EXPECT_FALSE(fs::exists(dir_.path() / "fora.txt"));
}

TEST_F(GeneralBackup, AWrongFileIsRefusedWhenChosen) {
  const fs::path noMeta = dir_.path() / "sem-meta.zip", notZip = dir_.path() / "quebrado.zip";
  writeArchive(noMeta, {{"appdata/apps/x/index.html", "x"}});
  put(notZip, "isto não é um ZIP");
  FakeWindowShell window;
  // BackupDeps is left empty, with no catalogue set: choosing a file reads the archive and must
  // not need the database.
  GeneralBackupOperations ops(BackupDeps{}, [&window] { return static_cast<WindowShell*>(&window); });
  const struct {
    std::string chosen;
    Result<std::string> expected;
  } cases[] = {
      {backup_, backup_},
      {"", std::string()},
      {noMeta.string(), fail("backup geral inválido: metadados não encontrados")},
      {notZip.string(), fail("o arquivo selecionado não é um ZIP válido: Not a zip archive")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.chosen);
    window.dialogAnswers.push_back(c.chosen);
    auto got = ops.SelectGeneralBackupFile();
    // An ASSERT, because the lines below read the value or the error of both results and need the
    // two to be of the same kind.
    ASSERT_EQ(got.has_value(), c.expected.has_value());
    if (got) EXPECT_EQ(*got, *c.expected);
    else EXPECT_EQ(got.error().text(), c.expected.error().text());
  }
  // One dialog per case: a refused file must not make the operation ask again by itself.
  ASSERT_EQ(window.dialogs.size(), 4u);
  EXPECT_EQ(window.dialogs[0].title, "Selecionar backup geral do Quorvel");
  EXPECT_EQ(ids(), (std::vector<std::string>{"a", "b"}));
}

// A backup whose catalogue cannot be read whole is refused before anything
// changes, through the operation the dialog calls and the task page's route.
TEST_F(GeneralBackup, ABrokenCatalogueFailsTheRestoreAndChangesNothing) {
  const fs::path made = dir_.path() / "made";
  ASSERT_TRUE(makeDirs(made));
  // The 400 names of 200 characters come to 80,000 bytes, far more than one page of 4,096. The
  // apps table therefore spreads over many pages, and its root page leads to the others instead of
  // holding rows.
  const std::string full =
      std::string(kAppsTable) + std::string(kRequirementsTable) +
      "CREATE TABLE config (category TEXT, item TEXT, valor TEXT, PRIMARY KEY (category, item));"
      "CREATE TABLE app_skills (app_id TEXT, skill_key TEXT, enabled_at TEXT);"
      "WITH RECURSIVE n(k) AS (SELECT 1 UNION ALL SELECT k + 1 FROM n WHERE k < 400) "
      "INSERT INTO apps SELECT 'x' || k, printf('%.*c', 200, 'n'), '', '', '' FROM n;";
  std::string corrupted = catalogueBytes(made / "corrupted.db", full);
  {
    // the apps table's first page overwritten
    sqlite3* c = nullptr;
    ASSERT_EQ(sqlite3_open((made / "corrupted.db").c_str(), &c), SQLITE_OK);
    sqlite3_stmt* st = nullptr;
    // SQLite's schema table tells on which page the apps table starts. It is read from the file on
    // disk, which stays whole; the damage below is done to the copy of its bytes in memory.
    ASSERT_EQ(sqlite3_prepare_v2(c, "SELECT rootpage FROM sqlite_master WHERE name = 'apps'", -1, &st, nullptr),
              SQLITE_OK);
    ASSERT_EQ(sqlite3_step(st), SQLITE_ROW);
    const auto root = static_cast<std::size_t>(sqlite3_column_int(st, 0));
    sqlite3_finalize(st);
    sqlite3_close(c);
    const std::size_t page = 4096;
    ASSERT_GT(corrupted.size(), root * page);
    // Pages are numbered from 1, so the table's page begins at (root - 1) * 4096: a root page of 2
    // begins at byte 4,096. The 64 bytes cover the page header, and 0xff is no valid page type.
    // The first page with the schema stays intact, so the table is found and the failure comes
    // when its rows are read.
    std::fill_n(corrupted.begin() + static_cast<std::ptrdiff_t>((root - 1) * page), 64, '\xff');
  }
  const struct {
    std::string label, catalogue, text;
  } cases[] = {
      {"empty file", "", "falha ao ler apps do backup: no such table: apps"},
      {"no apps table",
       catalogueBytes(made / "no-apps.db", "CREATE TABLE config (category TEXT, item TEXT, valor TEXT);"),
       "falha ao ler apps do backup: no such table: apps"},
      {"apps without names",
       catalogueBytes(made / "no-name.db", "CREATE TABLE apps (id TEXT PRIMARY KEY, description TEXT);"
                                           "INSERT INTO apps VALUES ('x', 'sem nome');"),
       "falha ao ler apps do backup: no such column: apps.name"},
      {"corrupted page", corrupted, "falha ao ler apps do backup: "},
  };
  FakeDesktopOpener opener;
  WorkspaceDeps wd;
  wd.opener = &opener;
  wd.backups.db = [this] { return &db_; };
  auto module = workspaceModule(std::move(wd));
  LocalServerDeps sd;
  // The routes are copied, not moved, since the module's operations are still needed below. The
  // same restore is then reached in two ways, by calling the operation and through the server.
  sd.routes = module.routes;
  LocalAppServer server(std::move(sd));
  const int port = test::freeLoopbackPort();
  ASSERT_TRUE(server.Start(productAppsDir(), port));
  const auto restore = std::find_if(module.operations.begin(), module.operations.end(),
                                    [](const Operation& o) { return o.name == "RestoreGeneralBackup"; });
  ASSERT_NE(restore, module.operations.end());

  // Staging and token making are finished for all cases before the tree is taken, so a difference
  // found later can come only from a restore attempt.
  std::vector<std::string> staged;
  for (const auto& c : cases) {
    const fs::path path = dir_.path() / (c.label + ".zip");
    writeGeneralBackup(path, c.catalogue);
    auto name = stageGeneralBackupFile(path.string());
    ASSERT_TRUE(name) << name.error().text();
    staged.push_back(*name);
  }
  std::vector<std::string> tokens;
  for (const auto& name : staged) tokens.push_back(taskTokenHeader(TaskKind::GeneralRestore, name));
  const auto before = dataRootTree();
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    const auto& c = cases[i];
    // Each case runs twice, first through the operation and then through the route, which must
    // answer 404 with the same text and a line end. Comparing the trees after both covers either
    // one.
    auto r = invokeOperation(*restore, Json::array({(dir_.path() / (c.label + ".zip")).string(), "replace"}), nullptr);
    ASSERT_FALSE(r) << c.label;
    EXPECT_TRUE(r.error().text().starts_with(c.text)) << c.label << ": " << r.error().text();
    // The text for the corrupted page is only the common prefix, so this line makes sure that a
    // reason follows it.
    EXPECT_GT(r.error().text().size(), std::string_view("falha ao ler apps do backup: ").size()) << c.label;
    auto answer = test::rawSend(port, "POST", "/__quorvel__/api/restore-data-general?file=" + staged[i], "",
                                tokens[i]);
    EXPECT_EQ(answer.status, 404) << c.label;
    EXPECT_EQ(answer.body, r.error().text() + "\n") << c.label;
    EXPECT_EQ(treeDifference(before, dataRootTree()), "") << c.label;
  }
  EXPECT_EQ(ids(), (std::vector<std::string>{"a", "b"}));

  // an older catalogue, with apps but without the tables and columns added
  // since, restores: what it lacks reads as empty
  const fs::path older = dir_.path() / "antigo.zip";
  // This table has just id and name. It lacks the description and time columns, and there are no
  // requirements, config or app_skills tables at all, yet the restore must succeed, unlike the
  // case above whose table has no name column.
  writeGeneralBackup(older, catalogueBytes(made / "older.db", "CREATE TABLE apps (id TEXT PRIMARY KEY, name TEXT);"
                                                             "INSERT INTO apps VALUES ('x', 'Antigo');"));
  auto r = invokeOperation(*restore, Json::array({older.string(), "replace"}), nullptr);
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(ids(), (std::vector<std::string>{"x"}));
  EXPECT_EQ(db_.getApp("x")->name, "Antigo");
  EXPECT_EQ(*readFile(appDir("x") / "index.html"), "x");
}

// Every check that can fail runs before the catalogue changes: a backup
// that fails one leaves the catalogue and every folder byte for byte.
TEST_F(GeneralBackup, ABackupThatFailsACheckChangesNothingInAnyMode) {
  const fs::path made = dir_.path() / "made";
  ASSERT_TRUE(makeDirs(made));
  // App x is valid and has its folder in each archive, so the bad row or entry that a case adds is
  // the sole reason for its refusal.
  const std::string schema =
      std::string(kAppsTable) + std::string(kRequirementsTable) + "INSERT INTO apps VALUES ('x', 'X', '', '', '');";
  int n = 0;
  // The counter gives each catalogue a file of its own. Reusing a name would run CREATE TABLE on a
  // database that already has the table, and fail.
  auto catalogue = [&](const std::string& sql) { return catalogueBytes(made / (std::to_string(n++) + ".db"), schema + sql); };
  const std::string longID(300, 'z');
  const struct {
    std::string label, catalogue;
    std::vector<std::pair<std::string, std::string>> entries;
    std::string text;
  } cases[] = {
      {"a file where an app folder goes", catalogue("INSERT INTO apps VALUES ('zz', 'ZZ', '', '', '');"),
       {{"appdata/apps/zz", "um arquivo"}}, "pasta do app zz no backup é inválida"},
      {"an id too long for a folder", catalogue("INSERT INTO apps VALUES ('" + longID + "', 'Z', '', '', '');"), {},
       "app " + std::string(64, 'z') + "... do backup: identificador muito longo: use no máximo 64 caracteres"},
      {"a name past its bound", catalogue("INSERT INTO apps VALUES ('y', printf('%.*c', 201, 'n'), '', '', '');"), {},
       "app y do backup: nome muito longo: use no máximo 200 caracteres"},
      {"a description past its bound",
       catalogue("INSERT INTO apps VALUES ('y', 'Y', printf('%.*c', 2001, 'd'), '', '');"), {},
       "app y do backup: descrição muito longa: use no máximo 2.000 caracteres"},
      {"a note past its bound",
       catalogue("INSERT INTO requirements (app_id, content, created_at, updated_at) "
                 "VALUES ('x', printf('%.*c', 200001, 'r'), '', '');"),
       {}, "app x do backup: requisito muito longo: use no máximo 200.000 caracteres"},
  };
  const auto before = dataRootTree();
  for (const auto& c : cases) {
    const fs::path path = dir_.path() / (c.label + ".zip");
    writeGeneralBackup(path, c.catalogue, c.entries);
    // The apps at fault are not in the current catalogue, so each mode would import them and each
    // mode must refuse.
    for (std::string mode : {"replace", "add-missing", "merge-overwrite"}) {
      auto r = restoreGeneralBackup(db_, path.string(), mode);
      ASSERT_FALSE(r) << c.label << " " << mode;
      EXPECT_EQ(r.error().text(), c.text) << c.label << " " << mode;
      EXPECT_EQ(treeDifference(before, dataRootTree()), "") << c.label << " " << mode;
    }
  }
  EXPECT_EQ(ids(), (std::vector<std::string>{"a", "b"}));
  EXPECT_TRUE(treeOf(generalBackupStageDir()).empty());
}

// An app the restore writes over keeps the per-app backups and versions it
// made since the general backup; the archive's join them, and of two with
// one name the app's own stays. An app that "replace" removes goes whole.
TEST_F(GeneralBackup, AnAppWrittenOverKeepsItsOwnBackupsAndVersions) {
  put(appDir("b") / "backup" / "b_1.zip", "zip atual de b");  // the archive has one of this name
  put(appDir("b") / "backup" / "b_2.zip", "zip mais novo");
  put(appDir("b") / "versoes" / "v1" / "index.html", "v1 atual");
  put(appDir("b") / "versoes" / "v2" / "index.html", "v2 atual");
  put(appDir("a") / "backup" / "a_1.zip", "zip de a");
  const fs::path pristine = dir_.path() / "pristine";
  // The catalogue is closed before the copy, so the pristine root is taken from files at rest. The
  // close inside the loop matters for the second mode, when db_ is open again.
  db_.close();
  fs::copy(dir_.path() / "now", pristine, fs::copy_options::recursive);
  for (std::string mode : {"replace", "merge-overwrite"}) {
    SCOPED_TRACE(mode);
    db_.close();
    fs::remove_all(dir_.path() / "now");
    fs::copy(pristine, dir_.path() / "now", fs::copy_options::recursive);
    ASSERT_TRUE(db_.init());
    auto report = restoreGeneralBackup(db_, backup_, mode);
    ASSERT_TRUE(report) << report.error().text();
    // The archive's own b_1.zip ("zip de b") and v1 ("b versao") must lose to the files of the
    // same names put above. The mode test shows the other side: there the current b has no backups
    // or versions, and the archive's arrive.
    EXPECT_EQ(treeOf(appDir("b") / "backup"), (std::map<std::string, std::string>{
                                                  {"b_1.zip", "zip atual de b"}, {"b_2.zip", "zip mais novo"}}));
    EXPECT_EQ(treeOf(appDir("b") / "versoes"),
              (std::map<std::string, std::string>{{"v1", "<dir>"},
                                                  {"v1/index.html", "v1 atual"},
                                                  {"v2", "<dir>"},
                                                  {"v2/index.html", "v2 atual"}}));
    EXPECT_EQ(*readFile(appDir("b") / "index.html"), "b novo");  // the rest is the archive's
    EXPECT_FALSE(fs::exists(appDir("b") / "so-atual.txt"));
    EXPECT_EQ(fs::exists(appDir("a")), mode != "replace");
    // the work folder is gone
    EXPECT_TRUE(treeOf(generalBackupStageDir()).empty());
  }
}

TEST_F(GeneralBackup, ExtractionGivesSaneModesAndNoLinks) {
  const fs::path archive = dir_.path() / "modos.zip";
  {
    int code = 0;
    zip_t* z = zip_open(archive.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &code);
    ASSERT_TRUE(z);
    auto add = [&](const std::string& name, std::string_view bytes, zip_uint32_t mode) {
      ASSERT_TRUE(addBytesToZip(z, name, bytes));
      // For Unix entries a ZIP keeps the file mode in the upper 16 bits of the external
      // attributes, hence the shift. It is set after the bytes are added, because the entry has to
      // be found by name first.
      zip_file_set_external_attributes(z, static_cast<zip_uint64_t>(zip_name_locate(z, name.c_str(), 0)), 0,
                                       ZIP_OPSYS_UNIX, mode << 16);
    };
    add("appdata/apps/x/run.sh", "x", S_IFREG | 06777);
    add("appdata/apps/x/leitura", "x", S_IFREG | 0400);
    add("appdata/apps/x/elo", "/etc/passwd", S_IFLNK | 0777);
    // libzip writes the archive when it is closed, so extraction cannot start before this
    // succeeds.
    ASSERT_EQ(zip_close(z), 0);
  }
  const fs::path target = dir_.path() / "alvo";
  ASSERT_TRUE(makeDirs(target));
  auto any = extractGeneralBackupFiles(archive, target);
  ASSERT_TRUE(any && *any);
  struct stat st {};
  ASSERT_EQ(::stat((target / "apps/x/run.sh").c_str(), &st), 0);
  // From 06777 the setuid and setgid bits are gone, and so is write access for group and others,
  // while the execute bits stay. The 0400 file below gains owner write and becomes 0600.
  EXPECT_EQ(st.st_mode & 07777, 0755u);
  ASSERT_EQ(::stat((target / "apps/x/leitura").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  // symlink_status looks at the entry itself and not at what it points to, so a link would be
  // noticed even if its target did not exist.
  EXPECT_FALSE(fs::exists(fs::symlink_status(target / "apps/x/elo")));
}

TEST_F(GeneralBackup, TheRoutesRefuseForeignCallersAndWriteTheArchive) {
  FakeDesktopOpener opener;
  WorkspaceDeps wd;
  wd.opener = &opener;
  wd.backups.db = [this] { return &db_; };
  LocalServerDeps sd;
  sd.routes = workspaceModule(std::move(wd)).routes;
  LocalAppServer server(std::move(sd));
  const int port = test::freeLoopbackPort();
  ASSERT_TRUE(server.Start(productAppsDir(), port));
  // Three refusals in turn: the wrong method gives 405, a foreign Origin gives 403, and a restore
  // that names no file gives 404. The count of Downloads further down shows that none of them
  // wrote an archive.
  EXPECT_EQ(test::rawSend(port, "GET", "/__quorvel__/api/backup-general", "", "").status, 405);
  EXPECT_EQ(test::rawSend(port, "POST", "/__quorvel__/api/backup-general", "", "Origin: https://mal.example\r\n").status,
            403);
  EXPECT_EQ(test::rawSend(port, "GET", "/__quorvel__/api/restore-data-general?file=x.zip", "", "").status, 405);
  auto none = test::rawSend(port, "POST", "/__quorvel__/api/restore-data-general", "", "");
  EXPECT_EQ(none.status, 404);
  EXPECT_EQ(none.body, "backup geral inválido\n");
  EXPECT_EQ(treeOf(home() / "Downloads").size(), 1u);  // the fixture's backup alone
  // This request carries the server's own Origin and a token for the backup task, and its body is
  // arbitrary: the answer must not depend on it.
  auto made = test::rawSend(port, "POST", "/__quorvel__/api/backup-general", "qualquer corpo",
                            "Origin: http://127.0.0.1:" + std::to_string(port) + "\r\n" +
                                taskTokenHeader(TaskKind::GeneralBackup, ""));
  ASSERT_EQ(made.status, 200) << made.body;
  EXPECT_TRUE(made.body.ends_with("}\n")) << made.body;  // one line end, as every JSON answer
  auto answer = parseOrderedJson(made.body);
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->begin().key(), "backup_name");
  EXPECT_TRUE(fs::exists(std::string((*answer)["backup_path"])));
  // The file parameter decodes to </script>.zip. Written raw into the page it would close a script
  // element early, so the page must not contain that text, while the heading shows that the page
  // was still served. The token is made for the name as safeFileName returns it.
  auto pageAnswer = test::rawGet(port, "/__quorvel__/restore-general?file=%3C%2Fscript%3E.zip&" +
                                         taskTokenQuery(TaskKind::GeneralRestore, safeFileName("</script>.zip")));
  EXPECT_EQ(pageAnswer.body.find("</script>.zip"), std::string::npos);
  EXPECT_NE(pageAnswer.body.find("Restauração Geral do Quorvel"), std::string::npos);

  // the staged path: a copy in the staging folder, restored in "replace" mode
  auto staged = stageGeneralBackupFile(backup_);
  ASSERT_TRUE(staged) << staged.error().text();
  EXPECT_TRUE(staged->starts_with("general-restore-"));
  // The program's backups record "indexeddb" as false, and the payload read from such an archive
  // is an empty list of databases. The restore route sends the same text as its answer.
  EXPECT_EQ(*readGeneralBackupIndexedDBPayload(*staged), "{\"databases\":[]}");
  auto restored = test::rawSend(port, "POST", "/__quorvel__/api/restore-data-general?file=" + *staged, "",
                                taskTokenHeader(TaskKind::GeneralRestore, *staged));
  EXPECT_EQ(restored.status, 200) << restored.body;
  EXPECT_EQ(restored.body, "{\"databases\":[]}");
  EXPECT_EQ(ids(), (std::vector<std::string>{"b", "c"}));
  // Unlike the restore's own work folder, the staged copy is still there after a successful
  // restore.
  EXPECT_TRUE(fs::exists(generalBackupStageDir() / *staged));
}

// A restore killed anywhere leaves a catalogue that opens and every app
// folder either as it was or as the backup has it, never half of each.
TEST_F(GeneralBackup, ARestoreKilledAtRandomLeavesWholeFolders) {
  useLargeBackup();
  // The old trees are read from the pristine copy, which no run changes, so they stay valid
  // however often the data root is rebuilt.
  const auto oldB = treeOf(pristine() / "quorvel" / "apps" / "b");
  const auto oldA = treeOf(pristine() / "quorvel" / "apps" / "a");
  int status = 0;
  const auto whole = quickestRestore();
  // Read straight after quickestRestore, which leaves the data root restored; the first reset() in
  // the loop would put the old folders back.
  const auto newB = treeOf(productAppsDir() / "b");
  const auto newN0 = treeOf(productAppsDir() / "n0");

  // A fixed seed gives the same sequence of draws on each run, though the moments still depend on
  // how long the measured restore took.
  std::mt19937 rng(20261216);
  std::uniform_int_distribution<long> when(0, whole.count());
  // Random moments until two dozen restores were killed midway: a run that
  // needs less processor time than the quickest measured ends before its
  // moment comes, and is checked all the same.
  const int wanted = 24;
  int runs = 0, killedMidway = 0;
  // Ends at the 24th kill or after 100 runs, whichever is first. The cap stops the loop on a
  // machine where few kills land; the last check then fails instead of the test running on.
  for (int k = 0; killedMidway < wanted && k < 100; ++k) {
    ++runs;
    reset();
    // The moment is drawn in the parent, as the lambda is built. Drawn in the child, it would come
    // from a copy of the generator, the parent's would never advance, and each run would be killed
    // at the same moment.
    const pid_t pid = restoreInChild([at = when(rng)] { killAfterProcessorTime(at); });
    ::waitpid(pid, &status, 0);
    ASSERT_FALSE(WIFEXITED(status) && WEXITSTATUS(status) == 3) << "no processor-time timer";
    if (WIFSIGNALED(status)) ++killedMidway;
    sqlite3* conn = nullptr;
    // Opened without the create flag, so a catalogue that had vanished fails here instead of being
    // made anew and passing as empty. Write access lets SQLite recover a log the killed child left
    // behind.
    ASSERT_EQ(sqlite3_open_v2((productSysDir() / "quorvel.db").c_str(), &conn, SQLITE_OPEN_READWRITE, nullptr),
              SQLITE_OK);
    sqlite3_stmt* st = nullptr;
    ASSERT_EQ(sqlite3_prepare_v2(conn, "PRAGMA integrity_check", -1, &st, nullptr), SQLITE_OK);
    ASSERT_EQ(sqlite3_step(st), SQLITE_ROW);
    EXPECT_STREQ(reinterpret_cast<const char*>(sqlite3_column_text(st, 0)), "ok");
    sqlite3_finalize(st);
    sqlite3_close_v2(conn);
    Database d;
    ASSERT_TRUE(d.init()) << "kill " << k;
    auto listed = d.listApps();
    ASSERT_TRUE(listed);
    // Two is the old catalogue (a and b), eight the restored one (b, c and n0 to n5). Any other
    // number would mean that the rows were not changed in one transaction.
    ASSERT_TRUE(listed->size() == 2 || listed->size() == 8) << listed->size();
    d.close();
    const auto b = treeOf(productAppsDir() / "b");
    EXPECT_TRUE(b == oldB || b == newB) << "kill " << k << ": " << b.size() << " " << oldB.size() << " " << newB.size();
    const auto a = treeOf(productAppsDir() / "a");
    // An empty tree means that the folder is gone, which is how a "replace" leaves app a. Folders
    // and catalogue are checked separately here; that they agree is checked after the next start,
    // in the last test.
    EXPECT_TRUE(a == oldA || a.empty()) << "kill " << k;
    for (int n = 0; n < 6; ++n) {
      const auto t = treeOf(productAppsDir() / ("n" + std::to_string(n)));
      // The six apps were given the same file names and bytes, so the tree of n0 serves as the
      // expected one for all of them.
      EXPECT_TRUE(t.empty() || t == newN0) << "kill " << k << " n" << n;
    }
  }
  RecordProperty("runs", runs);
  RecordProperty("killed_midway", killedMidway);
  std::cout << "runs " << runs << ", of them killed midway " << killedMidway << ", one restore " << whole.count()
            << " us\n";
  EXPECT_GE(killedMidway, wanted);
}

// The next start trusts a journal only as far as its checks go: one naming a
// work folder outside the staging folder, or a folder to drop that climbs out
// of the apps folder, is refused and removes nothing.
TEST_F(GeneralBackup, AJournalThatPointsOutsideItsFoldersRemovesNothing) {
  const fs::path outside = dir_.path() / "fora";
  const std::string work = "restore-1-guarda";
  struct Case {
    std::string what;
    OrderedJson journal;
  };
  // Each path leads to something that exists. From the work folder the five steps up pass the
  // staging folder, sys, quorvel and now, reaching the temporary folder, where fora lies. From the
  // apps folder, ../proprio is the guarded folder in the data root and ../sys holds the catalogue.
  const Case cases[] = {
      {"work is the folder above", {{"work", ".."}, {"swaps", OrderedJson::array()}, {"gone", OrderedJson::array()}}},
      {"work is absolute", {{"work", outside.string()}, {"swaps", OrderedJson::array()}, {"gone", OrderedJson::array()}}},
      {"work climbs out", {{"work", work + "/../../../../../fora"}, {"swaps", OrderedJson::array()}, {"gone", OrderedJson::array()}}},
      {"gone climbs out", {{"work", work}, {"swaps", OrderedJson::array()}, {"gone", {"../proprio"}}}},
      {"gone is the folder above", {{"work", work}, {"swaps", OrderedJson::array()}, {"gone", {".."}}}},
      {"swap climbs out", {{"work", work}, {"swaps", {{{"id", "../sys"}, {"dev", 1}, {"ino", 1}}}}, {"gone", OrderedJson::array()}}},
  };
  for (const auto& c : cases) {
    put(outside / "guardado.txt", "fica");
    put(productRootDir() / "proprio" / "guardado.txt", "fica");
    // A work folder whose "gone-.." would take a climbing name in, were it let through.
    ASSERT_TRUE(makeDirs(generalBackupStageDir() / work / "gone-.."));
    // Both the work folder's name and the outside folder's name get a pending row, so neither of
    // them lacks one when the journal is read.
    ASSERT_TRUE(db_.setConfig("general_restore", work, "pending"));
    ASSERT_TRUE(db_.setConfig("general_restore", std::string(outside.filename()), "pending"));
    const fs::path journal = productSysDir() / (work + ".journal");
    ASSERT_TRUE(writeFile(journal, dumpJson(c.journal)));
    // Taken after the journal and the rows are written, so the comparison also requires that a
    // refused journal and its pending rows stay as they are.
    const auto before = dataRootTree();

    auto finished = finishInterruptedGeneralRestores(db_);
    ASSERT_FALSE(finished) << c.what;
    EXPECT_TRUE(finished.error().text().starts_with("diário de restauração inválido")) << finished.error().text();
    EXPECT_EQ(*readFile(outside / "guardado.txt"), "fica") << c.what;
    EXPECT_TRUE(dataRootTree() == before) << c.what << ":" << treeDifference(before, dataRootTree());
    ASSERT_TRUE(fs::exists(productSysDir() / "quorvel.db")) << c.what;
    // Since the refusal leaves the journal in place, the test removes it before the next case
    // writes its own under the same name.
    fs::remove(journal);
  }
}

TEST(GeneralTaskPages, HaveTheirBoxHeadingAndStatusColours) {
  for (const std::string& page : {generalBackupPageHtml("t"), generalRestorePageHtml("g.zip", "t")}) {
    // The rules are looked for as literal text in both pages, so a mere change of spacing or
    // quotes in the style sheet fails the test too.
    for (std::string_view rule : {"font-family: \"Segoe UI\", Arial, sans-serif", "background: #eef4f9",
                                  "color: #172033", "max-width: 620px", "border: 1px solid #d9e4ee",
                                  "border-radius: 16px", "padding: 28px", "h1 { font-size: 22px",
                                  "color: #516170; line-height: 1.5", "#status.ok { color: #147a56; }",
                                  "#status.fail { color: #b3261e; }"})
      EXPECT_NE(page.find(rule), std::string::npos) << rule;
  }
}

// A restore killed anywhere, just after its commit included, is settled by
// the next start before the catalogue is served: either it never happened or
// it is finished, and the catalogue and the apps folder agree either way.
TEST_F(GeneralBackup, ARestoreKilledAnywhereIsSettledAtTheNextStart) {
  // Put before useLargeBackup, which takes the pristine copy, so each run starts with this file.
  // The archive does not have it: a finished restore must have carried it over from the current
  // folder.
  put(appDir("b") / "backup" / "b_9.zip", "feito depois do backup geral");
  useLargeBackup();
  const auto before = treeOf(pristine() / "quorvel" / "apps");

  struct Kill {
    std::string step;  // empty: at a random moment
    int at = 1;        // the how-many-th time the step is reached
  };
  int status = 0;
  const auto whole = quickestRestore();
  const auto after = treeOf(productAppsDir());
  // These two lines confirm that the tree used as the finished state really is one: b kept its
  // later backup and a is gone.
  ASSERT_TRUE(after.contains("b/backup/b_9.zip"));
  ASSERT_FALSE(after.contains("a/index.html"));

  std::vector<Kill> named = {{"journaled", 1}, {"committed", 1}, {"removed", 1}, {"removed", 2}, {"cleared", 1}};
  // This makes 12 named kills in all, five above and seven here. Each count must really be
  // reached, as a named run that ends without being killed fails below: the backup has eight apps
  // to swap in, and "replace" has a and solto to remove.
  for (int k = 1; k <= 7; ++k) named.push_back({"swapped", k});
  std::mt19937 rng(20261217);
  std::uniform_int_distribution<long> when(0, whole.count());
  // Random moments until two dozen restores were killed: on a busy machine
  // a run may end before its moment comes, which is checked all the same.
  int runs = 0, killed = 0, unchanged = 0, finished = 0;
  // Runs on until the named steps are used up and 24 children have been killed, or 100 runs are
  // done. If all 12 named kills land, at least 12 random ones must follow.
  for (std::size_t i = 0; (i < named.size() || killed < 24) && i < 100; ++i) {
    const Kill kill = i < named.size() ? named[i] : Kill{};
    ++runs;
    const std::string label = kill.step.empty() ? "random" : kill.step + " " + std::to_string(kill.at);
    reset();
    const pid_t pid = restoreInChild([&kill, at = when(rng)] {
      if (kill.step.empty()) return killAfterProcessorTime(at);
      // The hook counts only matching steps, because ++seen is evaluated just when the names
      // agree. For "removed" at 2, the first removal sets seen to 1 and goes on, and the second
      // sets it to 2 and raises SIGKILL, so no destructor or handler can tidy up.
      setGeneralRestoreStepHook([kill, seen = 0](std::string_view step) mutable {
        if (step == kill.step && ++seen == kill.at) ::raise(SIGKILL);
      });
    });
    ::waitpid(pid, &status, 0);
    ASSERT_FALSE(WIFEXITED(status) && WEXITSTATUS(status) == 3) << "no processor-time timer";
    if (WIFSIGNALED(status)) ++killed;
    // A random kill may come too late and let the restore finish, but a named step that did not
    // kill was never reached.
    EXPECT_TRUE(WIFSIGNALED(status) || kill.step.empty()) << label;

    // the next start
    Database d;
    ASSERT_TRUE(d.init()) << label;
    WorkspaceDeps wd;
    // The module is given the reopened catalogue, and its catalogueReady call is where the
    // interrupted restore gets settled. Opening the Database alone is not enough, so the checks
    // come after that call.
    wd.catalogue = [&d] {
      CatalogueContext c;
      c.db = &d;
      return c;
    };
    auto module = workspaceModule(std::move(wd));
    ASSERT_TRUE(module.catalogueReady);
    EXPECT_TRUE(module.catalogueReady()) << label;
    auto listed = d.listApps();
    ASSERT_TRUE(listed) << label;
    std::vector<std::string> now;
    for (const auto& a : *listed) now.push_back(a.id);
    const auto folders = treeOf(productAppsDir());
    // The catalogue decides which state is expected, and the whole apps folder must match it,
    // solto and the kept b_9.zip included. A mix of old rows and new folders, or the reverse,
    // fails in one branch or the other.
    if (now == std::vector<std::string>{"a", "b"}) {
      ++unchanged;
      EXPECT_TRUE(folders == before) << label << ": the old catalogue with other folders";
    } else {
      ++finished;
      EXPECT_EQ(now, (std::vector<std::string>{"b", "c", "n0", "n1", "n2", "n3", "n4", "n5"})) << label;
      EXPECT_TRUE(folders == after) << label << ": the restored catalogue with other folders";
    }
    // Settling must also clear its own traces: the pending rows in the catalogue, the work folder
    // in staging and the restore- files, such as the journal, in the sys folder.
    EXPECT_TRUE(d.listConfig("general_restore")->empty()) << label;
    EXPECT_TRUE(treeOf(generalBackupStageDir()).empty()) << label;
    for (const auto& e : fs::directory_iterator(productSysDir()))
      EXPECT_FALSE(e.path().filename().string().starts_with("restore-")) << label << ": " << e.path();
    // The commit is the dividing line. Killed after the journal is written but before the commit,
    // the restore must be undone, leaving two apps; killed just after the commit, it must be
    // completed, giving eight.
    if (kill.step == "journaled") {
      EXPECT_EQ(now.size(), 2u) << label;
    } else if (kill.step == "committed") {
      EXPECT_EQ(now.size(), 8u) << label;
    }
  }
  RecordProperty("runs", runs);
  RecordProperty("killed", killed);
  std::cout << "runs " << runs << " (" << named.size() << " killed at named steps, the rest at random moments), killed "
            << killed << "; after the start: " << unchanged << " as before the restore, " << finished
            << " restored, every one agreeing; one restore " << whole.count() << " us\n";
  EXPECT_GE(killed, 24);
}

}  // namespace
}  // namespace quorvel
