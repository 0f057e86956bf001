// Writing native messages: new messages, replacements, rewrites in place,
// the purge against max_msg / skip_msg and frame allocation.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "core/brevel.h"
#include "native/bv_format.h"
#include "native_write/write_helpers.h"
#include "platform/env.h"
#include "util/area_checker.h"
#include "util/area_reader.h"
#include "util/temp_dir.h"

namespace brevel::testing {
namespace {

using ::testing::ElementsAreArray;
using ::testing::IsEmpty;

class NativeWriteTest : public ::testing::Test {
 protected:
  // A fatal failure in here makes gtest skip the test body but still run TearDown, which is why
  // TearDown tests area_ for null before closing it.
  void SetUp() override {
    base_ = dir_.File("area");
    area_ = OpenArea(base_.c_str(), OPEN_CREATE, AREA_TYPE_NATIVE);
    ASSERT_NE(area_, nullptr);
  }
  // Some tests also call this by hand to close the area and start afresh in the same place.
  // Clearing area_ lets the fixture's own call at the end pass safely if the reopening failed.
  void TearDown() override {
    if (area_ != nullptr) {
      EXPECT_EQ(area_->ops->CloseArea(area_), 0);
      area_ = nullptr;
    }
  }

  // Messages "m1" .. "mN", each with `text_size` bytes of text.
  void AddMessages(int count, size_t text_size = 40) {
    // Numbering restarts at 1 on each call, so two calls give two messages called "m1". The text
    // is one repeated letter chosen by the number: message 1 is filled with 'b', message 2 with
    // 'c'.
    for (int i = 1; i <= count; ++i) {
      const std::string subject = std::string("m").append(std::to_string(i));
      ASSERT_EQ(WriteWhole(area_, 0, MakeMessage("Joe", subject, std::string(text_size, 'a' + i % 26))), 0);
    }
  }

  // Reads the messages back through the area's own handle in number order, which is the order the
  // expected lists use. A failed read is reported with its number and the loop goes on, so one bad
  // message does not hide the state of those after it.
  std::vector<std::string> Subjects() {
    std::vector<std::string> subjects;
    for (uint32_t n = 1; n <= area_->num_msg; ++n) {
      TestMessage m;
      EXPECT_TRUE(ReadWhole(area_, n, &m)) << "message " << n;
      subjects.push_back(Subject(m.header));
    }
    return subjects;
  }

  // Finds the current message by opening CURRENT_MSG, so it tests what a caller would get and not
  // just the value of current_msg. With no current message the open gives null and the answer is
  // "(none)". Only the header is asked for: text and control lengths are 0.
  std::string CurrentSubject() {
    MsgHandle* msg = area_->ops->OpenMessage(area_, MODE_READ, CURRENT_MSG);
    if (msg == nullptr) return "(none)";
    MessageHeader header;
    area_->ops->ReadMessage(msg, &header, 0, 0, nullptr, 0, nullptr);
    area_->ops->CloseMessage(msg);
    return Subject(header);
  }

  // Used mainly for its side effect: opening a message for reading makes it the area's current
  // one, and closing it leaves it so. The ASSERTs return from this helper only; the calling test
  // goes on.
  void OpenAndClose(uint32_t number, uint16_t mode = MODE_READ) {
    MsgHandle* msg = area_->ops->OpenMessage(area_, mode, number);
    ASSERT_NE(msg, nullptr);
    ASSERT_EQ(area_->ops->CloseMessage(msg), 0);
  }

