// Adapts the rules manager (or any object with the four rule lookups) to the narrow rules
// interface a consuming package declares for itself.
#pragma once

#include <memory>
#include <optional>
#include <string_view>
#include <utility>

#include "sync/team_application.h"

namespace ovel::sync {

// Interface must declare FindRuleForBundle, FindRuleForProcess, FindRuleForUrl and
// FindRuleForWindow as the rules manager offers them. The view shares ownership of rules; a null
// rules object gives a null view.
template <typename Interface, typename Rules>
std::shared_ptr<Interface> RulesViewOf(std::shared_ptr<Rules> rules) {
  class view final : public Interface {
   public:
    explicit view(std::shared_ptr<Rules> r) : rules_(std::move(r)) {}
    std::optional<Rule> FindRuleForBundle(std::string_view b) const override {
      return rules_->FindRuleForBundle(b);
    }
    std::optional<Rule> FindRuleForProcess(std::string_view p) const override {
      return rules_->FindRuleForProcess(p);
    }
    std::optional<Rule> FindRuleForUrl(std::string_view u) const override {
      return rules_->FindRuleForUrl(u);
    }
    std::optional<Rule> FindRuleForWindow(std::string_view b, std::string_view p) const override {
      return rules_->FindRuleForWindow(b, p);
    }

   private:
    std::shared_ptr<Rules> rules_;
  };
  if (!rules) return nullptr;
  return std::make_shared<view>(std::move(rules));
}

}  // namespace ovel::sync
