// Small string and number helpers shared by the *.MSG back-end and the
// control-information code.
#ifndef BREVEL_CORE_TEXT_HELPERS_H_
#define BREVEL_CORE_TEXT_HELPERS_H_

#include <cstddef>
#include <cstdint>

namespace brevel {

// Reads a decimal integer as the C library does: leading white space, an
// optional sign, digits.  `*end` (when given) receives the first byte not
// used; it equals `text` when there was no number.  The magnitude stops
// growing at 2^40, so callers can tell a number that does not fit 16 bits
// and take the low 16 bits of any other.
int64_t ReadDecimal(const char* text, const char** end);

// The number at the start of `text` cut to 16 bits, as a 16-bit atoi.
inline uint16_t ReadDecimal16(const char* text) {
  return static_cast<uint16_t>(ReadDecimal(text, nullptr));
}

// ASCII letters compared without regard to case.
bool EqualIgnoringCase(const char* a, const char* b);

// Position of the first character of the n-th token (n counted from 1) of
// `text`, tokens being maximal runs of characters not in `separators`; null
// when the text has fewer than n tokens.
const char* NextToken(const char* text, const char* separators, int n);

// Appends `c` unless the string already ends with it (an empty string
// becomes `c`).  The string must have room for one more character.
char* AddTrailingChar(char* text, char c);

// Removes the last character when it is `c`.
char* StripTrailingChar(char* text, char c);

// Sorts 16-bit message numbers into ascending order.
void SortNumbers(uint16_t* numbers, size_t count);

// Copies a NUL-terminated string, terminator included; the two may overlap.
void MoveString(char* destination, const char* source);

}  // namespace brevel

#endif  // BREVEL_CORE_TEXT_HELPERS_H_
