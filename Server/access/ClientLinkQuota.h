#pragma once
// The logged-in client links of each account and of each address, held within their limits, so
// that one account (or the people behind one address) cannot take the room of everyone else. A
// slot is taken when a link logs in and given back when the slot is destroyed (with the link's
// session, once the link has ended). Administrators are held only by their account's limit and
// have the last links of the server to themselves: the others together stay within the total.
//
// Thread contract: every member may be called from any thread; a slot may be destroyed on any.
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>

namespace tavrin {

class ClientLinkQuota : public std::enable_shared_from_this<ClientLinkQuota> {
 public:
  struct Limits {
    std::int32_t PerAccount = 64;
    std::int32_t PerAddress = 128;
    std::int32_t NonAdministrators = 16384 - 64;  // the links of all non-administrators together
  };

  // One logged-in link's place in the counts; gives it back when destroyed.
  class Slot {
   public:
    ~Slot();
    Slot(const Slot&) = delete;
    Slot& operator=(const Slot&) = delete;

   private:
    friend class ClientLinkQuota;
    Slot(std::shared_ptr<ClientLinkQuota> quota, std::int32_t account, std::string address, bool administrator)
        : quota_(std::move(quota)), account_(account), address_(std::move(address)), administrator_(administrator) {}
    std::shared_ptr<ClientLinkQuota> quota_;
    std::int32_t account_;
    std::string address_;
    bool administrator_;
  };

  static std::shared_ptr<ClientLinkQuota> Create(Limits limits);
  explicit ClientLinkQuota(Limits limits) : limits_(limits) {}

  // A slot for a link of the account (its user id) from the address; null, with the reason a
  // user can read, when the link would pass a limit.
  std::unique_ptr<Slot> Take(std::int32_t account, const std::string& address, bool administrator,
                             std::string& refusal);

  std::int32_t OfAccount(std::int32_t account) const;
  std::int32_t OfAddress(const std::string& address) const;
  std::int32_t NonAdministrators() const;

 private:
  void Give(const Slot& slot);

  const Limits limits_;
  mutable std::mutex lock_;
  std::unordered_map<std::int32_t, std::int32_t> accounts_;
  std::unordered_map<std::string, std::int32_t> addresses_;
  std::int32_t nonAdministrators_ = 0;
};

}  // namespace tavrin
