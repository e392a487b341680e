#pragma once
// The fixed port of the local server: why a start did not get it, and the
// probes that recognise another process of this program on it.
#include <string>

#include "base/error.h"

namespace quorvel {

enum class FixedPortErrorKind { other = 0, inUse = 1, blocked = 2 };

// A failed start keeps the port, the kind and the first listen failure, which
// stays the cause of the error so callers can test the chain for it.
struct FixedPortUnavailableError {
  int port = 0;
  FixedPortErrorKind kind = FixedPortErrorKind::other;
  Error err{""};
  std::string ownerDescription;  // looked up once, when the error is built

  std::string text() const;
  Error toError() const;
};

// Tries to listen on 127.0.0.1:port once, only to learn why it fails; the
// error's cause is the system's text for the condition ("address already in use").
Error diagnoseLoopbackListen(int port);
FixedPortErrorKind classifyListenError(const Error& err);
FixedPortUnavailableError buildFixedPortUnavailableError(int port, const Error& listenError);
// "name, PID n", "PID n", or empty when no listener is found.
std::string fixedPortOwnerDescription(int port);

struct QuorvelServerInfo {
  std::string appID;
  std::string version;
};
// The product and version answering at the base address, when it is this product.
bool probeQuorvelServerInfo(const std::string& baseURL, QuorvelServerInfo& out);
// True when the address answers as this product at this very version.
bool probeExistingQuorvelServer(const std::string& baseURL);

}  // namespace quorvel
