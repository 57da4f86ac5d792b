#include "services/state/session_state.h"

#include "logger/logger.h"

namespace plimo::services {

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

std::map<std::string, bool> SessionState::sessions() const {
  std::lock_guard lock(mutex_);
  return sessions_;
}

uint64_t SessionState::serial() const {
  std::lock_guard lock(mutex_);
  return serial_;
}

uint64_t SessionState::beginSession() {
  std::lock_guard lock(mutex_);
  return ++serial_;
}

uint64_t SessionState::endSession() {
  std::lock_guard lock(mutex_);
  ended_ = serial_;
  sessions_.clear();
  return ended_;
}

bool SessionState::isCurrent(uint64_t serial) const {
  std::lock_guard lock(mutex_);
  // Before any session, what root reports still counts, as it always has.
  if (serial_ == 0) return serial == 0;
  return serial == serial_ && ended_ < serial;
}

bool SessionState::claimEnd(uint64_t serial) {
  std::lock_guard lock(mutex_);
  // Check and mark share one lock, so two callers with the same serial can't both get true. With
  // serial_ 3 and ended_ 2, claimEnd(3) succeeds once; after beginSession makes it 4, claimEnd(3)
  // fails too.
  if (serial != serial_ || ended_ >= serial) return false;
  ended_ = serial;
  return true;
}

std::string SessionState::usrChan() const {
  std::lock_guard lock(mutex_);
  return usrChan_;
}

void SessionState::setUsrChan(std::string userName) {
  std::lock_guard lock(mutex_);
  usrChan_ = std::move(userName);
}

std::vector<std::string> SessionState::customEnv() const {
  std::lock_guard lock(mutex_);
  return customEnv_;
}

void SessionState::setCustomEnv(std::vector<std::string> env) {
  std::lock_guard lock(mutex_);
  customEnv_ = std::move(env);
}

std::optional<Account> SessionState::user() const {
  std::lock_guard lock(mutex_);
  return user_;
}

void SessionState::setUser(Account account) {
  std::lock_guard lock(mutex_);
  user_ = std::move(account);
}

pam_handle_t* SessionState::tx() const {
  std::lock_guard lock(mutex_);
  return tx_;
}

void SessionState::setTx(pam_handle_t* tx) {
  std::lock_guard lock(mutex_);
  tx_ = tx;
}

void SessionState::useGroups(const SessionGroups* groups) {
  std::lock_guard lock(mutex_);
  groups_ = groups;
}

const SessionGroups* SessionState::groups() const {
  std::lock_guard lock(mutex_);
  return groups_;
}

std::shared_ptr<SessionGroup> SessionState::sessionGroup(std::string_view kind) {
  std::lock_guard lock(mutex_);
  if (group_ || groups_ == nullptr) return group_;
  const std::string user = user_ ? user_->Username : usrChan_;
  std::expected<std::unique_ptr<SessionGroup>, Error> made = groups_->Make(std::string(kind), user);
  if (!made) {
    logger::Get().Error().Err(made.error()).Msg("the session has no control group");
    return nullptr;
  }
  group_ = std::move(*made);
  return group_;
}

std::shared_ptr<SessionGroup> SessionState::takeSessionGroup() {
  std::lock_guard lock(mutex_);
  return std::exchange(group_, nullptr);
}

std::vector<std::string> SessionState::sessionGroupPaths() const {
  std::lock_guard lock(mutex_);
  std::vector<std::string> paths = group_ ? group_->Paths() : std::vector<std::string>{};
  for (const std::shared_ptr<SessionGroup>& g : unended_) {
    for (std::string& path : g->Paths()) paths.push_back(std::move(path));
  }
  return paths;
}

void SessionState::keepUnended(std::shared_ptr<SessionGroup> group) {
  std::lock_guard lock(mutex_);
  // A few at most: each is a group whose processes would not die within the bound.
  if (unended_.size() < 8) unended_.push_back(std::move(group));
}

std::vector<std::shared_ptr<SessionGroup>> SessionState::takeUnended() {
  std::lock_guard lock(mutex_);
  return std::exchange(unended_, {});
}

void SessionState::adoptSessionGroup(std::shared_ptr<SessionGroup> group) {
  std::lock_guard lock(mutex_);
  group_ = std::move(group);
}

}  // namespace plimo::services
