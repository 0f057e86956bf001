// Replacing the damaged area's files: backups replace earlier ones, and a
// rename that fails never costs the damaged files.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <utility>
#include <vector>

#include "area_names.h"
#include "platform/env.h"
#include "replace_files.h"
#include "util/temp_dir.h"

namespace brevel::bvfix {
namespace {

using testing::PathExists;
using testing::ReadFileBytes;
using testing::TempDir;
using testing::WriteFileBytes;

const std::vector<uint8_t> kDamagedData = {'d', 'a', 't', 'a'};
const std::vector<uint8_t> kDamagedIndex = {'i', 'd', 'x'};
const std::vector<uint8_t> kRepairData = {'n', 'e', 'w', 'D'};
const std::vector<uint8_t> kRepairIndex = {'n', 'e', 'w', 'I'};
const std::vector<uint8_t> kOldLastread = {9, 0, 0, 0};

// An area "area" in `dir` with its damaged files, a repair area beside it
// and backups from an earlier run.
AreaNames MakeFiles(const TempDir& dir, bool with_index = true) {
  AreaNames names;
  EXPECT_TRUE(DeriveAreaNames(dir.File("area"), &names));
  WriteFileBytes(dir.File("area.bvd"), kDamagedData);
  if (with_index) WriteFileBytes(dir.File("area.bvi"), kDamagedIndex);
  WriteFileBytes(dir.File("area.bvl"), kOldLastread);
  WriteFileBytes(dir.File("area.xxd"), {'o', 'l', 'd'});
  WriteFileBytes(dir.File("area.xxi"), {'o', 'l', 'd'});
  WriteFileBytes(dir.File("$BVFIXED.bvd"), kRepairData);
  WriteFileBytes(dir.File("$BVFIXED.bvi"), kRepairIndex);
  return names;
}

// Fails every rename whose target ends with `suffix`.
class FailRenameTo : public platform::ForwardingEnv {
 public:
  explicit FailRenameTo(std::string suffix) : ForwardingEnv(platform::DefaultEnv()), suffix_(std::move(suffix)) {}
  bool Rename(const std::string& from, const std::string& to) override {
    if (to.size() >= suffix_.size() && to.compare(to.size() - suffix_.size(), suffix_.size(), suffix_) == 0) {
      return false;
    }
    return ForwardingEnv::Rename(from, to);
  }

