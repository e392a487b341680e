#pragma once
// A real SMTP server on loopback for the tests (Debian's python3-aiosmtpd),
// with certificates of a test CA that the process trusts through SSL_CERT_FILE.
#include <sys/types.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/json.h"

namespace quorvel::test {

struct TestCertificates {
  std::filesystem::path caFile;                 // what SSL_CERT_FILE points at
  std::filesystem::path serverCert, serverKey;  // signed by the CA for localhost, mail.test, 127.0.0.1, ::1
  std::filesystem::path rogueCert, rogueKey;    // self-signed, same names, trusted by nobody
};

// Made once per process with the openssl tool; sets SSL_CERT_FILE.
Result<TestCertificates> testCertificates();

struct SmtpServerOptions {
  std::string bindHost = "127.0.0.1";
  bool starttls = false;     // offer STARTTLS
  bool implicitTls = false;  // TLS from the first byte
  bool authInClear = false;  // the server itself would take AUTH without TLS
  bool smtputf8 = false;
  bool untrusted = false;    // present the self-signed certificate
  std::vector<std::string> refuse = {};  // RCPT addresses answered 550
};

class SmtpTestServer {
 public:
  static Result<std::unique_ptr<SmtpTestServer>> start(const SmtpServerOptions& options = {});
  ~SmtpTestServer();
  SmtpTestServer(const SmtpTestServer&) = delete;
  SmtpTestServer& operator=(const SmtpTestServer&) = delete;

  int port() const { return port_; }
  static std::string login() { return "conta@example.test"; }
  static std::string password() { return "segredo"; }
  // Every command the server saw, in order: {"cmd": "MAIL", "tls": true, "arg": ...}.
  std::vector<Json> dialogue() const;
  std::vector<std::string> commands() const;  // just the "cmd" of each

 private:
  SmtpTestServer() = default;
  pid_t pid_ = -1;
  int port_ = 0;
  std::filesystem::path dir_;
};

}  // namespace quorvel::test
