#include "repair_area.h"

#include <algorithm>
#include <cstdio>
#include <new>

#include "final_pass.h"
#include "native/bv_write.h"

namespace brevel::bvfix {

bool RepairArea::Create(const std::string& repair_path) {
  area_ = OpenArea(repair_path.c_str(), OPEN_CREATE, AREA_TYPE_NATIVE);
  if (area_ == nullptr) return false;
  // Without the lock every message would load and write back the index on
  // its own; the result is not needed, the writes work either way.
  area_->ops->LockArea(area_);
  return true;
}

bool RepairArea::Store(const SalvagedMessage& message) {
  MsgHandle* msg = area_->ops->OpenMessage(area_, MODE_CREATE, 0);
  if (msg == nullptr) {
    std::printf("Error opening message for write!  Aborting...\n");
    return false;
  }
  // The library writes its own copy; ATTR_UID_STORED and stored_uid are
  // replaced there.
  MessageHeader header = message.header;
  const uint32_t key = DateKey(message.header);
  // The forecast goes on either way, to take over where the UIDs foreseen
  // end.
  const uint32_t forecast = forecast_.Next(key);
  const uint32_t foreseen = foreseen_.Next(key);
  const uint32_t header_uid = foreseen != 0 ? foreseen : forecast;
  native::SetHeaderUid(msg, header_uid);
  const int written =
      area_->ops->WriteMessage(msg, 0, &header, message.text, message.text_length, message.text_length,
                               message.control_length, message.control);
  area_->ops->CloseMessage(msg);
  if (written == -1) {
    std::printf("Error writing message!  (Out of disk space?)\n");
    return false;
  }
  if (stored_complete_) {
    try {
      // Room for a large page of them at once: growing through the heap
      // would fault every page of each copy in.
      if (stored_.size() == stored_.capacity()) {
        stored_.reserve(std::max(2 * stored_.capacity(), platform::kLargePageSize / sizeof(StoredMessage)));
      }
      stored_.push_back(StoredMessage{key, header_uid});
    } catch (const std::bad_alloc&) {
      stored_complete_ = false;
      platform::LargeVector<StoredMessage>().swap(stored_);
    }
  }
  return true;
}

void RepairArea::TakeStoredMessages(platform::LargeVector<StoredMessage>* messages) {
  // After memory ran out, stored_ was emptied and stays so.
  messages->swap(stored_);
}

void RepairArea::KeepSettings(const KeptSettings& kept) {
  if (!kept.header_usable) return;
  // Set once every message is in: a limit in force during the scan would
  // purge salvaged messages.
  SetAreaLimits(area_, kept.max_msg, kept.skip_msg, kept.keep_days);
  const uint32_t mark = std::min(kept.high_water_number, area_->num_msg);
  if (mark != 0) area_->ops->SetHighWater(area_, mark);
}

bool RepairArea::Close() {
  if (area_ == nullptr) return true;
  const bool closed = area_->ops->CloseArea(area_) == 0;
  area_ = nullptr;
  return closed;
}

}  // namespace brevel::bvfix
