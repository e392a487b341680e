#include "skills/advanced_commands/advanced_commands_skill.h"

#include <gtest/gtest.h>
#include <sys/wait.h>

#include <algorithm>
#include <csignal>

#include <chrono>
#include <mutex>
#include <thread>

#include "base/file_io.h"
#include "base/identifier.h"
#include "base/json.h"
#include "base/paths.h"
#include "platform/process.h"
#include "tests/support/temp_dir.h"
#include "tests/support/threads.h"

namespace quorvel {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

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
    ASSERT_FALSE(n) << json;
    EXPECT_EQ(n.error().text(), text) << json;
  }
}

TEST(AdvancedCommandsRequest, NormalisesActionModeLimitFolderAndArguments) {
  TempDir dir;
  fs::create_directories(dir.path() / "x");
  const std::string root = dir.path().string();
  struct Case {
    std::string json;
    const char* action;
    const char* mode;
    int64_t seconds;
  };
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
    ASSERT_TRUE(n) << c.json << ": " << n.error().text();
    EXPECT_EQ(n->action, c.action) << c.json;
    EXPECT_EQ(n->shellMode, c.mode) << c.json;
    EXPECT_EQ(n->timeout, std::chrono::seconds(c.seconds)) << c.json;
  }

  auto fraction = normalizeBody(R"({"command":"ls","timeout_seconds":1.5})");
  ASSERT_FALSE(fraction);
  EXPECT_EQ(fraction.error().text(), "campo timeout_seconds: número inteiro inválido: 1.5");

  auto n = normalizeBody(R"({"command":"  ping 127.0.0.1 ","args":[" -a ","","b",null],"working_dir":" )" + root +
                         R"(//./x/.. "})");
  ASSERT_TRUE(n) << n.error().text();
  EXPECT_EQ(n->command, "ping 127.0.0.1");  // one program name, never split
  EXPECT_EQ(n->args, (std::vector<std::string>{"-a", "b"}));
  EXPECT_EQ(n->workingDir, root);
}

