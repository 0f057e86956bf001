// The index cache: segment arithmetic at load, appends and their file
// reservation, removal on disk and in memory, and the write-back.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "core/brevel.h"
#include "native/bv_idx.h"
#include "native/bv_types.h"
#include "native_area/area_fixture.h"
#include "platform/fault_env.h"
#include "util/temp_dir.h"

namespace brevel::testing {
namespace {

using native::BvdOf;
using native::IndexCache;
using native::IndexRecord;

constexpr uint32_t kMax = native::SEGMENT_MAX_RECORDS;

class IndexCacheTest : public LibraryAreaTest {
 protected:
  // Opens an area of `count` numbered records (plus `spare` blank ones in
  // the file behind them).
  IndexCache* Open(uint32_t count, uint32_t spare = 0) {
    auto records = NumberedRecords(count);
    records.resize(count + spare, native::BlankIndexRecord());
    WriteArea(base_, HeaderWithMessages(count), records);
    area_ = OpenArea(base_.c_str(), OPEN_EXISTING, AREA_TYPE_NATIVE);
    EXPECT_NE(area_, nullptr) << last_error;
    return area_ == nullptr ? nullptr : BvdOf(area_)->hix;
  }

  // The caller's part of a new message: the record goes in at num_msg + 1,
  // then the count rises.
  bool AddMessage(IndexCache* hix, uint32_t uid) {
    if (!native::IndexSet(hix, area_->num_msg + 1, NumberedRecord(uid))) return false;
    area_->num_msg += 1;
    area_->high_msg += 1;
    return true;
  }

  std::vector<std::pair<uint32_t, uint32_t>> Segments(const IndexCache* hix) {
    std::vector<std::pair<uint32_t, uint32_t>> shape;
    for (uint16_t i = 0; i < hix->segment_count; ++i) {
      shape.emplace_back(hix->segments[i].dwUsed, hix->segments[i].dwMax);
    }
    return shape;
  }

