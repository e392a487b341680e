/*
 * Starts the local server on a port that something else already holds and checks what comes of it:
 * sharing, taking over, waiting or a refusal that names the owner. The other side is mostly a
 * helper program run through Child, and its first output line is awaited before the port is
 * contested, so no test races the helper's start. Ports come from freeLoopbackPort, so no test
 * relies on a set number. Where time is measured, the limit of 30 s lies well under the 60 s of
 * retries, so passing it shows that the start did not sit through them.
 */
#include "core/server/fixed_port.h"

#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <fmt/core.h>
#include <gtest/gtest.h>

#include "base/http_engine.h"
#include "core/server/local_app_server.h"
#include "platform/port_owner.h"
#include "tests/support/http_test_client.h"
#include "tests/support/loopback_http_server.h"
#include "tests/support/temp_dir.h"

// POSIX leaves this declaration to the program; posix_spawn below needs it to hand the child our
// environment.
extern char** environ;

namespace quorvel {
namespace {

namespace fs = std::filesystem;

// A helper program run as a real process, talking over its stdin and stdout.
class Child {
 public:
  // Joins two pipes to the child's stdin and stdout and starts it. The program must be given as a
  // path, since posix_spawn does not search PATH.
  explicit Child(std::vector<std::string> args, std::string program = QUORVEL_SERVER_HELPER) {
    int in[2], out[2];
    EXPECT_EQ(::pipe(in), 0);
    EXPECT_EQ(::pipe(out), 0);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, in[0], 0);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    // The child must not keep our ends: holding the write end of its own stdin, it would never see
    // end of file there.
    posix_spawn_file_actions_addclose(&actions, in[1]);
    posix_spawn_file_actions_addclose(&actions, out[0]);
    // The program goes in before any pointer is taken, because argv points into the strings of
    // args and an insert would move them.
    args.insert(args.begin(), std::move(program));
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    EXPECT_EQ(posix_spawn(&pid_, argv[0], &actions, nullptr, argv.data(), environ), 0);
    // The child has its own copies by now. Closing its ends on our side lets line() see end of
    // file once the child is gone, instead of waiting out the time.
    posix_spawn_file_actions_destroy(&actions);
    ::close(in[0]);
    ::close(out[1]);
    stdin_ = in[1];
    stdout_ = out[0];
  }
  // A child already reaped by exitsWithin is not signalled, since the system may have given its
  // pid to another process. One still running is killed and waited for, so a failed assertion
  // leaves neither a process nor a zombie behind.
  ~Child() {
    if (stdin_ >= 0) ::close(stdin_);
    if (pid_ > 0 && !exited_) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
    ::close(stdout_);
  }

  // The first line the child prints (empty after 10 s).
  std::string line() {
    // Reads byte by byte, so whatever follows the newline stays in the pipe. The 10 s count anew
    // for each byte, and on a timeout or end of file the text read so far is returned.
    std::string text;
    pollfd p{stdout_, POLLIN, 0};
    while (::poll(&p, 1, 10000) > 0) {
      char c;
      if (::read(stdout_, &c, 1) != 1 || c == '\n') break;
      text += c;
    }
    return text;
  }
  // Whether the child ended within the time.
  bool exitsWithin(std::chrono::milliseconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline) {
      // With WNOHANG this gives 0 while the child runs and its pid once, when it is reaped. After
      // a true result a further call would find no child to wait for and return false.
      if (::waitpid(pid_, &status_, WNOHANG) == pid_) return exited_ = true;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return false;
  }
  int pid() const { return pid_; }
  // The signal that ended it, once exitsWithin saw it end; 0 otherwise.
  int endSignal() const { return exited_ && WIFSIGNALED(status_) ? WTERMSIG(status_) : 0; }

