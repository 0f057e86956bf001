// The Debian packages of `make package` as a user meets them: unpacked
// into a scratch root, every program run from there, programs of another
// project built against the unpacked library with pkg-config and with
// find_package, and the packages' own control files.
//
// Run by `make package-test`, which builds the packages first and names
// their directory in BV_DEB_DIR.
#include <cstdlib>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "util/temp_dir.h"

namespace brevel::testing {
namespace {

const std::string kSourceDir = BV_SOURCE_DIR;
const std::string kExamples = kSourceDir + "/tests/install/examples";
const std::string kVersion = BV_VERSION;

std::string Quote(const std::string& text) { return "'" + text + "'"; }

// Runs a command line with its standard error joined to the output.
int Shell(const std::string& command_line, std::string* output) {
  return RunCommand("{ " + command_line + " ; } 2>&1", output);
}

std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// The names of the files that `pattern` (a shell glob) matches, without
// their directory (symbolic links too, even when their target is in
// another package); none when nothing matches.
std::set<std::string> Glob(const std::string& dir, const std::string& pattern) {
  std::string output;
  std::set<std::string> names;
  if (RunCommand("cd " + Quote(dir) + " 2>/dev/null && for f in " + pattern +
                     "; do { [ -e \"$f\" ] || [ -L \"$f\" ]; } && basename \"$f\"; done",
                 &output) != 0) {
    return names;
  }
  for (const std::string& line : Lines(output)) names.insert(line);
  return names;
}

// The three packages, each unpacked into a directory of its own (to see
// which package holds a file) and all of them into one root (to use them
// together).  Set up once for all the tests.
class PackageTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    const char* dir = std::getenv("BV_DEB_DIR");
    if (dir == nullptr || *dir == '\0') return;
    deb_dir_ = new std::string(dir);
    scratch_ = new TempDir();
    for (const char* package : kPackages) {
      const std::string deb = Deb(package);
      std::string output;
      if (deb.empty() ||
          Shell("dpkg-deb -x " + Quote(deb) + " " + Quote(Unpacked(package)) + " && dpkg-deb -x " +
                    Quote(deb) + " " + Quote(Root()),
                &output) != 0) {
        return;
      }
    }
    const std::set<std::string> lib = Glob(Root(), "usr/lib/*/libbrevel.so.1");
    if (lib.size() != 1) return;
    std::string output;
    if (RunCommand("cd " + Quote(Root()) + " && dirname usr/lib/*/libbrevel.so.1", &output) != 0) return;
    lib_dir_ = new std::string(Root() + "/" + Lines(output).at(0));
  }
  static void TearDownTestSuite() {
    delete lib_dir_;
    delete scratch_;
    delete deb_dir_;
    lib_dir_ = nullptr;
    scratch_ = nullptr;
    deb_dir_ = nullptr;
  }
  void SetUp() override {
    ASSERT_NE(deb_dir_, nullptr) << "BV_DEB_DIR must name the directory of the packages (make package-test)";
    ASSERT_NE(lib_dir_, nullptr) << "the packages in " << *deb_dir_
                                 << " could not be unpacked, or hold no libbrevel.so.1";
  }

  // The one .deb of `package`, or "" when there is not exactly one.
  static std::string Deb(const std::string& package) {
    const std::set<std::string> debs = Glob(*deb_dir_, package + "_*.deb");
    return debs.size() == 1 ? *deb_dir_ + "/" + *debs.begin() : std::string();
  }
  static std::string Unpacked(const std::string& package) { return scratch_->File("unpacked-" + package); }
  static std::string Root() { return scratch_->File("root"); }
  static std::string Usr() { return Root() + "/usr"; }
  // The multiarch library directory below the root (usr/lib/<triplet>).
  static const std::string& LibDir() { return *lib_dir_; }
  std::string Program(const std::string& name) const { return Quote(Usr() + "/bin/" + name); }

  static constexpr const char* kPackages[] = {"libbrevel1", "libbrevel-dev", "brevel-tools"};
  static std::string* deb_dir_;
  static TempDir* scratch_;
  static std::string* lib_dir_;
  TempDir work_;
};

std::string* PackageTest::deb_dir_ = nullptr;
TempDir* PackageTest::scratch_ = nullptr;
std::string* PackageTest::lib_dir_ = nullptr;

