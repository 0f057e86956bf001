/*
 * Tests the small string and number helpers, mostly by handing in literal texts and comparing the
 * result. Token search and decimal reading are driven by case tables; the others have one test
 * apiece. The helpers that change text do so in the caller's buffer, so the tests also watch
 * buffer room, overlap and the empty string.
 */
#include "core/text_helpers.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

namespace brevel {
namespace {

struct TokenCase {
  const char* text;
  const char* separators;
  int n;
  const char* expected;  // null: no such token
};

class NextTokenTest : public ::testing::TestWithParam<TokenCase> {};

TEST_P(NextTokenTest, FindsTheNthToken) {
  const TokenCase& c = GetParam();
  const char* token = NextToken(c.text, c.separators, c.n);
  // A null expectation has to be split off, because EXPECT_STREQ on the other branch is meant for
  // a token that exists.
  if (c.expected == nullptr) {
    EXPECT_EQ(token, nullptr) << c.text;
  } else {
    ASSERT_NE(token, nullptr) << c.text;
    EXPECT_STREQ(token, c.expected);
    EXPECT_GE(token, c.text);
  }
}

// Tokens count from 1 and empty ones do not count. In "2::250" the two colons act as one
// separator, so token 2 is "250"; in ":250" the leading colon is skipped, so "250" is token 1 and
// there is no token 2.
INSTANTIATE_TEST_SUITE_P(Texts, NextTokenTest,
                         ::testing::Values(TokenCase{"2:250/1", ":", 2, "250/1"},
                                           TokenCase{"2::250", ":", 2, "250"},
                                           TokenCase{"2:", ":", 2, nullptr},
                                           TokenCase{":250", ":", 1, "250"},
                                           TokenCase{":250", ":", 2, nullptr},
                                           TokenCase{"", ":", 1, nullptr},
                                           TokenCase{"a b,c", " ,", 3, "c"},
                                           TokenCase{"abc", ":", 1, "abc"}));

TEST(TrailingChar, AddsOnlyWhenMissingAndStripsOnlyWhenPresent) {
  // The character is added in place, so the buffer needs a spare byte: "dir/" with its NUL takes 5
  // of the 8.
  char text[8] = "";
  EXPECT_STREQ(AddTrailingChar(text, '/'), "/");
  std::strcpy(text, "dir");
  EXPECT_STREQ(AddTrailingChar(text, '/'), "dir/");
  EXPECT_STREQ(AddTrailingChar(text, '/'), "dir/");
  EXPECT_STREQ(StripTrailingChar(text, '/'), "dir");
  EXPECT_STREQ(StripTrailingChar(text, '/'), "dir");
  // With only a NUL in the array there is no last character, and looking at the byte before it
  // would leave the array.
  char empty[1] = "";
  EXPECT_STREQ(StripTrailingChar(empty, '/'), "");
}

TEST(SortNumbers, SortsAsUnsigned16Bit) {
  // As signed 16-bit values 40000 and 65535 would be -25536 and -1 and would sort to the front.
  std::vector<uint16_t> numbers = {10, 65535, 2, 3, 40000, 1};
  SortNumbers(numbers.data(), numbers.size());
  EXPECT_EQ(numbers, (std::vector<uint16_t>{1, 2, 3, 10, 40000, 65535}));
  uint16_t one = 7;
  SortNumbers(&one, 1);
  EXPECT_EQ(one, 7);
}

TEST(MoveString, CopiesOverlappingStringsBothWays) {
  char text[16] = "abcdef";
  // Here the target lies before the source, and in the second move behind it. Copying from the
  // front would then overwrite "cdef" before it was read, so the direction has to depend on the
  // overlap.
  MoveString(text, text + 2);
  EXPECT_STREQ(text, "cdef");
  std::strcpy(text, "abcdef");
  MoveString(text + 2, text);
  EXPECT_STREQ(text, "ababcdef");
}

struct DecimalCase {
  const char* text;
  int64_t value;
  size_t used;  // bytes taken, 0 when there is no number
};

class ReadDecimalTest : public ::testing::TestWithParam<DecimalCase> {};

TEST_P(ReadDecimalTest, ReadsLikeTheCLibrary) {
  const char* end = nullptr;
  EXPECT_EQ(ReadDecimal(GetParam().text, &end), GetParam().value) << GetParam().text;
  // The end pointer counts skipped blanks and the sign: "  -12x" uses 2 + 1 + 2 = 5 bytes. A lone
  // "-" has no digits, so nothing is used and the end stays at the start.
  EXPECT_EQ(static_cast<size_t>(end - GetParam().text), GetParam().used) << GetParam().text;
}

INSTANTIATE_TEST_SUITE_P(Texts, ReadDecimalTest,
                         ::testing::Values(DecimalCase{"0010.msg", 10, 4},
                                           DecimalCase{"  -12x", -12, 5},
                                           DecimalCase{"+7", 7, 2},
                                           DecimalCase{"foo", 0, 0},
                                           DecimalCase{"-", 0, 0},
                                           DecimalCase{"", 0, 0},
                                           DecimalCase{"65536", 65536, 5},
                                           // Huge numbers stop growing instead of overflowing.
                                           DecimalCase{"99999999999999999999999", int64_t{1} << 40, 23}));

TEST(EqualIgnoringCase, FoldsAsciiLettersOnly) {
  EXPECT_TRUE(EqualIgnoringCase("mAr", "Mar"));
  EXPECT_FALSE(EqualIgnoringCase("Mar", "March"));
  // These two bytes differ by 0x20, just as ASCII letter pairs do, so folding by that bit alone
  // would wrongly make them equal.
  EXPECT_FALSE(EqualIgnoringCase("\xC4", "\xE4"));
}

}  // namespace
}  // namespace brevel
