/*
 * Exercises the catalogue operations against a real database and real folders under a temporary
 * root, with fakes for processes, the desktop and the window. A test builds the operations from a
 * shared context, calls them, and then looks at three places: the rows, the app folders and what
 * the fakes recorded. Hooks append to one list of steps, which shows the order of work around a
 * saved page. Tests that change the context build the operations again before the next call. Most
 * refusals are checked twice, by their text and by what they left untouched.
 */
#include "core/catalogue/catalogue_ops.h"

#include "core/catalogue/module.h"

#include <gtest/gtest.h>
#include <sqlite3.h>
#include <fmt/core.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "base/file_io.h"
#include "core/launch/launch_args.h"
#include "base/paths.h"
#include "tests/support/fake_window_shell.h"
#include "tests/support/fakes.h"
#include "tests/support/file_tree.h"
#include "tests/support/full_disk.h"
#include "tests/support/temp_dir.h"

namespace quorvel {
namespace {

namespace fs = std::filesystem;

// Holds the parts that ctx_ points to, so the operations made by ops() are usable only while the
// fixture lives.
class CatalogueOps : public testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(db_.init());
    ctx_.db = &db_;
    ctx_.launcher = &launcher_;
    ctx_.opener = &opener_;
    // The shell is looked up through a function at the time of use, so flipping shellUp_ also
    // affects operations that were built earlier.
    ctx_.shell = [this] { return shellUp_ ? &shell_ : nullptr; };
    ctx_.executablePath = [] { return Result<fs::path>(fs::path("/opt/quorvel/bin/quorvel")); };
    // Tasks are kept and never run here; a test can count what was started without the background
    // work happening.
    ctx_.startTask = [this](std::function<void()> task) { tasks_.push_back(std::move(task)); };
    // Shares steps_ with the entry hooks below, so a single vector shows which ran first.
    ctx_.hooks.beforeSourceReplaced = {[this](const std::string& id) {
      steps_.push_back("snapshot " + id);
      return ok();
    }};
    // As the data server registers its entry.
    ctx_.hooks.sourceEntries = {{.skill = "data_server",
                                 .file = "index.php",
                                 .saved = {[this](const std::string& id) {
                                             // Two steps follow a save for this skill, and the
                                             // tests expect them in the order listed here: api
                                             // files, then refresh.
                                             steps_.push_back("api files " + id);
                                             return ok();
                                           },
                                           [this](const std::string& id) {
                                             steps_.push_back("refresh " + id);
                                             return ok();
                                           }}}};
  }

  // Reads ctx_ as it stands now. After replacing a hook, the executable path or the distribution,
  // call it again instead of keeping the old object.
  CatalogueOperations ops() { return CatalogueOperations(ctx_); }
  // Writes straight into the app's folder and adds no catalogue row, so it can also set up a
  // folder that the catalogue does not know.
  void put(std::string_view app, const fs::path& rel, std::string_view bytes) {
    auto file = appDir(app) / rel;
    ASSERT_TRUE(makeDirs(file.parent_path()));
    ASSERT_TRUE(writeFile(file, bytes));
  }

  TempDir root_;
  // Built after root_, whose path it reads, and before db_. Destruction runs in reverse, so the
  // database is gone before the variable is restored and the folder removed.
  ScopedEnv appdata_{"APPDATA", root_.path().string()};
  Database db_;
  FakeProcessLauncher launcher_;
  FakeDesktopOpener opener_;
  FakeWindowShell shell_;
  bool shellUp_ = true;
  std::vector<std::function<void()>> tasks_;
  std::vector<std::string> steps_;
  CatalogueContext ctx_;
};

TEST_F(CatalogueOps, CreateAppNormalisesAndRefusesTakenIds) {
  auto o = ops();
  auto app = o.CreateApp("  Vendas ", "Vendas Loja", "  Controle  ");
  ASSERT_TRUE(app) << app.error().text();
  // The id is lowercased and its space becomes a hyphen, while the name and description are only
  // trimmed.
  EXPECT_EQ(app->id, "vendas-loja");
  EXPECT_EQ(app->name, "Vendas");
  EXPECT_EQ(app->description, "Controle");
  EXPECT_FALSE(app->is_remote);
  EXPECT_EQ(app->created_at, app->updated_at);
  EXPECT_TRUE(fs::is_directory(appDir("vendas-loja")));
  EXPECT_EQ(db_.getApp("vendas-loja")->name, "Vendas");

  // The underscore becomes a hyphen as well, so "vendas_loja" meets the existing "vendas-loja".
  // Comparing the raw texts would let both through to one folder.
  EXPECT_EQ(o.CreateApp("Outra", "vendas_loja", "").error().text(), "identificador já existe");
  EXPECT_EQ(o.CreateApp(" \n ", "novo", "").error().text(), "nome obrigatório");
  // The blank name was refused before the folder was made.
  EXPECT_FALSE(fs::exists(appDir("novo")));
  // An empty id is accepted and falls back to "app"; deleting is stricter about such texts.
  EXPECT_EQ(o.CreateApp("Sem id", "", "")->id, "app");
  EXPECT_EQ(o.SuggestAppID("Ação Rápida"), "acao-rapida");
}

