/*
 * Runs imports of HTML, PHP and ZIP files end to end: each test writes real source files below a
 * temporary folder, calls the import functions and compares messages, the app's folder and the
 * catalogue with exact values. The fixture points APPDATA at that folder before the database
 * opens, and holds the clock at 2026-03-05 14:07, so dates and copy names can be written out in
 * full. Database, folders and backup operations are shared within one test, so rounds of a loop
 * see what earlier rounds left. Later tests narrow to archive names, failures part-way, size
 * bounds, inspection details and the operations' management rules.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "base/file_io.h"
#include "base/paths.h"
#include "base/time_stamp.h"
#include "tests/support/fake_window_shell.h"
#include "tests/support/file_tree.h"
#include "tests/support/full_disk.h"
#include "tests/support/stamp_clock.h"
#include "tests/support/temp_dir.h"
#include "tests/workspace/task_token_fixture.h"
#include "tests/workspace/zip_fixture.h"
#include "workspace/general_backup.h"
#include "workspace/general_restore.h"
#include "workspace/import_apply.h"
#include "workspace/import_inspection.h"
#include "workspace/module.h"
#include "workspace/versions.h"

namespace quorvel {
namespace {

namespace fs = std::filesystem;

using Entries = std::vector<std::pair<std::string, std::string>>;

// Gives the exact block an import writes at the top of an HTML page, so it serves both as input
// and as expected output. An empty field keeps its line and the space after the colon, and the
// block ends in a blank line: a change of one space here breaks comparisons in several tests.
std::string header(std::string_view name, std::string_view id, std::string_view description, std::string_view date) {
  return "<!--\n#name: " + std::string(name) + "\n#id_app: " + std::string(id) + "\n#description: " +
         std::string(description) + "\n#date: " + std::string(date) + "\n-->\n\n";
}

// The app folder without the program's own folders.
std::map<std::string, std::string> appFiles(std::string_view id) {
  std::map<std::string, std::string> out;
  // Only the first path segment is tested: "versoes/v1/index.html" is judged by "versoes". A name
  // without a slash makes find return npos, so substr hands over the whole name and top-level
  // files are judged by their own name.
  for (auto& [rel, bytes] : treeOf(appDir(id)))
    if (!isReservedAppFolder(rel.substr(0, rel.find('/')))) out[rel] = bytes;
  return out;
}

class Import : public testing::Test {
 protected:
  // A fatal failure here keeps the test body from running, so no test works on a database that did
  // not open.
  void SetUp() override { ASSERT_TRUE(db_.init()); }

  // Creates both halves of an app, the catalogue row and its folder. A failed ASSERT leaves only
  // this helper: the calling test is marked as failed but goes on.
  void addApp(std::string_view id, std::string_view name) {
    ASSERT_TRUE(db_.createApp(ManagedApp{.id = std::string(id), .name = std::string(name), .description = "",
                                         .created_at = "", .updated_at = "", .is_remote = false}));
    ASSERT_TRUE(ensureAppDir(id));
  }

  // Built anew on each call around a plain pointer to db_, so the result must not outlive the
  // fixture.
  CatalogueContext catalogue() {
    CatalogueContext c;
    c.db = &db_;
    // What the workspace module adds: the old page is kept as a version.
    c.hooks.beforeSourceReplaced.push_back([](const std::string& id) -> Status {
      if (auto saved = createVersionSnapshotWithObservation(id, ""); !saved) return fail(saved.error());
      return ok();
    });
    // What the data server's module adds: its apps' source is their "index.php".
    c.hooks.sourceEntries.push_back({.skill = "data_server", .file = "index.php", .saved = {}});
    return c;
  }

  // Built on first use and then shared by the calls of one test. The lambda captures this and
  // reaches db_ through it, so the object has to go before the fixture does. The address given
  // here is the one the restore link is compared with.
  BackupOperations& backups() {
    if (!backups_) {
      BackupDeps d;
      d.db = [this] { return &db_; };
      d.serverBaseURL = [] { return std::string("http://127.0.0.1:49219"); };
      backups_.emplace(std::move(d));
    }
    return *backups_;
  }

  // Sources lie in "entrada", apart from the data folder, so they never show up in an app's tree.
  // The checks are EXPECT because an ASSERT cannot be used in a function that returns a value.
  fs::path file(std::string_view name, std::string_view bytes) {
    const fs::path p = root_.path() / "entrada" / name;
    EXPECT_TRUE(makeDirs(p.parent_path()));
    EXPECT_TRUE(writeFile(p, bytes));
    return p;
  }
  // The entries stay in a vector because their order counts: some tests need a small page to be
  // unpacked before a big file, others compare two orders of the same names. A file name used
  // again within a test stands for the new archive.
  fs::path zip(std::string_view name, const Entries& entries) {
    const fs::path p = root_.path() / "entrada" / name;
    writeArchive(p, entries);
    return p;
  }

  // The order of these members matters. root_ must exist before appdata_ takes its path, and db_
  // comes after both. Destruction runs backwards: backups_ goes before the database it points to,
  // and the folder is removed only once db_ is gone.
  test::ScopedStampClock clock_;
  TempDir root_;
  ScopedEnv appdata_{"APPDATA", root_.path().string()};
  Database db_;
  std::optional<BackupOperations> backups_;
};

// Each row goes through the two steps a user takes: inspect the file, then import it with the
// proposed values. The rows share one catalogue, so each needs an id no earlier row took;
// otherwise the proposal would get a number at its end and the row would fail.
TEST_F(Import, EachKindOfFileGivesItsPreviewAndItsResult) {
  // The fixture clock's day, expected wherever a source brings no date of its own.
  const std::string today = "2026-03-05";
  const std::string full = header("Vendas", "vendas-loja", "Loja da esquina", "2026-01-02");
  const std::string site = header("Site", "site-loja", "Pacote", "2026-01-03");
  const std::string issuesAll =
      "Revise os dados antes de importar: nome não encontrado nos metadados; descrição não encontrada nos "
      "metadados; id_app não encontrado nos metadados.";
  // A row with an empty kind is one that must be refused, and its other preview fields are not
  // looked at. make is a function so that the source is written when its row runs, not while the
  // table is built.
  struct Case {
    std::string label;
    std::function<fs::path()> make;
    std::string kind, name, description, appID, date;
    bool hasMetadata, needsConfirmation;
    std::string message;  // or the inspection's error when kind is empty
    std::map<std::string, std::string> files;  // the new app's folder, the entry file by its header's start
    bool restores = false;
  };
  // The rows without a header show what is derived from the file name: "controle_de-estoque.HTM"
  // gives the name "controle de estoque" and the id "controle-de-estoque", with the extension
  // matched in either case. Blank lines before the page are dropped. A PHP page gets its header as
  // a PHP comment behind the opening tag, which is rewritten in lower case, as text ahead of the
  // tag would be sent to the browser.
  const std::vector<Case> cases = {
      {"HTML with header", [&] { return file("com.html", full + "<p>oi</p>"); }, "html", "Vendas",
       "Loja da esquina", "vendas-loja", "2026-01-02", true, false,
       "Metadados identificados no arquivo. O app pode ser importado diretamente.",
       {{"index.html", header("Vendas", "vendas-loja", "Loja da esquina", "2026-01-02") + "<p>oi</p>"}}},
      {"HTML without header", [&] { return file("controle_de-estoque.HTM", "\n<p>oi</p>"); }, "html",
       "controle de estoque", "", "controle-de-estoque", today, false, true, issuesAll,
       {{"index.html", header("controle de estoque", "controle-de-estoque", "", today) + "<p>oi</p>"}}},
      {"PHP", [&] { return file("pagina.php", "<?PHP echo 1;"); }, "html", "pagina", "", "pagina", today, false,
       true, issuesAll,
       {{"index.html", "<?php\n/*\n#name: pagina\n#id_app: pagina\n#description: \n#date: " + today +
                           "\n*/\n\necho 1;"}}},
      {"per-app backup",
       [&] {
         // The pages lie under "app/", a prefix that is dropped on import, and the two JSON
         // records do not reach the app folder. The proposed id "vendas-2" is the record's "Vendas
         // 2" in id form, not a number added because "vendas" was taken. The name, absent from the
         // record, comes from the file: "loja".
         return zip("loja.zip", {{"app/index.html", "<p>loja</p>"},
                                 {"app/css/a.css", "a"},
                                 {"quorvel-backup.json", R"({"app_id":"Vendas 2","created_at":"x"})"},
                                 {"indexeddb-export.json", R"({"databases":[]})"}});
       },
       "backup", "loja", "", "vendas-2", today, false, true,
       "Revise os dados antes de importar: nome não encontrado nos metadados; descrição não encontrada nos "
       "metadados.",
       {{"index.html", header("loja", "loja", "", today) + "<p>loja</p>"}, {"css", "<dir>"}, {"css/a.css", "a"}},
       true},
      {"plain archive, page one folder down",
       [&] {
         // The page nearest the top sets the root, here "site/". "leia.txt" lies outside it and is
         // left out, "site\img\a.png" is read as if written with slashes, and
         // "site/admin/index.html" is just another file of the app.
         return zip("site.zip", {{"leia.txt", "fora"},
                                 {"site/", ""},
                                 {"site/index.html", site + "<p>site</p>"},
                                 {"site\\img\\a.png", "png"},
                                 {"site/admin/index.html", "admin"}});
       },
       "archive", "Site", "Pacote", "site-loja", "2026-01-03", true, false,
       "Pacote ZIP identificado. O app será importado com os arquivos do pacote.",
       {{"index.html", site + "<p>site</p>"},
        {"img", "<dir>"},
        {"img/a.png", "png"},
        {"admin", "<dir>"},
        {"admin/index.html", "admin"}}},
      {"ZIP without a page", [&] { return zip("nada.zip", {{"pagina.html", "x"}, {"index.php", "<?php"}}); }, "", "",
       "", "", "", false, false, "o ZIP selecionado não contém index.html", {}},
      {"unsupported file", [&] { return file("notas.txt", "x"); }, "", "", "", "", "", false, false,
       "formato não suportado. Selecione um arquivo HTML, PHP ou ZIP", {}},
      {"file that is not a ZIP", [&] { return file("quebrado.zip", "não sou zip"); }, "", "", "", "", "", false, false,
       "o arquivo selecionado não é um ZIP válido: Not a zip archive", {}},
      {"ZIP that is gone", [&] { return root_.path() / "entrada" / "sumiu.zip"; }, "", "", "", "", "", false, false,
       "o arquivo selecionado não foi encontrado: No such file", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    const fs::path path = c.make();
    // The path is padded with spaces on purpose; source_path must come back without them.
    auto preview = InspectImportFile(db_, "  " + path.string() + " ");
    if (c.kind.empty()) {
      ASSERT_FALSE(preview);
      EXPECT_EQ(preview.error().text(), c.message);
      // The import repeats the inspection's refusal word for word and must not leave the app it
      // was asked for in the catalogue.
      auto imported = ImportNewAppFile(catalogue(), backups(), path.string(), "Nome", "falhou", "");
      ASSERT_FALSE(imported);
      EXPECT_EQ(imported.error().text(), c.message);
      EXPECT_FALSE(*db_.appExists("falhou"));
      continue;
    }
    ASSERT_TRUE(preview) << preview.error().text();
    EXPECT_EQ(preview->source_path, path.string());
    EXPECT_EQ(preview->source_kind, c.kind);
    EXPECT_EQ(preview->name, c.name);
    EXPECT_EQ(preview->description, c.description);
    EXPECT_EQ(preview->app_id, c.appID);
    EXPECT_EQ(preview->date, c.date);
    EXPECT_EQ(preview->has_metadata, c.hasMetadata);
    EXPECT_EQ(preview->needs_confirmation, c.needsConfirmation);
    EXPECT_EQ(preview->message, c.message);

    // The front end passes the proposals on; the backup's name is the user's.
    const std::string id = c.kind == "backup" ? "loja" : preview->app_id;
    const std::string name = c.kind == "backup" ? "loja" : preview->name;
    // For the backup row the id passed is "loja" although the preview proposed "vendas-2". The
    // expected header carries "loja", so the caller's choice wins over what the archive says.
    auto imported = ImportNewAppFile(catalogue(), backups(), path.string(), name, id, preview->description);
    ASSERT_TRUE(imported) << imported.error().text();
    EXPECT_EQ(imported->app_id, id);
    EXPECT_EQ(imported->app_name, name);
    EXPECT_EQ(imported->source_kind, c.kind);
    // The maps are compared whole, folders included, so a stray extra file fails the row just as a
    // lost one does.
    EXPECT_EQ(appFiles(id), c.files);
    if (c.restores) {
      // A backup import also keeps the chosen archive, byte for byte, in the app's own "backup"
      // folder. The restore link names that copy, not the file the user picked, so it still works
      // when the source is moved or deleted.
      auto copies = treeOf(appDir(id) / "backup");
      ASSERT_EQ(copies.size(), 1u);
      const std::string copy = copies.begin()->first;
      EXPECT_EQ(copy, id + "_2026-03-05-14-07_import.zip");
      EXPECT_EQ(copies.begin()->second, *readFile(path));
      EXPECT_TRUE(carriesTaskToken(imported->restore_url, "http://127.0.0.1:49219/__quorvel__/restore/" + id + "?file=" + copy));
    } else {
      EXPECT_EQ(imported->restore_url, "");
    }
    // A new app has nothing to keep as a version.
    EXPECT_FALSE(fs::exists(appDir(id) / "versoes"));
  }
}

