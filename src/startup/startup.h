// The login item: the agent puts its application bundle into the user's login items so that it
// starts at login. It adds the bundle when missing, never removes an item and only logs outcomes.
#pragma once

#include <memory>
#include <string>

#include "base/error.h"
#include "base/log.h"
#include "platform/login_items.h"
#include "platform/process_info.h"

namespace ovel::startup {

class Startup {
 public:
  virtual ~Startup() = default;
  // Adds the application bundle (or the bare executable outside a bundle) at the front of the
  // login items when no item resolves to it. Reports nothing; failures are logged. Main thread.
  virtual void EnsureStartupItem() = 0;
};

// The error of a failed insertion; its message is "Failed to add login item".
const base::Error& LoginItemError();

// logger: the "startup" component logger. items and process are not owned and must outlive the
// result.
std::unique_ptr<Startup> NewStartup(base::Logger logger, platform::LoginItems& items,
                                    platform::ProcessInfo& process);

// The path to register for an executable: up to and including the first path element that ends
// in ".app", else the executable itself. A relative executable path is taken from working_dir.
base::Result<std::string> AppBundlePath(const std::string& executable,
                                        const std::string& working_dir);

}  // namespace ovel::startup
