// Opening and reading messages of a native area: relative numbers and the
// current position, refused frames, header, control information and text.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "core/brevel.h"
#include "native/bv_format.h"
#include "native/bv_types.h"
#include "native_kill/area_fixture.h"
#include "platform/fault_env.h"
#include "util/area_builder.h"

namespace brevel::testing {
namespace {

using native::AsNative;
using native::BvdOf;
using native::FrameHeader;
using native::IndexRecord;

using NativeReadTest = NativeAreaTest;

TEST_F(NativeReadTest, RelativeNumbersWalkAndRewind) {
  ASSERT_NE(Open(WithUids({1, 2, 3})), nullptr);
  EXPECT_EQ(area_->current_msg, 0u);
  EXPECT_EQ(OpenText(NEXT_MSG), "text 1");
  EXPECT_EQ(OpenText(NEXT_MSG), "text 2");
  EXPECT_EQ(OpenText(NEXT_MSG), "text 3");
  EXPECT_EQ(area_->current_msg, 3u);

  // NEXT_MSG on the last message is num_msg + 1; the position stays.
  EXPECT_EQ(OpenMsg(MODE_READ, NEXT_MSG), nullptr);
  EXPECT_EQ(last_error, ERR_NOT_FOUND);
  EXPECT_EQ(area_->current_msg, 3u);
  EXPECT_EQ(OpenText(PREVIOUS_MSG), "text 2");
  EXPECT_EQ(OpenText(CURRENT_MSG), "text 2");
  EXPECT_EQ(area_->current_msg, 2u);

  // A number above num_msg fails without moving the position.
  EXPECT_EQ(OpenMsg(MODE_READ, 4), nullptr);
  EXPECT_EQ(last_error, ERR_NOT_FOUND);
  EXPECT_EQ(area_->current_msg, 2u);

  // Number 0 fails and rewinds: NEXT_MSG then opens message 1.
  EXPECT_EQ(OpenMsg(MODE_READ, 0), nullptr);
  EXPECT_EQ(last_error, ERR_NOT_FOUND);
  EXPECT_EQ(area_->current_msg, 0u);
  EXPECT_EQ(OpenText(NEXT_MSG), "text 1");

  // PREVIOUS_MSG before the first message is 0xFFFFFFFF: not found, and
  // not a rewind to "before the first" either.
  EXPECT_EQ(OpenMsg(MODE_READ, 0), nullptr);
  EXPECT_EQ(OpenMsg(MODE_READ, PREVIOUS_MSG), nullptr);
  EXPECT_EQ(last_error, ERR_NOT_FOUND);
  EXPECT_EQ(area_->current_msg, 0u);
  EXPECT_EQ(OpenText(3), "text 3");
  EXPECT_EQ(OpenText(1), "text 1");
}

TEST_F(NativeReadTest, PositionCacheMatchesFramesOfOpenedMessage) {
  AreaBuilder builder = WithUids({1, 2, 3, 4});
  ASSERT_NE(Open(builder), nullptr);
  MsgHandle* msg = OpenMsg(MODE_READ, 3);
  ASSERT_NE(msg, nullptr);
  const native::Bvd* bvd = BvdOf(area_);
  EXPECT_EQ(bvd->foCurMsg, builder.Offset(2));
  EXPECT_EQ(bvd->foPrevMsg, builder.Offset(1));
  EXPECT_EQ(bvd->foNextMsg, builder.Offset(3));
  EXPECT_EQ(AsNative(msg)->foRead, builder.Offset(2));
  EXPECT_EQ(AsNative(msg)->msg_num, 3u);
  EXPECT_EQ(CloseMsg(msg), 0);
  // Closing does not move the position.
  EXPECT_EQ(area_->current_msg, 3u);
}

TEST_F(NativeReadTest, WalkingByNeighboursNeverAsksTheIndex) {
  // Every IndexRecord points into the BaseHeader: a lookup through the
  // index fails, the cached neighbours do not.
  AreaBuilder builder = WithUids({1, 2, 3});
  for (size_t i = 0; i < 3; ++i) builder.EditIndex(i, [](IndexRecord& r) { r.idxofs = 100; });
  ASSERT_NE(Open(builder), nullptr);
  EXPECT_EQ(OpenText(1), "text 1");
  EXPECT_EQ(OpenText(2), "text 2");
  EXPECT_EQ(OpenText(3), "text 3");
  EXPECT_EQ(OpenText(PREVIOUS_MSG), "text 2");
  EXPECT_EQ(OpenText(NEXT_MSG), "text 3");
  EXPECT_EQ(OpenMsg(MODE_READ, 0), nullptr);  // rewind
  EXPECT_EQ(OpenMsg(MODE_READ, 3), nullptr);  // a jump goes through the index
  EXPECT_EQ(last_error, ERR_BAD_ARG);
}

struct RefusedFrameCase {
  const char* name;
  std::function<void(AreaBuilder&, size_t piece)> damage;
  uint16_t error;
};

void PrintTo(const RefusedFrameCase& c, std::ostream* os) { *os << c.name; }

class RefusedFrameTest : public NativeReadTest,
                         public ::testing::WithParamInterface<RefusedFrameCase> {};

TEST_P(RefusedFrameTest, OpenFailsAndLeavesNoHandle) {
  // Message 2 of 3 is damaged; it is opened through the index (a jump).
  AreaBuilder builder = WithUids({1, 2, 3});
  GetParam().damage(builder, builder.MessagePiece(1));
  ASSERT_NE(Open(builder), nullptr);
  EXPECT_EQ(OpenMsg(MODE_READ, 2), nullptr);
  EXPECT_EQ(last_error, GetParam().error);
  EXPECT_EQ(area_->current_msg, 0u);
  EXPECT_EQ(BvdOf(area_)->open_msgs, nullptr);
  EXPECT_EQ(OpenText(3), "text 3");
}

INSTANTIATE_TEST_SUITE_P(
    Frames, RefusedFrameTest,
    ::testing::Values(
        RefusedFrameCase{"Free",
                         [](AreaBuilder& b, size_t) {
                           const size_t free_piece = b.AddFree(64);
                           b.EditIndex(1, [&b, free_piece](IndexRecord& r) {
                             r.idxofs = b.Offset(free_piece);
                           });
                         },
                         ERR_DELETED},
        RefusedFrameCase{"BeingReplaced",
                         [](AreaBuilder& b, size_t k) {
                           b.EditFrame(k, [](FrameHeader& f) {
                             f.frame_type = native::FRAME_TYPE_UPDATE;
                           });
                         },
                         ERR_SHARING},
        RefusedFrameCase{"UnknownType",
                         [](AreaBuilder& b, size_t k) {
                           b.EditFrame(k, [](FrameHeader& f) { f.frame_type = 2; });
                         },
                         ERR_BAD_FILE},
        RefusedFrameCase{"BadId",
                         [](AreaBuilder& b, size_t k) {
                           b.EditFrame(k, [](FrameHeader& f) { f.id = 0x12345678; });
                         },
                         ERR_BAD_FILE},
        RefusedFrameCase{"NextLinkPastEnd",
                         [](AreaBuilder& b, size_t k) {
                           b.EditFrame(k, [](FrameHeader& f) { f.next_frame = 0x7FFFFF00; });
                         },
                         ERR_BAD_FILE},
        RefusedFrameCase{"PrevLinkPastEnd",
                         [](AreaBuilder& b, size_t k) {
                           b.EditFrame(k, [](FrameHeader& f) { f.prev_frame = 0x7FFFFF00; });
                         },
                         ERR_BAD_FILE},
        RefusedFrameCase{"OffsetInsideBaseHeader",
                         [](AreaBuilder& b, size_t) {
                           b.EditIndex(1, [](IndexRecord& r) { r.idxofs = 255; });
                         },
                         ERR_BAD_ARG},
        RefusedFrameCase{"OffsetPastEndFrame",
                         [](AreaBuilder& b, size_t) {
                           b.EditIndex(1, [](IndexRecord& r) { r.idxofs = 0x100000; });
                         },
                         ERR_BAD_FILE},
        RefusedFrameCase{"BeingWritten",
                         [](AreaBuilder& b, size_t) {
                           b.EditIndex(1, [](IndexRecord& r) { r.idxofs = 0; });
                         },
                         ERR_NOT_FOUND}),
    [](const ::testing::TestParamInfo<RefusedFrameCase>& info) { return info.param.name; });

TEST_F(NativeReadTest, HeaderHidesTheStoredUid) {
  AreaBuilder builder;
  MessageSpec message = Msg("Joe", "Sysop", "Hello", "Hi.");
  message.header.attributes = ATTR_RECEIVED | 0x80000001u;
  message.uid = 77;
  builder.AddMessage(message);
  ASSERT_NE(Open(builder), nullptr);
  // The builder stores the UID the way the library does.
  const AreaContents stored = Contents();
  ASSERT_EQ(stored.messages.size(), 1u);
  ASSERT_EQ(stored.messages[0].message.stored_uid, 77u);

  MsgHandle* msg = OpenMsg(MODE_READ, 1);
  ASSERT_NE(msg, nullptr);
  MessageHeader header;
  EXPECT_EQ(area_->ops->ReadMessage(msg, &header, 0, 0, nullptr, 0, nullptr), 0u);
  EXPECT_EQ(header.attributes, ATTR_RECEIVED | 0x80000001u);
  EXPECT_EQ(header.stored_uid, 0u);
  EXPECT_EQ(AsNative(msg)->msg_uid, 77u);
  EXPECT_STREQ(header.from_name, "Joe");
  EXPECT_STREQ(header.to_name, "Sysop");
  EXPECT_STREQ(header.subject, "Hello");
  EXPECT_EQ(std::memcmp(&header.written_at, &message.header.written_at, sizeof(DosStamp)), 0);
  EXPECT_STREQ(header.fts_date, message.header.fts_date);
  EXPECT_EQ(CloseMsg(msg), 0);
}

TEST_F(NativeReadTest, ControlInformationIsCutToTheBufferAndTerminated) {
  const std::string control = "\001MSGID: 1:2/3 12345678\001PID: test";
  AreaBuilder builder;
  MessageSpec message = Msg("A", "B", "S", "body");
  message.control = control;
  builder.AddMessage(message);
  ASSERT_NE(Open(builder), nullptr);
  MsgHandle* msg = OpenMsg(MODE_READ, 1);
  ASSERT_NE(msg, nullptr);
  const uint32_t clen = area_->ops->GetControlLength(msg);
  EXPECT_EQ(clen, control.size() + 1);

  struct Case {
    uint32_t asked;
    std::string expected;
  };
  const Case cases[] = {
      {clen, control},                           // whole, its own NUL
      {clen + 50, control},                      // more room than clen
      {10, control.substr(0, 9)},                // short buffer: 9 bytes and a NUL
      {1, ""},                                   // only the NUL
  };
  for (const Case& c : cases) {
    std::vector<uint8_t> buffer(c.asked + 8, 'X');
    EXPECT_EQ(area_->ops->ReadMessage(msg, nullptr, 0, 0, nullptr, c.asked, buffer.data()), 0u);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(buffer.data())), c.expected) << c.asked;
    if (c.asked < clen) {
      EXPECT_EQ(buffer[c.asked], 'X') << "written past the buffer";
    }
  }
  // A control length of 0 makes the buffer absent: nothing is written.
  uint8_t untouched[4] = {'X', 'X', 'X', 'X'};
  EXPECT_EQ(area_->ops->ReadMessage(msg, nullptr, 0, 0, nullptr, 0, untouched), 0u);
  EXPECT_EQ(untouched[0], 'X');
  EXPECT_EQ(CloseMsg(msg), 0);
}

