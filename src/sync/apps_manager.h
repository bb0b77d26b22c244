// The rules manager: the team's allowed and denied applications and web addresses, loaded from
// "apps.json" (or the built-in list while that file does not exist), answered to the redactor
// and the allowed-applications window, and replaced by the uploader's refresh.
#pragma once

#include <sys/types.h>

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/log.h"
#include "sync/team_application.h"
#include "sync/url_parts.h"

namespace ovel::sync {

// How the manager reaches "apps.json"; tests put a fake file system here.
struct AppsFileIO {
  // True only when the file's status says that it does not exist.
  std::function<bool(const std::string& path)> NotExist;
  // The whole file; a missing file is reported at once, other failures after retries.
  std::function<base::Result<std::string>(const std::string& path)> Read;
  // Replaces the whole file atomically with the bytes, with the given mode.
  std::function<base::Error(const std::string& path, std::string_view bytes, mode_t mode)> Write;
};

// The real file system.
AppsFileIO DefaultAppsFileIO();

// The 15 built-in entries, in their table order.
std::vector<TeamApplication> defaultApps();

class appsManager {
 public:
  // Prefer NewAppsManager. Loads apps_file as NewAppsManager describes.
  appsManager(base::Logger logger, std::string apps_file, AppsFileIO io);

  // Lookups: the rule of the first entry (in list order, longest metadata first) whose bundle
  // identifiers, process names or web address cover the argument; none when no entry does.
  // Identifiers compare ignoring case. Any thread.
  std::optional<Rule> FindRuleForBundle(std::string_view bundle_id) const;
  std::optional<Rule> FindRuleForProcess(std::string_view process_name) const;
  // Host equal or a subdomain ("." before the entry's host), path a plain prefix; none for "".
  std::optional<Rule> FindRuleForUrl(std::string_view url) const;
  // By bundle identifier, else by process name.
  std::optional<Rule> FindRuleForWindow(std::string_view bundle_id,
                                        std::string_view process_name) const;

  // Installs the server's list and writes it to "apps.json" when any entry differs from the list
  // in effect. An empty list changes nothing. On a write error the list in effect stays.
  // Called from one worker at a time (the uploader); safe against concurrent lookups.
  base::Error Refresh(const std::vector<TeamApplication>& apps);

  // Copies of the entries whose access is exactly "ALLOW", in list order. Any thread.
  std::vector<TeamApplication> GetAllowedApps() const;

 private:
  // An entry with what the lookups compare, prepared once when a list is installed.
  struct installedApp {
    TeamApplication app;
    std::vector<std::string> folded_bundles;
    std::vector<std::string> folded_processes;
    std::optional<HostAndPath> web;  // absent for empty or unparsable metadata
  };
  using installedList = std::vector<installedApp>;

  base::Error loadApps();
  void updateAppsData(std::vector<TeamApplication> apps);
  bool isAppsListDifferent(const std::vector<TeamApplication>& apps) const;
  std::optional<Rule> findByIdentifier(std::string_view id, bool by_bundle) const;

  const base::Logger logger_;
  const std::string apps_file_;
  const AppsFileIO io_;

  std::mutex refresh_mu_;  // one refresh at a time: the difference test and the swap belong together
  mutable std::shared_mutex mu_;
  std::shared_ptr<const installedList> apps_;  // guarded by mu_; replaced whole, never changed
};

// Builds the manager over "apps.json" in dir and loads it. A load failure is logged as "Failed to
// sync apps" and leaves the list empty (no rule matches) until a refresh installs one. Never fails.
std::shared_ptr<appsManager> NewAppsManager(base::Logger logger, const std::string& dir,
                                            AppsFileIO io = DefaultAppsFileIO());

}  // namespace ovel::sync
