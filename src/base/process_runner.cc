#include "base/process_runner.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>

extern char** environ;

namespace ovel::base {

namespace {
struct FileActions {
  posix_spawn_file_actions_t fa;
  FileActions() { posix_spawn_file_actions_init(&fa); }
  ~FileActions() { posix_spawn_file_actions_destroy(&fa); }
};

// The agent blocks SIGINT and SIGTERM in every thread and a child inherits that mask: the child
// starts with none blocked and every signal at its default action, so that cancelling can end it.
struct SpawnAttributes {
  posix_spawnattr_t attr;
  SpawnAttributes() {
    posix_spawnattr_init(&attr);
    sigset_t none, all;
    sigemptyset(&none);
    sigfillset(&all);
    posix_spawnattr_setsigmask(&attr, &none);
    posix_spawnattr_setsigdefault(&attr, &all);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  }
  ~SpawnAttributes() { posix_spawnattr_destroy(&attr); }
};

// How long a cancelled child gets to end after SIGTERM before it is killed.
constexpr auto kTermGrace = std::chrono::seconds(2);
}  // namespace

Result<ProcessResult> PosixProcessRunner::Run(const std::vector<std::string>& argv,
                                              const Context& ctx) {
  if (argv.empty()) return Error::New("no program to run");
  // Once the caller has given up (the agent is quitting), nothing new is started.
  if (ctx.Done()) return ctx.Err().Wrap("start " + argv[0]);
  int pipefd[2];
  if (::pipe2(pipefd, O_CLOEXEC) != 0) return Error::FromErrno(errno, "pipe");

  FileActions actions;
  posix_spawn_file_actions_addopen(&actions.fa, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&actions.fa, pipefd[1], 1);

  std::vector<char*> args;
  args.reserve(argv.size() + 1);
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);

  SpawnAttributes attributes;
  pid_t pid = 0;
  int rc = ::posix_spawnp(&pid, args[0], &actions.fa, &attributes.attr, args.data(), environ);
  ::close(pipefd[1]);
  if (rc != 0) {
    ::close(pipefd[0]);
    return Error::FromErrno(rc, "start " + argv[0]);
  }

  ProcessResult result;
  bool terminated = false;
  std::chrono::steady_clock::time_point killAt;
  char buf[4096];
  for (;;) {
    if (!terminated && ctx.Done()) {
      ::kill(pid, SIGTERM);
      terminated = true;
      killAt = std::chrono::steady_clock::now() + kTermGrace;
    } else if (terminated && std::chrono::steady_clock::now() >= killAt) {
      // A child that ignores SIGTERM, or a grandchild holding the pipe, must not hold the caller.
      ::kill(pid, SIGKILL);
      break;
    }
    pollfd p{pipefd[0], POLLIN, 0};
    int n = ::poll(&p, 1, 100);
    if (n < 0 && errno != EINTR) break;
    if (n <= 0) continue;
    ssize_t got = ::read(pipefd[0], buf, sizeof buf);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) break;
    result.stdout_text.append(buf, static_cast<size_t>(got));
  }
  ::close(pipefd[0]);

  int status = 0;
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return Error::FromErrno(errno, "wait for " + argv[0]);
  }
  if (WIFEXITED(status)) {
    result.exit_status = WEXITSTATUS(status);
  } else if (WIFSIGNALED(status)) {
    result.exit_status = 128 + WTERMSIG(status);
  }
  return result;
}

}  // namespace ovel::base
