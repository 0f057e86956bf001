// A message as one line of JSON.
#ifndef BREVEL_BVEXPORT_JSONL_WRITER_H_
#define BREVEL_BVEXPORT_JSONL_WRITER_H_

#include <string>
#include <string_view>

#include "decoded_message.h"

namespace brevel::bvexport {

// One JSON object and a line end:
//   {"number":1,"uid":1,"from_name":"Joe Sysop","orig_addr":{"zone":2,...},
//    "to_name":...,"dest_addr":{...},"subject":...,
//    "written_at":"1994-03-07T13:05:22","arrived_at":...,"fts_date":...,
//    "utc_offset":0,"attributes":257,"flags":["PVT","LOC"],"reply_to":0,
//    "replies":[0,...],"charset":"CP437","kludges":["MSGID: ..."],
//    "text":"line\nline\n"}
// Dates are local time as stamped, null when a stamp is no valid date.
// The text is the whole text, kludge lines at its end included, with LF
// line ends.
std::string JsonLine(const DecodedMessage& message);

// `text` (UTF-8) as a JSON string, quotes included.
std::string JsonString(std::string_view text);

}  // namespace brevel::bvexport

#endif  // BREVEL_BVEXPORT_JSONL_WRITER_H_