  // The area lives inside this directory, and TearDown closes it before the fixture's members are
  // destroyed.
  TempDir dir_;
  std::string base_;
  AreaHandle* area_ = nullptr;
};

// One row of the purge table. skip counts the messages at the start that the purge must spare, max
// is the limit including the new message, and current_before is opened first so that the row also
// shows how the current position follows the removals.
struct PurgeCase {
  uint32_t skip, max;
  int messages;
  uint32_t current_before;
  std::vector<std::string> expected;
  // Uids are not renumbered when messages go. In the first row m3 (uid 3) is purged and the new
  // message gets uid 6, giving 1, 2, 4, 5, 6.
  std::vector<uint32_t> uids;
  uint32_t current_after;  // 0: rewound
  std::string current_subject;
};

// A create-open makes room before it adds its message. With skip 2, max 5 and five messages, the
// sixth would pass the limit, so the first one after the protected two, m3, goes. With skip 5, max
// 3 and six messages only m6 may go, so the area ends with six messages, above max. A max of 0
// means no limit.
TEST_F(NativeWriteTest, PurgeKeepsProtectedMessagesAndRemovesTheOldestOthers) {
  const PurgeCase cases[] = {
      {2, 5, 5, 3, {"m1", "m2", "m4", "m5", "new"}, {1, 2, 4, 5, 6}, 2, "m2"},
      {2, 5, 5, 5, {"m1", "m2", "m4", "m5", "new"}, {1, 2, 4, 5, 6}, 4, "m5"},
      {2, 3, 3, 3, {"m1", "m2", "new"}, {1, 2, 4}, 2, "m2"},
      {5, 3, 6, 6, {"m1", "m2", "m3", "m4", "m5", "new"}, {1, 2, 3, 4, 5, 7}, 5, "m5"},
      {0, 1, 3, 2, {"new"}, {4}, 0, "(none)"},
      {0, 3, 4, 1, {"m3", "m4", "new"}, {3, 4, 5}, 0, "(none)"},
      {0, 0, 6, 6, {"m1", "m2", "m3", "m4", "m5", "m6", "new"}, {1, 2, 3, 4, 5, 6, 7}, 6, "m6"},
  };
  for (const PurgeCase& c : cases) {
    SCOPED_TRACE(::testing::Message() << "skip " << c.skip << " max " << c.max << " messages " << c.messages);
    // Each row needs an empty area whose uids start at 1, so the area left by SetUp or by the
    // previous row is closed and created again under the same name.
    TearDown();
    area_ = OpenArea(base_.c_str(), OPEN_CREATE, AREA_TYPE_NATIVE);
    ASSERT_NE(area_, nullptr);
    AddMessages(c.messages);
    // The limits are set only after the area is filled; set earlier, they would make AddMessages
    // purge while it adds. Note the order here: max comes before skip, the reverse of the rows
    // above.
    SetAreaLimits(area_, c.max, c.skip, 0xFFFFFFFFu);
    OpenAndClose(c.current_before);
    const int32_t end_before = ReadArea(base_).base.end_frame;

    ASSERT_EQ(WriteWhole(area_, 0, MakeMessage("Joe", "new", std::string(40, 'n'))), 0);

    // The current position is checked before Subjects() runs, because reading messages by number
    // can move it. A removed current message hands over to the one before it: current 3 with m3
    // purged becomes 2, and with nothing left before it becomes 0. A current message behind the
    // removed one only shifts down, from 5 to 4.
    EXPECT_EQ(area_->current_msg, c.current_after);
    EXPECT_EQ(CurrentSubject(), c.current_subject);
    EXPECT_THAT(Subjects(), ElementsAreArray(c.expected));
    const AreaContents files = ReadArea(base_);
    EXPECT_THAT(files.IndexUids(), ElementsAreArray(c.uids));
    // The new message fits the first purged frame exactly: no growth.
    if (c.max != 0) {
      EXPECT_EQ(files.base.end_frame, end_before);
    }
    EXPECT_THAT(CheckAreaInvariants(base_), IsEmpty());
  }
}

// With max 3 and skip 2 only m3 can go, and it is the last frame of the chain. Its predecessor m2
// has to become the end of the chain first, so that the new frame is then linked behind m2 and not
// behind a freed one.
TEST_F(NativeWriteTest, PurgeOfTheLastMessageMakesItsPredecessorTheLastFrame) {
  AddMessages(3);
  SetAreaLimits(area_, 3, 2, 0xFFFFFFFFu);
  const AreaContents before = ReadArea(base_);
  // The new message needs 238 + 400 = 638 bytes, while the purged frame holds 238 + 40 = 278, so
  // it is stored in a new frame and the purged one stays on the free chain.
  ASSERT_EQ(WriteWhole(area_, 0, MakeMessage("Joe", "new", std::string(400, 'n'))), 0);
  const AreaContents after = ReadArea(base_);
  ASSERT_EQ(after.messages.size(), 3u);
  EXPECT_EQ(after.messages[1].offset, before.messages[1].offset);
  EXPECT_EQ(after.messages[1].header.next_frame, after.messages[2].offset);
  ASSERT_EQ(after.free.size(), 1u);
  EXPECT_EQ(after.free[0].offset, before.messages[2].offset);  // too small for the new one
  EXPECT_THAT(CheckAreaInvariants(base_), IsEmpty());
}

// A create-open takes a number at once but gets its frame only with the first write. Here the
// purge would have to remove message 1, which has no frame yet and whose handle is still open, so
// the next create-open fails and leaves the area as it was.
TEST_F(NativeWriteTest, PurgeRefusesToRemoveAMessageStillBeingWritten) {
  MsgHandle* unwritten = area_->ops->OpenMessage(area_, MODE_CREATE, 0);  // message 1, no frame yet
  ASSERT_NE(unwritten, nullptr);
  AddMessages(1);
  SetAreaLimits(area_, 2, 0, 0xFFFFFFFFu);
  // Cleared first, so that the check below cannot be met by an error left from an earlier call.
  last_error = ERR_NONE;
  EXPECT_EQ(area_->ops->OpenMessage(area_, MODE_CREATE, 0), nullptr);
  EXPECT_EQ(last_error, ERR_SHARING);
  TestMessage m = MakeMessage("Joe", "late", "text");
  ASSERT_EQ(area_->ops->WriteMessage(unwritten, 0, &m.header, reinterpret_cast<const uint8_t*>("text"), 4, 4, 0, nullptr), 0);
  ASSERT_EQ(area_->ops->CloseMessage(unwritten), 0);
  // Order follows the numbers given out at open, not the time of writing: "late" was written last
  // but opened first.
  EXPECT_THAT(Subjects(), ElementsAreArray({"late", "m1"}));
  EXPECT_THAT(CheckAreaInvariants(base_), IsEmpty());
}

// The search walks the free chain from its start and takes the first frame that is long enough,
// with no search for the best fit. The chosen frame keeps its full length even when the message is
// shorter, so frame_length and msg_length can differ.
TEST_F(NativeWriteTest, FreeFramesAreTakenFirstFitAndNeverSplit) {
  AddMessages(1, 100);   // m1: small
  AddMessages(1, 300);   // m1 again: large (subjects repeat, offsets matter)
  AddMessages(1, 50);
  const AreaContents start = ReadArea(base_);
  ASSERT_EQ(area_->ops->KillMessage(area_, 1), 0);  // small frame first on the free chain
  // The number is 1 again because the first kill moved the later messages down by one.
  ASSERT_EQ(area_->ops->KillMessage(area_, 1), 0);  // then the large one

  // Needs 238 + 150 = 388 bytes. The first free frame holds 338 and is passed over; the second
  // holds 538 and is taken.
  ASSERT_EQ(WriteWhole(area_, 0, MakeMessage("Joe", "fits large", std::string(150, 'x'))), 0);
  AreaContents files = ReadArea(base_);
  ASSERT_EQ(files.messages.size(), 2u);
  const FrameContents& reused = files.messages[1];
  EXPECT_EQ(reused.offset, start.messages[1].offset);
  EXPECT_EQ(reused.header.frame_length, start.messages[1].header.frame_length);  // used whole
  // 238 bytes are stored ahead of the control information and the text; msg_length covers them
  // too.
  EXPECT_EQ(reused.header.msg_length, 238u + 150u);
  ASSERT_EQ(files.free.size(), 1u);
  EXPECT_EQ(files.free[0].offset, start.messages[0].offset);
  EXPECT_EQ(files.base.end_frame, start.base.end_frame);

  // Nothing on the free chain is large enough: a new frame at end_frame.
  ASSERT_EQ(WriteWhole(area_, 0, MakeMessage("Joe", "appended", std::string(500, 'y'), "\x01MSGID: 1")), 0);
  files = ReadArea(base_);
  // The 10 is the control string's nine characters plus its closing zero byte.
  const uint32_t total = 238 + 10 + 500;
  EXPECT_EQ(files.messages.back().offset, start.base.end_frame);
  EXPECT_EQ(files.messages.back().header.frame_length, total);
  // A new frame adds its 28-byte frame header to the length it can hold: 28 + 748 = 776 bytes
  // here. The data file ends exactly at end_frame.
  EXPECT_EQ(files.base.end_frame, start.base.end_frame + 28 + static_cast<int32_t>(total));
  EXPECT_EQ(ReadFileBytes(base_ + ".bvd").size(), static_cast<size_t>(files.base.end_frame));
  EXPECT_THAT(CheckAreaInvariants(base_), IsEmpty());
}

// Both rewrite modes work inside the existing message, so the declared total length may not exceed
// the stored one. A shorter write is allowed, changes only the bytes it covers and leaves
// msg_length alone.
TEST_F(NativeWriteTest, RewriteInPlaceNeverGrowsTheMessage) {
  AddMessages(2, 20);
  const AreaContents before = ReadArea(base_);
  for (uint16_t mode : {MODE_REWRITE, MODE_READ_REWRITE}) {
    SCOPED_TRACE(mode);
    MsgHandle* msg = area_->ops->OpenMessage(area_, mode, 1);
    ASSERT_NE(msg, nullptr);
    TestMessage bigger = MakeMessage("Joe", "m1", std::string(21, 'z'));
    last_error = ERR_NONE;
    // No text is passed at all: the declared total of 21 against the stored 20 is enough for the
    // refusal. It comes before anything is changed, and the handle can still be closed normally.
    EXPECT_EQ(area_->ops->WriteMessage(msg, 0, &bigger.header, nullptr, 0, 21, 0, nullptr), -1);
    EXPECT_EQ(last_error, ERR_TOO_BIG);
    EXPECT_EQ(area_->ops->CloseMessage(msg), 0);
  }
  MsgHandle* msg = area_->ops->OpenMessage(area_, MODE_REWRITE, 1);
  ASSERT_NE(msg, nullptr);
  TestMessage same = MakeMessage("Sysop", "rewritten", "0123456789");
  same.header.attributes = ATTR_RECEIVED;
  const auto* text = reinterpret_cast<const uint8_t*>(same.text.data());
  // Ten bytes are given out of a total of 20, so the second half of the old text, the letter 'b'
  // from AddMessages, must survive.
  ASSERT_EQ(area_->ops->WriteMessage(msg, 0, &same.header, text, 10, 20, 0, nullptr), 0);
  ASSERT_EQ(area_->ops->CloseMessage(msg), 0);

  TestMessage back;
  ASSERT_TRUE(ReadWhole(area_, 1, &back));
  EXPECT_EQ(Subject(back.header), "rewritten");
  EXPECT_EQ(back.text, "0123456789" + std::string(10, 'b'));  // the rest keeps its old bytes
  const AreaContents after = ReadArea(base_);
  EXPECT_EQ(after.messages[0].offset, before.messages[0].offset);
  EXPECT_EQ(after.messages[0].header.msg_length, before.messages[0].header.msg_length);
  // A rewrite has to refresh the index entry as well as the frame: the hash is that of the new
  // name, and its top bit is set for this message stored with ATTR_RECEIVED. Uid and frame offset
  // stay as they were.
  EXPECT_EQ(after.index[0].hash, native::NameHash("Sysop") | 0x80000000u);
  EXPECT_EQ(after.index[0].umsgid, 1u);
  EXPECT_EQ(after.messages[0].message.stored_uid, 1u);
  EXPECT_THAT(CheckAreaInvariants(base_), IsEmpty());
}

// On disk the header carries the message's uid, marked by ATTR_UID_STORED. Writing fills both in
// and reading takes both out again, so callers see neither; they ask NumberToUid for the uid.
TEST_F(NativeWriteTest, StoredUidIsKeptOnDiskAndHiddenFromCallers) {
  AddMessages(2);
  TestMessage m = MakeMessage("Joe", "third", "text");
  m.header.attributes = 0x0101;
  m.header.stored_uid = 777;  // callers' values are overwritten on disk
  const MessageHeader caller_copy = m.header;
  MsgHandle* msg = area_->ops->OpenMessage(area_, MODE_CREATE, 0);
  ASSERT_NE(msg, nullptr);
  ASSERT_EQ(area_->ops->WriteMessage(msg, 0, &m.header, nullptr, 0, 0, 0, nullptr), 0);
  ASSERT_EQ(area_->ops->CloseMessage(msg), 0);
  // The uid must go into a copy of the header made by the write. Changing the caller's own struct
  // would show up here.
  EXPECT_EQ(std::memcmp(&caller_copy, &m.header, sizeof m.header), 0);

  const AreaContents files = ReadArea(base_);
  EXPECT_EQ(files.messages[2].message.attributes, 0x0101u | ATTR_UID_STORED);
  EXPECT_EQ(files.messages[2].message.stored_uid, 3u);
  TestMessage back;
  ASSERT_TRUE(ReadWhole(area_, 3, &back));
  EXPECT_EQ(back.header.attributes, 0x0101u);
  EXPECT_EQ(back.header.stored_uid, 0u);
  EXPECT_EQ(area_->ops->NumberToUid(area_, 3), 3u);
}

// The same text is stored in several small appends, in a few large ones and in one call. Pieces of
// 4096 take 49 writes and pieces of 65536 take 4; both end with a short piece of 3392 bytes, which
// tests the last partial append.
TEST_F(NativeWriteTest, LongTextWrittenInPiecesReadsBackWhole) {
  // The fixed seed gives the same bytes on every run. Random bytes include zeros, so text handled
  // as a C string anywhere on the way would come back too short.
  std::mt19937 random(7);
  std::string text(200000, '\0');
  for (char& c : text) c = static_cast<char>(random());
  for (size_t piece : {size_t{4096}, size_t{65536}, text.size()}) {
    SCOPED_TRACE(piece);
    ASSERT_EQ(WriteWhole(area_, 0, MakeMessage("Joe", "long", text, "\x01PID: test"), piece), 0);
    TestMessage back;
    ASSERT_TRUE(ReadWhole(area_, area_->num_msg, &back, 7000));
    EXPECT_EQ(back.text.size(), text.size());
    // Compared inside EXPECT_TRUE so that a mismatch does not print two strings of 200000 bytes.
    EXPECT_TRUE(back.text == text);
    EXPECT_EQ(back.control, "\x01PID: test");
  }
  EXPECT_THAT(CheckAreaInvariants(base_), IsEmpty());
}

// The first write fixes the header, the control information and the total length. Later writes
// with the append flag continue the text where the last one ended: 5 + 7 bytes fill the total of
// 12, after which further text is dropped while the call still returns 0.
TEST_F(NativeWriteTest, LaterCallsAddTextButNotControlInformation) {
  MsgHandle* msg = area_->ops->OpenMessage(area_, MODE_CREATE, 0);
  ASSERT_NE(msg, nullptr);
  TestMessage m = MakeMessage("Joe", "pieces", "");
  const std::string first_control = "\x01MSGID: 1:2/3 abc";
  const std::string later_control = "\x01MSGID: 9:9/9 zzz";
  auto bytes = [](const std::string& s) { return reinterpret_cast<const uint8_t*>(s.c_str()); };
  // Counts the closing zero byte. The same length is passed with both control strings, so they
  // must stay equally long if either is edited.
  const uint32_t clen = static_cast<uint32_t>(first_control.size() + 1);
  ASSERT_EQ(area_->ops->WriteMessage(msg, 0, &m.header, bytes("Hello"), 5, 12, clen, bytes(first_control)), 0);
  ASSERT_EQ(area_->ops->WriteMessage(msg, 1, nullptr, bytes(", world"), 7, 12, clen, bytes(later_control)), 0);
  // Past the total text length: cut off without an error.
  ASSERT_EQ(area_->ops->WriteMessage(msg, 1, nullptr, bytes("!!!"), 3, 12, 0, nullptr), 0);
  ASSERT_EQ(area_->ops->CloseMessage(msg), 0);
  TestMessage back;
  ASSERT_TRUE(ReadWhole(area_, 1, &back));
  EXPECT_EQ(back.text, "Hello, world");
  EXPECT_EQ(back.control, first_control);
  EXPECT_THAT(CheckAreaInvariants(base_), IsEmpty());
}

// The flag alone decides where text goes. With 0 the second write starts again at the first byte
// even though no header is passed, and bytes it does not reach keep their values: "abcde" becomes
// "XYcde".
TEST_F(NativeWriteTest, TextWithoutTheAppendFlagStartsAtTheBeginning) {
  MsgHandle* msg = area_->ops->OpenMessage(area_, MODE_CREATE, 0);
  ASSERT_NE(msg, nullptr);
  TestMessage m = MakeMessage("Joe", "overwrite", "");
  ASSERT_EQ(area_->ops->WriteMessage(msg, 0, &m.header, reinterpret_cast<const uint8_t*>("abcde"), 5, 5, 0, nullptr), 0);
  ASSERT_EQ(area_->ops->WriteMessage(msg, 0, nullptr, reinterpret_cast<const uint8_t*>("XY"), 2, 5, 0, nullptr), 0);
  ASSERT_EQ(area_->ops->CloseMessage(msg), 0);
  TestMessage back;
  ASSERT_TRUE(ReadWhole(area_, 1, &back));
  EXPECT_EQ(back.text, "XYcde");
}

TEST_F(NativeWriteTest, WritesThatAreRefused) {
  AddMessages(1);
  MessageHeader header = MakeMessage("Joe", "x", "").header;
  MsgHandle* reader = area_->ops->OpenMessage(area_, MODE_READ, 1);
  MsgHandle* creator = area_->ops->OpenMessage(area_, MODE_CREATE, 0);
  ASSERT_NE(reader, nullptr);
  ASSERT_NE(creator, nullptr);
  // The writes are wrapped in functions so that each runs inside the loop, after last_error has
  // been cleared, and not while the table is being built.
  struct Case {
    const char* name;
    std::function<int()> write;
    uint16_t error;
  } cases[] = {
      {"read-only handle", [&] { return area_->ops->WriteMessage(reader, 0, &header, nullptr, 0, 0, 0, nullptr); }, ERR_ACCESS},
      {"first write without header", [&] { return area_->ops->WriteMessage(creator, 0, nullptr, nullptr, 0, 0, 0, nullptr); }, ERR_BAD_ARG},
      {"no handle", [&] { return area_->ops->WriteMessage(nullptr, 0, &header, nullptr, 0, 0, 0, nullptr); }, ERR_BAD_HANDLE},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    last_error = ERR_NONE;
    EXPECT_EQ(c.write(), -1);
    EXPECT_EQ(last_error, c.error);
  }
  EXPECT_EQ(area_->ops->CloseMessage(reader), 0);
  // Neither refused write gave this message a frame, so closing it counts as closing an unwritten
  // new message.
  EXPECT_EQ(area_->ops->CloseMessage(creator), 0);
  EXPECT_EQ(area_->num_msg, 1u);  // the unwritten new message gave its number back
  EXPECT_THAT(CheckAreaInvariants(base_), IsEmpty());
}

// The replacement needs 538 bytes against the old frame's 268, so it is stored at the end of the
// file. Its place among the messages comes from the links and the index, not from the file offset,
// so it is still number 2.
TEST_F(NativeWriteTest, ReplacementKeepsNumberUidAndPlace) {
  AddMessages(3, 30);
  const AreaContents before = ReadArea(base_);
  ASSERT_EQ(WriteWhole(area_, 2, MakeMessage("Sysop", "replaced", std::string(300, 'r'))), 0);
  EXPECT_EQ(area_->num_msg, 3u);
  EXPECT_THAT(Subjects(), ElementsAreArray({"m1", "replaced", "m3"}));
  const AreaContents after = ReadArea(base_);
  EXPECT_THAT(after.IndexUids(), ElementsAreArray({1u, 2u, 3u}));
  ASSERT_EQ(after.free.size(), 1u);
  EXPECT_EQ(after.free[0].offset, before.messages[1].offset);
  // The next uid to give out is still 4: a replacement keeps the old uid and uses up no new one.
  EXPECT_EQ(after.base.uid, 4u);
  EXPECT_THAT(CheckAreaInvariants(base_), IsEmpty());

  // A replacement takes the first free frame large enough: here the one
  // message 2 left, before its own old frame that joined the chain behind it.
  ASSERT_EQ(WriteWhole(area_, 3, MakeMessage("Joe", "m3 again", std::string(30, 's'))), 0);
  const AreaContents last = ReadArea(base_);
  EXPECT_EQ(last.messages[2].offset, before.messages[1].offset);
  ASSERT_EQ(last.free.size(), 1u);
  EXPECT_EQ(last.free[0].offset, before.messages[2].offset);
  EXPECT_THAT(CheckAreaInvariants(base_), IsEmpty());
}

// Opening a message for replacement already changes the files: its frame is marked
// FRAME_TYPE_UPDATE and its index entry loses the offset. A close without a write has to undo
// both, or the message would stay unreachable.
TEST_F(NativeWriteTest, ClosingAnUnwrittenReplacementRestoresTheMessage) {
  AddMessages(3);
  const AreaContents before = ReadArea(base_);
  MsgHandle* replacing = area_->ops->OpenMessage(area_, MODE_CREATE, 2);
  ASSERT_NE(replacing, nullptr);
  const AreaContents during = ReadArea(base_);
  EXPECT_EQ(during.messages[1].header.frame_type, native::FRAME_TYPE_UPDATE);
  EXPECT_EQ(during.index[1].idxofs, 0);
  // Other readers find it busy (through the chain) or without a frame
  // (through the index).
  last_error = ERR_NONE;
  EXPECT_EQ(area_->ops->OpenMessage(area_, MODE_READ, 2), nullptr);
  EXPECT_THAT(last_error, ::testing::AnyOf(ERR_SHARING, ERR_NOT_FOUND));

  ASSERT_EQ(area_->ops->CloseMessage(replacing), 0);
  const AreaContents after = ReadArea(base_);
  EXPECT_EQ(after.messages[1].header.frame_type, native::FRAME_TYPE_MSG);
  EXPECT_EQ(after.index[1].idxofs, before.index[1].idxofs);
  EXPECT_EQ(after.index[1].hash, before.index[1].hash);
  EXPECT_THAT(Subjects(), ElementsAreArray({"m1", "m2", "m3"}));
  EXPECT_THAT(CheckAreaInvariants(base_), IsEmpty());
}

// The neighbours known at open time can be gone by the first write. Here m2, the predecessor, is
// freed in between, so the new frame must be linked between m1 and m4. The 438 bytes needed do not
// fit the freed frame of 278, so a new frame is used.
TEST_F(NativeWriteTest, ReplacementFollowsNeighboursRemovedAfterItsOpen) {
  AddMessages(4);
  MsgHandle* replacing = area_->ops->OpenMessage(area_, MODE_CREATE, 3);
  ASSERT_NE(replacing, nullptr);
  ASSERT_EQ(area_->ops->KillMessage(area_, 2), 0);  // its predecessor; it is number 2 now
  TestMessage m = MakeMessage("Joe", "new third", std::string(200, 'q'));
  ASSERT_EQ(area_->ops->WriteMessage(replacing, 0, &m.header, reinterpret_cast<const uint8_t*>(m.text.data()),
                                     200, 200, 0, nullptr), 0);
  ASSERT_EQ(area_->ops->CloseMessage(replacing), 0);
  EXPECT_THAT(Subjects(), ElementsAreArray({"m1", "new third", "m4"}));
  EXPECT_THAT(ReadArea(base_).IndexUids(), ElementsAreArray({1u, 3u, 4u}));
  EXPECT_THAT(CheckAreaInvariants(base_), IsEmpty());
}

// The replacement's number moves down when a message before it goes: the
// next open of that number finds the new version, not the old frame (which
// is free, and soon holds another message).
TEST_F(NativeWriteTest, ReplacementWhoseNumberMovedIsFoundUnderItsNewNumber) {
  // Three messages with 278-byte frames: message 1 becomes current, message 3 is being replaced,
  // and killing message 2 turns the replacement into number 2.
  AddMessages(3);
  OpenAndClose(1);
  MsgHandle* replacing = area_->ops->OpenMessage(area_, MODE_CREATE, 3);
  ASSERT_NE(replacing, nullptr);
  ASSERT_EQ(area_->ops->KillMessage(area_, 2), 0);
  // Too large for any freed frame, so the old frames of messages 2 and 3 both end up free, ready
  // for the two small messages stored further down.
  TestMessage m = MakeMessage("Joe", "three-v2", std::string(500, 'v'));
  ASSERT_EQ(area_->ops->WriteMessage(replacing, 0, &m.header, reinterpret_cast<const uint8_t*>(m.text.data()),
                                     500, 500, 0, nullptr), 0);
  ASSERT_EQ(area_->ops->CloseMessage(replacing), 0);
  TestMessage got;
  ASSERT_TRUE(ReadWhole(area_, 2, &got)) << last_error;
  EXPECT_EQ(Subject(got.header), "three-v2");
  // New messages take the freed frames; number 2 is still the new version.
  ASSERT_EQ(WriteWhole(area_, 0, MakeMessage("Joe", "new-a", std::string(30, 'a'))), 0);
  ASSERT_EQ(WriteWhole(area_, 0, MakeMessage("Joe", "new-b", std::string(30, 'b'))), 0);
  ASSERT_TRUE(ReadWhole(area_, 2, &got)) << last_error;
  EXPECT_EQ(Subject(got.header), "three-v2");
  EXPECT_THAT(Subjects(), ElementsAreArray({"m1", "three-v2", "new-a", "new-b"}));
  EXPECT_THAT(CheckAreaInvariants(base_), IsEmpty());
}

// A message stored whole can be killed by another program, and its frame
// given to another message, while this handle is still open: a further
// write through the handle is refused (ERR_DELETED) and writes nothing
// into the other message.
TEST_F(NativeWriteTest, WriteThroughAStoredNewMessageAfterItWasKilledTouchesNoOtherMessage) {
  // The new message becomes number 3. The second handle kills it and stores a text of the same
  // length, which fits the freed frame exactly, so the first handle's frame now belongs to
  // "theirs".
  AddMessages(2);
  MsgHandle* mine = area_->ops->OpenMessage(area_, MODE_CREATE, 0);
  ASSERT_NE(mine, nullptr);
  TestMessage m = MakeMessage("Joe", "mine", std::string(100, 'x'));
  ASSERT_EQ(area_->ops->WriteMessage(mine, 0, &m.header, reinterpret_cast<const uint8_t*>(m.text.data()), 100,
                                     100, 0, nullptr), 0);
  AreaHandle* other = OpenArea(base_.c_str(), OPEN_EXISTING, AREA_TYPE_NATIVE);
  ASSERT_NE(other, nullptr);
  ASSERT_EQ(other->ops->KillMessage(other, 3), 0);
  ASSERT_EQ(WriteWhole(other, 0, MakeMessage("Joe", "theirs", std::string(100, 't'))), 0);
  ASSERT_EQ(other->ops->CloseArea(other), 0);
  TestMessage again = MakeMessage("Joe", "mine again", std::string(100, 'y'));
  EXPECT_EQ(area_->ops->WriteMessage(mine, 0, &again.header, reinterpret_cast<const uint8_t*>(again.text.data()),
                                     100, 100, 0, nullptr), -1);
  EXPECT_EQ(last_error, ERR_DELETED);
  area_->ops->CloseMessage(mine);
  TestMessage got;
  // The kill and the new message leave three messages again, so number 3 is now the other
  // program's.
  ASSERT_TRUE(ReadWhole(area_, 3, &got)) << last_error;
  EXPECT_EQ(Subject(got.header), "theirs");
  EXPECT_EQ(got.text, std::string(100, 't'));
  EXPECT_THAT(CheckAreaInvariants(base_), IsEmpty());
}

// A reader takes no lock: another program may kill the message it opened
// and store another in its frame before it reads.  The read then fails
// with ERR_DELETED instead of handing over the other message's bytes,
// whether it takes the header or only text.
TEST_F(NativeWriteTest, ReadOfAMessageWhoseFrameWasReusedFailsInsteadOfGivingAnother) {
  for (const bool with_header : {true, false}) {
    SCOPED_TRACE(with_header ? "header and text" : "text only");
    // The area is empty at the start of both rounds, because the kills at the end of the loop
    // remove what the round left. That keeps the numbers 2 and 3 used below valid.
    AddMessages(3, 100);
    MsgHandle* reading = area_->ops->OpenMessage(area_, MODE_READ, 2);
    ASSERT_NE(reading, nullptr);
    ASSERT_NE(GetMessageUid(reading), 0u);
    uint8_t text[64];
    if (!with_header) {
      // In the text-only round a first read succeeds while the message still exists. The later one
      // must check again and not rely on that success.
      ASSERT_EQ(area_->ops->ReadMessage(reading, nullptr, 0, 10, text, 0, nullptr), 10u);
    }
    AreaHandle* other = OpenArea(base_.c_str(), OPEN_EXISTING, AREA_TYPE_NATIVE);
    ASSERT_NE(other, nullptr);
    ASSERT_EQ(other->ops->KillMessage(other, 2), 0);
    // Text of the same 100 bytes as the killed message, so it goes into the very frame the
    // reader's handle points to.
    ASSERT_EQ(WriteWhole(other, 0, MakeMessage("Ann", "theirs", std::string(100, 't'))), 0);
    ASSERT_EQ(other->ops->CloseArea(other), 0);
    MessageHeader header;
    EXPECT_EQ(area_->ops->ReadMessage(reading, with_header ? &header : nullptr, 10, sizeof text, text, 0, nullptr),
              0xFFFFFFFFu);
    EXPECT_EQ(last_error, ERR_DELETED);
    EXPECT_EQ(area_->ops->CloseMessage(reading), 0);
    // The other message is whole where it was stored.
    TestMessage got;
    ASSERT_TRUE(ReadWhole(area_, 3, &got)) << last_error;
    EXPECT_EQ(Subject(got.header), "theirs");
    while (area_->num_msg > 0) ASSERT_EQ(area_->ops->KillMessage(area_, 1), 0);
  }
}

// Fails one chosen write of the data file, once.
class FailOneWrite : public platform::ForwardingEnv {
 public:
  using Match = std::function<bool(int64_t offset, size_t count)>;
  explicit FailOneWrite(Match match) : ForwardingEnv(platform::DefaultEnv()), match_(std::move(match)) {}
  // Write is given no offset, so the position is asked for with a seek of zero bytes, which does
  // not move it. The predicate sees writes on every descriptor and gets only offset and count, so
  // a test must pick a pair that identifies the write it means.
  int64_t Write(int fd, const void* buffer, size_t count) override {
    if (!fired_ && match_(target()->Seek(fd, 0, platform::Whence::kCurrent), count)) {
      // Set before returning, so the same write passes when it is repeated; the retry branches of
      // the tests depend on this. Nothing reaches the file on the failed call.
      fired_ = true;
      return -1;
    }
    return target()->Write(fd, buffer, count);
  }
  bool fired() const { return fired_; }

