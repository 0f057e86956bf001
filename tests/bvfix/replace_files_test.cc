// Putting the repaired area in the damaged area's place: the damaged files
// keep their backup names, each area name always names a file, a backup
// that cannot be made leaves the area as it was, and a replacement that
// stopped half way is finished by the next run.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <utility>
#include <vector>

#include "area_names.h"
#include "core/coding.h"
#include "data_file_reader.h"
#include "native/bv_format.h"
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
const std::vector<uint8_t> kNewIndex = {'n', 'e', 'w', 'I'};
const std::vector<uint8_t> kNewLastread = {4, 0, 0, 0};
const std::vector<uint8_t> kOldLastread = {9, 0, 0, 0};

// A repaired data file: a header (end_frame 300) and a few bytes of frames.
std::vector<uint8_t> RepairedData() {
  native::BaseHeader header = native::NewAreaBaseHeader("");
  header.end_frame = 300;
  std::vector<uint8_t> bytes(native::kBaseHeaderSize + 44, 0x5A);
  native::EncodeBaseHeader(header, bytes.data());
  return bytes;
}

// An area "area" in `dir` with its damaged files, backups from an earlier
// run and the repaired files ready beside it.
AreaNames MakeFiles(const TempDir& dir, bool with_index = true) {
  AreaNames names;
  EXPECT_TRUE(DeriveAreaNames(dir.File("area"), &names));
  WriteFileBytes(dir.File("area.bvd"), kDamagedData);
  if (with_index) WriteFileBytes(dir.File("area.bvi"), kDamagedIndex);
  WriteFileBytes(dir.File("area.bvl"), kOldLastread);
  WriteFileBytes(dir.File("area.xxd"), {'o', 'l', 'd'});
  WriteFileBytes(dir.File("area.xxi"), {'o', 'l', 'd'});
  WriteFileBytes(dir.File("$BVFIXED.bvd"), RepairedData());
  WriteFileBytes(dir.File("area.$$i"), kNewIndex);
  WriteFileBytes(dir.File("area.$$l"), kNewLastread);
  return names;
}

// Fails every rename or link whose target ends with `suffix`.
class FailMovesTo : public platform::ForwardingEnv {
 public:
  explicit FailMovesTo(std::string suffix) : ForwardingEnv(platform::DefaultEnv()), suffix_(std::move(suffix)) {}
  bool Rename(const std::string& from, const std::string& to) override {
    return !Matches(to) && ForwardingEnv::Rename(from, to);
  }
  bool Link(const std::string& from, const std::string& to) override {
    return !Matches(to) && ForwardingEnv::Link(from, to);
  }

 private:
  bool Matches(const std::string& name) const {
    return name.size() >= suffix_.size() && name.compare(name.size() - suffix_.size(), suffix_.size(), suffix_) == 0;
  }
  std::string suffix_;
};

struct ReplaceRun {
  bool ok;
  std::string output;
};

ReplaceRun Replace(const TempDir& dir, const AreaNames& names, bool new_lastread = true,
                   platform::Env* env = nullptr) {
  platform::ScopedEnv scoped(env != nullptr ? env : platform::GetEnv());
  ScopedFile repaired = ScopedFile::Open(dir.File("$BVFIXED.bvd"), ExclusiveReadWrite());
  EXPECT_TRUE(repaired.is_open());
  ::testing::internal::CaptureStdout();
  const bool ok = ReplaceAreaFiles(names, repaired.fd(), new_lastread);
  return {ok, ::testing::internal::GetCapturedStdout()};
}

