// Whether an output file named on the command line is one of the files of
// the area being exported, which a rename over it would destroy.
#ifndef BREVEL_BVEXPORT_AREA_FILES_H_
#define BREVEL_BVEXPORT_AREA_FILES_H_

#include <cstdint>
#include <string>

namespace brevel::bvexport {

// True when `output` names a file of the area `area` of type `area_type`:
// the .bvd, .bvi or .bvl file of a native area, a *.msg file inside a
// *.MSG directory, whether the file exists yet or not.  The directories are
// compared as files (any spelling of the area's directory counts), the
// names ignoring ASCII case, as areas copied from DOS machines are found.
bool IsAreaFile(const std::string& output, const std::string& area, uint16_t area_type);

}  // namespace brevel::bvexport

#endif  // BREVEL_BVEXPORT_AREA_FILES_H_