TEST_F(CatalogueOps, IdentifiersStayShortEnoughForAnyFileSystem) {
  auto o = ops();
  // a long name (within the name's own bound) gets a bounded suggestion that saves;
  // a long id is refused in words
  std::string name;
  // Gives 170 characters, below the 200 allowed for a name. In the suggestion "modulo0-" to
  // "modulo7-" take 8 characters each, so the cut at 64 falls just after a hyphen, and dropping
  // that leaves 63.
  for (int i = 0; i < 20; ++i) name += "Módulo" + std::to_string(i) + " ";
  const auto suggested = o.SuggestAppID(name);
  EXPECT_EQ(suggested.size(), 63u) << suggested;  // cut at 64, then the trailing "-" dropped
  EXPECT_TRUE(suggested.starts_with("modulo0-modulo1-")) << suggested;
  ASSERT_TRUE(o.CreateApp(name, suggested, ""));
  EXPECT_TRUE(fs::is_directory(appDir(suggested)));
  // 65 is the first length past the bound. 300 is also longer than common file systems take for
  // one name, which is why the lookup below uses an error code: the plain form of exists would
  // throw.
  for (std::size_t length : {65u, 300u}) {
    const std::string id(length, 'a');
    EXPECT_EQ(o.CreateApp("Longo", id, "").error().text(), "identificador muito longo: use no máximo 64 caracteres");
    std::error_code ec;  // the file system itself refuses the longer name
    EXPECT_FALSE(fs::exists(appDir(id), ec));
  }
  EXPECT_TRUE(o.CreateApp("No limite", std::string(64, 'b'), ""));
}

// Names, descriptions and notes are bounded in characters, not bytes, and a
// text past its bound is refused before anything is written.
TEST_F(CatalogueOps, TextsPastTheirBoundsAreRefusedBeforeAnythingIsWritten) {
  auto o = ops();
  ASSERT_TRUE(o.CreateApp("Loja", "loja", "Vendas"));
  auto note = o.AddRequirement("loja", "nota");
  ASSERT_TRUE(note);
  // text(200) is 400 bytes long, so a bound counted in bytes would refuse the rows that sit
  // exactly at it.
  const auto text = [](std::size_t n) {  // two bytes a character
    std::string out;
    for (std::size_t i = 0; i < n; ++i) out += "ç";
    return out;
  };
  const std::string kName = "nome muito longo: use no máximo 200 caracteres";
  const std::string kAbout = "descrição muito longa: use no máximo 2.000 caracteres";
  const std::string kNote = "requisito muito longo: use no máximo 200.000 caracteres";
  // The operations return different result types; reducing each to a Status lets them share one
  // table.
  const auto status = [](auto result) -> Status {
    if (!result) return fail(result.error());
    return ok();
  };
  struct Case {
    std::string label;
    std::function<Status()> call;
    std::string refusal;  // empty: accepted
  };
  const std::vector<Case> cases = {
      {"create, name at the bound", [&] { return status(o.CreateApp(text(200), "a1", "")); }, ""},
      {"create, name past it", [&] { return status(o.CreateApp(text(201), "a2", "")); }, kName},
      {"create, blanks around do not count",
       [&] { return status(o.CreateApp("  " + text(200) + "\n", "a3", "")); }, ""},
      {"create, description past it",
       [&] { return status(o.CreateApp("x", "a4", text(2001))); }, kAbout},
      {"remote, name past it",
       [&] { return status(o.CreateRemoteApp(text(201), "a5", "", "https://a.example")); },
       kName},
      {"update, name past it", [&] { return o.UpdateApp("loja", text(201), "Vendas"); }, kName},
      {"update, description at the bound", [&] { return o.UpdateApp("loja", "Loja", text(2000)); }, ""},
      {"update, description past it", [&] { return o.UpdateApp("loja", "Loja", text(2001)); }, kAbout},
      {"note at the bound", [&] { return status(o.AddRequirement("loja", text(200000))); }, ""},
      {"note past it", [&] { return status(o.AddRequirement("loja", text(200001))); }, kNote},
      {"note edited past it", [&] { return o.UpdateRequirement(note->id, text(200001)); }, kNote},
  };
  // The state is read again before each row because accepted rows change it: they create apps,
  // replace the description of loja and add a note. A refused row is compared with what stood just
  // before it.
  for (const auto& c : cases) {
    const auto apps = o.ListApps();
    const auto loja = o.GetApp("loja");
    const auto notes = o.ListRequirements("loja");
    const auto folders = treeOf(productAppsDir());
    auto done = c.call();
    if (c.refusal.empty()) {
      EXPECT_TRUE(done) << c.label << ": " << done.error().text();
      // An accepted call is meant to change things, so the comparisons below do not apply to it.
      continue;
    }
    ASSERT_FALSE(done) << c.label;
    EXPECT_EQ(done.error().text(), c.refusal) << c.label;
    EXPECT_EQ(o.ListApps()->size(), apps->size()) << c.label;
    EXPECT_EQ(o.GetApp("loja")->name, loja->name) << c.label;
    EXPECT_EQ(o.GetApp("loja")->description, loja->description) << c.label;
    EXPECT_EQ(o.ListRequirements("loja")->size(), notes->size()) << c.label;
    EXPECT_EQ((*o.ListRequirements("loja")).back().content, notes->back().content) << c.label;
    // Compares the whole apps folder, so a directory or file left behind by a refused create would
    // show.
    EXPECT_EQ(treeOf(productAppsDir()), folders) << c.label;
    EXPECT_FALSE(fs::exists(productAppsDir() / "a5")) << c.label;
  }
  // the catalogue itself refuses too, for writers that skip the operations
  EXPECT_EQ(db_.createApp(ManagedApp{.id = "direto", .name = text(201), .description = "", .created_at = "", .updated_at = ""}).error().text(), kName);
  EXPECT_EQ(db_.addRequirement("loja", text(200001)).error().text(), kNote);
}

