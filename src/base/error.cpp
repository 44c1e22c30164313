/*
 * Builds errors whose causes form a chain of shared, constant copies, which is() walks from the
 * outermost error inwards.
 */
#include "base/error.h"

namespace vz {

Error::Error(std::string text, Code code) : code_(code), text_(std::move(text)) {}

Error Error::wrap(std::string_view prefix, const Error& cause) {
  return wrap(prefix, cause, cause.code());
}

Error Error::wrap(std::string_view prefix, const Error& cause, Code code) {
  std::string text;
  text.reserve(prefix.size() + 2 + cause.text().size());
  text.append(prefix).append(": ").append(cause.text());
  Error e(std::move(text), code);
  // The copy lets cause go out of scope, and shares the deeper causes instead of cloning them.
  e.cause_ = std::make_shared<const Error>(cause);
  return e;
}

Error Error::withCause(std::string text, const Error& cause) {
  Error e(std::move(text), cause.code());
  e.cause_ = std::make_shared<const Error>(cause);
  return e;
}

Error Error::canceled() { return Error("context canceled", Code::canceled); }

Error Error::deadlineExceeded() { return Error("context deadline exceeded", Code::deadline); }

bool Error::is(Code code) const noexcept {
  for (const Error* e = this; e != nullptr; e = e->cause_.get()) {
    // With an io error wrapped around a canceled one, both codes match.
    if (e->code_ == code) return true;
  }
  return false;
}

}  // namespace vz