// Bad entries are passed over one by one and the import itself succeeds. A name is judged after
// "." and ".." are worked out and without regard to case: "site/./x/../backup/c.zip" ends in
// "backup" and is dropped, while "site/a/../ok.txt" lands as "ok.txt". Folders named only on the
// way through "..", such as "a", are not created.
TEST_F(Import, AnArchiveWritesNeitherOutsideTheAppFolderNorIntoItsReservedFolders) {
  addApp("vendas", "Vendas");
  const fs::path app = appDir("vendas");
  ASSERT_TRUE(writeFile(app / "index.html", "antigo"));
  ASSERT_TRUE(makeDirs(app / "versoes" / "v1"));
  ASSERT_TRUE(writeFile(app / "versoes" / "v1" / "index.html", "versao"));
  ASSERT_TRUE(makeDirs(app / "backup"));
  ASSERT_TRUE(writeFile(app / "backup" / "b.zip", "backup"));
  // Taken before the import, because the import adds a version of its own to this folder.
  const auto versionsBefore = treeOf(app / "versoes");
  const auto path = zip("ruim.zip", {{"site/index.html", "<p>novo</p>"},
                                     {"site/../../fora.txt", "escapou"},
                                     {"site/../../../../fora.txt", "escapou"},
                                     {"site/a/../../../fora.txt", "escapou"},
                                     {"site/Backup/b.zip", "trocado"},
                                     {"site/VERSOES/v1/index.html", "trocado"},
                                     {"site/.Quorvel/estado", "trocado"},
                                     {"site/./x/../backup/c.zip", "trocado"},
                                     {"site/a/../ok.txt", "ok"},
                                     {"site//b/./c.txt", "c"}});
  auto inspection = inspectImportFile(path.string());
  ASSERT_TRUE(inspection) << inspection.error().text();
  EXPECT_EQ(inspection->archiveRoot, "site/");

  // The id is given as "Vendas" and still finds the app "vendas".
  auto imported = ImportFileIntoApp(catalogue(), backups(), "Vendas", path.string());
  ASSERT_TRUE(imported) << imported.error().text();
  const std::string date = "2026-03-05";
  EXPECT_EQ(appFiles("vendas"), (std::map<std::string, std::string>{
                                    {"index.html", header("Vendas", "vendas", "", date) + "<p>novo</p>"},
                                    {"ok.txt", "ok"},
                                    {"b", "<dir>"},
                                    {"b/c.txt", "c"}}));
  // The old page went into a new version; the stored ones and the backup stay as they were.
  auto versions = treeOf(app / "versoes");
  // A file that had vanished reads as an empty string through operator[] and so fails the
  // comparison.
  for (const auto& [rel, bytes] : versionsBefore) EXPECT_EQ(versions[rel], bytes) << rel;
  EXPECT_GT(versions.size(), versionsBefore.size());
  EXPECT_EQ(treeOf(app / "backup"), (std::map<std::string, std::string>{{"b.zip", "backup"}}));
  EXPECT_FALSE(fs::exists(app / ".quorvel"));
  // Nothing beside the app folder or above it.
  EXPECT_FALSE(fs::exists(productAppsDir() / "fora.txt"));
  // The entries climb by different numbers of "..", so several levels are looked at, up to the
  // folder that holds the temporary one.
  EXPECT_FALSE(fs::exists(productRootDir() / "fora.txt"));
  EXPECT_FALSE(fs::exists(root_.path() / "fora.txt"));
  EXPECT_FALSE(fs::exists(root_.path().parent_path() / "fora.txt"));
}

