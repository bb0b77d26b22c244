/*
 * Turns scene JSON into Scene values and back. ParseScene parses the text with nlohmann::json,
 * reporting a syntax error with its byte offset, then hands the document to Reader, which reads
 * each known member in a fixed order, checks its type and range, and keeps only the first problem
 * as the error; members it does not know are ignored. LoadSceneFile reads a file and resolves
 * relative paths against its folder, SceneToJson writes a scene under the same member names, and
 * LoadSimDesktop builds a SimDesktop from a scene file or from the built-in demo scene.
 */
#include "platform/sim/scene_loader.h"

#include <cmath>
#include <cstdlib>
#include <limits>

#include <nlohmann/json.hpp>

#include "base/files.h"

namespace ovel::platform::sim {
namespace {

using Json = nlohmann::json;

// About 31 years: far past any run, and far below the clock's 64-bit nanoseconds, so a timer
// at start-up plus this never wraps round to a time already past.
constexpr int64_t kMaxTimelineMs = 1'000'000'000'000;
// Points or pixels a display may span in either direction.
constexpr int64_t kMaxDisplayExtent = 1 << 20;

// Reads one JSON document into scene values; the first problem found becomes the error, named by
// its member path ("windows[1].frame").
class Reader {
 public:
  // file names the scene in every error message; base_dir is the folder that relative paths are
  // joined to, and when it is empty they stay as written.
  Reader(std::string_view file, std::string_view base_dir) : file_(file), base_dir_(base_dir) {}

  const base::Error& error() const { return error_; }
  bool failed() const { return static_cast<bool>(error_); }

  // Only the first failure is kept, and later calls return at once, so reading may go on after a
  // problem without replacing its message. An empty path reads as "document", as in: scene file
  // "a.json": document: expected an object.
  void fail(const std::string& path, const std::string& what) {
    if (failed()) return;
    error_ = base::Error::New("scene file \"" + file_ + "\": " + (path.empty() ? "document" : path) +
                              ": " + what);
  }

  // Members are read in this fixed order, not the document's, so when two are wrong the one read
  // earlier here is reported. After a failure each reader returns a default value, and ParseScene
  // discards the partial scene.
  Scene scene(const Json& j) {
    Scene s;
    if (!j.is_object()) {
      fail("", "expected an object");
      return s;
    }
    // An absent member keeps Scene's default: one 1440x900 display, the default background, empty
    // lists and no optional values.
    if (auto* v = member(j, "displays")) s.Displays = list<SceneDisplay>(*v, "displays", &Reader::display);
    if (auto* v = member(j, "background")) s.Background = colour(*v, "background");
    if (auto* v = member(j, "apps")) s.Apps = list<SceneApp>(*v, "apps", &Reader::app);
    if (auto* v = member(j, "windows")) s.Windows = list<SceneWindow>(*v, "windows", &Reader::window);
    if (auto* v = member(j, "permissions")) s.Permissions = permissions(*v, "permissions");
    if (auto* v = member(j, "keychain")) s.Keychain = list<SceneKeychainItem>(*v, "keychain", &Reader::keychainItem);
    if (auto* v = member(j, "dialogs")) s.Dialogs = list<SceneDialogAnswer>(*v, "dialogs", &Reader::dialog);
    if (auto* v = member(j, "login_items")) s.LoginItems = list<std::string>(*v, "login_items", &Reader::str);
    if (auto* v = member(j, "trusted_ca_file")) s.TrustedCaFile = resolve(str(*v, "trusted_ca_file"));
    if (auto* v = member(j, "executable_path")) s.ExecutablePath = str(*v, "executable_path");
    if (auto* v = member(j, "permission_reminder_ms"))
      s.PermissionReminderMs = integer(*v, "permission_reminder_ms", 1, std::numeric_limits<int32_t>::max());
    if (auto* v = member(j, "log_rotation_ms"))
      s.LogRotationMs = integer(*v, "log_rotation_ms", 100, std::numeric_limits<int32_t>::max());
    if (auto* v = member(j, "timeline")) s.Timeline = list<TimelineAction>(*v, "timeline", &Reader::action);
    if (auto* v = member(j, "loop_ms")) s.LoopMs = integer(*v, "loop_ms", 0, kMaxTimelineMs);
    if (auto* v = member(j, "frame_delay_ms")) s.FrameDelayMs = integer(*v, "frame_delay_ms", 0, std::numeric_limits<int32_t>::max());
    // Only an explicit empty displays array can arrive here empty, because an absent one keeps the
    // default display.
    if (s.Displays.empty() && !failed()) fail("displays", "expected at least one display");
    // Each window is compared with every earlier one, so the later of two equal ids is reported:
    // ids 5, 7, 5 fail at windows[2].id.
    for (size_t i = 0; i < s.Windows.size() && !failed(); ++i)
      for (size_t k = 0; k < i; ++k)
        if (s.Windows[k].Id == s.Windows[i].Id)
          fail("windows[" + std::to_string(i) + "].id",
               "expected a window id not used before (" + std::to_string(s.Windows[i].Id) + ")");
    return s;
  }

