/*
 * Registers the application's bundle as a login item. The path comes from the process's
 * executable, resolved against the working directory when relative and cut after the first ".app"
 * element. EnsureStartupItem checks the list through hasLoginItem and inserts only when no item
 * matches, logging each outcome instead of returning it. AppBundlePath does only string work.
 */
#include "startup/startup.h"

#include <unistd.h>

#include <cerrno>
#include <string_view>
#include <vector>

#include "base/strings.h"
#include "startup/shared_filelist.h"

namespace ovel::startup {
namespace {

constexpr std::string_view kBundleSuffix = ".app";

base::Result<std::string> workingDirectory() {
  // A working directory longer than the buffer makes getcwd fail, and that failure is returned as
  // an error.
  std::vector<char> buf(4096);
  if (getcwd(buf.data(), buf.size()) == nullptr) {
    return base::Error::FromErrno(errno, "failed to get working directory");
  }
  return std::string(buf.data());
}

class startup final : public Startup {
 public:
  startup(base::Logger logger, platform::LoginItems& items, platform::ProcessInfo& process)
      : logger_(std::move(logger)), items_(items), process_(process) {}

  void EnsureStartupItem() override {
    auto path = getAppBundlePath();
    if (!path.ok()) {
      logger_.Error("Failed to get app bundle path", {{"error", path.error()}});
      return;
    }
    if (isLoginItem(*path)) {
      logger_.Debug("App already set to start at login", {{"path", *path}});
      return;
    }
    if (base::Error err = insertLoginItem(*path)) {
      logger_.Error("Failed to add app to login items", {{"error", err}});
      return;
    }
    logger_.Info("Added app to login items", {{"path", *path}});
  }

 private:
  base::Result<std::string> getAppBundlePath() {
    std::string exe = process_.ExecutablePath();
    if (exe.empty()) return base::Error::New("failed to get executable path");
    std::string cwd;
    // Only a relative executable needs the working directory; an absolute one passes an empty
    // working_dir.
    if (exe.front() != '/') {
      auto wd = workingDirectory();
      if (!wd.ok()) return wd.error();
      cwd = *wd;
    }
    return AppBundlePath(exe, cwd);
  }

  bool isLoginItem(const std::string& path) {
    return ovel::startup::hasLoginItem(items_, path.c_str()) == 1;
  }

  base::Error insertLoginItem(const std::string& path) {
    // Any nonzero result, including -1 for an empty path, becomes the shared LoginItemError.
    if (ovel::startup::addLoginItem(items_, path.c_str()) != 0) return LoginItemError();
    return {};
  }

  const base::Logger logger_;
  platform::LoginItems& items_;
  platform::ProcessInfo& process_;
};

}  // namespace

const base::Error& LoginItemError() {
  // A function-local static is built once on first use, with initialization the language makes
  // thread-safe.
  static const base::Error err = base::Error::New("Failed to add login item");
  return err;
}

std::unique_ptr<Startup> NewStartup(base::Logger logger, platform::LoginItems& items,
                                    platform::ProcessInfo& process) {
  return std::make_unique<startup>(std::move(logger), items, process);
}

base::Result<std::string> AppBundlePath(const std::string& executable,
                                        const std::string& working_dir) {
  if (executable.empty()) return base::Error::New("failed to get executable path");
  std::string path = executable.front() == '/' ? base::CleanPath(executable)
                                               : base::JoinPath(working_dir, executable);
  // A relative executable joined to a relative or empty working_dir is rejected here rather than
  // registered.
  if (path.empty() || path.front() != '/') {
    return base::Error::New("failed to get executable path: not absolute: " + path);
  }
  // Only a whole path element names a bundle: "/Users/a/.apple/tool" is no bundle.
  size_t start = 1;
  while (start < path.size()) {
    size_t end = path.find('/', start);
    if (end == std::string::npos) end = path.size();
    std::string_view element(path.data() + start, end - start);
    // A lone ".app" element is skipped because it must be longer than the suffix. For
    // "/Applications/A.app/Contents/MacOS/a", the element "Applications" fails the test and
    // "A.app" passes, so the result is "/Applications/A.app".
    if (element.size() > kBundleSuffix.size() && element.ends_with(kBundleSuffix)) {
      return path.substr(0, end);
    }
    start = end + 1;
  }
  // No element named a bundle, so the cleaned or joined executable path is registered as it is.
  return path;
}

}  // namespace ovel::startup
