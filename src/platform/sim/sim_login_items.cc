/*
 * Reads and changes the login-item list inside the scene under the scene lock, and each read
 * returns a copy.
 */
#include "platform/sim/sim_login_items.h"

namespace ovel::platform::sim {

base::Result<std::vector<std::string>> SimLoginItems::ResolvedItems() {
  std::lock_guard lock(state_.mu);
  return state_.scene.LoginItems;
}

base::Error SimLoginItems::InsertAtFront(const std::string& path) {
  std::lock_guard lock(state_.mu);
  // Never fails and does not check for duplicates: a path already in the list gets a second copy
  // at the front.
  state_.scene.LoginItems.insert(state_.scene.LoginItems.begin(), path);
  return {};
}

std::vector<std::string> SimLoginItems::Paths() const {
  std::lock_guard lock(state_.mu);
  return state_.scene.LoginItems;
}

}  // namespace ovel::platform::sim
