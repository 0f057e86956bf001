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
 * last_error, which is meaningful only after a failure.  ErrorText gives
 * a short English text for it.
 *
 * Calls that set last_error when they succeed: OpenArea (either storage
 * type), AreaExists of a *.MSG area and SetAreaLimitsChecked set ERR_NONE,
 * and so does every operation of a *.MSG area except GetHighWater.  The
 * operations of a native area do not clear it, and some leave the code of
 * a step that did not matter: OpenMessage of an existing message leaves
 * ERR_NOT_FOUND, SetHighWater of number 0 leaves ERR_NOT_FOUND, KillMessage
 * of the current message 1 may leave ERR_BAD_ARG.  SetAreaLimits gives no
 * result and leaves last_error as it was when it succeeds: use
 * SetAreaLimitsChecked to know.  LibraryInit, LibraryTerm, GetMessageUid,
 * ErrorText, PackMessageHeader and UnpackMessageHeader never set it on
 * success.
 *
 * Ownership: the library owns every AreaHandle and MsgHandle.  CloseArea
 * of a native area closes the messages of the area that are still open,
 * and LibraryTerm closes every native area still open together with its
 * messages: a MsgHandle the caller still holds is released then and must
 * not be used (or closed) again.  A *.MSG area is not closed while one of
 * its messages is open (-1, ERR_MSGS_OPEN).  When what an area still
 * holds for its files cannot be written (a native batch's index, a *.MSG
 * area's new high-water mark), CloseArea closes it all the same and
 * returns -1 with ERR_WRITE; so does UnlockArea, which still unlocks.
 *
 * This header is plain C so that programs written in C link the library.
 * Only the functions and the variable declared here are exported from the
 * shared library.
 */
#ifndef BREVEL_H_
#define BREVEL_H_

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* The entry points of the library; everything else stays inside it. */
#if defined(__GNUC__) || defined(__clang__)
#define BREVEL_API __attribute__((visibility("default")))
#else
#define BREVEL_API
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
 * little-endian, in the order of these fields, with nothing between them.
 *
 * In memory the struct is NOT the on-disk record: sizeof(MessageHeader) is
 * 240, because the compiler puts two bytes of padding after utc_offset so
 * that reply_to is aligned (reply_to is at offset 176 here, 174 on disk,
 * and every field after it is two bytes later).  MESSAGE_HEADER_SIZE and
 * the area's header_size (238) are the size on disk.  Never copy or write
 * header_size bytes of the struct as the record, nor read the record into
 * the struct: PackMessageHeader and UnpackMessageHeader convert between the
 * two.  The assertions after the struct hold this layout. */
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

#if defined(__cplusplus) && __cplusplus >= 201103L
#define BREVEL_LAYOUT_CHECK(condition, name) static_assert(condition, #name)
#elif defined(__STDC_VERSION__) && __STDC_VERSION__ >= 201112L
#define BREVEL_LAYOUT_CHECK(condition, name) _Static_assert(condition, #name)
#else
#define BREVEL_LAYOUT_CHECK(condition, name) typedef char brevel_layout_##name[(condition) ? 1 : -1]
#endif
BREVEL_LAYOUT_CHECK(sizeof(NetAddress) == 8, net_address_size);
BREVEL_LAYOUT_CHECK(sizeof(DosStamp) == 4, dos_stamp_size);
BREVEL_LAYOUT_CHECK(sizeof(MessageHeader) == 240, message_header_size_in_memory);
BREVEL_LAYOUT_CHECK(offsetof(MessageHeader, from_name) == 4, from_name_offset);
BREVEL_LAYOUT_CHECK(offsetof(MessageHeader, to_name) == 40, to_name_offset);
BREVEL_LAYOUT_CHECK(offsetof(MessageHeader, subject) == 76, subject_offset);
BREVEL_LAYOUT_CHECK(offsetof(MessageHeader, orig_addr) == 148, orig_addr_offset);
BREVEL_LAYOUT_CHECK(offsetof(MessageHeader, dest_addr) == 156, dest_addr_offset);
BREVEL_LAYOUT_CHECK(offsetof(MessageHeader, written_at) == 164, written_at_offset);
BREVEL_LAYOUT_CHECK(offsetof(MessageHeader, arrived_at) == 168, arrived_at_offset);
BREVEL_LAYOUT_CHECK(offsetof(MessageHeader, utc_offset) == 172, utc_offset_offset);
BREVEL_LAYOUT_CHECK(offsetof(MessageHeader, reply_to) == 176, reply_to_offset_in_memory);
BREVEL_LAYOUT_CHECK(offsetof(MessageHeader, replies) == 180, replies_offset_in_memory);
BREVEL_LAYOUT_CHECK(offsetof(MessageHeader, stored_uid) == 216, stored_uid_offset_in_memory);
BREVEL_LAYOUT_CHECK(offsetof(MessageHeader, fts_date) == 220, fts_date_offset_in_memory);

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
extern BREVEL_API uint16_t last_error;

BREVEL_API int LibraryInit(InitRecord *init);
/* Closes every native area still open, and the messages still open in them
 * (their handles are released: do not use them afterwards). */
BREVEL_API int LibraryTerm(void);
BREVEL_API AreaHandle *OpenArea(const char *name, uint16_t open_mode, uint16_t area_type);
BREVEL_API int AreaExists(uint16_t area_type, const char *name);

/* Native areas only: change the limits kept in the BaseHeader.  Each value
 * 0xFFFFFFFF leaves its field unchanged.  It gives no result, and
 * last_error tells of a failure only when the caller cleared it before. */
BREVEL_API void SetAreaLimits(AreaHandle *area, uint32_t max_msg, uint32_t skip_msg, uint32_t keep_days);
/* The same with a result: 0 when the limits are as asked (last_error
 * ERR_NONE), -1 with last_error set when they could not be changed
 * (ERR_BAD_HANDLE, also for a *.MSG area; ERR_SHARING when the lock cannot
 * be had; ERR_BAD_FILE, ERR_WRITE). */
BREVEL_API int SetAreaLimitsChecked(AreaHandle *area, uint32_t max_msg, uint32_t skip_msg,
                                    uint32_t keep_days);

/* The UID of an open message: of a native message the UID it was created
 * with (a new message has it from its create-open on), of a *.MSG message
 * its number.  0 when the message has none yet, or for a bad handle
 * (last_error ERR_BAD_HANDLE). */
BREVEL_API uint32_t GetMessageUid(MsgHandle *msg);

/* A short English text for a value of last_error, such as "message deleted";
 * "unknown error" for any other value.  The text is static. */
BREVEL_API const char *ErrorText(uint16_t error_code);

/* The 238 bytes of a MessageHeader on disk, little-endian, from the struct
 * and back (fields as they are, stored_uid and ATTR_UID_STORED included).
 * 0, or -1 with last_error ERR_BAD_ARG when a pointer is null. */
BREVEL_API int PackMessageHeader(const MessageHeader *header, uint8_t bytes[MESSAGE_HEADER_SIZE]);
BREVEL_API int UnpackMessageHeader(const uint8_t bytes[MESSAGE_HEADER_SIZE], MessageHeader *header);

#ifdef __cplusplus
}
#endif

#endif /* BREVEL_H_ */
