/*
 * Checks app duplication against a real catalogue database and real app folders under a temporary
 * folder: what a copy takes over, what it leaves out, what is refused, and that a failed copy
 * leaves neither rows nor files. The fixture seeds a source app with two notes and a skill list
 * under a fixed clock; its tests then put files in the source folder, duplicate, and compare rows
 * and folder trees. The last test stands apart from the fixture and calls the operations through
 * the workspace module, with and without a distribution runtime.
 */
#include "workspace/app_duplication.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sqlite3.h>
#include <sys/resource.h>

#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "base/file_io.h"
#include "base/paths.h"
#include "base/time_stamp.h"
#include "core/launch/distribution_runtime.h"
#include "core/module.h"
#include "tests/support/fake_window_shell.h"
#include "tests/support/file_tree.h"
#include "tests/support/stamp_clock.h"
#include "tests/support/temp_dir.h"
#include "workspace/metadata_header.h"
#include "workspace/module.h"

namespace quorvel {
namespace {

namespace fs = std::filesystem;

// The day the stamp clock of the fixture shows.
constexpr const char* kToday = "2026-03-05";

class Duplication : public testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(db_.init());
    // Set before the first ops() call, which builds its operations from this context.
    ctx_.db = &db_;
    ASSERT_TRUE(ops().CreateApp("Vendas", "vendas", "Controle de vendas"));
    ASSERT_TRUE(db_.addRequirement("vendas", "primeira nota"));
    ASSERT_TRUE(db_.addRequirement("vendas", "segunda nota"));
    // Stored keys as an older program may have left them: one unknown, out of order.
    ASSERT_TRUE(db_.replaceAppSkills("vendas", {"web_get", "bogus", "smtp_email"}));
  }

  CatalogueOperations ops() { return CatalogueOperations(ctx_); }

  // Missing parent folders are made on the way. A failed ASSERT in here records the failure but
  // leaves only this helper, so the calling test goes on.
  void put(const std::string& app, const fs::path& rel, std::string_view bytes) {
    const auto path = appDir(app) / rel;
    ASSERT_TRUE(makeDirs(path.parent_path()));
    ASSERT_TRUE(writeFile(path, bytes));
  }

  bool rowExists(std::string_view id) { return *db_.appExists(id); }

  // Members are built in this order and destroyed in reverse: the variable needs the folder's
  // path, and the database goes before the variable is put back and the folder removed.
  test::ScopedStampClock clock_;
  TempDir root_;
  ScopedEnv appData_{"APPDATA", root_.path().string()};
  Database db_;
  CatalogueContext ctx_;
};

TEST_F(Duplication, CopiesRowsFilesAndNamesTheNewAppInTheHeader) {
  // The header carries old values and the body repeats the app's id as plain text, so the checks
  // can tell a rewritten header from a blind replacement across the page.
  put("vendas", "index.html",
      "<!--\n#nome_app: Vendas\n#id_app: vendas\n#descricao: antiga\n#data: 2020-01-02\n-->\n<p>vendas</p>");
  put("vendas", "img/logo.png", "png");
  put("vendas", "img/versoes/deep.txt", "kept: only the top level is the program's");
  put("vendas", "versoes/2026-03-05-14-07/index.html", "old");
  put("vendas", "backup/vendas.zip", "zip");
  put("vendas", ".quorvel/state.json", "{}");
  const auto sourceTree = treeOf(appDir("vendas"));

  // Name and id go in raw: the checks below expect the name trimmed to "Vendas 2" and the id
  // turned into "vendas-2".
  auto dup = DuplicateApp(ctx_, "vendas", " Vendas 2 ", "Vendas 2");
  ASSERT_TRUE(dup) << dup.error().text();
  EXPECT_EQ(dup->id, "vendas-2");
  EXPECT_EQ(dup->name, "Vendas 2");
  EXPECT_EQ(dup->description, "Controle de vendas");
  auto stored = ops().GetApp("vendas-2");
  ASSERT_TRUE(stored);
  EXPECT_EQ(stored->name, "Vendas 2");
  EXPECT_EQ(stored->description, "Controle de vendas");

  auto sourceNotes = *db_.listRequirements("vendas");
  auto notes = *db_.listRequirements("vendas-2");
  ASSERT_EQ(notes.size(), 2u);
  for (size_t k = 0; k < notes.size(); ++k) {
    EXPECT_EQ(notes[k].content, sourceNotes[k].content);
    // Compared with both source ids, not just the one at the same index, so ids reused in another
    // order would fail too.
    EXPECT_NE(notes[k].id, sourceNotes[0].id);
    EXPECT_NE(notes[k].id, sourceNotes[1].id);
    // The first ten characters are the date. It must come from the fixed clock, which shows that
    // the copy is stamped anew and does not inherit the source's times.
    EXPECT_EQ(notes[k].created_at.substr(0, 10), kToday);
    EXPECT_EQ(notes[k].updated_at, notes[k].created_at);
  }
  // The source was stored as web_get, bogus, smtp_email; the copy is expected without the unknown
  // key and with the other two in the opposite order.
  EXPECT_EQ(*db_.listAppSkills("vendas-2"), (std::vector<std::string>{"smtp_email", "web_get"}));

  auto tree = treeOf(appDir("vendas-2"));
  EXPECT_EQ(tree.count("versoes"), 0u);
  EXPECT_EQ(tree.count("backup"), 0u);
  EXPECT_EQ(tree.count(".quorvel"), 0u);
  // Indexing a path that is not there gives an empty text, so a file lost in the copy shows up as
  // a mismatch.
  EXPECT_EQ(tree["img/logo.png"], "png");
  EXPECT_EQ(tree["img/versoes/deep.txt"], "kept: only the top level is the program's");
  auto meta = parseImportHTMLMetadata(tree["index.html"]);
  EXPECT_EQ(meta.name, "Vendas 2");
  EXPECT_EQ(meta.appID, "vendas-2");
  EXPECT_EQ(meta.description, "Controle de vendas");
  EXPECT_EQ(meta.date, kToday);
  EXPECT_NE(tree["index.html"].find("<p>vendas</p>"), std::string::npos);
  // The newline matters: without it the search would also match the new "#id_app: vendas-2".
  EXPECT_EQ(tree["index.html"].find("#id_app: vendas\n"), std::string::npos);
  // The source is left as it was.
  EXPECT_EQ(treeOf(appDir("vendas")), sourceTree);
}