TEST(AdvancedCommandsRequest, CleansFoldersByPosixRules) {
  const std::pair<const char*, const char*> cases[] = {
      {"/tmp/./x/..", "/tmp"}, {"/tmp//a///b/", "/tmp/a/b"}, {"/", "/"},
      {"/a/b/../../..", "/"},  {"rel/./x/../y", "rel/y"},    {"C:/Temp/./x/..", "C:/Temp"},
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
  const Case cases[] = {
      {"powershell",
       {"-NoProfile", "-Command", "1+1"},
       {"-NonInteractive", "-ExecutionPolicy", "Bypass", "-STA", "-NoProfile", "-Command", "1+1"}},
      {R"(C:\Program Files\PowerShell\7\pwsh.exe)",
       {"-c", "1"},
       {"-NoProfile", "-NonInteractive", "-ExecutionPolicy", "Bypass", "-c", "1"}},
      {"/usr/bin/pwsh", {}, {"-NoProfile", "-NonInteractive", "-ExecutionPolicy", "Bypass"}},
      {"powershell.exe", {"-mta"}, {"-NoProfile", "-NonInteractive", "-ExecutionPolicy", "Bypass", "-mta"}},
      {" PowerShell.EXE ",
       {" -sta ", "-noninteractive"},
       {"-NoProfile", "-ExecutionPolicy", "Bypass", " -sta ", "-noninteractive"}},
      {"powershell.exe",
       {"-ExecutionPolicy:RemoteSigned"},
       {"-NoProfile", "-NonInteractive", "-STA", "-ExecutionPolicy:RemoteSigned"}},
      {"powershell",
       {"-executionpolicy", "AllSigned"},
       {"-NoProfile", "-NonInteractive", "-STA", "-executionpolicy", "AllSigned"}},
      // Abbreviated switches are not recognised.
      {"pwsh",
       {"-nop", "-ep", "x"},
       {"-NoProfile", "-NonInteractive", "-ExecutionPolicy", "Bypass", "-nop", "-ep", "x"}},
      {"powershell-preview", {"-x"}, {"-x"}},
      {"ls", {"-la"}, {"-la"}},
  };
  for (const auto& c : cases) {
    auto inv = normalizeAdvancedCommandInvocation(c.command, c.args);
    EXPECT_EQ(inv.command, trimmed(c.command));
    EXPECT_EQ(inv.args, c.out) << c.command;
  }
  EXPECT_TRUE(isPowerShellExecutable("/opt/microsoft/powershell/7/PWSH"));
  EXPECT_FALSE(isWindowsPowerShellExecutable("pwsh.exe"));
  EXPECT_TRUE(isWindowsPowerShellExecutable(R"(C:\Windows\System32\WindowsPowerShell\v1.0\powershell.exe)"));
}

TEST(AdvancedCommandPlan, BuildsTheArgumentsAndLineOfEachActionAndMode) {
  using Args = std::vector<std::string>;
  const fs::path ps1 = "/d/advanced-commands.ps1", bat = "/d/advanced-commands.bat";
  struct Case {
    const char* action;
    const char* mode;
    fs::path file;
    const char* program;
    Args args;
    const char* line;
  };
  const Case cases[] = {
      {"run_command",
       "hidden",
       {},
       "powershell",
       {"-NonInteractive", "-ExecutionPolicy", "Bypass", "-STA", "-NoProfile", "-Command", "1+1"},
       "powershell -NonInteractive -ExecutionPolicy Bypass -STA -NoProfile -Command 1+1"},
      {"run_powershell",
       "hidden",
       {},
       "powershell",
       {"-NoProfile", "-NonInteractive", "-ExecutionPolicy", "Bypass", "-STA", "-Command", "Get-Date"},
       "powershell -NoProfile -NonInteractive -ExecutionPolicy Bypass -Command <script>"},
      {"run_powershell_file",
       "hidden",
       ps1,
       "powershell",
       {"-NoProfile", "-NonInteractive", "-ExecutionPolicy", "Bypass", "-STA", "-File", ps1.string()},
       "powershell -NoProfile -NonInteractive -ExecutionPolicy Bypass -File /d/advanced-commands.ps1"},
      {"run_batch_file", "hidden", bat, "cmd.exe", {"/c", bat.string()}, "cmd.exe /c /d/advanced-commands.bat"},
      {"run_powershell",
       "full",
       {},
       "powershell",
       {"-NoProfile", "-ExecutionPolicy", "Bypass", "-STA", "-NoExit", "-Command", "Get-Date"},
       "powershell -NoProfile -ExecutionPolicy Bypass -NoExit -Command <script>"},
      {"run_powershell_file",
       "full",
       ps1,
       "powershell",
       {"-NoProfile", "-ExecutionPolicy", "Bypass", "-STA", "-NoExit", "-File", ps1.string()},
       "powershell -NoProfile -ExecutionPolicy Bypass -NoExit -File /d/advanced-commands.ps1"},
      {"run_batch_file", "full", bat, "cmd.exe", {"/k", bat.string()}, "cmd.exe /k /d/advanced-commands.bat"},
  };
  for (const auto& c : cases) {
    NormalizedAdvancedCommandsRequest r;
    r.action = c.action;
    r.shellMode = c.mode;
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
  const std::pair<const char*, const char*> cases[] = {
      {"echo a\necho b", "echo a\r\necho b\r\n"}, {"echo a\r\necho b\r\n", "echo a\r\necho b\r\n"},
      {"  \n echo a\r\n\r\n", "echo a\r\n"},      {"a\rb\n\nc", "a\rb\r\n\r\nc\r\n"},
      {"echo \xc3\xa7", "echo \xc3\xa7\r\n"},
  };
  for (auto [in, out] : cases) EXPECT_EQ(advancedCommandsFileContent(in), out) << in;

  TempDir dir;
  ScopedEnv appdata("APPDATA", dir.path().string());
  auto path = writeAdvancedCommandsTempFile("advanced-commands.bat", "echo a\necho b");
  ASSERT_TRUE(path) << path.error().text();
  EXPECT_EQ(*path, productSysDir() / "advanced-commands" / "advanced-commands.bat");
  EXPECT_EQ(readFile(*path).value(), "echo a\r\necho b\r\n");
  EXPECT_EQ(fs::status(*path).permissions() & fs::perms::all, fs::perms(0644));
  // Rewritten whole, with no temporary left beside it.
  ASSERT_TRUE(writeAdvancedCommandsTempFile("advanced-commands.bat", "x"));
  EXPECT_EQ(readFile(*path).value(), "x\r\n");
  EXPECT_EQ(std::distance(fs::directory_iterator(path->parent_path()), fs::directory_iterator()), 1);

  // A folder that cannot be made fails the write with its text.
  fs::remove_all(productSysDir() / "advanced-commands");
  ASSERT_TRUE(writeFile(productSysDir() / "advanced-commands", "a file in the way"));
  auto blocked = writeAdvancedCommandsTempFile("advanced-commands.ps1", "x");
  ASSERT_FALSE(blocked);
  EXPECT_TRUE(blocked.error().text().starts_with("falha ao gravar arquivo temporário do comando: "))
      << blocked.error().text();
}

TEST(AdvancedCommandsExitStatus, ReadsDecimalBelow65536ElseHex) {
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
    std::unique_lock held(advancedCommandsFileMu());
    auto start = std::chrono::steady_clock::now();
    auto out = runAdvancedCommandsSkill(r);
    auto took = std::chrono::steady_clock::now() - start;
    held.unlock();
    ASSERT_FALSE(out) << mode;
    EXPECT_GE(took, 1s);
    EXPECT_LT(took, 5s);
    const auto& result = out.error().result;
    if (std::string(mode) == "hidden") {
      EXPECT_EQ(out.error().error.text(), "tempo limite excedido ao executar o comando");
      EXPECT_TRUE(result["exit_code"].is_null()) << "nothing started";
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
    EXPECT_FALSE(fs::exists(productSysDir() / "advanced-commands" / "advanced-commands.bat")) << mode;
  }
}

// A folder of recording stand-ins put first on PATH: each records its
// arguments (NUL-separated) and runs an extra line of shell.
class FakePrograms {
 public:
  FakePrograms()
      : path_("PATH", dir_.path().string() + ":/usr/bin:/bin"), appdata_("APPDATA", (dir_.path() / "data").string()) {}
  void add(const std::string& name, const std::string& extra = "") {
    // The arguments appear whole (written aside, then renamed), so a reader never sees half of them.
    const std::string args = (dir_.path() / (name + ".args")).string();
    const std::string script = "#!/bin/sh\n{ for a in \"$@\"; do printf '%s\\0' \"$a\"; done; } > '" + args +
                               ".part'\nmv -f '" + args + ".part' '" + args + "'\n" + extra + "\n";
    ASSERT_TRUE(writeFile(dir_.path() / name, script, 0755));
  }
  // What the program was last started with; empty when it was not.
  std::vector<std::string> args(const std::string& name, std::chrono::milliseconds wait = 0ms) const {
    auto file = dir_.path() / (name + ".args");
    auto end = std::chrono::steady_clock::now() + wait;
    while (!fs::exists(file) && std::chrono::steady_clock::now() < end) std::this_thread::sleep_for(10ms);
    std::vector<std::string> out;
    auto text = readFile(file);
    if (!text) return out;
    for (size_t at = 0; at < text->size();) {
      auto end0 = text->find('\0', at);
      out.push_back(text->substr(at, end0 - at));
      at = end0 + 1;
    }
    return out;
  }
  const fs::path& dir() const { return dir_.path(); }

 private:
  TempDir dir_;
  ScopedEnv path_;
  ScopedEnv appdata_;
};

NormalizedAdvancedCommandsRequest request(std::string_view json) {
  auto n = normalizeBody(json);
  EXPECT_TRUE(n) << json << ": " << (n ? "" : n.error().text());
  return n ? *n : NormalizedAdvancedCommandsRequest{};
}

TEST(AdvancedCommandsRun, CommandsRunDirectlyAndReportHowTheyEnded) {
  FakePrograms fakes;
  const std::string folder = fakes.dir().string();
  struct Case {
    std::string json;
    const char* error;  // empty: success
    uint32_t exitCode;
    const char* out;
    const char* err;
  };
  const Case cases[] = {
      {R"({"command":"sh","args":["-c","printf '  a  \\n'; echo  e >&2"]})", "", 0, "a", "e"},
      {R"({"command":"sh","args":["-c","echo out; echo err >&2; exit 3"]})",
       "falha ao executar o comando: exit status 3", 3, "out", "err"},
      {R"({"command":"sh","args":["-c","kill -KILL $$"]})", "falha ao executar o comando: encerrado pelo sinal SIGKILL: killed", 137, "", ""},
      {R"({"command":"sh","args":["-c","echo \"$1|$2\"", "sh", " -a ", "", "b"]})", "", 0, "-a|b", ""},
      {R"j({"command":"echo","args":["a;","|","$(id)"]})j", "", 0, "a; | $(id)", ""},
  };
  for (const auto& c : cases) {
    auto out = runAdvancedCommandsSkill(request(c.json));
    const OrderedJson& result = out ? out->result : out.error().result;
    if (*c.error) {
      ASSERT_FALSE(out) << c.json;
      EXPECT_EQ(out.error().error.text(), c.error) << c.json;
    } else {
      ASSERT_TRUE(out) << c.json << ": " << out.error().error.text();
      EXPECT_EQ(out->message, "Comando executado com sucesso.");
    }
    EXPECT_EQ(result["exit_code"], c.exitCode) << c.json;
    EXPECT_EQ(result["stdout"], c.out) << c.json;
    EXPECT_EQ(result["stderr"], c.err) << c.json;
    EXPECT_EQ(result["timed_out"], false);
    EXPECT_EQ(result["waited_for_exit"], true);
    EXPECT_EQ(result["window_visible"], false);
    EXPECT_EQ(result["shell_mode"], "hidden");
    EXPECT_EQ(result["timeout_seconds"], 30);
    EXPECT_FALSE(result.contains("launched_process_id"));
    EXPECT_FALSE(result.contains("temp_file_path"));
  }

  auto inFolder = runAdvancedCommandsSkill(request(R"({"command":"pwd","working_dir":")" + folder + R"(/./"})"));
  ASSERT_TRUE(inFolder);
  EXPECT_EQ(inFolder->result["stdout"], fs::canonical(folder).string());
  EXPECT_EQ(inFolder->result["working_dir"], folder);
  EXPECT_EQ(inFolder->result["command_line"], "pwd");
  // Keys in ascending order, as maps are written.
  std::vector<std::string> keys;
  for (auto it = inFolder->result.begin(); it != inFolder->result.end(); ++it) keys.push_back(it.key());
  EXPECT_TRUE(std::is_sorted(keys.begin(), keys.end()));

  // Bytes that are not UTF-8 become U+FFFD only when the job is written.
  auto binary = runAdvancedCommandsSkill(request(R"({"command":"printf","args":["a\\377b"]})"));
  ASSERT_TRUE(binary);
  EXPECT_EQ(binary->result["stdout"],
            "a\xff"
            "b");
  EXPECT_NE(dumpJson(binary->result)
                .find("a\xef\xbf\xbd"
                      "b"),
            std::string::npos);
}

