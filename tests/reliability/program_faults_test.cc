// Injected faults in the programs that change areas: BVREIDX, BVCONV and
// BVFIX itself.  As for the library operations, a counting run gives the
// program's calls to the platform layer and then every call fails in turn
// (once, from then on, a short write).  Each run must end with the
// program's exit code (0; 1 with a message printed; for BVCONV also 2, with
// every message not copied reported) and no crash or leak; BVFIX then, run without faults, must give back every message that
// was whole before the program started, exactly once.
//
// By default a lasting failure starts at every third call; BV_FAULT_FULL=1
// starts one at every call and adds one-shot short writes (see
// fault_sweep.h).
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <functional>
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
#include "run_bvconv.h"
#include "run_bvreidx.h"
#include "util/area_builder.h"
#include "util/area_checker.h"
#include "util/current_directory.h"
#include "util/temp_dir.h"

namespace brevel::testing {
namespace {

using ::testing::IsEmpty;

int CallWithArgs(const std::vector<std::string>& args, const std::function<int(int, char**)>& run) {
  std::vector<std::string> words = args;
  std::vector<char*> argv;
  for (std::string& w : words) argv.push_back(w.data());
  argv.push_back(nullptr);
  return run(static_cast<int>(words.size()), argv.data());
}

// A program run under `point`: exit code, output, calls counted, whether
// the fault fired.
struct ProgramRun {
  int code = -1;
  std::string output;
  uint64_t calls = 0;
  bool fired = false;
};

using Program = std::function<int(std::string* output)>;

ProgramRun RunUnder(const FaultPoint& point, const Program& program) {
  platform::FaultEnv env;
  platform::ScopedEnv scoped(&env);
  env.Plan(point.nth, point.mask, point.kind, point.sticky);
  ProgramRun run;
  run.code = program(&run.output);
  // The end of the process: whatever the library still holds goes (a
  // program that stops at a fatal error leaves areas open).
  LibraryTerm();
  run.calls = env.calls();
  run.fired = env.fired();
  return run;
}

// Runs with `out` a temporary file, whose text goes to `output`.
int WithOutputFile(const std::function<int(FILE*)>& run, std::string* output) {
  FILE* out = std::tmpfile();
  const int code = run(out);
  std::rewind(out);
  char buffer[4096];
  size_t n;
  output->clear();
  while ((n = std::fread(buffer, 1, sizeof buffer, out)) > 0) output->append(buffer, n);
  std::fclose(out);
  return code;
}

// One program's sweep: `prepare` makes the files of a run in `dir`,
// `program` runs it, `check` judges the outcome (BVFIX included).
struct ProgramCase {
  const char* name;
  std::function<void(const TempDir& dir, std::vector<ModelMessage>* before)> prepare;
  std::function<Program(const TempDir& dir)> program;
  std::function<void(const TempDir& dir, const std::vector<ModelMessage>& before, const ProgramRun& run)> check;
};

void PrintTo(const ProgramCase& c, std::ostream* out) { *out << c.name; }

// The area at `base` after BVFIX, against the model.
void ExpectRecovered(const std::string& base, const RecoveryModel& model) {
  std::string output;
  ASSERT_EQ(RunBvfixQuietly(base, &output), 0) << output;
  EXPECT_THAT(bvfix::CheckRebuiltArea(base), IsEmpty());
  EXPECT_THAT(CompareWithModel(StoredMessages(base), model), IsEmpty())
      << "frames before the repair:\n" << DescribeFrames(base + ".xxd");
}

RecoveryModel AllRequired(const std::vector<ModelMessage>& messages) {
  RecoveryModel model;
  for (const ModelMessage& m : messages) model.Require(m);
  return model;
}

ProgramCase Bvreidx() {
  return {"Bvreidx",
          [](const TempDir& dir, std::vector<ModelMessage>* before) {
            ASSERT_TRUE(CopyStartArea(dir.File("area"), before));
          },
          [](const TempDir& dir) -> Program {
            return [&dir](std::string* output) {
              CurrentDirectory cwd(dir.path());
              return WithOutputFile(
                  [&](FILE* out) {
                    return CallWithArgs({"bvreidx", dir.File("area")},
                                        [&](int argc, char** argv) { return bvreidx::RunBvreidx(argc, argv, out); });
                  },
                  output);
            };
          },
          [](const TempDir& dir, const std::vector<ModelMessage>& before, const ProgramRun& run) {
            ASSERT_TRUE(run.code == 0 || run.code == 1) << run.output;
            // A run that says "Done!" leaves a sound area with a whole
            // index (numbered 1 to n, so stored UIDs are not compared).  A
            // header that could not be read gets the hash of an empty name
            // and keeps its place.
            if (run.code == 0) {
              std::vector<std::string> problems;
              for (const std::string& p : CheckAreaInvariants(dir.File("area"))) {
                const bool renumbered = p.find("the stored header does not carry UID") != std::string::npos;
                const bool unread_header = run.fired && p.find(": hash 0x0,") != std::string::npos;
                if (!renumbered && !unread_header) problems.push_back(p);
              }
              EXPECT_THAT(problems, IsEmpty()) << run.output;
            }
            ExpectRecovered(dir.File("area"), AllRequired(before));
          }};
}

// BVCONV copies the start area into an area that already holds one message
// of its own.
const ModelMessage& DestinationMessage() {
  static const ModelMessage m = MakeModelMessage(7, 1, 90, true);
  return m;
}

ProgramCase Bvconv() {
  return {"Bvconv",
          [](const TempDir& dir, std::vector<ModelMessage>* before) {
            ASSERT_TRUE(CopyStartArea(dir.File("from"), before));
            platform::ScopedEnv plain(platform::DefaultEnv());
            AreaHandle* to = OpenArea(dir.File("to").c_str(), OPEN_CREATE, AREA_TYPE_NATIVE);
            ASSERT_NE(to, nullptr);
            ASSERT_EQ(WriteModelMessage(to, 0, DestinationMessage()), 0);
            ASSERT_EQ(to->ops->CloseArea(to), 0);
          },
          [](const TempDir& dir) -> Program {
            return [&dir](std::string* output) {
              return WithOutputFile(
                  [&](FILE* out) {
                    return CallWithArgs({"bvconv", dir.File("from"), "brevel", dir.File("to"), "brevel", "1"},
                                        [&](int argc, char** argv) { return bvconv::RunBvconv(argc, argv, out); });
                  },
                  output);
            };
          },
          [](const TempDir& dir, const std::vector<ModelMessage>& before, const ProgramRun& run) {
            ASSERT_TRUE(run.code == 0 || run.code == 1 || run.code == 2) << run.output;
            // The source is only read.
            ExpectRecovered(dir.File("from"), AllRequired(before));
            // The destination keeps its own message, and each copy comes at
            // most once.  A run that said "Done!" copied every message; one
            // that ended with exit code 2 copied every message it did not
            // report, and left nothing of those it did.
            auto reported = [&run](size_t number) {
              return run.output.find("msg#" + std::to_string(number) + " (") != std::string::npos;
            };
            RecoveryModel model;
            model.Require(DestinationMessage());
            for (size_t i = 0; i < before.size(); ++i) {
              if (run.code == 0 || (run.code == 2 && !reported(i + 1))) {
                model.Require(before[i]);
              } else {
                model.Allow(before[i]);
              }
            }
            // A disk that filled may keep the piece of a message not copied
            // beyond the area's end, where only BVFIX's scan of the raw file
            // finds it.
            model.unfinished_allowed = run.code == 0 ? 0 : 1;
            ExpectRecovered(dir.File("to"), model);
          }};
}

// BVFIX on a damaged area (a broken chain and a wrong index); interrupted,
// it is run again.
ProgramCase Bvfix() {
  return {"Bvfix",
          [](const TempDir& dir, std::vector<ModelMessage>* before) {
            ASSERT_TRUE(CopyStartArea(dir.File("area"), before));
            std::vector<uint8_t> data = ReadFileBytes(dir.File("area.bvd"));
            // begin_frame past the end of the file: the chain is lost.
            data[104] = 0x00;
            data[105] = 0x00;
            data[106] = 0x01;
            data[107] = 0x00;
            WriteFileBytes(dir.File("area.bvd"), data);
            WriteFileBytes(dir.File("area.bvl"), {2, 0, 0, 0, 9, 0, 0, 0});
          },
          [](const TempDir& dir) -> Program {
            return [&dir](std::string* output) { return RunBvfixQuietly(dir.File("area"), output); };
          },
          [](const TempDir& dir, const std::vector<ModelMessage>& before, const ProgramRun& run) {
            ASSERT_TRUE(run.code == 0 || run.code == 1) << run.output;
            if (run.code == 1) {
              EXPECT_THAT(run.output, ::testing::ContainsRegex("Error|Can't|Out of memory")) << run.output;
            }
            const std::string base = dir.File("area");
            if (!PathExists(base + ".bvd")) {
              // Stopped between moving the damaged files to their backup
              // names and moving the repaired ones in: the documented step
              // by hand is to move the backups back.
              ASSERT_TRUE(PathExists(base + ".xxd")) << run.output;
              ASSERT_EQ(std::rename((base + ".xxd").c_str(), (base + ".bvd").c_str()), 0);
              std::rename((base + ".xxi").c_str(), (base + ".bvi").c_str());
            }
            ExpectRecovered(base, AllRequired(before));
          }};
}

class ProgramFaultTest : public ::testing::TestWithParam<ProgramCase> {};

TEST_P(ProgramFaultTest, BvfixRecoversEveryMessageAfterEachFault) {
  const ProgramCase& c = GetParam();
  std::vector<ModelMessage> before;
  uint64_t calls = 0, writes = 0;
  {
    TempDir dir;
    c.prepare(dir, &before);
    const ProgramRun clean = RunUnder(FaultPoint{}, c.program(dir));
    ASSERT_EQ(clean.code, 0) << clean.output;
    calls = clean.calls;
    c.check(dir, before, clean);
  }
  {
    TempDir dir;
    c.prepare(dir, &before);
    FaultPoint count_writes;
    count_writes.mask = platform::kFaultWrite;
    writes = RunUnder(count_writes, c.program(dir)).calls;
  }
  ASSERT_GT(calls, 0u);
  const std::vector<FaultPoint> points = FaultPoints(calls, writes);
  size_t failed_runs = 0;
  for (const FaultPoint& point : points) {
    SCOPED_TRACE(std::string(c.name) + ": " + point.Describe());
    TempDir dir;
    c.prepare(dir, &before);
    const ProgramRun run = RunUnder(point, c.program(dir));
    ASSERT_TRUE(run.fired);
    if (run.code != 0) ++failed_runs;
    c.check(dir, before, run);
    if (::testing::Test::HasFatalFailure() || ::testing::Test::HasNonfatalFailure()) return;
  }
  std::printf("%s: %zu fault points (%llu calls, %llu writes), %zu runs ended with exit code 1\n", c.name,
              points.size(), static_cast<unsigned long long>(calls), static_cast<unsigned long long>(writes),
              failed_runs);
}

INSTANTIATE_TEST_SUITE_P(Programs, ProgramFaultTest, ::testing::Values(Bvreidx(), Bvconv(), Bvfix()),
                         [](const ::testing::TestParamInfo<ProgramCase>& info) {
                           return std::string(info.param.name);
                         });

}  // namespace
}  // namespace brevel::testing
