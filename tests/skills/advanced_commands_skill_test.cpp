/*
 * Follows an advanced-commands request from JSON text to the point where a process would start. A
 * body is parsed, decoded and normalised; the normalised request becomes a plan of program,
 * arguments and display line; scripts are written as CRLF files under the product folder; exit
 * codes become text. The single test that calls the runner holds the script file mutex meanwhile,
 * so the limit runs out before anything is written. Tests that write scripts point APPDATA at a
 * temporary directory first.
 */
#include "skills/advanced_commands_skill.h"

#include <gtest/gtest.h>

#include <chrono>
#include <mutex>
#include <thread>

#include "base/file_io.h"
#include "base/identifier.h"
#include "base/paths.h"
#include "tests/support/temp_dir.h"

namespace quorvel {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Errors from parsing, decoding and normalising leave through the same Result, so a table row can
// compare the text without knowing which stage refused the body.
Result<NormalizedAdvancedCommandsRequest> normalizeBody(std::string_view json) {
  auto body = LenientObject::parse(json);
  if (!body) return std::unexpected(body.error());
  auto request = decodeAdvancedCommandsRequest(*body);
  if (!request) return std::unexpected(request.error());
  return request->normalize();
}

TEST(AdvancedCommandsRequest, RefusesWithTheFirstFailingText) {
  TempDir dir;
  ASSERT_TRUE(writeFile(dir.path() / "file.txt", "x"));
  const std::string file = (dir.path() / "file.txt").string();
  // Rows with two faults pin the order of the checks. A bad action is reported before a bad
  // shell_mode, and the batch row, which has neither a folder nor a script, reports the folder.
  // The first two rows show that a null body acts like an empty object, and that without a command
  // or script the action falls to run_command.
  const std::pair<std::string, std::string> cases[] = {
      {R"({})", "command obrigatório para run_command"},
      {R"(null)", "command obrigatório para run_command"},
      {R"({"action":"delete","shell_mode":"bogus"})", "ação de comandos avançados inválida"},
      {R"({"command":"ls","shell_mode":"window"})", "shell_mode inválido"},
      {R"({"command":"ls","shell_mode":" FULL "})",
       "shell_mode full exige run_powershell, run_powershell_file ou run_batch_file"},
      {R"({"action":"run_batch_file","shell_mode":"full","working_dir":")" + file + R"("})",
       "working_dir deve apontar para uma pasta"},
      {R"({"command":"ls","working_dir":"/nonexistent/quorvel"})",
       "working_dir inválido: stat /nonexistent/quorvel: No such file or directory"},
      {R"({"action":"Run-PowerShell File","script":"  "})", "script obrigatório para a ação solicitada"},
      {R"({"action":"run_batch_file","command":"ls"})", "script obrigatório para a ação solicitada"},
      {R"({"action":"run_command","script":"Get-Date","command":" "})", "command obrigatório para run_command"},
  };
  for (const auto& [json, text] : cases) {
    auto n = normalizeBody(json);
    // ASSERT rather than EXPECT, because error() may not be read from a Result that holds a value.
    ASSERT_FALSE(n) << json;
    EXPECT_EQ(n.error().text(), text) << json;
  }
}

TEST(AdvancedCommandsRequest, NormalisesActionModeLimitFolderAndArguments) {
  TempDir dir;
  // The folder is real, so the "x/.." path used below resolves whether it is looked up before or
  // after cleaning.
  fs::create_directories(dir.path() / "x");
  const std::string root = dir.path().string();
  struct Case {
    std::string json;
    const char* action;
    const char* mode;
    int64_t seconds;
  };
  // Action names are lowercased and runs of spaces or hyphens become one underscore: "run
  // batch--file" gives run_batch_file. A script without an action means run_powershell. Limits of
  // zero or less, null and empty text become 30 seconds, and larger ones are capped at 180. The
  // row with the largest int64_t guards the cap: converting that many seconds to a finer unit
  // first would overflow.
  const Case cases[] = {
      {R"({"script":" Get-Date "})", "run_powershell", "hidden", 30},
      {R"({"action":"Run-PowerShell File","script":"x","shell_mode":" FULL "})", "run_powershell_file", "full", 30},
      {R"({"ACTION":"run  batch--file","script":"x"})", "run_batch_file", "hidden", 30},
      {R"({"command":"ls","timeout_seconds":0})", "run_command", "hidden", 30},
      {R"({"command":"ls","timeout_seconds":-5})", "run_command", "hidden", 30},
      {R"({"command":"ls","timeout_seconds":null})", "run_command", "hidden", 30},
      {R"({"command":"ls","timeout_seconds":""})", "run_command", "hidden", 30},
      {R"({"command":"ls","timeout_seconds":500})", "run_command", "hidden", 180},
      {R"({"command":"ls","timeout_seconds":10000000000})", "run_command", "hidden", 180},
      {R"({"command":"ls","timeout_seconds":9223372036854775807})", "run_command", "hidden", 180},
      {R"({"command":"ls","timeout_seconds":"45"})", "run_command", "hidden", 45},
      {R"({"command":"ls","timeout_seconds":1})", "run_command", "hidden", 1},
  };
  for (const auto& c : cases) {
    auto n = normalizeBody(c.json);
    // The streamed message is evaluated only when the assertion fails, so error() is not read from
    // a successful Result.
    ASSERT_TRUE(n) << c.json << ": " << n.error().text();
    EXPECT_EQ(n->action, c.action) << c.json;
    EXPECT_EQ(n->shellMode, c.mode) << c.json;
    EXPECT_EQ(n->timeout, std::chrono::seconds(c.seconds)) << c.json;
  }

  // A fraction is refused rather than rounded, unlike zero or empty text, which fall back to the
  // default.
  auto fraction = normalizeBody(R"({"command":"ls","timeout_seconds":1.5})");
  ASSERT_FALSE(fraction);
  EXPECT_EQ(fraction.error().text(), "json: campo timeout_seconds: número inteiro inválido: 1.5");

  // The two raw strings enclose root, giving a folder with a space at each end and "//./x/.."
  // after root. Trimming and cleaning must bring it back to root itself. In args, " -a " is
  // trimmed, while the empty and null entries are dropped.
  auto n = normalizeBody(R"({"command":"  ping 127.0.0.1 ","args":[" -a ","","b",null],"working_dir":" )" + root +
                         R"(//./x/.. "})");
  ASSERT_TRUE(n) << n.error().text();
  EXPECT_EQ(n->command, "ping 127.0.0.1");  // one program name, never split
  EXPECT_EQ(n->args, (std::vector<std::string>{"-a", "b"}));
  EXPECT_EQ(n->workingDir, root);
}

