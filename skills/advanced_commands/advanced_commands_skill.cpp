/*
 * Turns a page's request into one local process run and reports the outcome as JSON with sorted
 * keys. A request is decoded, normalised into checked values, turned into a plan (program,
 * arguments, reported line), and then run either hidden with captured output or in a visible
 * terminal. Both runs measure one deadline from the moment the request reaches the runner, so
 * waiting and preparation use up the same limit. The file actions share two fixed script paths, so
 * they take one process-wide mutex before writing and keep it until the run function returns. The
 * runners rely on normalisation having filled in the action, mode, timeout and folder.
 */
#include "skills/advanced_commands/advanced_commands_skill.h"

#include <algorithm>
#include <system_error>

#include <fmt/core.h>

#include "base/ascii.h"
#include "base/file_io.h"
#include "base/identifier.h"
#include "base/paths.h"
#include "core/catalogue/skill_definitions.h"
#include "platform/process.h"

namespace quorvel {
namespace fs = std::filesystem;
namespace {

using Clock = std::chrono::steady_clock;

// After SIGTERM at the limit, the time the group has to end before SIGKILL.
constexpr std::chrono::milliseconds kTermGrace{250};

// The names are fixed, so each file run overwrites the script of the one before; that is why these
// runs must hold advancedCommandsFileMu().
constexpr std::string_view kPowerShellFile = "advanced-commands.ps1";
constexpr std::string_view kBatchFile = "advanced-commands.bat";

// The actions that write a script to disk; the same test decides who takes the mutex and who gets
// a file path.
bool isFileAction(std::string_view action) { return action == "run_powershell_file" || action == "run_batch_file"; }

// Only the first argument is trimmed, so the second must be given without surrounding spaces. Case
// is folded for ASCII letters alone.
bool equalsFold(std::string_view a, std::string_view b) { return lowerASCII(trimSpace(a)) == lowerASCII(b); }

// For example " C:\Tools\PWSH.EXE " gives "pwsh.exe", and a name without a separator comes back
// whole. The text is only compared with known names, so lowering its case does no harm.
std::string lastElement(std::string_view command) {
  std::string text = lowerASCII(trimSpace(command));
  // Either separator: a page written for Windows names "C:\...\pwsh.exe".
  auto cut = text.find_last_of("/\\");
  if (cut != std::string::npos) text.erase(0, cut + 1);
  // A second trim, since spaces may follow the last separator.
  return trimmed(text);
}

bool containsPowerShellFlag(const std::vector<std::string>& args, std::string_view flag) {
  return std::any_of(args.begin(), args.end(), [&](const std::string& a) { return equalsFold(a, flag); });
}

// The policy may come as a switch followed by its value, or joined as "-ExecutionPolicy:Bypass";
// either form counts as given by the caller.
bool containsPowerShellExecutionPolicy(const std::vector<std::string>& args) {
  return std::any_of(args.begin(), args.end(), [](const std::string& a) {
    std::string lower = lowerASCII(trimSpace(a));
    return lower == "-executionpolicy" || lower.starts_with("-executionpolicy:");
  });
}

// "-STA" is meant for Windows PowerShell alone, and a caller who chose either threading mode keeps
// that choice.
bool shouldAddPowerShellSTA(std::string_view command, const std::vector<std::string>& args) {
  return isWindowsPowerShellExecutable(command) && !containsPowerShellFlag(args, "-sta") &&
         !containsPowerShellFlag(args, "-mta");
}

// Defaults go in front because PowerShell takes what follows "-Command" or "-File" as the script
// and its arguments, so a switch added at the end would not reach PowerShell itself. For
// "powershell" with {"-NoProfile", "-Command", "x"} the result is {"-NonInteractive",
// "-ExecutionPolicy", "Bypass", "-STA", "-NoProfile", "-Command", "x"}.
std::vector<std::string> ensurePowerShellSafeArgs(std::string_view command, const std::vector<std::string>& args) {
  std::vector<std::string> out;
  if (!containsPowerShellFlag(args, "-noprofile")) out.emplace_back("-NoProfile");
  if (!containsPowerShellFlag(args, "-noninteractive")) out.emplace_back("-NonInteractive");
  if (!containsPowerShellExecutionPolicy(args)) {
    out.emplace_back("-ExecutionPolicy");
    out.emplace_back("Bypass");
  }
  if (shouldAddPowerShellSTA(command, args)) out.emplace_back("-STA");
  out.insert(out.end(), args.begin(), args.end());
  return out;
}

// Removes surrounding white space in place: captured output may be 16 MiB.
void trimInPlace(std::string& text) {
  std::string_view inner = trimSpace(text);
  if (inner.size() == text.size()) return;
  // The offset is taken before the first erase, because the view points into the string being
  // changed. Cutting the tail first keeps that offset valid: in "  ab\n" begin is 2, erase(4)
  // leaves "  ab", and erase(0, 2) leaves "ab".
  size_t begin = static_cast<size_t>(inner.data() - text.data());
  text.erase(begin + inner.size());
  text.erase(0, begin);
}

// The note takes the place of the last bytes kept, so the text stays within
// the buffer the capture filled.
std::string capturedText(std::string&& raw, bool cut) {
  std::string text = std::move(raw);
  trimInPlace(text);
  if (cut) {
    // Room for the note and the line break before it. Trimming may already have freed enough, in
    // which case no captured byte is given up.
    const size_t room = kAdvancedCommandsCutNote.size() + 1;
    if (text.size() + room > kAdvancedCommandsOutputLimit) text.resize(kAdvancedCommandsOutputLimit - room);
    if (!text.empty()) text += '\n';
    text += kAdvancedCommandsCutNote;
  }
  return text;
}

// Whole milliseconds, rounded down, on the steady clock, so a change of the system time does not
// distort them.
int64_t millisSince(Clock::time_point start) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
}

// Both the path put in the plan and the folder the script is written to come from here, which
// keeps the shell reading the file that was just written.
fs::path fixedFilesDir() { return productSysDir() / "advanced-commands"; }

// Where the file action writes its script; empty for the other actions.
fs::path fixedFilePath(std::string_view action) {
  if (!isFileAction(action)) return {};
  return fixedFilesDir() / (action == "run_batch_file" ? kBatchFile : kPowerShellFile);
}

// The keys every result has, as the visible run's failure gives them.
OrderedJson baseResult(const NormalizedAdvancedCommandsRequest& r, const AdvancedCommandPlan& plan,
                       int64_t durationMs) {
  // The values are those of a visible run that has not started; a hidden run overwrites the last
  // two, and the exit code stays null until a process has ended.
  return OrderedJson{{"action", r.action},
                     {"shell_mode", r.shellMode},
                     {"command_line", plan.commandLine},
                     {"stdout", ""},
                     {"stderr", ""},
                     {"exit_code", nullptr},
                     {"timed_out", false},
                     {"timeout_seconds", r.timeout.count()},
                     {"duration_ms", durationMs},
                     {"waited_for_exit", false},
                     {"window_visible", true}};
}

// Places that do not apply are left out of the result rather than reported as empty strings.
void addPlaces(OrderedJson& result, const NormalizedAdvancedCommandsRequest& r, const fs::path& file) {
  if (!r.workingDir.empty()) result["working_dir"] = r.workingDir;
  if (!file.empty()) result["temp_file_path"] = file.string();
}

// The program as found here: the table's "powershell" runs as pwsh where only
// that is installed, and pwsh refuses "-STA" off Windows.
Result<AdvancedCommandPlan> resolveProgram(const NormalizedAdvancedCommandsRequest& r, AdvancedCommandPlan plan) {
  // A page's own command is not swapped, even when it is "powershell"; only the program chosen by
  // the action table may become pwsh. The plan is a copy, so the caller's plan still holds the
  // name used in messages and the reported line.
  if (r.action == "run_command" || plan.program != "powershell") return plan;
  if (findExecutable("powershell")) return plan;
  if (auto pwsh = findExecutable("pwsh"); pwsh) {
    plan.program = "pwsh";
    std::erase(plan.args, std::string("-STA"));
    return plan;
  }
  // Looked up again to get the error for "powershell", the name the user is told about, and not
  // the one for pwsh. Should it turn up on this second look, the plan stands as it is.
  if (auto missing = findExecutable("powershell"); !missing) return std::unexpected(missing.error());
  return plan;
}

// Keys in ascending order, as maps are written; values moved, never copied
// (the output may be 16 MiB).
OrderedJson ordered(OrderedJson j) {
  std::vector<std::string> keys;
  for (auto it = j.begin(); it != j.end(); ++it) keys.push_back(it.key());
  std::sort(keys.begin(), keys.end());
  // Starts as an object, so an input without keys gives {} and not null.
  OrderedJson out = OrderedJson::object();
  // Its entries sit in a vector whose growth copies them (their keys are const).
  out.get_ref<OrderedJson::object_t&>().reserve(keys.size());
  // This leaves moved-from values in j, which is this function's own by-value parameter and is not
  // read again.
  for (const auto& k : keys) out[k] = std::move(j[k]);
  return out;
}

// A failure carries the same sorted result as a success, so the page can still read the output and
// exit code.
SkillFailure withResult(std::string text, OrderedJson result) {
  return SkillFailure(Error(std::move(text)), ordered(std::move(result)));
}

// Why the program never started, in the user's words, naming it.
std::string notStartedCause(const std::string& program, const Error& error) {
  switch (error.kind()) {
    case ErrorKind::NotFound:
      return fmt::format("programa \"{}\" não encontrado", program);
    case ErrorKind::Denied:
      return fmt::format("sem permissão para executar o programa \"{}\"", program);
    default:
      return fmt::format("não foi possível iniciar o programa \"{}\": {}", program, error.text());
  }
}

SkillResult runHidden(const NormalizedAdvancedCommandsRequest& r, Clock::time_point began, ProcessLauncher& launcher) {
  const Clock::time_point deadline = began + r.timeout;
  // Deferred, because only file actions take it. Once taken it is held until return, which here
  // includes the program's whole run, so no other file run in this process replaces the script
  // while the shell may still be reading it.
  std::unique_lock lock(advancedCommandsFileMu(), std::defer_lock);
  const fs::path file = fixedFilePath(r.action);
  // The plan needs only the path, so it can be made before the script exists and is ready for the
  // timeout result below.
  AdvancedCommandPlan plan = advancedCommandPlan(r, file);

  // A program that never started has no exit code: it stays null.
  OrderedJson result = baseResult(r, plan, 0);
  result["waited_for_exit"] = true;
  result["window_visible"] = false;
  addPlaces(result, r, file);

  // The limit counts the wait for the other file run: past it nothing starts.
  if (isFileAction(r.action) && !lock.try_lock_until(deadline)) {
    result["timed_out"] = true;
    // Nothing was started, so no time is reported, however long the wait for the mutex was.
    result["duration_ms"] = 0;
    return std::unexpected(withResult("tempo limite excedido ao executar o comando", std::move(result)));
  }
  if (isFileAction(r.action)) {
    auto written = writeAdvancedCommandsTempFile(file.filename().string(), r.script);
    // A script that could not be written fails with the error alone, without a result object.
    if (!written) return std::unexpected(SkillFailure(written.error()));
  }

  // The reported duration starts here, while the limit started at began. With a limit of 30 s and
  // 12 s spent waiting for the mutex, about 18 s are left for the program.
  const Clock::time_point started = Clock::now();
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - started);
  // Stands as the outcome when no time is left to start anything; the clock check below then marks
  // the run as timed out.
  Result<ProcessOutcome> outcome = fail("tempo limite excedido", ErrorKind::Timeout);
  auto resolved = resolveProgram(r, plan);
  if (!resolved) {
    // The user's wording replaces the text, while the original error stays attached as the cause.
    outcome = fail(Error::withCause(notStartedCause(plan.program, resolved.error()), resolved.error()));
  } else if (left.count() > 0) {
    outcome = launcher.runWithDeadline({.exe = resolved->program,
                                        .args = resolved->args,
                                        .workdir = r.workingDir,
                                        .deadline = left,
                                        .outputLimit = kAdvancedCommandsOutputLimit,
                                        .termGrace = kTermGrace});
    if (!outcome) outcome = fail(Error::withCause(notStartedCause(resolved->program, outcome.error()), outcome.error()));
  }
  // The clock is checked as well as the launcher's flag, so a run that ended by itself but at or
  // past the deadline also counts as timed out.
  const bool timedOut = (outcome && outcome->timedOut) || Clock::now() >= deadline;
  result["duration_ms"] = millisSince(started);
  result["timed_out"] = timedOut;

