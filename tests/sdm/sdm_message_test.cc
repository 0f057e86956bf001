// Messages of a *.MSG area: opening by number, reading header, control
// information and text, writing with generated kludges, killing.
#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "core/brevel.h"
#include "platform/fault_env.h"
#include "core_text/fixed_clock.h"
#include "sdm/default_zone.h"
#include "util/stored_message_fixture.h"
#include "util/temp_dir.h"

namespace brevel {
namespace {

using testing::FixedClock;
using testing::PathExists;
using testing::ReadFileBytes;
using testing::StoredMsg;
using testing::TempDir;
using testing::TextAt;
using testing::U16At;
using testing::WriteFileBytes;
using testing::WriteStoredMsg;

// Holds one line that stays in the control information (MSGID) and three that are turned into
// header addresses on reading (INTL, FMPT, TOPT). The literal is broken before FMPT because F
// would be read as a hex digit of the \x01 escape.
constexpr char kKludges[] = "\x01MSGID: 2:250/1 1a2b\r\x01INTL 1:104/2 2:250/1\r\x01" "FMPT 3\r\x01TOPT 5\r";
constexpr char kText[] = "Hello there.\rSecond line.\r";

// Tests put files in dir_ first and open the area afterwards, because the open is what lists the
// messages. Each message handle must be closed before the test ends, or the close in TearDown
// fails.
class SdmMessageTest : public ::testing::Test {
 protected:
  void SetUp() override { testing::UseDefaultZone(1); }
  // A test that closes the area itself must set area_ back to nullptr, or it would be closed twice
  // here.
  void TearDown() override {
    if (area_ != nullptr) {
      EXPECT_EQ(area_->ops->CloseArea(area_), 0);
    }
  }

  // The body given here replaces fields.body. The file name has the upper-case extension, while
  // files the area creates get .msg, which lets a test tell a rewritten file from a new one.
  void Put(uint32_t number, StoredMsg fields, const std::string& body) {
    fields.body = body;
    WriteStoredMsg(dir_.File(std::to_string(number) + ".MSG"), fields);
  }

  // Returns void because ASSERT_NE can only be used in a function that does.
  void OpenTheArea() {
    area_ = OpenArea(dir_.path().c_str(), OPEN_EXISTING, AREA_TYPE_MSG);
    ASSERT_NE(area_, nullptr) << last_error;
  }

  // Besides a message number, takes CURRENT_MSG, NEXT_MSG or PREVIOUS_MSG, which count from
  // area_->current_msg.
  MsgHandle* Open(uint16_t mode, uint32_t number) { return area_->ops->OpenMessage(area_, mode, number); }
  const OperationTable& ops() const { return *area_->ops; }

  // The whole text from offset 0 on, read in pieces of `piece` bytes.
  std::string ReadText(MsgHandle* msg, uint32_t piece, uint32_t from = 0) {
    std::string text;
    std::vector<uint8_t> buffer(piece);
    for (uint32_t offset = from;;) {
      // 0 means the end of the text and 0xFFFFFFFF a failed read. Both end the loop, so a failure
      // shows up as text that is too short in the caller's comparison.
      const uint32_t n = ops().ReadMessage(msg, nullptr, offset, piece, buffer.data(), 0, nullptr);
      if (n == 0 || n == 0xFFFFFFFFu) break;
      text.append(reinterpret_cast<const char*>(buffer.data()), n);
      offset += n;
    }
    return text;
  }

