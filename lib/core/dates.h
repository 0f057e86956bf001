// The packed MS-DOS date and time (DosStamp) and its conversions to and
// from the FidoNet date text of a stored message ("07 Mar 94  13:05:22").
#ifndef BREVEL_CORE_DATES_H_
#define BREVEL_CORE_DATES_H_

#include <cstddef>

#include "core/brevel.h"
#include "platform/env.h"

namespace brevel {

// Size of the date text field of a stored message, NUL included.
constexpr size_t kFtsDateSize = 20;

// 1 January 1980 00:00:00, used wherever a date cannot be worked out.
constexpr DosStamp kDefaultStamp = {0x0021, 0};

// Writes the FidoNet date text of `stamp` ("%02d %s %02d  %02d:%02d:%02d")
// into `out`, which holds at least kFtsDateSize bytes.  A day field of 0
// gives day 01; a month field of 0 or 13-15 gives "Jan".
void FormatFtsDate(DosStamp stamp, char* out);

// Parses a date text in one of the four accepted forms into `stamp`; an
// unparsable text gives kDefaultStamp.  Two-digit years are 1980-2079
// (80-99 and 00-79); four-digit years 1980-2107 stand as written.  An
// empty text (a buffer of at
// least 19 bytes) is filled with the current local time while the stamp
// becomes kDefaultStamp.
void DateTextToStamp(char* text, DosStamp* stamp);

// The stamp kept in a stored header when it is plausible (day not 0, year
// 1987-2030, hours <= 23, minutes <= 59), otherwise the stamp parsed from
// the date text (DateTextToStamp, which may fill an empty text).
void StampFromHeaderDate(DosStamp* out, DosStamp stored, char* text);

// Packs a broken-down local time; years before 1980 give year field 0.
DosStamp StampFromCalendarTime(const platform::CalendarTime& time);

// The current local time as a DosStamp.
void CurrentDosStamp(DosStamp* out);

}  // namespace brevel

#endif  // BREVEL_CORE_DATES_H_
