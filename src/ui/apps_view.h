// The allowed-applications window: the team's allowed entries turned into rows, handed as JSON to
// the native window, which shows them in a table. One window per process; opening it again
// refreshes it and brings it to the front.
#pragma once

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "base/error.h"
#include "platform/dispatch.h"
#include "platform/windowing.h"
#include "sync/team_application.h"

namespace ovel::ui {

// One row of the window.
struct AppData {
  std::string Name;         // "name": the entry's name, unchanged
  std::string Description;  // "description": or "-" when empty
  std::string Domain;       // "domain": the web-address pattern, or "-" when empty
  std::string Bundle;       // "bundle": the bundle ids joined with ", ", or "-" when none

  friend bool operator==(const AppData&, const AppData&) = default;
};

// The native window: owns the process's one window, which is built, updated and shown only on
// the main thread. Make one per process and keep it for the life of the process.
class AppsWindowHost {
 public:
  // dispatch and windowing are not owned and must outlive every task this host queues.
  AppsWindowHost(platform::Dispatch& dispatch, platform::Windowing& windowing);
  ~AppsWindowHost();
  AppsWindowHost(const AppsWindowHost&) = delete;
  AppsWindowHost& operator=(const AppsWindowHost&) = delete;

  // Parses json (an array of row objects; anything else gives no rows) on the calling thread,
  // queues the window work on the main queue and returns at once. json may be null. Any thread.
  void ShowAppsList(const char* json);

  struct State;

 private:
  std::shared_ptr<State> state_;
};

// Turns apps into rows and has host show them. Returns once the window work is queued; an error
// only when the rows cannot be encoded, and then nothing is queued. Any thread (the menu item's
// listener worker).
base::Error OpenAppsView(const std::vector<sync::TeamApplication>& apps, AppsWindowHost& host);

// The rows of apps: the first entry of each AppId, without the hidden browser names and entries
// that have neither a web address nor a bundle id, sorted by lower-cased name.
std::vector<AppData> filterAndSortApps(const std::vector<sync::TeamApplication>& apps);

// The row of one entry, and whether it is listed (false when both domain and bundle are "-").
std::pair<AppData, bool> getAppData(const sync::TeamApplication& app);

// rows as the JSON array handed to the native window ("[]" for none).
base::Result<std::string> encodeRows(const std::vector<AppData>& rows);

}  // namespace ovel::ui
