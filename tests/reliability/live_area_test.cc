// The maintenance programs on an area that a tosser writes at the same
// time, the tosser a process of its own that opens the area for every
// message.  Each program must see the area in a state it really was in,
// and no message the tosser was told stored may go missing.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "core/brevel.h"
#include "reliability/recovery.h"
#include "reliability/tosser.h"
#include "util/area_checker.h"
#include "util/temp_dir.h"

namespace brevel::testing {
namespace {

using ::testing::IsEmpty;

std::vector<std::string> SubjectsOf(const std::vector<ModelMessage>& messages) {
  std::vector<std::string> subjects;
  for (const ModelMessage& m : messages) subjects.push_back(m.subject);
  return subjects;
}

void CreateEmptyArea(const std::string& base) {
  AreaHandle* area = OpenArea(base.c_str(), OPEN_CREATE, AREA_TYPE_NATIVE);
  ASSERT_NE(area, nullptr);
  ASSERT_EQ(area->ops->CloseArea(area), 0);
}

// `bvinfo -e`, as a nightly check runs it, again and again while the
// tosser stores messages: a sound area is never reported damaged (exit
// code 1); a run that found the area locked throughout says so with its
// own exit code.
TEST(LiveArea, BvinfoRaisesNoFalseAlarms) {
  constexpr int kRuns = 60;
  TempDir dir;
  const std::string base = dir.File("area");
  CreateEmptyArea(base);
  Tosser tosser(base, 100000);
  ASSERT_GE(tosser.WaitForStored(20), 20u);
  int sound = 0, busy = 0;
  std::vector<std::string> alarms;
  for (int run = 0; run < kRuns; ++run) {
    std::string output;
    const int code = RunCommand("'" BVINFO_PATH "' '" + base + "' -e < /dev/null", &output);
    if (code == 0) {
      ++sound;
    } else if (code == 2) {
      ++busy;
    } else {
      alarms.push_back("run " + std::to_string(run) + ", exit code " + std::to_string(code) + ": " + output);
    }
  }
  const uint32_t stored_during_runs = tosser.WaitForStored(0);
  EXPECT_EQ(tosser.Stop(), 0);
  EXPECT_THAT(alarms, IsEmpty());
  EXPECT_GT(sound, 0);
  std::printf("bvinfo: %d runs, %d sound, %d busy, %zu false alarms; tosser stored %zu messages (%u before the "
              "last run)\n",
              kRuns, sound, busy, alarms.size(), tosser.stored().size(), stored_during_runs);
  EXPECT_THAT(CheckAreaInvariants(base), IsEmpty());
  EXPECT_EQ(SubjectsOf(StoredMessages(base)), tosser.stored());
}

}  // namespace
}  // namespace brevel::testing