  Status waited = ok();
  if (!outcome) {
    waited = std::unexpected(outcome.error());
  } else {
    // A signal reads as the shells report it: 128 and its number.
    const uint32_t code =
        outcome->signal != 0 ? 128u + static_cast<uint32_t>(outcome->signal) : static_cast<uint32_t>(outcome->exitCode);
    // Code and output are stored before any failure is returned, so a timed-out or failed run
    // still shows what the program wrote.
    result["exit_code"] = code;
    result["stdout"] = capturedText(std::move(outcome->out), outcome->outCut);
    result["stderr"] = capturedText(std::move(outcome->err), outcome->errCut);
    // The signal is tested first, since its code of 128 or more would otherwise be described as an
    // ordinary exit status.
    if (outcome->signal != 0) waited = outcome->status();
    else if (code != 0) waited = fail(exitStatusText(code));
  }
  // Past the limit the run failed, whatever the program made of the signal
  // that ended it (one that exits 0 on SIGTERM included).
  if (timedOut) return std::unexpected(withResult("tempo limite excedido ao executar o comando", std::move(result)));
  if (!waited)
    return std::unexpected(withResult("falha ao executar o comando: " + waited.error().text(), std::move(result)));
  // The last branch is run_powershell_file, the one action left.
  std::string message = r.action == "run_command"      ? "Comando executado com sucesso."
                        : r.action == "run_powershell" ? "Comando PowerShell executado com sucesso."
                        : r.action == "run_batch_file" ? "Arquivo BAT executado com sucesso."
                                                       : "Script PowerShell executado com sucesso.";
  return SkillOutcome{std::move(message), ordered(std::move(result))};
}

