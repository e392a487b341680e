/*
 * Tests the saved versions of an app: making, listing, annotating, restoring and deleting them,
 * and reading or exporting their source. The tests work on real files under a temporary data root,
 * where a version is a subfolder of the app's versoes folder and its observation a JSON file
 * inside it. Snapshots are made at fixed moments, so their names are known in advance. One test
 * also goes through a running server and another through the module's operation table, to see that
 * links and distributions are held back there too.
 */
#include "workspace/versions.h"

#include "workspace/module.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <map>
#include <set>
#include <string>

#include "base/file_io.h"
#include "base/paths.h"
#include "core/server/local_app_server.h"
#include "tests/support/fake_window_shell.h"
#include "tests/support/fakes.h"
#include "tests/support/http_test_client.h"
#include "tests/support/file_tree.h"
#include "tests/support/stamp_clock.h"
#include "tests/support/temp_dir.h"

namespace quorvel {
namespace {

namespace fs = std::filesystem;

using test::localMoment;

// Gives the name 2026-03-05-14-07; the second, 9, enters a name only when that one is taken.
const auto kAt = localMoment(2026, 3, 5, 14, 7, 9);

class Versions : public testing::Test {
 protected:
  void SetUp() override { app_ = *ensureAppDir("loja"); }

  // Creates missing parent folders and replaces an existing file. A failed ASSERT in here ends
  // only this helper, and the calling test runs on.
  void put(const fs::path& rel, std::string_view bytes) {
    ASSERT_TRUE(makeDirs((app_ / rel).parent_path()));
    ASSERT_TRUE(writeFile(app_ / rel, bytes));
  }
  std::set<std::string> versionNames() {
    std::set<std::string> out;
    if (fs::exists(app_ / "versoes"))
      for (const auto& e : fs::directory_iterator(app_ / "versoes")) out.insert(e.path().filename().string());
    return out;
  }

