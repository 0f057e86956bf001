#include "mbox_writer.h"

#include "attribute_names.h"
#include "mail_address.h"
#include "mail_header.h"
#include "stamp_text.h"

namespace brevel::bvexport {

namespace {

bool IsTrailingKludge(const std::string& line) {
  return (!line.empty() && line[0] == '\x01') || line.compare(0, 8, "SEEN-BY:") == 0;
}

// Where the kludge lines at the end of the text begin: the lines from
// there on are kludges or empty.  The text's size when there are none.
size_t TrailingKludgesStart(const std::vector<std::string>& lines) {
  size_t start = lines.size();
  bool any = false;
  while (start > 0 && (lines[start - 1].empty() || IsTrailingKludge(lines[start - 1]))) {
    any = any || !lines[start - 1].empty();
    --start;
  }
  if (!any) return lines.size();
  // Blank lines before the kludges stay with the text.
  while (start < lines.size() && lines[start].empty()) ++start;
  return start;
}

// "X-FTN-MSGID: 2:250/1 1a2b" for the kludge "MSGID: 2:250/1 1a2b".
std::string KludgeHeader(const std::string& kludge) {
  std::string name = KludgeName(kludge);
  std::string value;
  KludgeValue(kludge, name, &value);
  for (char& c : name) {
    if (static_cast<uint8_t>(c) <= 0x20 || static_cast<uint8_t>(c) >= 0x7F || c == ':') c = '_';
  }
  if (name.empty()) {
    name = "KLUDGE";
    value = kludge;
  }
  return HeaderLine("X-FTN-" + name, value);
}

std::string FirstValue(const std::vector<std::string>& kludges, std::string_view name) {
  std::string value;
  for (const std::string& kludge : kludges) {
    if (KludgeValue(kludge, name, &value)) return value;
  }
  return std::string();
}

std::string Join(const std::vector<std::string>& words) {
  std::string out;
  for (const std::string& word : words) out += (out.empty() ? "" : " ") + word;
  return out;
}

}  // namespace

std::string QuoteFromLine(std::string_view line) {
  size_t at = 0;
  while (at < line.size() && line[at] == '>') ++at;
  if (line.substr(at, 5) == "From ") return ">" + std::string(line);
  return std::string(line);
}

std::string MboxEntry(const DecodedMessage& message) {
  const MessageHeader& h = message.header;
  const std::vector<std::string>& lines = message.text.lines;
  const size_t body_end = TrailingKludgesStart(lines);
  std::vector<std::string> kludges = message.kludges;
  for (size_t i = body_end; i < lines.size(); ++i) {
    if (!lines[i].empty()) kludges.push_back(lines[i][0] == '\x01' ? lines[i].substr(1) : lines[i]);
  }

  std::string out =
      "From " + AddrSpec(message.from_name, h.orig_addr) + " " + EnvelopeDate(h.written_at) + "\n";
  out += RawHeaderLine("From", Mailbox(message.from_name, h.orig_addr));
  out += RawHeaderLine("To", Mailbox(message.to_name, h.dest_addr));
  out += HeaderLine("Subject", message.subject);
  const auto zone = ZoneFromTzutc(FirstValue(kludges, "TZUTC"));
  out += RawHeaderLine("Date", MailDate(h.written_at, zone ? *zone : "-0000"));
  if (const auto id = MessageIdFromKludge(FirstValue(kludges, "MSGID")))
    out += RawHeaderLine("Message-ID", *id);
  if (const auto id = MessageIdFromKludge(FirstValue(kludges, "REPLY")))
    out += RawHeaderLine("In-Reply-To", *id);
  out += "MIME-Version: 1.0\n";
  out += "Content-Type: text/plain; charset=UTF-8\n";
  out += "Content-Transfer-Encoding: 8bit\n";
  if (h.attributes != 0) out += RawHeaderLine("X-FTN-Flags", Join(AttributeNames(h.attributes)));
  for (const std::string& kludge : kludges) out += KludgeHeader(kludge);
  out += "\n";
  for (size_t i = 0; i < body_end; ++i) out += QuoteFromLine(lines[i]) + "\n";
  out += "\n";
  return out;
}

}  // namespace brevel::bvexport