TEST_F(NativeReadTest, LongTextReadsBackWholeInPieces) {
  // Far beyond 64 KiB: lengths and positions are 32-bit throughout.
  std::string text(200000, '\0');
  for (size_t i = 0; i < text.size(); ++i) text[i] = static_cast<char>('a' + (i * 7 + i / 251) % 26);
  AreaBuilder builder;
  MessageSpec message = Msg("A", "B", "Big", text);
  message.control = "\001PID: big";
  builder.AddMessage(message);
  ASSERT_NE(Open(builder), nullptr);
  MsgHandle* msg = OpenMsg(MODE_READ, 1);
  ASSERT_NE(msg, nullptr);
  EXPECT_EQ(area_->ops->GetTextLength(msg), 200000u);

  std::string back;
  std::vector<uint8_t> piece(4096);
  uint32_t position = 0;
  for (;;) {
    const uint32_t got =
        area_->ops->ReadMessage(msg, nullptr, position, piece.size(), piece.data(), 0, nullptr);
    ASSERT_NE(got, 0xFFFFFFFFu);
    if (got == 0) break;
    back.append(piece.begin(), piece.begin() + got);
    position = area_->ops->GetTextPosition(msg);
    ASSERT_EQ(position, back.size());
  }
  EXPECT_TRUE(back == text) << "text differs after " << back.size() << " bytes";

  // One read of the whole text, too.
  std::vector<uint8_t> whole(300000);
  EXPECT_EQ(area_->ops->ReadMessage(msg, nullptr, 0, whole.size(), whole.data(), 0, nullptr),
            200000u);
  EXPECT_EQ(std::memcmp(whole.data(), text.data(), text.size()), 0);
  EXPECT_EQ(CloseMsg(msg), 0);
}

