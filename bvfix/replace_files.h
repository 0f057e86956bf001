// Putting the repair area in the damaged area's place: the damaged data and
// index files become the backups ".xxd" and ".xxi" (replacing earlier
// ones), the lastread pointers are rewritten, and the repair files take the
// area's names.
#ifndef BREVEL_BVFIX_REPLACE_FILES_H_
#define BREVEL_BVFIX_REPLACE_FILES_H_

#include <optional>

#include "area_names.h"
#include "lastread.h"

namespace brevel::bvfix {

// False (message printed, exit code 1) when a step fails.  No rebuilt file
// takes the area's names before both damaged files are safe under their
// backup names: when one cannot be moved, the damaged area is left as it
// was (a data file already moved is moved back) and the repair area stays
// under the repair path.  The lastread file is rewritten only once the
// backups are made, so a run that stops here leaves it untouched too.
bool ReplaceAreaFiles(const AreaNames& names, const std::optional<LastreadTable>& lastread);

}  // namespace brevel::bvfix

#endif  // BREVEL_BVFIX_REPLACE_FILES_H_