  TempDir tmp_;
  fs::path root_ = tmp_.path();
  // Follows root_, whose path it reads, and is in force before SetUp asks for the app's folder.
  ScopedEnv appData_{"APPDATA", root_.string()};
  fs::path app_;
};

// All four snapshots use the same moment. The first takes the minute's name, the second adds the
// second, -9, and from then on a counter starting at 2 follows: -9-2, -9-3.
TEST_F(Versions, SnapshotsInOneMinuteNeverShareAFolder) {
  std::vector<std::string> names;
  for (std::string content : {"v1", "v2", "v3", "v4"}) {
    put("index.html", content);
    auto name = createVersionSnapshotWithObservation("loja", "", kAt);
    ASSERT_TRUE(name) << name.error().text();
    names.push_back(*name);
  }
  EXPECT_EQ(names, (std::vector<std::string>{"2026-03-05-14-07", "2026-03-05-14-07-9", "2026-03-05-14-07-9-2",
                                             "2026-03-05-14-07-9-3"}));
  // Each folder must still hold its own text, v1 to v4, which shows that no later snapshot wrote
  // into an earlier folder.
  for (size_t k = 0; k < names.size(); ++k)
    EXPECT_EQ(*readFile(app_ / "versoes" / names[k] / "index.html"), "v" + std::to_string(k + 1)) << names[k];
}

TEST_F(Versions, SecondsSuffixDropsOneLeadingZero) {
  put("index.html", "x");
  ASSERT_TRUE(makeDirs(app_ / "versoes"));
  // Any entry of the minute's name forces the suffix, a plain file too.
  ASSERT_TRUE(writeFile(app_ / "versoes" / "2026-03-05-14-07", "not a version"));
  // Second 7 is written without padding, 0 still leaves one digit and 45 stays whole. Because the
  // seconds differ, no counter is needed.
  const std::pair<int, const char*> cases[] = {{0, "2026-03-05-14-07-0"}, {45, "2026-03-05-14-07-45"},
                                               {7, "2026-03-05-14-07-7"}};
  for (auto [sec, want] : cases)
    EXPECT_EQ(*createVersionSnapshotWithObservation("loja", "", localMoment(2026, 3, 5, 14, 7, sec)), want);
  EXPECT_EQ(*readFile(app_ / "versoes" / "2026-03-05-14-07"), "not a version");
}

TEST_F(Versions, OnlyProgramFoldersGiveNoVersion) {
  ASSERT_TRUE(makeDirs(app_ / "backup"));
  ASSERT_TRUE(makeDirs(app_ / ".quorvel"));
  auto name = createVersionSnapshotWithObservation("loja", "nota", kAt);
  ASSERT_TRUE(name);
  // Having nothing to copy is a success with an empty name, not an error, so a caller must test
  // the name as well. The observation alone does not create a version either.
  EXPECT_EQ(*name, "");
  EXPECT_FALSE(fs::exists(app_ / "versoes"));

  // The api folder counts as the app's content here, unlike backup and .quorvel, so now a version
  // is made.
  put("api/db.php", "<?php");
  name = createVersionSnapshotWithObservation("loja", "", kAt);
  ASSERT_TRUE(name);
  // treeOf maps each relative path to its bytes and marks a folder as "<dir>", so one comparison
  // covers names, contents and anything extra.
  EXPECT_EQ(treeOf(app_ / "versoes" / *name), (std::map<std::string, std::string>{{"api", "<dir>"},
                                                                                   {"api/db.php", "<?php"}}));
}

// The names backup, .quorvel and versoes are reserved only at the top of the app folder:
// img/backup is copied, while a top-level backup is left out even as a plain file.
TEST_F(Versions, SnapshotCopiesAllButTheReservedTopEntries) {
  put("index.html", "<p>");
  put("img/backup/a.png", "png");
  put("backup", "a file named backup");
  put(".quorvel/x", "x");
  // If versoes were copied too, each snapshot would contain all the earlier ones.
  put("versoes/old/index.html", "old");
  put("empty/.keep", "");
  // An empty folder has no file that would bring it along, so the copy has to create it for its
  // own sake.
  ASSERT_TRUE(makeDirs(app_ / "vazia"));

  auto name = createVersionSnapshotWithObservation("loja", " \t ", kAt);
  ASSERT_TRUE(name);
  EXPECT_EQ(treeOf(app_ / "versoes" / *name),
            (std::map<std::string, std::string>{{"index.html", "<p>"},
                                                {"img", "<dir>"},
                                                {"img/backup", "<dir>"},
                                                {"img/backup/a.png", "png"},
                                                {"empty", "<dir>"},
                                                {"empty/.keep", ""},
                                                {"vazia", "<dir>"}}))
      << "blank observation writes no metadata file";
}

TEST_F(Versions, ObservationFileLayout) {
  put("index.html", "<p>");
  auto name = createVersionSnapshotWithObservation("loja", "  Antes <da> mudança\n ", kAt);
  ASSERT_TRUE(name);
  EXPECT_EQ(*readFile(app_ / "versoes" / *name / ".quorvel-version.json"),
            "{\n  \"observation\": \"Antes \\u003cda\\u003e mudança\"\n}");
  struct stat st {};
  ::stat((app_ / "versoes" / *name / ".quorvel-version.json").c_str(), &st);
  // The mask can be read only by setting it, so it is set to 0 and put back at once.
  mode_t mask = ::umask(0);
  ::umask(mask);
  // The mode follows the user's mask: with 022 it stays 0644, with 077 it becomes 0600.
  EXPECT_EQ(st.st_mode & 0777, 0644u & ~mask);
}

TEST_F(Versions, ListIsSortedAndDatedByName) {
  // App names are matched without regard to case: Loja and LOJA both lead to the folder loja.
  auto list = ListVersions("Loja");
  ASSERT_TRUE(list);
  EXPECT_TRUE(list->empty()) << "no versoes folder";

  for (const char* name : {"2026-03-05-14-07", "2026-03-05-14-07-45", "2026-03-05-14-07-7", "manual"})
    ASSERT_TRUE(makeDirs(app_ / "versoes" / name));
  ASSERT_TRUE(writeFile(app_ / "versoes" / "solto.txt", "a file is no version"));
  ASSERT_TRUE(writeFile(app_ / "versoes" / "2026-03-05-14-07" / "index.html", "<p>"));
  ASSERT_TRUE(makeDirs(app_ / "versoes" / "2026-03-05-14-07-7" / "index.html"));
  ASSERT_TRUE(SetVersionObservation("loja", "2026-03-05-14-07-45", "  revisada "));
  // Writing an observation moves the folder's time; the list must not.
  struct timeval old[2] = {{978307200, 0}, {978307200, 0}};
  ::utimes((app_ / "versoes" / "2026-03-05-14-07-45").c_str(), old);
  ::utimes((app_ / "versoes" / "manual").c_str(), old);

  list = ListVersions("LOJA");
  ASSERT_TRUE(list);
  ASSERT_EQ(list->size(), 4u);
  std::vector<std::string> names;
  for (const auto& v : *list) names.push_back(v.name);
  // Names are compared as text, in descending order: the letter m comes before the digits, -7
  // before -45 because 7 is above 4, and the bare minute last as the prefix of the others.
  EXPECT_EQ(names, (std::vector<std::string>{"manual", "2026-03-05-14-07-7", "2026-03-05-14-07-45",
                                             "2026-03-05-14-07"}));
  // The name manual holds no date, so the folder's own time is shown.
  EXPECT_EQ((*list)[0].created_at, formatBrazilianDateTime(Clock::from_time_t(978307200)));
  EXPECT_EQ((*list)[1].created_at, "05/03/2026 14:07");
  // This folder was given the same old time as manual, yet the date comes from its name. The
  // seconds suffix is not shown, so it reads the same as the entry before it.
  EXPECT_EQ((*list)[2].created_at, "05/03/2026 14:07");
  EXPECT_EQ((*list)[2].observation, "revisada");
  EXPECT_EQ((*list)[1].observation, "");
  // Here index.html is a folder, so has_source promises an entry of that name and not that its
  // source can be read.
  EXPECT_TRUE((*list)[1].has_source) << "any entry named index.html";
  EXPECT_FALSE((*list)[2].has_source);
  EXPECT_TRUE((*list)[3].has_source);
  EXPECT_EQ((*list)[3].path, (app_ / "versoes" / "2026-03-05-14-07").string());
  // Pins the JSON keys and their order as well as the values.
  EXPECT_EQ(dumpJson(OrderedJson((*list)[3])),
            "{\"name\":\"2026-03-05-14-07\",\"created_at\":\"05/03/2026 14:07\",\"path\":\"" +
                (app_ / "versoes" / "2026-03-05-14-07").string() + "\",\"observation\":\"\",\"has_source\":true}");
}

TEST_F(Versions, ObservationIsSetClearedAndReadLeniently) {
  ASSERT_TRUE(makeDirs(app_ / "versoes" / "v1"));
  auto meta = app_ / "versoes" / "v1" / ".quorvel-version.json";
  ASSERT_TRUE(SetVersionObservation("loja", "v1", "nota"));
  EXPECT_EQ(readVersionMeta(app_ / "versoes" / "v1"), "nota");
  // A blank text removes the metadata file instead of storing an empty observation.
  ASSERT_TRUE(SetVersionObservation("loja", "v1", "  "));
  EXPECT_FALSE(fs::exists(meta));
  EXPECT_TRUE(SetVersionObservation("loja", "v1", "")) << "nothing to remove is fine";
  // Cut-off JSON, a value that is no object and an observation that is no string all read as no
  // observation, so a damaged file does not turn into an error.
  for (const char* bad : {"{", "[]", "{\"observation\": 3}"}) {
    ASSERT_TRUE(writeFile(meta, bad));
    EXPECT_EQ(readVersionMeta(app_ / "versoes" / "v1"), "") << bad;
  }
  EXPECT_EQ(SetVersionObservation("loja", "v2", "x").error().text(), "versão não encontrada");
  // A name that can never denote a version gets a different error from one that is merely absent.
  EXPECT_EQ(SetVersionObservation("loja", "..", "x").error().text(), "versão inválida");
}

// A restore first saves the current state as a version of its own, then replaces the app's files
// with those of the chosen version. That order lets a restore be undone: novo.js leaves the app
// but stays in the saved version.
TEST_F(Versions, RestoreSavesTheCurrentStateFirstAndKeepsProgramFolders) {
  put("index.html", "old page");
  put("img/logo.png", "old logo");
  put("api/config.php", "old config");
  put("api/keep.php", "kept");
  ASSERT_TRUE(createVersionSnapshotWithObservation("loja", "primeira", kAt));
  put("index.html", "new page");
  put("novo.js", "new");
  put("api/config.php", "new config");
  put("backup/loja.zip", "zip");
  put(".quorvel/state", "s");

  // Only the part after the last separator counts, and a backslash is one too, so this means
  // 2026-03-05-14-07.
  ASSERT_TRUE(RestoreVersion("Loja", "x\\2026-03-05-14-07"));

  auto list = *ListVersions("loja");
  ASSERT_EQ(list.size(), 2u);
  // The restore names its snapshot by the current time and not by kAt, so its place in the list is
  // unknown; it is the entry without the known name.
  auto saved = list[0].name == "2026-03-05-14-07" ? list[1] : list[0];
  EXPECT_EQ(saved.observation, "Antes de restaurar a versão 2026-03-05-14-07");
  EXPECT_EQ(*readFile(fs::path(saved.path) / "index.html"), "new page");
  EXPECT_EQ(*readFile(fs::path(saved.path) / "novo.js"), "new");

  // Indexing this map with a missing path gives an empty string, so a lost file shows up as a
  // failed comparison below.
  auto tree = treeOf(app_);
  EXPECT_EQ(tree["index.html"], "old page");
  EXPECT_EQ(tree["img/logo.png"], "old logo");
  EXPECT_FALSE(tree.contains("novo.js"));
  // The version's observation, primeira, belongs to the version and must not land among the app's
  // files.
  EXPECT_FALSE(tree.contains(".quorvel-version.json"));
  EXPECT_EQ(tree["api/config.php"], "old config") << "the version's api files go over the kept ones";
  EXPECT_EQ(tree["api/keep.php"], "kept");
  EXPECT_EQ(tree["backup/loja.zip"], "zip");
  EXPECT_EQ(tree[".quorvel/state"], "s");
}

// A link in an app folder that points outside is refused by the server; a
// snapshot and its restore must not turn it into a file that the server serves.
TEST_F(Versions, SnapshotAndRestoreNeverBringALinkedOutsideFileIntoServing) {
  put("index.html", "page");
  ASSERT_TRUE(writeFile(root_ / "segredo.txt", "outside secret"));
  fs::create_symlink(root_ / "segredo.txt", app_ / "segredo.txt");
  const int port = test::freeLoopbackPort();
  LocalAppServer server;
  ASSERT_TRUE(server.Start(productAppsDir(), port));
  // Sets the starting point: the server already refuses the link before any snapshot exists.
  ASSERT_EQ(test::rawGet(port, "/apps/loja/segredo.txt").status, 404);

  auto name = createVersionSnapshotWithObservation("loja", "", kAt);
  ASSERT_TRUE(name) << name.error().text();
  // symlink_status looks at the entry itself, so a copied link would be found even if its target
  // were gone.
  EXPECT_FALSE(fs::exists(fs::symlink_status(app_ / "versoes" / *name / "segredo.txt")));
  auto restored = RestoreVersion("loja", *name);
  ASSERT_TRUE(restored) << restored.error().text();

  auto served = test::rawGet(port, "/apps/loja/segredo.txt");
  // Had either step followed the link, a plain file with the outside text would now lie in the app
  // folder and be served with 200.
  EXPECT_EQ(served.status, 404);
  EXPECT_EQ(served.body.find("outside secret"), std::string::npos);
  auto page = test::rawGet(port, "/apps/loja/");
  EXPECT_EQ(page.status, 200);
  // Asks only that the body begins with the file's text, so anything the server may add after it
  // does not matter.
  EXPECT_EQ(page.body.rfind("page", 0), 0u) << page.raw;
  // Walks the versions too, including the one the restore made of the state before it.
  for (const auto& e : fs::recursive_directory_iterator(app_))
    EXPECT_FALSE(fs::is_symlink(e.symlink_status())) << e.path();
  server.Close();
}

TEST_F(Versions, RestoreRefusesBadNames) {
  ASSERT_TRUE(makeDirs(app_ / "versoes" / "v1"));
  // After trimming and reduction to the last path part, none of these leaves a usable name, which
  // is reported before any folder is looked up.
  for (const char* name : {".", "..", "/", "  ", ""})
    EXPECT_EQ(RestoreVersion("loja", name).error().text(), "versão inválida") << name;
  EXPECT_EQ(RestoreVersion("loja", "v2").error().text(), "versão não encontrada");
  ASSERT_TRUE(writeFile(app_ / "versoes" / "solto", "x"));
  // A plain file inside versoes is treated as absent, just as the list leaves it out.
  EXPECT_EQ(RestoreVersion("loja", "solto").error().text(), "versão não encontrada");
}

TEST_F(Versions, DeleteRemovesTheWholeFolder) {
  put("versoes/v1/img/a.png", "a");
  ASSERT_TRUE(DeleteVersion("loja", "v1"));
  EXPECT_FALSE(fs::exists(app_ / "versoes" / "v1"));
  EXPECT_TRUE(DeleteVersion("loja", "v1")) << "a missing version is no error";
  // versoes/.. is the app's own folder, so accepting this name would delete the whole app.
  EXPECT_EQ(DeleteVersion("loja", "..").error().text(), "versão inválida");
  EXPECT_TRUE(fs::exists(app_ / "versoes"));
}

// An empty version name means the app's current state. That state falls back to index.php when
// index.html is missing, while a saved version has only index.html as its source.
TEST_F(Versions, SourceOfCurrentStateAndOfVersions) {
  EXPECT_EQ(GetVersionSource("loja", "").error().text(), "a versão atual ainda não possui index.html");
  put("index.php", "<?php echo 1;");
  EXPECT_EQ(*GetVersionSource("loja", ""), "<?php echo 1;");
  auto name = *createVersionSnapshotWithObservation("loja", "", kAt);
  EXPECT_EQ(GetVersionSource("loja", name).error().text(), "a versão selecionada não possui index.html");
  EXPECT_FALSE(ListVersions("loja")->at(0).has_source);

  // The explicit length 5 keeps the bytes after the zero, where a plain literal would end. Source
  // must come back unchanged, with its zero byte and CRLF.
  put("index.html", std::string("a\0b\r\n", 5));
  name = *createVersionSnapshotWithObservation("loja", "", kAt);
  // The leading ../ is cut off, so the name still leads to the version inside versoes.
  EXPECT_EQ(*GetVersionSource("loja", "../" + name), std::string("a\0b\r\n", 5));
  EXPECT_EQ(*GetVersionSource("loja", ""), std::string("a\0b\r\n", 5)) << "index.html first";

  // An index.html that exists but cannot be read as a file must not be reported as missing.
  ASSERT_TRUE(makeDirs(app_ / "versoes" / "pasta" / "index.html"));
  auto err = GetVersionSource("loja", "pasta");
  ASSERT_FALSE(err);
  EXPECT_NE(err.error().text(), "a versão selecionada não possui index.html") << "other failures pass through";
}

TEST_F(Versions, DistributionRefusesEveryOperation) {
  DistributionRuntime runtime;
  // The spaces around the name are trimmed before it goes into the message, which says (Caixa).
  runtime.manifest.name = " Caixa ";
  const std::string want =
      "esta distribuição abre apenas o app incorporado (Caixa) e não permite acesso às funções normais de gestão "
      "do Quorvel";
  put("versoes/v1/index.html", "<p>");
  put("index.html", "<p>");
  FakeDesktopOpener opener;
  FakeWindowShell window;
  WorkspaceDeps deps;
  deps.shell = [&window]() -> WindowShell* { return &window; };
  deps.opener = &opener;
  const Module module = workspaceModule(std::move(deps));
  const std::set<std::string> versionOps = {"ListVersions",          "RestoreVersion",   "DeleteVersion",
                                             "SetVersionObservation", "GetVersionSource", "SaveVersionSourceAs",
                                             "OpenVersionsFolder"};
  std::size_t seen = 0;
  for (const auto& op : module.operations) {
    if (!versionOps.contains(op.name)) continue;  // the module's other operations have tests of their own
    ++seen;
    EXPECT_EQ(op.management, Management::Locked) << op.name;
    // Every operation gets the same three arguments, naming a version that exists, so the refusal
    // cannot be mistaken for a missing app or version.
    auto got = invokeOperation(op, Json::array({"loja", "v1", "x"}), &runtime);
    ASSERT_FALSE(got) << op.name;
    EXPECT_EQ(got.error().text(), want) << op.name;
  }
  // Without this count, an operation that was renamed or dropped from the module would be skipped
  // by the loop unnoticed.
  EXPECT_EQ(seen, versionOps.size());
  // DeleteVersion was called for v1 as well, so the file that is still there shows that the
  // refusal came before any work.
  EXPECT_TRUE(fs::exists(app_ / "versoes" / "v1" / "index.html"));
  EXPECT_TRUE(opener.paths().empty());
  EXPECT_TRUE(window.dialogs.empty());
}

TEST_F(Versions, SaveSourceAsAsksForAFileAndAddsTheExtension) {
  put("index.html", "<p>atual</p>");
  put("versoes/2026-03-05-14-07/index.html", "<p>antiga</p>");
  auto out = root_ / "out";
  ASSERT_TRUE(makeDirs(out / "x.d"));
  struct Case {
    std::string version, chosen, written, content;
  };
  // The extension .html is added only when the file name has none: pagina becomes pagina.html,
  // pagina.txt stays. The dot in the folder x.d does not count, and the blanks around the second
  // answer are trimmed.
  const Case cases[] = {
      {"", (out / "pagina").string(), (out / "pagina.html").string(), "<p>atual</p>"},
      {"2026-03-05-14-07", "  " + (out / "pagina.txt").string() + " ", (out / "pagina.txt").string(),
       "<p>antiga</p>"},
      {"2026-03-05-14-07", (out / "x.d" / "pagina").string(), (out / "x.d" / "pagina.html").string(),
       "<p>antiga</p>"},
  };
  for (const auto& c : cases) {
    FakeWindowShell window;
    window.dialogAnswers.push_back(c.chosen);
    auto got = SaveVersionSourceAs(window, "loja", c.version);
    ASSERT_TRUE(got) << got.error().text();
    EXPECT_EQ(*got, c.written);
    EXPECT_EQ(*readFile(c.written), c.content);
  }

  FakeWindowShell window;
  window.dialogAnswers.push_back(std::string(""));
  // An empty answer means the user closed the dialog; that is a success with an empty path, not an
  // error.
  EXPECT_EQ(*SaveVersionSourceAs(window, "loja", "2026-03-05-14-07"), "") << "cancelled";
  ASSERT_EQ(window.dialogs.size(), 1u);
  const auto& d = window.dialogs[0];
  EXPECT_EQ(d.title, "Salvar código-fonte da versão");
  // The suggested name is the version's name followed by -index.html; for the current state,
  // versao-atual takes the place of the name.
  EXPECT_EQ(d.defaultFilename, "2026-03-05-14-07-index.html");
  EXPECT_EQ(d.defaultDirectory, "");
  ASSERT_EQ(d.filters.size(), 2u);
  EXPECT_EQ(d.filters[0].displayName, "Arquivo HTML");
  EXPECT_EQ(d.filters[0].pattern, "*.html;*.htm");
  EXPECT_EQ(d.filters[1].displayName, "Todos os arquivos");
  EXPECT_EQ(d.filters[1].pattern, "*.*");

  window.dialogAnswers.push_back(std::string(""));
  ASSERT_TRUE(SaveVersionSourceAs(window, "loja", ""));
  EXPECT_EQ(window.dialogs.back().title, "Salvar código-fonte da versão atual");
  EXPECT_EQ(window.dialogs.back().defaultFilename, "versao-atual-index.html");

  // A failure of the dialog itself reaches the caller with its text unchanged, unlike a cancelled
  // one.
  window.dialogAnswers.push_back(std::unexpected(Error("sem janela")));
  EXPECT_EQ(SaveVersionSourceAs(window, "loja", "").error().text(), "sem janela");
}

// The source is read before the dialog opens, so nobody is asked for a file name when there is
// nothing to save.
TEST_F(Versions, SaveSourceAsFailsBeforeAnyDialog) {
  FakeWindowShell window;
  EXPECT_EQ(SaveVersionSourceAs(window, "loja", "").error().text(),
            "a versão atual ainda não possui index.html");
  // No version v9 exists, yet the text is that of a version without index.html, where a restore
  // would say that the version was not found.
  EXPECT_EQ(SaveVersionSourceAs(window, "loja", "v9").error().text(),
            "a versão selecionada não possui index.html");
  EXPECT_TRUE(window.dialogs.empty());
}

TEST_F(Versions, OpenVersionsFolderCreatesAndShowsIt) {
  FakeDesktopOpener opener;
  // The name becomes the folder name nova-loja, and the folders are created although this app was
  // never set up.
  ASSERT_TRUE(OpenVersionsFolder(opener, "Nova Loja"));
  auto dir = root_ / "quorvel" / "apps" / "nova-loja" / "versoes";
  EXPECT_TRUE(fs::is_directory(dir));
  EXPECT_EQ(opener.paths(), std::vector<fs::path>{dir});

  opener.failWith(Error("xdg-open: not found"));
  EXPECT_EQ(OpenVersionsFolder(opener, "loja").error().text(), "xdg-open: not found");
  // The opener records the path before it fails, so the second call counts as well.
  EXPECT_EQ(opener.paths().size(), 2u);
}

}  // namespace
}  // namespace quorvel
