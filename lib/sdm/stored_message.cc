/*
 * Converts a message header between its 190 bytes in the file and the MessageHeader callers use,
 * with StoredHeader as the step between. Reading runs DecodeStoredHeader and then StoredToHeader;
 * writing runs HeaderToStored and then EncodeStoredHeader. No state is kept between calls, and the
 * file access is left to the callers. A round trip loses the zones and the destination point: they
 * come back as the default zone and 0.
 */
#include "sdm/stored_message.h"

#include <cstring>

#include "core/coding.h"
#include "core/dates.h"

namespace brevel::sdm {
namespace {

// Copies a text field up to its NUL, pads it with NULs and forces a NUL
// into its last byte: what follows the NUL in the caller's field (whatever
// its memory held) never reaches the file.
template <size_t N, size_t M>
void CopyField(char (&to)[N], const char (&from)[M]) {
  // Keeps strnlen inside the source. The text fields are copied in both directions, so this also
  // forces each pair to have equal sizes.
  static_assert(N <= M, "the source field is at least as long");
  const size_t length = strnlen(from, N);
  std::memcpy(to, from, length);
  std::memset(to + length, 0, N - length);
  to[N - 1] = '\0';
}

void EncodeStamp(uint8_t* p, DosStamp s) {
  EncodeU16(p, s.date);
  EncodeU16(p + 2, s.time);
}

DosStamp DecodeStamp(const uint8_t* p) { return DosStamp{DecodeU16(p), DecodeU16(p + 2)}; }

}  // namespace

// Fields are placed one by one at fixed offsets, so struct padding never reaches the file. The
// node pair has the destination first, the net pair the origin first.
void EncodeStoredHeader(const StoredHeader& h, uint8_t out[kStoredHeaderSize]) {
  std::memcpy(out + 0, h.from_name, 36);
  std::memcpy(out + 36, h.to_name, 36);
  std::memcpy(out + 72, h.subject, 72);
  std::memcpy(out + 144, h.date_time, 20);
  EncodeU16(out + 164, h.times_read);
  EncodeU16(out + 166, h.dest_node);
  EncodeU16(out + 168, h.orig_node);
  EncodeU16(out + 170, h.cost);
  EncodeU16(out + 172, h.orig_net);
  EncodeU16(out + 174, h.dest_net);
  EncodeStamp(out + 176, h.written_at);
  EncodeStamp(out + 180, h.arrived_at);
  EncodeU16(out + 184, h.reply_to);
  EncodeU16(out + 186, h.attribute);
  EncodeU16(out + 188, h.next_reply);
}

StoredHeader DecodeStoredHeader(const uint8_t in[kStoredHeaderSize]) {
  StoredHeader h;
  std::memcpy(h.from_name, in + 0, 36);
  std::memcpy(h.to_name, in + 36, 36);
  std::memcpy(h.subject, in + 72, 72);
  std::memcpy(h.date_time, in + 144, 20);
  // A field filled to its last byte has no NUL in the file; its last character is given up for
  // one.
  h.from_name[35] = '\0';
  h.to_name[35] = '\0';
  h.subject[71] = '\0';
  h.date_time[19] = '\0';
  h.times_read = DecodeU16(in + 164);
  h.dest_node = DecodeU16(in + 166);
  h.orig_node = DecodeU16(in + 168);
  h.cost = DecodeU16(in + 170);
  h.orig_net = DecodeU16(in + 172);
  h.dest_net = DecodeU16(in + 174);
  h.written_at = DecodeStamp(in + 176);
  h.arrived_at = DecodeStamp(in + 180);
  h.reply_to = DecodeU16(in + 184);
  h.attribute = DecodeU16(in + 186);
  h.next_reply = DecodeU16(in + 188);
  return h;
}

MessageHeader StoredToHeader(StoredHeader* stored, uint16_t default_zone) {
  MessageHeader header;
  std::memset(&header, 0, sizeof header);
  CopyField(header.from_name, stored->from_name);
  CopyField(header.to_name, stored->to_name);
  CopyField(header.subject, stored->subject);
  header.orig_addr = NetAddress{default_zone, stored->orig_net, stored->orig_node, 0};
  header.dest_addr = NetAddress{default_zone, stored->dest_net, stored->dest_node, 0};
  // An empty date text is filled with the current time by the first of the
  // two steps, so the second parses that text.
  StampFromHeaderDate(&header.written_at, stored->written_at, stored->date_time);
  StampFromHeaderDate(&header.arrived_at, stored->arrived_at, stored->date_time);
  // Copied after the stamps, so that a date text filled in there is taken along.
  CopyField(header.fts_date, stored->date_time);
  header.utc_offset = 0;
  header.reply_to = stored->reply_to;
  header.replies[0] = stored->next_reply;
  header.attributes = stored->attribute;
  header.stored_uid = 0;
  // Point 5 is stored as times_read 5 and cost 65530. Without the cast, ~5 would be the int -6 and
  // never match.
  if (stored->times_read != 0 && stored->cost == static_cast<uint16_t>(~stored->times_read)) {
    header.orig_addr.point = stored->times_read;
  }
  return header;
}

StoredHeader HeaderToStored(const MessageHeader& header) {
  StoredHeader stored;
  CopyField(stored.from_name, header.from_name);
  CopyField(stored.to_name, header.to_name);
  CopyField(stored.subject, header.subject);
  stored.orig_net = header.orig_addr.net;
  stored.orig_node = header.orig_addr.node;
  stored.dest_net = header.dest_addr.net;
  stored.dest_node = header.dest_addr.node;
  // A caller that changes written_at must empty fts_date, or the old text is stored beside the new
  // stamp.
  if (header.fts_date[0] != '\0') {
    CopyField(stored.date_time, header.fts_date);
  } else {
    FormatFtsDate(header.written_at, stored.date_time);
  }
  stored.written_at = header.written_at;
  stored.arrived_at = header.arrived_at;
  // Only the low 16 bits are kept: 65537 would become 1.
  stored.reply_to = static_cast<uint16_t>(header.reply_to);
  stored.next_reply = static_cast<uint16_t>(header.replies[0]);
  stored.attribute = static_cast<uint16_t>(header.attributes);
  // Without a point both fields stay 0, which StoredToHeader reads as no point.
  if (header.orig_addr.point != 0) {
    stored.times_read = header.orig_addr.point;
    stored.cost = static_cast<uint16_t>(~header.orig_addr.point);
  }
  return stored;
}

}  // namespace brevel::sdm
