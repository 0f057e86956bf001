// A fresh directory under the system's temporary directory, removed with
// everything in it when the object goes away.
#ifndef BREVEL_TESTS_UTIL_TEMP_DIR_H_
#define BREVEL_TESTS_UTIL_TEMP_DIR_H_

#include <cstdint>
#include <string>
#include <vector>

namespace brevel::testing {

class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::string& path() const { return path_; }
  // path() + "/" + name
  std::string File(const std::string& name) const;

 private:
  std::string path_;
};

// Whole-file helpers for fixtures and checks (plain POSIX, not the Env).
std::vector<uint8_t> ReadFileBytes(const std::string& path);
void WriteFileBytes(const std::string& path, const std::vector<uint8_t>& bytes);
bool PathExists(const std::string& path);

// Runs a shell command line, capturing standard output; returns the exit
// code (or -1 when the command could not run or was killed).
int RunCommand(const std::string& command_line, std::string* output);

}  // namespace brevel::testing

#endif  // BREVEL_TESTS_UTIL_TEMP_DIR_H_
