#include "Server/access/LoginThrottle.h"

#include <algorithm>

namespace tavrin {

LoginThrottle::LoginThrottle(std::chrono::milliseconds baseDelay, std::chrono::milliseconds maxDelay,
                             std::chrono::milliseconds memory, std::size_t capacity)
    : baseDelay_(baseDelay),
      maxDelay_(std::max(maxDelay, baseDelay)),
      memory_(memory),
      capacity_(std::max<std::size_t>(capacity, 1)) {}

bool LoginThrottle::Expired(const Entry& entry, Clock::time_point now) const {
  return now - entry.LastFailure >= memory_;
}

std::chrono::milliseconds LoginThrottle::RemainingDelay(const std::string& address, Clock::time_point now) const {
  std::lock_guard guard(lock_);
  auto it = entries_.find(address);
  if (it == entries_.end() || Expired(it->second, now)) return std::chrono::milliseconds(0);
  const auto until = it->second.LastFailure + it->second.Hold;
  if (until <= now) return std::chrono::milliseconds(0);
  return std::chrono::ceil<std::chrono::milliseconds>(until - now);
}

std::chrono::milliseconds LoginThrottle::Penalty(const std::string& address, Clock::time_point now) const {
  std::lock_guard guard(lock_);
  auto it = entries_.find(address);
  if (it == entries_.end() || Expired(it->second, now)) return std::chrono::milliseconds(0);
  return it->second.Hold;
}

void LoginThrottle::MakeRoom(Clock::time_point now) {
  std::erase_if(entries_, [&](const auto& item) { return Expired(item.second, now); });
  while (entries_.size() >= capacity_) {
    auto oldest = std::min_element(entries_.begin(), entries_.end(), [](const auto& a, const auto& b) {
      return a.second.LastFailure < b.second.LastFailure;
    });
    entries_.erase(oldest);
  }
}

void LoginThrottle::RecordFailure(const std::string& address, Clock::time_point now) {
  std::lock_guard guard(lock_);
  auto it = entries_.find(address);
  if (it != entries_.end() && Expired(it->second, now)) {
    entries_.erase(it);
    it = entries_.end();
  }
  if (it == entries_.end()) {
    if (entries_.size() >= capacity_) MakeRoom(now);
    it = entries_.emplace(address, Entry{}).first;
  }
  Entry& entry = it->second;
  if (entry.Failures < 64) ++entry.Failures;
  // base * 2^(failures-1), computed without overflow and capped.
  std::chrono::milliseconds hold = baseDelay_;
  for (std::uint32_t i = 1; i < entry.Failures && hold < maxDelay_; ++i) hold *= 2;
  entry.Hold = std::min(hold, maxDelay_);
  entry.LastFailure = now;
}

void LoginThrottle::RecordSuccess(const std::string& address) {
  std::lock_guard guard(lock_);
  entries_.erase(address);
}

std::size_t LoginThrottle::TrackedAddresses() const {
  std::lock_guard guard(lock_);
  return entries_.size();
}

std::string LoginThrottle::AddressOfEndpoint(std::string_view endpoint) {
  if (!endpoint.empty() && endpoint.front() == '[') {
    const auto close = endpoint.find(']');
    if (close != std::string_view::npos) return std::string(endpoint.substr(1, close - 1));
  }
  const auto colon = endpoint.rfind(':');
  if (colon == std::string_view::npos || endpoint.find(':') != colon) return std::string(endpoint);
  return std::string(endpoint.substr(0, colon));
}

}  // namespace tavrin
