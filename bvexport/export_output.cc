/*
 * Sends the export's bytes either to a stdio stream or to a temporary file that takes the target's
 * name at the end. OpenFile switches from the stream to the file; Write then gathers bytes in a
 * buffer that FlushBuffer hands to the descriptor. A failure sticks in one shared flag, so Commit
 * can report it after the last write. Until Commit has renamed the file, Abandon, which the
 * destructor also calls, closes and deletes it.
 */
#include "export_output.h"

#include <cerrno>
#include <cstring>

#include "platform/env.h"

namespace brevel::bvexport {

namespace {

using platform::GetEnv;

// A threshold, not a cap: the piece that reaches it is flushed whole with the rest.
constexpr size_t kBufferSize = 256 * 1024;
constexpr int kNameTries = 100;

const char* Reason(platform::Error error) {
  switch (error) {
    case platform::Error::kNotFound:
      return "no such directory";
    case platform::Error::kAccess:
      return "permission denied";
    case platform::Error::kNoSpace:
      return "no space left on the disk";
    case platform::Error::kIsDirectory:
      return "is a directory";
    case platform::Error::kNotRegular:
      return "not a regular file";
    case platform::Error::kSharing:
      return "in use by another program";
    default:
      return "input/output error";
  }
}

}  // namespace

ExportOutput::~ExportOutput() { Abandon(); }

bool ExportOutput::OpenFile(const std::string& path, std::string* error) {
  // A directory is refused here, before any export work, not at the rename in Commit.
  const platform::FileInfo target = GetEnv()->Stat(path);
  if (target.exists && target.is_directory) {
    *error = "cannot write " + path + ": is a directory";
    return false;
  }
  std::string dir, name;
  platform::SplitPath(path, &dir, &name);
  platform::OpenOptions options;
  options.access = platform::Access::kWrite;
  options.create = true;
  options.truncate = true;
  options.no_follow = true;
  // The temporary file is made new, never taken over (a file or link
  // planted under its name is passed by), and held in the exclusive
  // sharing mode.
  options.exclusive = true;
  options.share = platform::Share::kDenyAll;
  for (int attempt = 0; attempt < kNameTries; ++attempt) {
    const std::string temp = dir + "/." + name + ".bvexport-" + std::to_string(attempt);
    fd_ = GetEnv()->Open(temp, options);
    // Read at once, before another platform call can replace it.
    const platform::Error opened = GetEnv()->LastError();
    // Only a taken name leads to the next number; any other error ends the search.
    if (fd_ < 0 && (opened == platform::Error::kExists || opened == platform::Error::kSharing)) continue;
    if (fd_ < 0) {
      *error = "cannot create a file in " + dir + ": " + Reason(opened);
      return false;
    }
    // An export written again over an earlier one keeps its permissions
    // (private netmail stays private) and, where allowed, its owner.
    // A link there is replaced, not followed: its target is not the file replaced.
    if (!target.is_symlink) GetEnv()->TakeOwnerAndPermissions(fd_, target);
    path_ = path;
    temp_path_ = temp;
    // From here on Write and Commit take the file branch.
    stream_ = nullptr;
    return true;
  }
  *error = "cannot find a free temporary name in " + dir;
  return false;
}

bool ExportOutput::FlushBuffer() {
  if (failed_ || buffer_.empty()) {
    buffer_.clear();
    return !failed_;
  }
  const int64_t wrote = GetEnv()->Write(fd_, buffer_.data(), buffer_.size());
  // A short write counts as a failure too; the rest is not retried.
  if (wrote != static_cast<int64_t>(buffer_.size())) failed_ = true;
  buffer_.clear();
  return !failed_;
}

bool ExportOutput::Write(std::string_view bytes) {
  if (failed_) return false;
  if (stream_ != nullptr) {
    if (std::fwrite(bytes.data(), 1, bytes.size(), stream_) != bytes.size()) failed_ = true;
    return !failed_;
  }
  buffer_.append(bytes);
  // With 262143 bytes held this returns true and nothing reaches the file; one more byte triggers
  // the flush. True therefore means accepted, not yet written.
  return buffer_.size() < kBufferSize || FlushBuffer();
}

bool ExportOutput::Commit(std::string* error) {
  if (stream_ != nullptr) {
    if (std::fflush(stream_) != 0 || std::ferror(stream_)) failed_ = true;
    if (failed_) *error = std::string("cannot write to standard output: ") + std::strerror(errno);
    return !failed_;
  }
  if (fd_ < 0) return false;
  const bool flushed = FlushBuffer();
  // Saved before the close, which can set an error of its own.
  const platform::Error write_error = GetEnv()->LastError();
  const bool closed = GetEnv()->Close(fd_) == 0;
  // Keeps Abandon from closing the descriptor a second time.
  fd_ = -1;
  if (!flushed || !closed) {
    *error = "cannot write " + path_ + ": " + Reason(flushed ? GetEnv()->LastError() : write_error);
    Abandon();
    return false;
  }
  if (!GetEnv()->Rename(temp_path_, path_)) {
    *error = "cannot rename the export to " + path_ + ": " + Reason(GetEnv()->LastError());
    Abandon();
    return false;
  }
  // With no name left, the destructor's Abandon has nothing to delete.
  temp_path_.clear();
  return true;
}

// May run repeatedly, as after a failed Commit: each step clears the state that triggers it.
void ExportOutput::Abandon() {
  if (fd_ >= 0) {
    GetEnv()->Close(fd_);
    fd_ = -1;
  }
  if (!temp_path_.empty()) {
    GetEnv()->Delete(temp_path_);
    temp_path_.clear();
  }
}

}  // namespace brevel::bvexport
