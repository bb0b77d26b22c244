// Publishing a finished file under its final name, and the clean-up of what a crash left of it: a
// move that never replaces another file (with fallbacks for file systems that lack the atomic
// call), a folder sync that makes a rename durable, and the removal of a writer's temporaries.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"

namespace ovel::base {

// How MoveNoReplace placed the file.
enum class MoveMethod {
  kNoReplaceRename,  // one atomic rename that refuses an existing target
  kLinkThenUnlink,   // hard link, then unlink: for a moment the file has two names
  kPlainRename,      // neither is supported: a rename once the target was seen free
};

struct MoveOutcome {
  MoveMethod Method = MoveMethod::kNoReplaceRename;
  // For kPlainRename: why the two safer methods could not be used (their errors).
  Error Fallback;
};

// Moves `from` onto `to` unless `to` exists: fails with EEXIST then, and `from` stays. Tries an
// atomic no-replace rename, then link and unlink, then, where the file system supports neither,
// a plain rename once `to` is seen free (a writer that appears in between could be replaced; no
// writer of this agent does). Errors carry the errno and name every method that failed.
Error MoveNoReplace(const std::string& from, const std::string& to, MoveOutcome* outcome = nullptr);

// Flushes a folder's entries to disk, so a rename into it survives a power loss.
Error SyncFolder(const std::string& folder);

// The folder holding path ("." for a bare name).
std::string FolderOf(const std::string& path);

// True for a temporary name a writer made for a file that begins with prefix:
// "<prefix>...<6 letters or digits>.tmp" (mkstemps' "XXXXXX.tmp").
bool IsTempNameOf(std::string_view name, std::string_view prefix);

// Removes every temporary name in folder that IsTempNameOf(prefix) accepts, whatever it is: an
// unfinished file of an earlier run, or the second name of a published file when a crash came
// between the link and the unlink of MoveNoReplace. Only for a writer that has not started
// writing. Answers the names removed; a missing folder has none.
Result<int> RemoveTempLeftovers(const std::string& folder, std::string_view prefix);

}  // namespace ovel::base