 private:
  // An absent key gives nullptr, which lets each reader leave the default in place.
  static const Json* member(const Json& obj, const char* key) {
    auto it = obj.find(key);
    return it == obj.end() ? nullptr : &*it;
  }

  // Reads an array with one of the element readers passed as a member-function pointer, naming
  // each element path[i]. It stops at the first failure, so the vector may hold fewer elements
  // than the array.
  template <typename T>
  std::vector<T> list(const Json& j, const std::string& path,
                      T (Reader::*one)(const Json&, const std::string&)) {
    std::vector<T> out;
    if (!j.is_array()) {
      fail(path, "expected an array");
      return out;
    }
    for (size_t i = 0; i < j.size() && !failed(); ++i)
      out.push_back((this->*one)(j[i], path + "[" + std::to_string(i) + "]"));
    return out;
  }

  // A failed read returns an empty string, and the recorded error keeps that string from being
  // used.
  std::string str(const Json& j, const std::string& path) {
    if (!j.is_string()) {
      fail(path, "expected a string");
      return {};
    }
    return j.get<std::string>();
  }

  // JSON null means absent: "bundle_id": null gives an application without a bundle identifier.
  // Any other value that is not a string fails.
  std::optional<std::string> optStr(const Json& j, const std::string& path) {
    if (j.is_null()) return std::nullopt;
    return str(j, path);
  }

  bool boolean(const Json& j, const std::string& path) {
    if (!j.is_boolean()) {
      fail(path, "expected true or false");
      return false;
    }
    return j.get<bool>();
  }

  double number(const Json& j, const std::string& path) {
    if (!j.is_number()) {
      fail(path, "expected a number");
      return 0;
    }
    return j.get<double>();
  }

  // An integer within [min, max], compared exactly: a value past the 64-bit range never wraps
  // into it.
  int64_t integer(const Json& j, const std::string& path, int64_t min, int64_t max) {
    // A float with no fractional part counts as an integer, so 3.0 is accepted and 3.5 is not.
    const bool integral =
        j.is_number_integer() || (j.is_number_float() && std::trunc(j.get<double>()) == j.get<double>());
    if (!integral) {
      fail(path, "expected an integer");
      return 0;
    }
    bool inRange;
    int64_t value = 0;
    // Values above int64's range arrive as unsigned. Comparing them as uint64 before the cast
    // keeps 2^64-1 from turning into -1. max is never negative in these calls, so its cast is
    // exact.
    if (j.is_number_unsigned()) {
      const uint64_t u = j.get<uint64_t>();
      inRange = u <= static_cast<uint64_t>(max);
      if (inRange) value = static_cast<int64_t>(u);
      inRange = inRange && value >= min;
    } else if (j.is_number_integer()) {
      value = j.get<int64_t>();
      inRange = value >= min && value <= max;
    } else {
      // 2^63 as a double: the first value no int64_t holds.
      constexpr double kPastInt64 = 9223372036854775808.0;
      // Integral floats such as 1e18 land here. The cast to int64_t is defined only inside [-2^63,
      // 2^63), so the bounds are tested before it.
      const double d = j.get<double>();
      inRange = d >= -kPastInt64 && d < kPastInt64;
      if (inRange) value = static_cast<int64_t>(d);
      inRange = inRange && value >= min && value <= max;
    }
    if (!inRange) {
      fail(path, "expected an integer from " + std::to_string(min) + " to " + std::to_string(max));
      return 0;
    }
    return value;
  }

