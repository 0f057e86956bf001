/*
 * Builds the address parts of mail headers from FidoNet names and node numbers, and turns MSGID or
 * REPLY values into message identifiers. LocalPart and FidonetDomain make the two halves that
 * AddrSpec joins and Mailbox puts behind a display name. MessageIdFromKludge first parses an
 * address out of text, then reuses FidonetDomain for the right side. No state is kept between
 * calls, so equal kludge values give equal identifiers.
 */
#include "mail_address.h"

#include <cstdio>
#include <cstdlib>

#include "mail_header.h"

namespace brevel::bvexport {

namespace {

// The characters a dot-atom is made of, besides the dot.
bool IsAtomChar(char c) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  for (const char* p = "!#$%&'*+-/=?^_`{|}~"; *p != '\0'; ++p) {
    if (*p == c) return true;
  }
  return false;
}

bool IsDotAtom(std::string_view text) {
  // Refusing a dot at the end here keeps text[i + 1] in the loop inside the view: a dot found
  // there has a character after it.
  if (text.empty() || text.front() == '.' || text.back() == '.') return false;
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '.') {
      if (text[i + 1] == '.') return false;
    } else if (!IsAtomChar(text[i])) {
      return false;
    }
  }
  return true;
}

void AppendHexByte(std::string* out, char c) {
  char hex[4];
  // Without the step through uint8_t a negative char would widen to a value such as 0xFFFFFFE9;
  // with it the byte E9 gives "=E9", which fills hex together with its terminator.
  std::snprintf(hex, sizeof hex, "=%02X", static_cast<unsigned>(static_cast<uint8_t>(c)));
  *out += hex;
}

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

// Reads a decimal number of at most 5 digits that fits 16 bits.
bool ReadNumber(std::string_view text, size_t* at, uint16_t* value) {
  // The scan takes a sixth digit so that "123456" is refused whole, not read as 12345 with a 6
  // left over. 70000 passes the length test but not the 16-bit one. On failure *at and *value stay
  // unchanged.
  size_t end = *at;
  while (end < text.size() && IsDigit(text[end]) && end - *at < 6) ++end;
  if (end == *at || end - *at > 5) return false;
  const unsigned long number = std::strtoul(std::string(text.substr(*at, end - *at)).c_str(), nullptr, 10);
  if (number > 0xFFFF) return false;
  *value = static_cast<uint16_t>(number);
  *at = end;
  return true;
}

// "zone:net/node[.point]", then an optional "@domain", up to a blank.
bool ParseFidonetAddress(std::string_view text, NetAddress* address) {
  size_t at = 0;
  *address = NetAddress{};
  if (!ReadNumber(text, &at, &address->zone) || at >= text.size() || text[at++] != ':') return false;
  if (!ReadNumber(text, &at, &address->net) || at >= text.size() || text[at++] != '/') return false;
  if (!ReadNumber(text, &at, &address->node)) return false;
  if (at < text.size() && text[at] == '.') {
    ++at;
    if (!ReadNumber(text, &at, &address->point)) return false;
  }
  if (at < text.size() && text[at] == '@') {
    ++at;
    while (at < text.size() && IsAtomChar(text[at])) ++at;
  }
  return at == text.size();
}

std::string Lower(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

}  // namespace

std::string FidonetDomain(const NetAddress& address) {
  // Four numbers of five digits give the longest result, 39 characters.
  char text[96];
  if (address.point != 0) {
    std::snprintf(text, sizeof text, "p%u.f%u.n%u.z%u.fidonet.org", address.point, address.node, address.net,
                  address.zone);
  } else {
    std::snprintf(text, sizeof text, "f%u.n%u.z%u.fidonet.org", address.node, address.net, address.zone);
  }
  return text;
}

std::string LocalPart(std::string_view name) {
  std::string part;
  for (char c : BlankControls(name)) {
    if (c == ' ') {
      part += '.';
    } else if (static_cast<uint8_t>(c) >= 0x80 || c == '=') {
      AppendHexByte(&part, c);
    } else {
      part += c;
    }
  }
  // "J. Sysop" is "J..Sysop" by now, no dot-atom, and so goes out in quotes.
  return IsDotAtom(part) ? part : QuotedString(part);
}

std::string AddrSpec(std::string_view name, const NetAddress& address) {
  return LocalPart(name) + "@" + FidonetDomain(address);
}

std::string Mailbox(std::string_view name, const NetAddress& address) {
  const std::string blanked = BlankControls(name);
  const std::string display = NeedsEncodedWords(blanked) ? EncodedWords(blanked) : QuotedString(blanked);
  return display + " <" + AddrSpec(name, address) + ">";
}

std::optional<std::string> MessageIdFromKludge(std::string_view value) {
  while (!value.empty() && value.front() == ' ') value.remove_prefix(1);
  while (!value.empty() && value.back() == ' ') value.remove_suffix(1);
  if (value.empty()) return std::nullopt;
  const size_t blank = value.find(' ');
  if (blank != std::string_view::npos) {
    std::string_view serial = value.substr(blank + 1);
    while (!serial.empty() && serial.front() == ' ') serial.remove_prefix(1);
    NetAddress address;
    if (ParseFidonetAddress(value.substr(0, blank), &address) && IsDotAtom(serial)) {
      std::string id(1, '<');
      id.append(Lower(serial)).append(1, '@').append(FidonetDomain(address)).append(1, '>');
      return id;
    }
  }
  std::string left;
  for (char c : value) {
    if (IsAtomChar(c) && c != '=') {
      left += c;
    } else {
      AppendHexByte(&left, c);
    }
  }
  return "<" + left + "@fidonet.org>";
}

}  // namespace brevel::bvexport