SkillResult runVisible(const NormalizedAdvancedCommandsRequest& r, Clock::time_point began, ProcessLauncher& launcher) {
  // Here the limit covers only the way to the launch; once the terminal is open, the program in it
  // runs without a limit.
  const Clock::time_point deadline = began + r.timeout;
  std::unique_lock lock(advancedCommandsFileMu(), std::defer_lock);
  const fs::path file = fixedFilePath(r.action);
  const AdvancedCommandPlan plan = advancedCommandPlan(r, file);
  // Each refusal reports the plan as first made, even when pwsh was to run in place of powershell,
  // and counts its duration from began, waiting included.
  auto refused = [&](const Error& cause) {
    return std::unexpected(
        withResult("falha ao abrir shell visível: " + cause.text(), baseResult(r, plan, millisSince(began))));
  };
  if (isFileAction(r.action) && !lock.try_lock_until(deadline)) return refused(Error("tempo limite excedido"));
  if (isFileAction(r.action)) {
    auto written = writeAdvancedCommandsTempFile(file.filename().string(), r.script);
    if (!written) return std::unexpected(SkillFailure(written.error()));
  }
  // The program is looked up first: a terminal would only show that it is missing.
  auto resolved = resolveProgram(r, plan);
  if (!resolved) return refused(Error(notStartedCause(plan.program, resolved.error())));
  // resolveProgram looks up only "powershell" and its substitute, so a batch run's "cmd.exe" is
  // first looked for here.
  if (auto found = findExecutable(resolved->program); !found)
    return refused(Error(notStartedCause(resolved->program, found.error())));
  auto terminal = visibleTerminalCommand(resolved->program, resolved->args);
  if (!terminal) return refused(terminal.error());
  // Checked last, just before the launch, because the lookups also use up time and a terminal once
  // opened is not closed from here.
  if (Clock::now() >= deadline) return refused(Error("tempo limite excedido"));
  auto pid =
      launcher.launchDetached(DetachedRun{.exe = terminal->exe, .args = terminal->args, .workdir = r.workingDir});
  if (!pid) return refused(Error(notStartedCause(terminal->exe.string(), pid.error())));

  OrderedJson result = baseResult(r, plan, millisSince(began));
  // The id belongs to the process launched for the terminal, not to the shell started inside it.
  result["launched_process_id"] = *pid;
  addPlaces(result, r, file);
  return SkillOutcome{"Shell visível aberto com sucesso. O comando segue em execução fora do Quorvel.",
                      ordered(std::move(result))};
}

}  // namespace

