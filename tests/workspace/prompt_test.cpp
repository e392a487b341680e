/*
 * Drives the prompt operations from stored app data to their outputs: the generated text, the
 * clipboard, a file in Downloads and the assistant's address opened in a browser. Fakes record
 * what reaches the window and the desktop, and can be told to fail, which shows the order of the
 * steps. A fixed moment and a private data root make texts, file names and stamps exact. The last
 * test repeats the main calls through the module, including the refusal inside a distribution.
 */
#include <gtest/gtest.h>
#include <sqlite3.h>
#include <sys/stat.h>

#include <filesystem>
#include <string>
#include <vector>

#include "base/file_io.h"
#include "base/paths.h"
#include "base/resources.h"
#include "core/catalogue/catalogue_ops.h"
#include "core/catalogue/skill_catalogue.h"
#include "tests/support/fake_window_shell.h"
#include "tests/support/fakes.h"
#include "tests/support/temp_dir.h"
#include "workspace/module.h"
#include "workspace/prompt_operations.h"
#include "workspace/prompt_text.h"

namespace quorvel {
namespace {

namespace fs = std::filesystem;

// The seconds tell the formats apart: the stored stamp keeps 14:07:09, while the file name and the
// displayed time stop at 14:07.
constexpr std::string_view kMoment = "2026-03-05 14:07:09";

// Reading the constant with the program's own parser lets the stored recent_at be compared with
// kMoment directly, with no time zone arithmetic in the test.
Clock::time_point moment() {
  Clock::time_point t;
  EXPECT_TRUE(parseStoredDateTime(kMoment, t));
  return t;
}

// Counts blank-line breaks plus one, and 0 for an empty text: "a\n\nb" has one break and gives 2.
// The search resumes two characters on, so a break is not counted twice; four newlines in a row
// count as two breaks.
int paragraphCount(std::string_view text) {
  int n = text.empty() ? 0 : 1;
  for (auto at = text.find("\n\n"); at != std::string_view::npos; at = text.find("\n\n", at + 2)) ++n;
  return n;
}

// A data root of its own with a catalogue, a Downloads folder and the fakes at every seam.
class PromptTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The database has to be open and in the context before the catalogue operations are built
    // from it.
    ASSERT_TRUE(db.init());
    ctx.db = &db;
    catalogue = std::make_unique<CatalogueOperations>(ctx);
  }

  // Makes a new object per call, so what one call leaves for the next must have gone through the
  // database, the files or the fakes. The callbacks capture this fixture, and the result must not
  // outlive it.
  PromptOperations ops() {
    PromptContext c;
    c.db = [this] { return &db; };
    c.shell = [this] { return &window; };
    c.opener = &opener;
    c.now = moment;
    return PromptOperations(std::move(c));
  }

  // A failed ASSERT leaves just this helper; the calling test is marked as failed but runs on.
  void createApp(std::string_view name, std::string_view id, std::string_view description,
                 const std::vector<std::string>& skills = {}) {
    ASSERT_TRUE(catalogue->CreateApp(name, id, description));
    ASSERT_TRUE(SetAppSkills(db, {}, id, skills));
  }

  // Requirements with the stamps given, in that order.
  void addRequirements(std::string_view appID, const std::vector<std::pair<std::string, std::string>>& notes) {
    for (const auto& [content, stamp] : notes) {
      // AddRequirement is given no time, so the row is created first and its stamp is then
      // overwritten by id. Fixed stamps make the order and the headings predictable.
      auto r = catalogue->AddRequirement(appID, content);
      ASSERT_TRUE(r);
      ASSERT_TRUE(db.withConnection([&](sqlite3* conn) -> Status {
        sqlite3_stmt* st = nullptr;
        sqlite3_prepare_v2(conn, "UPDATE requirements SET created_at = ?, content = ? WHERE id = ?", -1, &st, nullptr);
        // SQLite numbers bound parameters from 1, in the order of the question marks: stamp,
        // content, id.
        sqlite3_bind_text(st, 1, stamp.c_str(), -1, SQLITE_TRANSIENT);
        sqlite3_bind_text(st, 2, content.c_str(), -1, SQLITE_TRANSIENT);  // the store trims; the prompt must too
        sqlite3_bind_int64(st, 3, r->id);
        const int rc = sqlite3_step(st);
        // The statement is finalised before the result is returned, on success and failure alike,
        // because an open statement would keep the connection from closing.
        sqlite3_finalize(st);
        return rc == SQLITE_DONE ? ok() : fail("update");
      }));
    }
  }