void ExpectReplaced(const TempDir& dir) {
  EXPECT_EQ(ReadFileBytes(dir.File("area.xxd")), kDamagedData);
  EXPECT_EQ(ReadFileBytes(dir.File("area.xxi")), kDamagedIndex);
  EXPECT_EQ(ReadFileBytes(dir.File("area.xxl")), kOldLastread);
  EXPECT_EQ(ReadFileBytes(dir.File("area.bvd")), RepairedData());  // the mark is gone again
  EXPECT_EQ(ReadFileBytes(dir.File("area.bvi")), kNewIndex);
  EXPECT_EQ(ReadFileBytes(dir.File("area.bvl")), kNewLastread);
  for (const char* gone : {"$BVFIXED.bvd", "area.$$i", "area.$$l"}) EXPECT_FALSE(PathExists(dir.File(gone))) << gone;
}

TEST(ReplaceFilesTest, BackupsReplaceEarlierOnesAndTheRepairedFilesTakeTheNames) {
  TempDir dir;
  const AreaNames names = MakeFiles(dir);
  const ReplaceRun run = Replace(dir, names);
  EXPECT_TRUE(run.ok);
  EXPECT_EQ(run.output, "");
  ExpectReplaced(dir);
}

// Areas copied from DOS carry upper-case names: the damaged files and the
// old backups are found whatever their case.
TEST(ReplaceFilesTest, UpperCaseFilesAndBackups) {
  TempDir dir;
  WriteFileBytes(dir.File("AREA.BVD"), kDamagedData);
  WriteFileBytes(dir.File("AREA.BVI"), kDamagedIndex);
  WriteFileBytes(dir.File("AREA.XXD"), {'o', 'l', 'd'});
  WriteFileBytes(dir.File("$BVFIXED.bvd"), RepairedData());
  WriteFileBytes(dir.File("area.$$i"), kNewIndex);
  AreaNames names;
  ASSERT_TRUE(DeriveAreaNames(dir.File("area"), &names));
  EXPECT_TRUE(Replace(dir, names, false).ok);
  EXPECT_EQ(ReadFileBytes(dir.File("AREA.XXD")), kDamagedData);
  EXPECT_FALSE(PathExists(dir.File("area.xxd")));
  EXPECT_EQ(ReadFileBytes(dir.File("AREA.BVD")), RepairedData());
  EXPECT_EQ(ReadFileBytes(dir.File("AREA.BVI")), kNewIndex);
}

TEST(ReplaceFilesTest, AreaWithoutIndexFileIsReplaced) {
  TempDir dir;
  const AreaNames names = MakeFiles(dir, /*with_index=*/false);
  EXPECT_TRUE(Replace(dir, names).ok);
  EXPECT_EQ(ReadFileBytes(dir.File("area.xxd")), kDamagedData);
  EXPECT_FALSE(PathExists(dir.File("area.xxi")));  // the earlier backup goes with the rest
  EXPECT_EQ(ReadFileBytes(dir.File("area.bvi")), kNewIndex);
}

// Pointers that could not be carried over: the old file is only the backup.
TEST(ReplaceFilesTest, WithoutNewLastreadFileTheAreaHasNone) {
  TempDir dir;
  const AreaNames names = MakeFiles(dir);
  std::remove(dir.File("area.$$l").c_str());
  EXPECT_TRUE(Replace(dir, names, false).ok);
  EXPECT_FALSE(PathExists(dir.File("area.bvl")));
  EXPECT_EQ(ReadFileBytes(dir.File("area.xxl")), kOldLastread);
}

