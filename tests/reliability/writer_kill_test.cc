// A writer process storing messages, killed with SIGKILL at each of its
// file-changing calls in turn, as a batch under LockArea (its BaseHeader
// through a view of the file, as with the POSIX Env, and through writes)
// and as single posts (crash_test kills one at random moments), also into
// an area whose limits make every new message purge the oldest; a batch writer's
// BaseHeader cut short between the words it stores into its view of the
// file; and a reader process racing a batch writer.
//
// After each kill: a reader that opens the area never gets half a message;
// a new writer stores more messages without overwriting any message the
// killed writer reported stored (WriteMessage and CloseMessage returned);
// after BVFIX every reported message is there with its exact text.  One of
// the messages is written in pieces, the others in one call each.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "core/brevel.h"
#include "native/bv_format.h"
#include "native/bv_lock.h"
#include "rebuilt_area_check.h"
#include "reliability/kill_at_call.h"
#include "reliability/model_message.h"
#include "reliability/recovery.h"
#include "util/temp_dir.h"

namespace brevel::testing {
namespace {

using ::testing::IsEmpty;

constexpr uint32_t kStores = 4;
constexpr uint32_t kPiecesSeq = 3;  // this one is written in pieces
constexpr uint32_t kCountReport = 0;  // then the number of file-changing calls follows

ModelMessage StartMessage(uint32_t seq) { return MakeModelMessage(1, seq, 100 + seq * 91 % 700, seq % 2 == 0); }
ModelMessage StoredMessage(uint32_t seq) { return MakeModelMessage(2, seq, 30 + seq * 577 % 2600, seq % 2 == 1); }
ModelMessage LaterMessage(uint32_t seq) { return MakeModelMessage(3, seq, 200 + seq * 13, true); }

// A batch under LockArea whose BaseHeader goes through a view of the file,
// as with the POSIX Env, or through writes (each of them a file-changing
// call); or single posts.
enum class Way { kBatchThroughView, kBatch, kPosts };

bool Batch(Way way) { return way != Way::kPosts; }

const char* Name(Way way) {
  switch (way) {
    case Way::kBatchThroughView: return "a batch under LockArea, its header through a view";
    case Way::kBatch: return "a batch under LockArea";
    case Way::kPosts: break;
  }
  return "single posts";
}

// The writer: kStores new messages, with locks on; each sequence number
// goes to `report` once WriteMessage and CloseMessage returned.  It kills
// itself at its kill_at-th file-changing call (0: never; it then reports
// how many it made).
[[noreturn]] void RunWriter(const std::string& base, Way way, uint64_t kill_at, int report) {
  KillAtCall env(kill_at, platform::DefaultEnv(), way == Way::kBatchThroughView);
  platform::ScopedEnv scoped(&env);
  InitRecord init{};
  LibraryInit(&init);
  AreaHandle* area = OpenArea(base.c_str(), OPEN_EXISTING, AREA_TYPE_NATIVE);
  if (area == nullptr) _exit(10);
  if (Batch(way) && area->ops->LockArea(area) != 0) _exit(11);
  for (uint32_t seq = 1; seq <= kStores; ++seq) {
    const size_t piece = seq == kPiecesSeq ? 300 : 0;
    if (WriteModelMessage(area, 0, StoredMessage(seq), piece) != 0) _exit(12);
    if (write(report, &seq, sizeof seq) != sizeof seq) _exit(13);
  }
  if (Batch(way) && area->ops->UnlockArea(area) != 0) _exit(14);
  if (area->ops->CloseArea(area) != 0) _exit(15);
  const uint32_t marker = kCountReport;
  const auto calls = static_cast<uint32_t>(env.calls());
  if (write(report, &marker, sizeof marker) != sizeof marker || write(report, &calls, sizeof calls) != sizeof calls) {
    _exit(16);
  }
  _exit(0);
}

struct WriterRun {
  std::vector<uint32_t> reported;
  uint32_t calls = 0;  // when it ran to its end
  bool killed = false;
};

WriterRun RunWriterProcess(const std::string& base, Way way, uint64_t kill_at) {
  WriterRun run;
  int fds[2];
  if (pipe(fds) != 0) {
    ADD_FAILURE() << "pipe";
    return run;
  }
  std::fflush(stdout);
  const pid_t child = fork();
  if (child == 0) {
    close(fds[0]);
    RunWriter(base, way, kill_at, fds[1]);
  }
  close(fds[1]);
  uint32_t value;
  bool count_next = false;
  while (read(fds[0], &value, sizeof value) == static_cast<ssize_t>(sizeof value)) {
    if (count_next) {
      run.calls = value;
    } else if (value == kCountReport) {
      count_next = true;
    } else {
      run.reported.push_back(value);
    }
  }
  close(fds[0]);
  int status = 0;
  waitpid(child, &status, 0);
  run.killed = WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL;
  if (!run.killed) {
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "writer status " << status;
  }
  return run;
}

void MakeStartArea(const std::string& base) {
  AreaHandle* area = OpenArea(base.c_str(), OPEN_CREATE, AREA_TYPE_NATIVE);
  ASSERT_NE(area, nullptr);
  for (uint32_t seq = 1; seq <= 3; ++seq) ASSERT_EQ(WriteModelMessage(area, 0, StartMessage(seq)), 0);
  ASSERT_EQ(area->ops->CloseArea(area), 0);
}

bool DefinedReadError(uint16_t error) {
  return error == ERR_SHARING || error == ERR_DELETED || error == ERR_NOT_FOUND || error == ERR_BAD_FILE;
}

// Reads every message of the area through the library; what is not a
// whole message of the test or a defined refusal is described.  `whole`
// counts the whole messages read.
std::vector<std::string> ReadEveryMessage(const std::string& base, uint32_t* whole = nullptr) {
  std::vector<std::string> wrong;
  AreaHandle* area = OpenArea(base.c_str(), OPEN_EXISTING, AREA_TYPE_NATIVE);
  if (area == nullptr) {
    if (!DefinedReadError(last_error)) wrong.push_back("open area: error " + std::to_string(last_error));
    return wrong;
  }
  std::vector<uint8_t> text(70000), control(1000);
  for (uint32_t n = 1; n <= area->num_msg; ++n) {
    MsgHandle* msg = area->ops->OpenMessage(area, MODE_READ, n);
    if (msg == nullptr) {
      if (!DefinedReadError(last_error)) wrong.push_back("open " + std::to_string(n) + ": error " + std::to_string(last_error));
      continue;
    }
    const uint32_t text_length = area->ops->GetTextLength(msg);
    const uint32_t control_length = area->ops->GetControlLength(msg);
    MessageHeader header{};
    if (text_length > text.size() || control_length > control.size()) {
      wrong.push_back("message " + std::to_string(n) + ": lengths " + std::to_string(text_length));
    } else {
      const uint32_t got =
          area->ops->ReadMessage(msg, &header, 0, text_length, text.data(), control_length, control.data());
      const std::string subject(header.subject, strnlen(header.subject, sizeof header.subject));
      if (got == 0xFFFFFFFFu) {
        if (!DefinedReadError(last_error)) wrong.push_back("read " + std::to_string(n) + ": error " + std::to_string(last_error));
      } else if (!IsWholeModelText(subject, std::string(reinterpret_cast<const char*>(text.data()), got))) {
        wrong.push_back("message " + std::to_string(n) + " '" + subject + "' is not whole");
      } else if (whole != nullptr) {
        ++*whole;
      }
    }
    area->ops->CloseMessage(msg);
  }
  area->ops->CloseArea(area);
  return wrong;
}

// The area a killed writer left, whose messages `model` says: a reader
// never gets half a message; the next writer overwrites none of the
// messages the model requires; BVFIX gives every one of them back, exactly.
void CheckAreaAfterKill(const std::string& base, RecoveryModel model) {
  ASSERT_THAT(ReadEveryMessage(base), IsEmpty());

  AreaHandle* area = OpenArea(base.c_str(), OPEN_EXISTING, AREA_TYPE_NATIVE);
  ASSERT_NE(area, nullptr);
  for (uint32_t seq = 1; seq <= 2; ++seq) {
    ASSERT_EQ(WriteModelMessage(area, 0, LaterMessage(seq)), 0) << "error " << last_error;
    model.Require(LaterMessage(seq));
  }
  ASSERT_EQ(area->ops->CloseArea(area), 0);
  ASSERT_THAT(ReadEveryMessage(base), IsEmpty());
  const std::vector<std::string> in_chain = CompareWithModel(StoredMessages(base), model);
  EXPECT_THAT(in_chain, IsEmpty()) << "frames:\n" << DescribeFrames(base + ".bvd");

  std::string output;
  ASSERT_EQ(RunBvfixQuietly(base, &output), 0) << output;
  ASSERT_THAT(bvfix::CheckRebuiltArea(base), IsEmpty());
  ASSERT_THAT(CompareWithModel(StoredMessages(base), model), IsEmpty())
      << "frames before the repair:\n" << DescribeFrames(base + ".xxd");
}

// The file-changing calls of a writer that nobody kills, on the start area
// that `make` makes; `subjects` gets those along the chain after the run.
uint32_t CallsOfAWholeRun(void (*make)(const std::string&), Way way, std::vector<std::string>* subjects = nullptr) {
  TempDir dir;
  make(dir.File("area"));
  const WriterRun run = RunWriterProcess(dir.File("area"), way, 0);
  EXPECT_FALSE(run.killed);
  EXPECT_EQ(run.reported.size(), kStores);
  if (subjects != nullptr) {
    for (const ModelMessage& m : StoredMessages(dir.File("area"))) subjects->push_back(m.subject);
  }
  return run.calls;
}

class WriterKillTest : public ::testing::TestWithParam<Way> {};

TEST_P(WriterKillTest, KilledAtEachFileChangingCallThenReadWrittenAndRepaired) {
  const Way way = GetParam();
  const uint32_t calls = CallsOfAWholeRun(MakeStartArea, way);
  ASSERT_GT(calls, kStores);
  if (way == Way::kBatchThroughView) {
    // The header stores are no calls: fewer than through writes.
    TempDir dir;
    MakeStartArea(dir.File("area"));
    EXPECT_LT(calls, RunWriterProcess(dir.File("area"), Way::kBatch, 0).calls);
  }
  size_t reported_total = 0;
  for (uint64_t n = 1; n <= calls; ++n) {
    SCOPED_TRACE(std::string(Name(way)) + " killed at file-changing call " + std::to_string(n) + " of " +
                 std::to_string(calls));
    TempDir dir;
    const std::string base = dir.File("area");
    MakeStartArea(base);
    const WriterRun run = RunWriterProcess(base, way, n);
    ASSERT_TRUE(run.killed);
    reported_total += run.reported.size();

    RecoveryModel model;
    for (uint32_t seq = 1; seq <= 3; ++seq) model.Require(StartMessage(seq));
    for (uint32_t seq : run.reported) model.Require(StoredMessage(seq));
    model.Allow(StoredMessage(static_cast<uint32_t>(run.reported.size()) + 1));  // the one being stored
    model.unfinished_allowed = 1;

    CheckAreaAfterKill(base, model);
  }
  std::printf("%s: %u kills, one at each file-changing call; %zu messages reported stored, all recovered\n",
              Name(way), calls, reported_total);
}

// The same writer into an area whose limits make every new message purge
// the oldest (max_msg 4, skip_msg 1: the first message stays, and the three
// newest), killed at each of its file-changing calls in turn, in a purge
// or elsewhere.  After the kill a reader gets whole messages or defined
// refusals, and a next writer that stores a message keeps the first
// message and the newest one reported stored, each once, with no message
// but those written (one the purge was removing may still be there);
// BVFIX then gives the same back, and the next writer stores a message.
// A kill can leave the next purge refusing until BVFIX has run: a batch's
// index records stay in memory until its end, so the index file is then
// shorter than num_msg, and a single post killed in its purge leaves the
// index naming a frame already freed.  Those kills are counted.
class PurgingWriterKillTest : public ::testing::TestWithParam<Way> {};

constexpr uint32_t kMaxMsg = 4, kSkipMsg = 1;

// Its start messages are longer than any the writer stores, so that the
// writer's messages go into the frames the purge freed.
ModelMessage PurgedStartMessage(uint32_t seq) { return MakeModelMessage(1, seq, 3000 + seq, seq % 2 == 0); }

void MakePurgingStartArea(const std::string& base) {
  AreaHandle* area = OpenArea(base.c_str(), OPEN_CREATE, AREA_TYPE_NATIVE);
  ASSERT_NE(area, nullptr);
  for (uint32_t seq = 1; seq <= 3; ++seq) ASSERT_EQ(WriteModelMessage(area, 0, PurgedStartMessage(seq)), 0);
  SetAreaLimits(area, kMaxMsg, kSkipMsg, 0);
  ASSERT_EQ(area->ops->CloseArea(area), 0);
}

// What the area must and may hold after `reported` messages were reported
// stored (and the one after them was being stored when the writer died).
RecoveryModel PurgeModel(const std::vector<uint32_t>& reported) {
  RecoveryModel model;
  model.Require(PurgedStartMessage(1));
  for (uint32_t seq = 2; seq <= 3; ++seq) model.Allow(PurgedStartMessage(seq));
  for (size_t i = 0; i < reported.size(); ++i) {
    if (i + 1 == reported.size()) {
      model.Require(StoredMessage(reported[i]));
    } else {
      model.Allow(StoredMessage(reported[i]));
    }
  }
  model.Allow(StoredMessage(static_cast<uint32_t>(reported.size()) + 1));
  model.unfinished_allowed = 1;
  return model;
}

int StoreLaterMessage(const std::string& base) {
  AreaHandle* area = OpenArea(base.c_str(), OPEN_EXISTING, AREA_TYPE_NATIVE);
  if (area == nullptr) return -1;
  const int written = WriteModelMessage(area, 0, LaterMessage(1));
  return area->ops->CloseArea(area) == 0 ? written : -1;
}

TEST_P(PurgingWriterKillTest, KilledAtEachFileChangingCallLosesNothingThePurgeKeeps) {
  const Way way = GetParam();
  std::vector<std::string> subjects;
  const uint32_t calls = CallsOfAWholeRun(MakePurgingStartArea, way, &subjects);
  ASSERT_GT(calls, kStores);
  // Uninterrupted, the purge leaves the first message and the newest three.
  EXPECT_EQ(subjects, (std::vector<std::string>{PurgedStartMessage(1).subject, StoredMessage(2).subject,
                                                 StoredMessage(3).subject, StoredMessage(4).subject}));
  int refused_until_repaired = 0;
  for (uint64_t n = 1; n <= calls; ++n) {
    SCOPED_TRACE(std::string(Name(way)) + " into an area that purges, killed at file-changing call " +
                 std::to_string(n) + " of " + std::to_string(calls));
    TempDir dir;
    const std::string base = dir.File("area");
    MakePurgingStartArea(base);
    const WriterRun run = RunWriterProcess(base, way, n);
    ASSERT_TRUE(run.killed);
    ASSERT_THAT(ReadEveryMessage(base), IsEmpty());
    {
      // What the next writer finds: on a copy, so that BVFIX below sees
      // the area as the kill left it.
      TempDir copy;
      WriteFileBytes(copy.File("area.bvd"), ReadFileBytes(base + ".bvd"));
      WriteFileBytes(copy.File("area.bvi"), ReadFileBytes(base + ".bvi"));
      const RecoveryModel model = PurgeModel(run.reported);
      if (StoreLaterMessage(copy.File("area")) != 0) {
        ++refused_until_repaired;
      } else {
        RecoveryModel with_later = model;
        with_later.Require(LaterMessage(1));
        EXPECT_THAT(CompareWithModel(StoredMessages(copy.File("area")), with_later), IsEmpty())
            << "frames:\n" << DescribeFrames(copy.File("area.bvd"));
      }
      ASSERT_THAT(ReadEveryMessage(copy.File("area")), IsEmpty());
    }

    const RecoveryModel model = PurgeModel(run.reported);
    std::string output;
    ASSERT_EQ(RunBvfixQuietly(base, &output), 0) << output;
    ASSERT_THAT(bvfix::CheckRebuiltArea(base), IsEmpty());
    EXPECT_THAT(CompareWithModel(StoredMessages(base), model), IsEmpty())
        << "frames before the repair:\n" << DescribeFrames(base + ".xxd");
    EXPECT_EQ(StoreLaterMessage(base), 0) << "error " << last_error;
    if (HasFailure()) return;
  }
  std::printf("%s into an area that purges: %u kills, one at each file-changing call; after %d of them the next "
              "new message was refused until BVFIX ran\n",
              Name(way), calls, refused_until_repaired);
}

INSTANTIATE_TEST_SUITE_P(Ways, PurgingWriterKillTest, ::testing::Values(Way::kBatch, Way::kPosts),
                         [](const ::testing::TestParamInfo<Way>& info) {
                           return std::string(info.param == Way::kBatch ? "Batch" : "Posts");
                         });

// Under LockArea the BaseHeader goes into a view of the file store by
// store (words from the end of the header down, then num_msg and high_msg
// together); a writer killed between two of those stores leaves a header
// partly new.  Every such header, after the
// second message of a batch (the index of the batch never written, as
// when the writer dies): a reader never gets half a message, the next
// writer overwrites neither the start messages nor the batch's first, and
// BVFIX gives them all back.
TEST(HeaderViewKillTest, HeaderCutShortBetweenItsWordsLosesNoFinishedMessage) {
  TempDir dir;
  const std::string base = dir.File("area");
  MakeStartArea(base);
  const std::vector<uint8_t> start_index = ReadFileBytes(base + ".bvi");
  std::vector<uint8_t> header_before;
  std::vector<uint8_t> data_after;
  {
    AreaHandle* area = OpenArea(base.c_str(), OPEN_EXISTING, AREA_TYPE_NATIVE);
    ASSERT_NE(area, nullptr);
    ASSERT_EQ(area->ops->LockArea(area), 0);
    ASSERT_EQ(WriteModelMessage(area, 0, StoredMessage(1)), 0);
    header_before = ReadFileBytes(base + ".bvd");
    header_before.resize(native::kBaseHeaderSize);
    ASSERT_EQ(WriteModelMessage(area, 0, StoredMessage(2)), 0);
    data_after = ReadFileBytes(base + ".bvd");
    ASSERT_EQ(area->ops->UnlockArea(area), 0);
    ASSERT_EQ(area->ops->CloseArea(area), 0);
  }
  // The stores that change the header, in their order: words from the end
  // down, num_msg and high_msg together, the length field.
  struct Store {
    size_t at, size;
  };
  std::vector<Store> changed;
  auto differs = [&](size_t at, size_t size) {
    return std::memcmp(header_before.data() + at, data_after.data() + at, size) != 0;
  };
  for (size_t at = native::kBaseHeaderSize; at > native::kCountsAt + native::kCountsSize;) {
    at -= 4;
    if (differs(at, 4)) changed.push_back({at, 4});
  }
  if (differs(native::kCountsAt, native::kCountsSize)) changed.push_back({native::kCountsAt, native::kCountsSize});
  if (differs(0, 4)) changed.push_back({0, 4});
  for (size_t stored = 0; stored <= changed.size(); ++stored) {
    SCOPED_TRACE(std::to_string(stored) + " of " + std::to_string(changed.size()) + " changed words stored");
    TempDir run;
    const std::string killed = run.File("area");
    std::vector<uint8_t> data = data_after;
    for (size_t i = stored; i < changed.size(); ++i) {
      std::memcpy(data.data() + changed[i].at, header_before.data() + changed[i].at, changed[i].size);
    }
    WriteFileBytes(killed + ".bvd", data);
    WriteFileBytes(killed + ".bvi", start_index);
    RecoveryModel model;
    for (uint32_t seq = 1; seq <= 3; ++seq) model.Require(StartMessage(seq));
    model.Require(StoredMessage(1));
    model.Allow(StoredMessage(2));  // the one whose header was being stored
    model.unfinished_allowed = 1;
    CheckAreaAfterKill(killed, model);
  }
}

INSTANTIATE_TEST_SUITE_P(Ways, WriterKillTest, ::testing::Values(Way::kBatchThroughView, Way::kBatch, Way::kPosts),
                         [](const ::testing::TestParamInfo<Way>& info) {
                           switch (info.param) {
                             case Way::kBatchThroughView: return std::string("BatchThroughView");
                             case Way::kBatch: return std::string("Batch");
                             case Way::kPosts: break;
                           }
                           return std::string("Posts");
                         });

// A batch writer in another process (no LibraryInit: nothing keeps a
// reader out while it writes) and a reader that passes over every message
// it can reach again and again: every message it reads is whole, and the
// area ends with every message the writer wrote.
TEST(WriterRaceTest, ReaderBesideABatchWriterSeesOnlyWholeMessages) {
  TempDir dir;
  const std::string base = dir.File("area");
  MakeStartArea(base);
  constexpr uint32_t kBatches = 30, kPerBatch = 20;
  std::fflush(stdout);
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    AreaHandle* area = OpenArea(base.c_str(), OPEN_EXISTING, AREA_TYPE_NATIVE);
    if (area == nullptr) _exit(10);
    for (uint32_t batch = 0; batch < kBatches; ++batch) {
      if (area->ops->LockArea(area) != 0) _exit(11);
      for (uint32_t i = 1; i <= kPerBatch; ++i) {
        const uint32_t seq = batch * kPerBatch + i;
        if (WriteModelMessage(area, 0, StoredMessage(seq), seq % 7 == 0 ? 500 : 0) != 0) _exit(12);
      }
      if (area->ops->UnlockArea(area) != 0) _exit(13);
    }
    _exit(area->ops->CloseArea(area) == 0 ? 0 : 14);
  }
  uint32_t whole = 0, passes = 0;
  int status = 0;
  while (waitpid(child, &status, WNOHANG) == 0) {
    ASSERT_THAT(ReadEveryMessage(base, &whole), IsEmpty());
    ++passes;
  }
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  EXPECT_GT(whole, 0u);
  RecoveryModel model;
  for (uint32_t seq = 1; seq <= 3; ++seq) model.Require(StartMessage(seq));
  for (uint32_t seq = 1; seq <= kBatches * kPerBatch; ++seq) model.Require(StoredMessage(seq));
  EXPECT_THAT(CompareWithModel(StoredMessages(base), model), IsEmpty());
  uint32_t whole_after = 0;
  EXPECT_THAT(ReadEveryMessage(base, &whole_after), IsEmpty());
  EXPECT_EQ(whole_after, 3 + kBatches * kPerBatch);
  std::printf("%u passes of the reader, %u whole messages read while the writer wrote\n", passes, whole);
}

}  // namespace
}  // namespace brevel::testing
