#include "bvset_args.h"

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
    if (at >= area_name.size() || LowerAscii(area_name[at]) != kExtension[i]) return area_name;
  }
  return area_name.substr(0, dot);
}

uint32_t ParseNumber(const char* text) { return DecimalWord<uint32_t>(text); }

}  // namespace brevel::bvset