  // All four values are checked to be numbers before any is read as a double. x and y may be any
  // finite value, and width and height must not be negative. On failure the rect is still
  // returned, but the recorded error means it is never used.
  RectD rect(const Json& j, const std::string& path) {
    if (!j.is_array() || j.size() != 4 || !std::all_of(j.begin(), j.end(), [](const Json& v) { return v.is_number(); })) {
      fail(path, "expected an array of 4 numbers [x, y, width, height]");
      return {};
    }
    RectD r{j[0].get<double>(), j[1].get<double>(), j[2].get<double>(), j[3].get<double>()};
    if (!std::isfinite(r.X) || !std::isfinite(r.Y) || !std::isfinite(r.Width) || !std::isfinite(r.Height))
      fail(path, "expected finite numbers");
    else if (r.Width < 0 || r.Height < 0)
      fail(path, "expected a non-negative width and height");
    return r;
  }

  // A display's frame: a positive size, every value within what a display can span.
  RectD displayFrame(const Json& j, const std::string& path) {
    // Once rect succeeds only the range checks remain; !(w > 0) also rejects the zero width that
    // rect allowed, so [0, 0, 0, 900] fails here.
    RectD r = rect(j, path);
    if (failed()) return r;
    // kMaxDisplayExtent is 1 << 20, so every value must lie within ±1048576.
    const double limit = kMaxDisplayExtent;
    auto within = [&](double v) { return v >= -limit && v <= limit; };
    if (!(r.Width > 0) || !(r.Height > 0) || !within(r.Width) || !within(r.Height) ||
        !within(r.X) || !within(r.Y)) {
      fail(path, "expected a width and height above 0 and every value from -" +
                     std::to_string(kMaxDisplayExtent) + " to " + std::to_string(kMaxDisplayExtent));
    }
    return r;
  }

  // Each channel goes through integer with the range 0..255, so the cast to uint8_t never
  // truncates; [255, 0, 300] fails at path[2].
  Rgb colour(const Json& j, const std::string& path) {
    if (!j.is_array() || j.size() != 3) {
      fail(path, "expected an array of 3 integers [r, g, b] from 0 to 255");
      return {};
    }
    Rgb c;
    c.R = static_cast<uint8_t>(integer(j[0], path + "[0]", 0, 255));
    c.G = static_cast<uint8_t>(integer(j[1], path + "[1]", 0, 255));
    c.B = static_cast<uint8_t>(integer(j[2], path + "[2]", 0, 255));
    return c;
  }

  void requireObject(const Json& j, const std::string& path) {
    if (!j.is_object()) fail(path, "expected an object");
  }

  // Every member is optional and falls back to SceneDisplay's defaults; when the value is not an
  // object, the reader returns before any member lookup.
  SceneDisplay display(const Json& j, const std::string& path) {
    SceneDisplay d;
    requireObject(j, path);
    if (failed()) return d;
    if (auto* v = member(j, "id")) d.Id = static_cast<DisplayID>(integer(*v, path + ".id", 1, UINT32_MAX));
    if (auto* v = member(j, "frame")) d.Frame = displayFrame(*v, path + ".frame");
    if (auto* v = member(j, "pixels")) {
      if (!v->is_array() || v->size() != 2) {
        fail(path + ".pixels", "expected an array of 2 integers [width, height]");
      } else {
        // Pixel sizes are whole numbers from 1 to kMaxDisplayExtent, stored as doubles to fit
        // SizeD.
        d.Pixels = SizeD{static_cast<double>(integer((*v)[0], path + ".pixels[0]", 1, kMaxDisplayExtent)),
                         static_cast<double>(integer((*v)[1], path + ".pixels[1]", 1, kMaxDisplayExtent))};
      }
    }
    if (auto* v = member(j, "capture_fails")) d.CaptureFails = boolean(*v, path + ".capture_fails");
    return d;
  }

  // pid is the only required member, and an absent name stays empty.
  SceneApp app(const Json& j, const std::string& path) {
    SceneApp a;
    requireObject(j, path);
    if (failed()) return a;
    if (auto* v = member(j, "pid")) {
      a.Pid = static_cast<int>(integer(*v, path + ".pid", 1, INT32_MAX));
    } else {
      fail(path + ".pid", "expected an integer (missing)");
    }
    if (auto* v = member(j, "bundle_id")) a.BundleId = optStr(*v, path + ".bundle_id");
    if (auto* v = member(j, "name")) a.Name = str(*v, path + ".name");
    return a;
  }

