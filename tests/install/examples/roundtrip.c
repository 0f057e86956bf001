/* roundtrip.c: create a native area (or open it), write one message
 * under the area's lock and read it back.
 * Usage: roundtrip <area>; exit code 0 when the message reads back as
 * it was written. */
#include <brevel.h>
#include <stdio.h>
#include <string.h>

static const char kText[] = "The harbour opens at six.";
static const char kControl[] = "\001MSGID: 2:280/1 5f3a0001";

static int Fail(const char *what) {
  printf("%s failed: error %u\n", what, (unsigned)last_error);
  return 1;
}

static int WriteWelcome(AreaHandle *area) {
  OperationTable *ops = area->ops;
  MessageHeader header;
  MsgHandle *msg;
  int result;

  memset(&header, 0, sizeof header);
  strcpy(header.from_name, "Harbour Master");
  strcpy(header.to_name, "All");
  strcpy(header.subject, "Opening hours");
  header.orig_addr.zone = 2;
  header.orig_addr.net = 280;
  header.orig_addr.node = 1;
  header.dest_addr = header.orig_addr;

  msg = ops->OpenMessage(area, MODE_CREATE, 0); /* 0: a new message */
  if (msg == NULL) return -1;
  /* One call stores header, text and control information; the
   * control length counts the string's closing NUL. */
  result = ops->WriteMessage(msg, 0, &header,
                             (const uint8_t *)kText, strlen(kText),
                             strlen(kText), sizeof kControl,
                             (const uint8_t *)kControl);
  if (ops->CloseMessage(msg) != 0) result = -1;
  return result;
}

static int ReadBack(AreaHandle *area, uint32_t number) {
  OperationTable *ops = area->ops;
  MessageHeader header;
  char text[256];
  char control[64];
  uint32_t got;
  MsgHandle *msg = ops->OpenMessage(area, MODE_READ, number);

  if (msg == NULL) return Fail("OpenMessage");
  got = ops->ReadMessage(msg, &header, 0, sizeof text - 1,
                         (uint8_t *)text, sizeof control,
                         (uint8_t *)control);
  ops->CloseMessage(msg);
  if (got == 0xFFFFFFFFUL) return Fail("ReadMessage");
  text[got] = '\0'; /* the text comes back unterminated */

  printf("#%lu from %s to %s: %s\n", (unsigned long)number,
         header.from_name, header.to_name, header.subject);
  printf("%s\n%s\n", control + 1, text);
  return strcmp(text, kText) != 0 || strcmp(control, kControl) != 0;
}

int main(int argc, char **argv) {
  InitRecord init;
  AreaHandle *area;
  int result;

  if (argc < 2) {
    printf("usage: roundtrip <area>\n");
    return 1;
  }
  /* Optional; without it the library takes no locks. */
  memset(&init, 0, sizeof init);
  init.default_zone = 2;
  LibraryInit(&init);

  area = OpenArea(argv[1], OPEN_CREATE_IF_NEEDED, AREA_TYPE_NATIVE);
  if (area == NULL) return Fail("OpenArea");
  /* Hold the lock across the batch of changes: other programs wait. */
  if (area->ops->LockArea(area) != 0) {
    result = Fail("LockArea");
  } else if (WriteWelcome(area) != 0) {
    result = Fail("WriteMessage");
  } else if (area->ops->UnlockArea(area) != 0) {
    result = Fail("UnlockArea"); /* the index could not be written back */
  } else {
    result = ReadBack(area, area->num_msg); /* the newest message */
  }
  area->ops->CloseArea(area); /* also ends a lock still held */
  LibraryTerm();
  return result;
}
