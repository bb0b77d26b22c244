// A rules lookup for redactor tests: fixed answers per bundle id, process name and URL text, and
// a record of what was asked.
#pragma once

#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "capture/redact/apps_manager.h"

namespace ovel::capture::redact::testing {

// Every lookup is recorded as kind:key text before it is answered from three maps, which the
// chainable setters fill. The mutex lets lookups from several threads append to the record, and
// Calls returns a copy taken under it.
class FakeRules final : public AppsManager {
 public:
  // Setting a key again replaces its rule; the rule's third field is always nullopt here.
  FakeRules& Bundle(std::string id, int64_t rule, std::string access = "ALLOW") {
    bundles_[std::move(id)] = sync::Rule{rule, std::move(access), std::nullopt};
    return *this;
  }
  FakeRules& Process(std::string name, int64_t rule, std::string access = "ALLOW") {
    processes_[std::move(name)] = sync::Rule{rule, std::move(access), std::nullopt};
    return *this;
  }
  FakeRules& Url(std::string url, int64_t rule, std::string access = "ALLOW") {
    urls_[std::move(url)] = sync::Rule{rule, std::move(access), std::nullopt};
    return *this;
  }

  std::optional<sync::Rule> FindRuleForBundle(std::string_view b) const override {
    note("bundle:" + std::string(b));
    return find(bundles_, b);
  }
  std::optional<sync::Rule> FindRuleForProcess(std::string_view p) const override {
    note("process:" + std::string(p));
    return find(processes_, p);
  }
  std::optional<sync::Rule> FindRuleForUrl(std::string_view u) const override {
    note("url:" + std::string(u));
    // An empty URL is still recorded but always answers nothing.
    if (u.empty()) return std::nullopt;
    return find(urls_, u);
  }
  std::optional<sync::Rule> FindRuleForWindow(std::string_view b,
                                              std::string_view p) const override {
    note("window:" + std::string(b) + "/" + std::string(p));
    // Bundle rule first; the process rule is reached only when the bundle has none.
    if (auto r = find(bundles_, b)) return r;
    return find(processes_, p);
  }

  std::vector<std::string> Calls() const {
    std::lock_guard lock(mu_);
    return calls_;
  }

 private:
  // std::less<> makes the maps transparent, so find takes a string_view without building a
  // std::string.
  static std::optional<sync::Rule> find(const std::map<std::string, sync::Rule, std::less<>>& m,
                                        std::string_view key) {
    auto it = m.find(key);
    if (it == m.end()) return std::nullopt;
    return it->second;
  }
  void note(std::string call) const {
    std::lock_guard lock(mu_);
    calls_.push_back(std::move(call));
  }

  std::map<std::string, sync::Rule, std::less<>> bundles_, processes_, urls_;
  // mutable so the const lookups can lock and record.
  mutable std::mutex mu_;
  mutable std::vector<std::string> calls_;
};

}  // namespace ovel::capture::redact::testing
