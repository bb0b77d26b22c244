/*
 * Keeps the status menu in memory and runs its main loop. Run marks the menu running, starts a
 * worker for the ready callback, then serves the main queue on the calling thread until its
 * context is cancelled. Quit posts terminate onto that queue; terminate runs the exit callback
 * once and cancels the context, which ends Run. Tests find items depth first by title and click
 * them with a non-blocking send on the item's channel. The menu lock is held only long enough to
 * copy item pointers, and each item takes its own lock.
 */
#include "platform/sim/sim_status_menu.h"

#include <thread>

namespace ovel::platform::sim {

// One menu item; its state has its own lock so clicks never wait on menu building.
class SimMenuItem final : public MenuItem {
 public:
  SimMenuItem(std::string title, std::string tooltip)
      : title_(std::move(title)), tooltip_(std::move(tooltip)) {}

  // The channel has capacity zero, so a click is taken only by a receiver already waiting on it;
  // Click reports kDropped otherwise.
  base::Chan<base::Unit>& ClickedCh() override { return clicked_; }
  std::shared_ptr<MenuItem> AddSubMenuItem(const std::string& title,
                                           const std::string& tooltip) override {
    // The child is built before the lock is taken, so the lock covers only the push.
    auto item = std::make_shared<SimMenuItem>(title, tooltip);
    std::lock_guard lock(mu_);
    children_.push_back(item);
    return item;
  }
  void SetTitle(const std::string& title) override {
    std::lock_guard lock(mu_);
    title_ = title;
  }
  // These four share set(), which writes the field named by the member pointer under the item's
  // lock.
  void Enable() override { set(&SimMenuItem::enabled_, true); }
  void Disable() override { set(&SimMenuItem::enabled_, false); }
  void Show() override { set(&SimMenuItem::hidden_, false); }
  void Hide() override { set(&SimMenuItem::hidden_, true); }

  SimMenuEntry Snapshot() const {
    std::lock_guard lock(mu_);
    SimMenuEntry e{false, title_, tooltip_, enabled_, hidden_, {}};
    // Holds this item's lock while taking each child's, so locks nest from parent to child.
    for (const auto& c : children_) e.SubItems.push_back(c->Snapshot());
    return e;
  }
  // This item or one of its sub-items titled title, depth first.
  std::shared_ptr<SimMenuItem> Find(const std::shared_ptr<SimMenuItem>& self,
                                    const std::string& title) const {
    std::vector<std::shared_ptr<SimMenuItem>> children;
    {
      std::lock_guard lock(mu_);
      // The caller passes self because the item holds no shared pointer to itself to return.
      if (title_ == title) return self;
      // The children are copied so the recursion runs with this item's lock released.
      children = children_;
    }
    for (const auto& c : children)
      if (auto hit = c->Find(c, title)) return hit;
    return nullptr;
  }
  bool Clickable() const {
    std::lock_guard lock(mu_);
    return enabled_ && !hidden_;
  }

 private:
  void set(bool SimMenuItem::*field, bool value) {
    std::lock_guard lock(mu_);
    this->*field = value;
  }

