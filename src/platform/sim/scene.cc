/*
 * Implements the scene's lookups, the colour of windows without a fill, and the test builder,
 * whose Build returns a copy of the scene it has gathered.
 */
#include "platform/sim/scene.h"

#include <algorithm>
#include <utility>

namespace ovel::platform::sim {

Rgb DerivedFill(WindowID id) {
  // Spread ids over mid-range colours so neighbours differ and none is black or the background.
  uint32_t h = id * 2654435761u;
  // The multiply scatters neighbouring ids over all 32 bits, and each channel takes a different
  // byte; 64 + (byte % 160) keeps every channel within 64..223, so id 0 gives {64, 64, 64}.
  return Rgb{static_cast<uint8_t>(64 + (h >> 8) % 160), static_cast<uint8_t>(64 + (h >> 16) % 160),
             static_cast<uint8_t>(64 + (h >> 24) % 160)};
}

Rgb SceneWindow::FillColor() const { return Fill ? *Fill : DerivedFill(Id); }

// Linear search that returns the first match, or nullptr; the pointer stays valid only while Apps
// is not changed.
const SceneApp* Scene::FindApp(int pid) const {
  auto it = std::find_if(Apps.begin(), Apps.end(), [&](const SceneApp& a) { return a.Pid == pid; });
  return it == Apps.end() ? nullptr : &*it;
}

const SceneWindow* Scene::FindWindow(WindowID id) const {
  auto it = std::find_if(Windows.begin(), Windows.end(),
                         [&](const SceneWindow& w) { return w.Id == id; });
  return it == Windows.end() ? nullptr : &*it;
}

SceneWindow* Scene::FindWindow(WindowID id) {
  // The non-const lookup reuses the const one; casting the result back is sound because *this is
  // not const here.
  return const_cast<SceneWindow*>(std::as_const(*this).FindWindow(id));
}

// Scene's own default holds one display, and clearing it lets Display calls replace that display
// rather than add to it.
SceneBuilder::SceneBuilder() { scene_.Displays.clear(); }

SceneBuilder& SceneBuilder::Display(DisplayID id, RectD frame, std::optional<SizeD> pixels) {
  scene_.Displays.push_back(SceneDisplay{id, frame, pixels});
  return *this;
}

SceneBuilder& SceneBuilder::Background(Rgb colour) {
  scene_.Background = colour;
  return *this;
}

SceneBuilder& SceneBuilder::App(int pid, std::optional<std::string> bundle_id, std::string name) {
  scene_.Apps.push_back(SceneApp{pid, std::move(bundle_id), std::move(name)});
  return *this;
}

SceneBuilder& SceneBuilder::Window(SceneWindow window) {
  scene_.Windows.push_back(std::move(window));
  return *this;
}

SceneBuilder& SceneBuilder::Permissions(ScenePermissions permissions) {
  scene_.Permissions = permissions;
  return *this;
}

SceneBuilder& SceneBuilder::Action(TimelineAction action) {
  scene_.Timeline.push_back(std::move(action));
  return *this;
}

// Build works on a copy, so the builder can keep adding and build again.
Scene SceneBuilder::Build() const {
  Scene s = scene_;
  if (s.Displays.empty()) s.Displays.push_back(SceneDisplay{});
  return s;
}

}  // namespace ovel::platform::sim
