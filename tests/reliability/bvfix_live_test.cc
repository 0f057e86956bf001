// BVFIX on a live area, and BVFIX killed.
//
// - Killed with SIGKILL at each of its file-changing calls in turn, and at
//   random moments: meanwhile the area's names never disappear and the
//   area opens, if at all, as it was before the run; one more run then
//   leaves exactly the files of one uninterrupted run, backups included.
// - Run again and again while a tosser in another process opens the area
//   for every message it stores: every message the library reported
//   stored is in the area afterwards, once.
// - Symbolic links planted where BVFIX creates files are refused.
// - A full disk while the lastread file is written, and a directory at its
//   backup name, end with exit code 1 and the area as it was.
#include <dirent.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "core/brevel.h"
#include "platform/env.h"
#include "rebuilt_area_check.h"
#include "replace_files.h"
#include "reliability/kill_at_call.h"
#include "reliability/model_message.h"
#include "reliability/recovery.h"
#include "reliability/stress_time.h"
#include "run_bvfix.h"
#include "util/area_builder.h"
#include "util/area_checker.h"
#include "util/lock_retry.h"
#include "util/temp_dir.h"

namespace brevel::testing {
namespace {

using ::testing::HasSubstr;
using ::testing::IsEmpty;

// A damaged area: messages whose file order is not their date order, a
// chain that ends after the second, a free frame, and lastread pointers
// (a UID held by the index, none, one held by no message).  Each text
// gets `longer` more bytes.
void MakeDamagedArea(const std::string& base, size_t messages, size_t longer = 0) {
  AreaBuilder b;
  for (size_t i = 0; i < messages; ++i) {
    MessageSpec m = Msg("Writer " + std::to_string(i % 3), "Sysop", "message " + std::to_string(i),
                        "text " + std::to_string(i) + "\r" + std::string(i * 37 % 700 + longer, 'x') + "\r");
    m.header.written_at = MakeStamp(1996 + static_cast<int>(i * 5 % 7), 1 + static_cast<int>(i % 12),
                                    1 + static_cast<int>(i * 7 % 28));
    b.AddMessage(m);
    if (i == messages / 2) b.AddFree(120, 0x33);
  }
  b.EditFrame(b.MessagePiece(1), [](native::FrameHeader& f) { f.next_frame = 0; });
  b.SetLastread({3, 0, static_cast<uint32_t>(messages), 2, 999});
  b.Write(base);
}

// Every file of a directory with its bytes.
using Snapshot = std::map<std::string, std::vector<uint8_t>>;

Snapshot TakeSnapshot(const std::string& dir) {
  Snapshot files;
  DIR* d = opendir(dir.c_str());
  if (d == nullptr) return files;
  while (const dirent* e = readdir(d)) {
    const std::string name = e->d_name;
    if (name == "." || name == "..") continue;
    struct stat st;
    if (lstat((dir + "/" + name).c_str(), &st) != 0 || !S_ISREG(st.st_mode)) {
      files[name] = {};  // a directory or link: its name is what counts
      continue;
    }
    files[name] = ReadFileBytes(dir + "/" + name);
  }
  closedir(d);
  return files;
}

std::vector<std::string> Names(const Snapshot& snapshot) {
  std::vector<std::string> names;
  for (const auto& [name, bytes] : snapshot) names.push_back(name);
  return names;
}

// The files of one uninterrupted run on the damaged area made by `make`.
Snapshot ReferenceRun(const std::function<void(const std::string&)>& make) {
  TempDir dir;
  make(dir.File("area"));
  std::string output;
  EXPECT_EQ(RunBvfixQuietly(dir.File("area"), &output), 0) << output;
  EXPECT_THAT(bvfix::CheckRebuiltArea(dir.File("area")), IsEmpty());
  return TakeSnapshot(dir.path());
}

// What another program finds while BVFIX is stopped: the area's names are
// there, and the area either does not open (the library refuses it) or
// opens as it was before the run.
void ExpectNamesAndNoMixedArea(const std::string& base, const std::vector<uint8_t>& data,
                               const std::vector<uint8_t>& index) {
  ASSERT_TRUE(PathExists(base + ".bvd"));
  ASSERT_TRUE(PathExists(base + ".bvi"));
  AreaHandle* area = OpenArea(base.c_str(), OPEN_EXISTING, AREA_TYPE_NATIVE);
  if (area == nullptr) return;
  area->ops->CloseArea(area);
  EXPECT_EQ(ReadFileBytes(base + ".bvd"), data);
  EXPECT_EQ(ReadFileBytes(base + ".bvi"), index);
}

// After the kill and one more run: the same files as the reference run.
// Returns the output of that run.
std::string ExpectSameAsReference(const TempDir& dir, const Snapshot& reference) {
  std::string output;
  EXPECT_EQ(RunBvfixQuietly(dir.File("area"), &output), 0) << output;
  const Snapshot after = TakeSnapshot(dir.path());
  EXPECT_EQ(Names(after), Names(reference)) << output;
  for (const auto& [name, bytes] : reference) {
    EXPECT_TRUE(after.count(name) != 0 && after.at(name) == bytes) << name << "\n" << output;
  }
  return output;
}

// The file-changing calls of one uninterrupted run on the damaged area
// made by `make` (0 when the run failed).
uint64_t CountFileChangingCalls(const std::function<void(const std::string&)>& make) {
  TempDir dir;
  make(dir.File("area"));
  KillAtCall counting(0);
  platform::ScopedEnv scoped(&counting);
  EXPECT_EQ(RunBvfixQuietly(dir.File("area")), 0);
  return counting.calls();
}

// BVFIX on `area` in a child process that kills itself at its n-th
// file-changing call; true when it did (false: it ended before).
bool RunKilledAt(const std::string& area, uint64_t n) {
  return RunInChildKilledAt(n, platform::DefaultEnv(), [&] {
           if (std::freopen("/dev/null", "w", stdout) == nullptr) return 50;
           std::string program = "bvfix", name = area;
           char* argv[] = {program.data(), name.data(), nullptr};
           return bvfix::RunBvfix(2, argv);
         }) == -1;
}

bool LeftUnfinished(const std::string& base) {
  const std::vector<uint8_t> data = ReadFileBytes(base + ".bvd");
  return data.size() >= native::kBaseHeaderSize && bvfix::IsUnfinishedRepair(data.data(), static_cast<int64_t>(data.size()));
}

void Restore(const Snapshot& snapshot, const TempDir& dir) {
  for (const auto& [name, bytes] : snapshot) WriteFileBytes(dir.File(name), bytes);
}

// A small area, and one of 3 MiB whose repair area the writer thread
// writes out piece by piece while the scan goes on (the kill then lands
// on either thread); its texts are long, so that it takes few messages.
struct KillCase {
  size_t messages;
  size_t longer;
};
class BvfixKillTest : public ::testing::TestWithParam<KillCase> {};
INSTANTIATE_TEST_SUITE_P(Areas, BvfixKillTest, ::testing::Values(KillCase{14, 0}, KillCase{400, 7500}),
                         [](const ::testing::TestParamInfo<KillCase>& info) {
                           return info.param.longer == 0 ? "Small" : "WrittenOutDuringTheScan";
                         });

TEST_P(BvfixKillTest, KilledAtEachFileChangingCallThenRunAgain) {
  const KillCase area = GetParam();
  const auto make = [area](const std::string& base) { MakeDamagedArea(base, area.messages, area.longer); };
  const Snapshot reference = ReferenceRun(make);
  const uint64_t calls = CountFileChangingCalls(make);
  ASSERT_GT(calls, 10u);
  size_t finished_by_rerun = 0, rerun_kills = 0;
  for (uint64_t n = 1; n <= calls; ++n) {
    SCOPED_TRACE("killed at file-changing call " + std::to_string(n) + " of " + std::to_string(calls));
    TempDir dir;
    make(dir.File("area"));
    const std::vector<uint8_t> data = ReadFileBytes(dir.File("area.bvd"));
    const std::vector<uint8_t> index = ReadFileBytes(dir.File("area.bvi"));
    ASSERT_TRUE(RunKilledAt(dir.File("area"), n));
    ExpectNamesAndNoMixedArea(dir.File("area"), data, index);
    if (LeftUnfinished(dir.File("area"))) {
      // The run that finishes the work is killed too, at each of its
      // file-changing calls, and then run once more.
      const Snapshot killed = TakeSnapshot(dir.path());
      for (uint64_t m = 1;; ++m) {
        SCOPED_TRACE("the finishing run killed at its call " + std::to_string(m));
        TempDir again;
        Restore(killed, again);
        if (!RunKilledAt(again.File("area"), m)) break;
        ++rerun_kills;
        ExpectNamesAndNoMixedArea(again.File("area"), data, index);
        ExpectSameAsReference(again, reference);
        if (HasFailure()) return;
      }
    }
    const std::string output = ExpectSameAsReference(dir, reference);
    if (output.find("Finishing the repair") != std::string::npos) ++finished_by_rerun;
    if (HasFailure()) return;
  }
  std::printf("%llu kills, one at each file-changing call (%zu replacements finished by the rerun), and %zu kills "
              "of the finishing runs\n",
              static_cast<unsigned long long>(calls), finished_by_rerun, rerun_kills);
}

TEST(BvfixRandomKillTest, KilledAtRandomMomentsThenRunAgain) {
  const auto make = [](const std::string& base) { MakeDamagedArea(base, 600); };
  const Snapshot reference = ReferenceRun(make);
  // How long an uninterrupted run of the program takes.
  double run_seconds = 0;
  {
    TempDir dir;
    make(dir.File("area"));
    const auto start = std::chrono::steady_clock::now();
    std::string output;
    ASSERT_EQ(RunCommand(std::string(BVFIX_PATH) + " '" + dir.File("area") + "'", &output), 0) << output;
    run_seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  }
  std::mt19937 random(17);
  int killed = 0, finished = 0;
  const int kRuns = 16;
  for (int run = 0; run < kRuns; ++run) {
    SCOPED_TRACE("run " + std::to_string(run));
    TempDir dir;
    make(dir.File("area"));
    const std::vector<uint8_t> data = ReadFileBytes(dir.File("area.bvd"));
    const std::vector<uint8_t> index = ReadFileBytes(dir.File("area.bvi"));
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      if (std::freopen("/dev/null", "w", stdout) == nullptr) _exit(50);
      execl(BVFIX_PATH, "bvfix", dir.File("area").c_str(), static_cast<char*>(nullptr));
      _exit(51);
    }
    const auto delay = std::uniform_real_distribution<double>(0, run_seconds)(random);
    usleep(static_cast<useconds_t>(delay * 1e6));
    kill(child, SIGKILL);
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    // A kill that came after the last change of the run finds a finished
    // repair: another run would be a repair of the repaired area.
    const Snapshot after_kill = TakeSnapshot(dir.path());
    if (after_kill == reference) {
      ++finished;
      continue;
    }
    if (WIFSIGNALED(status)) ++killed;
    ExpectNamesAndNoMixedArea(dir.File("area"), data, index);
    ExpectSameAsReference(dir, reference);
    if (HasFailure()) return;
  }
  std::printf("%d runs (%.0f ms each): %d killed in the middle and finished by a rerun, %d had finished\n", kRuns,
              run_seconds * 1000, killed, finished);
}

// A tosser: opens the area for every message (creating it if needed, as
// tossers do), stores one message, closes the area; an open refused
// because BVFIX holds the area, or because a killed BVFIX left it closed
// to every program until the next run, is tried again (for up to a
// minute).  Each sequence number goes to the pipe once WriteMessage has
// returned 0.  It waits `pause_us` between two messages, and stops after
// `seconds` or once `stop_file` exists.
ModelMessage TossedMessage(uint32_t seq) { return MakeModelMessage(5, seq, 40 + seq * 53 % 900, seq % 3 == 0); }

[[noreturn]] void RunTosser(const std::string& base, double seconds, unsigned pause_us, const std::string& stop_file,
                            int report) {
  ShortSleepEnv env;
  platform::ScopedEnv scoped(&env);
  InitRecord init{};
  LibraryInit(&init);
  const auto start = std::chrono::steady_clock::now();
  for (uint32_t seq = 1; std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count() < seconds &&
                         !PathExists(stop_file);
       ++seq) {
    // On a busy machine one BVFIX run after another can hold the area for
    // seconds.
    AreaHandle* area = nullptr;
    const auto refused_since = std::chrono::steady_clock::now();
    while ((area = OpenArea(base.c_str(), OPEN_CREATE_IF_NEEDED, AREA_TYPE_NATIVE)) == nullptr) {
      if (PathExists(stop_file)) {
        LibraryTerm();
        _exit(0);
      }
      if (std::chrono::steady_clock::now() - refused_since > std::chrono::seconds(60)) _exit(10);
      usleep(100);
    }
    if (WriteModelMessage(area, 0, TossedMessage(seq)) != 0) _exit(11);
    if (write(report, &seq, sizeof seq) != sizeof seq) _exit(12);
    if (area->ops->CloseArea(area) != 0) _exit(13);
    if (pause_us != 0) usleep(pause_us);
  }
  LibraryTerm();
  _exit(0);
}

// That tosser in a process of its own, storing into `base` while a test
// runs BVFIX on it.
class TosserProcess {
 public:
  TosserProcess(const std::string& base, double seconds, unsigned pause_us) : stop_file_(base + ".stop-tosser") {
    int fds[2];
    if (pipe(fds) != 0) return;
    std::fflush(nullptr);
    pid_ = fork();
    if (pid_ == 0) {
      close(fds[0]);
      RunTosser(base, seconds, pause_us, stop_file_, fds[1]);
    }
    close(fds[1]);
    report_fd_ = fds[0];
  }
  bool started() const { return pid_ > 0; }
  // Stops the tosser and gives the sequence numbers it reported stored;
  // it must have met no failure but refused opens.
  std::vector<uint32_t> Stop() {
    WriteFileBytes(stop_file_, {});
    std::vector<uint32_t> stored;
    uint32_t seq;
    while (read(report_fd_, &seq, sizeof seq) == static_cast<ssize_t>(sizeof seq)) stored.push_back(seq);
    close(report_fd_);
    int status = 0;
    waitpid(pid_, &status, 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "tosser status " << status;
    std::remove(stop_file_.c_str());
    return stored;
  }

 private:
  std::string stop_file_;
  pid_t pid_ = -1;
  int report_fd_ = -1;
};

// BVFIX on `base` beside the tosser: true when it repaired the area,
// false when it found the area in use (the only failure allowed).
bool RunBvfixBesideTosser(const std::string& base) {
  std::string output;
  const int code = RunBvfixQuietly(base, &output);
  EXPECT_TRUE(code == 0 || (code == 1 && output.find("Error opening") != std::string::npos)) << output;
  return code == 0;
}

// Every message the tosser reported stored is in the area at `base`, once,
// and so is each of the `damaged` messages of its start; the area is sound.
// Returns the number of tossed messages lost.
size_t ExpectEveryTossedMessage(const std::string& base, const std::vector<uint32_t>& stored, size_t damaged) {
  RecoveryModel model;
  for (uint32_t s : stored) model.Require(TossedMessage(s));
  model.unfinished_allowed = damaged;  // the damaged area's own messages
  const std::vector<ModelMessage> found = StoredMessages(base);
  const std::vector<std::string> problems = CompareWithModel(found, model);
  size_t lost = 0;
  for (const std::string& p : problems) lost += p.find(" lost") != std::string::npos;
  EXPECT_THAT(problems, IsEmpty());
  // The repair keeps the stored_uid each message got in the repair area,
  // so stored UIDs are not compared with the index.
  std::vector<std::string> unsound;
  for (const std::string& p : CheckAreaInvariants(base)) {
    if (p.find("the stored header does not carry UID") == std::string::npos) unsound.push_back(p);
  }
  EXPECT_THAT(unsound, IsEmpty());
  EXPECT_EQ(found.size(), stored.size() + damaged) << "the damaged area's messages are kept too";
  return lost;
}

TEST(BvfixLiveAreaTest, TosserStoringWhileBvfixRunsAgainAndAgain) {
  const double seconds = StressSeconds(2.5);
  TempDir dir;
  const std::string base = dir.File("area");
  constexpr size_t kDamaged = 6;
  MakeDamagedArea(base, kDamaged);
  TosserProcess tosser(base, seconds, 0);
  ASSERT_TRUE(tosser.started());
  int repaired = 0, refused = 0;
  const auto start = std::chrono::steady_clock::now();
  while (std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count() < seconds) {
    (RunBvfixBesideTosser(base) ? repaired : refused)++;
    if (HasFailure()) break;
  }
  const std::vector<uint32_t> stored = tosser.Stop();
  if (HasFailure()) return;
  const size_t lost = ExpectEveryTossedMessage(base, stored, kDamaged);
  EXPECT_GT(repaired, 0);
  std::printf("tosser stored %zu messages; bvfix ran %d times (%d repairs, %d refused: area in use); %zu lost\n",
              stored.size(), repaired + refused, repaired, refused, lost);
}

// BVFIX killed at each of its file-changing calls while the tosser stores
// into the area, each kill followed by a run to the end (or a refusal,
// when the tosser has the area open): afterwards every message the tosser
// was told is stored is in the area, once.  The area is large enough that
// the writer thread writes runs out during the scan, so kills land on
// either thread.
TEST(BvfixLiveAreaTest, KilledAtEachFileChangingCallWhileATosserStores) {
  constexpr size_t kDamaged = 400;
  const auto make = [](const std::string& base) { MakeDamagedArea(base, kDamaged, 7500); };
  const uint64_t calls = CountFileChangingCalls(make);
  ASSERT_GT(calls, 10u);
  TempDir dir;
  const std::string base = dir.File("area");
  make(base);
  // A tosser between two packets, so that most runs get the area.
  TosserProcess tosser(base, 600, 3000);
  ASSERT_TRUE(tosser.started());
  int killed = 0, finished = 0, refused = 0;
  // The area grows while the tosser stores: a few calls more than it made
  // on the start area.
  for (uint64_t n = 1; n <= calls + 3; ++n) {
    SCOPED_TRACE("killed at file-changing call " + std::to_string(n));
    killed += RunKilledAt(base, n);
    (RunBvfixBesideTosser(base) ? finished : refused)++;
    if (HasFailure()) break;
    // A sysop's runs are not back to back: the tosser gets the area between.
    usleep(5000);
  }
  const std::vector<uint32_t> stored = tosser.Stop();
  if (HasFailure()) return;
  // One last run with nobody else at the area finishes whatever a refusal left.
  std::string output;
  ASSERT_EQ(RunBvfixQuietly(base, &output), 0) << output;
  EXPECT_THAT(bvfix::CheckRebuiltArea(base), IsEmpty());
  const size_t lost = ExpectEveryTossedMessage(base, stored, kDamaged);
  EXPECT_GE(killed, static_cast<int>(calls / 2)) << "most runs got the area and were killed";
  EXPECT_GT(stored.size(), 0u);
  std::printf("bvfix killed at %d of its file-changing calls while a tosser stored %zu messages; the runs after "
              "the kills: %d finished, %d refused (area in use); %zu lost\n",
              killed, stored.size(), finished, refused, lost);
}

// Files that another program has open: the area's index (a program that
// has the area open, or reads it), and the repair area of another run of
// BVFIX in the same directory.  The run stops with exit code 1 before it
// changes anything, and the other program's file keeps its bytes.
TEST(BvfixLiveAreaTest, FilesInUseAreLeftAlone) {
  struct Case {
    const char* held;
    const char* message;  // %s: the directory
  } cases[] = {
      {"area.bvi", "Error opening `%s/area.bvi' for read!\n"},
      {"$BVFIXED.bvd", "Error creating %s/$BVFIXED database!  Aborting...\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.held);
    TempDir dir;
    MakeDamagedArea(dir.File("area"), 4);
    if (!PathExists(dir.File(c.held))) WriteFileBytes(dir.File(c.held), {'b', 'u', 's', 'y'});
    const Snapshot before = TakeSnapshot(dir.path());
    const platform::OpenOptions shared{platform::Access::kReadWrite, platform::Share::kDenyNone};
    const int fd = platform::DefaultEnv()->Open(dir.File(c.held), shared);
    ASSERT_GE(fd, 0);
    std::string output;
    const int code = RunBvfixQuietly(dir.File("area"), &output);
    platform::DefaultEnv()->Close(fd);
    EXPECT_EQ(code, 1) << output;
    char expected[512];
    std::snprintf(expected, sizeof expected, c.message, dir.path().c_str());
    EXPECT_THAT(output, HasSubstr(expected));
    EXPECT_TRUE(TakeSnapshot(dir.path()) == before) << output;
  }
}

// Symbolic links where BVFIX creates a file, dangling or leading to a file
// outside: the run stops with a message and exit code 1, writes nothing
// through the link, and leaves the area as it was.
TEST(BvfixLinkTest, PlantedLinksAreRefused) {
  for (const char* planted : {"$BVFIXED.bvd", "$BVFIXED.bvi", "area.$$i", "area.$$l"}) {
    for (const bool dangling : {true, false}) {
      SCOPED_TRACE(std::string(planted) + (dangling ? ", dangling" : ", to a file"));
      TempDir dir, outside;
      MakeDamagedArea(dir.File("area"), 4);
      const Snapshot area_before = TakeSnapshot(dir.path());
      const std::string target = outside.File("victim");
      const std::vector<uint8_t> victim = {'k', 'e', 'e', 'p'};
      if (!dangling) WriteFileBytes(target, victim);
      ASSERT_EQ(symlink(target.c_str(), dir.File(planted).c_str()), 0);
      std::string output;
      EXPECT_EQ(RunBvfixQuietly(dir.File("area"), &output), 1) << output;
      EXPECT_THAT(output, HasSubstr(dir.File(planted) + " is a symbolic link or not a regular file"));
      if (dangling) {
        EXPECT_FALSE(PathExists(target));
      } else {
        EXPECT_EQ(ReadFileBytes(target), victim);
      }
      struct stat st;
      ASSERT_EQ(lstat(dir.File(planted).c_str(), &st), 0);
      EXPECT_TRUE(S_ISLNK(st.st_mode));
      for (const char* name : {"area.bvd", "area.bvi", "area.bvl"}) {
        EXPECT_EQ(ReadFileBytes(dir.File(name)), area_before.at(name)) << name;
      }
      EXPECT_FALSE(PathExists(dir.File("area.xxd")));
    }
  }
}

// A disk that fills up while the new lastread file is written (a file-size
// limit in a child process), and a directory where the lastread backup
// goes: exit code 1, the area and its lastread pointers as they were, and
// a later run gives what one uninterrupted run gives.
TEST(BvfixLastreadFailureTest, FullDiskAndDirectoryAtBackupNameLeaveThePointers) {
  // Many users: the lastread file is larger than the repaired data file.
  const auto make = [](const std::string& base) {
    MakeDamagedArea(base, 5);
    std::vector<uint8_t> lastread(4 * 3000, 0);
    lastread[0] = 3;
    lastread[8] = 1;
    WriteFileBytes(base + ".bvl", lastread);
  };
  const Snapshot reference = ReferenceRun(make);
  struct Case {
    const char* name;
    std::function<void(const TempDir&)> prepare;
    rlim_t file_size_limit;  // 0: none
    const char* message;
  } cases[] = {
      {"full disk", [](const TempDir&) {}, 8000, "Error writing to "},
      {"directory at .xxl", [](const TempDir& dir) { ASSERT_EQ(mkdir(dir.File("area.xxl").c_str(), 0777), 0); }, 0,
       "Error!  Can't rename "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    make(dir.File("area"));
    c.prepare(dir);
    const Snapshot before = TakeSnapshot(dir.path());
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    std::fflush(stdout);
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      close(fds[0]);
      if (c.file_size_limit != 0) {
        signal(SIGXFSZ, SIG_IGN);
        const struct rlimit limit = {c.file_size_limit, c.file_size_limit};
        if (setrlimit(RLIMIT_FSIZE, &limit) != 0) _exit(40);
      }
      std::string output;
      const int code = RunBvfixQuietly(dir.File("area"), &output);
      if (write(fds[1], output.data(), output.size()) < 0) _exit(41);
      _exit(code);
    }
    close(fds[1]);
    std::string output;
    char buffer[4096];
    ssize_t got;
    while ((got = read(fds[0], buffer, sizeof buffer)) > 0) output.append(buffer, static_cast<size_t>(got));
    close(fds[0]);
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status)) << status;
    EXPECT_EQ(WEXITSTATUS(status), 1) << output;
    EXPECT_THAT(output, HasSubstr(c.message));
    const Snapshot after = TakeSnapshot(dir.path());
    for (const char* name : {"area.bvd", "area.bvi", "area.bvl"}) {
      EXPECT_TRUE(after.at(name) == before.at(name)) << name << "\n" << output;
    }
    EXPECT_FALSE(PathExists(dir.File("area.xxd")));
    rmdir(dir.File("area.xxl").c_str());
    ExpectSameAsReference(dir, reference);
  }
}

}  // namespace
}  // namespace brevel::testing
