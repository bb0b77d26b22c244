/*
 * Errors are immutable Rep nodes chained through cause, and copies of an Error share the same
 * node. New and FromErrno start a chain, while WithCause and Wrap put a new node in front of an
 * existing one. Errno and Is walk the chain from the newest node to the oldest, and Is compares
 * node identity, not text.
 */
#include "base/error.h"

#include <cstring>

namespace ovel::base {

namespace {
// A static, so the reference that Message() returns for an absent error stays valid.
const std::string& emptyString() {
  static const std::string kEmpty;
  return kEmpty;
}
}  // namespace

Error Error::New(std::string message) {
  return Error(std::make_shared<const Rep>(Rep{std::move(message), 0, nullptr}));
}

Error Error::FromErrno(int err, std::string_view what) {
  char buf[256];
  // GNU strerror_r returns the text, which may or may not live in buf.
  const char* text = strerror_r(err, buf, sizeof buf);
  std::string message(what);
  message += ": ";
  message += text;
  return Error(std::make_shared<const Rep>(Rep{std::move(message), err, nullptr}));
}

Error Error::WithCause(std::string message, const Error& cause) {
  return Error(std::make_shared<const Rep>(Rep{std::move(message), 0, cause.rep_}));
}

// Example: wrapping "open /x: No such file or directory" with "load config" gives "load config:
// open /x: No such file or directory". The new node has err 0, and Errno still finds ENOENT in its
// cause.
Error Error::Wrap(std::string_view phrase) const {
  if (!rep_) return Error();
  std::string message(phrase);
  message += ": ";
  message += rep_->message;
  return Error(std::make_shared<const Rep>(Rep{std::move(message), 0, rep_}));
}

const std::string& Error::Message() const { return rep_ ? rep_->message : emptyString(); }

int Error::Errno() const {
  for (const Rep* r = rep_.get(); r != nullptr; r = r->cause.get()) {
    if (r->err != 0) return r->err;
  }
  return 0;
}

Error Error::Cause() const { return rep_ ? Error(rep_->cause) : Error(); }

// An absent target matches only an absent error. Two New("x") calls make distinct nodes, so errors
// with the same text do not match each other.
bool Error::Is(const Error& target) const {
  if (!target.rep_) return !rep_;
  for (const Rep* r = rep_.get(); r != nullptr; r = r->cause.get()) {
    if (r == target.rep_.get()) return true;
  }
  return false;
}

}  // namespace ovel::base
