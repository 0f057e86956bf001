// A program that never calls LibraryInit: zone 1 and no byte-range locks.
// This binary must never call LibraryInit, since its effect lasts for the
// rest of the process.
#include <gtest/gtest.h>

#include <string>

#include "core/brevel.h"
#include "core/library.h"
#include "native/bv_lock.h"
#include "native_area/area_fixture.h"
#include "util/temp_dir.h"

namespace brevel::testing {
namespace {

TEST(WithoutLibraryInit, DefaultsHold) {
  EXPECT_EQ(DefaultZone(), 1);
  EXPECT_FALSE(LockingEnabled());
}

TEST(WithoutLibraryInit, ChangesTakeNoLock) {
  TempDir dir;
  const std::string base = dir.File("mail");
  WriteArea(base, HeaderWithMessages(2), NumberedRecords(2));
  CountingEnv env;
  platform::ScopedEnv scoped(&env);
  AreaHandle* area = OpenArea(base.c_str(), OPEN_EXISTING, AREA_TYPE_NATIVE);
  ASSERT_NE(area, nullptr) << last_error;
  OtherOpen other(base + ".bvd");

  ASSERT_EQ(area->ops->LockArea(area), 0);
  ASSERT_TRUE(native::BeginExclusive(area));
  EXPECT_TRUE(other.CanLock());
  EXPECT_TRUE(native::EndExclusive(area));
  EXPECT_EQ(area->ops->UnlockArea(area), 0);
  EXPECT_EQ(env.lock_calls, 0);

  // Another program's lock still refuses the header read: no tries, no wait.
  ASSERT_TRUE(other.Lock());
  EXPECT_FALSE(native::BeginExclusive(area));
  EXPECT_EQ(last_error, ERR_SHARING);
  EXPECT_EQ(env.slept, 0u);
  EXPECT_EQ(area->ops->CloseArea(area), 0);
}

}  // namespace
}  // namespace brevel::testing
