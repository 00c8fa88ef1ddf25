#pragma once
// Slows password guessing. A log-in attempt is counted against its network address and against
// the account it names from that address (an unknown name counts too): what one address does
// never holds back the log-ins of an account from another, so an attacker who fetches a
// victim's challenges and never answers them slows only himself. Every attempt that does not end in a
// successful log-in counts as a failure: a wrong answer, and also a challenge fetched and never
// answered (which lets its fetcher test guesses offline) and a link closed half way. Each failure
// holds the subject's next attempt back (growing with each further failure, up to a cap), and a
// subject has at most a few attempts in flight at once, one once it has failures, so parallel
// attempts wait their turn instead of all being answered together. The table of subjects is bounded: quiet ones are
// forgotten and the oldest entry without an attempt in flight makes room.
//
// Thread contract: every member may be called from any thread.
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace tavrin {

class LoginThrottle : public std::enable_shared_from_this<LoginThrottle> {
 public:
  using Clock = std::chrono::steady_clock;

  struct Settings {
    std::chrono::milliseconds BaseDelay{250};          // the hold after the first failure
    std::chrono::milliseconds MaxDelay{8000};          // the longest hold
    std::chrono::milliseconds Memory{15 * 60 * 1000};  // a subject without a failure this long is forgotten
    std::size_t Capacity = 4096;                       // subjects remembered at most
    std::int32_t MaxInFlight = 4;                      // attempts of one subject at once
  };

  // An attempt begun on its subjects; ending it without Succeeded() counts as a failure of each.
  class Attempt {
   public:
    ~Attempt();
    Attempt(const Attempt&) = delete;
    Attempt& operator=(const Attempt&) = delete;
    // The log-in succeeded: the subjects' failures are forgotten when the attempt ends.
    void Succeeded() { succeeded_ = true; }

   private:
    friend class LoginThrottle;
    Attempt(std::shared_ptr<LoginThrottle> throttle, std::vector<std::string> subjects)
        : throttle_(std::move(throttle)), subjects_(std::move(subjects)) {}
    std::shared_ptr<LoginThrottle> throttle_;
    std::vector<std::string> subjects_;
    bool succeeded_ = false;
  };

  static std::shared_ptr<LoginThrottle> Create(Settings settings);

  // Begins an attempt on the subjects once each of them has fewer than MaxInFlight attempts in
  // flight and is held back by no failure; waits for that until the deadline passes or stop()
  // answers true (asked at least every 100 ms). Null when it did not begin.
  std::unique_ptr<Attempt> Begin(std::vector<std::string> subjects, Clock::time_point deadline,
                                 const std::function<bool()>& stop);

  // How long an attempt on the subject must still wait at `now` for its failures (zero when none).
  std::chrono::milliseconds RemainingDelay(const std::string& subject, Clock::time_point now) const;
  // The hold that the subject's latest failure gave it (zero for an unknown or forgotten one).
  std::chrono::milliseconds Penalty(const std::string& subject, Clock::time_point now) const;
  // Attempts of the subject in flight now.
  std::int32_t InFlight(const std::string& subject) const;

  // A failure outside an attempt (a refused certificate): the subject's hold grows.
  void RecordFailure(const std::string& subject, Clock::time_point now);

  std::size_t TrackedSubjects() const;

  // The subjects of a log-in: the address part of the endpoint, and the login name from that
  // address (an account subject cannot be mistaken for an address).
  static std::string AddressOfEndpoint(std::string_view endpoint);
  static std::string AccountSubject(std::string_view loginName, std::string_view address);

  explicit LoginThrottle(Settings settings);

 private:
  struct Entry {
    std::uint32_t Failures = 0;
    Clock::time_point LastFailure;
    std::chrono::milliseconds Hold{0};
    std::int32_t InFlight = 0;
  };
  bool Expired(const Entry& entry, Clock::time_point now) const;
  Entry& EntryOf(const std::string& subject, Clock::time_point now);
  void MakeRoom(Clock::time_point now);
  void FailLocked(Entry& entry, Clock::time_point now);
  void End(const std::vector<std::string>& subjects, bool succeeded);

  const Settings settings_;
  mutable std::mutex lock_;
  std::condition_variable changed_;
  std::unordered_map<std::string, Entry> entries_;
};

}  // namespace tavrin
