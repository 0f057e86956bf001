#include "msg_dir_writer.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <vector>

#include "core/control_info.h"
#include "sdm/stored_message.h"

namespace brevel::bench {
namespace {

// The zone the readers assume (bvconv's default_zone argument of 1).
constexpr uint16_t kDefaultZone = 1;

// The file's bytes: stored header, INTL/FMPT/TOPT for what the header
// cannot hold, the other kludge lines, the text with its NUL.
bool StoredMessageBytes(const GeneratedMessage& message, std::vector<uint8_t>* bytes) {
  bytes->assign(sdm::kStoredHeaderSize, 0);
  sdm::EncodeStoredHeader(sdm::HeaderToStored(message.header), bytes->data());
  const NetAddress& orig = message.header.orig_addr;
  const NetAddress& dest = message.header.dest_addr;
  char line[120];
  auto put = [&](int length) { bytes->insert(bytes->end(), line, line + length); };
  if (orig.zone != kDefaultZone || dest.zone != kDefaultZone) {
    put(std::snprintf(line, sizeof line, "\x01INTL %u:%u/%u %u:%u/%u\r", dest.zone, dest.net,
                      dest.node, orig.zone, orig.net, orig.node));
  }
  if (orig.point != 0) put(std::snprintf(line, sizeof line, "\x01" "FMPT %u\r", orig.point));
  if (dest.point != 0) put(std::snprintf(line, sizeof line, "\x01TOPT %u\r", dest.point));
  char* kludges = ControlToKludgeText(message.control.c_str());
  if (kludges == nullptr) return false;
  bytes->insert(bytes->end(), kludges, kludges + std::strlen(kludges));
  ReleaseControlBuffer(kludges);
  bytes->insert(bytes->end(), message.text.begin(), message.text.end());
  return true;
}

}  // namespace

// Like a test preparing its fixture, the files are written with plain
// POSIX calls: the platform layer resolves every new name ignoring case,
// which reads the whole directory once per file, and a directory of 60 000
// messages would then take most of an hour to write.
bool WriteMessageDirectory(const std::string& dir, MessageMaker* maker, uint32_t count) {
  if (count > kMostStoredMessages) return false;
  if (::mkdir(dir.c_str(), 0777) != 0 && errno != EEXIST) return false;
  std::vector<uint8_t> bytes;
  for (uint32_t number = 1; number <= count; ++number) {
    if (!StoredMessageBytes(maker->Next(number), &bytes)) return false;
    const std::string name = dir + "/" + std::to_string(number) + ".msg";
    const int fd = ::open(name.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
    if (fd < 0) return false;
    const bool written =
        ::write(fd, bytes.data(), bytes.size()) == static_cast<ssize_t>(bytes.size());
    if (::close(fd) != 0 || !written) return false;
  }
  return true;
}

}  // namespace brevel::bench
