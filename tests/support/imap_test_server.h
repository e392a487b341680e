#pragma once
// A real IMAP server for the tests: Debian's Dovecot, run as an unprivileged
// process with its own configuration in a temporary folder, listening on free
// loopback ports (one plain with STARTTLS, one TLS from the first byte) with
// the test CA's certificate, one passwd-file user and a Maildir the test seeds.
#include <sys/types.h>

#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

#include "base/error.h"

namespace quorvel::test {

struct SeedMessage {
  std::string raw;  // the whole message, CR LF or LF line ends
  bool seen = false;
};

class ImapTestServer {
 public:
  static Result<std::unique_ptr<ImapTestServer>> start();
  ~ImapTestServer();
  ImapTestServer(const ImapTestServer&) = delete;
  ImapTestServer& operator=(const ImapTestServer&) = delete;

  int plainPort() const { return plainPort_; }
  int tlsPort() const { return tlsPort_; }
  static std::string login() { return "ana@example.test"; }
  static std::string password() { return "segredo"; }

  // Creates the folder (its name as the server stores it: modified UTF-7,
  // "." between levels); "" is INBOX.
  Status addFolder(std::string_view wireName);
  // Appends a message to the folder; names sort in the order of the calls,
  // so the server numbers them in that order.
  Status addMessage(std::string_view wireName, const SeedMessage& message);
  // Messages of the folder that carry the \Seen flag in their file name.
  size_t seenCount(std::string_view wireName) const;

 private:
  ImapTestServer() = default;
  std::filesystem::path folderPath(std::string_view wireName) const;
  Status giveAway(const std::filesystem::path& path) const;

  pid_t pid_ = -1;
  int plainPort_ = 0, tlsPort_ = 0;
  uid_t uid_ = 0;
  gid_t gid_ = 0;
  std::filesystem::path dir_;
  unsigned counter_ = 0;
};

}  // namespace quorvel::test
