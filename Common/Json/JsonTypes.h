// Value types carried by records: 128-bit unsigned integers, date-times, GUIDs, byte arrays and the
// insertion-ordered map and set used wherever entry order is written.
#pragma once

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

namespace tavrin {

// 128-bit unsigned integer (MD5 digests, hashes). Written as decimal digits.
using UInt128 = unsigned __int128;

// Decimal text of a 128-bit value (no sign, no leading zeros).
std::string UInt128ToString(UInt128 value);
// Parses 1 to 39 decimal digits with nothing else; false when not a digit string or out of range.
// padded: at least eight readable bytes follow the digits (they are loaded eight at a time).
bool TryParseUInt128(std::string_view digits, UInt128& value, bool padded = false);

// Raw bytes, written as standard Base64. Use std::optional<Bytes> where the member may be null.
using Bytes = std::vector<std::uint8_t>;

enum class DateTimeKind : std::uint8_t { Unspecified = 0, Utc = 1, Local = 2 };

// A point in time as a count of 100-nanosecond ticks since 0001-01-01T00:00:00, with its kind.
// The default value (tick 0, unspecified) is the "no value" default that records leave out.
struct DateTime {
  std::int64_t Ticks = 0;
  DateTimeKind Kind = DateTimeKind::Unspecified;

  static constexpr std::int64_t TicksPerSecond = 10'000'000;
  static constexpr std::int64_t UnixEpochTicks = 621'355'968'000'000'000;
  static constexpr std::int64_t MaxTicks = 3'155'378'975'999'999'999;

  static DateTime UtcNow();
  // Builds a value from calendar fields (no range check beyond what the fields allow).
  static DateTime FromParts(int year, int month, int day, int hour, int minute, int second, std::int64_t fractionTicks,
                            DateTimeKind kind);
  // Offset from UTC, in minutes, of the machine's local time zone at the given UTC instant.
  static int LocalOffsetMinutesAtUtc(std::int64_t utcTicks);

  friend bool operator==(const DateTime&, const DateTime&) = default;
};

// A local clock reading plus its offset from UTC.
struct DateTimeOffset {
  std::int64_t Ticks = 0;          // clock ticks at the offset (not UTC)
  std::int16_t OffsetMinutes = 0;  // -840 .. 840

  friend bool operator==(const DateTimeOffset&, const DateTimeOffset&) = default;
};

// A 128-bit unique identifier kept in the byte order of its text form.
struct Guid {
  std::array<std::uint8_t, 16> Bytes{};

  static Guid NewGuid();  // random, version 4
  // 36 characters, hyphens at 8, 13, 18, 23, hex digits of either case elsewhere.
  static std::optional<Guid> Parse(std::string_view text);
  std::string ToString() const;  // lower-case hyphenated form
  bool IsEmpty() const;

  friend bool operator==(const Guid&, const Guid&) = default;
};

// Text of a new random GUID in the 36-character lower-case hyphenated form.
std::string NewGuidString();

// Standard Base64 with padding.
std::string Base64Encode(const std::uint8_t* data, std::size_t size);
inline std::string Base64Encode(const Bytes& bytes) { return Base64Encode(bytes.data(), bytes.size()); }
// Strict decoding of standard padded Base64; nullopt for anything else.
std::optional<Bytes> Base64Decode(std::string_view text);

// Map that keeps entries in insertion order (what a .NET Dictionary without removals enumerates)
// with hashed lookup. Erasing keeps the order of the remaining entries. The keys live in the
// entries only; the index is one table of open addressing that holds each key's position (no
// allocation per key, one look-up per insert).
template <class K, class V, class Hash = std::hash<K>>
class OrderedMap {
 public:
  using value_type = std::pair<K, V>;
  using iterator = typename std::vector<value_type>::iterator;
  using const_iterator = typename std::vector<value_type>::const_iterator;

  OrderedMap() = default;
  OrderedMap(std::initializer_list<value_type> init) {
    for (auto& e : init) InsertOrAssign(e.first, e.second);
  }

  std::size_t size() const { return entries_.size(); }
  bool empty() const { return entries_.empty(); }
  iterator begin() { return entries_.begin(); }
  iterator end() { return entries_.end(); }
  const_iterator begin() const { return entries_.begin(); }
  const_iterator end() const { return entries_.end(); }
  void clear() {
    entries_.clear();
    slots_.clear();
  }
  void reserve(std::size_t n) {
    entries_.reserve(n);
    Rehash(n);
  }

