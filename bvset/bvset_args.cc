/*
 * Checks BVSET's command line and turns its words into values. ParseBvsetArgs only checks the
 * words and stores pointers into argv, so argv must outlive the BvsetArgs. The caller then cuts
 * the extension with StripDataExtension and converts each kept word with ParseNumber, which needs
 * that earlier check.
 */
#include "bvset_args.h"

#include <cstdint>

#include "core/decimal.h"

namespace brevel::bvset {

namespace {

char LowerAscii(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c + 0x20) : c; }

}  // namespace

std::string StripDataExtension(const std::string& area_name) {
  const size_t dot = area_name.find_last_of('.');
  if (dot == std::string::npos) return area_name;
  const size_t separator = area_name.find_last_of("/\\");
  if (separator != std::string::npos && separator > dot) return area_name;
  // Only the three characters after the dot count: "AREA.BVDX" is cut too.
  static const char kExtension[] = "bvd";
  for (size_t i = 0; i < 3; ++i) {
    const size_t at = dot + 1 + i;
    // The size test comes first, so "AREA." or "AREA.bv" is returned whole and nothing is read
    // past its end.
    if (at >= area_name.size() || LowerAscii(area_name[at]) != kExtension[i]) return area_name;
  }
  return area_name.substr(0, dot);
}

uint32_t ParseNumber(const char* text) { return DecimalWord<uint32_t>(text); }

Refusal ParseBvsetArgs(int argc, char** argv, BvsetArgs* args) {
  constexpr int64_t kLowest = -(int64_t{1} << 31);
  constexpr int64_t kHighest = (int64_t{1} << 32) - 1;
  for (int i = 1; i < argc; ++i) {
    const char* word = argv[i];
    // Tested against 64 bits first, so 5000000000 still counts as a number here and is refused
    // below for its size.
    const bool decimal = IsWholeNumber(word, INT64_MIN, INT64_MAX);
    if (args->area == nullptr) {
      if (LooksLikeOption(word) && !decimal) return RefuseUnknownOption(word);
      args->area = word;
    } else if (args->numbers.size() == 3) {
      return RefuseSurplusArgument(word);
    } else if (!decimal) {
      return LooksLikeOption(word) ? RefuseUnknownOption(word) : RefuseNotANumber(word, "a number");
    } else if (!IsWholeNumber(word, kLowest, kHighest)) {
      return RefuseNotANumber(word, "a 32-bit number");
    } else {
      args->numbers.push_back(word);
    }
  }
  return Refusal{};
}

}  // namespace brevel::bvset
