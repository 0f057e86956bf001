// Command-line words of BVCONV: area types and numbers.
#ifndef BREVEL_BVCONV_BVCONV_ARGS_H_
#define BREVEL_BVCONV_BVCONV_ARGS_H_

#include <cstdint>

namespace brevel::bvconv {

// A 16-bit decimal number as the DOS runtime's atoi read it: leading
// blanks, an optional sign, digits up to the first non-digit; 0 when there
// are no digits.
int16_t ParseShort(const char* text);

// "*.msg" and "brevel" (any case) name the two storage types; any other
// word is a type number, so that 129 opens an echo *.MSG area and a word
// without digits gives 0, a *.MSG area.
uint16_t AreaTypeFromWord(const char* word);

}  // namespace brevel::bvconv

#endif  // BREVEL_BVCONV_BVCONV_ARGS_H_
