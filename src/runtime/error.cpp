/*
 * Builds and searches immutable trees of error nodes. Wrap puts the sentinel among a new node's
 * children through WrapAll, and Is later walks those children comparing node addresses, so two
 * errors with equal text stay distinct.
 */
#include "runtime/error.h"

#include <cstring>

namespace plimo {

const std::string& Error::Text() const {
  // Static, so the returned reference stays valid when there is no node.
  static const std::string kEmpty;
  return node_ ? node_->text : kEmpty;
}

std::vector<Error> Error::Unwrap() const {
  std::vector<Error> out;
  if (node_) {
    for (const auto& w : node_->wrapped) out.push_back(Error(w));
  }
  return out;
}

Error New(std::string text) {
  return Error(std::make_shared<const Error::Node>(Error::Node{std::move(text), {}}));
}

Error WrapAll(std::string text, std::initializer_list<Error> causes) {
  Error::Node node{std::move(text), {}};
  for (const Error& c : causes) {
    // Empty causes are skipped, so Is and Unwrap never meet a null child.
    if (c.node_) node.wrapped.push_back(c.node_);
  }
  return Error(std::make_shared<const Error::Node>(std::move(node)));
}

Error Wrap(const Error& sentinel, const Error& cause) { return Wrap(sentinel, cause.Text()); }

Error Wrap(const Error& sentinel, std::string_view causeText) {
  return WrapAll(fmt::format("{}: {}", sentinel.Text(), causeText), {sentinel});
}

bool Is(const Error& err, const Error& target) {
  // An empty error matches nothing, not even another empty one, though operator== calls those
  // equal.
  if (!err.node_ || !target.node_) return false;
  if (err.node_ == target.node_) return true;
  for (const auto& w : err.node_->wrapped) {
    if (Is(Error(w), target)) return true;
  }
  return false;
}

Error SysError(std::string_view what, int errnum) {
  char buf[256];
  // GNU strerror_r may return a static string instead of filling buf.
  const char* msg = strerror_r(errnum, buf, sizeof buf);
  return New(fmt::format("{}: {}", what, msg));
}

}  // namespace plimo
