// Faults the fuzz targets found, each shown on the smallest fixture that
// has it.  The inputs as the fuzzer found them are replayed by
// fuzz_regressions_test.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "core/brevel.h"
#include "native/bv_format.h"
#include "util/area_builder.h"
#include "util/temp_dir.h"

namespace brevel::fuzz {
namespace {

using testing::AreaBuilder;
using testing::Msg;
using testing::TempDir;

// Writes a new message into an area whose BaseHeader was edited; returns
// the result of WriteMessage.
int WriteNewMessage(const std::string& base_path) {
  AreaHandle* area = OpenArea(base_path.c_str(), OPEN_EXISTING, AREA_TYPE_NATIVE);
  if (area == nullptr) return -100;
  MsgHandle* msg = area->ops->OpenMessage(area, MODE_CREATE, 0);
  int result = -200;
  if (msg != nullptr) {
    MessageHeader header{};
    std::strcpy(header.to_name, "Sysop");
    static const uint8_t kText[] = "Hi.\r";
    result = area->ops->WriteMessage(msg, 0, &header, kText, 4, 4, 0, nullptr);
    area->ops->CloseMessage(msg);
  }
  area->ops->CloseArea(area);
  return result;
}

struct ChainEndCase {
  const char* name;
  AreaBuilder::BaseEdit edit;
};

// A header whose begin_frame is set while last_frame is 0 (or the other
// way round) passes the open; linking a new message at the chain's end
// used to stop the program with a failed internal check.  It is a damaged
// file: the write fails with ERR_BAD_FILE and the program goes on.
TEST(DamagedHeaderWriteTest, ChainEndsThatDisagreeFailTheWrite) {
  const ChainEndCase cases[] = {
      {"no last frame", [](native::BaseHeader& h) { h.last_frame = 0; }},
  };
  for (const ChainEndCase& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    AreaBuilder b;
    b.AddMessage(Msg("Joe", "Sysop", "One", "First.\r"));
    b.AddMessage(Msg("Joe", "Sysop", "Two", "Second.\r"));
    b.EditBase(c.edit);
    b.Write(dir.File("area"));

    EXPECT_EQ(WriteNewMessage(dir.File("area")), -1);
    EXPECT_EQ(last_error, ERR_BAD_FILE);
  }
}

}  // namespace
}  // namespace brevel::fuzz
