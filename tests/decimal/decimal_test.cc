// The shared decimal scanner: the fixed-width readers of the programs wrap
// like a 16- or 32-bit atoi, the library's reader stops growing at 2^40.
#include "core/decimal.h"

#include <gtest/gtest.h>

#include <cstdint>

#include "core/text_helpers.h"

namespace brevel {
namespace {

TEST(DecimalTest, WordsWrapWhereTheLibraryReaderStopsGrowing) {
  struct Case {
    const char* text;
    uint16_t word16;
    uint32_t word32;
    int64_t library;
  };
  // The word readers keep the low bits: 65537 - 65536 = 1, and -65535 + 65536 = 1 as well, while
  // 32 bits turn -65535 into 0xFFFF0001. In the last case blank, tab and sign are skipped, then
  // reading stops at the x after the digit 0.
  const Case cases[] = {
      {"65537", 1, 65537u, 65537},
      {"-65535", 1, 0xFFFF0001u, -65535},
      {"1099511627781", 5, 5u, int64_t{1} << 40},              // 2^40 + 5
      {"18446744073709551617", 1, 1u, int64_t{1} << 40},       // 2^64 + 1
      {"-18446744073709551617", 0xFFFF, 0xFFFFFFFFu, -(int64_t{1} << 40)},
      {" \v+0x12", 0, 0u, 0},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(DecimalWord<uint16_t>(c.text), c.word16) << c.text;
    EXPECT_EQ(DecimalWord<uint32_t>(c.text), c.word32) << c.text;
    EXPECT_EQ(ReadDecimal(c.text, nullptr), c.library) << c.text;
  }
}

TEST(DecimalTest, EndStopsAfterTheDigitsOrStaysAtTheStartWithoutThem) {
  const char text[] = "  -42abc";
  // Two blanks, the sign and two digits make 5.
  EXPECT_EQ(ScanDecimal(text).end, text + 5);
  EXPECT_TRUE(ScanDecimal(text).has_digits);
  const char none[] = "  -abc";
  EXPECT_FALSE(ScanDecimal(none).has_digits);
  const char* end = nullptr;
  EXPECT_EQ(ReadDecimal(none, &end), 0);
  // Without digits the end goes back before the blanks and the sign, so a caller can tell "no
  // number" from a real 0.
  EXPECT_EQ(end, none);
}

}  // namespace
}  // namespace brevel
