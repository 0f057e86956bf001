// bvinfo, run as a program on areas written byte by byte: the exact output
// of every mode, each kind of damage, the problem prompt and exit codes.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "platform/env.h"
#include "util/area_builder.h"
#include "util/temp_dir.h"

namespace brevel::testing {
namespace {

using native::BaseHeader;
using native::FrameHeader;
using native::IndexRecord;

// Expected only where no mode option has been accepted by the time of output. The quiet, bugfind
// and errorlevel runs leave it out, even when they end in an error.
const char kBanner[] =
    "\nBVINFO  BrevelMail Database Diagnostic Utility, Version 1.11.\n"
    "Reads a native message area and reports on it; never changes it.\n"
    "\n";
const char kSeparator[] = "\n=======================================\n";
// Ends without a line feed, because the run may stop right here. Problem() adds the line feed that
// follows when a key lets the run go on.
const char kPrompt[] = "Problem in area.\nPress <esc> to abort, or any other key to continue: ";

struct Result {
  int code;
  std::string out;
};

// Runs bvinfo in `dir` with `args`.  Standard input holds `keys`, or is
// /dev/null (end of input, read as ESC) when there are none.
Result RunBvinfo(const TempDir& dir, const std::string& args, const std::optional<std::string>& keys = std::nullopt) {
  std::string input = "/dev/null";
  // No keys and an empty string differ: the first reads /dev/null, the second an empty file. The
  // file is named "keys" and lies beside the area, so an area file in `dir` must not have that
  // name.
  if (keys) {
    input = dir.File("keys");
    WriteFileBytes(input, std::vector<uint8_t>(keys->begin(), keys->end()));
  }
  Result r;
  // The cd lets areas be named without the temporary path, which keeps the expected output fixed.
  // The input path is opened after the cd, so it has to be absolute. `args` is left unquoted for
  // the shell to split into words; a test that needs a backslash kept puts its own quotes inside.
  r.code = RunCommand("cd '" + dir.path() + "' && '" BVINFO_PATH "' " + args + " <'" + input + "'", &r.out);
  return r;
}

// Three messages of 288 bytes each (at 0x100, 0x220, 0x340) and one free
// frame of 128 bytes (at 0x460); end_frame 0x4e0.
AreaBuilder SoundArea() {
  // A message frame is a 28-byte header and 260 bytes of content: 16 of control information (15
  // characters and a terminating zero), 238 of fixed message header and 6 of text. 28 + 260 = 288
  // = 0x120, the step between frames. The free frame is 28 + 100 = 128 bytes. Changing a text or
  // control length here moves the offsets and lengths that the expected outputs below spell out.
  AreaBuilder b;
  for (const char* subject : {"one", "two", "three"}) {
    MessageSpec m = Msg("Joe Sysop", "All", subject, "Hello\r");
    m.control = "\x01MSGID: 1:2/3 1";
    b.AddMessage(m);
  }
  b.AddFree(100);
  return b;
}

// Frames follow the 256-byte base header without gaps: 0x100 + 0x120 = 0x220, then 0x340, then
// 0x460. In the tests EditFrame counts from 0 in the order added, so 0 to 2 are the messages and 3
// is the free frame.
constexpr int32_t kFrame1 = 0x100, kFrame2 = 0x220, kFrame3 = 0x340, kFree = 0x460;

// A zero offset shows as 0000000000, without 0x, as printf's # flag writes it. "(OK)" stands on
// the fields that are checked; the same places carry a note when the check fails. Numbering starts
// again at #1 for the free chain.
const char kSoundDump[] =
    "\n=======================================\n"
    "\nGlobal data for area:\n\n"
    "len=         256\n"
    "num_msg=     3\n"
    "high_msg=    3\n"
    "uid=         4\n"
    "base=        \n"
    "begin_frame= 0x00000100\n"
    "last_frame=  0x00000340\n"
    "last_free_fr=0x00000460\n"
    "free_frame=  0x00000460\n"
    "end_frame=   0x000004e0\n"
    "sz_bvhdr=    28\n"
    "max_msg=     0\n"
    "skip_msg=    0\n"
    "keep_days=   0\n"
    "high_water=  0\n\n"
    "\n=======================================\n"
    "\nmessage frame at 0x00000100: (#1)\n\n"
    "idxofs=       0x00000100 (OK)\n"
    "umsgid=       0x00000001\n"
    "id=           0xafae5642 (OK)\n"
    "prev_frame=   0000000000 (OK)\n"
    "next_frame=   0x00000220 (OK)\n"
    "frame_length= 260 (OK)\n"
    "msg_length=   260 (OK)\n"
    "clen=         16\n"
    "type=         Stored msg\n"
    "\n=======================================\n"
    "\nmessage frame at 0x00000220: (#2)\n\n"
    "idxofs=       0x00000220 (OK)\n"
    "umsgid=       0x00000002\n"
    "id=           0xafae5642 (OK)\n"
    "prev_frame=   0x00000100 (OK)\n"
    "next_frame=   0x00000340 (OK)\n"
    "frame_length= 260 (OK)\n"
    "msg_length=   260 (OK)\n"
    "clen=         16\n"
    "type=         Stored msg\n"
    "\n=======================================\n"
    "\nmessage frame at 0x00000340: (#3)\n\n"
    "idxofs=       0x00000340 (OK)\n"
    "umsgid=       0x00000003\n"
    "id=           0xafae5642 (OK)\n"
    "prev_frame=   0x00000220 (OK)\n"
    "next_frame=   0000000000 (OK)\n"
    "frame_length= 260 (OK)\n"
    "msg_length=   260 (OK)\n"
    "clen=         16\n"
    "type=         Stored msg\n"
    "\n=======================================\n"
    "\nfree frame at 0x00000460: (#1)\n\n"
    "id=           0xafae5642 (OK)\n"
    "prev_frame=   0000000000 (OK)\n"
    "next_frame=   0000000000 (OK)\n"
    "frame_length= 100 (OK)\n"
    "msg_length=   0 (OK)\n"
    "clen=         0\n"
    "type=         Free\n"
    "\n=======================================\n";

// Quiet mode drops the banner, the separators and the field lines, and keeps the heading and one
// line for a frame.
const char kSoundQuiet[] =
    "\nGlobal data for area:\n\n"
    "message frame at 0x00000100: (#1)\n"
    "message frame at 0x00000220: (#2)\n"
    "message frame at 0x00000340: (#3)\n"
    "free frame at 0x00000460: (#1)\n";

// In bugfind and errorlevel mode this is the whole output for an area without problems. It holds
// the name "area", so tests that use other names spell out their own heading.
const char kHeading[] = "\nGlobal data for area:\n\n";

TEST(BvinfoSound, FullDumpOfASoundArea) {
  TempDir dir;
  SoundArea().Write(dir.File("area"));
  // No keys are given, so an unexpected prompt would read end of input, cut the dump short and
  // fail the comparison.
  const Result r = RunBvinfo(dir, "area");
  EXPECT_EQ(r.out, std::string(kBanner) + kSoundDump);
  EXPECT_EQ(r.code, 0);
}

const char kUsage[] =
    "Command-line format:\n\n"
    "BVINFO <area name> [<options>...]\n\n"
    "BVINFO will display a diagnostic dump of the headers for the specified\n"
    "message area, and it will report any problems which are found.  BVINFO\n"
    "supports the following options:\n\n"
    "      -q   Quiet mode.  Only display one line per message.\n"
    "      -b   Bugfind mode.  Only print messages if an error occurs.\n"
    "      -e   Errorlevel mode.  Only print messages if an error occurs,\n"
    "           and BVINFO returns a non-zero errorlevel instead of pausing\n"
    "           when it discovers a problem.\n";

TEST(BvinfoSound, ModesInEitherCaseAndWithEitherPrefix) {
  TempDir dir;
  SoundArea().Write(dir.File("area"));
  // The banner shows how far the arguments were read before the refusal. "-x" is refused with no
  // mode accepted, so the banner comes first; in "-q -b" the quiet mode already holds when the
  // second option is refused as an unexpected argument, so it is missing. Just the first bad
  // argument is named: "extra", not "args".
  const struct {
    const char* args;
    std::string out;
    int code;
  } cases[] = {
      {"area -q", kSoundQuiet, 0},
      {"area /Q", kSoundQuiet, 0},
      {"area -b", kHeading, 0},
      {"area /B", kHeading, 0},
      {"area -e", kHeading, 0},
      {"area /E", kHeading, 0},
      {"-E area", kHeading, 0},  // the option may come first
      // Anything else is refused, before the area is opened.
      {"area -E extra args", "Error!  Unexpected argument `extra'.\n" + std::string(kUsage), 1},
      {"area -x", std::string(kBanner) + "Error!  Unknown option `-x'.\n" + kUsage, 1},
      {"area -qq", std::string(kBanner) + "Error!  Unknown option `-qq'.\n" + kUsage, 1},
      {"area q", std::string(kBanner) + "Error!  Unexpected argument `q'.\n" + kUsage, 1},
      {"area -q -b", "Error!  Unexpected argument `-b'.\n" + std::string(kUsage), 1},
  };
  for (const auto& c : cases) {
    const Result r = RunBvinfo(dir, c.args);
    EXPECT_EQ(r.out, c.out) << c.args;
    EXPECT_EQ(r.code, c.code) << c.args;
  }
}

TEST(BvinfoUsage, NoAreaNamePrintsBannerAndUsage) {
  TempDir dir;
  const Result r = RunBvinfo(dir, "");
  // Without any argument no mode is set, so the banner precedes the usage text, and the exit code
  // is that of a refused command line.
  EXPECT_EQ(r.out, std::string(kBanner) + kUsage);
  EXPECT_EQ(r.code, 1);
}

TEST(BvinfoFiles, AreaNamesAreCutAtTheExtensionAndFoundInAnyCase) {
  TempDir dir;
  // A directory with a dot in its name, to tell a search for the extension in the last path part
  // from one in the whole name.
  ASSERT_EQ(RunCommand("mkdir '" + dir.File("msg.dir") + "'", nullptr), 0);
  // Copied from a DOS machine: upper-case names on disk.
  const std::vector<uint8_t> data = SoundArea().Build().data;
  // Data and index come from two separate builds; they fit together because SoundArea() gives the
  // same area each time.
  const std::vector<uint8_t> index = SoundArea().Build().index;
  // Upper-case files stand in the top directory and lower-case ones in msg.dir, so "mail" and
  // "MAIL.BVD" must both find the same pair. The headings show the name as typed, less its
  // extension, not as it is on disk.
  WriteFileBytes(dir.File("MAIL.BVD"), data);
  WriteFileBytes(dir.File("MAIL.BVI"), index);
  WriteFileBytes(dir.File("msg.dir/mail.bvd"), data);
  WriteFileBytes(dir.File("msg.dir/mail.bvi"), index);
  const struct {
    const char* args;
    const char* heading;
  } cases[] = {
      {"MAIL -b", "\nGlobal data for MAIL:\n\n"},
      {"MAIL.BVD -b", "\nGlobal data for MAIL:\n\n"},
      {"MAIL.XYZ -b", "\nGlobal data for MAIL:\n\n"},
      {"mail -b", "\nGlobal data for mail:\n\n"},
      {"./MAIL.bvi -b", "\nGlobal data for ./MAIL:\n\n"},
      // The dot of a directory name is no extension, with either separator.
      {"msg.dir/mail -b", "\nGlobal data for msg.dir/mail:\n\n"},
      {"msg.dir/mail.bvd -b", "\nGlobal data for msg.dir/mail:\n\n"},
  };
  for (const auto& c : cases) {
    const Result r = RunBvinfo(dir, c.args);
    EXPECT_EQ(r.out, c.heading) << c.args;
    EXPECT_EQ(r.code, 0) << c.args;
  }
  // The backslash counts as a separator when the extension is looked for, but not when the file is
  // opened. So the open fails, and the message shows the name whole; had the name been cut at the
  // dot of "msg.dir", it would read msg.bvd. The single quotes keep the shell from taking the
  // backslash.
  const Result r = RunBvinfo(dir, "'msg.dir\\mail' -b");
  EXPECT_EQ(r.out, "error opening data file msg.dir\\mail.bvd for read.\n");
}

TEST(BvinfoFiles, MissingFilesAndOverlongNames) {
  TempDir dir;
  SoundArea().Write(dir.File("area"));
  // Data without an index: the message about the index file shows that the data file was found and
  // opened first.
  WriteFileBytes(dir.File("lonely.bvd"), SoundArea().Build().data);
  // 115 + 4 characters for ".bvd" + 1 terminating zero = 120. One more "n" in the table below
  // makes 116 + 4 = 120 characters, over the limit of 119.
  const std::string name115(115, 'n');
  const struct {
    std::string args;
    std::string out;
  } cases[] = {
      {"nothing -q", "error opening data file nothing.bvd for read.\n"},
      {"nothing", std::string(kBanner) + "error opening data file nothing.bvd for read.\n"},
      {"lonely.bvd -e", "error opening index file lonely.bvi for read.\n"},
      // 115 characters and ".bvd" fill the 120-byte buffer exactly.
      {name115 + " -q", "error opening data file " + name115 + ".bvd for read.\n"},
      {name115 + "n -q", "error: area name too long; file names are limited to 119 characters.\n"},
      // The name as given must fit too, even when its extension is cut off.
      {"area." + std::string(115, 'x') + " -q", "error: area name too long; file names are limited to 119 characters.\n"},
  };
  for (const auto& c : cases) {
    const Result r = RunBvinfo(dir, c.args);
    EXPECT_EQ(r.out, c.out) << c.args;
    EXPECT_EQ(r.code, 1) << c.args;
  }
  // "area." and 114 characters make 119, the longest argument taken. The extension is then cut off
  // and the sound area opens, whereas 115 characters in the table above make 120 and are refused.
  EXPECT_EQ(RunBvinfo(dir, "area." + std::string(114, 'x') + " -q").code, 0);
}

// Another program holds the area's lock byte (a write lock: it is
// changing the area).  Held through all five tries, the area is reported
// busy with an exit code of its own, and nothing is checked;
// given up during the tries, the dump runs as usual.
TEST(BvinfoLocked, BusyAreaIsNotReportedAsDamaged) {
  TempDir dir;
  SoundArea().Write(dir.File("area"));
  const std::string busy =
      "Area area is busy: another program kept it locked.  Nothing was checked;\n"
      "try again later.\n";
  platform::Env* env = platform::GetEnv();
  platform::OpenOptions options;
  // A write lock on a file generally needs a descriptor open for writing, so read access would not
  // do for the holder.
  options.access = platform::Access::kReadWrite;
  const int holder = env->Open(dir.File("area.bvd"), options);
  ASSERT_GE(holder, 0);
  // One byte at offset 0 is the lock byte that bvinfo tries for.
  ASSERT_TRUE(env->LockRegion(holder, 0, 1));
  Result r = RunBvinfo(dir, "area");
  // Code 2 keeps a busy area apart from a damaged one, which gives 1. The banner comes before the
  // lock is tried, so it is still expected here.
  EXPECT_EQ(r.code, 2);
  EXPECT_EQ(r.out, kBanner + busy);
  // Closing gives up the lock; the child below could not take the byte while it was held here.
  env->Close(holder);

  // A child holds the lock for about a second and a half.
  int ready[2];
  // The pipe makes the parent wait until the child holds the lock. Without it bvinfo could start
  // first, find the area free and pass without waiting at all.
  ASSERT_EQ(pipe(ready), 0);
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    const int fd = platform::GetEnv()->Open(dir.File("area.bvd"), options);
    const bool locked = fd >= 0 && platform::GetEnv()->LockRegion(fd, 0, 1);
    // Reports the outcome of the lock too: "x" makes the parent's assertion fail rather than let
    // the run go on without a lock.
    if (write(ready[1], locked ? "l" : "x", 1) != 1) _exit(2);
    // Long enough that bvinfo's first try meets the lock, and short enough that a later one of its
    // five finds it gone. A change to the time between tries has to be weighed against this.
    usleep(1500000);
    // _exit skips the exit handlers and the stdio buffers that the child copied from the test
    // program. The end of the process closes the file and so frees the lock.
    _exit(0);
  }
  char c = 0;
  ASSERT_EQ(read(ready[0], &c, 1), 1);
  ASSERT_EQ(c, 'l');
  r = RunBvinfo(dir, "area -e");
  EXPECT_EQ(r.code, 0);
  // Waiting for the lock leaves no trace in the output: a run that got the area late reads like
  // any other.
  EXPECT_EQ(r.out, "\nGlobal data for area:\n\n");
  int status = 0;
  // Collects the child so that it does not stay behind as a zombie.
  waitpid(child, &status, 0);
  close(ready[0]);
  close(ready[1]);
}

TEST(BvinfoFiles, ShortBaseHeaderEndsWith255) {
  TempDir dir;
  AreaBuilder b = SoundArea();
  // One byte short of the 256-byte base header. With no header there is nothing to report on, so
  // the run ends before the heading, with a code apart from the 1 for damage.
  b.TruncateData(255);
  b.Write(dir.File("area"));
  Result r = RunBvinfo(dir, "area");
  EXPECT_EQ(r.out, std::string(kBanner) + "\abvvalidate: unable to read bvbase header\n");
  EXPECT_EQ(r.code, 255);
  r = RunBvinfo(dir, "area -e");
  EXPECT_EQ(r.out, "\abvvalidate: unable to read bvbase header\n");
  EXPECT_EQ(r.code, 255);
}

// One kind of damage, what bugfind mode prints for it (after the heading)
// when every prompt is answered with a key, and the exit code.
struct DamageCase {
  const char* name;
  // Applied to a fresh SoundArea() before it is written, so cases do not add up.
  std::function<void(AreaBuilder&)> damage;
  // Without the heading, which the loop puts in front; an empty string means that nothing but the
  // heading is printed.
  std::string out;
  int code;
};

// A prompt that was answered: the line feed comes once a key other than ESC has been read. Where
// the run stops at the prompt, tests use bare kPrompt.
std::string Problem() { return std::string(kPrompt) + "\n"; }

// The notes on a frame are gathered under one prompt, so a frame that fails two checks still asks
// once. A wrong high_msg gets a note but neither a prompt nor exit code 1, while a wrong message
// count sets exit code 1 without a prompt.
TEST(BvinfoDamage, EachKindOfDamageInBugfindMode) {
  // Lengths are tried at their limits. Control information of 22 bytes fits, as 238 + 22 = 260,
  // and 23 does not. A first frame of 261 bytes ends at 0x100 + 28 + 261 = 0x221, one past the
  // next frame; a last one of 101 ends at 0x4e1, one past end_frame. Index records are 12 bytes,
  // so records 1 and 2 are missed at 0x0c and 0x18. In a 16-bit comparison 65539 would become 3
  // and match the chain.
  const DamageCase cases[] = {
      {"early chain end",
       [](AreaBuilder& b) { b.EditFrame(1, [](FrameHeader& f) { f.next_frame = 0; }); },
       "\a Premature link end. Chain should end at 0x00000340.\n" + Problem() +
           "\aError!  Expected 3 msgs in chain, but only found 2\n",
       1},
      {"wrong prev link",
       [](AreaBuilder& b) { b.EditFrame(2, [](FrameHeader& f) { f.prev_frame = kFrame1; }); },
       "\a (Should be 0x00000220.)\n" + Problem(), 1},
      {"prev link of the head",
       [](AreaBuilder& b) { b.EditFrame(3, [](FrameHeader& f) { f.prev_frame = kFrame3; }); },
       "\a (Should be 0000000000.)\n" + Problem(), 1},
      {"wrong idxofs",
       [](AreaBuilder& b) { b.EditIndex(1, [](IndexRecord& r) { r.idxofs = kFrame1; }); },
       "\a (should be 00000220!)\n" + Problem(), 1},
      {"short index",
       [](AreaBuilder& b) { b.KeepIndexRecords(1); },
       "\aerror reading index entry at 0x0000000c\n\a (should be 00000220!)\n" + Problem() +
           "\aerror reading index entry at 0x00000018\n\a (should be 00000340!)\n" + Problem(),
       1},
      {"blank records behind the index are no problem",
       [](AreaBuilder& b) { b.AddBlankIndexRecords(5); }, "", 0},
      {"high_msg differs from num_msg",
       [](AreaBuilder& b) { b.EditBase([](BaseHeader& h) { h.high_msg = 7; }); },
       "\a (should be 3!)", 0},
      {"bad id",
       [](AreaBuilder& b) { b.EditFrame(0, [](FrameHeader& f) { f.id = 0x12345678; }); },
       "\a (Should be 0xafae5642!)\n" + Problem(), 1},
      {"unknown type and busy frame are no problem",
       [](AreaBuilder& b) {
         // Bugfind mode leaves out the type= line, the place where an unknown type is noted.
         // UnknownTypeShownInTheFullDump checks the note itself.
         b.EditFrame(0, [](FrameHeader& f) { f.frame_type = 7; });
         b.EditFrame(1, [](FrameHeader& f) { f.frame_type = native::FRAME_TYPE_UPDATE; });
       },
       "", 0},
      {"frames past end_frame",
       [](AreaBuilder& b) { b.EditBase([](BaseHeader& h) { h.end_frame = kFrame3; }); },
       "\a (Should be less than end_frame [0x00000340]!)\n\a Too long!\n" + Problem() +
           "\a (Should be less than end_frame [0x00000340]!)\n\a Too long!\n" + Problem(),
       1},
      {"frame one byte too long for the next",
       [](AreaBuilder& b) { b.EditFrame(0, [](FrameHeader& f) { f.frame_length += 1; }); },
       "\a Too long!\n" + Problem(), 1},
      {"last frame one byte past end_frame",
       [](AreaBuilder& b) { b.EditFrame(3, [](FrameHeader& f) { f.frame_length += 1; }); },
       "\a Too long!\n" + Problem(), 1},
      {"control information too long",
       [](AreaBuilder& b) { b.EditFrame(1, [](FrameHeader& f) { f.clen = 23; }); },
       "\a  (Control info is too long for frame!)\n" + Problem(), 1},
      {"control information exactly fills the message",
       [](AreaBuilder& b) { b.EditFrame(1, [](FrameHeader& f) { f.clen = 22; }); }, "", 0},
      {"message longer than frame",
       [](AreaBuilder& b) { b.EditFrame(1, [](FrameHeader& f) { f.msg_length = 261; }); },
       "\a  (Should be <= 260!)\n" + Problem(), 1},
      {"free frame: a small msg_length is no problem, a too large one is",
       [](AreaBuilder& b) {
         // 101 is one more than the frame's 100 bytes. The clen of 5 would not fit either, as 238
         // + 5 is more than 101, but no control note is expected: that check is for message
         // frames.
         b.EditFrame(3, [](FrameHeader& f) {
           f.msg_length = 101;
           f.clen = 5;
         });
       },
       "\a  (Should be <= 100!)\n" + Problem(), 1},
      {"tail is not the last frame",
       [](AreaBuilder& b) { b.EditBase([](BaseHeader& h) { h.last_frame = kFrame2; }); },
       "\a Last should be NULL_FRAME (0x00000000).\n" + Problem() +
           "\a Premature link end. Chain should end at 0x00000220.\n" + Problem(),
       1},
      {"num_msg larger than the chain",
       [](AreaBuilder& b) { b.EditBase([](BaseHeader& h) { h.num_msg = h.high_msg = 4; }); },
       "\a\nErr!  Last msg is #4, but got chain end after 3 msgs!\n" + Problem() +
           "\aError!  Expected 4 msgs in chain, but only found 3\n",
       1},
      {"count check and num_msg check are 32-bit",
       [](AreaBuilder& b) { b.EditBase([](BaseHeader& h) { h.num_msg = h.high_msg = 65539; }); },
       "\a\nErr!  Last msg is #65539, but got chain end after 3 msgs!\n" + Problem() +
           "\aError!  Expected 65539 msgs in chain, but only found 3\n",
       1},
      {"empty message list with messages counted: no prompt",
       [](AreaBuilder& b) { b.EditBase([](BaseHeader& h) { h.begin_frame = 0; }); },
       "\aError!  Expected 3 msgs in chain, but only found 0\n", 1},
      {"counts are never negative",
       [](AreaBuilder& b) {
         // 40000 is more than a signed 16-bit number holds and would show as -25536. Setting
         // high_msg along with num_msg keeps the high_msg note out of the output.
         b.EditBase([](BaseHeader& h) {
           h.begin_frame = 0;
           h.num_msg = h.high_msg = 40000;
         });
       },
       "\aError!  Expected 40000 msgs in chain, but only found 0\n", 1},
      {"a chain of 65536 messages short of its count",
       [](AreaBuilder& b) {
         // 65536 cut to 16 bits is 0, which would equal the 0 messages found and hide the damage.
         b.EditBase([](BaseHeader& h) {
           h.begin_frame = 0;
           h.num_msg = h.high_msg = 65536;
         });
       },
       "\aError!  Expected 65536 msgs in chain, but only found 0\n", 1},
      {"link past the end of the file ends the walk",
       [](AreaBuilder& b) { b.EditFrame(1, [](FrameHeader& f) { f.next_frame = 0x10000; }); },
       "\aframe offset too large (file size is 0x000004e0)!\n\aerror reading frame at 0x00010000\n" +
           Problem(),
       1},
      {"negative link: the seek fails, no header is read",
       [](AreaBuilder& b) { b.EditFrame(1, [](FrameHeader& f) { f.next_frame = -256; }); },
       "\aerror: incorrect forward link for prior msg, #1\n\aerror reading frame at 0xffffff00\n" + Problem(),
       1},
      {"link of -1: the seek gives the position asked for, but no header is read from elsewhere",
       [](AreaBuilder& b) { b.EditFrame(1, [](FrameHeader& f) { f.next_frame = -1; }); },
       "\aerror reading frame at 0xffffffff\n" + Problem(), 1},
      {"negative head: the prior frame is #-1",
       [](AreaBuilder& b) { b.EditBase([](BaseHeader& h) { h.free_frame = -28; }); },
       "\aerror: incorrect forward link for prior msg, #-1\n\aerror reading frame at 0xffffffe4\n" +
           Problem(),
       1},
      {"truncated data file",
       [](AreaBuilder& b) { b.TruncateData(kFrame3 + 10); },
       "\aerror reading frame at 0x00000340\n" + Problem() +
           "\aframe offset too large (file size is 0x0000034a)!\n\aerror reading frame at 0x00000460\n" +
           Problem(),
       1},
  };
  for (const DamageCase& c : cases) {
    TempDir dir;
    AreaBuilder b = SoundArea();
    c.damage(b);
    b.Write(dir.File("area"));
    // Ten keys are more than the two prompts that the longest cases raise, so no run here ends for
    // want of an answer.
    const Result r = RunBvinfo(dir, "area -b", std::string(10, 'x'));
    EXPECT_EQ(r.out, kHeading + c.out) << c.name;
    EXPECT_EQ(r.code, c.code) << c.name;
  }
}

// The notes stand on the field line they belong to; an index record that
// cannot be read shows as unreadable, not as the record read before it.
TEST(BvinfoDamage, NotesOnFieldLinesInTheFullDump) {
  TempDir dir;
  AreaBuilder b = SoundArea();
  // Drops the third record, which would lie at 2 * 12 = 0x18. Together with the wrong prev_frame
  // set next, the third frame has two problems but one prompt, so a single key is enough.
  b.KeepIndexRecords(2);
  b.EditFrame(2, [](FrameHeader& f) { f.prev_frame = 0x1234; });
  b.Write(dir.File("area"));
  const Result r = RunBvinfo(dir, "area", std::string("x"));
  // The run of text goes on into the free frame, which shows that the walk continues after the
  // key. The index error stands on a line of its own before the fields, while the other notes take
  // the place of "(OK)".
  const std::string third_frame =
      "\nmessage frame at 0x00000340: (#3)\n\n"
      "\aerror reading index entry at 0x00000018\n"
      "idxofs=       (unreadable)\a (should be 00000340!)\n"
      "umsgid=       (unreadable)\n"
      "id=           0xafae5642 (OK)\n"
      "prev_frame=   0x00001234\a (Should be 0x00000220.)\n"
      "next_frame=   0000000000 (OK)\n"
      "frame_length= 260 (OK)\n"
      "msg_length=   260 (OK)\n"
      "clen=         16\n"
      "type=         Stored msg\n" +
      Problem() + kSeparator + "\nfree frame at 0x00000460: (#1)\n\n";
  // A search rather than a comparison of the whole output, since the frames before are covered by
  // the dump of the sound area.
  EXPECT_NE(r.out.find(third_frame), std::string::npos) << r.out;
  EXPECT_EQ(r.code, 1);
}

TEST(BvinfoDamage, UnknownTypeShownInTheFullDump) {
  TempDir dir;
  AreaBuilder b = SoundArea();
  b.EditFrame(1, [](FrameHeader& f) { f.frame_type = native::FRAME_TYPE_UPDATE; });
  b.Write(dir.File("area"));
  const Result r = RunBvinfo(dir, "area");
  // The separator and the next frame follow the note directly, so no prompt came between. With no
  // keys given, a prompt would have ended the run here.
  EXPECT_NE(r.out.find("clen=         16\ntype=         \aUnknown!  (Should be `Stored msg' or `Free'!)\n" +
                       std::string(kSeparator) + "\nmessage frame at 0x00000340"),
            std::string::npos)
      << r.out;
  EXPECT_EQ(r.code, 0);
}

TEST(BvinfoDamage, QuietModeKeepsFrameLinesNotesAndPrompts) {
  TempDir dir;
  AreaBuilder b = SoundArea();
  // The index problem is the one that prompts, so one key carries the run to the end; the wrong
  // high_msg set next adds just a note.
  b.EditIndex(1, [](IndexRecord& r) { r.idxofs = 0; });
  b.EditBase([](BaseHeader& h) { h.high_msg = 2; });
  b.Write(dir.File("area"));
  const Result r = RunBvinfo(dir, "area -q", std::string("x"));
  // The high_msg note has no line end of its own.
  EXPECT_EQ(r.out, std::string(kHeading) +
                       "\a (should be 3!)message frame at 0x00000100: (#1)\n"
                       "message frame at 0x00000220: (#2)\n"
                       "\a (should be 00000220!)\n" +
                       Problem() +
                       "message frame at 0x00000340: (#3)\n"
                       "free frame at 0x00000460: (#1)\n");
  EXPECT_EQ(r.code, 1);
}

// Two problem frames (#2 and #3); the answers decide how far the run gets.
TEST(BvinfoPrompt, EscapeOrEndOfInputAbortsAnyOtherKeyContinues) {
  TempDir dir;
  AreaBuilder b = SoundArea();
  // An id of 0 fails the check but leaves the links whole, so the walk can still get from the
  // second frame to the third.
  b.EditFrame(1, [](FrameHeader& f) { f.id = 0; });
  b.EditFrame(2, [](FrameHeader& f) { f.id = 0; });
  b.Write(dir.File("area"));
  const std::string note = "\a (Should be 0xafae5642!)\n";
  // The output ends in kPrompt where the run stopped and in Problem() where it went on. "x" alone
  // answers the first prompt and meets end of input at the second, which stops the run just as "x"
  // and ESC do. A line feed and a space count as keys like any other.
  const struct {
    const char* args;
    std::optional<std::string> keys;
    std::string out;
  } cases[] = {
      {"area -b", std::nullopt, kHeading + note + kPrompt},
      {"area -b", std::string("\x1b"), kHeading + note + kPrompt},
      {"area -b", std::string("x"), kHeading + note + Problem() + note + kPrompt},
      {"area -b", std::string("x\x1b"), kHeading + note + Problem() + note + kPrompt},
      {"area -b", std::string("\n "), kHeading + note + Problem() + note + Problem()},
      // Errorlevel mode ends at the first problem without reading a key.
      {"area -e", std::string("xx"), kHeading + note + kPrompt},
      {"area /E", std::nullopt, kHeading + note + kPrompt},
  };
  for (const auto& c : cases) {
    const Result r = RunBvinfo(dir, c.args, c.keys);
    EXPECT_EQ(r.out, c.out) << c.args << " keys " << c.keys.value_or("<none>");
    // The exit code tells that a problem was found, whether or not the run was carried on to the
    // end.
    EXPECT_EQ(r.code, 1) << c.args;
  }
}

TEST(BvinfoPrompt, FullDumpStopsRightAfterThePromptOnEscape) {
  TempDir dir;
  AreaBuilder b = SoundArea();
  // The first message has no frame before it, so any prev_frame but 0 is a problem, and the prompt
  // comes within the first frame's dump.
  b.EditFrame(0, [](FrameHeader& f) { f.prev_frame = 4; });
  b.Write(dir.File("area"));
  const Result r = RunBvinfo(dir, "area");
  const std::string tail = "type=         Stored msg\n" + std::string(kPrompt);
  // Stops the test before the subtraction below could wrap around, which would make substr throw.
  ASSERT_GE(r.out.size(), tail.size());
  EXPECT_EQ(r.out.substr(r.out.size() - tail.size()), tail);
  // The offset itself does appear, as next_frame of the first frame, so the search is for the
  // start of the second frame's heading.
  EXPECT_EQ(r.out.find("message frame at 0x00000220"), std::string::npos);
  EXPECT_EQ(r.code, 1);
}

// The search moves on by one character after a match, so overlapping matches count too: "aa" is
// found twice in "aaa".
size_t Count(const std::string& text, const std::string& what) {
  size_t n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

// A chain that never reaches a next_frame of 0 is stopped once it has
// visited more frames than the file can hold (0x4e0 / 28 = 44).
TEST(BvinfoLoops, LoopingChainsEnd) {
  const struct {
    const char* name;
    std::function<void(AreaBuilder&)> damage;
  } cases[] = {
      {"self link", [](AreaBuilder& b) { b.EditFrame(1, [](FrameHeader& f) { f.next_frame = kFrame2; }); }},
      {"two-frame loop", [](AreaBuilder& b) { b.EditFrame(1, [](FrameHeader& f) { f.next_frame = kFrame1; }); }},
      {"free chain loop", [](AreaBuilder& b) { b.EditFrame(3, [](FrameHeader& f) { f.next_frame = kFree; }); }},
  };
  for (const auto& c : cases) {
    TempDir dir;
    AreaBuilder b = SoundArea();
    c.damage(b);
    b.Write(dir.File("area"));
    // 200 keys outlast the prompts that a loop can raise, so it is the limit on frames that ends
    // the walk and not the end of input.
    const Result r = RunBvinfo(dir, "area -b", std::string(200, 'x'));
    const std::string list = std::string(c.name) == "free chain loop" ? "free" : "message";
    // The file is 0x4e0 = 1248 bytes long and 1248 / 28 gives 44 whole headers, so the 45th visit
    // proves that a frame came round again. The message must come exactly once.
    EXPECT_EQ(Count(r.out, "\aerror: the " + list + " chain loops; walk stopped after 45 frames!\n"), 1u)
        << c.name << r.out;
    // One prompt for a visit makes at most 45, and the bound leaves room for one more.
    EXPECT_LE(Count(r.out, kPrompt), 46u) << c.name;
    EXPECT_EQ(r.code, 1) << c.name;
    // Repeated visits count as messages found, so a looping message chain also fails the
    // comparison with num_msg. The free chain has no count to compare with.
    if (list == "message") {
      EXPECT_NE(r.out.find("\aError!  Expected 3 msgs in chain, but only found 45\n"), std::string::npos) << c.name;
    }
  }
  // In errorlevel mode the first visit that shows the loop ends the run.
  TempDir dir;
  AreaBuilder b = SoundArea();
  b.EditFrame(1, [](FrameHeader& f) { f.next_frame = kFrame2; });
  b.Write(dir.File("area"));
  const Result r = RunBvinfo(dir, "area -e");
  // A frame that links to itself is noticed on its first visit, well before the limit on frames.
  // Errorlevel mode then ends at the prompt without reading a key.
  EXPECT_EQ(r.out, std::string(kHeading) + "\a (Circular frame reference!)\n" + kPrompt);
  EXPECT_EQ(r.code, 1);
}

// The 65537th frame has its own number, index record and num_msg check.
TEST(BvinfoLongChains, MoreThan65535Messages) {
  TempDir dir;
  // An empty message still takes the 28-byte frame header and the 238-byte message header, which
  // makes the 266 bytes. 65537 is one past 65536, so a 16-bit number would turn the last frame
  // into #1.
  AreaBuilder b;
  // Frames of 266 bytes: the last one lies at 256 + 65536 * 266.
  for (int i = 0; i < 65537; ++i) b.AddMessage(MessageSpec{});
  b.Write(dir.File("area"));
  Result r = RunBvinfo(dir, "area -b");
  // Nothing after the heading means that the links, index records and counts of all 65537 frames
  // passed their checks.
  EXPECT_EQ(r.out, kHeading);
  EXPECT_EQ(r.code, 0);
  r = RunBvinfo(dir, "area -q");
  // 256 + 65536 * 266 = 17432832 = 0x010a0100. The area has no free frame, so this line is the
  // last of the output.
  const std::string last = "message frame at 0x010a0100: (#65537)\n";
  ASSERT_GE(r.out.size(), last.size());
  EXPECT_EQ(r.out.substr(r.out.size() - last.size()), last);
  EXPECT_EQ(r.code, 0);
}

}  // namespace
}  // namespace brevel::testing