TEST_F(CatalogueOps, AnAddressLeftByAnEarlierAppMakesTheNewOneRemote) {
  // The address lives in the configuration under "remote_app." plus the id, apart from the app's
  // row, so it can be there before the app is.
  ASSERT_TRUE(db_.setConfig("remote_app.painel", "url", "https://example.com/painel"));
  auto o = ops();
  auto app = o.CreateApp("Painel", "painel", "");
  ASSERT_TRUE(app);
  EXPECT_TRUE(app->is_remote);
  EXPECT_TRUE(o.GetApp("Painel")->is_remote);
  ASSERT_TRUE(o.CreateApp("Local", "local", ""));
  auto list = o.ListApps();
  ASSERT_TRUE(list);
  std::map<std::string, bool> remote;
  for (auto& a : *list) remote[a.id] = a.is_remote;
  // Collected in a map, so the order of the list does not matter here.
  EXPECT_EQ(remote, (std::map<std::string, bool>{{"local", false}, {"painel", true}}));
}

// The list comes from one query: a blank or broken stored address is no remote app.
TEST_F(CatalogueOps, ListAppsTellsRemoteAppsAndLogosInOrder) {
  auto o = ops();
  // One app for each state of the stored address: none, usable, of a scheme that is not a web
  // address, and blank.
  for (auto id : {"plana", "remota", "quebrada", "vazia"}) ASSERT_TRUE(o.CreateApp(id, id, ""));
  ASSERT_TRUE(db_.setConfig("remote_app.remota", "url", "https://example.com/painel/"));
  ASSERT_TRUE(db_.setConfig("remote_app.quebrada", "url", "javascript:alert(1)"));
  ASSERT_TRUE(db_.setConfig("remote_app.vazia", "url", "  "));
  ASSERT_TRUE(db_.setConfig("remote_app.nenhum", "url", "https://example.com/"));  // no such app
  put("plana", "logo.png", "png");
  put("vazia", "logo.png", "");  // an empty file shows no picture
  // A directory with the logo's name must not count as a picture, although the path exists.
  ASSERT_TRUE(makeDirs(appDir("quebrada") / "logo.png"));
  auto list = o.ListApps();
  ASSERT_TRUE(list) << list.error().text();
  std::vector<std::string> ids, got;
  for (auto& a : *list) {
    ids.push_back(a.id);
    // The nonce is reduced to present or absent, as its value depends on the file written in this
    // run.
    got.push_back(fmt::format("{} remote={} logo={} nonce={}", a.id, a.is_remote, a.has_logo, !a.logo_nonce.empty()));
  }
  auto stored = db_.listApps();
  ASSERT_TRUE(stored);
  std::vector<std::string> storedIDs;
  for (auto& a : *stored) storedIDs.push_back(a.id);
  // The order is checked on the ids alone, against the database's own list; the descriptions are
  // sorted afterwards, so that check is about content only.
  EXPECT_EQ(ids, storedIDs);
  std::sort(got.begin(), got.end());
  EXPECT_EQ(got, (std::vector<std::string>{"plana remote=false logo=true nonce=true",
                                           "quebrada remote=false logo=false nonce=false",
                                           "remota remote=true logo=false nonce=false",
                                           "vazia remote=false logo=false nonce=false"}));
  // The JSON form is what a caller outside C++ sees, so the flag has to survive the conversion
  // too.
  EXPECT_EQ(toJson(o.GetApp("plana").value())["has_logo"], true);
}

