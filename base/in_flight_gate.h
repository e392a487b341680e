#pragma once
// Counts the calls in progress through something that is about to go away:
// its end closes the gate, waits for those inside, and refuses later ones.
#include <chrono>
#include <condition_variable>
#include <mutex>

namespace quorvel {

class InFlightGate {
 public:
  // False once closed: the caller must not go on.
  bool enter() {
    std::lock_guard lock(mu_);
    if (closed_) return false;
    ++active_;
    return true;
  }
  void leave() {
    std::lock_guard lock(mu_);
    if (--active_ == 0) idle_.notify_all();
  }
  void closeAndWait() {
    std::unique_lock lock(mu_);
    closed_ = true;
    idle_.wait(lock, [&] { return active_ == 0; });
  }
  // As closeAndWait, giving up after `limit`; false when calls were still inside.
  bool closeAndWait(std::chrono::milliseconds limit) {
    std::unique_lock lock(mu_);
    closed_ = true;
    return idle_.wait_for(lock, limit, [&] { return active_ == 0; });
  }

  // Enters for one scope; `entered` tells whether it did.
  class Pass {
   public:
    explicit Pass(InFlightGate& gate) : gate_(gate), entered_(gate.enter()) {}
    ~Pass() {
      if (entered_) gate_.leave();
    }
    Pass(const Pass&) = delete;
    Pass& operator=(const Pass&) = delete;
    bool entered() const { return entered_; }

   private:
    InFlightGate& gate_;
    const bool entered_;
  };

 private:
  std::mutex mu_;
  std::condition_variable idle_;
  int active_ = 0;
  bool closed_ = false;
};

}  // namespace quorvel
