// Each skill held to its prompt: every error the prompt lists is produced by a
// request and must read as listed, every result must have the fields the
// prompt gives, of their types, and no other. The skills run as the program
// wires them, on real processes, servers and an X display where they can.
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <iostream>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <fmt/core.h>
#include <gtest/gtest.h>
#include <xcb/xcb.h>

#include "app/internal_browser_port.h"
#include "base/file_io.h"
#include "base/paths.h"
#include "browser/browser_client.h"
#include "browser/launch_state.h"
#include "core/catalogue/skill_catalogue.h"
#include "platform/process.h"
#include "skills/global_hotkeys/hotkey_manager.h"
#include "skills/road/skill_routes.h"
#include "skills/startup/startup_skill.h"
#include "tests/app/prompt_contract.h"
#include "tests/skills/road/skill_test_server.h"
#include "tests/support/fakes.h"
#include "tests/support/imap_test_server.h"
#include "tests/support/loopback_http_server.h"
#include "tests/support/scripted_tcp_server.h"
#include "tests/support/smtp_test_server.h"
#include "tests/support/temp_dir.h"
#include "tests/support/xvfb.h"
#include "tests/support/threads.h"
#include "x11/xcb_desktop_input.h"
#include "x11/xcb_hotkey_grabber.h"

namespace quorvel {
namespace {

namespace fs = std::filesystem;
using test::PromptContract;
using Guard = std::shared_ptr<void>;

// A refusal the route gives before any job.
struct Immediate {
  // Compared as plain text, not as a pattern, when the case is looked up in the prompt, so it must
  // be copied letter for letter, "..." included. The expected HTTP status is found through it too,
  // which is why a case carries no status of its own.
  std::string listed = {};  // as the prompt lists it
  std::string body = {};
  std::string exact = {};  // the whole text, where the case knows it
  std::string app = "demo";
  bool get = false;        // sent with GET instead of POST
  const test::SkillTestServer* server = nullptr;  // another server of the skill; null: the skill's own
};

// A job that ends in "error".
struct Processing {
  // Several cases may share one listed error, for instance a program that is not found under two
  // different actions; coverage asks for at least one. The "..." in it stands for free text when
  // the message is matched, and "exact" then pins that text.
  std::string listed = {};
  std::string body = {};
  std::string exact = {};
  // It also decides which result check runs: when empty, a job that keeps a result is a problem,
  // and resultHas is not looked at.
  std::string shapeOf = {};  // the action whose result the job keeps; empty: result null
  Json resultHas = nullptr;  // values the result must also hold
  // Runs just before the job is submitted. What it returns is held until the case has been judged,
  // so the undoing belongs in the guard's deleter or destructor.
  std::function<Guard()> before = {};
  std::string awaits = {};   // the branch whose change makes the case hold; a miss is only reported
};

// A job that ends in "success", its result of the action's fields.
struct Shape {
  // May be empty for a prompt whose results name no action, as the SMTP one does; the result is
  // then held to what fieldsOf gives for the empty name.
  std::string action = {};
  std::string body = {};
  std::function<Guard()> before = {};
};

// Binds a prompt to a running server. The server is held by plain pointer, so the local it points
// to has to outlive the checks.
struct SkillUnderTest {
  std::string promptFile = {};
  std::string route = {};
  const test::SkillTestServer* server = nullptr;
  std::vector<std::string> shapesLeftOut = {};  // named actions no case here can run, each with its reason elsewhere
};

// The empty-text check does not stop the test: an empty text is still parsed, and the calling
// check goes on with whatever contract comes out.
PromptContract contractOf(const std::string& file) {
  const std::string text = skillPromptText(file);
  EXPECT_FALSE(text.empty()) << file;
  return test::readPromptContract(text);
}

// Takes off line endings at the end of a body, so that a reply sent with a final newline can be
// compared with the prompt's line. Line breaks inside the text stay and would fail the match.
std::string stripped(std::string text) {
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
  return text;
}

// Holds prompt and cases to each other in both directions: a listed error without a case fails,
// and so does a case whose text the prompt does not list. A template because Immediate and
// Processing share nothing but the "listed" field. An empty case list therefore asserts that the
// prompt lists no such errors.
template <class Case>
void expectEachListedHasACase(const std::vector<std::string>& listed, const std::vector<Case>& cases, std::string_view what) {
  for (const auto& l : listed) {
    bool found = false;
    for (const auto& c : cases) found = found || c.listed == l;
    EXPECT_TRUE(found) << "the prompt lists the " << what << " \"" << l << "\" and no case produces it";
  }
  for (const auto& c : cases)
    EXPECT_NE(std::find(listed.begin(), listed.end(), c.listed), listed.end())
        << "a case produces the " << what << " \"" << c.listed << "\", which the prompt does not list";
}

// Starts one server with the given skills and returns it with its port filled in. The app "demo"
// has the skills in keys and every other app has none, which is how the cases sent as "outro" get
// their refusal. The skills may hold raw pointers to fakes, so callers declare those before the
// server and they are destroyed after it.
test::SkillTestServer serve(std::vector<std::string> keys, SkillsDeps skills, const fs::path& apps) {
  SkillApiDeps deps;
  // The keys are captured by copy: the callback lives in the server, long after this function's
  // parameter is gone.
  deps.appHasSkill = [keys](std::string_view app, std::string_view key) -> Result<bool> {
    return app == "demo" && std::find(keys.begin(), keys.end(), key) != keys.end();
  };
  auto made = test::makeSkillTestServer(std::move(deps), {}, std::move(skills));
  // The port is chosen before the start and kept in the returned object, since each request made
  // through it reads made.port.
  made.port = test::freeLoopbackPort();
  EXPECT_TRUE(made.server->Start(apps, made.port));
  return made;
}

// The job the submission started, once it is no longer pending (a minute at
// most: a mail server may hold a refused login for seconds); null: none.
Json runJob(const test::SkillTestServer& server, std::string_view route, std::string_view body) {
  // Jobs are submitted as "demo", the app that has the skills. A submission refused outright fails
  // the test here with its body, and null comes back if that body holds no id, so callers have to
  // expect a job that is not an object.
  auto accepted = test::submitSkill(server, "demo", route, body);
  EXPECT_EQ(accepted.status, 200) << body << ": " << accepted.body;
  auto answer = parseJson(accepted.body);
  if (!answer || !answer->contains("id")) return nullptr;
  const std::string id = (*answer)["id"];
  Json done = nullptr;
  // Asks for the job every 20 ms. An answer that cannot be parsed counts as not ready and is asked
  // for again. "done" is set only once the status has left "pending", so running out of time
  // leaves it null rather than half finished.
  test::eventually([&] {
    auto job = parseJson(test::rawGet(server.port, "/__quorvel__/api/skills/jobs/" + id, server.secretHeader("demo")).body);
    if (!job || (*job)["status"] == "pending") return false;
    done = *job;
    return true;
  }, std::chrono::minutes(1), std::chrono::milliseconds(20));
  return done;
}

// Checks the refusals given at submission. Coverage is compared first, then each case is sent and
// its status, its text against the listed pattern and, where given, its exact text are checked.
// The checks are non-fatal, so one wrong refusal does not hide the others.
void checkImmediate(const SkillUnderTest& s, const std::vector<Immediate>& cases) {
  const PromptContract contract = contractOf(s.promptFile);
  std::vector<std::string> listed;
  for (const auto& [status, text] : contract.immediate) listed.push_back(text);
  expectEachListedHasACase(listed, cases, "refusal");
  for (const auto& c : cases) {
    // Stays 0 when the prompt does not list the text. No HTTP reply has that status, so the case
    // fails here as well as in the coverage check.
    int status = 0;
    for (const auto& [st, text] : contract.immediate)
      if (text == c.listed) status = st;
    const std::string target = "/__quorvel__/api/skills/" + c.app + "/" + s.route + "/submit";
    // Lets one case go to a server set up differently while its expected status still comes from
    // the same prompt, as the startup skill does for an app that is not distributed.
    const test::SkillTestServer& server = c.server ? *c.server : *s.server;
    // The GET goes to the submit address with the app's own secret header, so what is being tested
    // is the method and not a request without credentials. The POST path is built by submitSkill
    // from the same app and route.
    auto r = c.get ? test::rawGet(server.port, target, server.secretHeader(c.app))
                   : test::submitSkill(server, c.app, s.route, c.body);
    const std::string text = stripped(r.body);
    EXPECT_EQ(r.status, status) << c.body << ": " << r.body;
    EXPECT_TRUE(test::matchesPromptText(c.listed, text)) << c.body << "\n  listed: " << c.listed << "\n  given:  " << text;
    if (!c.exact.empty()) {
      EXPECT_EQ(text, c.exact) << c.body;
    }
  }
}

// The result's departures from the action's fields, and from the values asked.
std::vector<std::string> resultProblems(const PromptContract& contract, const std::string& action, const Json& result,
                                        const Json& has = nullptr) {
  // The prompt's fields and the case's values are gathered in one list, so a failure shows every
  // departure at once. The values are compared as JSON, type included: an exit_code of "3" does
  // not satisfy 3. A result that is not an object lacks each asked value and is reported once per
  // value.
  auto problems = test::promptShapeProblems(result, contract.fieldsOf(action));
  if (has.is_object())
    for (auto it = has.begin(); it != has.end(); ++it)
      if (!result.is_object() || !result.contains(it.key()) || result[it.key()] != *it)
        problems.push_back("result." + it.key() + " is not " + it->dump());
  return problems;
}

// Starts each problem on its own indented line and gives an empty string for no problems, so it
// can be appended to a message without a test.
std::string joined(const std::vector<std::string>& lines) {
  std::string out;
  for (const auto& l : lines) out += "\n  " + l;
  return out;
}

// Runs each failing job and collects its problems before judging them, because a case that awaits
// a branch must be printed rather than failed. The cases run in the order given against one
// server, so what an earlier one leaves behind is there for the later ones.
void checkProcessing(const SkillUnderTest& s, const std::vector<Processing>& cases) {
  const PromptContract contract = contractOf(s.promptFile);
  expectEachListedHasACase(contract.processing, cases, "job error");
  for (const auto& c : cases) {
    // Named so that it lives to the end of the iteration. A temporary would undo the case's setup
    // before the job ran. The setup is released before the next case starts, including when the
    // loop moves on early.
    Guard guard = c.before ? c.before() : nullptr;
    Json job = runJob(*s.server, s.route, c.body);
    std::vector<std::string> problems;
    // A message that is absent or not text reads as empty and then fails the pattern check,
    // instead of throwing from the conversion.
    const std::string message = job.is_object() && job["message"].is_string() ? job["message"].get<std::string>() : "";
    if (!job.is_object() || job["status"] != "error") problems.push_back("job did not end in error: " + job.dump());
    if (!test::matchesPromptText(c.listed, message)) problems.push_back("message \"" + message + "\" is not as listed");
    if (!c.exact.empty() && message != c.exact) problems.push_back("message \"" + message + "\" is not \"" + c.exact + "\"");
    // A job without a "result" member reads as null here, so for a case without shapeOf an absent
    // result and a null one are both accepted.
    const Json result = job.is_object() ? job["result"] : Json();
    // The prompt separates errors that keep a result, such as a command that ran and exited with
    // 3, from errors that have none. A case has to say which it expects; neither kind passes as
    // the other.
    if (c.shapeOf.empty()) {
      if (!result.is_null()) problems.push_back("result is not null: " + result.dump());
    } else {
      auto shape = resultProblems(contract, c.shapeOf, result, c.resultHas);
      problems.insert(problems.end(), shape.begin(), shape.end());
    }
    if (problems.empty()) continue;
    // Writes the problems to stderr and leaves the test green. Once the case holds it prints
    // nothing, so the field can then be removed and the case made binding.
    if (!c.awaits.empty()) {
      std::cerr << "[awaits " << c.awaits << "] " << c.body << ":" << joined(problems) << "\n";
      continue;
    }
    ADD_FAILURE() << c.listed << " (" << c.body << "):" << joined(problems);
  }
}

// Runs the jobs that should succeed and checks the fields of their results. Each action named in
// the prompt must be run by a case, be kept as a result by one of the processing cases passed in,
// or be in shapesLeftOut. The order of the cases matters, since several tests create something in
// one case and read or delete it in a later one.
void checkShapes(const SkillUnderTest& s, const std::vector<Shape>& cases, const std::vector<Processing>& processing = {}) {
  const PromptContract contract = contractOf(s.promptFile);
  for (const auto& action : contract.namedActions()) {
    bool run = std::find(s.shapesLeftOut.begin(), s.shapesLeftOut.end(), action) != s.shapesLeftOut.end();
    for (const auto& c : cases) run = run || c.action == action;
    for (const auto& c : processing) run = run || c.shapeOf == action;
    EXPECT_TRUE(run) << "the prompt gives the result of " << action << " and no case runs it";
  }
  for (const auto& c : cases) {
    Guard guard = c.before ? c.before() : nullptr;
    Json job = runJob(*s.server, s.route, c.body);
    // Stops this function, not the calling test, when no job came back: the lines after it index
    // into the job, and later cases may depend on what this one should have done.
    ASSERT_TRUE(job.is_object()) << c.body;
    EXPECT_EQ(job["status"], "success") << c.body << ": " << job.dump();
    auto problems = resultProblems(contract, c.action, job["result"]);
    EXPECT_TRUE(problems.empty()) << c.action << " (" << c.body << "):" << joined(problems);
  }
}

// The body with each change applied: a value replaces, null removes.
std::string changed(Json body, const Json& changes) {
  // The body is taken by value, so the shared base message stays whole for the next case. With
  // {"host":"h","port":25} and the changes {"host":" ","port":null} it gives {"host":" "}. A field
  // can therefore be blanked or left out, but a JSON null cannot be sent this way.
  for (auto it = changes.begin(); it != changes.end(); ++it) {
    if (it->is_null()) body.erase(it.key());
    else body[it.key()] = *it;
  }
  return body.dump();
}

// The shared_ptr<void> remembers how to destroy a ScopedEnv, so the setting lasts exactly as long
// as the guard. No value stands for a variable that is not set, which differs from one set to
// empty text.
Guard env(std::string name, std::optional<std::string> value) {
  return std::make_shared<ScopedEnv>(std::move(name), std::move(value));
}
// A pair's members are destroyed in reverse order, so b is undone before a, provided nobody else
// holds them.
Guard both(Guard a, Guard b) { return std::make_shared<std::pair<Guard, Guard>>(std::move(a), std::move(b)); }

// ---------------------------------------------------------------------------

TEST(SkillPrompts, EveryPromptListsItsErrorsAndResults) {
  // Runs over the prompt files themselves, without a server: a prompt whose headings the reader no
  // longer recognised would give an empty contract, and the coverage checks would then have
  // nothing to ask for.
  for (const char* file : {"skill_advanced_commands.txt", "skill_startup_windows.txt", "skill_task_scheduler.txt",
                           "skill_interaction_bot.txt", "skill_global_hotkeys.txt", "skill_imap.txt", "skill_smtp.txt",
                           "skill_scheme_links.txt", "skill_web_get.txt", "skill_internal_browser.txt"}) {
    const PromptContract c = contractOf(file);
    EXPECT_GE(c.immediate.size(), 3u) << file;
    EXPECT_FALSE(c.groups.empty()) << file;
    for (const auto& g : c.groups)
      for (const auto& f : g.fields)
        EXPECT_TRUE(test::hasPromptType(Json(), f.type) || !f.type.empty()) << file << ": " << f.key;
  }
  // The reader itself, on the lines the prompts use.
  const PromptContract sample = test::readPromptContract(
      "RESULTADO (job.result)\nEm todas as ações:\n- a (texto): x.\n- b (número ou null; só quando y)\n"
      "Em um e dois:\n- c (lista de objetos): z\n  - d (booleano)\n"
      "ERROS IMEDIATOS (x)\n- 400 \"ruim: ...\": quando\n- 405 \"método não permitido\"\n"
      "ERROS DO PROCESSAMENTO (x)\n- \"falhou: ...\": quando\nBOAS PRÁTICAS\n- \"nada\": x\n");
  // The two refusals are the lines under the first error heading; the heading for processing
  // errors ends them.
  ASSERT_EQ(sample.immediate.size(), 2u);
  EXPECT_EQ(sample.immediate[0], (std::pair<int, std::string>{400, "ruim: ..."}));
  EXPECT_EQ(sample.immediate[1], (std::pair<int, std::string>{405, "método não permitido"}));
  // One entry, although the sample has another quoted line further down: "nada" stands under BOAS
  // PRÁTICAS, which closes the error list.
  EXPECT_EQ(sample.processing, (std::vector<std::string>{"falhou: ..."}));
  // Fields given for all actions come first and the action's own follow: a and b, then c, which
  // makes three for "dois". The indented d belongs to the items of c and is not counted at this
  // level.
  ASSERT_EQ(sample.fieldsOf("dois").size(), 3u);
  EXPECT_TRUE(sample.fieldsOf("dois")[1].optional);
  EXPECT_EQ(sample.fieldsOf("dois")[2].items.size(), 1u);
  // An action the prompt does not name still has the two shared fields, which is what lets a case
  // be held to a shape without the prompt naming its action.
  EXPECT_EQ(sample.fieldsOf("tres").size(), 2u);
  EXPECT_TRUE(test::matchesPromptText("ruim: ...", "ruim: x: y"));
  // The literal part before "..." has to be present in full, colon and space included. The free
  // part may itself contain colons, as in the line above.
  EXPECT_FALSE(test::matchesPromptText("ruim: ...", "ruim"));
  EXPECT_TRUE(test::matchesPromptText("a ... b (...)", "a x b (y)"));
  // Text after the free part is binding too: "a x c" begins well but does not end in " b".
  EXPECT_FALSE(test::matchesPromptText("a ... b", "a x c"));
  // Leaves b out on purpose: "ou null; só quando y" makes it optional, so its absence is no
  // problem.
  Json good = {{"a", "t"}, {"c", Json::array({Json{{"d", true}}})}};
  EXPECT_TRUE(test::promptShapeProblems(good, sample.fieldsOf("um")).empty());
  // Three problems, one of each kind: a is a number where text is listed, d inside the list is a
  // number where a boolean is listed, and e is not listed at all. The absent b adds none.
  Json bad = {{"a", 1}, {"c", Json::array({Json{{"d", 1}}})}, {"e", 0}};
  EXPECT_EQ(test::promptShapeProblems(bad, sample.fieldsOf("um")).size(), 3u);
}

// ---------------------------------------------------------------------------

class AdvancedCommandsPrompt : public ::testing::Test {
 protected:
  // Declared before the variable that uses its path, since members are initialised in order of
  // declaration. They are destroyed in reverse, so the environment is released before the folder
  // goes.
  TempDir dir;
  ScopedEnv appdata{"APPDATA", (dir.path() / "data").string()};
};

TEST_F(AdvancedCommandsPrompt, ErrorsAndResultsAreAsListed) {
  fs::create_directories(dir.path() / "apps");
  // Serves two cases: as a working_dir that exists but is no folder, and as a command that exists
  // but may not be executed.
  ASSERT_TRUE(writeFile(dir.path() / "arquivo.txt", "x"));
  auto server = serve({"advanced_commands"}, {}, dir.path() / "apps");
  const SkillUnderTest s{.promptFile = "skill_advanced_commands.txt", .route = "advanced-commands", .server = &server};
  const std::string file = (dir.path() / "arquivo.txt").string();
  // The cases also fix the defaults and the order of the checks. A body without an action is
  // treated as run_command, which is why "{}" asks for a command, and a wrong type for args is
  // reported by field name and expected type.
  checkImmediate(s, {
      {.listed = "ação de comandos avançados inválida", .body = R"({"action":"run_perl","command":"ls"})"},
      {.listed = "shell_mode inválido", .body = R"({"command":"ls","shell_mode":"meio"})"},
      {.listed = "shell_mode full exige run_powershell, run_powershell_file ou run_batch_file",
       .body = R"({"command":"ls","shell_mode":"full"})"},
      {.listed = "working_dir inválido: ...", .body = R"({"command":"ls","working_dir":"/nao/existe/quorvel"})"},
      {.listed = "working_dir deve apontar para uma pasta", .body = R"({"command":"ls","working_dir":")" + file + "\"}"},
      {.listed = "script obrigatório para a ação solicitada", .body = R"({"action":"run_powershell"})"},
      {.listed = "command obrigatório para run_command", .body = "{}"},
      {.listed = "json inválido: ...", .body = R"({"command":"ls","args":"-l"})",
       .exact = "json inválido: o campo args deve ser lista de textos, não texto"},
      {.listed = "este app não tem a habilidade Comandos avançados habilitada", .body = R"({"command":"ls"})", .app = "outro"},
      {.listed = "método não permitido", .get = true},
  });

