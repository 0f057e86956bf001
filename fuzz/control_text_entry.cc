// Fuzz entry: the control-information, date and address functions on
// arbitrary text.
#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "core/address.h"
#include "core/control_info.h"
#include "core/dates.h"
#include "core/text_helpers.h"
#include "fuzz_entries.h"
#include "fuzz_files.h"

namespace brevel::fuzz {
namespace {

const char* const kKeywords[] = {"INTL", "FMPT", "TOPT", "AREA:", "MSGID"};

uint16_t Word(const uint8_t* data, size_t size, size_t at) {
  const uint8_t low = at < size ? data[at] : 0;
  const uint8_t high = at + 1 < size ? data[at + 1] : 0;
  return static_cast<uint16_t>(low | high << 8);
}

// What one more round through control information makes of kludge text:
// a 0x8D that ends a line is text only until the line's CR is written
// after it, then it is a soft line end and goes; and an empty last kludge
// line ("\x01\r"), also one left empty so, is lost.
std::string AfterOneMoreRound(const std::string& kludges) {
  std::string out;
  std::string last;
  size_t start = 0;
  while (start < kludges.size()) {
    size_t end = kludges.find('\r', start);
    if (end == std::string::npos) end = kludges.size();
    std::string line = kludges.substr(start, end - start);
    if (!line.empty() && line.back() == '\x8d') line.pop_back();
    out += line + "\r";
    last = line;
    start = end + 1;
  }
  if (last == "\x01") out.resize(out.size() - 2);
  return out;
}

// Control information from the top of the text, and the way back to kludge
// lines.  Once turned into kludge lines, control information survives
// another round unchanged but for what AfterOneMoreRound says.
void CheckControlRoundTrip(const uint8_t* data, size_t size) {
  const uint32_t whole = static_cast<uint32_t>(std::min<size_t>(size, 0xFFFF));
  uint32_t remaining = whole;
  const uint8_t* text_start = nullptr;
  char* control = ControlFromText(data, &remaining, &text_start);
  Require(control != nullptr, "control information is built");
  Require(remaining <= whole && text_start == data + (whole - remaining),
          "the readable text begins right after the bytes consumed");
  Require(std::strchr(control, '\r') == nullptr && std::strchr(control, '\n') == nullptr,
          "control information holds no line ends");

  char* kludges = ControlToKludgeText(control);
  Require(kludges != nullptr, "kludge text is built");
  uint32_t kludge_length = static_cast<uint32_t>(std::strlen(kludges));
  char* again = ControlFromText(reinterpret_cast<const uint8_t*>(kludges), &kludge_length, nullptr);
  Require(again != nullptr, "control information is built again");
  Require(kludge_length == 0, "kludge text is control lines only");
  char* kludges_again = ControlToKludgeText(again);
  Require(kludges_again != nullptr, "kludge text is built again");
  Require(AfterOneMoreRound(kludges) == kludges_again,
          "kludge text survives a round through control information");

  for (const char* keyword : kKeywords) {
    char* token = GetControlToken(control, keyword);
    if (token != nullptr) {
      Require(std::strncmp(token, keyword, std::strlen(keyword)) == 0,
              "a token begins with its keyword");
      Require(std::strchr(token, '\x01') == nullptr, "a token is one element");
    }
    ReleaseControlBuffer(token);

    std::string copy = control;
    RemoveControlToken(copy.data(), keyword);
    Require(std::strstr(copy.c_str(), (std::string("\x01") + keyword).c_str()) == nullptr,
            "no element begins with a removed keyword");
  }

  NetAddress orig = {1, Word(data, size, 0), Word(data, size, 2), 0};
  NetAddress dest = {1, Word(data, size, 4), Word(data, size, 6), 0};
  std::string copy = control;
  ApplyAddressKludges(copy.data(), &orig, &dest);

  ReleaseControlBuffer(kludges_again);
  ReleaseControlBuffer(again);
  ReleaseControlBuffer(kludges);
  ReleaseControlBuffer(control);
}

void CheckAddressAndTokens(const std::string& text) {
  uint16_t zone = 7, net = 7, node = 7, point = 7;
  ParseNetAddress(text.c_str(), &zone, &net, &node, &point);
  ParseNetAddress(text.c_str(), nullptr, nullptr, nullptr, nullptr);
  ParseNetAddress(text.c_str(), &zone, nullptr, &node, nullptr);

  for (const char* separators : {":", "/", ": \t", ""}) {
    for (int n = 1; n <= 4; ++n) {
      const char* token = NextToken(text.c_str(), separators, n);
      if (token == nullptr) continue;
      Require(token >= text.c_str() && token < text.c_str() + text.size(),
              "a token lies inside the text");
      Require(std::strchr(separators, *token) == nullptr, "a token starts with no separator");
    }
  }
}

void CheckDates(const uint8_t* data, size_t size, const std::string& text) {
  // A date text buffer as a stored header has it: room for the current
  // time when the text is empty.
  std::vector<char> buffer(std::max<size_t>(text.size() + 1, kFtsDateSize), '\0');
  std::memcpy(buffer.data(), text.c_str(), text.size() + 1);
  DosStamp stamp;
  DateTextToStamp(buffer.data(), &stamp);
  if (text.empty()) {
    Require(std::strlen(buffer.data()) < kFtsDateSize, "the current time fits the date field");
    Require(stamp.date == kDefaultStamp.date && stamp.time == kDefaultStamp.time,
            "an empty date text gives the default stamp");
  }

  std::memcpy(buffer.data(), text.c_str(), text.size() + 1);
  const DosStamp stored = {Word(data, size, 0), Word(data, size, 2)};
  DosStamp chosen;
  StampFromHeaderDate(&chosen, stored, buffer.data());

  // Formatting writes 19 characters; a valid stamp of 1980-1999 parses back
  // to itself.
  char formatted[kFtsDateSize + 8];
  std::memset(formatted, 'X', sizeof formatted);
  FormatFtsDate(stored, formatted);
  Require(std::strlen(formatted) == kFtsDateSize - 1, "the FidoNet date text is 19 characters");
  const unsigned day = stored.date & 0x1F, month = (stored.date >> 5) & 0x0F, year = stored.date >> 9;
  const unsigned seconds = stored.time & 0x1F, minutes = (stored.time >> 5) & 0x3F,
                 hours = stored.time >> 11;
  if (day >= 1 && month >= 1 && month <= 12 && year < 20 && hours <= 23 && minutes <= 59 &&
      seconds <= 29) {
    DosStamp parsed;
    DateTextToStamp(formatted, &parsed);
    Require(parsed.date == stored.date && parsed.time == stored.time,
            "a formatted date parses back to its stamp");
  }
}

}  // namespace

void FuzzControlText(const uint8_t* data, size_t size) {
  CheckControlRoundTrip(data, size);

  // The text functions take NUL-terminated strings: the input up to its
  // first NUL.
  const char* chars = reinterpret_cast<const char*>(data);
  const std::string text = size == 0 ? std::string() : std::string(chars, strnlen(chars, size));
  CheckAddressAndTokens(text);
  CheckDates(data, size, text);

  std::string blanked = text;
  BlankControlChars(blanked.data());
  for (unsigned char c : blanked) Require(c >= 0x20, "no control character is left");
}

}  // namespace brevel::fuzz
