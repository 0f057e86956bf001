// The library's frame: initialisation, the choice of back-end, the table
// of operations and its handle checks, the allocation hooks, termination.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "core/brevel.h"
#include "core/library.h"
#include "native/bv_area.h"
#include "native/bv_idx.h"
#include "native/bv_kill.h"
#include "native/bv_lock.h"
#include "native/bv_msg.h"
#include "native/bv_read.h"
#include "native/bv_types.h"
#include "native/bv_uid.h"
#include "native/bv_write.h"
#include "native_area/area_fixture.h"
#include "util/temp_dir.h"

namespace brevel::testing {
namespace {

using native::BvdOf;

// Allocation hooks that count what is outstanding per family and can be
// told to fail the n-th allocation.
struct HookCounters {
  // Blocks handed out and not yet released. A release without a matching allocation takes the
  // count below zero, which the fixture's check for zero also catches.
  int general_outstanding = 0;
  int large_outstanding = 0;
  int large_allocations = 0;
  int allocations = 0;   // of both families, counted for fail_at
  int fail_at = 0;       // 0: never fail
  // The count moves on only while fail_at is set, since the first test cuts the expression short.
  // Exactly one request fails, not those after it: with fail_at 2 the first succeeds, the second
  // returns null and the third succeeds again. A test that sets fail_at must reset allocations, or
  // counting goes on from the previous round.
  bool Fail() { return fail_at != 0 && ++allocations == fail_at; }
};
// Global because the hooks are plain functions that get no context argument; SetUp resets it for
// each LibraryTest.
HookCounters hooks;

void* CountedAllocate(uint32_t size) {
  if (hooks.Fail()) return nullptr;
  ++hooks.general_outstanding;
  return std::malloc(size);
}
void CountedRelease(void* block) {
  --hooks.general_outstanding;
  std::free(block);
}
// Resizing a null block is a new allocation and is counted as one; resizing an existing block
// leaves the count alone. When the request is made to fail, the old block stays valid, still
// counted and still the caller's to release.
void* CountedResize(void* block, uint32_t size) {
  if (hooks.Fail()) return nullptr;
  if (block == nullptr) ++hooks.general_outstanding;
  return std::realloc(block, size);
}
void* CountedLargeAllocate(uint32_t size) {
  if (hooks.Fail()) return nullptr;
  ++hooks.large_outstanding;
  // Unlike the outstanding count this one is not lowered by a release, so a test can tell how many
  // large blocks an operation took in total.
  ++hooks.large_allocations;
  return std::malloc(size);
}
void CountedLargeRelease(void* block) {
  --hooks.large_outstanding;
  std::free(block);
}
void* RefuseAllocate(uint32_t) { return nullptr; }

// version_wanted must be non-zero here, otherwise LibraryInit would ignore the hooks and the
// counters would stay at zero.
InitRecord CountingInit() {
  InitRecord init{};
  init.version_wanted = 1;
  init.default_zone = 2;
  init.allocate = CountedAllocate;
  init.release = CountedRelease;
  init.resize = CountedResize;
  init.large_allocate = CountedLargeAllocate;
  init.large_release = CountedLargeRelease;
  return init;
}

// Runs each test with the counting hooks in force and turns it into a leak check as well: whatever
// the test did, both families must be back at zero after LibraryTerm.
class LibraryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    hooks = HookCounters{};
    InitRecord init = CountingInit();
    LibraryInit(&init);
    base_ = dir_.File("mail");
  }
  void TearDown() override {
    // Comes before the checks because it closes native areas a test left open, and their memory
    // counts as outstanding until then.
    LibraryTerm();
    EXPECT_EQ(hooks.general_outstanding, 0);
    EXPECT_EQ(hooks.large_outstanding, 0);
  }

  TempDir dir_;
  std::string base_;
};

// The record serves both ways: default_zone goes in, share_present comes back. Zone 7 replaces the
// 2 set by SetUp, which shows that a repeated LibraryInit takes effect.
TEST_F(LibraryTest, InitReportsLockingAndTakesTheZone) {
  InitRecord init{};
  init.default_zone = 7;
  EXPECT_EQ(LibraryInit(&init), 0);
  EXPECT_NE(init.share_present, 0);
  EXPECT_TRUE(LockingEnabled());
  EXPECT_EQ(DefaultZone(), 7);
}