  // id is required and starts at 1. pid may be 0, but a loaded scene has no app with pid 0, since
  // app pids start at 1.
  SceneWindow window(const Json& j, const std::string& path) {
    SceneWindow w;
    requireObject(j, path);
    if (failed()) return w;
    if (auto* v = member(j, "id")) {
      w.Id = static_cast<WindowID>(integer(*v, path + ".id", 1, UINT32_MAX));
    } else {
      fail(path + ".id", "expected an integer (missing)");
    }
    if (auto* v = member(j, "pid")) w.Pid = static_cast<int>(integer(*v, path + ".pid", 0, INT32_MAX));
    if (auto* v = member(j, "title")) w.Title = str(*v, path + ".title");
    if (auto* v = member(j, "frame")) w.Frame = rect(*v, path + ".frame");
    if (auto* v = member(j, "layer")) w.Layer = static_cast<int>(integer(*v, path + ".layer", INT32_MIN, INT32_MAX));
    if (auto* v = member(j, "alpha")) {
      w.Alpha = number(*v, path + ".alpha");
      // The range is checked only when the number was read, so a value that is not a number
      // reports one error, not two.
      if (!failed() && (w.Alpha < 0 || w.Alpha > 1)) fail(path + ".alpha", "expected a number from 0 to 1");
    }
    if (auto* v = member(j, "onscreen")) w.Onscreen = boolean(*v, path + ".onscreen");
    // An explicit fill replaces the colour DerivedFill would give.
    if (auto* v = member(j, "fill")) w.Fill = colour(*v, path + ".fill");
    if (auto* v = member(j, "url")) w.Url = optStr(*v, path + ".url");
    if (auto* v = member(j, "ax_subrole")) w.AxSubrole = str(*v, path + ".ax_subrole");
    if (auto* v = member(j, "ax")) w.Ax = boolean(*v, path + ".ax");
    if (auto* v = member(j, "changing")) w.Changing = boolean(*v, path + ".changing");
    return w;
  }

  ScenePermissions permissions(const Json& j, const std::string& path) {
    ScenePermissions p;
    requireObject(j, path);
    if (failed()) return p;
    if (auto* v = member(j, "screen_recording")) p.ScreenRecording = boolean(*v, path + ".screen_recording");
    if (auto* v = member(j, "accessibility")) p.Accessibility = boolean(*v, path + ".accessibility");
    if (auto* v = member(j, "input_monitoring")) p.InputMonitoring = boolean(*v, path + ".input_monitoring");
    return p;
  }

  SceneKeychainItem keychainItem(const Json& j, const std::string& path) {
    SceneKeychainItem k;
    requireObject(j, path);
    if (failed()) return k;
    if (auto* v = member(j, "service")) k.Service = str(*v, path + ".service");
    if (auto* v = member(j, "account")) k.Account = str(*v, path + ".account");
    if (auto* v = member(j, "data")) k.Data = str(*v, path + ".data");
    return k;
  }

  SceneDialogAnswer dialog(const Json& j, const std::string& path) {
    SceneDialogAnswer d;
    requireObject(j, path);
    if (failed()) return d;
    if (auto* v = member(j, "button")) d.Button = str(*v, path + ".button");
    if (auto* v = member(j, "text")) d.Text = str(*v, path + ".text");
    if (auto* v = member(j, "hold")) d.Hold = boolean(*v, path + ".hold");
    return d;
  }

  // When the value is not a string, str has already failed, and the later fail call leaves that
  // first message in place. An unknown name returns kScreenRecording, which the recorded error
  // keeps from being used.
  Permission permissionName(const Json& j, const std::string& path) {
    std::string name = str(j, path);
    if (name == "screen_recording") return Permission::kScreenRecording;
    if (name == "accessibility") return Permission::kAccessibility;
    if (name == "input_monitoring") return Permission::kInputMonitoring;
    fail(path, "expected \"screen_recording\", \"accessibility\" or \"input_monitoring\"");
    return Permission::kScreenRecording;
  }

