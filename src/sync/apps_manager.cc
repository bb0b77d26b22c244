/*
 * Keeps the team's application rules in memory and answers lookups against them. The constructor
 * loads the saved list through the injected AppsFileIO, or the built-in table when the file is
 * missing. Refresh compares a new list with the one in effect, writes it, then installs it. Every
 * install goes through updateAppsData, which sorts the entries, precomputes folded identifiers and
 * parsed web addresses, and swaps in a whole new immutable list under mu_. Lookups hold mu_
 * shared, scan that list in order and return the first match as a Rule.
 */
#include "sync/apps_manager.h"

#include <errno.h>
#include <sys/stat.h>

#include <algorithm>
#include <utility>

#include "base/file_publish.h"
#include "base/strings.h"
#include "sync/apps_json.h"
#include "sync/case_fold.h"
#include "utils/file_retry.h"

namespace ovel::sync {

namespace {

// Owner read-write, others read-only; used for every write of the saved list.
constexpr mode_t kAppsFileMode = 0644;

// Access is always allow; metadata defaults to empty, which leaves the installed entry without a
// web address.
TeamApplication builtIn(int64_t id, std::string name, OptionalStrings process,
                        OptionalStrings bundle, std::string metadata = "") {
  TeamApplication a;
  a.AppId = id;
  a.Name = std::move(name);
  a.Process = std::move(process);
  a.Bundle = std::move(bundle);
  a.Metadata = std::move(metadata);
  a.Access = kAccessAllow;
  return a;
}

// An absent list and an empty one both give no identifiers, so such an entry never matches that
// kind of lookup.
std::vector<std::string> foldAll(const OptionalStrings& list) {
  std::vector<std::string> out;
  if (!list) return out;
  out.reserve(list->size());
  for (const std::string& s : *list) out.push_back(FoldCase(s));
  return out;
}

// The rule carries the entry's bundle list, not its process names or metadata.
Rule ruleOf(const TeamApplication& app) { return Rule{app.AppId, app.Access, app.Bundle}; }

}  // namespace

AppsFileIO DefaultAppsFileIO() {
  AppsFileIO io;
  // Only a confirmed ENOENT counts as missing. Any other stat failure, such as a permission error,
  // reports the file as present, so Read runs and its error is reported instead of the built-in
  // list taking over.
  io.NotExist = [](const std::string& path) {
    struct stat st{};
    return ::stat(path.c_str(), &st) != 0 && errno == ENOENT;
  };
  io.Read = [](const std::string& path) { return utils::ReadFileWithRetry(path); };
  io.Write = [](const std::string& path, std::string_view bytes, mode_t mode) {
    return utils::WriteFileWithRetry(path, bytes, mode);
  };
  return io;
}

std::vector<TeamApplication> defaultApps() {
  using L = std::vector<std::string>;
  const OptionalStrings none;
  return {
      builtIn(212, "Chrome", L{"chrome"}, L{"com.google.chrome"}),
      builtIn(213, "Edge", L{"msedge"}, L{"com.microsoft.edgemac"}),
      builtIn(214, "Firefox", L{"firefox", "firefox.exe"}, L{"org.mozilla.firefox"}),
      builtIn(216, "Opera", L{"opera", "opera.exe"}, L{"com.operasoftware.opera"}),
      builtIn(2780, "Safari", L{"safari"}, L{"com.apple.safari"}),
      builtIn(217, "Excel", L{"EXCEL", "EXCEL.EXE"}, L{"com.microsoft.excel"}),
      builtIn(218, "Google Docs", none, none, "docs.google.com"),
      builtIn(219, "Google Sheets", none, none, "sheets.google.com"),
      builtIn(220, "Notepad", L{"notepad"}, none),
      builtIn(2782, "TextEdit", L{"Textedit"}, L{"com.apple.TextEdit"}),
      builtIn(221, "Outlook", L{"OUTLOOK", "OUTLOOK.EXE"}, L{"com.microsoft.outlook"}),
      builtIn(222, "Word", L{"WINWORD", "WORD", "WINWORD.EXE"}, L{"com.microsoft.word"}),
      builtIn(236, "Adobe PDF", L{"Acrobat", "Acrobat.exe", "acrord32", "acrord32.exe"},
              L{"com.adobe.acrobat.dc"}),
      builtIn(2781, "Preview", L{"preview"}, L{"com.apple.preview"}),
      builtIn(233, "Salesforce", none, none, "salesforce.com"),
  };
}

appsManager::appsManager(base::Logger logger, std::string apps_file, AppsFileIO io)
    : logger_(std::move(logger)),
      apps_file_(std::move(apps_file)),
      io_(std::move(io)),
      apps_(std::make_shared<const installedList>()) {
  // apps_ starts as an empty list rather than null, so lookups can dereference it even when
  // loadApps installs nothing.
  if (base::Error err = loadApps()) logger_.Error("Failed to sync apps", {{"error", err}});
}

std::shared_ptr<appsManager> NewAppsManager(base::Logger logger, const std::string& dir,
                                            AppsFileIO io) {
  // An earlier run may have ended while it wrote the file: its temporary is of no use now.
  if (base::Result<int> removed = base::RemoveTempLeftovers(dir, "apps.json"); !removed) {
    logger.Warn("Failed to remove an unfinished apps file", {{"error", removed.error()}});
  }
  return std::make_shared<appsManager>(std::move(logger), base::JoinPath(dir, "apps.json"),
                                       std::move(io));
}

base::Error appsManager::loadApps() {
  // The built-in table is installed but not written, so the file first appears after a Refresh
  // that differs from it.
  if (io_.NotExist(apps_file_)) {
    updateAppsData(defaultApps());
    return {};
  }
  base::Result<std::string> bytes = io_.Read(apps_file_);
  if (!bytes.ok()) return bytes.error().Wrap("failed to read apps file");
  base::Result<std::vector<TeamApplication>> apps = DecodeTeamApplications(*bytes);
  if (!apps.ok()) return apps.error().Wrap("failed to unmarshal apps");
  updateAppsData(std::move(apps).value());
  return {};
}

void appsManager::updateAppsData(std::vector<TeamApplication> apps) {
  // An empty list is never installed, so apps_ keeps whatever it held.
  if (apps.empty()) return;
  // Longest metadata first, so a longer web address is tried before a shorter one that would also
  // match. stable_sort keeps table order among equal lengths, including entries with no metadata,
  // which come last. Example: "app.example.com/x" (17) sorts before "example.com" (11).
  std::stable_sort(apps.begin(), apps.end(), [](const auto& a, const auto& b) {
    return a.Metadata.size() > b.Metadata.size();
  });
  auto list = std::make_shared<installedList>();
  list->reserve(apps.size());
  for (TeamApplication& app : apps) {
    installedApp entry;
    entry.folded_bundles = foldAll(app.Bundle);
    entry.folded_processes = foldAll(app.Process);
    // An address that does not parse leaves web empty: the entry is skipped by URL lookups but
    // still matches by identifier.
    if (!app.Metadata.empty()) {
      base::Result<HostAndPath> web = extractHostAndPath(app.Metadata);
      if (web.ok()) entry.web = std::move(web).value();
    }
    entry.app = std::move(app);
    list->push_back(std::move(entry));
  }
  // The list is fully built before the exclusive lock is taken, so lookups wait only for the
  // pointer swap and never see a partly built list.
  std::unique_lock lock(mu_);
  apps_ = std::move(list);
}

bool appsManager::isAppsListDifferent(const std::vector<TeamApplication>& apps) const {
  std::vector<TeamApplication> current;
  {
    std::shared_lock lock(mu_);
    if (apps_->size() != apps.size()) return true;
    current.reserve(apps_->size());
    for (const installedApp& entry : *apps_) current.push_back(entry.app);
  }
  // Whole entries count, not only their ids: a changed access or pattern must take effect. The
  // order does not, as the list in effect is re-sorted anyway.
  std::vector<TeamApplication> incoming = apps;
  // Relies on TeamApplication's ordering and equality. Duplicates count: [A,A,B] and [A,B,B] have
  // equal sizes but still differ.
  std::sort(current.begin(), current.end());
  std::sort(incoming.begin(), incoming.end());
  return current != incoming;
}

base::Error appsManager::Refresh(const std::vector<TeamApplication>& apps) {
  // A server that answers an empty list is far more likely broken than a team that allows
  // nothing; keeping the last list also keeps "apps.json" meaningful across restarts.
  if (apps.empty()) return {};
  // Held across the difference test, the write and the install, so two refreshes cannot both test
  // against the old list and then install in either order.
  std::lock_guard refresh(refresh_mu_);
  if (!isAppsListDifferent(apps)) return {};
  logger_.Info("Apps list is different, updating apps data", {{"apps_count", apps.size()}});
  base::Result<std::string> bytes = EncodeTeamApplications(apps);
  if (!bytes.ok()) return bytes.error().Wrap("failed to marshal apps");
  // Writing first means an installed list has always been saved, so a restart loads the list that
  // was last in effect.
  if (base::Error err = io_.Write(apps_file_, *bytes, kAppsFileMode)) {
    return err.Wrap("failed to write apps list to settings folder");
  }
  updateAppsData(apps);
  return {};
}

std::vector<TeamApplication> appsManager::GetAllowedApps() const {
  std::vector<TeamApplication> out;
  std::shared_lock lock(mu_);
  for (const installedApp& entry : *apps_) {
    if (entry.app.Access == kAccessAllow) out.push_back(entry.app);
  }
  return out;
}

std::optional<Rule> appsManager::findByIdentifier(std::string_view id, bool by_bundle) const {
  // The argument is folded once. Entries were folded at install, so the scan compares plain
  // strings: "COM.Example.App" matches an entry listing "com.example.app".
  const std::string folded = FoldCase(id);
  std::shared_lock lock(mu_);
  for (const installedApp& entry : *apps_) {
    const auto& ids = by_bundle ? entry.folded_bundles : entry.folded_processes;
    if (std::find(ids.begin(), ids.end(), folded) != ids.end()) return ruleOf(entry.app);
  }
  return std::nullopt;
}

std::optional<Rule> appsManager::FindRuleForBundle(std::string_view bundle_id) const {
  return findByIdentifier(bundle_id, /*by_bundle=*/true);
}

std::optional<Rule> appsManager::FindRuleForProcess(std::string_view process_name) const {
  return findByIdentifier(process_name, /*by_bundle=*/false);
}

std::optional<Rule> appsManager::FindRuleForWindow(std::string_view bundle_id,
                                                   std::string_view process_name) const {
  // A bundle match wins even when the process name points to another entry. An empty bundle id
  // only matches an entry that lists an empty bundle.
  if (std::optional<Rule> rule = FindRuleForBundle(bundle_id)) return rule;
  return FindRuleForProcess(process_name);
}

std::optional<Rule> appsManager::FindRuleForUrl(std::string_view url) const {
  if (url.empty()) return std::nullopt;
  base::Result<HostAndPath> input = extractHostAndPath(url);
  if (!input.ok()) return std::nullopt;
  const std::string& host = input->Host;
  const std::string& path = input->Path;
  std::shared_lock lock(mu_);
  for (const installedApp& entry : *apps_) {
    if (!entry.web) continue;
    const std::string& want = entry.web->Host;
    // Example: with want "example.com" (11) and host "eu.example.com" (14), the byte at 14-11-1=2
    // is '.', so it matches. "badexample.com" also ends with want but has 'd' there, so it does
    // not.
    const bool host_match =
        host == want || (host.size() > want.size() && host.ends_with(want) &&
                         host[host.size() - want.size() - 1] == '.');
    // The path is a plain string prefix and is checked only after the host matches; the first such
    // entry in list order wins.
    if (host_match && path.starts_with(entry.web->Path)) return ruleOf(entry.app);
  }
  return std::nullopt;
}

}  // namespace ovel::sync