  // The exit_code tells the outcomes apart: 3 for a normal exit, 137 for SIGKILL (128 plus signal
  // 9, as shells report it) and null when the program never started. Output comes without its
  // final newline, so "echo saida" is expected as "saida". The cmd.exe case counts on no such
  // program being on the PATH.
  std::vector<Processing> processing = {
      {.listed = "falha ao executar o comando: exit status ...",
       .body = R"({"command":"sh","args":["-c","echo saida; echo erro >&2; exit 3"]})",
       .exact = "falha ao executar o comando: exit status 3",
       .shapeOf = "run_command",
       .resultHas = {{"exit_code", 3}, {"stdout", "saida"}, {"stderr", "erro"}, {"timed_out", false}}},
      {.listed = "falha ao executar o comando: encerrado pelo sinal ...", .body = R"({"command":"sh","args":["-c","kill -KILL $$"]})",
       .exact = "falha ao executar o comando: encerrado pelo sinal SIGKILL: killed",
       .shapeOf = "run_command",
       .resultHas = {{"exit_code", 137}}},
      {.listed = "falha ao executar o comando: programa \"...\" não encontrado",
       .body = R"({"command":"quorvel-programa-ausente"})",
       .exact = "falha ao executar o comando: programa \"quorvel-programa-ausente\" não encontrado",
       .shapeOf = "run_command",
       .resultHas = {{"exit_code", nullptr}}},
      {.listed = "falha ao executar o comando: programa \"...\" não encontrado",
       .body = R"({"action":"run_batch_file","script":"echo oi"})",
       .exact = "falha ao executar o comando: programa \"cmd.exe\" não encontrado",
       .shapeOf = "run_batch_file",
       .resultHas = {{"exit_code", nullptr}}},
      {.listed = "falha ao executar o comando: sem permissão para executar o programa \"...\"",
       .body = R"({"command":")" + file + "\"}",
       .exact = "falha ao executar o comando: sem permissão para executar o programa \"" + file + "\"",
       .shapeOf = "run_command",
       .resultHas = {{"exit_code", nullptr}}},
      {.listed = "tempo limite excedido ao executar o comando", .body = R"({"command":"sleep","args":["30"],"timeout_seconds":1})",
       .exact = "tempo limite excedido ao executar o comando",
       .shapeOf = "run_command",
       .resultHas = {{"timed_out", true}}},
      {.listed = "falha ao gravar arquivo temporário do comando: ...", .body = R"({"action":"run_powershell_file","script":"x"})",
       .before =
           [] {
             // A file where the scripts' folder goes: nothing can be written there.
             fs::remove_all(productSysDir() / "advanced-commands");
             // Creates the parent again, since the file can only be written in a folder that
             // exists and nothing before this is sure to have made it.
             fs::create_directories(productSysDir());
             EXPECT_TRUE(writeFile(productSysDir() / "advanced-commands", "no caminho"));
             // A shared_ptr built from null with a deleter still calls the deleter when its last
             // copy goes, which makes it a way to run code at the end of a case. The file has to
             // be removed, or later script jobs would meet it too.
             return Guard(nullptr, [](void*) { fs::remove_all(productSysDir() / "advanced-commands"); });
           }},
      // No PATH: neither PowerShell nor a terminal, whatever the machine has.
      {.listed = "falha ao abrir shell visível: ...",
       .body = R"({"action":"run_powershell","script":"Get-Date","shell_mode":"full"})",
       .exact = "falha ao abrir shell visível: programa \"powershell\" não encontrado",
       .shapeOf = "run_powershell",
       .resultHas = {{"window_visible", true}, {"exit_code", nullptr}},
       .before = [] { return env("PATH", "/nonexistent-quorvel-bin"); }},
  };
  checkProcessing(s, processing);

