#include <signal.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <system_error>
#include <vector>

#include <fmt/core.h>

#include "base/identifier.h"
#include "platform/port_owner.h"

namespace quorvel {
namespace {

namespace fs = std::filesystem;

// Inodes of sockets listening on the port, from one /proc/net table.
void collectListeningInodes(const char* table, int port, std::vector<std::string>& out) {
  std::ifstream in(table);
  std::string line;
  std::getline(in, line);  // header
  while (std::getline(in, line)) {
    std::istringstream fields(line);
    std::string sl, local, remote, state, queues, timer, retr, uid, timeout, inode;
    if (!(fields >> sl >> local >> remote >> state >> queues >> timer >> retr >> uid >> timeout >> inode))
      continue;
    if (state != "0A") continue;  // TCP_LISTEN
    auto colon = local.rfind(':');
    if (colon == std::string::npos) continue;
    if (std::strtol(local.c_str() + colon + 1, nullptr, 16) != port) continue;
    if (inode != "0") out.push_back(inode);
  }
}

std::vector<std::string> listeningInodes(int port) {
  std::vector<std::string> inodes;
  if (port <= 0) return inodes;
  collectListeningInodes("/proc/net/tcp", port, inodes);
  collectListeningInodes("/proc/net/tcp6", port, inodes);
  return inodes;
}

std::string processName(int pid) {
  std::error_code ec;
  auto exe = fs::read_symlink(fmt::format("/proc/{}/exe", pid), ec);
  if (!ec && !exe.filename().empty()) {
    std::string name = exe.filename().string();
    // A replaced executable still shows its old name with this mark.
    if (auto pos = name.find(" (deleted)"); pos != std::string::npos) name.resize(pos);
    return name;
  }
  std::ifstream comm(fmt::format("/proc/{}/comm", pid));
  std::string name;
  std::getline(comm, name);
  return std::string(trimSpace(name));
}

}  // namespace

PortListener findPortListener(int port) {
  const auto inodes = listeningInodes(port);
  if (inodes.empty()) return {};
  std::vector<std::string> wanted;
  for (const auto& inode : inodes) wanted.push_back("socket:[" + inode + "]");

  // Processes come and go while /proc is read: every step takes an error code,
  // so a vanished entry is skipped instead of throwing.
  std::error_code ec;
  for (fs::directory_iterator proc("/proc", ec), end; !ec && proc != end; proc.increment(ec)) {
    const std::string pidText = proc->path().filename().string();
    if (pidText.empty() || pidText.find_first_not_of("0123456789") != std::string::npos) continue;
    std::error_code fdErr;
    for (fs::directory_iterator fd(proc->path() / "fd", fdErr); !fdErr && fd != end; fd.increment(fdErr)) {
      std::error_code linkErr;
      auto target = fs::read_symlink(fd->path(), linkErr).string();
      if (linkErr) continue;
      for (const auto& w : wanted) {
        if (target == w) {
          int pid = std::stoi(pidText);
          return {pid, processName(pid)};
        }
      }
    }
  }
  return {};
}

bool portHasListener(int port) { return !listeningInodes(port).empty(); }

int lookupListenerPID(int port) { return findPortListener(port).pid; }

Status terminateProcessByPID(int pid) {
  if (pid <= 0) return fail("pid inválido");
  if (::kill(pid, SIGKILL) != 0) return fail(fmt::format("kill falhou: {}", std::strerror(errno)));
  return ok();
}

}  // namespace quorvel
