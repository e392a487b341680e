#pragma once
// The three text forms of a moment, always in local time.
#include <chrono>
#include <functional>
#include <string>
#include <string_view>

namespace quorvel {

using Clock = std::chrono::system_clock;

// The moment the stamps below read: the system clock, unless one was set.
// Backups, imports and copies are named by it, so a test sets its own to
// know the name before it looks (an empty function puts the system's back).
Clock::time_point stampNow();
void setStampClock(std::function<Clock::time_point()> clock);

std::string nowStamp();                 // 2026-03-05 14:07:09
std::string fileStamp();                // 2026-03-05-14-07
std::string storedStamp(Clock::time_point t);
std::string fileStampOf(Clock::time_point t);
std::string formatBrazilianDateTime(Clock::time_point t);  // 05/03/2026 14:07
// A stored text read with the four layouts and shown in the Brazilian form;
// a text that fits none comes back trimmed and unchanged.
std::string formatStoredDateTime(std::string_view text);
// The moment a stored text names, when one of the four layouts reads it whole.
bool parseStoredDateTime(std::string_view text, Clock::time_point& out);

}  // namespace quorvel
