/*
 * Answers Accessibility reads from the shared scene, creating element objects on demand instead of
 * keeping a tree. Each element holds only a process id, a window id and a node kind, and each read
 * looks its window up again under the scene lock, so a changed or removed window shows up on the
 * next read. CopyAttributeValue first offers the read to a test hook, then falls back to
 * readAttribute, which answers by node kind. Trust follows the scene's Accessibility permission,
 * and prompts are counted only when trust is missing.
 */
#include "platform/sim/sim_accessibility.h"

namespace ovel::platform::sim {

// Nodes of the Accessibility tree a window exposes. Browser windows (those with a url) hold a
// toolbar with the address field and a web area with text that merely looks like an address.
enum class AXNode { kApp, kWindow, kGroup, kToolbar, kBackButton, kAddressField, kWebArea, kDecoyText };

// An element carries no state beyond what it points at, so two elements with equal fields answer
// alike; a non-application element answers only while its window exists, belongs to pid and is
// marked Ax.
class SimAXElement final : public AXUIElement {
 public:
  SimAXElement(int pid, WindowID window, AXNode node) : pid(pid), window(window), node(node) {}
  const int pid;
  const WindowID window;
  const AXNode node;
};

namespace {

// The role string here is used both for the role attribute and for the hook's context; the final
// empty string is reached only for a value outside the enum.
const char* roleOf(AXNode node) {
  switch (node) {
    case AXNode::kApp: return "AXApplication";
    case AXNode::kWindow: return "AXWindow";
    case AXNode::kGroup: return "AXGroup";
    case AXNode::kToolbar: return "AXToolbar";
    case AXNode::kBackButton: return "AXButton";
    case AXNode::kAddressField: return "AXTextField";
    case AXNode::kWebArea: return "AXWebArea";
    case AXNode::kDecoyText: return "AXStaticText";
  }
  return "";
}

AXAttributeResult axOk(AXValue v) { return AXAttributeResult{AXError::kSuccess, std::move(v)}; }
AXAttributeResult axErr(AXError e) { return AXAttributeResult{e, std::nullopt}; }

}  // namespace

bool SimAccessibility::IsProcessTrusted() {
  std::lock_guard lock(state_.mu);
  return state_.scene.Permissions.Accessibility;
}

// The scene lock is released before the own lock is taken, so the two are never held together; a
// prompt counts only when one was asked for and trust is missing.
bool SimAccessibility::IsProcessTrustedWithOptions(bool prompt) {
  bool trusted;
  {
    std::lock_guard lock(state_.mu);
    trusted = state_.scene.Permissions.Accessibility;
  }
  std::lock_guard lock(mu_);
  if (prompt && !trusted) ++prompts_;
  return trusted;
}

// Any positive pid yields an element even if the scene has no such app; that surfaces later as
// kCannotComplete on read. Window id 0 marks the application element.
AXElementRef SimAccessibility::CreateApplication(int pid) {
  if (pid <= 0) return nullptr;
  return std::make_shared<SimAXElement>(pid, 0, AXNode::kApp);
}

AXAttributeResult SimAccessibility::CopyAttributeValue(const AXElementRef& element,
                                                       std::string_view attribute) {
  // Elements that are not SimAXElement, including null, are rejected as illegal arguments.
  auto* e = dynamic_cast<const SimAXElement*>(element.get());
  if (!e) return axErr(AXError::kIllegalArgument);
  // The hook is copied under mu_ and called with no lock held, so it may call SetReadHook or read
  // the scene without deadlock; a hook returning nullopt lets the normal read go ahead.
  ReadHook hook;
  {
    std::lock_guard lock(mu_);
    hook = hook_;
  }
  if (hook) {
    if (auto r = hook(AXReadContext{e->pid, e->window, roleOf(e->node), std::string(attribute)}))
      return *r;
  }
  return readAttribute(*e, attribute);
}

AXAttributeResult SimAccessibility::readAttribute(const SimAXElement& e, std::string_view attr) {
  std::lock_guard lock(state_.mu);
  const Scene& scene = state_.scene;
  // The permission is checked before the app lookup, so a revoked permission reports kAPIDisabled
  // even for an unknown pid.
  if (!scene.Permissions.Accessibility) return axErr(AXError::kAPIDisabled);
  const SceneApp* app = scene.FindApp(e.pid);
  if (!app) return axErr(AXError::kCannotComplete);
  // Only windows marked Ax are listed, in scene order.
  auto windowsOf = [&] {
    AXElementList list;
    for (const auto& w : scene.Windows)
      if (w.Pid == e.pid && w.Ax) list.push_back(std::make_shared<SimAXElement>(e.pid, w.Id, AXNode::kWindow));
    return list;
  };
  auto node = [&](AXNode n) -> AXElementRef { return std::make_shared<SimAXElement>(e.pid, e.window, n); };
  if (e.node == AXNode::kApp) {
    if (attr == kAXRoleAttribute) return axOk(std::string("AXApplication"));
    if (attr == kAXTitleAttribute) return axOk(app->Name);
    if (attr == kAXWindowsAttribute || attr == kAXChildrenAttribute) return axOk(windowsOf());
    if (attr == kAXMainWindowAttribute || attr == kAXFocusedWindowAttribute) {
      // The first of the app's windows in scene order that is Ax, on layer 0 and onscreen serves
      // as both main and focused window; with none, kNoValue.
      for (const auto& w : scene.Windows)
        if (w.Pid == e.pid && w.Ax && w.Layer == 0 && w.Onscreen)
          return axOk(AXElementRef(std::make_shared<SimAXElement>(e.pid, w.Id, AXNode::kWindow)));
      return axErr(AXError::kNoValue);
    }
    return axErr(AXError::kAttributeUnsupported);
  }
  const SceneWindow* w = scene.FindWindow(e.window);
  // Revalidating here makes an element fail with kInvalidUIElement once its window is removed,
  // moved to another pid or loses Ax.
  if (!w || w->Pid != e.pid || !w->Ax) return axErr(AXError::kInvalidUIElement);
  bool browser = w->Url.has_value();
  // Group, toolbar, button, address, web-area and text nodes exist only under browser windows.
  if (e.node != AXNode::kWindow && !browser) return axErr(AXError::kInvalidUIElement);
  if (attr == kAXRoleAttribute) return axOk(std::string(roleOf(e.node)));
  switch (e.node) {
    case AXNode::kWindow:
      if (attr == kAXSubroleAttribute) return axOk(w->AxSubrole);
      if (attr == kAXTitleAttribute) return axOk(w->Title);
      if (attr == kAXPositionAttribute) return axOk(PointD{w->Frame.X, w->Frame.Y});
      if (attr == kAXSizeAttribute) return axOk(SizeD{w->Frame.Width, w->Frame.Height});
      // These answer only with a value typed as boolean, not with true or false.
      if (attr == "AXMinimized" || attr == "AXMain") return axOk(AXOtherValue{"boolean"});
      if (attr == kAXChildrenAttribute) {
        AXElementList kids;
        // A non-browser window reports an empty children list.
        if (browser) kids = {node(AXNode::kGroup), node(AXNode::kWebArea)};
        return axOk(std::move(kids));
      }
      return axErr(AXError::kAttributeUnsupported);
    case AXNode::kGroup:
      if (attr == kAXChildrenAttribute) return axOk(AXElementList{node(AXNode::kToolbar)});
      return axErr(AXError::kAttributeUnsupported);
    case AXNode::kToolbar:
      if (attr == kAXChildrenAttribute)
        return axOk(AXElementList{node(AXNode::kBackButton), node(AXNode::kAddressField)});
      return axErr(AXError::kAttributeUnsupported);
    case AXNode::kBackButton:
      if (attr == kAXDescriptionAttribute) return axOk(std::string("Back"));
      if (attr == kAXChildrenAttribute) return axOk(AXElementList{});
      return axErr(AXError::kAttributeUnsupported);
    case AXNode::kAddressField:
      if (attr == kAXDescriptionAttribute) return axOk(std::string("Address and search bar"));
      // The address field's value is the window's url; browser was established above, so Url holds
      // a value.
      if (attr == kAXValueAttribute) return axOk(*w->Url);
      if (attr == kAXChildrenAttribute) return axOk(AXElementList{});
      return axErr(AXError::kAttributeUnsupported);
    case AXNode::kWebArea:
      if (attr == kAXChildrenAttribute) return axOk(AXElementList{node(AXNode::kDecoyText)});
      if (attr == kAXDescriptionAttribute) return axOk(w->Title);
      return axErr(AXError::kAttributeUnsupported);
    case AXNode::kDecoyText:
      if (attr == kAXValueAttribute)
        return axOk(std::string("Read more at https://decoy.example.org/story"));
      if (attr == kAXChildrenAttribute) return axOk(AXElementList{});
      return axErr(AXError::kAttributeUnsupported);
    case AXNode::kApp:
      break;
  }
  return axErr(AXError::kAttributeUnsupported);
}

// Setting an empty function turns interception off.
void SimAccessibility::SetReadHook(ReadHook hook) {
  std::lock_guard lock(mu_);
  hook_ = std::move(hook);
}

int SimAccessibility::Prompts() const {
  std::lock_guard lock(mu_);
  return prompts_;
}

}  // namespace ovel::platform::sim
