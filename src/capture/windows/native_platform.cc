#include "capture/windows/native_platform.h"

#include <mutex>

#include "capture/windows/enumerator.h"
#include "capture/windows/geometry_cache.h"
#include "capture/windows/switches.h"
#include "capture/windows/window_enumerator.h"

namespace ovel::capture::windows {
namespace {

struct binding {
  std::mutex mu;
  platform::Platform platform;  // guarded by mu
};

binding& theBinding() {
  static binding b;
  return b;
}

}  // namespace

void SetNativePlatform(const platform::Platform& p) {
  binding& b = theBinding();
  std::lock_guard lock(b.mu);
  b.platform = p;
}

void SetPlatformForTest(const platform::Platform& p) {
  // Callbacks and caches of the previous binding go first, while its facilities still exist.
  resetNativeStateForTest();
  resetDisplayCallbackGuardForTest();
  resetPortableGeometryForTest();
  ResetSwitchesForTest();
  SetNativePlatform(p);
}

platform::Platform boundPlatform() {
  binding& b = theBinding();
  std::lock_guard lock(b.mu);
  return b.platform;
}

}  // namespace ovel::capture::windows
