/*
 * The Brevel message-base library: one interface to message areas of two
 * storage types, native areas (.bvd/.bvi files) and *.MSG directories of
 * numbered FTS-0001 stored messages.
 *
 * Calling order: LibraryInit (optional, once), then for each area
 * OpenArea, optionally LockArea around a batch of changes, OpenMessage,
 * ReadMessage / WriteMessage, CloseMessage, UnlockArea and CloseArea;
 * LibraryTerm once at the end.  Every area and message operation goes
 * through the area's table of operations:
 *
 *     AreaHandle *area = OpenArea("mail/net", OPEN_EXISTING, AREA_TYPE_NATIVE);
 *     MsgHandle *msg = area->ops->OpenMessage(area, MODE_READ, 1);
 *     area->ops->ReadMessage(msg, &header, 0, sizeof text, text, 0, NULL);
 *     area->ops->CloseMessage(msg);
 *     area->ops->CloseArea(area);
 *
 * Failure is reported by the operation's result (null, -1, 0, or
 * 0xFFFFFFFF for 32-bit counts and positions) and the reason is left in
 * last_error, which is meaningful only after a failure.
 *
 * This header is plain C so that programs written in C link the library.
 */
#ifndef BREVEL_H_
#define BREVEL_H_

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Area types (OpenArea, AreaExists).  Bit 0x02 selects the native back-end. */
#define AREA_TYPE_MSG 1
#define AREA_TYPE_NATIVE 2
#define AREA_FLAG_ECHO 0x80

/* Area open modes. */
#define OPEN_EXISTING 0
#define OPEN_CREATE 1
#define OPEN_CREATE_IF_NEEDED 2

/* Message open modes. */
#define MODE_CREATE 0
#define MODE_READ 1
#define MODE_REWRITE 2
#define MODE_READ_REWRITE 3

/* Relative message numbers, taken against the area's current_msg. */
#define CURRENT_MSG 0xFFFFFFFFUL
#define PREVIOUS_MSG 0xFFFFFFFEUL
#define NEXT_MSG 0xFFFFFFFDUL

/* UID lookup modes (UidToNumber). */
#define LOOKUP_EXACT 0
#define LOOKUP_NEXT_HIGHER 1
#define LOOKUP_NEXT_LOWER 2

/* Values of last_error. */
#define ERR_NONE 0
#define ERR_BAD_HANDLE 1
#define ERR_BAD_FILE 2
#define ERR_NO_MEMORY 3
#define ERR_WRITE 4
#define ERR_NOT_FOUND 5
#define ERR_BAD_ARG 6
#define ERR_MSGS_OPEN 7
#define ERR_NOT_LOCKED 8
#define ERR_SHARING 9
#define ERR_ACCESS 10
#define ERR_DELETED 11
#define ERR_TOO_BIG 12

/* Identification words of valid handles. */
#define AREA_ID 0x414D
#define AREA_VERSION 0x0201
#define MSG_ID 0x484D
#define MSG_VERSION 0x0302

/* Message attribute bits the library acts on; all others pass through. */
#define ATTR_RECEIVED 0x00000004UL
#define ATTR_UID_STORED 0x00020000UL

/* Size of a MessageHeader on disk. */
#define MESSAGE_HEADER_SIZE 238

/* A FidoNet address: zone:net/node.point. */
typedef struct NetAddress {
  uint16_t zone;
  uint16_t net;
  uint16_t node;
  uint16_t point;
} NetAddress;

/* A packed MS-DOS date and time: the date word (day in bits 0-4, month in
 * bits 5-8, years since 1980 in bits 9-15), then the time word (seconds / 2
 * in bits 0-4, minutes in bits 5-10, hours in bits 11-15). */
typedef struct DosStamp {
  uint16_t date;
  uint16_t time;
} DosStamp;

/* A message header as programs see it.  On disk it is 238 bytes,
 * little-endian, in the order of these fields. */
typedef struct MessageHeader {
  uint32_t attributes;
  char from_name[36];
  char to_name[36];
  char subject[72];
  NetAddress orig_addr;
  NetAddress dest_addr;
  DosStamp written_at;
  DosStamp arrived_at;
  int16_t utc_offset;
  uint32_t reply_to;
  uint32_t replies[9];
  uint32_t stored_uid;
  char fts_date[20];
} MessageHeader;

