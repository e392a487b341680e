#pragma once
// Who listens on a loopback TCP port, and ending that process. Linux reads
// /proc: the listening socket's inode in /proc/net/tcp{,6}, then the process
// holding a descriptor of that socket.
#include <string>

#include "base/error.h"

namespace quorvel {

struct PortListener {
  int pid = 0;       // 0 when no process was found
  std::string name;  // the executable's name; empty when it cannot be read
};

PortListener findPortListener(int port);
// Whether any socket listens on the port (on any address, of any user), even
// one whose process cannot be named.
bool portHasListener(int port);
// The listening process id, 0 when none is found (or the port is not above 0).
int lookupListenerPID(int port);
// Ends a process of this same user: SIGTERM, then SIGKILL when it is still
// there after a short grace. A process of another user is left alone
// ("processo de outro usuário"); "pid inválido" for an id not above 0.
Status terminateProcessByPID(int pid);
// Whether every user id of the process (real, effective, saved) is our effective one.
bool processOwnedByUs(int pid);
// Whether the process has ended, or ends within `ms` (a process that is
// not there at all has ended).
bool processEndsWithin(int pid, int ms);

}  // namespace quorvel
