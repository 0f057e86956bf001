// bvfix -n: the scan and sort of a repair into a scratch area in a private
// directory, which is removed again; the area's directory is left exactly
// as it was, and the exit code says whether the area needs a repair.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <functional>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "core/coding.h"
#include "fix_run.h"
#include "native/bv_format.h"
#include "platform/env.h"
#include "util/area_builder.h"
#include "util/temp_dir.h"

namespace brevel::bvfix {
namespace {

using testing::AreaBuilder;
using testing::MakeStamp;
using testing::MessageSpec;
using testing::Msg;
using testing::TempDir;

// Every file of a directory: its bytes and its modification time in
// nanoseconds.
using Snapshot = std::map<std::string, std::pair<std::vector<uint8_t>, int64_t>>;

Snapshot TakeSnapshot(const std::string& dir) {
  std::vector<platform::DirEntry> entries;
  EXPECT_TRUE(platform::DefaultEnv()->ListDirectory(dir, &entries));
  Snapshot snapshot;
  for (const platform::DirEntry& entry : entries) {
    const std::string path = dir + "/" + entry.name;
    struct stat st;
    EXPECT_EQ(stat(path.c_str(), &st), 0) << path;
    snapshot[entry.name] = {testing::ReadFileBytes(path),
                            int64_t{st.st_mtim.tv_sec} * 1000000000 + st.st_mtim.tv_nsec};
  }
  return snapshot;
}

// TMPDIR pointed at a directory of the test's own for as long as the object
// lives, so that the scratch area can be watched.
class ScopedTmpdir {
 public:
  explicit ScopedTmpdir(const std::string& path) {
    const char* old = getenv("TMPDIR");
    if (old != nullptr) old_ = old;
    setenv("TMPDIR", path.c_str(), 1);
  }
  ~ScopedTmpdir() {
    if (old_.empty()) {
      unsetenv("TMPDIR");
    } else {
      setenv("TMPDIR", old_.c_str(), 1);
    }
  }