TEST_F(Duplication, PHPEntryGetsThePHPHeader) {
  // The source has no header at all, so the one read back from the copy was added by the
  // duplication, and it must sit behind the opening PHP tag.
  put("vendas", "index.php", "<?php echo 'oi';");
  ASSERT_TRUE(DuplicateApp(ctx_, "vendas", "Caixa", "caixa"));
  auto meta = parseImportHTMLMetadata(*readFile(appDir("caixa") / "index.php"));
  EXPECT_EQ(meta.appID, "caixa");
  EXPECT_TRUE(readFile(appDir("caixa") / "index.php")->starts_with("<?php"));
}

TEST_F(Duplication, SourceWithoutContentGivesAnEmptyFolder) {
  struct Case {
    const char* what;
    std::vector<std::string> files;
  };
  const Case cases[] = {
      {"only the program's folders", {"backup/a.zip", "versoes/v1/index.html"}},
      {"no folder at all", {}},
  };
  // Numbered ids (copia-1, copia-2) keep the rounds apart, since the row and folder of an earlier
  // copy are still there; the source folder is wiped each round for the same reason.
  int n = 0;
  for (const auto& c : cases) {
    std::error_code ec;
    fs::remove_all(appDir("vendas"), ec);
    for (const auto& f : c.files) put("vendas", f, "x");
    const std::string id = "copia-" + std::to_string(++n);
    auto dup = DuplicateApp(ctx_, "vendas", "Cópia", id);
    ASSERT_TRUE(dup) << c.what << ": " << dup.error().text();
    EXPECT_TRUE(fs::is_directory(appDir(id))) << c.what;
    EXPECT_TRUE(fs::is_empty(appDir(id))) << c.what;
  }
}

