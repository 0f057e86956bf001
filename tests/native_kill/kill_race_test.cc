// Two processes on one native area, each after LibraryInit (the byte-range
// lock in force), in a randomized but bounded run.  The first writes new
// messages (each purging the oldest one past the protected ones once the
// area is full) and kills messages; the second walks the area, reads,
// kills and rewrites messages.  Each message carries its UID in its
// subject and text.
//
// A kill is made the way a program kills the message a user chose: the
// UID is looked up under LockArea, its number taken with UidToNumber and
// the number killed; the killer then checks that exactly that UID left the
// area.  Reads under LockArea check that the number found by UID opens
// that message.  Rewrites in place go without LockArea, against messages
// that the other process may kill or purge meanwhile: they either rewrite
// the message they opened or fail.  Afterwards the area passes the checker
// and every message is whole and carries its own UID.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "core/brevel.h"
#include "platform/env.h"
#include "util/area_checker.h"
#include "util/area_reader.h"
#include "util/lock_retry.h"
#include "util/temp_dir.h"

namespace brevel::testing {
namespace {

constexpr int kSteps = 120;
constexpr uint32_t kMaxMsg = 24;
constexpr uint32_t kSkipMsg = 2;

std::string TextOf(uint32_t uid) {
  // Texts of different lengths, so that frames are reused unevenly.
  return "text of " + std::to_string(uid) + std::string(uid * 37 % 300, '.');
}

// "u<uid>", or "r<uid>" once rewritten.
bool SubjectNamesUid(const char* subject, uint32_t uid) {
  const std::string expected = std::to_string(uid);
  return (subject[0] == 'u' || subject[0] == 'r') && expected == subject + 1;
}

// What one process did, counted, and the first thing that went wrong.
struct Tally {
  int created = 0, kills = 0, reads = 0, rewrites = 0, rewrites_refused = 0, walked = 0, busy = 0;
  std::string fault;
  std::vector<uint32_t> killed;
};

class Actor {
 public:
  Actor(AreaHandle* area, unsigned seed) : area_(area), random_(seed) {}

  // Creates a message whose subject and text carry its UID.
  void Create() {
    MsgHandle* msg = nullptr;
    if (!WithRetries([&] { return (msg = ops().OpenMessage(area_, MODE_CREATE, 0)) != nullptr; })) {
      return Fault("create-open", last_error);
    }
    const uint32_t uid = GetMessageUid(msg);
    if (uid == 0) Fault("new message without UID", 0);
    MessageHeader header{};
    std::snprintf(header.subject, sizeof header.subject, "u%u", static_cast<unsigned>(uid));
    std::strcpy(header.to_name, "All");
    const std::string text = TextOf(uid);
    const auto* bytes = reinterpret_cast<const uint8_t*>(text.data());
    const uint32_t length = static_cast<uint32_t>(text.size());
    if (!WithRetries([&] { return ops().WriteMessage(msg, 0, &header, bytes, length, length, 0, nullptr) == 0; })) {
      Fault("write of UID " + std::to_string(uid), last_error);
    }
    if (ops().CloseMessage(msg) != 0) Fault("close", last_error);
    tally_.created += 1;
  }

  // Under LockArea: a UID chosen at random, its number looked up, that
  // number killed; exactly that UID must have left the area.
  void Kill() {
    if (!Lock()) return;

    const std::vector<uint32_t> before = Uids();
    if (before.size() > kSkipMsg + 1) {
      const uint32_t uid = before[Pick(before.size())];
      const uint32_t number = ops().UidToNumber(area_, uid, LOOKUP_EXACT);
      if (number == 0) {
        Fault("UidToNumber of a listed UID", last_error);
      } else if (ops().KillMessage(area_, number) != 0) {
        // The other process has created the message and not yet written it.
        if (last_error != ERR_SHARING) Fault("kill", last_error);
        tally_.busy += 1;
      } else {
        std::vector<uint32_t> expected = before;
        expected.erase(std::find(expected.begin(), expected.end(), uid));
        if (Uids() != expected) Fault("the kill of UID " + std::to_string(uid) + " removed another message", 0);
        tally_.kills += 1;
        tally_.killed.push_back(uid);
      }
    }
    Unlock();
  }

