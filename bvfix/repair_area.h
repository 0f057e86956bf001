// The repair area "$BVFIXED": a fresh native area, created and filled
// through the message-base library (without LibraryInit), into which every
// salvaged message is written.
#ifndef BREVEL_BVFIX_REPAIR_AREA_H_
#define BREVEL_BVFIX_REPAIR_AREA_H_

#include <string>
#include <utility>

#include "core/brevel.h"
#include "final_pass.h"
#include "foreseen_uids.h"
#include "frame_scan.h"
#include "kept_settings.h"
#include "platform/large_memory.h"
#include "uid_forecast.h"

namespace brevel::bvfix {

class RepairArea : public MessageSink {
 public:
  RepairArea() = default;
  ~RepairArea() override { Close(); }
  RepairArea(const RepairArea&) = delete;
  RepairArea& operator=(const RepairArea&) = delete;

  // Creates the area at `repair_path`, replacing one left by an earlier run,
  // and holds its update lock.  False when it cannot be created.
  bool Create(const std::string& repair_path);

  // Writes one new message at the end of the area; on failure prints
  // "Error opening message for write!  Aborting..." or "Error writing
  // message!  (Out of disk space?)".
  bool Store(const SalvagedMessage& message) override;

  // Gives the area the limits and the high-water mark of the damaged one
  // (a message number of the finished area, see KeptSettings); the mark
  // goes no higher than the messages stored.
  void KeepSettings(const KeptSettings& kept);

  // Writes the area's BaseHeader and index back and releases it; false
  // when they could not be written.
  bool Close();
  // The DateKey of every message stored, in the order stored, and the UID
  // its MessageHeader holds; none when memory ran out for them (the final
  // pass then learns both from the file).
  void TakeStoredMessages(platform::LargeVector<StoredMessage>* messages);

  // The UIDs of the messages to come, read from the damaged file before
  // the scan: where they are foreseen they take the forecast's place.
  void Foresee(ForeseenUids foreseen) { foreseen_ = std::move(foreseen); }

 private:
  AreaHandle* area_ = nullptr;
  // Each header gets the UID the final pass will give it, when foreseen,
  // so that the pass need not write it again.
  UidForecast forecast_;
  ForeseenUids foreseen_;
  platform::LargeVector<StoredMessage> stored_;
  bool stored_complete_ = true;
};

}  // namespace brevel::bvfix

#endif  // BREVEL_BVFIX_REPAIR_AREA_H_
