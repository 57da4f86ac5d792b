/*
 * Counts failed logins in time windows, held in two maps under one mutex: one by account and
 * client, one by client alone. A caller asks Begin before checking credentials, then reports the
 * result through Failed with `begun` or through Ended, passing the same account and address so
 * that the same key is found. No timer runs: an ended window goes when its key is looked up or
 * when a full table is swept. The public methods take the lock, and the private helpers expect it
 * to be held already.
 */
#include "server/guess_limit.h"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <algorithm>
#include <cstring>

namespace plimo::server {
namespace {

// The part of a client address that names one client. Text that is no address (a test's, an
// empty one) is its own key.
std::string clientKey(std::string_view address) {
  // A link-local address's zone names our interface, not the client.
  const std::string text(address.substr(0, address.find('%')));
  in6_addr v6{};
  // Dotted IPv4 text does not parse as IPv6, so it leaves here unchanged as its own key.
  if (::inet_pton(AF_INET6, text.c_str(), &v6) != 1) return std::string(address);
  char out[INET6_ADDRSTRLEN] = {};
  if (IN6_IS_ADDR_V4MAPPED(&v6)) {
    ::inet_ntop(AF_INET, &v6.s6_addr[12], out, sizeof out);
    // The same dotted text a plain IPv4 client gives, so both forms share one count.
    return out;
  }
  // Clearing the low 8 of the 16 bytes gives every host of one /64 the same key.
  std::memset(&v6.s6_addr[8], 0, 8);
  ::inet_ntop(AF_INET6, &v6, out, sizeof out);
  return std::string(out) + "/64";
}

}  // namespace

// A capacity of 0 would make an empty table count as full with nothing to evict, so it is raised
// to 1.
GuessLimiter::GuessLimiter(std::size_t limit, std::chrono::seconds window, std::size_t capacity)
    : limit_(limit), window_(window), capacity_(std::max<std::size_t>(capacity, 1)) {}

std::optional<std::chrono::seconds> GuessLimiter::Refused(std::string_view account,
                                                          std::string_view address,
                                                          Clock::time_point now) {
  std::lock_guard lock(mutex_);
  const std::string client = clientKey(address);
  const Window* pair = findLocked(pairs_, Key(account.substr(0, kNameBytes), client), now);
  if (pair != nullptr && refusing(*pair)) return left(*pair, now);
  const Window* counted = findLocked(clients_, client, now);
  if (counted != nullptr && refusing(*counted)) return left(*counted, now);
  // A window that already exists can take another failure without needing room.
  if (pair != nullptr || counted != nullptr) return std::nullopt;
  // Neither table could count a failure of this client: nothing would limit its guesses.
  if (!roomLocked(pairs_, now) && !roomLocked(clients_, now)) return firstEndLocked(now);
  return std::nullopt;
}

std::optional<std::chrono::seconds> GuessLimiter::Begin(std::string_view account,
                                                        std::string_view address,
                                                        Clock::time_point now) {
  if (std::optional<std::chrono::seconds> wait = Refused(account, address, now)) return wait;
  std::lock_guard lock(mutex_);
  const Key key(account.substr(0, kNameBytes), clientKey(address));
  Window* w = findLocked(pairs_, key, now);
  if (w == nullptr) {
    // With no room the attempt goes unheld: the client's count still limits it.
    if (!makeRoomLocked(pairs_, now)) return std::nullopt;
    w = &pairs_.emplace(key, Window{.start = now}).first->second;
  }
  // With a limit of 10, 7 failures and 3 held attempts make 10, so a further attempt is refused.
  ++w->inFlight;
  return std::nullopt;
}

bool GuessLimiter::Failed(std::string_view account, std::string_view address,
                          Clock::time_point now, bool begun) {
  std::lock_guard lock(mutex_);
  const std::string client = clientKey(address);
  const Key key(account.substr(0, kNameBytes), client);
  // The attempt turns into a failure: left in flight, it would count twice against the limit.
  if (begun) release(key, now);
  // A full table forgets pairs to take new names: the client's run across names counts then.
  const bool clientReached = fullLocked(pairs_, now) && countLocked(clients_, client, now);
  // The pair's count stands first because `||` would skip it once the client had reached its
  // limit.
  return countLocked(pairs_, key, now) || clientReached;
}

void GuessLimiter::Ended(std::string_view account, std::string_view address,
                         Clock::time_point now) {
  std::lock_guard lock(mutex_);
  const Key key(account.substr(0, kNameBytes), clientKey(address));
  release(key, now);
  // A pair that only held attempts takes no room once they end.
  auto it = pairs_.find(key);
  if (it != pairs_.end() && it->second.failures == 0 && it->second.inFlight == 0) {
    pairs_.erase(it);
  }
}

void GuessLimiter::release(const Key& key, Clock::time_point now) {
  Window* w = findLocked(pairs_, key, now);
  // The window may have ended during the attempt; the test for zero keeps the unsigned count from
  // wrapping.
  if (w != nullptr && w->inFlight > 0) --w->inFlight;
}

std::size_t GuessLimiter::Size() const {
  std::lock_guard lock(mutex_);
  return pairs_.size();
}

template <typename K>
GuessLimiter::Window* GuessLimiter::findLocked(Table<K>& table, const K& key,
                                               Clock::time_point now) {
  auto it = table.find(key);
  if (it == table.end()) return nullptr;
  // The end itself is outside the window: a 60-second one is over at exactly 60 seconds, so a wait
  // reported for a lasting window is at least 1 second.
  if (now >= end(it->second)) {
    table.erase(it);
    return nullptr;
  }
  return &it->second;
}

template <typename K>
bool GuessLimiter::fullLocked(Table<K>& table, Clock::time_point now) {
  if (table.size() < capacity_) return false;
  // Only a full table is swept, so until then Size can include ended windows.
  std::erase_if(table, [&](const auto& entry) { return now >= end(entry.second); });
  return table.size() >= capacity_;
}

template <typename K>
bool GuessLimiter::roomLocked(Table<K>& table, Clock::time_point now) {
  if (!fullLocked(table, now)) return true;
  return std::any_of(table.begin(), table.end(), [&](const auto& entry) {
    return !refusing(entry.second) && entry.second.inFlight == 0;
  });
}

template <typename K>
bool GuessLimiter::makeRoomLocked(Table<K>& table, Clock::time_point now) {
  if (!fullLocked(table, now)) return true;
  auto oldest = table.end();
  for (auto it = table.begin(); it != table.end(); ++it) {
    // Evicting a refused entry would lift its refusal early, and evicting a held one would lose
    // its attempts.
    if (refusing(it->second) || it->second.inFlight > 0) continue;
    if (oldest == table.end() || it->second.start < oldest->second.start) oldest = it;
  }
  if (oldest == table.end()) return false;
  table.erase(oldest);
  return true;
}

template <typename K>
bool GuessLimiter::countLocked(Table<K>& table, const K& key, Clock::time_point now) {
  Window* w = findLocked(table, key, now);
  if (w == nullptr) {
    if (!makeRoomLocked(table, now)) return false;
    w = &table.emplace(key, Window{.start = now}).first->second;
  }
  // The window counts from the first failure, not from an attempt that held it.
  if (w->failures == 0) w->start = now;
  // Equality, not `>=`: with a limit of 10 the 10th failure returns true and an 11th false.
  return ++w->failures == limit_;
}

std::chrono::seconds GuessLimiter::firstEndLocked(Clock::time_point now) const {
  Clock::time_point first = Clock::time_point::max();
  // Refused comes here only after both tables proved full and were swept, so there is an entry to
  // replace the maximum and its end lies after `now`.
  for (const auto& [key, w] : pairs_) first = std::min(first, end(w));
  for (const auto& [key, w] : clients_) first = std::min(first, end(w));
  return std::chrono::ceil<std::chrono::seconds>(first - now);
}

}  // namespace plimo::server