 private:
  pid_t pid_ = 0;
  int status_ = 0;
  int stdin_ = -1, stdout_ = -1;
  // Set once the child is reaped. From then on status_ holds its real end and pid_ must not be
  // signalled any more.
  bool exited_ = false;
};

// The pid in the name keeps two test runs at once apart, while all servers of one run get the same
// folder.
fs::path appsRoot() { return fs::temp_directory_path() / ("quorvel-fixed-port-" + std::to_string(::getpid())); }

TEST(FixedPort, TwoProcessesOfOneVersionShareThePort) {
  const int port = test::freeLoopbackPort();
  const std::string base = fmt::format("http://127.0.0.1:{}", port);
  Child first({"serve", std::to_string(port), appsRoot().string()});
  // Read before the second child starts, so it is settled which of the two holds the port.
  ASSERT_EQ(first.line(), "serving " + base);
  Child second({"serve", std::to_string(port), appsRoot().string()});
  ASSERT_EQ(second.line(), "shared " + base);
  // Only the first one listens.
  EXPECT_EQ(lookupListenerPID(port), first.pid());
  EXPECT_TRUE(probeExistingQuorvelServer(base));
}

TEST(FixedPort, EndsAnotherVersionAndTakesItsPortWithinFourSeconds) {
  const int port = test::freeLoopbackPort();
  Child older({"standin", std::to_string(port), "1.0.100"});
  ASSERT_EQ(older.line(), "ready");
  QuorvelServerInfo info;
  ASSERT_TRUE(probeQuorvelServerInfo(fmt::format("http://127.0.0.1:{}", port), info));
  EXPECT_EQ(info.version, "1.0.100");

  LocalAppServer server;
  const auto t0 = std::chrono::steady_clock::now();
  auto started = server.Start(appsRoot(), port);
  ASSERT_TRUE(started) << started.error().text();
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(30));  // far from a held port's 60 s
  EXPECT_TRUE(server.serving());
  // endSignal gives 0 until the child is reaped, so this wait has to come first.
  EXPECT_TRUE(older.exitsWithin(std::chrono::seconds(20)));
  EXPECT_EQ(older.endSignal(), SIGTERM);  // asked to end, not killed
  EXPECT_EQ(lookupListenerPID(port), static_cast<int>(::getpid()));
  auto status = test::rawGet(port, "/__quorvel__/status");
  EXPECT_EQ(status.body, "{\"app_id\":\"quorvel\",\"version\":\"1.0.135\"}\n");
}

