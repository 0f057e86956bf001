/*
 * Reads the BaseHeader from the start of the data file, prints it, then walks the message chain
 * and the free chain from the offsets it holds. Each walk gets a ChainSpec that says which checks
 * apply, and the two results are folded into one exit code. One reporter serves the header and
 * both walks, so its modes govern all the output.
 */
#include "dump.h"

#include "chain_walk.h"
#include "native/bv_format.h"
#include "platform/env.h"
#include "print_width.h"

namespace brevel::bvinfo {

using native::BaseHeader;
using platform::GetEnv;

namespace {

constexpr int kExitSound = 0;
constexpr int kExitProblem = 1;
constexpr int kExitNoHeader = 255;  // the dump's result -1

void PrintBaseHeader(const BaseHeader& h, const char* area_name, Reporter* r) {
  r->Separator();
  r->Always("\nGlobal data for %s:\n\n", area_name);
  r->Detail("len=         %u\n", Uint16(h.len));
  r->Detail("num_msg=     %lu\n", Count32(h.num_msg));
  r->Detail("high_msg=    %lu", Count32(h.high_msg));
  // Reported in every mode, but not counted as a problem.
  if (h.high_msg != h.num_msg) r->Always("\a (should be %lu!)", Count32(h.num_msg));
  r->Detail("\n");
  r->Detail("uid=         %lu\n", Count32(h.uid));
  // The field need not hold a NUL: never read past its 80 bytes.
  r->Detail("base=        %.*s\n", static_cast<int>(native::kBaseFieldSize), h.base);
  r->Detail("begin_frame= %#010lx\n", Hex32(h.begin_frame));
  r->Detail("last_frame=  %#010lx\n", Hex32(h.last_frame));
  r->Detail("last_free_fr=%#010lx\n", Hex32(h.last_free_frame));
  r->Detail("free_frame=  %#010lx\n", Hex32(h.free_frame));
  r->Detail("end_frame=   %#010lx\n", Hex32(h.end_frame));
  r->Detail("sz_bvhdr=    %u\n", Uint16(h.sz_bvhdr));
  r->Detail("max_msg=     %lu\n", Count32(h.max_msg));
  r->Detail("skip_msg=    %lu\n", Count32(h.skip_msg));
  r->Detail("keep_days=   %u\n", Uint16(h.keep_days));
  r->Detail("high_water=  %lu\n\n", Count32(h.high_water));
  r->Separator();
}

}  // namespace

int DumpArea(int data_fd, int index_fd, const char* area_name, Reporter* reporter) {
  uint8_t bytes[native::kBaseHeaderSize];
  // A short read fails too, so DecodeBaseHeader never sees a partly filled buffer.
  if (GetEnv()->Seek(data_fd, 0, platform::Whence::kSet) != 0 ||
      GetEnv()->Read(data_fd, bytes, sizeof bytes) != static_cast<int64_t>(sizeof bytes)) {
    reporter->Always("\abvvalidate: unable to read bvbase header\n");
    return kExitNoHeader;
  }
  const BaseHeader base = native::DecodeBaseHeader(bytes);
  PrintBaseHeader(base, area_name, reporter);

  ChainSpec messages;
  messages.list_name = "message";
  messages.head = base.begin_frame;
  messages.tail = base.last_frame;
  messages.index_fd = index_fd;
  messages.check_num_msg = true;
  // This also catches an empty chain: a null head with num_msg 3 gives 0 frames seen, and 0 != 3
  // is a problem.
  messages.expected_count = base.num_msg;
  messages.message_checks = true;
  const WalkResult message_walk = WalkChain(messages, data_fd, base, reporter);
  if (message_walk == WalkResult::kAbort) return kExitProblem;

  // The other fields keep their defaults: index_fd -1 skips the index checks, and with no
  // expected_count an empty free chain is sound.
  ChainSpec free_frames;
  free_frames.list_name = "free";
  free_frames.head = base.free_frame;
  free_frames.tail = base.last_free_frame;
  const WalkResult free_walk = WalkChain(free_frames, data_fd, base, reporter);
  if (free_walk == WalkResult::kAbort) return kExitProblem;

  // A problem in the message chain that the user passed over still counts here, even when the free
  // chain is sound.
  const bool sound = message_walk == WalkResult::kSound && free_walk == WalkResult::kSound;
  return sound ? kExitSound : kExitProblem;
}

}  // namespace brevel::bvinfo