typedef struct AreaHandle AreaHandle;
typedef struct MsgHandle MsgHandle;

/* The seventeen operations of a storage type, in this order.  Each area
 * carries its own copy in `ops`. */
typedef struct OperationTable {
  int (*CloseArea)(AreaHandle *area);
  MsgHandle *(*OpenMessage)(AreaHandle *area, uint16_t mode, uint32_t msg_number);
  int (*CloseMessage)(MsgHandle *msg);
  uint32_t (*ReadMessage)(MsgHandle *msg, MessageHeader *header, uint32_t text_offset,
                          uint32_t text_bytes, uint8_t *text, uint32_t control_bytes,
                          uint8_t *control);
  int (*WriteMessage)(MsgHandle *msg, int append, MessageHeader *header, const uint8_t *text,
                      uint32_t text_length, uint32_t total_text_length, uint32_t control_length,
                      const uint8_t *control);
  int (*KillMessage)(AreaHandle *area, uint32_t msg_number);
  int (*LockArea)(AreaHandle *area);
  int (*UnlockArea)(AreaHandle *area);
  int (*SetTextPosition)(MsgHandle *msg, uint32_t position);
  uint32_t (*GetTextPosition)(MsgHandle *msg);
  uint32_t (*NumberToUid)(AreaHandle *area, uint32_t msg_number);
  uint32_t (*UidToNumber)(AreaHandle *area, uint32_t uid, uint16_t lookup_mode);
  uint32_t (*GetHighWater)(AreaHandle *area);
  int (*SetHighWater)(AreaHandle *area, uint32_t msg_number);
  uint32_t (*GetTextLength)(MsgHandle *msg);
  uint32_t (*GetControlLength)(MsgHandle *msg);
  uint32_t (*GetNextUid)(AreaHandle *area);
} OperationTable;

/* One per open area; owned by the library. */
struct AreaHandle {
  uint16_t area_id;      /* AREA_ID while valid */
  uint16_t area_version; /* AREA_VERSION while valid */
  uint16_t handle_size;  /* sizeof(AreaHandle) */
  uint16_t area_type;    /* the type given to OpenArea without AREA_FLAG_ECHO */
  uint32_t num_msg;
  uint32_t current_msg;  /* 0 = before the first message */
  uint32_t high_msg;
  uint32_t high_water;
  uint16_t header_size;  /* 238 */
  uint8_t locked_flag;   /* *.MSG back-end: the area is locked */
  uint8_t echo_flag;     /* opened with AREA_FLAG_ECHO */
  OperationTable *ops;
  void *backend_data;
};

/* Every back-end's message handle begins with these fields. */
struct MsgHandle {
  AreaHandle *area;
  uint16_t msg_id;      /* MSG_ID while valid */
  uint16_t msg_version; /* MSG_VERSION while valid */
};

/* Allocation hooks. */
typedef void *(*AllocateHook)(uint32_t size);
typedef void (*ReleaseHook)(void *block);
typedef void *(*ResizeHook)(void *block, uint32_t size);

typedef struct InitRecord {
  uint16_t version_wanted; /* 0: the hooks are ignored */
  uint16_t default_zone;   /* zone of *.MSG addresses that carry none */
  uint16_t share_present;  /* written by the library: non-zero when locking works */
  AllocateHook allocate;
  ReleaseHook release;
  ResizeHook resize;
  AllocateHook large_allocate;
  ReleaseHook large_release;
  ResizeHook large_resize;
} InitRecord;

/* The library's error code, meaningful after a failure. */
extern uint16_t last_error;

int LibraryInit(InitRecord *init);
int LibraryTerm(void);
AreaHandle *OpenArea(const char *name, uint16_t open_mode, uint16_t area_type);
int AreaExists(uint16_t area_type, const char *name);

/* Native areas only: change the limits kept in the BaseHeader.  Each value
 * 0xFFFFFFFF leaves its field unchanged. */
void SetAreaLimits(AreaHandle *area, uint32_t max_msg, uint32_t skip_msg, uint32_t keep_days);

#ifdef __cplusplus
}
#endif

#endif /* BREVEL_H_ */