// A damaged file that cannot get its backup name: nothing under the area's
// names changes, no backup name is left on a live file, and the repair
// area stays whole beside it.
TEST(ReplaceFilesTest, FailedBackupLeavesTheDamagedAreaInPlace) {
  for (const char* suffix : {".xxd", ".xxi", ".xxl"}) {
    SCOPED_TRACE(suffix);
    TempDir dir;
    const AreaNames names = MakeFiles(dir);
    FailMovesTo env(suffix);
    const ReplaceRun run = Replace(dir, names, true, &env);
    EXPECT_FALSE(run.ok);
    const std::string failed = std::string("area.bv") + suffix[3];
    EXPECT_EQ(run.output, "Error!  Can't rename " + dir.File(failed) + " to " + dir.File(std::string("area") + suffix) +
                              ".\nThe damaged area has not been replaced.  The repaired area is\n" +
                              dir.File("$BVFIXED") + ".bvd and " + dir.File("$BVFIXED") + ".bvi.\n");
    EXPECT_EQ(ReadFileBytes(dir.File("area.bvd")), kDamagedData);
    EXPECT_EQ(ReadFileBytes(dir.File("area.bvi")), kDamagedIndex);
    EXPECT_EQ(ReadFileBytes(dir.File("area.bvl")), kOldLastread);
    for (const char* backup : {"area.xxd", "area.xxi", "area.xxl"}) {
      EXPECT_NE(ReadFileBytes(dir.File(backup)), ReadFileBytes(dir.File(std::string("area.bv") + backup[7])))
          << backup;
    }
    EXPECT_EQ(ReadFileBytes(dir.File("$BVFIXED.bvd")), RepairedData());
    EXPECT_EQ(ReadFileBytes(dir.File("$BVFIXED.bvi")), kNewIndex);
    EXPECT_FALSE(PathExists(dir.File("area.$$l")));
  }
}

// The repaired data file that cannot take the data file's name: its header
// is as the repair wrote it, the damaged area untouched, no backup names
// left on it.
TEST(ReplaceFilesTest, RepairedDataFileThatCannotTakeTheNameStaysBeside) {
  TempDir dir;
  const AreaNames names = MakeFiles(dir);
  FailMovesTo env("area.bvd");
  const ReplaceRun run = Replace(dir, names, true, &env);
  EXPECT_FALSE(run.ok);
  EXPECT_EQ(run.output, "Can't rename data file " + dir.File("$BVFIXED.bvd") + " to " + dir.File("area.bvd") +
                            "\nThe damaged area has not been replaced.  The repaired area is\n" +
                            dir.File("$BVFIXED") + ".bvd and " + dir.File("$BVFIXED") + ".bvi.\n");
  EXPECT_EQ(ReadFileBytes(dir.File("area.bvd")), kDamagedData);
  EXPECT_EQ(ReadFileBytes(dir.File("area.bvi")), kDamagedIndex);
  EXPECT_EQ(ReadFileBytes(dir.File("area.bvl")), kOldLastread);
  for (const char* backup : {"area.xxd", "area.xxi", "area.xxl"}) EXPECT_FALSE(PathExists(dir.File(backup))) << backup;
  EXPECT_EQ(ReadFileBytes(dir.File("$BVFIXED.bvd")), RepairedData());
  EXPECT_EQ(ReadFileBytes(dir.File("$BVFIXED.bvi")), kNewIndex);
}

