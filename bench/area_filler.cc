/*
 * Writes generated messages through the area's ops table. AddMessages takes the area lock itself
 * for each batch, so KillAndRefill releases its own lock before calling it. The serial is passed
 * by pointer and runs on across calls, which keeps the numbers in the messages distinct.
 */
#include "area_filler.h"

#include <algorithm>

namespace brevel::bench {

bool WriteGeneratedMessage(AreaHandle* area, const GeneratedMessage& message) {
  MsgHandle* msg = area->ops->OpenMessage(area, MODE_CREATE, 0);
  if (msg == nullptr) return false;
  MessageHeader header = message.header;
  const auto* text = reinterpret_cast<const uint8_t*>(message.text.data());
  const auto* control = reinterpret_cast<const uint8_t*>(message.control.c_str());
  const uint32_t text_length = static_cast<uint32_t>(message.text.size());
  // The text's size already counts its NUL; the control string's does not, hence the + 1.
  const int written = area->ops->WriteMessage(msg, 0, &header, text, text_length, text_length,
                                              static_cast<uint32_t>(message.control.size() + 1),
                                              control);
  // Closed even after a failed write, so that the handle is released.
  const int closed = area->ops->CloseMessage(msg);
  return written == 0 && closed == 0;
}

bool AddMessages(AreaHandle* area, MessageMaker* maker, uint32_t count, uint32_t* serial) {
  uint32_t done = 0;
  while (done < count) {
    if (area->ops->LockArea(area) != 0) return false;
    // For a count of 25000 the batches are 10000, 10000 and 5000.
    const uint32_t batch = std::min(kBatchMessages, count - done);
    bool ok = true;
    for (uint32_t i = 0; i < batch && ok; ++i) {
      ok = WriteGeneratedMessage(area, maker->Next((*serial)++));
    }
    // The unlock comes first in the test so that it also runs after a failed message.
    if (area->ops->UnlockArea(area) != 0 || !ok) return false;
    done += batch;
  }
  return true;
}

bool KillAndRefill(AreaHandle* area, MessageMaker* maker, Random* random, uint32_t kills,
                   uint32_t* serial) {
  if (kills == 0) return true;
  if (area->ops->LockArea(area) != 0) return false;
  bool ok = true;
  // num_msg is read again for each kill because the valid numbers shrink. Stopping at one message
  // keeps the area from being emptied.
  for (uint32_t i = 0; i < kills && ok && area->num_msg > 1; ++i) {
    ok = area->ops->KillMessage(area, 1 + random->Below(area->num_msg)) == 0;
  }
  if (area->ops->UnlockArea(area) != 0 || !ok) return false;
  return AddMessages(area, maker, kills, serial);
}

}  // namespace brevel::bench
