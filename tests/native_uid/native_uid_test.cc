// Message numbers and UIDs of a native area, the high-water mark and the
// limits in the BaseHeader.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "core/brevel.h"
#include "native/bv_format.h"
#include "native/bv_types.h"
#include "native_kill/area_fixture.h"
#include "util/area_builder.h"

namespace brevel::testing {
namespace {

// Checks how message numbers and UIDs translate into each other, how the high-water mark follows
// kills, and which calls change the BaseHeader. Most tests start from the area of TensArea, open
// it through the fixture and call the operations table of area_. Results are compared with the
// return value and last_error, and for changes also with the data file as read back from disk.
// Some lookups run again between LockArea and UnlockArea, where the answers must be the same as
// without the lock.
class NativeUidTest : public NativeAreaTest {
 protected:
  // UIDs 10, 20, 30 at numbers 1, 2, 3, and 41 as the next UID to give.
  AreaBuilder TensArea() {
    AreaBuilder builder = WithUids({10, 20, 30});
    // This leaves UIDs 31 to 40 below the next UID but without a message, the gap that the lookups
    // of 35 and 40 need.
    builder.EditBase([](native::BaseHeader& h) { h.uid = 41; });
    return builder;
  }
  uint32_t Lookup(uint32_t uid, uint16_t mode) { return area_->ops->UidToNumber(area_, uid, mode); }
};

// The last three fields are expected message numbers, with 0 for no match. UID 25 lies between 20
// and 30, so it gives 0 exactly, 2 downwards and 3 upwards.
struct LookupCase {
  uint32_t uid;
  uint32_t exact;
  uint32_t next_lower;
  // With no higher message the last one is expected as long as the UID is below the next UID: 35
  // gives 3, but 41 gives 0.
  uint32_t next_higher;
};

// Every UID below 41 can still lead to a message with LOOKUP_NEXT_HIGHER;
// 41 and above cannot.
const LookupCase kLookups[] = {
    {20, 2, 2, 2}, {10, 1, 1, 1},  {30, 3, 3, 3},  {25, 0, 2, 3}, {15, 0, 1, 2},
    {5, 0, 0, 1},  {1, 0, 0, 1},   {35, 0, 3, 3},  {40, 0, 3, 3}, {41, 0, 3, 0},
    {50, 0, 3, 0}, {0xFFFFFFFF, 0, 3, 0}, {0, 0, 0, 0},
};

void ExpectLookups(AreaHandle* area, const char* where) {
  for (const LookupCase& c : kLookups) {
    struct {
      uint16_t mode;
      uint32_t expected;
    } modes[] = {{LOOKUP_EXACT, c.exact},
                 {LOOKUP_NEXT_LOWER, c.next_lower},
                 {LOOKUP_NEXT_HIGHER, c.next_higher},
                 {7, c.exact}};  // an unknown mode is an exact lookup
    for (const auto& m : modes) {
      // Reset before each lookup, or an ERR_NOT_FOUND left by an earlier row would satisfy the
      // check below.
      last_error = ERR_NONE;
      EXPECT_EQ(area->ops->UidToNumber(area, c.uid, m.mode), m.expected)
          << where << ": uid " << c.uid << " mode " << m.mode;
      if (m.expected == 0) {
        EXPECT_EQ(last_error, ERR_NOT_FOUND) << where << ": uid " << c.uid;
      }
    }
  }
}

TEST_F(NativeUidTest, UidToNumberInEveryLookupMode) {
  ASSERT_NE(Open(TensArea()), nullptr);
  ExpectLookups(area_, "index on disk");
  ASSERT_EQ(area_->ops->LockArea(area_), 0);
  ExpectLookups(area_, "index held by LockArea");
  EXPECT_EQ(area_->ops->UnlockArea(area_), 0);
}

// The same table must hold with five blank records in the index: 35 upwards still gives 3, not the
// number of a blank.
TEST_F(NativeUidTest, BlankRecordsBehindTheLastMessageAreNoMessages) {
  AreaBuilder builder = TensArea();
  builder.AddBlankIndexRecords(5);
  ASSERT_NE(Open(builder), nullptr);
  ExpectLookups(area_, "blank records on disk");
  ASSERT_EQ(area_->ops->LockArea(area_), 0);
  ExpectLookups(area_, "blank records, locked");
  EXPECT_EQ(area_->ops->UnlockArea(area_), 0);
}

// UIDs 1, 20 and 40 are below the next UID, yet the fallback to the last message has nothing to
// return, so every mode gives 0.
TEST_F(NativeUidTest, AreaWithoutMessagesFindsNoNumber) {
  AreaBuilder builder;
  builder.EditBase([](native::BaseHeader& h) { h.uid = 41; });
  builder.AddBlankIndexRecords(3);
  ASSERT_NE(Open(builder), nullptr);
  for (uint16_t mode : {LOOKUP_EXACT, LOOKUP_NEXT_LOWER, LOOKUP_NEXT_HIGHER}) {
    for (uint32_t uid : {1u, 20u, 40u, 41u, 100u}) {
      last_error = ERR_NONE;
      EXPECT_EQ(Lookup(uid, mode), 0u) << "uid " << uid << " mode " << mode;
      EXPECT_EQ(last_error, ERR_NOT_FOUND);
    }
  }
  EXPECT_EQ(area_->ops->GetHighWater(area_), 0u);
}

// Killing number 3 removes UID 30 and leaves 2 as the last message. UID 30 is still below 41, so
// looking upwards falls back to 2 while the exact lookup fails.
TEST_F(NativeUidTest, LookupAfterAKillUnderLockSkipsTheBlankLeftBehind) {
  ASSERT_NE(Open(TensArea()), nullptr);
  ASSERT_EQ(area_->ops->LockArea(area_), 0);
  ASSERT_EQ(area_->ops->KillMessage(area_, 3), 0);
  EXPECT_EQ(Lookup(35, LOOKUP_NEXT_HIGHER), 2u);
  EXPECT_EQ(Lookup(30, LOOKUP_NEXT_HIGHER), 2u);
  EXPECT_EQ(Lookup(30, LOOKUP_EXACT), 0u);
  EXPECT_EQ(Lookup(30, LOOKUP_NEXT_LOWER), 2u);
  EXPECT_EQ(area_->ops->UnlockArea(area_), 0);
  // Asked again after the unlock, when the lookup can no longer rely on the lock being held.
  EXPECT_EQ(Lookup(35, LOOKUP_NEXT_HIGHER), 2u);
}

TEST_F(NativeUidTest, NumberToUid) {
  ASSERT_NE(Open(TensArea()), nullptr);
  // Number 4 is just past the last message; it, 0 and CURRENT_MSG all give UID 0 with
  // ERR_NOT_FOUND.
  struct {
    uint32_t number;
    uint32_t uid;
  } cases[] = {{1, 10}, {2, 20}, {3, 30}, {0, 0}, {4, 0}, {CURRENT_MSG, 0}};
  for (const auto& c : cases) {
    last_error = ERR_NONE;
    EXPECT_EQ(area_->ops->NumberToUid(area_, c.number), c.uid) << c.number;
    if (c.uid == 0) {
      EXPECT_EQ(last_error, ERR_NOT_FOUND) << c.number;
    }
  }
  EXPECT_EQ(area_->ops->NumberToUid(nullptr, 1), 0u);
  EXPECT_EQ(last_error, ERR_BAD_HANDLE);
}

TEST_F(NativeUidTest, HighWaterIsStoredAsAUid) {
  ASSERT_NE(Open(TensArea()), nullptr);
  EXPECT_EQ(area_->ops->GetHighWater(area_), 0u);
  ASSERT_EQ(area_->ops->SetHighWater(area_, 2), 0);
  EXPECT_EQ(Contents().base.high_water, 20u);
  EXPECT_EQ(area_->high_water, 20u);
  EXPECT_EQ(area_->ops->GetHighWater(area_), 2u);

  // The mark keeps its UID while numbers shift; when its message goes, the
  // message before it carries it.
  ASSERT_EQ(area_->ops->KillMessage(area_, 1), 0);
  // UID 20 moved from number 2 to 1 when UID 10 was killed, so the same stored mark now reads as
  // 1.
  EXPECT_EQ(area_->ops->GetHighWater(area_), 1u);
  EXPECT_EQ(Contents().base.high_water, 20u);
  ASSERT_EQ(area_->ops->KillMessage(area_, 1), 0);
  EXPECT_EQ(area_->ops->GetHighWater(area_), 0u) << "only UID 30 is left, above the mark";

  ASSERT_EQ(area_->ops->SetHighWater(area_, 1), 0);
  EXPECT_EQ(Contents().base.high_water, 30u);
  // Number 0 names no message but is accepted: it clears the mark.
  ASSERT_EQ(area_->ops->SetHighWater(area_, 0), 0);
  EXPECT_EQ(Contents().base.high_water, 0u);
  EXPECT_EQ(area_->ops->GetHighWater(area_), 0u);
}

TEST_F(NativeUidTest, SetHighWaterBeyondTheLastMessageWritesNothing) {
  AreaBuilder builder = TensArea();
  // A mark other than 0 makes a wrongly cleared one show up in the byte comparison.
  builder.EditBase([](native::BaseHeader& h) { h.high_water = 10; });
  ASSERT_NE(Open(builder), nullptr);
  const std::vector<uint8_t> before = DataBytes();
  EXPECT_EQ(area_->ops->SetHighWater(area_, 4), -1);
  EXPECT_EQ(last_error, ERR_NOT_FOUND);
  EXPECT_EQ(DataBytes(), before);
  EXPECT_EQ(area_->ops->SetHighWater(nullptr, 1), -1);
  EXPECT_EQ(last_error, ERR_BAD_HANDLE);
  // A bad handle cannot give 0 here, because 0 is the valid answer for an area without a mark.
  EXPECT_EQ(area_->ops->GetHighWater(nullptr), 0xFFFFFFFFu);
  EXPECT_EQ(last_error, ERR_BAD_HANDLE);
}

TEST_F(NativeUidTest, UnreadableIndexKeepsTheHighWaterMark) {
  // The index holds only message 1: the UID of message 2 cannot be had,
  // which must not clear the stored mark.
  AreaBuilder builder = TensArea();
  builder.EditBase([](native::BaseHeader& h) { h.high_water = 10; });
  builder.KeepIndexRecords(1);
  ASSERT_NE(Open(builder), nullptr);
  // Number 2 is within the message count, so the error is ERR_BAD_FILE and not the ERR_NOT_FOUND
  // of a number past the end.
  EXPECT_EQ(area_->ops->SetHighWater(area_, 2), -1);
  EXPECT_EQ(last_error, ERR_BAD_FILE);
  EXPECT_EQ(area_->high_water, 10u);
  EXPECT_EQ(Contents().base.high_water, 10u);
}

TEST_F(NativeUidTest, NextUid) {
  ASSERT_NE(Open(TensArea()), nullptr);
  EXPECT_EQ(area_->ops->GetNextUid(area_), 41u);
  EXPECT_EQ(area_->ops->GetNextUid(nullptr), 0u);
  EXPECT_EQ(last_error, ERR_BAD_HANDLE);
}

// 0xFFFFFFFF leaves a limit as it is. Other values are compared with the current limits, and the
// file must stay identical byte for byte when none differs.
TEST_F(NativeUidTest, SetAreaLimitsWritesOnlyWhenSomethingChanges) {
  AreaBuilder builder = TensArea();
  builder.SetBasePath("original/path");  // any rewrite of the header empties it
  builder.EditBase([](native::BaseHeader& h) {
    h.max_msg = 100;
    // The limit in force is therefore 5, and passing 5 below counts as no change.
    h.skip_msg = 0x00020005;  // the library keeps the low half
    h.keep_days = 30;
  });
  ASSERT_NE(Open(builder), nullptr);
  const std::vector<uint8_t> before = DataBytes();

  struct NoChange {
    uint32_t max_msg, skip_msg, keep_days;
  } no_changes[] = {
      {0xFFFFFFFF, 0xFFFFFFFF, 0xFFFFFFFF},
      {100, 5, 30},
      {100, 0xFFFFFFFF, 30},
  };
  for (const NoChange& c : no_changes) {
    SetAreaLimits(area_, c.max_msg, c.skip_msg, c.keep_days);
    EXPECT_EQ(DataBytes(), before) << c.max_msg << " " << c.skip_msg;
  }

  SetAreaLimits(area_, 200, 0xFFFFFFFF, 0xFFFFFFFF);
  AreaContents image = Contents();
  EXPECT_EQ(image.base.max_msg, 200u);
  EXPECT_EQ(image.base.skip_msg, 5u);
  EXPECT_EQ(image.base.keep_days, 30u);
  // The emptied base path shows that this call did rewrite the header, unlike the calls before it.
  EXPECT_EQ(image.base.base[0], 0);

  // A value with high bits is a change; the header keeps its low half.
  SetAreaLimits(area_, 0xFFFFFFFF, 0x00010007, 0x00010009);
  image = Contents();
  EXPECT_EQ(image.base.max_msg, 200u);
  EXPECT_EQ(image.base.skip_msg, 7u);
  EXPECT_EQ(image.base.keep_days, 9u);
  // The copy in memory must be cut to the low half as well, 7 and not 0x00010007, to agree with
  // the file.
  EXPECT_EQ(native::BvdOf(area_)->skip_msg, 7u);

  last_error = ERR_NONE;
  SetAreaLimits(nullptr, 1, 1, 1);
  EXPECT_EQ(last_error, ERR_BAD_HANDLE);
}

}  // namespace
}  // namespace brevel::testing
