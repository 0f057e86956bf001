// A reader that keeps a native area open reads it through views of the data
// file, with no system call per message, and still gets what a read(2) at
// that moment would: every change another program makes (a rewrite in
// place, a kill, a purge, new messages past the old end of the file) shows
// at the next read, exactly as a fresh open that reads with ReadAt gives
// it.  The views stay within the head and one window however large the
// area; an Env that makes no views, or refuses one, gets the same results
// through ReadAt.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "core/brevel.h"
#include "native/bv_types.h"
#include "native_write/write_helpers.h"
#include "platform/env.h"
#include "platform/fault_env.h"
#include "platform/file_view.h"
#include "util/temp_dir.h"

namespace brevel::testing {
namespace {

using platform::FileView;

std::string TextOf(int i, size_t length) {
  std::string text = std::string("message ").append(std::to_string(i)) + " ";
  while (text.size() < length) text += static_cast<char>('a' + (text.size() * 7 + i) % 26);
  return text;
}

// Every message as `area` reads it now: subject and text, or the error.
std::vector<std::string> ReadEvery(AreaHandle* area) {
  // Opening number 0 rewinds and takes in what others changed.
  area->ops->OpenMessage(area, MODE_READ, 0);
  std::vector<std::string> out;
  for (uint32_t n = 1; n <= area->num_msg; ++n) {
    TestMessage m;
    if (ReadWhole(area, n, &m)) {
      out.push_back(Subject(m.header) + "|" + m.control + "|" + m.text);
    } else {
      out.push_back(std::string("error ").append(std::to_string(last_error)));
    }
  }
  return out;
}

// What a fresh open reading with ReadAt only (an Env that makes no views)
// gets.
std::vector<std::string> ReadEveryWithReadAt(const std::string& base) {
  platform::FaultEnv no_views;
  platform::ScopedEnv scoped(&no_views);
  AreaHandle* area = OpenArea(base.c_str(), OPEN_EXISTING, AREA_TYPE_NATIVE);
  if (area == nullptr) return {"cannot open"};
  std::vector<std::string> out = ReadEvery(area);
  EXPECT_EQ(no_views.views_made(), 0u);
  area->ops->CloseArea(area);
  return out;
}

// Runs `change` on its own open of the area in a child process.
void ChangeInAnotherProcess(const std::string& base, const std::function<int(AreaHandle*)>& change) {
  const pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    AreaHandle* area = OpenArea(base.c_str(), OPEN_EXISTING, AREA_TYPE_NATIVE);
    const int rc = area == nullptr ? -1 : change(area);
    const int closed = area == nullptr ? -1 : area->ops->CloseArea(area);
    _exit(rc == 0 && closed == 0 ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "the change failed";
}

std::string BuildArea(const TempDir& dir, int messages, size_t length) {
  const std::string base = dir.File("area");
  AreaHandle* area = OpenArea(base.c_str(), OPEN_CREATE, AREA_TYPE_NATIVE);
  EXPECT_NE(area, nullptr);
  if (area == nullptr) return base;
  area->ops->LockArea(area);
  for (int i = 1; i <= messages; ++i) {
    EXPECT_EQ(WriteWhole(area, 0, MakeMessage("All", std::string("m").append(std::to_string(i)), TextOf(i, length), "\001MSGID: 1")), 0);
  }
  area->ops->UnlockArea(area);
  EXPECT_EQ(area->ops->CloseArea(area), 0);
  return base;
}

struct Change {
  const char* name;
  std::function<int(AreaHandle*)> run;
  // What the reader must see afterwards (beyond matching a fresh open).
  std::function<void(const std::vector<std::string>&)> check;
};

int RewriteSecondInPlace(AreaHandle* area) {
  MsgHandle* msg = area->ops->OpenMessage(area, MODE_REWRITE, 2);
  if (msg == nullptr) return -1;
  const std::string text(TextOf(2, 1500).size(), 'R');
  TestMessage m = MakeMessage("All", "rewritten", "");
  const auto* bytes = reinterpret_cast<const uint8_t*>(text.data());
  const uint32_t length = static_cast<uint32_t>(text.size());
  const int rc = area->ops->WriteMessage(msg, 0, &m.header, bytes, length, length, 0, nullptr);
  return area->ops->CloseMessage(msg) == 0 ? rc : -1;
}

int AddMessages(AreaHandle* area) {
  for (int i = 0; i < 3; ++i) {
    // The last is larger than a window.
    const size_t length = i == 2 ? FileView::kDefaultWindow + 1000 : 3000;
    if (WriteWhole(area, 0, MakeMessage("All", std::string("new").append(std::to_string(i)), TextOf(100 + i, length))) != 0) return -1;
  }
  return 0;
}

TEST(ReadViewTest, ChangesByAnotherProcessShowAtTheNextRead) {
  const Change changes[] = {
      {"RewriteInPlace", RewriteSecondInPlace,
       [](const std::vector<std::string>& got) {
         ASSERT_GE(got.size(), 2u);
         EXPECT_EQ(got[1].substr(0, 10), "rewritten|");
         EXPECT_EQ(got[1].back(), 'R');
       }},
      {"Kill", [](AreaHandle* a) { return a->ops->KillMessage(a, 3); },
       [](const std::vector<std::string>& got) {
         ASSERT_EQ(got.size(), 2999u);
         EXPECT_EQ(got[2].substr(0, 3), "m4|");
       }},
      {"Purge",
       [](AreaHandle* a) {
         SetAreaLimits(a, 2000, 0, 0);
         return WriteWhole(a, 0, MakeMessage("All", "purging", "text"));
       },
       [](const std::vector<std::string>& got) {
         ASSERT_LE(got.size(), 2001u);  // the oldest went
         ASSERT_FALSE(got.empty());
         const std::string oldest = std::string("m").append(std::to_string(3002 - got.size())) + "|";
         EXPECT_EQ(got.front().substr(0, oldest.size()), oldest);
         EXPECT_EQ(got.back().substr(0, 8), "purging|");
       }},
      {"NewMessagesPastTheEnd", AddMessages,
       [](const std::vector<std::string>& got) {
         ASSERT_EQ(got.size(), 3003u);
         EXPECT_EQ(got[3000].substr(0, 5), "new0|");
         EXPECT_EQ(got[3002].size(), std::string("new2||").size() + FileView::kDefaultWindow + 1000);
       }},
  };
  TempDir original_dir;
  // Larger than a window: the reader's window has moved on by the end.
  const std::string original = BuildArea(original_dir, 3000, 1500);  // about 5 MiB
  for (const Change& change : changes) {
    SCOPED_TRACE(change.name);
    TempDir dir;
    const std::string base = dir.File("area");
    for (const char* extension : {".bvd", ".bvi"}) {
      WriteFileBytes(base + extension, ReadFileBytes(original + extension));
    }
    AreaHandle* area = OpenArea(base.c_str(), OPEN_EXISTING, AREA_TYPE_NATIVE);
    ASSERT_NE(area, nullptr);
    ASSERT_EQ(ReadEvery(area), ReadEveryWithReadAt(base));
    EXPECT_GT(native::BvdOf(area)->view.mapped_bytes(), 0u);  // the reader reads through views

    ChangeInAnotherProcess(base, change.run);
    const std::vector<std::string> got = ReadEvery(area);
    EXPECT_EQ(got, ReadEveryWithReadAt(base));
    change.check(got);
    EXPECT_EQ(area->ops->CloseArea(area), 0);
  }
}

// Reading a large area costs no read per message, and no more than the
// head and one window are ever in view.  An Env that refuses views (the
// first, or one later) leaves the reads to ReadAt with the same results.
TEST(ReadViewTest, ViewsAreFewBoundedAndOptional) {
  TempDir dir;
  const std::string base = BuildArea(dir, 3500, 1500);  // about 6 MiB
  const std::vector<std::string> expected = ReadEveryWithReadAt(base);
  ASSERT_EQ(expected.size(), 3500u);

  struct Case {
    const char* name;
    uint64_t refused_view;  // 0: none
  };
  const Case cases[] = {{"views", 0}, {"first view refused", 1}, {"second view refused", 2}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    platform::FaultEnv env;
    env.set_allow_views(true);
    platform::ScopedEnv scoped(&env);
    AreaHandle* area = OpenArea(base.c_str(), OPEN_EXISTING, AREA_TYPE_NATIVE);
    ASSERT_NE(area, nullptr);
    env.Plan(c.refused_view, platform::kFaultMap | platform::kFaultRead);
    EXPECT_EQ(ReadEvery(area), expected);
    EXPECT_LE(env.peak_mapped_bytes(), FileView::kHeadBytes + FileView::kDefaultWindow);
    if (c.refused_view == 0) {
      // A view for the head and one per window: a few calls for 3500 messages.
      EXPECT_LE(env.calls(), 12u);
    } else {
      EXPECT_TRUE(env.fired());
      EXPECT_EQ(env.mapped_bytes(), 0u);
      EXPECT_GE(env.calls(), 3500u);  // every message read with ReadAt
    }
    EXPECT_EQ(area->ops->CloseArea(area), 0);
    EXPECT_EQ(env.mapped_bytes(), 0u);
  }
}

}  // namespace
}  // namespace brevel::testing
