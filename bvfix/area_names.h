// The file names of one BVFIX run, all derived from the command-line
// argument: the area name (the argument cut at its extension), the damaged
// data file and the repair area "$BVFIXED" in the area's directory.
#ifndef BREVEL_BVFIX_AREA_NAMES_H_
#define BREVEL_BVFIX_AREA_NAMES_H_

#include <cstddef>
#include <string>

namespace brevel::bvfix {

// File names are built in buffers of this many bytes, the NUL included.
constexpr size_t kNameBufferSize = 120;

struct AreaNames {
  std::string area;         // path and name without extension
  std::string data_file;    // area + ".bvd"
  std::string repair_path;  // the area's directory + "$BVFIXED"
};

// Fills `names` from the argument.  False when a file name built from it
// (the longest is a base name followed by a four-byte extension) would not
// fit a 120-byte buffer; nothing is ever cut to make it fit.
bool DeriveAreaNames(const std::string& argument, AreaNames* names);

// base + extension, e.g. AreaFile("mail/net", ".xxd").
inline std::string AreaFile(const std::string& base, const char* extension) {
  return base + extension;
}

}  // namespace brevel::bvfix

#endif  // BREVEL_BVFIX_AREA_NAMES_H_
