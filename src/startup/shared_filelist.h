// The login-item list seen as the native side answers it: small integer results, paths as
// NUL-terminated UTF-8 strings owned by the caller.
#pragma once

#include "platform/login_items.h"

namespace ovel::startup {

// 1 when an item of the login-items list resolves to path; 0 when none does and on every failure
// (a null path, an unreadable list). Items that no longer resolve are skipped.
int hasLoginItem(platform::LoginItems& items, const char* path);

// 0 when path was inserted at the front of the login-items list; -1 on any failure.
int addLoginItem(platform::LoginItems& items, const char* path);

}  // namespace ovel::startup