  // Under LockArea: the number of a UID opens the message with that UID.
  void ReadByUid() {
    if (!Lock()) return;
    const std::vector<uint32_t> uids = Uids();
    if (!uids.empty()) {
      const uint32_t uid = uids[Pick(uids.size())];
      const uint32_t number = ops().UidToNumber(area_, uid, LOOKUP_EXACT);
      MsgHandle* msg = number == 0 ? nullptr : ops().OpenMessage(area_, MODE_READ, number);
      if (msg == nullptr) {
        // Only a message the other process is still creating has no frame.
        if (number == 0 || (last_error != ERR_NOT_FOUND && last_error != ERR_SHARING)) {
          Fault("open of UID " + std::to_string(uid), last_error);
        }
        tally_.busy += 1;
      } else {
        CheckMessage(msg, uid);
        if (GetMessageUid(msg) != uid) Fault("GetMessageUid of UID " + std::to_string(uid), 0);
        ops().CloseMessage(msg);
        tally_.reads += 1;
      }
    }
    Unlock();
  }

  // Without any lock: the next message of the walk (from the start again
  // after the last).  Another process may free the message between the
  // open and the read, so only an open that fails for a reason of its own
  // is a fault.
  void Walk() {
    MsgHandle* msg = ops().OpenMessage(area_, MODE_READ, NEXT_MSG);
    if (msg == nullptr) {
      if (last_error != ERR_NOT_FOUND && last_error != ERR_SHARING && last_error != ERR_DELETED) {
        Fault("walk from message " + std::to_string(area_->current_msg), last_error);
      }
      MsgHandle* rewound = ops().OpenMessage(area_, MODE_READ, 0);
      if (rewound != nullptr) Fault("open of number 0", 0);
      return;
    }
    tally_.walked += 1;
    ops().CloseMessage(msg);
  }

  // Without any lock: the current message (or a message at random) opened
  // to be rewritten, its header read and written back with the subject
  // marked.  Between the open and the write the other process may kill or
  // purge it: the write then fails and writes nothing.
  void Rewrite() {
    const uint32_t count = area_->num_msg;
    if (count == 0) return;
    const uint32_t number = random_() % 2 == 0 && area_->current_msg != 0 ? CURRENT_MSG : 1 + Pick(count);
    MsgHandle* msg = ops().OpenMessage(area_, MODE_READ_REWRITE, number);
    if (msg == nullptr) return;  // gone or busy meanwhile
    MessageHeader header{};
    if (ops().ReadMessage(msg, &header, 0, 0, nullptr, 0, nullptr) == 0) {
      // A header that names another UID was read after the other process
      // freed the message and gave its frame to a new one: the write must
      // be refused then.
      const bool frame_taken = !SubjectNamesUid(header.subject, GetMessageUid(msg));
      usleep(random_() % 400);  // room for the other process
      header.subject[0] = 'r';
      if (ops().WriteMessage(msg, 0, &header, nullptr, 0, 0, 0, nullptr) == 0) {
        if (frame_taken) Fault(std::string("rewrite into a frame taken by ") + header.subject, 0);
        tally_.rewrites += 1;
      } else if (last_error == ERR_DELETED || last_error == ERR_SHARING) {
        tally_.rewrites_refused += 1;
      } else {
        Fault("rewrite", last_error);
      }
    }
    ops().CloseMessage(msg);
  }

  const Tally& tally() const { return tally_; }
  bool failed() const { return !tally_.fault.empty(); }
  uint32_t Pick(size_t count) { return static_cast<uint32_t>(random_() % count); }

 private:
  OperationTable& ops() { return *area_->ops; }

  void Fault(const std::string& what, unsigned code) {
    if (tally_.fault.empty()) tally_.fault = what + " (" + std::to_string(code) + ")";
  }

  bool Lock() {
    if (WithRetries([&] { return ops().LockArea(area_) == 0; })) return true;
    Fault("LockArea", last_error);
    return false;
  }
  void Unlock() {
    if (ops().UnlockArea(area_) != 0) Fault("UnlockArea", last_error);
  }

  // Every UID in number order, through the library (the lock is held).
  std::vector<uint32_t> Uids() {
    std::vector<uint32_t> uids;
    for (uint32_t n = 1; n <= area_->num_msg; ++n) uids.push_back(ops().NumberToUid(area_, n));
    return uids;
  }

  void CheckMessage(MsgHandle* msg, uint32_t uid) {
    MessageHeader header{};
    std::vector<uint8_t> text(1024);
    const uint32_t got = ops().ReadMessage(msg, &header, 0, static_cast<uint32_t>(text.size()), text.data(), 0, nullptr);
    if (got == 0xFFFFFFFFu) return Fault("read of UID " + std::to_string(uid), last_error);
    if (!SubjectNamesUid(header.subject, uid)) Fault(std::string("UID ") + std::to_string(uid) + " opened " + header.subject, 0);
    if (std::string(text.begin(), text.begin() + got) != TextOf(uid)) Fault("text of UID " + std::to_string(uid), 0);
  }

