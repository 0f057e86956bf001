#include "bvconv_args.h"

#include "core/brevel.h"
#include "core/decimal.h"
#include "core/text_helpers.h"

namespace brevel::bvconv {

int16_t ParseShort(const char* text) { return static_cast<int16_t>(DecimalWord<uint16_t>(text)); }

uint16_t AreaTypeFromWord(const char* word) {
  if (EqualIgnoringCase(word, "*.msg")) return AREA_TYPE_MSG;
  if (EqualIgnoringCase(word, "brevel")) return AREA_TYPE_NATIVE;
  return static_cast<uint16_t>(ParseShort(word));
}

}  // namespace brevel::bvconv