  TempDir dir_;
  AreaHandle* area_ = nullptr;
};

TEST_F(SdmMessageTest, ReadsHeaderTextAndControlInOneCall) {
  StoredMsg f;
  f.from = "Joe\x01Sender";  // control bytes in names are blanked
  f.attribute = 0x0185;
  f.reply_to = 4;
  f.next_reply = 9;
  f.written.date = testing::kFixedDate;
  f.written.time = testing::kFixedTime;
  // Only the written stamp is filled in above; the arrived stamp keeps its default, which leads to
  // the fallback checked below.
  Put(3, f, std::string(kKludges) + kText);
  OpenTheArea();
  MsgHandle* msg = Open(MODE_READ, 3);
  ASSERT_NE(msg, nullptr);
  EXPECT_EQ(area_->current_msg, 3u);
  MessageHeader h;
  uint8_t text[4096];
  uint8_t control[256];
  const uint32_t n = ops().ReadMessage(msg, &h, 0, sizeof text, text, sizeof control, control);
  // The count covers text alone: the kludge lines at the start of the body are not part of it.
  ASSERT_EQ(n, std::strlen(kText));
  EXPECT_EQ(std::string(reinterpret_cast<char*>(text), n), kText);
  // The line end after a control line is dropped and the address lines are taken out, which leaves
  // just MSGID followed by a NUL.
  EXPECT_STREQ(reinterpret_cast<char*>(control), "\x01MSGID: 2:250/1 1a2b");
  EXPECT_STREQ(h.from_name, "Joe Sender");
  EXPECT_STREQ(h.to_name, "Sysop");
  EXPECT_STREQ(h.subject, "Hello");
  EXPECT_STREQ(h.fts_date, "07 Mar 94  13:05:22");
  EXPECT_EQ(h.attributes, 0x0185u);
  EXPECT_EQ(h.reply_to, 4u);
  EXPECT_EQ(h.replies[0], 9u);
  EXPECT_EQ(h.replies[1], 0u);
  EXPECT_EQ(h.stored_uid, 0u);
  EXPECT_EQ(h.utc_offset, 0);
  EXPECT_EQ(h.written_at.date, testing::kFixedDate);
  EXPECT_EQ(h.written_at.time, testing::kFixedTime);
  // arrived_at is implausible (0), so it comes from the date text.
  EXPECT_EQ(h.arrived_at.date, testing::kFixedDate);
  EXPECT_EQ(h.arrived_at.time, testing::kFixedTime);
  // INTL (destination first), FMPT and TOPT.
  EXPECT_EQ(h.orig_addr.zone, 2);
  EXPECT_EQ(h.orig_addr.net, 250);
  EXPECT_EQ(h.orig_addr.node, 1);
  EXPECT_EQ(h.orig_addr.point, 3);
  EXPECT_EQ(h.dest_addr.zone, 1);
  EXPECT_EQ(h.dest_addr.net, 104);
  EXPECT_EQ(h.dest_addr.node, 2);
  EXPECT_EQ(h.dest_addr.point, 5);
  // The extra 1 is the closing NUL, which counts towards the control length.
  EXPECT_EQ(ops().GetControlLength(msg), std::strlen("\x01MSGID: 2:250/1 1a2b") + 1);
  EXPECT_EQ(ops().GetTextLength(msg), std::strlen(kText));

  // A second header read finds the address kludges gone: default zone, no points.
  ops().ReadMessage(msg, &h, 0, 0, nullptr, 0, nullptr);
  // The first header read took the zones and points and removed their lines from the loaded
  // control information. A caller that needs them must keep the header from its first read.
  EXPECT_EQ(h.orig_addr.zone, 1);
  EXPECT_EQ(h.dest_addr.zone, 1);
  EXPECT_EQ(h.dest_addr.point, 0);
  EXPECT_EQ(h.orig_addr.point, 0);
  EXPECT_EQ(ops().CloseMessage(msg), 0);
}

TEST_F(SdmMessageTest, SmallFirstReadLoadsControlAndStillDeliversText) {
  Put(1, StoredMsg(), std::string(kKludges) + kText);
  OpenTheArea();
  MsgHandle* msg = Open(MODE_READ, 1);
  ASSERT_NE(msg, nullptr);
  // The first read finds the control lines through a buffer of its own;
  // the caller's small buffer still gets the first text bytes, never the
  // kludges, and never more than it asked for.
  uint8_t buffer[8];
  // Fills the buffer with a marker, so the eighth byte shows whether the read goes past the 7
  // bytes asked for.
  std::memset(buffer, 0xEE, sizeof buffer);
  const uint32_t first = ops().ReadMessage(msg, nullptr, 0, 7, buffer, 0, nullptr);
  ASSERT_EQ(first, 7u);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(buffer), 7), std::string(kText).substr(0, 7));
  EXPECT_EQ(buffer[7], 0xEE);
  EXPECT_EQ(ops().GetTextPosition(msg), 7u);
  // The rest follows in pieces of any size.
  EXPECT_EQ(std::string(kText).substr(0, 7) + ReadText(msg, 5, 7), kText);
  EXPECT_EQ(ops().GetTextPosition(msg), std::strlen(kText));
  // The control information is all there, even in a small buffer (no NUL then).
  uint8_t control[8];
  std::memset(control, 0, sizeof control);
  // Four bytes is less than the control information, so it is cut without a NUL; the zeroed buffer
  // supplies the end of the string for the comparison.
  ops().ReadMessage(msg, nullptr, 0, 0, nullptr, 4, control);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(control)), "\x01MSG");
  ops().CloseMessage(msg);
}

