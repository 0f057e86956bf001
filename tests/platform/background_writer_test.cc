// The background writer: pieces and write-back requests are carried out in
// the order they were handed over (a later piece over an earlier one wins,
// a write-back follows the pieces before it), on a thread of their own
// when the target Env is safe for that and on the caller's thread when it
// is not; what is still waiting when the writer ends is done first.
#include "platform/background_writer.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/env.h"
#include "platform/large_memory.h"
#include "util/temp_dir.h"

namespace brevel::testing {
namespace {

using platform::BackgroundWriter;
using platform::LargeBytes;

// Records every write and write-back, with the thread that made it, and
// forwards the writes to the POSIX Env.
class RecordingEnv : public platform::ForwardingEnv {
 public:
  explicit RecordingEnv(bool safe) : ForwardingEnv(platform::DefaultEnv()), safe_(safe) {}
  struct Call {
    std::string what;  // "write" or "write-back"
    int64_t offset;
    int64_t length;
    std::thread::id thread;
  };
  bool SafeForConcurrentTransfers() const override { return safe_; }
  int64_t WriteAt(int fd, int64_t offset, const void* buffer, size_t count) override {
    Record("write", offset, static_cast<int64_t>(count));
    return target()->WriteAt(fd, offset, buffer, count);
  }
  void StartWriteBack(int fd, int64_t offset, int64_t length) override {
    Record("write-back", offset, length);
    target()->StartWriteBack(fd, offset, length);
  }
  std::vector<Call> calls() {
    std::lock_guard<std::mutex> lock(mutex_);
    return calls_;
  }

 private:
  void Record(const char* what, int64_t offset, int64_t length) {
    std::lock_guard<std::mutex> lock(mutex_);
    calls_.push_back(Call{what, offset, length, std::this_thread::get_id()});
  }
  const bool safe_;
  std::mutex mutex_;
  std::vector<Call> calls_;
};

// A file of the test, open for reading and writing while it lives.
class OpenFile {
 public:
  explicit OpenFile(const std::string& path) {
    platform::OpenOptions options;
    options.access = platform::Access::kReadWrite;
    options.create = true;
    fd_ = platform::DefaultEnv()->Open(path, options);
  }
  ~OpenFile() {
    if (fd_ >= 0) platform::DefaultEnv()->Close(fd_);
  }
  int fd() const { return fd_; }

