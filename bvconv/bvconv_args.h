// Command-line words of BVCONV: area types and numbers.
#ifndef BREVEL_BVCONV_BVCONV_ARGS_H_
#define BREVEL_BVCONV_BVCONV_ARGS_H_

#include <cstdint>

#include "core/standard_options.h"

namespace brevel::bvconv {

// A 16-bit decimal number as the DOS runtime's atoi read it: leading
// blanks, an optional sign, digits up to the first non-digit; 0 when there
// are no digits.
int16_t ParseShort(const char* text);

// "*.msg" and "brevel" (any case) name the two storage types; any other
// word is a type number, so that 129 opens an echo *.MSG area and a word
// without digits gives 0, a *.MSG area.
uint16_t AreaTypeFromWord(const char* word);

// The five arguments, each checked.
struct BvconvArgs {
  const char* from_name = nullptr;
  uint16_t from_type = 0;
  const char* to_name = nullptr;
  uint16_t to_type = 0;
  uint16_t default_zone = 0;
  bool complete = false;  // all five were given
};

// Reads argv[1..argc-1].  Refused: a word that starts with '-' and is no
// number, a sixth argument, a type word that is neither "*.msg" nor
// "brevel" (any case) nor a decimal number from 0 to 65535, and a zone
// that is not a decimal number from 0 to 65535.  Fewer than five arguments
// are no refusal: `complete` stays false.
Refusal ParseBvconvArgs(int argc, char** argv, BvconvArgs* args);

}  // namespace brevel::bvconv

#endif  // BREVEL_BVCONV_BVCONV_ARGS_H_
