// ReadWindow must give exactly what a seek and a read of the file give,
// wherever the pieces lie against its window.
#include "platform/read_window.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/env.h"
#include "platform/fault_env.h"
#include "util/temp_dir.h"

namespace brevel::platform {
namespace {

constexpr size_t kFileSize = 10000;
constexpr size_t kWindow = 64;

class ReadWindowTest : public ::testing::Test {
 protected:
  void SetUp() override {
    for (size_t i = 0; i < kFileSize; ++i) bytes_.push_back(static_cast<uint8_t>(i * 7 + i / 251));
    testing::WriteFileBytes(dir_.File("data"), bytes_);
    fd_ = GetEnv()->Open(dir_.File("data"), OpenOptions{});
    ASSERT_GE(fd_, 0);
  }
  void TearDown() override { GetEnv()->Close(fd_); }

  // What the file holds at [offset, offset + count), cut at its end.
  std::vector<uint8_t> Expected(int64_t offset, size_t count) const {
    if (offset >= static_cast<int64_t>(bytes_.size())) return {};
    const size_t end = std::min(bytes_.size(), static_cast<size_t>(offset) + count);
    return std::vector<uint8_t>(bytes_.begin() + offset, bytes_.begin() + end);
  }

  testing::TempDir dir_;
  std::vector<uint8_t> bytes_;
  int fd_ = -1;
};

TEST_F(ReadWindowTest, PiecesMatchTheFileWhereverTheyLie) {
  struct Piece {
    const char* what;
    int64_t offset;
    size_t count;
  } pieces[] = {
      {"first bytes", 0, 12},
      {"next record, inside the window", 12, 12},
      {"across the window's end", 60, 12},
      {"far ahead", 5000, 28},
      {"back behind the window", 100, 28},
      {"larger than the window", 200, 500},
      {"right after a large read", 700, 4},
      {"cut by the end of the file", kFileSize - 10, 28},
      {"at the end of the file", kFileSize, 12},
      {"beyond the end of the file", kFileSize + 100, 12},
      {"last byte", kFileSize - 1, 1},
  };
  ReadWindow window(fd_, kWindow);
  for (const Piece& p : pieces) {
    ASSERT_EQ(window.Seek(p.offset), p.offset) << p.what;
    std::vector<uint8_t> got(p.count);
    const int64_t n = window.Read(got.data(), got.size());
    ASSERT_GE(n, 0) << p.what;
    got.resize(static_cast<size_t>(n));
    EXPECT_EQ(got, Expected(p.offset, p.count)) << p.what;
  }
}

TEST_F(ReadWindowTest, ConsecutiveReadsMoveThePositionOn) {
  ReadWindow window(fd_, kWindow);
  std::vector<uint8_t> all;
  uint8_t piece[12];
  for (;;) {
    const int64_t n = window.Read(piece, sizeof piece);
    ASSERT_GE(n, 0);
    if (n == 0) break;
    all.insert(all.end(), piece, piece + n);
  }
  EXPECT_EQ(all, bytes_);
}

TEST_F(ReadWindowTest, NegativeSeekFailsAsTheEnvDoes) {
  ReadWindow window(fd_, kWindow);
  EXPECT_EQ(window.Seek(-28), -1);
}

TEST_F(ReadWindowTest, FailedReadIsReportedAndNotRemembered) {
  FaultEnv faults;
  ScopedEnv scoped(&faults);
  ReadWindow window(fd_, kWindow);
  faults.Plan(1, kFaultRead);
  uint8_t piece[12];
  EXPECT_EQ(window.Read(piece, sizeof piece), -1);
  // The next read goes to the file again and gets the bytes.
  ASSERT_EQ(window.Seek(0), 0);
  ASSERT_EQ(window.Read(piece, sizeof piece), 12);
  EXPECT_EQ(std::vector<uint8_t>(piece, piece + 12), Expected(0, 12));
}

}  // namespace
}  // namespace brevel::platform
