/*
 * Parses an address from left to right: `rest` moves past each separator found, so the next number
 * is read from the start of its own part.
 */
#include "core/address.h"

#include <cstring>

#include "core/text_helpers.h"

namespace brevel {
namespace {

void Store(uint16_t* field, uint16_t value) {
  if (field != nullptr) *field = value;
}

// A token that is absent leaves nothing more to parse.
const char* TokenOrEmpty(const char* token) { return token != nullptr ? token : ""; }

}  // namespace

void ParseNetAddress(const char* text, uint16_t* zone, uint16_t* net, uint16_t* node,
                     uint16_t* point) {
  const char* rest = text;
  if (std::strchr(text, ':') != nullptr) {
    Store(zone, ReadDecimal16(text));
    rest = TokenOrEmpty(NextToken(text, ":", 2));
  }
  if (*rest != '\0' && std::strchr(text, '/') != nullptr) {
    Store(net, ReadDecimal16(rest));
    rest = TokenOrEmpty(NextToken(rest, "/", 2));
  }
  // A leading dot means a point alone: for ".5" the caller's node stays as it was, and the digit
  // scan below stops at once on the dot.
  if (*rest != '\0' && text[0] != '.') Store(node, ReadDecimal16(rest));
  while (*rest >= '0' && *rest <= '9') ++rest;
  if (*rest == '.') Store(point, ReadDecimal16(rest + 1));
}

}  // namespace brevel
