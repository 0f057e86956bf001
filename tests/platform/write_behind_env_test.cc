// The write-behind Env against a model of the file: whatever mix of writes
// at offsets (inside, across and beyond what is buffered, past the end of
// the file) and reads comes, every read gives what a plain file would, and
// after the close the file holds exactly the model's bytes.  Failed
// write-outs fail the call that caused them and are remembered.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "platform/env.h"
#include "platform/fault_env.h"
#include "platform/write_behind_env.h"
#include "util/temp_dir.h"

namespace brevel::testing {
namespace {

using platform::Access;
using platform::OpenOptions;
using platform::WriteBehindEnv;
using WriteOutOn = platform::WriteBehindEnv::WriteOutOn;

OpenOptions ReadWriteCreate() {
  OpenOptions options;
  options.access = Access::kReadWrite;
  options.create = true;
  return options;
}

// Writes `bytes` at `offset` into the model of the file.
void ModelWrite(std::vector<uint8_t>* model, int64_t offset, const std::vector<uint8_t>& bytes) {
  if (model->size() < offset + bytes.size()) model->resize(offset + bytes.size(), 0);
  std::copy(bytes.begin(), bytes.end(), model->begin() + offset);
}

// Both ways of writing out: on the caller's thread, and on a thread of
// its own (the POSIX Env is safe for that, so the thread is really used).
class WriteBehindModelTest : public ::testing::TestWithParam<WriteOutOn> {};

INSTANTIATE_TEST_SUITE_P(Ways, WriteBehindModelTest,
                         ::testing::Values(WriteOutOn::kCallersThread, WriteOutOn::kOwnThread),
                         [](const ::testing::TestParamInfo<WriteOutOn>& info) {
                           return info.param == WriteOutOn::kOwnThread ? "OwnThread" : "CallersThread";
                         });

TEST_P(WriteBehindModelTest, ReadsAndTheFileMatchAPlainFile) {
  for (const size_t limit : {size_t{64}, size_t{4096}, size_t{1} << 20}) {
    SCOPED_TRACE(limit);
    TempDir dir;
    const std::string path = dir.File("data");
    std::vector<uint8_t> model(300, 7);  // the file before: 300 bytes
    WriteFileBytes(path, model);
    WriteBehindEnv env(platform::DefaultEnv(), path, limit, GetParam());
    const int fd = env.Open(path, ReadWriteCreate());
    ASSERT_GE(fd, 0);
    std::mt19937 random(static_cast<uint32_t>(limit));
    for (int step = 0; step < 3000; ++step) {
      const int64_t end = static_cast<int64_t>(model.size());
      // Mostly near the end (appends, the last frames), sometimes anywhere,
      // sometimes well past the end.
      int64_t offset;
      switch (random() % 4) {
        case 0: offset = random() % (end + 1); break;
        case 1: offset = end + random() % 200; break;
        default: offset = std::max<int64_t>(0, end - static_cast<int64_t>(random() % 100)); break;
      }
      const size_t count = 1 + random() % (random() % 8 == 0 ? 3000 : 60);
      if (random() % 3 != 0) {
        std::vector<uint8_t> bytes(count);
        for (uint8_t& b : bytes) b = static_cast<uint8_t>(random());
        ASSERT_EQ(env.WriteAt(fd, offset, bytes.data(), count), static_cast<int64_t>(count));
        ModelWrite(&model, offset, bytes);
      } else {
        std::vector<uint8_t> got(count, 0xEE);
        const int64_t read = env.ReadAt(fd, offset, got.data(), count);
        const int64_t expected =
            std::max<int64_t>(0, std::min<int64_t>(static_cast<int64_t>(count), end - offset));
        ASSERT_EQ(read, expected) << "step " << step;
        ASSERT_TRUE(std::equal(got.begin(), got.begin() + read, model.begin() + offset)) << "step " << step;
      }
    }
    // A sequential read sees everything written so far.
    ASSERT_EQ(env.Seek(fd, 0, platform::Whence::kSet), 0);
    std::vector<uint8_t> whole(model.size());
    ASSERT_EQ(env.Read(fd, whole.data(), whole.size()), static_cast<int64_t>(model.size()));
    EXPECT_EQ(whole, model);
    ASSERT_EQ(env.WriteAt(fd, 5, "abc", 3), 3);
    ModelWrite(&model, 5, {'a', 'b', 'c'});
    EXPECT_EQ(env.Close(fd), 0);
    EXPECT_TRUE(env.ok());
    EXPECT_EQ(ReadFileBytes(path), model);
  }
}

// The way a repair area is written: a byte that extends the file past each
// new message, the message behind the last, a link put into the message
// before it and the header at offset 0.  Long runs pass the limit again and
// again, so their memory is reused for the runs after them; no byte of an
// earlier run may show through.
TEST_P(WriteBehindModelTest, RunAfterRunMatchesAPlainFile) {
  TempDir dir;
  const std::string path = dir.File("data");
  WriteBehindEnv env(platform::DefaultEnv(), path, 256u << 10, GetParam());
  const int fd = env.Open(path, ReadWriteCreate());
  ASSERT_GE(fd, 0);
  std::vector<uint8_t> model;
  std::mt19937 random(11);
  auto write = [&](int64_t offset, size_t count) {
    std::vector<uint8_t> bytes(count);
    for (uint8_t& b : bytes) b = static_cast<uint8_t>(random());
    ASSERT_EQ(env.WriteAt(fd, offset, bytes.data(), count), static_cast<int64_t>(count));
    ModelWrite(&model, offset, bytes);
  };
  write(0, 256);
  int64_t previous = -1;
  for (int message = 0; message < 3000; ++message) {
    const int64_t at = static_cast<int64_t>(model.size());
    const size_t length = 28 + random() % (random() % 50 == 0 ? 60000 : 2000);
    write(at + static_cast<int64_t>(length) - 1, 1);
    write(at, length);
    if (previous >= 0) write(previous + 4, 4);
    write(0, 256);
    previous = at;
    if (message % 97 == 0) {
      const int64_t from = static_cast<int64_t>(random() % model.size());
      std::vector<uint8_t> got(4096);
      const int64_t read = env.ReadAt(fd, from, got.data(), got.size());
      ASSERT_EQ(read, std::min<int64_t>(4096, static_cast<int64_t>(model.size()) - from));
      ASSERT_TRUE(std::equal(got.begin(), got.begin() + read, model.begin() + from)) << "message " << message;
    }
  }
  EXPECT_EQ(env.Close(fd), 0);
  EXPECT_TRUE(env.ok());
  EXPECT_EQ(ReadFileBytes(path), model);
}

// The calls of the kinds in `mask` that writing `messages` frames the way
// the library does (a byte past the new frame, a read and a link in the
// frame before it, the frame, the header at offset 0) makes on the file,
// and the bytes the file ends with.
struct RepairWrites {
  uint64_t calls = 0;
  size_t file_bytes = 0;
};
RepairWrites WriteLikeARepair(uint32_t mask, size_t limit, int messages) {
  TempDir dir;
  const std::string path = dir.File("data");
  platform::FaultEnv counter;
  WriteBehindEnv env(&counter, path, limit);
  const int fd = env.Open(path, ReadWriteCreate());
  EXPECT_GE(fd, 0);
  counter.Plan(0, mask);
  std::mt19937 random(5);
  std::vector<uint8_t> frame(4096, 'f');
  int64_t end = 0;
  int64_t previous = -1;
  env.WriteAt(fd, 0, frame.data(), 256);
  end = 256;
  for (int message = 0; message < messages; ++message) {
    const size_t length = 28 + random() % 2000;
    env.WriteAt(fd, end + static_cast<int64_t>(length) - 1, frame.data(), 1);
    if (previous >= 0) {
      uint8_t header[28];
      EXPECT_EQ(env.ReadAt(fd, previous, header, sizeof header), 28);
      env.WriteAt(fd, previous + 4, header, 4);
    }
    env.WriteAt(fd, end, frame.data(), length);
    env.WriteAt(fd, 0, frame.data(), 256);
    previous = end;
    end += static_cast<int64_t>(length);
  }
  EXPECT_EQ(env.Close(fd), 0);
  return RepairWrites{counter.calls(), ReadFileBytes(path).size()};
}

// Written out for room, such an area costs one write of the file each time
// (the frames begun last and the header at offset 0 stay buffered for the
// links and the header that follow) and not a single read.
TEST(WriteBehindEnvTest, ARepairAreaIsWrittenInLargePiecesAndNeverReadBack) {
  constexpr size_t kLimit = 64u << 10;
  const RepairWrites reads = WriteLikeARepair(platform::kFaultRead, kLimit, 3000);
  EXPECT_EQ(reads.calls, 0u);
  const RepairWrites writes = WriteLikeARepair(platform::kFaultWrite, kLimit, 3000);
  // Every write-out for room moves at least five eighths of the limit; the
  // close writes the run and the header.
  EXPECT_LE(writes.calls, writes.file_bytes / (kLimit * 5 / 8) + 2);
  EXPECT_GT(writes.file_bytes, 40 * kLimit);
}

TEST(WriteBehindEnvTest, OtherFilesAreNotBuffered) {
  TempDir dir;
  WriteBehindEnv env(platform::DefaultEnv(), dir.File("buffered"));
  const int buffered = env.Open(dir.File("buffered"), ReadWriteCreate());
  const int other = env.Open(dir.File("other"), ReadWriteCreate());
  ASSERT_GE(buffered, 0);
  ASSERT_GE(other, 0);
  ASSERT_EQ(env.WriteAt(buffered, 0, "held", 4), 4);
  ASSERT_EQ(env.WriteAt(other, 0, "direct", 6), 6);
  EXPECT_TRUE(ReadFileBytes(dir.File("buffered")).empty());
  EXPECT_EQ(ReadFileBytes(dir.File("other")).size(), 6u);
  EXPECT_TRUE(env.Flush());
  EXPECT_EQ(ReadFileBytes(dir.File("buffered")), (std::vector<uint8_t>{'h', 'e', 'l', 'd'}));
  EXPECT_EQ(env.Close(buffered), 0);
  EXPECT_EQ(env.Close(other), 0);
}

// Records the offset of every write.
class WriteOffsets : public platform::ForwardingEnv {
 public:
  WriteOffsets() : ForwardingEnv(platform::DefaultEnv()) {}
  int64_t WriteAt(int fd, int64_t offset, const void* buffer, size_t count) override {
    offsets.push_back(offset);
    return target()->WriteAt(fd, offset, buffer, count);
  }
  std::vector<int64_t> offsets;
};

// A message appended the way the library does it (the new frame at the
// end, the link to it in the frame before, the header at offset 0 that
// counts it) goes out in that order, from the end of the file to its
// start: a program killed between two of the writes leaves a frame that
// nothing points to yet, never a link or a header pointing past what is
// written (BVCONV writes into areas that tossers go on writing).
TEST(WriteBehindEnvTest, AWriteOutGoesFromTheEndOfTheFileToItsStart) {
  TempDir dir;
  const std::string path = dir.File("data");
  WriteFileBytes(path, std::vector<uint8_t>(4000, 'o'));
  WriteOffsets recorder;
  WriteBehindEnv env(&recorder, path);
  const int fd = env.Open(path, ReadWriteCreate());
  ASSERT_GE(fd, 0);
  const std::vector<uint8_t> frame(500, 'f'), link(4, 'l'), header(256, 'h');
  ASSERT_EQ(env.WriteAt(fd, 4000, frame.data(), frame.size()), 500);
  ASSERT_EQ(env.WriteAt(fd, 3604, link.data(), link.size()), 4);
  ASSERT_EQ(env.WriteAt(fd, 2000, link.data(), link.size()), 4);
  ASSERT_EQ(env.WriteAt(fd, 0, header.data(), header.size()), 256);
  EXPECT_TRUE(recorder.offsets.empty());
  ASSERT_TRUE(env.Flush());
  EXPECT_EQ(recorder.offsets, (std::vector<int64_t>{4000, 3604, 2000, 0}));
  EXPECT_EQ(env.Close(fd), 0);
}

// A write-out that fails (a full disk) fails the write that filled the
// buffer, and Flush, Close and ok() keep saying so.  The fault injector is
// no Env for a second thread, so with WriteOutOn::kOwnThread the write-out
// is still made at once, on the caller's thread.
TEST(WriteBehindEnvTest, FailedWriteOutIsReportedAndRemembered) {
  for (const WriteOutOn way : {WriteOutOn::kCallersThread, WriteOutOn::kOwnThread}) {
    TempDir dir;
    const std::string path = dir.File("data");
    platform::FaultEnv faults;
    WriteBehindEnv env(&faults, path, 100, way);
    const int fd = env.Open(path, ReadWriteCreate());
    ASSERT_GE(fd, 0);
    faults.Plan(1, platform::kFaultWrite, platform::FaultKind::kShortWrite);
    const std::vector<uint8_t> bytes(60, 'x');
    EXPECT_EQ(env.WriteAt(fd, 0, bytes.data(), bytes.size()), 60);  // buffered
    EXPECT_EQ(env.WriteAt(fd, 60, bytes.data(), bytes.size()), -1);  // the write-out fails
    EXPECT_TRUE(faults.fired());
    EXPECT_FALSE(env.ok());
    EXPECT_FALSE(env.Flush());
    EXPECT_EQ(env.Close(fd), -1);
    EXPECT_FALSE(env.ok());
  }
}

// Forwards transfers to the POSIX Env, safe for a second thread like it,
// and makes the n-th write fail as a full disk would.
class FailNthWrite : public platform::ForwardingEnv {
 public:
  explicit FailNthWrite(uint64_t nth) : ForwardingEnv(platform::DefaultEnv()), nth_(nth) {}
  bool SafeForConcurrentTransfers() const override { return true; }
  int64_t WriteAt(int fd, int64_t offset, const void* buffer, size_t count) override {
    if (++writes_ == nth_) return -1;
    return target()->WriteAt(fd, offset, buffer, count);
  }
  int64_t ReadAt(int fd, int64_t offset, void* buffer, size_t count) override {
    return target()->ReadAt(fd, offset, buffer, count);
  }
  uint64_t writes() const { return writes_; }

