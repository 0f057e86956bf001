// The one scanner of decimal numbers in command lines and texts, written
// as the C library reads them: leading white space, an optional sign,
// digits.  Header-only, so that the standalone programs, which do not link
// the message-base library, use it too.
#ifndef BREVEL_CORE_DECIMAL_H_
#define BREVEL_CORE_DECIMAL_H_

#include <cstdint>

namespace brevel {

struct DecimalText {
  bool negative = false;
  bool has_digits = false;
  uint64_t wrapped = 0;  // the digits' value modulo 2^64
  uint64_t capped = 0;   // the digits' value, or 2^40 when it is larger
  const char* end = nullptr;  // first byte after the digits
};

inline DecimalText ScanDecimal(const char* text) {
  constexpr uint64_t kCap = uint64_t{1} << 40;
  DecimalText d;
  const char* p = text;
  while (*p == ' ' || (*p >= '\t' && *p <= '\r')) ++p;
  if (*p == '+' || *p == '-') d.negative = *p++ == '-';
  for (; *p >= '0' && *p <= '9'; ++p) {
    const uint64_t digit = static_cast<uint64_t>(*p - '0');
    d.has_digits = true;
    d.wrapped = d.wrapped * 10u + digit;
    if (d.capped < kCap) d.capped = d.capped * 10u + digit;
  }
  if (d.capped > kCap) d.capped = kCap;
  d.end = p;
  return d;
}

// The number cut to the low bits of a `Word` (uint16_t, uint32_t) and
// negated there, as an atoi of that width with wrapping arithmetic does.
template <typename Word>
Word DecimalWord(const char* text) {
  const DecimalText d = ScanDecimal(text);
  const Word value = static_cast<Word>(d.wrapped);
  return d.negative ? static_cast<Word>(0u - value) : value;
}

// True when the whole of `text` is one decimal number (leading blanks, an
// optional sign, at least one digit and nothing after them) whose value
// lies from `lowest` to `highest`: what a command line may give where a
// number belongs.
inline bool IsWholeNumber(const char* text, int64_t lowest, int64_t highest) {
  const DecimalText d = ScanDecimal(text);
  if (!d.has_digits || *d.end != '\0') return false;
  const int64_t value = d.negative ? -static_cast<int64_t>(d.capped) : static_cast<int64_t>(d.capped);
  return value >= lowest && value <= highest;
}

}  // namespace brevel

#endif  // BREVEL_CORE_DECIMAL_H_