  // Run with and without a working_dir, and with and without output: "true" prints nothing, yet
  // its result must have the same fields as the one that prints.
  checkShapes(s, {
      {.action = "run_command", .body = R"({"command":"sh","args":["-c","echo oi"],"working_dir":")" + dir.path().string() + "\"}"},
      {.action = "run_command", .body = R"({"command":"true"})"},
  });
}

// ---------------------------------------------------------------------------

TEST(StartupPrompt, ErrorsAndResultsAreAsListed) {
  TempDir dir;
  fs::create_directories(dir.path() / "apps");
  // Points the user's autostart folder into the temporary one, so enabling the entry does not
  // touch the session of whoever runs the tests. The path at "entry" below is built on the same
  // folder.
  ScopedEnv config("XDG_CONFIG_HOME", (dir.path() / "config").string());

  // Opened from the catalogue: no distribution, every request refused.
  auto outside = serve({"startup_windows"}, {}, dir.path() / "apps");

  // The skill gets a pointer to this, so it is declared before the server that uses it. The name
  // in the manifest also ends up in the entry's file name.
  DistributionRuntime dist;
  dist.manifest.app_id = "loja";
  dist.manifest.name = "Loja";
  // Switches the executable lookup between failing and working while the server runs. Atomic
  // because the test's thread writes it and the server's handling of a job reads it, and shared so
  // that the callback and the case's guard both own it.
  auto exeFails = std::make_shared<std::atomic<bool>>(false);
  SkillsDeps skills;
  skills.startup = {.distribution = &dist, .entries = nullptr, .executablePath = [exeFails]() -> Result<fs::path> {
                      if (*exeFails) return fail("readlink /proc/self/exe: Permission denied");
                      return fs::path("/opt/loja/loja");
                    }};
  auto server = serve({"startup_windows"}, skills, dir.path() / "apps");
  SkillUnderTest s{.promptFile = "skill_startup_windows.txt", .route = "startup-windows", .server = &server};

  // The first case sends a request that is valid in itself to the undistributed server, so the
  // refusal can come only from where the app was opened.
  checkImmediate(s, {
      {.listed = std::string(kStartupOnlyDistributed), .body = R"({"action":"get_status"})", .server = &outside},
      {.listed = "ação de Iniciar com o sistema inválida", .body = R"({"action":"toggle"})"},
      {.listed = "enabled obrigatório", .body = R"({"action":"set_enabled"})"},
      {.listed = "json inválido: ...", .body = R"({"action":"set_enabled","enabled":"sim"})",
       .exact = "json inválido: o campo enabled deve ser booleano, não texto"},
      {.listed = "este app não tem a habilidade Iniciar com o sistema habilitada", .body = "{}", .app = "outro"},
      {.listed = "método não permitido", .get = true},
  });

  // The name is "Quorvel - " followed by the manifest's name. If the skill built it differently,
  // the broken file written below would lie beside the real entry and the first job error would
  // not occur.
  const fs::path entry = dir.path() / "config" / "autostart" / startupEntryFileName("Quorvel - Loja");
  checkProcessing(s, {
      {.listed = "a entrada de início automático não é um arquivo Desktop Entry: ...",
       .body = R"({"action":"get_status"})",
       .shapeOf = "get_status",
       .resultHas = {{"enabled", false}},
       .before =
           [entry] {
             fs::create_directories(entry.parent_path());
             EXPECT_TRUE(writeFile(entry, "isto não é uma entrada\n"));
             // Removes the broken entry, or the status and enable cases further down would read
             // it.
             return Guard(nullptr, [entry](void*) { fs::remove(entry); });
           }},
      {.listed = "não foi possível identificar o executável atual: ...",
       .body = R"({"action":"get_status"})",
       .exact = "não foi possível identificar o executável atual: readlink /proc/self/exe: Permission denied",
       .before =
           [exeFails] {
             *exeFails = true;
             // Turns the lookup on again for the shape cases. While it fails the job has no result
             // at all, unlike the broken entry, which still reports enabled as false.
             return Guard(nullptr, [exeFails](void*) { *exeFails = false; });
           }},
  });
  // The order walks through the states: status without an entry, enable, status with the entry
  // there, switched off by set_enabled, and then disable on what is already off, which must still
  // succeed. "status" is accepted as another name for get_status and is held to the same fields.
  checkShapes(s, {
      {.action = "get_status", .body = R"({"action":"get_status"})"},
      {.action = "enable", .body = R"({"action":"enable"})"},
      {.action = "get_status", .body = R"({"action":"status"})"},
      {.action = "set_enabled", .body = R"({"action":"set_enabled","enabled":false})"},
      {.action = "disable", .body = R"({"action":"disable"})"},
  });
}

