// A new message written whole by its first WriteMessage call: the same
// bytes on disk as the same message written in pieces, the transfers it
// costs in a batch under LockArea and as a single post, a failed write
// that leaves nothing behind, the BaseHeader of a create-open under
// LockArea reaching the file by UnlockArea, and under LockArea through a
// view of the file.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/brevel.h"
#include "native/bv_format.h"
#include "native/bv_types.h"
#include "native_write/write_helpers.h"
#include "platform/env.h"
#include "util/area_checker.h"
#include "util/area_reader.h"
#include "util/temp_dir.h"

namespace brevel::testing {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

// Opens a new message and writes it with one call: header, control
// information and the whole text.  0, or -1 when a step failed.
int WriteInOneCall(AreaHandle* area, const TestMessage& message) {
  MsgHandle* msg = area->ops->OpenMessage(area, MODE_CREATE, 0);
  if (msg == nullptr) return -1;
  MessageHeader header = message.header;
  const auto total = static_cast<uint32_t>(message.text.size());
  const uint32_t clen = message.control.empty() ? 0 : static_cast<uint32_t>(message.control.size() + 1);
  const int result = area->ops->WriteMessage(msg, 0, &header, reinterpret_cast<const uint8_t*>(message.text.data()),
                                             total, total, clen,
                                             reinterpret_cast<const uint8_t*>(message.control.c_str()));
  return area->ops->CloseMessage(msg) == 0 ? result : -1;
}

struct SameBytesCase {
  const char* name;
  bool locked;
  bool reuse_free_frame;  // the message fits the frame of a killed one
  size_t text_size;
  const char* control;
};

// The one-call write and the write in pieces (header first, then the
// text) leave the same files, byte for byte.
TEST(OneCallWriteTest, SameFilesAsTheMessageWrittenInPieces) {
  const SameBytesCase cases[] = {
      {"new frame at the end", false, false, 900, "\x01MSGID: 1:2/3 4"},
      {"new frame, under LockArea", true, false, 900, "\x01MSGID: 1:2/3 4"},
      {"reused larger free frame", false, true, 100, ""},
      {"reused free frame, under LockArea", true, true, 100, "\x01PID: x"},
      {"no text", true, false, 0, "\x01PID: x"},
      {"a text above the gathering room", true, false, 40000, ""},
  };
  for (const SameBytesCase& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::vector<uint8_t>> files;
    for (bool one_call : {true, false}) {
      TempDir dir;
      const std::string base = dir.File("area");
      AreaHandle* area = OpenArea(base.c_str(), OPEN_CREATE, AREA_TYPE_NATIVE);
      ASSERT_NE(area, nullptr);
      if (c.locked) {
        ASSERT_EQ(area->ops->LockArea(area), 0);
      }
      for (int i = 1; i <= 3; ++i) {
        ASSERT_EQ(WriteWhole(area, 0, MakeMessage("Joe", std::string("m").append(std::to_string(i)), std::string(300, 'a' + i))), 0);
      }
      if (c.reuse_free_frame) {
        ASSERT_EQ(area->ops->KillMessage(area, 2), 0);
      }
      const TestMessage m = MakeMessage("Ann", "written", std::string(c.text_size, 'q'), c.control);
      ASSERT_EQ(one_call ? WriteInOneCall(area, m) : WriteWhole(area, 0, m, 700), 0);
      ASSERT_EQ(WriteInOneCall(area, MakeMessage("Bob", "after", "tail text")), 0);
      if (c.locked) {
        ASSERT_EQ(area->ops->UnlockArea(area), 0);
      }
      ASSERT_EQ(area->ops->CloseArea(area), 0);
      EXPECT_THAT(CheckAreaInvariants(base), IsEmpty());
      const AreaContents contents = ReadArea(base);
      if (c.reuse_free_frame) {
        EXPECT_THAT(contents.Subjects(), ElementsAre("m1", "m3", "written", "after"));
        EXPECT_TRUE(contents.free.empty());
      }
      files.push_back(ReadFileBytes(base + ".bvd"));
      files.push_back(ReadFileBytes(base + ".bvi"));
    }
    EXPECT_EQ(files[0], files[2]) << "data file";
    EXPECT_EQ(files[1], files[3]) << "index file";
  }
}

// Counts the transfers to and from one file.  With `views`, it lets the
// POSIX Env make writable views (stores into them are no calls).
class CountingEnv : public platform::ForwardingEnv {
 public:
  explicit CountingEnv(bool views = false) : ForwardingEnv(platform::DefaultEnv()), views_(views) {}
  void Watch(int fd) { fd_ = fd; }
  uint8_t* MapForWriting(int fd, int64_t offset, size_t length) override {
    if (!views_) return nullptr;
    ++views_made;
    return target()->MapForWriting(fd, offset, length);
  }
  void Unmap(const uint8_t* view, size_t length) override { target()->Unmap(view, length); }
  int64_t Read(int fd, void* buffer, size_t count) override {
    if (fd == fd_) ++reads;
    return ForwardingEnv::Read(fd, buffer, count);
  }
  int64_t Write(int fd, const void* buffer, size_t count) override {
    if (fd == fd_) ++writes;
    return ForwardingEnv::Write(fd, buffer, count);
  }
  int reads = 0;
  int writes = 0;
  int views_made = 0;

