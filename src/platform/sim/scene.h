// The scene a simulated desktop shows: displays, applications, windows front to back, permissions
// and the stored state of the later facilities, plus a timeline of actions. Plain values; the
// scene-file loader (scene_loader.h) reads them from JSON and tests build them in C++.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "platform/geometry.h"
#include "platform/screen_capture.h"

namespace ovel::platform::sim {

struct Rgb {
  uint8_t R = 0;
  uint8_t G = 0;
  uint8_t B = 0;
  friend bool operator==(const Rgb&, const Rgb&) = default;
};

inline constexpr Rgb kDefaultBackground{40, 44, 52};

struct SceneDisplay {
  DisplayID Id = 1;
  RectD Frame{0, 0, 1440, 900};
  // The current mode's pixel size; absent: the same as the frame's point size.
  std::optional<SizeD> Pixels;
  // The capture service cannot capture this display: every stream of it fails to start.
  bool CaptureFails = false;

  SizeD PixelSize() const { return Pixels ? *Pixels : SizeD{Frame.Width, Frame.Height}; }
  friend bool operator==(const SceneDisplay&, const SceneDisplay&) = default;
};

struct SceneApp {
  int Pid = 0;
  std::optional<std::string> BundleId;  // absent: an application without a bundle identifier
  std::string Name;                     // the owner name of its windows
  friend bool operator==(const SceneApp&, const SceneApp&) = default;
};

struct SceneWindow {
  WindowID Id = 0;
  int Pid = 0;
  std::string Title;
  RectD Frame;
  int Layer = 0;
  double Alpha = 1.0;
  bool Onscreen = true;
  std::optional<Rgb> Fill;         // absent: derived from the id (FillColor)
  std::optional<std::string> Url;  // present: a browser window whose address field shows it
  std::string AxSubrole = "AXStandardWindow";
  bool Ax = true;                  // false: hidden from Accessibility
  // Its content changes all the time (a playing video) while its pixels stay its fill: every
  // sample of a stream showing any part of it is a complete frame.
  bool Changing = false;

  Rgb FillColor() const;
  // Whether it paints at all: on screen and not wholly transparent.
  bool Painted() const { return Onscreen && Alpha > 0; }
  friend bool operator==(const SceneWindow&, const SceneWindow&) = default;
};

// The colour of a window without an explicit fill.
Rgb DerivedFill(WindowID id);

struct ScenePermissions {
  bool ScreenRecording = true;
  bool Accessibility = true;
  bool InputMonitoring = true;
  friend bool operator==(const ScenePermissions&, const ScenePermissions&) = default;
};

enum class Permission { kScreenRecording, kAccessibility, kInputMonitoring };

struct SceneKeychainItem {
  std::string Service;
  std::string Account;
  std::string Data;
  friend bool operator==(const SceneKeychainItem&, const SceneKeychainItem&) = default;
};

struct SceneDialogAnswer {
  std::string Button;
  std::string Text;
  bool Hold = false;  // the dialog stays open until the agent closes it
  friend bool operator==(const SceneDialogAnswer&, const SceneDialogAnswer&) = default;
};

enum class MouseButton { kLeft, kRight, kOther };

// One timeline action; which members count depends on Do.
struct TimelineAction {
  enum class Kind {
    kClick, kKey, kRaise, kMove, kTitle, kUrl, kOpen, kClose, kDisplays, kSleep, kWake,
    kGrant, kRevoke, kMenu, kQuit, kFailDisplay,
  };
  int64_t AtMs = 0;
  Kind Do = Kind::kClick;
  double X = 0;                         // click
  double Y = 0;                         // click
  MouseButton Button = MouseButton::kLeft;  // click
  int64_t Keycode = 0;                  // key
  bool Command = false;                 // key
  WindowID Window = 0;                  // raise, move, title, url, close
  RectD Frame;                          // move
  std::string Title;                    // title
  std::optional<std::string> Url;       // url
  SceneWindow NewWindow;                // open
  std::vector<SceneDisplay> Displays;   // displays
  DisplayID Display = 0;                // fail_display
  Permission Perm = Permission::kScreenRecording;  // grant, revoke
  std::string Item;                     // menu
  friend bool operator==(const TimelineAction&, const TimelineAction&) = default;
};

struct Scene {
  std::vector<SceneDisplay> Displays{SceneDisplay{}};
  Rgb Background = kDefaultBackground;
  std::vector<SceneApp> Apps;
  std::vector<SceneWindow> Windows;  // front-most first, all layers
  ScenePermissions Permissions;
  std::vector<SceneKeychainItem> Keychain;
  std::vector<SceneDialogAnswer> Dialogs;
  std::vector<std::string> LoginItems;
  std::optional<std::string> TrustedCaFile;   // resolved against the scene file's folder
  std::optional<std::string> ExecutablePath;  // absent: the real one
  std::optional<int64_t> PermissionReminderMs;  // absent: the agent's own interval
  std::optional<int64_t> LogRotationMs;         // absent: the agent's own interval
  std::vector<TimelineAction> Timeline;
  int64_t LoopMs = 0;
  // How long after the event that causes it (a start, a scene change, a wake) a stream delivers
  // its frame, as a real capture service lags the screen. The frame shows the screen of the event.
  int64_t FrameDelayMs = 0;

  const SceneApp* FindApp(int pid) const;
  const SceneWindow* FindWindow(WindowID id) const;
  SceneWindow* FindWindow(WindowID id);
  friend bool operator==(const Scene&, const Scene&) = default;
};

// Scene building for tests: Scene s = SceneBuilder().Display(...).App(...).Window(...).Build();
class SceneBuilder {
 public:
  SceneBuilder();  // starts with no displays (Build adds the default one if none was given)
  SceneBuilder& Display(DisplayID id, RectD frame, std::optional<SizeD> pixels = std::nullopt);
  SceneBuilder& Background(Rgb colour);
  SceneBuilder& App(int pid, std::optional<std::string> bundle_id, std::string name);
  // Appends behind the windows added so far.
  SceneBuilder& Window(SceneWindow window);
  SceneBuilder& Permissions(ScenePermissions permissions);
  SceneBuilder& Action(TimelineAction action);
  Scene Build() const;

 private:
  Scene scene_;
};

}  // namespace ovel::platform::sim