// Reading stops at the first key that cannot be read, and its error is returned. Nothing is
// checked for meaning here; that is left to normalize().
Result<AdvancedCommandsSkillRequest> decodeAdvancedCommandsRequest(const LenientObject& body) {
  AdvancedCommandsSkillRequest r;
  const std::pair<std::string_view, std::string*> texts[] = {
      {"action", &r.action},          {"command", &r.command},      {"script", &r.script},
      {"working_dir", &r.workingDir}, {"shell_mode", &r.shellMode},
  };
  for (auto [key, field] : texts)
    if (auto s = body.readString(key, *field); !s) return fail(s.error());
  if (auto s = body.readStringList("args", r.args); !s) return fail(s.error());
  if (auto s = body.readFlexibleInt("timeout_seconds", r.timeoutSeconds); !s) return fail(s.error());
  return r;
}

// Works on the text alone, without resolving links. "/a/b/../c/" becomes "/a/c/" and then "/a/c";
// the size check keeps the root "/" from becoming empty.
std::string cleanWorkingDir(std::string_view dir) {
  std::string text = fs::path(std::string(dir)).lexically_normal().string();
  while (text.size() > 1 && text.back() == '/') text.pop_back();
  return text;
}

// Fills in defaults before it checks, so an empty field is judged by the value it will run with.
// The disk is touched only when a folder was given.
Result<NormalizedAdvancedCommandsRequest> AdvancedCommandsSkillRequest::normalize() const {
  NormalizedAdvancedCommandsRequest out;
  out.action = normalizeSkillAction(action);
  out.command = trimmed(command);
  out.script = trimmed(script);
  out.shellMode = lowerASCII(trimSpace(shellMode));

  // Without an action the script decides: any script text means run_powershell, even when a
  // command was sent too.
  if (out.action.empty()) out.action = out.script.empty() ? "run_command" : "run_powershell";
  if (out.action != "run_command" && out.action != "run_powershell" && !isFileAction(out.action))
    return fail("ação de comandos avançados inválida");
  if (out.shellMode.empty()) out.shellMode = "hidden";
  if (out.shellMode != "hidden" && out.shellMode != "full") return fail("shell_mode inválido");
  // Keeps run_command out of runVisible, whose plans are for PowerShell and batch scripts only.
  if (out.shellMode == "full" && out.action == "run_command")
    return fail("shell_mode full exige run_powershell, run_powershell_file ou run_batch_file");

  if (std::string_view dir = trimSpace(workingDir); !dir.empty()) {
    out.workingDir = cleanWorkingDir(dir);
    std::error_code ec;
    auto st = fs::status(out.workingDir, ec);
    // A missing folder can show up as an error code or as a status of "not found"; the second
    // brings no code, so the usual one is supplied for the message.
    if (ec || !fs::exists(st))
      return fail(fmt::format("working_dir inválido: stat {}: {}", out.workingDir,
                              (ec ? ec : std::make_error_code(std::errc::no_such_file_or_directory)).message()));
    if (!fs::is_directory(st)) return fail("working_dir deve apontar para uma pasta");
  }

  // Capped before it becomes a duration, so no large number can overflow.
  int64_t seconds =
      timeoutSeconds < 1 ? kAdvancedCommandsDefaultSeconds : std::min(timeoutSeconds, kAdvancedCommandsMaxSeconds);
  // Between 1 and 180 here: 0 and -5 give 30, 45 stays 45, and 999 gives 180.
  out.timeout = std::chrono::seconds(seconds);

  // Blank arguments are dropped and the rest trimmed, so an empty string cannot be passed on to
  // the program.
  for (const auto& a : args)
    if (auto t = trimSpace(a); !t.empty()) out.args.emplace_back(t);

  if (out.action != "run_command" && out.script.empty()) return fail("script obrigatório para a ação solicitada");
  if (out.action == "run_command" && out.command.empty()) return fail("command obrigatório para run_command");
  return out;
}

