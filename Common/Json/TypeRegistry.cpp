/*
 * Maps record types to envelope names and back, and hands out their contracts, building each one
 * on demand. Register stores a function pointer and the names in two maps, one keyed by type and
 * one by name, both guarded by a single mutex. Resolve goes from name to type and then, like
 * ContractOfRegistered, through BuiltContract, which calls the stored function and caches its
 * result. Lookups find only what was registered before them.
 */
#include "Common/Json/TypeRegistry.h"

#include <algorithm>
#include <mutex>
#include <stdexcept>
#include <unordered_map>

namespace tavrin::json {

namespace {
struct Entry {
  TypeRegistry::ContractFunction contract = nullptr;
  std::string expectedName;  // the contract's name when registered under the default name
  std::string envelopeName;  // "TavrinSCM.Ping, TavrinSCM"
  // Null until a lookup builds the contract; Register sets it back to null.
  const TypeInfo* built = nullptr;
};
struct Registry {
  std::mutex lock;
  std::unordered_map<std::type_index, Entry> byType;
  std::unordered_map<std::string, std::type_index> typeByName;
};
Registry& Get() {
  // A function static is initialised once even with concurrent callers, and since the object is
  // never deleted, destructors of other statics can still use it.
  static Registry* r = [] {
    auto* made = new Registry();  // lives for the whole process
    // Room for every envelope type of the programs without growing.
    made->byType.reserve(256);
    made->typeByName.reserve(256);
    return made;
  }();
  return *r;
}
bool IsWhite(char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }

// The entry's contract, built on first use. Built outside the registry's lock: a contract's build
// builds its members' contracts, and two threads building the same one meet in its own static.
const TypeInfo* BuiltContract(Registry& r, std::unique_lock<std::mutex>& guard, std::type_index type) {
  auto it = r.byType.find(type);
  if (it == r.byType.end()) return nullptr;
  if (it->second.built) return it->second.built;
  // Copied while the lock is held, because Register may change the entry once it is released.
  const TypeRegistry::ContractFunction contract = it->second.contract;
  const std::string expected = it->second.expectedName;
  guard.unlock();
  const TypeInfo& info = contract();
  // On a mismatch nothing is cached, so a later lookup runs the check and throws again.
  if (!expected.empty() && info.Name != expected)
    throw std::logic_error("JSON contract " + info.Name + " is registered as an envelope type under the name " +
                           expected + ".");
  guard.lock();
  // Searched again because a registration made while the lock was open may have rehashed the map
  // and invalidated the iterator.
  it = r.byType.find(type);
  if (it == r.byType.end()) return nullptr;
  // If the type was registered meanwhile with another function, this result is returned but not
  // cached for the new one.
  if (it->second.contract == contract) it->second.built = &info;
  return &info;
}
}  // namespace

void TypeRegistry::Register(std::type_index type, ContractFunction contract, std::string_view fullName,
                            std::string_view library, std::string_view className) {
  const bool named = !fullName.empty();
  std::string name = named ? std::string(fullName) : "TavrinSCM." + std::string(className);
  Registry& r = Get();
  std::lock_guard guard(r.lock);
  Entry& entry = r.byType[type];
  entry.contract = contract;
  entry.expectedName = named ? std::string() : std::string(className);
  entry.envelopeName = name + ", " + std::string(library);
  entry.built = nullptr;
  // A type registered again under another name stays reachable by both names, while its envelope
  // name is the latest one.
  r.typeByName.insert_or_assign(std::move(name), type);
}

const TypeInfo* TypeRegistry::Resolve(std::string_view objectType) {
  // The library part is dropped without being compared: " TavrinSCM.Ping , Other" looks up
  // "TavrinSCM.Ping".
  std::size_t comma = objectType.find(',');
  if (comma != std::string_view::npos) objectType = objectType.substr(0, comma);
  while (!objectType.empty() && IsWhite(objectType.front())) objectType.remove_prefix(1);
  while (!objectType.empty() && IsWhite(objectType.back())) objectType.remove_suffix(1);
  if (objectType.empty()) return nullptr;
  Registry& r = Get();
  std::unique_lock guard(r.lock);
  auto it = r.typeByName.find(std::string(objectType));
  if (it == r.typeByName.end()) return nullptr;
  return BuiltContract(r, guard, it->second);
}

std::optional<std::string> TypeRegistry::EnvelopeName(std::type_index type) {
  Registry& r = Get();
  std::lock_guard guard(r.lock);
  auto it = r.byType.find(type);
  if (it == r.byType.end()) return std::nullopt;
  return it->second.envelopeName;
}

const TypeInfo* TypeRegistry::ContractOfRegistered(std::type_index type) {
  Registry& r = Get();
  std::unique_lock guard(r.lock);
  return BuiltContract(r, guard, type);
}

std::vector<std::string> TypeRegistry::Names() {
  Registry& r = Get();
  std::vector<std::string> names;
  {
    std::lock_guard guard(r.lock);
    names.reserve(r.typeByName.size());
    for (const auto& [name, type] : r.typeByName) names.push_back(name);
  }
  // The hash map yields names in no fixed order; sorting works on the local copy, after the lock
  // is released.
  std::sort(names.begin(), names.end());
  return names;
}

}  // namespace tavrin::json