// A long list looks at its folders from several threads: every app, the
// first and last of each share among them, still gets its own logo.
TEST_F(CatalogueOps, ALongListTellsEachAppsOwnLogo) {
  auto o = ops();
  constexpr int kApps = 5000;
  // Inserted directly and inside one transaction, so SQLite commits once and not 5000 times. No
  // folder exists for these rows until put makes one.
  ASSERT_TRUE(db_.withConnection([&](sqlite3* conn) -> Status {
    std::string sql = "BEGIN;";
    for (int i = 0; i < kApps; ++i)
      sql += fmt::format("INSERT INTO apps (id, name, created_at, updated_at) VALUES ('app-{0:04}', 'App {0:04}', "
                         "'2026-01-01 10:00:00', '2026-01-01 10:00:00');",
                         i);
    sql += "COMMIT;";
    return sqlite3_exec(conn, sql.c_str(), nullptr, nullptr, nullptr) == SQLITE_OK ? ok() : fail("insert");
  }));
  std::vector<bool> logo(kApps);
  for (int i = 0; i < kApps; ++i) {
    // Multiples of 7 give a pattern that does not line up with 1250, a quarter of the list, so
    // results shifted by one share would not match. The second term adds 1249, 2499, 3749 and
    // 4999, the last of each quarter.
    logo[i] = i % 7 == 0 || i % 1250 == 1249 || i % 1250 == 1250 % 7;
    if (logo[i]) put(fmt::format("app-{:04}", i), "logo.png", "png");
  }
  auto list = o.ListApps();
  ASSERT_TRUE(list) << list.error().text();
  ASSERT_EQ(list->size(), static_cast<std::size_t>(kApps));
  int wrong = 0;
  for (const auto& a : *list) {
    // The number is read back from the id, "app-0042" giving 42, so the check holds whatever order
    // the list comes in. stoi reads base ten by default, and the leading zeros do no harm.
    const int i = std::stoi(a.id.substr(4));
    // The flag must match and a nonce must exist exactly when there is a logo: an empty nonce with
    // a logo, or a filled one without, is counted. One total avoids thousands of separate
    // messages.
    if (a.has_logo != logo[i] || a.logo_nonce.empty() == logo[i]) ++wrong;
  }
  EXPECT_EQ(wrong, 0);
}

TEST_F(CatalogueOps, AReplacedLogoGetsANewNonce) {
  auto o = ops();
  ASSERT_TRUE(o.CreateApp("Loja", "loja", ""));
  put("loja", "logo.png", "first");
  const std::string before = o.ListApps()->front().logo_nonce;
  // The replacement differs in length as well as content, 11 bytes after 5, under the same file
  // name.
  put("loja", "logo.png", "second logo");
  const std::string after = o.ListApps()->front().logo_nonce;
  EXPECT_FALSE(before.empty());
  EXPECT_NE(before, after);
  // Reading one app and reading the list must agree on the nonce, or the same picture would look
  // changed from one to the other.
  EXPECT_EQ(o.GetApp("loja")->logo_nonce, after);
}

TEST_F(CatalogueOps, UpdateGetAndDelete) {
  auto o = ops();
  ASSERT_TRUE(o.CreateApp("Loja", "loja", ""));
  EXPECT_EQ(o.UpdateApp("loja", "  ", "x").error().text(), "nome obrigatório");
  // The id is normalised before the lookup, so "LOJA" reaches loja.
  ASSERT_TRUE(o.UpdateApp("LOJA", " Loja 2 ", " nova "));
  EXPECT_EQ(o.GetApp("loja")->name, "Loja 2");
  EXPECT_EQ(o.GetApp("loja")->description, "nova");
  // Updating an unknown id succeeds without effect. The next line shows that no row was created by
  // it.
  EXPECT_TRUE(o.UpdateApp("ninguem", "Nome", ""));
  EXPECT_EQ(o.GetApp("ninguem").error().text(), kNoRowsText);

  // A folder without a catalogue row is not the catalogue's to delete.
  put("orfao", "index.html", "<p>");
  EXPECT_EQ(o.DeleteApp("orfao").error().text(), kNoRowsText);
  EXPECT_TRUE(fs::exists(appDir("orfao") / "index.html"));

  // A nested file, so the delete has to take the folder with what lies below it.
  put("loja", "versoes/v1/index.html", "old");
  ASSERT_TRUE(o.AddRequirement("loja", "nota"));
  ASSERT_TRUE(db_.setConfig("remote_app.loja", "url", "https://x.example"));
  ASSERT_TRUE(o.DeleteApp("loja"));
  EXPECT_FALSE(fs::exists(appDir("loja")));
  EXPECT_EQ(db_.getApp("loja").error().text(), kNoRowsText);
  EXPECT_TRUE(db_.listRequirements("loja")->empty());
  // The stored address outlives the app. An app created later under the same id therefore becomes
  // remote, as an earlier test expects.
  EXPECT_EQ(*db_.getConfig("remote_app.loja", "url"), "https://x.example");
}

// A text with nothing an id keeps normalises to the fallback "app": a delete
// of it must remove neither that app nor the apps folder.
TEST_F(CatalogueOps, ADeleteOfATextThatNamesNoAppRemovesNothing) {
  auto o = ops();
  ASSERT_TRUE(o.CreateApp("App", "app", ""));
  put("app", "index.html", "<p>app</p>");
  ASSERT_TRUE(o.CreateApp("Loja", "loja", ""));
  put("loja", "index.html", "<p>loja</p>");
  for (const char* id : {"", "   ", "___", "-.-", "!!!"}) {
    auto deleted = o.DeleteApp(id);
    ASSERT_FALSE(deleted) << "'" << id << "'";
    EXPECT_EQ(deleted.error().text(), "identificador inválido");
  }
  EXPECT_TRUE(fs::exists(appDir("app") / "index.html"));
  EXPECT_TRUE(fs::exists(appDir("loja") / "index.html"));
  // Both rows must still be there as well as both folders; a delete that failed halfway could
  // remove one and keep the other.
  EXPECT_EQ(db_.listApps()->size(), 2u);
  // The app of that name is deleted when it is named.
  ASSERT_TRUE(o.DeleteApp(" APP "));
  EXPECT_FALSE(fs::exists(appDir("app")));
  EXPECT_TRUE(fs::exists(appDir("loja") / "index.html"));
}