 private:
  Match match_;
  bool fired_ = false;
};

// A full disk when the replacement needs a new frame: the old message goes
// back in its place (a failed replacement loses nothing); the write can be
// tried again, and closing without a write keeps the old message.
TEST_F(NativeWriteTest, ReplacementWithoutRoomKeepsTheOldMessageAndCanBeRetriedOrClosed) {
  for (bool retry : {true, false}) {
    SCOPED_TRACE(retry ? "retried" : "closed");
    TearDown();
    area_ = OpenArea(base_.c_str(), OPEN_CREATE, AREA_TYPE_NATIVE);
    ASSERT_NE(area_, nullptr);
    AddMessages(3);
    // Installed only after AddMessages, whose own new frames would otherwise use up the single
    // failure. It is declared before the ScopedEnv that points to it, and so outlives it.
    FailOneWrite env([](int64_t, size_t count) { return count == 1; });  // the new frame's last byte
    platform::ScopedEnv scoped(&env);
    MsgHandle* replacing = area_->ops->OpenMessage(area_, MODE_CREATE, 2);
    ASSERT_NE(replacing, nullptr);
    // 238 + 500 bytes fit no existing frame, so the replacement has to extend the file.
    TestMessage m = MakeMessage("Joe", "larger", std::string(500, 'L'));
    const auto* text = reinterpret_cast<const uint8_t*>(m.text.data());
    EXPECT_EQ(area_->ops->WriteMessage(replacing, 0, &m.header, text, 500, 500, 0, nullptr), -1);
    EXPECT_TRUE(env.fired());
    EXPECT_EQ(last_error, ERR_WRITE);
    // The failed write neither drops the message nor adds one; the handle stays open and usable.
    EXPECT_EQ(area_->num_msg, 3u);
    if (retry) {
      EXPECT_EQ(area_->ops->WriteMessage(replacing, 0, &m.header, text, 500, 500, 0, nullptr), 0);
    }
    ASSERT_EQ(area_->ops->CloseMessage(replacing), 0);
    EXPECT_THAT(Subjects(), ElementsAreArray({"m1", retry ? "larger" : "m2", "m3"}));
    EXPECT_THAT(CheckAreaInvariants(base_), IsEmpty());
  }
}

// Here the failure comes at the frame header of the new frame, not at its last byte. The old
// message must be recoverable from this point too, and a retry must leave no half-linked frame for
// the invariant check to find.
TEST_F(NativeWriteTest, ReplacementWhoseFrameCannotBeLinkedCanBeRetriedOrClosed) {
  for (bool retry : {true, false}) {
    SCOPED_TRACE(retry ? "retried" : "closed");
    TearDown();
    area_ = OpenArea(base_.c_str(), OPEN_CREATE, AREA_TYPE_NATIVE);
    ASSERT_NE(area_, nullptr);
    AddMessages(3);
    // A replacement too large for the free frames starts at end_frame, so this offset together
    // with the 28-byte length picks out the write of its frame header.
    const int32_t new_frame = ReadArea(base_).base.end_frame;
    FailOneWrite env([&](int64_t offset, size_t count) { return offset == new_frame && count == 28; });
    platform::ScopedEnv scoped(&env);
    MsgHandle* replacing = area_->ops->OpenMessage(area_, MODE_CREATE, 2);
    ASSERT_NE(replacing, nullptr);
    TestMessage m = MakeMessage("Joe", "larger", std::string(500, 'L'));
    const auto* text = reinterpret_cast<const uint8_t*>(m.text.data());
    EXPECT_EQ(area_->ops->WriteMessage(replacing, 0, &m.header, text, 500, 500, 0, nullptr), -1);
    EXPECT_TRUE(env.fired());
    if (retry) {
      EXPECT_EQ(area_->ops->WriteMessage(replacing, 0, &m.header, text, 500, 500, 0, nullptr), 0);
    }
    ASSERT_EQ(area_->ops->CloseMessage(replacing), 0);
    EXPECT_THAT(Subjects(), ElementsAreArray({"m1", retry ? "larger" : "m2", "m3"}));
    EXPECT_THAT(CheckAreaInvariants(base_), IsEmpty());
  }
}

// The number goes back on close, but uid 2 was used up by the open, so the next message gets uid
// 3. Uids may therefore have gaps.
TEST_F(NativeWriteTest, UnwrittenNewMessageGivesItsNumberBackButNotItsUid) {
  AddMessages(1);
  MsgHandle* msg = area_->ops->OpenMessage(area_, MODE_CREATE, 0);
  ASSERT_NE(msg, nullptr);
  EXPECT_EQ(area_->num_msg, 2u);
  ASSERT_EQ(area_->ops->CloseMessage(msg), 0);
  EXPECT_EQ(area_->num_msg, 1u);
  AddMessages(1);
  EXPECT_THAT(ReadArea(base_).IndexUids(), ElementsAreArray({1u, 3u}));
  EXPECT_THAT(CheckAreaInvariants(base_), IsEmpty());
}

// Another program's purge moves the unwritten message down a number and
// then takes the last number for its own message: closing the unwritten
// one gives back its own number, never the other message's.
TEST_F(NativeWriteTest, UnwrittenNewMessageMovedByAPurgeLeavesTheLastNumberAlone) {
  // Four messages and the unwritten one make exactly 5, so the first create-open purges nothing.
  // The second handle's message would be the sixth: m1 goes, the unwritten one drops from 5 to 4
  // and "other" takes 5. Simply cutting off the last number on close would lose "other".
  AddMessages(4);
  SetAreaLimits(area_, 5, 0, 0xFFFFFFFFu);
  MsgHandle* unwritten = area_->ops->OpenMessage(area_, MODE_CREATE, 0);
  ASSERT_NE(unwritten, nullptr);
  AreaHandle* other = OpenArea(base_.c_str(), OPEN_EXISTING, AREA_TYPE_NATIVE);
  ASSERT_NE(other, nullptr);
  ASSERT_EQ(WriteWhole(other, 0, MakeMessage("Joe", "other", "text")), 0);  // purges m1
  ASSERT_EQ(other->ops->CloseArea(other), 0);
  ASSERT_EQ(area_->ops->CloseMessage(unwritten), 0);
  const AreaContents files = ReadArea(base_);
  EXPECT_EQ(files.base.num_msg, 4u);
  EXPECT_THAT(files.Subjects(), ElementsAreArray({"m2", "m3", "m4", "other"}));
  // Uid 5 belonged to the unwritten message and is not given out again.
  EXPECT_THAT(files.IndexUids(), ElementsAreArray({2u, 3u, 4u, 6u}));
  EXPECT_THAT(CheckAreaInvariants(base_), IsEmpty());
}

// Two new messages open, the later one written, the earlier closed
// without a write: nothing of the earlier one stays in the area, so the
// purge and later create-opens go on as before.
TEST_F(NativeWriteTest, UnwrittenNewMessageBeforeAWrittenOneLeavesNoGhost) {
  AddMessages(3);
  // These take numbers 4 and 5 with uids 4 and 5. Closing the first unwritten moves the written
  // one down to number 4, while its own handle is still open and must still close cleanly.
  MsgHandle* fourth = area_->ops->OpenMessage(area_, MODE_CREATE, 0);
  MsgHandle* fifth = area_->ops->OpenMessage(area_, MODE_CREATE, 0);
  ASSERT_NE(fourth, nullptr);
  ASSERT_NE(fifth, nullptr);
  TestMessage m = MakeMessage("Joe", "m5", "text of five");
  const auto* text = reinterpret_cast<const uint8_t*>(m.text.data());
  const uint32_t length = static_cast<uint32_t>(m.text.size());
  ASSERT_EQ(area_->ops->WriteMessage(fifth, 0, &m.header, text, length, length, 0, nullptr), 0);
  ASSERT_EQ(area_->ops->CloseMessage(fourth), 0);
  EXPECT_EQ(area_->num_msg, 4u);
  ASSERT_EQ(area_->ops->CloseMessage(fifth), 0);

  AreaContents files = ReadArea(base_);
  EXPECT_EQ(files.base.num_msg, 4u);
  EXPECT_THAT(files.IndexUids(), ElementsAreArray({1u, 2u, 3u, 5u}));
  EXPECT_THAT(CheckAreaInvariants(base_), IsEmpty());
  EXPECT_THAT(Subjects(), ElementsAreArray({"m1", "m2", "m3", "m5"}));

  // The purge of the next create-open meets only whole messages.
  SetAreaLimits(area_, 4, 1, 0xFFFFFFFFu);
  // Four messages plus this one pass the limit of 4. With skip 1 the first message is protected,
  // so m2 is removed.
  ASSERT_EQ(WriteWhole(area_, 0, MakeMessage("Joe", "m7", "x")), 0) << last_error;
  EXPECT_THAT(Subjects(), ElementsAreArray({"m1", "m3", "m5", "m7"}));
  EXPECT_THAT(CheckAreaInvariants(base_), IsEmpty());
}

// CURRENT_MSG is resolved when the message is opened. With no current message it means a new one,
// as number 0 does; after message 2 has been opened it means a replacement of number 2, which
// keeps its place.
TEST_F(NativeWriteTest, CreateOnTheCurrentNumberReplacesIt) {
  AddMessages(3);
  ASSERT_EQ(WriteWhole(area_, CURRENT_MSG, MakeMessage("Joe", "new", "x")), 0);  // current 0: new
  OpenAndClose(2);
  ASSERT_EQ(WriteWhole(area_, CURRENT_MSG, MakeMessage("Joe", "second", "y")), 0);
  EXPECT_THAT(Subjects(), ElementsAreArray({"m1", "second", "m3", "new"}));
  EXPECT_THAT(CheckAreaInvariants(base_), IsEmpty());
}

}  // namespace
}  // namespace brevel::testing
