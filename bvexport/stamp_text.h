// The date and time of a DosStamp written for Internet messages and for
// JSON.  A stamp holds local time of no stated zone.
#ifndef BREVEL_BVEXPORT_STAMP_TEXT_H_
#define BREVEL_BVEXPORT_STAMP_TEXT_H_

#include <optional>
#include <string>
#include <string_view>

#include "core/brevel.h"

namespace brevel::bvexport {

struct CalendarStamp {
  int year, month, day, hour, minute, second;
};

// The stamp's calendar values, or none when they are no valid date and
// time (day 0, month 13, 31 February, hour 24, ...).
std::optional<CalendarStamp> StampCalendar(DosStamp stamp);

// "Mon, 07 Mar 1994 13:05:22 -0000": the Date field.  `zone` is the offset
// as "+hhmm" or "-hhmm"; "-0000" says the time is local time of an
// unknown zone.  A stamp that is no valid date gives 1 January 1980.
std::string MailDate(DosStamp stamp, std::string_view zone);

// "Mon Mar  7 13:05:22 1994", for the "From " line of an mbox.
std::string EnvelopeDate(DosStamp stamp);

// "1994-03-07T13:05:22", or none when the stamp is no valid date.
std::optional<std::string> IsoDate(DosStamp stamp);

// The zone of a TZUTC kludge value ("0200", "-0500") as "+0200" or
// "-0500", or none when the value is not of that form.
std::optional<std::string> ZoneFromTzutc(std::string_view value);

}  // namespace brevel::bvexport

#endif  // BREVEL_BVEXPORT_STAMP_TEXT_H_
