/*
 * Counts failed logins per account and address in fixed windows held in one map under a mutex. A
 * caller asks Refused before checking credentials and reports a failure with Failed; a success
 * clears nothing.
 */
#include "server/guess_limit.h"

#include <algorithm>

namespace plimo::server {

// Capacity is at least 1, since evictLocked would otherwise erase the end iterator of an empty
// map.
GuessLimiter::GuessLimiter(std::size_t limit, std::chrono::seconds window, std::size_t capacity)
    : limit_(limit), window_(window), capacity_(std::max<std::size_t>(capacity, 1)) {}

GuessLimiter::Key GuessLimiter::keyOf(std::string_view account, std::string_view address) {
  // Names that share their first kNameBytes bytes share one count, which also bounds the size of a
  // key.
  return {std::string(account.substr(0, kNameBytes)), std::string(address)};
}

std::optional<std::chrono::seconds> GuessLimiter::Refused(std::string_view account,
                                                          std::string_view address,
                                                          Clock::time_point now) {
  std::lock_guard lock(mutex_);
  auto it = windows_.find(keyOf(account, address));
  if (it == windows_.end()) return std::nullopt;
  const Clock::time_point end = it->second.start + window_;
  if (now >= end) {
    windows_.erase(it);
    return std::nullopt;
  }
  if (it->second.failures < limit_) return std::nullopt;
  // Here now is before end, so the result is at least one second: 200 ms left gives 1.
  return std::chrono::ceil<std::chrono::seconds>(end - now);
}

bool GuessLimiter::Failed(std::string_view account, std::string_view address,
                          Clock::time_point now) {
  std::lock_guard lock(mutex_);
  Key key = keyOf(account, address);
  auto it = windows_.find(key);
  if (it != windows_.end() && now >= it->second.start + window_) {
    windows_.erase(it);
    it = windows_.end();
  }
  if (it == windows_.end()) {
    if (windows_.size() >= capacity_) evictLocked(now);
    it = windows_.emplace(std::move(key), Window{.start = now}).first;
  }
  // Equality makes the report single: with a limit of 10, the tenth failure returns true and the
  // eleventh false.
  return ++it->second.failures == limit_;
}

std::size_t GuessLimiter::Size() const {
  std::lock_guard lock(mutex_);
  return windows_.size();
}

void GuessLimiter::evictLocked(Clock::time_point now) {
  std::erase_if(windows_, [&](const auto& entry) { return now >= entry.second.start + window_; });
  if (windows_.size() < capacity_) return;
  // No window has ended, so the earliest start gives way, even if that pair is being refused.
  auto oldest = std::min_element(windows_.begin(), windows_.end(), [](const auto& a, const auto& b) {
    return a.second.start < b.second.start;
  });
  windows_.erase(oldest);
}

}  // namespace plimo::server