 private:
  int fd_ = -1;
};

LargeBytes Filled(char c, size_t size) {
  LargeBytes bytes(size);
  std::memset(bytes.data(), c, size);
  return bytes;
}

TEST(BackgroundWriterTest, WorkIsDoneInItsOrderOnTheRightThread) {
  for (const bool safe : {true, false}) {
    SCOPED_TRACE(safe ? "safe target: own thread" : "unsafe target: caller's thread");
    TempDir dir;
    const std::string path = dir.File("data");
    OpenFile file(path);
    ASSERT_GE(file.fd(), 0);
    RecordingEnv env(safe);
    std::vector<uint8_t> expected(300 << 10, 0);
    {
      BackgroundWriter writer(&env, file.fd());
      EXPECT_EQ(writer.own_thread(), safe);
      // Large pieces (their memory comes back for reuse) and small ones,
      // each overlapping the one before: the later must win.
      for (int i = 0; i < 12; ++i) {
        const size_t size = i % 3 == 0 ? (200 << 10) : 5000;
        const int64_t offset = i * 8000;
        const char c = static_cast<char>('a' + i);
        ASSERT_TRUE(writer.Write(offset, Filled(c, size), size));
        std::memset(expected.data() + offset, c, size);
        if (i == 5) writer.StartWriteBack(0, 8000 * 5);
      }
      writer.StartWriteBack(0, static_cast<int64_t>(expected.size()));
      EXPECT_TRUE(writer.Wait());
      EXPECT_FALSE(writer.failed());
      // A piece handed over just before the end is written too.
      ASSERT_TRUE(writer.Write(0, Filled('z', 10), 10));
      std::memset(expected.data(), 'z', 10);
    }
    std::vector<uint8_t> on_disk = ReadFileBytes(path);
    ASSERT_LE(on_disk.size(), expected.size());
    expected.resize(on_disk.size());
    EXPECT_EQ(on_disk, expected);

    const std::vector<RecordingEnv::Call> calls = env.calls();
    ASSERT_EQ(calls.size(), 15u);
    for (size_t i = 0; i < calls.size(); ++i) {
      SCOPED_TRACE(i);
      // On its own thread, or on this one.
      EXPECT_EQ(calls[i].thread == std::this_thread::get_id(), !safe);
    }
    EXPECT_EQ(calls[6].what, "write-back");  // after the sixth piece
    EXPECT_EQ(calls[6].length, 40000);
    EXPECT_EQ(calls[13].what, "write-back");
    EXPECT_EQ(calls[14].what, "write");
    EXPECT_EQ(calls[14].offset, 0);
  }
}

TEST(BackgroundWriterTest, AFailedWriteDropsTheRestAndIsReported) {
  // Writes through a descriptor that is not open fail.
  RecordingEnv env(true);
  BackgroundWriter writer(&env, -1);
  writer.Write(0, Filled('a', 100), 100);
  EXPECT_FALSE(writer.Wait());
  EXPECT_TRUE(writer.failed());
  EXPECT_FALSE(writer.Write(100, Filled('b', 100), 100));
  EXPECT_FALSE(writer.Wait());
  EXPECT_EQ(env.calls().size(), 1u);  // the second piece was dropped
}

TEST(BackgroundWriterTest, WriteBackFollowsTheWrittenPiecesOnAThirdThread) {
  for (const bool safe : {true, false}) {
    SCOPED_TRACE(safe ? "safe target" : "unsafe target: no write-back until asked");
    TempDir dir;
    OpenFile file(dir.File("data"));
    ASSERT_GE(file.fd(), 0);
    RecordingEnv env(safe);
    constexpr size_t kPiece = 16 << 10;
    constexpr int kPieces = 20;
    constexpr int64_t kStep = 64 << 10;
    {
      BackgroundWriter writer(&env, file.fd());
      writer.FollowWithWriteBack(kStep);
      for (int i = 0; i < kPieces; ++i) {
        ASSERT_TRUE(writer.Write(static_cast<int64_t>(i) * kPiece, Filled('a', kPiece), kPiece));
        // A piece further back (a header written again) starts nothing.
        if (i == 10) {
          ASSERT_TRUE(writer.Write(0, Filled('h', 28), 28));
        }
      }
      ASSERT_TRUE(writer.Wait());
      if (safe) {
        // The last stretch ends with the last piece; it is started soon
        // after the piece is written.
        for (int tries = 0; tries < 1000; ++tries) {
          const std::vector<RecordingEnv::Call> calls = env.calls();
          if (!calls.empty() && calls.back().what == "write-back" &&
              calls.back().offset + calls.back().length == kPieces * static_cast<int64_t>(kPiece)) {
            break;
          }
          std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
      }
    }
    const std::vector<RecordingEnv::Call> calls = env.calls();
    int64_t written_end = 0;
    int64_t followed_to = 0;
    int write_backs = 0;
    std::thread::id writer_thread;
    for (const RecordingEnv::Call& call : calls) {
      if (call.what == "write") {
        writer_thread = call.thread;
        written_end = std::max(written_end, call.offset + call.length);
        continue;
      }
      ++write_backs;
      // One stretch after the other, of bytes already written, each at
      // least a step long, on a thread that neither writes nor called.
      EXPECT_EQ(call.offset, followed_to);
      EXPECT_GE(call.length, kStep);
      EXPECT_LE(call.offset + call.length, written_end);
      EXPECT_NE(call.thread, writer_thread);
      EXPECT_NE(call.thread, std::this_thread::get_id());
      followed_to = call.offset + call.length;
    }
    if (safe) {
      EXPECT_EQ(followed_to, kPieces * static_cast<int64_t>(kPiece));
      EXPECT_GE(write_backs, 1);
    } else {
      EXPECT_EQ(write_backs, 0);
    }
    EXPECT_EQ(ReadFileBytes(dir.File("data")).size(), kPieces * kPiece);
  }
}

}  // namespace
}  // namespace brevel::testing