TEST_F(CatalogueOps, Requirements) {
  auto o = ops();
  // A note needs an app with a row; there is none yet, and the error is the one a missing app
  // gives elsewhere.
  EXPECT_EQ(o.AddRequirement("loja", "x").error().text(), kNoRowsText);
  ASSERT_TRUE(o.CreateApp("Loja", "loja", ""));
  auto first = o.AddRequirement("Loja", "  primeiro  ");
  ASSERT_TRUE(first);
  EXPECT_EQ(first->content, "primeiro");
  // Unlike a name, a blank note is accepted, and it is stored as an empty text.
  auto empty = o.AddRequirement("loja", "   ");
  ASSERT_TRUE(empty);
  EXPECT_EQ(empty->content, "");
  ASSERT_TRUE(o.UpdateRequirement(first->id, " mudado "));
  // An unknown note id is no error for an update or a delete; the list at the end shows that
  // neither added anything.
  EXPECT_TRUE(o.UpdateRequirement(99999, "nada"));
  EXPECT_TRUE(o.DeleteRequirement(99999));
  ASSERT_TRUE(o.DeleteRequirement(empty->id));
  auto list = o.ListRequirements("loja");
  ASSERT_TRUE(list);
  ASSERT_EQ(list->size(), 1u);
  EXPECT_EQ((*list)[0].content, "mudado");
}

TEST_F(CatalogueOps, GenerateWithoutContentWritesNoVersion) {
  auto o = ops();
  ASSERT_TRUE(o.CreateApp("Loja", "loja", ""));
  // A backup and a placeholder under versoes are not app content, so there is no earlier source to
  // keep and the snapshot step must not run.
  put("loja", "backup/a.zip", "z");
  put("loja", "versoes/.keep", "");
  ASSERT_TRUE(o.GenerateOrUpdateApp("loja", "\n  <html>nova</html>\n"));
  // Blank space around the source is trimmed before it is written.
  EXPECT_EQ(*readFile(appDir("loja") / "index.html"), "<html>nova</html>");
  EXPECT_EQ(treeOf(appDir("loja") / "versoes"), (std::map<std::string, std::string>{{".keep", ""}}));
  EXPECT_TRUE(steps_.empty());
}

TEST_F(CatalogueOps, GenerateRunsTheSnapshotStepFirstAndDropsAStalePHPEntry) {
  auto o = ops();
  ASSERT_TRUE(o.CreateApp("Loja", "loja", ""));
  put("loja", "index.html", "<p>velho</p>");
  put("loja", "index.php", "<?php echo 1;");
  ASSERT_TRUE(o.GenerateOrUpdateApp("loja", "<p>novo</p>"));
  // The data server's steps are missing because this app does not have that skill; only the
  // general step runs.
  EXPECT_EQ(steps_, (std::vector<std::string>{"snapshot loja"}));
  EXPECT_EQ(*readFile(appDir("loja") / "index.html"), "<p>novo</p>");
  // The local server would keep handing the folder to PHP while index.php stays.
  EXPECT_FALSE(fs::exists(appDir("loja") / "index.php"));

  // A failed snapshot leaves the old source where it was.
  ctx_.hooks.beforeSourceReplaced = {[](const std::string&) { return Status(fail("disco cheio")); }};
  // The hook's error comes back unchanged, and since it runs before the write, the new page never
  // reaches the disk.
  EXPECT_EQ(ops().GenerateOrUpdateApp("loja", "<p>outro</p>").error().text(), "disco cheio");
  EXPECT_EQ(*readFile(appDir("loja") / "index.html"), "<p>novo</p>");
}

TEST_F(CatalogueOps, GenerateForADataServerAppWritesPHPAndRunsItsSteps) {
  auto o = ops();
  ASSERT_TRUE(o.CreateApp("Loja", "loja", ""));
  // The skill is what selects the registered entry, and with it index.php as the file to write.
  ASSERT_TRUE(db_.replaceAppSkills("loja", {"data_server"}));
  put("loja", "index.html", "<p>velho</p>");
  ASSERT_TRUE(o.GenerateOrUpdateApp("loja", "<?php echo 2;"));
  EXPECT_EQ(*readFile(appDir("loja") / "index.php"), "<?php echo 2;");
  // The mirror of the plain case: the entry of the other kind is removed, so that one entry file
  // remains.
  EXPECT_FALSE(fs::exists(appDir("loja") / "index.html"));
  // The snapshot comes before the write and the entry's own steps after it, in the order they were
  // registered.
  EXPECT_EQ(steps_, (std::vector<std::string>{"snapshot loja", "api files loja", "refresh loja"}));

  // These steps run once the page is saved. A failure is reported but does not take the page back,
  // so the new source is expected below, unlike with a failed snapshot.
  ctx_.hooks.sourceEntries.front().saved = {[](const std::string&) { return Status(fail("disco cheio")); }};
  EXPECT_EQ(ops().GenerateOrUpdateApp("loja", "<?php echo 3;").error().text(), "disco cheio");
  EXPECT_EQ(*readFile(appDir("loja") / "index.php"), "<?php echo 3;");
}

