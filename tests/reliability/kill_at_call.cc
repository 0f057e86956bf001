/*
 * Forks a child to run `body` under a KillAtCall; its call count comes back through a pipe, its
 * result as the exit status.
 */
#include "reliability/kill_at_call.h"

#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>

namespace brevel::testing {

int RunInChildKilledAt(uint64_t nth, platform::Env* target, const std::function<int()>& body, uint64_t* calls) {
  int counted[2];
  if (pipe(counted) != 0) return -2;
  std::fflush(stdout);
  const pid_t child = fork();
  if (child < 0) {
    close(counted[0]);
    close(counted[1]);
    return -2;
  }
  if (child == 0) {
    close(counted[0]);
    KillAtCall env(nth, target);
    platform::ScopedEnv scoped(&env);
    const int code = body();
    const uint64_t made = env.calls();
    // _exit skips the exit handlers and unflushed stdio buffers inherited from the parent.
    _exit(write(counted[1], &made, sizeof made) == sizeof made ? code : 50);
  }
  // Left open here, the write end would keep the read below waiting forever after a kill.
  close(counted[1]);
  uint64_t made = 0;
  const bool reported = read(counted[0], &made, sizeof made) == static_cast<ssize_t>(sizeof made);
  close(counted[0]);
  int status = 0;
  if (waitpid(child, &status, 0) != child) return -2;
  // A killed child leaves `*calls` untouched.
  if (WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) return -1;
  if (reported && calls != nullptr) *calls = made;
  return WIFEXITED(status) ? WEXITSTATUS(status) : -2;
}

}  // namespace brevel::testing