 private:
  bool views_;
  int fd_ = -1;
};

int DataFd(AreaHandle* area) { return static_cast<native::Bvd*>(area->backend_data)->data_fd; }

// Under LockArea a whole message costs three writes of the data file (its
// frame, the link of the frame before it, the BaseHeader) and no read; a
// single post without LockArea four writes (the BaseHeader at the
// create-open, the frame, the link, the BaseHeader) and four reads (the
// BaseHeader at the open and at each section, the header of the frame it
// links to).  Kills and a replacement afterwards keep the area sound.
TEST(OneCallWriteTest, TransfersOfTheDataFilePerMessage) {
  TempDir dir;
  const std::string base = dir.File("area");
  AreaHandle* area = OpenArea(base.c_str(), OPEN_CREATE, AREA_TYPE_NATIVE);
  ASSERT_NE(area, nullptr);
  CountingEnv counting;
  platform::ScopedEnv scoped(&counting);
  counting.Watch(DataFd(area));
  constexpr int kMessages = 20;

  ASSERT_EQ(area->ops->LockArea(area), 0);
  ASSERT_EQ(WriteInOneCall(area, MakeMessage("Joe", "first", "text")), 0);
  counting.reads = counting.writes = 0;
  for (int i = 0; i < kMessages; ++i) {
    ASSERT_EQ(WriteInOneCall(area, MakeMessage("Joe", "batch", std::string(500 + i, 'b'), "\x01PID: t")), 0);
  }
  EXPECT_EQ(counting.writes, 3 * kMessages);
  EXPECT_EQ(counting.reads, 0);
  ASSERT_EQ(area->ops->UnlockArea(area), 0);

  counting.reads = counting.writes = 0;
  for (int i = 0; i < kMessages; ++i) {
    ASSERT_EQ(WriteInOneCall(area, MakeMessage("Ann", "post", std::string(700 + i, 'p'))), 0);
  }
  EXPECT_EQ(counting.writes, 4 * kMessages);
  EXPECT_EQ(counting.reads, 4 * kMessages);

  // Links of frames this process did not just write are read first.
  ASSERT_EQ(area->ops->LockArea(area), 0);
  ASSERT_EQ(area->ops->KillMessage(area, area->num_msg), 0);
  ASSERT_EQ(area->ops->KillMessage(area, 2), 0);
  ASSERT_EQ(WriteInOneCall(area, MakeMessage("Joe", "after kills", "x")), 0);
  ASSERT_EQ(WriteWhole(area, 3, MakeMessage("Joe", "replaced", std::string(2000, 'r'))), 0);
  ASSERT_EQ(area->ops->UnlockArea(area), 0);
  ASSERT_EQ(area->ops->CloseArea(area), 0);
  EXPECT_THAT(CheckAreaInvariants(base), IsEmpty());
  const std::vector<std::string> subjects = ReadArea(base).Subjects();
  ASSERT_EQ(subjects.size(), 1u + 2 * kMessages - 2 + 1);
  EXPECT_EQ(subjects[2], "replaced");
  EXPECT_EQ(subjects.back(), "after kills");
}

// Under LockArea the BaseHeader goes to the file through a view of its
// first page where the Env makes one: two writes a message instead of
// three, the header on disk current after every message, and the files
// byte for byte those of the same work done with writes alone (kills, a
// reused frame, a replacement and posts after the unlock included).
TEST(OneCallWriteTest, UnderLockAreaTheHeaderGoesThroughAView) {
  constexpr int kMessages = 20;
  std::vector<std::vector<uint8_t>> files;
  for (bool views : {true, false}) {
    SCOPED_TRACE(views ? "with a view" : "with writes alone");
    TempDir dir;
    const std::string base = dir.File("area");
    AreaHandle* area = OpenArea(base.c_str(), OPEN_CREATE, AREA_TYPE_NATIVE);
    ASSERT_NE(area, nullptr);
    CountingEnv counting(views);
    platform::ScopedEnv scoped(&counting);
    counting.Watch(DataFd(area));

    ASSERT_EQ(area->ops->LockArea(area), 0);
    ASSERT_EQ(WriteInOneCall(area, MakeMessage("Joe", "first", "text")), 0);
    counting.reads = counting.writes = 0;
    for (int i = 0; i < kMessages; ++i) {
      ASSERT_EQ(WriteInOneCall(area, MakeMessage("Joe", "batch", std::string(500 + i * 37, 'b'), "\x01PID: t")), 0);
      const std::vector<uint8_t> on_disk = ReadFileBytes(base + ".bvd");
      ASSERT_GE(on_disk.size(), native::kBaseHeaderSize);
      const native::BaseHeader header = native::DecodeBaseHeader(on_disk.data());
      ASSERT_EQ(header.num_msg, area->num_msg);
      ASSERT_EQ(header.end_frame, static_cast<int32_t>(on_disk.size()));
    }
    EXPECT_EQ(counting.writes, (views ? 2 : 3) * kMessages);
    EXPECT_EQ(counting.reads, 0);
    ASSERT_EQ(area->ops->KillMessage(area, area->num_msg), 0);
    ASSERT_EQ(area->ops->KillMessage(area, 2), 0);
    ASSERT_EQ(WriteInOneCall(area, MakeMessage("Joe", "after kills", "x")), 0);
    ASSERT_EQ(WriteWhole(area, 3, MakeMessage("Joe", "replaced", std::string(2000, 'r'))), 0);
    ASSERT_EQ(area->ops->UnlockArea(area), 0);
    EXPECT_EQ(counting.views_made, views ? 1 : 0);
    for (int i = 0; i < 3; ++i) {
      ASSERT_EQ(WriteInOneCall(area, MakeMessage("Ann", "post", std::string(700 + i, 'p'))), 0);
    }
    EXPECT_EQ(counting.views_made, views ? 1 : 0);
    ASSERT_EQ(area->ops->CloseArea(area), 0);
    EXPECT_THAT(CheckAreaInvariants(base), IsEmpty());
    const std::vector<std::string> subjects = ReadArea(base).Subjects();
    ASSERT_EQ(subjects.size(), 1u + kMessages - 2 + 1 + 3);
    EXPECT_EQ(subjects[2], "replaced");
    files.push_back(ReadFileBytes(base + ".bvd"));
    files.push_back(ReadFileBytes(base + ".bvi"));
  }
  EXPECT_EQ(files[0], files[2]) << "data file";
  EXPECT_EQ(files[1], files[3]) << "index file";
}

// Fails the one write that carries a whole message.
class FailWholeMessageWrite : public platform::ForwardingEnv {
 public:
  FailWholeMessageWrite() : ForwardingEnv(platform::DefaultEnv()) {}
  int64_t Write(int fd, const void* buffer, size_t count) override {
    if (count > native::kFrameHeaderSize + native::kMessageHeaderSize) return -1;
    return ForwardingEnv::Write(fd, buffer, count);
  }
};

// The frame of a whole message is linked only after it was written: when
// that write fails nothing names the frame, closing the handle gives the
// number back, and the next message takes the number and the place.  The
// same call made again stores the message.
TEST(OneCallWriteTest, FailedWriteOfAWholeMessageLeavesNothingBehind) {
  for (bool locked : {false, true}) {
    for (bool retry : {false, true}) {
      SCOPED_TRACE(std::string(locked ? "under LockArea" : "without LockArea") + (retry ? ", retried" : ", closed"));
      TempDir dir;
      const std::string base = dir.File("area");
      AreaHandle* area = OpenArea(base.c_str(), OPEN_CREATE, AREA_TYPE_NATIVE);
      ASSERT_NE(area, nullptr);
      if (locked) {
        ASSERT_EQ(area->ops->LockArea(area), 0);
      }
      ASSERT_EQ(WriteInOneCall(area, MakeMessage("Joe", "m1", "one")), 0);
      MsgHandle* msg = area->ops->OpenMessage(area, MODE_CREATE, 0);
      ASSERT_NE(msg, nullptr);
      const TestMessage m = MakeMessage("Ann", "m2", std::string(600, 'z'));
      MessageHeader header = m.header;
      const auto* text = reinterpret_cast<const uint8_t*>(m.text.data());
      {
        FailWholeMessageWrite full_disk;
        platform::ScopedEnv scoped(&full_disk);
        EXPECT_EQ(area->ops->WriteMessage(msg, 0, &header, text, 600, 600, 0, nullptr), -1);
      }
      if (retry) {
        EXPECT_EQ(area->ops->WriteMessage(msg, 0, &header, text, 600, 600, 0, nullptr), 0);
      }
      ASSERT_EQ(area->ops->CloseMessage(msg), 0);
      EXPECT_EQ(area->num_msg, retry ? 2u : 1u);
      ASSERT_EQ(WriteInOneCall(area, MakeMessage("Bob", "m3", "three")), 0);
      if (locked) {
        ASSERT_EQ(area->ops->UnlockArea(area), 0);
      }
      ASSERT_EQ(area->ops->CloseArea(area), 0);
      EXPECT_THAT(CheckAreaInvariants(base), IsEmpty());
      const AreaContents contents = ReadArea(base);
      if (retry) {
        EXPECT_THAT(contents.Subjects(), ElementsAre("m1", "m2", "m3"));
      } else {
        EXPECT_THAT(contents.Subjects(), ElementsAre("m1", "m3"));
        EXPECT_TRUE(contents.free.empty());  // m3 took the place at the end
      }
    }
  }
}

// Under LockArea the create-open of a new message may leave its BaseHeader
// change in memory; UnlockArea, with the message still open and unwritten,
// puts it in the file: other programs see the number and UID taken.
TEST(OneCallWriteTest, UnlockAreaWritesTheCountsOfAnOpenNewMessage) {
  TempDir dir;
  const std::string base = dir.File("area");
  AreaHandle* area = OpenArea(base.c_str(), OPEN_CREATE, AREA_TYPE_NATIVE);
  ASSERT_NE(area, nullptr);
  ASSERT_EQ(WriteInOneCall(area, MakeMessage("Joe", "m1", "one")), 0);
  ASSERT_EQ(area->ops->LockArea(area), 0);
  MsgHandle* msg = area->ops->OpenMessage(area, MODE_CREATE, 0);
  ASSERT_NE(msg, nullptr);
  ASSERT_EQ(area->ops->UnlockArea(area), 0);
  const AreaContents between = ReadArea(base);
  EXPECT_EQ(between.base.num_msg, 2u);
  EXPECT_EQ(between.base.uid, 3u);
  ASSERT_EQ(area->ops->CloseMessage(msg), 0);  // unwritten: the number goes back, the UID stays used
  ASSERT_EQ(area->ops->CloseArea(area), 0);
  const AreaContents after = ReadArea(base);
  EXPECT_EQ(after.base.num_msg, 1u);
  EXPECT_EQ(after.base.uid, 3u);
  EXPECT_THAT(CheckAreaInvariants(base), IsEmpty());
}

}  // namespace
}  // namespace brevel::testing
