// The read-ahead Env gives what a plain read at the same offset gives: from
// its window while the pieces fall inside it, after a refill otherwise, at
// and past the end of the file, after its own writes, and after the file
// grew behind its window.
#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "platform/env.h"
#include "platform/fault_env.h"
#include "platform/read_ahead_env.h"
#include "util/temp_dir.h"

namespace brevel::testing {
namespace {

using platform::ReadAheadEnv;

platform::OpenOptions ReadWrite() {
  platform::OpenOptions options;
  options.access = platform::Access::kReadWrite;
  return options;
}

TEST(ReadAheadEnvTest, ReadsMatchThePlainFile) {
  TempDir dir;
  const std::string path = dir.File("data");
  std::vector<uint8_t> model(20000);
  std::mt19937 random(7);
  for (uint8_t& b : model) b = static_cast<uint8_t>(random());
  WriteFileBytes(path, model);

  platform::FaultEnv counter;  // counts the reads that reach the file
  ReadAheadEnv env(&counter, 4096);
  const int fd = env.Open(path, ReadWrite());
  ASSERT_GE(fd, 0);
  env.Watch(fd);
  counter.Plan(0, platform::kFaultRead);
  // In order, in small pieces: one read per window.
  for (int64_t offset = 0; offset < 8192; offset += 64) {
    uint8_t piece[64];
    ASSERT_EQ(env.ReadAt(fd, offset, piece, sizeof piece), 64);
    ASSERT_TRUE(std::equal(piece, piece + 64, model.begin() + offset));
  }
  EXPECT_EQ(counter.calls(), 2u);

  for (int step = 0; step < 2000; ++step) {
    const int64_t offset = random() % 21000;
    const size_t count = 1 + random() % (random() % 10 == 0 ? 6000 : 300);
    if (random() % 5 == 0) {
      std::vector<uint8_t> bytes(count, static_cast<uint8_t>(step));
      ASSERT_EQ(env.WriteAt(fd, offset, bytes.data(), count), static_cast<int64_t>(count));
      if (model.size() < offset + count) model.resize(offset + count, 0);
      std::copy(bytes.begin(), bytes.end(), model.begin() + offset);
      continue;
    }
    std::vector<uint8_t> got(count);
    const int64_t expected =
        std::max<int64_t>(0, std::min<int64_t>(static_cast<int64_t>(count), static_cast<int64_t>(model.size()) - offset));
    ASSERT_EQ(env.ReadAt(fd, offset, got.data(), count), expected) << "step " << step;
    ASSERT_TRUE(std::equal(got.begin(), got.begin() + expected, model.begin() + offset)) << "step " << step;
  }
  EXPECT_EQ(env.Close(fd), 0);
}

// A walk along the file that goes back to its first bytes before every
// piece (the library reads the area's header before each message it
// opens) and now and then jumps far ahead and back (a message rewritten
// into a freed frame) costs one read per window, plus one per jump: the
// window is kept while those pieces are read.
TEST(ReadAheadEnvTest, GoingBackToTheHeaderKeepsTheWindow) {
  TempDir dir;
  const std::string path = dir.File("data");
  std::vector<uint8_t> model(64 * 1024);
  std::mt19937 random(11);
  for (uint8_t& b : model) b = static_cast<uint8_t>(random());
  WriteFileBytes(path, model);

  platform::FaultEnv counter;
  ReadAheadEnv env(&counter, 16 * 1024);
  const int fd = env.Open(path, ReadWrite());
  ASSERT_GE(fd, 0);
  env.Watch(fd);
  counter.Plan(0, platform::kFaultRead);
  const auto expect_piece = [&](int64_t offset, size_t count) {
    std::vector<uint8_t> got(count);
    ASSERT_EQ(env.ReadAt(fd, offset, got.data(), count), static_cast<int64_t>(count)) << offset;
    ASSERT_TRUE(std::equal(got.begin(), got.end(), model.begin() + offset)) << offset;
  };
  int jumps = 0;
  for (int64_t offset = 256; offset + 300 <= 32 * 1024; offset += 300) {
    expect_piece(0, 256);
    expect_piece(offset, 300);
    if (offset % 3000 == 256) {
      expect_piece(60 * 1024 + offset % 1000, 300);
      ++jumps;
    }
  }
  // Two windows for the 32 KiB walked and one small read per jump (the
  // header is read once more after the first window moved on).
  EXPECT_LE(counter.calls(), 3u + static_cast<uint64_t>(jumps));
  EXPECT_EQ(env.Close(fd), 0);
}

// A window that ended at the end of the file does not hide what another
// open appends behind it.
TEST(ReadAheadEnvTest, GrowthBehindTheWindowIsSeen) {
  TempDir dir;
  const std::string path = dir.File("data");
  WriteFileBytes(path, std::vector<uint8_t>(100, 'a'));
  ReadAheadEnv env(platform::DefaultEnv());
  const int fd = env.Open(path, ReadWrite());
  ASSERT_GE(fd, 0);
  env.Watch(fd);
  uint8_t piece[20];
  ASSERT_EQ(env.ReadAt(fd, 90, piece, sizeof piece), 10);
  const int other = platform::DefaultEnv()->Open(path, ReadWrite());
  ASSERT_GE(other, 0);
  ASSERT_EQ(platform::DefaultEnv()->WriteAt(other, 100, "bbbbbbbbbb", 10), 10);
  platform::DefaultEnv()->Close(other);
  ASSERT_EQ(env.ReadAt(fd, 90, piece, sizeof piece), 20);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(piece), 20), "aaaaaaaaaabbbbbbbbbb");
  EXPECT_EQ(env.Close(fd), 0);
}

}  // namespace
}  // namespace brevel::testing
