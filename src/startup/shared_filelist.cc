#include "startup/shared_filelist.h"

#include <string>

#include "base/strings.h"

namespace ovel::startup {
namespace {

// Items are compared as directory URLs are: "/A.app" and "/A.app/" name the same item.
std::string itemKey(std::string_view path) { return base::CleanPath(path); }

}  // namespace

int hasLoginItem(platform::LoginItems& items, const char* path) {
  if (path == nullptr || *path == '\0') return 0;
  auto resolved = items.ResolvedItems();
  if (!resolved.ok()) return 0;
  const std::string want = itemKey(path);
  for (const std::string& item : *resolved) {
    if (item.empty()) continue;
    if (itemKey(item) == want) return 1;
  }
  return 0;
}

int addLoginItem(platform::LoginItems& items, const char* path) {
  if (path == nullptr || *path == '\0') return -1;
  return items.InsertAtFront(path) ? -1 : 0;
}

}  // namespace ovel::startup
