#include "mbox_writer.h"

#include <cstdint>
#include <cstdio>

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

// Longest line that an Internet message may hold, line end not counted.
constexpr size_t kLongestLine = 998;
// Longest line of quoted-printable text, the '=' of a soft break included.
constexpr size_t kQuotedLine = 76;

bool HasLongLine(const std::vector<std::string>& lines, size_t count) {
  for (size_t i = 0; i < count; ++i) {
    if (lines[i].size() > kLongestLine) return true;
  }
  return false;
}

// The lines in quoted-printable form.  An 'F' that begins "From " at the
// start of a line is written =46, so no line of the result needs mbox
// quoting for it.
std::vector<std::string> QuotedPrintable(const std::vector<std::string>& lines, size_t count) {
  std::vector<std::string> out;
  for (size_t n = 0; n < count; ++n) {
    const std::string& line = lines[n];
    std::string current;
    for (size_t i = 0; i < line.size(); ++i) {
      const uint8_t c = static_cast<uint8_t>(line[i]);
      const bool blank = c == ' ' || c == '\t';
      std::string piece;
      if ((blank && i + 1 < line.size()) || (c >= 33 && c <= 126 && c != '=')) {
        piece = static_cast<char>(c);
      } else {
        char hex[4];
        std::snprintf(hex, sizeof hex, "=%02X", c);
        piece = hex;
      }
      if (current.size() + piece.size() > kQuotedLine - 1) {
        out.push_back(current + "=");
        current.clear();
      }
      if (current.empty() && line.compare(i, 5, "From ") == 0) piece = "=46";
      current += piece;
    }
    out.push_back(current);
  }
  return out;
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
  if (line.substr(at, 5) == "From ") return std::string(1, '>').append(line);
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
  // A line longer than a message may hold (a paragraph that readers wrap)
  // makes the body quoted-printable; otherwise it goes as it is.
  const bool quoted = HasLongLine(lines, body_end);
  out += "MIME-Version: 1.0\n";
  out += "Content-Type: text/plain; charset=UTF-8\n";
  out += quoted ? "Content-Transfer-Encoding: quoted-printable\n" : "Content-Transfer-Encoding: 8bit\n";
  if (h.attributes != 0) out += RawHeaderLine("X-FTN-Flags", Join(AttributeNames(h.attributes)));
  for (const std::string& kludge : kludges) out += KludgeHeader(kludge);
  out += "\n";
  if (quoted) {
    for (const std::string& line : QuotedPrintable(lines, body_end)) out += QuoteFromLine(line) + "\n";
  } else {
    for (size_t i = 0; i < body_end; ++i) out += QuoteFromLine(lines[i]) + "\n";
  }
  out += "\n";
  return out;
}

}  // namespace brevel::bvexport
