#pragma once
// Slows repeated failed log-ins from one network address: every failure gives the address a hold
// (growing with each further failure, up to a cap) before its next log-in is served. The table
// of addresses is bounded: quiet addresses are forgotten and the oldest entry makes room.
//
// Thread contract: every member may be called from any thread.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>

namespace tavrin {

class LoginThrottle {
 public:
  using Clock = std::chrono::steady_clock;

  LoginThrottle(std::chrono::milliseconds baseDelay, std::chrono::milliseconds maxDelay,
                std::chrono::milliseconds memory, std::size_t capacity);

  // How long a log-in from the address must still wait at `now` (zero when it may go on).
  std::chrono::milliseconds RemainingDelay(const std::string& address, Clock::time_point now) const;
  // The hold that the address's latest failure gave it (zero for an unknown or forgotten one).
  std::chrono::milliseconds Penalty(const std::string& address, Clock::time_point now) const;

  // A failed log-in: the address's hold grows (base, doubled per further failure, capped).
  void RecordFailure(const std::string& address, Clock::time_point now);
  // A successful log-in forgets the address's failures.
  void RecordSuccess(const std::string& address);

  std::size_t TrackedAddresses() const;

  // The address part of an endpoint text: "10.0.0.1:5000" -> "10.0.0.1", "[::1]:5000" -> "::1".
  static std::string AddressOfEndpoint(std::string_view endpoint);

 private:
  struct Entry {
    std::uint32_t Failures = 0;
    Clock::time_point LastFailure;
    std::chrono::milliseconds Hold{0};
  };
  bool Expired(const Entry& entry, Clock::time_point now) const;
  void MakeRoom(Clock::time_point now);

  const std::chrono::milliseconds baseDelay_;
  const std::chrono::milliseconds maxDelay_;
  const std::chrono::milliseconds memory_;
  const std::size_t capacity_;

  mutable std::mutex lock_;
  std::unordered_map<std::string, Entry> entries_;
};

}  // namespace tavrin