  AreaHandle* area_;
  std::mt19937 random_;
  Tally tally_;
};

// The body of one process: `writer` creates and kills, the other walks,
// reads, kills and rewrites.  Writes its tally to `report`; the exit code
// is 0 when nothing went wrong.
int RunActor(const std::string& base, bool writer, unsigned seed, const std::string& report) {
  ShortSleepEnv env;
  platform::ScopedEnv scoped(&env);
  InitRecord init{};
  LibraryInit(&init);
  AreaHandle* area = OpenExistingWithRetries(base);
  if (area == nullptr) {
    return 2;
  }
  Actor actor(area, seed);
  for (int step = 0; step < kSteps && !actor.failed(); ++step) {
    const uint32_t roll = actor.Pick(100);
    if (writer) {
      if (roll < 65) {
        actor.Create();
      } else {
        actor.Kill();
      }
    } else if (roll < 40) {
      actor.Walk();
    } else if (roll < 60) {
      actor.ReadByUid();
    } else if (roll < 75) {
      actor.Kill();
    } else {
      actor.Rewrite();
    }
  }
  const bool closed = area->ops->CloseArea(area) == 0;
  LibraryTerm();
  const Tally& t = actor.tally();
  std::ofstream out(report);
  out << "created " << t.created << " kills " << t.kills << " reads " << t.reads << " rewrites " << t.rewrites
      << " refused " << t.rewrites_refused << " walked " << t.walked << " busy " << t.busy << "\n";
  for (uint32_t uid : t.killed) out << uid << "\n";
  if (!t.fault.empty()) out << "FAULT " << t.fault << "\n";
  return t.fault.empty() && closed ? 0 : 1;
}

class KillRaceTest : public ::testing::TestWithParam<unsigned> {};

TEST_P(KillRaceTest, EveryKillRemovesTheMessageItsUidNamed) {
  TempDir dir;
  const std::string base = dir.File("area");
  AreaHandle* area = OpenArea(base.c_str(), OPEN_CREATE, AREA_TYPE_NATIVE);
  ASSERT_NE(area, nullptr);
  Actor setup(area, GetParam());
  for (uint32_t i = 0; i < kMaxMsg - 4; ++i) setup.Create();
  ASSERT_FALSE(setup.failed()) << setup.tally().fault;
  ASSERT_EQ(SetAreaLimitsChecked(area, kMaxMsg, kSkipMsg, 0xFFFFFFFFu), 0);
  ASSERT_EQ(area->ops->CloseArea(area), 0);

  const std::string reports[2] = {dir.File("writer.txt"), dir.File("reader.txt")};
  pid_t children[2];
  for (int c = 0; c < 2; ++c) {
    children[c] = fork();
    ASSERT_GE(children[c], 0);
    if (children[c] == 0) _exit(RunActor(base, c == 0, GetParam() * 7 + c, reports[c]));
  }
  std::set<uint32_t> killed;
  for (int c = 0; c < 2; ++c) {
    int status = 0;
    ASSERT_EQ(waitpid(children[c], &status, 0), children[c]);
    std::ifstream in(reports[c]);
    std::string summary;
    std::getline(in, summary);
    RecordProperty(c == 0 ? "writer" : "reader", summary);
    std::cout << (c == 0 ? "writer: " : "reader: ") << summary << "\n";
    for (std::string line; std::getline(in, line);) {
      EXPECT_EQ(line.rfind("FAULT", 0), std::string::npos) << (c == 0 ? "writer: " : "reader: ") << line;
      if (!line.empty() && line[0] != 'F') killed.insert(static_cast<uint32_t>(std::stoul(line)));
    }
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0) << (c == 0 ? "writer" : "reader");
  }

  EXPECT_THAT(CheckAreaInvariants(base), ::testing::IsEmpty());
  const AreaContents files = ReadArea(base);
  const std::vector<uint32_t> uids = files.IndexUids();
  ASSERT_EQ(uids.size(), files.messages.size());
  EXPECT_LE(uids.size(), kMaxMsg);
  for (size_t k = 0; k < uids.size(); ++k) {
    const FrameContents& frame = files.messages[k];
    EXPECT_TRUE(SubjectNamesUid(frame.message.subject, uids[k])) << frame.message.subject << " at UID " << uids[k];
    EXPECT_EQ(frame.text, TextOf(uids[k])) << "UID " << uids[k];
    EXPECT_EQ(killed.count(uids[k]), 0u) << "UID " << uids[k] << " was killed";
  }
}

INSTANTIATE_TEST_SUITE_P(Seeds, KillRaceTest, ::testing::Values(1u, 2u, 3u, 4u));

}  // namespace
}  // namespace brevel::testing