  // Declared first and so destroyed last: the database closes and the environment is restored
  // before the directory is removed.
  TempDir root;
  ScopedEnv appdata{"APPDATA", (root.path() / "appdata").string()};
  ScopedEnv home{"HOME", (root.path() / "home").string()};
  ScopedEnv config{"XDG_CONFIG_HOME", (root.path() / "config").string()};
  // No value is given here, so that a setting on the developer's machine can't move the Downloads
  // folder; the save test expects it under HOME.
  ScopedEnv downloads{"XDG_DOWNLOAD_DIR", std::nullopt};
  Database db;
  CatalogueContext ctx;
  std::unique_ptr<CatalogueOperations> catalogue;
  FakeWindowShell window;
  FakeDesktopOpener opener;
};

std::string doc(std::string_view file) { return skillPromptText(file); }

TEST_F(PromptTest, FixtureAppGivesTheWholePromptInOrder) {
  // The skills are passed with web_get first, but the prompt lists smtp_email first: their order
  // doesn't come from the caller.
  createApp("Controle de Vendas", "vendas", "Pedidos e clientes", {"web_get", "smtp_email"});
  addRequirements("vendas", {{"  Cadastro de clientes com busca.  ", "2026-03-01 09:00:00"},
                             {"Relatório mensal\nem PDF.", "2026-03-02 10:30:15"}});
  ASSERT_TRUE(ops().SaveGeneralGuidelines("  Use tons de azul.\n"));

  const std::string internal = promptFileText("prompts/internal_prompt.txt");
  // Written out in full and compared whole, so a moved section or a lost blank line fails. The
  // guidelines and the first requirement were stored with outer spaces and appear here without
  // them, while the line break inside the second requirement stays.
  const std::string want = "Diretrizes gerais do usuário:\nUse tons de azul.\n"
                           "\nAplicativo alvo:\nNome: Controle de Vendas\nIdentificador: vendas\nDescrição: Pedidos e clientes\n"
                           "\nHabilidades extras habilitadas para este app:\n"
                           "\nHabilidade 1: Enviar e-mails via SMTP\nChave: smtp_email\nArquivo de documentação: skill_smtp.txt\n" +
                           doc("skill_smtp.txt") +
                           "\n"
                           "\nHabilidade 2: Web get\nChave: web_get\nArquivo de documentação: skill_web_get.txt\n" +
                           doc("skill_web_get.txt") +
                           "\n"
                           "\nHabilidades internas sempre disponíveis para qualquer app:\n"
                           "\nHabilidade interna 1: Abertura nativa de links com esquema\nChave: scheme_links\n"
                           "Arquivo de documentação: skill_scheme_links.txt\n" +
                           doc("skill_scheme_links.txt") +
                           "\n"
                           "\nRequisitos do usuário:\n"
                           "\nRequisito 1 (2026-03-01 09:00:00):\nCadastro de clientes com busca.\n"
                           "\nRequisito 2 (2026-03-02 10:30:15):\nRelatório mensal\nem PDF.\n"
                           "\nVersão salva atual do app:\nEste app ainda não possui um index.html salvo.\n"
                           "\nDiretrizes internas do Quorvel:\n" +
                           internal + "\n";
  auto prompt = ops().GeneratePrompt("vendas", "all");
  ASSERT_TRUE(prompt) << prompt.error().text();
  EXPECT_EQ(*prompt, want);

  // The embedded texts are really there, and the guidelines are the 23 paragraphs of the file with LF only.
  for (auto file : {"skill_smtp.txt", "skill_web_get.txt", "skill_scheme_links.txt"}) EXPECT_FALSE(doc(file).empty());
  // The embedded file must really contain CR LF, or finding no CR in the loaded text would prove
  // nothing about the conversion.
  EXPECT_TRUE(embeddedResource("prompts/internal_prompt.txt")->find("\r\n") != std::string_view::npos);
  EXPECT_EQ(internal.find('\r'), std::string::npos);
  EXPECT_EQ(paragraphCount(internal), 23);
  EXPECT_TRUE(internal.starts_with("O aplicativo gerado deve ser um PWA em um único arquivo HTML chamado index.html."));
  EXPECT_TRUE(internal.ends_with("a habilidade prevalece."));
}

