// Every program given bad input: each case ends with a clear message and
// the program's defined exit code, and no file changes that the program
// was not meant to change (every file of the fixture directory is compared
// before and after).  The programs run in-process, so that an unreadable
// file can be had through the platform layer even when the tests run as
// root, and every prompt is answered with ESC.
#include <gtest/gtest.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <map>
#include <ostream>
#include <random>
#include <string>
#include <vector>

#include "platform/env.h"
#include "run_bvconv.h"
#include "run_bvfix.h"
#include "run_bvinfo.h"
#include "run_bvreidx.h"
#include "run_bvset.h"
#include "util/area_builder.h"
#include "util/temp_dir.h"

namespace brevel::testing {
namespace {

namespace fs = std::filesystem;

enum class Program { kBvinfo, kBvset, kBvreidx, kBvconv, kBvfix };

const char* ProgramName(Program p) {
  switch (p) {
    case Program::kBvinfo: return "bvinfo";
    case Program::kBvset: return "bvset";
    case Program::kBvreidx: return "bvreidx";
    case Program::kBvconv: return "bvconv";
    case Program::kBvfix: return "bvfix";
  }
  return "?";
}

// The keyboard is at end of input (every prompt gets ESC), and files whose
// name begins with "locked." cannot be opened: permission denied.
class BadInputEnv : public platform::ForwardingEnv {
 public:
  BadInputEnv() : ForwardingEnv(platform::DefaultEnv()) {}
  int Open(const std::string& path, const platform::OpenOptions& options) override {
    std::string name = fs::path(path).filename().string();
    for (char& c : name) c = static_cast<char>(tolower(static_cast<unsigned char>(c)));
    refused_ = name.rfind("locked.", 0) == 0;
    if (refused_) return -1;
    return ForwardingEnv::Open(path, options);
  }
  int ReadKey() override { return 0x1B; }
  platform::Error LastError() const override {
    return refused_ ? platform::Error::kAccess : ForwardingEnv::LastError();
  }

