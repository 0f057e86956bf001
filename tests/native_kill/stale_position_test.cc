// A handle whose current position was filled before another handle or
// another process changed the area: numbers that moved never lead it to
// another message than the one they now stand for, relative moves go on
// from the message it was at, and kills and rewrites act on the frame the
// index names.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "core/brevel.h"
#include "native_kill/area_fixture.h"
#include "util/area_checker.h"

namespace brevel::testing {
namespace {

// Where the change comes from: a second handle of this process, or a
// process of its own that has ended before the first handle goes on.
enum class Changer { kSecondHandle, kOtherProcess };

std::string ChangerName(Changer changer) {
  return changer == Changer::kSecondHandle ? "SecondHandle" : "OtherProcess";
}

// Runs `change` on an area handle of its own, in this process or in a
// child; true when it returned true.
bool ChangeArea(Changer changer, const std::string& base, const std::function<bool(AreaHandle*)>& change) {
  auto run = [&]() {
    AreaHandle* other = OpenArea(base.c_str(), OPEN_EXISTING, AREA_TYPE_NATIVE);
    if (other == nullptr) return false;
    const bool done = change(other);
    return other->ops->CloseArea(other) == 0 && done;
  };
  if (changer == Changer::kSecondHandle) return run();
  const pid_t child = fork();
  if (child < 0) return false;
  if (child == 0) _exit(run() ? 0 : 1);
  int status = 0;
  return waitpid(child, &status, 0) == child && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

bool Kill(AreaHandle* area, uint32_t number) { return area->ops->KillMessage(area, number) == 0; }

class StalePositionTest : public NativeAreaTest, public ::testing::WithParamInterface<Changer> {
 protected:
  // Messages with UIDs 1..6, texts "text <uid>"; message 3 is read, so its
  // neighbours are cached, then message 1 is killed elsewhere.
  void SetUpAndKillFirst() {
    ASSERT_NE(Open(WithUids({1, 2, 3, 4, 5, 6})), nullptr);
    ASSERT_EQ(OpenText(3), "text 3");
    ASSERT_TRUE(ChangeArea(GetParam(), base(), [](AreaHandle* other) { return Kill(other, 1); }));
  }

  void ExpectUids(const std::vector<uint32_t>& uids) {
    EXPECT_EQ(Contents().IndexUids(), uids);
    for (const std::string& violation : CheckAreaInvariants(base())) ADD_FAILURE() << violation;
  }

  // The subject of the message with `uid`, read through a fresh handle.
  std::string SubjectOf(uint32_t uid) {
    AreaHandle* reader = OpenArea(base().c_str(), OPEN_EXISTING, AREA_TYPE_NATIVE);
    if (reader == nullptr) return "(no area)";
    std::string subject = "(no message)";
    const uint32_t number = reader->ops->UidToNumber(reader, uid, LOOKUP_EXACT);
    MsgHandle* msg = number == 0 ? nullptr : reader->ops->OpenMessage(reader, MODE_READ, number);
    MessageHeader header{};
    if (msg != nullptr && reader->ops->ReadMessage(msg, &header, 0, 0, nullptr, 0, nullptr) == 0) {
      subject = header.subject;
    }
    if (msg != nullptr) reader->ops->CloseMessage(msg);
    reader->ops->CloseArea(reader);
    return subject;
  }
};

TEST_P(StalePositionTest, NumberLookedUpByUidOpensThatMessage) {
  SetUpAndKillFirst();
  ASSERT_EQ(area_->ops->UidToNumber(area_, 5, LOOKUP_EXACT), 4u);
  EXPECT_EQ(OpenText(4), "text 5");
  EXPECT_EQ(area_->num_msg, 5u);
}

TEST_P(StalePositionTest, ExplicitNumberOpensTheMessageNowNumberedSo) {
  SetUpAndKillFirst();
  EXPECT_EQ(OpenText(4), "text 5");
  EXPECT_EQ(OpenText(2), "text 3");
}

TEST_P(StalePositionTest, RelativeMovesGoOnFromTheMessageLastRead) {
  SetUpAndKillFirst();
  EXPECT_EQ(OpenText(NEXT_MSG), "text 4");
  EXPECT_EQ(area_->current_msg, 3u);
  EXPECT_EQ(OpenText(PREVIOUS_MSG), "text 3");
  EXPECT_EQ(OpenText(PREVIOUS_MSG), "text 2");
  EXPECT_EQ(OpenText(PREVIOUS_MSG), "");
}

TEST_P(StalePositionTest, CurrentMessageKilledElsewhereLeavesTheOneBeforeItCurrent) {
  ASSERT_NE(Open(WithUids({1, 2, 3, 4, 5})), nullptr);
  ASSERT_EQ(OpenText(3), "text 3");
  ASSERT_TRUE(ChangeArea(GetParam(), base(), [](AreaHandle* other) { return Kill(other, 3); }));
  EXPECT_EQ(OpenText(CURRENT_MSG), "text 2");
  EXPECT_EQ(OpenText(NEXT_MSG), "text 4");
}

TEST_P(StalePositionTest, KillOfANumberLookedUpByUidRemovesThatMessage) {
  for (bool lock_area : {false, true}) {
    SCOPED_TRACE(lock_area ? "under LockArea" : "without LockArea");
    SetUpAndKillFirst();
    if (lock_area) {
      ASSERT_EQ(area_->ops->LockArea(area_), 0);
    }
    const uint32_t number = area_->ops->UidToNumber(area_, 5, LOOKUP_EXACT);
    ASSERT_EQ(number, 4u);
    ASSERT_EQ(area_->ops->KillMessage(area_, number), 0) << last_error;
    if (lock_area) {
      ASSERT_EQ(area_->ops->UnlockArea(area_), 0);
    }
    ExpectUids({2, 3, 4, 6});
    EXPECT_EQ(OpenText(3), "text 4");
    ASSERT_EQ(area_->ops->CloseArea(area_), 0);
    area_ = nullptr;
  }
}

TEST_P(StalePositionTest, RewriteOfANumberLookedUpByUidChangesThatMessage) {
  SetUpAndKillFirst();
  const uint32_t number = area_->ops->UidToNumber(area_, 5, LOOKUP_EXACT);
  ASSERT_EQ(number, 4u);
  MsgHandle* msg = OpenMsg(MODE_READ_REWRITE, number);
  ASSERT_NE(msg, nullptr) << last_error;
  MessageHeader header{};
  ASSERT_EQ(area_->ops->ReadMessage(msg, &header, 0, 0, nullptr, 0, nullptr), 0u);
  std::strcpy(header.subject, "rewritten");
  ASSERT_EQ(area_->ops->WriteMessage(msg, 0, &header, nullptr, 0, 0, 0, nullptr), 0) << last_error;
  ASSERT_EQ(CloseMsg(msg), 0);
  EXPECT_EQ(SubjectOf(5), "rewritten");
  EXPECT_EQ(SubjectOf(4), "Subject");
  ExpectUids({2, 3, 4, 5, 6});
}

// A rewrite opened before another program killed the message, or replaced
// it with a new frame, no longer has a frame of its own to write into.
TEST_P(StalePositionTest, RewriteOfAMessageRemovedSinceItsOpenIsRefused) {
  struct Case {
    const char* name;
    std::function<bool(AreaHandle*)> change;
  };
  const Case cases[] = {
      {"killed", [](AreaHandle* other) { return Kill(other, 2); }},
      {"replaced",
       [](AreaHandle* other) {
         MsgHandle* msg = other->ops->OpenMessage(other, MODE_CREATE, 2);
         MessageHeader header{};
         std::strcpy(header.subject, "replacement");
         const uint8_t text[] = "a longer text than before, so the frame is a new one";
         const bool ok = msg != nullptr &&
                         other->ops->WriteMessage(msg, 0, &header, text, sizeof text, sizeof text, 0, nullptr) == 0;
         return msg != nullptr && other->ops->CloseMessage(msg) == 0 && ok;
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_NE(Open(WithUids({1, 2, 3})), nullptr);
    MsgHandle* msg = OpenMsg(MODE_REWRITE, 2);
    ASSERT_NE(msg, nullptr) << last_error;
    ASSERT_TRUE(ChangeArea(GetParam(), base(), c.change));
    MessageHeader header{};
    std::strcpy(header.subject, "too late");
    EXPECT_EQ(area_->ops->WriteMessage(msg, 0, &header, nullptr, 0, 0, 0, nullptr), -1);
    EXPECT_EQ(last_error, ERR_DELETED);
    ASSERT_EQ(CloseMsg(msg), 0);
    for (const std::string& violation : CheckAreaInvariants(base())) ADD_FAILURE() << violation;
    for (const FrameContents& frame : Contents().messages) EXPECT_STRNE(frame.message.subject, "too late");
    ASSERT_EQ(area_->ops->CloseArea(area_), 0);
    area_ = nullptr;
  }
}

// A reader walking with NEXT_MSG while a writer purges the oldest message
// for each new one sees every message that is still there, once.
TEST_P(StalePositionTest, WalkGoesOnThroughAPurgeAndSeesNewMessages) {
  ASSERT_NE(Open(WithUids({1, 2, 3, 4, 5, 6})), nullptr);
  std::vector<std::string> seen;
  for (int i = 0; i < 3; ++i) seen.push_back(OpenText(NEXT_MSG));
  ASSERT_TRUE(ChangeArea(GetParam(), base(), [](AreaHandle* other) {
    SetAreaLimits(other, 6, 0, 0xFFFFFFFFu);
    MsgHandle* msg = other->ops->OpenMessage(other, MODE_CREATE, 0);
    MessageHeader header{};
    const uint8_t text[] = {'t', 'e', 'x', 't', ' ', '7'};
    const bool ok = msg != nullptr &&
                    other->ops->WriteMessage(msg, 0, &header, text, sizeof text, sizeof text, 0, nullptr) == 0;
    return msg != nullptr && other->ops->CloseMessage(msg) == 0 && ok;
  }));
  for (std::string text = OpenText(NEXT_MSG); !text.empty(); text = OpenText(NEXT_MSG)) {
    seen.push_back(text);
  }
  EXPECT_EQ(seen, (std::vector<std::string>{"text 1", "text 2", "text 3", "text 4", "text 5",
                                            "text 6", "text 7"}));
}

INSTANTIATE_TEST_SUITE_P(Changers, StalePositionTest,
                         ::testing::Values(Changer::kSecondHandle, Changer::kOtherProcess),
                         [](const ::testing::TestParamInfo<Changer>& info) {
                           return ChangerName(info.param);
                         });

}  // namespace
}  // namespace brevel::testing