// Control lines that run past the first buffer (a long list of Via lines)
// are taken whole, however the first read is made: none is cut in two with
// its tail left in the text.
TEST_F(SdmMessageTest, ControlLinesLongerThanTheFirstBufferAreTakenWhole) {
  // The stored lines end in a carriage return, but the loaded control information has none: each
  // line is told from the next by its leading \x01 alone, so expected_control joins them directly.
  std::string kludges, expected_control;
  for (int i = 0; i < 40; ++i) {
    const std::string line = "\x01Via 2:250/1 @20240101.000000 Tosser " + std::to_string(i);
    kludges += line + "\r";
    expected_control += line;
  }
  // Ten lines of 39 bytes and thirty of 40 make 1590. The check keeps the test meaningful if the
  // sample line is ever shortened.
  ASSERT_GT(kludges.size(), 1500u);
  Put(1, StoredMsg(), kludges + kText);
  struct FirstRead {
    const char* what;
    uint32_t text_bytes;  // 0: header and control only, as a converter reads
  };
  // Each size takes its own first read on a new handle, because the control information is loaded
  // once per open message and later reads find it ready.
  for (const FirstRead& first : {FirstRead{"header and control", 0}, FirstRead{"a small text buffer", 100},
                                 FirstRead{"a 1 KiB text buffer", 1024}}) {
    SCOPED_TRACE(first.what);
    OpenTheArea();
    MsgHandle* msg = Open(MODE_READ, 1);
    ASSERT_NE(msg, nullptr);
    MessageHeader h;
    std::vector<uint8_t> control(4096, 0);
    // The extra byte keeps the vector from being empty when text_bytes is 0, so data() can still
    // be used in the comparison.
    std::vector<uint8_t> text(first.text_bytes + 1, 0);
    const uint32_t n = ops().ReadMessage(msg, &h, 0, first.text_bytes, first.text_bytes ? text.data() : nullptr,
                                         static_cast<uint32_t>(control.size()), control.data());
    EXPECT_EQ(std::string(reinterpret_cast<char*>(control.data())), expected_control);
    // The text is 26 bytes, so the sizes 100 and 1024 both deliver it whole, and with size 0 two
    // empty strings are compared.
    EXPECT_EQ(std::string(reinterpret_cast<char*>(text.data()), n), std::string(kText).substr(0, n));
    // Reads again from offset 0 in pieces of 7, 7, 7 and 5 bytes, which shows that the first read
    // used nothing up.
    EXPECT_EQ(ReadText(msg, 7), kText);
    EXPECT_EQ(ops().GetTextLength(msg), std::strlen(kText));
    EXPECT_EQ(ops().CloseMessage(msg), 0);
    EXPECT_EQ(area_->ops->CloseArea(area_), 0);
    // Keeps TearDown from closing the area a second time after the last round.
    area_ = nullptr;
  }
}

// The body has no control lines, so text offset 5 is also body offset 5. The read delivers the
// five bytes left and moves the position to 5 + 5 = 10, even though 1024 were asked for.
TEST_F(SdmMessageTest, OffsetReadBeforeControlIsLoadedCountsFromTheBodyStart) {
  Put(1, StoredMsg(), "0123456789");
  OpenTheArea();
  MsgHandle* msg = Open(MODE_READ, 1);
  ASSERT_NE(msg, nullptr);
  MessageHeader h;
  uint8_t text[1024];
  // With a header in the same call the offset still counts.
  const uint32_t n = ops().ReadMessage(msg, &h, 5, sizeof text, text, 0, nullptr);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(text), n), "56789");
  EXPECT_EQ(ops().GetTextPosition(msg), 10u);
  ops().CloseMessage(msg);
}

// A body without control lines has control length 1, the NUL of the empty string, while a body of
// 0 bytes has length 0. In the first message the CR and LF are both skipped, so 12 stored bytes
// give 10 of text.
TEST_F(SdmMessageTest, TextWithoutKludgesAndEmptyBodies) {
  Put(1, StoredMsg(), "\r\nJust text.");
  Put(2, StoredMsg(), "");
  OpenTheArea();
  MsgHandle* msg = Open(MODE_READ, 1);
  ASSERT_NE(msg, nullptr);
  EXPECT_EQ(ops().GetControlLength(msg), 1u) << "no control lines: the empty string";
  EXPECT_EQ(ops().GetTextLength(msg), 10u) << "the leading line end is consumed";
  EXPECT_EQ(ReadText(msg, 4096), "Just text.");
  ops().CloseMessage(msg);
  msg = Open(MODE_READ, 2);
  ASSERT_NE(msg, nullptr);
  EXPECT_EQ(ops().GetControlLength(msg), 0u);
  EXPECT_EQ(ops().GetTextLength(msg), 0u);
  MessageHeader h;
  uint8_t text[64];
  EXPECT_EQ(ops().ReadMessage(msg, &h, 0, sizeof text, text, 0, nullptr), 0u);
  ops().CloseMessage(msg);
}

// times_read counts as a point only when cost holds its bitwise complement: 3 goes with 0xFFFF - 3
// = 0xFFFC. With cost 0 the 3 is an ordinary read count and the point is 0. The pair 0 and 0xFFFF
// also matches, but gives point 0 anyway.
TEST_F(SdmMessageTest, OriginPointFromTimesReadOnlyWithItsComplementInCost) {
  struct Case {
    uint16_t times_read, cost, point;
  } cases[] = {{3, 0xFFFC, 3}, {3, 0, 0}, {0, 0xFFFF, 0}};
  for (const Case& c : cases) {
    StoredMsg f;
    f.times_read = c.times_read;
    f.cost = c.cost;
    Put(1, f, "x");
    // The area is opened after the first Put, so that message 1 is listed. Later rounds replace
    // the file under the open area, and the next OpenMessage and header read see the new fields.
    if (area_ == nullptr) OpenTheArea();
    MsgHandle* msg = Open(MODE_READ, 1);
    ASSERT_NE(msg, nullptr);
    MessageHeader h;
    ops().ReadMessage(msg, &h, 0, 0, nullptr, 0, nullptr);
    EXPECT_EQ(h.orig_addr.point, c.point) << c.times_read << " " << c.cost;
    ops().CloseMessage(msg);
  }
}

