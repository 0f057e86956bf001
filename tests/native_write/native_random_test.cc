// A long random sequence of operations on one native area, checked after
// every step against a plain model (which messages exist, in which order,
// with which UID, header, control information and text; the current
// message; the next UID; the high-water mark) and against the invariant
// checker of the area files.
//
// `make test` runs a few fixed seeds.  A longer run:
//   BV_RANDOM_SEEDS=200 BV_RANDOM_STEPS=2000 ./native_random_test
// (BV_RANDOM_FIRST_SEED picks the first seed; a failure names seed and step.)
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "core/brevel.h"
#include "native_write/write_helpers.h"
#include "util/area_checker.h"
#include "util/area_reader.h"
#include "util/temp_dir.h"

namespace brevel::testing {
namespace {

using ::testing::ElementsAreArray;
using ::testing::IsEmpty;

// Runs random operations on a real area and repeats the expected effect of each on an in-memory
// Model. The test makes a RandomRun in a fresh directory for each seed, then alternates Step,
// which draws one operation and updates model_, with Check, which compares model_ with the library
// and the files. Reading moves the area's current message, so Check changes model_.current too.
// All draws, those in Check included, come from one generator, so an added or removed Pick changes
// the rest of a seed's run.
struct ModelMessage {
  uint32_t uid;
  TestMessage message;
};

// A message's number is its index plus 1. Messages stay in UID order because new ones are only
// appended, with rising UIDs. A current of 0 stands before the first message, and a max_msg of 0
// turns the purge off.
struct Model {
  std::vector<ModelMessage> messages;
  uint32_t next_uid = 1;
  uint32_t high_water_uid = 0;
  uint32_t max_msg = 0;
  uint32_t skip_msg = 0;
  uint32_t current = 0;

  // The purge of a create-open: removes message skip + 1 until one more fits.
  void Purge() {
    if (max_msg == 0) return;
    uint32_t removed = 0;
    // With max_msg 5, skip_msg 2 and 7 messages, three are erased at index 2, leaving 4 and room
    // for the new one. The second condition protects the first skip_msg messages even if the area
    // then stays at or above max_msg.
    while (messages.size() >= max_msg && messages.size() > skip_msg) {
      messages.erase(messages.begin() + skip_msg);
      ++removed;
    }
    if (removed == 0 || current <= skip_msg) return;
    // Continuing with skip 2 and 3 removed: a current of 4 was itself purged and falls back to 2,
    // while a current of 7 still means the same message, now number 4.
    current = current <= skip_msg + removed ? skip_msg : current - removed;
  }

  void Kill(uint32_t number) {
    messages.erase(messages.begin() + (number - 1));
    // Killing the current message steps back to the one before it, so NEXT_MSG then finds the
    // message that followed the killed one.
    if (current >= number && current > 0) current -= 1;
  }

  // LOOKUP_NEXT_LOWER of the high-water UID.
  uint32_t HighWaterNumber() const {
    if (high_water_uid == 0) return 0;
    uint32_t number = 0;
    for (size_t i = 0; i < messages.size(); ++i) {
      // The mark is held as a UID, so it survives the kill of its message: with UIDs 3, 5, 9 and
      // mark 5 the number is 2, and once 5 is killed it is 1.
      if (messages[i].uid <= high_water_uid) number = static_cast<uint32_t>(i + 1);
    }
    return number;
  }
};

class RandomRun {
 public:
  RandomRun(uint32_t seed, const std::string& base) : random_(seed), base_(base) {
    area_ = OpenArea(base.c_str(), OPEN_CREATE, AREA_TYPE_NATIVE);
  }
  ~RandomRun() {
    if (area_ != nullptr) area_->ops->CloseArea(area_);
  }
  bool opened() const { return area_ != nullptr; }