TEST_F(PromptTest, SectionsFollowTheAppsStateAndTheMode) {
  createApp("Vazio", "vazio", "");
  createApp("Dados", "dados", "", {"data_server"});
  createApp("Php", "php", "");
  ASSERT_TRUE(writeFile(appDir("php") / "index.php", "<?php echo 1;"));
  createApp("Html", "html", "");
  ASSERT_TRUE(writeFile(appDir("html") / "index.html", "<p>x</p>"));
  createApp("Notas", "notas", "");
  addRequirements("notas", {{"nota-alfa", "2026-03-01 09:00:00"},
                            {"nota-beta", "2026-03-02 09:00:00"},
                            {"nota-gama", "2026-03-03 09:00:00"}});
  // Guidelines made of white space alone are stored as empty, which brings up the "Nenhuma
  // diretriz" line in the first case below.
  ASSERT_TRUE(ops().SaveGeneralGuidelines(" \n\t "));
  EXPECT_EQ(*ops().GetGeneralGuidelines(), "");

  struct Case {
    std::string app, mode;
    std::vector<std::string> has, lacks;
  };
  const std::string savedPHP =
      "Este app já possui um index.php salvo. O código-fonte atual não deve ser incluído automaticamente neste "
      "prompt. Se a IA precisar analisar o arquivo atual, o usuário poderá anexar ou arrastar manualmente o "
      "index.php de referência.\n";
  // The "last" mode keeps the newest of the three notes and numbers it 1, since numbers follow the
  // place in the prompt. The app with the data server has no saved page and is told that index.php
  // is missing, where the plain empty app is told index.html.
  const Case cases[] = {
      {"vazio", "all",
       {"Diretrizes gerais do usuário:\nNenhuma diretriz geral definida.\n",
        "\nHabilidades extras habilitadas para este app:\nNenhuma habilidade extra habilitada.\n\n",
        "\nHabilidade interna 1: Abertura nativa de links com esquema\nChave: scheme_links\n",
        "\nRequisitos do usuário:\nNenhum requisito específico foi cadastrado ainda.\n",
        "\nVersão salva atual do app:\nEste app ainda não possui um index.html salvo.\n"},
       {"Habilidade 1:"}},
      {"dados", "all",
       {"\nHabilidade 1: Servidor de dados\nChave: data_server\nArquivo de documentação: skill_data_server.txt\n",
        "Este app ainda não possui um index.php salvo.\n",
        "\nDiretrizes internas do Quorvel:\nPara apps com a habilidade \"Servidor de dados\", a arquitetura exigida"},
       {"O aplicativo gerado deve ser um PWA", "No topo do arquivo, antes do restante do código",
        "Armazene dados do aplicativo com IndexedDB.", "funcionar offline depois de salvo como index.html",
        "retorne apenas o arquivo index.html", "Em caso de conflito entre diretrizes gerais de PWA/index.html"}},
      {"php", "all", {savedPHP}, {"index.html salvo"}},
      {"html", "all", {"Este app já possui um index.html salvo."}, {}},
      {"notas", "last", {"\nRequisito 1 (2026-03-03 09:00:00):\nnota-gama\n"}, {"Requisito 2", "nota-alfa", "nota-beta"}},
      {"notas", "all",
       {"\nRequisito 1 (2026-03-01 09:00:00):\nnota-alfa\n\nRequisito 2 (2026-03-02 09:00:00):\nnota-beta\n"
        "\nRequisito 3 (2026-03-03 09:00:00):\nnota-gama\n"},
       {}},
  };
  for (const auto& c : cases) {
    auto prompt = ops().GeneratePrompt(c.app, c.mode);
    ASSERT_TRUE(prompt) << c.app << ": " << prompt.error().text();
    // These are substring checks, so the expected pieces carry their line breaks to pin where a
    // section begins and ends.
    for (const auto& text : c.has) EXPECT_NE(prompt->find(text), std::string::npos) << c.app << " " << c.mode << " lacks: " << text;
    for (const auto& text : c.lacks) EXPECT_EQ(prompt->find(text), std::string::npos) << c.app << " " << c.mode << " has: " << text;
  }

  // The data server's guidelines: its own paragraph, then the 17 that do not assume a lone index.html.
  EXPECT_EQ(internalPromptTextForSkills({}), promptFileText("prompts/internal_prompt.txt"));
  SkillInfo dataServer;
  // The key alone is filled in, which is enough to select the server guidelines.
  dataServer.key = "data_server";
  const std::string onlyServer = internalPromptTextForSkills({dataServer});
  // One paragraph is added and 17 of the 23 remain, which makes 18. The six left out match the six
  // texts the data server case above must lack.
  EXPECT_EQ(paragraphCount(onlyServer), 18);
  EXPECT_TRUE(onlyServer.starts_with("Para apps com a habilidade \"Servidor de dados\""));
  // The full text closes with the rule on conflicts, which is among those left out, so the server
  // form has to end with the paragraph on using skills directly.
  EXPECT_TRUE(onlyServer.ends_with("use-as diretamente, sem contornos, simulações ou substitutos que funcionem só no "
                                   "navegador, e relate uma limitação apenas quando a documentação não oferecer uma "
                                   "ação adequada."));
}

