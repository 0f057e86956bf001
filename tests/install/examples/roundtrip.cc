// roundtrip.cc: the C++ side of the library.  Creates a native area (or
// opens it), writes one message, reads it back by its UID and checks it.
// Usage: roundtrip_cxx <area base path>; exit code 0 on success.
#include <brevel.h>

#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

namespace {

struct AreaCloser {
  void operator()(AreaHandle* area) const { area->ops->CloseArea(area); }
};
using Area = std::unique_ptr<AreaHandle, AreaCloser>;

int Fail(const char* what) {
  std::printf("%s failed: error %u\n", what, static_cast<unsigned>(last_error));
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::printf("usage: roundtrip_cxx <area>\n");
    return 1;
  }
  Area area(OpenArea(argv[1], OPEN_CREATE_IF_NEEDED, AREA_TYPE_NATIVE));
  if (!area) return Fail("OpenArea");
  OperationTable& ops = *area->ops;

  const std::string text = "Long text in C++, " + std::string(5000, '~') + " end.";
  MessageHeader header{};
  std::strcpy(header.from_name, "Quartermaster");
  std::strcpy(header.to_name, "Crew");
  std::strcpy(header.subject, "Stores");

  const uint32_t uid = ops.GetNextUid(area.get());
  MsgHandle* msg = ops.OpenMessage(area.get(), MODE_CREATE, 0);
  if (msg == nullptr) return Fail("OpenMessage");
  // The text in two pieces: the total length fixes the frame's size at the
  // first call, the append flag continues where the last piece ended.
  const auto* bytes = reinterpret_cast<const uint8_t*>(text.data());
  const uint32_t total = static_cast<uint32_t>(text.size());
  const uint32_t first = 4096;
  if (ops.WriteMessage(msg, 0, &header, bytes, first, total, 0, nullptr) != 0 ||
      ops.WriteMessage(msg, 1, nullptr, bytes + first, total - first, total, 0, nullptr) != 0) {
    return Fail("WriteMessage");
  }
  ops.CloseMessage(msg);

  const uint32_t number = ops.UidToNumber(area.get(), uid, LOOKUP_EXACT);
  if (number == 0) return Fail("UidToNumber");
  msg = ops.OpenMessage(area.get(), MODE_READ, number);
  if (msg == nullptr) return Fail("OpenMessage");
  MessageHeader read_header{};
  std::vector<uint8_t> read_text(ops.GetTextLength(msg));
  const uint32_t got = ops.ReadMessage(msg, &read_header, 0, static_cast<uint32_t>(read_text.size()),
                                       read_text.data(), 0, nullptr);
  ops.CloseMessage(msg);
  if (got == 0xFFFFFFFFUL) return Fail("ReadMessage");

  const bool same = std::string(read_text.begin(), read_text.end()) == text &&
                    std::strcmp(read_header.subject, "Stores") == 0;
  std::printf("uid %lu is message %lu: %s, %lu bytes of text %s\n",
              static_cast<unsigned long>(uid), static_cast<unsigned long>(number),
              read_header.subject, static_cast<unsigned long>(got),
              same ? "as written" : "DIFFERENT");
  area.reset();
  LibraryTerm();
  return same ? 0 : 1;
}
