/*
 * Checks the functions that move control information between two forms: kludge lines in a message
 * text, and one NUL-terminated string whose elements each start with \x01. ControlFromText takes
 * the leading lines off a text and ControlToKludgeText writes them back; GetControlToken and
 * RemoveControlToken find and delete elements by keyword; ApplyAddressKludges uses up INTL, FMPT
 * and TOPT to complete two addresses. Returned strings go into Buffer, which releases them.
 */
#include "core/control_info.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

namespace brevel {
namespace {

// Owns a buffer returned by the control-information functions.
struct Buffer {
  // Takes ownership of `p`; copying is deleted because two owners would release the same text
  // twice.
  explicit Buffer(char* p) : text(p) {}
  ~Buffer() { ReleaseControlBuffer(text); }
  Buffer(const Buffer&) = delete;
  Buffer& operator=(const Buffer&) = delete;
  char* text;
};

struct FromTextCase {
  const char* what;
  std::string text;
  std::string control;
  std::string rest;  // readable text left
};

class ControlFromTextTest : public ::testing::TestWithParam<FromTextCase> {};

TEST_P(ControlFromTextTest, SplitsControlLinesFromText) {
  const FromTextCase& c = GetParam();
  const auto* bytes = reinterpret_cast<const uint8_t*>(c.text.data());
  // Goes in as the size of the whole text and comes back as the number of bytes left from `start`
  // on. The remainder is built from pointer and length because it may hold a NUL.
  uint32_t length = static_cast<uint32_t>(c.text.size());
  const uint8_t* start = nullptr;
  Buffer control(ControlFromText(bytes, &length, &start));
  ASSERT_NE(control.text, nullptr);
  EXPECT_EQ(std::string(control.text), c.control) << c.what;
  EXPECT_EQ(length, c.rest.size()) << c.what;
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(start), length), c.rest) << c.what;
}

// Only lines at the beginning are taken: in `Hello\r\x01PID: X\r` the kludge stays in the text. A
// leading AREA: line gains a \x01 in the control string. Literals are split after an escape where
// the next letter is a hex digit, as in AREA, because the escape would swallow it. The NUL case
// gives its size, 1 + 6 + 1 + 4 = 12, or the string would end at the NUL.
INSTANTIATE_TEST_SUITE_P(
    Texts, ControlFromTextTest,
    ::testing::Values(
        FromTextCase{"CR ends", "\x01MSGID: 1:2/3 1a2b\r\x01PID: X\rHello\r",
                     "\x01MSGID: 1:2/3 1a2b\x01PID: X", "Hello\r"},
        FromTextCase{"CR LF ends", "\x01MSGID: 1\r\n\x01PID: X\r\nHello", "\x01MSGID: 1\x01PID: X",
                     "Hello"},
        FromTextCase{"LF ends", "\x01MSGID: 1\n\x01PID: X\nHello", "\x01MSGID: 1\x01PID: X", "Hello"},
        FromTextCase{"soft line ends", "\x01MSGID: 1\x8d\r\x01PID: X\x8d\nHello",
                     "\x01MSGID: 1\x01PID: X", "Hello"},
        FromTextCase{"blank lines after kludges", "\x01MSGID: 1\r\r\n\n\r\x8d\rHello\r",
                     "\x01MSGID: 1", "Hello\r"},
        // 0x8D before anything but CR or LF is text: the capital EN of code
        // page 866, at the start of a text, after a kludge or inside one.
        FromTextCase{"0x8D first letter, no kludges", "\x8d\xa5\xe2\r", "", "\x8d\xa5\xe2\r"},
        FromTextCase{"0x8D first letter after a kludge", "\x01PID: X\r\x8d\xa5\xe2\r",
                     "\x01PID: X", "\x8d\xa5\xe2\r"},
        FromTextCase{"0x8D first letter after line ends", "\r\n\x8d\xa5\xe2", "", "\x8d\xa5\xe2"},
        FromTextCase{"0x8D inside a kludge", "\x01REPLYTO: 2:5020/1 \x8d\xa8\xaa\r\x8d" "A",
                     "\x01REPLYTO: 2:5020/1 \x8d\xa8\xaa", "\x8d" "A"},
        FromTextCase{"0x8D last byte of the text", "\x01PID: X\x8d", "\x01PID: X\x8d", ""},
        FromTextCase{"no kludges, leading CR LF", "\r\nHello", "", "Hello"},
        FromTextCase{"no kludges at all", "Hello\r\x01PID: X\r", "", "Hello\r\x01PID: X\r"},
        FromTextCase{"AREA line first", "AREA:FIDONEWS\r\x01MSGID: 1\rText",
                     "\x01" "AREA:FIDONEWS\x01MSGID: 1", "Text"},
        FromTextCase{"AREA is case-sensitive", "area:x\rText", "", "area:x\rText"},
        FromTextCase{"kludge at the end of the text", "\x01PID: X", "\x01PID: X", ""},
        FromTextCase{"kludge then line end only", "\x01PID: X\r\n", "\x01PID: X", ""},
        FromTextCase{"NUL ends a kludge line", std::string("\x01PID: X\0rest", 12), "\x01PID: X",
                     std::string("\0rest", 5)},
        FromTextCase{"empty text", "", "", ""}));