  base::Chan<base::Unit> clicked_{0};
  mutable std::mutex mu_;
  std::string title_;                                   // guarded by mu_
  std::string tooltip_;                                 // guarded by mu_
  bool enabled_ = true;                                 // guarded by mu_
  bool hidden_ = false;                                 // guarded by mu_
  std::vector<std::shared_ptr<SimMenuItem>> children_;  // guarded by mu_
};

SimStatusMenu::SimStatusMenu(SimDispatch& dispatch) : dispatch_(dispatch) {}

SimStatusMenu::~SimStatusMenu() {
  // workers is taken out under the lock and joined outside it. The worker locks mu_ as its last
  // step, so joining while holding mu_ would deadlock.
  std::vector<std::jthread> workers;
  {
    std::lock_guard lock(mu_);
    workers.swap(ready_workers_);
  }
  workers.clear();  // joins
}

void SimStatusMenu::Run(std::function<void()> on_ready, std::function<void()> on_exit) {
  auto [ctx, cancel] = base::Context::WithCancel(base::Context::Background());
  {
    std::lock_guard lock(mu_);
    // A second Run, or a Run after terminate, returns at once and calls neither callback.
    if (running_ || terminated_) return;  // one loop per application
    running_ = true;
    // Reset, so WaitUntilReadyDone reports this run's callback rather than an earlier one.
    ready_done_ = false;
    on_exit_ = std::move(on_exit);
    cancel_loop_ = cancel;
    // The status item exists from here on; the library tells the application on a worker. The
    // worker keeps its creator's name: it runs the application's code, and what that code starts
    // inherits the name (see sim_threads.h).
    ready_workers_.emplace_back([this, on_ready = std::move(on_ready)] {
      // The callback runs without mu_, so it can call menu methods; ready_done_ is set only after
      // it returns.
      if (on_ready) on_ready();
      std::lock_guard l(mu_);
      ready_done_ = true;
      cv_.notify_all();
    });
  }
  // running_ became true under the lock above; this wakes WaitUntilRunning once the lock is
  // released.
  cv_.notify_all();
  // Blocks until cancel_loop_ is called, which terminate does.
  dispatch_.RunMainQueue(ctx);
  std::lock_guard lock(mu_);
  // Cleared only after the loop returns, so Running() stays true while queued tasks drain.
  running_ = false;
  cv_.notify_all();
}

void SimStatusMenu::Quit() {
  // exchange makes only the first Quit post terminate; later calls do nothing.
  if (quit_requested_.exchange(true)) return;
  // Termination runs as a main-queue task, so the exit callback sees the main thread.
  dispatch_.MainQueue()->Async([this] { terminate(); });
}

void SimStatusMenu::terminate() {
  std::function<void()> on_exit;
  {
    std::lock_guard lock(mu_);
    if (terminated_) return;
    terminated_ = true;
    // The callback is moved out under the lock, so even two terminate calls run it at most once.
    on_exit.swap(on_exit_);
  }
  // Called without mu_ so the callback may use the menu; exits_ counts it only after it returns.
  if (on_exit) on_exit();
  ++exits_;
  base::CancelFunc cancel;
  {
    std::lock_guard lock(mu_);
    // If Quit ran before Run, cancel_loop_ is empty and nothing is cancelled; because terminated_
    // is set, that later Run returns at once.
    cancel = cancel_loop_;
  }
  if (cancel) cancel();
}

void SimStatusMenu::SetTemplateIcon(std::span<const uint8_t> png) {
  std::lock_guard lock(mu_);
  icon_.assign(png.begin(), png.end());
  icon_template_ = true;
}

std::shared_ptr<MenuItem> SimStatusMenu::AddMenuItem(const std::string& title,
                                                     const std::string& tooltip) {
  auto item = std::make_shared<SimMenuItem>(title, tooltip);
  std::lock_guard lock(mu_);
  items_.push_back(item);
  return item;
}

void SimStatusMenu::AddSeparator() {
  std::lock_guard lock(mu_);
  // A null entry marks a separator, both here and in Entries.
  items_.push_back(nullptr);
}

std::shared_ptr<SimMenuItem> SimStatusMenu::findLocked(const std::string& title) const {
  // Separators are skipped, and the first hit in menu order wins, with each item's sub-items
  // searched before the next top-level item.
  for (const auto& item : items_)
    if (item)
      if (auto hit = item->Find(item, title)) return hit;
  return nullptr;
}

ClickResult SimStatusMenu::Click(const std::string& title) {
  std::shared_ptr<SimMenuItem> item;
  {
    std::lock_guard lock(mu_);
    // Only the lookup holds the menu lock; the click itself runs outside it.
    item = findLocked(title);
  }
  if (!item) return ClickResult::kNotFound;
  if (!item->Clickable()) return ClickResult::kNotClickable;
  // TrySend does not block, and enabled or hidden may change between the check above and this
  // send.
  return item->ClickedCh().TrySend(base::Unit{}) ? ClickResult::kDelivered : ClickResult::kDropped;
}

ClickResult SimStatusMenu::ClickWhenListening(const std::string& title,
                                              std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    ClickResult r = Click(title);
    // Only kDropped is retried, polling every millisecond; at the deadline the last result,
    // possibly kDropped, is returned.
    if (r != ClickResult::kDropped || std::chrono::steady_clock::now() >= deadline) return r;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
}

std::vector<SimMenuEntry> SimStatusMenu::Entries() const {
  std::vector<std::shared_ptr<SimMenuItem>> items;
  {
    std::lock_guard lock(mu_);
    items = items_;
  }
  std::vector<SimMenuEntry> out;
  for (const auto& item : items) {
    if (item) {
      out.push_back(item->Snapshot());
    } else {
      // Separator entries leave every other field at its default.
      SimMenuEntry sep;
      sep.Separator = true;
      out.push_back(sep);
    }
  }
  return out;
}

std::vector<uint8_t> SimStatusMenu::Icon() const {
  std::lock_guard lock(mu_);
  return icon_;
}

bool SimStatusMenu::IconIsTemplate() const {
  std::lock_guard lock(mu_);
  return icon_template_;
}

bool SimStatusMenu::Running() const {
  std::lock_guard lock(mu_);
  return running_;
}

bool SimStatusMenu::WaitUntilRunning(std::chrono::milliseconds limit) const {
  std::unique_lock lock(mu_);
  // wait_for with a predicate returns the predicate's value, so this also returns false if Run has
  // already ended.
  return cv_.wait_for(lock, limit, [&] { return running_; });
}

bool SimStatusMenu::WaitUntilReadyDone(std::chrono::milliseconds limit) const {
  std::unique_lock lock(mu_);
  // ready_done_ stays true until the next Run resets it.
  return cv_.wait_for(lock, limit, [&] { return ready_done_; });
}

}  // namespace ovel::platform::sim