// A page saved on a full disk fails with what ran out, and the live page is
// the old one, whole: it is what the app keeps serving.
TEST_F(CatalogueOps, GenerateOnAFullDiskKeepsTheLivePageWhole) {
  auto o = ops();
  ASSERT_TRUE(o.CreateApp("Loja", "loja", ""));
  const std::string old = "<p>" + std::string(200 << 10, 'v') + "</p>";
  put("loja", "index.html", old);
  const std::string fresh = "<p>" + std::string(1 << 20, 'n') + "</p>";
  // Three points of failure: no room at all, room for part of the page, and 1 MiB, which is 7
  // bytes short of the new page because its tags add 3 and 4 to the text.
  for (long room : {0L, 200L << 10, 1L << 20}) {
    SCOPED_TRACE(room);
    Status s;
    {
      // Limited to this block, so the disk is back to normal before the checks read the files. The
      // status is declared outside to outlive it.
      test::FullDisk disk(room);
      s = o.GenerateOrUpdateApp("loja", fresh);
    }
    ASSERT_FALSE(s);
    EXPECT_EQ(s.error().text(), "sem espaço em disco: " + (appDir("loja") / "index.html").string());
    EXPECT_EQ(*readFile(appDir("loja") / "index.html"), old);
    // Only the live page may remain; a partly written temporary file would make this 2.
    EXPECT_EQ(treeOf(appDir("loja")).size(), 1u);
  }
}

TEST_F(CatalogueOps, GenerateRefusesABlankSourceAndTouchesNothing) {
  auto o = ops();
  ASSERT_TRUE(o.CreateApp("Loja", "loja", ""));
  put("loja", "index.html", "<p>velho</p>");
  // The tree pairs paths with contents, so one comparison covers added, removed and rewritten
  // files.
  auto before = treeOf(appDir("loja"));
  EXPECT_EQ(o.GenerateOrUpdateApp("loja", " \n\t \r\n ").error().text(), "código-fonte vazio");
  EXPECT_EQ(treeOf(appDir("loja")), before);
  EXPECT_EQ(o.GenerateOrUpdateApp("ninguem", "<p>").error().text(), kNoRowsText);
  // The row is looked up before any folder is made, so an unknown id leaves none behind.
  EXPECT_FALSE(fs::exists(appDir("ninguem")));
}

TEST_F(CatalogueOps, LaunchStartsTheExecutableAgainInItsFolder) {
  auto o = ops();
  ASSERT_TRUE(o.CreateApp("Loja", "loja", ""));
  // An app without an entry file or address is refused here, before a process starts, as the empty
  // list of starts confirms.
  EXPECT_EQ(o.LaunchApp("loja").error().text(), "este app ainda não tem index.html, index.php ou URL remota");
  EXPECT_EQ(o.LaunchApp("ninguem").error().text(), kNoRowsText);
  EXPECT_TRUE(launcher_.starts().empty());

  put("loja", "index.php", "<?php");
  ASSERT_TRUE(o.LaunchApp(" Loja "));
  ASSERT_TRUE(o.CreateRemoteApp("Painel", "painel", "", "example.com/painel"));
  ASSERT_TRUE(o.LaunchApp("painel"));  // an empty folder is fine for a remote app

  auto starts = launcher_.starts();
  ASSERT_EQ(starts.size(), 2u);
  EXPECT_EQ(starts[0].exe, "/opt/quorvel/bin/quorvel");
  // The new process gets the normalised id, not the " Loja " that was passed in.
  EXPECT_EQ(starts[0].args, (std::vector<std::string>{"--open-app", "loja"}));
  EXPECT_EQ(starts[0].workdir, "/opt/quorvel/bin");
  EXPECT_EQ(starts[1].args,
            (std::vector<std::string>{"--open-remote-app", encodeLaunchValue("https://example.com/painel")}));
  EXPECT_EQ(decodeLaunchValue(starts[1].args[1]), "https://example.com/painel");
  EXPECT_EQ(starts[1].workdir, "/opt/quorvel/bin");
}

TEST_F(CatalogueOps, LaunchPassesOnStoredAddressAndStartFailures) {
  auto o = ops();
  ASSERT_TRUE(o.CreateApp("Loja", "loja", ""));
  put("loja", "index.html", "<p>");
  // Only a scheme and no host. The launch fails on it even though a local page exists, rather than
  // quietly falling back to that page.
  ASSERT_TRUE(db_.setConfig("remote_app.loja", "url", "https://"));
  EXPECT_EQ(o.LaunchApp("loja").error().text(), "url inválida");
  // The window launcher itself never stops at the address.
  ASSERT_TRUE(o.launchInternalAppWindow("loja"));
  EXPECT_EQ(launcher_.starts().back().args, (std::vector<std::string>{"--open-app", "loja"}));

  // With the address blank the app is local again, so the launch gets as far as starting the
  // process.
  ASSERT_TRUE(db_.setConfig("remote_app.loja", "url", ""));
  launcher_.onStart([](const FakeProcessLauncher::Start&) { return Status(fail("fork: no memory")); });
  EXPECT_EQ(o.LaunchApp("loja").error().text(), "fork: no memory");
  // The start would still fail from the line above, yet the path's error is the one returned: the
  // executable is resolved first.
  ctx_.executablePath = [] { return Result<fs::path>(fail("readlink /proc/self/exe: denied")); };
  EXPECT_EQ(ops().LaunchApp("loja").error().text(), "readlink /proc/self/exe: denied");
}