// version_wanted 0 ignores the hooks, and a null hook keeps the one in
// force: the counting hooks of SetUp stay.
TEST_F(LibraryTest, HooksAreReplacedOnlyWhenAskedAndGiven) {
  InitRecord ignored{};
  ignored.version_wanted = 0;
  // A hook that refuses everything makes a mistake visible: had it been installed, the OpenArea
  // below would return null.
  ignored.allocate = RefuseAllocate;
  ignored.large_allocate = RefuseAllocate;
  LibraryInit(&ignored);
  InitRecord none{};
  none.version_wanted = 1;
  LibraryInit(&none);

  AreaHandle* area = OpenArea(base_.c_str(), OPEN_CREATE, AREA_TYPE_NATIVE);
  ASSERT_NE(area, nullptr) << last_error;
  EXPECT_GT(hooks.general_outstanding, 0);
  ASSERT_EQ(area->ops->LockArea(area), 0);
  EXPECT_GT(hooks.large_outstanding, 0);  // the index cache's record blocks
  EXPECT_EQ(area->ops->UnlockArea(area), 0);
  // Unlocking drops the index cache, so its large blocks are gone while the area itself is still
  // open.
  EXPECT_EQ(hooks.large_outstanding, 0);
  EXPECT_EQ(area->ops->CloseArea(area), 0);
  EXPECT_EQ(hooks.general_outstanding, 0);
}

// Every allocation of an open can fail; the open then fails with
// ERR_NO_MEMORY, leaves nothing allocated and touches no file.
TEST_F(LibraryTest, OpenThatRunsOutOfMemoryLeavesNothingBehind) {
  // The count advances only with fail_at set, so a number far beyond reach is used to measure how
  // many allocations there are.
  hooks.fail_at = 1000000;  // count without failing
  AreaHandle* area = OpenArea(base_.c_str(), OPEN_CREATE, AREA_TYPE_NATIVE);
  ASSERT_NE(area, nullptr);
  area->ops->CloseArea(area);
  const int allocations = hooks.allocations;
  ASSERT_GT(allocations, 0);
  // The files of the measuring run have to go, or the check that a failed open creates no file
  // would find them.
  std::remove((base_ + ".bvd").c_str());
  std::remove((base_ + ".bvi").c_str());

  for (int n = 1; n <= allocations; ++n) {
    SCOPED_TRACE(n);
    // Restarts the count for this round, so that n means the n-th allocation of this open.
    hooks.allocations = 0;
    hooks.fail_at = n;
    EXPECT_EQ(OpenArea(base_.c_str(), OPEN_CREATE, AREA_TYPE_NATIVE), nullptr);
    EXPECT_EQ(last_error, ERR_NO_MEMORY);
    EXPECT_EQ(hooks.general_outstanding, 0);
    EXPECT_FALSE(PathExists(base_ + ".bvd"));
  }
}

// Fails each allocation of LockArea in turn. Whatever was already taken, the file lock included,
// must be given back, and the same handle must still be able to lock once memory is available.
TEST_F(LibraryTest, LockAreaWithoutMemoryForTheIndexLetsGo) {
  WriteArea(base_, HeaderWithMessages(3000), NumberedRecords(3000));
  AreaHandle* area = OpenArea(base_.c_str(), OPEN_EXISTING, AREA_TYPE_NATIVE);
  ASSERT_NE(area, nullptr);
  OtherOpen other(base_ + ".bvd");
  for (int n = 1; n <= 3; ++n) {  // the table, the first block, the second block
    SCOPED_TRACE(n);
    hooks.allocations = 0;
    hooks.fail_at = n;
    EXPECT_EQ(area->ops->LockArea(area), -1);
    EXPECT_EQ(last_error, ERR_NO_MEMORY);
    EXPECT_EQ(hooks.large_outstanding, 0);
    EXPECT_EQ(BvdOf(area)->area_lock_depth, 0);
    // The lock depth above is what the library believes; this second open of the file asks the
    // system whether the lock is really free.
    EXPECT_TRUE(other.CanLock());
  }
  hooks.fail_at = 0;
  hooks.large_allocations = 0;
  EXPECT_EQ(area->ops->LockArea(area), 0);
  // The 3000 records fill two large blocks. The table, the first of the three allocations above,
  // comes from the general family and is not counted here.
  EXPECT_EQ(hooks.large_allocations, 2);
  // Closes while still locked; the fixture's final check then shows that the cached blocks were
  // released too.
  EXPECT_EQ(area->ops->CloseArea(area), 0);
}