bool isPowerShellExecutable(std::string_view command) {
  std::string last = lastElement(command);
  return last == "pwsh" || last == "pwsh.exe" || isWindowsPowerShellExecutable(command);
}

// "pwsh" gives false here, which keeps "-STA" from being added for it.
bool isWindowsPowerShellExecutable(std::string_view command) {
  std::string last = lastElement(command);
  return last == "powershell" || last == "powershell.exe";
}

AdvancedCommandInvocation normalizeAdvancedCommandInvocation(std::string_view command,
                                                             const std::vector<std::string>& args) {
  AdvancedCommandInvocation out{trimmed(command), args};
  // The trimmed command is tested, and any program that is not PowerShell keeps its arguments
  // untouched, in number and order.
  if (isPowerShellExecutable(out.command)) out.args = ensurePowerShellSafeArgs(out.command, args);
  return out;
}

std::string exitStatusText(uint32_t code) {
  return code < 65536 ? fmt::format("exit status {}", code) : fmt::format("exit status 0x{:x}", code);
}

// Builds text only: nothing is looked up, written or started, so the plan can be reported even
// when the run fails early. The request's args are used by run_command alone.
AdvancedCommandPlan advancedCommandPlan(const NormalizedAdvancedCommandsRequest& r, const fs::path& file) {
  const bool full = r.shellMode == "full";
  const std::string path = file.string();
  if (r.action == "run_command") {
    auto inv = normalizeAdvancedCommandInvocation(r.command, r.args);
    // Joined with single spaces and no quotes, for display only: {"a b", "c"} reads as "a b c",
    // while the process gets the two arguments as a list. It must be built before the moves below
    // empty inv.
    std::string line = inv.command;
    for (const auto& a : inv.args) line += " " + a;
    return {std::move(inv.command), std::move(inv.args), std::move(line)};
  }
  if (r.action == "run_batch_file")
    return {"cmd.exe", {full ? "/k" : "/c", path}, std::string(full ? "cmd.exe /k " : "cmd.exe /c ") + path};
  const bool inline_ = r.action == "run_powershell";
  std::vector<std::string> args{"-NoProfile"};
  // Left out in a visible window, where the script may ask the user something; hidden, a prompt
  // would have nobody to answer it.
  if (!full) args.emplace_back("-NonInteractive");
  for (const char* a : {"-ExecutionPolicy", "Bypass", "-STA"}) args.emplace_back(a);
  // Keeps the visible shell open once the script is done.
  if (full) args.emplace_back("-NoExit");
  // These two must come last, since PowerShell reads everything after "-Command" or "-File" as the
  // script or its arguments.
  args.emplace_back(inline_ ? "-Command" : "-File");
  args.push_back(inline_ ? r.script : path);
  // The reported line leaves "-STA" out and the script as a placeholder.
  std::string line = full ? "powershell -NoProfile -ExecutionPolicy Bypass -NoExit "
                          : "powershell -NoProfile -NonInteractive -ExecutionPolicy Bypass ";
  line += inline_ ? "-Command <script>" : "-File " + path;
  return {"powershell", std::move(args), std::move(line)};
}

