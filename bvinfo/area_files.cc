/*
 * Builds an area's two file names, filling the output only after both length checks pass.
 */
#include "area_files.h"

namespace brevel::bvinfo {

bool AreaFileNames(const std::string& name, AreaFiles* files) {
  if (name.size() + 1 > kFileNameBuffer) return false;
  std::string area = name;
  const size_t dot = area.rfind('.');
  const size_t separator = area.find_last_of("/\\");
  if (dot != std::string::npos && (separator == std::string::npos || dot > separator)) area.resize(dot);
  // The stem may have at most 115 characters: 115 + 4 + 1 = 120.
  if (area.size() + 4 + 1 > kFileNameBuffer) return false;
  files->area = area;
  files->data = area + ".bvd";
  files->index = area + ".bvi";
  return true;
}

}  // namespace brevel::bvinfo
