/*
 * Runs an Env that fails chosen calls against real files in a temporary directory. Each test sets
 * a fault with Plan, then makes calls and checks which of them fail and what reaches the disk; the
 * last needs neither plan nor file.
 */
#include "platform/fault_env.h"

#include <gtest/gtest.h>

#include "util/temp_dir.h"

namespace brevel::platform {
namespace {

using testing::ReadFileBytes;
using testing::TempDir;

int CreateFile(Env* env, const std::string& path) {
  OpenOptions o;
  o.access = Access::kReadWrite;
  o.create = true;
  return env->Open(path, o);
}

TEST(FaultEnvTest, CountingRunThenFailEachCall) {
  TempDir dir;
  FaultEnv env;
  auto run = [&](const std::string& name) {
    const int fd = CreateFile(&env, dir.File(name));
    if (fd < 0) return false;
    // The chain stops at the first failure: with the third call failing, SetLength is never
    // reached, but Close still runs.
    bool ok = env.Write(fd, "abcd", 4) == 4 && env.Seek(fd, 0, Whence::kSet) == 0;
    char buf[4];
    ok = ok && env.Read(fd, buf, 4) == 4 && env.SetLength(fd, 2);
    env.Close(fd);
    return ok;
  };
  env.Plan(0);
  ASSERT_TRUE(run("count"));
  const uint64_t total = env.calls();
  EXPECT_EQ(total, 4u);  // write, seek, read, set length
  for (uint64_t k = 1; k <= total; ++k) {
    // Counting starts afresh with each plan, so k picks the k-th call of the next run.
    env.Plan(k);
    EXPECT_FALSE(run(std::string("f").append(std::to_string(k)))) << k;
    // Shows that the planned fault, not a failed open, made the run return false.
    EXPECT_TRUE(env.fired()) << k;
  }
}

TEST(FaultEnvTest, ShortWriteMovesHalfAndReportsDiskFull) {
  TempDir dir;
  FaultEnv env;
  env.Plan(1, kFaultWrite, FaultKind::kShortWrite);
  const int fd = CreateFile(&env, dir.File("f"));
  ASSERT_GE(fd, 0);
  EXPECT_EQ(env.Write(fd, "abcdefgh", 8), 4);
  EXPECT_EQ(env.LastError(), Error::kNoSpace);
  EXPECT_EQ(env.Write(fd, "ij", 2), 2);  // one-shot: the next write goes through
  env.Close(fd);
  // 4 bytes from the short write plus 2 from the next.
  EXPECT_EQ(ReadFileBytes(dir.File("f")).size(), 6u);
}

TEST(FaultEnvTest, StickyFaultKeepsFailing) {
  TempDir dir;
  FaultEnv env;
  // Counts writes only: the first succeeds, the second and later ones fail.
  env.Plan(2, kFaultWrite, FaultKind::kFail, /*sticky=*/true);
  const int fd = CreateFile(&env, dir.File("f"));
  ASSERT_GE(fd, 0);
  EXPECT_EQ(env.Write(fd, "a", 1), 1);
  EXPECT_EQ(env.Write(fd, "b", 1), -1);
  EXPECT_EQ(env.Write(fd, "c", 1), -1);
  env.Close(fd);
}

TEST(FaultEnvTest, SleepIsRecordedNotSlept) {
  FaultEnv env;
  env.SleepSeconds(5);
  EXPECT_EQ(env.slept_seconds(), 5u);
}

}  // namespace
}  // namespace brevel::platform