// Names another system wrote, with backslashes or from the root, are names
// below the app folder like any other: one that climbs out lands nowhere and
// none keeps a backslash in a file name.
TEST_F(Import, BackslashAndRootedEntryNamesStayInsideTheAppFolder) {
  addApp("vendas", "Vendas");
  const fs::path app = appDir("vendas");
  // One path with two uses: it is the absolute name of an entry, and the place where nothing may
  // appear. Below the app folder the same entry is looked up without its root, so
  // "/tmp/d/fora.txt" becomes "tmp/d/fora.txt".
  const fs::path outside = root_.path() / "fora.txt";
  const auto path = zip("nomes.zip", {{"index.html", "<p>novo</p>"},
                                      {"css\\site.css", "body{}"},
                                      {"..\\..\\fora.txt", "escapou"},
                                      {"a\\..\\..\\..\\fora.txt", "escapou"},
                                      {"\\..\\..\\fora.txt", "escapou"},
                                      {"/../../fora.txt", "escapou"},
                                      {"Backup\\b.zip", "trocado"},
                                      {outside.string(), "na raiz"}});
  // Paths beside the app folder and above it, before and after.
  auto besideTheApp = [&] {
    std::set<std::string> out;
    // The prefixes end in a slash, so only what lies inside the two folders is left out; the app
    // folder's own entry stays in the set. Changes under "quorvel/sys/" do not count here.
    for (const auto& [rel, bytes] : treeOf(root_.path()))
      if (!rel.starts_with("quorvel/apps/vendas/") && !rel.starts_with("quorvel/sys/")) out.insert(rel);
    return out;
  };
  // Taken after the archive was written, so the source file itself is in both sets.
  const auto before = besideTheApp();

  auto imported = ImportFileIntoApp(catalogue(), backups(), "vendas", path.string());
  ASSERT_TRUE(imported) << imported.error().text();
  auto files = appFiles("vendas");
  EXPECT_EQ(files["css/site.css"], "body{}");
  // A name from the root is read below the app folder, as unzip reads it.
  EXPECT_EQ(files[outside.relative_path().string()], "na raiz");
  // Two rules for each stored file: no backslash in its name, and none of the contents marked
  // "escapou", whatever name they might have landed under.
  for (const auto& [rel, bytes] : files) {
    EXPECT_EQ(rel.find('\\'), std::string::npos) << rel;
    EXPECT_NE(bytes, "escapou") << rel;
  }
  EXPECT_FALSE(fs::exists(app / "backup" / "b.zip"));
  EXPECT_FALSE(fs::exists(outside));
  EXPECT_EQ(besideTheApp(), before);
}