TEST_F(NativeReadTest, TextOffsetsAndSpareRoom) {
  AreaBuilder builder;
  MessageSpec message = Msg("A", "B", "S", "0123456789");
  message.spare = 40;  // frame_length > msg_length
  message.control = "\001X";
  builder.AddMessage(message);
  ASSERT_NE(Open(builder), nullptr);
  MsgHandle* msg = OpenMsg(MODE_READ, 1);
  ASSERT_NE(msg, nullptr);
  EXPECT_EQ(area_->ops->GetTextLength(msg), 10u);

  struct Case {
    uint32_t offset;
    uint32_t wanted;
    std::string expected;
    uint32_t position_after;
  };
  const Case cases[] = {
      {0, 100, "0123456789", 10},  // the spare room is not text
      {3, 4, "3456", 7},
      {8, 100, "89", 10},
      {10, 5, "", 10},             // at the end: 0 bytes, success
      {500, 5, "", 10},            // past the end: lowered to the length
  };
  for (const Case& c : cases) {
    uint8_t buffer[128];
    const uint32_t got = area_->ops->ReadMessage(msg, nullptr, c.offset, c.wanted, buffer, 0, nullptr);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(buffer), got), c.expected) << c.offset;
    EXPECT_EQ(area_->ops->GetTextPosition(msg), c.position_after) << c.offset;
  }
  // SetTextPosition takes any value; the next read lowers it.
  EXPECT_EQ(area_->ops->SetTextPosition(msg, 1000), 0);
  EXPECT_EQ(area_->ops->GetTextPosition(msg), 1000u);
  uint8_t buffer[4];
  EXPECT_EQ(area_->ops->ReadMessage(msg, nullptr, 1000, 4, buffer, 0, nullptr), 0u);
  EXPECT_EQ(area_->ops->GetTextPosition(msg), 10u);
  EXPECT_EQ(CloseMsg(msg), 0);
}

