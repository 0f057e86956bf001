// Two processes appending to one native area at the same time, each after
// LibraryInit (so the byte-range lock is in force): once holding LockArea
// around every message, once with only the exclusive sections of the
// create-open and of the first write, between which the other writer may
// create and write its own messages.  Every message of both ends up in the
// area exactly once, in number order, and the area passes the checker.
// With max_msg and skip_msg set both writers also purge: the area keeps
// max_msg messages, the protected ones stay, each writer's in its order.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <map>
#include <ostream>
#include <string>
#include <vector>

#include "core/brevel.h"
#include "native_write/write_helpers.h"
#include "platform/env.h"
#include "util/area_checker.h"
#include "util/area_reader.h"
#include "util/lock_retry.h"
#include "util/temp_dir.h"

namespace brevel::testing {
namespace {

using ::testing::IsEmpty;

constexpr int kMessagesPerWriter = 40;

// The body of one writer process; the result is its exit code.
int RunWriter(const std::string& base, const std::string& name, bool lock_each_message) {
  ShortSleepEnv env;
  platform::ScopedEnv scoped(&env);
  InitRecord init{};
  LibraryInit(&init);
  if (init.share_present == 0) return 10;
  AreaHandle* area = OpenExistingWithRetries(base);
  if (area == nullptr) {
    return 11;
  }
  for (int i = 0; i < kMessagesPerWriter; ++i) {
    if (lock_each_message && !WithRetries([&] { return area->ops->LockArea(area) == 0; })) return 12;
    const std::string text = name + " says " + std::string(static_cast<size_t>(i * 37 % 500), 'x');
    TestMessage m = MakeMessage("All", name + "-" + std::to_string(i), text);
    MsgHandle* msg = nullptr;
    if (!WithRetries([&] { return (msg = area->ops->OpenMessage(area, MODE_CREATE, 0)) != nullptr; })) return 13;
    usleep(200);  // room for the other writer between the two sections
    const auto* bytes = reinterpret_cast<const uint8_t*>(m.text.data());
    const uint32_t length = static_cast<uint32_t>(m.text.size());
    if (!WithRetries([&] { return area->ops->WriteMessage(msg, 0, &m.header, bytes, length, length, 0, nullptr) == 0; })) {
      return 16;
    }
    if (area->ops->CloseMessage(msg) != 0) return 17;
    if (lock_each_message && area->ops->UnlockArea(area) != 0) return 14;
  }
  if (area->ops->CloseArea(area) != 0) return 15;
  LibraryTerm();
  return 0;
}

struct WriterSetup {
  const char* name;
  bool lock_each_message;
  uint32_t max_msg, skip_msg;  // max_msg 0: no purge
};

void PrintTo(const WriterSetup& setup, std::ostream* out) { *out << setup.name; }

class NativeTwoWritersTest : public ::testing::TestWithParam<WriterSetup> {};

TEST_P(NativeTwoWritersTest, BothWritersMessagesArriveExactlyOnce) {
  const bool lock_each_message = GetParam().lock_each_message;
  const uint32_t max_msg = GetParam().max_msg;
  const uint32_t skip_msg = GetParam().skip_msg;
  TempDir dir;
  const std::string base = dir.File("area");
  AreaHandle* area = OpenArea(base.c_str(), OPEN_CREATE, AREA_TYPE_NATIVE);
  ASSERT_NE(area, nullptr);
  // Some free frames of mixed sizes, so that both writers also reuse frames.
  for (int i = 0; i < 6; ++i) {
    ASSERT_EQ(WriteWhole(area, 0, MakeMessage("All", "old", std::string(static_cast<size_t>(100 * i), 'o'))), 0);
  }
  for (int i = 0; i < 6; ++i) ASSERT_EQ(area->ops->KillMessage(area, 1), 0);
  SetAreaLimits(area, max_msg, skip_msg, 0xFFFFFFFFu);
  ASSERT_EQ(area->ops->CloseArea(area), 0);

  pid_t writers[2];
  const char* names[2] = {"alpha", "beta"};
  for (int w = 0; w < 2; ++w) {
    writers[w] = fork();
    ASSERT_GE(writers[w], 0);
    if (writers[w] == 0) _exit(RunWriter(base, names[w], lock_each_message));
  }
  for (int w = 0; w < 2; ++w) {
    int status = 0;
    ASSERT_EQ(waitpid(writers[w], &status, 0), writers[w]);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0) << names[w];
  }

  ASSERT_THAT(CheckAreaInvariants(base), IsEmpty());
  const AreaContents files = ReadArea(base);
  std::map<std::string, int> seen;
  for (const std::string& subject : files.Subjects()) seen[subject] += 1;
  if (max_msg == 0) {
    EXPECT_EQ(files.messages.size(), 2u * kMessagesPerWriter);
    for (const char* name : names) {
      for (int i = 0; i < kMessagesPerWriter; ++i) {
        EXPECT_EQ(seen[std::string(name) + "-" + std::to_string(i)], 1) << name << " " << i;
      }
    }
  } else {
    EXPECT_EQ(files.messages.size(), max_msg);
    for (const auto& [subject, count] : seen) EXPECT_EQ(count, 1) << subject;
  }
  // Each writer's messages keep their order; the protected ones are the
  // first ones each writer created.
  std::map<std::string, int> next;
  std::vector<std::string> subjects = files.Subjects();
  for (size_t k = 0; k < subjects.size(); ++k) {
    const std::string writer = subjects[k].substr(0, subjects[k].find('-'));
    const int i = std::stoi(subjects[k].substr(subjects[k].find('-') + 1));
    if (max_msg == 0 || k < skip_msg) {
      EXPECT_EQ(i, next[writer]) << subjects[k];
    } else {
      EXPECT_GE(i, next[writer]) << subjects[k];
    }
    next[writer] = i + 1;
  }
}

INSTANTIATE_TEST_SUITE_P(
    Setups, NativeTwoWritersTest,
    ::testing::Values(WriterSetup{"LockAreaPerMessage", true, 0, 0},
                      WriterSetup{"ExclusiveSectionsOnly", false, 0, 0},
                      WriterSetup{"PurgingWithLockArea", true, 25, 3},
                      WriterSetup{"PurgingWithExclusiveSectionsOnly", false, 25, 3}),
    [](const ::testing::TestParamInfo<WriterSetup>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace brevel::testing