  void Step() {
    const uint32_t n = static_cast<uint32_t>(model_.messages.size());
    const uint32_t choice = Pick(100);
    // An empty area must take this branch, since the others would call Pick(0) or need an existing
    // message.
    if (choice < 30 || n == 0) {
      CreateNew();
    } else if (choice < 45) {
      Replace(1 + Pick(n));
    } else if (choice < 55) {
      // Rewrites take 10 of the 100 draws, replacements 15 and creations 30.
      Rewrite(1 + Pick(n));
    } else if (choice < 70 + (n > 30 ? 15 : 0)) {
      // Above 30 messages the kill range grows from 55-69 to 55-84, which keeps the area from
      // growing on, at the cost of limit and high-water changes.
      Kill(1 + Pick(n));
    } else if (choice < 78) {
      ChangeLimits();
    } else if (choice < 86) {
      SetHighWater(Pick(n + 1));
    } else if (choice < 92) {
      ToggleLock();
    } else {
      MoveCurrent(Pick(n + 1));
    }
  }

  // Everything the model knows, through the library and in the files.
  void Check() {
    const uint32_t n = static_cast<uint32_t>(model_.messages.size());
    ASSERT_EQ(area_->num_msg, n);
    // Must come before any read below, because those reads move the current message.
    ASSERT_EQ(area_->current_msg, model_.current);
    ASSERT_EQ(area_->ops->GetNextUid(area_), model_.next_uid);
    ASSERT_EQ(area_->ops->GetHighWater(area_), model_.HighWaterNumber());
    if (model_.current != 0) {
      ExpectMessageAt(CURRENT_MSG, model_.current);
      // With current 2 of 5, the first call reads message 2 and the second message 3; the second
      // needs the position the first one left.
      if (model_.current < n) ExpectMessageAt(NEXT_MSG, model_.current + 1);
    }
    for (uint32_t number = 1; number <= n; ++number) {
      const ModelMessage& expected = model_.messages[number - 1];
      TestMessage got;
      ASSERT_TRUE(ReadWhole(area_, number, &got, 512 + Pick(4096))) << "message " << number << " error " << last_error;
      ASSERT_EQ(Subject(got.header), Subject(expected.message.header)) << "message " << number;
      ASSERT_EQ(got.header.attributes, expected.message.header.attributes) << "message " << number;
      ASSERT_EQ(got.header.stored_uid, 0u);
      ASSERT_EQ(got.control, expected.message.control) << "message " << number;
      // Compared inside ASSERT_TRUE so that a failure does not print both texts.
      ASSERT_TRUE(got.text == expected.message.text) << "message " << number;
      ASSERT_EQ(area_->ops->NumberToUid(area_, number), expected.uid) << "message " << number;
      // After the loop the current message is the last one, so in a non-empty area each Step
      // starts from there.
      model_.current = number;
    }
    if (locked_) return;  // the index file is brought up to date at UnlockArea
    ASSERT_THAT(CheckAreaInvariants(base_), IsEmpty());
    std::vector<uint32_t> uids;
    for (const ModelMessage& m : model_.messages) uids.push_back(m.uid);
    ASSERT_THAT(ReadArea(base_).IndexUids(), ElementsAreArray(uids));
  }

 private:
  // Gives 0 to bound - 1; bound must not be 0.
  uint32_t Pick(uint32_t bound) { return static_cast<uint32_t>(random_() % bound); }

  TestMessage RandomMessage() {
    static const char* const kNames[] = {"Joe", "Sysop", "ALL", "Frank Smith", "\xe9l\xe8ve", "Grete Bauer"};
    std::string text(Pick(4) == 0 ? Pick(20) : Pick(2000), '\0');
    for (char& c : text) c = static_cast<char>(' ' + Pick(95));
    std::string control;
    if (Pick(2) == 0) control = "\x01MSGID: 2:2/" + std::to_string(Pick(1000)) + " " + std::to_string(random_());
    // The serial number makes each subject unique within a run, so comparing subjects is enough to
    // tell messages apart.
    TestMessage m = MakeMessage(kNames[Pick(6)], std::string("s").append(std::to_string(serial_++)), text, control);
    m.header.attributes = Pick(3) == 0 ? ATTR_RECEIVED | 0x0100 : 0x0001;
    return m;
  }

