#include "app/signal_watcher.h"

#include <pthread.h>
#include <signal.h>
#include <string.h>

#include "base/log.h"

namespace ovel::app {

namespace {

sigset_t terminationSignals() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  // A closed terminal or session: the same ordered exit, so buffered rows are still written.
  sigaddset(&set, SIGHUP);
  return set;
}

const char* signalName(int sig) {
  switch (sig) {
    case SIGINT:
      return "SIGINT";
    case SIGTERM:
      return "SIGTERM";
    case SIGHUP:
      return "SIGHUP";
    default:
      return "unknown";
  }
}

}  // namespace

base::Error BlockTerminationSignals() {
  const sigset_t set = terminationSignals();
  if (int err = ::pthread_sigmask(SIG_BLOCK, &set, nullptr); err != 0) {
    return base::Error::FromErrno(err, "block SIGINT, SIGTERM and SIGHUP");
  }
  return base::Error();
}

SignalWatcher::SignalWatcher(base::CancelFunc cancel) : cancel_(std::move(cancel)) {
  std::lock_guard lock(mu_);
  thread_ = std::jthread([this] { run(); });
}

SignalWatcher::~SignalWatcher() { Stop(); }

void SignalWatcher::Stop() {
  std::lock_guard lock(mu_);
  if (!thread_.joinable()) return;
  stopping_.store(true);
  // A signal aimed at the watcher alone wakes its sigwait; it is blocked everywhere, so it never
  // runs a default action.
  ::pthread_kill(thread_.native_handle(), SIGTERM);
  thread_.join();
}

void SignalWatcher::run() {
  const sigset_t set = terminationSignals();
  for (;;) {
    int sig = 0;
    if (::sigwait(&set, &sig) != 0) continue;
    if (stopping_.load()) return;
    if (!received_) {
      received_ = true;
      base::Log().Info("Signal received, shutting down", {{"signal", signalName(sig)}});
      cancel_();
    } else {
      base::Log().Info("Signal received during shutdown, ignored", {{"signal", signalName(sig)}});
    }
  }
}

}  // namespace ovel::app
