// Other programs may change the area between any two calls of this one, so
// every change this library makes to an area's shared structures (the
// BaseHeader, frame headers, the index) must be made while it holds the
// area's lock; only the body of a frame that the handle owns is written
// without it.  A change made outside, even of a single IndexRecord, can
// land between another program's load of the index and its write-back (a
// purge), and be overwritten or put on the wrong message.  Each case runs
// one kind of change with the lock in force and an Env that watches which
// writes happen without it.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <string>
#include <vector>

#include "core/brevel.h"
#include "native/bv_format.h"
#include "platform/fault_env.h"
#include "native_write/write_helpers.h"
#include "platform/env.h"
#include "util/area_checker.h"
#include "util/temp_dir.h"

namespace brevel::testing {
namespace {

using ::testing::IsEmpty;

// Notes every write and length change of the area's files made while byte 0
// of its data file is not locked, except writes that lie inside the body of
// one frame.
class LockWatchEnv : public platform::ForwardingEnv {
 public:
  explicit LockWatchEnv(std::string base) : ForwardingEnv(platform::DefaultEnv()), base_(std::move(base)) {}

  int Open(const std::string& path, const platform::OpenOptions& options) override {
    const int fd = ForwardingEnv::Open(path, options);
    if (fd >= 0 && (path == base_ + ".bvd" || path == base_ + ".bvi")) names_[fd] = path;
    return fd;
  }
  int Close(int fd) override {
    names_.erase(fd);
    return ForwardingEnv::Close(fd);
  }
  bool LockRegion(int fd, int64_t offset, int64_t length) override {
    const bool locked = ForwardingEnv::LockRegion(fd, offset, length);
    if (locked && IsDataFile(fd) && offset == 0) locked_ = true;
    return locked;
  }
  bool UnlockRegion(int fd, int64_t offset, int64_t length) override {
    if (IsDataFile(fd) && offset == 0) locked_ = false;
    return ForwardingEnv::UnlockRegion(fd, offset, length);
  }
  int64_t Write(int fd, const void* bytes, size_t count) override {
    Check(fd, "write", count);
    return ForwardingEnv::Write(fd, bytes, count);
  }
  bool SetLength(int fd, int64_t length) override {
    Check(fd, "length change");
    return ForwardingEnv::SetLength(fd, length);
  }

  std::vector<std::string> unlocked_changes;

 private:
  bool IsDataFile(int fd) const {
    const auto it = names_.find(fd);
    return it != names_.end() && it->second == base_ + ".bvd";
  }
  void Check(int fd, const char* what, size_t count = 0) {
    const auto it = names_.find(fd);
    if (it == names_.end() || locked_) return;
    if (count != 0 && IsDataFile(fd) && InsideOneFrameBody(ForwardingEnv::Seek(fd, 0, platform::Whence::kCurrent), count)) {
      return;
    }
    unlocked_changes.push_back(std::string(what) + " of " + it->second);
  }

  // Walks the frames of the data file as it is now.
  bool InsideOneFrameBody(int64_t offset, size_t count) const {
    const std::vector<uint8_t> bytes = ReadFileBytes(base_ + ".bvd");
    uint64_t frame = native::kBaseHeaderSize;
    while (frame + native::kFrameHeaderSize <= bytes.size()) {
      const native::FrameHeader header = native::DecodeFrameHeader(&bytes[frame]);
      const uint64_t body = frame + native::kFrameHeaderSize;
      const uint64_t end = body + header.frame_length;
      if (offset >= 0 && static_cast<uint64_t>(offset) < end) {
        return static_cast<uint64_t>(offset) >= body && offset + count <= end;
      }
      frame = end;
    }
    return false;
  }