  // A member the action needs.
  const Json* need(const Json& j, const char* key, const std::string& path) {
    // A missing key is recorded as "missing" under path.key and still returns nullptr, so the
    // caller's if skips the read.
    const Json* v = member(j, key);
    if (!v) fail(path + "." + key, "missing");
    return v;
  }

  // at_ms is optional and defaults to 0, while do is required. Each kind then reads only its own
  // members, and members that belong to other kinds are ignored.
  TimelineAction action(const Json& j, const std::string& path) {
    using K = TimelineAction::Kind;
    TimelineAction a;
    requireObject(j, path);
    if (failed()) return a;
    if (auto* v = member(j, "at_ms")) a.AtMs = integer(*v, path + ".at_ms", 0, kMaxTimelineMs);
    const Json* d = need(j, "do", path);
    // Returning here keeps a missing do from being dereferenced as a null pointer below.
    if (failed()) return a;
    // A function-local static, built once on first use.
    static const std::vector<std::pair<std::string, K>> kinds = {
        {"click", K::kClick}, {"key", K::kKey},       {"raise", K::kRaise},       {"move", K::kMove},
        {"title", K::kTitle}, {"url", K::kUrl},       {"open", K::kOpen},         {"close", K::kClose},
        {"displays", K::kDisplays}, {"sleep", K::kSleep}, {"wake", K::kWake}, {"grant", K::kGrant},
        {"revoke", K::kRevoke}, {"menu", K::kMenu},   {"quit", K::kQuit},
        {"fail_display", K::kFailDisplay}};
    std::string name = str(*d, path + ".do");
    auto it = std::find_if(kinds.begin(), kinds.end(), [&](const auto& k) { return k.first == name; });
    if (it == kinds.end()) {
      fail(path + ".do",
           "expected one of click, key, raise, move, title, url, open, close, displays, sleep, "
           "wake, grant, revoke, menu, quit, fail_display");
      return a;
    }
    a.Do = it->second;
    // Shared by the kinds that target an existing window; the ids start at 1, as window ids do.
    auto windowId = [&] {
      if (auto* v = need(j, "window", path)) a.Window = static_cast<WindowID>(integer(*v, path + ".window", 1, UINT32_MAX));
    };
    switch (a.Do) {
      case K::kClick:
        if (auto* v = need(j, "x", path)) a.X = number(*v, path + ".x");
        if (auto* v = need(j, "y", path)) a.Y = number(*v, path + ".y");
        if (auto* v = member(j, "button")) {
          std::string b = str(*v, path + ".button");
          if (b == "left") a.Button = MouseButton::kLeft;
          else if (b == "right") a.Button = MouseButton::kRight;
          else if (b == "other") a.Button = MouseButton::kOther;
          else fail(path + ".button", "expected \"left\", \"right\" or \"other\"");
        }
        break;
      case K::kKey:
        if (auto* v = need(j, "keycode", path)) a.Keycode = integer(*v, path + ".keycode", 0, 0xFFFF);
        if (auto* v = member(j, "command")) a.Command = boolean(*v, path + ".command");
        break;
      case K::kRaise:
      case K::kClose:
        windowId();
        break;
      case K::kMove:
        windowId();
        if (auto* v = need(j, "frame", path)) a.Frame = rect(*v, path + ".frame");
        break;
      case K::kTitle:
        windowId();
        if (auto* v = need(j, "title", path)) a.Title = str(*v, path + ".title");
        break;
      case K::kUrl:
        windowId();
        if (auto* v = need(j, "url", path)) a.Url = optStr(*v, path + ".url");
        break;
      case K::kOpen:
        // The new window goes through the same reader as the scene's windows, so its id is
        // required and its error paths read like path.window.frame.
        if (auto* v = need(j, "window", path)) a.NewWindow = window(*v, path + ".window");
        break;
      case K::kDisplays:
        if (auto* v = need(j, "displays", path)) a.Displays = list<SceneDisplay>(*v, path + ".displays", &Reader::display);
        // A displays action must leave at least one display, the same rule the scene's own list
        // keeps.
        if (!failed() && a.Displays.empty()) fail(path + ".displays", "expected at least one display");
        break;
      case K::kGrant:
      case K::kRevoke:
        if (auto* v = need(j, "permission", path)) a.Perm = permissionName(*v, path + ".permission");
        break;
      case K::kMenu:
        if (auto* v = need(j, "item", path)) a.Item = str(*v, path + ".item");
        break;
      case K::kFailDisplay:
        if (auto* v = need(j, "display", path)) {
          a.Display = static_cast<DisplayID>(integer(*v, path + ".display", 1, UINT32_MAX));
        }
        break;
      // These kinds carry nothing but their time.
      case K::kSleep:
      case K::kWake:
      case K::kQuit:
        break;
    }
    return a;
  }

