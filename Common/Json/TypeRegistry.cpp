#include "Common/Json/TypeRegistry.h"

#include <algorithm>
#include <mutex>
#include <unordered_map>

namespace tavrin::json {

namespace {
struct Entry {
  const TypeInfo* info;
  std::string envelopeName;  // "TavrinSCM.Ping, TavrinSCM"
};
struct Registry {
  std::mutex lock;
  std::unordered_map<std::string, const TypeInfo*> byName;
  std::unordered_map<std::type_index, std::string> nameByType;
};
Registry& Get() {
  static Registry* r = new Registry();  // lives for the whole process
  return *r;
}
bool IsWhite(char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }
}  // namespace

void TypeRegistry::Register(const TypeInfo& info, std::string fullName, std::string library) {
  if (fullName.empty()) return;
  Registry& r = Get();
  std::lock_guard guard(r.lock);
  r.nameByType[info.Type] = fullName + ", " + library;
  r.byName[std::move(fullName)] = &info;
}

const TypeInfo* TypeRegistry::Resolve(std::string_view objectType) {
  std::size_t comma = objectType.find(',');
  if (comma != std::string_view::npos) objectType = objectType.substr(0, comma);
  while (!objectType.empty() && IsWhite(objectType.front())) objectType.remove_prefix(1);
  while (!objectType.empty() && IsWhite(objectType.back())) objectType.remove_suffix(1);
  if (objectType.empty()) return nullptr;
  Registry& r = Get();
  std::lock_guard guard(r.lock);
  auto it = r.byName.find(std::string(objectType));
  return it == r.byName.end() ? nullptr : it->second;
}

std::optional<std::string> TypeRegistry::EnvelopeName(std::type_index type) {
  Registry& r = Get();
  std::lock_guard guard(r.lock);
  auto it = r.nameByType.find(type);
  if (it == r.nameByType.end()) return std::nullopt;
  return it->second;
}

std::vector<std::string> TypeRegistry::Names() {
  Registry& r = Get();
  std::vector<std::string> names;
  {
    std::lock_guard guard(r.lock);
    names.reserve(r.byName.size());
    for (const auto& [name, info] : r.byName) names.push_back(name);
  }
  std::sort(names.begin(), names.end());
  return names;
}

}  // namespace tavrin::json
