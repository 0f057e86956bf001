#include "bvconv_args.h"

#include "core/brevel.h"

namespace brevel::bvconv {

namespace {

bool IsBlank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r'; }

char LowerAscii(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c + 0x20) : c; }

bool EqualIgnoringCase(const char* a, const char* b) {
  for (; *a != '\0' && *b != '\0'; ++a, ++b) {
    if (LowerAscii(*a) != LowerAscii(*b)) return false;
  }
  return *a == *b;
}

}  // namespace

int16_t ParseShort(const char* text) {
  while (IsBlank(*text)) ++text;
  bool negative = false;
  if (*text == '+' || *text == '-') negative = *text++ == '-';
  uint16_t value = 0;
  for (; *text >= '0' && *text <= '9'; ++text) {
    value = static_cast<uint16_t>(value * 10u + static_cast<uint16_t>(*text - '0'));
  }
  return static_cast<int16_t>(negative ? static_cast<uint16_t>(0u - value) : value);
}

uint16_t AreaTypeFromWord(const char* word) {
  if (EqualIgnoringCase(word, "*.msg")) return AREA_TYPE_MSG;
  if (EqualIgnoringCase(word, "brevel")) return AREA_TYPE_NATIVE;
  return static_cast<uint16_t>(ParseShort(word));
}

}  // namespace brevel::bvconv