TEST(AdvancedCommandsRequest, CleansFoldersByPosixRules) {
  // Cleaning works on the text alone, so the folders need not exist. Extra ".." parts stop at the
  // root: "/a/b/../../.." gives "/". A relative path stays relative, and "C:" is treated as an
  // ordinary first part.
  const std::pair<const char*, const char*> cases[] = {
      {"/tmp/./x/..", "/tmp"}, {"/tmp//a///b/", "/tmp/a/b"}, {"/", "/"}, {"/a/b/../../..", "/"},
      {"rel/./x/../y", "rel/y"}, {"C:/Temp/./x/..", "C:/Temp"},
  };
  for (auto [in, out] : cases) EXPECT_EQ(cleanWorkingDir(in), out) << in;
}

TEST(AdvancedCommandInvocation, AddsPowerShellSwitchesTheCallerLeftOut) {
  using Args = std::vector<std::string>;
  struct Case {
    const char* command;
    Args args;
    Args out;
  };
  // Missing switches go in front of the caller's arguments, which pass through unchanged. In the
  // first row -NoProfile is present, so the other three are added before it. Matching ignores case
  // and outer spaces, yet " -sta " keeps its spaces in the result. -STA is added for Windows
  // PowerShell but not for pwsh, and -mta suppresses it. "-ExecutionPolicy:RemoteSigned" counts as
  // a policy, so no Bypass is added to override it.
  const Case cases[] = {
      {"powershell", {"-NoProfile", "-Command", "1+1"},
       {"-NonInteractive", "-ExecutionPolicy", "Bypass", "-STA", "-NoProfile", "-Command", "1+1"}},
      {R"(C:\Program Files\PowerShell\7\pwsh.exe)", {"-c", "1"},
       {"-NoProfile", "-NonInteractive", "-ExecutionPolicy", "Bypass", "-c", "1"}},
      {"/usr/bin/pwsh", {}, {"-NoProfile", "-NonInteractive", "-ExecutionPolicy", "Bypass"}},
      {"powershell.exe", {"-mta"}, {"-NoProfile", "-NonInteractive", "-ExecutionPolicy", "Bypass", "-mta"}},
      {" PowerShell.EXE ", {" -sta ", "-noninteractive"},
       {"-NoProfile", "-ExecutionPolicy", "Bypass", " -sta ", "-noninteractive"}},
      {"powershell.exe", {"-ExecutionPolicy:RemoteSigned"},
       {"-NoProfile", "-NonInteractive", "-STA", "-ExecutionPolicy:RemoteSigned"}},
      {"powershell", {"-executionpolicy", "AllSigned"}, {"-NoProfile", "-NonInteractive", "-STA", "-executionpolicy", "AllSigned"}},
      // Abbreviated switches are not recognised.
      {"pwsh", {"-nop", "-ep", "x"}, {"-NoProfile", "-NonInteractive", "-ExecutionPolicy", "Bypass", "-nop", "-ep", "x"}},
      {"powershell-preview", {"-x"}, {"-x"}},
      {"ls", {"-la"}, {"-la"}},
  };
  for (const auto& c : cases) {
    auto inv = normalizeAdvancedCommandInvocation(c.command, c.args);
    // The command loses its outer spaces but keeps its case and any folder.
    EXPECT_EQ(inv.command, trimmed(c.command));
    EXPECT_EQ(inv.args, c.out) << c.command;
  }
  // The match uses the last part of the path, ignores case and accepts a backslash as separator,
  // which std::filesystem::path does not do on POSIX.
  EXPECT_TRUE(isPowerShellExecutable("/opt/microsoft/powershell/7/PWSH"));
  EXPECT_FALSE(isWindowsPowerShellExecutable("pwsh.exe"));
  EXPECT_TRUE(isWindowsPowerShellExecutable(R"(C:\Windows\System32\WindowsPowerShell\v1.0\powershell.exe)"));
}