// The two stamps fall back differently. With no date text to use, written_at becomes the DOS date
// 0x0021 (1 January 1980) at time 0, while arrived_at takes the current time from the clock.
TEST_F(SdmMessageTest, EmptyDateTextAndImplausibleStampsUseTheCurrentTime) {
  FixedClock clock;
  // Declared after the clock, so it is destroyed first and never refers to a clock that is gone.
  platform::ScopedEnv scoped(&clock);
  StoredMsg f;
  f.date_text = "";
  Put(1, f, "x");
  OpenTheArea();
  MsgHandle* msg = Open(MODE_READ, 1);
  ASSERT_NE(msg, nullptr);
  MessageHeader h;
  ops().ReadMessage(msg, &h, 0, 0, nullptr, 0, nullptr);
  EXPECT_EQ(h.written_at.date, 0x0021);
  EXPECT_EQ(h.written_at.time, 0);
  EXPECT_EQ(h.arrived_at.date, testing::kFixedDate);
  EXPECT_EQ(h.arrived_at.time, testing::kFixedTime);
  // One space stands between date and time here, where the stored form has two; this text is made
  // from the clock, not read from the file.
  EXPECT_STREQ(h.fts_date, "07 Mar 94 13:05:22");
  ops().CloseMessage(msg);
}

// With no current message NEXT_MSG starts at the lowest number. A step past either end fails and
// leaves current_msg where it was: after the walk CURRENT_MSG still opens 9, and PREVIOUS_MSG from
// 2 leaves 2 current.
TEST_F(SdmMessageTest, RelativeNumbersWalkTheList) {
  for (uint32_t n : {2u, 5u, 9u}) Put(n, StoredMsg(), "x");
  WriteFileBytes(dir_.File("7.MSG"), {});  // 0 bytes: not a message
  OpenTheArea();
  EXPECT_EQ(Open(MODE_READ, 7), nullptr);
  EXPECT_EQ(last_error, ERR_NOT_FOUND);
  EXPECT_EQ(Open(MODE_READ, CURRENT_MSG), nullptr) << "no message is current yet";
  std::vector<uint32_t> seen;
  // Each message is closed before the next is opened; the place in the list is kept in the area,
  // not in the handle.
  while (MsgHandle* msg = Open(MODE_READ, NEXT_MSG)) {
    seen.push_back(area_->current_msg);
    ops().CloseMessage(msg);
  }
  EXPECT_EQ(last_error, ERR_NOT_FOUND);
  EXPECT_EQ(seen, (std::vector<uint32_t>{2, 5, 9}));
  MsgHandle* msg = Open(MODE_READ, CURRENT_MSG);
  ASSERT_NE(msg, nullptr);
  EXPECT_EQ(area_->current_msg, 9u);
  ops().CloseMessage(msg);
  msg = Open(MODE_READ, PREVIOUS_MSG);
  ASSERT_NE(msg, nullptr);
  EXPECT_EQ(area_->current_msg, 5u);
  ops().CloseMessage(msg);
  msg = Open(MODE_READ, 2);
  ASSERT_NE(msg, nullptr);
  ops().CloseMessage(msg);
  EXPECT_EQ(Open(MODE_READ, PREVIOUS_MSG), nullptr);
  EXPECT_EQ(last_error, ERR_NOT_FOUND);
  EXPECT_EQ(area_->current_msg, 2u);
}

// Declared early because the test for files with leading zeros uses it before its definition.
MessageHeader SampleHeader();

// An entry whose file cannot be opened (deleted by another program since
// the scan) still becomes current, so the walk goes on past it in both
// directions.
TEST_F(SdmMessageTest, RelativeMovesStepOverAFileThatCannotBeOpened) {
  // The end of the list and a file that is gone both give ERR_NOT_FOUND. A caller can tell them
  // apart by current_msg, which moves for a missing file (2 to 5 here) but not at the end. If it
  // stayed at 2, each NEXT_MSG would try 5 again and never reach 9.
  for (uint32_t n : {2u, 5u, 9u}) Put(n, StoredMsg(), "x");
  OpenTheArea();
  ASSERT_EQ(unlink(dir_.File("5.MSG").c_str()), 0);
  MsgHandle* msg = Open(MODE_READ, NEXT_MSG);
  ASSERT_NE(msg, nullptr);
  ops().CloseMessage(msg);
  EXPECT_EQ(Open(MODE_READ, NEXT_MSG), nullptr);
  EXPECT_EQ(last_error, ERR_NOT_FOUND);
  EXPECT_EQ(area_->current_msg, 5u);
  msg = Open(MODE_READ, NEXT_MSG);
  ASSERT_NE(msg, nullptr);
  EXPECT_EQ(area_->current_msg, 9u);
  ops().CloseMessage(msg);
  EXPECT_EQ(Open(MODE_READ, PREVIOUS_MSG), nullptr);
  EXPECT_EQ(area_->current_msg, 5u);
  msg = Open(MODE_READ, PREVIOUS_MSG);
  ASSERT_NE(msg, nullptr);
  EXPECT_EQ(area_->current_msg, 2u);
  ops().CloseMessage(msg);
}

