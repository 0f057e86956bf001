// The pieces of an export: text lines and charsets, header fields,
// addresses, identifiers and dates.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "charset.h"
#include "mail_address.h"
#include "mail_header.h"
#include "mbox_writer.h"
#include "stamp_text.h"
#include "text_lines.h"
#include "util/area_builder.h"

namespace brevel::bvexport {
namespace {

using testing::MakeStamp;

// One row of the table: the stored bytes, the charset they are read in, and the UTF-8 lines
// expected. The text is a std::string because one row holds a NUL and has to give its length;
// built from a plain literal it would end there.
struct LinesCase {
  const char* what;
  const char* charset;
  std::string text;
  std::vector<std::string> lines;
  // False when the text stops, at its end or at a NUL, before the last line got its CR or LF.
  // Empty text has no lines and counts as ended.
  bool last_line_ended;
};

TEST(SplitTextLines, LineEndsSoftLineEndsAndCharsets) {
  // Byte 0x8D decides most of these rows: before a line end it is dropped in CP437 and LATIN-1,
  // but CP866 and UTF-8 need it as part of a character. Some literals are split because a hex
  // escape takes in every hex digit that follows, so "\xE1" and "e" must not touch.
  const LinesCase cases[] = {
      {"CR, CR LF and LF each end one line", "CP437", "a\rb\r\nc\nd\r", {"a", "b", "c", "d"}, true},
      {"blank lines stay", "CP437", "a\r\r\rb\r", {"a", "", "", "b"}, true},
      {"no line end at the end", "CP437", "a\rb", {"a", "b"}, false},
      {"the text ends at NUL", "CP437", std::string("a\rb\0c\r", 6), {"a", "b"}, false},
      {"empty text", "CP437", "", {}, true},
      {"CP437: 0x8D before CR is a soft line end", "CP437", "aus\x8d\rBerlin\x8d\n", {"aus", "Berlin"}, true},
      {"CP437: 0x8D elsewhere is i grave",
       "CP437",
       "m\x8d\x8dx\r\x8d",
       {"m\xC3\xAC\xC3\xACx", "\xC3\xAC"},
       false},
      {"CP437 letters",
       "IBMPC",
       "Gr\x81\xE1"
       "e\r",
       {"Gr\xC3\xBC\xC3\x9F"
        "e"},
       true},
      {"CP866: 0x8D is EN, also before a line end",
       "CP866",
       "\x8d\xa5\xe2\r\x8e\x8d\r",
       {"\xD0\x9D\xD0\xB5\xD1\x82", "\xD0\x9E\xD0\x9D"},
       true},
      {"+7_FIDO is CP866", "+7_FIDO", "\x8d\r", {"\xD0\x9D"}, true},
      {"UTF-8: 0x8D ends a character", "UTF-8", "\xC5\x8D\r", {"\xC5\x8D"}, true},
      {"LATIN-1: soft line end dropped", "LATIN-1", "\xE9t\xE9\x8d\r", {"\xC3\xA9t\xC3\xA9"}, true},
  };
  for (const LinesCase& c : cases) {
    // A converter for each row, so that replaced() below speaks of that row alone.
    Utf8Converter converter(CharsetFromName(c.charset));
    ASSERT_TRUE(converter.ok()) << c.charset;
    const TextLines result = SplitTextLines(c.text, &converter);
    EXPECT_EQ(result.lines, c.lines) << c.what;
    EXPECT_EQ(result.last_line_ended, c.last_line_ended) << c.what;
    // Zero also for the rows with soft line ends: a dropped 0x8D is not counted as a replacement.
    EXPECT_EQ(converter.replaced(), 0u) << c.what;
  }
}

TEST(Utf8Converter, UnconvertibleBytesBecomeReplacementCharactersAndAreCounted) {
  Utf8Converter utf8(CharsetFromName("UTF-8"));
  // A stray continuation byte, a byte no UTF-8 has, and a character cut off
  // at the end of the piece: three bytes replaced, the rest kept.
  EXPECT_EQ(utf8.Convert("a\x80"
                         "b\xFF"
                         "c\xD0"),
            "a\xEF\xBF\xBD"
            "b\xEF\xBF\xBD"
            "c\xEF\xBF\xBD");
  EXPECT_EQ(utf8.replaced(), 3u);
  Utf8Converter ascii(CharsetFromName("ASCII"));
  EXPECT_EQ(ascii.Convert("ok\xE9"), "ok\xEF\xBF\xBD");
  EXPECT_EQ(ascii.replaced(), 1u);
  // An unknown name shows up in ok(), so a caller has to ask it before converting.
  EXPECT_FALSE(Utf8Converter(CharsetFromName("NO-SUCH-SET-42")).ok());
}

// Forms that no UTF-8 reader takes, which the system's decoder lets
// through: every byte of them becomes U+FFFD and is counted; well-formed
// characters of every length stay.
TEST(Utf8Converter, OutputIsAlwaysWellFormedUtf8) {
  const struct {
    const char* what;
    std::string in;
    // Counted in bytes, not characters: the two bytes C0 AF give two U+FFFD and a count of 2.
    size_t replaced;
  } cases[] = {
      {"past U+10FFFF", "\xF4\x90\x80\x80", 4},
      {"five-byte form", "\xF8\x88\x80\x80\x80", 5},
      {"six-byte form", "\xFC\x84\x80\x80\x80\x80", 6},
      {"surrogate", "\xED\xA0\x80", 3},
      {"overlong slash", "\xC0\xAF", 2},
  };
  for (const auto& c : cases) {
    Utf8Converter utf8(CharsetFromName("UTF-8"));
    // The brackets show that conversion resumes right after the bad bytes and swallows no
    // neighbour.
    const std::string out = utf8.Convert("<" + c.in + ">");
    std::string expected = "<";
    for (size_t i = 0; i < c.replaced; ++i) expected += "\xEF\xBF\xBD";
    EXPECT_EQ(out, expected + ">") << c.what;
    EXPECT_EQ(utf8.replaced(), c.replaced) << c.what;
  }
  Utf8Converter utf8(CharsetFromName("UTF-8"));
  // Characters of one to four bytes. The last, F4 8F BF BF, is U+10FFFF, the highest code point;
  // F4 90 80 80 in the table above is the next one and is refused.
  const std::string kept = "a\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80\xF4\x8F\xBF\xBFz";
  EXPECT_EQ(utf8.Convert(kept), kept);
  EXPECT_EQ(utf8.replaced(), 0u);
}

TEST(CharsetNameOfKludge, TakesTheNameWithoutItsLevel) {
  // The blank after the colon may be missing and so may the level. The keyword has to open the
  // kludge and end at the colon, so CHRSX and a CHRS inside a PID yield an empty name.
  EXPECT_EQ(CharsetNameOfKludge("CHRS: CP866 2"), "CP866");
  EXPECT_EQ(CharsetNameOfKludge("CHRS:IBMPC 2"), "IBMPC");
  EXPECT_EQ(CharsetNameOfKludge("CHARSET: LATIN-1"), "LATIN-1");
  EXPECT_EQ(CharsetNameOfKludge("CHRSX: CP866 2"), "");
  EXPECT_EQ(CharsetNameOfKludge("PID: CHRS: CP866"), "");
  EXPECT_EQ(CharsetFromName("ibmpc").name, "CP437");
  EXPECT_EQ(CharsetFromName("latin-1").name, "ISO-8859-1");
}

// A line counts when "From " with its blank follows zero or more '>' at the very start. Quoting
// the already quoted lines too keeps it reversible: ">From here" becomes ">>From here", and a
// reader that takes one '>' off each such line gets the stored text back.
TEST(QuoteFromLine, AddsOneMoreQuoteToFromLines) {
  const std::pair<const char*, const char*> cases[] = {
      {"From here", ">From here"},
      {">From here", ">>From here"},
      {">>From x", ">>>From x"},
      {"From", "From"},
      {"from here", "from here"},
      {" From here", " From here"},
      {"", ""},
      {">From:x", ">From:x"},
  };
  for (const auto& [line, quoted] : cases) EXPECT_EQ(QuoteFromLine(line), quoted) << line;
}

TEST(Mailbox, GatewayFormAndQuoting) {
  // Zone, net, node, point; the domain names them in reverse, p3.f2.n250.z2. Point 0 has no p
  // label, as the node's domain at the end shows.
  const NetAddress point{2, 250, 2, 3};
  const NetAddress node{2, 250, 2, 0};
  // Blanks become dots in the address. It is quoted where a bare one would be malformed, as with
  // the empty piece in "Two..blanks", and '=' turns into =3D because it introduces the =XX
  // escapes.
  const std::pair<std::string, std::string> cases[] = {
      {"Joe Sysop", "\"Joe Sysop\" <Joe.Sysop@p3.f2.n250.z2.fidonet.org>"},
      {"Joe \"Ace\" O'Neil",
       "\"Joe \\\"Ace\\\" O'Neil\" <\"Joe.\\\"Ace\\\".O'Neil\"@p3.f2.n250.z2.fidonet.org>"},
      {"Back\\slash", "\"Back\\\\slash\" <\"Back\\\\slash\"@p3.f2.n250.z2.fidonet.org>"},
      {"Two  blanks", "\"Two  blanks\" <\"Two..blanks\"@p3.f2.n250.z2.fidonet.org>"},
      {"a@b (c)", "\"a@b (c)\" <\"a@b.(c)\"@p3.f2.n250.z2.fidonet.org>"},
      {"", "\"\" <\"\"@p3.f2.n250.z2.fidonet.org>"},
      {"x=y", "\"x=y\" <x=3Dy@p3.f2.n250.z2.fidonet.org>"},
      // Beyond ASCII: encoded words for the name, =XX in the address.
      {"J\xC3\xBCrgen", "=?UTF-8?B?SsO8cmdlbg==?= <J=C3=BCrgen@p3.f2.n250.z2.fidonet.org>"},
  };
  for (const auto& [name, mailbox] : cases) EXPECT_EQ(Mailbox(name, point), mailbox) << name;
  EXPECT_EQ(FidonetDomain(node), "f2.n250.z2.fidonet.org");
}

// The serial number, in lower case, goes before the '@' and the address makes the domain, so
// 1A2B3C4D in one message and 1a2b3c4d in a reply meet in one identifier. An "@fidonet" after the
// address is dropped. A value without a serial number or with zone 99999 takes the fallback form.
TEST(MessageIdFromKludge, SameIdForTheMsgidAndTheReplyThatNamesIt) {
  const std::pair<const char*, const char*> cases[] = {
      {"2:250/1.3 1A2B3C4D", "<1a2b3c4d@p3.f1.n250.z2.fidonet.org>"},
      {"2:250/1 1a2b3c4d", "<1a2b3c4d@f1.n250.z2.fidonet.org>"},
      {"2:5020/1@fidonet 0000abcd", "<0000abcd@f1.n5020.z2.fidonet.org>"},
      {"  2:250/1 abc  ", "<abc@f1.n250.z2.fidonet.org>"},
      // Anything else is kept whole, unsafe characters written as =XX.
      {"<abc@example.com>", "<=3Cabc=40example=2Ecom=3E@fidonet.org>"},
      {"2:250/1", "<2=3A250/1@fidonet.org>"},
      {"99999:1/1 ab", "<99999=3A1/1=20ab@fidonet.org>"},
  };
  // Every expected identifier starts with '<', so "none" makes a missing one fail the comparison.
  for (const auto& [value, id] : cases) EXPECT_EQ(MessageIdFromKludge(value).value_or("none"), id) << value;
  EXPECT_FALSE(MessageIdFromKludge("   ").has_value());
}

TEST(HeaderLine, EncodesFoldsAndBlanksControls) {
  EXPECT_EQ(HeaderLine("Subject", "Hello"), "Subject: Hello\n");
  EXPECT_EQ(HeaderLine("Subject",
                       "a\rb\x01"
                       "c"),
            "Subject: a b c\n");
  // Something an encoded word could be mistaken for is encoded itself.
  EXPECT_EQ(HeaderLine("Subject", "=?x?="), "Subject: =?UTF-8?B?PT94Pz0=?=\n");
  // Long values fold at blanks; every line stays within 78 characters.
  std::string seen_by;
  // Builds "250/100 101 ... 139", 163 characters; with the 15 of "X-FTN-SEEN-BY: " that is 178,
  // which needs at least three lines.
  for (int node = 100; node < 140; ++node) seen_by += (seen_by.empty() ? "250/" : " ") + std::to_string(node);
  const std::string folded = HeaderLine("X-FTN-SEEN-BY", seen_by);
  std::string unfolded;
  size_t line_start = 0;
  for (size_t i = 0; i < folded.size(); ++i) {
    if (folded[i] != '\n') continue;
    EXPECT_LE(i - line_start, 78u);
    line_start = i + 1;
  }
  // Folding may only put a newline before a blank that is already there, so removing the newlines
  // must restore the value exactly.
  for (char c : folded) {
    if (c != '\n') unfolded += c;
  }
  EXPECT_EQ(unfolded, "X-FTN-SEEN-BY: " + seen_by);
  // Encoded words stay within 75 characters and never cut a character.
  std::string cyrillic;
  // 35 letters of two bytes each, 70 bytes in all, too many for one encoded word.
  for (int i = 0; i < 35; ++i) cyrillic += "\xD0\x96";
  const std::string words = EncodedWords(cyrillic);
  size_t start = 0;
  while (start < words.size()) {
    size_t end = words.find("\n ", start);
    if (end == std::string::npos) end = words.size();
    const std::string word = words.substr(start, end - start);
    EXPECT_LE(word.size(), 75u) << word;
    EXPECT_EQ(word.rfind("=?UTF-8?B?", 0), 0u) << word;
    // Steps over the newline and the blank that separate two words; the last word ends the loop.
    start = end == words.size() ? end : end + 2;
  }
  // 45 bytes a word would cut the 23rd character: the first word takes 22.
  EXPECT_EQ(words,
            "=?UTF-8?B?0JbQltCW0JbQltCW0JbQltCW0JbQltCW0JbQltCW0JbQltCW0JbQltCW0JY=?=\n"
            " =?UTF-8?B?0JbQltCW0JbQltCW0JbQltCW0JbQltCW0JY=?=");
}

TEST(StampText, DatesAndZones) {
  EXPECT_EQ(MailDate(MakeStamp(1994, 3, 7, 13, 5, 22), "-0000"), "Mon, 07 Mar 1994 13:05:22 -0000");
  EXPECT_EQ(MailDate(MakeStamp(2011, 6, 15, 10, 0, 0), "+0200"), "Wed, 15 Jun 2011 10:00:00 +0200");
  EXPECT_EQ(MailDate(MakeStamp(2000, 2, 29, 23, 59, 58), "-0500"), "Tue, 29 Feb 2000 23:59:58 -0500");
  // The envelope date pads a one-digit day with a blank, "Mar  2", where the mail date writes
  // "07".
  EXPECT_EQ(EnvelopeDate(MakeStamp(1996, 3, 2, 9, 15, 0)), "Sat Mar  2 09:15:00 1996");
  EXPECT_EQ(IsoDate(MakeStamp(2079, 12, 31, 0, 0, 0)).value_or(""), "2079-12-31T00:00:00");
  // No valid date: 31 February, month 0, hour 24, day 0.
  for (const DosStamp bad : {MakeStamp(1999, 2, 31), DosStamp{0x0020 | (10 << 9), 0},
                             DosStamp{MakeStamp(1999, 1, 1).date, 24 << 11}, DosStamp{0, 0}}) {
    // A packed date holds the day in bits 0 to 4, the month from bit 5 and the years since 1980
    // from bit 9; the hour starts at bit 11 of the time. So 0x0020 | (10 << 9) is day 0 of January
    // 1990, and 0 has neither month nor day.
    EXPECT_FALSE(IsoDate(bad).has_value());
    // The two differ on purpose in their result: IsoDate gives nothing, while MailDate still
    // returns a well-formed date, the first day of the DOS calendar.
    EXPECT_EQ(MailDate(bad, "-0000"), "Tue, 01 Jan 1980 00:00:00 -0000");
  }
  const std::pair<const char*, const char*> zones[] = {
      {"0200", "+0200"}, {"-0500", "-0500"}, {" +0930 ", "+0930"}, {"200", ""}, {"2400", ""},
      {"02:00", ""},     {"", ""},
  };
  // A missing sign means plus and blanks around the value are ignored, but four digits are
  // required and hour 24 is refused. The empty string in the table stands for no zone.
  for (const auto& [value, zone] : zones) EXPECT_EQ(ZoneFromTzutc(value).value_or(""), zone) << value;
}

}  // namespace
}  // namespace brevel::bvexport