TEST_F(PromptTest, AMissingAppIsNamedInTheError) {
  auto prompt = ops().CopyPrompt("nao-existe", "all");
  ASSERT_FALSE(prompt);
  EXPECT_EQ(prompt.error().text(), "app não encontrado: sql: no rows in result set");
  // The prompt is built before the clipboard is touched, so a failed build leaves the user's
  // clipboard as it was.
  EXPECT_TRUE(window.clipboard.empty());
  EXPECT_FALSE(ops().SavePrompt("nao-existe", "all"));
}

TEST_F(PromptTest, CopyPutsThePromptOnTheClipboardEvenWhenTheClipboardFails) {
  createApp("Vendas", "vendas", "");
  auto copied = ops().CopyPrompt("vendas", "all");
  ASSERT_TRUE(copied);
  EXPECT_EQ(window.clipboard, *copied);
  EXPECT_EQ(*copied, *ops().GeneratePrompt("vendas", "all"));
  window.failClipboard = true;
  // The caller still gets the text back, so a clipboard that refuses it doesn't turn the call into
  // an error.
  EXPECT_TRUE(ops().CopyPrompt("vendas", "all"));
}

TEST_F(PromptTest, SaveWritesTheTextIntoDownloadsUnderTheAppAndTheMinute) {
  createApp("Controle de Vendas", "vendas", "");
  auto saved = ops().SavePrompt(" Vendas ", "all");
  ASSERT_TRUE(saved) << saved.error().text();
  // The name uses the id, not the title "Controle de Vendas", and " Vendas " is trimmed and
  // lowered on the way. With no seconds in it, two saves within a minute share one path.
  const fs::path want = root.path() / "home" / "Downloads" / "quorvel_prompt_vendas_2026-03-05-14-07.txt";
  EXPECT_EQ(*saved, want.string());
  EXPECT_EQ(*readFile(want), *ops().GeneratePrompt("vendas", "all"));
  struct stat st {};
  ASSERT_EQ(::stat(want.c_str(), &st), 0);
  // The mask drops the file type bits and leaves the permissions: the owner may write, others may
  // read.
  EXPECT_EQ(st.st_mode & 0777, 0644u);
  EXPECT_EQ(opener.revealed(), std::vector<fs::path>{want});

  // A second save in the same minute replaces the first; a file manager that fails is no failure.
  ASSERT_TRUE(catalogue->AddRequirement("vendas", "novo requisito"));
  opener.failWith(Error("programa não encontrado: xdg-open"));
  ASSERT_TRUE(ops().SavePrompt("vendas", "all"));
  EXPECT_NE(readFile(want)->find("novo requisito"), std::string::npos);
  // One entry in the folder means that the second save replaced the first and left no temporary
  // beside it.
  EXPECT_EQ(std::distance(fs::directory_iterator(want.parent_path()), fs::directory_iterator()), 1);
}

