// Whole runs of BVFIX, in-process through RunBvfix (so that faults can be
// injected through the platform layer) and as the program binary (output
// and exit codes).
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <string>
#include <tuple>
#include <vector>

#include "core/brevel.h"
#include "core/coding.h"
#include "data_file_reader.h"
#include "fix_run.h"
#include "frame_scan.h"
#include "platform/env.h"
#include "rebuilt_area_check.h"
#include "util/area_builder.h"
#include "util/area_reader.h"
#include "util/temp_dir.h"

namespace brevel::bvfix {
namespace {

using native::FrameHeader;
using testing::AreaBuilder;
using testing::MakeStamp;
using testing::MessageSpec;
using testing::Msg;
using testing::PathExists;
using testing::ReadFileBytes;
using testing::TempDir;

// Builds the closing lines of a successful run byte for byte, final newline included, so that
// callers can compare it with the tail of the output. The leading carriage return belongs to the
// expected text, since progress output stands on the line before it.
std::string Statistics(int free_frames, int damaged, int repaired) {
  return "\rDone rebuild!\n\nFree frame headers:    " + std::to_string(free_frames) +
         "\nDamaged frame headers: " + std::to_string(damaged) +
         "\nRepaired frames:       " + std::to_string(repaired) + "\n";
}

// A message as it must come back: the frame's header less the reply links
// plus the repair bit, its control information and its text.
using Expected = std::tuple<std::string, std::string, std::string>;  // subject, control, text

// Gives a message marks that the checks after a repair can recognise. `day` decides the place in
// date order, and the recipient is built from the subject, so a header joined to another message's
// text or subject shows up as a mismatch.
MessageSpec Dated(const std::string& subject, int day, const std::string& text) {
  MessageSpec m = Msg("Sender", "Reader " + subject, subject, text);
  // Both stamps move with `day` and lie an hour apart, so messages with different days sort the
  // same way by either one.
  m.header.written_at = MakeStamp(1995, 3, day, 8, 0, 0);
  m.header.arrived_at = MakeStamp(1995, 3, day, 9, 0, 0);
  // Reply links are set to non-zero values here because a repair must clear them; with zeros the
  // test could not tell cleared links from links that were never set.
  m.header.reply_to = 3;
  m.header.replies[0] = 4;
  // One ordinary attribute bit that has to survive the repair next to the added repair bit.
  m.header.attributes = 0x0100;
  return m;
}

// Keeps the order in which the area was read. Comparing the result with an expected list therefore
// checks order, content and count at once: a lost, doubled or misplaced message makes the vectors
// differ.
std::vector<Expected> Restored(const testing::AreaContents& area) {
  std::vector<Expected> got;
  for (const auto& f : area.messages) {
    got.emplace_back(std::string(f.message.subject), f.control, f.text);
  }
  return got;
}

// A damaged area of each kind.  `expected` lists every message frame of the
// file in date order with what must come back.
struct DamageCase {
  const char* name;
  // Fills an empty builder; the test calls it before writing the area to disk, so edits to frames,
  // index or file length are part of the damaged files the run gets to see.
  std::function<void(AreaBuilder&)> build;
  std::vector<Expected> expected;
  // Counts the statistics must report. The number of repaired frames has no field of its own, as
  // it equals the size of `expected`.
  int free_frames;
  int damaged_frames;
};

// Each case adds its messages out of date order or damages a frame in place, and lists what must
// come back sorted by day.
std::vector<DamageCase> DamageCases() {
  std::vector<DamageCase> cases;
  cases.push_back({"broken chain links",
                   [](AreaBuilder& b) {
                     b.AddMessage(Dated("c", 3, "three\r"));
                     const size_t k = b.AddMessage(Dated("a", 1, "one\r"));
                     b.AddMessage(Dated("b", 2, "two\r"));
                     // The frame's forward link points to the frame itself, so a walk along the
                     // chain would circle here and not reach "b". The backward link, 77, lies
                     // inside the first 256 bytes, which even an area without messages has.
                     b.EditFrame(k, [&b, k](FrameHeader& f) { f.next_frame = b.Offset(k); f.prev_frame = 77; });
                   },
                   {{"a", "", "one\r"}, {"b", "", "two\r"}, {"c", "", "three\r"}}, 0, 0});
  cases.push_back({"wrong index",
                   [](AreaBuilder& b) {
                     b.AddMessage(Dated("b", 2, "two\r"));
                     b.AddMessage(Dated("a", 1, "one\r"));
                     // Together with the next line this leaves one index record for two messages,
                     // and that record has a wrong offset and a wrong UID. Both messages can then
                     // be found only through the data file.
                     b.EditIndex(0, [](native::IndexRecord& r) { r.idxofs = 0x400; r.umsgid = 99; });
                     b.KeepIndexRecords(1);
                   },
                   {{"a", "", "one\r"}, {"b", "", "two\r"}}, 0, 0});
  cases.push_back({"orphans, free frames, an update frame and garbage",
                   [](AreaBuilder& b) {
                     b.AddMessage(Dated("b", 2, "two\r"));
                     // Accounts for the 1 in the expected free frame count; its contents must not
                     // come back as a message.
                     b.AddFree(500, 'k');
                     b.AddGarbage({0x42, 0x56, 0xAE, 0x00, 'j', 'u', 'n', 'k', 0x42});
                     // The orphan is expected first in the result, having the earliest day, and
                     // counts as a repaired frame like the others.
                     b.AddOrphan(Dated("a", 1, "orphan\r"));
                     MessageSpec busy = Dated("busy", 4, "old version\r");
                     busy.frame_type = native::FRAME_TYPE_UPDATE;
                     b.AddMessage(busy);
                     b.AddMessage(Dated("c", 3, "three\r"));
                   },
                   // The frame whose replacement never finished comes back as it was.
                   {{"a", "", "orphan\r"}, {"b", "", "two\r"}, {"c", "", "three\r"}, {"busy", "", "old version\r"}},
                   1, 0});
  cases.push_back({"truncated file",
                   [](AreaBuilder& b) {
                     b.AddMessage(Dated("a", 1, "one\r"));
                     const size_t k = b.AddMessage(Dated("b", 2, "two and more\r"));
                     // The frame header (28 bytes) and message header (238) come before the text,
                     // and there is no control information. Keeping 7 more bytes cuts the 13
                     // characters of "two and more\r" to "two and". The shortened message still
                     // counts as repaired, not as damaged.
                     b.TruncateData(b.Offset(k) + 28 + 238 + 7);
                   },
                   {{"a", "", "one\r"}, {"b", "", "two and"}}, 0, 0});
  cases.push_back({"frame header across the end of the scan buffer",
                   [](AreaBuilder& b) {
                     b.AddMessage(Dated("b", 2, "two\r"));
                     // Places the next frame 13 bytes before offset kBufferSize: 13 bytes of its
                     // 28-byte header lie in front of that offset and 15 behind it, so the header
                     // cannot be taken whole from a buffer that ends there.
                     b.At(static_cast<int32_t>(FrameIdSearch::kBufferSize) - 13);
                     b.AddMessage(Dated("a", 1, "one\r"));
                   },
                   {{"a", "", "one\r"}, {"b", "", "two\r"}}, 0, 0});
  cases.push_back({"clen larger than the control string, msg_length 0",
                   [](AreaBuilder& b) {
                     MessageSpec m = Dated("a", 1, "text after control\r");
                     m.control = "\1MSGID: 2:280/1 1234";
                     const size_t k = b.AddMessage(m);
                     // The excess of 30 is more than the 19 characters of the text. Taking clen at
                     // its word would swallow the whole text as control information, yet both
                     // parts are expected back intact.
                     b.EditFrame(k, [](FrameHeader& f) { f.clen += 30; });
                     MessageSpec z = Dated("b", 2, "lost text\r");
                     z.control = "\1PID: X";
                     const size_t j = b.AddMessage(z);
                     // With a recorded length of 0 the text is expected to come back empty, while
                     // the control information is still expected in full.
                     b.EditFrame(j, [](FrameHeader& f) { f.msg_length = 0; });
                   },
                   {{"a", "\1MSGID: 2:280/1 1234", "text after control\r"}, {"b", "\1PID: X", ""}}, 0, 0});
  std::string big(70000, 'x');
  // Makes 875 lines of 79 characters and a carriage return; the last one falls on index 69999, so
  // the text ends with a complete line.
  for (size_t i = 79; i < big.size(); i += 80) big[i] = '\r';
  // The lambda holds its own copy of `big`, because it is run after this function has returned and
  // a reference would then dangle.
  cases.push_back({"message larger than the scan buffer",
                   [big](AreaBuilder& b) {
                     b.AddMessage(Dated("b", 2, big));
                     b.AddMessage(Dated("a", 1, "small\r"));
                   },
                   {{"a", "", "small\r"}, {"b", "", big}}, 0, 0});
  return cases;
}

TEST(BvfixRunTest, DamagedAreasAreRebuiltWithEveryMessageOnce) {
  for (const DamageCase& c : DamageCases()) {
    SCOPED_TRACE(c.name);
    AreaBuilder b;
    c.build(b);
    TempDir dir;
    b.Write(dir.File("area"));
    // Read before the run, since afterwards these names belong to the rebuilt files and the old
    // bytes are looked for under .xxd and .xxi.
    const std::vector<uint8_t> damaged_data = ReadFileBytes(dir.File("area.bvd"));
    const std::vector<uint8_t> damaged_index = ReadFileBytes(dir.File("area.bvi"));

    const FixRun run = RunFix({dir.File("area")});
    // A failed ASSERT leaves the whole test, so the cases after the failing one are not run.
    ASSERT_EQ(run.code, 0) << run.output;
    // Orphans and update frames are in `expected` and so are counted; free frames are not. The
    // mixed case gives 4 repaired and 1 free.
    const int repaired = static_cast<int>(c.expected.size());
    EXPECT_EQ(run.output.substr(0, std::strlen(kBanner)), kBanner);
    const std::string stats = Statistics(c.free_frames, c.damaged_frames, repaired);
    // Guards the subtraction below: with output shorter than the statistics the unsigned
    // difference would wrap and substr would throw.
    ASSERT_GE(run.output.size(), stats.size());
    EXPECT_EQ(run.output.substr(run.output.size() - stats.size()), stats);

    // The check returns a list of complaints, so comparing it with an empty list prints them when
    // the test fails.
    EXPECT_EQ(CheckRebuiltArea(dir.File("area")), std::vector<std::string>{});
    const testing::AreaContents area = testing::ReadArea(dir.File("area"));
    EXPECT_EQ(Restored(area), c.expected);
    for (const auto& f : area.messages) {
      EXPECT_EQ(f.message.reply_to, 0u);
      EXPECT_EQ(f.message.replies[0], 0u);
      // The mask limits this check to the low 16 bits, which must be exactly what Dated() set. The
      // repair bit is tested separately below.
      EXPECT_EQ(f.message.attributes & 0xFFFFu, 0x0100u);
      EXPECT_NE(f.message.attributes & kAttrRepaired, 0u);
      EXPECT_EQ(std::string(f.message.to_name), "Reader " + std::string(f.message.subject));
    }
    EXPECT_EQ(ReadFileBytes(dir.File("area.xxd")), damaged_data);
    EXPECT_EQ(ReadFileBytes(dir.File("area.xxi")), damaged_index);
    EXPECT_FALSE(PathExists(dir.File("$BVFIXED.bvd")));
    EXPECT_FALSE(PathExists(dir.File("$BVFIXED.bvi")));
  }
}

// Compares the complete output, so the order of the phases is fixed too: the lastread pointers are
// dealt with before the scan. The area is named with its extension here, which must make no
// difference.
TEST(BvfixRunTest, FullOutputOfASmallRepair) {
  AreaBuilder b;
  b.AddMessage(Dated("a", 1, "one\r"));
  b.AddFree(100);
  // Creates the .bvl file, without which the line about rewriting the pointers would not be
  // printed.
  b.SetLastread({1, 0});
  TempDir dir;
  b.Write(dir.File("area"));
  const FixRun run = RunFix({dir.File("area.bvd")});
  EXPECT_EQ(run.code, 0);
  // The runs of blanks between carriage returns wipe the progress figure, so they are part of the
  // text to be matched.
  EXPECT_EQ(run.output, std::string(kBanner) +
                            "Reading lastread pointers...\n"
                            "Rebuilding...\n"
                            "Rewriting lastread pointers...\n"
                            "Scanning...\n"
                            "0\r          \rSorting...\n"
                            "Threading headers...\n"
                            "\r         \r" +
                            Statistics(1, 0, 1));
}

// UIDs of the damaged area become positions in date order: after the run
// each user's pointer is the UID of the same message in the rebuilt area.
TEST(BvfixRunTest, LastreadPointersFollowTheirMessages) {
  AreaBuilder b;
  b.AddMessage(Dated("x", 1, "1\r"));
  b.AddMessage(Dated("y", 2, "2\r"));
  const size_t third = b.AddMessage(Dated("z", 3, "3\r"));
  // Four users: one with no pointer, one whose UID 555 belongs to no message, one at the third
  // message and one at the first. Expected after the run are 0, 0, 3 and 1, as the messages were
  // added in date order and the new UIDs count from 1.
  b.SetLastread({0, 555, b.Uid(third), b.Uid(0)});
  TempDir dir;
  b.Write(dir.File("area"));
  const std::vector<uint8_t> old_lastread = ReadFileBytes(dir.File("area.bvl"));
  ASSERT_EQ(RunFix({dir.File("area")}).code, 0);
  const testing::AreaContents area = testing::ReadArea(dir.File("area"));
  ASSERT_TRUE(area.has_lastread);
  EXPECT_EQ(area.lastread, (std::vector<uint32_t>{0, 0, 3, 1}));
  // UID 3 is the entry at index 2, which ties the number checked above to the message it stood
  // for.
  EXPECT_EQ(area.Subjects()[2], "z");
  EXPECT_EQ(ReadFileBytes(dir.File("area.xxl")), old_lastread);
}

// The repaired files keep the owner and permissions of the files they
// replace: a sysop running the repair as root (or as another user) must not
// take the area away from the mail programs that write it.
TEST(BvfixRunTest, RepairedFilesKeepTheOwnerAndPermissions) {
  AreaBuilder b;
  b.AddMessage(Dated("y", 2, "2\r"));
  b.AddMessage(Dated("x", 1, "1\r"));
  b.SetLastread({1, 2});
  TempDir dir;
  b.Write(dir.File("area"));
  // Giving a file to another owner normally takes root, so ownership is set and checked only then;
  // permissions are checked in either case.
  const bool privileged = geteuid() == 0;
  const struct {
    const char* extension;
    mode_t mode;
  } files[] = {{".bvd", 0660}, {".bvi", 0640}, {".bvl", 0666}};
  // Three different modes, so that permissions taken over from the wrong file of the area would be
  // noticed. chmod is not subject to the umask, unlike the mode given when a file is created.
  for (const auto& f : files) {
    const std::string name = dir.File("area") + f.extension;
    ASSERT_EQ(chmod(name.c_str(), f.mode), 0);
    if (privileged) {
      ASSERT_EQ(chown(name.c_str(), 1234, 4321), 0);
    }
  }
  const FixRun run = RunFix({dir.File("area")});
  ASSERT_EQ(run.code, 0) << run.output;
  for (const auto& f : files) {
    SCOPED_TRACE(f.extension);
    struct stat st;
    ASSERT_EQ(stat((dir.File("area") + f.extension).c_str(), &st), 0);
    // Strips the file type from st_mode and leaves the permission bits, including set-id and
    // sticky.
    EXPECT_EQ(st.st_mode & 07777, f.mode);
    if (privileged) {
      EXPECT_EQ(st.st_uid, 1234u);
      EXPECT_EQ(st.st_gid, 4321u);
    }
  }
}

// Neither a new .bvl nor a backup of one may appear when the area had none.
TEST(BvfixRunTest, AreaWithoutLastreadFileGetsNone) {
  AreaBuilder b;
  b.AddMessage(Dated("x", 1, "1\r"));
  TempDir dir;
  b.Write(dir.File("area"));
  const FixRun run = RunFix({dir.File("area")});
  EXPECT_EQ(run.code, 0);
  EXPECT_EQ(run.output.find("Rewriting lastread pointers"), std::string::npos);
  EXPECT_FALSE(PathExists(dir.File("area.bvl")));
  EXPECT_FALSE(PathExists(dir.File("area.xxl")));
}

// Finding nothing to restore is still a successful run: the result is a 256-byte data file with an
// empty index, and the 1000 original bytes stay available as the backup.
TEST(BvfixRunTest, NoFrameAtAllGivesAnEmptyArea) {
  TempDir dir;
  testing::WriteFileBytes(dir.File("area.bvd"), std::vector<uint8_t>(1000, 0x20));
  testing::WriteFileBytes(dir.File("area.bvi"), std::vector<uint8_t>(24, 1));
  const FixRun run = RunFix({dir.File("area")});
  EXPECT_EQ(run.code, 0) << run.output;
  EXPECT_NE(run.output.find(Statistics(0, 0, 0)), std::string::npos);
  EXPECT_EQ(ReadFileBytes(dir.File("area.bvd")).size(), 256u);
  EXPECT_TRUE(ReadFileBytes(dir.File("area.bvi")).empty());
  EXPECT_EQ(ReadFileBytes(dir.File("area.xxd")).size(), 1000u);
}

// Backups of an earlier run and a repair area left by an interrupted one
// are replaced.
TEST(BvfixRunTest, EarlierBackupsAndLeftoverRepairAreaAreReplaced) {
  AreaBuilder b;
  b.AddMessage(Dated("a", 1, "1\r"));
  TempDir dir;
  b.Write(dir.File("area"));
  AreaBuilder leftover;
  // The subject "stale" must not turn up in the result, which would mean that the leftover was
  // added to and not replaced.
  leftover.AddMessage(Dated("stale", 9, "from an interrupted run\r"));
  leftover.Write(dir.File("$BVFIXED"));
  testing::WriteFileBytes(dir.File("area.xxd"), {1});
  testing::WriteFileBytes(dir.File("area.xxi"), {2});
  const std::vector<uint8_t> damaged = ReadFileBytes(dir.File("area.bvd"));
  ASSERT_EQ(RunFix({dir.File("area")}).code, 0);
  EXPECT_EQ(ReadFileBytes(dir.File("area.xxd")), damaged);
  EXPECT_EQ(testing::ReadArea(dir.File("area")).Subjects(), std::vector<std::string>{"a"});
}

TEST(BvfixRunTest, FailedBackupRenameLeavesTheDamagedFilesInPlace) {
  class NoBackup : public platform::ForwardingEnv {
   public:
    NoBackup() : ForwardingEnv(platform::DefaultEnv()) {}
    // Rename and Link both refuse a target ending in .xxd, so the backup fails whichever of the
    // two calls is used to make it. Other targets pass through. The length test keeps the position
    // given to compare from wrapping on short names.
    bool Rename(const std::string& from, const std::string& to) override {
      if (to.size() > 4 && to.compare(to.size() - 4, 4, ".xxd") == 0) return false;
      return ForwardingEnv::Rename(from, to);
    }
    bool Link(const std::string& from, const std::string& to) override {
      if (to.size() > 4 && to.compare(to.size() - 4, 4, ".xxd") == 0) return false;
      return ForwardingEnv::Link(from, to);
    }
  } env;
  AreaBuilder b;
  b.AddMessage(Dated("a", 1, "1\r"));
  b.SetLastread({1});
  TempDir dir;
  b.Write(dir.File("area"));
  const std::vector<uint8_t> data = ReadFileBytes(dir.File("area.bvd"));
  const std::vector<uint8_t> index = ReadFileBytes(dir.File("area.bvi"));
  const std::vector<uint8_t> lastread = ReadFileBytes(dir.File("area.bvl"));
  FixRun run;
  {
    // The faulty platform layer is in force for this block only; the checks after it use the
    // normal one again.
    platform::ScopedEnv scoped(&env);
    run = RunFix({dir.File("area")});
  }
  EXPECT_EQ(run.code, 1);
  EXPECT_NE(run.output.find("Error!  Can't rename " + dir.File("area.bvd")), std::string::npos) << run.output;
  EXPECT_EQ(ReadFileBytes(dir.File("area.bvd")), data);
  EXPECT_EQ(ReadFileBytes(dir.File("area.bvi")), index);
  EXPECT_EQ(ReadFileBytes(dir.File("area.bvl")), lastread);
  // The finished repair area remains under its own name, so the restored messages are on disk
  // although the swap failed.
  EXPECT_EQ(testing::ReadArea(dir.File("$BVFIXED")).Subjects(), std::vector<std::string>{"a"});
}

TEST(BvfixRunTest, UsageAndStartupErrors) {
  TempDir dir;
  // The 130 characters exceed the limit on their own, whatever the length of the temporary
  // directory's path.
  const std::string long_name = dir.File(std::string(130, 'n'));
  struct Case {
    std::vector<std::string> args;
    std::string output;
  } cases[] = {
      {{},
       std::string(kBanner) + "Command-line format:\n\nBVFix <path/filename of damaged area>\n\n"
                              "BVFix will automatically restore a damaged Brevel area.  If the\n"
                              "area can be fixed, the old data files will be renamed to\n"
                              "<areaname>.XXD and <areaname>.XXI.\n"},
      {{dir.File("missing")}, std::string(kBanner) + "Error opening `" + dir.File("missing.bvd") + "' for read!\n"},
      {{long_name},
       std::string(kBanner) + "Error!  The area name " + long_name +
           " is too long.  File names are limited to 119 characters.\n"},
  };
  // The whole output is compared, so the banner comes first and nothing may follow the error text.
  for (const Case& c : cases) {
    const FixRun run = RunFix(c.args);
    EXPECT_EQ(run.code, 1);
    EXPECT_EQ(run.output, c.output);
  }
}

// The damaged data file is opened deny-all: while the library has the area
// open, BVFIX refuses to run and changes nothing.
TEST(BvfixRunTest, RefusesAnAreaThatIsInUse) {
  AreaBuilder b;
  b.AddMessage(Dated("a", 1, "1\r"));
  TempDir dir;
  b.Write(dir.File("area"));
  AreaHandle* area = OpenArea(dir.File("area").c_str(), OPEN_EXISTING, AREA_TYPE_NATIVE);
  ASSERT_NE(area, nullptr);
  const FixRun run = RunFix({dir.File("area")});
  // Closed before the checks, but only after the run, which has to meet the area while it is open.
  area->ops->CloseArea(area);
  EXPECT_EQ(run.code, 1);
  EXPECT_EQ(run.output, std::string(kBanner) + "Error opening `" + dir.File("area.bvd") + "' for read!\n");
  // The refusal has to come before the repair area is created and before any file is renamed.
  EXPECT_FALSE(PathExists(dir.File("$BVFIXED.bvd")));
  EXPECT_FALSE(PathExists(dir.File("area.xxd")));
}

// An area that happens to be named like the repair area is never emptied
// by the creation of the repair area: its data file is held exclusively.
TEST(BvfixRunTest, AreaNamedLikeTheRepairAreaIsLeftWhole) {
  AreaBuilder b;
  b.AddMessage(Dated("a", 1, "1\r"));
  TempDir dir;
  b.Write(dir.File("$BVFIXED"));
  const std::vector<uint8_t> data = ReadFileBytes(dir.File("$BVFIXED.bvd"));
  // Here the damaged area and the repair area share one name, so creating the second would
  // truncate the first. The run must stop at that point with the data file unchanged.
  const FixRun run = RunFix({dir.File("$BVFIXED")});
  EXPECT_EQ(run.code, 1);
  EXPECT_NE(run.output.find("Error creating " + dir.File("$BVFIXED") + " database!  Aborting...\n"),
            std::string::npos)
      << run.output;
  EXPECT_EQ(ReadFileBytes(dir.File("$BVFIXED.bvd")), data);
}

// Every area of a directory is repaired under the names $BVFIXED.*.  A
// second BVFIX, another process, is started on another area of the
// directory at each moment the first run does not hold those files open
// (after it made them, and after it closed the repair area): it is
// refused, and each area gets its own messages back, nobody else's.
class SecondRunOnAnotherArea : public platform::ForwardingEnv {
 public:
  // `at_close` counts from 1 and refers to closes of repair files alone; closes of other files do
  // not advance it.
  SecondRunOnAnotherArea(std::string dir, std::string other, int at_close)
      : ForwardingEnv(platform::DefaultEnv()), dir_(std::move(dir)), other_(std::move(other)), at_close_(at_close) {}
  int Open(const std::string& path, const platform::OpenOptions& options) override {
    const int fd = target()->Open(path, options);
    // Remembers the descriptor because Close() is given no path and could not otherwise tell a
    // repair file from another.
    if (path.find("$BVFIXED.bv") != std::string::npos) repair_fds_.push_back(fd);
    return fd;
  }
  int Close(int fd) override {
    // The real close comes first, so the second process starts when this descriptor no longer
    // holds the file.
    const int result = target()->Close(fd);
    // The count goes up only when the descriptor is found in the list, thanks to the
    // short-circuit, and the equality lets the second run start once.
    if (std::find(repair_fds_.begin(), repair_fds_.end(), fd) != repair_fds_.end() && ++closes_ == at_close_) {
      // Runs inside the first run's Close(), which goes on after the command has ended. Changing
      // into the directory lets the area be given by its bare name, so the error text checked
      // later has no path in front of $BVFIXED.
      second_code_ = testing::RunCommand("cd " + dir_ + " && " + BVFIX_PATH + " " + other_ + " 2>&1", &second_output_);
    }
    // The system may hand out the same descriptor number again for an unrelated file, whose close
    // must not be counted.
    repair_fds_.erase(std::remove(repair_fds_.begin(), repair_fds_.end(), fd), repair_fds_.end());
    return result;
  }
  int second_code() const { return second_code_; }
  const std::string& second_output() const { return second_output_; }

