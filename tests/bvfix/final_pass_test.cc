// The final pass on areas built byte by byte: date order, relinked chain,
// UIDs 1..n, a new index, and nothing emptied before everything is read.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdio>
#include <functional>
#include <string>
#include <vector>

#include "final_pass.h"
#include "platform/env.h"
#include "platform/fault_env.h"
#include "rebuilt_area_check.h"
#include "util/area_builder.h"
#include "util/area_reader.h"
#include "util/temp_dir.h"

namespace brevel::bvfix {
namespace {

using ::testing::ElementsAre;
using testing::AreaBuilder;
using testing::ReadArea;
using testing::MakeStamp;
using testing::MessageSpec;
using testing::Msg;
using testing::ReadFileBytes;
using testing::TempDir;

MessageSpec Dated(const std::string& subject, DosStamp written, DosStamp arrived) {
  MessageSpec m = Msg("From", "To " + subject, subject, subject + " text\r");
  m.header.written_at = written;
  m.header.arrived_at = arrived;
  return m;
}

struct PassRun {
  bool ok;
  std::string output;
};

PassRun RunPass(const std::string& area) {
  ::testing::internal::CaptureStdout();
  const bool ok = RunFinalPass(area);
  return {ok, ::testing::internal::GetCapturedStdout()};
}

TEST(FinalPassTest, OrdersByDateRelinksAndRenumbers) {
  const DosStamp none{0, 0};
  AreaBuilder b;
  b.AddMessage(Dated("d", MakeStamp(1990, 1, 1), MakeStamp(1997, 5, 1)));
  b.AddFree(100);
  b.AddMessage(Dated("a", MakeStamp(1996, 1, 1), MakeStamp(1994, 2, 3, 10, 0, 0)));
  b.AddMessage(Dated("c", MakeStamp(1996, 7, 1), none));  // sorts by written_at
  b.AddMessage(Dated("b1", MakeStamp(1995, 1, 1), MakeStamp(1996, 2, 3, 10, 0, 2)));
  b.AddMessage(Dated("b2", MakeStamp(1995, 1, 1), MakeStamp(1996, 2, 3, 10, 0, 2)));  // equal key
  TempDir dir;
  b.Write(dir.File("area"));
  const testing::AreaContents before = testing::ReadArea(dir.File("area"));

  const PassRun run = RunPass(dir.File("area"));
  ASSERT_TRUE(run.ok) << run.output;
  EXPECT_EQ(run.output, "Scanning...\n0\r          \rSorting...\nThreading headers...\n5\r\r         \r");

  const testing::AreaContents after = testing::ReadArea(dir.File("area"));
  EXPECT_EQ(after.Subjects(), (std::vector<std::string>{"a", "b1", "b2", "c", "d"}));
  EXPECT_EQ(after.IndexUids(), (std::vector<uint32_t>{1, 2, 3, 4, 5}));
  EXPECT_EQ(after.base.uid, 6u);
  EXPECT_EQ(after.base.begin_frame, b.Offset(2));
  EXPECT_EQ(after.base.last_frame, b.Offset(0));
  // Only the links, uid, begin_frame and last_frame change.
  EXPECT_EQ(after.base.num_msg, before.base.num_msg);
  EXPECT_EQ(after.base.free_frame, before.base.free_frame);
  EXPECT_EQ(after.base.end_frame, before.base.end_frame);
  ASSERT_EQ(after.free.size(), 1u);
  // Each MessageHeader now keeps the UID of its place in date order, not
  // the one it had in file order.
  for (size_t i = 0; i < after.messages.size(); ++i) {
    EXPECT_EQ(after.messages[i].message.stored_uid, i + 1) << after.messages[i].message.subject;
  }
  EXPECT_EQ(ReadFileBytes(dir.File("area.bvd")).size(), static_cast<size_t>(before.base.end_frame));
  EXPECT_TRUE(CheckRebuiltArea(dir.File("area")).empty());
}

TEST(FinalPassTest, ReceivedBitSetsBit31OfTheHash) {
  AreaBuilder b;
  MessageSpec m = Msg("A", "Some Body", "s", "t");
  m.header.attributes = ATTR_RECEIVED;
  b.AddMessage(m);
  b.EditIndex(0, [](native::IndexRecord& r) { r.hash = 0; });
  TempDir dir;
  b.Write(dir.File("area"));
  ASSERT_TRUE(RunPass(dir.File("area")).ok);
  const testing::AreaContents after = testing::ReadArea(dir.File("area"));
  ASSERT_EQ(after.index.size(), 1u);
  EXPECT_EQ(after.index[0].hash, native::NameHash("Some Body") | 0x80000000u);
}

TEST(FinalPassTest, EmptyAreaGetsAnEmptyIndex) {
  AreaBuilder b;
  b.AddBlankIndexRecords(3);
  TempDir dir;
  b.Write(dir.File("area"));
  const std::vector<uint8_t> data = ReadFileBytes(dir.File("area.bvd"));
  const PassRun run = RunPass(dir.File("area"));
  EXPECT_TRUE(run.ok);
  EXPECT_EQ(run.output, "Scanning...\n");
  EXPECT_TRUE(ReadFileBytes(dir.File("area.bvi")).empty());
  EXPECT_EQ(ReadFileBytes(dir.File("area.bvd")), data);
}

// A chain shorter than num_msg stops the pass before anything is written:
// the area stays as it was, with its index whole.
TEST(FinalPassTest, ShortChainStopsBeforeTheIndexIsEmptied) {
  struct Case {
    const char* name;
    std::function<void(AreaBuilder&)> damage;
  } cases[] = {
      {"early chain end", [](AreaBuilder& b) { b.EditFrame(1, [](native::FrameHeader& f) { f.next_frame = 0; }); }},
      {"link past the file", [](AreaBuilder& b) { b.EditFrame(0, [](native::FrameHeader& f) { f.next_frame = 900000; }); }},
      {"num_msg too large", [](AreaBuilder& b) { b.EditBase([](native::BaseHeader& h) { h.num_msg = h.high_msg = 9; }); }},
      {"no begin_frame", [](AreaBuilder& b) { b.EditBase([](native::BaseHeader& h) { h.begin_frame = 0; }); }},
  };
  for (const Case& c : cases) {
    AreaBuilder b;
    for (const char* s : {"x", "y", "z"}) b.AddMessage(Msg("A", "B", s, "t"));
    c.damage(b);
    TempDir dir;
    b.Write(dir.File("area"));
    const std::vector<uint8_t> data = ReadFileBytes(dir.File("area.bvd"));
    const std::vector<uint8_t> index = ReadFileBytes(dir.File("area.bvi"));
    const PassRun run = RunPass(dir.File("area"));
    EXPECT_FALSE(run.ok) << c.name;
    EXPECT_NE(run.output.find("Error reading `" + dir.File("area.bvd") + "'!\n"), std::string::npos)
        << c.name << run.output;
    EXPECT_EQ(ReadFileBytes(dir.File("area.bvd")), data) << c.name;
    EXPECT_EQ(ReadFileBytes(dir.File("area.bvi")), index) << c.name;
  }
}

// Frames whose place in the date order changes get their headers back in
// stretches of the file (one read and one write for nearby frames); frames
// far apart are separate stretches; a frame that keeps its place is left
// alone.  Table: the text size between frames, and the writes of the data
// file that makes (stretches + the BaseHeader) besides the index.
TEST(FinalPassTest, RelinkedFramesAreWrittenInStretches) {
  struct Case {
    size_t text_size;
    uint64_t data_writes;
  } cases[] = {{10, 1 + 1}, {100 * 1024, 4 + 1}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text_size);
    AreaBuilder b;
    for (const auto& [subject, month] : std::vector<std::pair<std::string, int>>{
             {"a", 1}, {"b", 2}, {"d", 4}, {"c", 3}, {"e", 5}, {"f", 6}}) {
      MessageSpec m = Dated(subject, MakeStamp(1995, month, 1), MakeStamp(1995, month, 1));
      m.text = std::string(c.text_size, 't');
      b.AddMessage(m);
    }
    TempDir dir;
    b.Write(dir.File("area"));
    const std::vector<uint8_t> before = ReadFileBytes(dir.File("area.bvd"));
    platform::FaultEnv counter;
    counter.Plan(0, platform::kFaultWrite);
    PassRun run;
    {
      platform::ScopedEnv scoped(&counter);
      run = RunPass(dir.File("area"));
    }
    ASSERT_TRUE(run.ok) << run.output;
    EXPECT_EQ(counter.calls(), c.data_writes + 1);  // and the index
    const testing::AreaContents after = ReadArea(dir.File("area"));
    EXPECT_EQ(after.problem, "");
    EXPECT_THAT(after.Subjects(), ElementsAre("a", "b", "c", "d", "e", "f"));
    // Only headers and the BaseHeader change: every text byte is as it was.
    const std::vector<uint8_t> data = ReadFileBytes(dir.File("area.bvd"));
    ASSERT_EQ(data.size(), before.size());
    size_t changed = 0;
    for (size_t i = native::kBaseHeaderSize; i < data.size(); ++i) changed += data[i] != before[i];
    // Two links of four frames at most, and the stored UIDs of the two
    // messages (c and d) that change places.
    EXPECT_LE(changed, 4 * 2 * sizeof(int32_t) + 2 * sizeof(uint32_t));
  }
}

TEST(FinalPassTest, UnreadableDataFile) {
  TempDir dir;
  PassRun run = RunPass(dir.File("missing"));
  EXPECT_FALSE(run.ok);
  EXPECT_EQ(run.output, "Scanning...\nError opening `" + dir.File("missing.bvd") + "' for read!\n");

  testing::WriteFileBytes(dir.File("short.bvd"), std::vector<uint8_t>(100, 0));
  testing::WriteFileBytes(dir.File("short.bvi"), {1, 2, 3});
  run = RunPass(dir.File("short"));
  EXPECT_FALSE(run.ok);
  EXPECT_EQ(run.output, "Scanning...\nError reading `" + dir.File("short.bvd") + "'!\n");
  EXPECT_EQ(ReadFileBytes(dir.File("short.bvi")), (std::vector<uint8_t>{1, 2, 3}));
}

// Each failing write or seek while threading ends the pass with the common
// message naming the file.  The messages are in the reverse of date order,
// so that all three frames are relinked: write 1 puts their headers back
// (one stretch of the file), 2 is the index, 3 the BaseHeader.
TEST(FinalPassTest, WriteAndSeekFailuresAreFatal) {
  AreaBuilder b;
  int year = 1999;
  for (const char* s : {"x", "y", "z"}) {
    const DosStamp stamp = MakeStamp(year--, 1, 1);
    b.AddMessage(Dated(s, stamp, stamp));
  }
  struct Case {
    uint32_t mask;
    uint64_t nth;
    platform::FaultKind kind;
    std::string file;
    std::string message;
  } cases[] = {
      {platform::kFaultWrite, 1, platform::FaultKind::kShortWrite, "area.bvd", "Error writing `%s' (28)!\n"},
      {platform::kFaultWrite, 2, platform::FaultKind::kFail, "area.$$i", "Error writing `%s' (28)!\n"},
      {platform::kFaultWrite, 3, platform::FaultKind::kFail, "area.bvd", "Error writing `%s' (28)!\n"},
      {platform::kFaultOpen, 2, platform::FaultKind::kFail, "area.$$i", "Error opening `%s' for read!\n"},
  };
  for (const Case& c : cases) {
    TempDir dir;
    b.Write(dir.File("area"));
    const std::vector<uint8_t> index = ReadFileBytes(dir.File("area.bvi"));
    platform::FaultEnv env;
    env.Plan(c.nth, c.mask, c.kind);
    PassRun run;
    {
      platform::ScopedEnv scoped(&env);
      run = RunPass(dir.File("area"));
    }
    char expected[512];
    std::snprintf(expected, sizeof expected, c.message.c_str(), dir.File(c.file).c_str());
    EXPECT_FALSE(run.ok) << expected;
    EXPECT_NE(run.output.find(expected), std::string::npos) << expected << run.output;
    // The new index is built beside the old one, which stays whole.
    EXPECT_EQ(ReadFileBytes(dir.File("area.bvi")), index) << expected;
    EXPECT_FALSE(testing::PathExists(dir.File("area.$$i"))) << expected;
  }
}

// What the repair knows of the area it built (the held data file, the
// date keys) serves instead of a walk of the chain: the area comes out the
// same, byte for byte, with the same output.  When the BaseHeader or the
// index do not agree with it, the chain is walked instead.
struct BuiltRun {
  PassRun run;
  std::vector<uint8_t> data;
  std::vector<uint8_t> index;
};

BuiltRun RunOn(const AreaBuilder& b, const std::vector<uint32_t>* keys) {
  TempDir dir;
  b.Write(dir.File("area"));
  BuiltRun result;
  if (keys == nullptr) {
    result.run = RunPass(dir.File("area"));
  } else {
    platform::OpenOptions options;
    options.access = platform::Access::kReadWrite;
    options.share = platform::Share::kDenyAll;
    BuiltArea built;
    built.data_fd = platform::GetEnv()->Open(dir.File("area.bvd"), options);
    EXPECT_GE(built.data_fd, 0);
    for (uint32_t key : *keys) built.messages.push_back(StoredMessage{key, 0});
    ::testing::internal::CaptureStdout();
    const bool ok = RunFinalPass(dir.File("area"), &built);
    result.run = {ok, ::testing::internal::GetCapturedStdout()};
    platform::GetEnv()->Close(built.data_fd);
  }
  result.data = ReadFileBytes(dir.File("area.bvd"));
  result.index = ReadFileBytes(dir.File("area.bvi"));
  return result;
}

TEST(FinalPassTest, TheChainTheRepairKnowsServesInsteadOfAWalk) {
  AreaBuilder b;
  std::vector<uint32_t> keys;
  for (int i = 0; i < 23; ++i) {
    // Mostly rising dates, a few far too late, two without an arrival date.
    const int day = i % 7 == 3 ? 27 : 1 + i;
    MessageSpec m = Dated(std::string("m").append(std::to_string(i)), MakeStamp(1994, 3, day), MakeStamp(1995, 4, 1 + day % 28, i % 24));
    if (i % 11 == 5) m.header.arrived_at = DosStamp{0, 0};
    if (i == 9) m.header.attributes |= ATTR_RECEIVED;
    b.AddMessage(m);
    if (i == 12) b.AddFree(80);
    keys.push_back(DateKey(m.header));
  }
  const BuiltRun walked = RunOn(b, nullptr);
  const BuiltRun known = RunOn(b, &keys);
  ASSERT_TRUE(walked.run.ok) << walked.run.output;
  EXPECT_EQ(known.run.output, walked.run.output);
  EXPECT_TRUE(known.data == walked.data);
  EXPECT_TRUE(known.index == walked.index);

  // The keys given are the ones the pass orders by: reversed, they reverse
  // the chain, which a walk of the file would not.
  std::vector<uint32_t> reversed(keys.size());
  for (size_t i = 0; i < keys.size(); ++i) reversed[i] = static_cast<uint32_t>(keys.size() - i);
  const BuiltRun by_keys = RunOn(b, &reversed);
  ASSERT_TRUE(by_keys.run.ok);
  EXPECT_FALSE(by_keys.data == walked.data);
  ASSERT_EQ(by_keys.index.size(), walked.index.size());
  EXPECT_EQ(native::DecodeIndexRecord(by_keys.index.data()).idxofs, b.Offset(keys.size()));  // the last message
}

TEST(FinalPassTest, AChainThatDoesNotAgreeIsWalked) {
  struct Case {
    const char* name;
    std::function<void(AreaBuilder&, std::vector<uint32_t>&)> change;
  } cases[] = {
      {"a key missing", [](AreaBuilder&, std::vector<uint32_t>& k) { k.pop_back(); }},
      {"a key too many", [](AreaBuilder&, std::vector<uint32_t>& k) { k.push_back(1); }},
      {"index out of file order",
       [](AreaBuilder& b, std::vector<uint32_t>&) {
         const int32_t first = b.Offset(0);
         const int32_t second = b.Offset(1);
         b.EditIndex(0, [second](native::IndexRecord& r) { r.idxofs = second; });
         b.EditIndex(1, [first](native::IndexRecord& r) { r.idxofs = first; });
       }},
      {"index record in the BaseHeader", [](AreaBuilder& b, std::vector<uint32_t>&) {
         b.EditIndex(0, [](native::IndexRecord& r) { r.idxofs = 0; });
       }},
      {"frames closer than their headers", [](AreaBuilder& b, std::vector<uint32_t>&) {
         const int32_t near = b.Offset(1) - 10;
         b.EditIndex(2, [near](native::IndexRecord& r) { r.idxofs = near; });
       }},
      {"begin_frame elsewhere",
       [](AreaBuilder& b, std::vector<uint32_t>& k) {
         // The chain starts at the second frame: three messages, whose
         // keys are given, but the index still starts at the first.
         const int32_t second = b.Offset(1);
         b.EditBase([second](native::BaseHeader& h) {
           h.begin_frame = second;
           h.num_msg = h.high_msg = 3;
         });
         b.EditFrame(1, [](native::FrameHeader& f) { f.prev_frame = native::NULL_FRAME; });
         k.erase(k.begin());
       }},
      {"short index", [](AreaBuilder& b, std::vector<uint32_t>&) { b.KeepIndexRecords(2); }},
  };
  for (const Case& c : cases) {
    AreaBuilder b;
    std::vector<uint32_t> keys;
    for (int i = 0; i < 4; ++i) {
      MessageSpec m = Dated(std::string("m").append(std::to_string(i)), MakeStamp(1994, 3, 1), MakeStamp(1995, 4, 9 - 2 * i));
      b.AddMessage(m);
      keys.push_back(DateKey(m.header));
    }
    c.change(b, keys);
    const BuiltRun walked = RunOn(b, nullptr);
    const BuiltRun known = RunOn(b, &keys);
    EXPECT_EQ(known.run.ok, walked.run.ok) << c.name;
    EXPECT_EQ(known.run.output, walked.run.output) << c.name;
    EXPECT_TRUE(known.data == walked.data) << c.name;
    EXPECT_TRUE(known.index == walked.index) << c.name;
  }
}

// The old 8125-message limit is gone.
TEST(FinalPassTest, TwentyThousandMessages) {
  AreaBuilder b;
  const int kCount = 20000;
  for (int i = 0; i < kCount; ++i) {
    // Newest first in the file, so the pass reverses the whole chain.
    const int day = kCount - i;
    MessageSpec m = Msg("A", "B", std::to_string(day), "t");
    m.header.arrived_at = MakeStamp(1990 + day / 366, 1 + (day / 31) % 12, 1 + day % 28, day % 24);
    m.header.written_at = m.header.arrived_at;
    b.AddMessage(m);
  }
  TempDir dir;
  b.Write(dir.File("area"));
  const PassRun run = RunPass(dir.File("area"));
  ASSERT_TRUE(run.ok);
  const testing::AreaContents after = testing::ReadArea(dir.File("area"));
  EXPECT_EQ(after.messages.size(), static_cast<size_t>(kCount));
  EXPECT_EQ(after.index.size(), static_cast<size_t>(kCount));
  EXPECT_EQ(after.base.uid, static_cast<uint32_t>(kCount + 1));
  EXPECT_TRUE(CheckRebuiltArea(dir.File("area")).empty());
}

}  // namespace
}  // namespace brevel::bvfix
