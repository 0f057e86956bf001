// Injected faults in every changing operation of a native area.  For each
// operation a counting run gives its calls to the platform layer; then the
// operation runs again for every k with the k-th call failing (once, or
// from then on; a write coming up short).  Each run must end without a
// crash or leak and report the library's error; then BVFIX, run on the
// area with the faults gone, must find every message that was whole
// before the operation began exactly once, and the operation's own
// message(s) at most once.  An operation that reports success must have
// done its work: its new messages are then required as well.
//
// By default a lasting failure starts at every third call; BV_FAULT_FULL=1
// starts one at every call and adds one-shot short writes (see
// fault_sweep.h).
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>
#include <ostream>
#include <string>
#include <vector>

#include "core/brevel.h"
#include "platform/env.h"
#include "platform/fault_env.h"
#include "rebuilt_area_check.h"
#include "reliability/fault_sweep.h"
#include "reliability/model_message.h"
#include "reliability/recovery.h"
#include "reliability/start_area.h"
#include "util/temp_dir.h"

namespace brevel::testing {
namespace {

using ::testing::IsEmpty;

// What an operation did, for the model of what BVFIX must find.
struct Outcome {
  bool succeeded = false;
  uint16_t error = ERR_NONE;
  bool sticky = false;  // the fault stayed: nothing could be undone
};

struct Operation {
  const char* name;
  // Runs the operation on the open area; true when it reports success.
  std::function<bool(AreaHandle*, const std::vector<ModelMessage>&)> run;
  // The model after the run.
  std::function<RecoveryModel(const std::vector<ModelMessage>&, const Outcome&)> model;
  // Limits set before the run (max_msg 0: none).
  uint32_t max_msg = 0, skip_msg = 0;
};

void PrintTo(const Operation& op, std::ostream* out) { *out << op.name; }

const ModelMessage& NewMessage() {
  static const ModelMessage m = MakeModelMessage(1, 1, 120, true);
  return m;
}
const ModelMessage& LongNewMessage() {
  static const ModelMessage m = MakeModelMessage(1, 2, 2000, false);
  return m;
}
const ModelMessage& SecondNewMessage() {
  static const ModelMessage m = MakeModelMessage(1, 3, 250, true);
  return m;
}
// Message 3 of the start area (written fourth) with a new, longer text.
ModelMessage Replacement(const std::vector<ModelMessage>& before) {
  ModelMessage m = MakeModelMessage(0, 4, 700, true);
  m.subject = before[2].subject;
  return WithNewText(m, 'R');
}

// Every message before required, except those of `touched` (indexes into
// before), which get `touched_versions` or may be gone.
RecoveryModel Keep(const std::vector<ModelMessage>& before) {
  RecoveryModel model;
  for (const ModelMessage& m : before) model.Require(m);
  return model;
}

bool NewMessageRun(AreaHandle* area, const ModelMessage& m, size_t piece) {
  return WriteModelMessage(area, 0, m, piece) == 0;
}

RecoveryModel WithNew(const std::vector<ModelMessage>& before, const Outcome& outcome, const ModelMessage& m) {
  RecoveryModel model = Keep(before);
  if (outcome.succeeded) {
    model.Require(m);
  } else {
    model.Allow(m);
    model.unfinished_allowed = 1;
  }
  return model;
}

std::vector<Operation> Operations() {
  std::vector<Operation> ops;
  ops.push_back({"CreateAndWriteIntoFreeFrame",
                 [](AreaHandle* a, const auto&) { return NewMessageRun(a, NewMessage(), 0); },
                 [](const auto& before, const Outcome& o) { return WithNew(before, o, NewMessage()); }});
  ops.push_back({"CreateAndWriteAtEnd",
                 [](AreaHandle* a, const auto&) { return NewMessageRun(a, LongNewMessage(), 0); },
                 [](const auto& before, const Outcome& o) { return WithNew(before, o, LongNewMessage()); }});
  ops.push_back({"WriteInPieces",
                 [](AreaHandle* a, const auto&) { return NewMessageRun(a, LongNewMessage(), 512); },
                 [](const auto& before, const Outcome& o) { return WithNew(before, o, LongNewMessage()); }});
  ops.push_back({"Replace",
                 [](AreaHandle* a, const auto& before) { return WriteModelMessage(a, 3, Replacement(before)) == 0; },
                 [](const auto& before, const Outcome& o) {
                   RecoveryModel model;
                   for (size_t i = 0; i < before.size(); ++i) {
                     if (i != 2) {
                       model.Require(before[i]);
                     } else if (o.succeeded) {
                       model.Require(Replacement(before));
                     } else if (!o.sticky) {
                       // Undone, unless the new frame already held its place.
                       model.RequireOneOfOrUnfinished(before[i], Replacement(before));
                       model.unfinished_allowed = 1;
                     } else {
                       model.AllowOneOf(before[i], Replacement(before));
                       model.unfinished_allowed = 1;
                     }
                   }
                   return model;
                 }});
  ops.push_back({"RewriteInPlace",
                 [](AreaHandle* a, const auto& before) {
                   return RewriteModelMessage(a, 2, WithNewText(before[1], 'Q')) == 0;
                 },
                 [](const auto& before, const Outcome& o) {
                   RecoveryModel model;
                   for (size_t i = 0; i < before.size(); ++i) {
                     if (i != 1) {
                       model.Require(before[i]);
                     } else if (o.succeeded) {
                       model.Require(WithNewText(before[1], 'Q'));
                     } else {
                       // A rewrite stopped half-way leaves a mix of both.
                       model.AllowOneOf(before[i], WithNewText(before[1], 'Q'));
                       model.unfinished_allowed = 1;
                     }
                   }
                   return model;
                 }});
  ops.push_back({"Kill", [](AreaHandle* a, const auto&) { return a->ops->KillMessage(a, 3) == 0; },
                 [](const auto& before, const Outcome& o) {
                   RecoveryModel model;
                   for (size_t i = 0; i < before.size(); ++i) {
                     if (i != 2) model.Require(before[i]);
                     if (i == 2 && !o.succeeded) model.Allow(before[i]);
                   }
                   return model;
                 }});
  // max_msg 4, skip_msg 1: the new message purges messages 2 to 4.
  ops.push_back({"PurgeOnCreate",
                 [](AreaHandle* a, const auto&) { return NewMessageRun(a, NewMessage(), 0); },
                 [](const auto& before, const Outcome& o) {
                   RecoveryModel model;
                   for (size_t i = 0; i < before.size(); ++i) {
                     if (i == 0 || i >= 4) {
                       model.Require(before[i]);
                     } else if (!o.succeeded) {
                       model.Allow(before[i]);
                     }
                   }
                   if (o.succeeded) {
                     model.Require(NewMessage());
                   } else {
                     model.Allow(NewMessage());
                     model.unfinished_allowed = 1;
                   }
                   return model;
                 },
                 4, 1});
  ops.push_back({"SetHighWater", [](AreaHandle* a, const auto&) { return a->ops->SetHighWater(a, 3) == 0; },
                 [](const auto& before, const Outcome&) { return Keep(before); }});
  ops.push_back({"SetLimits",
                 [](AreaHandle* a, const auto&) {
                   last_error = ERR_NONE;
                   SetAreaLimits(a, 10, 2, 30);
                   return last_error == ERR_NONE;
                 },
                 [](const auto& before, const Outcome&) { return Keep(before); }});
  // A batch under LockArea: two new messages and a kill, the index kept in
  // memory and written back by UnlockArea.
  ops.push_back({"LockedBatchAndUnlockWriteBack",
                 [](AreaHandle* a, const auto&) {
                   if (a->ops->LockArea(a) != 0) return false;
                   // The batch goes on after a failed step; the first
                   // failure's reason is the one reported.
                   uint16_t reason = ERR_NONE;
                   auto step = [&](bool done) {
                     if (!done && reason == ERR_NONE) reason = last_error != ERR_NONE ? last_error : ERR_BAD_FILE;
                   };
                   step(WriteModelMessage(a, 0, NewMessage()) == 0);
                   step(a->ops->KillMessage(a, 1) == 0);
                   step(WriteModelMessage(a, 0, SecondNewMessage()) == 0);
                   last_error = ERR_NONE;
                   // A failed write-back leaves ERR_WRITE but keeps the result 0.
                   step(a->ops->UnlockArea(a) == 0 && last_error == ERR_NONE);
                   last_error = reason;
                   return reason == ERR_NONE;
                 },
                 [](const auto& before, const Outcome& o) {
                   RecoveryModel model;
                   for (size_t i = 1; i < before.size(); ++i) model.Require(before[i]);
                   if (o.succeeded) {
                     model.Require(NewMessage());
                     model.Require(SecondNewMessage());
                   } else {
                     model.Allow(before[0]);
                     model.Allow(NewMessage());
                     model.Allow(SecondNewMessage());
                     model.unfinished_allowed = 2;
                   }
                   return model;
                 }});
  return ops;
}

class LibraryFaultTest : public ::testing::TestWithParam<Operation> {
 protected:
  void SetUp() override {
    InitRecord init{};
    ASSERT_EQ(LibraryInit(&init), 0);  // locks on, so lock calls are swept too
  }
  void TearDown() override { LibraryTerm(); }

