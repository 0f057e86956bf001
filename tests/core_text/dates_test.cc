/*
 * Checks the conversions between packed DOS stamps, date texts and calendar time. DateTextToStamp
 * and FormatFtsDate are tested each on its own and then against each other; StampFromHeaderDate
 * picks between a stored stamp and the text beside it. Tests that depend on the current time first
 * install a FixedClockEnv through ScopedEnv, so that the time is 7 March 1994, 13:05:22.
 */
#include "core/dates.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "core_text/fixed_clock.h"

namespace brevel {
namespace {

using testing::FixedClockEnv;
using testing::March7th1994;

// Day in bits 0-4, month from bit 5, years since 1980 from bit 9; seconds halved in bits 0-4,
// minutes from bit 5, hours from bit 11. 7 March 1994 gives 7 + 96 + 7168 = 7271, and 13:05:22
// gives 11 + 160 + 26624 = 26795. Nothing is range-checked, which lets cases ask for day 0, month
// 15 or hour 24.
DosStamp Stamp(unsigned day, unsigned month, unsigned year_field, unsigned hours, unsigned minutes,
               unsigned seconds) {
  DosStamp s;
  s.date = static_cast<uint16_t>(day | (month << 5) | (year_field << 9));
  s.time = static_cast<uint16_t>((seconds / 2) | (minutes << 5) | (hours << 11));
  return s;
}

struct DateTextCase {
  const char* text;
  DosStamp expected;
};

class DateTextToStampTest : public ::testing::TestWithParam<DateTextCase> {};

TEST_P(DateTextToStampTest, ParsesTheFirstMatchingForm) {
  char text[kFtsDateSize] = {};
  // The zeroed buffer and `sizeof text - 1` keep a NUL at the end, whatever the length of the case
  // text.
  std::strncpy(text, GetParam().text, sizeof text - 1);
  // No case expects this value, so a stamp left unwritten is caught.
  DosStamp stamp{0xFFFF, 0xFFFF};
  DateTextToStamp(text, &stamp);
  EXPECT_EQ(stamp.date, GetParam().expected.date) << GetParam().text;
  EXPECT_EQ(stamp.time, GetParam().expected.time) << GetParam().text;
  EXPECT_STREQ(text, GetParam().text) << "a non-empty text is not changed";
}

// Year fields count from 1980, so 2107 is 127, the most seven bits hold. The form with the month
// number first needs seconds: `3/7/94 13:05` falls back to the default.
INSTANTIATE_TEST_SUITE_P(
    Forms, DateTextToStampTest,
    ::testing::Values(
        // Form 1, two blanks between year and time.
        DateTextCase{"07 Mar 94  13:05:22", Stamp(7, 3, 14, 13, 5, 22)},
        // Odd seconds are rounded down.
        DateTextCase{"31 Dec 99 23:59:59", Stamp(31, 12, 19, 23, 59, 58)},
        // Form 2: no seconds.
        DateTextCase{"07 Mar 94 13:05", Stamp(7, 3, 14, 13, 5, 0)},
        // Form 3: a leading weekday.
        DateTextCase{"Mon 7 Mar 94 13:05", Stamp(7, 3, 14, 13, 5, 0)},
        // Form 4: month by number first.
        DateTextCase{"3/7/94 13:05:22", Stamp(7, 3, 14, 13, 5, 22)},
        // Month names ignore case; a full name is no abbreviation: January.
        DateTextCase{"07 mAR 94 13:05:22", Stamp(7, 3, 14, 13, 5, 22)},
        DateTextCase{"7 March 94 13:05:22", Stamp(7, 1, 14, 13, 5, 22)},
        DateTextCase{"01 Dec 80 00:00:00", Stamp(1, 12, 0, 0, 0, 0)},
        // Two-digit years 00-79 are this century: 2005 is year field 25,
        // 2011 is 31, 2079 the field's 99; 80-99 stay 1980-1999.
        DateTextCase{"15 Jun 05 10:00:00", Stamp(15, 6, 25, 10, 0, 0)},
        DateTextCase{"15 Jun 11 10:00:00", Stamp(15, 6, 31, 10, 0, 0)},
        DateTextCase{"15 Jun 00 10:00:00", Stamp(15, 6, 20, 10, 0, 0)},
        DateTextCase{"15 Jun 79 10:00:00", Stamp(15, 6, 99, 10, 0, 0)},
        DateTextCase{"Sat 15 Jan 11 10:00", Stamp(15, 1, 31, 10, 0, 0)},
        DateTextCase{"6/15/11 10:00:00", Stamp(15, 6, 31, 10, 0, 0)},
        // Four-digit years stand as written, 1980 to 2107.
        DateTextCase{"1 Jun 2011 10:00:30", Stamp(1, 6, 31, 10, 0, 30)},
        DateTextCase{"15 Jun 1994 10:00", Stamp(15, 6, 14, 10, 0, 0)},
        DateTextCase{"15 Jun 2107 10:00", Stamp(15, 6, 127, 10, 0, 0)},
        // Unparsable texts give 1 January 1980.
        DateTextCase{"yesterday", kDefaultStamp},
        DateTextCase{"07 Mar", kDefaultStamp},
        DateTextCase{"3/7/94 13:05", kDefaultStamp}));

// The filled-in text has one blank before the time, where FormatFtsDate writes two. `clock` is
// declared before `scoped` so that it is still there when `scoped` is destroyed.
TEST(DateTextToStamp, EmptyTextIsFilledWithNowButStampIsTheDefault) {
  FixedClockEnv clock(March7th1994());
  platform::ScopedEnv scoped(&clock);
  char text[kFtsDateSize] = {};
  DosStamp stamp{0xFFFF, 0xFFFF};
  DateTextToStamp(text, &stamp);
  EXPECT_STREQ(text, "07 Mar 94 13:05:22");
  EXPECT_EQ(stamp.date, kDefaultStamp.date);
  EXPECT_EQ(stamp.time, kDefaultStamp.time);
}

struct FormatCase {
  DosStamp stamp;
  const char* text;
};

class FormatFtsDateTest : public ::testing::TestWithParam<FormatCase> {};

TEST_P(FormatFtsDateTest, WritesTwoDigitFields) {
  char out[kFtsDateSize];
  // The filling makes a missing terminator or an unwritten place show up in the comparison.
  std::memset(out, 'x', sizeof out);
  FormatFtsDate(GetParam().stamp, out);
  EXPECT_STREQ(out, GetParam().text);
}

// The year is written as its last two digits: field 127 is 2107 and gives `07`, field 20 is 2000
// and gives `00`.
INSTANTIATE_TEST_SUITE_P(
    Stamps, FormatFtsDateTest,
    ::testing::Values(FormatCase{Stamp(7, 3, 14, 13, 5, 22), "07 Mar 94  13:05:22"},
                      FormatCase{Stamp(31, 12, 19, 23, 59, 58), "31 Dec 99  23:59:58"},
                      FormatCase{Stamp(1, 1, 20, 0, 0, 0), "01 Jan 00  00:00:00"},
                      FormatCase{Stamp(9, 11, 127, 1, 2, 4), "09 Nov 07  01:02:04"},
                      // Day 0 and month 0 are written as 01 and Jan.
                      FormatCase{Stamp(0, 0, 14, 0, 0, 0), "01 Jan 94  00:00:00"},
                      // Months 13-15 are no month: Jan, and nothing past the table.
                      FormatCase{Stamp(5, 13, 14, 0, 0, 0), "05 Jan 94  00:00:00"},
                      FormatCase{Stamp(5, 15, 14, 0, 0, 0), "05 Jan 94  00:00:00"}));

// Fields 0 to 99 are the range that survives: 2080, field 100, has the same two digits as 1980 and
// would be read back as that.
TEST(FormatFtsDate, RoundTripsThroughDateTextToStamp) {
  // 1980, 1997, 1999, 2000, 2011 and 2079: every year a two-digit text holds.
  for (const unsigned year_field : {0u, 17u, 19u, 20u, 31u, 99u}) {
    const DosStamp original = Stamp(28, 2, year_field, 21, 47, 36);
    char text[kFtsDateSize];
    FormatFtsDate(original, text);
    DosStamp parsed;
    DateTextToStamp(text, &parsed);
    EXPECT_EQ(parsed.date, original.date) << text;
    EXPECT_EQ(parsed.time, original.time) << text;
  }
}

struct HeaderDateCase {
  const char* what;
  DosStamp stored;
  bool stored_taken;
};

class StampFromHeaderDateTest : public ::testing::TestWithParam<HeaderDateCase> {};

// The text holds a date that no case stores, so the result tells which source was used.
TEST_P(StampFromHeaderDateTest, TakesOnlyAPlausibleStoredStamp) {
  char text[kFtsDateSize] = "07 Mar 94  13:05:22";
  DosStamp out;
  StampFromHeaderDate(&out, GetParam().stored, text);
  const DosStamp expected = GetParam().stored_taken ? GetParam().stored : Stamp(7, 3, 14, 13, 5, 22);
  EXPECT_EQ(out.date, expected.date) << GetParam().what;
  EXPECT_EQ(out.time, expected.time) << GetParam().what;
}

// Plausible years run from field 7 to 50, 1987 to 2030, both included. Hour 24 and minute 60 fit
// their bit fields, so only a range check can turn them down.
INSTANTIATE_TEST_SUITE_P(
    Bounds, StampFromHeaderDateTest,
    ::testing::Values(HeaderDateCase{"year 7", Stamp(1, 1, 7, 0, 0, 0), true},
                      HeaderDateCase{"year 50", Stamp(1, 1, 50, 0, 0, 0), true},
                      HeaderDateCase{"year 6", Stamp(1, 1, 6, 0, 0, 0), false},
                      HeaderDateCase{"year 51", Stamp(1, 1, 51, 0, 0, 0), false},
                      HeaderDateCase{"day 0", Stamp(0, 1, 20, 0, 0, 0), false},
                      HeaderDateCase{"hour 23, minute 59", Stamp(1, 1, 20, 23, 59, 0), true},
                      HeaderDateCase{"hour 24", Stamp(1, 1, 20, 24, 0, 0), false},
                      HeaderDateCase{"minute 60", Stamp(1, 1, 20, 0, 60, 0), false},
                      // Month and seconds are not looked at.
                      HeaderDateCase{"month 0", Stamp(1, 0, 20, 0, 0, 0), true},
                      HeaderDateCase{"month 15", Stamp(1, 15, 20, 0, 0, 62), true}));

// A zero stamp has day 0 and is refused; the empty text then has the same effect as in
// DateTextToStamp.
TEST(StampFromHeaderDate, ImplausibleStampAndEmptyTextGiveDefaultAndFillText) {
  FixedClockEnv clock(March7th1994());
  platform::ScopedEnv scoped(&clock);
  char text[kFtsDateSize] = {};
  DosStamp out;
  StampFromHeaderDate(&out, DosStamp{0, 0}, text);
  EXPECT_EQ(out.date, kDefaultStamp.date);
  EXPECT_EQ(out.time, kDefaultStamp.time);
  EXPECT_STREQ(text, "07 Mar 94 13:05:22");
}

// CalendarTime counts years from 1900 and the stamp from 1980, so 126 becomes 46. Year 75 would be
// -5, which seven bits would turn into 123, or 2103; the clamp gives 0. Date and time are compared
// separately, with dummy values for the other half in Stamp.
TEST(StampFromCalendarTime, PacksFieldsAndClampsEarlyYears) {
  platform::CalendarTime t = March7th1994();
  DosStamp s = StampFromCalendarTime(t);
  EXPECT_EQ(s.date, Stamp(7, 3, 14, 0, 0, 0).date);
  EXPECT_EQ(s.time, Stamp(1, 1, 0, 13, 5, 22).time);
  t.year = 75;  // before 1980
  s = StampFromCalendarTime(t);
  EXPECT_EQ(s.date >> 9, 0);
  t.year = 126;  // 2026
  s = StampFromCalendarTime(t);
  EXPECT_EQ(s.date >> 9, 46);
}

TEST(CurrentDosStamp, ConvertsTheLocalTime) {
  FixedClockEnv clock(March7th1994());
  platform::ScopedEnv scoped(&clock);
  DosStamp s;
  CurrentDosStamp(&s);
  EXPECT_EQ(s.date, Stamp(7, 3, 14, 0, 0, 0).date);
  EXPECT_EQ(s.time, Stamp(1, 1, 0, 13, 5, 22).time);
}

}  // namespace
}  // namespace brevel