  // Writes `m` through an open MODE_CREATE handle: header and control first,
  // the text in random pieces with the append flag, sometimes with bytes
  // past the total text length (which are cut off).
  void WriteInPieces(MsgHandle* msg, const TestMessage& m) {
    MessageHeader header = m.header;
    const uint32_t total = static_cast<uint32_t>(m.text.size());
    // The control length counts the terminating zero, but an absent control is 0, not 1.
    const uint32_t clen = m.control.empty() ? 0 : static_cast<uint32_t>(m.control.size() + 1);
    std::string text = m.text;
    // Added after total was taken: a text of 100 bytes sends 108 with total still 100, and the
    // model keeps the 100.
    if (Pick(5) == 0) text += "overflow";
    const auto* bytes = reinterpret_cast<const uint8_t*>(text.data());
    // Half the time the first call carries no text at all; otherwise it may carry any part up to
    // the whole, and the loop below then has nothing left to do.
    const uint32_t first = Pick(2) == 0 ? 0 : Pick(static_cast<uint32_t>(text.size()) + 1);
    ASSERT_EQ(area_->ops->WriteMessage(msg, 0, &header, bytes, first, total, clen,
                                       reinterpret_cast<const uint8_t*>(m.control.c_str())), 0)
        << "error " << last_error;
    for (size_t at = first; at < text.size();) {
      const uint32_t piece = std::min<uint32_t>(1 + Pick(1500), static_cast<uint32_t>(text.size() - at));
      ASSERT_EQ(area_->ops->WriteMessage(msg, 1, nullptr, bytes + at, piece, total, 0, nullptr), 0);
      at += piece;
    }
  }

  void CreateNew() {
    // Number 0 and any number above num_msg both mean a new message.
    const uint32_t number = Pick(2) == 0 ? 0 : area_->num_msg + 1 + Pick(3);
    MsgHandle* msg = area_->ops->OpenMessage(area_, MODE_CREATE, number);
    ASSERT_NE(msg, nullptr) << "error " << last_error;
    // The open itself purges and uses up a UID, so both are modelled before it is decided whether
    // the message gets written.
    model_.Purge();
    // An abandoned message still costs its UID: if it took 8, the next one gets 9.
    const uint32_t uid = model_.next_uid++;
    if (Pick(10) == 0) {
      ASSERT_EQ(area_->ops->CloseMessage(msg), 0);  // never written: the number goes back
      return;
    }
    const TestMessage m = RandomMessage();
    WriteInPieces(msg, m);
    ASSERT_EQ(area_->ops->CloseMessage(msg), 0);
    model_.messages.push_back({uid, m});
  }

  void Replace(uint32_t number) {
    MsgHandle* msg = area_->ops->OpenMessage(area_, MODE_CREATE, number);
    ASSERT_NE(msg, nullptr) << "error " << last_error;
    if (Pick(6) == 0) {
      ASSERT_EQ(area_->ops->CloseMessage(msg), 0);  // never written: the old one stays
      return;
    }
    const TestMessage m = RandomMessage();
    WriteInPieces(msg, m);
    ASSERT_EQ(area_->ops->CloseMessage(msg), 0);
    // Only the content changes. The UID, the position and the next UID stay, and there is no
    // purge.
    model_.messages[number - 1].message = m;
  }

  // The frame never grows: a longer text than the old one is refused.
  void Rewrite(uint32_t number) {
    MsgHandle* msg = area_->ops->OpenMessage(area_, Pick(2) == 0 ? MODE_REWRITE : MODE_READ_REWRITE, number);
    ASSERT_NE(msg, nullptr) << "error " << last_error;
    // The open alone moves the current message, even if the write is then refused.
    model_.current = number;
    TestMessage& old = model_.messages[number - 1].message;
    const uint32_t old_length = static_cast<uint32_t>(old.text.size());
    // Ranges from 0 to old_length + 19, so both outcomes occur: for an old length of 100, lengths
    // 101 to 119 must fail.
    const uint32_t length = Pick(old_length + 20);
    TestMessage m = RandomMessage();
    m.text.resize(length, 'r');
    const uint32_t clen = old.control.empty() ? 0 : static_cast<uint32_t>(old.control.size() + 1);
    const int result = area_->ops->WriteMessage(msg, 0, &m.header, reinterpret_cast<const uint8_t*>(m.text.data()),
                                                length, length, clen,
                                                reinterpret_cast<const uint8_t*>(old.control.c_str()));
    if (length > old_length) {
      ASSERT_EQ(result, -1);
      ASSERT_EQ(last_error, ERR_TOO_BIG);
    } else {
      ASSERT_EQ(result, 0) << "error " << last_error;
      old.header = m.header;
      // A shorter text overwrites only the start and the old tail remains: "XY" over "abcdef"
      // gives "XYcdef".
      old.text.replace(0, length, m.text);
    }
    ASSERT_EQ(area_->ops->CloseMessage(msg), 0);
  }

