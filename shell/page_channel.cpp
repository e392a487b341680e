/*
 * Decides, message by message, whether text from a page goes on to the window's process. admit
 * counts the refusals and leaves the decision to judge, which keeps two budgets, one of messages
 * and one of bytes, refilled by the time passed between calls.
 */
#include "shell/page_channel.h"

#include <algorithm>

#include "base/random_text.h"

namespace quorvel::webhost {

PageChannelGate::PageChannelGate(std::string event, std::string secret, PageChannelLimits limits)
    : event_(std::move(event)), secret_(std::move(secret)), limits_(limits) {}

PageChannelGate::Verdict PageChannelGate::admit(std::string_view secret, std::size_t bytes, Clock::time_point now) {
  Verdict v = judge(secret, bytes, now);
  if (v != Verdict::pass) ++dropped_;
  return v;
}

PageChannelGate::Verdict PageChannelGate::judge(std::string_view secret, std::size_t bytes, Clock::time_point now) {
  // A gate without a secret or an event name refuses everything under this verdict.
  if (!open() || !sameSecretText(secret, secret_)) return Verdict::wrongSecret;
  if (bytes > limits_.largestMessage) return Verdict::tooLarge;
  if (!started_) {
    started_ = true;
    // The first message finds full budgets, since last_ holds no real time yet.
    messages_ = limits_.burstMessages;
    bytes_ = limits_.burstBytes;
  } else if (now > last_) {
    const double seconds = std::chrono::duration<double>(now - last_).count();
    messages_ = std::min(limits_.burstMessages, messages_ + seconds * limits_.messagesPerSecond);
    bytes_ = std::min(limits_.burstBytes, bytes_ + seconds * limits_.bytesPerSecond);
  }
  // last_ never moves back; otherwise an older now would let the same stretch of time refill the
  // budgets twice.
  last_ = std::max(last_, now);
  const double size = static_cast<double>(bytes);
  if (messages_ < 1 || bytes_ < size) return Verdict::tooFast;
  messages_ -= 1;
  bytes_ -= size;
  return Verdict::pass;
}

const char* verdictText(PageChannelGate::Verdict verdict) {
  switch (verdict) {
    case PageChannelGate::Verdict::pass: return "pass";
    case PageChannelGate::Verdict::wrongSecret: return "without the window's secret";
    case PageChannelGate::Verdict::tooLarge: return "too large";
    case PageChannelGate::Verdict::tooFast: return "over the channel's rate";
  }
  return "";
}

}  // namespace quorvel::webhost