// Every way a hidden run ends, as its job reports it. Past the limit the run
// failed whatever the program made of the signal; a program that never
// started has no exit code.
TEST(AdvancedCommandsRun, EachOutcomeCarriesItsMessageExitCodeAndLimit) {
  FakePrograms fakes;
  fakes.add("quorvel-sem-permissao");
  fs::permissions(fakes.dir() / "quorvel-sem-permissao", fs::perms::owner_read | fs::perms::owner_write);
  const std::string denied = (fakes.dir() / "quorvel-sem-permissao").string();
  struct Case {
    std::string name, json, message;
    Json exitCode;
    bool timedOut;
  };
  const Case cases[] = {
      {"exit 0", R"({"command":"sh","args":["-c","exit 0"]})", "Comando executado com sucesso.", 0, false},
      {"exit 3", R"({"command":"sh","args":["-c","exit 3"]})", "falha ao executar o comando: exit status 3", 3, false},
      {"killed at the limit", R"({"command":"sh","args":["-c","trap '' TERM; sleep 30"],"timeout_seconds":2})",
       "tempo limite excedido ao executar o comando", 128 + SIGKILL, true},
      {"exits 0 on SIGTERM at the limit",
       R"({"command":"sh","args":["-c","trap 'exit 0' TERM; sleep 30 & wait"],"timeout_seconds":2})",
       "tempo limite excedido ao executar o comando", 0, true},
      {"program absent", R"({"command":"ping 127.0.0.1"})",
       "falha ao executar o comando: programa \"ping 127.0.0.1\" não encontrado", nullptr, false},
      {"shell absent", R"({"action":"run_batch_file","script":"echo a"})",
       "falha ao executar o comando: programa \"cmd.exe\" não encontrado", nullptr, false},
      {"program not runnable", R"({"command":")" + denied + R"("})",
       "falha ao executar o comando: sem permissão para executar o programa \"" + denied + "\"", nullptr, false},
  };
  for (const auto& c : cases) {
    const auto start = std::chrono::steady_clock::now();
    auto out = runAdvancedCommandsSkill(request(c.json));
    const auto took = std::chrono::steady_clock::now() - start;
    const std::string message = out ? out->message : out.error().error.text();
    const OrderedJson& result = out ? out->result : out.error().result;
    EXPECT_EQ(out.has_value(), c.message == "Comando executado com sucesso.") << c.name;
    EXPECT_EQ(message, c.message) << c.name;
    EXPECT_EQ(Json::parse(result["exit_code"].dump()), c.exitCode) << c.name;
    EXPECT_EQ(result["timed_out"], c.timedOut) << c.name;
    EXPECT_EQ(result["waited_for_exit"], true) << c.name;
    if (c.timedOut) {
      EXPECT_GE(took, 2s) << c.name;
      EXPECT_LT(took, 4s) << c.name << ": at the limit, not a whole further limit";
    }
  }
}

