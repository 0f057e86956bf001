// The fixture the native message tests share: an area "area" written by the
// AreaBuilder into a fresh directory and opened through the library for
// the test, closed at its end.
#ifndef BREVEL_TESTS_NATIVE_KILL_AREA_FIXTURE_H_
#define BREVEL_TESTS_NATIVE_KILL_AREA_FIXTURE_H_

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "core/brevel.h"
#include "util/area_builder.h"
#include "util/area_reader.h"
#include "util/temp_dir.h"

namespace brevel::testing {

class NativeAreaTest : public ::testing::Test {
 protected:
  void TearDown() override;

  std::string base() const { return dir_.File("area"); }
  // Writes the area and opens it (the test fails when it does not open).
  AreaHandle* Open(const AreaBuilder& builder);
  // The area's files as they are now, read without the library.
  AreaContents Contents() const { return ReadArea(base()); }
  std::vector<uint8_t> DataBytes() const { return ReadFileBytes(base() + ".bvd"); }
  std::vector<uint8_t> IndexBytes() const { return ReadFileBytes(base() + ".bvi"); }

  // Messages with these UIDs, texts "text <uid>".
  static AreaBuilder WithUids(const std::vector<uint32_t>& uids);

  MsgHandle* OpenMsg(uint16_t mode, uint32_t number) {
    return area_->ops->OpenMessage(area_, mode, number);
  }
  int CloseMsg(MsgHandle* msg) { return area_->ops->CloseMessage(msg); }
  // Opens `number` for reading and answers with its whole text, or "" when
  // the open is refused.
  std::string OpenText(uint32_t number);

  TempDir dir_;
  AreaHandle* area_ = nullptr;
};

}  // namespace brevel::testing

#endif  // BREVEL_TESTS_NATIVE_KILL_AREA_FIXTURE_H_