// The bit with value 2 decides: 2, 3 and 0x82 have it and open a native area, while 0, 1 and 0x81
// do not. The bit 0x80 has no part in the choice; it is taken out of area_type and reported in
// echo_flag, so 0x82 gives type 2 and echo 1.
TEST_F(LibraryTest, OpenAreaChoosesTheBackEndByBit2) {
  struct Case {
    uint16_t type;
    uint16_t area_type;
    uint8_t echo;
  } native_types[] = {{2, 2, 0}, {3, 3, 0}, {0x82, 2, 1}};
  for (const Case& c : native_types) {
    SCOPED_TRACE(c.type);
    AreaHandle* area = OpenArea(base_.c_str(), OPEN_CREATE, c.type);
    ASSERT_NE(area, nullptr) << last_error;
    EXPECT_EQ(area->area_type, c.area_type);
    EXPECT_EQ(area->echo_flag, c.echo);
    // Compares the contents of the tables and not their addresses, so it holds whether ops points
    // to the table itself or to a copy.
    EXPECT_EQ(std::memcmp(area->ops, &native::kNativeOperations, sizeof(OperationTable)), 0);
    EXPECT_EQ(area->ops->CloseArea(area), 0);
  }
  // Types without the bit go to the *.MSG back-end: a directory, no files.
  const std::string msg_dir = dir_.File("netmail");
  ASSERT_EQ(::mkdir(msg_dir.c_str(), 0777), 0);
  for (uint16_t type : {0, 1, 0x81}) {
    SCOPED_TRACE(type);
    EXPECT_EQ(AreaExists(type, msg_dir.c_str()), 1);
    // The same directory is an area for one back-end and not for the other, so the type has to be
    // taken into account here as well.
    EXPECT_EQ(AreaExists(AREA_TYPE_NATIVE, msg_dir.c_str()), 0);
    AreaHandle* area = OpenArea(msg_dir.c_str(), OPEN_EXISTING, type);
    ASSERT_NE(area, nullptr) << last_error;
    EXPECT_NE(area->ops->CloseArea, native::kNativeOperations.CloseArea);
    EXPECT_FALSE(PathExists(msg_dir + ".bvd"));
    EXPECT_EQ(area->ops->CloseArea(area), 0);
  }
}

// Two slots with the same signature could be swapped without a compiler error, so each one is
// compared with the function it must hold.
TEST(NativeOperations, TableIsInSlotOrder) {
  const OperationTable& t = native::kNativeOperations;
  EXPECT_EQ(t.CloseArea, &native::CloseArea);
  EXPECT_EQ(t.OpenMessage, &native::OpenMessage);
  EXPECT_EQ(t.CloseMessage, &native::CloseMessage);
  EXPECT_EQ(t.ReadMessage, &native::ReadMessage);
  EXPECT_EQ(t.WriteMessage, &native::WriteMessage);
  EXPECT_EQ(t.KillMessage, &native::KillMessage);
  EXPECT_EQ(t.LockArea, &native::LockArea);
  EXPECT_EQ(t.UnlockArea, &native::UnlockArea);
  EXPECT_EQ(t.SetTextPosition, &native::SetTextPosition);
  EXPECT_EQ(t.GetTextPosition, &native::GetTextPosition);
  EXPECT_EQ(t.NumberToUid, &native::NumberToUid);
  EXPECT_EQ(t.UidToNumber, &native::UidToNumber);
  EXPECT_EQ(t.GetHighWater, &native::GetHighWater);
  EXPECT_EQ(t.SetHighWater, &native::SetHighWater);
  EXPECT_EQ(t.GetTextLength, &native::GetTextLength);
  EXPECT_EQ(t.GetControlLength, &native::GetControlLength);
  EXPECT_EQ(t.GetNextUid, &native::GetNextUid);
}

