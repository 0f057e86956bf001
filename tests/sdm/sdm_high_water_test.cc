// The high-water mark of a *.MSG area and the message 1.MSG that keeps it.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "core/brevel.h"
#include "core_text/fixed_clock.h"
#include "platform/fault_env.h"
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
using testing::WriteStoredMsg;

// The literal is split after the first \xFF because the B that follows is a hex digit and would
// otherwise be read as part of the escape. A message 1 whose sender is not this name is not taken
// as the mark.
const char kMarkName[] = "-=|\xFF" "BrevelMail\xFF|=-";

// Comes to 177 bytes with the closing NUL, the body size the tests below expect after the 190-byte
// header. The NUL is added as a string of length 1, since one at the end of a plain literal would
// be lost in the concatenation.
std::string MarkText() {
  return "NOECHO\r\rPlease ignore.  This message is only used by the BrevelMail system to store\r"
         "the high water mark for each conference area." +
         std::string(27, '\r') + "(Orvak was here!)\r\r\r" + std::string(1, '\0');
}

// Each test gets a fresh directory, fills it with stored messages, opens it as an area and works
// through the operation table. The mark is held in the area while it is open and goes to 1.MSG at
// close, so most tests check both the area's fields and the file left behind.
class HighWaterTest : public ::testing::Test {
 protected:
  // Set before each test, so that a test that picks another zone does not affect the next one.
  void SetUp() override { testing::UseDefaultZone(1); }

  // The mark travels in reply_to, the 16-bit header field at offset 184. The name is upper-case on
  // purpose: a 1.msg that turns up later must then be a second file, not this one rewritten.
  void PutMark(uint16_t mark, const std::string& from = kMarkName, const std::string& body = "NOECHO\r") {
    StoredMsg f;
    f.from = from;
    f.reply_to = mark;
    f.body = body;
    WriteStoredMsg(dir_.File("1.MSG"), f);
  }
  void PutMessage(uint32_t n) {
    StoredMsg m;
    m.body = "x";
    WriteStoredMsg(dir_.File(std::to_string(n) + ".msg"), m);
  }
  AreaHandle* Open() { return OpenArea(dir_.path().c_str(), OPEN_EXISTING, AREA_TYPE_MSG | AREA_FLAG_ECHO); }

  TempDir dir_;
};

// Reading the mark also makes message 1 current, so a caller walking the list loses its place.
TEST_F(HighWaterTest, ReadsTheMarkFromMessageOne) {
  PutMark(7);
  PutMessage(8);
  AreaHandle* area = Open();
  ASSERT_NE(area, nullptr);
  EXPECT_EQ(area->ops->GetHighWater(area), 7u);
  EXPECT_EQ(area->current_msg, 1u);
  EXPECT_EQ(area->high_water, 7u);
  // Closing without a change leaves 1.MSG alone.
  const std::vector<uint8_t> before = ReadFileBytes(dir_.File("1.MSG"));
  // Setting the value already held is no change, so the close has nothing to write.
  EXPECT_EQ(area->ops->SetHighWater(area, 7), 0);
  EXPECT_EQ(area->ops->CloseArea(area), 0);
  EXPECT_EQ(ReadFileBytes(dir_.File("1.MSG")), before);
  EXPECT_FALSE(PathExists(dir_.File("1.msg")));
}

// high_water stays at 0xFFFFFFFF, which stands for "not read yet", so the next GetHighWater looks
// for the file again. The 0 returned is not stored as a mark, and the close therefore creates no
// 1.msg.
TEST_F(HighWaterTest, MissingMessageOneGivesZeroAndIsTriedAgain) {
  PutMessage(3);
  AreaHandle* area = Open();
  ASSERT_NE(area, nullptr);
  EXPECT_EQ(area->ops->GetHighWater(area), 0u);
  EXPECT_EQ(last_error, ERR_NOT_FOUND);
  EXPECT_EQ(area->high_water, 0xFFFFFFFFu);
  EXPECT_EQ(area->ops->CloseArea(area), 0);
  EXPECT_FALSE(PathExists(dir_.File("1.msg"))) << "nothing changed, nothing written";
}

// Unlike a missing file, a foreign message 1 settles the mark at 0 for as long as the area is
// open. The second PutMark shows it: a fresh look at the file would give 9.
TEST_F(HighWaterTest, OtherSenderGivesZeroAndIsRemembered) {
  PutMark(7, "Someone Else");
  AreaHandle* area = Open();
  ASSERT_NE(area, nullptr);
  EXPECT_EQ(area->ops->GetHighWater(area), 0u);
  PutMark(9);  // not looked at again
  EXPECT_EQ(area->ops->GetHighWater(area), 0u);
  EXPECT_EQ(area->ops->CloseArea(area), 0);
}

