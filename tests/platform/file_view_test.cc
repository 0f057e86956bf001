// Reads through views of a file give what a plain read at the same offset
// gives, and what it gives at that moment: inside the window and the head,
// across the end of the window, beyond what a window holds, at and past the
// end of the file, after the file grew behind the views and after another
// open of the file wrote in place.  No more than the head and one window
// are in view at any time.
#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "platform/env.h"
#include "platform/fault_env.h"
#include "platform/file_view.h"
#include "util/temp_dir.h"

namespace brevel::testing {
namespace {

using platform::FileView;
using platform::kViewAlignment;

constexpr size_t kWindow = 2 * kViewAlignment;

platform::OpenOptions ReadWrite() {
  platform::OpenOptions options;
  options.access = platform::Access::kReadWrite;
  return options;
}

std::vector<uint8_t> RandomBytes(size_t size, unsigned seed) {
  std::vector<uint8_t> bytes(size);
  std::mt19937 random(seed);
  for (uint8_t& b : bytes) b = static_cast<uint8_t>(random());
  return bytes;
}

// Reads through the view, or with ReadAt where the view cannot serve, as
// the library does.
std::vector<uint8_t> ViewRead(FileView* view, platform::Env* env, int fd, int64_t offset, size_t count) {
  std::vector<uint8_t> out(count);
  if (view->Read(fd, offset, out.data(), count)) return out;
  const int64_t got = env->ReadAt(fd, offset, out.data(), count);
  out.resize(got < 0 ? 0 : static_cast<size_t>(got));
  return out;
}

std::vector<uint8_t> PlainRead(int fd, int64_t offset, size_t count) {
  std::vector<uint8_t> out(count);
  const int64_t got = platform::DefaultEnv()->ReadAt(fd, offset, out.data(), count);
  out.resize(got < 0 ? 0 : static_cast<size_t>(got));
  return out;
}

class FileViewTest : public ::testing::Test {
 protected:
  void SetUp() override {
    path_ = dir_.File("data");
    WriteFileBytes(path_, RandomBytes(5 * kViewAlignment + 1234, 11));
    env_.set_allow_views(true);
    fd_ = env_.Open(path_, ReadWrite());
    ASSERT_GE(fd_, 0);
    // A second open of the file: another program's writes.
    other_ = platform::DefaultEnv()->Open(path_, ReadWrite());
    ASSERT_GE(other_, 0);
  }
  void TearDown() override {
    view_.Release();
    EXPECT_EQ(env_.mapped_bytes(), 0u);
    env_.Close(fd_);
    platform::DefaultEnv()->Close(other_);
  }

  void ExpectSameAsPlain(int64_t offset, size_t count, FileView* view = nullptr, size_t window = kWindow) {
    platform::ScopedEnv scoped(&env_);
    EXPECT_EQ(ViewRead(view != nullptr ? view : &view_, &env_, fd_, offset, count), PlainRead(other_, offset, count))
        << "offset " << offset << " count " << count;
    EXPECT_LE(env_.mapped_bytes(), FileView::kHeadBytes + window);
  }