// Every slot of the native table refuses a null handle, a handle whose
// identification words were cleared by a close, and a message of such an
// area, with its failure result and ERR_BAD_HANDLE.
TEST_F(LibraryTest, EverySlotRefusesNullAndStaleHandles) {
  AreaHandle* area = OpenArea(base_.c_str(), OPEN_CREATE, AREA_TYPE_NATIVE);
  ASSERT_NE(area, nullptr);
  // The table is copied from the good handle, so each function can be called directly with a bad
  // one, a null pointer included, where going through ops would not work.
  const OperationTable t = *area->ops;
  // A copy of the live handle in which just the identification words differ, so nothing but the
  // check of those words can refuse it.
  AreaHandle stale_area = *area;
  stale_area.area_id = 0;
  stale_area.area_version = 0;
  AreaHandle wrong_version = *area;
  wrong_version.area_version = 0x0200;

  native::NativeMsg stale_msg;
  stale_msg.common = MsgHandle{area, 0, 0};
  native::NativeMsg msg_of_stale_area;
  // The message's own words are correct here. To refuse it, a function has to follow the pointer
  // to the area and check that handle too.
  msg_of_stale_area.common = MsgHandle{&stale_area, MSG_ID, MSG_VERSION};
  native::NativeMsg wrong_msg_version;
  wrong_msg_version.common = MsgHandle{area, MSG_ID, 0x0301};

  // Results are widened to 64 bits, which keeps the two failure values apart: a signed -1 stays
  // -1, while an unsigned 0xFFFFFFFF becomes 4294967295.
  constexpr int64_t kMinus1 = -1;
  constexpr int64_t kAll32 = 0xFFFFFFFF;
  MessageHeader header{};
  uint8_t buffer[8] = {};
  // One row for each operation. Exactly one of the two calls is set, depending on whether the
  // operation takes an area or a message, and the loop below picks the bad handles accordingly.
  struct Slot {
    const char* name;
    std::function<int64_t(AreaHandle*)> area_call;
    std::function<int64_t(MsgHandle*)> msg_call;
    int64_t failure;
  } slots[] = {
      {"CloseArea", [&](AreaHandle* a) { return t.CloseArea(a); }, nullptr, kMinus1},
      {"OpenMessage", [&](AreaHandle* a) { return t.OpenMessage(a, MODE_READ, 1) ? 1 : 0; },
       nullptr, 0},
      {"CloseMessage", nullptr, [&](MsgHandle* m) { return t.CloseMessage(m); }, kMinus1},
      {"ReadMessage", nullptr,
       [&](MsgHandle* m) { return t.ReadMessage(m, &header, 0, 8, buffer, 8, buffer); }, kAll32},
      {"WriteMessage", nullptr,
       [&](MsgHandle* m) { return t.WriteMessage(m, 0, &header, buffer, 8, 8, 0, nullptr); },
       kMinus1},
      {"KillMessage", [&](AreaHandle* a) { return t.KillMessage(a, 1); }, nullptr, kMinus1},
      {"LockArea", [&](AreaHandle* a) { return t.LockArea(a); }, nullptr, kMinus1},
      {"UnlockArea", [&](AreaHandle* a) { return t.UnlockArea(a); }, nullptr, kMinus1},
      {"SetTextPosition", nullptr, [&](MsgHandle* m) { return t.SetTextPosition(m, 0); },
       kMinus1},
      {"GetTextPosition", nullptr, [&](MsgHandle* m) { return t.GetTextPosition(m); }, kAll32},
      {"NumberToUid", [&](AreaHandle* a) { return t.NumberToUid(a, 1); }, nullptr, 0},
      {"UidToNumber", [&](AreaHandle* a) { return t.UidToNumber(a, 1, LOOKUP_EXACT); }, nullptr,
       0},
      {"GetHighWater", [&](AreaHandle* a) { return t.GetHighWater(a); }, nullptr, kAll32},
      {"SetHighWater", [&](AreaHandle* a) { return t.SetHighWater(a, 0); }, nullptr, kMinus1},
      {"GetTextLength", nullptr, [&](MsgHandle* m) { return t.GetTextLength(m); }, kAll32},
      {"GetControlLength", nullptr, [&](MsgHandle* m) { return t.GetControlLength(m); },
       kAll32},
      {"GetNextUid", [&](AreaHandle* a) { return t.GetNextUid(a); }, nullptr, 0},
  };
  // A guard against a forgotten row: the number must match the 17 operations compared in
  // TableIsInSlotOrder.
  ASSERT_EQ(sizeof slots / sizeof slots[0], 17u);
  for (const Slot& slot : slots) {
    SCOPED_TRACE(slot.name);
    if (slot.area_call) {
      for (AreaHandle* bad : {static_cast<AreaHandle*>(nullptr), &stale_area, &wrong_version}) {
        last_error = ERR_NONE;
        EXPECT_EQ(slot.area_call(bad), slot.failure);
        EXPECT_EQ(last_error, ERR_BAD_HANDLE);
      }
    } else {
      for (MsgHandle* bad : {static_cast<MsgHandle*>(nullptr), &stale_msg.common,
                             &msg_of_stale_area.common, &wrong_msg_version.common}) {
        last_error = ERR_NONE;
        EXPECT_EQ(slot.msg_call(bad), slot.failure);
        EXPECT_EQ(last_error, ERR_BAD_HANDLE);
      }
    }
  }
  EXPECT_EQ(area->num_msg, 0u);  // the real area was never touched
  EXPECT_EQ(area->ops->CloseArea(area), 0);
}