TEST_F(PromptTest, OpeningAnAssistantStoresItAndStartsAnAIWindowWithItsAddress) {
  // With nothing stored yet there is no address to reopen, and this is an error, not an empty
  // success.
  auto before = ops().OpenRecentAIProvider("");
  ASSERT_FALSE(before);
  EXPECT_EQ(before.error().text(), "nenhuma IA foi usada recentemente");

  createApp("Vendas", "vendas", "");
  auto opened = ops().OpenAIProvider("vendas", "  ", " chat.example.com ");
  ASSERT_TRUE(opened) << opened.error().text();
  EXPECT_EQ(opened->name, "chat.example.com");
  EXPECT_EQ(opened->url, "https://chat.example.com");
  EXPECT_FALSE(opened->has_app_file);
  EXPECT_EQ(opened->file_path, "");
  EXPECT_TRUE(opener.revealed().empty());
  EXPECT_EQ(opener.urls(), std::vector<std::string>{"https://chat.example.com"});  // the user's browser

  EXPECT_EQ(*db.getConfig("ai", "recent_name"), "chat.example.com");
  EXPECT_EQ(*db.getConfig("ai", "recent_url"), "https://chat.example.com");
  EXPECT_EQ(*db.getConfig("ai", "recent_at"), kMoment);
  auto recent = ops().GetRecentAIProvider();
  ASSERT_TRUE(recent);
  // Comparing the dumped text also fixes the order of the keys. The stored stamp is turned into
  // day, month, year and cut to the minute for display.
  EXPECT_EQ(toJson(*recent).dump(), R"({"name":"chat.example.com","url":"https://chat.example.com","at":"05/03/2026 14:07"})");

  // With a saved page the file is shown for the user to attach; the last assistant opens again.
  ASSERT_TRUE(writeFile(appDir("vendas") / "index.html", "<p>x</p>"));
  auto again = ops().OpenRecentAIProvider("vendas");
  ASSERT_TRUE(again);
  EXPECT_TRUE(again->has_app_file);
  EXPECT_EQ(again->file_path, (appDir("vendas") / "index.html").string());
  // The fake keeps its record across calls: the first opening found no page and showed nothing, so
  // this single entry comes from the second.
  EXPECT_EQ(opener.revealed(), std::vector<fs::path>{appDir("vendas") / "index.html"});
  // The path is pasted in without JSON escaping, which works while the temporary path has no quote
  // or backslash.
  EXPECT_EQ(toJson(*again).dump(),
            R"({"name":"chat.example.com","url":"https://chat.example.com","file_path":")" + again->file_path +
                R"(","has_app_file":true})");
  EXPECT_EQ(opener.urls(), (std::vector<std::string>{"https://chat.example.com", "https://chat.example.com"}));
}

