// The benchmark generator must make what the benchmarks claim to measure:
// sound native areas with a used free chain, readable *.MSG directories,
// realistic text lengths, and damaged copies that really are damaged.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "area_damage.h"
#include "area_filler.h"
#include "core/brevel.h"
#include "message_maker.h"
#include "msg_dir_writer.h"
#include "util/area_checker.h"
#include "util/area_reader.h"
#include "util/temp_dir.h"

namespace brevel::bench {
namespace {

using ::testing::IsEmpty;
using ::testing::Not;

constexpr uint64_t kSeed = 5;

// A native area of `count` messages with `kills` of them killed and
// rewritten, as bvgen makes it.
void MakeNativeArea(const std::string& path, uint32_t count, uint32_t kills) {
  AreaHandle* area = OpenArea(path.c_str(), OPEN_CREATE, AREA_TYPE_NATIVE);
  ASSERT_NE(area, nullptr);
  MessageMaker maker(kSeed);
  Random random(kSeed);
  uint32_t serial = 1;
  EXPECT_TRUE(AddMessages(area, &maker, count, &serial));
  EXPECT_TRUE(KillAndRefill(area, &maker, &random, kills, &serial));
  EXPECT_EQ(area->num_msg, count);
  EXPECT_EQ(area->ops->CloseArea(area), 0);
}

// Texts of about 1 KiB on average (the standard areas) or of the mean
// asked for, each with the same rare long messages up to 100 KiB.
TEST(BenchGeneratorTest, TextLengthsAverageTheMeanAskedForWithALongTail) {
  struct Case {
    uint32_t text_kib;
    uint32_t least_mean, most_mean;
  };
  for (const Case& c : {Case{1, 700, 1600}, Case{3, 2600, 4000}}) {
    MessageMaker maker(kSeed, DateOrder::kArrival, c.text_kib);
    uint64_t total = 0;
    uint32_t longest = 0, long_texts = 0;
    constexpr uint32_t kSamples = 20000;
    for (uint32_t i = 0; i < kSamples; ++i) {
      const uint32_t length = maker.TextLength();
      total += length;
      longest = std::max(longest, length);
      if (length > 32 * 1024) ++long_texts;
      ASSERT_GE(length, 1u);
    }
    EXPECT_GT(total / kSamples, c.least_mean) << c.text_kib;
    EXPECT_LT(total / kSamples, c.most_mean) << c.text_kib;
    EXPECT_LE(longest, kLongestText) << c.text_kib;
    EXPECT_GT(long_texts, 0u) << c.text_kib;
  }
}

// Dates as a tosser's area has them: valid, and in the order the messages
// arrive (those without an arrival date were written when they entered the
// area).  Shuffled dates are in no order at all.
TEST(BenchGeneratorTest, DatesFollowArrivalOrAreShuffled) {
  const auto sort_key = [](const MessageHeader& h) {
    const DosStamp& stamp = (h.arrived_at.date | h.arrived_at.time) != 0 ? h.arrived_at : h.written_at;
    return (static_cast<uint32_t>(stamp.date) << 16) | stamp.time;
  };
  for (const DateOrder order : {DateOrder::kArrival, DateOrder::kShuffled}) {
    MessageMaker maker(kSeed, order);
    uint32_t previous = 0, in_order = 0, no_arrival = 0;
    constexpr uint32_t kMessages = 5000;
    for (uint32_t serial = 1; serial <= kMessages; ++serial) {
      const MessageHeader h = maker.Next(serial).header;
      const uint32_t month = (h.written_at.date >> 5) & 0x0F, day = h.written_at.date & 0x1F;
      ASSERT_TRUE(month >= 1 && month <= 12 && day >= 1 && day <= 28) << serial;
      const uint32_t key = sort_key(h);
      if (key >= previous) ++in_order;
      if ((h.arrived_at.date | h.arrived_at.time) == 0) ++no_arrival;
      previous = key;
    }
    EXPECT_GT(no_arrival, kMessages / 20);
    if (order == DateOrder::kArrival) {
      EXPECT_EQ(in_order, kMessages);
    } else {
      EXPECT_LT(in_order, kMessages * 3 / 5);
    }
  }
}

TEST(BenchGeneratorTest, NativeAreaIsSoundAndItsFreeChainIsUsed) {
  brevel::testing::TempDir dir;
  MakeNativeArea(dir.File("area"), 600, 20);
  EXPECT_THAT(brevel::testing::CheckAreaInvariants(dir.File("area")), IsEmpty());
  const auto contents = brevel::testing::ReadArea(dir.File("area"));
  EXPECT_EQ(contents.messages.size(), 600u);
  // Some of the killed frames were too small for the new messages.
  EXPECT_FALSE(contents.free.empty());
  EXPECT_EQ(contents.base.uid, 621u);
  for (const auto& frame : contents.messages) {
    ASSERT_TRUE(frame.has_message);
    EXPECT_EQ(frame.control.rfind("\x01MSGID: ", 0), 0u);
    ASSERT_FALSE(frame.text.empty());
    EXPECT_EQ(frame.text.back(), '\0');
  }
}

TEST(BenchGeneratorTest, MessageDirectoryReadsBackThroughTheLibrary) {
  brevel::testing::TempDir dir;
  MessageMaker maker(kSeed);
  ASSERT_TRUE(WriteMessageDirectory(dir.File("msgs"), &maker, 12));
  MessageMaker again(kSeed);
  std::vector<GeneratedMessage> expected;
  for (uint32_t n = 1; n <= 12; ++n) expected.push_back(again.Next(n));

  AreaHandle* area = OpenArea(dir.File("msgs").c_str(), OPEN_EXISTING, AREA_TYPE_MSG);
  ASSERT_NE(area, nullptr);
  EXPECT_EQ(area->num_msg, 12u);
  for (uint32_t n : {1u, 7u, 12u}) {
    MsgHandle* msg = area->ops->OpenMessage(area, MODE_READ, n);
    ASSERT_NE(msg, nullptr) << n;
    const GeneratedMessage& want = expected[n - 1];
    // As bvconv reads: header and control information, then the text.
    std::vector<uint8_t> text(want.text.size() + 16), control(256);
    MessageHeader header;
    area->ops->ReadMessage(msg, &header, 0, 0, nullptr, static_cast<uint32_t>(control.size()),
                           control.data());
    const uint32_t got = area->ops->ReadMessage(msg, nullptr, 0, static_cast<uint32_t>(text.size()),
                                                text.data(), 0, nullptr);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(text.data()), got), want.text) << n;
    EXPECT_STREQ(header.to_name, want.header.to_name);
    EXPECT_EQ(header.orig_addr.zone, want.header.orig_addr.zone);
    EXPECT_EQ(header.dest_addr.point, want.header.dest_addr.point);
    EXPECT_NE(std::strstr(reinterpret_cast<char*>(control.data()), "MSGID: "), nullptr);
    area->ops->CloseMessage(msg);
  }
  area->ops->CloseArea(area);
}

TEST(BenchGeneratorTest, DamagedCopyBreaksLinksFramesAndIndex) {
  brevel::testing::TempDir dir;
  MakeNativeArea(dir.File("area"), 3000, 30);
  const auto before = brevel::testing::ReadFileBytes(dir.File("area.bvd"));
  const size_t free_frames = brevel::testing::ReadArea(dir.File("area")).free.size();
  DamageReport report;
  ASSERT_TRUE(DamageArea(dir.File("area"), kSeed, &report));
  // Every frame of the sound file was walked, back to back.
  EXPECT_EQ(report.frames, 3000u + free_frames);
  EXPECT_GT(report.broken_links + report.orphans + report.wiped_ids, 0u);
  EXPECT_GT(report.garbage, 0u);
  EXPECT_GT(report.index_records, 0u);
  // Damage overwrites bytes in place; the file keeps its length.
  EXPECT_EQ(brevel::testing::ReadFileBytes(dir.File("area.bvd")).size(), before.size());
  EXPECT_THAT(brevel::testing::CheckAreaInvariants(dir.File("area")), Not(IsEmpty()));
}

}  // namespace
}  // namespace brevel::bench
