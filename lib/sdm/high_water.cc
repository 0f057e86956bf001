// The high-water mark of a *.MSG area, kept in the reply-to field of the
// stored message 1.MSG, which other programs recognise by its sender.
#include <cstring>

#include "core/dates.h"
#include "core/library.h"
#include "platform/env.h"
#include "sdm/sdm_types.h"

namespace brevel::sdm {
namespace {

// 18 bytes; both the sender and the addressee of the high-water message.
constexpr char kHighWaterName[] = "-=|\xFF" "BrevelMail\xFF|=-";
static_assert(sizeof kHighWaterName - 1 == 18);

constexpr char kHighWaterSubject[] = "High wadda' mark";
// Private, Received, Sent, Local.
constexpr uint32_t kHighWaterAttributes = 0x0000010D;

constexpr char kHighWaterText[] =
    "NOECHO\r\r"
    "Please ignore.  This message is only used by the BrevelMail system to store\r"
    "the high water mark for each conference area."
    "\r\r\r\r\r\r\r\r\r\r\r\r\r\r\r\r\r\r\r\r\r\r\r\r\r\r\r"  // 27 CR
    "(Orvak was here!)\r\r\r";
// The text is written with its NUL.
constexpr uint32_t kHighWaterTextSize = sizeof kHighWaterText;
static_assert(kHighWaterTextSize == 177);

}  // namespace

// 1.MSG is written over, never emptied first: another program reading it
// meanwhile, or a write that fails (a full disk), finds the old message
// there, not an empty or cut file.  Its old bytes past the new end go last.
bool WriteHighWaterMessage(AreaHandle* area) {
  MsgHandle* msg = OpenMessageFile(area, MODE_CREATE, 1, /*truncate=*/false);
  if (msg == nullptr) return true;  // no message 1 to write: skipped, no error
  MessageHeader header;
  std::memset(&header, 0, sizeof header);
  std::memcpy(header.from_name, kHighWaterName, sizeof kHighWaterName);
  std::memcpy(header.to_name, kHighWaterName, sizeof kHighWaterName);
  std::memcpy(header.subject, kHighWaterSubject, sizeof kHighWaterSubject);
  header.attributes = kHighWaterAttributes;
  CurrentDosStamp(&header.written_at);
  header.arrived_at = header.written_at;
  header.orig_addr.zone = DefaultZone();
  header.dest_addr.zone = DefaultZone();
  header.reply_to = area->high_water;
  platform::Env* env = platform::GetEnv();
  const int file = AsSdm(msg)->msg_file;
  bool written = WriteMessage(msg, 0, &header, reinterpret_cast<const uint8_t*>(kHighWaterText),
                              kHighWaterTextSize, kHighWaterTextSize, 0, nullptr) == 0;
  // The message ends where the write left off.
  const int64_t end = written ? env->Seek(file, 0, platform::Whence::kCurrent) : -1;
  written = end > 0 && env->SetLength(file, end);
  if (written) SdmOf(area)->high_water_changed = false;
  CloseMessage(msg);
  return written;
}

uint32_t GetHighWater(AreaHandle* area) {
  if (!CheckArea(area)) return kAllOnes;
  if (area->high_water != kAllOnes) return area->high_water;
  MsgHandle* msg = OpenMessage(area, MODE_READ, 1);
  if (msg == nullptr) return 0;
  MessageHeader header;
  if (ReadMessage(msg, &header, 0, 0, nullptr, 0, nullptr) == kAllOnes) {
    area->high_water = 0;
  } else {
    area->high_water = std::strcmp(header.from_name, kHighWaterName) == 0 ? header.reply_to : 0;
  }
  CloseMessage(msg);
  return area->high_water;
}

int SetHighWater(AreaHandle* area, uint32_t msg_number) {
  if (!CheckArea(area)) return -1;
  if (msg_number != area->high_water) SdmOf(area)->high_water_changed = true;
  area->high_water = msg_number;
  SetError(ERR_NONE);
  return 0;
}

}  // namespace brevel::sdm
