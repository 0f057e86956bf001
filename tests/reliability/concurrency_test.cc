// Programs racing each other on one area: several writer processes and
// several reader processes at once, all after LibraryInit (locks on), for
// a bounded time, while BVINFO and BVSET (the real programs) run against
// the same area.  Readers only ever see a whole message (its text carries
// a checksum of itself, its subject names writer and sequence) or one of
// the defined errors; at the end the area passes the invariant checker and
// holds exactly the messages the writers reported written, each once.
//
// The race runs for about two seconds; BV_STRESS_SECONDS=<n> runs it for
// n seconds.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "core/brevel.h"
#include "platform/env.h"
#include "reliability/model_message.h"
#include "reliability/recovery.h"
#include "reliability/stress_time.h"
#include "util/area_checker.h"
#include "util/lock_retry.h"
#include "util/temp_dir.h"

namespace brevel::testing {
namespace {

using ::testing::IsEmpty;

constexpr int kWriters = 3;
constexpr int kReaders = 3;

double SecondsSince(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

ModelMessage RaceMessage(int writer, uint32_t seq) {
  std::mt19937 random(static_cast<uint32_t>(writer) * 104729u + seq);
  return MakeModelMessage(writer, seq, 10 + random() % 2500, random() % 3 == 0);
}

// A writer: new messages until the time is up; a sequence number goes to
// the pipe once its message is written and closed.
[[noreturn]] void RunWriter(const std::string& base, int writer, double seconds, int report) {
  ShortSleepEnv env;
  platform::ScopedEnv scoped(&env);
  InitRecord init{};
  LibraryInit(&init);
  AreaHandle* area = OpenExistingWithRetries(base);
  if (area == nullptr) {
    _exit(10);
  }
  const auto start = std::chrono::steady_clock::now();
  for (uint32_t seq = 1; SecondsSince(start) < seconds; ++seq) {
    const ModelMessage m = RaceMessage(writer, seq);
    MsgHandle* msg = nullptr;
    if (!WithRetries([&] { return (msg = area->ops->OpenMessage(area, MODE_CREATE, 0)) != nullptr; })) _exit(11);
    MessageHeader header = ModelHeader(m);
    const auto* text = reinterpret_cast<const uint8_t*>(m.text.data());
    const auto length = static_cast<uint32_t>(m.text.size());
    const auto* control = reinterpret_cast<const uint8_t*>(m.control.c_str());
    const uint32_t control_length = m.control.empty() ? 0 : static_cast<uint32_t>(m.control.size() + 1);
    if (!WithRetries([&] {
          return area->ops->WriteMessage(msg, 0, &header, text, length, length, control_length, control) == 0;
        })) {
      _exit(12);
    }
    if (area->ops->CloseMessage(msg) != 0) _exit(13);
    if (write(report, &seq, sizeof seq) != sizeof seq) _exit(14);
  }
  if (area->ops->CloseArea(area) != 0) _exit(15);
  LibraryTerm();
  _exit(0);
}

bool DefinedReadError(uint16_t error) {
  return error == ERR_SHARING || error == ERR_DELETED || error == ERR_NOT_FOUND || error == ERR_BAD_FILE;
}

// A reader: passes over every message of the area, opening it anew for
// each pass; anything but a whole message or a defined error goes to the
// pipe as a line of text.  Exit code 0 when all was well.
[[noreturn]] void RunReader(const std::string& base, double seconds, int report) {
  ShortSleepEnv env;
  platform::ScopedEnv scoped(&env);
  InitRecord init{};
  LibraryInit(&init);
  int bad = 0;
  auto complain = [&](const std::string& what) {
    ++bad;
    const std::string line = what + "\n";
    if (write(report, line.data(), line.size()) < 0) _exit(20);
  };
  const auto start = std::chrono::steady_clock::now();
  std::vector<uint8_t> text(70000), control(1000);
  uint32_t whole = 0;
  while (SecondsSince(start) < seconds && bad < 5) {
    AreaHandle* area = OpenArea(base.c_str(), OPEN_EXISTING, AREA_TYPE_NATIVE);
    if (area == nullptr) {
      if (!DefinedReadError(last_error)) complain("open area: error " + std::to_string(last_error));
      usleep(500);
      continue;
    }
    for (uint32_t n = 1; n <= area->num_msg && bad < 5; ++n) {
      MsgHandle* msg = area->ops->OpenMessage(area, MODE_READ, n);
      if (msg == nullptr) {
        if (!DefinedReadError(last_error)) complain("open " + std::to_string(n) + ": error " + std::to_string(last_error));
        continue;
      }
      const uint32_t text_length = area->ops->GetTextLength(msg);
      const uint32_t control_length = area->ops->GetControlLength(msg);
      MessageHeader header{};
      if (text_length > text.size() || control_length > control.size()) {
        complain("message " + std::to_string(n) + ": lengths " + std::to_string(text_length) + ", " +
                 std::to_string(control_length));
      } else {
        const uint32_t got = area->ops->ReadMessage(msg, &header, 0, text_length, text.data(), control_length,
                                                    control.data());
        if (got == 0xFFFFFFFFu) {
          if (!DefinedReadError(last_error)) complain("read " + std::to_string(n) + ": error " + std::to_string(last_error));
        } else {
          const std::string subject(header.subject, strnlen(header.subject, sizeof header.subject));
          const std::string body(reinterpret_cast<const char*>(text.data()), got);
          if (!IsWholeModelText(subject, body)) {
            complain("message " + std::to_string(n) + " '" + subject + "' is not whole (" + std::to_string(got) +
                     " bytes)");
          } else {
            ++whole;
          }
        }
      }
      area->ops->CloseMessage(msg);
    }
    area->ops->CloseArea(area);
  }
  LibraryTerm();
  const std::string summary = "whole " + std::to_string(whole) + "\n";
  if (write(report, summary.data(), summary.size()) < 0) _exit(20);
  _exit(bad == 0 ? 0 : 1);
}

// BVINFO and BVSET, the real programs, one after another until the time
// is up.  BVSET keeps the limits that let nothing be purged.
[[noreturn]] void RunTools(const std::string& base, double seconds, int report) {
  const auto start = std::chrono::steady_clock::now();
  int runs = 0;
  while (SecondsSince(start) < seconds) {
    const std::string bvinfo = std::string(BVINFO_PATH) + " '" + base + "' < /dev/null > /dev/null 2>&1";
    const std::string bvset = std::string(BVSET_PATH) + " '" + base + "' 0 0 " + std::to_string(runs % 90) +
                              " < /dev/null > /dev/null 2>&1";
    // Their exit codes may say that the area was busy; what counts is
    // that the area stays sound.
    if (std::system(bvinfo.c_str()) == -1 || std::system(bvset.c_str()) == -1) _exit(21);
    ++runs;
  }
  const std::string summary = "tools " + std::to_string(runs) + "\n";
  if (write(report, summary.data(), summary.size()) < 0) _exit(20);
  _exit(0);
}

std::string ReadAll(int fd) {
  std::string text;
  char buffer[4096];
  ssize_t n;
  while ((n = read(fd, buffer, sizeof buffer)) > 0) text.append(buffer, static_cast<size_t>(n));
  return text;
}

TEST(ConcurrencyTest, WritersReadersAndToolsOnOneArea) {
  const double seconds = StressSeconds(2.0);
  TempDir dir;
  const std::string base = dir.File("area");
  {
    AreaHandle* area = OpenArea(base.c_str(), OPEN_CREATE, AREA_TYPE_NATIVE);
    ASSERT_NE(area, nullptr);
    ASSERT_EQ(area->ops->CloseArea(area), 0);
  }
  struct Child {
    pid_t pid;
    int pipe;
    std::string role;
  };
  std::vector<Child> children;
  auto start_child = [&](const std::string& role, const std::function<void(int)>& body) {
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    const pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      close(fds[0]);
      body(fds[1]);
      _exit(30);
    }
    close(fds[1]);
    children.push_back({pid, fds[0], role});
  };
  for (int w = 1; w <= kWriters; ++w) {
    start_child("writer " + std::to_string(w), [&](int fd) { RunWriter(base, w, seconds, fd); });
  }
  for (int r = 1; r <= kReaders; ++r) {
    start_child("reader " + std::to_string(r), [&](int fd) { RunReader(base, seconds, fd); });
  }
  start_child("tools", [&](int fd) { RunTools(base, seconds, fd); });

  RecoveryModel model;
  size_t written = 0;
  std::string reports;
  for (Child& child : children) {
    const std::string report = ReadAll(child.pipe);
    close(child.pipe);
    int status = 0;
    ASSERT_EQ(waitpid(child.pid, &status, 0), child.pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0)
        << child.role << " ended with status " << status << ":\n" << report;
    if (child.role.rfind("writer ", 0) == 0) {
      const int writer = std::stoi(child.role.substr(7));
      for (size_t at = 0; at + sizeof(uint32_t) <= report.size(); at += sizeof(uint32_t)) {
        uint32_t seq;
        std::memcpy(&seq, report.data() + at, sizeof seq);
        model.Require(RaceMessage(writer, seq));
        ++written;
      }
    } else {
      reports += child.role + ": " + report;
    }
  }
  ASSERT_THAT(CheckAreaInvariants(base), IsEmpty());
  EXPECT_THAT(CompareWithModel(StoredMessages(base), model), IsEmpty());
  EXPECT_EQ(StoredMessages(base).size(), written);
  std::printf("%d writers wrote %zu messages; %d readers; %s", kWriters, written, kReaders, reports.c_str());
}

}  // namespace
}  // namespace brevel::testing