TEST(AdvancedCommandsRun, TheLimitEndsTheWholeGroupAboutWhenItPasses) {
  FakePrograms fakes;
  const std::string marker = "102." + std::to_string(::getpid());
  auto start = std::chrono::steady_clock::now();
  auto out = runAdvancedCommandsSkill(request(R"({"command":"sh","args":["-c","echo started; sleep )" + marker +
                                              " & sleep " + marker + R"("],"timeout_seconds":1})"));
  auto took = std::chrono::steady_clock::now() - start;
  ASSERT_FALSE(out);
  EXPECT_EQ(out.error().error.text(), "tempo limite excedido ao executar o comando");
  EXPECT_EQ(out.error().result["timed_out"], true);
  EXPECT_EQ(out.error().result["exit_code"], 128 + SIGTERM);
  EXPECT_EQ(out.error().result["stdout"], "started");
  EXPECT_GE(took, 1s);
  EXPECT_LT(took, 2500ms);
  const int64_t ms = out.error().result["duration_ms"];
  EXPECT_GE(ms, 1000);
  auto left = [&] {
    auto r =
        systemProcessLauncher().runWithDeadline({.exe = "pgrep", .args = {"-f", "sleep " + marker}, .deadline = 5s});
    return r ? r->out : std::string("pgrep failed");
  };
  // Signalled, the last of them may take a moment to be gone.
  test::eventually([&] { return left().empty(); }, 20s, 20ms);
  EXPECT_EQ(left(), "");
}