// The steps run in this order: check the address, store the assistant, show the app's file, open
// the browser. A failure at one of them keeps the later ones from running.
TEST_F(PromptTest, AFailureStopsBeforeTheWindowOpens) {
  createApp("Vendas", "vendas", "");
  ASSERT_TRUE(writeFile(appDir("vendas") / "index.html", "<p>x</p>"));
  for (auto bad : {"https://", "   "}) {
    auto r = ops().OpenAIProvider("vendas", "Bad", bad);
    ASSERT_FALSE(r) << bad;
    EXPECT_EQ(r.error().text(), "url inválida") << bad;
  }
  // An unset key reads as empty text, so this shows that the refused addresses were not stored.
  EXPECT_EQ(*db.getConfig("ai", "recent_url"), "");

  // The file manager failing: the assistant is stored but not opened.
  opener.failWith(Error("programa não encontrado: xdg-open"));
  auto r = ops().OpenAIProvider("vendas", " Claude ", "https://claude.example/new");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "programa não encontrado: xdg-open");
  // Storing comes before the file manager, so the trimmed name is kept although the call failed,
  // and OpenRecentAIProvider has something to reopen.
  EXPECT_EQ(*db.getConfig("ai", "recent_name"), "Claude");
  EXPECT_TRUE(opener.urls().empty());

  // Without the app nothing is shown in the file manager; a browser that does not start is the error.
  opener.failWith(Error("fork: no memory"));
  // The empty app id skips the file step, so the same fake now fails at the browser, and that
  // error is passed on unchanged.
  auto noWindow = ops().OpenAIProvider("", "Claude", "https://claude.example/new");
  ASSERT_FALSE(noWindow);
  EXPECT_EQ(noWindow.error().text(), "fork: no memory");
}

TEST(PromptModule, OperationsAsTheWindowCallsThem) {
  TempDir root;
  ScopedEnv appdata{"APPDATA", root.path().string()};
  Database db;
  ASSERT_TRUE(db.init());
  FakeDesktopOpener opener;
  WorkspaceDeps deps;
  // The catalogue is supplied as a function that builds a context around the open database; db is
  // captured by reference and declared before the module that holds the function.
  deps.catalogue = [&db] {
    CatalogueContext c;
    c.db = &db;
    return c;
  };
  deps.opener = &opener;
  const Module module = workspaceModule(std::move(deps));
  // Returns a reference, so an unknown name records a failure and falls back to the first
  // operation, and the chained calls below still have something to act on.
  auto find = [&](std::string_view name) -> const Operation& {
    for (const auto& o : module.operations)
      if (o.name == name) return o;
    ADD_FAILURE() << name;
    return module.operations.front();
  };
  DistributionRuntime runtime;
  runtime.manifest.name = "Caixa";
  for (auto name : {"GeneratePrompt", "CopyPrompt", "SavePrompt"}) {
    EXPECT_EQ(find(name).management, Management::Locked) << name;
    // This goes through invokeOperation with a runtime, where the management level is checked; the
    // direct calls further down skip that check. No app "caixa" exists, yet the error is about the
    // distribution, so the refusal comes before the operation runs.
    auto refused = invokeOperation(find(name), Json::array({"caixa", "all"}), &runtime);
    ASSERT_FALSE(refused) << name;
    EXPECT_TRUE(refused.error().text().starts_with("esta distribuição abre apenas o app incorporado (Caixa)")) << name;
  }
  for (auto name : {"GetGeneralGuidelines", "SaveGeneralGuidelines", "GetRecentAIProvider", "OpenAIProvider",
                    "OpenRecentAIProvider"})
    EXPECT_EQ(find(name).management, Management::Open) << name;

  // Arguments go in as a JSON array by position, and a call without arguments takes an empty one.
  ASSERT_TRUE(find("SaveGeneralGuidelines").call(Json::array({"  Sem cores fortes. "})));
  EXPECT_EQ(*find("GetGeneralGuidelines").call(Json::array()), "Sem cores fortes.");
  // No window shell is among the dependencies: the desktop opener is enough to open an assistant
  // when no app is named.
  auto opened = find("OpenAIProvider").call(Json::array({"", "Gemini", "gemini.example/app"}));
  ASSERT_TRUE(opened) << opened.error().text();
  EXPECT_EQ((*opened)["url"], "https://gemini.example/app");
  EXPECT_EQ(opener.urls(), std::vector<std::string>{"https://gemini.example/app"});
  auto recent = find("GetRecentAIProvider").call(Json::array());
  ASSERT_TRUE(recent);
  EXPECT_EQ((*recent)["name"], "Gemini");
}

}  // namespace
}  // namespace quorvel