// A message listed from a file named with leading zeros is read from that
// file, by number and in a walk; killing it deletes that file, and a new
// file for the number is named by the usual rule.
TEST_F(SdmMessageTest, FileNamedWithLeadingZerosIsReadKilledAndMadeAgain) {
  // The list has to remember the name found in the directory: one built from the number 12 would
  // be 12.msg or 12.MSG and would miss this file.
  StoredMsg f;
  f.subject = "Padded";
  f.body = "padded text";
  WriteStoredMsg(dir_.File("0012.msg"), f);
  Put(3, StoredMsg(), "three");
  OpenTheArea();
  MsgHandle* msg = Open(MODE_READ, 12);
  ASSERT_NE(msg, nullptr) << last_error;
  MessageHeader header;
  // Zeroed because the read returns 11 bytes of text; the zeros after them end the string for
  // EXPECT_STREQ.
  char text[32] = {};
  ASSERT_EQ(ops().ReadMessage(msg, &header, 0, sizeof text, reinterpret_cast<uint8_t*>(text), 0, nullptr), 11u);
  EXPECT_STREQ(header.subject, "Padded");
  EXPECT_STREQ(text, "padded text");
  EXPECT_EQ(GetMessageUid(msg), 12u);
  ops().CloseMessage(msg);

  msg = Open(MODE_READ, 3);
  ASSERT_NE(msg, nullptr);
  ops().CloseMessage(msg);
  msg = Open(MODE_READ, NEXT_MSG);
  ASSERT_NE(msg, nullptr) << last_error;
  EXPECT_EQ(area_->current_msg, 12u);
  // With no room for text the read fills in the header and returns 0, which is not a failure here.
  ASSERT_EQ(ops().ReadMessage(msg, &header, 0, 0, nullptr, 0, nullptr), 0u);
  EXPECT_STREQ(header.subject, "Padded");
  ops().CloseMessage(msg);

  ASSERT_EQ(ops().KillMessage(area_, 12), 0) << last_error;
  EXPECT_FALSE(PathExists(dir_.File("0012.msg")));
  // The kill must have dropped the remembered name along with the entry; otherwise the new message
  // would be stored as 0012.msg again.
  MsgHandle* again = Open(MODE_CREATE, 12);
  ASSERT_NE(again, nullptr);
  MessageHeader written = SampleHeader();
  ASSERT_EQ(ops().WriteMessage(again, 0, &written, nullptr, 0, 0, 0, nullptr), 0);
  ops().CloseMessage(again);
  EXPECT_TRUE(PathExists(dir_.File("12.msg")));
}

// Under default zone 1 these addresses need INTL, because the origin is in zone 2, and TOPT for
// destination point 5, but no FMPT, as the origin has no point. Several values are too big for the
// stored header on purpose, so that tests can see what is cut off.
MessageHeader SampleHeader() {
  MessageHeader h;
  std::memset(&h, 0, sizeof h);
  std::strcpy(h.from_name, "Joe Sender");
  std::strcpy(h.to_name, "Sysop");
  std::strcpy(h.subject, "Zones");
  h.orig_addr = NetAddress{2, 250, 1, 0};
  h.dest_addr = NetAddress{1, 104, 2, 5};
  h.written_at = DosStamp{testing::kFixedDate, testing::kFixedTime};
  h.arrived_at = DosStamp{0x0021, 0};
  h.attributes = 0x00020181;  // bits 16-31 are not stored
  // The stored field has 16 bits, so 0x12345 comes back as 0x2345.
  h.reply_to = 0x12345;
  h.replies[0] = 7;
  // The stored header has room for one reply number, so this 8 does not reach the file.
  h.replies[1] = 8;
  return h;
}

