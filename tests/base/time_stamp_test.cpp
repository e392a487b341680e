/*
 * Checks how moments become local text and how stored texts become moments again. The fixture pins
 * the process to one time zone, utc() builds the input moments independently of that zone, and the
 * expected texts are then three hours earlier. Stamps of the current time are checked by shape on
 * the real clock and by value on a clock set for the test.
 */
#include "base/time_stamp.h"

#include <gtest/gtest.h>

#include <ctime>
#include <regex>

#include "tests/support/stamp_clock.h"
#include "tests/support/temp_dir.h"

namespace quorvel {
namespace {

// A fixed local zone three hours behind UTC without daylight saving, so the
// expected texts do not depend on the machine.
class TimeStampTest : public ::testing::Test {
 protected:
  // tz_ is initialised before this body runs, so tzset already finds the new TZ value and makes
  // the C library take it up.
  TimeStampTest() { ::tzset(); }
  ~TimeStampTest() override {
    // The reset has to come first. Left to the normal destruction of members, the variable would
    // change back only after tzset had read it.
    tz_.reset();
    ::tzset();
  }
  // A positive number in a POSIX TZ value means west of UTC, so 17:07 UTC is 14:07 here.
  std::unique_ptr<ScopedEnv> tz_ = std::make_unique<ScopedEnv>("TZ", "BRT3");
};

Clock::time_point utc(int y, int mo, int d, int h, int mi, int s) {
  std::tm tm{};
  // tm counts years from 1900 and months from zero: March 2026 is stored as 126 and 2.
  tm.tm_year = y - 1900;
  tm.tm_mon = mo - 1;
  tm.tm_mday = d;
  tm.tm_hour = h;
  tm.tm_min = mi;
  tm.tm_sec = s;
  // timegm takes the fields as UTC; mktime would read them in the fixture's zone and move the
  // moment by three hours.
  return Clock::from_time_t(timegm(&tm));
}

TEST_F(TimeStampTest, ThreeFormsInLocalTime) {
  auto t = utc(2026, 3, 5, 17, 7, 9);
  EXPECT_EQ(storedStamp(t), "2026-03-05 14:07:09");
  EXPECT_EQ(fileStampOf(t), "2026-03-05-14-07");
  EXPECT_EQ(formatBrazilianDateTime(t), "05/03/2026 14:07");
  // Just after midnight UTC is still the previous day here.
  auto early = utc(2026, 1, 1, 1, 2, 3);
  EXPECT_EQ(storedStamp(early), "2025-12-31 22:02:03");
  EXPECT_EQ(fileStampOf(early), "2025-12-31-22-02");
  EXPECT_EQ(formatBrazilianDateTime(early), "31/12/2025 22:02");
}

TEST_F(TimeStampTest, NowStampsHaveTheirLayouts) {
  EXPECT_TRUE(std::regex_match(nowStamp(), std::regex(R"(\d{4}-\d{2}-\d{2} \d{2}:\d{2}:\d{2})"))) << nowStamp();
  EXPECT_TRUE(std::regex_match(fileStamp(), std::regex(R"(\d{4}-\d{2}-\d{2}-\d{2}-\d{2})"))) << fileStamp();
}

TEST_F(TimeStampTest, StampsReadTheClockSetForThemUntilItIsTakenBack) {
  {
    test::ScopedStampClock clock(utc(2026, 3, 5, 17, 7, 9));
    EXPECT_EQ(fileStamp(), "2026-03-05-14-07");
    EXPECT_EQ(nowStamp(), "2026-03-05 14:07:09");
    // 03:00 UTC is local midnight, which must print as hour 00 of the new day.
    clock.set(utc(2026, 3, 6, 3, 0, 0));
    EXPECT_EQ(fileStamp(), "2026-03-06-00-00");
  }
  const auto before = Clock::now();
  const auto stamped = stampNow();
  EXPECT_GE(stamped, before);
  EXPECT_LE(stamped, Clock::now());
}

TEST_F(TimeStampTest, StoredTextsReadWithTheFourLayouts) {
  // A fraction after "." or "," is dropped, and a zone is taken only in the form with "T", which
  // also needs its seconds. With an offset, 12:07:09-05:00 is 17:07:09 UTC and so 14:07 local.
  // Impossible dates such as 29 February 2026 are not rolled over to the next month but come back
  // as text.
  const std::pair<std::string_view, std::string_view> cases[] = {
      // stored stamp, with and without seconds
      {"2026-03-05 14:07:09", "05/03/2026 14:07"},
      {"2026-03-05 14:07", "05/03/2026 14:07"},
      {"  2026-03-05 14:07:59 ", "05/03/2026 14:07"},
      {"2026-03-05 14:07:09.123456", "05/03/2026 14:07"},
      {"2026-03-05 14:07:09,5", "05/03/2026 14:07"},
      // ISO 8601 with a zone, converted to local time
      {"2026-03-05T17:07:09Z", "05/03/2026 14:07"},
      {"2026-03-05T17:07:09.5Z", "05/03/2026 14:07"},
      {"2026-03-05T14:07:09-03:00", "05/03/2026 14:07"},
      {"2026-03-05T12:07:09-05:00", "05/03/2026 14:07"},
      {"2026-03-06T02:07:09+09:00", "05/03/2026 14:07"},
      // ISO 8601 without a zone: already local
      {"2026-03-05T14:07:09", "05/03/2026 14:07"},
      {"2024-02-29 10:00", "29/02/2024 10:00"},
      // nothing fits: shown as it came, trimmed
      {"ontem", "ontem"},
      {"  ", ""},
      {"", ""},
      {" 05/03/2026 14:07 ", "05/03/2026 14:07"},
      {"2026-02-29 10:00", "2026-02-29 10:00"},
      {"2026-04-31 10:00", "2026-04-31 10:00"},
      {"2026-13-01 10:00", "2026-13-01 10:00"},
      {"2026-03-05 24:00", "2026-03-05 24:00"},
      {"2026-03-05 14:07:60", "2026-03-05 14:07:60"},
      {"2026-03-05T14:07", "2026-03-05T14:07"},
      {"2026-03-05 14:07:09Z", "2026-03-05 14:07:09Z"},
      {"2026-03-05T14:07:09+0300", "2026-03-05T14:07:09+0300"},
      {"2026-03-05 14:07:09.", "2026-03-05 14:07:09."},
      {"2026-3-5 14:07", "2026-3-5 14:07"},
      {"2026-03-05 14:07 trailing", "2026-03-05 14:07 trailing"},
  };
  for (auto [in, want] : cases) EXPECT_EQ(formatStoredDateTime(in), want) << "[" << in << "]";
}

TEST_F(TimeStampTest, ParseGivesTheMoment) {
  Clock::time_point t;
  ASSERT_TRUE(parseStoredDateTime("2026-03-05 14:07:09", t));
  EXPECT_EQ(t, utc(2026, 3, 5, 17, 7, 9));
  ASSERT_TRUE(parseStoredDateTime("2026-03-05T17:07:09Z", t));
  EXPECT_EQ(t, utc(2026, 3, 5, 17, 7, 9));
  EXPECT_FALSE(parseStoredDateTime("ontem", t));
  // The stored form reads back as the moment it was written from (to the second).
  auto now = std::chrono::time_point_cast<std::chrono::seconds>(Clock::now());
  ASSERT_TRUE(parseStoredDateTime(storedStamp(now), t));
  EXPECT_EQ(t, now);
}

}  // namespace
}  // namespace quorvel
