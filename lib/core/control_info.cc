#include "core/control_info.h"

#include <cstring>

#include "core/address.h"
#include "core/library.h"
#include "core/text_helpers.h"

namespace brevel {
namespace {

constexpr uint8_t kSoftLineEnd = 0x8D;
constexpr char kAreaKeyword[] = "AREA:";
constexpr size_t kAreaKeywordLength = 5;

bool IsHardLineEnd(uint8_t c) { return c == '\r' || c == '\n'; }

// Whether the byte at `pos` ends a line.  0x8D is a soft line end only
// where a CR or LF follows it: in code page 866 it is the capital letter
// EN, and a line or a whole text may begin with it.
bool IsLineEndAt(const uint8_t* text, uint32_t length, uint32_t pos) {
  if (IsHardLineEnd(text[pos])) return true;
  return text[pos] == kSoftLineEnd && pos + 1 < length && IsHardLineEnd(text[pos + 1]);
}

// Writes to `out` only when it is given, so that one scan both counts and
// fills.
struct ControlWriter {
  char* out;
  uint32_t count = 0;
  void Put(char c) {
    if (out != nullptr) out[count] = c;
    ++count;
  }
};

// Scans the control lines at the top of `text`; returns the bytes consumed
// and leaves the bytes needed for the control information in writer->count.
uint32_t ScanControlLines(const uint8_t* text, uint32_t length, ControlWriter* writer) {
  uint32_t pos = 0;
  writer->Put(kControlSeparator);
  while (pos < length && IsLineEndAt(text, length, pos)) ++pos;
  while (pos < length) {
    const bool kludge = text[pos] == static_cast<uint8_t>(kControlSeparator);
    const bool area_line = length - pos >= kAreaKeywordLength &&
                           std::memcmp(text + pos, kAreaKeyword, kAreaKeywordLength) == 0;
    if (!kludge && !area_line) break;
    if (kludge) ++pos;
    while (pos < length && text[pos] != '\0' && !IsLineEndAt(text, length, pos)) {
      writer->Put(static_cast<char>(text[pos++]));
    }
    writer->Put(kControlSeparator);
    while (pos < length && IsLineEndAt(text, length, pos)) ++pos;
  }
  writer->Put('\0');
  // The last element gets no separator after it.
  if (writer->out != nullptr && writer->out[writer->count - 2] == kControlSeparator) {
    writer->out[writer->count - 2] = '\0';
  }
  return pos;
}

// The token's argument: `skip` characters in, or its end when shorter.
const char* Argument(const char* token, size_t skip) {
  const size_t length = std::strlen(token);
  return token + (length < skip ? length : skip);
}

// FMPT and TOPT: the point number five characters into the element.
void ApplyPointKludge(char* control, const char* keyword, uint16_t* point) {
  char* token = GetControlToken(control, keyword);
  if (token == nullptr) return;
  *point = ReadDecimal16(Argument(token, 5));
  ReleaseControlBuffer(token);
  RemoveControlToken(control, keyword);
}

}  // namespace

char* ControlFromText(const uint8_t* text, uint32_t* length, const uint8_t** text_start) {
  ControlWriter counter{nullptr};
  ScanControlLines(text, *length, &counter);
  const size_t size = static_cast<size_t>(counter.count) + 20;
  char* control = static_cast<char*>(AllocateBlock(size));
  if (control == nullptr) return nullptr;
  std::memset(control, 0, size);
  ControlWriter writer{control};
  const uint32_t consumed = ScanControlLines(text, *length, &writer);
  *length -= consumed;
  if (text_start != nullptr) *text_start = text + consumed;
  return control;
}

char* ControlToKludgeText(const char* control) {
  size_t separators = 0;
  for (const char* p = control; *p != '\0'; ++p) {
    if (*p == kControlSeparator) ++separators;
  }
  char* out = static_cast<char*>(AllocateBlock(std::strlen(control) + separators + 20));
  if (out == nullptr) return nullptr;
  char* w = out;
  const char* p = control;
  while (p[0] == kControlSeparator && p[1] != '\0') {
    ++p;
    if (std::strncmp(p, kAreaKeyword, kAreaKeywordLength) != 0) *w++ = kControlSeparator;
    while (*p != '\0' && *p != kControlSeparator) *w++ = *p++;
    *w++ = '\r';
  }
  *w = '\0';
  return out;
}

char* GetControlToken(const char* control, const char* keyword) {
  if (control == nullptr) return nullptr;
  const char* found = std::strstr(control, keyword);
  if (found == nullptr || found == control || found[-1] != kControlSeparator) return nullptr;
  const char* end = std::strchr(found, kControlSeparator);
  const size_t length = end != nullptr ? static_cast<size_t>(end - found) : std::strlen(found);
  char* token = static_cast<char*>(AllocateBlock(length + 1));
  if (token == nullptr) return nullptr;
  std::memcpy(token, found, length);
  token[length] = '\0';
  return token;
}

void RemoveControlToken(char* control, const char* keyword) {
  const size_t keyword_length = std::strlen(keyword);
  char* p = control;
  while ((p = std::strchr(p, kControlSeparator)) != nullptr) {
    if (std::strncmp(p + 1, keyword, keyword_length) != 0) {
      ++p;
      continue;
    }
    const char* next = std::strchr(p + 1, kControlSeparator);
    MoveString(p, next != nullptr ? next : p + std::strlen(p));
  }
}

void ApplyAddressKludges(char* control, NetAddress* orig, NetAddress* dest) {
  if (char* token = GetControlToken(control, "INTL")) {
    NetAddress to = *dest;
    NetAddress from = *orig;
    const char* text = Argument(token, 5);
    ParseNetAddress(text, &to.zone, &to.net, &to.node, &to.point);
    const char* blank = std::strchr(text, ' ');
    if (blank != nullptr) ParseNetAddress(blank + 1, &from.zone, &from.net, &from.node, &from.point);
    ReleaseControlBuffer(token);
    if (to.net == dest->net && to.node == dest->node && from.net == orig->net &&
        from.node == orig->node) {
      *dest = to;
      *orig = from;
      RemoveControlToken(control, "INTL");
    }
  }
  ApplyPointKludge(control, "FMPT", &orig->point);
  ApplyPointKludge(control, "TOPT", &dest->point);
}

char* BlankControlChars(char* text) {
  for (char* p = text; *p != '\0'; ++p) {
    if (static_cast<unsigned char>(*p) < 0x20) *p = ' ';
  }
  return text;
}

void ReleaseControlBuffer(void* buffer) {
  if (buffer != nullptr) ReleaseBlock(buffer);
}

}  // namespace brevel