  TempDir dir_;
  std::string path_;
  platform::FaultEnv env_;
  FileView view_{kWindow};
  int fd_ = -1;
  int other_ = -1;
};

TEST_F(FileViewTest, ReadsGiveWhatThePlainFileHolds) {
  const int64_t size = 5 * kViewAlignment + 1234;
  struct Case {
    const char* name;
    int64_t offset;
    size_t count;
  };
  const Case cases[] = {
      {"header", 0, 256},
      {"head and beyond", 4000, 200},
      {"inside a window", 70000, 3000},
      {"across the end of a window", 3 * kViewAlignment - 100, 300},
      {"on in order", 3 * kViewAlignment + 200, 5000},
      {"the whole window", 4 * kViewAlignment, kWindow - 1234},
      {"more than a window", 100, kWindow + 1},
      {"up to the end of the file", size - 500, 500},
      {"across the end of the file", size - 500, 800},
      {"at the end of the file", size, 10},
      {"past the end of the file", size + 5000, 10},
      {"nothing", 300000, 0},
      {"back to the start", 300, 1000},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ExpectSameAsPlain(c.offset, c.count);
  }
  EXPECT_GT(env_.views_made(), 0u);
  EXPECT_LE(env_.peak_mapped_bytes(), FileView::kHeadBytes + kWindow);
}

// Walking the file in pieces, forwards or backwards, makes a view per
// window, not one per piece.
TEST_F(FileViewTest, WalksMakeAViewPerWindow) {
  const int64_t size = 5 * kViewAlignment + 1234;
  constexpr size_t kWide = 4 * kViewAlignment;
  FileView wide(kWide);
  constexpr size_t kPiece = 1000;
  for (int64_t at = FileView::kHeadBytes; at + static_cast<int64_t>(kPiece) <= size; at += kPiece) {
    ExpectSameAsPlain(at, kPiece, &wide, kWide);
  }
  const uint64_t forwards = env_.views_made();
  EXPECT_LE(forwards, 2u);
  for (int64_t at = size - static_cast<int64_t>(kPiece); at >= static_cast<int64_t>(FileView::kHeadBytes); at -= kPiece) {
    ExpectSameAsPlain(at, kPiece, &wide, kWide);
  }
  EXPECT_LE(env_.views_made() - forwards, 2u);
  wide.Release();
}

TEST_F(FileViewTest, ChangesByOthersShowAtOnce) {
  const int64_t size = 5 * kViewAlignment + 1234;
  ExpectSameAsPlain(0, 256);
  ExpectSameAsPlain(size - 3000, 3000);  // the window now ends at the end of the file
  const uint64_t views = env_.views_made();

  // Written in place by another open: the views show the new bytes without
  // being made again.
  const std::vector<uint8_t> fresh = RandomBytes(3000, 12);
  ASSERT_EQ(platform::DefaultEnv()->WriteAt(other_, 10, fresh.data(), 200), 200);
  ASSERT_EQ(platform::DefaultEnv()->WriteAt(other_, size - 2000, fresh.data(), 1000), 1000);
  ExpectSameAsPlain(0, 256);
  ExpectSameAsPlain(size - 3000, 3000);
  EXPECT_EQ(env_.views_made(), views);

  // The file grows behind the window: the new bytes are read, in a window
  // made anew up to the new end.
  ASSERT_EQ(platform::DefaultEnv()->WriteAt(other_, size, fresh.data(), fresh.size()), static_cast<int64_t>(fresh.size()));
  ExpectSameAsPlain(size - 100, 2000);
  ExpectSameAsPlain(size + 2000, 1000);
  ExpectSameAsPlain(size + 2000, 2000);  // past the new end: short, as a read
}

TEST_F(FileViewTest, AnEnvThatMakesNoViewsLeavesEveryReadToReadAt) {
  struct Case {
    const char* name;
    bool allow;
    uint64_t refused_view;  // 0: none refused
  };
  const Case cases[] = {
      {"views not allowed", false, 0},
      {"first view refused", true, 1},
      {"second view refused", true, 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    view_.Release();
    env_.set_allow_views(c.allow);
    env_.Plan(c.refused_view, platform::kFaultMap);
    ExpectSameAsPlain(0, 256);
    ExpectSameAsPlain(100000, 5000);
    ExpectSameAsPlain(300000, 100);
    ExpectSameAsPlain(0, 256);
    EXPECT_EQ(env_.fired(), c.refused_view != 0);
    // A refusal gives back every view and makes no more.
    if (c.refused_view != 0) {
      EXPECT_EQ(env_.mapped_bytes(), 0u);
    }
    if (!c.allow) {
      EXPECT_EQ(env_.views_made(), 0u);
    }
  }
}

// Views belong to the Env that made them: another Env in force (one that
// makes none) gets every read, and the views go back to their maker.
TEST_F(FileViewTest, AnotherEnvInForceReadsForItself) {
  ExpectSameAsPlain(100000, 5000);
  ASSERT_GT(env_.mapped_bytes(), 0u);
  platform::FaultEnv other_env;  // makes no views
  platform::ScopedEnv scoped(&other_env);
  std::vector<uint8_t> out(5000);
  EXPECT_FALSE(view_.Read(fd_, 100000, out.data(), out.size()));
  EXPECT_EQ(env_.mapped_bytes(), 0u);
}

}  // namespace
}  // namespace brevel::testing
