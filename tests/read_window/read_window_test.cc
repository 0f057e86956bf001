// ReadWindow must give exactly what a seek and a read of the file give,
// wherever the pieces lie against its window.
#include "platform/read_window.h"

#include <gtest/gtest.h>

#include <algorithm>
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

// Pieces of the file at places that matter against a window of kWindow bytes.
struct Piece {
  const char* what;
  int64_t offset;
  size_t count;
} const kPieces[] = {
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

TEST_F(ReadWindowTest, PiecesMatchTheFileWhereverTheyLie) {
  ReadWindow window(fd_, kWindow);
  for (const Piece& p : kPieces) {
    ASSERT_EQ(window.Seek(p.offset), p.offset) << p.what;
    std::vector<uint8_t> got(p.count);
    const int64_t n = window.Read(got.data(), got.size());
    ASSERT_GE(n, 0) << p.what;
    got.resize(static_cast<size_t>(n));
    EXPECT_EQ(got, Expected(p.offset, p.count)) << p.what;
  }
}

// A view holds the file's bytes where all of them can be read, and there
// is none where they cannot: past the end, larger than the window, at a
// negative offset, or after a failed read.
TEST_F(ReadWindowTest, ViewsMatchTheFileWhereverTheyLie) {
  ReadWindow window(fd_, kWindow);
  for (const Piece& p : kPieces) {
    const uint8_t* view = window.View(p.offset, p.count);
    const std::vector<uint8_t> expected = Expected(p.offset, p.count);
    if (p.count <= kWindow && expected.size() == p.count) {
      ASSERT_NE(view, nullptr) << p.what;
      EXPECT_EQ(std::vector<uint8_t>(view, view + p.count), expected) << p.what;
    } else {
      EXPECT_EQ(view, nullptr) << p.what;
    }
  }
  EXPECT_EQ(window.View(-1, 12), nullptr);

  FaultEnv faults;
  ScopedEnv scoped(&faults);
  ReadWindow failing(fd_, kWindow);
  faults.Plan(1, kFaultRead);
  EXPECT_EQ(failing.View(0, 12), nullptr);
  const uint8_t* view = failing.View(0, 12);
  ASSERT_NE(view, nullptr);
  EXPECT_EQ(std::vector<uint8_t>(view, view + 12), Expected(0, 12));
}

// A read that carries on from the window (or starts it, or skips a long
// message ahead) fills a whole window; a jump back or far ahead fills a
// small one first; never less than the read needs.
TEST(RefillSizeTest, WholeWindowsForRunsSmallPiecesForJumps) {
  constexpr size_t kWhole = 64 * 1024;
  struct Case {
    const char* what;
    int64_t start;
    size_t length;
    int64_t offset;
    size_t count;
    size_t expected;
  } cases[] = {
      {"first window", 0, 0, 5000, 28, kWhole},
      {"past the window's end", 1000, kWhole, 1000 + kWhole - 10, 28, kWhole},
      {"a long message skipped", 1000, kWhole, 1000 + 2 * kWhole, 28, kWhole},
      {"far ahead", 1000, kWhole, 1000 + 2 * kWhole + 1, 28, kJumpReadSize},
      {"back", 100000, kWhole, 99999, 28, kJumpReadSize},
      {"back, more than the small piece", 100000, kWhole, 500, 20000, 20000},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(RefillSize(c.start, c.length, c.offset, c.count, kWhole), c.expected) << c.what;
  }
  // A window smaller than the small piece is never enlarged.
  EXPECT_EQ(RefillSize(100000, 64, 5, 12, 64), 64u);
  // A walk that sets a smaller piece for its jumps gets it, never less
  // than the read needs, and whole windows for its runs still.
  EXPECT_EQ(RefillSize(100000, kWhole, 500, 28, kWhole, 512), 512u);
  EXPECT_EQ(RefillSize(100000, kWhole, 500, 2000, kWhole, 512), 2000u);
  EXPECT_EQ(RefillSize(100000, kWhole, 100000 + kWhole, 28, kWhole, 512), kWhole);
}

// With a window larger than the small piece: jumps fill small windows, and
// reads that run on past them fill whole ones; every piece is the file's.
// The same with the smaller piece a walk may set for its jumps.
TEST(ReadWindowJumpTest, PiecesAfterJumpsMatchTheFile) {
  testing::TempDir dir;
  std::vector<uint8_t> bytes(200000);
  for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<uint8_t>(i * 13 + i / 509);
  testing::WriteFileBytes(dir.File("data"), bytes);
  const int fd = GetEnv()->Open(dir.File("data"), OpenOptions{});
  ASSERT_GE(fd, 0);
  for (const size_t jump_size : {kJumpReadSize, size_t{512}}) {
    SCOPED_TRACE("jumps read " + std::to_string(jump_size) + " bytes");
    ReadWindow window(fd, 32 * 1024);
    window.SetJumpReadSize(jump_size);
    const auto expect_piece = [&](int64_t offset, size_t count) {
      ASSERT_EQ(window.Seek(offset), offset);
      std::vector<uint8_t> got(count);
      ASSERT_EQ(window.Read(got.data(), count), static_cast<int64_t>(count)) << offset;
      ASSERT_TRUE(std::equal(got.begin(), got.end(), bytes.begin() + offset)) << offset;
    };
    expect_piece(0, 28);
    expect_piece(150000, 28);     // far ahead: a small window
    expect_piece(150000, 20000);  // runs past it
    expect_piece(300, 28);        // back: a small window
    expect_piece(300, 2000);      // more than the small window holds
    for (int64_t offset = 328; offset < 30000; offset += 12) expect_piece(offset, 12);  // on past its end
    expect_piece(199990, 10);
  }
  GetEnv()->Close(fd);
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
