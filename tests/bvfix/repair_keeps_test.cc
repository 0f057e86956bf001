// What a repair keeps of the damaged area besides its messages: the limits
// and the high-water mark of its BaseHeader, UIDs that agree between every
// MessageHeader and the index, and counts printed whole.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "core/brevel.h"
#include "core/coding.h"
#include "fix_run.h"
#include "rebuilt_area_check.h"
#include "native/bv_format.h"
#include "util/area_builder.h"
#include "util/area_checker.h"
#include "util/area_reader.h"
#include "util/temp_dir.h"

namespace brevel::bvfix {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;
using testing::AreaBuilder;
using testing::MakeStamp;
using testing::MessageSpec;
using testing::Msg;
using testing::TempDir;

const char kSettingsLost[] =
    "The damaged BaseHeader is unreadable: max_msg, skip_msg, keep_days and high_water are 0.\n";
const char kHighWaterLost[] = "The damaged index is unreadable: high_water is 0.\n";

MessageSpec OnDay(const std::string& subject, int day, uint32_t uid = 0) {
  MessageSpec m = Msg("Sender", "Reader", subject, subject + " text\r");
  m.header.arrived_at = MakeStamp(1996, 5, day, 10, 0, 0);
  m.uid = uid;
  return m;
}

// Four messages in date order with the UIDs 10, 20, 30 and 40, a free
// frame among them, and the limits a sysop set.
AreaBuilder AreaWithSettings(uint32_t high_water) {
  AreaBuilder b;
  b.AddMessage(OnDay("a", 1, 10));
  b.AddMessage(OnDay("b", 2, 20));
  b.AddFree(60);
  b.AddMessage(OnDay("c", 3, 30));
  b.AddMessage(OnDay("d", 4, 40));
  b.EditBase([high_water](native::BaseHeader& h) {
    h.max_msg = 500;
    h.skip_msg = 10;
    h.keep_days = 30;
    h.high_water = high_water;
  });
  return b;
}

TEST(RepairKeepsTest, LimitsComeBackFromALibraryHeaderOnly) {
  struct Case {
    const char* name;
    std::function<void(AreaBuilder&)> damage;
    bool kept;
  };
  const Case cases[] = {
      {"header as the library writes it", [](AreaBuilder&) {}, true},
      {"len overwritten", [](AreaBuilder& b) { b.EditBase([](native::BaseHeader& h) { h.len = 0x2020; }); }, false},
      {"sz_bvhdr overwritten", [](AreaBuilder& b) { b.EditBase([](native::BaseHeader& h) { h.sz_bvhdr = 0; }); },
       false},
      {"reserved bytes not zero", [](AreaBuilder& b) { b.PatchData(200, {'x', 'y'}); }, false},
      {"header overwritten with text", [](AreaBuilder& b) { b.PatchData(0, std::vector<uint8_t>(100, 'T')); },
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    AreaBuilder b = AreaWithSettings(20);
    c.damage(b);
    TempDir dir;
    b.Write(dir.File("area"));
    const FixRun run = RunFix({dir.File("area")});
    ASSERT_EQ(run.code, 0) << run.output;
    const testing::AreaContents area = testing::ReadArea(dir.File("area"));
    ASSERT_EQ(area.Subjects(), (std::vector<std::string>{"a", "b", "c", "d"}));
    EXPECT_EQ(area.base.max_msg, c.kept ? 500u : 0u);
    EXPECT_EQ(area.base.skip_msg, c.kept ? 10u : 0u);
    EXPECT_EQ(area.base.keep_days, c.kept ? 30u : 0u);
    // UID 20 was the second message; the rebuilt area numbers it 2.
    EXPECT_EQ(area.base.high_water, c.kept ? 2u : 0u);
    EXPECT_EQ(run.output.find(kSettingsLost) != std::string::npos, !c.kept) << run.output;
    EXPECT_THAT(testing::CheckAreaInvariants(dir.File("area")), IsEmpty());
  }
}

// The mark stays between the same messages: it becomes the number of
// messages of the damaged index at or below it.
TEST(RepairKeepsTest, HighWaterMarkFollowsItsMessages) {
  struct Case {
    uint32_t damaged_mark;
    uint32_t repaired_mark;
  };
  for (const Case& c : {Case{0, 0}, Case{10, 1}, Case{25, 2}, Case{40, 4}, Case{1000, 4}, Case{9, 0}}) {
    SCOPED_TRACE(c.damaged_mark);
    TempDir dir;
    AreaWithSettings(c.damaged_mark).Write(dir.File("area"));
    const FixRun run = RunFix({dir.File("area")});
    ASSERT_EQ(run.code, 0) << run.output;
    EXPECT_EQ(testing::ReadArea(dir.File("area")).base.high_water, c.repaired_mark);
    // The library reads the mark back as the same message number.
    AreaHandle* area = OpenArea(dir.File("area").c_str(), OPEN_EXISTING, AREA_TYPE_NATIVE);
    ASSERT_NE(area, nullptr);
    EXPECT_EQ(area->ops->GetHighWater(area), c.repaired_mark);
    area->ops->CloseArea(area);
  }
}

TEST(RepairKeepsTest, WithoutAnIndexTheLimitsStayAndTheMarkIsCleared) {
  TempDir dir;
  AreaWithSettings(20).Write(dir.File("area"));
  ASSERT_EQ(std::remove(dir.File("area.bvi").c_str()), 0);
  const FixRun run = RunFix({dir.File("area")});
  ASSERT_EQ(run.code, 0) << run.output;
  const testing::AreaContents area = testing::ReadArea(dir.File("area"));
  EXPECT_EQ(area.base.max_msg, 500u);
  EXPECT_EQ(area.base.high_water, 0u);
  EXPECT_NE(run.output.find(kHighWaterLost), std::string::npos) << run.output;
  EXPECT_EQ(run.output.find(kSettingsLost), std::string::npos);
}

// Messages that lay in the damaged file in another order than their dates
// get new UIDs; their headers must say so too, or the library's next
// rewrite in place would put the old UID into the index.
TEST(RepairKeepsTest, StoredUidsAgreeWithTheIndexAndSurviveARewriteInPlace) {
  AreaBuilder b;
  b.AddMessage(OnDay("c", 3));
  b.AddFree(40);
  b.AddMessage(OnDay("a", 1));
  b.AddMessage(OnDay("d", 4));
  b.AddMessage(OnDay("b", 2));
  TempDir dir;
  b.Write(dir.File("area"));
  ASSERT_EQ(RunFix({dir.File("area")}).code, 0);
  const testing::AreaContents repaired = testing::ReadArea(dir.File("area"));
  ASSERT_THAT(repaired.Subjects(), ElementsAre("a", "b", "c", "d"));
  EXPECT_THAT(testing::CheckAreaInvariants(dir.File("area")), IsEmpty());

  AreaHandle* area = OpenArea(dir.File("area").c_str(), OPEN_EXISTING, AREA_TYPE_NATIVE);
  ASSERT_NE(area, nullptr);
  for (uint32_t number = 1; number <= 4; ++number) {
    SCOPED_TRACE(number);
    MsgHandle* msg = area->ops->OpenMessage(area, MODE_READ_REWRITE, number);
    ASSERT_NE(msg, nullptr);
    MessageHeader header;
    ASSERT_NE(area->ops->ReadMessage(msg, &header, 0, 0, nullptr, 0, nullptr), 0xFFFFFFFFu);
    header.attributes |= ATTR_RECEIVED;
    const uint32_t length = area->ops->GetTextLength(msg);
    ASSERT_EQ(area->ops->WriteMessage(msg, 0, &header, nullptr, 0, length, 0, nullptr), 0);
    ASSERT_EQ(area->ops->CloseMessage(msg), 0);
    EXPECT_EQ(area->ops->NumberToUid(area, number), number);
    EXPECT_EQ(area->ops->UidToNumber(area, number, LOOKUP_EXACT), number);
  }
  area->ops->CloseArea(area);

  EXPECT_THAT(testing::CheckAreaInvariants(dir.File("area")), IsEmpty());
  const testing::AreaContents rewritten = testing::ReadArea(dir.File("area"));
  EXPECT_THAT(rewritten.Subjects(), ElementsAre("a", "b", "c", "d"));
  EXPECT_THAT(rewritten.IndexUids(), ElementsAre(1u, 2u, 3u, 4u));
  for (const testing::FrameContents& f : rewritten.messages) {
    EXPECT_EQ(f.message.attributes & ATTR_RECEIVED, ATTR_RECEIVED);
  }
}

// The repair gives each header the UID it foresees for it, and the final
// pass writes only those it foresaw wrong: whatever the order of the dates,
// every header ends with the UID of its index record.
TEST(RepairKeepsTest, EveryHeaderEndsWithItsIndexUidWhateverTheOrderOfTheDates) {
  constexpr int kMessages = 1500;  // enough for shuffled dates to stop the forecast
  const auto minute = [](int m) { return MakeStamp(1996, 1 + m / 40000, 1 + m / 1440 % 27, m / 60 % 24, m % 60, 0); };
  struct Case {
    std::string name;
    std::function<int(int)> minute_of;  // the arrival minute of message i
  };
  const std::vector<Case> cases = {
      {"in order, a few late", [](int i) { return i % 97 == 5 ? 30000 + i % 13 : i; }},
      {"a batch of late ones", [](int i) { return i >= 200 && i < 260 ? 29000 + i : i; }},
      {"one too early", [](int i) { return i == 700 ? 0 : 10 + i; }},
      {"reversed", [](int i) { return kMessages - i; }},
      {"shuffled", [](int i) { return (i * 7919) % kMessages; }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    AreaBuilder b;
    for (int i = 0; i < kMessages; ++i) {
      MessageSpec m = Msg("Sender", "Reader", std::string("m").append(std::to_string(i)), "text\r");
      m.header.arrived_at = minute(c.minute_of(i));
      b.AddMessage(m);
    }
    TempDir dir;
    b.Write(dir.File("area"));
    const FixRun run = RunFix({dir.File("area")});
    ASSERT_EQ(run.code, 0) << run.output.substr(0, 300);
    EXPECT_THAT(CheckRebuiltArea(dir.File("area")), IsEmpty());
  }
}

// The counts pass 32767 without turning negative: a file of nothing but
// frame headers, 33000 free ones and 33000 of an unknown type.
TEST(RepairKeepsTest, ClosingCountsArePrintedWhole) {
  constexpr int kEach = 33000;
  std::vector<uint8_t> data(native::kBaseHeaderSize, 0);
  for (uint16_t type : {native::FRAME_TYPE_FREE, uint16_t{7}}) {
    for (int i = 0; i < kEach; ++i) {
      native::FrameHeader frame;
      frame.frame_type = type;
      uint8_t raw[native::kFrameHeaderSize];
      native::EncodeFrameHeader(frame, raw);
      data.insert(data.end(), raw, raw + sizeof raw);
    }
  }
  TempDir dir;
  testing::WriteFileBytes(dir.File("area.bvd"), data);
  const FixRun run = RunFix({dir.File("area")});
  ASSERT_EQ(run.code, 0) << run.output.substr(0, 300);
  EXPECT_NE(run.output.find("Free frame headers:    33000\n"
                            "Damaged frame headers: 33000\n"
                            "Repaired frames:       0\n"),
            std::string::npos)
      << run.output.substr(run.output.size() > 300 ? run.output.size() - 300 : 0);
}

}  // namespace
}  // namespace brevel::bvfix
