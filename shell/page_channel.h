#pragma once
// The page channel of a window: any page it shows, of any origin, may post
// text messages that reach the window's process as one named event. Frames
// of other sites share the page's message handlers, so a message counts only
// with the secret the window's process gave; and a page that floods the
// channel is held to a steady rate, so that it cannot bury the process.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace quorvel::webhost {

// The handler's name under `window.webkit.messageHandlers`.
inline constexpr const char* kPageChannelHandler = "quorvelPage";
// The script world of the browser's own scripts: the page's scripts share
// its document but none of its functions, prototypes or values, and the
// page channel exists only there.
inline constexpr const char* kBrowserWorld = "quorvel-browser";
// What a browser window answers a script meant for an outside page while it
// shows another (the program's own page above all).
inline constexpr const char* kNotOutsidePage =
    "o Navegador Interno só executa scripts em páginas http://, https:// ou about:blank";

struct PageChannelLimits {
  // A message of the page's bridge route may be as large (64 MiB); a larger
  // one would not cross to the window process in one line.
  std::size_t largestMessage = std::size_t{64} << 20;
  // A capture sends its two largest fields (128 MiB each) in pieces at
  // once: the bursts take that whole, the rates refill them.
  double burstMessages = 4096;
  double messagesPerSecond = 1000;
  double burstBytes = double(std::size_t{320} << 20);
  double bytesPerSecond = double(std::size_t{64} << 20);
};

class PageChannelGate {
 public:
  using Clock = std::chrono::steady_clock;
  enum class Verdict { pass, wrongSecret, tooLarge, tooFast };

  PageChannelGate() = default;
  PageChannelGate(std::string event, std::string secret, PageChannelLimits limits = {});

  bool open() const { return !secret_.empty() && !event_.empty(); }
  const std::string& event() const { return event_; }
  const std::string& secret() const { return secret_; }
  std::size_t largestMessage() const { return limits_.largestMessage; }
  // How many messages were refused so far.
  std::uint64_t dropped() const { return dropped_; }
  // Whether a message of `bytes` with `secret` goes on now; only one that
  // passes takes from the budgets.
  Verdict admit(std::string_view secret, std::size_t bytes, Clock::time_point now);

 private:
  Verdict judge(std::string_view secret, std::size_t bytes, Clock::time_point now);

  std::string event_, secret_;
  PageChannelLimits limits_;
  double messages_ = 0, bytes_ = 0;
  Clock::time_point last_{};
  bool started_ = false;
  std::uint64_t dropped_ = 0;
};


const char* verdictText(PageChannelGate::Verdict verdict);

}  // namespace quorvel::webhost