TEST_F(Duplication, Refusals) {
  ASSERT_TRUE(ops().CreateApp("Outro", "outro", ""));
  put("outro", "index.html", "<p>outro</p>");
  put("vendas", "index.html", "<p>vendas</p>");
  ASSERT_TRUE(writeFile(appDir("arquivo"), "a file where the folder goes"));
  struct Case {
    const char* source;
    const char* name;
    std::string id;
    std::string want;
  };
  // One character past the limit of 200. It is declared before the table because a case keeps a
  // pointer into it.
  const std::string longName(201, 'n');
  // "VENDAS" must count as the source's own id despite its case, and 70 letters exceed the 64
  // allowed for an id.
  const Case cases[] = {
      {"vendas", "   ", "nova", "nome obrigatório"},
      {"vendas", "Vendas", "VENDAS", "o id_app duplicado deve ser diferente do app de origem"},
      {"nenhum", "Nova", "nova", std::string(kNoRowsText)},
      {"vendas", "Outro", "outro", "identificador já existe"},
      {"vendas", "Longo", std::string(70, 'a'), "identificador muito longo: use no máximo 64 caracteres"},
      {"vendas", longName.c_str(), "nova", "nome muito longo: use no máximo 200 caracteres"},
  };
  for (const auto& c : cases) {
    auto dup = DuplicateApp(ctx_, c.source, c.name, c.id);
    ASSERT_FALSE(dup) << c.id;
    EXPECT_EQ(dup.error().text(), c.want) << c.id;
  }
  // Three of the cases aim at "nova", and none may leave a row or folder. The existing "outro"
  // must keep its page and gain none of the source's notes.
  EXPECT_FALSE(rowExists("nova"));
  EXPECT_FALSE(fs::exists(appDir("nova")));
  EXPECT_EQ(*readFile(appDir("outro") / "index.html"), "<p>outro</p>");
  EXPECT_EQ(db_.listRequirements("outro")->size(), 0u);

  // a note an older catalogue holds past the bound stops the copy before it starts
  ASSERT_TRUE(db_.withConnection([](sqlite3* c) -> Status {
    // The printf call repeats one letter 200001 times, a single character over the bound. The row
    // goes in by plain SQL, past addRequirement.
    const std::string sql = "INSERT INTO requirements (app_id, content, created_at, updated_at) "
                            "VALUES ('vendas', printf('%.*c', 200001, 'x'), '2025-01-01 00:00:00', '')";
    if (sqlite3_exec(c, sql.c_str(), nullptr, nullptr, nullptr) != SQLITE_OK) return fail(sqlite3_errmsg(c));
    return ok();
  }));
  auto dup = DuplicateApp(ctx_, "vendas", "Nova", "nova");
  ASSERT_FALSE(dup);
  EXPECT_EQ(dup.error().text(), "requisito muito longo: use no máximo 200.000 caracteres");
  EXPECT_FALSE(rowExists("nova"));
  EXPECT_FALSE(fs::exists(appDir("nova")));
}

TEST_F(Duplication, SourceFolderThatIsAFileFailsAndLeavesNothing) {
  std::error_code ec;
  fs::remove_all(appDir("vendas"), ec);
  ASSERT_TRUE(writeFile(appDir("vendas"), "not a folder"));
  auto dup = DuplicateApp(ctx_, "vendas", "Nova", "nova");
  ASSERT_FALSE(dup);
  EXPECT_EQ(dup.error().text(), "a pasta do app de origem é inválida");
  EXPECT_FALSE(rowExists("nova"));
  EXPECT_FALSE(fs::exists(appDir("nova")));
  // Notes and skills are looked up by app id, so leftovers would show here even with the app's own
  // row gone.
  EXPECT_EQ(db_.listRequirements("nova")->size(), 0u);
  EXPECT_EQ(db_.listAppSkills("nova")->size(), 0u);
}

// A folder of the new id without a catalogue row holds the user's files: a
// failure would remove the folder whole, so it is refused before anything is written.
TEST_F(Duplication, FolderWithFilesAndNoRowIsRefusedAndKept) {
  put("vendas", "index.html", "<p>vendas</p>");
  put("orfao", "index.html", "<p>antes</p>");
  put("orfao", "dados.json", "[1]");
  auto dup = DuplicateApp(ctx_, "vendas", "Órfão", "orfao");
  ASSERT_FALSE(dup);
  EXPECT_EQ(dup.error().text(), "a pasta do novo app já existe e contém arquivos: " + appDir("orfao").string());
  EXPECT_FALSE(rowExists("orfao"));
  // Comparing the whole tree catches a file added by the refused copy as well as one changed or
  // removed.
  EXPECT_EQ(treeOf(appDir("orfao")),
            (std::map<std::string, std::string>{{"dados.json", "[1]"}, {"index.html", "<p>antes</p>"}}));

  // An empty folder left behind is taken over.
  ASSERT_TRUE(makeDirs(appDir("vazio")));
  ASSERT_TRUE(DuplicateApp(ctx_, "vendas", "Vazio", "vazio"));
  EXPECT_TRUE(fs::exists(appDir("vazio") / "index.html"));
}

// Writes past the limit fail with EFBIG instead of ending the process.
class FileSizeLimit {
 public:
  explicit FileSizeLimit(rlim_t bytes) {
    // Ignored before the limit drops, as the signal's default action ends the process. Both
    // settings hold for the whole process, so other threads are affected while the object lives.
    old_signal_ = ::signal(SIGXFSZ, SIG_IGN);
    ::getrlimit(RLIMIT_FSIZE, &old_);
    rlimit lower = old_;
    // Only the soft limit is lowered; an unprivileged process could not raise the hard one again.
    lower.rlim_cur = bytes;
    ::setrlimit(RLIMIT_FSIZE, &lower);
  }
  // The limit goes back first, so the old signal action is never in force together with the low
  // limit.
  ~FileSizeLimit() {
    ::setrlimit(RLIMIT_FSIZE, &old_);
    ::signal(SIGXFSZ, old_signal_);
  }

