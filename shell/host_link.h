#pragma once
// One connection of this process to the web host of its data root: found on
// its socket, or the host started first (every process that finds none
// starts one; the host's lock elects a single winner). Requests wait for
// their reply; whatever else the host sends goes to the owner's handler.
// A connection that ends can be made again: each one has a generation.
#include <sys/types.h>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "base/error.h"
#include "base/executor.h"
#include "shell/protocol.h"

namespace quorvel::webhost {

inline constexpr const char* kLostText = "conexão com o host de janelas perdida";

class HostLink : public std::enable_shared_from_this<HostLink> {
 public:
  struct Handlers {
    // Every message of the host but replies, on the reader thread, its fields checked.
    std::function<void(const Message&, std::uint64_t generation)> onMessage;
    // The connection of that generation ended without stop().
    std::function<void(std::uint64_t generation)> onLost;
  };

  static std::shared_ptr<HostLink> make(Handlers handlers);
  ~HostLink();

  // Connects unless connected; starts the host when none answers.
  Status connect();
  // Sends one message; with a generation, only while that connection lasts
  // (an answer meant for a host that died must not reach its successor).
  Status send(const Message& message, std::uint64_t generation = 0);
  // The same with its text field `key` sent after it as raw bytes, when the
  // host reads them so (hostTakesRawText), else inside the message.
  Status sendWithText(Message message, std::string_view key, const std::string& text, std::uint64_t generation);
  Result<Message> request(const std::string& op, const Message& args = Message::object());
  // A request whose answer nobody waits for.
  void post(const std::string& op, const Message& args = Message::object());
  std::uint64_t generation() const;
  // Whether the host of the current connection takes a result's value as its
  // JSON text ("valueText"), which it hands to the page without reading it.
  bool hostTakesValueText() const { return valueText_.load(); }
  bool hostTakesRawText() const { return rawText_.load(); }
  // The WebKitGTK version the host of the last greeting runs, as [major,
  // minor, micro]; null when it did not say.
  Message hostWebKit() const;
  // Ends the connection for good: nothing connects again.
  void stop();

 private:
  explicit HostLink(Handlers handlers) : handlers_(std::move(handlers)) {}
  Status sendParts(const std::string& line, std::string_view text, std::uint64_t generation);
  // Whether the host greeted this connection (false: it ended first).
  void readLoop(int fd, std::uint64_t generation, std::shared_ptr<std::promise<Status>> greeted);

  struct Pending {
    std::promise<Result<Message>> promise;
  };

  Handlers handlers_;
  std::mutex connectMu_, writeMu_;
  mutable std::mutex mu_;
  int fd_ = -1;
  std::uint64_t generation_ = 0;
  bool stopped_ = false;
  std::atomic<bool> valueText_{false};
  std::atomic<bool> rawText_{false};
  Message webKit_;
  std::int64_t nextId_ = 1;
  std::map<std::int64_t, std::shared_ptr<Pending>> pending_;
  // The readers of the connections, each keeping the link alive while it
  // reads. A reader that loses its host opens the next connection, whose
  // reader runs beside it. Last: it goes first when the link goes.
  Executor readers_{"host-link", 8};
};

// The host's log file for this data root (where its own messages go).
std::string hostLogPath();

}  // namespace quorvel::webhost