  // Builds the start area, opens it, runs the operation under `point` and
  // closes the area (still under the fault).  Returns the outcome; the
  // calls counted go to `calls`.
  Outcome RunOnce(const std::string& base, const FaultPoint& point, std::vector<ModelMessage>* before,
                  uint64_t* calls, bool* fired) {
    EXPECT_TRUE(CopyStartArea(base, before));
    AreaHandle* area = OpenArea(base.c_str(), OPEN_EXISTING, AREA_TYPE_NATIVE);
    EXPECT_NE(area, nullptr);
    Outcome outcome;
    if (area == nullptr) return outcome;
    if (GetParam().max_msg != 0) SetAreaLimits(area, GetParam().max_msg, GetParam().skip_msg, 0xFFFFFFFFu);
    platform::FaultEnv env;
    {
      platform::ScopedEnv scoped(&env);
      env.Plan(point.nth, point.mask, point.kind, point.sticky);
      last_error = ERR_NONE;
      outcome.sticky = point.sticky;
      outcome.succeeded = GetParam().run(area, *before);
      outcome.error = last_error;
      const int closed = area->ops->CloseArea(area);
      *calls = env.calls();
      *fired = env.fired();
      if (closed != 0) {
        // A message that could not be closed keeps the area open; the
        // program ends and LibraryTerm (TearDown) lets it go.
        EXPECT_NE(last_error, ERR_NONE);
      }
      LibraryTerm();
    }
    return outcome;
  }

};

TEST_P(LibraryFaultTest, BvfixRecoversEveryMessageAfterEachFault) {
  const Operation& op = GetParam();
  // Counting runs: all calls, then the writes alone.
  uint64_t calls = 0, writes = 0;
  bool fired = false;
  std::vector<ModelMessage> before;
  {
    TempDir dir;
    const Outcome clean = RunOnce(dir.File("area"), FaultPoint{}, &before, &calls, &fired);
    ASSERT_TRUE(clean.succeeded) << op.name << " fails without a fault, last_error " << clean.error;
    EXPECT_THAT(CompareWithModel(StoredMessages(dir.File("area")), op.model(before, clean)), IsEmpty());
  }
  {
    TempDir dir;
    FaultPoint count_writes;
    count_writes.mask = platform::kFaultWrite;
    RunOnce(dir.File("area"), count_writes, &before, &writes, &fired);
  }
  ASSERT_GT(calls, 0u);
  ASSERT_GT(writes, 0u);

  const std::vector<FaultPoint> points = FaultPoints(calls, writes);
  size_t failures_reported = 0;
  for (const FaultPoint& point : points) {
    SCOPED_TRACE(std::string(op.name) + ": " + point.Describe());
    TempDir dir;
    const std::string base = dir.File("area");
    uint64_t ignored_calls = 0;
    const Outcome outcome = RunOnce(base, point, &before, &ignored_calls, &fired);
    ASSERT_TRUE(fired);
    if (!outcome.succeeded) {
      ++failures_reported;
      EXPECT_NE(outcome.error, ERR_NONE) << "a failure without a reason";
    }
    std::string output;
    ASSERT_EQ(RunBvfixQuietly(base, &output), 0) << output;
    EXPECT_THAT(bvfix::CheckRebuiltArea(base), IsEmpty());
    const std::vector<std::string> problems = CompareWithModel(StoredMessages(base), op.model(before, outcome));
    ASSERT_THAT(problems, IsEmpty()) << (outcome.succeeded ? "reported success" : "reported failure")
                                     << "; frames before the repair:\n" << DescribeFrames(base + ".xxd");
  }
  // The figures of the sweep, for the record.
  std::printf("%s: %zu fault points (%llu calls, %llu writes), %zu reported as failures\n", op.name,
              points.size(), static_cast<unsigned long long>(calls), static_cast<unsigned long long>(writes),
              failures_reported);
}

INSTANTIATE_TEST_SUITE_P(Operations, LibraryFaultTest, ::testing::ValuesIn(Operations()),
                         [](const ::testing::TestParamInfo<Operation>& info) {
                           return std::string(info.param.name);
                         });

}  // namespace
}  // namespace brevel::testing
