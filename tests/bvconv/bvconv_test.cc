#include <gtest/gtest.h>
#include <signal.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "util/stored_message_fixture.h"
#include "bvconv_args.h"
#include "bvset/captured_run.h"
#include "core/brevel.h"
#include "platform/env.h"
#include "platform/fault_env.h"
#include "pending_copies.h"
#include "run_bvconv.h"
#include "util/area_builder.h"
#include "util/area_checker.h"
#include "util/area_reader.h"
#include "util/temp_dir.h"

namespace brevel::bvconv {
namespace {

using testing::AreaBuilder;
using testing::AreaContents;
using testing::FrameContents;
using testing::MakeStamp;
using testing::ProgramResult;
using testing::ReadStoredMsg;
using testing::StoredMsg;
using testing::TempDir;
using testing::WriteStoredMsg;

// One message as the area builder takes it.
using BuilderMessage = decltype(testing::Msg("", "", "", ""));

const char kUsage[] =
    "format:  bvconv <from_name> <from_type>  <to_name> <to_type> <default_zone>\n"
    "example: bvconv \\msg\\foo     *.msg     \\msg\\foobv  brevel       1\n";

ProgramResult Convert(const std::vector<std::string>& args) {
  return testing::RunCaptured(RunBvconv, "bvconv", args);
}

std::string Converting(const std::string& from) { return "Converting area " + from + "...\n"; }

// A stored message addressed across zones, with points in the header and
// in FMPT / TOPT, and its kludges in the order the library writes them.
StoredMsg ZonedStoredMsg() {
  StoredMsg m;
  m.from = "Anna Tester";
  m.to = "Bert Sysop";
  m.subject = "Zones and points";
  m.date_text = "01 Jun 95  12:00:00";
  m.written = MakeStamp(1995, 6, 1, 12, 0, 0);
  m.arrived = MakeStamp(1995, 6, 2, 8, 30, 0);
  m.orig_net = 633;
  m.orig_node = 260;
  m.times_read = 7;  // origin point 7, also given by FMPT
  m.cost = static_cast<uint16_t>(~7u);
  m.dest_net = 280;
  m.dest_node = 1;
  m.attribute = 0x0105;
  m.reply_to = 9;
  m.next_reply = 4;
  m.body = std::string("\x01INTL 2:280/1 3:633/260\r\x01" "FMPT 7\r\x01TOPT 5\r") +
           "\x01MSGID: 3:633/260.7 12345678\r" + "Hello Bert.\rSecond line.\r";
  return m;
}

const char kZonedControlBefore[] =
    "\x01INTL 2:280/1 3:633/260\x01" "FMPT 7\x01TOPT 5\x01MSGID: 3:633/260.7 12345678";
const char kZonedControlAfter[] = "\x01MSGID: 3:633/260.7 12345678";

StoredMsg PlainStoredMsg(const std::string& subject, const std::string& text) {
  StoredMsg m;
  m.from = "Carl";
  m.to = "Dora";
  m.subject = subject;
  m.date_text = "04 Mar 96  10:20:30";
  m.written = MakeStamp(1996, 3, 4, 10, 20, 30);
  m.arrived = MakeStamp(1996, 3, 4, 11, 0, 0);
  m.orig_net = 280;
  m.orig_node = 414;
  m.dest_net = 280;
  m.dest_node = 2;
  m.attribute = 0x0100;
  m.body = text;
  return m;
}

std::string LongText(size_t size) {
  std::string text;
  for (size_t i = 0; text.size() < size; ++i) {
    text += (i % 70 == 69) ? '\r' : static_cast<char>('a' + i % 26);
  }
  return text;
}

// A native message with zones other than the default and both points.
BuilderMessage ZonedNativeMsg() {
  BuilderMessage m;
  m.header = testing::MakeHeader("Carl", "Dora", "Native out", MakeStamp(1996, 3, 4, 10, 20, 30));
  m.header.orig_addr = NetAddress{2, 280, 414, 3};
  m.header.dest_addr = NetAddress{1, 104, 2, 5};
  m.header.attributes = 0x0101;
  m.header.reply_to = 77;
  m.header.replies[0] = 88;
  m.header.replies[8] = 99;
  m.control = "\x01MSGID: 2:280/414.3 abcd\x01PID: Test 1";
  m.text = "Native text.\rEnd.\r";
  return m;
}

BuilderMessage PlainNativeMsg() {
  BuilderMessage m;
  m.header = testing::MakeHeader("Eve", "Fred", "Same zone", MakeStamp(1997, 1, 2, 3, 4, 6));
  m.header.orig_addr = NetAddress{1, 104, 7, 0};
  m.header.dest_addr = NetAddress{1, 104, 8, 0};
  m.text = "Plain.\r";
  return m;
}

TEST(BvconvArgsTest, TypeWords) {
  struct Case {
    const char* word;
    uint16_t type;
  };
  const Case cases[] = {
      {"*.msg", AREA_TYPE_MSG}, {"*.MSG", AREA_TYPE_MSG},   {"brevel", AREA_TYPE_NATIVE},
      {"BREVEL", AREA_TYPE_NATIVE}, {"BreVel", AREA_TYPE_NATIVE}, {"129", 129},
      {" 2", 2},                 {"abc", 0},                 {"-1", 0xFFFF},
      {"65538", 2},              {"*.msgs", 0},              {"brevels", 0},
  };
  for (const Case& c : cases) EXPECT_EQ(AreaTypeFromWord(c.word), c.type) << c.word;
}

TEST(BvconvTest, FourOrFewerArgumentsPrintOnlyTheUsage) {
  const std::vector<std::string> words = {"from", "*.msg", "to", "brevel"};
  for (size_t count = 0; count <= 4; ++count) {
    const ProgramResult result =
        Convert(std::vector<std::string>(words.begin(), words.begin() + count));
    EXPECT_EQ(result.exit_code, 1) << count;
    EXPECT_EQ(result.output, kUsage) << count;
  }
}

TEST(BvconvTest, MsgDirectoryToNativeArea) {
  TempDir dir;
  const std::string from = dir.File("netmail");
  ASSERT_EQ(mkdir(from.c_str(), 0755), 0);
  WriteStoredMsg(from + "/1.MSG", ZonedStoredMsg());
  WriteStoredMsg(from + "/2.MSG", PlainStoredMsg("Second", "Two.\r"));
  WriteStoredMsg(from + "/5.MSG", PlainStoredMsg("Fifth", "Five.\r"));
  const std::string to = dir.File("nat");

  const ProgramResult result = Convert({from, "*.msg", to, "brevel", "1"});
  EXPECT_EQ(result.exit_code, 0);
  EXPECT_EQ(result.output, Converting(from) + "Msg: 5\r\nDone!\n");

  const AreaContents area = testing::ReadArea(to);
  ASSERT_EQ(area.problem, "");
  EXPECT_EQ(area.Subjects(), (std::vector<std::string>{"Zones and points", "Second", "Fifth"}));
  EXPECT_EQ(area.IndexUids(), (std::vector<uint32_t>{1, 2, 3}));

  const FrameContents& zoned = area.messages[0];
  const MessageHeader& h = zoned.message;
  EXPECT_STREQ(h.from_name, "Anna Tester");
  EXPECT_STREQ(h.to_name, "Bert Sysop");
  EXPECT_EQ(h.orig_addr.zone, 3);
  EXPECT_EQ(h.orig_addr.net, 633);
  EXPECT_EQ(h.orig_addr.node, 260);
  EXPECT_EQ(h.orig_addr.point, 7);
  EXPECT_EQ(h.dest_addr.zone, 2);
  EXPECT_EQ(h.dest_addr.net, 280);
  EXPECT_EQ(h.dest_addr.node, 1);
  EXPECT_EQ(h.dest_addr.point, 5);
  EXPECT_EQ(h.written_at.date, MakeStamp(1995, 6, 1, 12, 0, 0).date);
  EXPECT_EQ(h.written_at.time, MakeStamp(1995, 6, 1, 12, 0, 0).time);
  EXPECT_EQ(h.arrived_at.date, MakeStamp(1995, 6, 2, 8, 30, 0).date);
  EXPECT_EQ(h.arrived_at.time, MakeStamp(1995, 6, 2, 8, 30, 0).time);
  EXPECT_STREQ(h.fts_date, "01 Jun 95  12:00:00");
  // Converted: bit 0x00010000 set, reply links cleared.
  EXPECT_EQ(h.attributes & ~ATTR_UID_STORED, 0x00010105u);
  EXPECT_EQ(h.reply_to, 0u);
  for (uint32_t reply : h.replies) EXPECT_EQ(reply, 0u);
  EXPECT_EQ(zoned.text, "Hello Bert.\rSecond line.\r");
  // The reader drops INTL, FMPT and TOPT after the length was taken: the
  // control information keeps that length, and the bytes behind the
  // shortened string are zeros.
  EXPECT_EQ(zoned.header.clen, sizeof kZonedControlBefore);
  const size_t dropped = strlen(kZonedControlBefore) - strlen(kZonedControlAfter);
  const std::vector<uint8_t> data = testing::ReadFileBytes(to + ".bvd");
  const size_t control_at = static_cast<size_t>(zoned.offset) + 28 + MESSAGE_HEADER_SIZE;
  ASSERT_LE(control_at + zoned.header.clen, data.size());
  EXPECT_EQ(std::string(data.begin() + control_at, data.begin() + control_at + zoned.header.clen),
            std::string(kZonedControlAfter) + std::string(dropped + 1, '\0'));

  EXPECT_EQ(area.messages[1].message.orig_addr.zone, 1);
  EXPECT_EQ(area.messages[1].message.dest_addr.zone, 1);
  EXPECT_EQ(area.messages[1].text, "Two.\r");
  EXPECT_EQ(area.messages[2].text, "Five.\r");
}

TEST(BvconvTest, DefaultZoneGoesToAddressesWithoutOne) {
  TempDir dir;
  const std::string from = dir.File("in");
  ASSERT_EQ(mkdir(from.c_str(), 0755), 0);
  WriteStoredMsg(from + "/1.msg", PlainStoredMsg("No zone", "Text.\r"));
  ASSERT_EQ(Convert({from, "*.MSG", dir.File("nat"), "BREVEL", "2"}).exit_code, 0);
  const AreaContents area = testing::ReadArea(dir.File("nat"));
  ASSERT_EQ(area.messages.size(), 1u);
  EXPECT_EQ(area.messages[0].message.orig_addr.zone, 2);
  EXPECT_EQ(area.messages[0].message.dest_addr.zone, 2);

  // Written back with default zone 2, zone 2 at both ends needs no INTL.
  ASSERT_EQ(Convert({dir.File("nat"), "brevel", dir.File("out"), "*.msg", "2"}).exit_code, 0);
  EXPECT_EQ(ReadStoredMsg(dir.File("out/1.msg")).body, "Text.\r");
}

TEST(BvconvTest, NativeAreaToMsgDirectory) {
  TempDir dir;
  AreaBuilder b;
  b.AddMessage(ZonedNativeMsg());
  b.AddMessage(PlainNativeMsg());
  b.Write(dir.File("nat"));
  const std::string to = dir.File("out");

  const ProgramResult result = Convert({dir.File("nat"), "brevel", to, "*.msg", "1"});
  EXPECT_EQ(result.exit_code, 0);
  EXPECT_EQ(result.output, Converting(dir.File("nat")) + "\nDone!\n");

  const StoredMsg zoned = ReadStoredMsg(to + "/1.msg");
  EXPECT_EQ(zoned.from, "Carl");
  EXPECT_EQ(zoned.to, "Dora");
  EXPECT_EQ(zoned.subject, "Native out");
  EXPECT_EQ(zoned.orig_net, 280);
  EXPECT_EQ(zoned.orig_node, 414);
  EXPECT_EQ(zoned.dest_net, 104);
  EXPECT_EQ(zoned.dest_node, 2);
  EXPECT_EQ(zoned.times_read, 3);
  EXPECT_EQ(zoned.cost, static_cast<uint16_t>(~3u));
  EXPECT_EQ(zoned.attribute, 0x0101);
  EXPECT_EQ(zoned.reply_to, 0);
  EXPECT_EQ(zoned.next_reply, 0);
  EXPECT_EQ(zoned.written.date, MakeStamp(1996, 3, 4, 10, 20, 30).date);
  EXPECT_EQ(zoned.written.time, MakeStamp(1996, 3, 4, 10, 20, 30).time);
  // Generated lines first (destination first in INTL), then the message's
  // own control lines, then the text.
  EXPECT_EQ(zoned.body, std::string("\x01INTL 1:104/2 2:280/414\r\x01" "FMPT 3\r\x01TOPT 5\r") +
                            "\x01MSGID: 2:280/414.3 abcd\r\x01PID: Test 1\r" +
                            "Native text.\rEnd.\r");

  const StoredMsg plain = ReadStoredMsg(to + "/2.msg");
  EXPECT_EQ(plain.subject, "Same zone");
  EXPECT_EQ(plain.body, "Plain.\r");
  EXPECT_EQ(plain.times_read, 0);
  EXPECT_FALSE(testing::PathExists(to + "/3.msg"));
}

TEST(BvconvTest, EchoDestinationStartsAtTwo) {
  TempDir dir;
  AreaBuilder b;
  b.AddMessage(PlainNativeMsg());
  b.AddMessage(ZonedNativeMsg());
  b.Write(dir.File("nat"));
  ASSERT_EQ(Convert({dir.File("nat"), "brevel", dir.File("echo"), "129", "1"}).exit_code, 0);
  EXPECT_FALSE(testing::PathExists(dir.File("echo/1.msg")));
  EXPECT_EQ(ReadStoredMsg(dir.File("echo/2.msg")).subject, "Same zone");
  EXPECT_EQ(ReadStoredMsg(dir.File("echo/3.msg")).subject, "Native out");
}

TEST(BvconvTest, MsgRoundTripKeepsHeadersAndBodies) {
  TempDir dir;
  const std::string from = dir.File("in");
  ASSERT_EQ(mkdir(from.c_str(), 0755), 0);
  const std::vector<StoredMsg> originals = {ZonedStoredMsg(), PlainStoredMsg("Plain", "Text.\r")};
  WriteStoredMsg(from + "/3.msg", originals[0]);
  WriteStoredMsg(from + "/8.msg", originals[1]);
  ASSERT_EQ(Convert({from, "*.msg", dir.File("nat"), "brevel", "1"}).exit_code, 0);
  ASSERT_EQ(Convert({dir.File("nat"), "brevel", dir.File("back"), "*.msg", "1"}).exit_code, 0);

  for (size_t i = 0; i < originals.size(); ++i) {
    // Numbered afresh: 3 and 8 come back as 1 and 2.
    const StoredMsg back = ReadStoredMsg(dir.File("back/" + std::to_string(i + 1) + ".msg"));
    StoredMsg expected = originals[i];
    expected.reply_to = 0;  // reply links refer to source numbers
    expected.next_reply = 0;
    EXPECT_EQ(testing::EncodeStoredMsg(back), testing::EncodeStoredMsg(expected)) << i;
  }
}

TEST(BvconvTest, NativeRoundTripKeepsHeadersControlAndText) {
  TempDir dir;
  AreaBuilder b;
  const std::vector<BuilderMessage> originals = {ZonedNativeMsg(), PlainNativeMsg()};
  for (const BuilderMessage& m : originals) b.AddMessage(m);
  b.Write(dir.File("nat"));
  ASSERT_EQ(Convert({dir.File("nat"), "brevel", dir.File("msgs"), "*.msg", "1"}).exit_code, 0);
  ASSERT_EQ(Convert({dir.File("msgs"), "*.msg", dir.File("nat2"), "brevel", "1"}).exit_code, 0);

  const AreaContents area = testing::ReadArea(dir.File("nat2"));
  ASSERT_EQ(area.messages.size(), originals.size());
  for (size_t i = 0; i < originals.size(); ++i) {
    const MessageHeader& was = originals[i].header;
    const MessageHeader& now = area.messages[i].message;
    EXPECT_STREQ(now.from_name, was.from_name) << i;
    EXPECT_STREQ(now.to_name, was.to_name) << i;
    EXPECT_STREQ(now.subject, was.subject) << i;
    EXPECT_EQ(memcmp(&now.orig_addr, &was.orig_addr, sizeof was.orig_addr), 0) << i;
    EXPECT_EQ(memcmp(&now.dest_addr, &was.dest_addr, sizeof was.dest_addr), 0) << i;
    EXPECT_EQ(now.written_at.date, was.written_at.date) << i;
    EXPECT_EQ(now.written_at.time, was.written_at.time) << i;
    EXPECT_EQ(now.arrived_at.date, was.arrived_at.date) << i;
    EXPECT_EQ(now.arrived_at.time, was.arrived_at.time) << i;
    EXPECT_STREQ(now.fts_date, was.fts_date) << i;
    EXPECT_EQ(now.attributes & 0xFFFFu, was.attributes & 0xFFFFu) << i;
    EXPECT_EQ(now.attributes & 0x00010000u, 0x00010000u) << i;
    EXPECT_EQ(now.reply_to, 0u) << i;
    for (uint32_t reply : now.replies) EXPECT_EQ(reply, 0u) << i;
    EXPECT_EQ(area.messages[i].control, originals[i].control) << i;
    EXPECT_EQ(area.messages[i].text, originals[i].text) << i;
  }
}

TEST(BvconvTest, LongTextCrossesBothWaysWhole) {
  TempDir dir;
  const std::string from = dir.File("in");
  ASSERT_EQ(mkdir(from.c_str(), 0755), 0);
  const std::string text = LongText(100 * 1024);
  StoredMsg big = PlainStoredMsg("Big one", "\x01MSGID: 1:280/414 1\r" + text);
  WriteStoredMsg(from + "/1.msg", big);

  ASSERT_EQ(Convert({from, "*.msg", dir.File("nat"), "brevel", "1"}).exit_code, 0);
  const AreaContents area = testing::ReadArea(dir.File("nat"));
  ASSERT_EQ(area.messages.size(), 1u);
  EXPECT_EQ(area.messages[0].text.size(), text.size());
  EXPECT_TRUE(area.messages[0].text == text);

  ASSERT_EQ(Convert({dir.File("nat"), "brevel", dir.File("back"), "*.msg", "1"}).exit_code, 0);
  const StoredMsg back = ReadStoredMsg(dir.File("back/1.msg"));
  EXPECT_EQ(back.body.size(), big.body.size());
  EXPECT_TRUE(back.body == big.body);
}

TEST(BvconvTest, AreasThatCannotBeOpened) {
  TempDir dir;
  ASSERT_EQ(mkdir(dir.File("in").c_str(), 0755), 0);
  WriteStoredMsg(dir.File("in/1.msg"), PlainStoredMsg("One", "1\r"));
  struct Case {
    std::vector<std::string> args;
    std::string message;
  };
  const std::string missing = dir.File("missing");
  const std::string unreachable = dir.File("no/such/dir/area");
  const Case cases[] = {
      {{missing, "*.msg", dir.File("x"), "brevel", "1"},
       "Error opening area `" + missing + "' (type 1) for read!\n"},
      {{missing, "brevel", dir.File("x"), "brevel", "1"},
       "Error opening area `" + missing + "' (type 2) for read!\n"},
      {{dir.File("in"), "*.msg", unreachable, "brevel", "1"},
       "Error opening area `" + unreachable + "' (type 2) for write!\n"},
      {{dir.File("in"), "*.msg", unreachable, "129", "1"},
       "Error opening area `" + unreachable + "' (type 129) for write!\n"},
  };
  for (const Case& c : cases) {
    const ProgramResult result = Convert(c.args);
    EXPECT_EQ(result.exit_code, 1) << c.message;
    EXPECT_EQ(result.output, Converting(c.args[0]) + c.message);
  }
  EXPECT_FALSE(testing::PathExists(dir.File("x.bvd")));
}

// A message that cannot be created in the destination is reported with
// its source number and the library's error code, and the copy goes on;
// the run ends with the count of messages not copied and exit code 2.
TEST(BvconvTest, MessageThatCannotBeCreatedIsReportedAndSkipped) {
  TempDir dir;
  AreaBuilder b;
  b.AddMessage(PlainNativeMsg());
  b.AddMessage(ZonedNativeMsg());
  b.Write(dir.File("nat"));
  const std::vector<std::string> args = {dir.File("nat"), "brevel", dir.File("out"), "*.msg", "1"};
  platform::FaultEnv faults;
  uint64_t opens = 0;
  {
    // A counting run: the last two opens create the two message files.
    platform::ScopedEnv scoped(&faults);
    faults.Plan(0, platform::kFaultOpen);
    ASSERT_EQ(Convert({dir.File("nat"), "brevel", dir.File("count"), "*.msg", "1"}).exit_code, 0);
    opens = faults.calls();
  }
  ASSERT_GE(opens, 2u);
  ProgramResult result;
  {
    platform::ScopedEnv scoped(&faults);
    faults.Plan(opens - 1, platform::kFaultOpen);
    result = Convert(args);
  }
  EXPECT_TRUE(faults.fired());
  EXPECT_EQ(result.exit_code, 2);
  EXPECT_EQ(result.output, Converting(dir.File("nat")) +
                               "Error writing to output area; msg#1 (2).\n\n1 message could not be copied; see "
                               "the errors above.\n");
  std::vector<platform::DirEntry> entries;
  ASSERT_TRUE(platform::GetEnv()->ListDirectory(dir.File("out"), &entries));
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(ReadStoredMsg(dir.File("out/" + entries[0].name)).subject, "Native out");
}

// A native destination is locked for the run, and its messages reach the
// disk gathered, a batch at a time.  When the disk is full from the
// start every message is reported, none is left in the destination, which
// stays a sound empty area, and the run ends with exit code 2 instead of
// "Done!"; the source is untouched.
TEST(BvconvTest, FailedWriteOfTheGatheredMessagesIsReported) {
  TempDir dir;
  AreaBuilder b;
  for (int i = 0; i < 20; ++i) b.AddMessage(i % 2 == 0 ? PlainNativeMsg() : ZonedNativeMsg());
  b.Write(dir.File("nat"));
  const std::vector<uint8_t> source = testing::ReadFileBytes(dir.File("nat.bvd"));
  platform::FaultEnv faults;
  ProgramResult result;
  {
    // Write 1 is the new destination's BaseHeader; the disk is full after it.
    platform::ScopedEnv scoped(&faults);
    faults.Plan(2, platform::kFaultWrite, platform::FaultKind::kShortWrite, true);
    result = Convert({dir.File("nat"), "brevel", dir.File("out"), "brevel", "1"});
  }
  EXPECT_TRUE(faults.fired());
  EXPECT_EQ(result.exit_code, 2);
  std::string expected = Converting(dir.File("nat"));
  for (int n = 1; n <= 20; ++n) {
    if (n % 5 == 0) expected += "Msg: " + std::to_string(n) + "\r";
    expected += "Error writing to output area; msg#" + std::to_string(n) + " (4).\n";
  }
  expected += "\n20 messages could not be copied; see the errors above.\n";
  EXPECT_EQ(result.output, expected);
  EXPECT_EQ(testing::ReadFileBytes(dir.File("nat.bvd")), source);
  const std::vector<std::string> broken = testing::CheckAreaInvariants(dir.File("out"));
  EXPECT_TRUE(broken.empty()) << broken.front();
  EXPECT_TRUE(testing::ReadArea(dir.File("out")).messages.empty());

  // With room on the disk the same run copies everything.
  const ProgramResult again = Convert({dir.File("nat"), "brevel", dir.File("again"), "brevel", "1"});
  EXPECT_EQ(again.exit_code, 0) << again.output;
  EXPECT_EQ(testing::ReadArea(dir.File("again")).messages.size(), 20u);
}

// Messages that do not all reach the destination.  The sources hold eight
// messages "m1" ... "m8" of these text sizes; the destination must end up
// with every message whole or not at all, the missing ones reported with
// their source numbers, and the count of them at the end.
const size_t kFailureTextSizes[] = {300, 6000, 200, 9000, 500, 100, 5000, 50};

std::string FailureText(size_t n) { return "Message " + std::to_string(n) + ": " + LongText(kFailureTextSizes[n - 1]); }

void WriteFailureSources(const TempDir& dir) {
  AreaBuilder b;
  ASSERT_EQ(mkdir(dir.File("msgs").c_str(), 0755), 0);
  for (size_t n = 1; n <= 8; ++n) {
    const std::string subject = "m" + std::to_string(n);
    b.AddMessage(testing::Msg("Carl", "Dora", subject, FailureText(n)));
    WriteStoredMsg(dir.File("msgs/" + std::to_string(n) + ".msg"), PlainStoredMsg(subject, FailureText(n)));
  }
  b.Write(dir.File("nat"));
}

bool EndsWith(const std::string& text, const std::string& end) {
  return text.size() >= end.size() && text.compare(text.size() - end.size(), end.size(), end) == 0;
}

// The source numbers of the messages reported not copied.
std::vector<size_t> ReportedNumbers(const std::string& output) {
  std::vector<size_t> numbers;
  const std::string line = "Error writing to output area; msg#";
  for (size_t at = output.find(line); at != std::string::npos; at = output.find(line, at + 1)) {
    numbers.push_back(std::stoul(output.substr(at + line.size())));
  }
  return numbers;
}

// Checks a run into `destination` (a *.MSG directory when `to_msg`, else a
// native area) that ended with exit code 0 or 2: every message is either
// in the destination, whole, or reported; nothing else is there.
void ExpectEveryMessageWholeOrReported(const ProgramResult& result, const std::string& destination, bool to_msg) {
  SCOPED_TRACE(result.output);
  const std::vector<size_t> reported = ReportedNumbers(result.output);
  std::vector<std::string> present;  // subjects
  if (to_msg) {
    std::vector<platform::DirEntry> entries;
    platform::GetEnv()->ListDirectory(destination, &entries);
    for (const platform::DirEntry& e : entries) {
      bool ok = false;
      const StoredMsg m = testing::DecodeStoredMsg(testing::ReadFileBytes(destination + "/" + e.name), &ok);
      ASSERT_TRUE(ok) << e.name << " is not a whole stored message";
      const size_t n = std::stoul(m.subject.substr(1));
      EXPECT_TRUE(EndsWith(m.body, FailureText(n))) << e.name << " does not hold all of " << m.subject;
      present.push_back(m.subject);
    }
  } else {
    const std::vector<std::string> broken = testing::CheckAreaInvariants(destination);
    EXPECT_TRUE(broken.empty()) << broken.front();
    for (const FrameContents& f : testing::ReadArea(destination).messages) {
      ASSERT_TRUE(f.has_message);
      const std::string subject = f.message.subject;
      const size_t n = std::stoul(subject.substr(1));
      EXPECT_TRUE(EndsWith(f.text.substr(0, f.text.find('\0')), FailureText(n))) << subject << " is not whole";
      present.push_back(subject);
    }
  }
  std::vector<std::string> expected;
  for (size_t n = 1; n <= 8; ++n) {
    if (std::find(reported.begin(), reported.end(), n) == reported.end()) expected.push_back("m" + std::to_string(n));
  }
  std::sort(present.begin(), present.end());
  EXPECT_EQ(present, expected);
  if (reported.empty()) {
    EXPECT_EQ(result.exit_code, 0);
    EXPECT_TRUE(EndsWith(result.output, "\nDone!\n"));
  } else {
    EXPECT_EQ(result.exit_code, 2);
    EXPECT_EQ(result.output.find("Done!"), std::string::npos);
    const std::string count = std::to_string(reported.size()) + (reported.size() == 1 ? " message" : " messages");
    EXPECT_TRUE(EndsWith(result.output, "\n" + count + " could not be copied; see the errors above.\n"));
  }
}

struct Direction {
  const char* what;
  const char* from;
  const char* from_type;
  const char* to_type;
  bool to_msg;
};
const Direction kDirections[] = {
    {"native to *.MSG", "nat", "brevel", "*.msg", true},
    {"*.MSG to native", "msgs", "*.msg", "brevel", false},
};

// A run's result, passed from a child process through the file `path`.
void WriteChildResult(const std::string& path, const ProgramResult& r) {
  FILE* f = fopen(path.c_str(), "w");
  fprintf(f, "%d\n%s", r.exit_code, r.output.c_str());
  fclose(f);
}
ProgramResult ReadChildResult(const std::string& path) {
  const std::vector<uint8_t> bytes = testing::ReadFileBytes(path);
  const std::string text(bytes.begin(), bytes.end());
  ProgramResult result;
  if (text.empty()) return result;
  result.exit_code = std::stoi(text);
  result.output = text.substr(text.find('\n') + 1);
  return result;
}

// A run of BVCONV with `args` in a child process under a real limit on the
// size of files (RLIMIT_FSIZE) of `limit` bytes; its result passes through
// the file `result_file`.
ProgramResult ConvertUnderFileSizeLimit(const std::vector<std::string>& args, rlim_t limit,
                                        const std::string& result_file) {
  const pid_t child = fork();
  if (child == 0) {
    signal(SIGXFSZ, SIG_IGN);
    struct rlimit most {limit, limit};
    setrlimit(RLIMIT_FSIZE, &most);
    WriteChildResult(result_file, Convert(args));
    _exit(0);
  }
  int status = 0;
  if (child < 0 || waitpid(child, &status, 0) != child) return ProgramResult();
  return ReadChildResult(result_file);
}

// A real limit on the size of files in both directions: the stored
// messages of 5000 bytes and more do not fit under 4000 bytes each; a
// native data file fills after a few messages.
TEST(BvconvTest, RealFileSizeLimitLeavesOnlyWholeMessages) {
  for (const Direction& d : kDirections) {
    SCOPED_TRACE(d.what);
    TempDir dir;
    WriteFailureSources(dir);
    const std::string destination = dir.File("out");
    const ProgramResult result = ConvertUnderFileSizeLimit(
        {dir.File(d.from), d.from_type, destination, d.to_type, "1"}, 4000, dir.File("result"));
    EXPECT_EQ(result.exit_code, 2) << result.output;
    EXPECT_FALSE(ReportedNumbers(result.output).empty());
    ExpectEveryMessageWholeOrReported(result, destination, d.to_msg);
    std::printf("file size limit, %s: %zu of 8 messages reported not copied\n", d.what,
                ReportedNumbers(result.output).size());
  }
}

// A native destination gets its messages a batch at a time.  When the
// disk fills after some batches, the messages before the full one are all
// there, whole, and every message from the full batch on is reported (the
// disk stays full): nothing is missing that was not reported, even though
// the messages of a batch were copied before any of them reached the disk.
TEST(BvconvTest, DiskFullAfterSomeBatchesReportsEveryMessageFromTheFullOneOn) {
  constexpr uint32_t kMessages = 300;
  const auto subject_of = [](uint32_t n) { return std::string("m").append(std::to_string(n)); };
  const auto text_of = [](uint32_t n) { return LongText(800 + n * 37 % 1200); };
  TempDir dir;
  AreaBuilder b;
  for (uint32_t n = 1; n <= kMessages; ++n) b.AddMessage(testing::Msg("Carl", "Dora", subject_of(n), text_of(n)));
  b.Write(dir.File("nat"));
  const std::string destination = dir.File("out");
  const ProgramResult result = ConvertUnderFileSizeLimit({dir.File("nat"), "brevel", destination, "brevel", "1"},
                                                         200 * 1024, dir.File("result"));
  SCOPED_TRACE(result.output);
  EXPECT_EQ(result.exit_code, 2);

  const std::vector<std::string> broken = testing::CheckAreaInvariants(destination);
  EXPECT_TRUE(broken.empty()) << broken.front();
  std::vector<std::string> present;
  for (const FrameContents& f : testing::ReadArea(destination).messages) {
    const std::string subject = f.message.subject;
    const uint32_t n = static_cast<uint32_t>(std::stoul(subject.substr(1)));
    EXPECT_EQ(f.text.substr(0, f.text.find('\0')), text_of(n)) << subject;
    present.push_back(subject);
  }
  // Whole batches reached the disk before it filled, in the order of the
  // source; the rest is reported, in that order too.
  const size_t copied = present.size();
  EXPECT_GE(copied, size_t{PendingCopies::kBatchMessages});
  EXPECT_LT(copied, size_t{kMessages});
  std::vector<std::string> expected_present;
  std::vector<size_t> expected_reported;
  for (uint32_t n = 1; n <= kMessages; ++n) {
    if (n <= copied) {
      expected_present.push_back(subject_of(n));
    } else {
      expected_reported.push_back(n);
    }
  }
  EXPECT_EQ(present, expected_present);
  EXPECT_EQ(ReportedNumbers(result.output), expected_reported);
  EXPECT_NE(result.output.find(std::to_string(kMessages - copied) + " messages could not be copied"),
            std::string::npos);
}

// A small tmpfs that fills up, in both directions, where this machine lets
// a test mount one (in a mount namespace of a child process of its own);
// skipped elsewhere.
TEST(BvconvTest, FullTmpfsLeavesOnlyWholeMessages) {
  for (const Direction& d : kDirections) {
    SCOPED_TRACE(d.what);
    TempDir dir;
    WriteFailureSources(dir);
    ASSERT_EQ(mkdir(dir.File("disk").c_str(), 0755), 0);
    const std::string destination = dir.File("disk/out");
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      if (unshare(CLONE_NEWNS) != 0 || mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
          mount("none", dir.File("disk").c_str(), "tmpfs", 0, "size=16k") != 0) {
        _exit(77);
      }
      const ProgramResult r = Convert({dir.File(d.from), d.from_type, destination, d.to_type, "1"});
      // The result goes outside the small disk, and the destination's
      // files are copied out before the mount goes with the process.
      WriteChildResult(dir.File("result"), r);
      const std::string copy =
          d.to_msg ? "cp -r '" + destination + "' '" + dir.File("copied") + "'"
                   : "cp '" + destination + ".bvd' '" + dir.File("copied.bvd") + "' && cp '" + destination +
                         ".bvi' '" + dir.File("copied.bvi") + "'";
      _exit(std::system(copy.c_str()) == 0 ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    if (WIFEXITED(status) && WEXITSTATUS(status) == 77) GTEST_SKIP() << "no tmpfs can be mounted here";
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    const ProgramResult result = ReadChildResult(dir.File("result"));
    EXPECT_EQ(result.exit_code, 2) << result.output;
    EXPECT_FALSE(ReportedNumbers(result.output).empty());
    ExpectEveryMessageWholeOrReported(result, dir.File("copied"), d.to_msg);
    std::printf("full tmpfs, %s: %zu of 8 messages reported not copied\n", d.what,
                ReportedNumbers(result.output).size());
  }
}

// Each call that moves a message fails in turn (a failed write, a short
// write as on a full disk, a failed open of a new message file): whatever
// call it is, the run ends with every message whole or reported.  A fault
// while an area is opened or its index written back ends the run with its
// own error instead.
TEST(BvconvTest, EachFailedCallLeavesOnlyWholeMessages) {
  struct Fault {
    uint32_t mask;
    platform::FaultKind kind;
  } faults_to_try[] = {{platform::kFaultWrite, platform::FaultKind::kFail},
                       {platform::kFaultWrite, platform::FaultKind::kShortWrite},
                       {platform::kFaultOpen, platform::FaultKind::kFail}};
  int reported_runs = 0;
  for (const Direction& d : kDirections) {
    for (const Fault& fault : faults_to_try) {
      TempDir dir;
      WriteFailureSources(dir);
      platform::FaultEnv faults;
      uint64_t calls = 0;
      {
        platform::ScopedEnv scoped(&faults);
        faults.Plan(0, fault.mask);
        ASSERT_EQ(Convert({dir.File(d.from), d.from_type, dir.File("count"), d.to_type, "1"}).exit_code, 0);
        calls = faults.calls();
      }
      for (uint64_t n = 1; n <= calls; ++n) {
        SCOPED_TRACE(std::string(d.what) + ", call " + std::to_string(n) + " of mask " + std::to_string(fault.mask));
        const std::string destination = dir.File("out" + std::to_string(fault.mask) + "_" +
                                                 std::to_string(static_cast<int>(fault.kind)) + "_" +
                                                 std::to_string(n));
        ProgramResult result;
        {
          platform::ScopedEnv scoped(&faults);
          faults.Plan(n, fault.mask, fault.kind);
          result = Convert({dir.File(d.from), d.from_type, destination, d.to_type, "1"});
        }
        if (result.exit_code == 1) {
          const bool own_error = result.output.find("' (type ") != std::string::npos ||
                                 result.output.find("Error writing to output area (4).") != std::string::npos;
          EXPECT_TRUE(own_error) << result.output;
          continue;
        }
        if (result.exit_code == 2) ++reported_runs;
        ExpectEveryMessageWholeOrReported(result, destination, d.to_msg);
      }
    }
  }
  EXPECT_GT(reported_runs, 0);
  std::printf("failed calls: %d runs ended with messages reported not copied\n", reported_runs);
}

// A dangling link planted in a *.MSG destination, where the next new
// message would go, is never written through: BVCONV stops with a message
// of its own and exit code 1, and the link's target is not created.  (A
// link to a file is listed as a message of the area, which is only read.)
TEST(BvconvTest, PlantedLinkInMsgDestinationIsRefused) {
  TempDir dir;
  WriteFailureSources(dir);
  ASSERT_EQ(mkdir(dir.File("out").c_str(), 0755), 0);
  const std::string victim = dir.File("victim");
  ASSERT_EQ(symlink(victim.c_str(), dir.File("out/1.msg").c_str()), 0);
  const ProgramResult result = Convert({dir.File("nat"), "brevel", dir.File("out"), "*.msg", "1"});
  EXPECT_EQ(result.exit_code, 1);
  EXPECT_EQ(result.output, Converting(dir.File("nat")) +
                               "Error!  A symbolic link or special file stands where a new message of `" +
                               dir.File("out") +
                               "' would go;\nnothing is written through it.  Remove it and run BVCONV again.\n");
  EXPECT_FALSE(testing::PathExists(victim));

  testing::WriteFileBytes(victim, {'k', 'e', 'e', 'p'});
  Convert({dir.File("nat"), "brevel", dir.File("out"), "*.msg", "1"});
  EXPECT_EQ(testing::ReadFileBytes(victim), (std::vector<uint8_t>{'k', 'e', 'e', 'p'}));
}

TEST(BvconvProgramTest, BinaryConvertsAndReportsUsage) {
  TempDir dir;
  ASSERT_EQ(mkdir(dir.File("in").c_str(), 0755), 0);
  WriteStoredMsg(dir.File("in/1.MSG"), PlainStoredMsg("One", "1\r"));
  std::string output;
  EXPECT_EQ(testing::RunCommand(std::string(BVCONV_PATH) + " a b c d 2>&1", &output), 1);
  EXPECT_EQ(output, kUsage);
  const std::string command = std::string(BVCONV_PATH) + " " +
                              testing::ShellQuote(dir.File("in")) + " '*.msg' " +
                              testing::ShellQuote(dir.File("nat")) + " brevel 1 2>&1";
  EXPECT_EQ(testing::RunCommand(command, &output), 0);
  EXPECT_EQ(output, Converting(dir.File("in")) + "\nDone!\n");
  EXPECT_EQ(testing::ReadArea(dir.File("nat")).Subjects(), std::vector<std::string>{"One"});
}

}  // namespace
}  // namespace brevel::bvconv