// Each file is in its package, and only there: the runtime package holds
// nothing a program needs only to be built.
TEST_F(PackageTest, EachPackageHoldsItsFiles) {
  struct Part {
    const char* pattern;
    const char* package;
  };
  const Part kParts[] = {
      {"usr/lib/*/libbrevel.so.1", "libbrevel1"},
      {"usr/lib/*/libbrevel.so.1.*", "libbrevel1"},
      {"usr/include/brevel.h", "libbrevel-dev"},
      {"usr/lib/*/libbrevel.so", "libbrevel-dev"},
      {"usr/lib/*/libbrevel.a", "libbrevel-dev"},
      {"usr/lib/*/pkgconfig/brevel.pc", "libbrevel-dev"},
      {"usr/lib/*/cmake/brevel/brevelConfig.cmake", "libbrevel-dev"},
      {"usr/lib/*/cmake/brevel/brevelConfigVersion.cmake", "libbrevel-dev"},
      {"usr/lib/*/cmake/brevel/brevelTargets.cmake", "libbrevel-dev"},
      {"usr/share/man/man3/brevel.3.gz", "libbrevel-dev"},
      {"usr/bin/bvinfo", "brevel-tools"},
      {"usr/share/man/man1/bvinfo.1.gz", "brevel-tools"},
  };
  for (const Part& part : kParts) {
    for (const char* package : kPackages) {
      EXPECT_EQ(Glob(Unpacked(package), part.pattern).size(), package == std::string(part.package) ? 1u : 0u)
          << part.pattern << " in " << package;
    }
  }
  // Every package carries the copyright file and the changelog.
  for (const char* package : kPackages) {
    const std::string doc = Unpacked(package) + "/usr/share/doc/" + package;
    EXPECT_TRUE(PathExists(doc + "/copyright")) << package;
    EXPECT_TRUE(PathExists(doc + "/changelog.gz")) << package;
  }
  // The shared library goes into the multiarch directory, not usr/lib.
  EXPECT_TRUE(Glob(Root(), "usr/lib/libbrevel*").empty());
}

// Every manual page of section 1 in the sources is a program of the tools
// package, compressed, and every program there has its page: a program
// added to the build is packaged without a list to keep.
TEST_F(PackageTest, EveryProgramComesWithItsCompressedManualPage) {
  std::set<std::string> sources;
  for (const std::string& page : Glob(kSourceDir + "/man", "*.1")) {
    sources.insert(page.substr(0, page.size() - 2));
  }
  ASSERT_FALSE(sources.empty());
  std::set<std::string> pages;
  for (const std::string& page : Glob(Usr() + "/share/man/man1", "*")) {
    ASSERT_TRUE(page.size() > 5 && page.substr(page.size() - 5) == ".1.gz") << page;
    pages.insert(page.substr(0, page.size() - 5));
  }
  EXPECT_EQ(Glob(Usr() + "/bin", "*"), sources);
  EXPECT_EQ(pages, sources);
  std::string output;
  EXPECT_EQ(Shell("gzip -t " + Quote(Usr() + "/share/man/man3/brevel.3.gz"), &output), 0) << output;
}

// The control data that lets dpkg and other packages use the library.
TEST_F(PackageTest, ControlFilesDescribeTheLibrary) {
  std::string output;
  for (const char* package : kPackages) {
    ASSERT_EQ(Shell("dpkg-deb -f " + Quote(Deb(package)) + " Version Maintainer", &output), 0) << output;
    // debian/changelog carries the version the build has.
    EXPECT_NE(output.find("Version: " + kVersion + "\n"), std::string::npos) << package << ":\n" << output;
    EXPECT_EQ(output.find("localhost"), std::string::npos) << package << ":\n" << output;
  }
  // shlibs: a program linked against this library needs at least this
  // version; the ldconfig trigger runs when the library is installed.
  ASSERT_EQ(Shell("dpkg-deb -I " + Quote(Deb("libbrevel1")) + " shlibs", &output), 0) << output;
  EXPECT_EQ(output, "libbrevel 1 libbrevel1 (>= " + kVersion + ")\n");
  ASSERT_EQ(Shell("dpkg-deb -I " + Quote(Deb("libbrevel1")) + " triggers", &output), 0) << output;
  EXPECT_NE(output.find("activate-noawait ldconfig"), std::string::npos) << output;
  ASSERT_EQ(Shell("dpkg-deb -f " + Quote(Deb("libbrevel-dev")) + " Depends", &output), 0) << output;
  EXPECT_NE(output.find("libbrevel1 (= " + kVersion + ")"), std::string::npos) << output;
  ASSERT_EQ(Shell("readelf -d " + Quote(LibDir() + "/libbrevel.so.1"), &output), 0) << output;
  EXPECT_NE(output.find("Library soname: [libbrevel.so.1]"), std::string::npos) << output;
}

// The packaged binaries are stripped; their debug information is in the
// -dbgsym packages.
TEST_F(PackageTest, BinariesAreStrippedWithDebugInformationApart) {
  std::vector<std::string> binaries = {LibDir() + "/libbrevel.so.1"};
  for (const std::string& program : Glob(Usr() + "/bin", "*")) binaries.push_back(Usr() + "/bin/" + program);
  for (const std::string& binary : binaries) {
    std::string output;
    ASSERT_EQ(Shell("readelf -S -W " + Quote(binary), &output), 0) << output;
    EXPECT_EQ(output.find(".debug_info"), std::string::npos) << binary;
    EXPECT_EQ(output.find(".symtab"), std::string::npos) << binary;
  }
  for (const char* package : {"libbrevel1", "brevel-tools"}) {
    EXPECT_EQ(Glob(*deb_dir_, std::string(package) + "-dbgsym_*.*deb").size(), 1u) << package;
  }
}

