// A message with its texts in UTF-8: names, subject, kludges and text
// converted from the charset the message names, or the default one.
#ifndef BREVEL_BVEXPORT_DECODED_MESSAGE_H_
#define BREVEL_BVEXPORT_DECODED_MESSAGE_H_

#include <string>
#include <vector>

#include "charset.h"
#include "message_reader.h"
#include "text_lines.h"

namespace brevel::bvexport {

struct DecodedMessage {
  uint32_t number = 0;
  uint32_t uid = 0;
  MessageHeader header{};  // the numbers; its texts are the stored bytes
  std::string charset;     // the converter's name of the charset used
  std::string from_name, to_name, subject, fts_date;
  std::vector<std::string> kludges;
  TextLines text;
  // A CHRS or CHARSET kludge that names a set the converter does not know
  // (the default was used instead); empty when there is none.
  std::string unknown_charset;
};

// Converts `message`.  The charset is the one its first CHRS or CHARSET
// kludge names, else `fallback` (whose converter exists).
DecodedMessage DecodeMessage(const StoredMessage& message, const Charset& fallback, ConverterSet* converters);

// The value of a kludge ("MSGID: 1:2/3 4" gives "1:2/3 4") when its name is
// `name`; false otherwise.  The name ends at ":" or a blank.
bool KludgeValue(const std::string& kludge, std::string_view name, std::string* value);

// A kludge's name: its text up to ':' or a blank.
std::string KludgeName(const std::string& kludge);

}  // namespace brevel::bvexport

#endif  // BREVEL_BVEXPORT_DECODED_MESSAGE_H_