 private:
  bool refused_ = false;
};

struct RunResult {
  int code = -1;
  std::string output;
};

// Runs a program in `dir` (BVREIDX keeps its temporary file in the current
// directory) with the platform layer of BadInputEnv.
RunResult RunProgram(Program program, const std::string& dir, const std::vector<std::string>& args) {
  std::vector<std::string> words = {ProgramName(program)};
  words.insert(words.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (std::string& w : words) argv.push_back(w.data());
  argv.push_back(nullptr);
  const int argc = static_cast<int>(words.size());

  const fs::path previous = fs::current_path();
  fs::current_path(dir);
  BadInputEnv env;
  platform::ScopedEnv use_env(&env);
  RunResult result;
  if (program == Program::kBvinfo || program == Program::kBvfix) {
    ::testing::internal::CaptureStdout();
    result.code = program == Program::kBvinfo ? bvinfo::RunBvinfo(argc, argv.data())
                                              : bvfix::RunBvfix(argc, argv.data());
    fflush(stdout);
    result.output = ::testing::internal::GetCapturedStdout();
  } else {
    char* buffer = nullptr;
    size_t size = 0;
    FILE* out = open_memstream(&buffer, &size);
    switch (program) {
      case Program::kBvset: result.code = bvset::RunBvset(argc, argv.data(), out); break;
      case Program::kBvreidx: result.code = bvreidx::RunBvreidx(argc, argv.data(), out); break;
      default: result.code = bvconv::RunBvconv(argc, argv.data(), out); break;
    }
    fclose(out);
    result.output.assign(buffer, size);
    free(buffer);
  }
  fs::current_path(previous);
  return result;
}

std::vector<uint8_t> RandomBytes(size_t count, unsigned seed) {
  std::mt19937 random(seed);
  std::vector<uint8_t> bytes(count);
  for (uint8_t& b : bytes) b = static_cast<uint8_t>(random());
  return bytes;
}

// The fixture directory: a sound area "good" and one file or directory of
// each kind of bad input.
void MakeFixture(const TempDir& dir) {
  AreaBuilder b;
  b.AddMessage(Msg("Joe", "Sysop", "Hello", "Hi there.\r"));
  b.AddFree(64);
  b.AddMessage(Msg("Sysop", "Joe", "Re: Hello", "Welcome.\r"));
  b.SetLastread({2});
  b.Write(dir.File("good"));

  fs::create_directory(dir.File("dir.bvd"));   // a directory where the data file belongs
  WriteFileBytes(dir.File("dir.bvi"), {});
  WriteFileBytes(dir.File("empty.bvd"), {});
  WriteFileBytes(dir.File("empty.bvi"), {});
  WriteFileBytes(dir.File("random.bvd"), RandomBytes(3000, 1));
  WriteFileBytes(dir.File("random.bvi"), RandomBytes(120, 2));
  WriteFileBytes(dir.File("locked.bvd"), ReadFileBytes(dir.File("good.bvd")));
  WriteFileBytes(dir.File("locked.bvi"), ReadFileBytes(dir.File("good.bvi")));
  fs::create_directory(dir.File("msgdir"));  // an empty *.MSG area
}

using Snapshot = std::map<std::string, std::vector<uint8_t>>;

Snapshot TakeSnapshot(const std::string& dir) {
  Snapshot files;
  for (const auto& entry : fs::recursive_directory_iterator(dir)) {
    const std::string name = fs::relative(entry.path(), dir).string();
    files[name] = entry.is_regular_file() ? ReadFileBytes(entry.path().string())
                                          : std::vector<uint8_t>{'<', 'd', '>'};
  }
  return files;
}

bool MayChange(const std::string& name, const std::vector<std::string>& prefixes) {
  for (const std::string& prefix : prefixes) {
    if (name.rfind(prefix, 0) == 0) return true;
  }
  return false;
}

// Every file that changed, appeared or went away, outside `may_change`.
std::vector<std::string> UnexpectedChanges(const Snapshot& before, const Snapshot& after,
                                           const std::vector<std::string>& may_change) {
  std::vector<std::string> changed;
  for (const auto& [name, bytes] : before) {
    if (MayChange(name, may_change)) continue;
    auto it = after.find(name);
    if (it == after.end()) {
      changed.push_back(name + " went away");
    } else if (it->second != bytes) {
      changed.push_back(name + " changed");
    }
  }
  for (const auto& [name, bytes] : after) {
    if (!MayChange(name, may_change) && before.count(name) == 0) changed.push_back(name + " appeared");
  }
  return changed;
}

const std::string kLongName(300, 'n');

struct BadInputCase {
  const char* title;
  Program program;
  std::vector<std::string> args;
  int exit_code;
  const char* message;                  // a line or part of one the output must hold
  std::vector<std::string> may_change;  // name prefixes the run may change
};

void PrintTo(const BadInputCase& c, std::ostream* os) {
  *os << ProgramName(c.program) << ": " << c.title;
}

const std::vector<BadInputCase>& Cases() {
  static const std::vector<BadInputCase> cases = {
      // BVINFO: never changes anything.
      {"no arguments", Program::kBvinfo, {}, 1, "BVINFO <area name> [<options>...]", {}},
      {"over-long name", Program::kBvinfo, {kLongName}, 1, "error: area name too long", {}},
      {"missing area", Program::kBvinfo, {"missing"}, 1, "error opening data file missing.bvd for read.", {}},
      {"directory as data file", Program::kBvinfo, {"dir"}, 1, "error opening data file dir.bvd for read.", {}},
      {"empty files", Program::kBvinfo, {"empty"}, 255, "bvvalidate: unable to read bvbase header", {}},
      {"random bytes", Program::kBvinfo, {"random"}, 1, "Press <esc> to abort", {}},
      {"random bytes, errorlevel", Program::kBvinfo, {"random", "-e"}, 1, "Problem in random.", {}},
      {"unreadable data file", Program::kBvinfo, {"locked"}, 1, "error opening data file locked.bvd for read.", {}},
      {"extra arguments", Program::kBvinfo, {"good", "-b", "extra", "more"}, 1, "Error!  Unexpected argument `extra'.", {}},
      {"unknown option", Program::kBvinfo, {"good", "-z"}, 1, "Error!  Unknown option `-z'.", {}},

      // BVSET: changes the data file's BaseHeader only when numbers are given.
      {"no arguments", Program::kBvset, {}, 1, "BVSET <areaname> <max_msgs> <msgs_to_skip> <days_to_keep>", {}},
      {"over-long name", Program::kBvset, {kLongName, "5"}, 1, "too long", {}},
      {"missing area", Program::kBvset, {"missing", "5"}, 1, "Fatal error opening `missing.Bvd'!", {}},
      {"directory as data file", Program::kBvset, {"dir", "5"}, 1, "Fatal error opening `dir.Bvd'!", {}},
      {"empty data file", Program::kBvset, {"empty", "5"}, 1, "Error reading brevelfile!", {}},
      {"random bytes, shown only", Program::kBvset, {"random"}, 0, "Settings:", {}},
      {"unreadable data file", Program::kBvset, {"locked", "5"}, 1, "Fatal error opening `locked.Bvd'!", {}},
      {"extra arguments", Program::kBvset, {"good", "5", "1", "30", "extra"}, 1, "Error!  Unexpected argument `extra'.", {}},
      {"over-long number", Program::kBvset, {"good", std::string(400, '9')}, 1, "' is not a 32-bit number.", {}},

      // BVREIDX: rewrites the index of an area it can open, nothing else.
      {"no arguments", Program::kBvreidx, {}, 1, "BVREIDX will reconstruct the .BVI file", {}},
      {"over-long name", Program::kBvreidx, {kLongName}, 1, "is too long", {}},
      {"missing area", Program::kBvreidx, {"missing"}, 1, "Error opening area `missing' for read!", {}},
      {"directory as data file", Program::kBvreidx, {"dir"}, 1, "Error opening area `dir' for read!", {}},
      {"empty files", Program::kBvreidx, {"empty"}, 1, "Error opening area `empty' for read!", {}},
      {"random bytes", Program::kBvreidx, {"random"}, 1, "Error opening area `random' for read!", {}},
      {"unreadable data file", Program::kBvreidx, {"locked"}, 1, "Error opening area `locked' for read!", {}},
      {"extra arguments", Program::kBvreidx, {"good", "extra"}, 1, "Error!  Unexpected argument `extra'.", {}},

      // BVCONV: writes only the destination area.
      {"no arguments", Program::kBvconv, {}, 1, "format:  bvconv <from_name> <from_type>", {}},
      {"four arguments", Program::kBvconv, {"good", "brevel", "out", "brevel"}, 1, "format:  bvconv", {}},
      {"over-long source", Program::kBvconv, {kLongName, "brevel", "out", "brevel", "1"}, 1, "Error opening area", {}},
      {"over-long destination", Program::kBvconv, {"good", "brevel", kLongName, "brevel", "1"}, 1, "Error opening area", {}},
      {"missing source", Program::kBvconv, {"missing", "brevel", "out", "brevel", "1"}, 1, "Error opening area `missing' (type 2) for read!", {}},
      {"directory as data file", Program::kBvconv, {"dir", "brevel", "out", "brevel", "1"}, 1, "Error opening area `dir' (type 2) for read!", {}},
      {"empty source files", Program::kBvconv, {"empty", "brevel", "out", "brevel", "1"}, 1, "Error opening area `empty' (type 2) for read!", {}},
      {"random source", Program::kBvconv, {"random", "brevel", "out", "brevel", "1"}, 1, "Error opening area `random' (type 2) for read!", {}},
      {"random destination", Program::kBvconv, {"msgdir", "*.msg", "random", "brevel", "1"}, 1, "for write!", {}},
      {"unreadable source", Program::kBvconv, {"locked", "brevel", "out", "brevel", "1"}, 1, "Error opening area `locked' (type 2) for read!", {}},
      {"extra arguments", Program::kBvconv, {"good", "brevel", "out", "brevel", "1", "extra"}, 1, "Error!  Unexpected argument `extra'.", {}},

      // BVFIX: replaces the files of the area it repairs, nothing else.
      {"no arguments", Program::kBvfix, {}, 1, "BVFix <path/filename of damaged area>", {}},
      {"over-long name", Program::kBvfix, {kLongName}, 1, "is too long", {}},
      {"missing area", Program::kBvfix, {"missing"}, 1, "Error opening `missing.bvd' for read!", {}},
      {"directory as data file", Program::kBvfix, {"dir"}, 1, "Error opening `dir.bvd' for read!", {}},
      {"unreadable data file", Program::kBvfix, {"locked"}, 1, "Error opening `locked.bvd' for read!", {}},
      {"empty files", Program::kBvfix, {"empty"}, 0, "Repaired frames:       0", {"empty."}},
      {"random bytes", Program::kBvfix, {"random"}, 0, "Repaired frames:       0", {"random."}},
      {"extra arguments", Program::kBvfix, {"good", "extra"}, 1, "Error!  Unexpected argument `extra'.", {}},
  };
  return cases;
}

class BadInputTest : public ::testing::TestWithParam<BadInputCase> {};

TEST_P(BadInputTest, ClearMessageExitCodeAndNoStrayChange) {
  const BadInputCase& c = GetParam();
  TempDir dir;
  MakeFixture(dir);
  const Snapshot before = TakeSnapshot(dir.path());

  const RunResult run = RunProgram(c.program, dir.path(), c.args);

  EXPECT_EQ(run.code, c.exit_code) << run.output;
  EXPECT_NE(run.output.find(c.message), std::string::npos)
      << "expected \"" << c.message << "\" in:\n" << run.output;
  EXPECT_EQ(UnexpectedChanges(before, TakeSnapshot(dir.path()), c.may_change),
            std::vector<std::string>{});
}

std::string CaseName(const ::testing::TestParamInfo<BadInputCase>& info) {
  std::string name = std::string(ProgramName(info.param.program)) + "_" + info.param.title;
  for (char& ch : name) {
    if (!isalnum(static_cast<unsigned char>(ch))) ch = '_';
  }
  return name;
}

INSTANTIATE_TEST_SUITE_P(Programs, BadInputTest, ::testing::ValuesIn(Cases()), CaseName);

// A data file without read permission, as an ordinary user meets it.  As
// root the permission does not block reading, so the case above injects the
// refusal through the platform layer instead.
TEST(BadInputPermissionTest, DataFileWithoutPermission) {
  if (geteuid() == 0) GTEST_SKIP() << "running as root: chmod 000 does not stop reads";
  for (Program program : {Program::kBvinfo, Program::kBvset, Program::kBvreidx, Program::kBvfix}) {
    SCOPED_TRACE(ProgramName(program));
    TempDir dir;
    MakeFixture(dir);
    chmod(dir.File("good.bvd").c_str(), 0);
    const Snapshot before = TakeSnapshot(dir.path());
    const RunResult run = RunProgram(program, dir.path(), {"good", "5"});
    EXPECT_EQ(run.code, 1) << run.output;
    EXPECT_EQ(UnexpectedChanges(before, TakeSnapshot(dir.path()), {}), std::vector<std::string>{});
  }
}

}  // namespace
}  // namespace brevel::testing
