/*
 * Writes moments as local-time text and reads stored text back into moments. The reader walks a
 * position through the text one piece at a time and accepts a layout only if it ends exactly at
 * the end. Functions that stamp the present take it from one replaceable clock behind a mutex.
 * What storedStamp writes can be parsed again, to the second, while the file and Brazilian forms
 * fit none of the layouts.
 */
#include "base/time_stamp.h"

#include <fmt/format.h>

#include <cctype>
#include <ctime>
#include <mutex>

#include "base/identifier.h"

namespace quorvel {
namespace {

std::mutex stampClockMutex;
std::function<Clock::time_point()> stampClock;

std::tm localParts(Clock::time_point t) {
  std::time_t secs = Clock::to_time_t(t);
  std::tm tm{};
  // localtime_r fills the caller's own struct, so threads do not share a result buffer.
  localtime_r(&secs, &tm);
  return tm;
}

// Reads exactly `width` digits at s[pos].
bool digits(std::string_view s, size_t& pos, int width, int& out) {
  // `pos` moves only on success, whereas `out` may hold a partial number after a failure.
  if (pos + width > s.size()) return false;
  out = 0;
  for (int k = 0; k < width; ++k) {
    char c = s[pos + k];
    if (!std::isdigit(static_cast<unsigned char>(c))) return false;
    out = out * 10 + (c - '0');
  }
  pos += width;
  return true;
}

// 2024 and 2000 are leap years, 1900 is not.
bool leapYear(int y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

// `month` indexes the table and must be 1 to 12; readLayout tests that earlier in the same
// condition.
int daysIn(int year, int month) {
  static constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  return month == 2 && leapYear(year) ? 29 : kDays[month - 1];
}

bool lit(std::string_view s, size_t& pos, char c) {
  if (pos >= s.size() || s[pos] != c) return false;
  ++pos;
  return true;
}

// year-month-day, a separator, hours:minutes[:seconds[.fraction]], then an
// optional zone; `withSeconds` and `zone` pick the layout.
bool readLayout(std::string_view s, char sep, bool withSeconds, bool zone, Clock::time_point& out) {
  size_t p = 0;
  int y, mo, d, h, mi, sec = 0;
  if (!digits(s, p, 4, y) || !lit(s, p, '-') || !digits(s, p, 2, mo) || !lit(s, p, '-') || !digits(s, p, 2, d) ||
      !lit(s, p, sep) || !digits(s, p, 2, h) || !lit(s, p, ':') || !digits(s, p, 2, mi))
    return false;
  if (withSeconds) {
    if (!lit(s, p, ':') || !digits(s, p, 2, sec)) return false;
    // A fraction needs at least one digit and is then dropped: "14:07:09.75" reads as 14:07:09.
    if (p < s.size() && (s[p] == '.' || s[p] == ',')) {
      ++p;
      size_t start = p;
      while (p < s.size() && std::isdigit(static_cast<unsigned char>(s[p]))) ++p;
      if (p == start) return false;
    }
  }
  // A day the month does not have is no date (not the next month's first days).
  if (mo < 1 || mo > 12 || d < 1 || d > daysIn(y, mo) || h > 23 || mi > 59 || sec > 59) return false;
  std::tm tm{};
  tm.tm_year = y - 1900;
  tm.tm_mon = mo - 1;
  tm.tm_mday = d;
  tm.tm_hour = h;
  tm.tm_min = mi;
  tm.tm_sec = sec;
  if (zone) {
    long offset = 0;
    if (lit(s, p, 'Z')) {
    } else if (p < s.size() && (s[p] == '+' || s[p] == '-')) {
      int sign = s[p++] == '-' ? -1 : 1, oh, om;
      if (!digits(s, p, 2, oh) || !lit(s, p, ':') || !digits(s, p, 2, om)) return false;
      if (oh > 23 || om > 59) return false;
      offset = sign * (oh * 3600L + om * 60L);
    } else {
      return false;
    }
    if (p != s.size()) return false;
    // timegm takes the fields as UTC, and subtracting the offset corrects them: for 14:07-03:00
    // the offset is -10800, which gives 17:07 UTC.
    out = Clock::from_time_t(timegm(&tm) - offset);
    return true;
  }
  if (p != s.size()) return false;
  // -1 lets mktime work out whether daylight saving applied on that date; 0 would move summer
  // times by an hour.
  tm.tm_isdst = -1;
  out = Clock::from_time_t(std::mktime(&tm));
  return true;
}

}  // namespace

std::string storedStamp(Clock::time_point t) {
  auto tm = localParts(t);
  return fmt::format("{:04}-{:02}-{:02} {:02}:{:02}:{:02}", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday, tm.tm_hour,
                     tm.tm_min, tm.tm_sec);
}

std::string fileStampOf(Clock::time_point t) {
  auto tm = localParts(t);
  return fmt::format("{:04}-{:02}-{:02}-{:02}-{:02}", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday, tm.tm_hour,
                     tm.tm_min);
}

std::string formatBrazilianDateTime(Clock::time_point t) {
  auto tm = localParts(t);
  return fmt::format("{:02}/{:02}/{:04} {:02}:{:02}", tm.tm_mday, tm.tm_mon + 1, tm.tm_year + 1900, tm.tm_hour,
                     tm.tm_min);
}

Clock::time_point stampNow() {
  std::lock_guard lock(stampClockMutex);
  // The clock runs with the mutex held, so it must not call stampNow or setStampClock itself, or
  // it would deadlock.
  return stampClock ? stampClock() : Clock::now();
}

void setStampClock(std::function<Clock::time_point()> clock) {
  std::lock_guard lock(stampClockMutex);
  stampClock = std::move(clock);
}

std::string nowStamp() { return storedStamp(stampNow()); }
std::string fileStamp() { return fileStampOf(stampNow()); }

bool parseStoredDateTime(std::string_view text, Clock::time_point& out) {
  // Each layout must read the whole text, so at most one fits. `out` is left untouched when none
  // does.
  text = trimSpace(text);
  return readLayout(text, ' ', true, false, out) || readLayout(text, ' ', false, false, out) ||
         readLayout(text, 'T', true, true, out) || readLayout(text, 'T', true, false, out);
}

std::string formatStoredDateTime(std::string_view text) {
  text = trimSpace(text);
  if (text.empty()) return {};
  Clock::time_point t;
  if (parseStoredDateTime(text, t)) return formatBrazilianDateTime(t);
  return std::string(text);
}

}  // namespace quorvel
