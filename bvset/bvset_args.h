// Command-line helpers of BVSET: the area name and the numbers.
#ifndef BREVEL_BVSET_BVSET_ARGS_H_
#define BREVEL_BVSET_BVSET_ARGS_H_

#include <cstdint>
#include <string>
#include <vector>

#include "core/standard_options.h"

namespace brevel::bvset {

// The area name without a trailing data file extension: when the last '.'
// follows the last '/' or '\' (or there is neither) and the three
// characters after it are "bvd" in any case, the name is cut at that '.'.
// "AREA.BVDX" is cut too; "AREA.DAT" and "C:\MSG.DIR\AREA" are kept.
std::string StripDataExtension(const std::string& area_name);

// A decimal number as the DOS runtime's atol read it: leading blanks, an
// optional sign, digits up to the first non-digit, 0 when there are no
// digits.  The value wraps at 32 bits, so "-1" gives 0xFFFFFFFF.
uint32_t ParseNumber(const char* text);

// The command line after the standard options: the area name and up to
// three numbers.
struct BvsetArgs {
  const char* area = nullptr;         // none when the line holds no argument
  std::vector<const char*> numbers;  // max_msgs, msgs_to_skip, days_to_keep
};

// Reads argv[1..argc-1].  Refused: a word that starts with '-' and is no
// number, a fourth number, and a number that is not a whole decimal
// number of 32 bits (-2147483648 to 4294967295; "12abc" and "abc" are
// refused, "-1" and " +7" are numbers).
Refusal ParseBvsetArgs(int argc, char** argv, BvsetArgs* args);

}  // namespace brevel::bvset

#endif  // BREVEL_BVSET_BVSET_ARGS_H_
