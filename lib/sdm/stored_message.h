// The stored message of a *.MSG area (FTS-0001), one file per message:
// a 190-byte header followed by the body.  All integers little-endian.
//
//     0 char from_name[36]     36 char to_name[36]      72 char subject[72]
//   144 char date_time[20]    164 u16 times_read (origin point when
//   166 u16 dest_node              cost holds its complement)
//   168 u16 orig_node         170 u16 cost             172 u16 orig_net
//   174 u16 dest_net          176 written_at (u16 date, u16 time)
//   180 arrived_at            184 u16 reply_to         186 u16 attribute
//   188 u16 next_reply        190 body: generated INTL/FMPT/TOPT lines,
//                                 the other kludge lines, the text
//
// Zones and the destination point never live in the header; they travel
// in the body as the INTL, FMPT and TOPT kludge lines.
#ifndef BREVEL_SDM_STORED_MESSAGE_H_
#define BREVEL_SDM_STORED_MESSAGE_H_

#include <cstddef>
#include <cstdint>

#include "core/brevel.h"

namespace brevel::sdm {

constexpr size_t kStoredHeaderSize = 190;

struct StoredHeader {
  char from_name[36] = {};
  char to_name[36] = {};
  char subject[72] = {};
  char date_time[20] = {};
  uint16_t times_read = 0;
  uint16_t dest_node = 0;
  uint16_t orig_node = 0;
  uint16_t cost = 0;
  uint16_t orig_net = 0;
  uint16_t dest_net = 0;
  DosStamp written_at = {0, 0};
  DosStamp arrived_at = {0, 0};
  uint16_t reply_to = 0;
  uint16_t attribute = 0;
  uint16_t next_reply = 0;
};

void EncodeStoredHeader(const StoredHeader& h, uint8_t out[kStoredHeaderSize]);
// The four text fields come back with a NUL forced into their last byte.
StoredHeader DecodeStoredHeader(const uint8_t in[kStoredHeaderSize]);

// The MessageHeader of a stored header: zones `default_zone`, the origin
// point from times_read/cost, dates from the stamps when plausible, else
// from the date text.  An empty date text is filled with the current time
// (hence `stored` is changed).
MessageHeader StoredToHeader(StoredHeader* stored, uint16_t default_zone);

// The stored header of a MessageHeader; the date text is the header's own,
// or formed from written_at when empty.
StoredHeader HeaderToStored(const MessageHeader& header);

}  // namespace brevel::sdm

#endif  // BREVEL_SDM_STORED_MESSAGE_H_
