// No program guesses at its command line: an unknown option, a surplus
// argument or a number that is not a number is refused before anything is
// opened, with one line naming it, the usage lines and exit code 1.  Every
// spelling the programs have always taken still works.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <map>
#include <string>
#include <vector>

#include "native/bv_format.h"
#include "platform/env.h"
#include "util/area_builder.h"
#include "util/stored_message_fixture.h"
#include "util/temp_dir.h"

namespace brevel {
namespace {

using testing::RunCommand;
using testing::TempDir;

// Words reach the program through a shell, and single quotes keep it from expanding `*.msg` or
// dropping the leading blank of ` +7`. A word must not hold a single quote of its own, as nothing
// here escapes one.
std::string Quoted(const std::string& word) { return "'" + word + "'"; }

// Every file under `dir` (one level of subdirectories) with its bytes.
std::map<std::string, std::vector<uint8_t>> Contents(const std::string& dir) {
  // Keys are paths relative to `dir`: the fixture's message becomes `netmail/1.msg`, joined when
  // the recursive call returns. A directory without files adds no key.
  std::map<std::string, std::vector<uint8_t>> files;
  std::vector<platform::DirEntry> entries;
  EXPECT_TRUE(platform::DefaultEnv()->ListDirectory(dir, &entries));
  for (const platform::DirEntry& entry : entries) {
    const std::string path = dir + "/" + entry.name;
    if (entry.info.is_directory) {
      for (const auto& [name, bytes] : Contents(path)) files[entry.name + "/" + name] = bytes;
    } else {
      files[entry.name] = testing::ReadFileBytes(path);
    }
  }
  return files;
}

// A sound native area "area" and a *.MSG directory "netmail" of one message.
class CommandLineTest : public ::testing::Test {
 protected:
  void SetUp() override {
    testing::AreaBuilder b;
    b.AddMessage(testing::Msg("Joe", "Sysop", "Hello", "Hi.\r"));
    // The figure 77 comes back in EveryKnownSpellingIsTaken, where BVSET run with only an area
    // name has to show it; change both together.
    b.EditBase([](native::BaseHeader& h) { h.max_msg = 77; });
    b.Write(dir_.File("area"));
    ASSERT_EQ(mkdir(dir_.File("netmail").c_str(), 0755), 0);
    testing::WriteStoredMsg(dir_.File("netmail/1.msg"), testing::StoredMsg{});
  }

  // The words with AREA (and what follows it), MSGDIR and DEST put in for
  // the fixture's paths.
  std::string Line(const char* program, const std::vector<std::string>& words) const {
    std::string line = program;
    for (const std::string& word : words) {
      // AREA is matched as a prefix, so `AREA.BVD` becomes the area's path with `.BVD` behind it,
      // while MSGDIR and DEST must be the whole word. SetUp does not create DEST.
      const std::string path = word.rfind("AREA", 0) == 0 ? dir_.File("area") + word.substr(4)
                               : word == "MSGDIR" ? dir_.File("netmail")
                               : word == "DEST"   ? dir_.File("dest")
                                                  : word;
      line.append(1, ' ').append(Quoted(path));
    }
    // With empty standard input, a program that asked a question would meet end of file instead of
    // holding up the test.
    return line + " </dev/null";
  }