 private:
  std::string dir_, other_;
  int at_close_;
  int closes_ = 0;
  std::vector<int> repair_fds_;
  // Stays -1 if the chosen close never happens, so the test's check for exit code 1 also proves
  // that the second run took place.
  int second_code_ = -1;
  std::string second_output_;
};

TEST(BvfixRunTest, SecondRunInTheDirectoryIsRefusedAndTakesNothingOfTheFirst) {
  // Closes of the files $BVFIXED.bvd and .bvi: the 2nd ends the making of
  // the repair files, the 4th the closing of the repair area before the
  // final pass holds its data file again.
  for (const int at_close : {2, 4}) {
    SCOPED_TRACE("at close " + std::to_string(at_close));
    TempDir dir;
    AreaBuilder first;
    first.AddMessage(Dated("first b", 2, "first area two\r"));
    first.AddMessage(Dated("first a", 1, "first area one\r"));
    first.Write(dir.File("first"));
    AreaBuilder second;
    // Texts and subjects differ from those of the first area, so a message that crossed over would
    // show in the comparison of the first area.
    for (int day = 1; day <= 20; ++day) second.AddMessage(Dated("second " + std::to_string(day), day, "second area\r"));
    second.Write(dir.File("second"));
    const std::vector<uint8_t> second_data = ReadFileBytes(dir.File("second.bvd"));
    FixRun run;
    SecondRunOnAnotherArea env(dir.path(), "second", at_close);
    {
      platform::ScopedEnv scoped(&env);
      run = RunFix({dir.File("first")});
    }
    EXPECT_EQ(run.code, 0) << run.output;
    EXPECT_EQ(Restored(testing::ReadArea(dir.File("first"))),
              (std::vector<Expected>{{"first a", "", "first area one\r"}, {"first b", "", "first area two\r"}}));
    EXPECT_EQ(CheckRebuiltArea(dir.File("first")), std::vector<std::string>{});
    EXPECT_EQ(env.second_code(), 1) << env.second_output();
    EXPECT_NE(env.second_output().find("Error creating $BVFIXED database!  Aborting..."), std::string::npos)
        << env.second_output();
    // A refused run must leave its own area as it was: same bytes and no backup.
    EXPECT_EQ(ReadFileBytes(dir.File("second.bvd")), second_data);
    EXPECT_FALSE(PathExists(dir.File("second.xxd")));
  }
}

// The old limit of 8125 messages is gone.
TEST(BvfixRunTest, TwentyThousandMessagesAreRepairedCompletely) {
  AreaBuilder b;
  const int kCount = 20000;
  for (int i = 0; i < kCount; ++i) {
    MessageSpec m = Msg("A", "B", std::to_string(i), "text " + std::to_string(i) + "\r");
    // Arrival years fall from 2050 for i = 0 to 2000 for the last messages, and the month changes
    // every 40 messages. The remainders keep months within 1 to 10 and days within 1 to 28, valid
    // in any month.
    m.header.arrived_at = MakeStamp(2000 + (kCount - i) / 400, 1 + (kCount - i) / 40 % 10, 1 + i % 28);
    b.AddMessage(m);
  }
  // Covers both ends of the area and 8126, the first message past the old limit.
  b.SetLastread({1, 20000, 8126});
  TempDir dir;
  b.Write(dir.File("area"));
  const FixRun run = RunFix({dir.File("area")});
  // Shows just the last 500 characters on failure, as progress output for this many messages can
  // be long.
  ASSERT_EQ(run.code, 0) << run.output.substr(run.output.size() > 500 ? run.output.size() - 500 : 0);
  EXPECT_NE(run.output.find(Statistics(0, 0, kCount)), std::string::npos);
  const testing::AreaContents area = testing::ReadArea(dir.File("area"));
  EXPECT_EQ(area.messages.size(), static_cast<size_t>(kCount));
  EXPECT_EQ(area.lastread, (std::vector<uint32_t>{1, 20000, 8126}));
  EXPECT_EQ(CheckRebuiltArea(dir.File("area")), std::vector<std::string>{});
}

TEST(BvfixBinaryTest, ExitCodesAndOutput) {
  TempDir dir;
  std::string output;
  EXPECT_EQ(testing::RunCommand(std::string(BVFIX_PATH) + " 2>&1", &output), 1);
  EXPECT_EQ(output.substr(0, std::strlen(kBanner)), kBanner);
  EXPECT_NE(output.find("Command-line format:"), std::string::npos);

  AreaBuilder b;
  b.AddMessage(Dated("a", 1, "1\r"));
  b.Write(dir.File("area"));
  // Standard error is thrown away here, so the statistics must arrive on standard output.
  EXPECT_EQ(testing::RunCommand(std::string(BVFIX_PATH) + " '" + dir.File("area") + "' 2>/dev/null", &output), 0);
  const std::string stats = Statistics(0, 0, 1);
  ASSERT_GE(output.size(), stats.size());
  EXPECT_EQ(output.substr(output.size() - stats.size()), stats);
}

}  // namespace
}  // namespace brevel::bvfix
