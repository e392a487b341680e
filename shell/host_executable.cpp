/*
 * Finds the executable that shows windows and runs it once for a lone message box. A source that
 * was set decides the path, else the file beside the running executable is taken.
 * showMessageBoxAlone looks the path up anew on each call and turns the child's exit code into its
 * answer.
 */
#include "shell/host_executable.h"

#include <fmt/format.h>

#include <mutex>

#include "core/launch/launch_args.h"
#include "platform/process.h"

namespace quorvel::webhost {

namespace fs = std::filesystem;

namespace {

std::mutex sourceMu;
std::function<Result<fs::path>()> hostSource;

}  // namespace

void setWebHostExecutableSource(std::function<Result<fs::path>()> source) {
  std::lock_guard lock(sourceMu);
  hostSource = std::move(source);
}

Result<fs::path> webHostExecutable() {
  {
    std::lock_guard lock(sourceMu);
    // The source runs with sourceMu held, so it must not set a source or ask for the path itself:
    // that would deadlock. Its error is final, with no fallback to the file below.
    if (hostSource) return hostSource();
  }
  auto self = currentExecutablePath();
  if (!self) return std::unexpected(self.error());
  fs::path host = self->parent_path() / kWebHostExecutable;
  std::error_code ec;
  // With ec, a lookup that fails counts as no file instead of throwing.
  if (!fs::is_regular_file(host, ec))
    return fail(fmt::format("o programa que mostra as janelas não está ao lado do executável: {}", host.string()));
  return host;
}

Status showMessageBoxAlone(const MessageBoxOptions& options) {
  auto exe = webHostExecutable();
  if (!exe) return std::unexpected(exe.error());
  const char* kind = options.kind == MessageBoxKind::error     ? "error"
                     : options.kind == MessageBoxKind::warning ? "warning"
                                                               : "info";
  // Each text is one argument of its own: nothing of it is read by a shell.
  auto run = systemProcessLauncher().runWithDeadline(
      {.exe = *exe, .args = {kMessageBoxOption, kind, options.title, options.message}, .mergeOutput = true});
  if (!run) return std::unexpected(run.error());
  if (run->exitCode == kNoDisplayExit) return fail("sem tela para mostrar a mensagem");
  return run->status();
}

}  // namespace quorvel::webhost
