/*
 * Builds one message as a JSON object on a single line by joining strings. The helpers return
 * finished JSON values, and Member adds them under a name without quoting or checking, so text has
 * to pass through JsonString first. The members come out in the order of the calls in JsonLine.
 * Line feeds inside texts are escaped, which leaves the one at the end as the record's only raw
 * line feed.
 */
#include "jsonl_writer.h"

#include <cstdio>

#include "attribute_names.h"
#include "stamp_text.h"

namespace brevel::bvexport {

namespace {

std::string Number(uint64_t value) { return std::to_string(value); }

std::string Address(const NetAddress& a) {
  return "{\"zone\":" + Number(a.zone) + ",\"net\":" + Number(a.net) + ",\"node\":" + Number(a.node) +
         ",\"point\":" + Number(a.point) + "}";
}

std::string Date(DosStamp stamp) {
  const auto iso = IsoDate(stamp);
  // A stamp that yields no date becomes a bare null, not a quoted string.
  return iso ? JsonString(*iso) : "null";
}

std::string StringList(const std::vector<std::string>& items) {
  std::string out = "[";
  for (size_t i = 0; i < items.size(); ++i) {
    if (i > 0) out += ',';
    out += JsonString(items[i]);
  }
  return out + "]";
}

// A member: "name":value, with the comma before every one but the first.
void Member(std::string* out, const char* name, const std::string& value) {
  *out += (out->size() > 1 ? ",\"" : "\"") + std::string(name) + "\":" + value;
}

}  // namespace

std::string JsonString(std::string_view text) {
  std::string out = "\"";
  for (char c : text) {
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      default:
        if (static_cast<uint8_t>(c) < 0x20 || c == 0x7F) {
          char escaped[8];
          std::snprintf(escaped, sizeof escaped, "\\u%04x", static_cast<unsigned>(static_cast<uint8_t>(c)));
          out += escaped;
        } else {
          out += c;
        }
    }
  }
  return out + "\"";
}

std::string JsonLine(const DecodedMessage& m) {
  const MessageHeader& h = m.header;
  std::string text;
  for (size_t i = 0; i < m.text.lines.size(); ++i) {
    text += m.text.lines[i];
    // The lines "a" and "b" give "a\nb", with a further line feed only if the last line was ended
    // in the message.
    if (i + 1 < m.text.lines.size() || m.text.last_line_ended) text += '\n';
  }
  std::string replies = "[";
  // The whole array is written, zeros included, so the list has the same length in each record.
  for (size_t i = 0; i < sizeof h.replies / sizeof h.replies[0]; ++i) {
    if (i > 0) replies += ',';
    replies += Number(h.replies[i]);
  }
  replies += "]";

  // The brace has to be there first: Member leaves out the comma while the string is one character
  // long.
  std::string out = "{";
  Member(&out, "number", Number(m.number));
  Member(&out, "uid", Number(m.uid));
  Member(&out, "from_name", JsonString(m.from_name));
  Member(&out, "orig_addr", Address(h.orig_addr));
  Member(&out, "to_name", JsonString(m.to_name));
  Member(&out, "dest_addr", Address(h.dest_addr));
  Member(&out, "subject", JsonString(m.subject));
  Member(&out, "written_at", Date(h.written_at));
  Member(&out, "arrived_at", Date(h.arrived_at));
  Member(&out, "fts_date", JsonString(m.fts_date));
  // Does not go through Number, whose unsigned parameter would turn -60 into 18446744073709551556.
  Member(&out, "utc_offset", std::to_string(h.utc_offset));
  Member(&out, "attributes", Number(h.attributes));
  Member(&out, "flags", StringList(AttributeNames(h.attributes)));
  Member(&out, "reply_to", Number(h.reply_to));
  Member(&out, "replies", replies);
  Member(&out, "charset", JsonString(m.charset));
  Member(&out, "kludges", StringList(m.kludges));
  Member(&out, "text", JsonString(text));
  return out + "}\n";
}

}  // namespace brevel::bvexport
