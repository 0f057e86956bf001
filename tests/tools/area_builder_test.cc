// The area builder writes what the library would: these checks read its
// files back byte by byte and through the area reader.
#include "util/area_builder.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/coding.h"
#include "util/area_reader.h"
#include "util/temp_dir.h"

namespace brevel::testing {
namespace {

using native::BaseHeader;
using native::FrameHeader;
using native::IndexRecord;

// A new area is just its 256-byte base header: end_frame points right behind it, the chain offsets
// are 0 for "none", and uid is 1 because it holds the next UID to give out.
TEST(AreaBuilderTest, EmptyAreaIsANewArea) {
  const AreaBuilder::Images images = AreaBuilder().Build();
  ASSERT_EQ(images.data.size(), 256u);
  EXPECT_TRUE(images.index.empty());
  EXPECT_FALSE(images.lastread.has_value());
  const BaseHeader h = native::DecodeBaseHeader(images.data.data());
  EXPECT_EQ(h.len, 256);
  EXPECT_EQ(h.num_msg, 0u);
  EXPECT_EQ(h.uid, 1u);
  EXPECT_EQ(h.begin_frame, 0);
  EXPECT_EQ(h.free_frame, 0);
  EXPECT_EQ(h.end_frame, 256);
  EXPECT_EQ(h.sz_bvhdr, 28);
}

// Lays out message, free frame, message, free frame, and checks the offsets, both chains, the
// index and the lastread file. Messages and free frames are linked separately, each chain skipping
// over frames of the other kind.
TEST(AreaBuilderTest, MessagesAndFreeFramesAreLinkedAndIndexed) {
  TempDir dir;
  AreaBuilder b;
  MessageSpec first = Msg("Joe", "Sysop", "first", "Hello\r");
  first.control = "\x01MSGID: 1:2/3 4";
  first.spare = 10;
  MessageSpec second = Msg("Sysop", "Joe", "second", "Hi\r");
  second.header.attributes = ATTR_RECEIVED;
  const size_t m0 = b.AddMessage(first);
  const size_t f0 = b.AddFree(50, 0xAA);
  const size_t m1 = b.AddMessage(second);
  const size_t f1 = b.AddFree(20);
  b.SetLastread({2, 0});
  b.Write(dir.File("area"));

  EXPECT_EQ(b.Offset(m0), 256);
  // A frame is a 28-byte frame header, the 238-byte message header, control, text and spare room.
  // The control is 15 characters plus a NUL, 16 in all, and the text 6 with no NUL, so this frame
  // starts at 554.
  EXPECT_EQ(b.Offset(f0), 256 + 28 + 238 + 16 + 6 + 10);
  EXPECT_EQ(b.Offset(m1), b.Offset(f0) + 28 + 50);
  EXPECT_EQ(b.Offset(f1), b.Offset(m1) + 28 + 238 + 3);
  // AddMessage and AddFree number pieces in one common sequence; these two turn the n-th message
  // or free frame, counted from 0, into that piece number.
  EXPECT_EQ(b.MessagePiece(1), m1);
  EXPECT_EQ(b.FreePiece(1), f1);

  const AreaContents area = ReadArea(dir.File("area"));
  EXPECT_EQ(area.problem, "");
  EXPECT_EQ(area.base.num_msg, 2u);
  EXPECT_EQ(area.base.high_msg, 2u);
  // With UIDs 1 and 2 handed out, the next one is 3.
  EXPECT_EQ(area.base.uid, 3u);
  EXPECT_EQ(area.base.begin_frame, b.Offset(m0));
  EXPECT_EQ(area.base.last_frame, b.Offset(m1));
  EXPECT_EQ(area.base.free_frame, b.Offset(f0));
  EXPECT_EQ(area.base.last_free_frame, b.Offset(f1));
  EXPECT_EQ(area.base.end_frame, b.Offset(f1) + 28 + 20);
  EXPECT_EQ(ReadFileBytes(dir.File("area.bvd")).size(), static_cast<size_t>(area.base.end_frame));

  ASSERT_EQ(area.messages.size(), 2u);
  const FrameContents& a = area.messages[0];
  EXPECT_EQ(a.header.prev_frame, 0);
  EXPECT_EQ(a.header.next_frame, b.Offset(m1));
  EXPECT_EQ(a.header.clen, 16u);
  EXPECT_EQ(a.header.msg_length, 238u + 16 + 6);
  // The spare bytes count in frame_length but not in msg_length.
  EXPECT_EQ(a.header.frame_length, 238u + 16 + 6 + 10);
  EXPECT_EQ(a.control, "\x01MSGID: 1:2/3 4");
  EXPECT_EQ(a.text, "Hello\r");
  EXPECT_EQ(a.message.attributes, ATTR_UID_STORED);
  EXPECT_EQ(a.message.stored_uid, 1u);
  const FrameContents& m = area.messages[1];
  EXPECT_EQ(m.header.prev_frame, b.Offset(m0));
  EXPECT_EQ(m.header.next_frame, 0);
  EXPECT_EQ(m.header.clen, 0u);
  EXPECT_EQ(m.text, "Hi\r");
  EXPECT_EQ(m.message.stored_uid, 2u);
  EXPECT_EQ(area.Subjects(), (std::vector<std::string>{"first", "second"}));

  ASSERT_EQ(area.free.size(), 2u);
  EXPECT_EQ(area.free[0].header.frame_type, native::FRAME_TYPE_FREE);
  EXPECT_EQ(area.free[0].header.msg_length, 0u);
  EXPECT_EQ(area.free[0].header.next_frame, b.Offset(f1));
  EXPECT_EQ(area.free[1].header.prev_frame, b.Offset(f0));
  // Byte 49 is the last of the 50 in the free frame, just before the second message, so the fill
  // must reach the end.
  EXPECT_EQ(ReadFileBytes(dir.File("area.bvd"))[b.Offset(f0) + 28 + 49], 0xAA);

  ASSERT_EQ(area.index.size(), 2u);
  EXPECT_EQ(area.index[0].idxofs, b.Offset(m0));
  EXPECT_EQ(area.index[0].hash, native::NameHash("Sysop"));
  EXPECT_EQ(area.index[1].idxofs, b.Offset(m1));
  // The hash is taken from the addressee's name, and its top bit is set because this message has
  // ATTR_RECEIVED.
  EXPECT_EQ(area.index[1].hash, native::NameHash("Joe") | 0x80000000u);
  EXPECT_EQ(area.IndexUids(), (std::vector<uint32_t>{1, 2}));
  EXPECT_TRUE(area.has_lastread);
  EXPECT_EQ(area.lastread, (std::vector<uint32_t>{2, 0}));
}

TEST(AreaBuilderTest, PlacementUidsAndIndexOptions) {
  AreaBuilder b;
  b.AddMessage(Msg("a", "b", "1", ""));
  MessageSpec later = Msg("a", "b", "5", "");
  later.uid = 5;
  // The first frame ends at 522, so placing the next at 1000 leaves a hole from 522 to 999.
  b.At(1000);
  const size_t placed = b.AddMessage(later);
  const size_t next = b.AddMessage(Msg("a", "b", "6", ""));
  b.AddBlankIndexRecords(2);
  EXPECT_EQ(b.Offset(placed), 1000);
  EXPECT_EQ(b.Offset(next), 1000 + 28 + 238);
  // Automatic numbering goes on from the explicit UID 5, which gives 6 here and 7 as the next UID
  // in the base header.
  EXPECT_EQ(b.Uid(next), 6u);

  const AreaBuilder::Images images = b.Build();
  const AreaContents area = ParseArea(images.data, images.index);
  EXPECT_EQ(area.problem, "");
  EXPECT_EQ(area.base.uid, 7u);
  // The index has five records, but IndexUids leaves out the two blank ones, whose umsgid is all
  // ones.
  EXPECT_EQ(area.IndexUids(), (std::vector<uint32_t>{1, 5, 6}));
  ASSERT_EQ(area.index.size(), 5u);
  EXPECT_EQ(area.index[3].idxofs, 0);
  EXPECT_EQ(area.index[3].umsgid, 0xFFFFFFFFu);
  EXPECT_EQ(area.index[4].hash, 0xFFFFFFFFu);
  // The hole before the placed frame is zeros.
  EXPECT_EQ(images.data[999], 0);

  // Limits the automatic records only; the blanks are still appended, so three records of 12 bytes
  // remain. The change shows because Build makes the images anew on each call.
  b.KeepIndexRecords(1);
  EXPECT_EQ(b.Build().index.size(), 12u * 3);  // one record and the two blanks
}

// The edits and patches must win over the values the builder works out, while everything they do
// not touch stays as computed.
TEST(AreaBuilderTest, DamageIsAppliedOverTheAutomaticValues) {
  AreaBuilder b;
  const size_t m0 = b.AddMessage(Msg("a", "b", "1", "x"));
  const size_t m1 = b.AddMessage(Msg("a", "b", "2", "y"));
  b.AddGarbage({1, 2, 3});
  const size_t orphan = b.AddOrphan(Msg("c", "d", "lost", "z"));
  b.EditBase([](BaseHeader& h) { h.high_msg = 9; });
  // A frame that names itself as its successor makes the chain endless, which the reader has to
  // notice.
  b.EditFrame(m1, [&](FrameHeader& f) { f.next_frame = b.Offset(m1); });
  b.EditIndex(0, [](IndexRecord& r) { r.idxofs = 77; });
  b.PatchData(b.Offset(m0), {0, 0});

  AreaBuilder::Images images = b.Build();
  const BaseHeader h = native::DecodeBaseHeader(images.data.data());
  EXPECT_EQ(h.high_msg, 9u);
  // The orphan is written to the data but not counted as a message.
  EXPECT_EQ(h.num_msg, 2u);
  EXPECT_EQ(DecodeI32(&images.data[b.Offset(m1) + 4]), b.Offset(m1));
  // The two zero bytes replace the low half of the little-endian id and leave the high half
  // 0xAFAE.
  EXPECT_EQ(DecodeU32(&images.data[b.Offset(m0)]), 0xAFAE0000u);  // id patched
  EXPECT_EQ(DecodeI32(&images.index[0]), 77);
  // The text "y" is one byte, so the frame ends 28 + 239 bytes after its start.
  EXPECT_EQ(images.data[b.Offset(m1) + 28 + 239], 1);  // garbage right after frame 2
  // An orphan is on no chain and has no UID unless given one.
  EXPECT_EQ(DecodeI32(&images.data[b.Offset(orphan) + 4]), 0);
  EXPECT_EQ(DecodeI32(&images.data[b.Offset(orphan) + 8]), 0);
  EXPECT_EQ(b.Uid(orphan), 0u);

  const AreaContents area = ParseArea(images.data, images.index);
  EXPECT_EQ(area.problem, "message chain loops");

  // 100 bytes is less than the 256-byte base header, so the reader cannot accept even that.
  b.TruncateData(100);
  images = b.Build();
  EXPECT_EQ(images.data.size(), 100u);
  EXPECT_FALSE(ParseArea(images.data, images.index).base_ok);
}

// The link 0x7000 is 28672, far beyond this file of 523 bytes. The message read before the bad
// link is kept, and the problem text gives the offset in decimal.
TEST(AreaBuilderTest, ReaderStopsAtALinkOutsideTheFile) {
  AreaBuilder b;
  const size_t m = b.AddMessage(Msg("a", "b", "1", "x"));
  b.EditFrame(m, [](FrameHeader& f) { f.next_frame = 0x7000; });
  const AreaBuilder::Images images = b.Build();
  const AreaContents area = ParseArea(images.data, images.index);
  EXPECT_EQ(area.messages.size(), 1u);
  EXPECT_EQ(area.problem, "message chain leaves the file at 28672");
}

TEST(AreaBuilderTest, StampsAndDateText) {
  const DosStamp s = MakeStamp(1996, 3, 4, 7, 5, 44);
  EXPECT_EQ(s.date, (16 << 9) | (3 << 5) | 4);
  // Seconds are held in units of two, so 44 is stored as 22; an odd value would not come back
  // unchanged in the date text.
  EXPECT_EQ(s.time, (7 << 11) | (5 << 5) | 22);
  EXPECT_EQ(FtsDateText(s), "04 Mar 96  07:05:44");
  const MessageHeader h = MakeHeader(std::string(50, 'f'), "to", "subject", s);
  // The 50-character name is cut to 35, leaving room for the NUL.
  EXPECT_EQ(std::string(h.from_name), std::string(35, 'f'));
  EXPECT_STREQ(h.fts_date, "04 Mar 96  07:05:44");
  EXPECT_EQ(h.arrived_at.date, s.date);
}

}  // namespace
}  // namespace brevel::testing
