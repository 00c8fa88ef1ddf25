// Member tables: checks, lookups, the generic record writer and the run-time type table.
#include "Common/Json/JsonContract.h"

#include <mutex>
#include <shared_mutex>
#include <stdexcept>
#include <unordered_map>

namespace tavrin::json {

bool EqualsIgnoreCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    unsigned char x = static_cast<unsigned char>(a[i]), y = static_cast<unsigned char>(b[i]);
    if (x == y) continue;
    if (x >= 'A' && x <= 'Z') x = static_cast<unsigned char>(x + 32);
    if (y >= 'A' && y <= 'Z') y = static_cast<unsigned char>(y + 32);
    if (x != y) return false;
  }
  return true;
}

namespace {
bool SameBytes(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i)
    if (a[i] != b[i]) return false;
  return true;
}
}  // namespace

// Texts mostly name members in the table's order, some left out: the search starts at the hint
// (the member after the previous one) and wraps around. Member names are short, so they are
// compared in line rather than through a library call.
int TypeInfo::FindMember(std::string_view name, bool caseSensitive, int hint) const {
  const int n = static_cast<int>(Members.size());
  auto matches = [&](int i) {
    const std::string& m = Members[static_cast<std::size_t>(i)].Desc->Name;
    return caseSensitive ? SameBytes(m, name) : EqualsIgnoreCase(m, name);
  };
  if (hint < 0 || hint >= n) hint = 0;
  for (int i = hint; i < n; ++i)
    if (matches(i)) return i;
  for (int i = 0; i < hint; ++i)
    if (matches(i)) return i;
  return -1;
}

void TypeInfo::Finish() {
  for (std::size_t i = 0; i < Members.size(); ++i)
    for (std::size_t j = i + 1; j < Members.size(); ++j)
      if (EqualsIgnoreCase(Members[i].Desc->Name, Members[j].Desc->Name))
        throw std::logic_error("JSON contract " + Name + " has two members named '" + Members[j].Desc->Name + "'.");
  MemberParam.assign(Members.size(), -1);
  if (!Ctor) return;
  if (Ctor->ParamNames.size() != Ctor->ParamTypes.size())
    throw std::logic_error("JSON contract " + Name + ": the constructor has " +
                           std::to_string(Ctor->ParamTypes.size()) + " parameters but " +
                           std::to_string(Ctor->ParamNames.size()) + " names.");
  Ctor->ParamMember.assign(Ctor->ParamNames.size(), -1);
  for (std::size_t p = 0; p < Ctor->ParamNames.size(); ++p) {
    int m = -1;
    for (std::size_t i = 0; i < Members.size(); ++i)
      if (EqualsIgnoreCase(Members[i].Desc->Name, Ctor->ParamNames[p])) m = static_cast<int>(i);
    if (m < 0)
      throw std::logic_error("JSON contract " + Name + ": constructor parameter '" + Ctor->ParamNames[p] +
                             "' binds to no member.");
    if (Members[static_cast<std::size_t>(m)].Desc->ValueType != Ctor->ParamTypes[p])
      throw std::logic_error("JSON contract " + Name + ": constructor parameter '" + Ctor->ParamNames[p] +
                             "' does not have the type of its member.");
    Ctor->ParamMember[p] = m;
    MemberParam[static_cast<std::size_t>(m)] = static_cast<int>(p);
  }
}

void WriteRecord(JsonWriter& w, const TypeInfo& info, const void* obj) {
  w.StartObject();
  for (const MemberEntry& e : info.Members) e.Desc->Write(w, e.Target(obj));
  w.EndObject();
}

namespace {
struct RuntimeTypes {
  std::shared_mutex lock;
  std::unordered_map<std::type_index, const TypeInfo*> byType;
};
RuntimeTypes& Runtime() {
  static RuntimeTypes* r = new RuntimeTypes();  // lives for the whole process
  return *r;
}
}  // namespace

void RegisterRuntimeType(const TypeInfo& info) {
  auto& r = Runtime();
  std::unique_lock guard(r.lock);
  r.byType[info.Type] = &info;
}

const TypeInfo* FindRuntimeType(std::type_index type) {
  auto& r = Runtime();
  std::shared_lock guard(r.lock);
  auto it = r.byType.find(type);
  return it == r.byType.end() ? nullptr : it->second;
}

}  // namespace tavrin::json