  void Kill(uint32_t number) {
    ASSERT_EQ(area_->ops->KillMessage(area_, number), 0) << "error " << last_error;
    model_.Kill(number);
  }

  void ChangeLimits() {
    // The limits take effect at the next new message, not here. skip may exceed max, which
    // exercises the protected case of the purge.
    const uint32_t max = Pick(3) == 0 ? 0 : 1 + Pick(12);
    const uint32_t skip = Pick(2) == 0 ? 0 : Pick(5);
    SetAreaLimits(area_, max, skip, 0xFFFFFFFFu);
    model_.max_msg = max;
    model_.skip_msg = skip;
  }

  void SetHighWater(uint32_t number) {
    ASSERT_EQ(area_->ops->SetHighWater(area_, number), 0);
    model_.high_water_uid = number == 0 ? 0 : model_.messages[number - 1].uid;
  }

  void ToggleLock() {
    ASSERT_EQ(locked_ ? area_->ops->UnlockArea(area_) : area_->ops->LockArea(area_), 0);
    // Reached only if the call succeeded, so locked_ follows the area's real state.
    locked_ = !locked_;
  }

  void MoveCurrent(uint32_t number) {
    MsgHandle* msg = area_->ops->OpenMessage(area_, MODE_READ, number);
    if (number == 0) {
      ASSERT_EQ(msg, nullptr);  // number 0 rewinds
    } else {
      ASSERT_NE(msg, nullptr);
      ASSERT_EQ(area_->ops->CloseMessage(msg), 0);
    }
    model_.current = number;
  }

  void ExpectMessageAt(uint32_t relative, uint32_t number) {
    // `relative` is what the library is asked for, `number` the absolute number it should resolve
    // to.
    MsgHandle* msg = area_->ops->OpenMessage(area_, MODE_READ, relative);
    ASSERT_NE(msg, nullptr) << "message " << number << " error " << last_error;
    MessageHeader header;
    // Asks for the header only, with no text or control buffer, so 0 text bytes are returned.
    ASSERT_EQ(area_->ops->ReadMessage(msg, &header, 0, 0, nullptr, 0, nullptr), 0u);
    ASSERT_EQ(area_->ops->CloseMessage(msg), 0);
    ASSERT_EQ(Subject(header), Subject(model_.messages[number - 1].message.header)) << "message " << number;
    model_.current = number;
  }

  std::mt19937 random_;
  std::string base_;
  AreaHandle* area_ = nullptr;
  Model model_;
  bool locked_ = false;
  uint32_t serial_ = 0;
};

TEST(NativeRandomTest, RandomOperationsMatchTheModel) {
  const uint32_t seeds = EnvNumber("BV_RANDOM_SEEDS", 3);
  const uint32_t first = EnvNumber("BV_RANDOM_FIRST_SEED", 1);
  const uint32_t steps = EnvNumber("BV_RANDOM_STEPS", 150);
  for (uint32_t seed = first; seed < first + seeds; ++seed) {
    TempDir dir;
    // Declared after dir, so the area is closed before the directory object is destroyed.
    RandomRun run(seed, dir.File("area"));
    ASSERT_TRUE(run.opened());
    for (uint32_t step = 1; step <= steps; ++step) {
      SCOPED_TRACE(::testing::Message() << "seed " << seed << " step " << step);
      run.Step();
      // A failed ASSERT leaves only the helper it stands in, so the test has to look for it here
      // before going on.
      if (::testing::Test::HasFatalFailure()) return;
      run.Check();
      if (::testing::Test::HasFatalFailure()) return;
    }
  }
}

}  // namespace
}  // namespace brevel::testing
