// A status-bar menu library: one status item with a template icon, a menu of items and sub-items,
// a blocking application loop on the main thread and a quit that acts once.
//
// Threads: Run blocks the thread that calls it (the main thread) and serves the main dispatch
// queue there; the ready callback runs on a worker of the library once the status item exists;
// the exit callback runs on the main thread while the application terminates. Every other method
// may be called from any thread.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>

#include "base/chan.h"
#include "base/signal.h"

namespace ovel::platform {

// One entry of the menu. Handles stay valid for the life of the menu.
class MenuItem {
 public:
  virtual ~MenuItem() = default;

  // The item's click queue. It has no room: a click is offered without waiting and is lost when
  // no listener is blocked in Recv on it at that moment.
  virtual base::Chan<base::Unit>& ClickedCh() = 0;
  // Appends a sub-item (title, tooltip) to this item's sub-menu and returns it.
  virtual std::shared_ptr<MenuItem> AddSubMenuItem(const std::string& title,
                                                   const std::string& tooltip) = 0;

  virtual void SetTitle(const std::string& title) = 0;
  virtual void Enable() = 0;
  virtual void Disable() = 0;
  virtual void Show() = 0;
  virtual void Hide() = 0;
};

class StatusMenu {
 public:
  virtual ~StatusMenu() = default;

  // Runs the application loop on the calling thread until Quit: serves the main queue, runs
  // on_ready on a library worker once the status item exists, and on_exit on this thread while
  // the application terminates; returns after on_exit (the real system ends the process there).
  // Either callback may be empty.
  virtual void Run(std::function<void()> on_ready, std::function<void()> on_exit) = 0;
  // Ends the loop. Any thread, any number of times; only the first call acts. A quit requested
  // before Run ends the loop as soon as it starts.
  virtual void Quit() = 0;

  // Sets the status item's icon from PNG bytes, as a template image the system tints.
  virtual void SetTemplateIcon(std::span<const uint8_t> png) = 0;
  // Appends an item (title, tooltip) to the menu and returns it.
  virtual std::shared_ptr<MenuItem> AddMenuItem(const std::string& title,
                                                const std::string& tooltip) = 0;
  virtual void AddSeparator() = 0;
};

}  // namespace ovel::platform
