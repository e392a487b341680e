#include "dataserver/php_supervisor.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <iterator>
#include <mutex>
#include <sstream>

#include "base/file_io.h"
#include "base/identifier.h"
#include "platform/port_owner.h"

namespace quorvel {

namespace fs = std::filesystem;

namespace {

// Standard input is the pipe: a copy goes to fd 3 for the watcher alone; the
// server gets neither. Killing group 0 from the watcher reaches the shell,
// the server and anything it forked; the shell ends the watcher when the
// server ends by itself.
constexpr std::string_view kWatchScript =
    "exec 3<&0 </dev/null\n"
    "\"$@\" 3<&- &\n"
    "p=$!\n"
    "{ read -r _ <&3; kill -KILL 0; } &\n"
    "w=$!\n"
    "exec 3<&-\n"
    "wait \"$p\"\n"
    "s=$?\n"
    "kill \"$w\" 2>/dev/null\n"
    "exit \"$s\"\n";

// One pipe for the whole process: the write end is never written nor closed,
// so its readers see the end only when this process is gone. Both ends close
// on exec, so no other child keeps them.
struct StarterPipe {
  int read = -1;
  int write = -1;
};

const StarterPipe& starterPipe() {
  static StarterPipe pipe = [] {
    StarterPipe p;
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) == 0) {
      p.read = fds[0];
      p.write = fds[1];
    }
    return p;
  }();
  return pipe;
}

// A process that ends while its /proc files are read makes the read fail
// (ESRCH): that reads as empty, never as a stream's exception.
std::string readWhole(const fs::path& path) {
  auto text = readFile(path);
  return text ? std::move(*text) : std::string();
}

// Fields of /proc/<pid>/stat after the command name, which may hold blanks.
std::vector<std::string> statFields(int pid, const fs::path& procRoot = "/proc") {
  const std::string raw = readWhole(procRoot / std::to_string(pid) / "stat");
  auto close = raw.rfind(')');
  std::vector<std::string> out;
  if (close == std::string::npos) return out;
  std::istringstream rest(raw.substr(close + 1));
  for (std::string f; rest >> f;) out.push_back(f);
  return out;
}

std::string environValue(int pid, std::string_view name, const fs::path& procRoot) {
  const std::string raw = readWhole(procRoot / std::to_string(pid) / "environ");
  const std::string prefix = std::string(name) + "=";
  for (std::size_t at = 0; at < raw.size();) {
    auto end = raw.find('\0', at);
    if (end == std::string::npos) end = raw.size();
    std::string_view entry(raw.data() + at, end - at);
    if (entry.starts_with(prefix)) return std::string(entry.substr(prefix.size()));
    at = end + 1;
  }
  return {};
}

bool isPHPName(std::string_view name) {
  if (!name.starts_with("php")) return false;
  name.remove_prefix(3);
  return name.find_first_not_of("0123456789.") == std::string_view::npos;
}

}  // namespace

Result<ChildStart> supervisedPHPStart(ChildStart start) {
  const auto& pipe = starterPipe();
  if (pipe.read < 0) return fail("falha ao iniciar PHP: pipe: sem descritores livres");
  ChildStart out;
  out.exe = "/bin/sh";
  out.args = {"-c", std::string(kWatchScript), "quorvel-php-guard", start.exe.string()};
  for (auto& a : start.args) out.args.push_back(std::move(a));
  out.workdir = std::move(start.workdir);
  out.env = std::move(start.env);
  out.env.emplace_back(std::string(kPHPStarterVariable), processStamp(static_cast<int>(::getpid())));
  out.stdinFd = pipe.read;
  return out;
}

namespace {

std::string processStampIn(int pid, const fs::path& procRoot) {
  // Field 22 of stat is the start time; the fields kept here begin at field 3.
  auto fields = statFields(pid, procRoot);
  if (fields.size() < 20) return {};
  return std::to_string(pid) + ":" + fields[19];
}

}  // namespace

std::string processStamp(int pid) { return processStampIn(pid, "/proc"); }

int stopOrphanedPHPServers(const fs::path& appsRoot, std::string_view routerFileName, const fs::path& procRoot) {
  const std::string root = appsRoot.lexically_normal().string() + "/";
  int ended = 0;
  for (const auto& p : listProcesses(procRoot)) {
    if (p.pid <= 0 || p.args.size() < 2) continue;
    if (!isPHPName(p.name) && !isPHPName(fs::path(p.args.front()).filename().string())) continue;
    const std::string& router = p.args.back();
    if (!router.starts_with(root) || fs::path(router).filename() != routerFileName) continue;
    bool serves = false;
    for (const auto& a : p.args) serves = serves || a == "-S";
    if (!serves) continue;
    const std::string stamp = environValue(p.pid, kPHPStarterVariable, procRoot);
    bool orphan = false;
    if (!stamp.empty()) {
      auto colon = stamp.find(':');
      const int starter = colon == std::string::npos ? 0 : std::atoi(stamp.substr(0, colon).c_str());
      orphan = starter <= 0 || processStampIn(starter, procRoot) != stamp;
    } else {
      // Started before starters were named: only one left to init is known to be alone.
      auto fields = statFields(p.pid, procRoot);
      orphan = fields.size() > 1 && fields[1] == "1";
    }
    if (orphan && terminateProcessByPID(p.pid)) ++ended;
  }
  return ended;
}

int openServerConnections(int port) {
  int open = 0;
  for (const char* table : {"/proc/net/tcp", "/proc/net/tcp6"}) {
    std::istringstream lines(readWhole(table));
    std::string line;
    std::getline(lines, line);  // the header
    while (std::getline(lines, line)) {
      std::istringstream f(line);
      std::string slot, local, remote, state;
      if (!(f >> slot >> local >> remote >> state)) continue;
      auto colon = local.rfind(':');
      if (colon == std::string::npos) continue;
      const int localPort = static_cast<int>(std::strtol(local.c_str() + colon + 1, nullptr, 16));
      // Established, or closed by the client while the server still works on it.
      if (localPort == port && (state == "01" || state == "08")) ++open;
    }
  }
  return open;
}

}  // namespace quorvel