// ---------------------------------------------------------------------------

TEST(TaskSchedulerPrompt, ErrorsAndResultsAreAsListed) {
  TempDir dir;
  fs::create_directories(dir.path() / "apps");
  ScopedEnv appdata("APPDATA", (dir.path() / "data").string());
  ScopedEnv config("XDG_CONFIG_HOME", (dir.path() / "config").string());
  // A terminal of its own for open_scheduler, started through the fake launcher only.
  const fs::path bin = dir.path() / "bin";
  fs::create_directories(bin);
  ASSERT_TRUE(writeFile(bin / "xterm", "#!/bin/sh\nexit 0\n"));
  // The launcher lookup wants an executable file, and writeFile gives no such promise, so the
  // permission is set explicitly.
  fs::permissions(bin / "xterm", fs::perms::owner_all);
  // The test's own folder comes first, so its xterm is found ahead of an installed one. The system
  // folders stay for whatever else the skill looks up.
  ScopedEnv path("PATH", bin.string() + ":/usr/bin:/bin");

  // The user's crontab, kept here.
  FakeProcessLauncher launcher;
  // No value means the user has no crontab, which differs from an empty one: the command then
  // exits with 1 and a message, and the skill has to read that as an empty list instead of a
  // failure.
  auto crontab = std::make_shared<std::optional<std::string>>();
  // Stands in for the crontab program. With "-l" as its last argument it prints the stored text;
  // otherwise the file given as input replaces the whole text. What one job writes is thus what
  // the next one reads, and the tasks persist between cases. It needs at least one argument, since
  // it looks at the last.
  launcher.onRun([crontab](const ProcessRun& run) -> Result<ProcessOutcome> {
    if (run.args.back() == "-l") {
      if (!*crontab) return ProcessOutcome{.exitCode = 1, .err = "no crontab for tester\n"};
      return ProcessOutcome{.exitCode = 0, .out = **crontab};
    }
    auto input = readFile(run.input);
    if (!input) return fail(input.error());
    *crontab = *input;
    return ProcessOutcome{.exitCode = 0};
  });
  SkillsDeps skills{.processes = &launcher, .currentApp = [](std::string_view app) {
                      // Describes a program that is not a distribution. The executable given here
                      // is what a task with the target current_app_executable has to start, so the
                      // "Abrir" case below depends on it.
                      return TaskSchedulerAppContext{.callerAppID = std::string(app),
                                                    .launchedAppID = {},
                                                    .distribution = false,
                                                    .embeddedAppID = {},
                                                    .executable = fs::path("/usr/bin/quorvel")};
                    }};
  auto server = serve({"task_scheduler"}, skills, dir.path() / "apps");
  SkillUnderTest s{.promptFile = "skill_task_scheduler.txt", .route = "task-scheduler", .server = &server};

  // The body for the JSON error has no task_name either, yet the wrong type of args is what must
  // be reported: types are checked while reading the body, before required fields are asked for.
  checkImmediate(s, {
      {.listed = "ação de tarefas agendadas inválida", .body = R"({"action":"explodir"})"},
      {.listed = "task_name obrigatório", .body = R"({"action":"delete_task"})"},
      {.listed = "command ou command_target obrigatório", .body = R"({"action":"create_task","task_name":"T","schedule":"DAILY"})"},
      {.listed = "schedule obrigatório", .body = R"({"action":"create_task","task_name":"T","command":"/bin/true"})"},
      {.listed = "change_task exige command, command_target ou enabled", .body = R"({"action":"change_task","task_name":"T"})"},
      {.listed = "command_target inválido",
       .body = R"({"action":"create_task","task_name":"T","command_target":"outro_app","schedule":"DAILY"})"},
      {.listed = "json inválido: ...", .body = R"({"action":"create_task","args":"-v"})",
       .exact = "json inválido: o campo args deve ser lista de textos, não texto"},
      {.listed = "este app não tem a habilidade Tarefas agendadas habilitada", .body = R"({"action":"query_task"})", .app = "outro"},
      {.listed = "método não permitido", .get = true},
  });

  // Copied out so that the setup functions capture a plain pointer by value and do not refer to
  // the local s.
  const test::SkillTestServer* own = s.server;
  // Makes a setup step that runs a whole job through the server and demands its success. It
  // returns an empty guard, so the task is left in the crontab for the cases that follow.
  auto created = [own](std::string body) {
    return [own, body] {
      Json job = runJob(*own, "task-scheduler", body);
      EXPECT_EQ(job["status"], "success") << job.dump();
      return Guard();
    };
  };
  // The order counts. "Lembrete" is created for 08:00 by the second case's setup, and the same
  // name for 09:00 is then refused because force is not given. The end_task case relies on that
  // task still being there; otherwise it would be told that the task was not found instead of not
  // running.
  const std::vector<Processing> processing = {
      {.listed = "tarefa não encontrada: ...", .body = R"({"action":"delete_task","task_name":"Nenhuma"})",
       .exact = "tarefa não encontrada: Nenhuma",
       .shapeOf = "delete_task"},
      {.listed = "já existe uma tarefa com o nome ... (use force para substituí-la)",
       .body = R"({"action":"create_task","task_name":"Lembrete","command":"/bin/true","schedule":"DAILY","start_time":"09:00"})",
       .exact = "já existe uma tarefa com o nome Lembrete (use force para substituí-la)",
       .shapeOf = "create_task",
       .before = created(R"({"action":"create_task","task_name":"Lembrete","command":"/bin/true","schedule":"DAILY","start_time":"08:00"})")},
      {.listed = "a tarefa não está em execução: ...", .body = R"({"action":"end_task","task_name":"Lembrete"})",
       .exact = "a tarefa não está em execução: Lembrete",
       .shapeOf = "end_task"},
      {.listed = "o cron não expressa o agendamento ...",
       .body = R"({"action":"create_task","task_name":"Ocioso","command":"/bin/true","schedule":"ONIDLE"})",
       .exact = "o cron não expressa o agendamento ONIDLE",
       .shapeOf = "create_task"},
      {.listed = "não foi possível abrir as tarefas agendadas: ...", .body = R"({"action":"open_scheduler"})",
       .exact = "não foi possível abrir as tarefas agendadas: nenhum terminal encontrado (x-terminal-emulator, gnome-terminal, "
                "konsole ou xterm)",
       .before = [] { return env("PATH", "/nonexistent-quorvel-bin"); }},
  };
  checkProcessing(s, processing);
  // Follows "Relatório" from creation through change, query and run to its deletion, so the cases
  // cannot be reordered. The processing cases are passed as well because end_task has no
  // successful case here: the result kept by its error is what covers it.
  checkShapes(s, {
      {.action = "create_task",
       .body = R"({"action":"create_task","task_name":"Relatório","command":"/usr/bin/notify-send","args":["Oi"],"schedule":"WEEKLY","days":"MON,FRI","start_time":"07:30"})"},
      {.action = "create_task",
       .body = R"({"action":"create_task","task_name":"Abrir","command_target":"current_app_executable","app_launch_url_suffix":"#agenda","schedule":"ONLOGON"})"},
      {.action = "change_task", .body = R"({"action":"change_task","task_name":"Relatório","enabled":false})"},
      {.action = "query_task", .body = R"({"action":"query_task"})"},
      {.action = "query_task", .body = R"({"action":"query_task","task_name":"Relatório"})"},
      {.action = "run_task", .body = R"({"action":"run_task","task_name":"Relatório"})"},
      {.action = "delete_task", .body = R"({"action":"delete_task","task_name":"Relatório"})"},
      {.action = "open_scheduler", .body = R"({"action":"open_scheduler"})"},
  }, processing);
}

// ---------------------------------------------------------------------------

TEST(InteractionBotPrompt, ErrorsAndResultsAreAsListed) {
  testing::Xvfb x;
  ASSERT_FALSE(x.display().empty()) << "Xvfb did not start";
  // Has to come before anything that connects to X, so that the input and the clipboard act on the
  // virtual screen and not on the desktop of whoever runs the tests.
  x.becomeTheDisplay();
  TempDir dir;
  fs::create_directories(dir.path() / "apps");
  ASSERT_TRUE(writeFile(dir.path() / "nota.txt", "conteúdo"));
  // In X, clipboard content is handed out by the client that owns the selection, so some process
  // must stay alive for it. The executable for that role comes from a macro set by the build.
  SkillsDeps skills{.desktop = makeXcbDesktopInput({.clipboardOwnerExe = QUORVEL_EXE})};
  auto server = serve({"interaction_bot"}, skills, dir.path() / "apps");
  SkillUnderTest s{.promptFile = "skill_interaction_bot.txt", .route = "interaction-bot", .server = &server};

  // "Ctrl+A Ctrl+C" shows how keys are read: the text is split at the plus signs, and the middle
  // piece "A Ctrl" loses its space and is put in capitals, hence ACTRL in the message. "+" alone
  // leaves no key, two plain keys are one too many, and modifiers alone are not enough. Text made
  // of spaces counts as not given.
  checkImmediate(s, {
      {.listed = "ação do bot de interação inválida", .body = R"({"action":"dance"})"},
      {.listed = "x e y são obrigatórios para a ação solicitada", .body = R"({"action":"click","x":10})"},
      {.listed = "keys obrigatório para enviar tecla ou atalho", .body = R"({"action":"send_keys"})"},
      {.listed = "atalho inválido", .body = R"({"action":"send_keys","keys":"+"})"},
      {.listed = "tecla não suportada: ...", .body = R"({"action":"send_keys","keys":"Ctrl+A Ctrl+C"})",
       .exact = "tecla não suportada: ACTRL"},
      {.listed = "tecla não suportada: ...", .body = R"({"action":"send_keys","keys":"F25"})", .exact = "tecla não suportada: F25"},
      {.listed = "use apenas um atalho simples por vez", .body = R"({"action":"send_keys","keys":"A+B"})"},
      {.listed = "atalho deve terminar com uma tecla não modificadora", .body = R"({"action":"send_keys","keys":"Ctrl+Alt"})"},
      {.listed = "path obrigatório para colar arquivo", .body = R"({"action":"paste_file"})"},
      {.listed = "não foi possível examinar o arquivo ...: ...", .body = R"({"action":"paste_file","path":"/nao/existe.txt"})",
       .exact = "não foi possível examinar o arquivo /nao/existe.txt: No such file or directory"},
      {.listed = "path deve apontar para um arquivo", .body = R"({"action":"paste_file","path":")" + dir.path().string() + "\"}"},
      {.listed = "text obrigatório para colar texto", .body = R"({"action":"paste_text","text":"  "})"},
      {.listed = "json inválido: ...", .body = R"({"action":"send_keys","keys":["Ctrl","C"]})",
       .exact = "json inválido: o campo keys deve ser texto, não lista"},
      {.listed = "este app não tem a habilidade Bot de interação habilitada", .body = R"({"action":"move_mouse","x":1,"y":1})",
       .app = "outro"},
      {.listed = "método não permitido", .get = true},
  });
  // The session checks come first: the display is reached only after them.
  checkProcessing(s, {
      {.listed = "...: o bot de interação não funciona numa sessão Wayland", .body = R"({"action":"move_mouse","x":1,"y":1})",
       .exact = "não foi possível posicionar o mouse: o bot de interação não funciona numa sessão Wayland",
       .before = [] { return env("XDG_SESSION_TYPE", "wayland"); }},
      {.listed = "...: nenhuma tela X disponível: DISPLAY não está definido", .body = R"({"action":"paste_text","text":"a"})",
       .before = [] { return env("DISPLAY", std::nullopt); }},
      {.listed = "não foi possível ler a cor do pixel: o ponto está fora da tela",
       .body = R"({"action":"get_pixel_color","x":5000,"y":5000})"},
  });
  const std::string file = (dir.path() / "nota.txt").string();
  // The click sends its coordinates as text and its button in Portuguese, and both must be
  // accepted. The pasted text has an accent and an emoji, so that characters beyond ASCII go
  // through the clipboard. The pixel at 0,0 lies on any screen, unlike the one at 5000 in the
  // error case.
  checkShapes(s, {
      {.action = "move_mouse", .body = R"({"action":"move_mouse","x":20,"y":30})"},
      {.action = "click", .body = R"({"action":"click","x":"20","y":"30","button":"direito"})"},
      {.action = "get_pixel_color", .body = R"({"action":"get_pixel_color","x":0,"y":0})"},
      {.action = "send_keys", .body = R"({"action":"send_keys","keys":"Ctrl+Shift+Esc"})"},
      {.action = "paste_text", .body = R"({"action":"paste_text","text":"olá 😀"})"},
      {.action = "paste_file", .body = R"({"action":"paste_file","path":")" + file + "\"}"},
  });
}