Result<fs::path> advancedCommandsTempDir() {
  fs::path dir = fixedFilesDir();
  if (auto s = makeDirs(dir); !s) return std::unexpected(s.error());
  return dir;
}

std::string advancedCommandsFileContent(std::string_view script) {
  std::string_view text = trimSpace(script);
  std::string out;
  // A guess of one line break per 16 bytes; more breaks than that only make the string grow.
  out.reserve(text.size() + text.size() / 16 + 2);
  for (size_t i = 0; i < text.size(); ++i) {
    // Only the CR of a CR LF pair is skipped, so pairs are not doubled and a lone CR stays.
    // "a\nb\r\nc" becomes "a\r\nb\r\nc\r\n".
    if (text[i] == '\r' && i + 1 < text.size() && text[i + 1] == '\n') continue;  // its LF writes CR LF
    if (text[i] == '\n') out += '\r';
    out += text[i];
  }
  // An empty script still gives one line end.
  if (!out.ends_with("\r\n")) out += "\r\n";
  return out;
}

Result<fs::path> writeAdvancedCommandsTempFile(std::string_view name, std::string_view script) {
  // The steps sit in a lambda so that whichever fails, folder or write, gets the same prefix added
  // in one place below.
  auto written = [&]() -> Result<fs::path> {
    auto dir = advancedCommandsTempDir();
    if (!dir) return std::unexpected(dir.error());
    fs::path file = *dir / std::string(name);
    // A crash must never leave half a script for the next run's shell to read.
    if (auto s = writeFileAtomic(file, advancedCommandsFileContent(script), 0644); !s)
      return std::unexpected(s.error());
    return file;
  }();
  if (!written)
    return fail(
        Error::withCause("falha ao gravar arquivo temporário do comando: " + written.error().text(), written.error()));
  return written;
}

