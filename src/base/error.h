// Error values. An Error carries a code, its full text and an optional cause.
// Wrapping keeps the cause's code, and is() looks through any number of wraps,
// so a cancellation deep inside a step is still recognised by its caller.
#pragma once

#include <expected>
#include <memory>
#include <string>
#include <string_view>

namespace vz {

enum class Code {
  unknown,
  canceled,   // the context was cancelled
  deadline,   // the context's deadline passed
  invalid,    // bad input
  not_found,
  io,         // file system
  transport,  // an HTTP exchange failed before an answer arrived
  timeout,    // an HTTP client's total time limit ended the exchange
};

class Error {
 public:
  explicit Error(std::string text, Code code = Code::unknown);

  // "prefix: <cause text>", keeping the cause's code (what %w stands for).
  static Error wrap(std::string_view prefix, const Error& cause);
  // Like wrap, with a code of its own; is() still finds the cause's code.
  static Error wrap(std::string_view prefix, const Error& cause, Code code);

  // An error with a text of its own that keeps cause as its cause (and its
  // code): for forms where the cause's text is not a plain prefix, such as
  // "<cause>; <more>".
  static Error withCause(std::string text, const Error& cause);

  static Error canceled();          // "context canceled"
  static Error deadlineExceeded();  // "context deadline exceeded"

  Code code() const noexcept { return code_; }
  const std::string& text() const noexcept { return text_; }
  const Error* cause() const noexcept { return cause_.get(); }

  // True when this error or any error it wraps has the code.
  bool is(Code code) const noexcept;
  // True for a cancellation or a passed deadline anywhere in the chain.
  bool isContextEnd() const noexcept { return is(Code::canceled) || is(Code::deadline); }

 private:
  Code code_;
  std::string text_;
  std::shared_ptr<const Error> cause_;
};

template <class T>
using Result = std::expected<T, Error>;
using Status = std::expected<void, Error>;

inline Status ok() { return {}; }

}  // namespace vz

// Evaluates a Status or Result expression and returns its error from the
// enclosing function when it failed.
#define VZ_RETURN_IF_ERROR(expr)                                         \
  do {                                                                   \
    if (auto vz_status_ = (expr); !vz_status_) {                         \
      return std::unexpected(std::move(vz_status_).error());             \
    }                                                                    \
  } while (false)
