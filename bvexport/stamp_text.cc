/*
 * Unpacks a packed date and time into calendar fields, checks them, and formats them for mail
 * headers, mbox separator lines and JSON. StampCalendar is the single gate: IsoDate passes its
 * refusal on, while MailDate and EnvelopeDate go through ValidOrDefault and so always have a date
 * to print. The ranges it checks also keep the lookups of day and month names inside their tables.
 */
#include "stamp_text.h"

#include <cstdio>

namespace brevel::bvexport {

namespace {

const char* const kDays[7] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
const char* const kMonths[12] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                 "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

bool IsLeap(int year) { return (year % 4 == 0 && year % 100 != 0) || year % 400 == 0; }

int DaysInMonth(int year, int month) {
  static const int kLength[12] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  return month == 2 && IsLeap(year) ? 29 : kLength[month - 1];
}

// 0 for Sunday (Sakamoto's method).
int DayOfWeek(int year, int month, int day) {
  static const int kOffset[12] = {0, 3, 2, 5, 0, 3, 5, 1, 4, 6, 2, 4};
  // January and February count with the year before, so that a leap day shifts only the dates from
  // March on. For 7 March 1994 the sum is 1994 + 498 - 19 + 4 + 2 + 7 = 2486, and 2486 % 7 = 1,
  // Monday.
  if (month < 3) --year;
  return (year + year / 4 - year / 100 + year / 400 + kOffset[month - 1] + day) % 7;
}

CalendarStamp ValidOrDefault(DosStamp stamp) {
  if (const auto calendar = StampCalendar(stamp)) return *calendar;
  return CalendarStamp{1980, 1, 1, 0, 0, 0};
}

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

}  // namespace

std::optional<CalendarStamp> StampCalendar(DosStamp stamp) {
  CalendarStamp c;
  // Date 0x1C67 gives day 7, month 3 and year 1980 + 14; time 0x68AB gives 13:05 and 11 * 2 = 22
  // seconds.
  c.day = stamp.date & 0x1F;
  c.month = (stamp.date >> 5) & 0x0F;
  c.year = 1980 + ((stamp.date >> 9) & 0x7F);
  c.second = (stamp.time & 0x1F) * 2;
  c.minute = (stamp.time >> 5) & 0x3F;
  c.hour = (stamp.time >> 11) & 0x1F;
  // The month is tested before DaysInMonth uses it as an index. The five-bit seconds field can
  // reach 62, so raw values 30 and 31 are refused here.
  if (c.month < 1 || c.month > 12 || c.day < 1 || c.day > DaysInMonth(c.year, c.month) || c.hour > 23 ||
      c.minute > 59 || c.second > 59) {
    return std::nullopt;
  }
  return c;
}

std::string MailDate(DosStamp stamp, std::string_view zone) {
  const CalendarStamp c = ValidOrDefault(stamp);
  char text[64];
  // The precision bounds the read of zone, since a string_view need not end in a NUL.
  std::snprintf(text, sizeof text, "%s, %02d %s %04d %02d:%02d:%02d %.*s",
                kDays[DayOfWeek(c.year, c.month, c.day)], c.day, kMonths[c.month - 1], c.year, c.hour,
                c.minute, c.second, static_cast<int>(zone.size()), zone.data());
  return text;
}

std::string EnvelopeDate(DosStamp stamp) {
  const CalendarStamp c = ValidOrDefault(stamp);
  char text[64];
  std::snprintf(text, sizeof text, "%s %s %2d %02d:%02d:%02d %04d", kDays[DayOfWeek(c.year, c.month, c.day)],
                kMonths[c.month - 1], c.day, c.hour, c.minute, c.second, c.year);
  return text;
}

std::optional<std::string> IsoDate(DosStamp stamp) {
  const auto c = StampCalendar(stamp);
  if (!c) return std::nullopt;
  char text[64];
  std::snprintf(text, sizeof text, "%04d-%02d-%02dT%02d:%02d:%02d", c->year, c->month, c->day, c->hour,
                c->minute, c->second);
  return std::string(text);
}

std::optional<std::string> ZoneFromTzutc(std::string_view value) {
  while (!value.empty() && value.front() == ' ') value.remove_prefix(1);
  while (!value.empty() && value.back() == ' ') value.remove_suffix(1);
  char sign = '+';
  if (!value.empty() && (value.front() == '-' || value.front() == '+')) {
    sign = value.front();
    value.remove_prefix(1);
  }
  // Exactly four characters must remain after the sign: "200" and "+02:00" both give none.
  if (value.size() != 4) return std::nullopt;
  for (char c : value) {
    if (!IsDigit(c)) return std::nullopt;
  }
  const int hours = (value[0] - '0') * 10 + (value[1] - '0');
  const int minutes = (value[2] - '0') * 10 + (value[3] - '0');
  if (hours > 23 || minutes > 59) return std::nullopt;
  return std::string(1, sign) + std::string(value);
}

}  // namespace brevel::bvexport