 private:
  rlimit old_{};
  sighandler_t old_signal_;
};

TEST_F(Duplication, CopyFailingHalfWayLeavesNoRowAndNoFiles) {
  put("vendas", "a.html", "small, copied first");
  put("vendas", "index.html", "<p>vendas</p>");
  // 3 MiB against the 1 MiB limit below, while the two pages fit easily: the copy breaks on this
  // file after others could already be written.
  put("vendas", "z-big.bin", std::string(3 << 20, 'z'));
  // Kept outside the block so that the message is checked once the limit is lifted.
  Status failed;
  {
    // Applies to any regular file the process writes, so the scope holds little more than the call
    // under test.
    FileSizeLimit limit(1 << 20);
    auto dup = DuplicateApp(ctx_, "vendas", "Nova", "nova");
    ASSERT_FALSE(dup);
    failed = std::unexpected(dup.error());
  }
  EXPECT_NE(failed.error().text().find("z-big.bin"), std::string::npos) << failed.error().text();
  EXPECT_FALSE(rowExists("nova"));
  EXPECT_FALSE(fs::exists(appDir("nova")));
  EXPECT_EQ(db_.listRequirements("nova")->size(), 0u);
  EXPECT_EQ(db_.listAppSkills("nova")->size(), 0u);
  EXPECT_EQ(fs::file_size(appDir("vendas") / "z-big.bin"), 3u << 20);
  // Nothing stays in the way of the same duplication once it can succeed.
  ASSERT_TRUE(DuplicateApp(ctx_, "vendas", "Nova", "nova"));
  // The full size shows that the second copy did not stop at the limit or reuse a partial file.
  EXPECT_EQ(fs::file_size(appDir("nova") / "z-big.bin"), 3u << 20);
}

TEST(DuplicationModule, DuplicateIsRefusedInADistributionTheLogoIsNot) {
  TempDir root;
  ScopedEnv appData{"APPDATA", root.path().string()};
  Database db;
  ASSERT_TRUE(db.init());
  CatalogueContext ctx;
  ctx.db = &db;
  ASSERT_TRUE(CatalogueOperations(ctx).CreateApp("Vendas", "vendas", ""));
  FakeWindowShell window;
  WorkspaceDeps deps;
  // The lambdas refer to the window and the context, so both are declared before the module and
  // outlive it. The context is handed out as a copy that still points at the same database.
  deps.shell = [&window]() -> WindowShell* { return &window; };
  deps.catalogue = [&ctx] { return ctx; };
  const Module module = workspaceModule(std::move(deps));
  DistributionRuntime runtime;
  runtime.manifest.app_id = "vendas";
  std::map<std::string, Management> management;
  // Looked up with at(), which throws on an unknown name. The loop further down would pass
  // silently if either operation were absent from the module.
  for (const auto& op : module.operations) management[op.name] = op.management;
  EXPECT_EQ(management.at("DuplicateApp"), Management::Locked);
  EXPECT_EQ(management.at("ConfigureAppLogo"), Management::Open);
  for (const auto& op : module.operations) {
    if (op.name == "ConfigureAppLogo") {
      // The embedded app's logo can be changed in its distribution.
      auto logo = invokeOperation(op, Json::array({"vendas"}), &runtime);
      ASSERT_TRUE(logo) << logo.error().text();
      EXPECT_EQ(*logo, "");
      // One recorded dialog shows that the call went through to the window and was not merely let
      // past the distribution check.
      EXPECT_EQ(window.dialogs.size(), 1u);
    }
    if (op.name != "DuplicateApp") continue;
    auto got = invokeOperation(op, Json::array({"vendas", "Nova", "nova"}), &runtime);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().text(),
              "esta distribuição abre apenas o app incorporado (vendas) e não permite acesso às funções normais de "
              "gestão do Quorvel");
    // The same arguments succeed without a runtime, so the refusal came from the distribution
    // alone. It also shows that the refused call had not already taken the id.
    auto made = invokeOperation(op, Json::array({"vendas", "Nova", "nova"}), nullptr);
    ASSERT_TRUE(made) << made.error().text();
    EXPECT_EQ((*made)["id"], "nova");
  }
  EXPECT_TRUE(*db.appExists("nova"));
}

}  // namespace
}  // namespace quorvel
