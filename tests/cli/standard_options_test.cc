// --help, -h and --version, for every program, wherever they stand on the
// command line: a help text or the title line, and exit code 0.
#include <gtest/gtest.h>

#include <string>

#include "util/temp_dir.h"

namespace brevel {
namespace {

using testing::RunCommand;
using testing::TempDir;

struct Program {
  const char* path;
  const char* title;       // first line of its banner
  const char* usage_line;  // a line of its usage text, printed on a bad command line
  const char* help_line;   // the first line of its help text
};

const Program kPrograms[] = {
    {BVINFO_PATH, "BVINFO  BrevelMail Database Diagnostic Utility, Version 1.11.",
     "BVINFO <area name> [<options>...]", "Usage: bvinfo <area> [-q | -b | -e]"},
    {BVSET_PATH, "BVSET  Brevel High-Message Adjustment Utility, Version 1.11.",
     "BVSET <areaname> <max_msgs> <msgs_to_skip> <days_to_keep>",
     "Usage: bvset <area> [<max_msgs> [<msgs_to_skip> [<days_to_keep>]]]"},
    {BVREIDX_PATH, "BVREIDX  BrevelMail Database Reindexing Utility, Version 1.11.",
     "  BVREIDX <area_name>", "Usage: bvreidx <area>"},
    {BVCONV_PATH, "BVCONV  Brevel Message Area Conversion Utility, Version 1.11.",
     "format:  bvconv <from_name> <from_type>  <to_name> <to_type> <default_zone>",
     "Usage: bvconv <from_name> <from_type> <to_name> <to_type> <default_zone>"},
    {BVFIX_PATH, "BVFIX  Brevel Message Area Repair and Reconstruction  Version 1.11",
     "BVFix <path/filename of damaged area>", "Usage: bvfix [-n] <area>"},
};

TEST(StandardOptionsTest, VersionPrintsTheTitleLineAndSucceeds) {
  for (const Program& p : kPrograms) {
    std::string out;
    EXPECT_EQ(RunCommand(std::string(p.path) + " --version", &out), 0) << p.path;
    EXPECT_EQ(out, std::string(p.title) + "\n") << p.path;
  }
}

// A help text, not an error: the usage with its optional parts in
// brackets, Unix paths, shell patterns quoted, the exit codes.
TEST(StandardOptionsTest, HelpIsAHelpTextAndSucceeds) {
  for (const Program& p : kPrograms) {
    for (const char* option : {"--help", "-h"}) {
      std::string out;
      EXPECT_EQ(RunCommand(std::string(p.path) + " " + option, &out), 0) << p.path;
      EXPECT_EQ(out.rfind(std::string(p.help_line) + "\n", 0), 0u) << p.path << "\n" << out;
      EXPECT_EQ(out.find(p.title), std::string::npos) << "no banner with --help: " << p.path;
      EXPECT_EQ(out.find("Error"), std::string::npos) << p.path << "\n" << out;
      EXPECT_EQ(out.find('\\'), std::string::npos) << "a DOS path: " << p.path << "\n" << out;
      EXPECT_NE(out.find("\nExit codes: 0 "), std::string::npos) << p.path << "\n" << out;
      for (size_t at = out.find("*.msg"); at != std::string::npos; at = out.find("*.msg", at + 1)) {
        EXPECT_TRUE(at > 0 && out[at - 1] == '\'') << "an unquoted pattern: " << p.path << "\n" << out;
      }
    }
  }
}

TEST(StandardOptionsTest, NoArgumentStillFailsWithTheUsage) {
  for (const Program& p : kPrograms) {
    std::string out;
    EXPECT_EQ(RunCommand(std::string(p.path) + " </dev/null", &out), 1) << p.path;
    EXPECT_NE(out.find(p.usage_line), std::string::npos) << p.path;
  }
}

// After an area name, or among the other arguments, --help and --version
// still answer, and nothing is opened.
TEST(StandardOptionsTest, AnyPositionAnswers) {
  TempDir dir;
  const std::string area = dir.File("none");
  for (const Program& p : kPrograms) {
    for (const std::string& args : {area + " --help", area + " 1 -h", area + " -q --version --help"}) {
      std::string out;
      EXPECT_EQ(RunCommand(std::string(p.path) + " " + args + " </dev/null", &out), 0) << p.path << " " << args;
      const std::string expected = args.find("--version") != std::string::npos ? p.title : p.help_line;
      EXPECT_EQ(out.rfind(expected + "\n", 0), 0u) << p.path << " " << args << "\n" << out;
    }
  }
}

}  // namespace
}  // namespace brevel