// The third argument may be null; the length is still updated. Of the 10 bytes, the kludge and its
// CR take 8, which leaves the 2 of `Hi`.
TEST(ControlFromText, LeavesTheTextStartOutWhenNotAsked) {
  const char text[] = "\x01PID: X\rHi";
  uint32_t length = sizeof text - 1;
  Buffer control(ControlFromText(reinterpret_cast<const uint8_t*>(text), &length, nullptr));
  ASSERT_NE(control.text, nullptr);
  EXPECT_EQ(length, 2u);
}

struct KludgeTextCase {
  std::string control;
  std::string kludges;
};

class ControlToKludgeTextTest : public ::testing::TestWithParam<KludgeTextCase> {};

TEST_P(ControlToKludgeTextTest, WritesOneLinePerElement) {
  Buffer text(ControlToKludgeText(GetParam().control.c_str()));
  ASSERT_NE(text.text, nullptr);
  EXPECT_EQ(std::string(text.text), GetParam().kludges);
}

// Elements keep their \x01 and gain a CR, except that AREA: is written without the \x01, undoing
// what ControlFromText added.
INSTANTIATE_TEST_SUITE_P(
    Elements, ControlToKludgeTextTest,
    ::testing::Values(KludgeTextCase{"\x01" "AREA:FOO\x01MSGID: 1:2/3 1", "AREA:FOO\r\x01MSGID: 1:2/3 1\r"},
                      KludgeTextCase{"", ""},
                      KludgeTextCase{"\x01PID: X", "\x01PID: X\r"},
                      // Stops at a separator followed by the end and at text
                      // without a separator; an empty element inside becomes
                      // an empty kludge line.
                      KludgeTextCase{"\x01PID: X\x01", "\x01PID: X\r"},
                      KludgeTextCase{"\x01PID: X\x01\x01MSGID: 1", "\x01PID: X\r\x01\r\x01MSGID: 1\r"},
                      KludgeTextCase{"PID: X", ""}));

// Byte equality holds because the lines end in a bare CR and AREA: stands first; kludges ended by
// LF would come back with CR.
TEST(ControlRoundTrip, TextToControlToTextKeepsTheKludges) {
  const std::string kludges = "AREA:NET\r\x01MSGID: 2:250/1 12345678\r\x01PID: Tool 1\r";
  const std::string text = kludges + "Body\r";
  uint32_t length = static_cast<uint32_t>(text.size());
  Buffer control(ControlFromText(reinterpret_cast<const uint8_t*>(text.data()), &length, nullptr));
  ASSERT_NE(control.text, nullptr);
  Buffer back(ControlToKludgeText(control.text));
  ASSERT_NE(back.text, nullptr);
  EXPECT_EQ(std::string(back.text), kludges);
}

// The token is a new string without the \x01 in front, ending before the next separator or at the
// end of the control string. The caller has to release it, hence the Buffers; a keyword not found
// and a null control string both give null.
TEST(GetControlToken, FindsOnlyAnElementThatBeginsWithTheKeyword) {
  const char control[] = "\x01MSGID: 1\x01INTL 2:250/1 1:104/2\x01PID: X";
  Buffer intl(GetControlToken(control, "INTL"));
  ASSERT_NE(intl.text, nullptr);
  EXPECT_STREQ(intl.text, "INTL 2:250/1 1:104/2");
  Buffer last(GetControlToken(control, "PID"));
  ASSERT_NE(last.text, nullptr);
  EXPECT_STREQ(last.text, "PID: X");
  EXPECT_EQ(GetControlToken(control, "TOPT"), nullptr);
  EXPECT_EQ(GetControlToken(nullptr, "INTL"), nullptr);
  // The first occurrence is inside another element: no token, even though
  // an INTL element follows.
  const char hidden[] = "\x01PID: INTL tool\x01INTL 2:250/1 1:104/2";
  EXPECT_EQ(GetControlToken(hidden, "INTL"), nullptr);
  // At the very start, without a separator before it.
  EXPECT_EQ(GetControlToken("INTL 1:1/1 1:1/1", "INTL"), nullptr);
}

// The string is edited in place, so it must be a writable array. The keyword is compared as a
// prefix: FMPTX goes along with both FMPT elements, while `PID: FMPT` stays because the word is
// not at its start.
TEST(RemoveControlToken, RemovesEveryElementStartingWithTheKeyword) {
  char control[] = "\x01" "FMPT 3\x01MSGID: 1\x01" "FMPT 4\x01" "FMPTX\x01PID: FMPT";
  RemoveControlToken(control, "FMPT");
  EXPECT_STREQ(control, "\x01MSGID: 1\x01PID: FMPT");
  char only[] = "\x01TOPT 2";
  RemoveControlToken(only, "TOPT");
  EXPECT_STREQ(only, "");
}