TEST_F(NativeReadTest, ContiguousPartsAreReadInOneTransfer) {
  AreaBuilder builder;
  MessageSpec message = Msg("A", "B", "S", "some text");
  message.control = "\001PID: x";
  builder.AddMessage(message);
  ASSERT_NE(Open(builder), nullptr);
  MsgHandle* msg = OpenMsg(MODE_READ, 1);
  ASSERT_NE(msg, nullptr);
  platform::FaultEnv counter;
  platform::ScopedEnv scoped(&counter);
  MessageHeader header;
  uint8_t control[64];
  uint8_t text[64];

  counter.Plan(0, platform::kFaultAll);
  EXPECT_EQ(area_->ops->ReadMessage(msg, nullptr, 0, 0, nullptr, 0, nullptr), 0u);
  EXPECT_EQ(counter.calls(), 0u) << "nothing asked, the file is not touched";

  // Header, control information and text follow each other in the frame.
  counter.Plan(0, platform::kFaultRead);
  EXPECT_EQ(area_->ops->ReadMessage(msg, &header, 0, sizeof text, text, sizeof control, control), 9u);
  EXPECT_EQ(counter.calls(), 1u);
  EXPECT_STREQ(header.subject, "S");
  EXPECT_STREQ(reinterpret_cast<char*>(control), "\001PID: x");
  EXPECT_EQ(std::string(reinterpret_cast<char*>(text), 9), "some text");

  // Without the control information, header and text are apart.
  counter.Plan(0, platform::kFaultRead);
  EXPECT_EQ(area_->ops->ReadMessage(msg, &header, 5, sizeof text, text, 0, nullptr), 4u);
  EXPECT_EQ(counter.calls(), 2u);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(text), 4), "text");
  EXPECT_EQ(CloseMsg(msg), 0);
}