 private:
  const uint64_t nth_;
  std::atomic<uint64_t> writes_{0};
};

// A write-out that fails on the writer thread is known by the next call
// that waits for the thread: no read of the file after it passes for good
// (its bytes were given away with the failed write), and Flush, Close and
// ok() report it.  Every write-out in turn is failed.
TEST(WriteBehindEnvTest, FailureOnTheWriterThreadFailsEveryLaterReadAndTheClose) {
  const std::vector<uint8_t> bytes(3000, 'y');
  uint64_t write_outs = 0;
  {
    TempDir dir;
    FailNthWrite counting(0);
    WriteBehindEnv env(&counting, dir.File("data"), 4096, WriteOutOn::kOwnThread);
    const int fd = env.Open(dir.File("data"), ReadWriteCreate());
    for (int i = 0; i < 20; ++i) ASSERT_EQ(env.WriteAt(fd, i * 3000, bytes.data(), bytes.size()), 3000);
    ASSERT_EQ(env.Close(fd), 0);
    write_outs = counting.writes();
    EXPECT_EQ(ReadFileBytes(dir.File("data")).size(), 60000u);
  }
  ASSERT_GT(write_outs, 5u);
  for (uint64_t nth = 1; nth <= write_outs; ++nth) {
    SCOPED_TRACE("write-out " + std::to_string(nth) + " fails");
    TempDir dir;
    FailNthWrite failing(nth);
    WriteBehindEnv env(&failing, dir.File("data"), 4096, WriteOutOn::kOwnThread);
    const int fd = env.Open(dir.File("data"), ReadWriteCreate());
    bool write_failed = false;
    for (int i = 0; i < 20 && !write_failed; ++i) {
      write_failed = env.WriteAt(fd, i * 3000, bytes.data(), bytes.size()) != 3000;
    }
    EXPECT_FALSE(env.Flush());
    EXPECT_FALSE(env.ok());
    // The file has a hole where the failed write-out went: it is never
    // read back as if it were whole.
    uint8_t first[16];
    EXPECT_EQ(env.ReadAt(fd, 0, first, sizeof first), -1);
    EXPECT_EQ(env.Close(fd), -1);
  }
}

}  // namespace
}  // namespace brevel::testing