long peakRssKiB() {
  auto status = readFile("/proc/self/status").value_or("");
  auto at = status.find("VmHWM:");
  return at == std::string::npos ? -1 : std::stol(status.substr(at + 6));
}

TEST(AdvancedCommandsRun, AGigabyteOfOutputKeepsSixteenMebibytesAndSaysItWasCut) {
  FakePrograms fakes;
  const long before = [] {
    // The peak is counted from here on.
    (void)writeFile("/proc/self/clear_refs", "5");
    return peakRssKiB();
  }();
  auto out =
      runAdvancedCommandsSkill(request(R"({"command":"sh","args":["-c","yes | head -c 1G"],"timeout_seconds":120})"));
  const long after = peakRssKiB();
  ASSERT_TRUE(out) << out.error().error.text();
  const std::string text = out->result["stdout"];
  EXPECT_TRUE(text.ends_with("\n" + std::string(kAdvancedCommandsCutNote))) << text.substr(text.size() - 100);
  EXPECT_EQ(text.size(), kAdvancedCommandsOutputLimit);
  EXPECT_TRUE(text.starts_with("y\ny\n"));
  ASSERT_GT(before, 0);
  EXPECT_LT(after - before, 40 * 1024) << "KiB before " << before << ", after " << after;
}

TEST(AdvancedCommandsRun, ScriptActionsBuildTheirArgumentsFilesAndLines) {
  FakePrograms fakes;
  fakes.add("powershell", "echo ps-out; echo ps-err >&2");
  fakes.add("cmd.exe", "cat \"$2\"");
  const fs::path dir = productSysDir() / "advanced-commands";
  const std::string ps1 = (dir / "advanced-commands.ps1").string(), bat = (dir / "advanced-commands.bat").string();

  auto inline_ = runAdvancedCommandsSkill(request(R"({"script":" Get-Date\n"})"));
  ASSERT_TRUE(inline_) << inline_.error().error.text();
  EXPECT_EQ(inline_->message, "Comando PowerShell executado com sucesso.");
  EXPECT_EQ(fakes.args("powershell"), (std::vector<std::string>{"-NoProfile", "-NonInteractive", "-ExecutionPolicy",
                                                                "Bypass", "-STA", "-Command", "Get-Date"}));
  EXPECT_EQ(inline_->result["command_line"],
            "powershell -NoProfile -NonInteractive -ExecutionPolicy Bypass -Command <script>");
  EXPECT_EQ(inline_->result["stdout"], "ps-out");
  EXPECT_EQ(inline_->result["stderr"], "ps-err");
  EXPECT_EQ(inline_->result["action"], "run_powershell");

  auto file = runAdvancedCommandsSkill(request(R"({"action":"Run-PowerShell File","script":"a\nb"})"));
  ASSERT_TRUE(file) << file.error().error.text();
  EXPECT_EQ(file->message, "Script PowerShell executado com sucesso.");
  EXPECT_EQ(fakes.args("powershell"), (std::vector<std::string>{"-NoProfile", "-NonInteractive", "-ExecutionPolicy",
                                                                "Bypass", "-STA", "-File", ps1}));
  EXPECT_EQ(file->result["command_line"], "powershell -NoProfile -NonInteractive -ExecutionPolicy Bypass -File " + ps1);
  EXPECT_EQ(file->result["temp_file_path"], ps1);
  EXPECT_EQ(readFile(ps1).value(), "a\r\nb\r\n");

  auto batch = runAdvancedCommandsSkill(request(R"({"action":"run_batch_file","script":"echo a\necho b"})"));
  ASSERT_TRUE(batch) << batch.error().error.text();
  EXPECT_EQ(batch->message, "Arquivo BAT executado com sucesso.");
  EXPECT_EQ(fakes.args("cmd.exe"), (std::vector<std::string>{"/c", bat}));
  EXPECT_EQ(batch->result["command_line"], "cmd.exe /c " + bat);
  EXPECT_EQ(batch->result["stdout"], "echo a\r\necho b");  // trimmed of its last CR LF

  // Where only pwsh is installed it runs the script, without "-STA".
  fs::remove(fakes.dir() / "powershell");
  fakes.add("pwsh");
  auto pwsh = runAdvancedCommandsSkill(request(R"({"script":"1+1"})"));
  ASSERT_TRUE(pwsh) << pwsh.error().error.text();
  EXPECT_EQ(fakes.args("pwsh"), (std::vector<std::string>{"-NoProfile", "-NonInteractive", "-ExecutionPolicy", "Bypass",
                                                          "-Command", "1+1"}));
  EXPECT_EQ(pwsh->result["command_line"],
            "powershell -NoProfile -NonInteractive -ExecutionPolicy Bypass -Command <script>");

  fs::remove(fakes.dir() / "pwsh");
  auto none = runAdvancedCommandsSkill(request(R"({"script":"1+1"})"));
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().error.text(), "falha ao executar o comando: programa \"powershell\" não encontrado");
  EXPECT_TRUE(none.error().result["exit_code"].is_null());
}