// The app's identity stays: id, name and description come from the catalogue, and the file's
// "Outro" and "Outra coisa" are dropped. Only the date is taken from the file's header, and it is
// copied as text: 2026-02-30 is no calendar day and still comes through unchanged.
TEST_F(Import, ImportingIntoAnAppNamesThatAppAndKeepsTheOldStateAsAVersion) {
  addApp("vendas", "Vendas");
  ASSERT_TRUE(writeFile(appDir("vendas") / "index.html", "antigo"));
  const auto path = file("outro.html", header("Outro", "outro", "Outra coisa", "2026-02-30") + "<p>x</p>");
  auto imported = ImportFileIntoApp(catalogue(), backups(), " VENDAS ", path.string());
  ASSERT_TRUE(imported) << imported.error().text();
  EXPECT_EQ(imported->app_id, "vendas");
  EXPECT_EQ(imported->app_name, "Vendas");
  EXPECT_EQ(*readFile(appDir("vendas") / "index.html"), header("Vendas", "vendas", "", "2026-02-30") + "<p>x</p>");
  auto versions = ListVersions("vendas");
  ASSERT_TRUE(versions);
  ASSERT_EQ(versions->size(), 1u);
  // The version holds the page as it was before the import, without the new header.
  EXPECT_EQ(*GetVersionSource("vendas", versions->front().name), "antigo");
  EXPECT_EQ(db_.getApp("vendas")->name, "Vendas");

  // A folder holding only "backup" has nothing to keep.
  addApp("so-backup", "Só backup");
  ASSERT_TRUE(makeDirs(appDir("so-backup") / "backup"));
  const auto site = zip("s.zip", {{"index.html", "<p>s</p>"}});
  ASSERT_TRUE(ImportFileIntoApp(catalogue(), backups(), "so-backup", site.string()));
  EXPECT_FALSE(fs::exists(appDir("so-backup") / "versoes"));

  auto missing = ImportFileIntoApp(catalogue(), backups(), "nao-existe", path.string());
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().text(), kNoRowsText);
}

// An import that fails part-way (here a disk that fills) is all or nothing:
// the app it began is gone from the catalogue and from the disk.
TEST_F(Import, AFailedImportRemovesTheAppItBegan) {
  const std::string page = "<p>" + std::string(64 << 10, 'p') + "</p>";
  // The sources are written here, before any limit on the disk is in force, so that only the
  // import can run out of room.
  const struct {
    const char* label;
    fs::path source;
  } cases[] = {
      {"page", file("loja.html", page)},
      {"archive", zip("loja.zip", {{"index.html", page}, {"img/a.png", std::string(64 << 10, 'a')}})},
  };
  for (const auto& c : cases) {
    // Each value is below the page's 65,536 bytes: 0 leaves no room at all, while 16,384 and
    // 40,960 let a write begin and then stop it. The rounds use the same id, so an app left behind
    // by one round would make the next fail with another text.
    for (long room : {0L, 16L << 10, 40L << 10}) {
      SCOPED_TRACE(std::string(c.label) + " " + std::to_string(room));
      // Starts as a failure so that it can be declared outside the block and filled inside it.
      Result<ImportResult> imported = fail("não rodou");
      {
        // The limit lasts for this block only, so the lookups that follow run on a normal disk.
        test::FullDisk disk(room);
        imported = ImportNewAppFile(catalogue(), backups(), c.source.string(), "Loja", "loja", "");
      }
      ASSERT_FALSE(imported);
      EXPECT_NE(imported.error().text().find("sem espaço em disco: "), std::string::npos) << imported.error().text();
      EXPECT_FALSE(*db_.appExists("loja"));
      EXPECT_FALSE(fs::exists(appDir("loja")));
    }
  }
  // With room the same import goes through.
  ASSERT_TRUE(ImportNewAppFile(catalogue(), backups(), cases[1].source.string(), "Loja", "loja", ""));
  EXPECT_EQ(readFile(appDir("loja") / "img" / "a.png").value_or("").size(), size_t{64} << 10);
}