TEST_F(CatalogueOps, DistributionRefusesManagementButKeepsTheRest) {
  DistributionRuntime runtime;
  runtime.manifest.app_id = "loja";
  runtime.manifest.name = "Loja Fácil";
  // Created while no distribution is set; the same call would be refused once ctx_.distribution
  // points to the runtime.
  ASSERT_TRUE(ops().CreateApp("Loja", "loja", ""));
  put("loja", "index.html", "<p>");
  put("loja", "notas.txt", "abc");
  ctx_.distribution = &runtime;
  auto o = ops();
  const std::string refusal =
      "esta distribuição abre apenas o app incorporado (Loja Fácil) e não permite acesso às funções normais de "
      "gestão do Quorvel";
  // As the window calls them: the rule comes first, whatever the arguments.
  const Module module = catalogueModule([this] { return ctx_; });
  // Finds the operation by name in the module's table and passes the runtime along, so the lock is
  // tested at the table and not only in the methods.
  auto call = [&](std::string_view name, Json args) -> Result<Json> {
    for (const auto& op : module.operations)
      if (op.name == name) return invokeOperation(op, args, &runtime);
    return fail("no operation " + std::string(name));
  };
  // The last row passes a text where a number belongs. It must give the same refusal, which shows
  // that the lock is checked before the arguments are converted.
  const std::pair<std::string_view, Json> locked[] = {
      {"ListApps", Json::array()},
      {"CreateApp", Json::array({"X", "x", ""})},
      {"CreateRemoteApp", Json::array({"X", "x", "", "example.com"})},
      {"LaunchApp", Json::array({"loja"})},
      {"GetApp", Json::array({"loja"})},
      {"UpdateApp", Json::array({"loja", "a", ""})},
      {"DeleteApp", Json::array({"loja"})},
      {"ListRequirements", Json::array({"loja"})},
      {"AddRequirement", Json::array({"loja", "a"})},
      {"UpdateRequirement", Json::array({1, "a"})},
      {"DeleteRequirement", Json::array({1})},
      {"SelectHTMLFile", Json::array()},
      {"GenerateOrUpdateApp", Json::array({"loja", "<p>"})},
      {"OpenAppLocation", Json::array({"loja"})},
      {"SetAppSkills", Json::array({"loja", Json::array({"web_get"})})},
      {"UpdateRequirement", Json::array({"não é número", "a"})},
  };
  for (const auto& [name, args] : locked) {
    auto got = call(name, args);
    ASSERT_FALSE(got) << name;
    EXPECT_EQ(got.error().text(), refusal) << name;
  }
  // The refused calls had no effect either: no process, no file dialog, and the app's folder
  // survived its DeleteApp row.
  EXPECT_TRUE(launcher_.starts().empty());
  EXPECT_TRUE(shell_.dialogs.empty());
  EXPECT_TRUE(fs::exists(appDir("loja")));
  // The rest works inside a distribution, through the table as well.
  EXPECT_EQ(*call("SuggestAppID", Json::array({"Loja X"})), "loja-x");
  EXPECT_EQ(*call("AppHasSkill", Json::array({"loja", "scheme_links"})), true);
  EXPECT_TRUE(call("ListSkills", Json::array({"loja"}))->is_array());

  // The same methods called directly, past the table, must work in a distribution too.
  EXPECT_EQ(o.SuggestAppID("Loja X"), "loja-x");
  EXPECT_EQ(o.ReadTextFile((appDir("loja") / "notas.txt").string()), "abc");
  EXPECT_TRUE(o.CopyText("copiado"));
  EXPECT_EQ(shell_.clipboard, "copiado");
  EXPECT_TRUE(o.OpenDataRoot());
  EXPECT_EQ(o.RevealAppSourceFile("loja"), (appDir("loja") / "index.html").string());
  o.QuitApp();
  EXPECT_TRUE(shell_.quitRequested);
}

TEST_F(CatalogueOps, SelectHTMLFileAsksTheShell) {
  auto o = ops();
  // With no answer queued the fake acts as a cancelled dialog, which gives an empty path and not
  // an error.
  EXPECT_EQ(o.SelectHTMLFile(), "");  // cancelled
  shell_.dialogAnswers.push_back(std::string("/home/u/app.php"));
  EXPECT_EQ(o.SelectHTMLFile(), "/home/u/app.php");
  ASSERT_EQ(shell_.dialogs.size(), 2u);
  const auto& d = shell_.dialogs[0];
  EXPECT_EQ(d.title, "Selecionar aplicativo HTML ou PHP");
  ASSERT_EQ(d.filters.size(), 2u);
  EXPECT_EQ(d.filters[0].displayName, "Arquivo HTML/PHP");
  EXPECT_EQ(d.filters[0].pattern, "*.html;*.htm;*.php");
  EXPECT_EQ(d.filters[1].displayName, "Todos os arquivos");
  EXPECT_EQ(d.filters[1].pattern, "*.*");
  shell_.dialogAnswers.push_back(std::unexpected(Error("gtk: no display")));
  EXPECT_EQ(o.SelectHTMLFile().error().text(), "gtk: no display");
}

