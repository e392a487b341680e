/*
 * Runs a private Dovecot for a test and removes it afterwards. start() picks two ports, writes the
 * configuration and the password file, hands the tree to the unprivileged user, forks, and waits
 * until both ports accept. addFolder() and addMessage() write straight into the Maildir on disk
 * and seenCount() reads flags back from file names, so none of them speaks IMAP. The destructor
 * ends the process group before it deletes the folder.
 */
#include "tests/support/imap_test_server.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <fmt/core.h>
#include <grp.h>
#include <netinet/in.h>
#include <poll.h>
#include <pwd.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <fstream>
#include <thread>
#include <vector>

#include "tests/support/smtp_test_server.h"

namespace quorvel::test {
namespace {

namespace fs = std::filesystem;

constexpr const char* kDovecot = "/usr/sbin/dovecot";

// Port 0 in addr makes the kernel choose, and getsockname() tells which port it chose. The socket
// is closed again because Dovecot has to bind the port itself.
Result<int> freePort() {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    ::close(fd);
    return fail(fmt::format("bind: {}", std::strerror(errno)));
  }
  ::close(fd);
  return ntohs(addr.sin_port);
}

// A completed connect is enough and no bytes are exchanged, so the same check serves the plain and
// the TLS port.
bool accepts(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  ::close(fd);
  return ok;
}

std::string readAll(const fs::path& path) {
  std::ifstream in(path);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

}  // namespace

// Does nothing unless the tests run as root: otherwise the files already belong to the user
// Dovecot runs as. Under root, Dovecot could not write to files that stayed root's.
Status ImapTestServer::giveAway(const fs::path& path) const {
  if (::getuid() != 0) return {};
  if (::chown(path.c_str(), uid_, gid_) != 0) return fail(fmt::format("chown {}: {}", path.string(), std::strerror(errno)));
  return {};
}

// Folders lie side by side under mail, told apart by a leading dot: "A.B" becomes mail/.A.B, not
// mail/.A/B, and "" is mail itself.
fs::path ImapTestServer::folderPath(std::string_view wireName) const {
  return wireName.empty() ? dir_ / "mail" : dir_ / "mail" / ("." + std::string(wireName));
}

Status ImapTestServer::addFolder(std::string_view wireName) {
  fs::path box = folderPath(wireName);
  // The parent comes first so that it is given away too. Existing directories are no error, so
  // adding a folder twice is harmless.
  for (const fs::path& p : {box, box / "cur", box / "new", box / "tmp"}) {
    std::error_code ec;
    fs::create_directories(p, ec);
    if (ec) return fail(fmt::format("mkdir {}: {}", p.string(), ec.message()));
    if (auto s = giveAway(p); !s) return s;
  }
  // This empty file marks a directory as a subfolder in the Maildir++ layout; the INBOX root
  // carries none.
  if (!wireName.empty()) {
    std::ofstream(box / "maildirfolder").flush();
    if (auto s = giveAway(box / "maildirfolder"); !s) return s;
  }
  return {};
}

// Creates the folder when needed, so a test can seed one without calling addFolder() first.
Status ImapTestServer::addMessage(std::string_view wireName, const SeedMessage& message) {
  if (auto s = addFolder(wireName); !s) return s;
  ++counter_;
  // The first message, seen and 120 bytes long, is named "1700000001.M000001P1.quorvel,S=120:2,S".
  // The counter is shared by all folders, so names do not repeat within one server.
  std::string name = fmt::format("{}.M{:06}P1.quorvel,S={}:2,{}", 1700000000 + counter_, counter_, message.raw.size(),
                                 message.seen ? "S" : "");
  fs::path file = folderPath(wireName) / "cur" / name;
  // The temporary stream closes at the end of the statement, so the file is complete before it
  // changes owner.
  std::ofstream(file, std::ios::binary) << message.raw;
  return giveAway(file);
}

size_t ImapTestServer::seenCount(std::string_view wireName) const {
  size_t n = 0;
  for (const char* sub : {"cur", "new"}) {
    std::error_code ec;
    // With an error code, a missing folder gives an empty loop and a count of 0 instead of an
    // exception.
    for (const auto& entry : fs::directory_iterator(folderPath(wireName) / sub, ec)) {
      std::string name = entry.path().filename().string();
      // The search for the flag starts at ":2," because the size field earlier in the name has an
      // S as well: "S=120:2," is unseen, "S=120:2,S" is seen.
      auto flags = name.find(":2,");
      if (flags != std::string::npos && name.find('S', flags) != std::string::npos) ++n;
    }
  }
  return n;
}

Result<std::unique_ptr<ImapTestServer>> ImapTestServer::start() {
  if (::access(kDovecot, X_OK) != 0) return fail("dovecot is not installed (dovecot-imapd)");
  auto certs = testCertificates();
  if (!certs) return fail(certs.error());
  std::string templ = (fs::temp_directory_path() / "quorvel-imap-XXXXXX").string();
  if (!::mkdtemp(templ.data())) return fail(fmt::format("mkdtemp: {}", std::strerror(errno)));

  std::unique_ptr<ImapTestServer> server(new ImapTestServer);
  // Set at once, so that each later return on failure lets the destructor delete the folder.
  server->dir_ = templ;
  // Run as ourselves, or as nobody when the tests run as root: Dovecot's
  // login processes refuse root.
  std::string user, groupName;
  server->uid_ = ::getuid();
  server->gid_ = ::getgid();
  if (server->uid_ == 0) {
    const passwd* pw = ::getpwnam("nobody");
    if (!pw) return fail("no user nobody");
    server->uid_ = pw->pw_uid;
    server->gid_ = pw->pw_gid;
  }
  // The configuration below needs names rather than numbers, so both ids are turned back into
  // names, whichever way they were chosen.
  if (const passwd* pw = ::getpwuid(server->uid_)) user = pw->pw_name;
  if (const struct group* gr = ::getgrgid(server->gid_)) groupName = gr->gr_name;
  if (user.empty() || groupName.empty()) return fail("cannot name the server's user");

  auto plain = freePort();
  auto tls = freePort();
  if (!plain || !tls) return fail("no free port");
  server->plainPort_ = *plain;
  server->tlsPort_ = *tls;
  const fs::path& d = server->dir_;
  for (const char* sub : {"run", "state", "home"}) fs::create_directories(d / sub);
  // Copies, because the certificate files are shared by the whole test process and giveAway()
  // below changes the owner of what lies in this folder.
  fs::copy_file(certs->serverCert, d / "server.pem");
  fs::copy_file(certs->serverKey, d / "server.key");
  std::ofstream(d / "passwd") << fmt::format("{}:{{PLAIN}}{}:{}:{}::{}\n", login(), password(), server->uid_,
                                             server->gid_, (d / "home").string());
  // Doubled braces are literal ones to fmt. A process without root can neither chroot nor switch
  // users, hence the empty chroot settings and the same user in each role. Plaintext login is
  // allowed so that the plain port can be used without STARTTLS.
  std::ofstream(d / "dovecot.conf") << fmt::format(R"(base_dir = {0}/run
state_dir = {0}/state
log_path = {0}/log.txt
protocols = imap
listen = 127.0.0.1
ssl = yes
ssl_cert = <{0}/server.pem
ssl_key = <{0}/server.key
ssl_min_protocol = TLSv1.2
disable_plaintext_auth = no
auth_failure_delay = 0
login_trusted_networks = 127.0.0.0/8
first_valid_uid = 0
default_internal_user = {1}
default_internal_group = {2}
default_login_user = {1}
passdb {{
  driver = passwd-file
  args = scheme=PLAIN username_format=%u {0}/passwd
}}
userdb {{
  driver = passwd-file
  args = username_format=%u {0}/passwd
}}
mail_location = maildir:{0}/mail
service imap-login {{
  chroot =
  inet_listener imap {{
    port = {3}
  }}
  inet_listener imaps {{
    port = {4}
    ssl = yes
  }}
}}
service anvil {{
  chroot =
}}
)",
                                                   d.string(), user, groupName, server->plainPort_, server->tlsPort_);
  if (auto s = server->addFolder(""); !s) return fail(s.error());
  for (const auto& entry : fs::recursive_directory_iterator(d))
    if (auto s = server->giveAway(entry.path()); !s) return fail(s.error());
  // The recursive iterator visits what is below the folder but not the folder itself.
  if (auto s = server->giveAway(d); !s) return fail(s.error());

