#include <poll.h>
#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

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

bool processOwnedByUs(int pid) {
  if (pid <= 0) return false;
  std::ifstream status(fmt::format("/proc/{}/status", pid));
  std::string line;
  while (std::getline(status, line)) {
    if (!line.starts_with("Uid:")) continue;
    std::istringstream ids(line.substr(4));
    const auto me = static_cast<unsigned long>(::geteuid());
    unsigned long real = 0, effective = 0, saved = 0;
    if (!(ids >> real >> effective >> saved)) return false;
    return real == me && effective == me && saved == me;
  }
  return false;
}

namespace {

// Time a listener gets to end by itself before it is killed.
constexpr int kTermGraceMs = 1000;

bool endsWithin(int pidFd, int ms) {
  pollfd p{pidFd, POLLIN, 0};
  int n;
  do n = ::poll(&p, 1, ms);
  while (n < 0 && errno == EINTR);
  return n > 0;
}

}  // namespace

bool processEndsWithin(int pid, int ms) {
  if (pid <= 0) return false;
  const int pidFd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
  if (pidFd < 0) return errno == ESRCH;
  const bool ended = endsWithin(pidFd, ms);
  ::close(pidFd);
  return ended;
}

Status terminateProcessByPID(int pid) {
  if (pid <= 0) return fail("pid inválido");
  // The descriptor pins the process: a number reused between the check and
  // the signal cannot hit a newcomer.
  const int pidFd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
  if (pidFd < 0) return fail(fmt::format("kill falhou: {}", std::strerror(errno)));
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{pidFd};
  // Run as root the program could end anyone's listener; it only ends its own user's.
  if (!processOwnedByUs(pid)) return fail("processo de outro usuário");
  if (::syscall(SYS_pidfd_send_signal, pidFd, SIGTERM, nullptr, 0) != 0)
    return fail(fmt::format("kill falhou: {}", std::strerror(errno)));
  if (endsWithin(pidFd, kTermGraceMs)) return ok();
  if (::syscall(SYS_pidfd_send_signal, pidFd, SIGKILL, nullptr, 0) != 0 && errno != ESRCH)
    return fail(fmt::format("kill falhou: {}", std::strerror(errno)));
  return ok();
}

}  // namespace quorvel
