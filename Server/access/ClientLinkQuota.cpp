/*
 * Counts logged-in links under one mutex: by account, by address and for non-administrators
 * together. Take checks the limits before it changes a count, so a refusal leaves nothing to undo.
 * The slot it returns shares ownership of the quota, and its destructor calls Give, which takes
 * back what Take counted. Because Take uses shared_from_this, the quota must be owned by a
 * shared_ptr, as Create makes it.
 */
#include "Server/access/ClientLinkQuota.h"

#include <algorithm>

namespace tavrin {

// Limits per account and per address are raised to at least 1, so a first link can pass them. The
// total may be 0, which leaves room for administrators only.
std::shared_ptr<ClientLinkQuota> ClientLinkQuota::Create(Limits limits) {
  limits.PerAccount = std::max(limits.PerAccount, 1);
  limits.PerAddress = std::max(limits.PerAddress, 1);
  limits.NonAdministrators = std::max(limits.NonAdministrators, 0);
  return std::make_shared<ClientLinkQuota>(limits);
}

ClientLinkQuota::Slot::~Slot() {
  if (quota_) quota_->Give(*this);
}

std::unique_ptr<ClientLinkQuota::Slot> ClientLinkQuota::Take(std::int32_t account, const std::string& address,
                                                             bool administrator, std::string& refusal) {
  std::lock_guard guard(lock_);
  auto accountCount = accounts_.find(account);
  if (accountCount != accounts_.end() && accountCount->second >= limits_.PerAccount) {
    refusal = "The account holds its most connections (" + std::to_string(limits_.PerAccount) + ").";
    return nullptr;
  }
  if (!administrator) {
    auto addressCount = addresses_.find(address);
    if (addressCount != addresses_.end() && addressCount->second >= limits_.PerAddress) {
      refusal = "The address " + address + " holds its most connections (" + std::to_string(limits_.PerAddress) + ").";
      return nullptr;
    }
    if (nonAdministrators_ >= limits_.NonAdministrators) {
      refusal = "The server holds its most connections.";
      return nullptr;
    }
    ++nonAdministrators_;
    ++addresses_[address];
  }
  ++accounts_[account];
  return std::unique_ptr<Slot>(new Slot(shared_from_this(), account, address, administrator));
}

void ClientLinkQuota::Give(const Slot& slot) {
  std::lock_guard guard(lock_);
  // An entry is erased when its count reaches zero, so the maps hold just accounts and addresses
  // with live links.
  if (auto it = accounts_.find(slot.account_); it != accounts_.end() && --it->second <= 0) accounts_.erase(it);
  if (slot.administrator_) return;
  --nonAdministrators_;
  if (auto it = addresses_.find(slot.address_); it != addresses_.end() && --it->second <= 0) addresses_.erase(it);
}

std::int32_t ClientLinkQuota::OfAccount(std::int32_t account) const {
  std::lock_guard guard(lock_);
  auto it = accounts_.find(account);
  return it == accounts_.end() ? 0 : it->second;
}

std::int32_t ClientLinkQuota::OfAddress(const std::string& address) const {
  std::lock_guard guard(lock_);
  auto it = addresses_.find(address);
  return it == addresses_.end() ? 0 : it->second;
}

std::int32_t ClientLinkQuota::NonAdministrators() const {
  std::lock_guard guard(lock_);
  return nonAdministrators_;
}

}  // namespace tavrin
