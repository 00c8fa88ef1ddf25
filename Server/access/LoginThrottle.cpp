/*
 * Keeps one entry for each subject string, with its failures, its hold and its attempts in flight,
 * behind one mutex. Begin waits until the subjects are free, counts the attempt on them under the
 * same lock, and returns an Attempt that shares ownership of the throttle. Destroying the Attempt
 * calls End, which clears or lengthens the holds and wakes the waiters. RecordFailure adds a
 * failure without an attempt. Expired entries are ignored by lookups and removed when a new
 * attempt or failure needs them, or when the table is full.
 */
#include "Server/access/LoginThrottle.h"

#include <algorithm>

#include "Common/files/UtilsPaths.h"

namespace tavrin {

LoginThrottle::LoginThrottle(Settings settings) : settings_(settings) {}

std::shared_ptr<LoginThrottle> LoginThrottle::Create(Settings settings) {
  // The cap is raised to BaseDelay where it is smaller, so FailLocked never cuts the first hold
  // short.
  settings.MaxDelay = std::max(settings.MaxDelay, settings.BaseDelay);
  settings.Capacity = std::max<std::size_t>(settings.Capacity, 1);
  settings.MaxInFlight = std::max(settings.MaxInFlight, 1);
  return std::make_shared<LoginThrottle>(settings);
}

LoginThrottle::Attempt::~Attempt() {
  if (throttle_) throttle_->End(subjects_, succeeded_);
}

// An entry with an attempt in flight does not expire, because End must still find it to lower the
// count.
bool LoginThrottle::Expired(const Entry& entry, Clock::time_point now) const {
  return entry.InFlight == 0 && now - entry.LastFailure >= settings_.Memory;
}

void LoginThrottle::MakeRoom(Clock::time_point now) {
  std::erase_if(entries_, [&](const auto& item) { return Expired(item.second, now); });
  while (entries_.size() >= settings_.Capacity) {
    auto oldest = entries_.end();
    for (auto it = entries_.begin(); it != entries_.end(); ++it) {
      if (it->second.InFlight > 0) continue;
      if (oldest == entries_.end() || it->second.LastFailure < oldest->second.LastFailure) oldest = it;
    }
    if (oldest == entries_.end()) return;  // every subject has an attempt in flight
    entries_.erase(oldest);
  }
}

// An expired entry is replaced by a fresh one, so old failures do not lengthen a new hold. The
// reference stays valid when the map grows, but not once the entry is erased, so use it under the
// lock.
LoginThrottle::Entry& LoginThrottle::EntryOf(const std::string& subject, Clock::time_point now) {
  auto it = entries_.find(subject);
  if (it != entries_.end() && Expired(it->second, now)) {
    entries_.erase(it);
    it = entries_.end();
  }
  if (it == entries_.end()) {
    if (entries_.size() >= settings_.Capacity) MakeRoom(now);
    it = entries_.emplace(subject, Entry{}).first;
  }
  return it->second;
}

void LoginThrottle::FailLocked(Entry& entry, Clock::time_point now) {
  // The cap on Failures also bounds the loop below. With the default settings the holds run 250,
  // 500, 1000, 2000, 4000 and 8000 ms; from the sixth failure on the hold stays at 8000.
  if (entry.Failures < 64) ++entry.Failures;
  // base * 2^(failures-1), computed without overflow and capped.
  std::chrono::milliseconds hold = settings_.BaseDelay;
  for (std::uint32_t i = 1; i < entry.Failures && hold < settings_.MaxDelay; ++i) hold *= 2;
  entry.Hold = std::min(hold, settings_.MaxDelay);
  entry.LastFailure = now;
}

std::unique_ptr<LoginThrottle::Attempt> LoginThrottle::Begin(std::vector<std::string> subjects,
                                                             Clock::time_point deadline,
                                                             const std::function<bool()>& stop) {
  std::unique_lock guard(lock_);
  for (;;) {
    const Clock::time_point now = Clock::now();
    // The earliest moment every subject lets the attempt go, or now when one is full.
    Clock::time_point until = now;
    bool full = false;
    for (const auto& subject : subjects) {
      // A plain find, not EntryOf: waiting must not add entries to the table.
      auto it = entries_.find(subject);
      if (it == entries_.end() || Expired(it->second, now)) continue;
      // A subject with failures has one attempt in flight at a time: parallel guesses wait in turn.
      const std::int32_t limit = it->second.Failures > 0 ? 1 : settings_.MaxInFlight;
      if (it->second.InFlight >= limit) full = true;
      until = std::max(until, it->second.LastFailure + it->second.Hold);
    }
    if (!full && until <= now) {
      // Each entry is counted as in flight before the next one is made, so MakeRoom cannot evict
      // it for a later subject of the same attempt.
      for (const auto& subject : subjects) ++EntryOf(subject, now).InFlight;
      return std::unique_ptr<Attempt>(new Attempt(shared_from_this(), std::move(subjects)));
    }
    // Tested after the start condition, so an attempt that is free to go begins even at its
    // deadline. stop() runs with the lock held and must not call a member that takes it.
    if (now >= deadline || (stop && stop())) return nullptr;
    Clock::time_point wake = std::min({deadline, now + std::chrono::milliseconds(100), full ? deadline : until});
    changed_.wait_until(guard, wake);
  }
}

void LoginThrottle::End(const std::vector<std::string>& subjects, bool succeeded) {
  {
    std::lock_guard guard(lock_);
    const Clock::time_point now = Clock::now();
    for (const auto& subject : subjects) {
      auto it = entries_.find(subject);
      if (it == entries_.end()) continue;
      Entry& entry = it->second;
      if (entry.InFlight > 0) --entry.InFlight;
      if (succeeded) {
        entry.Failures = 0;
        entry.Hold = std::chrono::milliseconds(0);
        // With other attempts still in flight the entry stays, its failures cleared, until they
        // end.
        if (entry.InFlight == 0) entries_.erase(it);
      } else {
        FailLocked(entry, now);
      }
    }
  }
  changed_.notify_all();
}

void LoginThrottle::RecordFailure(const std::string& subject, Clock::time_point now) {
  {
    std::lock_guard guard(lock_);
    FailLocked(EntryOf(subject, now), now);
  }
  changed_.notify_all();
}

std::chrono::milliseconds LoginThrottle::RemainingDelay(const std::string& subject, Clock::time_point now) const {
  std::lock_guard guard(lock_);
  auto it = entries_.find(subject);
  if (it == entries_.end() || Expired(it->second, now)) return std::chrono::milliseconds(0);
  const auto until = it->second.LastFailure + it->second.Hold;
  if (until <= now) return std::chrono::milliseconds(0);
  // Rounded up, so that a caller who waits this long does not come back just before the hold ends.
  return std::chrono::ceil<std::chrono::milliseconds>(until - now);
}

std::chrono::milliseconds LoginThrottle::Penalty(const std::string& subject, Clock::time_point now) const {
  std::lock_guard guard(lock_);
  auto it = entries_.find(subject);
  if (it == entries_.end() || Expired(it->second, now)) return std::chrono::milliseconds(0);
  return it->second.Hold;
}

std::int32_t LoginThrottle::InFlight(const std::string& subject) const {
  std::lock_guard guard(lock_);
  auto it = entries_.find(subject);
  return it == entries_.end() ? 0 : it->second.InFlight;
}

std::size_t LoginThrottle::TrackedSubjects() const {
  std::lock_guard guard(lock_);
  return entries_.size();
}

// "[a:b]:80" gives "a:b" and "host:80" gives "host". Text with several colons and no brackets,
// such as "a:b:c", is returned whole, since its last colon need not start a port.
std::string LoginThrottle::AddressOfEndpoint(std::string_view endpoint) {
  if (!endpoint.empty() && endpoint.front() == '[') {
    const auto close = endpoint.find(']');
    if (close != std::string_view::npos) return std::string(endpoint.substr(1, close - 1));
  }
  const auto colon = endpoint.rfind(':');
  if (colon == std::string_view::npos || endpoint.find(':') != colon) return std::string(endpoint);
  return std::string(endpoint.substr(0, colon));
}

std::string LoginThrottle::AccountSubject(std::string_view loginName, std::string_view address) {
  // Login names are found ignoring case, so "Bob" and "bob" are one account.
  return "account " + Utils::ToLowerInvariant(loginName) + " from " + std::string(address);
}

}  // namespace tavrin