 private:
  std::string suffix_;
};

struct ReplaceRun {
  bool ok;
  std::string output;
};

ReplaceRun Replace(const AreaNames& names, platform::Env* env = nullptr) {
  platform::ScopedEnv scoped(env != nullptr ? env : platform::GetEnv());
  ::testing::internal::CaptureStdout();
  const bool ok = ReplaceAreaFiles(names, LastreadTable{4});
  return {ok, ::testing::internal::GetCapturedStdout()};
}

TEST(ReplaceFilesTest, BackupsReplaceEarlierOnesAndTheRepairAreaTakesTheNames) {
  TempDir dir;
  const AreaNames names = MakeFiles(dir);
  const ReplaceRun run = Replace(names);
  EXPECT_TRUE(run.ok);
  EXPECT_EQ(run.output, "Rewriting lastread pointers...\n");
  EXPECT_EQ(ReadFileBytes(dir.File("area.xxd")), kDamagedData);
  EXPECT_EQ(ReadFileBytes(dir.File("area.xxi")), kDamagedIndex);
  EXPECT_EQ(ReadFileBytes(dir.File("area.xxl")), kOldLastread);
  EXPECT_EQ(ReadFileBytes(dir.File("area.bvd")), kRepairData);
  EXPECT_EQ(ReadFileBytes(dir.File("area.bvi")), kRepairIndex);
  EXPECT_EQ(ReadFileBytes(dir.File("area.bvl")), (std::vector<uint8_t>{4, 0, 0, 0}));
  EXPECT_FALSE(PathExists(dir.File("$BVFIXED.bvd")));
  EXPECT_FALSE(PathExists(dir.File("$BVFIXED.bvi")));
}

// Areas copied from DOS carry upper-case names: the damaged files and the
// old backups are found whatever their case.
TEST(ReplaceFilesTest, UpperCaseFilesAndBackups) {
  TempDir dir;
  WriteFileBytes(dir.File("AREA.BVD"), kDamagedData);
  WriteFileBytes(dir.File("AREA.BVI"), kDamagedIndex);
  WriteFileBytes(dir.File("AREA.XXD"), {'o', 'l', 'd'});
  WriteFileBytes(dir.File("$BVFIXED.bvd"), kRepairData);
  WriteFileBytes(dir.File("$BVFIXED.bvi"), kRepairIndex);
  AreaNames names;
  ASSERT_TRUE(DeriveAreaNames(dir.File("area"), &names));
  EXPECT_TRUE(Replace(names).ok);
  EXPECT_EQ(ReadFileBytes(dir.File("AREA.XXD")), kDamagedData);
  EXPECT_FALSE(PathExists(dir.File("area.xxd")));
  EXPECT_EQ(ReadFileBytes(dir.File("area.bvd")), kRepairData);
  EXPECT_FALSE(PathExists(dir.File("AREA.BVD")));
}

TEST(ReplaceFilesTest, AreaWithoutIndexFileIsReplaced) {
  TempDir dir;
  const AreaNames names = MakeFiles(dir, /*with_index=*/false);
  EXPECT_TRUE(Replace(names).ok);
  EXPECT_EQ(ReadFileBytes(dir.File("area.xxd")), kDamagedData);
  EXPECT_FALSE(PathExists(dir.File("area.xxi")));  // the earlier backup goes with the rest
  EXPECT_EQ(ReadFileBytes(dir.File("area.bvi")), kRepairIndex);
}

// A damaged file that cannot take its backup name: the run stops before
// any rebuilt file takes the area's names, and the damaged area (lastread
// file included) is left exactly as it was.
TEST(ReplaceFilesTest, FailedBackupLeavesTheDamagedAreaInPlace) {
  for (const char* suffix : {".xxd", ".xxi"}) {
    TempDir dir;
    const AreaNames names = MakeFiles(dir);
    FailRenameTo env(suffix);
    const ReplaceRun run = Replace(names, &env);
    EXPECT_FALSE(run.ok) << suffix;
    const std::string failed = std::string(suffix) == ".xxd" ? "bvd" : "bvi";
    EXPECT_EQ(run.output, "Error!  Can't rename " + dir.File("area." + failed) + " to " +
                              dir.File(std::string("area") + suffix) +
                              ".\nThe damaged area has not been replaced.  The repaired area is\n" +
                              dir.File("$BVFIXED") + ".bvd and " + dir.File("$BVFIXED") + ".bvi.\n")
        << suffix;
    EXPECT_EQ(ReadFileBytes(dir.File("area.bvd")), kDamagedData) << suffix;
    EXPECT_EQ(ReadFileBytes(dir.File("area.bvi")), kDamagedIndex) << suffix;
    EXPECT_EQ(ReadFileBytes(dir.File("area.bvl")), kOldLastread) << suffix;
    EXPECT_EQ(ReadFileBytes(dir.File("$BVFIXED.bvd")), kRepairData) << suffix;
    EXPECT_EQ(ReadFileBytes(dir.File("$BVFIXED.bvi")), kRepairIndex) << suffix;
  }
}

TEST(ReplaceFilesTest, RepairFilesThatCannotTakeTheAreaNames) {
  struct Case {
    const char* failing;  // the rename target that fails
    const char* message;
  } cases[] = {
      {"area.bvi", "Can't rename index file %s.bvi to %s.bvi\n"},
      {"area.bvd", "Can't rename data file %s.bvd to %s.bvd\n"},
  };
  for (const Case& c : cases) {
    TempDir dir;
    const AreaNames names = MakeFiles(dir);
    FailRenameTo env(c.failing);
    const ReplaceRun run = Replace(names, &env);
    EXPECT_FALSE(run.ok);
    char expected[1024];
    std::snprintf(expected, sizeof expected, c.message, dir.File("$BVFIXED").c_str(), dir.File("area").c_str());
    EXPECT_EQ(run.output, std::string("Rewriting lastread pointers...\n") + expected);
    // The damaged files are safe under their backup names.
    EXPECT_EQ(ReadFileBytes(dir.File("area.xxd")), kDamagedData);
    EXPECT_EQ(ReadFileBytes(dir.File("area.xxi")), kDamagedIndex);
  }
}

}  // namespace
}  // namespace brevel::bvfix