TEST_F(NativeReadTest, FailedTransfersReportBadFile) {
  AreaBuilder builder = WithUids({1});
  ASSERT_NE(Open(builder), nullptr);
  MsgHandle* msg = OpenMsg(MODE_READ, 1);
  ASSERT_NE(msg, nullptr);
  platform::FaultEnv faults;
  platform::ScopedEnv scoped(&faults);
  MessageHeader header;
  uint8_t control[16] = {'X'};
  uint8_t text[16];

  for (uint32_t mask : {platform::kFaultSeek, platform::kFaultRead}) {
    faults.Plan(1, mask);
    EXPECT_EQ(area_->ops->ReadMessage(msg, &header, 0, sizeof text, text, 0, nullptr), 0xFFFFFFFFu);
    EXPECT_EQ(last_error, ERR_BAD_FILE);
  }
  // The handle stays usable after a failure.
  faults.Plan(0);
  EXPECT_EQ(area_->ops->ReadMessage(msg, &header, 0, sizeof text, text, sizeof control, control), 6u);
  EXPECT_EQ(CloseMsg(msg), 0);
}

TEST_F(NativeReadTest, ShortControlReadLeavesAnEmptyString) {
  AreaBuilder builder;
  MessageSpec message = Msg("A", "B", "S", "text");
  message.control = "\001PID: x";
  builder.AddMessage(message);
  // The file ends inside the control information.
  builder.TruncateData(256 + 28 + 238 + 3);
  builder.EditBase([](native::BaseHeader& h) { h.end_frame = 256 + 28 + 238 + 3; });
  ASSERT_NE(Open(builder), nullptr);
  MsgHandle* msg = OpenMsg(MODE_READ, 1);
  ASSERT_NE(msg, nullptr);
  uint8_t control[16];
  std::memset(control, 'X', sizeof control);
  EXPECT_EQ(area_->ops->ReadMessage(msg, nullptr, 0, 0, nullptr, sizeof control, control),
            0xFFFFFFFFu);
  EXPECT_EQ(last_error, ERR_BAD_FILE);
  EXPECT_EQ(control[0], 0);
  EXPECT_EQ(CloseMsg(msg), 0);
}

