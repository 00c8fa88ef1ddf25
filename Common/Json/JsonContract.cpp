// Member tables: checks, lookups, the generic record writer and the run-time type table.
#include "Common/Json/JsonContract.h"

#include <algorithm>
#include <mutex>
#include <shared_mutex>
#include <stdexcept>
#include <unordered_map>

#include "Common/Json/TypeRegistry.h"

namespace tavrin::json {

BlockTexts::~BlockTexts() {
  while (last_ != nullptr) {
    Chunk* previous = last_->Previous;
    ::operator delete(last_);
    last_ = previous;
  }
}

void BlockTexts::Grow(std::size_t n) {
  // A text longer than a chunk gets a chunk of its own; the rest of the current one is let go.
  const std::size_t size = std::max(n, chunkSize_);
  auto* chunk = static_cast<Chunk*>(::operator new(sizeof(Chunk) + size));
  chunk->Previous = last_;
  last_ = chunk;
  next_ = reinterpret_cast<char*>(chunk + 1);
  left_ = size;
}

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
// Equal names: exactly, or ASCII letters ignoring case (as EqualsIgnoreCase). Member names are
// short, so they are compared in line rather than through a library call.
inline bool SameName(std::string_view member, std::string_view name, bool caseSensitive) {
  if (member.size() != name.size()) return false;
  for (std::size_t i = 0; i < name.size(); ++i) {
    const unsigned x = static_cast<unsigned char>(member[i]), y = static_cast<unsigned char>(name[i]);
    if (x == y) continue;
    // Two different bytes match ignoring case only as the two cases of one letter.
    const unsigned lower = x | 0x20;
    if (caseSensitive || lower != (y | 0x20) || lower < 'a' || lower > 'z') return false;
  }
  return true;
}

// A hash of the length and the first and last bytes with bit 5 set: both cases of a letter hash
// alike (and a few other pairs of bytes, which the comparison tells apart). Names that share all
// three probe on.
inline std::size_t FoldedNameHash(std::string_view name) {
  if (name.empty()) return 0;
  const std::uint32_t first = static_cast<unsigned char>(name.front()) | 0x20u;
  const std::uint32_t last = static_cast<unsigned char>(name.back()) | 0x20u;
  const std::uint32_t h =
      (static_cast<std::uint32_t>(name.size()) * 0x9E3779B1u) ^ (first * 0x85EBCA77u) ^ (last * 0xC2B2AE3Du);
  return h ^ (h >> 16);
}
}  // namespace

// Texts mostly name members in the table's order, some left out: the member after the previous one
// is tried first (FindMember compared its name exactly), then the name table.
int TypeInfo::FindMemberInTable(std::string_view name, bool caseSensitive, int hint) const {
  const auto n = static_cast<int>(names_.size());
  if (!caseSensitive && hint >= 0 && hint < n && SameName(names_[static_cast<std::size_t>(hint)], name, false))
    return hint;
  if (nameTable_.empty()) return -1;
  const std::size_t mask = nameTable_.size() - 1;
  for (std::size_t i = FoldedNameHash(name) & mask;; i = (i + 1) & mask) {
    const int slot = nameTable_[i];
    if (slot == 0) return -1;
    if (SameName(names_[static_cast<std::size_t>(slot - 1)], name, caseSensitive)) return slot - 1;
  }
}