TEST_F(LibraryTest, SetAreaLimitsNeedsANativeArea) {
  last_error = ERR_NONE;
  SetAreaLimits(nullptr, 1, 2, 3);
  EXPECT_EQ(last_error, ERR_BAD_HANDLE);

  AreaHandle* area = OpenArea(base_.c_str(), OPEN_CREATE, AREA_TYPE_NATIVE);
  ASSERT_NE(area, nullptr);
  AreaHandle msg_area = *area;  // a valid handle of the other back-end
  // The identification words stay valid, so the refusal must come from the area type alone.
  msg_area.area_type = AREA_TYPE_MSG;
  last_error = ERR_NONE;
  SetAreaLimits(&msg_area, 1, 2, 3);
  EXPECT_EQ(last_error, ERR_BAD_HANDLE);

  SetAreaLimits(area, 100, 0xFFFFFFFF, 30);
  // Read from disk while the area is still open, which shows that the new limits are written at
  // once and do not wait for the close.
  const auto data = ReadFileBytes(base_ + ".bvd");
  const native::BaseHeader stored = native::DecodeBaseHeader(data.data());
  EXPECT_EQ(stored.max_msg, 100u);
  EXPECT_EQ(stored.keep_days, 30);
  EXPECT_EQ(area->ops->CloseArea(area), 0);
}

// LibraryTerm closes every native area still open, however it was left:
// locked, with a change in memory and a message open.
TEST_F(LibraryTest, TermClosesWhatIsLeftOpen) {
  WriteArea(base_, HeaderWithMessages(2), NumberedRecords(2));
  AreaHandle* first = OpenArea(base_.c_str(), OPEN_EXISTING, AREA_TYPE_NATIVE);
  AreaHandle* second = OpenArea(dir_.File("other").c_str(), OPEN_CREATE, AREA_TYPE_NATIVE);
  ASSERT_NE(first, nullptr);
  ASSERT_NE(second, nullptr);
  ASSERT_EQ(first->ops->LockArea(first), 0);
  // With the area locked, the new record is held in the index cache. Offset 6000 reaches the index
  // file only if the close inside LibraryTerm writes the cache back.
  ASSERT_TRUE(native::IndexSet(BvdOf(first)->hix, 2, native::IndexRecord{6000, 2, 2}));
  MsgHandle* msg = second->ops->OpenMessage(second, MODE_CREATE, 0);
  ASSERT_NE(msg, nullptr) << last_error;

  // Both area handles and msg are invalid from here on, so the checks below use the files and the
  // counters instead.
  EXPECT_EQ(LibraryTerm(), 0);
  OtherOpen other(base_ + ".bvd");
  EXPECT_TRUE(other.CanLock());
  EXPECT_EQ(RecordAt(ReadFileBytes(base_ + ".bvi"), 2).idxofs, 6000);
  // Checked before the second call, so it is the first LibraryTerm that must have freed
  // everything, the open message included.
  EXPECT_EQ(hooks.general_outstanding, 0);
  EXPECT_EQ(LibraryTerm(), 0);  // nothing left to close
}

}  // namespace
}  // namespace brevel::testing