TEST_F(NativeReadTest, ReadingNeedsAReadMode) {
  ASSERT_NE(Open(WithUids({1})), nullptr);
  MsgHandle* rewrite = OpenMsg(MODE_REWRITE, 1);
  ASSERT_NE(rewrite, nullptr);
  uint8_t text[8];
  EXPECT_EQ(area_->ops->ReadMessage(rewrite, nullptr, 0, sizeof text, text, 0, nullptr), 0xFFFFFFFFu);
  EXPECT_EQ(last_error, ERR_ACCESS);
  EXPECT_EQ(area_->ops->SetTextPosition(rewrite, 0), -1);
  EXPECT_EQ(area_->ops->GetTextPosition(rewrite), 0xFFFFFFFFu);
  EXPECT_EQ(area_->ops->GetTextLength(rewrite), 0xFFFFFFFFu);
  EXPECT_EQ(area_->ops->GetControlLength(rewrite), 0xFFFFFFFFu);
  EXPECT_EQ(last_error, ERR_ACCESS);

  MsgHandle* both = OpenMsg(MODE_READ_REWRITE, 1);
  ASSERT_NE(both, nullptr);
  EXPECT_EQ(area_->ops->GetTextLength(both), 6u);
  EXPECT_EQ(CloseMsg(both), 0);
  EXPECT_EQ(CloseMsg(rewrite), 0);

  // Null handles.
  EXPECT_EQ(area_->ops->ReadMessage(nullptr, nullptr, 0, 0, nullptr, 0, nullptr), 0xFFFFFFFFu);
  EXPECT_EQ(last_error, ERR_BAD_HANDLE);
  EXPECT_EQ(area_->ops->CloseMessage(nullptr), -1);
  EXPECT_EQ(last_error, ERR_BAD_HANDLE);
  EXPECT_EQ(area_->ops->OpenMessage(nullptr, MODE_READ, 1), nullptr);
  EXPECT_EQ(last_error, ERR_BAD_HANDLE);
}

TEST_F(NativeReadTest, OpenMessagesAreListedNewestFirstUntilClosed) {
  ASSERT_NE(Open(WithUids({1, 2})), nullptr);
  MsgHandle* first = OpenMsg(MODE_READ, 1);
  MsgHandle* second = OpenMsg(MODE_READ, 2);
  ASSERT_NE(first, nullptr);
  ASSERT_NE(second, nullptr);
  const native::Bvd* bvd = BvdOf(area_);
  EXPECT_EQ(bvd->open_msgs, AsNative(second));
  EXPECT_EQ(AsNative(second)->next_open, AsNative(first));
  EXPECT_EQ(CloseMsg(second), 0);
  EXPECT_EQ(bvd->open_msgs, AsNative(first));
  // CloseArea (at the end of the test) closes the one left open.
}

TEST_F(NativeReadTest, NewMessageClosedUnwrittenGivesItsNumberBack) {
  ASSERT_NE(Open(WithUids({1, 2})), nullptr);
  MsgHandle* created = OpenMsg(MODE_CREATE, 0);
  ASSERT_NE(created, nullptr) << last_error;
  EXPECT_EQ(area_->num_msg, 3u);
  EXPECT_EQ(CloseMsg(created), 0);
  EXPECT_EQ(area_->num_msg, 2u);
  EXPECT_EQ(area_->high_msg, 2u);
  const AreaContents after = Contents();
  EXPECT_EQ(after.base.num_msg, 2u);
  EXPECT_EQ(after.base.high_msg, 2u);
  EXPECT_EQ(after.base.uid, 4u) << "the UID stays used";

  // Not the last number any more: it is given back all the same, and the
  // newer one moves down into its place.
  MsgHandle* older = OpenMsg(MODE_CREATE, 0);
  MsgHandle* newer = OpenMsg(MODE_CREATE, 0);
  ASSERT_NE(older, nullptr);
  ASSERT_NE(newer, nullptr);
  EXPECT_EQ(area_->num_msg, 4u);
  EXPECT_EQ(CloseMsg(older), 0);
  EXPECT_EQ(area_->num_msg, 3u);
  EXPECT_EQ(CloseMsg(newer), 0);
  EXPECT_EQ(area_->num_msg, 2u);
  EXPECT_EQ(Contents().base.num_msg, 2u);
  EXPECT_EQ(Contents().IndexUids(), (std::vector<uint32_t>{1, 2}));
}

