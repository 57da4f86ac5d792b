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

/// Failed authentications per account and client. After `limit` failures of one account from
/// one client within `window` (counted from the first of them), that pair is refused until the
/// window has passed; other accounts and clients are not affected. A client is its address,
/// an IPv6 one by its /64 (one host may hold all of it) and an IPv4-mapped one as the IPv4
/// address it is.
///
/// At most `capacity` pairs are remembered: ended windows make room first, then the pair whose
/// window began first among those not refused; a refused pair is never forgotten before its
/// window ends. While the pairs fill the table, a client's failures also count across all
/// names, in a second table of at most `capacity` clients with the same limit and window, so
/// that filling the table is itself a guessing run that gets refused. When both tables are full
/// of refused entries, a new client is refused until a window ends, as nothing could count its
/// guesses. Any thread may call it.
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
  /// Attempts begun and not yet ended count as failures here: until they end, they might be.
  std::optional<std::chrono::seconds> Refused(std::string_view account, std::string_view address,
                                              Clock::time_point now = Clock::now());
  /// Refused, and when the pair may try, holds one attempt for it until Failed (with `begun`)
  /// or Ended: requests checked at the same time cannot all pass a limit they reach together.
  std::optional<std::chrono::seconds> Begin(std::string_view account, std::string_view address,
                                            Clock::time_point now = Clock::now());
  /// Counts a failure of the pair (and of the client, while the table is full), ending an
  /// attempt of Begin when `begun`: true for the one that reaches a limit, so that a refusal is
  /// reported once per window.
  bool Failed(std::string_view account, std::string_view address,
              Clock::time_point now = Clock::now(), bool begun = false);
  /// Ends an attempt of Begin that did not fail.
  void Ended(std::string_view account, std::string_view address,
             Clock::time_point now = Clock::now());
  /// The pairs remembered.
  std::size_t Size() const;

 private:
  struct Window {
    Clock::time_point start;
    std::size_t failures = 0;
    std::size_t inFlight = 0;  // attempts begun and not yet ended
  };
  using Key = std::pair<std::string, std::string>;
  template <typename K>
  using Table = std::map<K, Window>;

  /// The window of `key` in `table` while it lasts; an ended one is removed.
  template <typename K>
  Window* findLocked(Table<K>& table, const K& key, Clock::time_point now);
  /// Whether `table` is full of windows that last; when it is full, its ended windows are
  /// removed first.
  template <typename K>
  bool fullLocked(Table<K>& table, Clock::time_point now);
  /// Whether `table` has room for one more entry, or an entry it may give up for it.
  template <typename K>
  bool roomLocked(Table<K>& table, Clock::time_point now);
  /// Makes room for one more entry of `table`: false when every entry is refused.
  template <typename K>
  bool makeRoomLocked(Table<K>& table, Clock::time_point now);
  /// Counts a failure in `table`: true when it reaches the limit; false too when there is no
  /// room to count it.
  template <typename K>
  bool countLocked(Table<K>& table, const K& key, Clock::time_point now);
  /// Ends one attempt of `key`, if its window still holds one.
  void release(const Key& key, Clock::time_point now);
  /// The time left of the refused window that ends first, in either table.
  std::chrono::seconds firstEndLocked(Clock::time_point now) const;

  bool refusing(const Window& w) const { return w.failures + w.inFlight >= limit_; }
  Clock::time_point end(const Window& w) const { return w.start + window_; }
  std::chrono::seconds left(const Window& w, Clock::time_point now) const {
    return std::chrono::ceil<std::chrono::seconds>(end(w) - now);
  }

  const std::size_t limit_;
  const std::chrono::seconds window_;
  const std::size_t capacity_;
  mutable std::mutex mutex_;
  Table<Key> pairs_;            // guarded by mutex_
  Table<std::string> clients_;  // guarded by mutex_; counted only while pairs_ is full
};

}  // namespace plimo::server
