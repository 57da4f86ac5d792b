#pragma once

#include <chrono>
#include <cstddef>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace plimo::server {

/// Failed authentications per account and client address. After `limit` failures of one
/// account from one address within `window` (counted from the first of them), that pair is
/// refused until the window has passed; other accounts and addresses are not affected. At most
/// `capacity` pairs are remembered: ended windows go first, then the pair whose window began
/// first. Any thread may call it.
class GuessLimiter {
 public:
  using Clock = std::chrono::steady_clock;

  static constexpr std::size_t kLimit = 10;
  static constexpr std::chrono::seconds kWindow{60};
  static constexpr std::size_t kCapacity = 4096;
  /// Longer names are no account's (LOGIN_NAME_MAX): they are told apart by this many bytes.
  static constexpr std::size_t kNameBytes = 256;

  explicit GuessLimiter(std::size_t limit = kLimit, std::chrono::seconds window = kWindow,
                        std::size_t capacity = kCapacity);

  /// How long the pair is still refused (whole seconds, rounded up); none when it may try.
  std::optional<std::chrono::seconds> Refused(std::string_view account, std::string_view address,
                                              Clock::time_point now = Clock::now());
  /// Counts a failure of the pair: true for the one that reaches the limit, so that the
  /// refusal is reported once per window.
  bool Failed(std::string_view account, std::string_view address,
              Clock::time_point now = Clock::now());
  /// The pairs remembered.
  std::size_t Size() const;

 private:
  struct Window {
    Clock::time_point start;
    std::size_t failures = 0;
  };
  using Key = std::pair<std::string, std::string>;

  static Key keyOf(std::string_view account, std::string_view address);
  /// Makes room for one more pair.
  void evictLocked(Clock::time_point now);

  const std::size_t limit_;
  const std::chrono::seconds window_;
  const std::size_t capacity_;
  mutable std::mutex mutex_;
  std::map<Key, Window> windows_;  // guarded by mutex_
};

}  // namespace plimo::server