TEST_F(SdmMessageTest, WritesByteExactStoredMessagesWithGeneratedKludges) {
  OpenTheArea();
  // Number 0 asks for a new message; in this empty area it becomes 1.
  MsgHandle* msg = Open(MODE_CREATE, 0);
  ASSERT_NE(msg, nullptr);
  MessageHeader h = SampleHeader();
  // Control information is passed as it is read back: lines that begin with \x01, no line ends,
  // one NUL at the end. The carriage returns are added when it is stored.
  const char control[] = "\x01MSGID: 2:250/1 1a2b\x01PID: X";
  ASSERT_EQ(ops().WriteMessage(msg, 0, &h, reinterpret_cast<const uint8_t*>("First "), 6, 0,
                               sizeof control, reinterpret_cast<const uint8_t*>(control)),
            0);
  // The second argument, 1, adds this text after what was written before. The header is null, so
  // the one already stored stays.
  ASSERT_EQ(ops().WriteMessage(msg, 1, nullptr, reinterpret_cast<const uint8_t*>("second."), 7, 0, 0, nullptr),
            0);
  EXPECT_EQ(ops().CloseMessage(msg), 0);

  const std::vector<uint8_t> file = ReadFileBytes(dir_.File("1.msg"));
  // Checked with ASSERT because the offsets below would otherwise read past the end of a short
  // file.
  ASSERT_GE(file.size(), 190u);
  EXPECT_EQ(TextAt(file, 0, 36), "Joe Sender");
  EXPECT_EQ(TextAt(file, 36, 36), "Sysop");
  EXPECT_EQ(TextAt(file, 72, 72), "Zones");
  EXPECT_EQ(TextAt(file, 144, 20), "07 Mar 94  13:05:22");
  EXPECT_EQ(U16At(file, 164), 0);  // times_read: origin point 0
  EXPECT_EQ(U16At(file, 166), 2);  // dest node
  EXPECT_EQ(U16At(file, 168), 1);  // orig node
  EXPECT_EQ(U16At(file, 170), 0);  // cost
  EXPECT_EQ(U16At(file, 172), 250);
  EXPECT_EQ(U16At(file, 174), 104);
  EXPECT_EQ(U16At(file, 176), testing::kFixedDate);
  EXPECT_EQ(U16At(file, 178), testing::kFixedTime);
  EXPECT_EQ(U16At(file, 180), 0x0021);
  EXPECT_EQ(U16At(file, 182), 0);
  EXPECT_EQ(U16At(file, 184), 0x2345);
  EXPECT_EQ(U16At(file, 186), 0x0181);
  EXPECT_EQ(U16At(file, 188), 7);
  // Every other byte of the name fields is zero.
  EXPECT_EQ(file[10], 0);
  EXPECT_EQ(file[35], 0);
  const std::string body(file.begin() + 190, file.end());
  // The generated lines come first and the caller's control lines after them, each closed by a
  // carriage return. The NUL that sizeof counted is not stored.
  EXPECT_EQ(body,
            "\x01INTL 1:104/2 2:250/1\r\x01TOPT 5\r"
            "\x01MSGID: 2:250/1 1a2b\r\x01PID: X\r"
            "First second.");

  // Read back: zones and points from the kludges, which leave the control
  // information.
  msg = Open(MODE_READ, 1);
  ASSERT_NE(msg, nullptr);
  MessageHeader back;
  uint8_t text[4096];
  uint8_t control_back[256];
  const uint32_t n = ops().ReadMessage(msg, &back, 0, sizeof text, text, sizeof control_back, control_back);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(text), n), "First second.");
  // INTL and TOPT were made from the header and go back into it, so the caller gets exactly the
  // control information it passed and can write it again without doubling them.
  EXPECT_STREQ(reinterpret_cast<char*>(control_back), control);
  EXPECT_EQ(back.orig_addr.zone, 2);
  EXPECT_EQ(back.dest_addr.zone, 1);
  EXPECT_EQ(back.dest_addr.point, 5);
  EXPECT_EQ(back.orig_addr.point, 0);
  EXPECT_EQ(back.attributes, 0x0181u);
  EXPECT_EQ(back.reply_to, 0x2345u);
  ops().CloseMessage(msg);
}

// The addresses and default zone are the input; kludges, times_read and cost are what the file
// must then hold.
struct KludgeCase {
  const char* what;
  uint16_t default_zone;
  NetAddress orig, dest;
  const char* kludges;
  uint16_t times_read, cost;
};

class GeneratedKludgesTest : public SdmMessageTest, public ::testing::WithParamInterface<KludgeCase> {};

// Checks both directions: the exact bytes stored for a pair of addresses, and that reading them
// gives the same pair again.
TEST_P(GeneratedKludgesTest, WritesOnlyWhatTheHeaderCannotHold) {
  const KludgeCase& c = GetParam();
  // Replaces the zone set in SetUp and stays in force for the read back, which needs it where no
  // INTL line was written.
  testing::UseDefaultZone(c.default_zone);
  OpenTheArea();
  MsgHandle* msg = Open(MODE_CREATE, 0);
  ASSERT_NE(msg, nullptr);
  MessageHeader h = SampleHeader();
  h.orig_addr = c.orig;
  h.dest_addr = c.dest;
  ASSERT_EQ(ops().WriteMessage(msg, 0, &h, reinterpret_cast<const uint8_t*>("T"), 1, 1, 0, nullptr), 0);
  ops().CloseMessage(msg);
  const std::vector<uint8_t> file = ReadFileBytes(dir_.File("1.msg"));
  EXPECT_EQ(std::string(file.begin() + 190, file.end()), std::string(c.kludges) + "T") << c.what;
  EXPECT_EQ(U16At(file, 164), c.times_read) << c.what;
  EXPECT_EQ(U16At(file, 170), c.cost) << c.what;
  // And back into the same addresses.
  msg = Open(MODE_READ, 1);
  ASSERT_NE(msg, nullptr);
  MessageHeader back;
  ops().ReadMessage(msg, &back, 0, 0, nullptr, 0, nullptr);
  EXPECT_EQ(std::memcmp(&back.orig_addr, &c.orig, sizeof c.orig), 0) << c.what;
  EXPECT_EQ(std::memcmp(&back.dest_addr, &c.dest, sizeof c.dest), 0) << c.what;
  ops().CloseMessage(msg);
}