// ---------------------------------------------------------------------------

// Another program of the session holding a combination.
class ForeignGrab {
 public:
  // Connects to the display named in the environment, so it must be built after the virtual screen
  // has been made the display. Failures are not reported here: the grab is then not taken, and the
  // case that counts on it fails instead.
  ForeignGrab() {
    c_ = xcb_connect(nullptr, nullptr);
    if (xcb_connection_has_error(c_)) return;
    xcb_screen_t* screen = xcb_setup_roots_iterator(xcb_get_setup(c_)).data;
    // "j" on an ordinary layout: found from the keyboard map.
    const xcb_setup_t* setup = xcb_get_setup(c_);
    // Asks for the whole keyboard map in one request. Both ends of the range are included, hence
    // the plus one: codes 8 to 255 are 248 entries.
    auto reply = xcb_get_keyboard_mapping_reply(
        c_, xcb_get_keyboard_mapping(c_, setup->min_keycode, static_cast<uint8_t>(setup->max_keycode - setup->min_keycode + 1)),
        nullptr);
    if (!reply) return;
    const xcb_keysym_t* syms = xcb_get_keyboard_mapping_keysyms(reply);
    const int per = reply->keysyms_per_keycode;
    const int count = xcb_get_keyboard_mapping_keysyms_length(reply);
    // The map is one flat list with "per" symbols for each key, so the index divided by "per" is
    // the key's distance from the lowest code. With 7 symbols per key and a lowest code of 8, a
    // match at index 252 is 36 keys further on, code 44. Letters have their Latin-1 value as
    // keysym, so 'j' can be compared directly.
    for (int i = 0; i < count; ++i)
      if (syms[i] == 'j') {
        const auto code = static_cast<xcb_keycode_t>(setup->min_keycode + i / per);
        // X grants a key with given modifiers on a window to one client at a time, so a later grab
        // of the same combination by the program is refused with an access error. Mod1 is Alt on
        // usual layouts, which makes this Ctrl+Alt+J, the accelerator of the case.
        xcb_grab_key(c_, 1, screen->root, XCB_MOD_MASK_CONTROL | XCB_MOD_MASK_1, code, XCB_GRAB_MODE_ASYNC,
                     XCB_GRAB_MODE_ASYNC);
        break;
      }
    // The reply was allocated by xcb and is the caller's to free. The symbols point into it, so
    // this has to wait until the search is over.
    std::free(reply);
    // The grab may still lie in the client's output buffer. Without this wait the program could
    // ask for the combination first and get it, and the case would fail from time to time.
    xcb_aux_sync();
  }
  // Closing the connection makes the X server drop its grabs, so the combination is free again
  // after the case. A connection that failed has to be closed the same way, since xcb_connect
  // returns an object even then.
  ~ForeignGrab() { xcb_disconnect(c_); }

