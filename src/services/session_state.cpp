/*
 * Keeps the users' keep-alive flags and usrChan_ under one mutex; each method here locks for
 * itself, so two calls in a row are not one atomic step.
 */
#include "services/session_state.h"

namespace plimo::services {

// A name without an entry counts as inactive and is not inserted.
bool SessionState::IsSessionActive(const std::string& userName) const {
  std::lock_guard lock(mutex_);
  auto it = sessions_.find(userName);
  return it != sessions_.end() && it->second;
}

void SessionState::setKeepAlive(const std::string& userName, bool keepAlive) {
  std::lock_guard lock(mutex_);
  sessions_[userName] = keepAlive;
}

void SessionState::clearSessions() {
  std::lock_guard lock(mutex_);
  sessions_.clear();
}

// Returns a copy, which later changes do not affect.
std::map<std::string, bool> SessionState::sessions() const {
  std::lock_guard lock(mutex_);
  return sessions_;
}

std::string SessionState::usrChan() const {
  std::lock_guard lock(mutex_);
  return usrChan_;
}

void SessionState::setUsrChan(std::string userName) {
  std::lock_guard lock(mutex_);
  usrChan_ = std::move(userName);
}

}  // namespace plimo::services
