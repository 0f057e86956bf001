#include "bvset_args.h"

namespace brevel::bvset {

namespace {

char LowerAscii(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c + 0x20) : c; }

bool IsBlank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r'; }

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

uint32_t ParseNumber(const char* text) {
  while (IsBlank(*text)) ++text;
  bool negative = false;
  if (*text == '+' || *text == '-') negative = *text++ == '-';
  uint32_t value = 0;
  for (; *text >= '0' && *text <= '9'; ++text) {
    value = value * 10u + static_cast<uint32_t>(*text - '0');
  }
  return negative ? 0u - value : value;
}

}  // namespace brevel::bvset