 private:
  void xcb_aux_sync() {
    // A round trip: the server handles one client's requests in order, so a reply to this one
    // means the earlier ones were handled. The reply's content is of no interest, but it still has
    // to be freed.
    std::free(xcb_get_input_focus_reply(c_, xcb_get_input_focus(c_), nullptr));
  }
  xcb_connection_t* c_ = nullptr;
};

TEST(GlobalHotkeysPrompt, ErrorsAndResultsAreAsListed) {
  testing::Xvfb x;
  ASSERT_FALSE(x.display().empty()) << "Xvfb did not start";
  x.becomeTheDisplay();
  TempDir dir;
  fs::create_directories(dir.path() / "apps");
  // Two managers, so that the Wayland case meets one that has registered nothing and the X one
  // keeps its registrations for the cases after it. Both are declared before the server, which
  // reaches them by reference.
  HotkeyManager onX(openXcbHotkeyGrabber, [](const HotkeyRegistration&) {});
  HotkeyManager onWayland(openXcbHotkeyGrabber, [](const HotkeyRegistration&) {});
  // One more level of pointer, shared with the callback below: a case can change which manager the
  // running server uses without building another server.
  auto current = std::make_shared<HotkeyManager*>(&onX);
  SkillsDeps skills;
  // Supported means the app runs as its own distribution. "outro" is supported but lacks the
  // skill, and "catalogo" is neither, so the two refusals can be told apart.
  skills.globalHotkeys = {.supported = [](std::string_view app) { return app == "demo" || app == "outro"; },
                          .manager = [current]() -> HotkeyManager& { return **current; }};
  auto server = serve({"global_hotkeys"}, skills, dir.path() / "apps");
  SkillUnderTest s{.promptFile = "skill_global_hotkeys.txt", .route = "global-hotkeys", .server = &server};

  // "catalogo" does not have the skill either, yet it must be told about the distribution, so that
  // check has to come before the one for the skill.
  checkImmediate(s, {
      {.listed = "a habilidade Teclas de atalho só funciona no executável distribuído do app",
       .body = R"({"accelerator":"Ctrl+K"})", .app = "catalogo"},
      {.listed = "este app não tem a habilidade Teclas de atalho habilitada", .body = R"({"accelerator":"Ctrl+K"})", .app = "outro"},
      {.listed = "ação de teclas de atalho inválida", .body = R"({"action":"press"})"},
      {.listed = "window_action inválido", .body = R"({"accelerator":"Ctrl+K","window_action":"maximize"})"},
      {.listed = "accelerator obrigatório", .body = R"({"action":"register","id":"a"})"},
      {.listed = "id obrigatório", .body = R"({"action":"unregister"})"},
      {.listed = "json inválido: ...", .body = R"({"accelerator":"Ctrl+K","payload":"texto"})",
       .exact = "json inválido: o campo payload deve ser objeto, não texto"},
      {.listed = "método não permitido", .get = true},
  });
  const test::SkillTestServer* own = s.server;
  // Here a malformed accelerator is a job error and not a refusal at submission, unlike the keys
  // of the interaction bot. Submission asks only that an accelerator is given.
  checkProcessing(s, {
      {.listed = "accelerator precisa incluir Ctrl, Alt, Shift ou Win", .body = R"({"id":"a","accelerator":"K"})"},
      {.listed = "accelerator deve ter apenas uma tecla principal", .body = R"({"id":"a","accelerator":"Ctrl+A+B"})"},
      {.listed = "tecla principal do accelerator não suportada", .body = R"({"id":"a","accelerator":"Ctrl+F25"})"},
      {.listed = "não foi possível registrar a tecla de atalho: a combinação já está registrada com o id ...",
       .body = R"({"id":"segundo","accelerator":"ctrl+alt+k"})",
       .exact = "não foi possível registrar a tecla de atalho: a combinação já está registrada com o id primeiro",
       .before =
           [own] {
             // Leaves Ctrl+Alt+K registered under the id "primeiro". The case then asks for it in
             // small letters under another id, so it also shows that combinations are compared
             // without regard to case.
             Json job = runJob(*own, "global-hotkeys", R"({"id":"primeiro","accelerator":"Ctrl+Alt+K"})");
             EXPECT_EQ(job["status"], "success") << job.dump();
             return Guard();
           }},
      {.listed = "não foi possível registrar a tecla de atalho: a combinação já é usada por outro programa",
       .body = R"({"id":"j","accelerator":"Ctrl+Alt+J"})",
       .before = [] { return Guard(std::make_shared<ForeignGrab>()); }},
      {.listed = "não foi possível registrar a tecla de atalho: teclas de atalho globais não funcionam numa sessão Wayland",
       .body = R"({"id":"w","accelerator":"Ctrl+Alt+W"})",
       .before =
           [current, &onWayland, &onX] {
             *current = &onWayland;
             // The second guard is released first, so the server goes back to the X manager and
             // then the Wayland variable is restored. The reference to onX holds because the guard
             // ends inside checkProcessing, while the test's locals still exist.
             return both(env("WAYLAND_DISPLAY", "wayland-0"), Guard(nullptr, [current, &onX](void*) { *current = &onX; }));
           }},
  });
  // Registers one hotkey by function name with a payload and one by id without, so that list has
  // both kinds to show. Removing an id that was never registered must succeed as well, and clear
  // comes last because it empties what the others use.
  checkShapes(s, {
      {.action = "register", .body = R"({"function_name":"abrirBusca","accelerator":"ctrl+shift+f5","payload":{"n":1}})"},
      {.action = "register", .body = R"({"id":"sem-payload","accelerator":"Win+J","window_action":"none"})"},
      {.action = "list", .body = R"({"action":"list"})"},
      {.action = "unregister", .body = R"({"action":"unregister","id":"sem-payload"})"},
      {.action = "unregister", .body = R"({"action":"unregister","id":"nunca-houve"})"},
      {.action = "clear", .body = R"({"action":"clear"})"},
  });
}

// ---------------------------------------------------------------------------

TEST(SmtpPrompt, ErrorsAndResultsAreAsListed) {
  // Accepts a login without encryption, as the test connects in the clear, and turns down one
  // recipient, which the last job error needs.
  auto smtp = test::SmtpTestServer::start({.authInClear = true, .refuse = {"recusado@example.test"}});
  ASSERT_TRUE(smtp) << smtp.error().text();
  TempDir dir;
  fs::create_directories(dir.path() / "apps");
  auto server = serve({"smtp_email"}, {}, dir.path() / "apps");
  SkillUnderTest s{.promptFile = "skill_smtp.txt", .route = "smtp", .server = &server};

  // A sendable message, each case changing one field.
  const Json sendable = {{"host", "127.0.0.1"},  {"port", (*smtp)->port()},   {"email", test::SmtpTestServer::login()},
                         {"password", test::SmtpTestServer::password()}, {"to", "Ana <ana@example.test>"},
                         {"subject", "Oi"}, {"body", "Olá"}};
  auto body = [&](const Json& changes) { return changed(sendable, changes); };
  // Each case breaks one rule of a message that is otherwise complete, so no other check can
  // answer first. With "user" given and the email removed the login is satisfied, but "conta" is
  // no address to send from, hence the separate refusal. In the list of recipients the bad entry
  // is named and the good one is not.
  checkImmediate(s, {
      {.listed = "host SMTP obrigatório", .body = body({{"host", " "}})},
      {.listed = "porta SMTP inválida", .body = body({{"port", nullptr}})},
      {.listed = "user ou email da conta SMTP é obrigatório", .body = body({{"email", nullptr}})},
      {.listed = "password SMTP obrigatória", .body = body({{"password", ""}})},
      {.listed = "e-mail inválido na lista de destinatários: ...", .body = body({{"to", "ana@example.test, não é e-mail"}}),
       .exact = "e-mail inválido na lista de destinatários: não é e-mail"},
      {.listed = "informe pelo menos um destinatário em to ou cco", .body = body({{"to", nullptr}})},
      {.listed = "from_email ou email da conta SMTP é obrigatório", .body = body({{"email", nullptr}, {"user", "conta"}})},
      {.listed = "from_email inválido", .body = body({{"from_email", "loja"}})},
      {.listed = "reply_to inválido", .body = body({{"reply_to", "responder"}})},
      {.listed = "assunto obrigatório", .body = body({{"subject", nullptr}})},
      {.listed = "body obrigatório", .body = body({{"body", " \n"}})},
      {.listed = "json inválido: ...", .body = body({{"to", Json::array({"ana@example.test"})}}),
       .exact = "json inválido: o campo to deve ser texto, não lista"},
      {.listed = "este app não tem a habilidade Enviar e-mails via SMTP habilitada", .body = body({}), .app = "outro"},
      {.listed = "método não permitido", .get = true},
  });
  // A server that refuses the login (the test server's Python one cannot say so).
  test::ScriptedTcpServer refusing([](test::ScriptedPeer& peer) {
    // An SMTP server speaks first; the client waits for this greeting before it sends anything.
    peer.send("220 mail.test\r\n");
    // Reads one command at a time and stops at an empty line, which is also how the end of the
    // connection has to show, or the loop would not finish.
    for (std::string line; !(line = peer.readLine()).empty();) {
      // In a reply of several lines, "250-" announces more and "250 " marks the last. Offering
      // AUTH PLAIN is what makes the client try to log in and reach the 535.
      if (line.starts_with("EHLO")) peer.send("250-mail.test\r\n250 AUTH PLAIN\r\n");
      else if (line.starts_with("AUTH")) peer.send("535 5.7.8 credenciais invalidas\r\n");
      else if (line.starts_with("QUIT")) return (void)peer.send("221 ok\r\n");
      else peer.send("500 hein\r\n");
    }
  });
  // A port that was just found free and on which nothing is started, so connecting to it is
  // refused at once instead of timing out.
  const int closed = test::freeLoopbackPort();
  // The first two cases pin the whole text, since the port and the server's answer are known. The
  // refused recipient is held to the pattern alone, because its last part is worded by the test
  // server.
  checkProcessing(s, {
      {.listed = "não foi possível conectar a ...: ...", .body = body({{"port", closed}}),
       .exact = fmt::format("não foi possível conectar a 127.0.0.1:{}: Connection refused", closed)},
      {.listed = "falha na autenticação SMTP: ...", .body = body({{"port", refusing.port()}}),
       .exact = "falha na autenticação SMTP: 535 5.7.8 credenciais invalidas"},
      {.listed = "falha ao adicionar destinatário ...: ...", .body = body({{"to", "recusado@example.test"}})},
  });
  // One successful message covers the prompt, as its results are not divided by action. A hidden
  // copy and a reply address are added so that the optional fields go through a real delivery too.
  checkShapes(s, {
      {.action = "", .body = body({{"cco", "b@example.test"}, {"reply_to", "r@example.test"}})},
  });
}

