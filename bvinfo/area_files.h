// From the area name on the command line to the names of its files.
#ifndef BREVEL_BVINFO_AREA_FILES_H_
#define BREVEL_BVINFO_AREA_FILES_H_

#include <string>

namespace brevel::bvinfo {

// File names are built in buffers of this many bytes, NUL included.
constexpr size_t kFileNameBuffer = 120;

struct AreaFiles {
  std::string area;   // the name without its extension, as the dump prints it
  std::string data;   // area + ".bvd"
  std::string index;  // area + ".bvi"
};

// Cuts the name at its last '.' when that dot comes after the last '/' or
// '\' (so "C:\MSG.DIR\MAIL" keeps its dot) and appends the extensions.
// False when the name or a file name would not fit in kFileNameBuffer.
bool AreaFileNames(const std::string& name, AreaFiles* files);

}  // namespace brevel::bvinfo

#endif  // BREVEL_BVINFO_AREA_FILES_H_