  std::string base_;
  std::map<int, std::string> names_;
  bool locked_ = false;
};

// Writes a new message in three calls: header with the first piece of
// text, then two appended pieces, the last of which completes it.
int WriteInPieces(AreaHandle* area, const TestMessage& m) {
  MsgHandle* msg = area->ops->OpenMessage(area, MODE_CREATE, 0);
  if (msg == nullptr) return -1;
  const auto* text = reinterpret_cast<const uint8_t*>(m.text.data());
  const uint32_t total = static_cast<uint32_t>(m.text.size());
  const uint32_t third = total / 3;
  MessageHeader header = m.header;
  int rc = area->ops->WriteMessage(msg, 0, &header, text, third, total, 0, nullptr);
  if (rc == 0) rc = area->ops->WriteMessage(msg, 1, nullptr, text + third, third, 0, 0, nullptr);
  if (rc == 0) rc = area->ops->WriteMessage(msg, 1, nullptr, text + 2 * third, total - 2 * third, 0, 0, nullptr);
  return area->ops->CloseMessage(msg) == 0 ? rc : -1;
}

// Rewrites message 1 in place with a new header (its to_name changes the
// IndexRecord's hash).
int RewriteFirst(AreaHandle* area) {
  MsgHandle* msg = area->ops->OpenMessage(area, MODE_REWRITE, 1);
  if (msg == nullptr) return -1;
  TestMessage m = MakeMessage("Someone Else", "rewritten", "");
  const int rc = area->ops->WriteMessage(msg, 0, &m.header, nullptr, 0, 0, 0, nullptr);
  return area->ops->CloseMessage(msg) == 0 ? rc : -1;
}

int CloseUnwritten(AreaHandle* area) {
  MsgHandle* msg = area->ops->OpenMessage(area, MODE_CREATE, 0);
  return msg == nullptr ? -1 : area->ops->CloseMessage(msg);
}

struct Change {
  const char* name;
  std::function<int(AreaHandle*)> run;
};

void PrintTo(const Change& change, std::ostream* out) { *out << change.name; }

class NativeLockDisciplineTest : public ::testing::TestWithParam<Change> {};

TEST_P(NativeLockDisciplineTest, EveryChangeIsMadeUnderTheLock) {
  TempDir dir;
  const std::string base = dir.File("area");
  AreaHandle* area = OpenArea(base.c_str(), OPEN_CREATE, AREA_TYPE_NATIVE);
  ASSERT_NE(area, nullptr);
  for (int i = 0; i < 5; ++i) {
    ASSERT_EQ(WriteWhole(area, 0, MakeMessage("All", "old" + std::to_string(i), std::string(300, 'o'))), 0);
  }
  ASSERT_EQ(area->ops->CloseArea(area), 0);

  LockWatchEnv env(base);
  {
    platform::ScopedEnv scoped(&env);
    InitRecord init{};
    LibraryInit(&init);
    ASSERT_NE(init.share_present, 0);
    area = OpenArea(base.c_str(), OPEN_EXISTING, AREA_TYPE_NATIVE);
    ASSERT_NE(area, nullptr);
    EXPECT_EQ(GetParam().run(area), 0);
    EXPECT_EQ(area->ops->CloseArea(area), 0);
    LibraryTerm();
  }
  EXPECT_THAT(env.unlocked_changes, IsEmpty());
  EXPECT_THAT(CheckAreaInvariants(base), IsEmpty());
}

INSTANTIATE_TEST_SUITE_P(
    Changes, NativeLockDisciplineTest,
    ::testing::Values(
        Change{"NewMessageInOneCall",
               [](AreaHandle* a) { return WriteWhole(a, 0, MakeMessage("Joe", "new", std::string(500, 'n'))); }},
        Change{"NewMessageInPieces",
               [](AreaHandle* a) { return WriteInPieces(a, MakeMessage("Joe", "pieces", std::string(900, 'p'))); }},
        Change{"Replacement",
               [](AreaHandle* a) { return WriteWhole(a, 2, MakeMessage("Joe", "replaced", std::string(50, 'r'))); }},
        Change{"RewriteInPlace", RewriteFirst},
        Change{"Kill", [](AreaHandle* a) { return a->ops->KillMessage(a, 3); }},
        Change{"PurgeByANewMessage",
               [](AreaHandle* a) {
                 SetAreaLimits(a, 4, 1, 0xFFFFFFFFu);
                 return WriteWhole(a, 0, MakeMessage("Joe", "purging", "text"));
               }},
        Change{"CloseUnwrittenNewMessage", CloseUnwritten},
        Change{"HighWater", [](AreaHandle* a) { return a->ops->SetHighWater(a, 3); }},
        Change{"LockedBatch",
               [](AreaHandle* a) {
                 if (a->ops->LockArea(a) != 0) return -1;
                 int rc = WriteWhole(a, 0, MakeMessage("Joe", "batch", "text"));
                 if (rc == 0) rc = a->ops->KillMessage(a, 1);
                 return a->ops->UnlockArea(a) == 0 ? rc : -1;
               }}),
    [](const ::testing::TestParamInfo<Change>& info) { return std::string(info.param.name); });

// A write call that needs the lock (the first, which finds the frame; one
// with a header, which sets the IndexRecord; the one that completes the
// text) and finds it held by another program fails with ERR_SHARING and
// leaves the handle as it was: the same call made again, also an append,
// completes the message with exactly its text.  A header-less append in
// between writes only into the handle's own frame and does not wait.
// Table: which of three calls (header and first third; second third;
// final third) meets the held lock.
TEST(NativeLockRefusalTest, RefusedWriteCanBeMadeAgain) {
  const std::string text = "first part, " + std::string(200, 'a') + "second part, " + std::string(200, 'b') +
                           "last part." + std::string(200, 'c');
  const uint32_t total = static_cast<uint32_t>(text.size());
  const uint32_t third = total / 3;
  const auto* bytes = reinterpret_cast<const uint8_t*>(text.data());
  for (int held_call = 0; held_call < 3; ++held_call) {
    SCOPED_TRACE(held_call);
    TempDir dir;
    const std::string base = dir.File("area");
    AreaHandle* area = OpenArea(base.c_str(), OPEN_CREATE, AREA_TYPE_NATIVE);
    ASSERT_NE(area, nullptr);
    ASSERT_EQ(area->ops->CloseArea(area), 0);

    platform::FaultEnv no_sleep;  // plans nothing; lock retries cost no time
    platform::ScopedEnv scoped(&no_sleep);
    InitRecord init{};
    LibraryInit(&init);
    area = OpenArea(base.c_str(), OPEN_EXISTING, AREA_TYPE_NATIVE);
    ASSERT_NE(area, nullptr);
    MsgHandle* msg = area->ops->OpenMessage(area, MODE_CREATE, 0);
    ASSERT_NE(msg, nullptr);
    TestMessage m = MakeMessage("Joe", "pieces", "");
    const auto write_call = [&](int call) {
      const uint32_t length = call == 2 ? total - 2 * third : third;
      return area->ops->WriteMessage(msg, call == 0 ? 0 : 1, call == 0 ? &m.header : nullptr,
                                     bytes + call * third, length, total, 0, nullptr);
    };
    for (int call = 0; call < 3; ++call) {
      if (call != held_call) {
        ASSERT_EQ(write_call(call), 0) << "call " << call;
        continue;
      }
      platform::Env* env = platform::DefaultEnv();
      const int holder = env->Open(base + ".bvd", platform::OpenOptions{platform::Access::kReadWrite});
      ASSERT_GE(holder, 0);
      ASSERT_TRUE(env->LockRegion(holder, 0, 1));
      const int held_result = write_call(call);
      const uint16_t held_error = last_error;
      env->Close(holder);
      if (call == 1) {
        EXPECT_EQ(held_result, 0);
      } else {
        EXPECT_EQ(held_result, -1);
        EXPECT_EQ(held_error, ERR_SHARING);
        ASSERT_EQ(write_call(call), 0) << "call " << call << " made again";
      }
    }
    ASSERT_EQ(area->ops->CloseMessage(msg), 0);
    TestMessage read;
    ASSERT_TRUE(ReadWhole(area, 1, &read));
    EXPECT_EQ(read.text, text);
    EXPECT_EQ(area->ops->CloseArea(area), 0);
    LibraryTerm();
    EXPECT_THAT(CheckAreaInvariants(base), IsEmpty());
  }
}

// Inside LockArea messages are read through a window of the data file:
// reading a run of messages costs a few reads, not several per message;
// and whatever the batch itself changes (a replacement, a kill, a new
// message, a rewrite in place) is what the next reads give, in the batch
// and after it.
TEST(NativeReadWindowTest, LockedReadsAreFewAndSeeTheBatchsOwnChanges) {
  TempDir dir;
  const std::string base = dir.File("area");
  AreaHandle* area = OpenArea(base.c_str(), OPEN_CREATE, AREA_TYPE_NATIVE);
  ASSERT_NE(area, nullptr);
  std::vector<std::string> texts;
  for (int i = 0; i < 40; ++i) {
    texts.push_back("message " + std::to_string(i) + " " + std::string(200 + 13 * i, 'a' + i % 26));
    ASSERT_EQ(WriteWhole(area, 0, MakeMessage("All", std::string("m").append(std::to_string(i)), texts.back())), 0);
  }
  ASSERT_EQ(area->ops->CloseArea(area), 0);

  platform::FaultEnv counter;
  platform::ScopedEnv scoped(&counter);
  InitRecord init{};
  LibraryInit(&init);
  area = OpenArea(base.c_str(), OPEN_EXISTING, AREA_TYPE_NATIVE);
  ASSERT_NE(area, nullptr);
  const auto expect_texts = [&](const char* when) {
    ASSERT_EQ(area->num_msg, texts.size()) << when;
    for (uint32_t n = 1; n <= texts.size(); ++n) {
      TestMessage m;
      ASSERT_TRUE(ReadWhole(area, n, &m)) << when << " " << n;
      EXPECT_EQ(m.text, texts[n - 1]) << when << " " << n;
    }
  };

  ASSERT_EQ(area->ops->LockArea(area), 0);
  counter.Plan(0, platform::kFaultRead);
  expect_texts("locked");
  EXPECT_LE(counter.calls(), 3u);  // 40 messages, about 13 KiB in all

  // Longer than the small read at a jump: the replacement lies at the end
  // of the file, away from its neighbours, and is read in more than one
  // piece.
  ASSERT_EQ(WriteWhole(area, 5, MakeMessage("All", "replaced", "a longer replacement " + std::string(20000, 'r'))), 0);
  texts[4] = "a longer replacement " + std::string(20000, 'r');
  ASSERT_EQ(area->ops->KillMessage(area, 7), 0);
  texts.erase(texts.begin() + 6);
  ASSERT_EQ(WriteWhole(area, 0, MakeMessage("All", "new", "brand new")), 0);
  texts.push_back("brand new");
  MsgHandle* rewrite = area->ops->OpenMessage(area, MODE_REWRITE, 1);
  ASSERT_NE(rewrite, nullptr);
  const std::string same_length(texts[0].size(), 'R');
  TestMessage header = MakeMessage("All", "rewritten", "");
  ASSERT_EQ(area->ops->WriteMessage(rewrite, 0, &header.header, reinterpret_cast<const uint8_t*>(same_length.data()),
                                    static_cast<uint32_t>(same_length.size()), static_cast<uint32_t>(same_length.size()),
                                    0, nullptr),
            0);
  ASSERT_EQ(area->ops->CloseMessage(rewrite), 0);
  texts[0] = same_length;
  expect_texts("after the batch's changes");

  ASSERT_EQ(area->ops->UnlockArea(area), 0);
  expect_texts("unlocked");
  EXPECT_EQ(area->ops->CloseArea(area), 0);
  LibraryTerm();
  EXPECT_THAT(CheckAreaInvariants(base), IsEmpty());
}

}  // namespace
}  // namespace brevel::testing