TEST_F(NativeReadTest, ReplacementClosedUnwrittenIsReadableAgain) {
  ASSERT_NE(Open(WithUids({1, 2, 3})), nullptr);
  const AreaContents before = Contents();
  MsgHandle* replacement = OpenMsg(MODE_CREATE, 2);
  ASSERT_NE(replacement, nullptr) << last_error;
  // Meanwhile the message is busy for every reader.
  EXPECT_EQ(Contents().messages[1].header.frame_type, native::FRAME_TYPE_UPDATE);
  EXPECT_EQ(OpenMsg(MODE_READ, 2), nullptr);

  EXPECT_EQ(CloseMsg(replacement), 0);
  const AreaContents after = Contents();
  EXPECT_EQ(after.messages[1].header.frame_type, native::FRAME_TYPE_MSG);
  ASSERT_EQ(after.index.size(), before.index.size());
  EXPECT_EQ(after.index[1].idxofs, before.index[1].idxofs);
  EXPECT_EQ(after.index[1].hash, before.index[1].hash);
  EXPECT_EQ(area_->num_msg, 3u);
  EXPECT_EQ(OpenText(2), "text 2");
}

// Fails every write of exactly one MessageHeader, as a full disk would at
// that moment.
class HeaderWriteFails : public platform::ForwardingEnv {
 public:
  HeaderWriteFails() : ForwardingEnv(platform::DefaultEnv()) {}
  // The message header goes out alone or with what follows it; the only
  // other writes this large are of the BaseHeader, at offset 0.
  int64_t Write(int fd, const void* buffer, size_t count) override {
    if (count >= MESSAGE_HEADER_SIZE && target()->Seek(fd, 0, platform::Whence::kCurrent) != 0) return -1;
    return ForwardingEnv::Write(fd, buffer, count);
  }
};

TEST_F(NativeReadTest, NewMessageWithAFrameKeepsItsNumberAtClose) {
  // The frame step of a first write that carries only part of the text
  // links the frame into the chain; the header write after it fails.
  // Giving the number back now would leave the chain one frame longer than
  // num_msg.
  ASSERT_NE(Open(WithUids({1, 2})), nullptr);
  MsgHandle* created = OpenMsg(MODE_CREATE, 0);
  ASSERT_NE(created, nullptr);
  MessageHeader header = MakeHeader("A", "B", "S");
  const uint8_t text[] = "new";
  {
    HeaderWriteFails full_disk;
    platform::ScopedEnv scoped(&full_disk);
    EXPECT_EQ(area_->ops->WriteMessage(created, 0, &header, text, 3, 6, 0, nullptr), -1);
  }
  EXPECT_EQ(CloseMsg(created), 0);
  EXPECT_EQ(area_->num_msg, 3u);
  const AreaContents after = Contents();
  EXPECT_EQ(after.problem, "");
  EXPECT_EQ(after.base.num_msg, after.messages.size());
}

TEST_F(NativeReadTest, NeighbourAppendedByAnotherProcessIsFoundThroughTheIndex) {
  ASSERT_NE(Open(WithUids({1, 2})), nullptr);
  ASSERT_EQ(OpenText(2), "text 2");  // current and last: no next frame cached
  // Another program appends message 3; the first two frames stay where
  // they are.
  WithUids({1, 2, 3}).Write(base());
  ASSERT_EQ(area_->ops->SetHighWater(area_, 0), 0);  // re-reads the counts
  EXPECT_EQ(area_->num_msg, 3u);
  EXPECT_EQ(OpenText(NEXT_MSG), "text 3");
}

// Answers that another program holds the lock for the next `busy` asks,
// as while a writer is inside its exclusive section; then tells the truth.
class WriterInSection : public platform::ForwardingEnv {
 public:
  WriterInSection() : ForwardingEnv(platform::DefaultEnv()) {}
  bool RegionLockedByOther(int fd, int64_t offset, int64_t length) override {
    if (busy > 0) {
      busy -= 1;
      return true;
    }
    return ForwardingEnv::RegionLockedByOther(fd, offset, length);
  }
  int busy = 0;
};

