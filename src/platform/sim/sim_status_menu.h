// The simulated status-bar menu: items live in memory, tests click them by title, and Run serves
// the main queue on the calling thread until Quit, which runs the exit callback there once.
//
// Threads: the product calls it on the main thread; tests and the timeline click from any thread.
// Its own lock guards the menu and each item has one of its own, so clicks never wait on menu
// building.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "base/clock.h"
#include "base/context.h"
#include "platform/sim/sim_dispatch.h"
#include "platform/status_menu.h"

namespace ovel::platform::sim {

// One entry of the menu as a user would see it.
struct SimMenuEntry {
  bool Separator = false;
  std::string Title;
  std::string Tooltip;
  bool Enabled = true;
  bool Hidden = false;
  std::vector<SimMenuEntry> SubItems;

  friend bool operator==(const SimMenuEntry&, const SimMenuEntry&) = default;
};

enum class ClickResult {
  kDelivered,     // a listener took the click
  kDropped,       // no listener waited on the item: the click is lost
  kNotClickable,  // the item is hidden or disabled
  kNotFound,      // no item has that title
};

class SimMenuItem;

class SimStatusMenu final : public StatusMenu {
 public:
  explicit SimStatusMenu(SimDispatch& dispatch);
  // Joins the ready worker (its callback must have returned or return soon).
  ~SimStatusMenu() override;
  SimStatusMenu(const SimStatusMenu&) = delete;
  SimStatusMenu& operator=(const SimStatusMenu&) = delete;

  void Run(std::function<void()> on_ready, std::function<void()> on_exit) override;
  void Quit() override;
  void SetTemplateIcon(std::span<const uint8_t> png) override;
  std::shared_ptr<MenuItem> AddMenuItem(const std::string& title,
                                        const std::string& tooltip) override;
  void AddSeparator() override;

  // ----- For tests and the timeline (any thread)
  // Clicks the first item with this title (menu order, sub-items after their parent).
  ClickResult Click(const std::string& title);
  // Clicks once a listener waits on the item, trying for up to limit in real time.
  ClickResult ClickWhenListening(const std::string& title,
                                 std::chrono::milliseconds limit = std::chrono::seconds(10));
  std::vector<SimMenuEntry> Entries() const;
  std::vector<uint8_t> Icon() const;
  bool IconIsTemplate() const;
  // How often the exit callback ran, and whether Run is serving the loop now.
  int ExitCount() const { return exits_.load(); }
  bool Running() const;
  // Waits in real time (up to limit) until Run serves the loop; false on time-out.
  bool WaitUntilRunning(std::chrono::milliseconds limit = std::chrono::seconds(10)) const;
  // Waits in real time (up to limit) until the ready callback has returned.
  bool WaitUntilReadyDone(std::chrono::milliseconds limit = std::chrono::seconds(10)) const;

 private:
  void terminate();  // on the main thread
  std::shared_ptr<SimMenuItem> findLocked(const std::string& title) const;

  SimDispatch& dispatch_;
  std::atomic<bool> quit_requested_{false};
  std::atomic<int> exits_{0};
  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  // The top-level entries in order; a null item is a separator. Guarded by mu_.
  std::vector<std::shared_ptr<SimMenuItem>> items_;
  std::vector<uint8_t> icon_;                 // guarded by mu_
  bool icon_template_ = false;                // guarded by mu_
  bool running_ = false;                      // guarded by mu_
  bool terminated_ = false;                   // guarded by mu_
  bool ready_done_ = false;                   // guarded by mu_
  std::function<void()> on_exit_;             // guarded by mu_
  base::CancelFunc cancel_loop_;              // guarded by mu_
  std::vector<std::jthread> ready_workers_;   // guarded by mu_
};

}  // namespace ovel::platform::sim