 private:
  std::string old_;
};

MessageSpec OnDay(const std::string& subject, int day) {
  MessageSpec m = Msg("Sender", "Reader", subject, subject + " text\r");
  m.header.arrived_at = MakeStamp(1996, 5, day, 10, 0, 0);
  return m;
}

// A sound area with a lastread file and a backup of an earlier repair.
AreaBuilder SoundArea() {
  AreaBuilder b;
  b.AddMessage(OnDay("b", 2));
  b.AddMessage(OnDay("a", 1));
  b.AddFree(50, 'k');
  b.AddMessage(OnDay("c", 3));
  b.SetLastread({2, 0});
  return b;
}

TEST(TrialRepairTest, LeavesEveryFileAloneAndTellsWhetherARepairIsNeeded) {
  struct Case {
    const char* name;
    std::function<void(AreaBuilder&)> damage;
    bool area_last;  // the option after the area name
    int code;
  };
  const Case cases[] = {
      {"sound area", [](AreaBuilder&) {}, false, 0},
      {"sound area, /N after the name", [](AreaBuilder&) {}, true, 0},
      {"broken link", [](AreaBuilder& b) { b.EditFrame(1, [](native::FrameHeader& f) { f.prev_frame = 0x1234; }); },
       false, 1},
      {"wrong index record", [](AreaBuilder& b) { b.EditIndex(2, [](native::IndexRecord& r) { r.idxofs = 0x100; }); },
       true, 1},
      {"orphan message beside a sound chain", [](AreaBuilder& b) { b.AddOrphan(OnDay("lost", 4)); }, false, 1},
      {"damaged frame header beside a sound chain",
       [](AreaBuilder& b) {
         native::FrameHeader frame;
         frame.frame_type = 7;
         std::vector<uint8_t> raw(native::kFrameHeaderSize);
         native::EncodeFrameHeader(frame, raw.data());
         b.AddGarbage(raw);
       },
       false, 1},
      {"high_msg differs from num_msg", [](AreaBuilder& b) { b.EditBase([](native::BaseHeader& h) { h.high_msg = 9; }); },
       true, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    AreaBuilder b = SoundArea();
    c.damage(b);
    TempDir dir;
    TempDir tmp;
    b.Write(dir.File("area"));
    testing::WriteFileBytes(dir.File("area.xxd"), {1, 2, 3});
    const Snapshot before = TakeSnapshot(dir.path());

    FixRun run;
    {
      ScopedTmpdir scoped(tmp.path());
      run = RunFix(c.area_last ? std::vector<std::string>{dir.File("area"), "/N"}
                               : std::vector<std::string>{"-n", dir.File("area")});
    }
    EXPECT_EQ(run.code, c.code) << run.output;
    EXPECT_TRUE(TakeSnapshot(dir.path()) == before) << "the area's directory changed";
    EXPECT_TRUE(TakeSnapshot(tmp.path()).empty()) << "the scratch area was left behind";
    EXPECT_NE(run.output.find("Rebuilding...\n"), std::string::npos);
    EXPECT_NE(run.output.find("Sorting...\n"), std::string::npos);
    EXPECT_EQ(run.output.find("lastread"), std::string::npos);
    EXPECT_NE(run.output.find("\rDone trial rebuild; the area was not changed.\n\n"
                              "Free frame headers:    1\n"),
              std::string::npos)
        << run.output;
    EXPECT_NE(run.output.find(c.code == 0 ? "The area needs no repair.\n" : "The area needs a repair.\n"),
              std::string::npos)
        << run.output;
  }
}

// The scratch area lies in a directory of its own that only this user may
// enter, inside TMPDIR, and goes with everything in it.
TEST(TrialRepairTest, ScratchDirectoryIsPrivateAndRemoved) {
  class Watch : public platform::ForwardingEnv {
   public:
    Watch() : ForwardingEnv(platform::DefaultEnv()) {}
    bool MakePrivateTempDirectory(std::string* path) override {
      if (!ForwardingEnv::MakePrivateTempDirectory(path)) return false;
      made = *path;
      struct stat st;
      mode = stat(path->c_str(), &st) == 0 ? st.st_mode & 07777 : -1;
      return true;
    }
    bool RemoveDirectory(const std::string& path) override {
      removed = path;
      return ForwardingEnv::RemoveDirectory(path);
    }
    std::string made, removed;
    int mode = -1;
  } watch;
  TempDir dir;
  TempDir tmp;
  SoundArea().Write(dir.File("area"));
  FixRun run;
  {
    ScopedTmpdir scoped(tmp.path());
    platform::ScopedEnv env(&watch);
    run = RunFix({dir.File("area"), "-n"});
  }
  EXPECT_EQ(run.code, 0) << run.output;
  EXPECT_EQ(watch.made.rfind(tmp.path() + "/", 0), 0u) << watch.made;
  EXPECT_EQ(watch.mode, 0700);
  EXPECT_EQ(watch.removed, watch.made);
  EXPECT_FALSE(testing::PathExists(watch.made));
}

TEST(TrialRepairTest, ProgramExitCodes) {
  TempDir dir;
  TempDir tmp;
  SoundArea().Write(dir.File("sound"));
  AreaBuilder broken = SoundArea();
  broken.EditFrame(0, [](native::FrameHeader& f) { f.next_frame = 0; });
  broken.Write(dir.File("broken"));
  const Snapshot before = TakeSnapshot(dir.path());
  const std::string program = "TMPDIR='" + tmp.path() + "' " + BVFIX_PATH;
  std::string output;
  EXPECT_EQ(testing::RunCommand(program + " '" + dir.File("sound") + "' -n", &output), 0) << output;
  EXPECT_EQ(testing::RunCommand(program + " /n '" + dir.File("broken") + "'", &output), 1) << output;
  EXPECT_NE(output.find("The area needs a repair.\n"), std::string::npos) << output;
  EXPECT_TRUE(TakeSnapshot(dir.path()) == before);
  EXPECT_TRUE(TakeSnapshot(tmp.path()).empty());
}

}  // namespace
}  // namespace brevel::bvfix
