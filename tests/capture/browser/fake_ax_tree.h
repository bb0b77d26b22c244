// A hand-built Accessibility tree for search tests: nodes with a role, optional description,
// value and title, and children, described as a nested value and served by FakeAccessibility.
#pragma once

#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/accessibility.h"

namespace ovel::capture::browser::testing {

// One node as a test writes it. An empty role reads as unreadable.
struct N {
  std::string Role;
  std::string Name;  // tells the found node apart in assertions; not an attribute
  std::optional<std::string> Desc;
  std::optional<std::string> Value;
  std::vector<N> Kids;
};

inline N Node(std::string role, std::vector<N> kids = {}) {
  return N{std::move(role), "", std::nullopt, std::nullopt, std::move(kids)};
}
inline N Field(std::string role, std::string name, std::optional<std::string> desc,
               std::optional<std::string> value) {
  return N{std::move(role), std::move(name), std::move(desc), std::move(value), {}};
}
// `levels` nested groups around `inner`: the inner node sits `levels` below the outer group.
inline N Groups(int levels, N inner) {
  for (int i = 0; i < levels; ++i) inner = Node("AXGroup", {std::move(inner)});
  return inner;
}

class FakeElement final : public platform::AXUIElement {
 public:
  std::string Name;
  std::map<std::string, platform::AXValue, std::less<>> Attrs;
  std::vector<std::shared_ptr<FakeElement>> Kids;
  std::atomic<bool> Valid{true};
};
using FakeRef = std::shared_ptr<FakeElement>;

inline FakeRef Build(const N& n) {
  auto e = std::make_shared<FakeElement>();
  e->Name = n.Name;
  if (!n.Role.empty()) e->Attrs.emplace(platform::kAXRoleAttribute, n.Role);
  if (n.Desc) e->Attrs.emplace(platform::kAXDescriptionAttribute, *n.Desc);
  if (n.Value) e->Attrs.emplace(platform::kAXValueAttribute, *n.Value);
  for (const N& k : n.Kids) e->Kids.push_back(Build(k));
  return e;
}

// A window element holding `content` as its children.
inline FakeRef Window(std::string title, platform::PointD pos, platform::SizeD size,
                      std::vector<N> content, std::string name = "") {
  FakeRef w = Build(Node("AXWindow", std::move(content)));
  w->Name = std::move(name);
  w->Attrs.emplace(platform::kAXTitleAttribute, std::move(title));
  w->Attrs.emplace(platform::kAXPositionAttribute, pos);
  w->Attrs.emplace(platform::kAXSizeAttribute, size);
  return w;
}

inline std::string NameOf(const platform::AXElementRef& e) {
  const auto* f = dynamic_cast<const FakeElement*>(e.get());
  return f ? f->Name : "<none>";
}

class FakeAccessibility final : public platform::Accessibility {
 public:
  bool Trusted = true;
  int Prompts = 0;
  // Applications by pid: their windows, the first of which is the main window.
  std::map<int, std::vector<FakeRef>> Apps;
  // Called before every attribute read (may advance a manual clock).
  std::function<void(const FakeElement&, std::string_view)> OnRead;
  std::atomic<int> Reads{0};

  bool IsProcessTrusted() override { return Trusted; }
  bool IsProcessTrustedWithOptions(bool prompt) override {
    if (prompt && !Trusted) ++Prompts;
    return Trusted;
  }
  platform::AXElementRef CreateApplication(int pid) override {
    auto it = Apps.find(pid);
    if (it == Apps.end()) return nullptr;
    auto app = std::make_shared<FakeElement>();
    app->Attrs.emplace(platform::kAXRoleAttribute, std::string("AXApplication"));
    app->Kids = it->second;
    return app;
  }
  platform::AXAttributeResult CopyAttributeValue(const platform::AXElementRef& element,
                                                 std::string_view attribute) override {
    using platform::AXError;
    ++Reads;
    const auto* e = dynamic_cast<const FakeElement*>(element.get());
    if (e == nullptr) return {AXError::kIllegalArgument, std::nullopt};
    if (OnRead) OnRead(*e, attribute);
    if (!e->Valid) return {AXError::kInvalidUIElement, std::nullopt};
    if (attribute == platform::kAXChildrenAttribute || attribute == platform::kAXWindowsAttribute) {
      return {AXError::kSuccess, platform::AXElementList(e->Kids.begin(), e->Kids.end())};
    }
    if (attribute == platform::kAXMainWindowAttribute) {
      if (e->Kids.empty()) return {AXError::kNoValue, std::nullopt};
      return {AXError::kSuccess, platform::AXElementRef(e->Kids.front())};
    }
    auto it = e->Attrs.find(attribute);
    if (it == e->Attrs.end()) return {AXError::kAttributeUnsupported, std::nullopt};
    return {AXError::kSuccess, it->second};
  }
};

}  // namespace ovel::capture::browser::testing