TEST(AdvancedCommandPlan, BuildsTheArgumentsAndLineOfEachActionAndMode) {
  using Args = std::vector<std::string>;
  // The test creates neither file, so the plan has to come from the path text alone.
  const fs::path ps1 = "/d/advanced-commands.ps1", bat = "/d/advanced-commands.bat";
  struct Case {
    const char* action;
    const char* mode;
    fs::path file;
    const char* program;
    Args args;
    const char* line;
  };
  // Hidden runs use -NonInteractive or /c, so the shell ends with its work; full runs use -NoExit
  // or /k, which keep the window open, and drop -NonInteractive so the user can answer prompts.
  // The display line is not a copy of the arguments: for PowerShell scripts it leaves out -STA,
  // and inline script text is shown as <script>.
  const Case cases[] = {
      {"run_command", "hidden", {}, "powershell", {"-NonInteractive", "-ExecutionPolicy", "Bypass", "-STA", "-NoProfile", "-Command", "1+1"},
       "powershell -NonInteractive -ExecutionPolicy Bypass -STA -NoProfile -Command 1+1"},
      {"run_powershell", "hidden", {}, "powershell",
       {"-NoProfile", "-NonInteractive", "-ExecutionPolicy", "Bypass", "-STA", "-Command", "Get-Date"},
       "powershell -NoProfile -NonInteractive -ExecutionPolicy Bypass -Command <script>"},
      {"run_powershell_file", "hidden", ps1, "powershell",
       {"-NoProfile", "-NonInteractive", "-ExecutionPolicy", "Bypass", "-STA", "-File", ps1.string()},
       "powershell -NoProfile -NonInteractive -ExecutionPolicy Bypass -File /d/advanced-commands.ps1"},
      {"run_batch_file", "hidden", bat, "cmd.exe", {"/c", bat.string()}, "cmd.exe /c /d/advanced-commands.bat"},
      {"run_powershell", "full", {}, "powershell",
       {"-NoProfile", "-ExecutionPolicy", "Bypass", "-STA", "-NoExit", "-Command", "Get-Date"},
       "powershell -NoProfile -ExecutionPolicy Bypass -NoExit -Command <script>"},
      {"run_powershell_file", "full", ps1, "powershell",
       {"-NoProfile", "-ExecutionPolicy", "Bypass", "-STA", "-NoExit", "-File", ps1.string()},
       "powershell -NoProfile -ExecutionPolicy Bypass -NoExit -File /d/advanced-commands.ps1"},
      {"run_batch_file", "full", bat, "cmd.exe", {"/k", bat.string()}, "cmd.exe /k /d/advanced-commands.bat"},
  };
  for (const auto& c : cases) {
    NormalizedAdvancedCommandsRequest r;
    r.action = c.action;
    r.shellMode = c.mode;
    // Each row gets a command, arguments and a script, so the action alone must decide which of
    // them the plan uses.
    r.command = "powershell";
    r.args = {"-NoProfile", "-Command", "1+1"};
    r.script = "Get-Date";
    auto plan = advancedCommandPlan(r, c.file);
    const std::string label = std::string(c.action) + " " + c.mode;
    EXPECT_EQ(plan.program, c.program) << label;
    EXPECT_EQ(plan.args, c.args) << label;
    EXPECT_EQ(plan.commandLine, c.line) << label;
  }
}

