// The redactor's view of the rules manager.
#pragma once

#include <memory>
#include <optional>
#include <string_view>
#include <utility>

#include "sync/rules_view.h"
#include "sync/team_application.h"

namespace ovel::capture::redact {

// Rule lookups, each answering the matching rule or none. Implementations are safe to call from
// any thread.
class AppsManager {
 public:
  virtual ~AppsManager() = default;
  virtual std::optional<sync::Rule> FindRuleForBundle(std::string_view bundle_id) const = 0;
  // For an application without a bundle identifier only.
  virtual std::optional<sync::Rule> FindRuleForProcess(std::string_view process_name) const = 0;
  // None for an empty URL.
  virtual std::optional<sync::Rule> FindRuleForUrl(std::string_view url) const = 0;
  // By bundle identifier, falling back to the process name. Not used by the redactor, which never
  // lets a process name stand in for a bundle identifier.
  virtual std::optional<sync::Rule> FindRuleForWindow(std::string_view bundle_id,
                                                      std::string_view process_name) const = 0;
};

// Wraps any object that offers the four lookups (the rules manager, or the capture side's view
// of it) as an AppsManager sharing its ownership. Null stays null.
template <typename Rules>
std::shared_ptr<AppsManager> AppsManagerOf(std::shared_ptr<Rules> rules) {
  return sync::RulesViewOf<AppsManager>(std::move(rules));
}

}  // namespace ovel::capture::redact