// INTL appears when either zone differs from the default, even if the two are equal to each other
// or not; two zones of 2 under default 2 need none. An origin point is stored twice, as FMPT and
// in the header: 9 gives times_read 9 and cost 0xFFFF - 9 = 0xFFF6. A destination point has no
// header field and goes in TOPT alone.
INSTANTIATE_TEST_SUITE_P(
    Addresses, GeneratedKludgesTest,
    ::testing::Values(
        KludgeCase{"default zones, no points", 1, {1, 250, 1, 0}, {1, 104, 2, 0}, "", 0, 0},
        KludgeCase{"origin point", 1, {1, 250, 1, 3}, {1, 104, 2, 0}, "\x01" "FMPT 3\r", 3, 0xFFFC},
        KludgeCase{"both points", 2, {2, 250, 1, 3}, {2, 104, 2, 4}, "\x01" "FMPT 3\r\x01TOPT 4\r", 3,
                   0xFFFC},
        KludgeCase{"destination zone differs", 2, {2, 250, 1, 0}, {3, 104, 2, 0},
                   "\x01INTL 3:104/2 2:250/1\r", 0, 0},
        KludgeCase{"all three", 1, {2, 250, 1, 9}, {1, 104, 2, 5},
                   "\x01INTL 1:104/2 2:250/1\r\x01" "FMPT 9\r\x01TOPT 5\r", 9, 0xFFF6}));

TEST_F(SdmMessageTest, BodiesPast64KiBAreWrittenAndReadWhole) {
  OpenTheArea();
  std::string big(100000, 'a');
  // Index 0 gets a carriage return too, so the body opens with a line end that the read skips:
  // 100000 bytes stored give 99999 of text.
  for (size_t i = 0; i < big.size(); i += 61) big[i] = '\r';
  MsgHandle* msg = Open(MODE_CREATE, 0);
  ASSERT_NE(msg, nullptr);
  MessageHeader h = SampleHeader();
  // Both addresses lie in the default zone and have no points, so no kludge lines are added and
  // the file is exactly 190 bytes longer than the text.
  h.orig_addr = NetAddress{1, 1, 1, 0};
  h.dest_addr = NetAddress{1, 1, 2, 0};
  ASSERT_EQ(ops().WriteMessage(msg, 0, &h, reinterpret_cast<const uint8_t*>(big.data()),
                               static_cast<uint32_t>(big.size()), 0, 0, nullptr),
            0);
  ops().CloseMessage(msg);
  EXPECT_EQ(ReadFileBytes(dir_.File("1.msg")).size(), 190 + big.size());
  msg = Open(MODE_READ, 1);
  ASSERT_NE(msg, nullptr);
  EXPECT_EQ(ops().GetTextLength(msg), big.size() - 1) << "the leading line end is no text";
  // Ten bytes more than the body, so the read has to stop at the end of the text and not at the
  // end of the buffer.
  std::vector<uint8_t> text(big.size() + 10);
  const uint32_t n = ops().ReadMessage(msg, nullptr, 0, static_cast<uint32_t>(text.size()), text.data(), 0, nullptr);
  ASSERT_EQ(n, big.size() - 1);
  EXPECT_EQ(std::string(text.begin(), text.begin() + n), big.substr(1));
  ops().CloseMessage(msg);
}

// By the time of the write, the loaded control information no longer holds the address lines.
// Writing with a header but no text or control must therefore leave the body on disk alone, or
// INTL, FMPT and TOPT would be lost from the file.
TEST_F(SdmMessageTest, HeaderRewriteAfterLoadingControlTouchesOnly190Bytes) {
  Put(1, StoredMsg(), std::string(kKludges) + kText);
  const std::vector<uint8_t> before = ReadFileBytes(dir_.File("1.MSG"));
  OpenTheArea();
  MsgHandle* msg = Open(MODE_READ_REWRITE, 1);
  ASSERT_NE(msg, nullptr);
  MessageHeader h;
  uint8_t text[4096];
  ops().ReadMessage(msg, &h, 0, sizeof text, text, 0, nullptr);
  h.attributes |= ATTR_RECEIVED;
  ASSERT_EQ(ops().WriteMessage(msg, 0, &h, nullptr, 0, 0, 0, nullptr), 0);
  ops().CloseMessage(msg);
  // The existing upper-case file is rewritten; no second file appears.
  EXPECT_FALSE(PathExists(dir_.File("1.msg")));
  const std::vector<uint8_t> after = ReadFileBytes(dir_.File("1.MSG"));
  ASSERT_EQ(after.size(), before.size());
  EXPECT_EQ(U16At(after, 186), ATTR_RECEIVED);
  EXPECT_TRUE(std::equal(before.begin() + 190, before.end(), after.begin() + 190));
}

