// Where the export goes: standard output, or a file that appears under its
// name only when the export is whole.
#ifndef BREVEL_BVEXPORT_EXPORT_OUTPUT_H_
#define BREVEL_BVEXPORT_EXPORT_OUTPUT_H_

#include <cstdio>
#include <string>
#include <string_view>

namespace brevel::bvexport {

class ExportOutput {
 public:
  // Writes to `stream` (standard output).
  explicit ExportOutput(FILE* stream) : stream_(stream) {}
  ~ExportOutput();
  ExportOutput(const ExportOutput&) = delete;
  ExportOutput& operator=(const ExportOutput&) = delete;

  // Writes to a temporary file beside `path` instead ("dir/.name.bvexport-
  // <n>", a name no file has), opened without following a symbolic link.  False with a
  // reason in `error` when it cannot be made.
  bool OpenFile(const std::string& path, std::string* error);

  // False once a write has failed; every later write is dropped.
  bool Write(std::string_view bytes);

  // Ends the export: flushes, and renames the temporary file to the path.
  // False with a reason when any write, the close or the rename failed;
  // the temporary file is gone then.
  bool Commit(std::string* error);

  // Ends a failed export: the temporary file is removed.
  void Abandon();

 private:
  bool FlushBuffer();

  FILE* stream_ = nullptr;
  int fd_ = -1;
  std::string path_, temp_path_;
  std::string buffer_;
  bool failed_ = false;
};

}  // namespace brevel::bvexport

#endif  // BREVEL_BVEXPORT_EXPORT_OUTPUT_H_
