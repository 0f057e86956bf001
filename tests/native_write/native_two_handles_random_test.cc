// Two handles on one native area, as two programs hold it: one opens a new
// message or a replacement and writes it only after the other has stored,
// killed and read messages around it; sometimes the other then kills the
// message just stored and stores one of its own, and a further write through
// the first handle must be refused.  After every round each message is
// read by number through both handles and compared with a plain model (the
// messages in UID order), and the files pass the invariant checker.
//
// `make test` runs a few fixed seeds.  A longer run:
//   BV_RANDOM_SEEDS=200 BV_RANDOM_ROUNDS=300 ./native_two_handles_random_test
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <string>
#include <vector>

#include "core/brevel.h"
#include "native_write/write_helpers.h"
#include "util/area_checker.h"
#include "util/temp_dir.h"

namespace brevel::testing {
namespace {

using ::testing::IsEmpty;

struct Entry {
  uint32_t uid;
  std::string subject;
  bool pending;  // opened through the first handle and not yet written
};

class TwoHandles {
 public:
  TwoHandles(uint32_t seed, const std::string& base) : random_(seed), base_(base) {
    other_ = OpenArea(base.c_str(), OPEN_CREATE, AREA_TYPE_NATIVE);
    mine_ = OpenArea(base.c_str(), OPEN_EXISTING, AREA_TYPE_NATIVE);
    for (int i = 0; i < 6; ++i) OtherStores();
  }
  ~TwoHandles() {
    if (mine_ != nullptr) mine_->ops->CloseArea(mine_);
    if (other_ != nullptr) other_->ops->CloseArea(other_);
  }
  bool opened() const { return mine_ != nullptr && other_ != nullptr; }

  void Round() {
    // The first handle's open: a new message, or a replacement.
    std::vector<uint32_t> stored = StoredNumbers();
    const bool replace = !stored.empty() && Pick(2) == 0;
    const uint32_t number = replace ? stored[Pick(static_cast<uint32_t>(stored.size()))] : 0;
    MsgHandle* msg = mine_->ops->OpenMessage(mine_, MODE_CREATE, number);
    ASSERT_NE(msg, nullptr) << "error " << last_error;
    uint32_t uid = 0;
    if (replace) {
      uid = model_[number - 1].uid;
      model_[number - 1].pending = true;
    } else {
      uid = next_uid_++;
      model_.push_back(Entry{uid, "", true});
    }
    // The other program works around it.
    for (uint32_t k = Pick(4); k > 0; --k) {
      stored = StoredNumbers();
      switch (stored.empty() ? 0 : Pick(3)) {
        case 0: OtherStores(); break;
        case 1: OtherKills(stored[Pick(static_cast<uint32_t>(stored.size()))]); break;
        default: ExpectSubject(other_, stored[Pick(static_cast<uint32_t>(stored.size()))]); break;
      }
      if (::testing::Test::HasFatalFailure()) return;
    }
    const std::string subject = "mine " + std::to_string(++serial_);
    ASSERT_EQ(Write(msg, subject), 0) << "error " << last_error;
    Entry& mine = *FindUid(uid);
    mine.subject = subject;
    mine.pending = false;
    if (Pick(3) == 0) {
      // The message is stored whole; the other program kills it and stores
      // one of its own, which may take its frame.
      OtherKills(NumberOfUid(uid));
      OtherStores();
      ASSERT_EQ(Write(msg, "mine again"), -1);
      ASSERT_EQ(last_error, ERR_DELETED);
    }
    ASSERT_EQ(mine_->ops->CloseMessage(msg), 0);
  }

  void Check() {
    for (uint32_t n = 1; n <= model_.size(); ++n) {
      ExpectSubject(mine_, n);
      ExpectSubject(other_, n);
    }
    ASSERT_THAT(CheckAreaInvariants(base_), IsEmpty());
  }

 private:
  uint32_t Pick(uint32_t n) { return n == 0 ? 0 : static_cast<uint32_t>(random_() % n); }

  std::vector<uint32_t> StoredNumbers() const {
    std::vector<uint32_t> numbers;
    for (uint32_t n = 1; n <= model_.size(); ++n) {
      if (!model_[n - 1].pending) numbers.push_back(n);
    }
    return numbers;
  }
  Entry* FindUid(uint32_t uid) {
    for (Entry& e : model_) {
      if (e.uid == uid) return &e;
    }
    return nullptr;
  }
  uint32_t NumberOfUid(uint32_t uid) const {
    for (uint32_t n = 1; n <= model_.size(); ++n) {
      if (model_[n - 1].uid == uid) return n;
    }
    return 0;
  }

  int Write(MsgHandle* msg, const std::string& subject) {
    const TestMessage m = MakeMessage("Joe", subject, std::string(Pick(2) == 0 ? 40 : 40 + Pick(900), 'x'));
    MessageHeader header = m.header;
    return mine_->ops->WriteMessage(msg, 0, &header, reinterpret_cast<const uint8_t*>(m.text.data()),
                                    static_cast<uint32_t>(m.text.size()), static_cast<uint32_t>(m.text.size()), 0,
                                    nullptr);
  }

  void OtherStores() {
    const std::string subject = "theirs " + std::to_string(++serial_);
    ASSERT_EQ(WriteWhole(other_, 0, MakeMessage("Ann", subject, std::string(40 + Pick(300), 't'))), 0)
        << "error " << last_error;
    model_.push_back(Entry{next_uid_++, subject, false});
  }

  void OtherKills(uint32_t number) {
    ASSERT_EQ(other_->ops->KillMessage(other_, number), 0) << "error " << last_error;
    model_.erase(model_.begin() + (number - 1));
  }

  void ExpectSubject(AreaHandle* area, uint32_t number) {
    if (model_[number - 1].pending) return;
    TestMessage got;
    ASSERT_TRUE(ReadWhole(area, number, &got))
        << (area == mine_ ? "first" : "other") << " handle, message " << number << " error " << last_error;
    ASSERT_EQ(Subject(got.header), model_[number - 1].subject)
        << (area == mine_ ? "first" : "other") << " handle, message " << number;
  }

  std::mt19937 random_;
  std::string base_;
  AreaHandle* mine_ = nullptr;
  AreaHandle* other_ = nullptr;
  std::vector<Entry> model_;  // in UID order, which is the chain's
  uint32_t next_uid_ = 1;
  uint32_t serial_ = 0;
};

TEST(NativeTwoHandlesRandomTest, WritesAroundAnotherProgramsChangesMatchTheModel) {
  const uint32_t seeds = EnvNumber("BV_RANDOM_SEEDS", 40);
  const uint32_t first = EnvNumber("BV_RANDOM_FIRST_SEED", 1);
  const uint32_t rounds = EnvNumber("BV_RANDOM_ROUNDS", 60);
  for (uint32_t seed = first; seed < first + seeds; ++seed) {
    TempDir dir;
    TwoHandles run(seed, dir.File("area"));
    ASSERT_TRUE(run.opened());
    run.Check();
    for (uint32_t round = 1; round <= rounds; ++round) {
      SCOPED_TRACE(::testing::Message() << "seed " << seed << " round " << round);
      run.Round();
      if (::testing::Test::HasFatalFailure()) return;
      run.Check();
      if (::testing::Test::HasFatalFailure()) return;
    }
  }
}

}  // namespace
}  // namespace brevel::testing