TEST(AdvancedCommandsFile, WritesCrLfLinesWithoutByteOrderMark) {
  // The text is trimmed, CRLF is reduced to LF, and then each LF is written as CRLF with one more
  // at the end. A lone carriage return is kept, as in "a\rb", and so is an empty line in the
  // middle. The last row checks that UTF-8 bytes pass through untouched.
  const std::pair<const char*, const char*> cases[] = {
      {"echo a\necho b", "echo a\r\necho b\r\n"},
      {"echo a\r\necho b\r\n", "echo a\r\necho b\r\n"},
      {"  \n echo a\r\n\r\n", "echo a\r\n"},
      {"a\rb\n\nc", "a\rb\r\n\r\nc\r\n"},
      {"echo \xc3\xa7", "echo \xc3\xa7\r\n"},
  };
  for (auto [in, out] : cases) EXPECT_EQ(advancedCommandsFileContent(in), out) << in;

  TempDir dir;
  // Moves the product folder into the temporary directory, so the writes and the remove_all below
  // do not touch the user's own files.
  ScopedEnv appdata("APPDATA", dir.path().string());
  auto path = writeAdvancedCommandsTempFile("advanced-commands.bat", "echo a\necho b");
  ASSERT_TRUE(path) << path.error().text();
  EXPECT_EQ(*path, productSysDir() / "advanced-commands" / "advanced-commands.bat");
  EXPECT_EQ(readFile(*path).value(), "echo a\r\necho b\r\n");
  // The mask leaves out the setuid, setgid and sticky bits and compares just the read, write and
  // execute bits.
  EXPECT_EQ(fs::status(*path).permissions() & fs::perms::all, fs::perms(0644));
  // Rewritten whole, with no temporary left beside it.
  ASSERT_TRUE(writeAdvancedCommandsTempFile("advanced-commands.bat", "x"));
  EXPECT_EQ(readFile(*path).value(), "x\r\n");
  EXPECT_EQ(std::distance(fs::directory_iterator(path->parent_path()), fs::directory_iterator()), 1);

  // A folder that cannot be made fails the write with its text.
  fs::remove_all(productSysDir() / "advanced-commands");
  // A plain file in the folder's place makes creation fail even for root, whom permission bits
  // would not stop.
  ASSERT_TRUE(writeFile(productSysDir() / "advanced-commands", "a file in the way"));
  auto blocked = writeAdvancedCommandsTempFile("advanced-commands.ps1", "x");
  ASSERT_FALSE(blocked);
  EXPECT_TRUE(blocked.error().text().starts_with("falha ao gravar arquivo temporário do comando: ")) << blocked.error().text();
}

