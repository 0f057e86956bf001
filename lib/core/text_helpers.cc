#include "core/text_helpers.h"

#include <algorithm>
#include <cstring>

namespace brevel {

int64_t ReadDecimal(const char* text, const char** end) {
  constexpr uint64_t kLimit = uint64_t{1} << 40;
  const char* p = text;
  while (*p == ' ' || (*p >= '\t' && *p <= '\r')) ++p;
  bool negative = false;
  if (*p == '+' || *p == '-') {
    negative = *p == '-';
    ++p;
  }
  if (*p < '0' || *p > '9') {
    if (end != nullptr) *end = text;
    return 0;
  }
  uint64_t magnitude = 0;
  for (; *p >= '0' && *p <= '9'; ++p) {
    if (magnitude < kLimit) magnitude = magnitude * 10 + static_cast<uint64_t>(*p - '0');
  }
  if (magnitude > kLimit) magnitude = kLimit;
  if (end != nullptr) *end = p;
  const int64_t value = static_cast<int64_t>(magnitude);
  return negative ? -value : value;
}

bool EqualIgnoringCase(const char* a, const char* b) {
  auto lower = [](unsigned char c) { return c >= 'A' && c <= 'Z' ? c + 0x20 : c; };
  for (;; ++a, ++b) {
    if (lower(static_cast<unsigned char>(*a)) != lower(static_cast<unsigned char>(*b))) return false;
    if (*a == '\0') return true;
  }
}

const char* NextToken(const char* text, const char* separators, int n) {
  const char* p = text;
  for (int found = 0;;) {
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