  // Built before fork(), since the child of a process with several threads should not allocate
  // memory before exec.
  std::string conf = (d / "dovecot.conf").string();
  std::string errPath = (d / "stderr.txt").string();
  uid_t uid = server->uid_;
  gid_t gid = server->gid_;
  pid_t pid = ::fork();
  if (pid < 0) return fail(fmt::format("fork: {}", std::strerror(errno)));
  // The child leads its own process group, so the destructor's kill(-pid_) also reaches the helper
  // processes Dovecot starts in it.
  if (pid == 0) {
    ::setpgid(0, 0);
    int err = ::open(errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (err >= 0) ::dup2(err, 2);
    // Groups go first and the user last, because after setuid() the process may no longer change
    // its groups. Exit code 126 means this step failed, 127 that exec did.
    if (::getuid() == 0 && (::setgroups(0, nullptr) != 0 || ::setgid(gid) != 0 || ::setuid(uid) != 0)) ::_exit(126);
    ::execl(kDovecot, kDovecot, "-F", "-c", conf.c_str(), static_cast<char*>(nullptr));
    ::_exit(127);
  }
  // Stored before the wait, so that giving up below still stops the process through the
  // destructor.
  server->pid_ = pid;
  auto end = std::chrono::steady_clock::now() + std::chrono::seconds(15);
  while (!(accepts(server->plainPort_) && accepts(server->tlsPort_))) {
    int status = 0;
    if (::waitpid(pid, &status, WNOHANG) == pid) {
      // The process has been reaped and its number may be used again, so the destructor must not
      // signal it.
      server->pid_ = -1;
      return fail("dovecot ended: " + readAll(d / "stderr.txt") + readAll(d / "log.txt"));
    }
    if (std::chrono::steady_clock::now() > end) return fail("dovecot did not listen: " + readAll(d / "log.txt"));
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return server;
}

// Waits for the main process before deleting, so that it no longer writes into the folder.
ImapTestServer::~ImapTestServer() {
  if (pid_ > 0) {
    ::kill(-pid_, SIGTERM);
    int status = 0;
    ::waitpid(pid_, &status, 0);
  }
  std::error_code ec;
  fs::remove_all(dir_, ec);
}

}  // namespace quorvel::test
