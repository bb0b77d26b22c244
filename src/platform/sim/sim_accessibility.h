// The simulated Accessibility API: an element tree built from the scene (an application, its
// windows, and inside a browser window a toolbar with the address field and a web area with text
// that merely looks like an address), trust and prompts, and a hook a test uses to skew reads.
//
// Threads: any thread; reads run on the caller's thread. The scene and the trust are read under
// the scene lock (SceneState); its own lock guards the hook and the prompt count. The hook runs
// with neither held.
#pragma once

#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "platform/platform.h"
#include "platform/sim/sim_scene_state.h"

namespace ovel::platform::sim {

// What an Accessibility read is about (for SetAXReadHook).
struct AXReadContext {
  int Pid = 0;
  WindowID Window = 0;  // 0 for the application element
  std::string Role;     // the element's role
  std::string Attribute;
};

class SimAXElement;

class SimAccessibility final : public Accessibility {
 public:
  using ReadHook = std::function<std::optional<AXAttributeResult>(const AXReadContext&)>;

  explicit SimAccessibility(const SceneState& state) : state_(state) {}

  bool IsProcessTrusted() override;
  bool IsProcessTrustedWithOptions(bool prompt) override;
  AXElementRef CreateApplication(int pid) override;
  AXAttributeResult CopyAttributeValue(const AXElementRef& element,
                                       std::string_view attribute) override;

  // Called before every read; a result replaces the read's own answer.
  void SetReadHook(ReadHook hook);
  int Prompts() const;

 private:
  AXAttributeResult readAttribute(const SimAXElement& e, std::string_view attribute);

  const SceneState& state_;
  mutable std::mutex mu_;
  ReadHook hook_;    // guarded by mu_
  int prompts_ = 0;  // guarded by mu_
};

}  // namespace ovel::platform::sim