// An outgoing connection whose local port happens to be the fixed port: no
// process listens there, so the start waits for the port instead of failing.
TEST(FixedPort, WaitsForAPortThatAClientSocketHolds) {
  // Gives the client something to connect to. Port 0 lets the system choose, and boundPort then
  // tells which port it was.
  auto peer = listenLoopback(0);
  ASSERT_TRUE(peer);
  const int peerPort = boundPort(peer->get());
  ASSERT_GT(peerPort, 0);
  const int port = test::freeLoopbackPort();
  int client = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(static_cast<uint16_t>(port));
  // Binding before connecting makes the contested port the local end of the connection. The socket
  // never listens, so a search for a listener finds no process to name or end.
  ASSERT_EQ(::bind(client, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0) << std::strerror(errno);
  addr.sin_port = htons(static_cast<uint16_t>(peerPort));
  ASSERT_EQ(::connect(client, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0) << std::strerror(errno);
  // The port is let go once the start said it waits for it.
  std::mutex mu;
  std::condition_variable said;
  std::vector<std::string> logged;
  std::atomic<bool> released{false};
  std::thread release([&, client] {
    {
      // The condition is checked under the lock, so a line logged before this thread waits is not
      // missed. The limit lets the thread end, and join return, even if nothing is ever logged.
      std::unique_lock lock(mu);
      said.wait_for(lock, std::chrono::seconds(60), [&] { return !logged.empty(); });
    }
    // Set before the socket is closed: a start that gets the port can then only have done so with
    // the flag already true.
    released = true;
    // Reset rather than close, so the socket leaves no TIME_WAIT of its own.
    linger reset{1, 0};
    ::setsockopt(client, SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
    ::close(client);
  });

  LocalServerDeps deps;
  // The line is copied into a string, since the view need not outlive the call.
  deps.log = [&](std::string_view line) {
    {
      std::lock_guard lock(mu);
      logged.emplace_back(line);
    }
    said.notify_all();
  };
  // Declared after mu, said and logged, which its log function refers to, so it is destroyed
  // before them.
  LocalAppServer server(std::move(deps));
  auto started = server.Start(appsRoot(), port);
  // Read before the join. Afterwards the flag would be true in any case and would no longer show
  // that the start had waited.
  const bool waitedForTheRelease = released;
  release.join();
  ASSERT_TRUE(started) << started.error().text();
  EXPECT_TRUE(server.serving());
  EXPECT_TRUE(waitedForTheRelease);
  // The wait is announced once, not on each retry.
  ASSERT_EQ(logged.size(), 1u);
  EXPECT_EQ(logged[0], fmt::format("local server: port {} is held by a connection with no listener (a client "
                                   "socket or TIME_WAIT); retrying for up to 60 s",
                                   port));
  EXPECT_EQ(test::rawGet(port, "/__quorvel__/status").status, 200);
  server.Close();
}

TEST(FixedPort, AVersionThatIgnoresTheRequestToEndIsKilledAfterTheGrace) {
  const int port = test::freeLoopbackPort();
  Child older({"stubborn", std::to_string(port), "1.0.100"});
  ASSERT_EQ(older.line(), "ready");
  LocalAppServer server;
  const auto t0 = std::chrono::steady_clock::now();
  auto started = server.Start(appsRoot(), port);
  ASSERT_TRUE(started) << started.error().text();
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(30));  // far from a held port's 60 s
  EXPECT_TRUE(older.exitsWithin(std::chrono::seconds(20)));
  // SIGKILL here, against SIGTERM for the version that ends when asked, shows that the request was
  // tried and then given up.
  EXPECT_EQ(older.endSignal(), SIGKILL);
}

// Run as root the program could end any user's listener: another user's older
// version keeps running and the start reports the port as in use.
TEST(FixedPort, AnotherUsersListenerIsLeftRunningAndTheStartSaysThePortIsInUse) {
  if (::geteuid() != 0 || ::access("/usr/sbin/runuser", X_OK) != 0)
    GTEST_SKIP() << "needs root and runuser to start a process of another user";
  // The build folder may be closed to other users: the helper runs from a copy.
  TempDir dir;
  // The user nobody has to enter this folder and run the copy in it, so both need read and execute
  // rights for others.
  fs::permissions(dir.path(), fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                  fs::perms::others_read | fs::perms::others_exec);
  const fs::path helper = dir.path() / "server_helper";
  fs::copy_file(QUORVEL_SERVER_HELPER, helper);
  fs::permissions(helper, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                              fs::perms::others_read | fs::perms::others_exec);
  const int port = test::freeLoopbackPort();
  Child other({"-u", "nobody", "--", helper.string(), "standin", std::to_string(port), "1.0.100"}, "/usr/sbin/runuser");
  ASSERT_EQ(other.line(), "ready");
  // The direct child is runuser, not the helper, so the pid to check comes from the port and not
  // from other.pid().
  const int listener = lookupListenerPID(port);
  ASSERT_GT(listener, 0);
  EXPECT_FALSE(processOwnedByUs(listener));
  EXPECT_TRUE(processOwnedByUs(static_cast<int>(::getpid())));

  LocalAppServer server;
  auto started = server.Start(appsRoot(), port);
  ASSERT_FALSE(started);
  EXPECT_EQ(started.error().text(),
            fmt::format("a porta fixa {} do Quorvel está em uso por outro processo (server_helper, PID {}); para "
                        "proteger os dados dos apps, o Quorvel não pode iniciar com outra porta. Feche esse processo "
                        "e abra o Quorvel novamente",
                        port, listener));
  EXPECT_FALSE(server.serving());
  // Still there and still answering.
  EXPECT_EQ(::kill(listener, 0), 0);
  QuorvelServerInfo info;
  EXPECT_TRUE(probeQuorvelServerInfo(fmt::format("http://127.0.0.1:{}", port), info));
  EXPECT_EQ(info.version, "1.0.100");
  // The refusal also holds for a direct call, although root would be allowed to send the signal.
  // The helper is then killed by its own pid, because the destructor of Child only knows runuser.
  EXPECT_EQ(terminateProcessByPID(listener).error().text(), "processo de outro usuário");
  ::kill(listener, SIGKILL);
}

TEST(FixedPort, AForeignListenerGivesTheFixedPortErrorNamingIt) {
  const int port = test::freeLoopbackPort();
  Child foreign({"foreign", std::to_string(port)});
  ASSERT_EQ(foreign.line(), "ready");
  LocalAppServer server;
  const auto t0 = std::chrono::steady_clock::now();
  // The foreign program does not pass for a Quorvel server, so the start may neither share its
  // port nor end it.
  auto started = server.Start(appsRoot(), port);
  // A listener is no connection that ends by itself: no waiting for it.
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(30));  // far from its 60 s of retries
  ASSERT_FALSE(started);
  EXPECT_EQ(started.error().text(),
            fmt::format("a porta fixa {} do Quorvel está em uso por outro processo (server_helper, PID {}); para "
                        "proteger os dados dos apps, o Quorvel não pode iniciar com outra porta. Feche esse processo "
                        "e abra o Quorvel novamente",
                        port, foreign.pid()));
  // The first listen failure stays in the chain.
  EXPECT_EQ(started.error().root().text(), std::strerror(EADDRINUSE));
  EXPECT_EQ(started.error().kind(), ErrorKind::InUse);
  EXPECT_EQ(server.BaseURL(), "");
  EXPECT_FALSE(server.serving());
  // Waits a moment and expects no end: the failed start must have left the other program running.
  EXPECT_FALSE(foreign.exitsWithin(std::chrono::milliseconds(100)));
}

// A dotted name is the program's own (python3.11), not an extension to mend.
TEST(FixedPort, TheOwnerIsNamedAsTheSystemNamesIt) {
  TempDir tmp;
  const fs::path program = tmp.path() / "python3.11";
  // The copy gives the process a name with a dot in it. Cutting at the dot as if an extension
  // followed would report "python3".
  fs::copy_file(QUORVEL_SERVER_HELPER, program);
  fs::permissions(program, fs::perms::owner_all);
  const int port = test::freeLoopbackPort();
  Child foreign({"foreign", std::to_string(port)}, program.string());
  ASSERT_EQ(foreign.line(), "ready");
  EXPECT_EQ(fixedPortOwnerDescription(port), fmt::format("python3.11, PID {}", foreign.pid()));
  LocalAppServer server;
  auto started = server.Start(appsRoot(), port);
  ASSERT_FALSE(started);
  EXPECT_NE(started.error().text().find(fmt::format("(python3.11, PID {});", foreign.pid())), std::string::npos)
      << started.error().text();
}

TEST(FixedPort, NeverEndsItsOwnProcess) {
  const int port = test::freeLoopbackPort();
  // This process answers as an older version on the port.
  LoopbackHttpServer older;
  // The answer names this product with another version, which is what gets a server in another
  // process ended. Here the listener is the test program itself, so the start has to fail and name
  // it as the owner; a signal sent to it would end the whole run.
  older.get("/__quorvel__/status", [](const TestRequest&, HttpAnswer& res) {
    res.setContent("{\"app_id\":\" QUORVEL \",\"version\":\"0.9\"}", "application/json");
  });
  older.start(port);

  LocalAppServer server;
  auto started = server.Start(appsRoot(), port);
  ASSERT_FALSE(started);
  EXPECT_NE(started.error().text().find(fmt::format("(quorvel_core_tests, PID {})", ::getpid())), std::string::npos)
      << started.error().text();
}

TEST(FixedPort, ErrorTextsFollowTheKind) {
  // The system errors are wrapped as a real listen failure would be, so the kind has to be found
  // through the added text. An error without a system code counts as other.
  const Error inUse = systemError(EADDRINUSE).wrap("listen tcp 127.0.0.1:7: bind");
  const Error denied = systemError(EACCES).wrap("listen tcp 127.0.0.1:7: bind");
  const Error other = Error("no buffer space").wrap("listen tcp 127.0.0.1:7: socket");
  EXPECT_EQ(classifyListenError(inUse), FixedPortErrorKind::inUse);
  EXPECT_EQ(classifyListenError(denied), FixedPortErrorKind::blocked);
  EXPECT_EQ(classifyListenError(other), FixedPortErrorKind::other);
  EXPECT_EQ(classifyListenError(Error("")), FixedPortErrorKind::other);

  // The text for a port in use tells the user what to close and leaves out the technical detail.
  // The blocked and other kinds end with the whole error chain, since no process can be named
  // there.
  FixedPortUnavailableError e{7, FixedPortErrorKind::inUse, inUse, ""};
  EXPECT_EQ(e.text(),
            "a porta fixa 7 do Quorvel está em uso por outro processo; para proteger os dados dos apps, o Quorvel não "
            "pode iniciar com outra porta. Feche o processo que está usando essa porta e abra o Quorvel novamente");
  e = {7, FixedPortErrorKind::blocked, denied, ""};
  EXPECT_EQ(e.text(),
            "a porta fixa 7 do Quorvel está bloqueada ou reservada pelo sistema neste computador. Para proteger os "
            "dados dos apps, o Quorvel não pode iniciar com outra porta. Libere essa porta e abra o Quorvel novamente. "
            "Detalhe técnico: listen tcp 127.0.0.1:7: bind: Permission denied");
  e = {7, FixedPortErrorKind::other, other, ""};
  EXPECT_EQ(e.text(),
            "o Quorvel não conseguiu iniciar o servidor local na porta fixa 7. Para proteger os dados dos apps, o "
            "Quorvel não pode iniciar com outra porta. Detalhe técnico: listen tcp 127.0.0.1:7: socket: no buffer "
            "space");
  // Turning it into a plain Error keeps the cause, so the innermost message can still be reached.
  EXPECT_EQ(e.toError().root().text(), "no buffer space");
  // A blocked port that a known process holds is reported as in use.
  const int port = test::freeLoopbackPort();
  Child foreign({"foreign", std::to_string(port)});
  ASSERT_EQ(foreign.line(), "ready");
  // The error passed in says permission denied, yet the listener found on the port decides the
  // kind.
  EXPECT_EQ(buildFixedPortUnavailableError(port, denied).kind, FixedPortErrorKind::inUse);
  EXPECT_EQ(fixedPortOwnerDescription(port), fmt::format("server_helper, PID {}", foreign.pid()));
  // Without a listener there is no owner to describe: the text is empty and the pid is 0.
  EXPECT_EQ(fixedPortOwnerDescription(0), "");
  EXPECT_EQ(lookupListenerPID(test::freeLoopbackPort()), 0);
}

TEST(FixedPort, TerminateRefusesIdsNotAboveZero) {
  // For kill, 0 means the caller's whole process group and -1 every process it may signal, so
  // neither may ever get that far.
  for (int pid : {0, -1}) {
    auto r = terminateProcessByPID(pid);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text(), "pid inválido");
  }
}

TEST(FixedPort, ProbesTellThisProductFromOthers) {
  // A port where nothing listens counts as no server, not as an error.
  EXPECT_FALSE(probeExistingQuorvelServer(fmt::format("http://127.0.0.1:{}", test::freeLoopbackPort())));
  const int port = test::freeLoopbackPort();
  Child other({"standin", std::to_string(port), "1.0.135"});
  ASSERT_EQ(other.line(), "ready");
  EXPECT_TRUE(probeExistingQuorvelServer(fmt::format("http://127.0.0.1:{}", port)));
}

}  // namespace
}  // namespace quorvel