// high_msg follows the highest number still listed: killing 9 lowers it to 5, while killing 2
// leaves it. An exact lookup of a killed number gives 0.
TEST_F(SdmMessageTest, KillDeletesTheFileAndKeepsTheList) {
  for (uint32_t n : {2u, 5u, 9u}) Put(n, StoredMsg(), "x");
  OpenTheArea();
  EXPECT_EQ(ops().KillMessage(area_, 9), 0);
  EXPECT_FALSE(PathExists(dir_.File("9.MSG")));
  EXPECT_EQ(area_->num_msg, 2u);
  EXPECT_EQ(area_->high_msg, 5u);
  EXPECT_EQ(ops().KillMessage(area_, 9), -1);
  EXPECT_EQ(last_error, ERR_NOT_FOUND);
  // Another program deleted 5.MSG: the kill fails and 5 stays listed.
  std::remove(dir_.File("5.MSG").c_str());
  // The entry is dropped only after the file has been deleted, so a failed kill leaves num_msg at
  // 2, for messages 2 and 5.
  EXPECT_EQ(ops().KillMessage(area_, 5), -1);
  EXPECT_EQ(last_error, ERR_NOT_FOUND);
  EXPECT_EQ(area_->num_msg, 2u);
  EXPECT_EQ(ops().KillMessage(area_, 2), 0);
  EXPECT_EQ(area_->high_msg, 5u);
  EXPECT_EQ(area_->ops->UidToNumber(area_, 2, LOOKUP_EXACT), 0u);
}

// With no message left to take the highest number from, high_msg goes back to 0.
TEST_F(SdmMessageTest, KillingTheLastMessageEmptiesTheArea) {
  Put(4, StoredMsg(), "x");
  OpenTheArea();
  EXPECT_EQ(ops().KillMessage(area_, 4), 0);
  EXPECT_EQ(area_->num_msg, 0u);
  EXPECT_EQ(area_->high_msg, 0u);
}

// The position is stored as given, without being limited to the text: 77 is accepted although the
// text has 3 bytes.
TEST_F(SdmMessageTest, TextPositionIsKept) {
  Put(1, StoredMsg(), "abc");
  OpenTheArea();
  MsgHandle* msg = Open(MODE_READ, 1);
  ASSERT_NE(msg, nullptr);
  EXPECT_EQ(ops().GetTextPosition(msg), 0u);
  EXPECT_EQ(ops().SetTextPosition(msg, 77), 0);
  EXPECT_EQ(ops().GetTextPosition(msg), 77u);
  ops().CloseMessage(msg);
}

// The refused close must free nothing: the message is still read afterwards, and TearDown closes
// the same area again once the message is closed.
TEST_F(SdmMessageTest, CloseAreaWithAMessageOpenFailsAndKeepsTheArea) {
  Put(1, StoredMsg(), "abc");
  OpenTheArea();
  MsgHandle* msg = Open(MODE_READ, 1);
  ASSERT_NE(msg, nullptr);
  EXPECT_EQ(ops().CloseArea(area_), -1);
  EXPECT_EQ(last_error, ERR_MSGS_OPEN);
  EXPECT_EQ(ops().GetTextLength(msg), 3u) << "the message is still usable";
  EXPECT_EQ(ops().CloseMessage(msg), 0);
}

TEST_F(SdmMessageTest, ShortHeaderAndFailedWritesAreReported) {
  // 190 bytes is a header with no body, enough for the file to be listed as a message.
  WriteFileBytes(dir_.File("1.msg"), std::vector<uint8_t>(190, 0));
  OpenTheArea();
  MsgHandle* msg = Open(MODE_READ_REWRITE, 1);
  ASSERT_NE(msg, nullptr);
  // The file shrinks under the handle (another program).
  ASSERT_EQ(truncate(dir_.File("1.msg").c_str(), 100), 0);
  MessageHeader h;
  // The header read fails as a whole with 0xFFFFFFFF, which callers must tell from 0, the normal
  // result when no text is asked for.
  EXPECT_EQ(ops().ReadMessage(msg, &h, 0, 0, nullptr, 0, nullptr), 0xFFFFFFFFu);
  EXPECT_EQ(last_error, ERR_BAD_FILE);
  {
    platform::FaultEnv faults;
    platform::ScopedEnv scoped(&faults);
    h = SampleHeader();
    // The same handle is used for each round, so a write that fails must leave it fit for another
    // write and for the close after the loop.
    for (uint64_t nth = 1; nth <= 4; ++nth) {
      faults.Plan(nth, platform::kFaultWrite, platform::FaultKind::kShortWrite);
      EXPECT_EQ(ops().WriteMessage(msg, 0, &h, reinterpret_cast<const uint8_t*>("text"), 4, 4, 0, nullptr), -1)
          << nth;
      EXPECT_EQ(last_error, ERR_WRITE) << nth;
    }
  }
  EXPECT_EQ(ops().CloseMessage(msg), 0);
  // A read-only handle cannot write.
  msg = Open(MODE_READ, 1);
  ASSERT_NE(msg, nullptr);
  // The mode is checked by the write, not by the caller. It gives the same ERR_WRITE as a failing
  // disk, so the code alone does not tell the two apart.
  EXPECT_EQ(ops().WriteMessage(msg, 0, nullptr, reinterpret_cast<const uint8_t*>("x"), 1, 1, 0, nullptr), -1);
  EXPECT_EQ(last_error, ERR_WRITE);
  ops().CloseMessage(msg);
}

}  // namespace
}  // namespace brevel
