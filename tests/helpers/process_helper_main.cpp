// A program that starts a child the way the launcher does and then waits to
// be killed, for tests of what outlives it. It prints the id of its group
// watcher first; the child writes its own id into the given FIFO.
//   process_helper guarded <fifo> [depth]   a bounded run (depth > 1: of itself)
//   process_helper tracked <fifo>           a tracked child (a server of its own)
//   process_helper detached <fifo>          a detached start
#include <unistd.h>

#include <cstdio>
#include <string>

#include "platform/child_process.h"
#include "platform/linux_child_watch.h"
#include "platform/linux_process.h"

namespace {

const char* kWriteIdThenSleep = "echo $$ > \"$1\"; exec sleep 1000";

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) return 2;
  const std::string mode = argv[1];
  const std::string fifo = argv[2];
  std::printf("%d\n", static_cast<int>(quorvel::processGroupWatcher()));
  std::fflush(stdout);
  quorvel::LinuxProcessLauncher launcher;
  if (mode == "guarded") {
    const int depth = argc > 3 ? std::stoi(argv[3]) : 1;
    quorvel::ProcessRun run;
    if (depth > 1) {
      run.exe = "/proc/self/exe";
      run.args = {"guarded", fifo, std::to_string(depth - 1)};
    } else {
      run.exe = "/bin/sh";
      run.args = {"-c", kWriteIdThenSleep, "sh", fifo};
    }
    (void)launcher.runWithDeadline(run);
    return 0;
  }
  if (mode == "tracked") {
    auto child = quorvel::ChildProcess::start({.exe = "/bin/sh", .args = {"-c", kWriteIdThenSleep, "sh", fifo}});
    if (!child) return 1;
    (void)(*child)->wait();
    return 0;
  }
  if (mode == "detached") {
    if (!launcher.launchDetached({.exe = "/bin/sh", .args = {"-c", kWriteIdThenSleep, "sh", fifo}})) return 1;
    for (;;) ::pause();
  }
  return 2;
}
