/*
 * Answers display queries from the scene held in SceneState, and turns a before and after pair of
 * display lists into per-display reconfiguration flags that RunReconfiguration passes to every
 * registered callback. Injected faults and the callback map sit under this object's own lock,
 * which each query checks and releases before it takes the scene lock. RunReconfiguration records
 * which token is running so that RemoveReconfigurationCallback can wait for a call in progress to
 * finish.
 */
#include "platform/sim/sim_displays.h"

namespace ovel::platform::sim {

DisplayChanges ReconfigurationChanges(const std::vector<SceneDisplay>& before,
                                      const std::vector<SceneDisplay>& after) {
  DisplayChanges changes;
  auto find = [](const std::vector<SceneDisplay>& list, DisplayID id) -> const SceneDisplay* {
    for (const auto& d : list)
      if (d.Id == id) return &d;
    return nullptr;
  };
  for (const auto& d : before) {
    const SceneDisplay* now = find(after, d.Id);
    // Every display in before gets the desktop-shape flag, even when nothing else about it
    // changed.
    uint32_t flags = kDisplayDesktopShapeChangedFlag;
    if (!now) {
      flags |= kDisplayRemoveFlag;
    } else {
      if (now->Frame.X != d.Frame.X || now->Frame.Y != d.Frame.Y) flags |= kDisplayMovedFlag;
      // A new point size or a new pixel size both set the mode flag, so a display that kept its
      // frame but changed its pixel size still reports kDisplaySetModeFlag.
      if (now->Frame.Width != d.Frame.Width || now->Frame.Height != d.Frame.Height ||
          !(now->PixelSize() == d.PixelSize()))
        flags |= kDisplaySetModeFlag;
    }
    changes.emplace_back(d.Id, flags);
  }
  // Displays found only in after are appended after all of before's entries, so removals and edits
  // come first, then additions.
  for (const auto& d : after)
    if (!find(before, d.Id))
      changes.emplace_back(d.Id, kDisplayAddFlag | kDisplayDesktopShapeChangedFlag);
  return changes;
}

base::Result<std::vector<DisplayID>> SimDisplays::GetActiveDisplayList(size_t max_displays) {
  {
    std::lock_guard lock(mu_);
    if (list_fails_) return base::Error::New("display list unavailable");
  }
  std::lock_guard lock(state_.mu);
  std::vector<DisplayID> ids;
  for (const auto& d : state_.scene.Displays) {
    // The list stops at max_displays; a limit of zero gives an empty list, not an error.
    if (ids.size() >= max_displays) break;
    ids.push_back(d.Id);
  }
  return ids;
}

RectD SimDisplays::DisplayBounds(DisplayID display) {
  std::lock_guard lock(state_.mu);
  for (const auto& d : state_.scene.Displays)
    if (d.Id == display) return d.Frame;
  // An unknown display answers a zero rect rather than an error.
  return RectD::Zero();
}

std::optional<DisplayMode> SimDisplays::CopyDisplayMode(DisplayID display) {
  {
    std::lock_guard lock(mu_);
    // A mode marked missing wins over the scene's display and is checked before the scene lock is
    // taken.
    if (modes_missing_.count(display)) return std::nullopt;
  }
  std::lock_guard lock(state_.mu);
  for (const auto& d : state_.scene.Displays) {
    if (d.Id != display) continue;
    SizeD px = d.PixelSize();
    return DisplayMode{static_cast<size_t>(px.Width), static_cast<size_t>(px.Height)};
  }
  return std::nullopt;
}

ReconfigurationToken SimDisplays::RegisterReconfigurationCallback(ReconfigurationCallback cb) {
  ReconfigurationToken token;
  {
    std::lock_guard lock(state_.mu);
    token = state_.next_id++;
  }
  std::lock_guard lock(mu_);
  callbacks_[token] = std::make_shared<ReconfigurationCallback>(std::move(cb));
  return token;
}

void SimDisplays::RemoveReconfigurationCallback(ReconfigurationToken token) {
  std::unique_lock lock(mu_);
  callbacks_.erase(token);
  // Waits only while this token's callback is in a call on another thread; from inside that call
  // it returns at once instead of waiting on itself.
  done_.wait(lock, [&] {
    return running_ != token || running_thread_ == std::this_thread::get_id();
  });
}

void SimDisplays::RunReconfiguration(const DisplayChanges& changes) {
  // Two passes over the changes: the first sends every display the begin flag, the second its own
  // flags.
  for (bool begin : {true, false}) {
    for (const auto& [display, flags] : changes) {
      std::vector<ReconfigurationToken> tokens;
      {
        std::lock_guard lock(mu_);
        // The token list is taken afresh for each change, so a callback registered during a run
        // gets the changes after it.
        for (auto& [token, cb] : callbacks_) tokens.push_back(token);
      }
      for (ReconfigurationToken token : tokens) {
        std::shared_ptr<ReconfigurationCallback> cb;
        {
          std::lock_guard lock(mu_);
          auto it = callbacks_.find(token);
          if (it == callbacks_.end()) continue;  // removed meanwhile
          cb = it->second;
          running_ = token;
          running_thread_ = std::this_thread::get_id();
        }
        (*cb)(display, begin ? uint32_t{kDisplayBeginConfigurationFlag} : flags);
        {
          std::lock_guard lock(mu_);
          running_ = 0;
        }
        done_.notify_all();
      }
    }
  }
}

size_t SimDisplays::CallbackCount() const {
  std::lock_guard lock(mu_);
  return callbacks_.size();
}

void SimDisplays::SetListFails(bool fails) {
  std::lock_guard lock(mu_);
  list_fails_ = fails;
}

void SimDisplays::SetModeMissing(DisplayID display, bool missing) {
  std::lock_guard lock(mu_);
  if (missing) {
    modes_missing_.insert(display);
  } else {
    modes_missing_.erase(display);
  }
}

}  // namespace ovel::platform::sim
