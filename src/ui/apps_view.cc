/*
 * Turns the team's application entries into table rows and hands them to the native window as a
 * JSON array. filterAndSortApps keeps the first entry of each AppId, drops the hidden browser
 * names, and drops entries that have neither a domain nor a bundle. It then sorts the rest by
 * lower-cased name. encodeRows writes each row with a fixed key order, and OpenAppsView passes the
 * result to the host only when encoding succeeds.
 */
#include "ui/apps_view.h"

#include <algorithm>
#include <set>

#include <nlohmann/json.hpp>

#include "base/strings.h"

namespace ovel::ui {
namespace {

// Browsers are allowed through their web-address entries, so their own entries are not listed.
const std::set<std::string>& hiddenApps() {
  // Built once, on the first call; C++ makes that initialization safe when several threads call at
  // once. Names match exactly, so "Chrome" is hidden but "chrome" is not.
  static const std::set<std::string> names = {
      "Chrome", "Firefox", "Opera", "Safari", "Internet Explorer", "Microsoft Edge", "Edge"};
  return names;
}

std::string getDescription(const sync::TeamApplication& app) {
  return app.Description.empty() ? "-" : app.Description;
}

std::string getDomain(const sync::TeamApplication& app) {
  return app.Metadata.empty() ? "-" : app.Metadata;
}

std::string getBundle(const sync::TeamApplication& app) {
  if (!app.Bundle || app.Bundle->empty()) return "-";
  std::string out;
  // Bundle {"a.b", "c.d"} gives "a.b, c.d"; an absent or empty list gives "-".
  for (const auto& id : *app.Bundle) {
    if (!out.empty()) out += ", ";
    out += id;
  }
  return out;
}

}  // namespace

std::pair<AppData, bool> getAppData(const sync::TeamApplication& app) {
  AppData row{app.Name, getDescription(app), getDomain(app), getBundle(app)};
  // An entry with empty Metadata and no bundle ids is dropped, even when it has a description.
  bool include = !(row.Domain == "-" && row.Bundle == "-");
  return {std::move(row), include};
}

std::vector<AppData> filterAndSortApps(const std::vector<sync::TeamApplication>& apps) {
  std::set<int64_t> seen;
  std::vector<AppData> rows;
  for (const auto& app : apps) {
    // Only the first entry of an AppId counts, even when that one is not listed.
    if (!seen.insert(app.AppId).second) continue;
    if (hiddenApps().count(app.Name)) continue;
    auto [row, include] = getAppData(app);
    if (include) rows.push_back(std::move(row));
  }
  // Stable, so entries whose lower-cased names are equal, such as "Slack" and "slack", keep their
  // input order.
  std::stable_sort(rows.begin(), rows.end(), [](const AppData& a, const AppData& b) {
    return base::AsciiToLower(a.Name) < base::AsciiToLower(b.Name);
  });
  return rows;
}

base::Result<std::string> encodeRows(const std::vector<AppData>& rows) {
  // ordered_json keeps insertion order, so every object reads name, description, domain, bundle.
  nlohmann::ordered_json array = nlohmann::ordered_json::array();
  for (const auto& r : rows) {
    array.push_back({{"name", r.Name},
                     {"description", r.Description},
                     {"domain", r.Domain},
                     {"bundle", r.Bundle}});
  }
  try {
    // Text that is not valid UTF-8 is shown with replacement characters rather than not at all.
    return array.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
  } catch (const nlohmann::ordered_json::exception& e) {
    return base::Error::New(std::string("failed to encode apps: ") + e.what());
  }
}

base::Error OpenAppsView(const std::vector<sync::TeamApplication>& apps, AppsWindowHost& host) {
  auto json = encodeRows(filterAndSortApps(apps));
  // On an encoding error the host is never called, so no window work is queued.
  if (!json.ok()) return json.error();
  host.ShowAppsList(json->c_str());
  return {};
}

}  // namespace ovel::ui