// The fixed clock makes the date text and both stamps predictable, and zone 2 shows that the
// addresses follow the default zone in force rather than a fixed one.
TEST_F(HighWaterTest, SetMarkIsWrittenAsTheExactHighWaterMessage) {
  FixedClock clock;
  platform::ScopedEnv scoped(&clock);
  testing::UseDefaultZone(2);
  PutMessage(5);
  AreaHandle* area = Open();
  ASSERT_NE(area, nullptr);
  EXPECT_EQ(area->ops->SetHighWater(area, 5), 0);
  EXPECT_EQ(area->ops->CloseArea(area), 0);

  const std::vector<uint8_t> file = ReadFileBytes(dir_.File("1.msg"));
  ASSERT_EQ(file.size(), 190u + 177u);
  EXPECT_EQ(TextAt(file, 0, 36), kMarkName);
  EXPECT_EQ(TextAt(file, 36, 36), kMarkName);
  EXPECT_EQ(TextAt(file, 72, 72), "High wadda' mark");
  EXPECT_EQ(TextAt(file, 144, 20), "07 Mar 94  13:05:22");
  // These six fields are times_read, destination node, origin node, cost, origin net and
  // destination net; the mark message leaves them at 0.
  for (size_t offset = 164; offset < 176; offset += 2) EXPECT_EQ(U16At(file, offset), 0) << offset;
  EXPECT_EQ(U16At(file, 176), testing::kFixedDate);
  EXPECT_EQ(U16At(file, 178), testing::kFixedTime);
  EXPECT_EQ(U16At(file, 180), testing::kFixedDate);
  EXPECT_EQ(U16At(file, 182), testing::kFixedTime);
  EXPECT_EQ(U16At(file, 184), 5);
  EXPECT_EQ(U16At(file, 186), 0x010D);
  EXPECT_EQ(U16At(file, 188), 0);
  // The zones equal the default zone: no kludge lines, just the text.
  EXPECT_EQ(std::string(file.begin() + 190, file.end()), MarkText());

  // Read back in a fresh area.
  area = Open();
  ASSERT_NE(area, nullptr);
  EXPECT_EQ(area->ops->GetHighWater(area), 5u);
  EXPECT_EQ(area->ops->CloseArea(area), 0);
}

// The new message is written over the old 1.MSG, whose bytes past its end
// then go: the file is exactly the high-water message.
TEST_F(HighWaterTest, LongerOldMessageOneIsCutToTheNewMessage) {
  // The old file is 190 + 1000 = 1190 bytes and the new message 367, so 823 old bytes would remain
  // if the file were not cut after the write.
  PutMark(3, kMarkName, std::string(1000, 'o'));
  PutMessage(4);
  AreaHandle* area = Open();
  ASSERT_NE(area, nullptr);
  EXPECT_EQ(area->ops->SetHighWater(area, 4), 0);
  EXPECT_EQ(area->ops->CloseArea(area), 0);
  const std::vector<uint8_t> file = ReadFileBytes(dir_.File("1.MSG"));
  ASSERT_EQ(file.size(), 190u + 177u);
  EXPECT_EQ(U16At(file, 184), 4);
  EXPECT_EQ(std::string(file.begin() + 190, file.end()), MarkText());
}

