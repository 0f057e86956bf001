// --help and --version as the first argument, for every program; anything
// else there keeps the program's own meaning.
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
  const char* usage_line;  // a line of its usage text
};

const Program kPrograms[] = {
    {BVINFO_PATH, "BVINFO  BrevelMail Database Diagnostic Utility, Version 1.11.",
     "BVINFO <area name> [<options>...]"},
    {BVSET_PATH, "BVSET  Brevel High-Message Adjustment Utility, Version 1.11.",
     "BVSET <areaname> <max_msgs> <msgs_to_skip> <days_to_keep>"},
    {BVREIDX_PATH, "BVREIDX  BrevelMail Database Reindexing Utility, Version 1.11.",
     "  BVREIDX <area_name>"},
    {BVCONV_PATH, "BVCONV  Brevel Message Area Conversion Utility, Version 1.11.",
     "format:  bvconv <from_name> <from_type>  <to_name> <to_type> <default_zone>"},
    {BVFIX_PATH, "BVFIX  Brevel Message Area Repair and Reconstruction  Version 1.11",
     "BVFix <path/filename of damaged area>"},
};

TEST(StandardOptionsTest, VersionPrintsTheTitleLineAndSucceeds) {
  for (const Program& p : kPrograms) {
    std::string out;
    EXPECT_EQ(RunCommand(std::string(p.path) + " --version", &out), 0) << p.path;
    EXPECT_EQ(out, std::string(p.title) + "\n") << p.path;
  }
}

TEST(StandardOptionsTest, HelpPrintsTheUsageAndSucceeds) {
  for (const Program& p : kPrograms) {
    std::string out;
    EXPECT_EQ(RunCommand(std::string(p.path) + " --help", &out), 0) << p.path;
    EXPECT_NE(out.find(std::string(p.usage_line) + "\n"), std::string::npos) << p.path << "\n" << out;
    EXPECT_EQ(out.find(p.title), std::string::npos) << "no banner with --help: " << p.path;
  }
}

TEST(StandardOptionsTest, NoArgumentStillFailsWithTheUsage) {
  for (const Program& p : kPrograms) {
    std::string out;
    EXPECT_EQ(RunCommand(std::string(p.path) + " </dev/null", &out), 1) << p.path;
    EXPECT_NE(out.find(p.usage_line), std::string::npos) << p.path;
  }
}

TEST(StandardOptionsTest, OnlyTheFirstArgumentIsLookedAt) {
  // As a later argument --help is an ordinary word: bvinfo ignores an
  // option it does not know and goes on with the area.
  TempDir dir;
  std::string out;
  EXPECT_EQ(RunCommand(std::string(BVINFO_PATH) + " " + dir.File("none") + " --help </dev/null", &out), 1);
  EXPECT_NE(out.find("error opening data file"), std::string::npos) << out;
}

}  // namespace
}  // namespace brevel