// The entry file follows the app's skills, not the language of the page. With "data_server" the
// sourceEntries hook of the fixture calls for "index.php"; without it the same PHP text is stored
// as "index.html".
TEST_F(Import, APHPPageBecomesTheEntryTheAppsSkillsCallFor) {
  addApp("com-dados", "Com dados");
  ASSERT_TRUE(db_.replaceAppSkills("com-dados", {"data_server"}));
  addApp("sem-dados", "Sem dados");
  const auto path = file("pagina.php", "<?php echo 1;");
  ASSERT_TRUE(ImportFileIntoApp(catalogue(), backups(), "com-dados", path.string()));
  ASSERT_TRUE(ImportFileIntoApp(catalogue(), backups(), "sem-dados", path.string()));
  EXPECT_TRUE(readFile(appDir("com-dados") / "index.php")->starts_with("<?php\n/*\n#name: Com dados\n"));
  EXPECT_FALSE(fs::exists(appDir("com-dados") / "index.html"));
  EXPECT_TRUE(readFile(appDir("sem-dados") / "index.html")->starts_with("<?php\n/*\n#name: Sem dados\n"));
}

// Name and id are settled separately, each by the first source that has one: the argument, then
// the file's header, then the file name. A blank argument such as " " counts as absent.
TEST_F(Import, NewAppNamesAndIdsComeFromTheArgumentsTheHeaderOrTheFileName) {
  const auto path = file("loja.html", header("Vendas", "vendas-loja", "", "") + "<p>v</p>");
  auto first = ImportNewAppFile(catalogue(), backups(), path.string(), " ", "", "");
  ASSERT_TRUE(first) << first.error().text();
  EXPECT_EQ(first->app_id, "vendas-loja");
  EXPECT_EQ(first->app_name, "Vendas");
  // Here the id is the argument in id form, "outra-loja", while the header would have given
  // "vendas-loja".
  auto other = ImportNewAppFile(catalogue(), backups(), path.string(), "", "Outra Loja", "");
  ASSERT_TRUE(other) << other.error().text();
  EXPECT_EQ(other->app_id, "outra-loja");

  // An id asked for by the caller is refused when taken. It is not numbered, as a preview's
  // proposal would be.
  auto taken = ImportNewAppFile(catalogue(), backups(), path.string(), "", "vendas-loja", "");
  ASSERT_FALSE(taken);
  EXPECT_EQ(taken.error().text(), "identificador já existe");
  EXPECT_EQ(db_.listApps()->size(), 2u);

  const auto bare = file("sem-nome.html", "<p>x</p>");
  auto named = ImportNewAppFile(catalogue(), backups(), bare.string(), "", "", "");
  ASSERT_TRUE(named) << named.error().text();
  EXPECT_EQ(named->app_id, "sem-nome");
  EXPECT_EQ(named->app_name, "sem nome");

  // a header's texts past the catalogue's bounds are refused before anything is written
  const auto longName = file("longo.html", header(std::string(201, 'v'), "longo", "", "") + "<p>v</p>");
  const auto longAbout = file("sobre.html", header("Sobre", "sobre", std::string(2001, 'd'), "") + "<p>v</p>");
  // Each text is one character over its bound: 201 against 200 for the name, 2001 against 2000 for
  // the description.
  const std::pair<fs::path, std::string> refused[] = {
      {longName, "nome muito longo: use no máximo 200 caracteres"},
      {longAbout, "descrição muito longa: use no máximo 2.000 caracteres"},
  };
  for (const auto& [refusedPath, text] : refused) {
    auto r = ImportNewAppFile(catalogue(), backups(), refusedPath.string(), "", "", "");
    ASSERT_FALSE(r) << refusedPath;
    EXPECT_EQ(r.error().text(), text);
  }
  // Still the three apps made above: "vendas-loja", "outra-loja" and "sem-nome".
  EXPECT_EQ(db_.listApps()->size(), 3u);
  EXPECT_FALSE(fs::exists(appDir("longo")));
  EXPECT_FALSE(fs::exists(appDir("sobre")));
}

// The stamp in a copy's name goes down to the minute only, so both copies would claim the same
// name; the second gets "import2". The two archives differ in content, so an overwrite would show
// in the byte comparison.
TEST_F(Import, TwoBackupImportsInOneMinuteKeepBothCopies) {
  addApp("vendas", "Vendas");
  const auto a = zip("a.zip", {{"app/index.html", "a"}, {"quorvel-backup.json", "{}"}});
  const auto b = zip("b.zip", {{"app/index.html", "b"}, {"quorvel-backup.json", "{}"}});
  auto first = copyImportedBackupToApp("vendas", a.string());
  auto second = copyImportedBackupToApp("vendas", b.string());
  ASSERT_TRUE(first) << first.error().text();
  ASSERT_TRUE(second) << second.error().text();
  ASSERT_NE(*first, *second);
  const fs::path dir = appDir("vendas") / "backup";
  EXPECT_EQ(*readFile(dir / *first), *readFile(a));
  EXPECT_EQ(*readFile(dir / *second), *readFile(b));
  EXPECT_EQ(*first, "vendas_2026-03-05-14-07_import.zip");
  EXPECT_EQ(*second, "vendas_2026-03-05-14-07_import2.zip");

  // A source that cannot be read leaves no half copy behind.
  auto broken = copyImportedBackupToApp("vendas", (root_.path() / "nenhum.zip").string());
  ASSERT_FALSE(broken);
  EXPECT_EQ(treeOf(dir).size(), 2u);
}

