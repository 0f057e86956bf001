/*
 * Brings a stored message into UTF-8 by choosing one converter and running all of its texts
 * through it. The choice comes from the raw kludges and has to be made before any text is
 * converted. The two kludge helpers share one rule for where a name ends.
 */
#include "decoded_message.h"

#include <cstring>

namespace brevel::bvexport {

namespace {

// A fixed text field of the header: up to its NUL, or all of it.
std::string_view FieldText(const char* field, size_t size) {
  return std::string_view(field, strnlen(field, size));
}

}  // namespace

std::string KludgeName(const std::string& kludge) {
  const size_t end = kludge.find_first_of(": ");
  // Without either mark, end is npos and substr returns the whole string.
  return kludge.substr(0, end);
}

bool KludgeValue(const std::string& kludge, std::string_view name, std::string* value) {
  if (KludgeName(kludge) != name) return false;
  // A kludge that is nothing but its name gives an empty value and still counts as a match.
  size_t at = name.size() < kludge.size() ? name.size() + 1 : kludge.size();  // past ':' or ' '
  while (at < kludge.size() && kludge[at] == ' ') ++at;
  *value = kludge.substr(at);
  return true;
}

DecodedMessage DecodeMessage(const StoredMessage& message, const Charset& fallback,
                             ConverterSet* converters) {
  DecodedMessage out;
  out.number = message.number;
  out.uid = message.uid;
  out.header = message.header;
  Utf8Converter* converter = nullptr;
  for (const std::string& kludge : message.kludges) {
    const std::string name = CharsetNameOfKludge(kludge);
    // A "CHRS:" with nothing after it is passed over, and the search goes on.
    if (name.empty()) continue;
    converter = converters->For(CharsetFromName(name));
    if (converter == nullptr) out.unknown_charset = name;
    // The search ends here even when the named set is unknown; a later kludge is not tried.
    break;
  }
  if (converter == nullptr) converter = converters->For(fallback);
  // This is the mapped name: "CHRS: IBMPC 2" gives "CP437".
  out.charset = converter->charset().name;

  const MessageHeader& h = message.header;
  out.from_name = converter->Convert(FieldText(h.from_name, sizeof h.from_name));
  out.to_name = converter->Convert(FieldText(h.to_name, sizeof h.to_name));
  out.subject = converter->Convert(FieldText(h.subject, sizeof h.subject));
  out.fts_date = converter->Convert(FieldText(h.fts_date, sizeof h.fts_date));
  for (const std::string& kludge : message.kludges) out.kludges.push_back(converter->Convert(kludge));
  out.text = SplitTextLines(message.text, converter);
  return out;
}

}  // namespace brevel::bvexport