// A write of 1.MSG that fails (a full disk) is reported, and never leaves
// it empty or cut: a later open reads the old mark or the new one.
TEST_F(HighWaterTest, FailedWriteOfTheMarkIsReportedAndKeepsMessageOne) {
  // Found by a first run in which no call fails; the loops below then fail each of those calls in
  // turn, so the test adapts if the close comes to write in more or fewer steps.
  uint64_t writes = 0;
  {
    // The old body is as long as the new one, so at 367 bytes or more neither the old message nor
    // the new one has been cut.
    PutMark(7, kMarkName, MarkText());
    PutMessage(9);
    platform::FaultEnv counting;
    AreaHandle* area = Open();
    ASSERT_NE(area, nullptr);
    area->ops->SetHighWater(area, 9);
    // Put in place after the open and SetHighWater, so that only the calls made by the close are
    // counted.
    platform::ScopedEnv scoped(&counting);
    counting.Plan(0, platform::kFaultWrite | platform::kFaultSetLength);
    EXPECT_EQ(area->ops->CloseArea(area), 0);
    writes = counting.calls();
  }
  // Guards against a count of 0 or 1, with which the loops would prove little or nothing.
  ASSERT_GE(writes, 2u);
  for (const platform::FaultKind kind : {platform::FaultKind::kFail, platform::FaultKind::kShortWrite}) {
    for (uint64_t nth = 1; nth <= writes; ++nth) {
      SCOPED_TRACE("call " + std::to_string(nth) + (kind == platform::FaultKind::kFail ? " fails" : " is short"));
      // Restores mark 7, since the round before may have got as far as writing 9.
      PutMark(7, kMarkName, MarkText());
      AreaHandle* area = Open();
      ASSERT_NE(area, nullptr);
      area->ops->SetHighWater(area, 9);
      {
        platform::FaultEnv faults;
        platform::ScopedEnv scoped(&faults);
        faults.Plan(nth, platform::kFaultWrite | platform::kFaultSetLength, kind);
        EXPECT_EQ(area->ops->CloseArea(area), -1);
        EXPECT_EQ(last_error, ERR_WRITE);
      }
      EXPECT_GE(ReadFileBytes(dir_.File("1.MSG")).size(), 190u + 177u);
      area = Open();
      ASSERT_NE(area, nullptr);
      const uint32_t mark = area->ops->GetHighWater(area);
      // Either value is right: it depends on whether the failing call came before or after the
      // header with the new mark reached the file.
      EXPECT_TRUE(mark == 7 || mark == 9) << mark;
      EXPECT_EQ(area->ops->CloseArea(area), 0);
    }
  }
}

// The mark drops to the killed number minus one, not to the nearest message left: killing 6 gives
// 5, and killing 5 gives 4 although there is no message 4. The kill reads the mark itself, as no
// GetHighWater comes before it.
TEST_F(HighWaterTest, KillingTheMarkedMessageLowersTheMark) {
  PutMark(6);
  PutMessage(5);
  PutMessage(6);
  AreaHandle* area = Open();
  ASSERT_NE(area, nullptr);
  EXPECT_EQ(area->ops->KillMessage(area, 6), 0);
  EXPECT_EQ(area->high_water, 5u);
  EXPECT_EQ(area->high_msg, 5u);
  EXPECT_EQ(area->ops->CloseArea(area), 0);
  area = Open();
  ASSERT_NE(area, nullptr);
  EXPECT_EQ(area->ops->GetHighWater(area), 5u);
  // Killing the newly marked message lowers the mark again.
  EXPECT_EQ(area->ops->KillMessage(area, 5), 0);
  EXPECT_EQ(area->high_water, 4u);
  EXPECT_EQ(area->ops->CloseArea(area), 0);
}

// Only a kill of the number equal to the mark changes it; 3 lies below 6, so the mark stays and
// the close leaves the file as it was.
TEST_F(HighWaterTest, KillOfAnUnmarkedMessageKeepsTheMark) {
  PutMark(6);
  PutMessage(3);
  PutMessage(6);
  AreaHandle* area = Open();
  ASSERT_NE(area, nullptr);
  EXPECT_EQ(area->ops->KillMessage(area, 3), 0);
  EXPECT_EQ(area->ops->GetHighWater(area), 6u);
  const std::vector<uint8_t> before = ReadFileBytes(dir_.File("1.MSG"));
  EXPECT_EQ(area->ops->CloseArea(area), 0);
  EXPECT_EQ(ReadFileBytes(dir_.File("1.MSG")), before);
}

// The close writes the mark before it refuses because of the open message. The new 1.msg joins the
// list, so num_msg goes from 1 to 2, and the area stays valid for the second close.
TEST_F(HighWaterTest, CloseWithAMessageOpenStillWritesTheMarkOnce) {
  PutMessage(2);
  AreaHandle* area = Open();
  ASSERT_NE(area, nullptr);
  MsgHandle* msg = area->ops->OpenMessage(area, MODE_READ, 2);
  ASSERT_NE(msg, nullptr);
  area->ops->SetHighWater(area, 2);
  EXPECT_EQ(area->ops->CloseArea(area), -1);
  EXPECT_EQ(last_error, ERR_MSGS_OPEN);
  EXPECT_TRUE(PathExists(dir_.File("1.msg")));
  EXPECT_EQ(area->num_msg, 2u);
  area->ops->CloseMessage(msg);
  EXPECT_EQ(area->ops->CloseArea(area), 0);
}

}  // namespace
}  // namespace brevel
