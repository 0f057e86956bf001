/*
 * Checks the whole command line before storing any of it, so a refusal or too few words leaves the
 * caller's BvconvArgs as it was, `complete` included.
 */
#include "bvconv_args.h"

#include <cstdint>

#include "core/brevel.h"
#include "core/decimal.h"
#include "core/text_helpers.h"

namespace brevel::bvconv {

int16_t ParseShort(const char* text) { return static_cast<int16_t>(DecimalWord<uint16_t>(text)); }

uint16_t AreaTypeFromWord(const char* word) {
  if (EqualIgnoringCase(word, "*.msg")) return AREA_TYPE_MSG;
  if (EqualIgnoringCase(word, "brevel")) return AREA_TYPE_NATIVE;
  // The cast back to unsigned undoes the sign: 65535 leaves ParseShort as -1 and becomes 65535
  // again here.
  return static_cast<uint16_t>(ParseShort(word));
}

namespace {

bool IsTypeWord(const char* word) {
  return EqualIgnoringCase(word, "*.msg") || EqualIgnoringCase(word, "brevel") || IsWholeNumber(word, 0, 0xFFFF);
}

}  // namespace

Refusal ParseBvconvArgs(int argc, char** argv, BvconvArgs* args) {
  for (int i = 1; i < argc; ++i) {
    // A negative number such as -1 is no option and passes here; given as a type or zone, it is
    // refused by the range checks below.
    if (LooksLikeOption(argv[i]) && !IsWholeNumber(argv[i], INT64_MIN, INT64_MAX)) {
      return RefuseUnknownOption(argv[i]);
    }
  }
  if (argc > 6) return RefuseSurplusArgument(argv[6]);
  if (argc < 6) return Refusal{};
  for (int i : {2, 4}) {
    if (!IsTypeWord(argv[i])) return RefuseNotANumber(argv[i], "an area type (*.msg, brevel or a type number)");
  }
  if (!IsWholeNumber(argv[5], 0, 0xFFFF)) return RefuseNotANumber(argv[5], "a zone number (0 to 65535)");
  args->from_name = argv[1];
  args->from_type = AreaTypeFromWord(argv[2]);
  args->to_name = argv[3];
  args->to_type = AreaTypeFromWord(argv[4]);
  args->default_zone = static_cast<uint16_t>(ParseShort(argv[5]));
  args->complete = true;
  return Refusal{};
}

}  // namespace brevel::bvconv