  AreaHandle* area_ = nullptr;
};

using Shape = std::vector<std::pair<uint32_t, uint32_t>>;

TEST_F(IndexCacheTest, SegmentsAtLoad) {
  struct Case {
    uint32_t count;
    Shape shape;
  } cases[] = {
      {0, {{0, 16}}},
      {5, {{5, 21}}},
      {2720, {{2720, kMax}}},
      {kMax, {{kMax, kMax}, {0, 16}}},
      {kMax + 1, {{kMax, kMax}, {1, 17}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.count);
    IndexCache* hix = Open(c.count);
    ASSERT_NE(hix, nullptr);
    ASSERT_TRUE(native::IndexBegin(hix));
    EXPECT_EQ(Segments(hix), c.shape);
    EXPECT_EQ(native::IndexByteCount(hix), c.count * 12);
    IndexRecord record;
    if (c.count > 0) {
      ASSERT_TRUE(native::IndexGet(hix, c.count, &record));
      EXPECT_EQ(record.umsgid, c.count);
      ASSERT_TRUE(native::IndexGet(hix, 1, &record));
      EXPECT_EQ(record.idxofs, NumberedRecord(1).idxofs);
    }
    EXPECT_TRUE(native::IndexEnd(hix));
    EXPECT_EQ(area_->ops->CloseArea(area_), 0);
  }
}

TEST_F(IndexCacheTest, AppendsGrowTheLastSegmentThenStartANewOne) {
  IndexCache* hix = Open(0);
  ASSERT_TRUE(native::IndexBegin(hix));
  for (uint32_t uid = 1; uid <= 17; ++uid) ASSERT_TRUE(AddMessage(hix, uid));
  EXPECT_EQ(Segments(hix), (Shape{{17, 32}}));
  ASSERT_TRUE(native::IndexEnd(hix));
  EXPECT_EQ(ReadFileBytes(Index()), IndexBytes(NumberedRecords(17)));
}

// A segment grown 16 records at a time from 16 would pass 2730 (2720 +
// 16); it stops at 2730 and the next append starts a new segment.
TEST_F(IndexCacheTest, GrowthStopsAtTheLargestSegment) {
  IndexCache* hix = Open(0);
  ASSERT_TRUE(native::IndexBegin(hix));
  for (uint32_t uid = 1; uid <= kMax + 1; ++uid) ASSERT_TRUE(AddMessage(hix, uid));
  EXPECT_EQ(Segments(hix), (Shape{{kMax, kMax}, {1, 16}}));
  ASSERT_TRUE(native::IndexEnd(hix));
  EXPECT_EQ(ReadFileBytes(Index()), IndexBytes(NumberedRecords(kMax + 1)));
}

TEST_F(IndexCacheTest, AppendOverAFullSegment) {
  IndexCache* hix = Open(2720);
  ASSERT_TRUE(native::IndexBegin(hix));
  for (uint32_t uid = 2721; uid <= kMax + 1; ++uid) ASSERT_TRUE(AddMessage(hix, uid));
  EXPECT_EQ(Segments(hix), (Shape{{kMax, kMax}, {1, 16}}));
  IndexRecord record;
  ASSERT_TRUE(native::IndexGet(hix, kMax + 1, &record));
  EXPECT_EQ(record.umsgid, kMax + 1);
  ASSERT_TRUE(native::IndexEnd(hix));
  EXPECT_EQ(ReadFileBytes(Index()), IndexBytes(NumberedRecords(kMax + 1)));
}

// The file is lengthened 64 records ahead of memory before memory grows
// past it, and cut back to num_msg records at the write-back.
TEST_F(IndexCacheTest, ReservationAheadOfAppendsAndTheCutAtTheEnd) {
  IndexCache* hix = Open(3);
  ASSERT_TRUE(native::IndexBegin(hix));
  ASSERT_TRUE(AddMessage(hix, 4));
  EXPECT_EQ(ReadFileBytes(Index()).size(), 3u * 12);  // the file still had room
  ASSERT_TRUE(AddMessage(hix, 5));
  const auto reserved = ReadFileBytes(Index());
  ASSERT_EQ(reserved.size(), (4u + 64) * 12);
  const IndexRecord last = RecordAt(reserved, 68);
  EXPECT_EQ(last.idxofs, 0);
  EXPECT_EQ(last.umsgid, native::kBlankUid);
  EXPECT_EQ(last.hash, native::kBlankHash);
  EXPECT_EQ(hix->file_records, 68u);
  ASSERT_TRUE(native::IndexEnd(hix));
  EXPECT_EQ(ReadFileBytes(Index()), IndexBytes(NumberedRecords(5)));
}

TEST_F(IndexCacheTest, GetAndSetOnDiskAndInMemory) {
  IndexCache* hix = Open(3);
  IndexRecord record;
  ASSERT_TRUE(native::IndexGet(hix, 2, &record));
  EXPECT_EQ(record.umsgid, 2u);
  ASSERT_TRUE(native::IndexSet(hix, 2, IndexRecord{9000, 2, 1}));
  EXPECT_EQ(RecordAt(ReadFileBytes(Index()), 2).idxofs, 9000);
  // On disk, a write at num_msg + 1 lengthens the file.
  ASSERT_TRUE(native::IndexSet(hix, 4, NumberedRecord(4)));
  EXPECT_EQ(ReadFileBytes(Index()).size(), 48u);

  last_error = ERR_NONE;
  EXPECT_FALSE(native::IndexGet(hix, 5, &record));
  EXPECT_EQ(last_error, ERR_BAD_FILE);
  last_error = ERR_NONE;
  EXPECT_FALSE(native::IndexGet(hix, 0, &record));
  EXPECT_EQ(last_error, ERR_BAD_FILE);

  ASSERT_TRUE(native::IndexBegin(hix));  // num_msg is still 3
  last_error = ERR_MSGS_OPEN;
  EXPECT_FALSE(native::IndexGet(hix, 4, &record));
  EXPECT_FALSE(native::IndexGet(hix, 0, &record));
  EXPECT_FALSE(native::IndexSet(hix, 5, NumberedRecord(5)));
  EXPECT_EQ(last_error, ERR_MSGS_OPEN);  // unchanged
  ASSERT_TRUE(native::IndexSet(hix, 1, IndexRecord{8000, 1, 1}));
  ASSERT_TRUE(native::IndexGet(hix, 1, &record));
  EXPECT_EQ(record.idxofs, 8000);
  EXPECT_EQ(RecordAt(ReadFileBytes(Index()), 1).idxofs, NumberedRecord(1).idxofs);
  ASSERT_TRUE(native::IndexEnd(hix));
  EXPECT_EQ(RecordAt(ReadFileBytes(Index()), 1).idxofs, 8000);
}

// Removing message 3 of 5 on disk and in memory leaves the same file:
// records 1, 2, 4, 5 and a blank one.
TEST_F(IndexCacheTest, RemovalOnDiskAndInMemoryGiveTheSameFile) {
  std::vector<IndexRecord> expected = NumberedRecords(5);
  expected.erase(expected.begin() + 2);
  expected.push_back(native::BlankIndexRecord());

  IndexCache* hix = Open(5);
  IndexRecord removed;
  ASSERT_TRUE(native::IndexRemove(hix, 3, &removed, false, nullptr));
  EXPECT_EQ(removed.umsgid, 3u);
  const auto on_disk = ReadFileBytes(Index());
  EXPECT_EQ(on_disk, IndexBytes(expected));
  area_->ops->CloseArea(area_);

  hix = Open(5);
  ASSERT_TRUE(native::IndexBegin(hix));
  removed = IndexRecord{};
  ASSERT_TRUE(native::IndexRemove(hix, 3, &removed, false, nullptr));
  EXPECT_EQ(removed.umsgid, 3u);
  EXPECT_EQ(native::IndexByteCount(hix), 60u);  // a blank record keeps the count
  area_->num_msg -= 1;  // what the caller's renumbering does
  area_->high_msg -= 1;
  ASSERT_TRUE(native::IndexEnd(hix));
  EXPECT_EQ(ReadFileBytes(Index()), on_disk);
}

TEST_F(IndexCacheTest, RemovalOnDiskMovesMoreThanOnePiece) {
  const uint32_t count = 1500;  // 18000 bytes: three 8192-byte pieces
  IndexCache* hix = Open(count);
  ASSERT_TRUE(native::IndexRemove(hix, 1, nullptr, false, nullptr));
  std::vector<IndexRecord> expected = NumberedRecords(count);
  expected.erase(expected.begin());
  expected.push_back(native::BlankIndexRecord());
  EXPECT_EQ(ReadFileBytes(Index()), IndexBytes(expected));

  last_error = ERR_NONE;
  EXPECT_FALSE(native::IndexRemove(hix, count + 1, nullptr, false, nullptr));
  EXPECT_EQ(last_error, ERR_BAD_FILE);
  EXPECT_EQ(ReadFileBytes(Index()).size(), count * 12u);  // not lengthened
}

// Lookups remember the segment they found, so that a run of lookups from
// one message to the next does not count through every segment before it.
// Against a plain copy of the records: runs up and down, lookups anywhere,
// changes, removals in early segments (which move every later segment's
// first number) and new messages, over several segments.
TEST_F(IndexCacheTest, LookupsAcrossSegmentsMatchAPlainCopy) {
  IndexCache* hix = Open(3 * kMax + 100);
  ASSERT_TRUE(native::IndexBegin(hix));
  std::vector<IndexRecord> memory = NumberedRecords(3 * kMax + 100);
  std::mt19937 random(5);
  uint32_t next_uid = 100000;
  auto check = [&](uint32_t n) {
    IndexRecord got;
    ASSERT_TRUE(native::IndexGet(hix, n, &got)) << n;
    ASSERT_EQ(got.umsgid, memory[n - 1].umsgid) << n;
    ASSERT_EQ(got.idxofs, memory[n - 1].idxofs) << n;
  };
  for (int step = 0; step < 400; ++step) {
    const uint32_t live = area_->num_msg;
    const uint32_t n = 1 + static_cast<uint32_t>(random() % live);
    switch (random() % 6) {
      case 0:  // a run upwards
        for (uint32_t k = n; k <= std::min(live, n + 300); ++k) check(k);
        break;
      case 1:  // a run downwards
        for (uint32_t k = n; k >= 1 && k + 300 > n; --k) check(k);
        break;
      case 2:
        check(n);
        break;
      case 3: {
        const IndexRecord changed = NumberedRecord(next_uid++);
        ASSERT_TRUE(native::IndexSet(hix, n, changed));
        memory[n - 1] = changed;
        break;
      }
      case 4: {
        // Mostly in the first segments, so that later ones start lower.
        const uint32_t gone = random() % 2 ? 1 + static_cast<uint32_t>(random() % kMax) : n;
        IndexRecord removed;
        ASSERT_TRUE(native::IndexRemove(hix, gone, &removed, false, nullptr));
        ASSERT_EQ(removed.umsgid, memory[gone - 1].umsgid);
        memory.erase(memory.begin() + (gone - 1));
        memory.push_back(native::BlankIndexRecord());
        area_->num_msg -= 1;
        area_->high_msg -= 1;
        break;
      }
      default: {
        const IndexRecord added = NumberedRecord(next_uid);
        ASSERT_TRUE(AddMessage(hix, next_uid++));
        if (area_->num_msg <= memory.size()) {
          memory[area_->num_msg - 1] = added;
        } else {
          memory.push_back(added);
        }
        break;
      }
    }
    ASSERT_EQ(native::IndexByteCount(hix), memory.size() * 12u) << "step " << step;
  }
  for (uint32_t k = 1; k <= memory.size(); ++k) check(k);
  ASSERT_TRUE(native::IndexEnd(hix));
  // The file holds the messages' records and, like a removal on disk
  // leaves it, blank ones behind them.
  const auto file = ReadFileBytes(Index());
  ASSERT_GE(file.size(), area_->num_msg * 12u);
  ASSERT_LE(file.size(), memory.size() * 12u);
  memory.resize(file.size() / 12);
  EXPECT_EQ(file, IndexBytes(memory));
}

TEST_F(IndexCacheTest, NestedBeginAndEndLoadOnceAndWriteOnce) {
  IndexCache* hix = Open(4);
  CountingEnv env;
  platform::ScopedEnv scoped(&env);
  ASSERT_TRUE(native::IndexBegin(hix));
  const int reads_after_load = env.read_calls;
  ASSERT_TRUE(native::IndexBegin(hix));
  EXPECT_EQ(env.read_calls, reads_after_load);
  ASSERT_TRUE(native::IndexSet(hix, 2, IndexRecord{4242, 2, 2}));
  ASSERT_TRUE(native::IndexEnd(hix));
  EXPECT_EQ(env.write_calls, 0);
  EXPECT_EQ(env.set_length_calls, 0);
  EXPECT_EQ(hix->load_depth, 1);
  ASSERT_TRUE(native::IndexEnd(hix));
  EXPECT_EQ(env.write_calls, 1);
  EXPECT_EQ(RecordAt(ReadFileBytes(Index()), 2).idxofs, 4242);
  EXPECT_FALSE(native::IndexEnd(hix));  // not in memory
}

// A lookup outside the lock must not write: the file keeps the blank
// records another program reserved, and records it changed meanwhile.
TEST_F(IndexCacheTest, UnchangedCacheLeavesTheFileAlone) {
  IndexCache* hix = Open(3, 64);
  const auto before = ReadFileBytes(Index());
  CountingEnv env;
  platform::ScopedEnv scoped(&env);
  ASSERT_TRUE(native::IndexBegin(hix));
  IndexRecord record;
  ASSERT_TRUE(native::IndexGet(hix, 2, &record));
  ASSERT_TRUE(native::IndexEnd(hix));
  EXPECT_EQ(env.write_calls, 0);
  EXPECT_EQ(env.set_length_calls, 0);
  EXPECT_EQ(ReadFileBytes(Index()), before);
}

TEST_F(IndexCacheTest, ChangedRangeIsClearedByTheWriteBack) {
  IndexCache* hix = Open(3);
  ASSERT_TRUE(native::IndexBegin(hix));
  ASSERT_TRUE(native::IndexSet(hix, 2, IndexRecord{2222, 2, 2}));
  ASSERT_TRUE(native::IndexEnd(hix));
  // Another program changes record 2 after the write-back.
  auto changed = ReadFileBytes(Index());
  auto records = NumberedRecords(3);
  records[1] = IndexRecord{3333, 2, 2};
  WriteFileBytes(Index(), IndexBytes(records));

  ASSERT_TRUE(native::IndexBegin(hix));
  ASSERT_TRUE(native::IndexEnd(hix));
  EXPECT_EQ(RecordAt(ReadFileBytes(Index()), 2).idxofs, 3333);
}

TEST_F(IndexCacheTest, ShortIndexAtBeginLeavesTheCacheOnDisk) {
  WriteArea(base_, HeaderWithMessages(5), NumberedRecords(4));
  area_ = OpenArea(base_.c_str(), OPEN_EXISTING, AREA_TYPE_NATIVE);
  ASSERT_NE(area_, nullptr);
  IndexCache* hix = BvdOf(area_)->hix;
  EXPECT_FALSE(native::IndexBegin(hix));
  EXPECT_EQ(last_error, ERR_BAD_FILE);
  EXPECT_EQ(hix->load_depth, 0);
  EXPECT_EQ(hix->segment_count, 0);
  EXPECT_EQ(native::IndexByteCount(hix), 48u);  // the file's length on disk
}

TEST_F(IndexCacheTest, FailedWriteBackReportsAndReleasesMemory) {
  IndexCache* hix = Open(3);
  ASSERT_TRUE(native::IndexBegin(hix));
  ASSERT_TRUE(native::IndexSet(hix, 3, IndexRecord{3000, 3, 3}));
  {
    platform::FaultEnv faults;
    faults.Plan(1, platform::kFaultWrite, platform::FaultKind::kShortWrite);
    platform::ScopedEnv scoped(&faults);
    EXPECT_FALSE(native::IndexEnd(hix));
  }
  EXPECT_EQ(last_error, ERR_WRITE);
  EXPECT_EQ(hix->load_depth, 0);
  EXPECT_EQ(hix->segment_count, 0);
}

TEST_F(IndexCacheTest, CheckOfTheHandle) {
  IndexCache* hix = Open(1);
  IndexCache forged = *hix;
  forged.id = 0;
  IndexRecord record;
  EXPECT_DEATH(
      {
        dup2(2, 1);  // the message goes to standard output
        native::IndexGet(&forged, 1, &record);
      },
      "Assertion failed: hix->id==ID_HIDX, file bv_idx\\.cc, line [0-9]+");
}

}  // namespace
}  // namespace brevel::testing
