// The installed suite as another program and a sysop meet it: the files
// below the prefix, programs built against the library with pkg-config and
// with find_package, the manual pages and the examples in the
// documentation (tests/package has the Debian packages).  The prefix is
// filled by the install.setup test.
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "util/temp_dir.h"

namespace brevel::testing {
namespace {

const std::string kPrefix = BV_PREFIX;
const std::string kSourceDir = BV_SOURCE_DIR;
const std::string kExamples = kSourceDir + "/tests/install/examples";

const char* const kPrograms[] = {"bvinfo", "bvset", "bvreidx", "bvconv", "bvfix"};

std::string Quote(const std::string& text) { return "'" + text + "'"; }

// Runs a command line with its standard error joined to the output.
int Shell(const std::string& command_line, std::string* output) {
  return RunCommand("{ " + command_line + " ; } 2>&1", output);
}

bool HaveTool(const std::string& tool) {
  return RunCommand("command -v " + tool + " >/dev/null 2>&1", nullptr) == 0;
}

std::string ReadText(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

bool IsExecutable(const std::string& path) {
  struct stat st;
  return stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && access(path.c_str(), X_OK) == 0;
}

// pkg-config run against the .pc files below `prefix_root`/lib/pkgconfig.
std::string PkgConfig(const std::string& lib_dir, const std::string& arguments) {
  return "PKG_CONFIG_PATH=" + Quote(lib_dir + "/pkgconfig") + " pkg-config " + arguments;
}

// Compiles one example with the compile and link flags pkg-config gives,
// plus a run path to the library.  Returns the compiler's exit code.
int BuildWithPkgConfig(const std::string& compiler, const std::string& flags,
                       const std::string& source, const std::string& lib_dir,
                       const std::string& output, std::string* log) {
  const std::string pc = PkgConfig(lib_dir, "");
  return Shell(compiler + " " + flags + " " BV_EXAMPLE_FLAGS " " + Quote(source) + " -o " +
                   Quote(output) + " $(" + pc + "--cflags --libs brevel) -Wl,-rpath," +
                   Quote(lib_dir),
               log);
}

class InstallTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(PathExists(kPrefix + "/include/brevel.h"))
        << "the install.setup test did not fill " << kPrefix;
  }
  std::string LibDir() const { return kPrefix + "/" BV_LIBDIR; }
  void RequirePkgConfig() {
    if (!HaveTool("pkg-config")) GTEST_SKIP() << "pkg-config is not installed (make deps)";
  }
  TempDir scratch_;
};

TEST_F(InstallTest, EveryPartLandsBelowThePrefix) {
  for (const char* program : kPrograms) {
    EXPECT_TRUE(IsExecutable(kPrefix + "/bin/" + program)) << program;
    EXPECT_TRUE(PathExists(kPrefix + "/share/man/man1/" + program + ".1")) << program;
  }
  const char* const kFiles[] = {
      BV_LIBDIR "/libbrevel.a",
      BV_LIBDIR "/libbrevel.so",
      BV_LIBDIR "/libbrevel.so.1",
      BV_LIBDIR "/libbrevel.so." BV_VERSION,
      BV_LIBDIR "/pkgconfig/brevel.pc",
      BV_LIBDIR "/cmake/brevel/brevelConfig.cmake",
      BV_LIBDIR "/cmake/brevel/brevelConfigVersion.cmake",
      BV_LIBDIR "/cmake/brevel/brevelTargets.cmake",
      "share/man/man3/brevel.3",
  };
  for (const char* file : kFiles) EXPECT_TRUE(PathExists(kPrefix + "/" + file)) << file;
  // The public header goes out as it is in the tree, and stands alone.
  EXPECT_EQ(ReadText(kPrefix + "/include/brevel.h"), ReadText(kSourceDir + "/lib/core/brevel.h"));
}

TEST_F(InstallTest, InstalledProgramsAnswerWithTheirUsage) {
  for (const char* program : kPrograms) {
    std::string output;
    EXPECT_EQ(Shell(Quote(kPrefix + "/bin/" + program), &output), 1) << program;
    EXPECT_NE(output.find("ormat:"), std::string::npos) << program << ":\n" << output;
  }
}

// bvexport writes the export to standard output and everything else to
// standard error, so it answers a bare command line differently.
TEST_F(InstallTest, BvexportIsInstalledWithItsPage) {
  const std::string program = kPrefix + "/bin/bvexport";
  ASSERT_TRUE(IsExecutable(program));
  EXPECT_TRUE(PathExists(kPrefix + "/share/man/man1/bvexport.1"));
  std::string output;
  EXPECT_EQ(Shell(Quote(program) + " --version", &output), 0);
  EXPECT_EQ(output, "BVEXPORT  Brevel Message Area Export Utility, Version 1.11.\n");
  EXPECT_EQ(Shell(Quote(program), &output), 1);
  EXPECT_EQ(output.rfind("bvexport: no area named\nusage: bvexport <area>", 0), 0u) << output;
}

TEST_F(InstallTest, PkgConfigDescribesTheLibrary) {
  RequirePkgConfig();
  std::string output;
  ASSERT_EQ(Shell(PkgConfig(LibDir(), "--modversion brevel"), &output), 0) << output;
  EXPECT_EQ(output, BV_VERSION "\n");
  // The .pc file finds the prefix from its own place, so it serves any
  // --prefix; the include directory must be the installed one.
  ASSERT_EQ(Shell(PkgConfig(LibDir(), "--variable=includedir brevel"), &output), 0) << output;
  while (!output.empty() && output.back() == '\n') output.pop_back();
  EXPECT_TRUE(PathExists(output + "/brevel.h")) << output;
  // A static link also needs the C++ runtime the library is written in.
  ASSERT_EQ(Shell(PkgConfig(LibDir(), "--static --libs brevel"), &output), 0) << output;
  EXPECT_NE(output.find("-lbrevel"), std::string::npos) << output;
  EXPECT_NE(output.find("-lstdc++"), std::string::npos) << output;
}

TEST_F(InstallTest, CProgramBuiltWithPkgConfigWritesAndReadsBack) {
  RequirePkgConfig();
  const std::string program = scratch_.File("roundtrip");
  std::string output;
  ASSERT_EQ(BuildWithPkgConfig(BV_CC, "-std=c99 -Wall -Wextra -Werror -pedantic",
                               kExamples + "/roundtrip.c", LibDir(), program, &output),
            0)
      << output;

  const std::string area = scratch_.File("harbour");
  ASSERT_EQ(Shell(Quote(program) + " " + Quote(area), &output), 0) << output;
  EXPECT_EQ(output,
            "#1 from Harbour Master to All: Opening hours\n"
            "MSGID: 2:280/1 5f3a0001\n"
            "The harbour opens at six.\n");
  // A second run opens the area it made and adds the next message.
  ASSERT_EQ(Shell(Quote(program) + " " + Quote(area), &output), 0) << output;
  EXPECT_EQ(output.rfind("#2 from Harbour Master", 0), 0u) << output;

  // The installed diagnostic program finds the area sound.
  ASSERT_EQ(Shell(Quote(kPrefix + "/bin/bvinfo") + " " + Quote(area) + " -e", &output), 0)
      << output;
  EXPECT_EQ(output, "\nGlobal data for " + area + ":\n\n");
}

// A C program that uses the additions to the interface, built as C99 and
// as C11 (the header's layout checks differ) against the installed header.
TEST_F(InstallTest, CProgramUsesTheInterfaceAdditions) {
  RequirePkgConfig();
  for (const char* standard : {"-std=c99", "-std=c11"}) {
    SCOPED_TRACE(standard);
    const std::string program = scratch_.File(std::string("interface") + (standard + 5));
    std::string output;
    ASSERT_EQ(BuildWithPkgConfig(BV_CC, std::string(standard) + " -Wall -Wextra -Werror -pedantic",
                                 kExamples + "/interface.c", LibDir(), program, &output),
              0)
        << output;
    ASSERT_EQ(Shell(Quote(program) + " " + Quote(scratch_.File(std::string("area") + (standard + 5))), &output), 0)
        << output;
    EXPECT_EQ(output,
              "new message has UID 1\n"
              "struct 240 bytes, record 238 bytes, reply_to at byte 174: 04 03 02 01\n"
              "unpacked: Tides, reply_to 1020304, date 17 Dec 26  02:30:00\n"
              "kill of message 5: not found\n"
              "limits of no area: bad area or message handle\n");
  }
}

TEST_F(InstallTest, CxxProgramBuiltWithPkgConfigWritesAndReadsBack) {
  RequirePkgConfig();
  const std::string program = scratch_.File("roundtrip_cxx");
  std::string output;
  ASSERT_EQ(BuildWithPkgConfig(BV_CXX, "-std=c++17 -Wall -Wextra -Werror",
                               kExamples + "/roundtrip.cc", LibDir(), program, &output),
            0)
      << output;
  ASSERT_EQ(Shell(Quote(program) + " " + Quote(scratch_.File("stores")), &output), 0) << output;
  EXPECT_EQ(output, "uid 1 is message 1: Stores, 5023 bytes of text as written\n");
}

TEST_F(InstallTest, FindPackageLinksTheSharedAndTheStaticLibrary) {
  const std::string build = scratch_.File("build");
  std::string output;
  const std::string configure =
      std::string(BV_CMAKE) + " -S " + Quote(kSourceDir + "/tests/install/find_package") + " -B " +
      Quote(build) + " -DCMAKE_PREFIX_PATH=" + Quote(kPrefix) + " -DEXAMPLES_DIR=" +
      Quote(kExamples) + " -DCMAKE_C_COMPILER=" + Quote(BV_CC) + " -DCMAKE_CXX_COMPILER=" +
      Quote(BV_CXX) + " '-DCMAKE_C_FLAGS=" BV_EXAMPLE_FLAGS "' '-DCMAKE_CXX_FLAGS=" BV_EXAMPLE_FLAGS
      "' '-DCMAKE_EXE_LINKER_FLAGS=" BV_EXAMPLE_FLAGS "'";
  ASSERT_EQ(Shell(configure, &output), 0) << output;
  ASSERT_EQ(Shell(std::string(BV_CMAKE) + " --build " + Quote(build), &output), 0) << output;

  ASSERT_EQ(Shell(Quote(build + "/roundtrip") + " " + Quote(scratch_.File("a")), &output), 0)
      << output;
  EXPECT_NE(output.find("The harbour opens at six."), std::string::npos) << output;
  ASSERT_EQ(Shell(Quote(build + "/roundtrip_cxx") + " " + Quote(scratch_.File("a")), &output), 0)
      << output;
  EXPECT_EQ(output, "uid 2 is message 2: Stores, 5023 bytes of text as written\n");

  // brevel::brevel_static is linked in whole; brevel::brevel is loaded.
  ASSERT_EQ(Shell("readelf -d " + Quote(build + "/roundtrip"), &output), 0) << output;
  EXPECT_EQ(output.find("libbrevel"), std::string::npos) << output;
  ASSERT_EQ(Shell("readelf -d " + Quote(build + "/roundtrip_cxx"), &output), 0) << output;
  EXPECT_NE(output.find("[libbrevel.so.1]"), std::string::npos) << output;
}

TEST_F(InstallTest, ManualPagesRenderWithoutWarnings) {
  if (!HaveTool("man")) GTEST_SKIP() << "man is not installed";
  std::vector<std::string> pages = {kPrefix + "/share/man/man3/brevel.3",
                                    kPrefix + "/share/man/man1/bvexport.1"};
  for (const char* program : kPrograms) {
    pages.push_back(kPrefix + "/share/man/man1/" + program + ".1");
  }
  for (const std::string& page : pages) {
    std::string warnings;
    const int code = RunCommand(
        "LC_ALL=C.UTF-8 MANWIDTH=80 man --warnings -E UTF-8 -l -Tutf8 " + Quote(page) +
            " 2>&1 >/dev/null",
        &warnings);
    EXPECT_EQ(code, 0) << page;
    EXPECT_EQ(warnings, "") << page;
  }
}

// The complete example in the README and in brevel(3) is the program that
// the tests above build and run, so the documented one always compiles.
TEST(DocumentedExampleTest, ReadmeAndManualShowTheTestedProgram) {
  const std::string program = ReadText(kExamples + "/roundtrip.c");
  ASSERT_FALSE(program.empty());

  const std::vector<std::string> readme = Lines(ReadText(kSourceDir + "/README.md"));
  std::string from_readme;
  bool in_section = false;
  bool in_block = false;
  for (const std::string& line : readme) {
    if (line.rfind("## ", 0) == 0) in_section = line == "## Using the library";
    if (!in_section) continue;
    if (in_block && line == "```") break;
    if (in_block) from_readme += line + "\n";
    if (!in_block && line == "```c" && from_readme.empty()) in_block = true;
  }
  EXPECT_EQ(from_readme, program) << "README.md, section Using the library";

  if (!HaveTool("groff")) GTEST_SKIP() << "groff is not installed";
  std::string rendered;
  ASSERT_EQ(RunCommand("groff -man -Tascii -P-cbou " + Quote(kSourceDir + "/man/brevel.3") +
                           " 2>/dev/null",
                       &rendered),
            0);
  std::string from_manual;
  bool in_example = false;
  const std::string kIndent = "       ";
  for (const std::string& line : Lines(rendered)) {
    if (line == kIndent + "Build and run it:") break;
    if (line.rfind(kIndent + "/* roundtrip.c:", 0) == 0) in_example = true;
    if (!in_example) continue;
    from_manual += (line.rfind(kIndent, 0) == 0 ? line.substr(kIndent.size()) : line) + "\n";
  }
  while (from_manual.size() > 1 && from_manual.substr(from_manual.size() - 2) == "\n\n") {
    from_manual.pop_back();
  }
  EXPECT_EQ(from_manual, program) << "man/brevel.3, section EXAMPLE";
}

}  // namespace
}  // namespace brevel::testing