// Made on first use, which C++ guarantees to be thread-safe. It is a timed mutex so that a waiting
// run can give up at its deadline.
std::timed_mutex& advancedCommandsFileMu() {
  static std::timed_mutex mu;
  return mu;
}

SkillResult runAdvancedCommandsSkill(const NormalizedAdvancedCommandsRequest& request, ProcessLauncher* launcher) {
  // Taken before anything else, so the wait for the mutex and the writing of the script count
  // towards the limit.
  const Clock::time_point began = Clock::now();
  ProcessLauncher& processes = launcher ? *launcher : systemProcessLauncher();
  return request.shellMode == "full" ? runVisible(request, began, processes) : runHidden(request, began, processes);
}

// The route keeps the bare pointer and does not own it, so a launcher passed in must outlive the
// route and its runs.
SkillRoute advancedCommandsRoute(ProcessLauncher* launcher) {
  return makeSkillRoute(SkillDef<AdvancedCommandsSkillRequest, NormalizedAdvancedCommandsRequest>{
      .key = kAdvancedCommandsSkill.key,
      .route = kAdvancedCommandsSkill.route,
      .bodyLimit = kAdvancedCommandsBodyLimit,
      .received = "Solicitação recebida. Processando comando avançado.",
      .decode = decodeAdvancedCommandsRequest,
      .run = [launcher](const NormalizedAdvancedCommandsRequest& r,
                        SkillContext&) { return runAdvancedCommandsSkill(r, launcher); },
  });
}

}  // namespace quorvel
