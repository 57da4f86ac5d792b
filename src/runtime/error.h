#pragma once

#include <fmt/format.h>

#include <initializer_list>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace plimo {

/// An error value: empty means "no error". Copies are cheap and share one immutable node.
/// Identity, not text, decides whether an error carries a sentinel (see Is).
class Error {
 public:
  Error() = default;

  /// True when this holds an error.
  explicit operator bool() const { return node_ != nullptr; }

  /// The full text; empty for no error.
  const std::string& Text() const;

  /// The errors this one wraps (kept by "%w"-style wrapping), outermost first.
  std::vector<Error> Unwrap() const;

  /// Same node: the identity used for sentinels.
  friend bool operator==(const Error& a, const Error& b) { return a.node_ == b.node_; }

 private:
  struct Node {
    std::string text;
    std::vector<std::shared_ptr<const Node>> wrapped;
  };
  explicit Error(std::shared_ptr<const Node> node) : node_(std::move(node)) {}

  friend Error New(std::string text);
  friend Error WrapAll(std::string text, std::initializer_list<Error> causes);
  friend bool Is(const Error& err, const Error& target);

  std::shared_ptr<const Node> node_;
};

/// A new error with this text and no cause. Sentinels are made with it once, at namespace scope.
Error New(std::string text);
inline Error Sentinel(std::string text) { return New(std::move(text)); }

/// An error with the given text that keeps every non-empty cause, so Is finds what they carry.
Error WrapAll(std::string text, std::initializer_list<Error> causes);

/// The "<sentinel>: <cause text>" form: carries the sentinel, keeps only the cause's text.
Error Wrap(const Error& sentinel, const Error& cause);
Error Wrap(const Error& sentinel, std::string_view causeText);

/// Whether err is target or wraps it at any depth.
bool Is(const Error& err, const Error& target);

/// A new error with a formatted text and no cause (a plain "%s" copy of anything it names).
template <typename... Args>
Error Errorf(fmt::format_string<Args...> format, Args&&... args) {
  return New(fmt::format(format, std::forward<Args>(args)...));
}

/// A new error with a formatted text that keeps `cause` (the "%w" form):
/// Wrapf(err, "failed to dial unix socket: {}", err).
template <typename... Args>
Error Wrapf(const Error& cause, fmt::format_string<Args...> format, Args&&... args) {
  return WrapAll(fmt::format(format, std::forward<Args>(args)...), {cause});
}

/// "<what>: <strerror(errnum)>", the form of every error that comes from a system call.
Error SysError(std::string_view what, int errnum);

/// The error of an operation cut short because its context was cancelled.
inline const Error ErrContextCanceled = Sentinel("context canceled");

}  // namespace plimo

template <>
struct fmt::formatter<plimo::Error> : fmt::formatter<std::string_view> {
  auto format(const plimo::Error& err, fmt::format_context& ctx) const {
    return fmt::formatter<std::string_view>::format(err.Text(), ctx);
  }
};