TEST(AdvancedCommandsRun, FullModeOpensATerminalAndAnswersAtOnce) {
  FakePrograms fakes;
  fakes.add("cmd.exe");
  // The terminal stays open until the test has its answer (or a minute has gone).
  const fs::path closeTerminal = fakes.dir() / "close-terminal";
  const fs::path terminalClosed = fakes.dir() / "terminal-closed";
  const std::string pid = (fakes.dir() / "terminal.pid").string();
  fakes.add("x-terminal-emulator", "echo $$ > '" + pid + ".part'; mv -f '" + pid + ".part' '" + pid + "'; i=0; while [ ! -e '" +
                                       closeTerminal.string() + "' ] && [ $i -lt 3000 ]; do sleep 0.02; i=$((i+1)); " +
                                       "done; : > '" + terminalClosed.string() + "'");
  const std::string bat = (productSysDir() / "advanced-commands" / "advanced-commands.bat").string();
  auto out = runAdvancedCommandsSkill(
      request(R"({"action":"run_batch_file","shell_mode":"full","script":"echo a","working_dir":")" +
              fakes.dir().string() + R"("})"));
  EXPECT_FALSE(fs::exists(terminalClosed));  // answered while the terminal is still open
  ASSERT_TRUE(writeFile(closeTerminal, ""));
  ASSERT_TRUE(out) << out.error().error.text();
  EXPECT_EQ(out->message, "Shell visível aberto com sucesso. O comando segue em execução fora do Quorvel.");
  const auto& r = out->result;
  EXPECT_EQ(r["shell_mode"], "full");
  EXPECT_TRUE(r["exit_code"].is_null());
  EXPECT_EQ(r["stdout"], "");
  EXPECT_EQ(r["waited_for_exit"], false);
  EXPECT_EQ(r["window_visible"], true);
  EXPECT_EQ(r["timed_out"], false);
  EXPECT_EQ(r["command_line"], "cmd.exe /k " + bat);
  EXPECT_EQ(r["temp_file_path"], bat);
  EXPECT_EQ(r["working_dir"], fakes.dir().string());
  EXPECT_EQ(fakes.args("x-terminal-emulator", 30s), (std::vector<std::string>{"-e", "cmd.exe", "/k", bat}));
  ASSERT_TRUE(r.contains("launched_process_id"));
  EXPECT_TRUE(test::eventually([&] { return fs::exists(pid); }));
  EXPECT_EQ(readFile(pid).value_or(""),
            std::to_string(r["launched_process_id"].get<int>()) + "\n");
  // Never our zombie: once it has ended, the launcher's reaper takes it (a
  // look that reaps nothing itself, so the test cannot hide a zombie).
  EXPECT_TRUE(test::eventually([] {
    siginfo_t info{};
    return ::waitid(P_ALL, 0, &info, WEXITED | WNOHANG | WNOWAIT) == -1 && errno == ECHILD;
  }));

  fakes.add("konsole");
  auto ps = runAdvancedCommandsSkill(request(R"({"script":"Get-Date","shell_mode":"full"})"));
  ASSERT_FALSE(ps);
  EXPECT_EQ(ps.error().error.text(), "falha ao abrir shell visível: programa \"powershell\" não encontrado");
  EXPECT_EQ(ps.error().result["command_line"],
            "powershell -NoProfile -ExecutionPolicy Bypass -NoExit -Command <script>");
  EXPECT_FALSE(ps.error().result.contains("launched_process_id"));
  EXPECT_TRUE(ps.error().result["exit_code"].is_null());

  fs::remove(fakes.dir() / "x-terminal-emulator.args");
  fakes.add("powershell");
  fs::remove(fakes.dir() / "x-terminal-emulator");
  fs::remove(fakes.dir() / "konsole");
  auto noTerminal = runAdvancedCommandsSkill(request(R"({"script":"Get-Date","shell_mode":"full"})"));
  ASSERT_FALSE(noTerminal);
  EXPECT_EQ(noTerminal.error().error.text(),
            "falha ao abrir shell visível: nenhum terminal encontrado (x-terminal-emulator, gnome-terminal, konsole ou "
            "xterm)");
  EXPECT_TRUE(fakes.args("powershell").empty());
}