// ---------------------------------------------------------------------------

constexpr std::string_view kMessageWithParts =
    "From: Loja <loja@example.test>\r\nTo: Ana <ana@example.test>\r\nCc: b@example.test\r\n"
    "Reply-To: vendas@example.test\r\nSubject: Pedido\r\nDate: Mon, 01 Jun 2026 10:00:00 -0300\r\n"
    "Message-ID: <pedido-1@example.test>\r\nMIME-Version: 1.0\r\n"
    "Content-Type: multipart/mixed; boundary=\"fora\"\r\n\r\n"
    "--fora\r\nContent-Type: multipart/related; boundary=\"dentro\"\r\n\r\n"
    "--dentro\r\nContent-Type: text/html; charset=utf-8\r\n\r\n<p>Olá <img src=\"cid:logo@x\"></p>\r\n"
    "--dentro\r\nContent-Type: image/png\r\nContent-ID: <logo@x>\r\nContent-Transfer-Encoding: base64\r\n\r\n"
    "iVBORw0KGgo=\r\n--dentro--\r\n"
    "--fora\r\nContent-Type: text/plain; name=\"nota.txt\"\r\nContent-Disposition: attachment; filename=\"nota.txt\"\r\n\r\n"
    "anexo\r\n--fora--\r\n";

TEST(ImapPrompt, ErrorsAndResultsAreAsListed) {
  auto imap = test::ImapTestServer::start();
  ASSERT_TRUE(imap) << imap.error().text();
  ASSERT_TRUE((*imap)->addFolder("Arquivo"));
  // The first message, so it has UID 1, which the cases below ask for. Its parts give one
  // attachment and one image referred to by Content-ID: with none, the lists would be empty and
  // the fields of their items would go unchecked.
  ASSERT_TRUE((*imap)->addMessage("", {.raw = std::string(kMessageWithParts)}));
  // UID 2, a plain message already marked as read. It is there to be deleted and to give the
  // listing a second entry in another state.
  ASSERT_TRUE((*imap)->addMessage("", {.raw = "From: a@example.test\r\nSubject: Outra\r\n\r\ntexto\r\n", .seen = true}));
  TempDir dir;
  fs::create_directories(dir.path() / "apps");
  // Attachments go only under the home folder: the test's own.
  ScopedEnv home("HOME", dir.path().string());
  auto server = serve({"imap_email"}, {}, dir.path() / "apps");
  SkillUnderTest s{.promptFile = "skill_imap.txt", .route = "imap", .server = &server};

  const Json account = {{"host", "localhost"},
                        {"port", (*imap)->plainPort()},
                        {"email", test::ImapTestServer::login()},
                        {"password", test::ImapTestServer::password()},
                        {"action", "list_folders"}};
  auto body = [&](const Json& changes) { return changed(account, changes); };
  // The save cases without a uid use /tmp, which lies outside the test's home folder, and still
  // must be told about the uid: that check comes before the folder is judged. 70000 is above the
  // highest port, 65535. A single number for uids is not taken as a list of one, and the message
  // quotes the value.
  checkImmediate(s, {
      {.listed = "host IMAP obrigatório", .body = body({{"host", nullptr}})},
      {.listed = "user ou email da conta IMAP é obrigatório", .body = body({{"email", nullptr}})},
      {.listed = "password IMAP obrigatória", .body = body({{"password", nullptr}})},
      {.listed = "porta IMAP inválida", .body = body({{"port", 70000}})},
      {.listed = "ação IMAP inválida", .body = body({{"action", "move_messages"}})},
      {.listed = "offset IMAP inválido", .body = body({{"action", "list_messages"}, {"offset", -1}})},
      {.listed = "uid_gt deve ser menor que uid_lt", .body = body({{"action", "list_messages"}, {"uid_gt", 9}, {"uid_lt", 3}})},
      {.listed = "uid obrigatório para a ação solicitada", .body = body({{"action", "get_message"}})},
      {.listed = "uid obrigatório para salvar anexos", .body = body({{"action", "save_attachments"}, {"target_dir", "/tmp"}})},
      {.listed = "target_dir deve ser uma pasta completa, começando por / ou ~: ...",
       .body = body({{"action", "save_attachments"}, {"uid", 1}, {"target_dir", "anexos"}}),
       .exact = "target_dir deve ser uma pasta completa, começando por / ou ~: anexos"},
      {.listed = "target_dir com caminho do Windows não é aceito neste computador: ...",
       .body = body({{"action", "save_attachments"}, {"uid", 1}, {"target_dir", "C:\\Users\\Public"}})},
      {.listed = "target_dir fora das pastas permitidas: ...",
       .body = body({{"action", "save_cid_images"}, {"uid", 1}, {"target_dir", "/etc"}})},
      {.listed = "uid obrigatório para salvar imagens CID", .body = body({{"action", "save_cid_images"}, {"target_dir", "/tmp"}})},
      {.listed = "informe pelo menos um uid para apagar mensagens", .body = body({{"action", "delete_messages"}})},
      {.listed = "json inválido: ...", .body = body({{"action", "delete_messages"}, {"uids", 7}}),
       .exact = "json inválido: o campo uids deve ser lista de números inteiros, não 7"},
      {.listed = "este app não tem a habilidade Checagem de e-mails via IMAP habilitada", .body = body({}), .app = "outro"},
      {.listed = "método não permitido", .get = true},
  });
  const int closed = test::freeLoopbackPort();
  // Connecting fails before any login. In the second case login works and the folder is what
  // cannot be found, so the two errors come from different stages of the same job.
  checkProcessing(s, {
      {.listed = "não foi possível conectar ao servidor IMAP (...)", .body = body({{"host", "127.0.0.1"}, {"port", closed}})},
      {.listed = "folder_uuid IMAP não encontrado", .body = body({{"action", "list_messages"}, {"folder_uuid", "nenhuma"}})},
  });
  // Under the HOME set above, so the folder is permitted, and written in full because a relative
  // path is refused. It does not exist yet when the first save runs.
  const std::string target = (dir.path() / "salvos").string();
  // Works on UID 1 throughout and deletes UID 2 at the end, so no case loses the message it reads.
  // Both kinds of save use the same folder, so the second finds it already there.
  checkShapes(s, {
      {.action = "list_folders", .body = body({})},
      {.action = "list_messages", .body = body({{"action", "list_messages"}, {"limit", 5}})},
      {.action = "get_message", .body = body({{"action", "get_message"}, {"uid", 1}})},
      {.action = "list_attachments", .body = body({{"action", "list_attachments"}, {"uid", 1}})},
      {.action = "list_cid_images", .body = body({{"action", "list_cid_images"}, {"uid", 1}})},
      {.action = "save_attachments", .body = body({{"action", "save_attachments"}, {"uid", 1}, {"target_dir", target}})},
      {.action = "save_cid_images", .body = body({{"action", "save_cid_images"}, {"uid", 1}, {"target_dir", target}})},
      {.action = "delete_messages", .body = body({{"action", "delete_messages"}, {"uids", Json::array({2})}})},
  });
}

