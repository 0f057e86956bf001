/*
 * Builds an area on disk, opens it through the library and keeps the one handle in area_, which
 * the helpers use and teardown closes.
 */
#include "native_kill/area_fixture.h"

namespace brevel::testing {

void NativeAreaTest::TearDown() {
  // Null when the test opened nothing or the open failed; a test that closes the area itself must
  // null area_ first.
  if (area_ != nullptr) {
    EXPECT_EQ(area_->ops->CloseArea(area_), 0);
  }
  area_ = nullptr;
}

AreaHandle* NativeAreaTest::Open(const AreaBuilder& builder) {
  builder.Write(base());
  area_ = OpenArea(base().c_str(), OPEN_EXISTING, AREA_TYPE_NATIVE);
  EXPECT_NE(area_, nullptr) << "last_error " << last_error;
  return area_;
}

AreaBuilder NativeAreaTest::WithUids(const std::vector<uint32_t>& uids) {
  AreaBuilder builder;
  for (uint32_t uid : uids) {
    MessageSpec message =
        Msg("From", "To " + std::to_string(uid), "Subject", "text " + std::to_string(uid));
    message.uid = uid;
    builder.AddMessage(message);
  }
  return builder;
}

std::string NativeAreaTest::OpenText(uint32_t number) {
  MsgHandle* msg = OpenMsg(MODE_READ, number);
  if (msg == nullptr) return "";
  // One byte more than the text, so the buffer is never empty: length 5 gives 6 bytes.
  std::vector<uint8_t> buffer(area_->ops->GetTextLength(msg) + 1);
  const uint32_t got =
      area_->ops->ReadMessage(msg, nullptr, 0, buffer.size(), buffer.data(), 0, nullptr);
  EXPECT_NE(got, 0xFFFFFFFFu) << "reading message " << number;
  EXPECT_EQ(CloseMsg(msg), 0);
  // As a length, this failure value would run far past the buffer.
  if (got == 0xFFFFFFFFu) return "";
  return std::string(buffer.begin(), buffer.begin() + got);
}

}  // namespace brevel::testing
