// An independent checker of a native area's files: it reads the .bvd and
// .bvi files directly (ReadArea, not the library) and lists every broken
// invariant in words a test failure can show.
//
// What it checks:
// - the BaseHeader: len, num_msg = high_msg, sz_bvhdr, end_frame inside the
//   file, chain ends inside end_frame;
// - the frames, walked back to back from offset 256: each has FRAME_ID, a
//   valid type and ends inside end_frame, and the walk ends exactly at
//   end_frame;
// - the message chain: linked both ways from begin_frame to last_frame,
//   FRAME_TYPE_MSG frames, 238 + clen <= msg_length <= frame_length, as many
//   frames as num_msg;
// - the free chain: linked both ways from free_frame to last_free_frame,
//   FRAME_TYPE_FREE frames with msg_length and clen 0;
// - every frame on exactly one chain, and every chain frame a frame of the
//   walk;
// - the index: at least num_msg records, record n naming the n-th frame of
//   the message chain, UIDs not 0, strictly increasing and below the next
//   UID, the hash of the stored header's to_name (bit 31 for received), and
//   the stored header carrying its UID (ATTR_UID_STORED, stored_uid).
//
//   EXPECT_THAT(CheckAreaInvariants(dir.File("area")), ::testing::IsEmpty());
#ifndef BREVEL_TESTS_UTIL_AREA_CHECKER_H_
#define BREVEL_TESTS_UTIL_AREA_CHECKER_H_

#include <string>
#include <vector>

namespace brevel::testing {

// Every broken invariant of the area, empty when the area is sound.
std::vector<std::string> CheckAreaInvariants(const std::string& base_path);

}  // namespace brevel::testing

#endif  // BREVEL_TESTS_UTIL_AREA_CHECKER_H_
