// The byte-range lock, exclusive sections and LockArea / UnlockArea,
// against a second open of the area (OFD locks conflict between two opens
// even in one process) and against a real second process.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "core/brevel.h"
#include "native/bv_area.h"
#include "native/bv_idx.h"
#include "native/bv_lock.h"
#include "native/bv_types.h"
#include "native_area/area_fixture.h"
#include "platform/fault_env.h"
#include "util/temp_dir.h"

namespace brevel::testing {
namespace {

using native::BvdOf;
using native::IndexRecord;

class NativeLockTest : public LibraryAreaTest {
 protected:
  AreaHandle* OpenWithMessages(uint32_t count) {
    WriteArea(base_, HeaderWithMessages(count), NumberedRecords(count));
    AreaHandle* area = OpenArea(base_.c_str(), OPEN_EXISTING, AREA_TYPE_NATIVE);
    EXPECT_NE(area, nullptr) << last_error;
    return area;
  }
  CountingEnv env_;
  platform::ScopedEnv scoped_{&env_};
};

TEST_F(NativeLockTest, ChangeFailsAfterFiveTriesWhileAnotherOpenHoldsTheLock) {
  AreaHandle* area = OpenWithMessages(2);
  ASSERT_NE(area, nullptr);
  OtherOpen other(Data());
  ASSERT_TRUE(other.Lock());

  env_.lock_calls = 0;
  EXPECT_FALSE(native::BeginExclusive(area));
  EXPECT_EQ(last_error, ERR_SHARING);
  EXPECT_EQ(env_.lock_calls, native::LOCK_TRIES);
  EXPECT_EQ(env_.slept, 4u);  // one second between tries, none after the last
  EXPECT_EQ(BvdOf(area)->lock_depth, 0);
  EXPECT_FALSE(BvdOf(area)->fHaveExclusive);

  EXPECT_EQ(area->ops->LockArea(area), -1);
  EXPECT_EQ(last_error, ERR_SHARING);
  EXPECT_EQ(BvdOf(area)->area_lock_depth, 0);
  EXPECT_EQ(BvdOf(area)->lock_depth, 0);

  // Opening reads the header over the locked byte: refused, no retries.
  env_.lock_calls = 0;
  env_.slept = 0;
  EXPECT_EQ(OpenArea(base_.c_str(), OPEN_EXISTING, AREA_TYPE_NATIVE), nullptr);
  EXPECT_EQ(last_error, ERR_SHARING);
  EXPECT_EQ(OpenArea(base_.c_str(), OPEN_CREATE_IF_NEEDED, AREA_TYPE_NATIVE), nullptr);
  EXPECT_EQ(last_error, ERR_SHARING);
  EXPECT_EQ(env_.slept, 0u);
  EXPECT_EQ(ReadFileBytes(Index()).size(), 24u);  // nothing was created over it

  other.Unlock();
  ASSERT_TRUE(native::BeginExclusive(area));
  EXPECT_FALSE(other.CanLock());
  EXPECT_TRUE(native::EndExclusive(area));
  EXPECT_EQ(BvdOf(area)->lock_depth, 0);
  EXPECT_TRUE(other.CanLock());
  EXPECT_EQ(area->ops->CloseArea(area), 0);
}

// A child process takes the area with LockArea and changes it; the parent's
// open and changes are refused until the child lets go, and the parent's
// next change starts from the child's header.
TEST_F(NativeLockTest, LockHeldByAnotherProcess) {
  AreaHandle* area = OpenWithMessages(2);
  ASSERT_NE(area, nullptr);
  int locked[2];
  int release[2];
  ASSERT_EQ(pipe(locked), 0);
  ASSERT_EQ(pipe(release), 0);
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    AreaHandle* mine = OpenArea(base_.c_str(), OPEN_EXISTING, AREA_TYPE_NATIVE);
    bool ok = mine != nullptr && mine->ops->LockArea(mine) == 0 && native::BeginExclusive(mine);
    if (ok) {
      mine->high_water = 2;
      ok = native::EndExclusive(mine);
    }
    char byte = ok ? 'y' : 'n';
    (void)!write(locked[1], &byte, 1);
    (void)!read(release[0], &byte, 1);
    if (mine != nullptr) ok = mine->ops->UnlockArea(mine) == 0 && ok;
    _exit(ok ? 0 : 1);
  }
  char byte = 0;
  ASSERT_EQ(read(locked[0], &byte, 1), 1);
  EXPECT_EQ(byte, 'y');

