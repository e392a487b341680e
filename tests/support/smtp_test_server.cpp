/*
 * Makes the certificates shared by the test servers and runs a Python SMTP server as a child
 * process. testCertificates() creates a CA, a server certificate and a rogue one on first use and
 * points SSL_CERT_FILE at the CA. SmtpTestServer::start() passes its options as arguments and
 * polls a file until the child has written its port there. The child logs the dialogue as JSON
 * lines, which dialogue() and commands() read back from disk.
 */
#include "tests/support/smtp_test_server.h"

#include <fmt/core.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fcntl.h>

#include <chrono>
#include <cstring>
#include <fstream>
#include <mutex>
#include <sstream>
#include <thread>

#include "base/file_io.h"

extern char** environ;

namespace quorvel::test {
namespace fs = std::filesystem;

namespace {

// mkdtemp() replaces the six X characters in place, so templ holds the real path afterwards.
Result<fs::path> makeTempDir(const char* prefix) {
  std::string templ = (fs::temp_directory_path() / (std::string(prefix) + "XXXXXX")).string();
  if (!mkdtemp(templ.data())) return fail(fmt::format("mkdtemp: {}", std::strerror(errno)));
  return fs::path(templ);
}

// The number reported is the raw wait status from system(): on Linux a command that exits with 1
// shows as 256.
Status run(const std::string& command) {
  int rc = std::system(command.c_str());
  if (rc != 0) return fail(fmt::format("command failed ({}): {}", rc, command));
  return ok();
}

// The rogue certificate is self-signed but carries the same names as the good one, so a client
// that refuses it does so for lack of trust and not for a wrong host name.
Result<TestCertificates> makeCertificates() {
  auto dir = makeTempDir("quorvel-test-ca-");
  if (!dir) return fail(dir.error());
  std::string d = dir->string();
  // The -nodes option leaves the keys without a passphrase, so servers can load them unattended.
  const std::string key = "-newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes";
  const std::string names = "DNS:localhost,DNS:mail.test,IP:127.0.0.1,IP:::1";
  // The names go into a file for the signing step, because the request made below does not contain
  // them.
  std::ofstream(*dir / "server.ext") << "subjectAltName=" << names
                                     << "\nbasicConstraints=CA:FALSE\nextendedKeyUsage=serverAuth\n";
  const std::string quiet = " >/dev/null 2>&1";
  // The order matters: the third command signs server.csr from the second with the CA key from the
  // first.
  for (const std::string& cmd : {
           fmt::format("cd {} && openssl req -x509 {} -keyout ca.key -out ca.pem -days 2 -subj '/CN=Quorvel Test CA'"
                       " -addext basicConstraints=critical,CA:TRUE -addext keyUsage=critical,keyCertSign,cRLSign",
                       d, key),
           fmt::format("cd {} && openssl req {} -keyout server.key -out server.csr -subj /CN=localhost", d, key),
           fmt::format("cd {} && openssl x509 -req -in server.csr -CA ca.pem -CAkey ca.key -CAcreateserial"
                       " -out server.pem -days 2 -extfile server.ext",
                       d),
           fmt::format("cd {} && openssl req -x509 {} -keyout rogue.key -out rogue.pem -days 2 -subj /CN=localhost"
                       " -addext subjectAltName={}",
                       d, key, names),
       }) {
    if (auto r = run(cmd + quiet); !r) return fail(r.error());
  }
  TestCertificates certs{*dir / "ca.pem", *dir / "server.pem", *dir / "server.key", *dir / "rogue.pem",
                         *dir / "rogue.key"};
  // OpenSSL reads this variable when it loads its default trust locations, so code that uses those
  // accepts the test CA. Child processes started later inherit it.
  setenv("SSL_CERT_FILE", certs.caFile.c_str(), 1);
  // The folder goes with the test process (not with a forked child that exits).
  static struct Remover {
    fs::path dir;
    pid_t owner;
    ~Remover() {
      std::error_code ec;
      if (::getpid() == owner) fs::remove_all(dir, ec);
    }
  } remover{*dir, ::getpid()};
  return certs;
}

}  // namespace

// The result is made once per process, and a failure is kept as well: later calls return the same
// error without trying again.
Result<TestCertificates> testCertificates() {
  static std::once_flag once;
  static Result<TestCertificates> certs = fail("not made");
  std::call_once(once, [] { certs = makeCertificates(); });
  return certs;
}

Result<std::unique_ptr<SmtpTestServer>> SmtpTestServer::start(const SmtpServerOptions& options) {
  auto certs = testCertificates();
  if (!certs) return fail(certs.error());
  auto dir = makeTempDir("quorvel-smtp-");
  if (!dir) return fail(dir.error());

  std::unique_ptr<SmtpTestServer> server(new SmtpTestServer);
  server->dir_ = *dir;
  // The certificate and its key are switched together, since a server can only use a matching
  // pair.
  std::vector<std::string> args = {
      "/usr/bin/python3", QUORVEL_SOURCE_DIR "/tests/support/smtp_test_server.py",
      "--host", options.bindHost,
      "--log", (*dir / "dialogue.jsonl").string(),
      "--ready", (*dir / "port").string(),
      "--cert", (options.untrusted ? certs->rogueCert : certs->serverCert).string(),
      "--key", (options.untrusted ? certs->rogueKey : certs->serverKey).string(),
      "--login", login(), "--password", password(),
  };
  if (options.starttls) args.push_back("--starttls");
  if (options.implicitTls) args.push_back("--implicit-tls");
  if (options.authInClear) args.push_back("--auth-in-clear");
  if (options.smtputf8) args.push_back("--smtputf8");
  for (const auto& r : options.refuse) {
    args.push_back("--refuse");
    args.push_back(r);
  }
  // These pointers refer to the strings in args, so args must stay unchanged until the spawn. The
  // list has to end with a null pointer.
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  std::string errPath = (*dir / "stderr.txt").string();
  // Standard error goes to a file, so that the message for a child that ends early can quote it.
  posix_spawn_file_actions_addopen(&actions, 2, errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  int rc = posix_spawn(&server->pid_, argv[0], &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  // posix_spawn() returns the error number itself, so rc is used here and not errno.
  if (rc != 0) return fail(fmt::format("posix_spawn python3: {}", std::strerror(rc)));

  auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (std::chrono::steady_clock::now() < until) {
    // A missing or empty file means the child is not ready yet, and the loop looks again after 20
    // ms.
    if (auto text = readFile(*dir / "port"); text && !text->empty()) {
      server->port_ = std::stoi(*text);
      return server;
    }
    int status = 0;
    if (waitpid(server->pid_, &status, WNOHANG) == server->pid_) {
      // Already reaped, so the destructor must neither signal nor wait for this number.
      server->pid_ = -1;
      auto err = readFile(errPath);
      return fail("smtp test server ended: " + (err ? *err : std::string()));
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return fail("smtp test server did not start");
}

// The child is stopped and reaped before its folder goes, so it is not writing its log during the
// removal.
SmtpTestServer::~SmtpTestServer() {
  if (pid_ > 0) {
    kill(pid_, SIGTERM);
    int status = 0;
    waitpid(pid_, &status, 0);
  }
  std::error_code ec;
  if (!dir_.empty()) fs::remove_all(dir_, ec);
}

// Reads the log anew on each call, so a later call sees more. A line that does not parse, such as
// one only half written, is left out.
std::vector<Json> SmtpTestServer::dialogue() const {
  std::vector<Json> out;
  std::ifstream in(dir_ / "dialogue.jsonl");
  std::string line;
  while (std::getline(in, line))
    if (auto j = parseJson(line)) out.push_back(*j);
  return out;
}

std::vector<std::string> SmtpTestServer::commands() const {
  std::vector<std::string> out;
  // An entry without "cmd" gives an empty string, so positions here match those of the dialogue()
  // result it was built from.
  for (const auto& j : dialogue()) out.push_back(j.value("cmd", ""));
  return out;
}

}  // namespace quorvel::test
