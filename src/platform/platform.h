// Every platform facility in one place. Product code receives a Platform and never names the
// implementation behind it; the pointers are owned elsewhere and outlive every user.
#pragma once

#include "base/clock.h"
#include "platform/accessibility.h"
#include "platform/dialogs.h"
#include "platform/dispatch.h"
#include "platform/displays.h"
#include "platform/event_tap.h"
#include "platform/keychain.h"
#include "platform/login_items.h"
#include "platform/process_info.h"
#include "platform/screen_capture.h"
#include "platform/status_menu.h"
#include "platform/system_log.h"
#include "platform/updates.h"
#include "platform/window_list.h"
#include "platform/windowing.h"
#include "platform/workspace.h"

namespace ovel::platform {

struct Platform {
  base::Clock* clock = nullptr;  // the same clock as dispatch->Clock()
  Dispatch* dispatch = nullptr;
  ScreenCapture* screen_capture = nullptr;
  Displays* displays = nullptr;
  WindowServer* window_server = nullptr;
  Workspace* workspace = nullptr;
  Accessibility* accessibility = nullptr;
  EventTaps* event_taps = nullptr;
  SystemLog* system_log = nullptr;
  Keychain* keychain = nullptr;
  Dialogs* dialogs = nullptr;
  LoginItems* login_items = nullptr;
  ProcessInfo* process = nullptr;
  StatusMenu* status_menu = nullptr;
  Updates* updates = nullptr;
  Windowing* windowing = nullptr;
};

}  // namespace ovel::platform
