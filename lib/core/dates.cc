#include "core/dates.h"

#include <cstdint>
#include <cstdio>
#include <cstring>

#include "core/text_helpers.h"

namespace brevel {
namespace {

const char* const kMonthNames[12] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                     "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

// A month word gives its month 1-12; a word that equals none of the
// abbreviations (including a full name such as "January") gives 1.
int MonthFromWord(const char* word) {
  for (int i = 0; i < 12; ++i) {
    if (EqualIgnoringCase(word, kMonthNames[i])) return i + 1;
  }
  return 1;
}

bool IsBlank(char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }

// What one date form takes from a text: its numbers in order and its
// month word.
struct DateFields {
  int number[6] = {};
  char word[kFtsDateSize] = {};
};

// Matches `text` against a date form the way the C library's scanner does
// and returns the number of fields converted.  Form letters: 'd' a decimal
// number, 'w' a word (a run of non-blank characters), 'k' a word that is
// skipped and not counted; a blank matches any run of white space (also
// none); every other character must match itself.
int ScanDateForm(const char* text, const char* form, DateFields* fields) {
  int converted = 0;
  int numbers = 0;
  const char* p = text;
  for (const char* f = form; *f != '\0'; ++f) {
    if (*f == ' ') {
      while (IsBlank(*p)) ++p;
      continue;
    }
    if (*f == 'd') {
      const char* end = nullptr;
      const int64_t value = ReadDecimal(p, &end);
      if (end == p) return converted;
      fields->number[numbers++] = static_cast<int>(static_cast<int32_t>(value));
      ++converted;
      p = end;
      continue;
    }
    if (*f == 'w' || *f == 'k') {
      while (IsBlank(*p)) ++p;
      if (*p == '\0') return converted;
      size_t length = 0;
      while (p[length] != '\0' && !IsBlank(p[length])) ++length;
      if (*f == 'w') {
        // The text comes from a 20-byte field, so a longer word is no
        // month name anyway; keep what fits.
        const size_t kept = length < sizeof fields->word - 1 ? length : sizeof fields->word - 1;
        std::memcpy(fields->word, p, kept);
        fields->word[kept] = '\0';
        ++converted;
      }
      p += length;
      continue;
    }
    if (*p != *f) return converted;
    ++p;
  }
  return converted;
}

uint16_t PackDate(unsigned day, unsigned month, unsigned years_since_1980) {
  return static_cast<uint16_t>((day & 0x1F) | ((month & 0x0F) << 5) | ((years_since_1980 & 0x7F) << 9));
}

uint16_t PackTime(unsigned hours, unsigned minutes, unsigned seconds_halved) {
  return static_cast<uint16_t>((seconds_halved & 0x1F) | ((minutes & 0x3F) << 5) | ((hours & 0x1F) << 11));
}

unsigned DayField(DosStamp s) { return s.date & 0x1F; }
unsigned MonthField(DosStamp s) { return (s.date >> 5) & 0x0F; }
unsigned YearField(DosStamp s) { return (s.date >> 9) & 0x7F; }
unsigned SecondsField(DosStamp s) { return s.time & 0x1F; }
unsigned MinutesField(DosStamp s) { return (s.time >> 5) & 0x3F; }
unsigned HoursField(DosStamp s) { return (s.time >> 11) & 0x1F; }

// The years-since-1980 field of a year as a date text writes it.  Two
// digits are the years 1980-2079: 80-99 the last century, 00-79 this one
// (a text of 2011 says "11").  Four digits from 1980 to 2107, the range of
// the field, are taken as they stand.  Anything else keeps the field's
// (year - 80) modulo 128.
unsigned YearsSince1980(int year) {
  if (year >= 0 && year < 80) return static_cast<unsigned>(year) + 20u;
  if (year >= 1980 && year <= 2107) return static_cast<unsigned>(year - 1980);
  return static_cast<unsigned>(year) - 80u;
}

// day, month, year, hours, minutes, seconds as the forms deliver them.
DosStamp StampFromFields(int day, int month, int year, int hours, int minutes, int seconds) {
  DosStamp stamp;
  stamp.date = PackDate(static_cast<unsigned>(day), static_cast<unsigned>(month), YearsSince1980(year));
  stamp.time = PackTime(static_cast<unsigned>(hours), static_cast<unsigned>(minutes),
                        static_cast<unsigned>(seconds / 2));
  return stamp;
}

// The current local time in the calendar form "%d %b %y %H:%M:%S".
void WriteCurrentTimeText(char* text) {
  const platform::CalendarTime now = platform::GetEnv()->LocalNow();
  const int month = now.month >= 0 && now.month < 12 ? now.month : 0;
  char formatted[64];
  std::snprintf(formatted, sizeof formatted, "%02d %s %02d %02d:%02d:%02d", now.day, kMonthNames[month],
                ((now.year % 100) + 100) % 100, now.hour, now.minute, now.second);
  // At most 19 bytes with the NUL, as the calendar format gives for any
  // sound time.
  const size_t length = std::strlen(formatted) < 18 ? std::strlen(formatted) : 18;
  std::memcpy(text, formatted, length);
  text[length] = '\0';
}

}  // namespace

void FormatFtsDate(DosStamp stamp, char* out) {
  const unsigned day = DayField(stamp) == 0 ? 1 : DayField(stamp);
  const unsigned month = MonthField(stamp);
  const char* name = month >= 1 && month <= 12 ? kMonthNames[month - 1] : kMonthNames[0];
  std::snprintf(out, kFtsDateSize, "%02u %s %02u  %02u:%02u:%02u", day, name,
                (YearField(stamp) + 80) % 100, HoursField(stamp), MinutesField(stamp),
                SecondsField(stamp) * 2);
}

void DateTextToStamp(char* text, DosStamp* stamp) {
  if (text[0] == '\0') {
    WriteCurrentTimeText(text);
    *stamp = kDefaultStamp;
    return;
  }
  DateFields f;
  if (ScanDateForm(text, "d w d d:d:d", &f) == 6) {
    *stamp = StampFromFields(f.number[0], MonthFromWord(f.word), f.number[1], f.number[2],
                             f.number[3], f.number[4]);
    return;
  }
  f = DateFields();
  if (ScanDateForm(text, "d w d d:d", &f) == 5) {
    *stamp = StampFromFields(f.number[0], MonthFromWord(f.word), f.number[1], f.number[2],
                             f.number[3], 0);
    return;
  }
  f = DateFields();
  if (ScanDateForm(text, "k d w d d:d", &f) == 5) {
    *stamp = StampFromFields(f.number[0], MonthFromWord(f.word), f.number[1], f.number[2],
                             f.number[3], 0);
    return;
  }
  f = DateFields();
  if (ScanDateForm(text, "d/d/d d:d:d", &f) == 6) {
    // Month by number: its low four bits.
    *stamp = StampFromFields(f.number[1], f.number[0] & 0x0F, f.number[2], f.number[3],
                             f.number[4], f.number[5]);
    return;
  }
  *stamp = kDefaultStamp;
}

void StampFromHeaderDate(DosStamp* out, DosStamp stored, char* text) {
  const unsigned year = YearField(stored);
  if (DayField(stored) != 0 && year >= 7 && year <= 50 && HoursField(stored) <= 23 &&
      MinutesField(stored) <= 59) {
    *out = stored;
    return;
  }
  DateTextToStamp(text, out);
}

DosStamp StampFromCalendarTime(const platform::CalendarTime& time) {
  const unsigned years = time.year < 80 ? 0u : static_cast<unsigned>(time.year - 80);
  DosStamp stamp;
  stamp.date = PackDate(static_cast<unsigned>(time.day), static_cast<unsigned>(time.month + 1), years);
  stamp.time = PackTime(static_cast<unsigned>(time.hour), static_cast<unsigned>(time.minute),
                        static_cast<unsigned>(time.second / 2));
  return stamp;
}

void CurrentDosStamp(DosStamp* out) { *out = StampFromCalendarTime(platform::GetEnv()->LocalNow()); }

}  // namespace brevel