TEST_F(CatalogueOps, ReadTextFileReturnsTheBytes) {
  auto o = ops();
  EXPECT_EQ(o.ReadTextFile("  ").error().text(), "arquivo não informado");
  auto file = root_.path() / "a.html";
  // The explicit length keeps the NUL byte, where a plain C string would end. The byte order mark,
  // a 0xE1 that is not valid UTF-8 here, and the CRLF must all come back as they were, so no
  // decoding or newline change may happen.
  const std::string bytes("\xEF\xBB\xBFol\xE1\r\n\0x", 9);
  ASSERT_TRUE(writeFile(file, bytes));
  // The path is trimmed, but the contents are not.
  EXPECT_EQ(o.ReadTextFile(" " + file.string() + " "), bytes);
  EXPECT_FALSE(o.ReadTextFile((root_.path() / "nada.html").string()));
}

TEST_F(CatalogueOps, ShellActionsBeforeAndAfterTheWindow) {
  shellUp_ = false;
  auto o = ops();
  EXPECT_EQ(o.CopyText("x").error().text(), "área de transferência indisponível");
  // Without a window QuitApp has nothing to report to and returns quietly, while copying and the
  // WhatsApp link each fail with their own text.
  o.QuitApp();
  EXPECT_EQ(o.OpenWhatsAppSendURL("whatsapp://send?phone=1").error().text(),
            "contexto do aplicativo ainda não inicializado");
  EXPECT_FALSE(shell_.quitRequested);

  shellUp_ = true;
  shell_.failClipboard = true;
  EXPECT_FALSE(o.CopyText("x"));
  EXPECT_EQ(o.OpenWhatsAppSendURL("whatsapp://send?text=Oi").error().text(), "telefone obrigatório");
  // A desktop that cannot open the WhatsApp address is not passed on as an error: the call below
  // still succeeds.
  opener_.failWith(Error("no handler"));
  EXPECT_TRUE(o.OpenWhatsAppSendURL("whatsapp://send?phone=5511&text=Oi"));
  opener_.failWith(std::nullopt);
  EXPECT_TRUE(o.OpenExternalURL("https://example.com/ajuda"));
  // The fake lists the attempt that failed too. The link without a phone is absent, so it was
  // refused before reaching the opener.
  EXPECT_EQ(opener_.urls(),
            (std::vector<std::string>{"whatsapp://send?phone=5511&text=Oi", "https://example.com/ajuda"}));
}

TEST_F(CatalogueOps, FoldersAndEntryFilesInTheFileManager) {
  auto o = ops();
  EXPECT_EQ(o.RevealAppSourceFile("loja").error().text(), "o arquivo index.html ainda não existe para este app");
  // There is no row for loja in this test: the entry file is found from the folder alone.
  put("loja", "index.php", "<?php");
  EXPECT_EQ(o.RevealAppSourceFile("loja"), (appDir("loja") / "index.php").string());
  // The folder is made on demand, under the normalised name, even though no such app is in the
  // catalogue.
  ASSERT_TRUE(o.OpenAppLocation("Nova Pasta"));
  EXPECT_TRUE(fs::is_directory(appDir("nova-pasta")));
  ASSERT_TRUE(o.OpenDataRoot());
  // A file is revealed inside its folder, while folders are opened themselves, so the two kinds
  // land in separate lists. The first, failed request left no trace.
  EXPECT_EQ(opener_.revealed(), (std::vector<fs::path>{appDir("loja") / "index.php"}));
  EXPECT_EQ(opener_.paths(), (std::vector<fs::path>{appDir("nova-pasta"), productRootDir()}));
}

TEST_F(CatalogueOps, CreateRemoteAppStoresTheAddressAndStartsTheLogo) {
  auto o = ops();
  // The address is checked before anything is stored, so a bad one leaves neither a row nor a logo
  // task.
  EXPECT_EQ(o.CreateRemoteApp("Painel", "painel", "", "https://").error().text(), "url inválida");
  EXPECT_EQ(db_.getApp("painel").error().text(), kNoRowsText);
  EXPECT_TRUE(tasks_.empty());

  auto app = o.CreateRemoteApp(" Painel ", "Painel", " d ", " example.com/painel/ ");
  ASSERT_TRUE(app) << app.error().text();
  EXPECT_TRUE(app->is_remote);
  EXPECT_EQ(app->name, "Painel");
  // The address is trimmed and gets https when it has no scheme; its trailing slash is kept.
  EXPECT_EQ(*db_.getConfig("remote_app.painel", "url"), "https://example.com/painel/");
  EXPECT_EQ(o.remoteAppURL("PAINEL"), "https://example.com/painel/");
  // The logo work is only queued, so the app is returned without waiting for it.
  EXPECT_EQ(tasks_.size(), 1u);
  EXPECT_EQ(o.CreateRemoteApp("Painel", "painel", "", "example.com").error().text(), "identificador já existe");
}

}  // namespace
}  // namespace quorvel