TEST(AdvancedCommandsExitStatus, ReadsDecimalBelow65536ElseHex) {
  // 65535 is the last decimal value and 65536, or 0x10000, the first in hex. The final value
  // exceeds a signed 32-bit integer, so the code has to be handled as unsigned.
  EXPECT_EQ(exitStatusText(3), "exit status 3");
  EXPECT_EQ(exitStatusText(65535), "exit status 65535");
  EXPECT_EQ(exitStatusText(65536), "exit status 0x10000");
  EXPECT_EQ(exitStatusText(0xC0000005u), "exit status 0xc0000005");
}

TEST(AdvancedCommandsRun, ALimitPassingWhileAFileRunWaitsStartsNothing) {
  TempDir dir;
  ScopedEnv appdata("APPDATA", dir.path().string());
  for (const char* mode : {"hidden", "full"}) {
    NormalizedAdvancedCommandsRequest r;
    r.action = "run_batch_file";
    r.shellMode = mode;
    r.script = "echo a";
    r.timeout = 1s;
    // A file run needs this mutex before it writes its script. Holding it here makes the wait use
    // up the whole one-second limit.
    std::unique_lock held(advancedCommandsFileMu());
    auto start = std::chrono::steady_clock::now();
    auto out = runAdvancedCommandsSkill(r);
    auto took = std::chrono::steady_clock::now() - start;
    held.unlock();
    ASSERT_FALSE(out) << mode;
    // The lower bound shows that the run waited out its limit; the upper one leaves room for a
    // slow machine but still catches a fall back to the 30-second default.
    EXPECT_GE(took, 1s);
    EXPECT_LT(took, 5s);
    const auto& result = out.error().result;
    // A hidden run reports the same fields as one that ran, with exit_code 0, so a caller must
    // read timed_out to tell them apart. A full run has a null exit_code and, as no script was
    // written, no temp_file_path.
    if (std::string(mode) == "hidden") {
      EXPECT_EQ(out.error().error.text(), "tempo limite excedido ao executar o comando");
      EXPECT_EQ(result["exit_code"], 0);
      EXPECT_EQ(result["stdout"], "");
      EXPECT_EQ(result["stderr"], "");
      EXPECT_EQ(result["timed_out"], true);
      EXPECT_EQ(result["waited_for_exit"], true);
    } else {
      EXPECT_EQ(out.error().error.text(), "falha ao abrir shell visível: tempo limite excedido");
      EXPECT_TRUE(result["exit_code"].is_null());
      EXPECT_EQ(result["window_visible"], true);
      EXPECT_FALSE(result.contains("temp_file_path"));
    }
    EXPECT_EQ(result["timeout_seconds"], 1);
    // The missing file proves that the limit passed before the script was written, not after.
    EXPECT_FALSE(fs::exists(productSysDir() / "advanced-commands" / "advanced-commands.bat")) << mode;
  }
}

}  // namespace
}  // namespace quorvel
