// A writer process killed with SIGKILL at a random moment of a batch of
// writes, again and again with new seeds.  The writer reports each message
// through a pipe as soon as its WriteMessage has returned; afterwards BVFIX
// must give back every reported message exactly once (the one being
// written when the kill came may be there, whole or unfinished), and the
// rebuilt area must be sound.
//
// The runs go on for about three seconds; BV_STRESS_SECONDS=<n> runs them
// for n seconds.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <random>
#include <string>
#include <vector>

#include "core/brevel.h"
#include "rebuilt_area_check.h"
#include "reliability/model_message.h"
#include "reliability/recovery.h"
#include "reliability/stress_time.h"
#include "util/temp_dir.h"

namespace brevel::testing {
namespace {

using ::testing::IsEmpty;

constexpr uint32_t kBatch = 400;

// The message the writer writes as number `seq` under `seed`.
ModelMessage CrashMessage(uint32_t seed, uint32_t seq) {
  std::mt19937 random(seed * 7919u + seq);
  return MakeModelMessage(1, seq, 20 + random() % 3000, random() % 2 == 0);
}

// The writer: new messages one after another, every tenth batch of ten
// under LockArea (the index then lives in memory until UnlockArea).
// Reports each sequence number once its WriteMessage has returned 0.
[[noreturn]] void RunWriter(const std::string& base, uint32_t seed, int report) {
  InitRecord init{};
  LibraryInit(&init);
  AreaHandle* area = OpenArea(base.c_str(), OPEN_EXISTING, AREA_TYPE_NATIVE);
  if (area == nullptr) _exit(10);
  for (uint32_t seq = 1; seq <= kBatch; ++seq) {
    const bool locked_batch = (seq / 10) % 2 == 1;
    if (locked_batch && seq % 10 == 0 && area->ops->LockArea(area) != 0) _exit(11);
    const ModelMessage m = CrashMessage(seed, seq);
    MsgHandle* msg = area->ops->OpenMessage(area, MODE_CREATE, 0);
    if (msg == nullptr) _exit(12);
    MessageHeader header = ModelHeader(m);
    const auto* text = reinterpret_cast<const uint8_t*>(m.text.data());
    const auto length = static_cast<uint32_t>(m.text.size());
    const auto* control = reinterpret_cast<const uint8_t*>(m.control.c_str());
    const uint32_t control_length = m.control.empty() ? 0 : static_cast<uint32_t>(m.control.size() + 1);
    if (area->ops->WriteMessage(msg, 0, &header, text, length, length, control_length, control) != 0) _exit(13);
    if (write(report, &seq, sizeof seq) != sizeof seq) _exit(14);
    if (area->ops->CloseMessage(msg) != 0) _exit(15);
    if (locked_batch && seq % 10 == 9 && area->ops->UnlockArea(area) != 0) _exit(16);
  }
  area->ops->CloseArea(area);
  _exit(0);
}

struct KillRun {
  std::vector<uint32_t> reported;
  bool killed = false;
};

KillRun WriteAndKill(const std::string& base, uint32_t seed) {
  KillRun run;
  int fds[2];
  if (pipe(fds) != 0) {
    ADD_FAILURE() << "pipe";
    return run;
  }
  const pid_t child = fork();
  if (child == 0) {
    close(fds[0]);
    RunWriter(base, seed, fds[1]);
  }
  close(fds[1]);
  std::mt19937 random(seed);
  usleep(static_cast<useconds_t>(random() % 40000));
  run.killed = kill(child, SIGKILL) == 0;
  int status = 0;
  waitpid(child, &status, 0);
  if (WIFEXITED(status)) {
    EXPECT_EQ(WEXITSTATUS(status), 0) << "the writer stopped by itself";
    run.killed = false;
  }
  uint32_t seq;
  while (read(fds[0], &seq, sizeof seq) == static_cast<ssize_t>(sizeof seq)) run.reported.push_back(seq);
  close(fds[0]);
  return run;
}

TEST(CrashTest, BvfixRecoversEveryReportedMessageAfterAKill) {
  const double seconds = StressSeconds(3.0);
  const auto start = std::chrono::steady_clock::now();
  size_t runs = 0, kills = 0, recovered = 0;
  for (uint32_t seed = 1;; ++seed) {
    const double elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    if (runs >= 5 && elapsed > seconds) break;
    SCOPED_TRACE("seed " + std::to_string(seed));
    TempDir dir;
    const std::string base = dir.File("area");
    AreaHandle* area = OpenArea(base.c_str(), OPEN_CREATE, AREA_TYPE_NATIVE);
    ASSERT_NE(area, nullptr);
    ASSERT_EQ(area->ops->CloseArea(area), 0);

    const KillRun run = WriteAndKill(base, seed);
    ++runs;
    if (run.killed) ++kills;
    RecoveryModel model;
    uint32_t last = 0;
    for (uint32_t seq : run.reported) {
      model.Require(CrashMessage(seed, seq));
      last = seq;
    }
    model.Allow(CrashMessage(seed, last + 1));  // the one being written
    model.unfinished_allowed = 1;

    std::string output;
    ASSERT_EQ(RunBvfixQuietly(base, &output), 0) << output;
    ASSERT_THAT(bvfix::CheckRebuiltArea(base), IsEmpty());
    ASSERT_THAT(CompareWithModel(StoredMessages(base), model), IsEmpty())
        << "frames before the repair:\n" << DescribeFrames(base + ".xxd");
    recovered += run.reported.size();
  }
  std::printf("%zu runs, %zu writers killed, %zu reported messages all recovered\n", runs, kills, recovered);
}

}  // namespace
}  // namespace brevel::testing