// A file that cannot take the area's name once the repaired data file has
// taken its own: the area stays closed to other programs (its header is
// marked), the message says to run again, and that run finishes the work.
TEST(ReplaceFilesTest, ReplacementStoppedHalfWayIsFinishedByTheNextRun) {
  struct Case {
    const char* failing;
    const char* message;
  } cases[] = {
      {"area.bvi", "Can't rename index file %s.$$i to %s.bvi\n"},
      {"area.bvl", "Can't rename lastread file %s.$$l to %s.bvl\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.failing);
    TempDir dir;
    const AreaNames names = MakeFiles(dir);
    FailMovesTo env(c.failing);
    const ReplaceRun run = Replace(dir, names, true, &env);
    EXPECT_FALSE(run.ok);
    char expected[1024];
    std::snprintf(expected, sizeof expected, c.message, dir.File("area").c_str(), dir.File("area").c_str());
    EXPECT_EQ(run.output, std::string(expected) + "The repair of " + dir.File("area") +
                              " is not finished.  Run BVFIX on it again to finish it.\n");
    const std::vector<uint8_t> data = ReadFileBytes(dir.File("area.bvd"));
    ASSERT_GE(data.size(), native::kBaseHeaderSize);
    EXPECT_TRUE(IsUnfinishedRepair(data.data(), static_cast<int64_t>(data.size())));
    EXPECT_EQ(ReadFileBytes(dir.File("area.xxd")), kDamagedData);

    ::testing::internal::CaptureStdout();
    EXPECT_TRUE(FinishUnfinishedRepair(names));
    EXPECT_EQ(::testing::internal::GetCapturedStdout(),
              "Finishing the repair that an earlier run left unfinished...\nDone!  The damaged files are kept as " +
                  dir.File("area") + ".xxd, .xxi and .xxl.\n");
    ExpectReplaced(dir);
  }
}

// A half-done replacement whose new index has gone: the run that would
// finish it says which file holds what and leaves the area closed.
TEST(ReplaceFilesTest, FinishingWithoutTheNewIndexSaysWhereTheFilesAre) {
  TempDir dir;
  const AreaNames names = MakeFiles(dir);
  FailMovesTo env("area.bvi");
  ASSERT_FALSE(Replace(dir, names, true, &env).ok);
  std::remove(dir.File("area.$$i").c_str());
  ::testing::internal::CaptureStdout();
  EXPECT_FALSE(FinishUnfinishedRepair(names));
  EXPECT_EQ(::testing::internal::GetCapturedStdout(),
            "Finishing the repair that an earlier run left unfinished...\nError!  The new index " +
                dir.File("area.$$i") + " is missing.  " + dir.File("area") +
                ".bvd is the repaired data file;\nthe damaged files are " + dir.File("area") +
                ".xxd, .xxi and .xxl.\n");
  const std::vector<uint8_t> data = ReadFileBytes(dir.File("area.bvd"));
  ASSERT_GE(data.size(), native::kBaseHeaderSize);
  EXPECT_TRUE(IsUnfinishedRepair(data.data(), static_cast<int64_t>(data.size())));
  EXPECT_EQ(ReadFileBytes(dir.File("area.bvi")), kDamagedIndex);
  EXPECT_EQ(ReadFileBytes(dir.File("area.xxi")), kDamagedIndex);
}

// A damaged header that carries the mark but no sound header behind it (a
// forged or mangled one) is not taken for a half-done replacement: BVFIX
// repairs that area instead of putting a broken header back.
TEST(ReplaceFilesTest, MarkWithoutASoundHeaderBehindItIsNoUnfinishedRepair) {
  TempDir dir;
  const AreaNames names = MakeFiles(dir);
  FailMovesTo env("area.bvi");
  ASSERT_FALSE(Replace(dir, names, true, &env).ok);
  const std::vector<uint8_t> marked = ReadFileBytes(dir.File("area.bvd"));
  ASSERT_GE(marked.size(), native::kBaseHeaderSize);
  const int64_t size = static_cast<int64_t>(marked.size());
  ASSERT_TRUE(IsUnfinishedRepair(marked.data(), size));
  constexpr size_t kRealEndFrameAt = 132 + sizeof "BVFIX: not yet in place";
  struct Case {
    const char* name;
    size_t at;
    int32_t value;
    int64_t file_size;
    bool sixteen_bits;
  } cases[] = {
      {"real end_frame 0", kRealEndFrameAt, 0, size, false},
      {"real end_frame past the file", kRealEndFrameAt, 301, size, false},
      {"file shorter than the real end_frame", kRealEndFrameAt, 300, size - 1, false},
      {"sz_bvhdr 0", 130, 0, size, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<uint8_t> forged = marked;
    if (c.sixteen_bits) {
      EncodeU16(forged.data() + c.at, static_cast<uint16_t>(c.value));
    } else {
      EncodeI32(forged.data() + c.at, c.value);
    }
    EXPECT_FALSE(IsUnfinishedRepair(forged.data(), c.file_size));
  }
}

}  // namespace
}  // namespace brevel::bvfix
