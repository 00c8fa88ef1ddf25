#pragma once
// A table from a 64-bit key (a file's WUID) to a small value, for the revision tables: open
// addressing with linear probing in three flat arrays, so that filling it with a workspace's
// entries makes a few allocations in all instead of one per entry, and a lookup reads adjacent
// slots. Erased entries leave a mark that later inserts reuse; the table is rebuilt when entries
// and marks fill three quarters of it.
//
// Thread contract: none of its own; the owner guards it.
#include <cstddef>
#include <cstdint>
#include <utility>
#include <vector>

namespace tavrin {

template <class Value>
class WuidTable {
 public:
  std::size_t Size() const { return size_; }
  bool Empty() const { return size_ == 0; }

  // The value of the key; null when none.
  const Value* Find(std::uint64_t key) const {
    if (size_ == 0) return nullptr;
    for (std::size_t i = Home(key);; i = (i + 1) & mask_) {
      if (states_[i] == kEmpty) return nullptr;
      if (states_[i] == kFull && keys_[i] == key) return &values_[i];
    }
  }
  Value* Find(std::uint64_t key) { return const_cast<Value*>(std::as_const(*this).Find(key)); }
  bool Contains(std::uint64_t key) const { return Find(key) != nullptr; }

  // The key's entry, made with the value when there was none (true then).
  std::pair<Value*, bool> TryEmplace(std::uint64_t key, Value value) {
    if (Value* found = Find(key)) return {found, false};
    Grow(size_ + 1);
    std::size_t i = Home(key);
    while (states_[i] == kFull) i = (i + 1) & mask_;
    if (states_[i] == kErased) --erased_;
    states_[i] = kFull;
    keys_[i] = key;
    values_[i] = std::move(value);
    ++size_;
    return {&values_[i], true};
  }
  void Assign(std::uint64_t key, Value value) {
    auto [slot, added] = TryEmplace(key, value);
    if (!added) *slot = std::move(value);
  }
  // False when the key had no entry.
  bool Erase(std::uint64_t key) {
    Value* found = Find(key);
    if (!found) return false;
    const std::size_t i = static_cast<std::size_t>(found - values_.data());
    states_[i] = kErased;
    values_[i] = Value();
    --size_;
    ++erased_;
    return true;
  }
  // Room for that many entries without a rebuild.
  void Reserve(std::size_t count) { Grow(count); }
  void Clear() { *this = WuidTable(); }

  // Calls visit(key, value) for each entry, in no particular order.
  template <class Visit>
  void ForEach(Visit&& visit) const {
    for (std::size_t i = 0; i < states_.size(); ++i)
      if (states_[i] == kFull) visit(keys_[i], values_[i]);
  }

  bool operator==(const WuidTable& other) const {
    if (size_ != other.size_) return false;
    bool same = true;
    ForEach([&](std::uint64_t key, const Value& value) {
      const Value* theirs = other.Find(key);
      same = same && theirs && *theirs == value;
    });
    return same;
  }

 private:
  static constexpr std::uint8_t kEmpty = 0, kFull = 1, kErased = 2;

  std::size_t Home(std::uint64_t key) const {
    // The keys are hashes already; mixing them once more keeps keys made any other way spread too.
    key ^= key >> 33;
    key *= 0xff51afd7ed558ccdull;
    key ^= key >> 33;
    return static_cast<std::size_t>(key) & mask_;
  }
  // Rebuilds the table when `entries` and the erased marks would fill more than three quarters.
  void Grow(std::size_t entries) {
    if (entries < size_) entries = size_;
    if ((entries + erased_) * 4 <= states_.size() * 3) return;
    std::size_t capacity = 16;
    while (entries * 4 > capacity * 3) capacity *= 2;
    std::vector<std::uint64_t> keys(capacity);
    std::vector<Value> values(capacity);
    std::vector<std::uint8_t> states(capacity, kEmpty);
    std::swap(keys, keys_);
    std::swap(values, values_);
    std::swap(states, states_);
    mask_ = capacity - 1;
    erased_ = 0;
    for (std::size_t from = 0; from < states.size(); ++from) {
      if (states[from] != kFull) continue;
      std::size_t i = Home(keys[from]);
      while (states_[i] == kFull) i = (i + 1) & mask_;
      states_[i] = kFull;
      keys_[i] = keys[from];
      values_[i] = std::move(values[from]);
    }
  }

  std::vector<std::uint64_t> keys_;
  std::vector<Value> values_;
  std::vector<std::uint8_t> states_;
  std::size_t mask_ = 0;
  std::size_t size_ = 0;
  std::size_t erased_ = 0;
};

}  // namespace tavrin