// Another program kills message 3 and stores message 4 in a frame
// appended behind the area's old end.  When this process looks at the
// header it is still in its section, so memory keeps the old end_frame;
// by the time the frame is read it is done.  A frame past the old end, or
// linked to one, is then read against the end the file has: it is no
// damage.  A link past the file's own end stays damage.
struct FrameBeyondOldEndCase {
  const char* name;
  uint32_t number;       // opened through the index
  const char* text;      // "" when the open must fail
  bool damage_link;      // frame 2's next link set past the file's end
};

void PrintTo(const FrameBeyondOldEndCase& c, std::ostream* os) { *os << c.name; }

class FrameBeyondOldEndTest : public NativeReadTest,
                              public ::testing::WithParamInterface<FrameBeyondOldEndCase> {};

TEST_P(FrameBeyondOldEndTest, IsCheckedAgainstTheEndOnDisk) {
  ASSERT_NE(Open(WithUids({1, 2, 3})), nullptr);
  const int32_t old_end = BvdOf(area_)->end_frame;
  AreaBuilder after = WithUids({1, 2});
  after.AddFree(1000);  // the frame message 3 had, and more
  MessageSpec fourth = Msg("From", "To 4", "Subject", "text 4");
  fourth.uid = 4;
  const size_t piece = after.AddMessage(fourth);
  ASSERT_GE(after.Offset(piece), old_end);
  if (GetParam().damage_link) {
    after.EditFrame(after.MessagePiece(1), [](FrameHeader& f) { f.next_frame = 0x7FFFFF00; });
  }
  after.Write(base());

  WriterInSection env;
  platform::ScopedEnv scoped(&env);
  env.busy = 1;  // the header is looked at while the writer is still busy
  EXPECT_EQ(OpenText(GetParam().number), GetParam().text);
  if (*GetParam().text == '\0') {
    EXPECT_EQ(last_error, ERR_BAD_FILE);
  }
  EXPECT_EQ(env.busy, 0);
}

INSTANTIATE_TEST_SUITE_P(
    Frames, FrameBeyondOldEndTest,
    ::testing::Values(FrameBeyondOldEndCase{"FrameItself", 3, "text 4", false},
                      FrameBeyondOldEndCase{"LinkToIt", 2, "text 2", false},
                      FrameBeyondOldEndCase{"LinkPastTheFilesEnd", 2, "", true}),
    [](const ::testing::TestParamInfo<FrameBeyondOldEndCase>& info) { return info.param.name; });

bool g_refuse_allocation = false;
void* RefusingAllocate(uint32_t size) { return g_refuse_allocation ? nullptr : std::malloc(size); }

TEST_F(NativeReadTest, NoMemoryForAHandleLeavesTheAreaAsItWas) {
  InitRecord init{};
  init.version_wanted = 1;
  init.default_zone = 1;
  init.allocate = RefusingAllocate;
  ASSERT_EQ(LibraryInit(&init), 0);
  ASSERT_NE(Open(WithUids({1, 2})), nullptr);
  const std::vector<uint8_t> data = DataBytes();
  g_refuse_allocation = true;
  for (uint16_t mode : {MODE_READ, MODE_CREATE}) {
    EXPECT_EQ(OpenMsg(mode, 1), nullptr);
    EXPECT_EQ(last_error, ERR_NO_MEMORY);
  }
  g_refuse_allocation = false;
  EXPECT_EQ(area_->current_msg, 0u);
  EXPECT_EQ(area_->num_msg, 2u);
  EXPECT_EQ(BvdOf(area_)->open_msgs, nullptr);
  EXPECT_EQ(DataBytes(), data) << "no UID taken, nothing written";
}

}  // namespace
}  // namespace brevel::testing