// A name that is not UTF-8 would be written to disk as raw bytes, where
// every later archive of the app (or of the data root) would trip over it.
TEST_F(Import, AnEntryNamedInAnythingButUTF8IsPassedOverAndLaterBackupsWork) {
  const fs::path path = root_.path() / "entrada" / "cru.zip";
  // The byte ff occurs nowhere in UTF-8, and c3 must be followed by a byte from 80 to bf, which
  // "(" is not. The accented name is valid UTF-8 and has to survive, so the check may not simply
  // refuse names outside ASCII.
  writeRawNamedArchive(path, {{"app/index.html", "<p>ok</p>"},
                              {"app/ruim\xff.txt", "cru"},
                              {"app/pasta\xc3(/f.txt", "cru"},
                              {"app/acentua\xc3\xa7\xc3\xa3o.txt", "bom"},
                              {"quorvel-backup.json", "{}"},
                              {"indexeddb-export.json", "{\"databases\":[]}"}});
  auto imported = ImportNewAppFile(catalogue(), backups(), path.string(), "Cru", "cru", "");
  ASSERT_TRUE(imported) << imported.error().text();
  const auto files = appFiles("cru");
  // Two entries in total, so the badly named "pasta" folder was not created either, not even
  // empty.
  EXPECT_EQ(files.size(), 2u);
  EXPECT_TRUE(files.contains("index.html"));
  EXPECT_EQ(files.at("acentua\xc3\xa7\xc3\xa3o.txt"), "bom");

  auto backup = writeBackupArchive("cru", "");
  ASSERT_TRUE(backup) << backup.error().text();
  OrderedJson meta{{"scope", "general"}};
  EXPECT_TRUE(createGeneralBackupZIP(root_.path() / "geral.zip", meta, productRootDir(), &db_));
}

// A file whose name on disk is not UTF-8 (copied in by hand) is kept, its
// name escaped, and the backup goes on.
TEST_F(Import, BackupsKeepAFileNamedInAnythingButUTF8) {
  addApp("vendas", "Vendas");
  ASSERT_TRUE(writeFile(appDir("vendas") / "index.html", "i"));
  // The byte e9 is an accented letter in Latin-1, but in UTF-8 it opens a sequence that "." cannot
  // continue. The archives store it as the three characters "%E9".
  ASSERT_TRUE(writeFile(appDir("vendas") / "velho\xe9.txt", "latin-1"));
  auto backup = writeBackupArchive("vendas", "");
  ASSERT_TRUE(backup) << backup.error().text();
  std::map<std::string, std::string> stored;
  for (auto& e : readArchive(appDir("vendas") / "backup" / backup->name)) stored[e.name] = e.bytes;
  EXPECT_EQ(stored["app/velho%E9.txt"], "latin-1");

  OrderedJson meta{{"scope", "general"}};
  const fs::path general = root_.path() / "geral.zip";
  ASSERT_TRUE(createGeneralBackupZIP(general, meta, productRootDir(), &db_));
  // Cleared so that an entry of the first archive cannot stand in for one missing from the second.
  stored.clear();
  for (auto& e : readArchive(general)) stored[e.name] = e.bytes;
  EXPECT_EQ(stored["appdata/apps/vendas/velho%E9.txt"], "latin-1");
}

// Lowered bounds for one test, the defaults back after it.
struct ScopedExtractionLimits {
  // The member initialiser reads the bounds in force before the body replaces them. The destructor
  // puts those back, also when a failed ASSERT leaves the test early, so later tests do not
  // inherit the small ones.
  explicit ScopedExtractionLimits(ExtractionLimits limits) : saved(extractionLimits()) { setExtractionLimits(limits); }
  ~ScopedExtractionLimits() { setExtractionLimits(saved); }
  ExtractionLimits saved;
};

