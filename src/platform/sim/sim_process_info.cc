/*
 * Answers process facts from the scene under the scene lock. The executable path comes from the
 * scene if set, else from the path given to the constructor, else from the running binary's
 * /proc/self/exe link. The intervals are the scene's millisecond values turned into Durations, and
 * nullopt when the scene leaves them unset.
 */
#include "platform/sim/sim_process_info.h"

#include <unistd.h>

namespace ovel::platform::sim {
namespace {

std::string realExecutablePath() {
  char buf[4096];
  // readlink writes no terminating NUL, so the returned length bounds the string; on failure (-1)
  // or zero bytes the result is empty.
  ssize_t n = ::readlink("/proc/self/exe", buf, sizeof(buf) - 1);
  return n > 0 ? std::string(buf, static_cast<size_t>(n)) : std::string();
}

}  // namespace

std::string SimProcessInfo::ExecutablePath() {
  std::lock_guard lock(state_.mu);
  if (state_.scene.ExecutablePath) return *state_.scene.ExecutablePath;
  if (!real_executable_path_.empty()) return real_executable_path_;
  // The link is read again on every call; nothing caches it.
  return realExecutablePath();
}

std::optional<std::string> SimProcessInfo::TrustedCAFile() {
  std::lock_guard lock(state_.mu);
  return state_.scene.TrustedCaFile;
}

std::optional<base::Duration> SimProcessInfo::PermissionReminderInterval() {
  std::lock_guard lock(state_.mu);
  if (!state_.scene.PermissionReminderMs) return std::nullopt;
  return std::chrono::milliseconds(*state_.scene.PermissionReminderMs);
}

std::optional<base::Duration> SimProcessInfo::LogRotationInterval() {
  std::lock_guard lock(state_.mu);
  if (!state_.scene.LogRotationMs) return std::nullopt;
  return std::chrono::milliseconds(*state_.scene.LogRotationMs);
}

}  // namespace ovel::platform::sim