void TypeInfo::Finish() {
  for (std::size_t i = 0; i < Members.size(); ++i)
    for (std::size_t j = i + 1; j < Members.size(); ++j)
      if (EqualsIgnoreCase(Members[i].Desc->Name, Members[j].Desc->Name))
        throw std::logic_error("JSON contract " + Name + " has two members named '" + Members[j].Desc->Name + "'.");
  if (Members.size() >= 0x8000) throw std::logic_error("JSON contract " + Name + " has too many members.");
  std::size_t slots = 4;
  while (slots < 2 * Members.size()) slots *= 2;
  nameTable_.assign(Members.empty() ? 0 : slots, 0);
  names_.clear();
  packedNames_.clear();
  for (MemberEntry& e : Members) {
    names_.emplace_back(e.Desc->Name);
    char first[8] = {};
    std::memcpy(first, e.Desc->Name.data(), std::min(e.Desc->Name.size(), sizeof first));
    e.Ops = e.Desc->Ops;
    const bool direct = e.ValueOffset >= 0 && e.ValueOffset <= INT32_MAX && CreationMode != Creation::Constructor &&
                        !UniqueMembers && e.Desc->Readable;
    packedNames_.push_back({ShortName(first, e.Desc->Name.size()), static_cast<std::uint32_t>(e.Desc->Name.size()),
                            direct ? static_cast<std::int32_t>(e.ValueOffset) : -1, direct ? e.Ops : nullptr});
  }
  for (std::size_t m = 0; m < Members.size(); ++m) {
    std::size_t i = FoldedNameHash(Members[m].Desc->Name) & (slots - 1);
    while (nameTable_[i] != 0) i = (i + 1) & (slots - 1);
    nameTable_[i] = static_cast<std::uint16_t>(m + 1);
  }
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
// A data member of any record: its place in the record and its value type's operations.
class FieldMember final : public MemberDesc {
 public:
  FieldMember(std::ptrdiff_t offset, const detail::FieldCodec& codec) : offset_(offset), codec_(codec) {}
  void Write(JsonWriter& w, const void* obj) const override {
    codec_.Write(w, *this, static_cast<const char*>(obj) + offset_);
  }
  void* BeginRead(void* obj, void*&) const override { return static_cast<char*>(obj) + offset_; }
  void MoveValue(void* dst, void* src) const override {
    codec_.Move(static_cast<char*>(dst) + offset_, static_cast<char*>(src) + offset_);
  }

 private:
  std::ptrdiff_t offset_;
  const detail::FieldCodec& codec_;
};
}  // namespace

ContractBuilder::ContractBuilder(std::string_view name, const std::type_info& type)
    : info_(std::make_unique<TypeInfo>()) {
  info_->Name = std::string(name);
  info_->Type = type;
}

ContractBuilder::~ContractBuilder() = default;

void ContractBuilder::AddField(std::string_view name, std::ptrdiff_t offset, const detail::FieldCodec& codec,
                               bool alwaysWrite, bool secret) {
  auto d = std::make_unique<FieldMember>(offset, codec);
  d->Ops = codec.Ops;
  d->ValueType = *codec.Type;
  d->InPlace = true;
  AddMember(name, std::move(d), alwaysWrite, secret);
}

void ContractBuilder::AddMember(std::string_view name, std::unique_ptr<MemberDesc> d, bool alwaysWrite, bool secret) {
  d->AlwaysWrite = alwaysWrite;
  d->Secret = secret;
  std::string encoded(1, '"');
  AppendEscaped(encoded, name);
  encoded += "\":";
  d->Encoded = std::move(encoded);
  d->Name = std::string(name);
  info_->Members.push_back({d.get(), 0, true, {}});
  info_->OwnedMembers.push_back(std::move(d));
}

void ContractBuilder::AddBase(const TypeInfo& base, UpCast up) { bases_.push_back({&base, up}); }

const TypeInfo& ContractBuilder::Finish(void* probe) {
  for (auto& [base, up] : bases_) {
    for (const MemberEntry& e : base->Members) {
      MemberEntry n{e.Desc, 0, false, {up}};
      n.Path.insert(n.Path.end(), e.Path.begin(), e.Path.end());
      info_->Members.push_back(std::move(n));
    }
  }
  if (probe != nullptr) {
    // Base offsets and the places of data members' values, measured on a real object.
    char* const at = static_cast<char*>(probe);
    for (MemberEntry& e : info_->Members) {
      if (!e.Resolved) {
        e.Offset = static_cast<char*>(e.Target(probe)) - at;
        e.Resolved = true;
      }
      if (e.Desc->InPlace) {
        void* aux = nullptr;
        e.ValueOffset = static_cast<char*>(e.Desc->BeginRead(e.Target(probe), aux)) - at;
      }
    }
  }
  info_->Finish();
  const TypeInfo* done = info_.release();
  RegisterRuntimeType(*done);
  return *done;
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
  {
    auto& r = Runtime();
    std::shared_lock guard(r.lock);
    auto it = r.byType.find(type);
    if (it != r.byType.end()) return it->second;
  }
  // An envelope type whose contract nothing has needed yet.
  return TypeRegistry::ContractOfRegistered(type);
}

}  // namespace tavrin::json
