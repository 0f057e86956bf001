/* interface.c: the additions to the C interface, from the installed
 * header: a message's UID right after its create-open, the header's
 * 238 on-disk bytes, texts for error codes and SetAreaLimitsChecked.
 * Usage: interface <area>; exit code 0 when everything answers as
 * documented. */
#include <brevel.h>
#include <stdio.h>
#include <string.h>

/* Returns 1 so that main can print the reason and leave with the exit code in one statement. It
   has to come right after the failed call, while last_error still belongs to it. */
static int Fail(const char *what) {
  printf("%s failed: %s\n", what, ErrorText(last_error));
  return 1;
}

int main(int argc, char **argv) {
  AreaHandle *area;
  MsgHandle *msg;
  MessageHeader header, back;
  uint8_t bytes[MESSAGE_HEADER_SIZE];
  uint32_t uid;

  if (argc < 2) {
    printf("usage: interface <area>\n");
    return 1;
  }
  area = OpenArea(argv[1], OPEN_CREATE, AREA_TYPE_NATIVE);
  if (area == NULL) return Fail("OpenArea");
  if (SetAreaLimitsChecked(area, 100, 2, 30) != 0) return Fail("SetAreaLimitsChecked");

  /* Fields not set below, such as the addresses, go out as zeros. */
  memset(&header, 0, sizeof header);
  strcpy(header.from_name, "Harbour Master");
  strcpy(header.to_name, "All");
  strcpy(header.subject, "Tides");
  /* Four different bytes, so the dump further down shows their order. */
  header.reply_to = 0x01020304UL;
  strcpy(header.fts_date, "17 Dec 26  02:30:00");

  msg = area->ops->OpenMessage(area, MODE_CREATE, 0);
  if (msg == NULL) return Fail("OpenMessage");
  /* Asked for before the write, while the handle is open: the UID is known from the create-open
     on. */
  uid = GetMessageUid(msg);
  /* No text and no control information, only a header. */
  if (area->ops->WriteMessage(msg, 0, &header, NULL, 0, 0, 0, NULL) != 0) return Fail("WriteMessage");
  area->ops->CloseMessage(msg);
  printf("new message has UID %lu\n", (unsigned long)uid);

  if (PackMessageHeader(&header, bytes) != 0) return Fail("PackMessageHeader");
  printf("struct %u bytes, record %u bytes, reply_to at byte %u: %02x %02x %02x %02x\n",
         (unsigned)sizeof(MessageHeader), (unsigned)MESSAGE_HEADER_SIZE, 174u, bytes[174], bytes[175],
         bytes[176], bytes[177]);
  if (UnpackMessageHeader(bytes, &back) != 0) return Fail("UnpackMessageHeader");
  printf("unpacked: %s, reply_to %lx, date %s\n", back.subject, (unsigned long)back.reply_to, back.fts_date);

  /* This failure and the next one are there to show their error texts; they are printed and leave
     the exit code at 0. */
  if (area->ops->KillMessage(area, 5) != 0) printf("kill of message 5: %s\n", ErrorText(last_error));
  if (SetAreaLimitsChecked(NULL, 1, 1, 1) != 0) printf("limits of no area: %s\n", ErrorText(last_error));
  area->ops->CloseArea(area);
  return 0;
}