  bool contains(const K& key) const { return Position(key) != kNone; }
  V* Find(const K& key) {
    const std::size_t at = Position(key);
    return at == kNone ? nullptr : &entries_[at].second;
  }
  const V* Find(const K& key) const {
    const std::size_t at = Position(key);
    return at == kNone ? nullptr : &entries_[at].second;
  }
  // Value for key, inserting a default one at the end when absent.
  V& operator[](const K& key) {
    if ((entries_.size() + 1) * 2 > slots_.size()) Rehash(entries_.size() + 1);
    const std::size_t slot = SlotOf(key);
    if (slots_[slot] != 0) return entries_[slots_[slot] - 1].second;
    entries_.emplace_back(key, V{});  // when this throws, the index is as it was
    slots_[slot] = entries_.size();
    return entries_.back().second;
  }
  V& InsertOrAssign(const K& key, V value) {
    V& slot = (*this)[key];
    slot = std::move(value);
    return slot;
  }
  // Slot for key holding a fresh default value (existing entries keep their place).
  V& InsertOrReset(const K& key) {
    V& slot = (*this)[key];
    slot = V{};
    return slot;
  }
  bool erase(const K& key) {
    const std::size_t at = Position(key);
    if (at == kNone) return false;
    entries_.erase(entries_.begin() + static_cast<std::ptrdiff_t>(at));
    // The entries after it moved up by one: the index is made again.
    std::fill(slots_.begin(), slots_.end(), std::size_t{0});
    for (std::size_t i = 0; i < entries_.size(); ++i) slots_[SlotOf(entries_[i].first)] = i + 1;
    return true;
  }

  friend bool operator==(const OrderedMap& a, const OrderedMap& b) { return a.entries_ == b.entries_; }

 private:
  static constexpr std::size_t kNone = static_cast<std::size_t>(-1);

  // The standard hashes of integers are the integers themselves: their bits are spread over the
  // table's width before the low ones pick a slot.
  static std::size_t Spread(std::size_t hash) {
    hash ^= hash >> 32;
    hash *= 0x9E3779B97F4A7C15ull;
    return hash ^ (hash >> 29);
  }
  // The slot that holds the key's position, or the empty slot where it goes (the table is never
  // more than half full).
  std::size_t SlotOf(const K& key) const {
    const std::size_t mask = slots_.size() - 1;
    for (std::size_t slot = Spread(Hash{}(key)) & mask;; slot = (slot + 1) & mask) {
      const std::size_t held = slots_[slot];
      if (held == 0 || entries_[held - 1].first == key) return slot;
    }
  }
  std::size_t Position(const K& key) const {
    if (slots_.empty()) return kNone;
    const std::size_t held = slots_[SlotOf(key)];
    return held == 0 ? kNone : held - 1;
  }
  // Room for `count` keys with the table at most half full; the entries are indexed again.
  void Rehash(std::size_t count) {
    std::size_t width = 16;
    while (width < count * 2) width *= 2;
    if (width <= slots_.size()) return;
    std::vector<std::size_t> fresh(width, 0);
    slots_.swap(fresh);
    for (std::size_t i = 0; i < entries_.size(); ++i) slots_[SlotOf(entries_[i].first)] = i + 1;
  }

  std::vector<value_type> entries_;
  // Each slot holds a position in entries_ plus one; 0: empty. Empty, or a power of two wide.
  std::vector<std::size_t> slots_;
};

// Set that keeps insertion order; adding a present element changes nothing.
template <class T, class Hash = std::hash<T>>
class OrderedSet {
 public:
  using const_iterator = typename std::vector<T>::const_iterator;

  OrderedSet() = default;
  OrderedSet(std::initializer_list<T> init) {
    for (auto& e : init) insert(e);
  }
  std::size_t size() const { return items_.size(); }
  bool empty() const { return items_.empty(); }
  const_iterator begin() const { return items_.begin(); }
  const_iterator end() const { return items_.end(); }
  bool contains(const T& v) const { return index_.find(v) != index_.end(); }
  bool insert(const T& v) {
    if (!index_.emplace(v, items_.size()).second) return false;
    items_.push_back(v);
    return true;
  }
  bool erase(const T& v) {
    auto it = index_.find(v);
    if (it == index_.end()) return false;
    std::size_t pos = it->second;
    index_.erase(it);
    items_.erase(items_.begin() + static_cast<std::ptrdiff_t>(pos));
    for (auto& e : index_)
      if (e.second > pos) --e.second;
    return true;
  }
  void clear() {
    items_.clear();
    index_.clear();
  }
  const std::vector<T>& Items() const { return items_; }

  // Reader support: a default element appended without indexing, then kept or dropped.
  T& AppendPending() {
    items_.emplace_back();
    return items_.back();
  }
  void CommitPending() {
    if (!index_.emplace(items_.back(), items_.size() - 1).second) items_.pop_back();
  }

  friend bool operator==(const OrderedSet& a, const OrderedSet& b) { return a.items_ == b.items_; }

 private:
  std::vector<T> items_;
  std::unordered_map<T, std::size_t, Hash> index_;
};

}  // namespace tavrin
