// Killing messages of a native area: the chains and the index on disk, the
// free chain, the counts and the current position that follows.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "core/brevel.h"
#include "native/bv_format.h"
#include "native/bv_types.h"
#include "native_kill/area_fixture.h"
#include "platform/fault_env.h"
#include "util/area_builder.h"
#include "util/area_checker.h"

namespace brevel::testing {
namespace {

using native::BvdOf;
using native::FrameHeader;

class NativeKillTest : public NativeAreaTest {
 protected:
  // Messages with UIDs 1..count and texts "text <uid>".
  AreaBuilder Messages(uint32_t count) {
    std::vector<uint32_t> uids;
    for (uint32_t uid = 1; uid <= count; ++uid) uids.push_back(uid);
    return WithUids(uids);
  }

  int Kill(uint32_t number) { return area_->ops->KillMessage(area_, number); }
};

std::vector<int32_t> Offsets(const std::vector<FrameContents>& frames) {
  std::vector<int32_t> offsets;
  for (const FrameContents& frame : frames) offsets.push_back(frame.offset);
  return offsets;
}

// The area on disk holds exactly the messages whose frames are `frames`
// (in order) with `uids`, and the free chain `free_frames`, all linked both
// ways.
void ExpectArea(const std::string& base_path, const std::vector<int32_t>& frames,
                const std::vector<uint32_t>& uids, const std::vector<int32_t>& free_frames) {
  for (const std::string& violation : CheckAreaInvariants(base_path)) ADD_FAILURE() << violation;
  const AreaContents area = ReadArea(base_path);
  EXPECT_EQ(area.problem, "");
  EXPECT_EQ(Offsets(area.messages), frames);
  EXPECT_EQ(Offsets(area.free), free_frames);
  EXPECT_EQ(area.base.num_msg, frames.size());
  EXPECT_EQ(area.base.high_msg, frames.size());
  EXPECT_EQ(area.base.begin_frame, frames.empty() ? 0 : frames.front());
  EXPECT_EQ(area.base.last_frame, frames.empty() ? 0 : frames.back());
  EXPECT_EQ(area.base.free_frame, free_frames.empty() ? 0 : free_frames.front());
  EXPECT_EQ(area.base.last_free_frame, free_frames.empty() ? 0 : free_frames.back());
  EXPECT_EQ(area.IndexUids(), uids);
  for (size_t i = 0; i < frames.size() && i < area.index.size(); ++i) {
    EXPECT_EQ(area.index[i].idxofs, frames[i]) << "record " << i + 1;
  }
  for (const FrameContents& frame : area.free) {
    EXPECT_EQ(frame.header.frame_type, native::FRAME_TYPE_FREE) << frame.offset;
    EXPECT_EQ(frame.header.msg_length, 0u) << frame.offset;
    EXPECT_EQ(frame.header.clen, 0u) << frame.offset;
  }
}

struct KillCase {
  const char* name;
  uint32_t messages;
  uint32_t killed;
};

void PrintTo(const KillCase& c, std::ostream* os) { *os << c.name; }

class KillOneTest : public NativeKillTest, public ::testing::WithParamInterface<KillCase> {};

TEST_P(KillOneTest, ChainsIndexAndCountsFollow) {
  const KillCase& c = GetParam();
  AreaBuilder builder = Messages(c.messages);
  ASSERT_NE(Open(builder), nullptr);
  const size_t index_size = IndexBytes().size();
  const uint32_t killed_length = Contents().messages[c.killed - 1].header.frame_length;

  ASSERT_EQ(Kill(c.killed), 0) << last_error;

  std::vector<int32_t> frames;
  std::vector<uint32_t> uids;
  for (uint32_t n = 1; n <= c.messages; ++n) {
    if (n == c.killed) continue;
    frames.push_back(builder.Offset(n - 1));
    uids.push_back(n);
  }
  ExpectArea(base(), frames, uids, {builder.Offset(c.killed - 1)});
  const AreaContents area = Contents();
  EXPECT_EQ(area_->num_msg, c.messages - 1);
  EXPECT_EQ(area_->high_msg, c.messages - 1);
  // The freed frame keeps its size; the data file and the index keep
  // theirs, the last index record now blank.
  ASSERT_EQ(area.free.size(), 1u);
  EXPECT_EQ(area.free[0].header.frame_length, killed_length);
  EXPECT_EQ(DataBytes().size(), static_cast<size_t>(area.base.end_frame));
  EXPECT_EQ(IndexBytes().size(), index_size);
  ASSERT_EQ(area.index.size(), c.messages);
  EXPECT_EQ(area.index.back().idxofs, 0);
  EXPECT_EQ(area.index.back().umsgid, native::kBlankUid);
  EXPECT_EQ(area.base.uid, c.messages + 1) << "UIDs are not given back";
  // The library reads the same area back.
  for (size_t i = 0; i < uids.size(); ++i) {
    EXPECT_EQ(OpenText(static_cast<uint32_t>(i + 1)), "text " + std::to_string(uids[i]));
  }
}

INSTANTIATE_TEST_SUITE_P(Kills, KillOneTest,
                         ::testing::Values(KillCase{"Only", 1, 1}, KillCase{"First", 4, 1},
                                           KillCase{"Middle", 4, 2}, KillCase{"Last", 4, 4}),
                         [](const ::testing::TestParamInfo<KillCase>& info) {
                           return info.param.name;
                         });

TEST_F(NativeKillTest, KillsUnderLockAreaReachTheFilesAtUnlock) {
  AreaBuilder builder = Messages(4);
  ASSERT_NE(Open(builder), nullptr);
  ASSERT_EQ(area_->ops->LockArea(area_), 0);
  ASSERT_EQ(Kill(2), 0);
  ASSERT_EQ(Kill(3), 0);  // the old message 4
  EXPECT_EQ(OpenText(2), "text 3");
  ASSERT_EQ(area_->ops->UnlockArea(area_), 0);
  ExpectArea(base(), {builder.Offset(0), builder.Offset(2)}, {1, 3},
             {builder.Offset(1), builder.Offset(3)});
}

TEST_F(NativeKillTest, FreedFramesJoinTheChainInOrderAndStaySeparate) {
  AreaBuilder builder = Messages(4);
  const size_t old_free = builder.AddFree(100);
  ASSERT_NE(Open(builder), nullptr);
  // Messages 2 and 3 lie next to each other: freed, they stay two frames.
  ASSERT_EQ(Kill(3), 0);
  ASSERT_EQ(Kill(2), 0);
  ExpectArea(base(), {builder.Offset(0), builder.Offset(3)}, {1, 4},
             {builder.Offset(old_free), builder.Offset(2), builder.Offset(1)});
}

struct PositionCase {
  const char* name;
  uint32_t current;  // opened before the kill
  uint32_t killed;
  uint32_t current_after;
  // Texts that CURRENT_MSG, PREVIOUS_MSG and NEXT_MSG then open ("" none).
  const char* current_text;
  const char* previous_text;
  const char* next_text;
};

void PrintTo(const PositionCase& c, std::ostream* os) { *os << c.name; }

class KillPositionTest : public NativeKillTest,
                         public ::testing::WithParamInterface<PositionCase> {};

TEST_P(KillPositionTest, CurrentPositionFollowsTheRemoval) {
  const PositionCase& c = GetParam();
  ASSERT_NE(Open(Messages(5)), nullptr);
  if (c.current != 0) {
    ASSERT_EQ(OpenText(c.current), "text " + std::to_string(c.current));
  }
  ASSERT_EQ(Kill(c.killed), 0) << last_error;
  EXPECT_EQ(area_->current_msg, c.current_after);
  EXPECT_EQ(area_->num_msg, 4u);

  const native::Bvd* bvd = BvdOf(area_);
  const std::vector<int32_t> chain = Offsets(Contents().messages);
  ASSERT_EQ(chain.size(), 4u);
  auto frame_of = [&chain](uint32_t n) { return n >= 1 && n <= chain.size() ? chain[n - 1] : 0; };
  EXPECT_EQ(bvd->foCurMsg, frame_of(c.current_after));
  EXPECT_EQ(bvd->foPrevMsg, frame_of(c.current_after - 1));
  EXPECT_EQ(bvd->foNextMsg, frame_of(c.current_after + 1));
  EXPECT_EQ(bvd->foFirst, chain.front());
  EXPECT_EQ(bvd->foLast, chain.back());

  // Each relative open starts again from the same position.
  const uint32_t position = c.current_after;
  auto opened_from_position = [&](uint32_t relative) {
    if (position == 0) {
      EXPECT_EQ(OpenMsg(MODE_READ, 0), nullptr);  // rewind back to it
    } else {
      EXPECT_EQ(OpenText(position), c.current_text);
    }
    return OpenText(relative);
  };
  EXPECT_EQ(opened_from_position(CURRENT_MSG), c.current_text);
  EXPECT_EQ(opened_from_position(PREVIOUS_MSG), c.previous_text);
  EXPECT_EQ(opened_from_position(NEXT_MSG), c.next_text);
}

INSTANTIATE_TEST_SUITE_P(
    Positions, KillPositionTest,
    ::testing::Values(
        // The current message goes: the one before it becomes current.
        PositionCase{"CurrentInTheMiddle", 3, 3, 2, "text 2", "text 1", "text 4"},
        PositionCase{"CurrentLast", 5, 5, 4, "text 4", "text 3", ""},
        // The current message 1 goes: the position rewinds.
        PositionCase{"CurrentFirst", 1, 1, 0, "", "", "text 2"},
        PositionCase{"BeforeCurrent", 3, 2, 2, "text 3", "text 1", "text 4"},
        PositionCase{"TwoBeforeCurrent", 4, 2, 3, "text 4", "text 3", "text 5"},
        PositionCase{"AfterCurrent", 3, 4, 3, "text 3", "text 2", "text 5"},
        PositionCase{"FarAfterCurrent", 2, 5, 2, "text 2", "text 1", "text 3"},
        PositionCase{"FirstWhileRewound", 0, 1, 0, "", "", "text 2"},
        PositionCase{"LastWhileRewound", 0, 5, 0, "", "", "text 1"}),
    [](const ::testing::TestParamInfo<PositionCase>& info) { return info.param.name; });

TEST_F(NativeKillTest, NumbersThatAreNoMessagesChangeNothing) {
  ASSERT_NE(Open(Messages(3)), nullptr);
  ASSERT_EQ(OpenText(2), "text 2");
  const std::vector<uint8_t> data = DataBytes();
  const std::vector<uint8_t> index = IndexBytes();
  for (uint32_t number : {0u, 4u, uint32_t{CURRENT_MSG}, uint32_t{PREVIOUS_MSG}, uint32_t{NEXT_MSG}}) {
    EXPECT_EQ(Kill(number), -1) << number;
    EXPECT_EQ(last_error, ERR_NOT_FOUND) << number;
  }
  EXPECT_EQ(area_->ops->KillMessage(nullptr, 1), -1);
  EXPECT_EQ(last_error, ERR_BAD_HANDLE);
  EXPECT_EQ(DataBytes(), data);
  EXPECT_EQ(IndexBytes(), index);
  EXPECT_EQ(area_->num_msg, 3u);
}

TEST_F(NativeKillTest, FrameThatHoldsNoMessageIsNotKilled) {
  // A damaged index sends message 2 to a free frame, or to one of an
  // unknown type: the kill fails and the files stay as they were.
  struct Damage {
    const char* name;
    std::function<void(AreaBuilder&)> apply;
  } damages[] = {
      {"free frame",
       [](AreaBuilder& b) {
         const size_t free_piece = b.AddFree(64);
         b.EditIndex(1, [&b, free_piece](native::IndexRecord& r) { r.idxofs = b.Offset(free_piece); });
       }},
      {"unknown type",
       [](AreaBuilder& b) {
         b.EditFrame(b.MessagePiece(1), [](FrameHeader& f) { f.frame_type = 2; });
       }},
  };
  for (const Damage& damage : damages) {
    SCOPED_TRACE(damage.name);
    AreaBuilder builder = Messages(3);
    damage.apply(builder);
    ASSERT_NE(Open(builder), nullptr);
    const std::vector<uint8_t> data = DataBytes();
    const std::vector<uint8_t> index = IndexBytes();
    EXPECT_EQ(Kill(2), -1);
    EXPECT_EQ(last_error, ERR_BAD_FILE);
    EXPECT_EQ(DataBytes(), data);
    EXPECT_EQ(IndexBytes(), index);
    EXPECT_EQ(area_->num_msg, 3u);
    TearDown();
  }
}

// A message that another handle is still creating or replacing is busy:
// the kill answers ERR_SHARING (try again later) and changes nothing.
TEST_F(NativeKillTest, MessageBeingCreatedOrReplacedIsBusy) {
  struct Busy {
    const char* name;
    uint32_t open_number;  // MODE_CREATE: 0 a new message, else a replacement
    bool write_first_piece;
    uint32_t killed;
  } cases[] = {
      {"new, nothing written", 0, false, 4},
      {"new, first of two pieces written", 0, true, 4},
      {"replacement, nothing written", 2, false, 2},
      {"replacement, first of two pieces written", 2, true, 2},
  };
  for (const Busy& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_NE(Open(Messages(3)), nullptr);
    AreaHandle* writer = OpenArea(base().c_str(), OPEN_EXISTING, AREA_TYPE_NATIVE);
    ASSERT_NE(writer, nullptr);
    MsgHandle* msg = writer->ops->OpenMessage(writer, MODE_CREATE, c.open_number);
    ASSERT_NE(msg, nullptr) << last_error;
    MessageHeader header{};
    const uint8_t piece[] = "first piece";
    if (c.write_first_piece) {
      ASSERT_EQ(writer->ops->WriteMessage(msg, 0, &header, piece, sizeof piece, 2 * sizeof piece, 0, nullptr), 0);
    }
    const std::vector<uint8_t> data = DataBytes();
    const std::vector<uint8_t> index = IndexBytes();
    EXPECT_EQ(Kill(c.killed), -1);
    EXPECT_EQ(last_error, ERR_SHARING);
    EXPECT_EQ(DataBytes(), data);
    EXPECT_EQ(IndexBytes(), index);
    ASSERT_EQ(writer->ops->CloseArea(writer), 0);  // closes the message
    for (const std::string& violation : CheckAreaInvariants(base())) ADD_FAILURE() << violation;
    TearDown();
  }
}

// The last number belongs to a new message that has no frame yet: the
// last frame of the chain is that of the message before it, and killing
// that one must move last_frame, or the new message is linked behind a
// free frame when it is written.
TEST_F(NativeKillTest, KillOfTheLastFrameBeforeAMessageWithoutFrameMovesTheChainEnd) {
  AreaBuilder builder = Messages(3);
  ASSERT_NE(Open(builder), nullptr);
  AreaHandle* writer = OpenArea(base().c_str(), OPEN_EXISTING, AREA_TYPE_NATIVE);
  ASSERT_NE(writer, nullptr);
  MsgHandle* msg = writer->ops->OpenMessage(writer, MODE_CREATE, 0);
  ASSERT_NE(msg, nullptr);
  ASSERT_EQ(Kill(3), 0) << last_error;
  EXPECT_EQ(Contents().base.last_frame, builder.Offset(1));
  MessageHeader header{};
  std::strcpy(header.subject, "new");
  const uint8_t text[] = "text new";
  ASSERT_EQ(writer->ops->WriteMessage(msg, 0, &header, text, 8, 8, 0, nullptr), 0) << last_error;
  ASSERT_EQ(writer->ops->CloseMessage(msg), 0);
  ASSERT_EQ(writer->ops->CloseArea(writer), 0);
  for (const std::string& violation : CheckAreaInvariants(base())) ADD_FAILURE() << violation;
  EXPECT_EQ(Contents().IndexUids(), (std::vector<uint32_t>{1, 2, 4}));
  EXPECT_EQ(OpenText(3), "text new");
}

TEST_F(NativeKillTest, LockHeldElsewhereRefusesTheKill) {
  InitRecord init{};
  init.default_zone = 1;
  ASSERT_EQ(LibraryInit(&init), 0);
  ASSERT_NE(Open(Messages(2)), nullptr);
  // A second open of the area holds the byte-range lock, as another
  // process would.
  AreaHandle* other = OpenArea(base().c_str(), OPEN_EXISTING, AREA_TYPE_NATIVE);
  ASSERT_NE(other, nullptr);
  ASSERT_EQ(other->ops->LockArea(other), 0);
  const std::vector<uint8_t> data = DataBytes();
  {
    platform::FaultEnv no_sleep;  // lock retries cost no time
    platform::ScopedEnv scoped(&no_sleep);
    no_sleep.Plan(0);
    EXPECT_EQ(Kill(1), -1);
    EXPECT_EQ(last_error, ERR_SHARING);
  }
  EXPECT_EQ(DataBytes(), data);
  EXPECT_EQ(area_->num_msg, 2u);
  EXPECT_EQ(other->ops->UnlockArea(other), 0);
  EXPECT_EQ(other->ops->CloseArea(other), 0);
  EXPECT_EQ(Kill(1), 0);
  EXPECT_EQ(Contents().base.num_msg, 1u);
}

TEST_F(NativeKillTest, FailedWriteStillEndsTheExclusiveSection) {
  ASSERT_NE(Open(Messages(3)), nullptr);
  {
    platform::FaultEnv faults;
    platform::ScopedEnv scoped(&faults);
    // Writes of a kill: the predecessor's link (1), the successor's (2), ...
    faults.Plan(1, platform::kFaultWrite);
    EXPECT_EQ(Kill(2), -1);
    EXPECT_EQ(last_error, ERR_WRITE);
    EXPECT_TRUE(faults.fired());
  }
  EXPECT_FALSE(BvdOf(area_)->fHaveExclusive);
  EXPECT_EQ(BvdOf(area_)->lock_depth, 0u);
  EXPECT_EQ(area_->num_msg, 3u);
  // Nothing was changed, so the kill can be made again.
  ASSERT_EQ(Kill(2), 0);
  EXPECT_EQ(Contents().base.num_msg, 2u);
}

TEST_F(NativeKillTest, NumberGoneSinceTheLookupIsNotKilled) {
  // Message 3 is current; then another program removes it, leaving its
  // frame where it was (here: a frame on no chain), and two messages.
  AreaBuilder builder = Messages(3);
  ASSERT_NE(Open(builder), nullptr);
  ASSERT_EQ(OpenText(3), "text 3");
  AreaBuilder other = Messages(2);
  MessageSpec orphan = Msg("From", "To 3", "Subject", "text 3");
  orphan.uid = 3;
  other.AddOrphan(orphan);
  other.Write(base());
  const std::vector<uint8_t> data = DataBytes();
  const std::vector<uint8_t> index = IndexBytes();

  EXPECT_EQ(Kill(3), -1);
  EXPECT_EQ(last_error, ERR_NOT_FOUND);
  EXPECT_EQ(area_->num_msg, 2u);
  EXPECT_EQ(DataBytes(), data);
  EXPECT_EQ(IndexBytes(), index);
}

}  // namespace
}  // namespace brevel::testing
