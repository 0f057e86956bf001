// Realistic messages for the benchmark areas, from a seeded generator so
// that every run builds the same areas: echomail-style headers with control
// information, and texts of about 1 KiB on average (or a few KiB, for an
// area of longer texts) with a long tail up to 100 KiB.
#ifndef BREVEL_BENCH_MESSAGE_MAKER_H_
#define BREVEL_BENCH_MESSAGE_MAKER_H_

#include <cstdint>
#include <string>

#include "core/brevel.h"

namespace brevel::bench {

// splitmix64: small, fast and the same on every platform.
class Random {
 public:
  explicit Random(uint64_t seed) : state_(seed) {}
  uint64_t Next();
  // Uniform in [0, bound); bound > 0.
  uint32_t Below(uint32_t bound) { return static_cast<uint32_t>(Next() % bound); }
  // Uniform in [0, 1).
  double Fraction() { return static_cast<double>(Next() >> 11) * 0x1.0p-53; }

 private:
  uint64_t state_;
};

constexpr uint32_t kLongestText = 100 * 1024;

struct GeneratedMessage {
  MessageHeader header;
  std::string control;  // kludge lines, each led by 0x01; NUL not included
  std::string text;     // ends with its NUL, as mail programs store it
};

// The dates of the messages.  kArrival: as a tosser's area has them, each
// message enters the area a few minutes after the one before it.  Nine in
// ten are echomail, written elsewhere up to three days before they arrived
// and carrying their arrival date; one in ten was written here and carries
// only the date it was written, when it entered the area.  kShuffled:
// written anywhere from 2020 to 2024 in no order, the worst case for a
// repair's sort by date.
enum class DateOrder { kArrival, kShuffled };

class MessageMaker {
 public:
  // `text_kib`: the texts' mean in KiB.  1 gives the texts of the standard
  // bench areas; a larger figure stretches the same log-normal shape by
  // that factor (3: about 3 KiB on average), the long messages stay as
  // they are.
  explicit MessageMaker(uint64_t seed, DateOrder dates = DateOrder::kArrival, uint32_t text_kib = 1);

  // The next message; `serial` goes into its MSGID so that each is unique.
  GeneratedMessage Next(uint32_t serial);

  // A text length: log-normal around 620 bytes times text_kib (mean about
  // text_kib KiB), plus a rare long message of 32 to 100 KiB, one in 500
  // whatever text_kib is.  Includes the closing NUL.
  uint32_t TextLength();

 private:
  // The written and arrival dates of message `serial`.
  void SetDates(uint32_t serial, MessageHeader* h);

  Random random_;
  DateOrder dates_;
  double text_log_median_;  // log of the log-normal's median
  std::string pool_;  // NUL-free text that message texts are cut from
};

}  // namespace brevel::bench

#endif  // BREVEL_BENCH_MESSAGE_MAKER_H_
