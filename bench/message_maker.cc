/*
 * Builds messages from one seeded random sequence. The constructor draws first, to fill a pool of
 * words, and each Next call then draws the header fields, the dates, the text length and a
 * starting place in the pool. Cutting texts from the pool spares generating them word by word.
 * Since all draws share random_, a new or moved draw changes every message after it, and so does
 * an extra call to TextLength.
 */
#include "message_maker.h"

#include <cmath>
#include <cstdio>
#include <cstring>

namespace brevel::bench {
namespace {

constexpr const char* kNames[] = {
    "Sysop",          "All",          "Jan de Vries", "MARIA GARCIA", "maria garcia",
    "Tom Jennings",   "Area Manager", "Ben Baker",    "Kim Lee",      "Olga Petrova",
    "Moderator",      "Echo Robot",   "Hans Mueller", "Li Wei",       "Pat O'Brien",
    "Francesca Rossi"};
constexpr const char* kWords[] = {
    "the",   "message", "area",   "node",    "echo",  "mail",  "point",  "zone",  "sysop",
    "modem", "packet",  "tosser", "nightly", "script", "reply", "thread", "base",  "index",
    "frame", "netmail", "route",  "hub",     "origin", "tear",  "line",   "board", "caller"};
constexpr const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                   "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
// Twice the longest text, so even a text of 100 KiB has at least 102400 starting places.
constexpr size_t kPoolSize = 2 * kLongestText;
constexpr uint32_t kShortestText = 16;

template <size_t N>
const char* Pick(Random& random, const char* const (&table)[N]) {
  return table[random.Below(N)];
}

// Copies at most size - 1 bytes, so a longer value is cut and the field still ends with a NUL.
// Clearing it first leaves no stale bytes behind the value.
void CopyField(char* field, size_t size, const std::string& value) {
  std::memset(field, 0, size);
  std::memcpy(field, value.data(), std::min(value.size(), size - 1));
}

// Zones 1 to 4, nets 100 to 499, nodes 0 to 299; about one address in eight has a point, from 1 to
// 20.
NetAddress RandomAddress(Random& random) {
  return NetAddress{static_cast<uint16_t>(1 + random.Below(4)),
                    static_cast<uint16_t>(100 + random.Below(400)),
                    static_cast<uint16_t>(random.Below(300)),
                    static_cast<uint16_t>(random.Below(8) == 0 ? 1 + random.Below(20) : 0)};
}

// A point in time as a DosStamp, counted in seconds from 1 January 2020
// on a calendar of 28-day months: every date it gives is valid, and later
// seconds give later dates, which is all the areas need.
struct CalendarPoint {
  unsigned year, month, day, hour, minute, second;
};

// Day 30, counted from 0, gives year 2020, month 1 + 30 / 28 = 2 and day 1 + 30 % 28 = 3.
CalendarPoint PointAt(uint64_t seconds) {
  const uint64_t days = seconds / 86400;
  const unsigned in_day = static_cast<unsigned>(seconds % 86400);
  return CalendarPoint{static_cast<unsigned>(2020 + days / (12 * 28)), static_cast<unsigned>(1 + (days / 28) % 12),
                       static_cast<unsigned>(1 + days % 28), in_day / 3600, in_day / 60 % 60, in_day % 60};
}

// The year takes seven bits from 1980, so it must lie between 1980 and 2107. 3 February 2020 packs
// to (40 << 9) | (2 << 5) | 3 = 0x5043. Seconds are stored in steps of two, so an odd second is
// rounded down.
DosStamp StampOf(const CalendarPoint& p) {
  return DosStamp{static_cast<uint16_t>(((p.year - 1980) << 9) | (p.month << 5) | p.day),
                  static_cast<uint16_t>((p.hour << 11) | (p.minute << 5) | (p.second / 2))};
}

}  // namespace

uint64_t Random::Next() {
  uint64_t z = (state_ += 0x9E3779B97F4A7C15ull);
  z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
  z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
  return z ^ (z >> 31);
}

// 6.43 is about ln 620. With a spread of 1 the mean is exp(6.43 + 0.5), about 1022 bytes, and
// adding ln(text_kib) multiplies it by text_kib. text_kib must not be 0, whose logarithm is minus
// infinity.
MessageMaker::MessageMaker(uint64_t seed, DateOrder dates, uint32_t text_kib)
    : random_(seed), dates_(dates), text_log_median_(6.43 + std::log(static_cast<double>(text_kib))) {
  // Lines of words closed by CR, as FidoNet texts are.
  pool_.reserve(kPoolSize + 128);
  size_t line = 0;
  while (pool_.size() < kPoolSize) {
    const std::string word = Pick(random_, kWords);
    // The joining space is not counted in this test, so a line can reach 73 characters.
    if (line + word.size() > 72) {
      pool_ += '\r';
      line = 0;
    } else if (line != 0) {
      pool_ += ' ';
      ++line;
    }
    pool_ += word;
    line += word.size();
  }
}

uint32_t MessageMaker::TextLength() {
  // Gives 32768 to 102400 bytes, both ends included.
  if (random_.Below(500) == 0) return 32 * 1024 + random_.Below(kLongestText - 32 * 1024 + 1);
  // Box-Muller: one standard normal value.
  const double u1 = 1.0 - random_.Fraction();
  const double u2 = random_.Fraction();
  // u1 was taken as 1 - Fraction(), which lies in (0, 1], so the logarithm is never taken of 0.
  const double normal = std::sqrt(-2.0 * std::log(u1)) * std::cos(2.0 * M_PI * u2);
  const double length = std::exp(text_log_median_ + 1.0 * normal);
  // Tested before the cast, since converting a double too large for uint32_t is undefined.
  if (length >= kLongestText) return kLongestText;
  return std::max(kShortestText, static_cast<uint32_t>(length));
}

// Sets arrived_at only for messages that have an arrival date; the others rely on Next having
// zeroed the header.
void MessageMaker::SetDates(uint32_t serial, MessageHeader* h) {
  CalendarPoint written;
  if (dates_ == DateOrder::kShuffled) {
    written = CalendarPoint{2020 + random_.Below(5), 1 + random_.Below(12), 1 + random_.Below(28),
                            random_.Below(24),       random_.Below(60),     2 * random_.Below(30)};
    h->written_at = StampOf(written);
    if (random_.Below(10) != 0) {
      h->arrived_at = h->written_at;
      // Fills the two-second field with 31, above the 29 that a real time can reach, so the
      // arrival falls after written_at within the same minute.
      h->arrived_at.time = static_cast<uint16_t>(h->arrived_at.time | 0x1F);
    }
  } else {
    // Each serial has its own slot of 240 seconds, 240 to 479 for serial 1 and 480 to 719 for
    // serial 2, so arrivals rise with the serial.
    const uint64_t arrival = static_cast<uint64_t>(serial) * 240 + random_.Below(240);
    if (random_.Below(10) != 0) {
      // Echomail: written elsewhere up to three days before it arrived.
      const uint64_t before = random_.Below(3 * 86400);
      // The earliest messages may draw more time than has passed since the calendar began; they
      // are held at its start, as the unsigned difference would wrap.
      written = PointAt(arrival > before ? arrival - before : 0);
      h->arrived_at = StampOf(PointAt(arrival));
    } else {
      // Written here: no arrival date, written when it entered the area.
      written = PointAt(arrival);
    }
    h->written_at = StampOf(written);
  }
  char fts_date[20];
  // The date takes 19 characters, as in "03 Feb 20  00:04:00", and fills the buffer exactly with
  // its NUL.
  std::snprintf(fts_date, sizeof fts_date, "%02u %s %02u  %02u:%02u:%02u", written.day,
                kMonths[written.month - 1], written.year % 100, written.hour, written.minute, written.second);
  CopyField(h->fts_date, sizeof h->fts_date, fts_date);
}

GeneratedMessage MessageMaker::Next(uint32_t serial) {
  GeneratedMessage message;
  MessageHeader& h = message.header;
  std::memset(&h, 0, sizeof h);
  h.attributes = random_.Below(4) == 0 ? ATTR_RECEIVED : 0;
  if (random_.Below(10) == 0) h.attributes |= 0x0001;  // private
  CopyField(h.from_name, sizeof h.from_name, Pick(random_, kNames));
  CopyField(h.to_name, sizeof h.to_name, Pick(random_, kNames));
  char subject[72];
  std::snprintf(subject, sizeof subject, "Re: %s %s #%u", Pick(random_, kWords),
                Pick(random_, kWords), static_cast<unsigned>(random_.Below(1000)));
  CopyField(h.subject, sizeof h.subject, subject);
  h.orig_addr = RandomAddress(random_);
  h.dest_addr = RandomAddress(random_);

  SetDates(serial, &h);

  char control[96];
  std::snprintf(control, sizeof control, "\x01MSGID: %u:%u/%u %08x\x01PID: bvgen 1.11",
                h.orig_addr.zone, h.orig_addr.net, h.orig_addr.node, serial);
  message.control = control;

  const uint32_t length = TextLength();
  size_t start = random_.Below(static_cast<uint32_t>(pool_.size() - length));
  // A text starts with a word: in a *.MSG file a CR right behind the
  // control lines would read back as the end of the last of them.
  if (pool_[start] == '\r') ++start;
  // length counts the NUL added below, so one character fewer is cut. Even after the step past a
  // CR, the cut ends within the pool.
  message.text.assign(pool_, start, length - 1);
  message.text += '\0';
  return message;
}

}  // namespace brevel::bench
