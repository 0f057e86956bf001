// The diagnostic dump of one native area: the BaseHeader, then the message
// chain against the index, then the free chain.
#ifndef BREVEL_BVINFO_DUMP_H_
#define BREVEL_BVINFO_DUMP_H_

#include "reporter.h"

namespace brevel::bvinfo {

// The program's exit code: 0 when nothing counted as a problem, 1 when a
// problem was found (or the user stopped at a prompt, or errorlevel mode met
// a problem frame), 255 when the BaseHeader cannot be read whole.
int DumpArea(int data_fd, int index_fd, const char* area_name, Reporter* reporter);

}  // namespace brevel::bvinfo

#endif  // BREVEL_BVINFO_DUMP_H_