  EXPECT_EQ(OpenArea(base_.c_str(), OPEN_EXISTING, AREA_TYPE_NATIVE), nullptr);
  EXPECT_EQ(last_error, ERR_SHARING);
  env_.lock_calls = 0;
  EXPECT_EQ(area->ops->LockArea(area), -1);
  EXPECT_EQ(last_error, ERR_SHARING);
  EXPECT_EQ(env_.lock_calls, native::LOCK_TRIES);
  EXPECT_EQ(BvdOf(area)->lock_depth, 0);
  EXPECT_EQ(area->high_water, 0u);

  ASSERT_EQ(write(release[1], "x", 1), 1);
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  for (int fd : {locked[0], locked[1], release[0], release[1]}) close(fd);

  ASSERT_TRUE(native::BeginExclusive(area));
  EXPECT_EQ(area->high_water, 2u);
  EXPECT_TRUE(native::EndExclusive(area));
  EXPECT_EQ(BvdOf(area)->lock_depth, 0);
}

TEST_F(NativeLockTest, NestedLockAreaUnlocksAtTheLastUnlock) {
  AreaHandle* area = OpenWithMessages(3);
  ASSERT_NE(area, nullptr);
  OtherOpen other(Data());
  native::IndexCache* hix = BvdOf(area)->hix;

  ASSERT_EQ(area->ops->LockArea(area), 0);
  ASSERT_EQ(area->ops->LockArea(area), 0);
  EXPECT_EQ(hix->load_depth, 1);  // loaded once
  EXPECT_FALSE(other.CanLock());
  ASSERT_TRUE(native::IndexSet(hix, 2, IndexRecord{5000, 2, 7}));

  EXPECT_EQ(area->ops->UnlockArea(area), 0);
  EXPECT_FALSE(other.CanLock());
  EXPECT_EQ(hix->load_depth, 1);
  EXPECT_EQ(RecordAt(ReadFileBytes(Index()), 2).idxofs, NumberedRecord(2).idxofs);

  EXPECT_EQ(area->ops->UnlockArea(area), 0);
  EXPECT_TRUE(other.CanLock());
  EXPECT_EQ(hix->load_depth, 0);
  EXPECT_EQ(RecordAt(ReadFileBytes(Index()), 2).idxofs, 5000);

  EXPECT_EQ(area->ops->UnlockArea(area), -1);
  EXPECT_EQ(last_error, ERR_NOT_LOCKED);
  EXPECT_EQ(BvdOf(area)->lock_depth, 0);
}

TEST_F(NativeLockTest, ExclusiveSectionsDoNotNest) {
  AreaHandle* area = OpenWithMessages(1);
  ASSERT_NE(area, nullptr);
  EXPECT_FALSE(native::EndExclusive(area));
  EXPECT_EQ(last_error, ERR_NOT_LOCKED);
  ASSERT_TRUE(native::BeginExclusive(area));
  EXPECT_FALSE(native::BeginExclusive(area));
  EXPECT_EQ(last_error, ERR_SHARING);
  EXPECT_EQ(BvdOf(area)->lock_depth, 1);
  EXPECT_TRUE(native::EndExclusive(area));
  EXPECT_EQ(BvdOf(area)->lock_depth, 0);
  EXPECT_FALSE(native::EndExclusive(area));
  EXPECT_EQ(last_error, ERR_NOT_LOCKED);
}

TEST_F(NativeLockTest, ExclusiveSectionStartsFromTheHeaderOnDisk) {
  AreaHandle* area = OpenWithMessages(2);
  ASSERT_NE(area, nullptr);
  area->current_msg = 1;
  native::BaseHeader changed = HeaderWithMessages(3);
  changed.uid = 10;
  changed.high_water = 7;
  changed.max_msg = 40;
  WriteArea(base_, changed, NumberedRecords(3));

  ASSERT_TRUE(native::BeginExclusive(area));
  EXPECT_EQ(area->num_msg, 3u);
  EXPECT_EQ(area->high_msg, 3u);
  EXPECT_EQ(area->high_water, 7u);
  EXPECT_EQ(BvdOf(area)->uid, 10u);
  EXPECT_EQ(BvdOf(area)->max_msg, 40u);
  EXPECT_EQ(area->current_msg, 1u);  // the position is not reset
  EXPECT_TRUE(native::EndExclusive(area));
}

TEST_F(NativeLockTest, ExclusiveSectionInsideLockKeepsTheLock) {
  AreaHandle* area = OpenWithMessages(1);
  ASSERT_NE(area, nullptr);
  OtherOpen other(Data());
  ASSERT_EQ(area->ops->LockArea(area), 0);
  ASSERT_TRUE(native::BeginExclusive(area));
  EXPECT_EQ(BvdOf(area)->lock_depth, 2);
  ASSERT_TRUE(native::EndExclusive(area));
  EXPECT_EQ(BvdOf(area)->lock_depth, 1);
  EXPECT_FALSE(other.CanLock());
  EXPECT_EQ(area->ops->UnlockArea(area), 0);
  EXPECT_TRUE(other.CanLock());
}

// LockArea loads the index for the count on disk, not for a count that
// another program has changed since the area was opened.
TEST_F(NativeLockTest, LockAreaLoadsTheIndexOfTheCurrentCount) {
  AreaHandle* area = OpenWithMessages(2);
  ASSERT_NE(area, nullptr);
  WriteArea(base_, HeaderWithMessages(4), NumberedRecords(4));
  ASSERT_EQ(area->ops->LockArea(area), 0);
  EXPECT_EQ(area->num_msg, 4u);
  native::IndexCache* hix = BvdOf(area)->hix;
  EXPECT_EQ(native::IndexByteCount(hix), 48u);
  IndexRecord record;
  ASSERT_TRUE(native::IndexGet(hix, 4, &record));
  EXPECT_EQ(record.umsgid, 4u);
  EXPECT_EQ(area->ops->UnlockArea(area), 0);
}

TEST_F(NativeLockTest, LockAreaFailsOnAShortIndexAndLetsGo) {
  WriteArea(base_, HeaderWithMessages(5), NumberedRecords(4));
  AreaHandle* area = OpenArea(base_.c_str(), OPEN_EXISTING, AREA_TYPE_NATIVE);
  ASSERT_NE(area, nullptr);
  OtherOpen other(Data());
  EXPECT_EQ(area->ops->LockArea(area), -1);
  EXPECT_EQ(last_error, ERR_BAD_FILE);
  EXPECT_EQ(BvdOf(area)->area_lock_depth, 0);
  EXPECT_EQ(BvdOf(area)->lock_depth, 0);
  EXPECT_EQ(BvdOf(area)->hix->load_depth, 0);
  EXPECT_TRUE(other.CanLock());
}

TEST_F(NativeLockTest, FailedHeaderWriteStillReleasesTheLock) {
  AreaHandle* area = OpenWithMessages(1);
  ASSERT_NE(area, nullptr);
  OtherOpen other(Data());
  ASSERT_TRUE(native::BeginExclusive(area));
  BvdOf(area)->keep_days += 1;  // a change, so that the header is written
  {
    platform::FaultEnv faults;
    faults.Plan(1, platform::kFaultWrite);
    platform::ScopedEnv scoped(&faults);
    EXPECT_FALSE(native::EndExclusive(area));
  }
  EXPECT_EQ(last_error, ERR_WRITE);
  EXPECT_FALSE(BvdOf(area)->fHaveExclusive);
  EXPECT_EQ(BvdOf(area)->lock_depth, 0);
  EXPECT_TRUE(other.CanLock());
}

// The BaseHeader at offset 0 is what every exclusive section starts from
// and leaves behind.  A section that changes nothing in it does not write
// it; inside LockArea, where no other program can change it, a section does
// not read it again; and after every change it is current on disk, also in
// the middle of a LockArea batch.
TEST_F(NativeLockTest, HeaderIsReadAndWrittenOnlyWhenNeeded) {
  AreaHandle* area = OpenWithMessages(2);
  ASSERT_NE(area, nullptr);
  const auto section = [&](bool change) {
    env_.read_calls = 0;
    env_.write_calls = 0;
    EXPECT_TRUE(native::BeginExclusive(area));
    if (change) BvdOf(area)->keep_days += 1;
    EXPECT_TRUE(native::EndExclusive(area));
  };
  const auto keep_days_on_disk = [&] {
    return native::DecodeBaseHeader(ReadFileBytes(Data()).data()).keep_days;
  };

  section(false);
  EXPECT_EQ(env_.read_calls, 1);  // outside LockArea the header is read afresh
  EXPECT_EQ(env_.write_calls, 0);
  section(true);
  EXPECT_EQ(env_.read_calls, 1);
  EXPECT_EQ(env_.write_calls, 1);
  EXPECT_EQ(keep_days_on_disk(), BvdOf(area)->keep_days);

  ASSERT_EQ(area->ops->LockArea(area), 0);
  section(true);
  EXPECT_EQ(env_.read_calls, 0);
  EXPECT_EQ(env_.write_calls, 1);
  EXPECT_EQ(keep_days_on_disk(), BvdOf(area)->keep_days);
  section(false);
  EXPECT_EQ(env_.read_calls, 0);
  EXPECT_EQ(env_.write_calls, 0);
  ASSERT_EQ(area->ops->UnlockArea(area), 0);

  // Once the lock is given up another program may change the header: the
  // next section takes its values.
  native::BaseHeader changed = native::DecodeBaseHeader(ReadFileBytes(Data()).data());
  changed.keep_days = 77;
  std::vector<uint8_t> data = ReadFileBytes(Data());
  const std::vector<uint8_t> header = HeaderBytes(changed);
  std::copy(header.begin(), header.end(), data.begin());
  WriteFileBytes(Data(), data);
  section(false);
  EXPECT_EQ(BvdOf(area)->keep_days, 77);
  EXPECT_EQ(area->ops->CloseArea(area), 0);
}

// CloseArea of an area locked twice and inside an exclusive section writes
// the header and the index back and lets go of the lock in one step.
TEST_F(NativeLockTest, CloseOfALockedAreaWritesBackAndUnlocks) {
  AreaHandle* area = OpenWithMessages(3);
  ASSERT_NE(area, nullptr);
  OtherOpen other(Data());
  ASSERT_EQ(area->ops->LockArea(area), 0);
  ASSERT_EQ(area->ops->LockArea(area), 0);
  ASSERT_TRUE(native::BeginExclusive(area));
  area->high_water = 3;
  ASSERT_TRUE(native::IndexSet(BvdOf(area)->hix, 3, IndexRecord{7000, 3, 9}));

  EXPECT_EQ(area->ops->CloseArea(area), 0);
  EXPECT_TRUE(other.CanLock());
  const auto data = ReadFileBytes(Data());
  EXPECT_EQ(native::DecodeBaseHeader(data.data()).high_water, 3u);
  EXPECT_EQ(RecordAt(ReadFileBytes(Index()), 3).idxofs, 7000);
}

// The index of a batch goes to the file at the last UnlockArea.  When it
// cannot (a full disk), the unlock says so (-1, ERR_WRITE) and still lets
// the lock go; the area is not locked any more.
TEST_F(NativeLockTest, FailedIndexWriteAtUnlockIsReportedAndTheLockGoes) {
  WriteArea(base_, HeaderWithMessages(3), NumberedRecords(3));
  OtherOpen other(Data());
  // A batch that changed one IndexRecord, ended by `end` while every write
  // fails: -1 with ERR_WRITE, and the lock is gone.
  const auto batch_ended_on_a_full_disk = [&](uint32_t number, const std::function<int(AreaHandle*)>& end) {
    AreaHandle* area = OpenArea(base_.c_str(), OPEN_EXISTING, AREA_TYPE_NATIVE);
    EXPECT_NE(area, nullptr);
    if (area == nullptr) return area;
    EXPECT_EQ(area->ops->LockArea(area), 0);
    EXPECT_TRUE(native::BeginExclusive(area));
    EXPECT_TRUE(native::IndexSet(BvdOf(area)->hix, number, IndexRecord{7000, number, 9}));
    EXPECT_TRUE(native::EndExclusive(area));
    platform::FaultEnv faults;
    faults.Plan(1, platform::kFaultWrite | platform::kFaultSetLength, platform::FaultKind::kFail, true);
    platform::ScopedEnv scoped(&faults);
    EXPECT_EQ(end(area), -1);
    EXPECT_EQ(last_error, ERR_WRITE);
    EXPECT_TRUE(faults.fired());
    return area;
  };
  AreaHandle* area = batch_ended_on_a_full_disk(3, [](AreaHandle* a) { return a->ops->UnlockArea(a); });
  ASSERT_NE(area, nullptr);
  EXPECT_TRUE(other.CanLock());
  EXPECT_EQ(area->ops->UnlockArea(area), -1);
  EXPECT_EQ(last_error, ERR_NOT_LOCKED);
  EXPECT_EQ(area->ops->CloseArea(area), 0);
  // The same when CloseArea ends the batch: the area is closed all the same.
  batch_ended_on_a_full_disk(2, [](AreaHandle* a) { return a->ops->CloseArea(a); });
  EXPECT_TRUE(other.CanLock());
}

// An area with one message "Hello" written by hand, frame at 256.
void WriteOneMessageArea(const std::string& base) {
  MessageHeader msg{};
  msg.attributes = ATTR_UID_STORED;
  msg.stored_uid = 1;
  std::strcpy(msg.to_name, "Sysop");
  const uint32_t clen = 1;
  const uint32_t text = 5;
  native::FrameHeader frame;
  frame.frame_length = native::kMessageHeaderSize + clen + text;
  frame.msg_length = frame.frame_length;
  frame.clen = clen;
  native::BaseHeader header = HeaderWithMessages(1);
  header.begin_frame = header.last_frame = 256;
  header.end_frame = static_cast<int32_t>(256 + native::kFrameHeaderSize + frame.frame_length);

  std::vector<uint8_t> data = HeaderBytes(header);
  data.resize(header.end_frame, 0);
  native::EncodeFrameHeader(frame, &data[256]);
  native::EncodeMessageHeader(msg, &data[256 + native::kFrameHeaderSize]);
  std::memcpy(&data[256 + native::kFrameHeaderSize + native::kMessageHeaderSize + clen], "Hello",
              text);
  WriteFileBytes(base + ".bvd", data);
  WriteFileBytes(base + ".bvi", IndexBytes({IndexRecord{256, 1, native::IndexHash(msg)}}));
}

TEST_F(NativeLockTest, CloseClosesOpenMessagesFirst) {
  WriteOneMessageArea(base_);
  AreaHandle* area = OpenArea(base_.c_str(), OPEN_EXISTING, AREA_TYPE_NATIVE);
  ASSERT_NE(area, nullptr) << last_error;
  ASSERT_EQ(area->ops->LockArea(area), 0);
  MsgHandle* first = area->ops->OpenMessage(area, MODE_READ, 1);
  MsgHandle* second = area->ops->OpenMessage(area, MODE_READ, 1);
  ASSERT_NE(first, nullptr) << last_error;
  ASSERT_NE(second, nullptr) << last_error;
  EXPECT_EQ(area->ops->GetTextLength(first), 5u);
  // Both handles are released by the close; the sanitizer build sees a leak
  // or a double release otherwise.
  EXPECT_EQ(area->ops->CloseArea(area), 0);
}

}  // namespace
}  // namespace brevel::testing
