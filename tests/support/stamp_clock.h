#pragma once
// A clock of the test's own for the names and dates the program stamps, so a
// test knows them before it looks and a minute or a day turning over between
// two looks changes nothing.
#include <ctime>
#include <mutex>

#include "base/time_stamp.h"

namespace quorvel::test {

// The moment the local clock shows at that date and time.
inline Clock::time_point localMoment(int year, int month, int day, int hour, int minute, int second = 0) {
  std::tm tm{};
  tm.tm_year = year - 1900;
  tm.tm_mon = month - 1;
  tm.tm_mday = day;
  tm.tm_hour = hour;
  tm.tm_min = minute;
  tm.tm_sec = second;
  tm.tm_isdst = -1;
  return Clock::from_time_t(std::mktime(&tm));
}

// Stamps read `at` (moved on by `set`) for the scope; the system clock after.
class ScopedStampClock {
 public:
  explicit ScopedStampClock(Clock::time_point at = localMoment(2026, 3, 5, 14, 7)) : at_(at) {
    setStampClock([this] {
      std::lock_guard lock(mu_);
      return at_;
    });
  }
  ScopedStampClock(const ScopedStampClock&) = delete;
  ScopedStampClock& operator=(const ScopedStampClock&) = delete;
  ~ScopedStampClock() { setStampClock({}); }
  void set(Clock::time_point at) {
    std::lock_guard lock(mu_);
    at_ = at;
  }

 private:
  std::mutex mu_;
  Clock::time_point at_;
};

}  // namespace quorvel::test
