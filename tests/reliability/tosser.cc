#include "reliability/tosser.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

#include <random>

#include "core/brevel.h"
#include "platform/env.h"
#include "reliability/model_message.h"

namespace brevel::testing {
namespace {

bool Exists(const std::string& path) { return access(path.c_str(), F_OK) == 0; }

// The library's five tries for the lock, ten milliseconds apart: longer
// than a short run of a program that holds the area, as the real second is.
class TosserWaits : public platform::ForwardingEnv {
 public:
  TosserWaits() : ForwardingEnv(platform::DefaultEnv()) {}
  void SleepSeconds(unsigned) override { usleep(10000); }
};

// Stores one message, opening and closing the area around it; true once
// the library reported it stored.  A sharing refusal is tried again.
[[noreturn]] void RunTosser(const std::string& base, uint32_t most, const std::string& stop_file, int report) {
  TosserWaits env;
  platform::ScopedEnv scoped(&env);
  InitRecord init{};
  LibraryInit(&init);
  std::mt19937 random(static_cast<uint32_t>(getpid()));
  for (uint32_t seq = 1; seq <= most && !Exists(stop_file);) {
    AreaHandle* area = OpenArea(base.c_str(), OPEN_EXISTING, AREA_TYPE_NATIVE);
    if (area == nullptr) {
      if (last_error != ERR_SHARING) _exit(10 + last_error);
      usleep(300);
      continue;
    }
    const ModelMessage m = MakeModelMessage(7, seq, 20 + random() % 900, seq % 3 == 0);
    const int written = WriteModelMessage(area, 0, m);
    const uint16_t error = last_error;
    // A message that could not be finished or taken back (the lock was
    // refused) keeps the area open: closing is tried again, as the library
    // asks, until the message is closed with it.
    int closing = 0;
    while (area->ops->CloseArea(area) != 0) {
      if (last_error != ERR_MSGS_OPEN || ++closing == 2000) _exit(40);
      usleep(2000);
    }
    if (written != 0) {
      if (error != ERR_SHARING) _exit(60 + error);
      usleep(300);
      continue;
    }
    const std::string line = m.subject + "\n";
    if (write(report, line.data(), line.size()) != static_cast<ssize_t>(line.size())) _exit(80);
    ++seq;
    usleep(random() % 1500);  // a tosser between two packets
  }
  LibraryTerm();
  _exit(0);
}

}  // namespace

Tosser::Tosser(const std::string& base, uint32_t most) : stop_file_(base + ".stop-tosser") {
  unlink(stop_file_.c_str());
  int fds[2];
  if (pipe(fds) != 0) return;
  fflush(nullptr);
  pid_ = fork();
  if (pid_ == 0) {
    close(fds[0]);
    RunTosser(base, most, stop_file_, fds[1]);
  }
  close(fds[1]);
  report_fd_ = fds[0];
}

Tosser::~Tosser() { Stop(); }

bool Tosser::ReadReports(bool block) {
  pollfd p{report_fd_, POLLIN, 0};
  if (poll(&p, 1, block ? 10000 : 0) <= 0) return false;
  char buffer[4096];
  const ssize_t n = read(report_fd_, buffer, sizeof buffer);
  if (n <= 0) return false;  // the tosser has ended
  pending_.append(buffer, static_cast<size_t>(n));
  size_t end;
  while ((end = pending_.find('\n')) != std::string::npos) {
    stored_.push_back(pending_.substr(0, end));
    pending_.erase(0, end + 1);
  }
  return true;
}

uint32_t Tosser::WaitForStored(uint32_t count) {
  while (report_fd_ >= 0 && ReadReports(false)) {
  }
  while (report_fd_ >= 0 && stored_.size() < count && ReadReports(true)) {
  }
  return static_cast<uint32_t>(stored_.size());
}

int Tosser::Stop() {
  if (pid_ <= 0) return exit_code_;
  const int fd = open(stop_file_.c_str(), O_CREAT | O_WRONLY, 0644);
  if (fd >= 0) close(fd);
  // Everything it reported comes before the end of the pipe.
  while (ReadReports(true)) {
  }
  int status = 0;
  waitpid(pid_, &status, 0);
  exit_code_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  pid_ = -1;
  close(report_fd_);
  report_fd_ = -1;
  unlink(stop_file_.c_str());
  return exit_code_;
}

}  // namespace brevel::testing