  std::string resolve(const std::string& p) const {
    // Absolute paths, empty paths and an empty base stay as written; otherwise base "scenes" and
    // "ca.pem" give "scenes/ca.pem".
    if (p.empty() || p.front() == '/' || base_dir_.empty()) return p;
    return base_dir_ + "/" + p;
  }

  std::string file_;
  std::string base_dir_;
  base::Error error_;
};

// These writers use the member names that Reader reads, so their output parses back; optional
// members and members that default to false are written only when set.
Json rectJson(const RectD& r) { return Json::array({r.X, r.Y, r.Width, r.Height}); }
Json rgbJson(const Rgb& c) { return Json::array({c.R, c.G, c.B}); }

Json displayJson(const SceneDisplay& d) {
  Json j = {{"id", d.Id}, {"frame", rectJson(d.Frame)}};
  if (d.Pixels) j["pixels"] = Json::array({d.Pixels->Width, d.Pixels->Height});
  if (d.CaptureFails) j["capture_fails"] = true;
  return j;
}

Json windowJson(const SceneWindow& w) {
  Json j = {{"id", w.Id},         {"pid", w.Pid},           {"title", w.Title},
            {"frame", rectJson(w.Frame)}, {"layer", w.Layer}, {"alpha", w.Alpha},
            {"onscreen", w.Onscreen}, {"ax_subrole", w.AxSubrole}, {"ax", w.Ax}};
  if (w.Fill) j["fill"] = rgbJson(*w.Fill);
  if (w.Url) j["url"] = *w.Url;
  if (w.Changing) j["changing"] = true;
  return j;
}

const char* permissionKey(Permission p) {
  switch (p) {
    case Permission::kScreenRecording: return "screen_recording";
    case Permission::kAccessibility: return "accessibility";
    case Permission::kInputMonitoring: return "input_monitoring";
  }
  // Reached only by a value outside the three enumerators.
  return "";
}

Json actionJson(const TimelineAction& a) {
  using K = TimelineAction::Kind;
  // at_ms is always written. Each kind then adds its own members, and click's button and key's
  // command are written even at their defaults.
  Json j = {{"at_ms", a.AtMs}};
  switch (a.Do) {
    case K::kClick:
      j["do"] = "click";
      j["x"] = a.X;
      j["y"] = a.Y;
      j["button"] = a.Button == MouseButton::kLeft ? "left" : a.Button == MouseButton::kRight ? "right" : "other";
      break;
    case K::kKey: j["do"] = "key"; j["keycode"] = a.Keycode; j["command"] = a.Command; break;
    case K::kRaise: j["do"] = "raise"; j["window"] = a.Window; break;
    case K::kClose: j["do"] = "close"; j["window"] = a.Window; break;
    case K::kMove: j["do"] = "move"; j["window"] = a.Window; j["frame"] = rectJson(a.Frame); break;
    case K::kTitle: j["do"] = "title"; j["window"] = a.Window; j["title"] = a.Title; break;
    case K::kUrl:
      j["do"] = "url";
      j["window"] = a.Window;
      // An absent URL is written as null, which optStr reads back as absent.
      j["url"] = a.Url ? Json(*a.Url) : Json(nullptr);
      break;
    case K::kOpen: j["do"] = "open"; j["window"] = windowJson(a.NewWindow); break;
    case K::kDisplays: {
      j["do"] = "displays";
      Json list = Json::array();
      for (const auto& d : a.Displays) list.push_back(displayJson(d));
      j["displays"] = list;
      break;
    }
    case K::kSleep: j["do"] = "sleep"; break;
    case K::kWake: j["do"] = "wake"; break;
    case K::kGrant: j["do"] = "grant"; j["permission"] = permissionKey(a.Perm); break;
    case K::kRevoke: j["do"] = "revoke"; j["permission"] = permissionKey(a.Perm); break;
    case K::kMenu: j["do"] = "menu"; j["item"] = a.Item; break;
    case K::kQuit: j["do"] = "quit"; break;
    case K::kFailDisplay: j["do"] = "fail_display"; j["display"] = a.Display; break;
  }
  return j;
}

// The folder part of a path: "scenes/a.json" gives "scenes", "a.json" gives ".", and "/a.json"
// gives "/".
std::string dirOf(const std::string& path) {
  auto slash = path.find_last_of('/');
  if (slash == std::string::npos) return ".";
  return slash == 0 ? "/" : path.substr(0, slash);
}

}  // namespace

base::Result<Scene> ParseScene(std::string_view json, std::string_view file_name,
                               std::string_view base_dir) {
  // With exceptions off, a parse failure yields a discarded value instead of throwing.
  Json doc = Json::parse(json.begin(), json.end(), nullptr, /*allow_exceptions=*/false);
  if (doc.is_discarded()) {
    // Parse again with exceptions only to learn where it broke; nothing escapes this function.
    std::string where = "not valid JSON";
    try {
      // The parsed value is thrown away; only the exception's details are wanted.
      Json again = Json::parse(json.begin(), json.end());
    } catch (const Json::parse_error& e) {
      where = "not valid JSON (at byte " + std::to_string(e.byte) + ")";
    } catch (const Json::exception& e) {
      // A number past what a double holds ("1e400"), and whatever else the parser refuses;
      // the text without the library's "[json.exception...] " tag.
      std::string what = e.what();
      // Everything up to and including the first "] " is dropped; a message without that marker is
      // kept whole.
      if (auto tag = what.find("] "); tag != std::string::npos) what.erase(0, tag + 2);
      where = "not valid JSON (" + what + ")";
    }
    return base::Error::New("scene file \"" + std::string(file_name) + "\": " + where);
  }
  // Reader runs only on valid JSON, and any failure inside it replaces the scene with the first
  // error.
  Reader reader(file_name, base_dir);
  Scene scene = reader.scene(doc);
  if (reader.failed()) return reader.error();
  return scene;
}

base::Result<Scene> LoadSceneFile(const std::string& path) {
  auto bytes = base::ReadFile(path);
  if (!bytes.ok()) {
    // The read error keeps its own cause and gains the file name.
    return bytes.error().Wrap("scene file \"" + path + "\": cannot be read");
  }
  // Relative paths in the scene resolve against the file's folder, which is "." for a bare file
  // name.
  return ParseScene(*bytes, path, dirOf(path));
}

// Every list is written even when empty. loop_ms is always written, but frame_delay_ms only when
// above 0; leaving it out reads back as 0, the default. The text is indented by two spaces.
std::string SceneToJson(const Scene& s) {
  Json j;
  j["displays"] = Json::array();
  for (const auto& d : s.Displays) j["displays"].push_back(displayJson(d));
  j["background"] = rgbJson(s.Background);
  j["apps"] = Json::array();
  for (const auto& a : s.Apps) {
    j["apps"].push_back({{"pid", a.Pid},
                         {"bundle_id", a.BundleId ? Json(*a.BundleId) : Json(nullptr)},
                         {"name", a.Name}});
  }
  j["windows"] = Json::array();
  for (const auto& w : s.Windows) j["windows"].push_back(windowJson(w));
  j["permissions"] = {{"screen_recording", s.Permissions.ScreenRecording},
                      {"accessibility", s.Permissions.Accessibility},
                      {"input_monitoring", s.Permissions.InputMonitoring}};
  j["keychain"] = Json::array();
  for (const auto& k : s.Keychain)
    j["keychain"].push_back({{"service", k.Service}, {"account", k.Account}, {"data", k.Data}});
  j["dialogs"] = Json::array();
  for (const auto& d : s.Dialogs) {
    Json answer = {{"button", d.Button}, {"text", d.Text}};
    if (d.Hold) answer["hold"] = true;
    j["dialogs"].push_back(answer);
  }
  // nlohmann::json converts the string vector to a JSON array directly.
  j["login_items"] = s.LoginItems;
  if (s.TrustedCaFile) j["trusted_ca_file"] = *s.TrustedCaFile;
  if (s.ExecutablePath) j["executable_path"] = *s.ExecutablePath;
  if (s.PermissionReminderMs) j["permission_reminder_ms"] = *s.PermissionReminderMs;
  if (s.LogRotationMs) j["log_rotation_ms"] = *s.LogRotationMs;
  j["timeline"] = Json::array();
  for (const auto& a : s.Timeline) j["timeline"].push_back(actionJson(a));
  j["loop_ms"] = s.LoopMs;
  if (s.FrameDelayMs > 0) j["frame_delay_ms"] = s.FrameDelayMs;
  return j.dump(2);
}

// The demo scene used when no scene file is given: one display, three apps with one filled window
// each, and a timeline of raises, clicks and a save shortcut, with LoopMs set to 18000.
Scene BuiltInScene() {
  Scene s;
  s.Displays = {SceneDisplay{1, RectD{0, 0, 1440, 900}, std::nullopt}};
  s.Apps = {
      SceneApp{501, std::string("com.apple.TextEdit"), "TextEdit"},
      SceneApp{502, std::string("com.google.Chrome"), "Google Chrome"},
      SceneApp{503, std::string("com.example.NotAllowed"), "Solitaire"},
  };
  SceneWindow editor{101, 501, "Notes.txt", RectD{100, 80, 800, 600}};
  editor.Fill = Rgb{30, 160, 60};
  SceneWindow browser{102, 502, "Team Wiki", RectD{300, 140, 960, 640}};
  browser.Fill = Rgb{40, 90, 200};
  browser.Url = "https://docs.google.com/document/d/ovel-demo/edit";
  SceneWindow other{103, 503, "Solitaire", RectD{520, 220, 800, 560}};
  other.Fill = Rgb{200, 60, 50};
  // The list runs front-most first, so the editor starts in front and the third window at the
  // back.
  s.Windows = {editor, browser, other};

  // Every few seconds another window comes to the front and is clicked, and a shortcut is typed.
  auto raise = [](int64_t at, WindowID w) {
    TimelineAction a;
    a.AtMs = at;
    a.Do = TimelineAction::Kind::kRaise;
    a.Window = w;
    return a;
  };
  auto click = [](int64_t at, double x, double y) {
    TimelineAction a;
    a.AtMs = at;
    a.Do = TimelineAction::Kind::kClick;
    a.X = x;
    a.Y = y;
    return a;
  };
  TimelineAction save;
  save.AtMs = 6000;
  save.Do = TimelineAction::Kind::kKey;
  save.Keycode = 1;  // S
  save.Command = true;
  // The actions are in AtMs order. Each click comes half a second after a raise and lands inside
  // the window just raised: (700, 400) falls within the browser's frame, which spans x 300..1260
  // and y 140..780.
  s.Timeline = {raise(3000, 102),  click(3500, 700, 400),  save,
                raise(9000, 103),  click(9500, 900, 500),  raise(15000, 101),
                click(15500, 400, 300)};
  s.LoopMs = 18000;
  return s;
}

base::Result<std::unique_ptr<SimDesktop>> LoadSimDesktop(std::optional<std::string> scenario,
                                                         SimDesktop::Options options) {
  Scene scene;
  // An absent or empty scenario means the built-in scene.
  if (!scenario || scenario->empty()) {
    scene = BuiltInScene();
  } else {
    auto loaded = LoadSceneFile(*scenario);
    // A file that cannot be read or parsed is returned as is, so a SimDesktop is built only from a
    // scene that loaded.
    if (!loaded.ok()) return loaded.error();
    scene = std::move(loaded).value();
  }
  return std::make_unique<SimDesktop>(std::move(scene), std::move(options));
}

base::Result<std::unique_ptr<SimDesktop>> LoadSimDesktopFromEnvironment(
    SimDesktop::Options options) {
  // An unset variable gives nullopt and an empty one an empty string, and both lead to the
  // built-in scene.
  const char* value = std::getenv(std::string(kScenarioEnvVar).c_str());
  return LoadSimDesktop(value ? std::optional<std::string>(value) : std::nullopt,
                        std::move(options));
}

}  // namespace ovel::platform::sim
