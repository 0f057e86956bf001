/*
 * Runs CopyFileWithStamp on patterned files in a fresh temporary directory and checks the copied
 * bytes, the modification time and the return value. Two globals link the buffer test to its
 * allocator: the test sets the limit before a copy and reads the granted size after it.
 */
#include "copy_file.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/time.h>

#include <cstdlib>
#include <vector>

#include "util/temp_dir.h"

namespace brevel::bvreidx {
namespace {

using testing::ReadFileBytes;
using testing::TempDir;
using testing::WriteFileBytes;

// i * 31 alone would repeat every 256 bytes; i / 256 shifts each such block by one, so 512-byte
// blocks that are swapped or repeated show.
std::vector<uint8_t> Pattern(size_t size) {
  std::vector<uint8_t> bytes(size);
  for (size_t i = 0; i < size; ++i) bytes[i] = static_cast<uint8_t>(i * 31 + i / 256);
  return bytes;
}

int64_t ModifiedTime(const std::string& path) {
  struct stat st;
  return stat(path.c_str(), &st) == 0 ? st.st_mtime : -1;
}

void SetModifiedTime(const std::string& path, time_t when) {
  const struct timeval times[2] = {{when, 0}, {when, 0}};
  ASSERT_EQ(utimes(path.c_str(), times), 0);
}

// Allocators that refuse blocks above a limit, to drive the halving.
size_t g_largest_granted = 0;
// Zero until a test sets it, so LimitedAllocate refuses every real size before that.
size_t g_allocation_limit = 0;
void* LimitedAllocate(size_t size) {
  if (size > g_allocation_limit) return nullptr;
  g_largest_granted = size;
  return malloc(size);
}

TEST(CopyFileWithStampTest, CopiesWholeFileAndCarriesTheTimeOver) {
  // Sizes around the 16384-byte buffer: empty, smaller, exact, larger.
  for (size_t size : {size_t{0}, size_t{12}, size_t{16384}, size_t{16385}, size_t{50000}}) {
    TempDir dir;
    WriteFileBytes(dir.File("src"), Pattern(size));
    SetModifiedTime(dir.File("src"), 800000000);
    WriteFileBytes(dir.File("dst"), Pattern(70000));  // longer: must be emptied
    ASSERT_EQ(CopyFileWithStamp(dir.File("src"), dir.File("dst")), 0) << size;
    EXPECT_EQ(ReadFileBytes(dir.File("dst")), Pattern(size)) << size;
    EXPECT_EQ(ModifiedTime(dir.File("dst")), 800000000) << size;
  }
}

// With a limit of 1000, the sizes 16384, 8192, 4096, 2048 and 1024 are refused and 512 is granted;
// 5000 bytes then need several reads.
TEST(CopyFileWithStampTest, HalvesTheBufferUntilOneCanBeHad) {
  TempDir dir;
  WriteFileBytes(dir.File("src"), Pattern(5000));
  g_allocation_limit = 1000;
  ASSERT_EQ(CopyFileWithStamp(dir.File("src"), dir.File("dst"), LimitedAllocate), 0);
  EXPECT_EQ(g_largest_granted, 512u);
  EXPECT_EQ(ReadFileBytes(dir.File("dst")), Pattern(5000));

  g_allocation_limit = 128;  // the smallest buffer still allowed
  ASSERT_EQ(CopyFileWithStamp(dir.File("src"), dir.File("dst2"), LimitedAllocate), 0);
  EXPECT_EQ(g_largest_granted, 128u);
  EXPECT_EQ(ReadFileBytes(dir.File("dst2")), Pattern(5000));

  // Below 128 no further halving is tried. The destination must not exist afterwards, so the
  // buffer has to be had before that file is created.
  g_allocation_limit = 127;
  EXPECT_EQ(CopyFileWithStamp(dir.File("src"), dir.File("dst3"), LimitedAllocate), -1);
  EXPECT_FALSE(testing::PathExists(dir.File("dst3")));
}

TEST(CopyFileWithStampTest, FailsWithoutSourceAndLeavesDestination) {
  TempDir dir;
  WriteFileBytes(dir.File("dst"), Pattern(100));
  // The source has to be opened before the destination is emptied, or the old 100 bytes would be
  // lost.
  EXPECT_EQ(CopyFileWithStamp(dir.File("missing"), dir.File("dst")), -1);
  EXPECT_EQ(ReadFileBytes(dir.File("dst")), Pattern(100));
  // A destination that cannot be created.
  WriteFileBytes(dir.File("src"), Pattern(100));
  EXPECT_EQ(CopyFileWithStamp(dir.File("src"), dir.File("no/such/dir/dst")), -1);
}

}  // namespace
}  // namespace brevel::bvreidx
