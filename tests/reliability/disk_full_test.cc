// A real full disk: a child process with a file-size limit
// (setrlimit(RLIMIT_FSIZE), SIGXFSZ ignored, so a write past the limit
// comes up short or fails with EFBIG).  A batch of writes must stop with
// ERR_WRITE and lose nothing written before; BVFIX must stop with its
// message and exit code 1 and leave the damaged area for a later run.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <vector>

#include "core/brevel.h"
#include "rebuilt_area_check.h"
#include "reliability/model_message.h"
#include "reliability/recovery.h"
#include "reliability/start_area.h"
#include "util/temp_dir.h"

namespace brevel::testing {
namespace {

using ::testing::HasSubstr;
using ::testing::IsEmpty;

void LimitFileSize(rlim_t bytes) {
  signal(SIGXFSZ, SIG_IGN);
  struct rlimit limit = {bytes, bytes};
  if (setrlimit(RLIMIT_FSIZE, &limit) != 0) _exit(40);
}

struct ChildResult {
  int code = -1;
  std::string report;
};

template <typename Body>
ChildResult InChild(Body body) {
  int fds[2];
  ChildResult result;
  if (pipe(fds) != 0) return result;
  const pid_t pid = fork();
  if (pid == 0) {
    close(fds[0]);
    _exit(body(fds[1]));
  }
  close(fds[1]);
  char buffer[4096];
  ssize_t n;
  while ((n = read(fds[0], buffer, sizeof buffer)) > 0) result.report.append(buffer, static_cast<size_t>(n));
  close(fds[0]);
  int status = 0;
  waitpid(pid, &status, 0);
  if (WIFEXITED(status)) result.code = WEXITSTATUS(status);
  return result;
}

ModelMessage BatchMessage(uint32_t seq) { return MakeModelMessage(2, seq, 300 + seq * 37 % 900, seq % 2 == 0); }

TEST(DiskFullTest, WriteBatchStopsWithWriteErrorAndLosesNothing) {
  TempDir dir;
  const std::string base = dir.File("area");
  std::vector<ModelMessage> before;
  ASSERT_TRUE(CopyStartArea(base, &before));
  // Exit code: 0 when a write failed with ERR_WRITE, else what went wrong.
  const ChildResult child = InChild([&](int report) {
    LimitFileSize(20000);
    AreaHandle* area = OpenArea(base.c_str(), OPEN_EXISTING, AREA_TYPE_NATIVE);
    if (area == nullptr) return 10;
    for (uint32_t seq = 1; seq < 1000; ++seq) {
      if (WriteModelMessage(area, 0, BatchMessage(seq)) != 0) {
        const int code = last_error == ERR_WRITE ? 0 : 20 + last_error;
        area->ops->CloseArea(area);
        LibraryTerm();
        return code;
      }
      if (write(report, &seq, sizeof seq) != sizeof seq) return 11;
    }
    return 12;  // the limit never came
  });
  ASSERT_EQ(child.code, 0);
  RecoveryModel model;
  for (const ModelMessage& m : before) model.Require(m);
  uint32_t last = 0;
  for (size_t at = 0; at + sizeof(uint32_t) <= child.report.size(); at += sizeof(uint32_t)) {
    std::memcpy(&last, child.report.data() + at, sizeof last);
    model.Require(BatchMessage(last));
  }
  ASSERT_GT(last, 0u);
  model.Allow(BatchMessage(last + 1));
  model.unfinished_allowed = 1;
  std::string output;
  ASSERT_EQ(RunBvfixQuietly(base, &output), 0) << output;
  EXPECT_THAT(bvfix::CheckRebuiltArea(base), IsEmpty());
  EXPECT_THAT(CompareWithModel(StoredMessages(base), model), IsEmpty());
  std::printf("%u messages written before the disk was full, all recovered\n", last);
}

// BVFIX on the area `base` in a child whose files may grow to `limit`
// bytes: it stops with its message and exit code 1, leaves the damaged
// area as it was (the repair area beside it), and a later run recovers
// every message of `model`.
void ExpectBvfixStopsOnFullDiskAndRecovers(const std::string& base, rlim_t limit, const RecoveryModel& model) {
  const std::vector<uint8_t> damaged = ReadFileBytes(base + ".bvd");
  const ChildResult child = InChild([&](int report) {
    LimitFileSize(limit);
    std::string output;
    const int code = RunBvfixQuietly(base, &output);
    if (write(report, output.data(), output.size()) < 0) return 30;
    return code;
  });
  EXPECT_EQ(child.code, 1);
  EXPECT_THAT(child.report, HasSubstr("Error writing message!  (Out of disk space?)\n"));
  EXPECT_EQ(ReadFileBytes(base + ".bvd"), damaged);
  std::string output;
  ASSERT_EQ(RunBvfixQuietly(base, &output), 0) << output;
  EXPECT_THAT(bvfix::CheckRebuiltArea(base), IsEmpty());
  EXPECT_THAT(CompareWithModel(StoredMessages(base), model), IsEmpty());
}

TEST(DiskFullTest, BvfixStopsOnAFullDiskAndALaterRunRecoversEverything) {
  TempDir dir;
  const std::string base = dir.File("area");
  std::vector<ModelMessage> before;
  ASSERT_TRUE(CopyStartArea(base, &before));
  RecoveryModel model;
  for (const ModelMessage& m : before) model.Require(m);
  // The repair area cannot hold the area's messages.
  ExpectBvfixStopsOnFullDiskAndRecovers(base, 1500, model);
}

// The same on an area large enough that the disk fills up in the middle
// of the scan, while the writer thread writes the repair area out.
TEST(DiskFullTest, BvfixStopsWhenTheDiskFillsInTheMiddleOfTheScan) {
  TempDir dir;
  const std::string base = dir.File("area");
  RecoveryModel model;
  AreaHandle* area = OpenArea(base.c_str(), OPEN_CREATE_IF_NEEDED, AREA_TYPE_NATIVE);
  ASSERT_NE(area, nullptr);
  for (uint32_t i = 1; i <= 1600; ++i) {
    const ModelMessage m = MakeModelMessage(7, i, 3500 + i * 37 % 1500, i % 4 == 0);
    ASSERT_EQ(WriteModelMessage(area, 0, m), 0);
    model.Require(m);
  }
  ASSERT_EQ(area->ops->CloseArea(area), 0);
  ASSERT_GT(ReadFileBytes(base + ".bvd").size(), 6u << 20);
  ExpectBvfixStopsOnFullDiskAndRecovers(base, 3u << 20, model);
}

}  // namespace
}  // namespace brevel::testing