  // gtest builds a new fixture for each TEST_F, so what one test does to the area does not reach
  // the other.
  TempDir dir_;
};

TEST_F(CommandLineTest, UnknownArgumentsAreRefusedBeforeAnythingIsOpened) {
  struct Case {
    const char* program;
    const char* usage_line;
    std::vector<std::string> words;
    std::string reason;
  };
  const char* const kFix = "BVFix <path/filename of damaged area>";
  const char* const kInfo = "BVINFO <area name> [<options>...]";
  const char* const kSet = "BVSET <areaname> <max_msgs> <msgs_to_skip> <days_to_keep>";
  const char* const kReidx = "  BVREIDX <area_name>";
  const char* const kConv = "format:  bvconv <from_name> <from_type>  <to_name> <to_type> <default_zone>";
  // A second option counts as a surplus argument, hence `Unexpected argument` for `-q -e` and for
  // `-n` with `/N`. 4294967296 is 2 to the 32nd, one more than 32 bits hold. BVCONV reports `-1`
  // in a type position as a bad type, but `-v` in a name position as an unknown option.
  const Case cases[] = {
      {BVFIX_PATH, kFix, {"AREA", "-x"}, "Error!  Unknown option `-x'."},
      {BVFIX_PATH, kFix, {"AREA", "other"}, "Error!  Unexpected argument `other'."},
      {BVFIX_PATH, kFix, {"-n", "AREA", "/N"}, "Error!  Unexpected argument `/N'."},
      {BVFIX_PATH, kFix, {"--dry-run", "AREA"}, "Error!  Unknown option `--dry-run'."},
      {BVINFO_PATH, kInfo, {"AREA", "--quiet"}, "Error!  Unknown option `--quiet'."},
      {BVINFO_PATH, kInfo, {"AREA", "-q", "-e"}, "Error!  Unexpected argument `-e'."},
      {BVINFO_PATH, kInfo, {"AREA", "more"}, "Error!  Unexpected argument `more'."},
      {BVINFO_PATH, kInfo, {"-x", "AREA"}, "Error!  Unknown option `-x'."},
      {BVSET_PATH, kSet, {"AREA", "abc"}, "Error!  `abc' is not a number."},
      {BVSET_PATH, kSet, {"AREA", "10", "12abc"}, "Error!  `12abc' is not a number."},
      {BVSET_PATH, kSet, {"AREA", "1", "2", "3", "4"}, "Error!  Unexpected argument `4'."},
      {BVSET_PATH, kSet, {"AREA", "4294967296"}, "Error!  `4294967296' is not a 32-bit number."},
      {BVSET_PATH, kSet, {"AREA", "-x"}, "Error!  Unknown option `-x'."},
      {BVSET_PATH, kSet, {"-q", "AREA"}, "Error!  Unknown option `-q'."},
      {BVREIDX_PATH, kReidx, {"AREA", "extra"}, "Error!  Unexpected argument `extra'."},
      {BVREIDX_PATH, kReidx, {"-f", "AREA"}, "Error!  Unknown option `-f'."},
      {BVCONV_PATH, kConv, {"MSGDIR", "msgs", "DEST", "brevel", "1"},
       "Error!  `msgs' is not an area type (*.msg, brevel or a type number)."},
      {BVCONV_PATH, kConv, {"MSGDIR", "*.msg", "DEST", "-1", "1"},
       "Error!  `-1' is not an area type (*.msg, brevel or a type number)."},
      {BVCONV_PATH, kConv, {"MSGDIR", "*.msg", "DEST", "brevel", "two"},
       "Error!  `two' is not a zone number (0 to 65535)."},
      {BVCONV_PATH, kConv, {"MSGDIR", "*.msg", "DEST", "brevel", "1", "extra"},
       "Error!  Unexpected argument `extra'."},
      {BVCONV_PATH, kConv, {"MSGDIR", "*.msg", "-v", "DEST", "brevel"}, "Error!  Unknown option `-v'."},
  };
  // Taken once, before the first run: all cases are held to the same snapshot, so a lasting change
  // made by one also fails those after it.
  const auto before = Contents(dir_.path());
  for (const Case& c : cases) {
    const std::string line = Line(c.program, c.words);
    SCOPED_TRACE(line);
    std::string out;
    EXPECT_EQ(RunCommand(line, &out), 1) << out;
    // The newline makes the reason match up to the end of its line. The usage search starts where
    // the reason was found, so the usage must come after it; with no reason found, the start is
    // npos and that search fails too.
    const size_t reason = out.find(c.reason + "\n");
    EXPECT_NE(reason, std::string::npos) << out;
    EXPECT_NE(out.find(c.usage_line, reason), std::string::npos) << out;
    for (const char* work : {"Converting area", "Rebuilding", "Global data", "Settings:"}) {
      EXPECT_EQ(out.find(work), std::string::npos) << out;
    }
    // Compared inside EXPECT_TRUE so that a mismatch does not print the bytes of whole files.
    EXPECT_TRUE(Contents(dir_.path()) == before) << "a file changed";
  }
}

// The spellings the programs have always taken: options in either case
// after '-' or '/', type words in any case or as decimal numbers, numbers
// with a sign.
TEST_F(CommandLineTest, EveryKnownSpellingIsTaken) {
  struct Case {
    const char* program;
    std::vector<std::string> words;
    const char* shown;  // a piece of the output that shows what was done
  };
  // The cases share one fixture and run in this order: BVSET must show the 77 before the next case
  // sets another maximum, and MSGDIR is a source before it is a destination. In the longer BVSET
  // case `-1` wraps to 4294967295, ` +7` is read as 7, and 70000 is cut to 16 bits: 70000 - 65536
  // = 4464.
  const Case cases[] = {
      {BVINFO_PATH, {"AREA", "-q"}, "message frame at 0x00000100: (#1)\n"},
      {BVINFO_PATH, {"AREA", "/Q"}, "message frame at 0x00000100: (#1)\n"},
      {BVINFO_PATH, {"-E", "AREA"}, "\nGlobal data for "},
      {BVINFO_PATH, {"/b", "AREA"}, "\nGlobal data for "},
      {BVSET_PATH, {"AREA.BVD"}, "Max Messages   = 77\n"},
      {BVSET_PATH, {"AREA", "-1", " +7", "70000"}, "Max Messages   = 4294967295\n"
                                                   "           Protected Msgs = 7\n"
                                                   "           Days to keep   = 4464\nDone.\n"},
      {BVREIDX_PATH, {"AREA"}, "\nDone!\n"},
      {BVCONV_PATH, {"MSGDIR", "*.MSG", "DEST", "BreVel", "2"}, "\nDone!\n"},
      {BVCONV_PATH, {"AREA", "2", "MSGDIR", "129", "+1"}, "\nDone!\n"},
  };
  for (const Case& c : cases) {
    const std::string line = Line(c.program, c.words);
    SCOPED_TRACE(line);
    std::string out;
    EXPECT_EQ(RunCommand(line, &out), 0) << out;
    EXPECT_NE(out.find(c.shown), std::string::npos) << out;
  }
}

}  // namespace
}  // namespace brevel