// Every program runs from the unpacked root and tells its version; then
// the programs that work on an area do their work on one that a program
// built against the unpacked library made.
TEST_F(PackageTest, ProgramsRunFromTheUnpackedRoot) {
  std::string output;
  for (const std::string& program : Glob(Usr() + "/bin", "*")) {
    EXPECT_EQ(Shell(Program(program) + " --version", &output), 0) << program << ":\n" << output;
    EXPECT_NE(output.find(kVersion), std::string::npos) << program << ":\n" << output;
  }

  const std::string roundtrip = work_.File("roundtrip");
  ASSERT_EQ(Shell(std::string(BV_CC) + " -std=c99 " + Quote(kExamples + "/roundtrip.c") + " -o " +
                      Quote(roundtrip) + " $(PKG_CONFIG_PATH=" + Quote(LibDir() + "/pkgconfig") +
                      " pkg-config --cflags --libs brevel) -Wl,-rpath," + Quote(LibDir()),
                  &output),
            0)
      << output;
  // The program loads the packaged library, not one of the system.
  ASSERT_EQ(Shell("ldd " + Quote(roundtrip), &output), 0) << output;
  EXPECT_NE(output.find(LibDir() + "/libbrevel.so.1"), std::string::npos) << output;
  for (int run = 1; run <= 3; ++run) {
    ASSERT_EQ(Shell("cd " + Quote(work_.path()) + " && " + Quote(roundtrip) + " harbour", &output), 0) << output;
    EXPECT_EQ(output.rfind("#" + std::to_string(run) + " from Harbour Master", 0), 0u) << output;
  }

  struct Step {
    std::string command;  // run in the work directory
    int exit_code;
    std::string expected;  // a piece of the output
  };
  const Step kSteps[] = {
      {Program("bvinfo") + " harbour -e", 0, "\nGlobal data for harbour:\n\n"},
      {Program("bvset") + " harbour 100 2 30", 0, "Max Messages   = 100"},
      {Program("bvreidx") + " harbour", 0, "Rebuilding index for area harbour"},
      {Program("bvconv") + " harbour brevel outbound '*.msg' 2", 0, "Done!"},
      {"ls outbound", 0, "1.msg\n2.msg\n3.msg\n"},
      {Program("bvfix") + " harbour", 0, "Repaired frames:       3"},
      {Program("bvinfo") + " harbour -e", 0, "\nGlobal data for harbour:\n\n"},
      {Program("bvinfo") + " nosuch -e", 1, ""},
  };
  for (const Step& step : kSteps) {
    EXPECT_EQ(Shell("cd " + Quote(work_.path()) + " && " + step.command, &output), step.exit_code)
        << step.command << ":\n" << output;
    EXPECT_NE(output.find(step.expected), std::string::npos) << step.command << ":\n" << output;
  }
}

// Another project's CMake build finds the unpacked library with
// find_package: the static library for one program, the shared for the other.
TEST_F(PackageTest, FindPackageBuildsAgainstTheUnpackedLibrary) {
  const std::string build = work_.File("build");
  std::string output;
  ASSERT_EQ(Shell(std::string(BV_CMAKE) + " -S " + Quote(kSourceDir + "/tests/install/find_package") + " -B " +
                      Quote(build) + " -DCMAKE_PREFIX_PATH=" + Quote(Usr()) + " -DEXAMPLES_DIR=" +
                      Quote(kExamples) + " -DCMAKE_C_COMPILER=" + Quote(BV_CC) + " -DCMAKE_CXX_COMPILER=" +
                      Quote(BV_CXX) + " && " + BV_CMAKE + " --build " + Quote(build),
                  &output),
            0)
      << output;
  ASSERT_EQ(Shell(Quote(build + "/roundtrip") + " " + Quote(work_.File("a")), &output), 0) << output;
  EXPECT_NE(output.find("The harbour opens at six."), std::string::npos) << output;
  ASSERT_EQ(Shell(Quote(build + "/roundtrip_cxx") + " " + Quote(work_.File("a")), &output), 0) << output;
  EXPECT_EQ(output, "uid 2 is message 2: Stores, 5023 bytes of text as written\n");
  ASSERT_EQ(Shell("ldd " + Quote(build + "/roundtrip_cxx"), &output), 0) << output;
  EXPECT_NE(output.find(LibDir() + "/libbrevel.so.1"), std::string::npos) << output;
}

}  // namespace
}  // namespace brevel::testing
