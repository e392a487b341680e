/*
 * Checks how a link reacts when its first connection brings no greeting, using a small host thread
 * on a real Unix socket. Each case points the runtime folder at a temporary directory, starts the
 * host on the socket path found there, and lets the link connect. The result is judged by the
 * error text and by how many connections the host accepted. The link must be stopped before the
 * host goes away, since the host's thread is joined.
 */
#include "shell/host_link.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "shell/host_paths.h"
#include "tests/support/temp_dir.h"

namespace quorvel::webhost {
namespace {

// A host on the link's socket that answers each connection's hello with the
// next of its lines ("" hangs up without a word).
class ScriptedHost {
 public:
  ScriptedHost(const std::filesystem::path& socket, std::vector<std::string> answers) : answers_(std::move(answers)) {
    fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", socket.c_str());
    ::unlink(socket.c_str());
    EXPECT_EQ(::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    EXPECT_EQ(::listen(fd_, 8), 0);
    // Started after listen(), so a link can connect as soon as the constructor returns. One
    // connection is served per answer, in order.
    thread_ = std::jthread([this] {
      for (const auto& answer : answers_) {
        const int c = ::accept(fd_, nullptr, nullptr);
        if (c < 0) return;
        // Counted before anything is answered, so the number is settled once connect() has its
        // answer.
        ++accepted_;
        char buf[4096];
        std::string hello;
        // A stream may deliver the hello in pieces, so reading goes on to the newline.
        while (hello.find('\n') == std::string::npos) {
          const ssize_t n = ::recv(c, buf, sizeof buf, 0);
          if (n <= 0) break;
          hello.append(buf, static_cast<std::size_t>(n));
        }
        if (answer.empty()) {
          ::close(c);
          continue;
        }
        const std::string line = answer + "\n";
        (void)::send(c, line.data(), line.size(), MSG_NOSIGNAL);
        // A host that refuses hangs up; one that greets stays until the link lets go.
        if (answer.find("\"welcome\"") != std::string::npos)
          while (::recv(c, buf, sizeof buf, 0) > 0) {
          }
        ::close(c);
      }
    });
  }
  ~ScriptedHost() {
    ::shutdown(fd_, SHUT_RDWR);
    // Assigning an empty thread joins the old one. The shutdown before it wakes a pending
    // accept(), as in the refusal case, where the second answer is never asked for.
    thread_ = {};
    ::close(fd_);
  }
  int accepted() const { return accepted_.load(); }

 private:
  std::vector<std::string> answers_;
  int fd_ = -1;
  std::atomic<int> accepted_{0};
  std::jthread thread_;
};

// A connection lost before the greeting is tried again; a refusal is final.
TEST(HostLink, RetriesALostGreetingButNotARefusal) {
  struct Case {
    std::vector<std::string> answers;
    std::string error;  // "" connects
    int connections;
  };
  const Case cases[] = {
      {{"", R"({"type":"welcome","v":1})"}, "", 2},
      {{R"({"type":"refused","error":"outra versão"})", R"({"type":"welcome","v":1})"},
       "o host de janelas recusou a conexão: outra versão", 1},
  };
  for (const auto& c : cases) {
    TempDir runtime;
    ScopedEnv xdg("XDG_RUNTIME_DIR", runtime.path().string());
    ScopedEnv appdata("APPDATA", (runtime.path() / "data").string());
    auto paths = hostPaths();
    ASSERT_TRUE(paths) << paths.error().text();
    ScriptedHost host(paths->socket, c.answers);
    auto link = HostLink::make({});
    auto connected = link->connect();
    EXPECT_EQ(connected ? std::string() : connected.error().text(), c.error);
    EXPECT_EQ(host.accepted(), c.connections);
    // The thread of a greeted connection waits in recv() until the link closes its end, and the
    // host's destructor would wait with it.
    link->stop();
  }
}

}  // namespace
}  // namespace quorvel::webhost
