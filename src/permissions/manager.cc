#include "permissions/manager.h"

#include <mutex>
#include <optional>

#include "base/chan.h"
#include "base/ticker.h"

namespace ovel::permissions {
namespace {

base::Result<bool> probe(const PermissionFunc& fn) {
  if (!fn) return base::Error::New("no permission probe registered");
  return fn();
}

// Stops a one-shot timer when the wait that armed it ends.
class TimerGuard {
 public:
  explicit TimerGuard(base::TimerHandle handle) : handle_(std::move(handle)) {}
  ~TimerGuard() { handle_.Stop(); }
  TimerGuard(const TimerGuard&) = delete;
  TimerGuard& operator=(const TimerGuard&) = delete;

 private:
  base::TimerHandle handle_;
};

}  // namespace

std::string ReminderText(std::string_view name) {
  const std::string n(name);
  return "Ovel requires the " + n + " permission to function properly.\n"
         "\n"
         "From the system tray (top right of your screen), select:\n"
         "Ovel (O) Icon -> Permissions -> " + n + ".\n"
         "\n"
         "You will be taken to System Preferences to grant the permission. Please ensure the "
         "toggle is enabled.\n"
         "\n"
         "If you have already granted the permission and continue to see this message, please "
         "contact " + std::string(SupportEmail) + ".";
}

Manager::Manager(base::Logger logger, ManagerOptions options)
    : logger_(std::move(logger)),
      clock_(options.clock ? *options.clock : base::SystemClock()),
      show_error_dialog_(std::move(options.show_error_dialog)),
      notify_interval_(options.notify_interval > base::Duration::zero() ? options.notify_interval
                                                                        : NotifyInterval),
      own_runner_(options.runner ? nullptr : std::make_unique<base::PosixProcessRunner>()),
      runner_(options.runner ? *options.runner : *own_runner_) {}

std::unique_ptr<Manager> NewManager(base::Logger logger, ManagerOptions options) {
  return std::make_unique<Manager>(std::move(logger), std::move(options));
}

void Manager::RegisterPermission(std::string name, std::string description, bool required,
                                 PermissionFunc check, PermissionFunc request,
                                 std::string pane_url) {
  auto p = std::make_shared<Permission>();
  p->Name = std::move(name);
  p->Description = std::move(description);
  p->CheckFunc = std::move(check);
  p->RequestFunc = std::move(request);
  p->Required = required;
  p->SystemPreferencesURL = std::move(pane_url);
  std::unique_lock lock(mu_);
  permissions_.push_back(std::move(p));
}

std::map<std::string, PermissionStatus> Manager::GetAllStatuses() const {
  std::map<std::string, PermissionStatus> out;
  std::shared_lock lock(mu_);
  for (const auto& p : permissions_) out[p->Name] = p->Status;
  return out;
}

Manager::PermissionList Manager::snapshot() const {
  std::shared_lock lock(mu_);
  return permissions_;
}

void Manager::updateStatus(const std::string& name, const PermissionStatus& status) {
  std::unique_lock lock(mu_);
  for (const auto& p : permissions_) {
    if (p->Name != name || p->Status == status) continue;
    p->Status = status;
    update_ch_.Notify();
  }
}

base::Error Manager::RequestPermissionsSequentially(const base::Context& ctx) {
  logger_.Info("Starting sequential permission requests");
  const PermissionList list = snapshot();

  for (const auto& p : list) {
    auto checked = probe(p->CheckFunc);
    if (!checked.ok()) {
      logger_.Debug("Pre-check failed", {{"permission", p->Name}, {"error", checked.error()}});
      updateStatus(p->Name, StatusDenied);
    } else {
      updateStatus(p->Name, *checked ? StatusGranted : StatusDenied);
    }
  }

  for (const auto& p : list) {
    if (ctx.Done()) return ctx.Err();
    const std::string& name = p->Name;
    logger_.Info("Checking permission", {{"permission", name}});
    updateStatus(name, StatusRequesting);

    auto checked = probe(p->CheckFunc);
    if (!checked.ok()) {
      logger_.Error("Failed to check permission", {{"permission", name}, {"error", checked.error()}});
      updateStatus(name, StatusDenied);
      continue;
    }
    if (*checked) {
      logger_.Info("Permission already granted", {{"permission", name}});
      updateStatus(name, StatusGranted);
      continue;
    }

    logger_.Info("Requesting permission - waiting for user response", {{"permission", name}});
    auto [granted, err] = requestPermissionWithWait(ctx, name, *p);
    if (err) {
      logger_.Error("Failed to request permission", {{"permission", name}, {"error", err}});
      updateStatus(name, StatusDenied);
      continue;
    }
    if (granted) {
      logger_.Info("Permission granted", {{"permission", name}});
      updateStatus(name, StatusGranted);
    } else {
      logger_.Warn("Permission denied", {{"permission", name}});
      updateStatus(name, StatusDenied);
    }

    logger_.Info("Waiting before next permission request", {{"permission", name}});
    if (!base::SleepFor(ctx, clock_, BetweenRequests)) return ctx.Err();
  }
  // A cancellation that ended the last wait is still a flow that did not get through: the caller
  // must not take it for a finished request round.
  if (ctx.Done()) return ctx.Err();
  return {};
}

std::pair<bool, base::Error> Manager::requestPermissionWithWait(const base::Context& ctx,
                                                                const std::string& name,
                                                                const Permission& permission) {
  auto requested = probe(permission.RequestFunc);
  if (requested.ok() && *requested) return {true, {}};
  if (!requested.ok()) {
    logger_.Info("Permission request returned error, but this may be expected - waiting for user "
                 "response",
                 {{"permission", name}});
  }
  logger_.Info("Permission dialog shown - waiting for user response", {{"permission", name}});

  auto timed_out = std::make_shared<base::Chan<base::Unit>>(1);
  TimerGuard timeout(clock_.AfterFunc(RequestTimeout, [timed_out] { timed_out->TrySend({}); }));
  base::Ticker poll(clock_, PollInterval);
  base::Ticker notify(clock_, notify_interval_);

  enum class Event { kCancelled, kPoll, kTimeout, kNotify };
  for (;;) {
    Event event = Event::kCancelled;
    // A grant seen at the deadline still counts; a reminder at the deadline is pointless.
    base::Select()
        .Done(ctx, [&] { event = Event::kCancelled; })
        .Recv(poll.C(), [&](std::optional<base::TimePoint>) { event = Event::kPoll; })
        .Recv(*timed_out, [&](std::optional<base::Unit>) { event = Event::kTimeout; })
        .Recv(notify.C(), [&](std::optional<base::TimePoint>) { event = Event::kNotify; })
        .Wait();

    switch (event) {
      case Event::kCancelled:
        return {false, ctx.Err()};
      case Event::kTimeout:
        logger_.Warn("Permission request timed out", {{"permission", name}});
        return {false, {}};
      case Event::kPoll: {
        auto checked = probe(permission.CheckFunc);
        if (!checked.ok()) {
          logger_.Debug("Error checking permission status",
                        {{"permission", name}, {"error", checked.error()}});
        } else if (*checked) {
          logger_.Info("User granted permission", {{"permission", name}});
          return {true, {}};
        } else {
          logger_.Debug("Still waiting for user response...", {{"permission", name}});
        }
        break;
      }
      case Event::kNotify: {
        logger_.Info("Notifying user to grant permission", {{"permission", name}});
        // The reminder closes with the flow: a quit never waits for the user to answer it.
        base::Error err = show_error_dialog_ ? show_error_dialog_(ctx, ReminderText(name))
                                             : base::Error::New("no dialog to show the reminder");
        // A reminder closed by the cancellation is no failure; the next wait ends the flow.
        if (err && ctx.Done()) {
          base::Log().Info("Error dialog closed, the agent is quitting");
        } else if (err) {
          base::Log().Error("Failed to show error dialog", {{"error", err}});
        }
        break;
      }
    }
  }
}

std::string Manager::getSystemPreferencesURL(std::string_view name) const {
  std::shared_lock lock(mu_);
  for (const auto& p : permissions_) {
    if (p->Name == name) return p->SystemPreferencesURL;
  }
  return {};
}

base::Error Manager::OpenSystemPreferences(std::string_view name) {
  std::string url = getSystemPreferencesURL(name);
  if (url.empty()) url = PrivacyPaneURL;
  // The URL travels as one argument of its own: no shell ever reads it.
  auto run = runner_.Run({"open", url});
  if (!run.ok()) return run.error();
  if (run->exit_status != 0) {
    return base::Error::New("exit status " + std::to_string(run->exit_status));
  }
  return {};
}

}  // namespace ovel::permissions
