// The lastread step: UIDs of the damaged area become old message numbers,
// and the new lastread file is written beside a ".xxl" backup.
#include <gtest/gtest.h>

#include <cstdio>
#include <random>
#include <string>
#include <vector>

#include "core/coding.h"
#include "data_file_reader.h"
#include "lastread.h"
#include "native/bv_format.h"
#include "platform/fault_env.h"
#include "util/temp_dir.h"

namespace brevel::bvfix {
namespace {

using testing::PathExists;
using testing::ReadFileBytes;
using testing::TempDir;
using testing::WriteFileBytes;

std::vector<uint8_t> IndexImage(const std::vector<uint32_t>& uids) {
  std::vector<uint8_t> image(uids.size() * native::kIndexRecordSize);
  for (size_t i = 0; i < uids.size(); ++i) {
    native::EncodeIndexRecord(native::IndexRecord{static_cast<int32_t>(256 + 300 * i), uids[i], 0},
                              image.data() + i * native::kIndexRecordSize);
  }
  return image;
}

std::vector<uint8_t> U32Image(const std::vector<uint32_t>& values) {
  std::vector<uint8_t> image(values.size() * 4);
  for (size_t i = 0; i < values.size(); ++i) EncodeU32(image.data() + 4 * i, values[i]);
  return image;
}

std::optional<LastreadTable> ReadQuietly(const std::string& area, std::string* output = nullptr) {
  // The run holds the old index from before the scan and hands it over.
  ScopedFile index = ScopedFile::Open(area + ".bvi", ExclusiveRead());
  ::testing::internal::CaptureStdout();
  std::optional<LastreadTable> table = ReadLastreadPointers(area, index.fd());
  const std::string printed = ::testing::internal::GetCapturedStdout();
  if (output != nullptr) *output = printed;
  return table;
}

TEST(LastreadMapTest, UidsBecomePositionsInTheOldIndex) {
  // UIDs out of order and one held twice, as a damaged index may have them.
  const std::vector<uint8_t> index = IndexImage({10, 20, 30, 25, 30, 7});
  struct Case {
    uint32_t uid;
    uint32_t position;
  } cases[] = {
      {0, 0},   // no lastread message stays none
      {30, 3},  // the first record holding it counts
      {10, 1}, {25, 4}, {7, 6},
      {11, 0},  // not in the index
      {0xFFFFFFFFu, 0},
  };
  std::vector<uint32_t> uids;
  for (const Case& c : cases) uids.push_back(c.uid);
  const LastreadTable table = MapLastreadUids(index, U32Image(uids));
  ASSERT_EQ(table.size(), std::size(cases));
  for (size_t i = 0; i < table.size(); ++i) EXPECT_EQ(table[i], cases[i].position) << cases[i].uid;
}

// Against a search of the index from its start, on indexes that are in
// order, in order but for garbage UIDs (high, low, several in a row), in
// reverse and in no order at all, with UIDs held twice.
TEST(LastreadMapTest, EveryShapeOfIndexMatchesASearchFromTheStart) {
  std::mt19937 random(3);
  for (int shape = 0; shape < 5; ++shape) {
    SCOPED_TRACE(shape);
    std::vector<uint32_t> uids;
    for (uint32_t i = 0; i < 2000; ++i) {
      switch (shape) {
        case 0: uids.push_back(1 + i); break;
        case 1: uids.push_back(random() % 40 == 0 ? static_cast<uint32_t>(random()) : 1 + i); break;
        case 2: uids.push_back(random() % 40 == 0 ? static_cast<uint32_t>(random() % 3) : 5 + i / 2); break;
        case 3: uids.push_back(5000 - i); break;
        default: uids.push_back(static_cast<uint32_t>(random() % 2500)); break;
      }
    }
    if (shape == 1) uids[100] = uids[101] = uids[102] = 0xFFFFFFF0u;
    std::vector<uint32_t> wanted;
    for (int k = 0; k < 500; ++k) wanted.push_back(random() % 2 ? uids[random() % uids.size()] : static_cast<uint32_t>(random() % 6000));
    const LastreadTable table = MapLastreadUids(IndexImage(uids), U32Image(wanted));
    ASSERT_EQ(table.size(), wanted.size());
    for (size_t k = 0; k < wanted.size(); ++k) {
      uint32_t first = 0;
      for (size_t i = 0; i < uids.size() && wanted[k] != 0; ++i) {
        if (uids[i] == wanted[k]) {
          first = static_cast<uint32_t>(i + 1);
          break;
        }
      }
      ASSERT_EQ(table[k], first) << "uid " << wanted[k];
    }
  }
}

TEST(LastreadMapTest, PartialRecordsAndEntriesAreDropped) {
  std::vector<uint8_t> index = IndexImage({5, 6, 7});
  index.resize(index.size() + 8);  // a broken fourth record
  std::vector<uint8_t> lastread = U32Image({7, 6});
  lastread.resize(10);  // 10 bytes: two entries, the last two bytes dropped
  const LastreadTable table = MapLastreadUids(index, lastread);
  EXPECT_EQ(table, (LastreadTable{3, 2}));
}

TEST(LastreadReadTest, ReadsBothFilesOfTheArea) {
  TempDir dir;
  WriteFileBytes(dir.File("area.bvi"), IndexImage({3, 4, 9}));
  WriteFileBytes(dir.File("area.bvl"), U32Image({9, 0, 1, 4}));
  std::string output;
  const auto table = ReadQuietly(dir.File("area"), &output);
  EXPECT_EQ(output, "Reading lastread pointers...\n");
  ASSERT_TRUE(table.has_value());
  EXPECT_EQ(*table, (LastreadTable{3, 0, 0, 2}));
}

TEST(LastreadReadTest, MissingFilesGiveNothingWithoutAMessage) {
  TempDir dir;
  WriteFileBytes(dir.File("noidx.bvl"), U32Image({1}));
  WriteFileBytes(dir.File("nolr.bvi"), IndexImage({1}));
  for (const char* area : {"noidx", "nolr", "neither"}) {
    std::string output;
    EXPECT_FALSE(ReadQuietly(dir.File(area), &output).has_value()) << area;
    EXPECT_EQ(output, "Reading lastread pointers...\n") << area;
  }
}

// The old 65499-byte limits are gone: large index and lastread files map.
TEST(LastreadReadTest, LargeFilesAreMapped) {
  TempDir dir;
  std::vector<uint32_t> uids;
  for (uint32_t i = 0; i < 30000; ++i) uids.push_back(2 * i + 1);  // 360000 bytes
  WriteFileBytes(dir.File("big.bvi"), IndexImage(uids));
  std::vector<uint32_t> lastread(20000, 0);  // 80000 bytes
  lastread[0] = 1;
  lastread[19999] = 59999;
  lastread[500] = 2;
  WriteFileBytes(dir.File("big.bvl"), U32Image(lastread));
  std::string output;
  const auto table = ReadQuietly(dir.File("big"), &output);
  EXPECT_EQ(output, "Reading lastread pointers...\n");
  ASSERT_TRUE(table.has_value());
  ASSERT_EQ(table->size(), 20000u);
  EXPECT_EQ((*table)[0], 1u);
  EXPECT_EQ((*table)[19999], 30000u);
  EXPECT_EQ((*table)[500], 0u);
}

std::string WriteQuietly(const std::string& name, const LastreadTable& table, bool* ok) {
  ::testing::internal::CaptureStdout();
  *ok = WriteLastreadFile(name, table);
  return ::testing::internal::GetCapturedStdout();
}

TEST(LastreadWriteTest, WritesTheTable) {
  TempDir dir;
  WriteFileBytes(dir.File("new.bvl"), {1, 2, 3, 4, 5, 6, 7, 8, 9});  // left by a stopped run
  bool ok = false;
  EXPECT_EQ(WriteQuietly(dir.File("new.bvl"), LastreadTable{3, 0}, &ok), "Rewriting lastread pointers...\n");
  EXPECT_TRUE(ok);
  EXPECT_EQ(ReadFileBytes(dir.File("new.bvl")), U32Image({3, 0}));
}

// A file that cannot be created or written whole stops the run: the
// caller then leaves the old lastread file as it was.
TEST(LastreadWriteTest, FailuresOfTheNewFileAreReported) {
  struct Case {
    uint32_t mask;
    platform::FaultKind kind;
    const char* message;
  } cases[] = {
      {platform::kFaultOpen, platform::FaultKind::kFail, "Error opening %s for write!\n"},
      {platform::kFaultWrite, platform::FaultKind::kShortWrite, "Error writing to %s!\n"},
  };
  for (const Case& c : cases) {
    TempDir dir;
    platform::FaultEnv env;
    env.Plan(1, c.mask, c.kind);
    std::string output;
    bool ok = true;
    {
      platform::ScopedEnv scoped(&env);
      output = WriteQuietly(dir.File("new.bvl"), LastreadTable{1, 2}, &ok);
    }
    EXPECT_FALSE(ok);
    char expected[512];
    std::snprintf(expected, sizeof expected, c.message, dir.File("new.bvl").c_str());
    EXPECT_EQ(output, std::string("Rewriting lastread pointers...\n") + expected);
  }
}

}  // namespace
}  // namespace brevel::bvfix