// ---------------------------------------------------------------------------

TEST(SchemeLinksPrompt, ErrorsAndResultsAreAsListed) {
  TempDir dir;
  fs::create_directories(dir.path() / "apps");
  // Stands in for the desktop, so the links count as opened without a mail or chat program being
  // started.
  FakeDesktopOpener opener;
  // No skill keys are given, yet the requests below must be served: this skill does not have to be
  // enabled for an app, and so there is no refusal for an app without it.
  auto server = serve({}, {.desktopOpener = &opener}, dir.path() / "apps");
  SkillUnderTest s{.promptFile = "skill_scheme_links.txt", .route = "scheme-links", .server = &server};
  // "%zz" is no valid percent escape, so the address cannot be parsed. The mail address alone has
  // no scheme, and "mailto:?subject=Oi" has one but no recipient. The address may also come as
  // "href", which has to pass the same scheme check as "url".
  checkImmediate(s, {
      {.listed = "url obrigatória para abrir link com esquema", .body = R"({"url":" "})"},
      {.listed = "url inválida", .body = R"({"url":"app://host/%zz"})"},
      {.listed = "o link precisa ter um esquema explícito", .body = R"({"url":"contato@exemplo.com"})"},
      {.listed = "use abertura de URL comum para links http/https", .body = R"({"url":"https://exemplo.com"})"},
      {.listed = "esquema não permitido: ...", .body = R"({"href":"file:///etc/passwd"})", .exact = "esquema não permitido: file"},
      {.listed = "destino do link inválido", .body = R"({"url":"mailto:?subject=Oi"})"},
      {.listed = "ação de abertura de link inválida", .body = R"({"action":"close","url":"tel:1"})"},
      {.listed = "json inválido: ...", .body = R"({"url":["tel:1"]})", .exact = "json inválido: o campo url deve ser texto, não lista"},
      {.listed = "método não permitido", .get = true},
  });
  // With no cases, this asserts that the prompt lists no job errors for links.
  checkProcessing(s, {});
  checkShapes(s, {
      {.action = "open_link", .body = R"({"url":"mailto:contato@exemplo.com?subject=Ol%C3%A1"})"},
      {.action = "open_link", .body = R"({"link":"whatsapp://"})"},
  });
}

// ---------------------------------------------------------------------------

TEST(WebGetPrompt, ErrorsAndResultsAreAsListed) {
  LoopbackHttpServer site;
  site.get("/ok", [](const TestRequest&, HttpAnswer& res) { res.setContent("<p>oi</p>", "text/html; charset=utf-8"); });
  // 5u << 20 is 5,242,880 bytes, above the limit of 4,194,304 in the listed message, so the
  // download has to be cut short.
  site.get("/grande", [](const TestRequest&, HttpAnswer& res) { res.setContent(std::string(5u << 20, 'a'), "text/plain"); });
  site.start();
  TempDir dir;
  fs::create_directories(dir.path() / "apps");
  auto server = serve({"web_get"}, {}, dir.path() / "apps");
  // A webview's page comes from the web host's hidden views, absent here: its result is held to the
  // prompt in tests/e2e/web_get_capture_e2e_test.cpp.
  SkillUnderTest s{.promptFile = "skill_web_get.txt", .route = "web-get", .server = &server, .shapesLeftOut = {"webview"}};
  // These are refused before any job starts, so the a.test addresses are not contacted. The line
  // break in the header value is a JSON escape that becomes a real CR LF once read; let through,
  // it would add a second header to the request.
  checkImmediate(s, {
      {.listed = "ação web get inválida", .body = R"({"action":"download","url":"http://a.test/"})"},
      {.listed = "url obrigatória e inválida", .body = R"({"url":"a.test"})"},
      {.listed = "a habilidade web get aceita apenas URLs http:// ou https://", .body = R"({"url":"ftp://a.test/x"})"},
      {.listed = "method inválido para web get", .body = R"({"url":"http://a.test/","method":"TRACE"})"},
      {.listed = "o modo webview da habilidade web get aceita apenas GET",
       .body = R"({"action":"webview","url":"http://a.test/","method":"POST"})"},
      {.listed = "nome de cabeçalho inválido para web get", .body = R"({"url":"http://a.test/","headers":{"X A":"1"}})"},
      {.listed = "valor do cabeçalho ... inválido para web get", .body = R"({"url":"http://a.test/","headers":{"X-A":"1\r\nX-B: 2"}})",
       .exact = "valor do cabeçalho X-A inválido para web get"},
      {.listed = "json inválido: ...", .body = R"({"url":"http://a.test/","headers":{"X-A":1}})",
       .exact = "json inválido: o campo headers deve ser objeto de textos, não objeto com número"},
      {.listed = "este app não tem a habilidade Web get habilitada", .body = R"({"url":"http://a.test/"})", .app = "outro"},
      {.listed = "método não permitido", .get = true},
  });
  const int closed = test::freeLoopbackPort();
  const std::string closedURL = fmt::format("http://127.0.0.1:{}/", closed);
  // The page at /ok exists and is served, so the webview case fails for want of a hidden browser
  // and not because of the address.
  checkProcessing(s, {
      {.listed = "falha ao acessar a URL: ...", .body = Json{{"url", closedURL}}.dump()},
      {.listed = "a resposta excedeu o limite de 4194304 bytes", .body = Json{{"url", site.url("/grande")}}.dump()},
      {.listed = "app indisponível para captura via navegador oculto", .body = Json{{"action", "webview"}, {"url", site.url("/ok")}}.dump()},
  });
  // A closed port reads as a sentence of ours with libcurl's own text as the cause.
  Json refused = runJob(*s.server, s.route, Json{{"url", closedURL}}.dump());
  const std::string message = refused["message"];
  // The comparison ends at the last colon. What follows is worded by the library and may differ
  // from one installation to another.
  EXPECT_TRUE(message.starts_with("falha ao acessar a URL: GET " + closedURL + ": não foi possível conectar ao servidor: "))
      << message;
  // No route is set for /nada, and the job must still succeed: an HTTP error status is an answer
  // to report, while a job error means that no usable answer came.
  checkShapes(s, {
      {.action = "fetch", .body = Json{{"url", site.url("/ok")}, {"headers", {{"X-Teste", "1"}}}}.dump()},
      {.action = "fetch", .body = Json{{"url", site.url("/nada")}, {"method", "POST"}, {"body", "{}"}}.dump()},
  });
}

// ---------------------------------------------------------------------------

TEST(InternalBrowserPrompt, RefusalsAreAsListed) {
  // The browser's own rules decide the refusals; no browser is started.
  FakeProcessLauncher launcher;
  // The client is real, so its own checks of addresses, sizes and scripts are what is tested. Only
  // the launch goes to the fake, which is held by reference and therefore declared first.
  auto client = std::make_shared<const InternalBrowserClient>(BrowserClientDeps{
      .launch = [&launcher](std::string_view url) {
        return launchInternalBrowserWindow(launcher, [] { return Result<fs::path>(fs::path("/usr/bin/quorvel")); }, url);
      }});
  TempDir dir;
  fs::create_directories(dir.path() / "apps");
  auto server = serve({"internal_browser"}, {.internalBrowser = internalBrowserSkillPort(client)}, dir.path() / "apps");
  SkillUnderTest s{.promptFile = "skill_internal_browser.txt", .route = "internal-browser", .server = &server};
  checkImmediate(s, {
      {.listed = "acao do Navegador Interno invalida", .body = R"({"action":"print"})"},
      {.listed = "url obrigatoria para o Navegador Interno", .body = R"({"action":"navigate"})"},
      {.listed = "url invalida para o Navegador Interno", .body = R"({"action":"navigate","url":"http://"})"},
      {.listed = "o Navegador Interno aceita apenas URLs http://, https:// ou about:blank",
       .body = R"({"action":"navigate","url":"file:///etc/passwd"})"},
      {.listed = "script obrigatorio para execute no Navegador Interno", .body = R"({"action":"execute"})"},
      {.listed = "largura do Navegador Interno invalida", .body = R"({"action":"open","width":0})"},
      {.listed = "altura do Navegador Interno invalida", .body = R"({"action":"open","height":-5})"},
      {.listed = "json invalido: ...", .body = R"({"action":"open","url":5})",
       .exact = "json invalido: o campo url deve ser texto, não número"},
      {.listed = "este app não tem a habilidade Navegador Interno habilitada", .body = R"({"action":"open"})", .app = "outro"},
      {.listed = "metodo nao permitido", .get = true},
  });
  // Asserts that the prompt lists no job errors for this skill. No job is run, so the fields of
  // its results are not checked in this test.
  checkProcessing(s, {});
}

}  // namespace
}  // namespace quorvel
