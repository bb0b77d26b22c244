/*
 * Checks its own faults under its own lock, then builds the list from the scene under the scene
 * lock. The hook is copied out and runs on the finished list with no lock held, so it may call
 * back into this server.
 */
#include "platform/sim/sim_window_server.h"

namespace ovel::platform::sim {

std::optional<WindowInfoList> SimWindowServer::CopyWindowListInfo(uint32_t options,
                                                                  WindowID /*relative_to*/) {
  ListHook hook;
  {
    std::lock_guard lock(mu_);
    if (list_null_) return std::nullopt;
    hook = hook_;
  }
  WindowInfoList list;
  {
    std::lock_guard lock(state_.mu);
    const Scene& scene = state_.scene;
    for (const auto& w : scene.Windows) {
      // Windows keep the scene's order; with the on-screen option, windows that are not on screen
      // are skipped.
      if ((options & kWindowListOptionOnScreenOnly) && !w.Onscreen) continue;
      WindowInfo info;
      info.Number = w.Id;
      info.OwnerPID = w.Pid;
      info.Layer = w.Layer;
      info.Alpha = w.Alpha;
      info.Bounds = w.Frame;
      if (w.Onscreen) info.IsOnscreen = true;  // the key is present only for on-screen windows
      if (const SceneApp* app = scene.FindApp(w.Pid)) info.OwnerName = app->Name;
      // Window names are withheld from processes without Screen Recording.
      if (scene.Permissions.ScreenRecording) info.Name = w.Title;
      list.push_back(std::move(info));
    }
  }
  // Whatever the hook returns is answered as it is, including nullopt.
  if (hook) return hook(std::move(list));
  return list;
}

void SimWindowServer::SetListHook(ListHook hook) {
  std::lock_guard lock(mu_);
  hook_ = std::move(hook);
}

void SimWindowServer::SetListNull(bool null_list) {
  std::lock_guard lock(mu_);
  list_null_ = null_list;
}

}  // namespace ovel::platform::sim
