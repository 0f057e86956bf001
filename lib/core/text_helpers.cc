/*
 * Scans, compares and edits NUL-terminated text where it stands, and sorts message numbers. No
 * text pointer is tested for null, so callers must pass real strings.
 */
#include "core/text_helpers.h"

#include <algorithm>
#include <cstring>

#include "core/decimal.h"

namespace brevel {

int64_t ReadDecimal(const char* text, const char** end) {
  const DecimalText d = ScanDecimal(text);
  // Without digits, skipped white space or a sign counts as unread too: for "  -x" *end is the
  // first space.
  if (end != nullptr) *end = d.has_digits ? d.end : text;
  if (!d.has_digits) return 0;
  const int64_t value = static_cast<int64_t>(d.capped);
  return d.negative ? -value : value;
}

bool EqualIgnoringCase(const char* a, const char* b) {
  auto lower = [](unsigned char c) { return c >= 'A' && c <= 'Z' ? c + 0x20 : c; };
  for (;; ++a, ++b) {
    if (lower(static_cast<unsigned char>(*a)) != lower(static_cast<unsigned char>(*b))) return false;
    // Both characters match here, so a NUL in one ends both; a shorter string has already differed
    // above.
    if (*a == '\0') return true;
  }
}

const char* NextToken(const char* text, const char* separators, int n) {
  const char* p = text;
  for (int found = 0;;) {
    // With separators " ," the text " a, b" and n 2 count the a at 1, then return the b at 4.
    p += std::strspn(p, separators);
    if (*p == '\0') return nullptr;
    if (++found == n) return p;
    p += std::strcspn(p, separators);
  }
}

char* AddTrailingChar(char* text, char c) {
  const size_t length = std::strlen(text);
  if (length == 0 || text[length - 1] != c) {
    text[length] = c;
    text[length + 1] = '\0';
  }
  return text;
}

char* StripTrailingChar(char* text, char c) {
  const size_t length = std::strlen(text);
  if (length > 0 && text[length - 1] == c) text[length - 1] = '\0';
  return text;
}

void SortNumbers(uint16_t* numbers, size_t count) {
  if (count < 2) return;
  std::sort(numbers, numbers + count);
}

void MoveString(char* destination, const char* source) {
  std::memmove(destination, source, std::strlen(source) + 1);
}

}  // namespace brevel
