/*
 * Turns a task's command into the single line a scheduled task runs, writing a launcher file first
 * when that line alone won't do. planTaskSchedulerAction decides without touching the disk: it
 * returns the direct line, a script file holding inline PowerShell, or a PowerShell launcher that
 * starts the command hidden. buildTaskSchedulerAction carries the plan out, and
 * cleanupTaskSchedulerLauncherFiles deletes what it left. File names are derived from the task
 * name alone, so cleanup must get the same name that the build got.
 */
#include "skills/task_scheduler/task_scheduler_launchers.h"

#include <cstdint>
#include <system_error>

#include <fmt/core.h>

#include "base/ascii.h"
#include "base/file_io.h"
#include "base/identifier.h"
#include "base/paths.h"
#include "base/windows_quoting.h"
#include "skills/advanced_commands/advanced_commands_skill.h"

namespace quorvel {

namespace fs = std::filesystem;

// Held around the launcher write, so concurrent builds in this process write one at a time.
std::mutex taskSchedulerLauncherMu;

namespace {

// Bytes of readable name kept; with "-" and eight hex digits a base name is at most 57 bytes.
constexpr std::size_t kBaseNameStemLength = 48;

bool isInlineScriptFlag(std::string_view arg) {
  const std::string a = lowerASCII(trimSpace(arg));
  return a == "-command" || a == "/command" || a == "-c" || a == "/c";
}

// FNV-1a over the bytes, wrapping modulo 2^32. The result is part of the file names, so changing
// it would leave existing launchers out of cleanup's reach.
uint32_t fnv1a32(std::string_view bytes) {
  uint32_t hash = 2166136261u;
  for (unsigned char c : bytes) {
    hash ^= c;
    hash *= 16777619u;
  }
  return hash;
}

// `from` must not be empty, or the search would never end. It resumes after the inserted text, so
// replacing "\n" with "\r\n" doesn't find its own output again.
std::string replaceAll(std::string text, std::string_view from, std::string_view to) {
  for (std::size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
    text.replace(at, from.size(), to);
  return text;
}

std::string joinParts(std::string_view command, const std::vector<std::string>& args, std::string_view tail) {
  std::string line = quoteTaskCommandPart(command);
  for (const auto& a : args) line += " " + quoteTaskCommandPart(a);
  // The tail goes in unquoted: it is a ready-made piece of command line that may hold several
  // arguments, so it must bring its own quoting.
  if (!tail.empty()) line += " " + std::string(tail);
  return line;
}

}  // namespace

std::string quoteTaskCommandPart(std::string_view part) { return windowsCommandLineArgument(part); }

std::string directTaskCommandLine(const TaskCommandSpec& task) {
  return joinParts(task.command, task.args, task.arguments);
}

bool hasInlinePowerShellTaskScript(const TaskCommandSpec& task) {
  // The last argument is skipped, because a flag with nothing after it carries no script.
  for (std::size_t i = 0; i + 1 < task.args.size(); ++i)
    if (isInlineScriptFlag(task.args[i])) return true;
  const std::string tail = lowerASCII(trimSpace(task.arguments));
  return tail.find("-command") != std::string::npos || tail.find("-encodedcommand") != std::string::npos ||
         tail.find("-enc") != std::string::npos;
}

bool shouldMaterializeTaskCommand(const TaskCommandSpec& task, std::string_view directLine) {
  // A direct line has nowhere to state a working directory, so one always needs a launcher; blanks
  // alone count as none.
  if (!trimSpace(task.workingDir).empty()) return true;
  if (directLine.size() > kTaskCommandLineMaxBytes) return true;
  return isPowerShellExecutable(task.command) && hasInlinePowerShellTaskScript(task);
}

// Splits at the first inline flag: {"-NoProfile", "-Command", "dir", "x"} gives before
// {"-NoProfile"}, script "dir" and after {"x"}. Nothing comes back when the flag is last or
// absent, which sends the planner to the hidden launcher.
std::optional<InlinePowerShellScript> extractInlinePowerShellTaskScript(const std::vector<std::string>& args) {
  for (std::size_t i = 0; i < args.size(); ++i) {
    if (!isInlineScriptFlag(args[i])) continue;
    if (i + 1 == args.size()) return std::nullopt;
    InlinePowerShellScript out;
    out.before.assign(args.begin(), args.begin() + static_cast<std::ptrdiff_t>(i));
    out.script = args[i + 1];
    out.after.assign(args.begin() + static_cast<std::ptrdiff_t>(i) + 2, args.end());
    return out;
  }
  return std::nullopt;
}

std::string buildTaskSchedulerPowerShellLauncherContent(std::string_view workingDir, std::string_view script) {
  if (workingDir.empty()) return std::string(script);
  // -LiteralPath keeps brackets in a folder name from being read as wildcards.
  return "Set-Location -LiteralPath '" + powerShellSingleQuoteEscaped(workingDir) + "'\n" + std::string(script);
}

// The command sits in a single-quoted PowerShell string, so "$" in it isn't expanded there. With
// /S, cmd strips just the outer pair of quotes and leaves the command's own quoting intact. Start
// doesn't wait, so the launcher can end before the command does.
std::string buildTaskSchedulerHiddenLauncherContent(std::string_view commandLine, std::string_view workingDir) {
  std::string out =
      "$psi = New-Object System.Diagnostics.ProcessStartInfo\n"
      "$psi.FileName = 'cmd.exe'\n"
      "$psi.Arguments = '/D /S /C \"" +
      powerShellSingleQuoteEscaped(commandLine) +
      "\"'\n"
      "$psi.UseShellExecute = $false\n"
      "$psi.CreateNoWindow = $true\n"
      "$psi.WindowStyle = [System.Diagnostics.ProcessWindowStyle]::Hidden\n";
  if (!workingDir.empty()) out += "$psi.WorkingDirectory = '" + powerShellSingleQuoteEscaped(workingDir) + "'\n";
  out += "[System.Diagnostics.Process]::Start($psi) | Out-Null\n";
  return out;
}

std::string toLauncherFileText(std::string_view content) {
  // Collapsing to "\n" first keeps an existing "\r\n" from becoming "\r\r\n"; "a\r\nb" ends up as
  // "a\r\nb\r\n".
  std::string text = replaceAll(replaceAll(std::string(content), "\r\n", "\n"), "\n", "\r\n");
  if (!text.ends_with("\r\n")) text += "\r\n";
  return text;
}

std::string taskSchedulerLauncherBaseName(std::string_view taskName) {
  const std::string name = trimmed(taskName);
  std::string folded = replaceAll(replaceAll(name, "\\\\", " "), "/", " ");
  std::string stem = normalizeIdentifier(folded);
  if (stem.size() > kBaseNameStemLength) stem.resize(kBaseNameStemLength);
  // The hash covers the whole trimmed name, before folding and cutting, so "a/b" and "a b" share a
  // stem but get different files.
  return fmt::format("{}-{:08x}", stem, fnv1a32(name));
}

std::array<std::string, 3> taskSchedulerLauncherFileNames(std::string_view taskName) {
  const std::string base = taskSchedulerLauncherBaseName(taskName);
  return {base + std::string(kTaskScriptExtension), base + std::string(kTaskHiddenLauncherExtension),
          base + std::string(kTaskBatchExtension)};
}

TaskSchedulerActionPlan planTaskSchedulerAction(const TaskCommandSpec& task, std::string_view taskName,
                                                const fs::path& launcherDir) {
  const std::string direct = directTaskCommandLine(task);
  if (!shouldMaterializeTaskCommand(task, direct)) return {direct, {}, {}, false};
  const std::string base = taskSchedulerLauncherBaseName(taskName);
  const std::string workingDir = trimmed(task.workingDir);

  if (isPowerShellExecutable(task.command)) {
    // Inline script found only in the raw `arguments` text isn't split out; such a task falls
    // through to the hidden launcher.
    if (auto split = extractInlinePowerShellTaskScript(task.args)) {
      fs::path file = launcherDir / (base + std::string(kTaskScriptExtension));
      std::vector<std::string> args = std::move(split->before);
      args.push_back("-File");
      args.push_back(file.string());
      args.insert(args.end(), split->after.begin(), split->after.end());
      // The tail is dropped: the script now lives in the file.
      return {joinParts(task.command, args, {}), file,
              toLauncherFileText(buildTaskSchedulerPowerShellLauncherContent(workingDir, split->script)), false};
    }
  }

  fs::path file = launcherDir / (base + std::string(kTaskHiddenLauncherExtension));
  // The original command, tail included, is inside the file, so this line stays short however long
  // the command is.
  const std::vector<std::string> args = {"-NoProfile", "-NonInteractive", "-ExecutionPolicy", "Bypass",
                                         "-WindowStyle", "Hidden", "-File", file.string()};
  return {joinParts("powershell.exe", args, {}), file,
          toLauncherFileText(buildTaskSchedulerHiddenLauncherContent(direct, workingDir)), true};
}

fs::path taskSchedulerLauncherDir() {
  fs::path dir = productSysDir() / "task-scheduler";
  (void)makeDirs(dir);  // a failure shows up when the file is written
  return dir;
}

Result<TaskSchedulerAction> buildTaskSchedulerAction(const TaskCommandSpec& task, std::string_view taskName) {
  return buildTaskSchedulerAction(task, taskName, taskSchedulerLauncherDir());
}

Result<TaskSchedulerAction> buildTaskSchedulerAction(const TaskCommandSpec& task, std::string_view taskName,
                                                     const fs::path& launcherDir) {
  TaskSchedulerActionPlan plan = planTaskSchedulerAction(task, taskName, launcherDir);
  // An empty path means the direct line suffices and nothing is written.
  if (plan.launcherPath.empty()) return TaskSchedulerAction{std::move(plan.commandLine), {}};
  const char* context =
      plan.hiddenLauncher ? "falha ao gravar launcher do agendamento" : "falha ao gravar script do agendamento";
  Status written = makeDirs(launcherDir);
  if (written) {
    std::lock_guard lock(taskSchedulerLauncherMu);
    written = writeFileAtomic(plan.launcherPath, plan.launcherContent, 0644);
  }
  // Failing here returns no action, so the caller gets no command line pointing at a script that
  // wasn't written.
  if (!written) return fail(written.error().wrap(context));
  return TaskSchedulerAction{std::move(plan.commandLine), plan.launcherPath.string()};
}

Status cleanupTaskSchedulerLauncherFiles(std::string_view taskName) {
  return cleanupTaskSchedulerLauncherFiles(taskName, taskSchedulerLauncherDir());
}

Status cleanupTaskSchedulerLauncherFiles(std::string_view taskName, const fs::path& launcherDir) {
  std::string failures;
  // Tries every name the task could have, since the kind written depended on its command then. A
  // missing file counts as success, and one failure doesn't stop the rest; the messages are joined
  // with "; ".
  for (const auto& name : taskSchedulerLauncherFileNames(taskName)) {
    const fs::path file = launcherDir / name;
    std::error_code ec;
    fs::remove(file, ec);
    if (!ec || ec == std::errc::no_such_file_or_directory) continue;
    if (!failures.empty()) failures += "; ";
    failures += fmt::format("não foi possível remover {}: {}", file.string(), ec.message());
  }
  if (!failures.empty()) return fail(failures);
  return {};
}

}  // namespace quorvel