// A small archive that expands far past its size (or past the disk's free
// space) stops with a clear text, and no part of what it wrote stays.
TEST_F(Import, AnExtractionStopsAtItsBoundAndLeavesNothingHalfWritten) {
  addApp("vendas", "Vendas");
  ASSERT_TRUE(writeFile(appDir("vendas") / "index.html", "antes"));
  // 4 MiB of equal bytes, which pack into very little. In the archives below this entry comes
  // after a small page, so the page can already be on disk when the bound is hit and has to be
  // taken back.
  const std::string zeros(std::size_t{4} << 20, '\0');
  const auto backupZip = zip("bomba-backup.zip", {{"app/index.html", "<p>x</p>"},
                                                  {"app/grande.bin", zeros},
                                                  {"quorvel-backup.json", "{}"},
                                                  {"indexeddb-export.json", "{}"}});
  const auto archiveZip = zip("bomba.zip", {{"index.html", "<p>x</p>"}, {"grande.bin", zeros}});
  const auto generalZip = zip("bomba-geral.zip", {{std::string(kGeneralBackupMetaEntry), "{}"},
                                                  {"appdata/apps/x/index.html", "x"},
                                                  {"appdata/apps/x/grande.bin", zeros}});
  const std::string sizeText = "extração interrompida: o conteúdo descompactado passa do limite de 1 MiB para "
                               "este arquivo ZIP";
  struct Case {
    std::string label;
    ExtractionLimits limits;
    std::function<Status()> run;
    std::string text;
    std::function<void()> check;
  };
  // floorBytes is 1 << 20, the 1 MiB named in the expected text, and the 4 MiB entry passes it.
  const ExtractionLimits tight{.sizeFactor = 20, .floorBytes = 1 << 20, .keepFree = 0};
  // Asks for more free space than a disk has, so the other stop is reached. 2^62 bytes divided by
  // 2^20 is 2^42, the 4398046511104 MiB in the expected text.
  const ExtractionLimits fullDisk{.sizeFactor = 20, .floorBytes = 1 << 20, .keepFree = std::uint64_t{1} << 62};
  // Returns a check for one app. The id is captured by value because the returned lambda outlives
  // the parameter.
  auto noBigFile = [](std::string id) { return [id] { EXPECT_FALSE(fs::exists(appDir(id) / "grande.bin")); }; };
  const std::vector<Case> cases = {
      {"a backup imported as a new app", tight,
       [&]() -> Status {
         auto r = ImportNewAppFile(catalogue(), backups(), backupZip.string(), "Nova", "nova", "");
         return r ? ok() : fail(r.error());
       },
       sizeText, [&] { EXPECT_EQ(appFiles("nova").size(), 0u); }},
      {"an archive imported as a new app", tight,
       [&]() -> Status {
         auto r = ImportNewAppFile(catalogue(), backups(), archiveZip.string(), "Outra", "outra", "");
         return r ? ok() : fail(r.error());
       },
       sizeText, [&] { EXPECT_EQ(appFiles("outra").size(), 0u); }},
      {"an archive imported over an app gives the app back", tight,
       [&]() -> Status {
         // Importing over an app must bring back the old page "antes" even though the archive has
         // an "index.html" of its own to put there.
         auto r = ImportFileIntoApp(catalogue(), backups(), "vendas", archiveZip.string());
         return r ? ok() : fail(r.error());
       },
       sizeText, [&] { EXPECT_EQ(appFiles("vendas"), (std::map<std::string, std::string>{{"index.html", "antes"}})); }},
      {"a backup restored over an app gives the app back", fullDisk,
       [&]() -> Status {
         auto r = ImportFileIntoApp(catalogue(), backups(), "vendas", backupZip.string());
         return r ? ok() : fail(r.error());
       },
       "extração interrompida: espaço livre em disco insuficiente (é preciso deixar ao menos 4398046511104 MiB "
       "livres)",
       [&] { EXPECT_EQ(appFiles("vendas"), (std::map<std::string, std::string>{{"index.html", "antes"}})); }},
      {"a general backup", tight,
       [&]() -> Status {
         // Even in "replace" mode the present apps stay when unpacking fails. The files go to a
         // stage folder first, and that folder must be empty again afterwards.
         auto r = restoreGeneralBackup(db_, generalZip.string(), "replace");
         return r ? ok() : fail(r.error());
       },
       sizeText,
       [&] {
         EXPECT_TRUE(*db_.appExists("vendas"));
         EXPECT_FALSE(fs::exists(appDir("x")));
         EXPECT_TRUE(treeOf(productRootDir() / "sys" / "general-backup-stage").empty());
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    // Lives for one round, so the bounds are back before the imports after the loop.
    ScopedExtractionLimits limits(c.limits);
    auto done = c.run();
    ASSERT_FALSE(done);
    EXPECT_EQ(done.error().text(), c.text);
    c.check();
    noBigFile("vendas")();
  }

  // Under the default bounds the same archives go through.
  ASSERT_TRUE(ImportFileIntoApp(catalogue(), backups(), "vendas", archiveZip.string()));
  EXPECT_EQ(fs::file_size(appDir("vendas") / "grande.bin"), zeros.size());
}

TEST_F(Import, ATextFileReadOutOfAZipIsCapped) {
  // One byte past the limit. The refusal comes at inspection, before any app exists.
  const std::string big(static_cast<size_t>(kZipTextLimit) + 1, ' ');
  const auto path = zip("grande.zip", {{"index.html", big}});
  auto inspection = inspectImportFile(path.string());
  ASSERT_FALSE(inspection);
  EXPECT_EQ(inspection.error().text(), "index.html: arquivo grande demais para ler do ZIP (limite de 64 MiB)");

  // The count of bytes read holds, whatever size the archive states.
  ZipReader reader = *ZipReader::open(zip("pequeno.zip", {{"index.html", std::string(100, 'x')}}));
  // The limit counts as allowed: an entry of 100 bytes fails with 99 and passes with 100.
  EXPECT_FALSE(readZipEntry(reader.get(), 0, "index.html", 99));
  EXPECT_EQ(readZipEntry(reader.get(), 0, "index.html", 100)->size(), 100u);
}

TEST_F(Import, InspectionEdgeCases) {
  EXPECT_EQ(inspectImportFile("   ").error().text(), "arquivo não informado");
  // The extension is judged before the disk is touched: this path need not exist, and the answer
  // is about the format, not about a missing file.
  EXPECT_EQ(inspectImportFile("/tmp/sem-extensao").error().text(),
            "formato não suportado. Selecione um arquivo HTML, PHP ou ZIP");
  // The dot belongs to the folder "a.b", so the file has no extension.
  EXPECT_EQ(inspectImportFile("/tmp/a.b/sem").error().text(),
            "formato não suportado. Selecione um arquivo HTML, PHP ou ZIP");
  EXPECT_FALSE(inspectImportFile(file("falso.zip", "não sou zip").string()));
  // A backslash separates folders here too, and only the last extension is cut off, which is why
  // ".final" stays in the name.
  EXPECT_EQ(humanizeImportName("C:\\Downloads\\controle_de-estoque.final.html"), "controle de estoque.final");
  // Once "_" is turned into a space nothing is left, so the fixed name steps in.
  EXPECT_EQ(humanizeImportName("/x/_.html"), "App importado");

  // backup or archive by the top-level records
  auto backup = inspectImportFile(zip("b.zip", {{"indexeddb-export.json", "{}"},
                                                 {"index.html", "primeiro"},
                                                 {"app/index.html", "segundo"}})
                                      .string());
  ASSERT_TRUE(backup) << backup.error().text();
  EXPECT_EQ(backup->kind, "backup");
  EXPECT_EQ(backup->content, "primeiro");
  // The record lies in "x/", not at the top, so it does not make this a backup. The archive is
  // then read as a plain one whose root happens to be "app/".
  auto inner = inspectImportFile(zip("c.zip", {{"x/indexeddb-export.json", "{}"}, {"app/index.html", "p"}}).string());
  ASSERT_TRUE(inner) << inner.error().text();
  EXPECT_EQ(inner->kind, "archive");
  EXPECT_EQ(inner->archiveRoot, "app/");
  // A page of nothing but white space counts as missing.
  EXPECT_EQ(inspectImportFile(zip("d.zip", {{"quorvel-backup.json", "{"}, {"app/index.html", " \n"}}).string())
                .error()
                .text(),
            "o ZIP selecionado não contém app/index.html");

  // the root and the page picked, whatever the order of equals
  struct Pick {
    Entries entries;
    std::string root, page;
  };
  // The page with the fewest folders above it wins. At equal depth the shorter path wins in either
  // order, "r/x/" before "r/yy/". With equal lengths the first in the archive wins: "cd/" comes
  // before "ab/", so it is not a matter of the alphabet. The name must match exactly, so
  // "Index.html" does not count as a page.
  for (const auto& p : std::vector<Pick>{
           {{{"r/x/index.html", "x"}, {"r/yy/index.html", "y"}, {"r/a.css", ""}}, "r/x/", "x"},
           {{{"r/yy/index.html", "y"}, {"r/x/index.html", "x"}, {"r/a.css", ""}}, "r/x/", "x"},
           {{{"cd/index.html", "c"}, {"ab/index.html", "a"}}, "cd/", "c"},
           {{{"README.txt", ""}, {"site/index.html", "s"}, {"site/css/a.css", ""}, {"site/admin/index.html", "a"}},
            "site/", "s"},
           {{{"x/y/index.html", "z"}}, "x/y/", "z"},
           {{{"Index.html", "no"}, {"a/index.html", "a"}}, "a/", "a"},
       }) {
    auto picked = inspectImportFile(zip("p.zip", p.entries).string());
    ASSERT_TRUE(picked) << picked.error().text();
    EXPECT_EQ(picked->archiveRoot, p.root);
    EXPECT_EQ(picked->content, p.page);
  }
}

TEST_F(Import, TheManifestTheFreeIdAndTheIssues) {
  // The record's name is matched in any case, and it may lie a folder above the page: "pkg/"
  // against "pkg/w/". When inspection fails the lambda returns empty metadata, so the failure is
  // noted and the checks go on.
  auto manifest = [&](std::string json, std::string page) {
    auto i = inspectImportFile(zip("m.zip", {{"pkg/Quorvel-PHPDist.JSON", json}, {"pkg/w/index.html", page}}).string());
    EXPECT_TRUE(i) << i.error().text();
    return i ? i->metadata : AppImportMetadata{};
  };
  auto m = manifest(R"({"name":" Loja ","updated_at":"2026-03-05","app_id":"Minha Loja"})", "<p></p>");
  EXPECT_EQ(m.name, "Loja");
  EXPECT_EQ(m.appID, "minha-loja");
  EXPECT_EQ(m.date, "2026-03-05");
  EXPECT_TRUE(m.found);
  // The record has no name here, so the one in the page's header fills the gap. Its "updated_at"
  // carries a time, which resolveImportDate cuts down to the day.
  m = manifest(R"({"updated_at":"2026-03-05 14:07:09"})", header("Do header", "", "", "") + "x");
  EXPECT_EQ(m.name, "Do header");
  EXPECT_EQ(resolveImportDate(m.date), "2026-03-05");
  // A record that is not valid JSON refuses the whole archive, although its page could be read.
  EXPECT_FALSE(inspectImportFile(zip("m2.zip", {{"a/quorvel-phpdist.json", "{"}, {"index.html", "x"}}).string()));

  // With "vendas", "vendas-2" and "vendas-3" taken, the next free proposal is "vendas-4". The
  // header below is complete, so the taken id is the one reason left to ask for confirmation.
  for (auto id : {"vendas", "vendas-2", "vendas-3"}) addApp(id, id);
  auto preview = InspectImportFile(db_, file("v.html", header("Vendas", "vendas", "Loja", "2026-01-01")).string());
  ASSERT_TRUE(preview) << preview.error().text();
  EXPECT_EQ(preview->app_id, "vendas-4");
  EXPECT_TRUE(preview->needs_confirmation);
  EXPECT_EQ(preview->message, "Revise os dados antes de importar: o id_app informado já existe.");
  // Sixteen characters are just enough for the brace, the first key and the quote that opens its
  // value, so this pins source_path as the first key.
  EXPECT_EQ(dumpJson(toJson(*preview)).substr(0, 16), R"({"source_path":")");

  // Takes "cheio" and then "cheio-2" to "cheio-999"; the first has no number. The search for a
  // free id is bounded, and with these gone it reports an error instead of counting on. Rows alone
  // are enough, as no folders are made.
  for (int n = 1; n <= 999; ++n) {
    const std::string id = n == 1 ? "cheio" : "cheio-" + std::to_string(n);
    ASSERT_TRUE(db_.createApp(ManagedApp{.id = id, .name = "c", .description = "", .created_at = "",
                                         .updated_at = "", .is_remote = false}));
  }
  EXPECT_EQ(suggestAvailableImportID(db_, "Cheio").error().text(), "não foi possível sugerir um id_app disponível");
}

TEST_F(Import, TheFileDialogAndTheOperationsThatRefuseInADistribution) {
  FakeWindowShell shell;
  // The answer is queued before the call; the fake hands it back and records what it was asked.
  shell.dialogAnswers.push_back(std::string("/tmp/x.zip"));
  EXPECT_EQ(*SelectImportFile(shell), "/tmp/x.zip");
  ASSERT_EQ(shell.dialogs.size(), 1u);
  EXPECT_EQ(shell.dialogs[0].title, "Selecionar arquivo para importar");
  ASSERT_EQ(shell.dialogs[0].filters.size(), 4u);
  EXPECT_EQ(shell.dialogs[0].filters[0].displayName, "Aplicativo, código-fonte ou backup");
  EXPECT_EQ(shell.dialogs[0].filters[0].pattern, "*.html;*.htm;*.php;*.zip");
  EXPECT_EQ(shell.dialogs[0].filters[3].pattern, "*.*");

  std::map<std::string, Management> rules;
  // An empty argument is enough because only the table of operations is read and none of them is
  // run.
  const Module module = workspaceModule({});
  for (const auto& o : module.operations)
    if (o.name.find("Import") != std::string::npos) rules[o.name] = o.management;
  // Compared as a whole map, so a new operation with "Import" in its name fails here until its
  // rule is written down. Inspection is the open one: it only proposes values, while the two
  // imports change apps.
  EXPECT_EQ(rules, (std::map<std::string, Management>{{"SelectImportFile", Management::Locked},
                                                      {"InspectImportFile", Management::Open},
                                                      {"ImportNewAppFile", Management::Locked},
                                                      {"ImportFileIntoApp", Management::Locked}}));
}

}  // namespace
}  // namespace quorvel
