#include "platform/file_view.h"

#include <cstring>

namespace brevel::platform {

bool FileView::Read(int fd, int64_t offset, void* buffer, size_t count) {
  if (offset < 0) return false;
  if (fd != fd_ || GetEnv() != env_) {
    UnmapAll();
    fd_ = fd;
    env_ = GetEnv();
    refused_ = false;
  }
  if (refused_ || fd < 0) return false;
  if (count == 0) return true;
  const View* view = head_.Holds(offset, count) ? &head_ : window_.Holds(offset, count) ? &window_ : nullptr;
  if (view == nullptr) {
    if (!Bring(offset, count)) return false;
    view = head_.Holds(offset, count) ? &head_ : &window_;
  }
  std::memcpy(buffer, view->bytes + (offset - view->start), count);
  return true;
}

bool FileView::Bring(int64_t offset, size_t count) {
  // Pages wholly past the end of the file must not be touched: the view
  // ends at the file's size as it is now (a file only grows while others
  // have it open), and bytes beyond it are for ReadAt to find or miss.
  const int64_t size = env_->FileSize(fd_);
  if (size < 0 || offset > size || static_cast<uint64_t>(size - offset) < count) return false;
  const uint64_t end = static_cast<uint64_t>(offset) + count;
  if (end <= kHeadBytes) {
    return Remap(&head_, 0, static_cast<size_t>(size < static_cast<int64_t>(kHeadBytes) ? size : kHeadBytes), false) &&
           head_.Holds(offset, count);
  }
  int64_t start = offset - offset % kViewAlignment;
  if (end - static_cast<uint64_t>(start) > window_size_) return false;  // more than a window holds
  if (window_.bytes != nullptr && offset < window_.start) {
    // Reads going backwards (a walk by PREVIOUS_MSG): the window ends
    // where this read does.
    const int64_t back = static_cast<int64_t>(end) - static_cast<int64_t>(window_size_) + kViewAlignment - 1;
    if (back > 0) start = back - back % kViewAlignment;
    else start = 0;
  }
  const int64_t left = size - start;
  const size_t length = left < static_cast<int64_t>(window_size_) ? static_cast<size_t>(left) : window_size_;
  // Reads that ran off the end of the window go on in order (a reader
  // walking the area): the next window is brought in whole.  A jump
  // elsewhere brings in only the pages it touches.
  const int64_t old_end = window_.start + static_cast<int64_t>(window_.length);
  const bool ahead = window_.bytes != nullptr && static_cast<int64_t>(end) > old_end &&
                     offset <= old_end + kViewAlignment;
  return Remap(&window_, start, length, ahead);
}

bool FileView::Remap(View* view, int64_t start, size_t length, bool ahead) {
  Unmap(view);
  if (length == 0) return false;
  view->bytes = env_->MapForReading(fd_, start, length, ahead);
  if (view->bytes == nullptr) {
    refused_ = true;
    UnmapAll();
    return false;
  }
  view->start = start;
  view->length = length;
  return true;
}

void FileView::Unmap(View* view) {
  if (view->bytes != nullptr) env_->Unmap(view->bytes, view->length);
  *view = View{};
}

void FileView::UnmapAll() {
  Unmap(&head_);
  Unmap(&window_);
}

void FileView::Release() {
  UnmapAll();
  fd_ = -1;
  refused_ = false;
}

}  // namespace brevel::platform
