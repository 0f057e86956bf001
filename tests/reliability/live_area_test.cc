// The maintenance programs on an area that a tosser writes at the same
// time, the tosser a process of its own that opens the area for every
// message.  Each program must see the area in a state it really was in,
// and no message the tosser was told stored may go missing.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include "bvset/captured_run.h"
#include "core/brevel.h"
#include "native/bv_format.h"
#include "platform/env.h"
#include "reliability/kill_at_call.h"
#include "reliability/model_message.h"
#include "reliability/recovery.h"
#include "reliability/tosser.h"
#include "run_bvconv.h"
#include "run_bvreidx.h"
#include "run_bvset.h"
#include "util/area_checker.h"
#include "util/area_reader.h"
#include "util/temp_dir.h"

namespace brevel::testing {
namespace {

using ::testing::IsEmpty;

std::vector<std::string> SubjectsOf(const std::vector<ModelMessage>& messages) {
  std::vector<std::string> subjects;
  for (const ModelMessage& m : messages) subjects.push_back(m.subject);
  return subjects;
}

std::string SubjectOf(const FrameContents& frame) {
  return std::string(frame.message.subject, strnlen(frame.message.subject, sizeof frame.message.subject));
}

void CreateEmptyArea(const std::string& base) {
  AreaHandle* area = OpenArea(base.c_str(), OPEN_CREATE, AREA_TYPE_NATIVE);
  ASSERT_NE(area, nullptr);
  ASSERT_EQ(area->ops->CloseArea(area), 0);
}

// The empty area "area" of `dir`, its base path.
std::string EmptyAreaIn(const TempDir& dir) {
  const std::string base = dir.File("area");
  CreateEmptyArea(base);
  return base;
}

// The tests beside a tosser: an empty area in a directory of its own, and
// the tosser storing into it from the start.
class LiveAreaBesideTosser : public ::testing::Test {
 protected:
  TempDir dir;
  const std::string base = EmptyAreaIn(dir);
  Tosser tosser{base, 100000};
};

// `bvinfo -e`, as a nightly check runs it, again and again while the
// tosser stores messages: a sound area is never reported damaged (exit
// code 1); a run that found the area locked throughout says so with its
// own exit code.
TEST_F(LiveAreaBesideTosser, BvinfoRaisesNoFalseAlarms) {
  constexpr int kRuns = 60;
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
  EXPECT_EQ(tosser.Stop(), 0);
  EXPECT_THAT(alarms, IsEmpty());
  EXPECT_GT(sound, 0);
  std::printf("bvinfo: %d runs, %d sound, %d busy, %zu false alarms; tosser stored %zu messages\n", kRuns, sound,
              busy, alarms.size(), tosser.stored().size());
  EXPECT_THAT(CheckAreaInvariants(base), IsEmpty());
  EXPECT_EQ(SubjectsOf(StoredMessages(base)), tosser.stored());
}

// The waits between lock tries, made short so that many runs fit into a
// test; the tosser waits less still.
class ShortWaitEnv : public platform::ForwardingEnv {
 public:
  ShortWaitEnv() : ForwardingEnv(platform::DefaultEnv()) {}
  void SleepSeconds(unsigned) override { usleep(20000); }
};

bool IsBlank(const native::IndexRecord& record) {
  const native::IndexRecord blank = native::BlankIndexRecord();
  return record.idxofs == blank.idxofs && record.umsgid == blank.umsgid && record.hash == blank.hash;
}

// Under the area's lock (the tosser held off meanwhile), what is wrong
// with the index: its first num_msg records must be one per message of
// the chain, each naming its message's frame, and any record behind them
// a blank record (a message the tosser took back, having found the area
// locked, leaves one at the end of the file, which keeps its length).  A
// message the tosser has begun to create (its placeholder record, no
// frame yet) is given time to be written.
std::vector<std::string> IndexProblems(const std::string& base) {
  platform::Env* env = platform::GetEnv();
  platform::OpenOptions options;
  options.access = platform::Access::kReadWrite;
  const int fd = env->Open(base + ".bvd", options);
  if (fd < 0) return {"cannot open the data file"};
  std::vector<std::string> problems;
  for (int look = 0; look < 100; ++look) {
    problems.clear();
    bool locked = false;
    for (int attempt = 0; attempt < 5000 && !(locked = env->LockRegion(fd, 0, 1)); ++attempt) usleep(1000);
    if (!locked) {
      problems.push_back("the area's lock was never free");
      break;
    }
    const AreaContents area = ReadArea(base);
    const bool being_created = area.base.num_msg > 0 && area.index.size() >= area.base.num_msg &&
                               area.messages.size() + 1 == area.base.num_msg &&
                               area.index[area.base.num_msg - 1].idxofs == native::NULL_FRAME &&
                               !IsBlank(area.index[area.base.num_msg - 1]);
    if (!area.problem.empty()) problems.push_back(area.problem);
    size_t records = std::min<size_t>(area.index.size(), area.base.num_msg);
    while (records < area.index.size() && !IsBlank(area.index[records])) ++records;
    if (records != area.base.num_msg || area.messages.size() != area.base.num_msg) {
      problems.push_back(std::to_string(records) + " index records (" + std::to_string(area.index.size()) +
                         " in the file), " + std::to_string(area.messages.size()) +
                         " messages in the chain, num_msg " + std::to_string(area.base.num_msg));
    }
    for (size_t i = records; i < area.index.size(); ++i) {
      if (!IsBlank(area.index[i])) {
        problems.push_back("record " + std::to_string(i + 1) + " behind the messages is not blank");
        break;
      }
    }
    for (size_t i = 0; i < area.index.size() && i < area.messages.size(); ++i) {
      if (area.index[i].idxofs != area.messages[i].offset) {
        // What it names instead, so that a rare interleaving can be told.
        const native::IndexRecord& record = area.index[i];
        problems.push_back(std::string("record ").append(std::to_string(i + 1))
                               .append(" names the wrong frame: ").append(std::to_string(record.idxofs))
                               .append(" (UID ").append(std::to_string(record.umsgid)).append(", hash ")
                               .append(std::to_string(record.hash)).append(") where the chain has ")
                               .append(std::to_string(area.messages[i].offset)).append(", '")
                               .append(SubjectOf(area.messages[i])).append("'"));
        break;
      }
    }
    env->UnlockRegion(fd, 0, 1);
    if (!being_created) break;
    usleep(5000);
  }
  env->Close(fd);
  return problems;
}

// A tosser that finds the area locked after the create-open takes its new
// message back: the count falls again and its record goes, but the index
// file keeps its length with a blank record at its end.  That is a sound
// index; a record behind the messages that is not blank is not.
TEST(LiveArea, IndexCheckTakesABlankRecordBehindTheMessagesForSound) {
  TempDir dir;
  const std::string base = dir.File("area");
  CreateEmptyArea(base);
  AreaHandle* area = OpenArea(base.c_str(), OPEN_EXISTING, AREA_TYPE_NATIVE);
  ASSERT_NE(area, nullptr);
  ASSERT_EQ(WriteModelMessage(area, 0, MakeModelMessage(7, 1, 100, false)), 0);
  MsgHandle* taken_back = area->ops->OpenMessage(area, MODE_CREATE, 0);
  ASSERT_NE(taken_back, nullptr);
  ASSERT_EQ(area->ops->CloseMessage(taken_back), 0);
  ASSERT_EQ(area->ops->CloseArea(area), 0);
  const AreaContents after = ReadArea(base);
  ASSERT_EQ(after.base.num_msg, 1u);
  ASSERT_EQ(after.index.size(), 2u);
  EXPECT_TRUE(IsBlank(after.index[1]));
  EXPECT_THAT(IndexProblems(base), IsEmpty());

  // The first message's record again behind it: two records name one frame.
  uint8_t bytes[native::kIndexRecordSize];
  native::EncodeIndexRecord(after.index[0], bytes);
  platform::Env* env = platform::GetEnv();
  platform::OpenOptions options;
  options.access = platform::Access::kReadWrite;
  const int fd = env->Open(base + ".bvi", options);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(env->WriteAt(fd, native::kIndexRecordSize, bytes, sizeof bytes), static_cast<int64_t>(sizeof bytes));
  env->Close(fd);
  EXPECT_THAT(IndexProblems(base), ::testing::ElementsAre("2 index records (2 in the file), 1 messages in the "
                                                          "chain, num_msg 1"));
}

// `run` (a program's Run function) with the command line `words` in a
// child process that kills itself at its n-th file-changing call (0:
// never), through `waits`; its exit code, or -1 when it was killed.
// `calls` gets the number of file-changing calls of a run that ended.
int RunKilledAtCall(int (*run)(int, char**, FILE*), std::vector<std::string> words, uint64_t n,
                    platform::Env* waits, uint64_t* calls) {
  return RunInChildKilledAt(n, waits, [&] {
    FILE* out = std::fopen("/dev/null", "w");
    std::vector<char*> argv;
    for (std::string& word : words) argv.push_back(word.data());
    argv.push_back(nullptr);
    return run(static_cast<int>(words.size()), argv.data(), out);
  }, calls);
}

// BVREIDX again and again while the tosser stores messages: each run holds
// the area for the whole rebuild, so a run that says "Done!" leaves an
// index of every message, and a run that fails leaves the index it found.
TEST_F(LiveAreaBesideTosser, BvreidxRebuildsWhileATosserStores) {
  constexpr int kRuns = 60;
  ASSERT_GE(tosser.WaitForStored(30), 30u);
  int done = 0, refused = 0;
  std::vector<std::string> faults;
  ShortWaitEnv waits;
  for (int run = 0; run < kRuns; ++run) {
    ProgramResult result;
    {
      platform::ScopedEnv scoped(&waits);
      result = RunCaptured(bvreidx::RunBvreidx, "bvreidx", {base});
    }
    const std::string done_line = "\nDone!\n";
    const bool said_done = result.output.size() >= done_line.size() &&
                           result.output.compare(result.output.size() - done_line.size(), done_line.size(),
                                                 done_line) == 0;
    if (result.exit_code == 0 && said_done) {
      ++done;
    } else if (result.exit_code == 1 && !said_done) {
      ++refused;
    } else {
      faults.push_back("run " + std::to_string(run) + ": exit code " + std::to_string(result.exit_code) + ", " +
                       result.output);
    }
    for (const std::string& problem : IndexProblems(base)) {
      faults.push_back("after run " + std::to_string(run) + " (exit code " + std::to_string(result.exit_code) +
                       "): " + problem + "; it said: " + result.output);
    }
    usleep(static_cast<useconds_t>(run % 4) * 1500);
  }
  EXPECT_EQ(tosser.Stop(), 0);
  EXPECT_THAT(faults, IsEmpty());
  EXPECT_GT(done, 0);
  std::printf("bvreidx: %d runs, %d done, %d refused, %zu faults; tosser stored %zu messages\n", kRuns, done,
              refused, faults.size(), tosser.stored().size());
  EXPECT_THAT(IndexProblems(base), IsEmpty());
  EXPECT_EQ(SubjectsOf(StoredMessages(base)), tosser.stored());
}

// BVREIDX in a process of its own, killed at each of its file-changing
// calls in turn while the tosser stores messages, then run again: after
// every kill the index is sound (the old one, which the tosser kept, or
// the whole new one), and in the end every message the tosser was told
// stored is in the area.
TEST_F(LiveAreaBesideTosser, BvreidxKilledAtEachFileChangingCallWhileATosserStores) {
  ASSERT_GE(tosser.WaitForStored(30), 30u);
  ShortWaitEnv waits;
  // BVREIDX run in a child that kills itself at its n-th file-changing
  // call (0: never).
  const auto run_bvreidx = [&](uint64_t n, uint64_t* calls) {
    return RunKilledAtCall(bvreidx::RunBvreidx, {"bvreidx", base}, n, &waits, calls);
  };
  uint64_t calls = 0;
  ASSERT_EQ(run_bvreidx(0, &calls), 0);
  ASSERT_GE(calls, 3u);  // the temporary index created, written, renamed
  int killed = 0;
  std::vector<std::string> faults;
  for (uint64_t n = 1; n <= calls; ++n) {
    const int code = run_bvreidx(n, nullptr);
    if (code == -1) ++killed;
    if (code != -1 && code != 0 && code != 1) {
      faults.push_back("kill at call " + std::to_string(n) + ": exit " + std::to_string(code));
    }
    for (const std::string& problem : IndexProblems(base)) {
      faults.push_back("after the kill at call " + std::to_string(n) + ": " + problem);
    }
    const int again = run_bvreidx(0, nullptr);
    if (again != 0 && again != 1) {
      faults.push_back("run after the kill at call " + std::to_string(n) + ": exit " + std::to_string(again));
    }
    for (const std::string& problem : IndexProblems(base)) {
      faults.push_back("after the run again from call " + std::to_string(n) + ": " + problem);
    }
  }
  EXPECT_EQ(tosser.Stop(), 0);
  EXPECT_THAT(faults, IsEmpty());
  EXPECT_GT(killed, 0);
  std::printf("bvreidx killed at each of its %llu file-changing calls (%d kills) while the tosser stored %zu "
              "messages\n",
              static_cast<unsigned long long>(calls), killed, tosser.stored().size());
  EXPECT_THAT(IndexProblems(base), IsEmpty());
  EXPECT_EQ(SubjectsOf(StoredMessages(base)), tosser.stored());
}


// BVCONV copying an area into one that a tosser stores into, killed at
// each of its file-changing calls in turn and each time run again to its
// end: every run again finds the destination writable, and in the end
// every message the tosser was told stored is in the destination, once,
// in the order stored, beside whole copies of the source's messages (a
// killed run leaves at most the one it was copying unfinished, outside the
// chain), and BVREIDX gives the area a sound index.  Between the runs the
// index is not checked: a killed batch never wrote the records it kept in
// memory, so the numbers of the messages after its copies need not follow
// the chain until BVREIDX has run.
TEST_F(LiveAreaBesideTosser, BvconvKilledAtEachFileChangingCallWhileATosserStoresIntoTheDestination) {
  constexpr uint32_t kSourceMessages = 5;
  const std::string source = dir.File("source");
  std::vector<std::string> source_subjects;
  {
    AreaHandle* area = OpenArea(source.c_str(), OPEN_CREATE, AREA_TYPE_NATIVE);
    ASSERT_NE(area, nullptr);
    for (uint32_t seq = 1; seq <= kSourceMessages; ++seq) {
      const ModelMessage m = MakeModelMessage(8, seq, 300 + seq * 977 % 5000, seq % 2 == 0);
      ASSERT_EQ(WriteModelMessage(area, 0, m), 0);
      source_subjects.push_back(m.subject);
    }
    ASSERT_EQ(area->ops->CloseArea(area), 0);
  }
  ASSERT_GE(tosser.WaitForStored(10), 10u);
  ShortWaitEnv waits;
  const auto run_bvconv = [&](uint64_t n, uint64_t* calls) {
    return RunKilledAtCall(bvconv::RunBvconv, {"bvconv", source, "brevel", base, "brevel", "2"}, n, &waits, calls);
  };
  // A run that finds the tosser inside its exclusive section cannot open
  // the destination (exit code 1) and is made again.
  const auto run_bvconv_to_its_end = [&](uint64_t* calls) {
    int code = 1;
    for (int attempt = 0; attempt < 50 && code == 1; ++attempt) code = run_bvconv(0, calls);
    return code;
  };
  uint64_t calls = 0;
  ASSERT_EQ(run_bvconv_to_its_end(&calls), 0);
  ASSERT_GE(calls, kSourceMessages);
  int killed = 0;
  std::vector<std::string> faults;
  for (uint64_t n = 1; n <= calls; ++n) {
    const int code = run_bvconv(n, nullptr);
    if (code == -1) ++killed;
    if (code != -1 && code != 0 && code != 1) {
      faults.push_back("kill at call " + std::to_string(n) + ": exit " + std::to_string(code));
    }
    const int again = run_bvconv_to_its_end(nullptr);
    if (again != 0) {
      faults.push_back("run after the kill at call " + std::to_string(n) + ": exit " + std::to_string(again));
    }
  }
  EXPECT_EQ(tosser.Stop(), 0);
  EXPECT_THAT(faults, IsEmpty());
  EXPECT_GT(killed, 0);

  std::vector<std::string> tossed, problems;
  size_t copies = 0;
  for (const ModelMessage& m : StoredMessages(base)) {
    if (m.subject.rfind("w7 ", 0) == 0) {
      tossed.push_back(m.subject);
    } else if (std::find(source_subjects.begin(), source_subjects.end(), m.subject) == source_subjects.end()) {
      problems.push_back("a message no one wrote: " + m.subject);
    } else if (!IsWholeModelText(m.subject, m.text)) {
      problems.push_back("a copy of " + m.subject + " is not whole");
    } else {
      ++copies;
    }
  }
  EXPECT_THAT(problems, IsEmpty());
  EXPECT_EQ(tossed, tosser.stored());
  EXPECT_GE(copies, (calls + 1) * kSourceMessages) << "every run again copies every message";
  // BVREIDX gives every copy its record.
  ShortWaitEnv waits_for_bvreidx;
  ProgramResult reindexed;
  {
    platform::ScopedEnv scoped(&waits_for_bvreidx);
    reindexed = RunCaptured(bvreidx::RunBvreidx, "bvreidx", {base});
  }
  EXPECT_EQ(reindexed.exit_code, 0) << reindexed.output;
  EXPECT_THAT(IndexProblems(base), IsEmpty());
  std::printf("bvconv killed at each of its %llu file-changing calls (%d kills) while the tosser stored %zu "
              "messages; %zu whole copies\n",
              static_cast<unsigned long long>(calls), killed, tosser.stored().size(), copies);
}


// BVSET changing the limits of an area that a tosser stores into, killed
// at its file-changing call (the write of the BaseHeader, made under the
// area's lock) and run again, round after round with a new keep_days:
// the lock of a killed run goes with it, the run again sets the limits,
// the area stays sound, and every message the tosser was told stored is
// there, once, in order.
TEST_F(LiveAreaBesideTosser, BvsetKilledAtItsFileChangingCallWhileATosserStores) {
  constexpr int kRounds = 20;
  ASSERT_GE(tosser.WaitForStored(10), 10u);
  ShortWaitEnv waits;
  const auto run_bvset = [&](int keep_days, uint64_t n, uint64_t* calls) {
    return RunKilledAtCall(bvset::RunBvset, {"bvset", base, "0", "7", std::to_string(keep_days)}, n, &waits, calls);
  };
  uint64_t calls = 0;
  ASSERT_EQ(run_bvset(1, 0, &calls), 0);
  ASSERT_EQ(calls, 1u);
  int killed = 0;
  std::vector<std::string> faults;
  for (int round = 2; round <= kRounds; ++round) {
    const int code = run_bvset(round, 1, nullptr);
    if (code == -1) ++killed;
    if (code != -1 && code != 1) faults.push_back("round " + std::to_string(round) + ": exit " + std::to_string(code));
    for (const std::string& problem : IndexProblems(base)) {
      faults.push_back("after the kill in round " + std::to_string(round) + ": " + problem);
    }
    const int again = run_bvset(round, 0, nullptr);
    const native::BaseHeader header = ReadArea(base).base;
    if (again != 0 || header.max_msg != 0 || header.skip_msg != 7 || header.keep_days != round) {
      faults.push_back("run again in round " + std::to_string(round) + ": exit " + std::to_string(again) +
                       ", limits " + std::to_string(header.max_msg) + " " + std::to_string(header.skip_msg) + " " +
                       std::to_string(header.keep_days));
    }
  }
  EXPECT_EQ(tosser.Stop(), 0);
  EXPECT_THAT(faults, IsEmpty());
  EXPECT_GT(killed, 0);
  EXPECT_THAT(IndexProblems(base), IsEmpty());
  EXPECT_EQ(SubjectsOf(StoredMessages(base)), tosser.stored());
  std::printf("bvset killed %d times while the tosser stored %zu messages\n", killed, tosser.stored().size());
}

}  // namespace
}  // namespace brevel::testing