NetAddress Address(uint16_t zone, uint16_t net, uint16_t node, uint16_t point) {
  return NetAddress{zone, net, node, point};
}

// Compares by field, so a failure names the part that differs; the caller's SCOPED_TRACE tells
// which case it was.
void ExpectAddress(const NetAddress& a, const NetAddress& b) {
  EXPECT_EQ(a.zone, b.zone);
  EXPECT_EQ(a.net, b.net);
  EXPECT_EQ(a.node, b.node);
  EXPECT_EQ(a.point, b.point);
}

struct KludgeCase {
  const char* what;
  std::string control;
  NetAddress orig, dest;                    // as read from the stored header
  NetAddress want_orig, want_dest;
  std::string want_control;
};

class ApplyAddressKludgesTest : public ::testing::TestWithParam<KludgeCase> {};

TEST_P(ApplyAddressKludgesTest, TakesZonesAndPoints) {
  const KludgeCase& c = GetParam();
  std::string control = c.control;
  NetAddress orig = c.orig, dest = c.dest;
  // Works on a copy of the case, as the function deletes used elements from the string itself. The
  // result is read through c_str(), because the std::string keeps its old size when the text
  // inside gets shorter.
  ApplyAddressKludges(control.data(), &orig, &dest);
  SCOPED_TRACE(c.what);
  ExpectAddress(orig, c.want_orig);
  ExpectAddress(dest, c.want_dest);
  EXPECT_EQ(std::string(control.c_str()), c.want_control);
}

// INTL names the destination first, then the origin. With `2:250/1 1:104/2` and destination
// 1:250/1, net and node agree, so the destination's zone becomes 2 and the element is removed;
// with destination 1:250/9 nothing is taken and INTL stays. FMPT sets the origin's point and TOPT
// the destination's; FMPT without a number turns point 7 into 0.
INSTANTIATE_TEST_SUITE_P(
    Kludges, ApplyAddressKludgesTest,
    ::testing::Values(
        KludgeCase{"INTL matching", "\x01INTL 2:250/1 1:104/2", Address(1, 104, 2, 0),
                   Address(1, 250, 1, 0), Address(1, 104, 2, 0), Address(2, 250, 1, 0), ""},
        KludgeCase{"INTL matching, origin zone", "\x01MSGID: x\x01INTL 1:250/1 3:104/2",
                   Address(1, 104, 2, 0), Address(1, 250, 1, 0), Address(3, 104, 2, 0),
                   Address(1, 250, 1, 0), "\x01MSGID: x"},
        KludgeCase{"INTL destination differs", "\x01INTL 2:250/1 1:104/2", Address(1, 104, 2, 0),
                   Address(1, 250, 9, 0), Address(1, 104, 2, 0), Address(1, 250, 9, 0),
                   "\x01INTL 2:250/1 1:104/2"},
        KludgeCase{"INTL inside another element first", "\x01PID: INTL\x01INTL 2:250/1 1:104/2",
                   Address(1, 104, 2, 0), Address(1, 250, 1, 0), Address(1, 104, 2, 0),
                   Address(1, 250, 1, 0), "\x01PID: INTL\x01INTL 2:250/1 1:104/2"},
        KludgeCase{"FMPT and TOPT", "\x01" "FMPT 3\x01TOPT 5", Address(1, 104, 2, 0),
                   Address(1, 250, 1, 0), Address(1, 104, 2, 3), Address(1, 250, 1, 5), ""},
        KludgeCase{"two FMPT: both removed, the first counts", "\x01" "FMPT 3\x01MSGID: y\x01" "FMPT 4",
                   Address(1, 104, 2, 0), Address(1, 250, 1, 0), Address(1, 104, 2, 3),
                   Address(1, 250, 1, 0), "\x01MSGID: y"},
        KludgeCase{"FMPT without a number", "\x01" "FMPT", Address(1, 104, 2, 7),
                   Address(1, 250, 1, 0), Address(1, 104, 2, 0), Address(1, 250, 1, 0), ""},
        KludgeCase{"INTL with one address only", "\x01INTL 4:250/1", Address(1, 104, 2, 0),
                   Address(1, 250, 1, 0), Address(1, 104, 2, 0), Address(4, 250, 1, 0), ""},
        KludgeCase{"INTL, FMPT, TOPT together",
                   "\x01INTL 2:250/1 3:104/2\x01" "FMPT 6\x01TOPT 8\x01PID: X", Address(1, 104, 2, 0),
                   Address(1, 250, 1, 0), Address(3, 104, 2, 6), Address(2, 250, 1, 8),
                   "\x01PID: X"}));

// 0x80 and 0xff have to survive: where char is signed they are negative, and a plain signed
// comparison with 0x20 would blank them too.
TEST(BlankControlChars, BlanksBytesBelow0x20Only) {
  char text[] = "a\x01" "b\tc\x1f\x80\xff";
  EXPECT_EQ(BlankControlChars(text), text);
  EXPECT_STREQ(text, "a b c \x80\xff");
}

}  // namespace
}  // namespace brevel
