#include "shell/host_link.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <thread>

#include <fmt/format.h>

#include "base/build_settings.h"
#include "base/paths.h"
#include "platform/process.h"
#include "shell/host_paths.h"
#include "shell/host_executable.h"

namespace quorvel::webhost {
namespace {

using namespace std::chrono_literals;

// A lost link is worth another try; any other failure is not.
std::unexpected<Error> lost() { return fail(kLostText, ErrorKind::Closed); }

Result<int> connectOnce(const std::filesystem::path& socketPath) {
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return fail(std::string("socket: ") + std::strerror(errno));
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", socketPath.c_str());
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    int e = errno;
    ::close(fd);
    return fail(systemError(e));
  }
  return fd;
}

// The fd the host gets for its word to this process (see kWebHostOption).
constexpr int kStarterFd = 3;

// Starts the host detached from this process (its own session, no zombie
// left behind): the host outlives the window that started it. Gives the read
// end of the host's word, -1 when no host could be started.
int spawnHost(const std::string& exe, const std::filesystem::path& logPath) {
  // The host serves this data root even when this process overrides it.
  std::string root = productRootDir().string();
  int word[2];
  if (::pipe2(word, O_CLOEXEC) != 0) return -1;
  int log = ::open(logPath.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
  // The host outlives this process: nothing else this process has open
  // (pipes of the program that started it, listening sockets) stays open in
  // the host and its web processes for their whole life.
  auto started = systemProcessLauncher().startDetached({.exe = exe,
                                                        .args = {kWebHostOption, root, std::to_string(kStarterFd)},
                                                        .workdir = {},
                                                        .logFd = log,
                                                        .keptFd = word[1],
                                                        .keptFdAs = kStarterFd});
  if (log >= 0) ::close(log);
  ::close(word[1]);
  if (!started) {
    std::fprintf(stderr, "web host: %s\n", started.error().text().c_str());
    ::close(word[0]);
    return -1;
  }
  return word[0];
}

// The host's word: a byte, 0 when it ended without one, -1 while it has not spoken.
int hostWord(int fd, int waitMs) {
  pollfd p{fd, POLLIN, 0};
  int n = ::poll(&p, 1, waitMs);
  if (n <= 0) return -1;
  char word = 0;
  ssize_t got;
  do {
    got = ::read(fd, &word, 1);
  } while (got < 0 && errno == EINTR);
  return got == 1 ? static_cast<unsigned char>(word) : 0;
}

// The last line the host wrote to its log: why it ended, as a rule.
std::string lastLogLine(const std::filesystem::path& log) {
  FILE* f = std::fopen(log.c_str(), "r");
  if (!f) return {};
  std::fseek(f, 0, SEEK_END);
  long size = std::ftell(f);
  if (size <= 0) {
    std::fclose(f);
    return {};
  }
  std::string tail(static_cast<std::size_t>(std::min(size, 4096L)), '\0');
  std::fseek(f, size - static_cast<long>(tail.size()), SEEK_SET);
  tail.resize(std::fread(tail.data(), 1, tail.size(), f));
  std::fclose(f);
  while (!tail.empty() && (tail.back() == '\n' || tail.back() == '\r')) tail.pop_back();
  auto nl = tail.rfind('\n');
  return nl == std::string::npos ? tail : tail.substr(nl + 1);
}

Result<int> connectOrStartHost() {
  auto paths = hostPaths();
  if (!paths) return std::unexpected(paths.error());
  if (auto fd = connectOnce(paths->socket)) return *fd;
  auto host = webHostExecutable();
  if (!host) return std::unexpected(host.error());
  const std::string exe = host->string();
  // The host says when it listens, or that another host (the winner of a
  // start race) holds the root. One that ends without a word could not start:
  // it is started once more, and a second such end is the answer. One that
  // says nothing (or a winner that never listens) is waited for, and started
  // again every few seconds, up to the limit.
  auto start = std::chrono::steady_clock::now();
  auto lastSpawn = start - 1h;
  int word = -1;
  int endedWithoutWord = 0;
  std::string lastError;
  while (std::chrono::steady_clock::now() - start < 40s) {
    if (std::chrono::steady_clock::now() - lastSpawn > 6s) {
      if (word >= 0) ::close(word);
      word = spawnHost(exe, paths->log);
      lastSpawn = std::chrono::steady_clock::now();
    }
    if (word >= 0) {
      int said = hostWord(word, 20);
      if (said >= 0) {
        ::close(word);
        word = -1;
      }
      if (said == 0) {
        lastError = lastLogLine(paths->log);
        if (++endedWithoutWord >= 2)
          return fail(fmt::format("não foi possível iniciar o host de janelas: ele terminou ao iniciar ({}); veja {}",
                                  lastError.empty() ? "sem mensagem" : lastError, paths->log.string()));
        lastSpawn = start - 1h;
      }
    } else {
      std::this_thread::sleep_for(20ms);
    }
    auto fd = connectOnce(paths->socket);
    if (fd) {
      if (word >= 0) ::close(word);
      return *fd;
    }
    lastError = fd.error().text();
  }
  if (word >= 0) ::close(word);
  return fail(fmt::format("não foi possível iniciar o host de janelas ({}); veja {}", lastError, paths->log.string()));
}

}  // namespace

std::string hostLogPath() {
  auto paths = hostPaths();
  return paths ? paths->log.string() : std::string();
}

std::shared_ptr<HostLink> HostLink::make(Handlers handlers) {
  return std::shared_ptr<HostLink>(new HostLink(std::move(handlers)));
}

HostLink::~HostLink() {
  std::lock_guard l(mu_);
  if (fd_ >= 0) ::close(fd_);
}

Status HostLink::connect() {
  std::lock_guard lock(connectMu_);
  {
    std::lock_guard l(mu_);
    if (stopped_) return lost();
    if (fd_ >= 0) return ok();
  }
  // A host that has just died may still take a connection into its queue and
  // then drop it: a connection counts once the host has greeted it.
  Status last = lost();
  for (int attempt = 0; attempt < 5; ++attempt) {
    auto fd = connectOrStartHost();
    if (!fd) return std::unexpected(fd.error());
    std::uint64_t generation;
    {
      std::lock_guard l(mu_);
      if (stopped_) {
        ::close(*fd);
        return lost();
      }
      fd_ = *fd;
      generation = ++generation_;
    }
    auto greeted = std::make_shared<std::promise<Status>>();
    auto welcome = greeted->get_future();
    if (auto s = send({{"type", "hello"}, {"v", kProtocolVersion}, {"pid", ::getpid()}, {"version", settings::kProductVersion}});
        !s) {
      std::lock_guard l(mu_);
      ::close(*fd);
      fd_ = -1;
      last = s;
      continue;
    }
    // The reader keeps the link alive for as long as it reads.
    readers_.post([self = shared_from_this(), fd = *fd, generation, greeted] { self->readLoop(fd, generation, greeted); });
    last = welcome.get();
    if (last) return ok();
    if (last.error().kind() != ErrorKind::Closed) return last;  // refused: trying again changes nothing
    std::this_thread::sleep_for(50ms);
  }
  return last;
}

namespace {

Status sendAll(int fd, std::string_view bytes) {
  std::size_t off = 0;
  while (off < bytes.size()) {
    ssize_t n = ::send(fd, bytes.data() + off, bytes.size() - off, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return lost();
    off += static_cast<std::size_t>(n);
  }
  return ok();
}

}  // namespace

Status HostLink::send(const Message& message, std::uint64_t generation) {
  return sendParts(encodeMessage(message), {}, generation);
}

Status HostLink::sendWithText(Message message, std::string_view key, const std::string& text,
                              std::uint64_t generation) {
  if (!hostTakesRawText()) {
    message[std::string(key)] = text;
    return send(message, generation);
  }
  return sendParts(encodeMessageHead(std::move(message), key, text.size()), text, generation);
}

// The line and the text after it go out together: another thread's message
// must not land between them.
Status HostLink::sendParts(const std::string& line, std::string_view text, std::uint64_t generation) {
  std::lock_guard w(writeMu_);
  int fd;
  {
    std::lock_guard l(mu_);
    if (generation != 0 && generation != generation_) return lost();
    fd = fd_;
  }
  if (fd < 0) return lost();
  if (auto s = sendAll(fd, line); !s) return s;
  return sendAll(fd, text);
}

Result<Message> HostLink::request(const std::string& op, const Message& args) {
  if (auto s = connect(); !s) return std::unexpected(s.error());
  auto pending = std::make_shared<Pending>();
  auto future = pending->promise.get_future();
  std::int64_t id;
  std::uint64_t generation;
  {
    std::lock_guard l(mu_);
    id = nextId_++;
    generation = generation_;
    pending_[id] = pending;
  }
  if (auto s = send({{"type", "request"}, {"id", id}, {"op", op}, {"args", args}}, generation); !s) {
    std::lock_guard l(mu_);
    // The reader may have failed it already when the connection ended.
    if (pending_.erase(id) == 0) return future.get();
    return std::unexpected(s.error());
  }
  return future.get();
}

void HostLink::post(const std::string& op, const Message& args) {
  if (!connect()) return;
  (void)send({{"type", "request"}, {"id", 0}, {"op", op}, {"args", args}});
}

Message HostLink::hostWebKit() const {
  std::lock_guard l(mu_);
  return webKit_;
}

std::uint64_t HostLink::generation() const {
  std::lock_guard l(mu_);
  return generation_;
}

void HostLink::stop() {
  std::lock_guard l(mu_);
  stopped_ = true;
  if (fd_ >= 0) ::shutdown(fd_, SHUT_RDWR);
}

void HostLink::readLoop(int fd, std::uint64_t generation, std::shared_ptr<std::promise<Status>> greeted) {
  MessageReader reader;
  std::string refusal;
  bool welcomed = false;
  char buf[65536];
  for (bool broken = false; !broken;) {
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    reader.feed(std::string_view(buf, static_cast<std::size_t>(n)));
    for (;;) {
      auto msg = reader.next();
      if (!msg) {
        std::fprintf(stderr, "web host: %s\n", msg.error().text().c_str());
        broken = true;
        break;
      }
      if (!*msg) break;
      const Message& m = **msg;
      if (auto s = checkMessage(m); !s) {
        std::fprintf(stderr, "web host: dropped a message of the host: %s\n", s.error().text().c_str());
        continue;
      }
      const auto& type = m["type"].get_ref<const std::string&>();
      if (type == "reply") {
        std::shared_ptr<Pending> p;
        {
          std::lock_guard l(mu_);
          auto it = pending_.find(m["id"].get<std::int64_t>());
          if (it == pending_.end()) continue;
          p = it->second;
          pending_.erase(it);
        }
        if (m["ok"].get<bool>())
          p->promise.set_value(m.contains("value") ? m["value"] : Message());
        else
          p->promise.set_value(fail(errorOf(m, "falha no host de janelas")));
        continue;
      }
      if (type == "welcome" && !welcomed) {
        welcomed = true;
        valueText_ = m.value("valueText", false);
        rawText_ = m.value("rawText", false);
        {
          std::lock_guard l(mu_);
          webKit_ = m.contains("webkit") ? m["webkit"] : Message();
        }
        greeted->set_value(ok());
        continue;
      }
      if (type == "refused" && m.contains("error")) refusal = m["error"].get<std::string>();
      try {
        if (handlers_.onMessage) handlers_.onMessage(m, generation);
      } catch (const std::exception& e) {
        std::fprintf(stderr, "web host: a message of the host: %s\n", e.what());
      }
    }
  }
  std::map<std::int64_t, std::shared_ptr<Pending>> pending;
  bool stopped;
  {
    std::lock_guard l(mu_);
    stopped = stopped_;
    if (fd_ == fd) {
      ::close(fd_);
      fd_ = -1;
    }
    pending.swap(pending_);
  }
  const Error why = refusal.empty() ? lost().error()
                                    : Error("o host de janelas recusou a conexão: " + refusal, ErrorKind::Refused);
  for (auto& [_, p] : pending) p->promise.set_value(fail(why));
  if (!welcomed) {
    greeted->set_value(fail(why));
    return;
  }
  if (!stopped && handlers_.onLost) handlers_.onLost(generation);
}

}  // namespace quorvel::webhost