TEST(AdvancedCommandsRun, FileRunsTakeTurnsWhileInlineScriptsStartAtOnce) {
  FakePrograms fakes;
  const std::string log = (fakes.dir() / "log").string();
  const fs::path gate = fakes.dir() / "gate";
  // Each batch run logs its script when it starts, holds until the gate opens, and logs it again as it ends.
  fakes.add("cmd.exe", "echo \"start $(tr -d '\\r\\n' < \"$2\")\" >> '" + log + "'; while [ ! -e '" +
                           gate.string() + "' ]; do sleep 0.02; done; echo \"end $(tr -d '\\r\\n' < \"$2\")\" >> '" +
                           log + "'; cat \"$2\"");
  fakes.add("powershell", "echo ps >> '" + log + "'");
  // What the log holds once it has a line starting with `prefix` (the log as it is when the wait runs out).
  auto logOnceItHas = [&](std::string_view prefix) {
    const auto end = std::chrono::steady_clock::now() + 30s;
    std::string text;
    do {
      text = readFile(log).value_or("");
      if (text.starts_with(prefix) || text.find("\n" + std::string(prefix)) != std::string::npos) break;
      std::this_thread::sleep_for(10ms);
    } while (std::chrono::steady_clock::now() < end);
    return text;
  };
  SkillResult first, second, inline_;
  std::thread a(
      [&] { first = runAdvancedCommandsSkill(request(R"({"action":"run_batch_file","script":"echo one"})")); });
  EXPECT_EQ(logOnceItHas("start"), "start echo one\n");
  std::thread b(
      [&] { second = runAdvancedCommandsSkill(request(R"({"action":"run_batch_file","script":"echo two"})")); });
  std::thread c([&] { inline_ = runAdvancedCommandsSkill(request(R"({"script":"x"})")); });
  // The inline script runs while the first file run still holds.
  EXPECT_EQ(logOnceItHas("ps"), "start echo one\nps\n");
  // A chance for the second file run to start (or to overwrite the shared script) if it did not wait its turn.
  std::this_thread::sleep_for(200ms);
  ASSERT_TRUE(writeFile(gate, ""));
  a.join();
  b.join();
  c.join();
  ASSERT_TRUE(first && second && inline_);
  EXPECT_EQ(first->result["stdout"], "echo one");
  EXPECT_EQ(second->result["stdout"], "echo two");
  EXPECT_EQ(readFile(log).value_or(""), "start echo one\nps\nend echo one\nstart echo two\nend echo two\n");
}

}  // namespace
}  // namespace quorvel
