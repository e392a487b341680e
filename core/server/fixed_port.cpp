/*
 * Turns a failed listen on the fixed port into an error a person can act on, and tells whether a
 * Quorvel server already answers at a given address. The first path repeats the listen steps to
 * get an error code, sorts the resulting Error by its kind, looks up the process holding the port,
 * and words the message from both. The second path is separate: it asks a status address over HTTP
 * and compares the app ID and version in the JSON answer. No state is kept between calls, so each
 * result describes only the moment of the call.
 */
#include "core/server/fixed_port.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>

#include <fmt/core.h>

#include "base/ascii.h"
#include "base/build_settings.h"
#include "base/http_client.h"
#include "base/identifier.h"
#include "base/json.h"
#include "platform/port_owner.h"

namespace quorvel {
Error diagnoseLoopbackListen(int port) {
  const std::string where = fmt::format("listen tcp 127.0.0.1:{}", port);
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return systemError(errno).wrap(where + ": socket");
  // Without SO_REUSEADDR, old connections still in TIME_WAIT could make bind fail though nobody
  // listens on the port any more.
  int yes = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  std::string step;
  int code = 0;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    step = "bind";
    // errno is saved at once because the close below may overwrite it.
    code = errno;
  } else if (::listen(fd, 16) != 0) {
    step = "listen";
    code = errno;
  }
  ::close(fd);
  // The port may have come free between the failed start and this look.
  if (code == 0) return Error("o servidor não conseguiu escutar na porta").wrap(where);
  return systemError(code).wrap(where + ": " + step);
}

FixedPortErrorKind classifyListenError(const Error& err) {
  // An error with neither text nor cause says nothing about the port, so its kind is not
  // consulted.
  if (err.text().empty() && !err.cause()) return FixedPortErrorKind::other;
  switch (err.kind()) {
    case ErrorKind::InUse:
      return FixedPortErrorKind::inUse;
    case ErrorKind::Denied:
      return FixedPortErrorKind::blocked;
    default:
      return FixedPortErrorKind::other;
  }
}

FixedPortUnavailableError buildFixedPortUnavailableError(int port, const Error& listenError) {
  FixedPortUnavailableError e;
  e.port = port;
  e.err = listenError;
  e.kind = classifyListenError(listenError);
  if (e.kind == FixedPortErrorKind::inUse || e.kind == FixedPortErrorKind::blocked) {
    e.ownerDescription = fixedPortOwnerDescription(port);
    // A process found listening outweighs the denied listen: the message then names the program to
    // close instead of a port reserved by the system.
    if (e.kind == FixedPortErrorKind::blocked && !e.ownerDescription.empty()) e.kind = FixedPortErrorKind::inUse;
  }
  return e;
}

std::string FixedPortUnavailableError::text() const {
  switch (kind) {
    case FixedPortErrorKind::inUse:
      if (!ownerDescription.empty())
        return fmt::format(
            "a porta fixa {} do Quorvel está em uso por outro processo ({}); para proteger os dados dos apps, o "
            "Quorvel não pode iniciar com outra porta. Feche esse processo e abra o Quorvel novamente",
            port, ownerDescription);
      return fmt::format(
          "a porta fixa {} do Quorvel está em uso por outro processo; para proteger os dados dos apps, o Quorvel "
          "não pode iniciar com outra porta. Feche o processo que está usando essa porta e abra o Quorvel novamente",
          port);
    case FixedPortErrorKind::blocked:
      return fmt::format(
          "a porta fixa {} do Quorvel está bloqueada ou reservada pelo sistema neste computador. Para proteger os "
          "dados dos apps, o Quorvel não pode iniciar com outra porta. Libere essa porta e abra o Quorvel "
          "novamente. Detalhe técnico: {}",
          port, err.text());
    case FixedPortErrorKind::other:
      // Leaves the switch for the general message below, which carries the listen error's text as
      // its detail.
      break;
  }
  return fmt::format(
      "o Quorvel não conseguiu iniciar o servidor local na porta fixa {}. Para proteger os dados dos apps, o "
      "Quorvel não pode iniciar com outra porta. Detalhe técnico: {}",
      port, err.text());
}

// The listen error stays attached as the cause, so callers can still reach it behind the readable
// text.
Error FixedPortUnavailableError::toError() const { return Error::withCause(text(), err); }

std::string fixedPortOwnerDescription(int port) {
  if (port <= 0) return "";
  PortListener owner = findPortListener(port);
  // Without a process ID there is no owner to report, even if a name came back.
  if (owner.pid <= 0) return "";
  std::string name(trimSpace(owner.name));
  // The name as the system gives it: Linux programs carry no extension to add.
  if (!name.empty()) return fmt::format("{}, PID {}", name, owner.pid);
  return fmt::format("PID {}", owner.pid);
}

bool probeQuorvelServerInfo(const std::string& baseURL, QuorvelServerInfo& out) {
  try {
    // 0.7 s for the whole exchange: connect, then the answer.
    auto res = HttpClient(std::chrono::milliseconds(700)).get(baseURL + "/__quorvel__/status", 64 * 1024);
    // A cut-off body is refused before parsing, so an answer beyond 64 KiB counts as no Quorvel
    // server.
    if (!res || res->status != 200 || res->truncated) return false;
    auto body = parseJson(res->body);
    if (!body || !body->is_object()) return false;
    auto appID = body->find("app_id");
    auto version = body->find("version");
    if (appID == body->end() || !appID->is_string()) return false;
    // The ID is compared without regard to case or outer spaces, and `out` stays untouched until
    // it matches.
    if (lowerASCII(trimSpace(appID->get<std::string>())) != lowerASCII(settings::kProductAppID)) return false;
    out.appID = std::string(trimSpace(appID->get<std::string>()));
    // A missing or non-text version still counts as a found server, with an empty version.
    out.version = version != body->end() && version->is_string()
                      ? std::string(trimSpace(version->get<std::string>()))
                      : std::string();
    return true;
  } catch (const std::exception&) {
    return false;
  }
}

bool probeExistingQuorvelServer(const std::string& baseURL) {
  QuorvelServerInfo info;
  // Unlike the app ID, the version must match exactly, letter case included.
  return probeQuorvelServerInfo(baseURL, info) && info.version == settings::kProductVersion;
}

}  // namespace quorvel
