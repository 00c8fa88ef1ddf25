// Record contracts: one declarative member table per record, served by one generic writer and one
// generic reader. Common/base/TransportRecords.cpp holds small complete examples.
//
//   // Header, next to the struct (same namespace as the struct):
//   TAVRIN_JSON_CONTRACT(MyRecord);
//   // Source file:
//   TAVRIN_JSON_CONTRACT(MyRecord) {
//     static const json::TypeInfo info = json::RecordContract<MyRecord>("MyRecord")
//         .Member("Name", &MyRecord::Name)
//         .Base<MyBase>()
//         .Build();
//     return info;
//   }
//
// Value mapping (a member's C++ type selects its JSON form):
//   bool, (u)int8..64, float, double, UInt128, enums (underlying integer; unsigned stays unsigned),
//   std::string (never null), std::optional<X> (null = left out / JSON null), std::shared_ptr<X>,
//   std::unique_ptr<X>, Bytes (Base64), std::vector<X> (array), OrderedSet<X> (array),
//   OrderedMap<K,V> (object, insertion order), std::map<K,V> (object, ascending keys),
//   DateTime, DateTimeOffset, Guid, and any record with a contract.
#pragma once

#include <array>
#include <bit>
#include <charconv>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <functional>
#include <limits>
#include <map>
#include <memory>
#include <new>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <typeindex>
#include <unordered_map>
#include <utility>
#include <vector>

#include "Common/Json/JsonTypes.h"
#include "Common/Json/JsonWriter.h"

namespace tavrin::json {

// Polymorphic root of the records that travel in an envelope or are written by their run-time type.
struct Record {
  virtual ~Record() = default;
};

template <class T>
struct Tag {};

class TypeInfo;
class ReadContext;

// ---------------------------------------------------------------------------------------------
// Reading: tokens and per-type read operations

enum class TokenKind : std::uint8_t { Null, True, False, Number, String, StartObject, StartArray };
// "Null", "True", "False", "Number", "String", "StartObject", "StartArray".
const char* TokenKindName(TokenKind kind);

// One scalar token: Text is the raw number text or the unescaped UTF-8 string. The reader's texts
// are Padded: at least eight readable bytes follow each one, so that digits load eight at a time.
// A number the parser has read as a 64-bit integer also carries its value: Integer set, and the
// value is Magnitude, negated when Negative ("-0" is a negative 0); other numbers (fractions,
// exponents, more than 64 bits) have only their text.
struct Token {
  TokenKind Kind;
  std::string_view Text;
  bool Padded = false;
  bool Integer = false;
  bool Negative = false;
  std::uint64_t Magnitude = 0;
};

// How one C++ type is filled from the token stream. dst points at the value. `fresh` is true when
// the slot was just constructed (container element, emplaced optional): no reset is needed.
struct ValueOps {
  void (*Scalar)(ReadContext& ctx, void* dst, const Token& token);
  void (*StartObject)(ReadContext& ctx, void* dst, bool fresh);
  void (*StartArray)(ReadContext& ctx, void* dst, bool fresh);
  // Where set, a number the parser has read as a 64-bit integer comes here instead of to Scalar,
  // as its sign and magnitude (as in Token: "-0" is a negative 0), without its text: stores the
  // value and returns true, or returns false when the value cannot hold it (the reader then fails
  // as Scalar would have, naming the number).
  bool (*Integer)(void* dst, bool negative, std::uint64_t magnitude) = nullptr;
};

// The texts that the records of one block keep (CompactString members): taken in order from
// chunks that are freed with the block.
class BlockTexts {
 public:
  explicit BlockTexts(std::size_t chunkSize) noexcept : chunkSize_(chunkSize) {}
  BlockTexts(const BlockTexts&) = delete;
  BlockTexts& operator=(const BlockTexts&) = delete;
  ~BlockTexts();
  // Room for n bytes, as long as the block lives.
  char* Allocate(std::size_t n) {
    if (n > left_) Grow(n);
    char* p = next_;
    next_ += n;
    left_ -= n;
    return p;
  }

 private:
  void Grow(std::size_t n);
  struct Chunk {
    Chunk* Previous;
  };
  Chunk* last_ = nullptr;
  char* next_ = nullptr;
  std::size_t left_ = 0;
  std::size_t chunkSize_;
};

// One block of room for N records and the texts they keep (declared first, so freed last). Each
// record is made when it is handed out, by default-initialization (see ReadInBlocks): the room is
// neither zeroed nor filled before.
template <class X, std::size_t N>
struct RecordBlock {
  RecordBlock() {}
  RecordBlock(const RecordBlock&) = delete;
  RecordBlock& operator=(const RecordBlock&) = delete;
  ~RecordBlock() {
    for (std::size_t i = Made; i > 0; --i)
      std::destroy_at(std::launder(reinterpret_cast<X*>(Room + (i - 1) * sizeof(X))));
  }
  BlockTexts Texts{N * 48};
  std::size_t Made = 0;  // records made, from the first
  alignas(X) unsigned char Room[N * sizeof(X)];
};

// The block of records that a list's next elements are taken from (ReadInBlocks); the reader keeps
// one per list it reads.
struct SharedBlock {
  std::shared_ptr<void> Owner;  // the block: its records live as long as any of them is held
  void* Next = nullptr;         // the room of the next record
  std::size_t Left = 0;         // records not handed out yet
  std::size_t* Made = nullptr;  // the block's count of records made
  BlockTexts* Texts = nullptr;  // the block's text storage
  bool Current = false;         // the list's last element is a record of this block
};

struct ListOps {
  void* (*Append)(void* list);  // slot of a new element
  void (*Commit)(void* list);   // after the element is read (sets drop repeats); may be null
  const ValueOps* Element;
  std::size_t ElementCost;  // bytes one element adds to the collection
  // Instead of Append, for lists of records read in blocks: the slot of a new element that already
  // points at a fresh record of the list's block.
  void* (*AppendFromBlock)(void* list, SharedBlock& block) = nullptr;
};

// Records of this type, read as the elements of a std::vector<std::shared_ptr<X>>, are made
// several at a time in one allocation, the list's first few one by one, then blocks of 4, 16 and
// 64 as it grows. A block is freed with the last of its records that is still held. For long lists
// of small records that are kept and dropped together. The records of a block are made by
// default-initialization (X, not X()): every member of such a record needs an initializer of its
// own or a constructor.
template <class X>
inline constexpr bool ReadInBlocks = false;

struct MapOps {
  void* (*Slot)(ReadContext& ctx, void* map, std::string_view key);  // fresh slot for the key
  const ValueOps* Value;
  std::size_t EntryCost;  // bytes one entry adds to the map, its key's text aside
  std::size_t KeyCopies;  // how many copies of a key's text the map keeps
};

// The bytes a read may build, across every value it makes; a peer's text cannot make the reader
// ask for more. Counted: collection elements and entries, records made behind pointers, and texts
// too long to be held inside their string. Not counted: the allocator's own slack and spare
// capacity of growing collections. 0 in ReadOptions takes the process-wide default.
inline constexpr std::size_t kDefaultReadMemoryBudget = std::size_t{512} << 20;
void SetDefaultReadMemoryBudget(std::size_t bytes);  // 0 restores kDefaultReadMemoryBudget
std::size_t DefaultReadMemoryBudget();

// State of one read; frames live in the engine. Templates only push frames and report errors.
class ReadContext {
 public:
  virtual void PushRecord(const TypeInfo& info, void* obj, bool fresh) = 0;
  virtual void PushList(const ListOps& ops, void* list) = 0;
  virtual void PushMap(const MapOps& ops, void* map) = 0;
  // Throws a JsonException whose message also names the place of the error.
  [[noreturn]] void Fail(const std::string& message) { throw JsonException(Describe(message)); }
  // Counts bytes that the read is about to build; fails once the read's budget is spent.
  void Charge(std::size_t bytes) {
    if (bytes > budgetLeft_) FailBudget();
    budgetLeft_ -= bytes;
  }
  // What a text of n bytes costs once read into a string (short texts live inside it).
  static constexpr std::size_t TextCost(std::size_t n) { return n < 16 ? 0 : n + 1; }
  // Room for a text of n bytes of the record being read, kept as long as the record: in the text
  // storage of its block when the record is an element of a list read in blocks; null otherwise.
  char* KeepText(std::size_t n) { return keptTexts_ != nullptr ? keptTexts_->Allocate(n) : nullptr; }

 protected:
  explicit ReadContext(std::size_t budget) : budget_(budget), budgetLeft_(budget) {}
  virtual std::string Describe(const std::string& message) const = 0;
  ~ReadContext() = default;
  // The text storage of the record being read (see KeepText), kept by the reader.
  BlockTexts* keptTexts_ = nullptr;

 private:
  [[noreturn]] void FailBudget();
  std::size_t budget_;
  std::size_t budgetLeft_;
};

[[noreturn]] void FailKind(ReadContext& ctx, const char* expected, const Token& token);
[[noreturn]] void FailKind(ReadContext& ctx, const char* expected, TokenKind kind);

// Member names compared the way the reader matches them: ASCII letters ignoring case.
bool EqualsIgnoreCase(std::string_view a, std::string_view b);

// Number parsing of raw JSON number texts (integer literals only for integers).
bool ParseInt64(std::string_view text, std::int64_t& value);
bool ParseUInt64(std::string_view text, std::uint64_t& value);
// The same for a token's number text.
bool ParseInt64(const Token& token, std::int64_t& value);
bool ParseUInt64(const Token& token, std::uint64_t& value);
bool ParseUInt128Number(std::string_view text, UInt128& value, bool padded = false);
bool ParseDouble(std::string_view text, double& value);
bool ParseFloat(std::string_view text, float& value);

// Value forms shared by writers and readers.
void AppendDateTime(std::string& out, const DateTime& value);
void AppendDateTimeOffset(std::string& out, const DateTimeOffset& value);
bool ParseDateTime(std::string_view text, DateTime& value);
bool ParseDateTimeOffset(std::string_view text, DateTimeOffset& value);

// ---------------------------------------------------------------------------------------------
// Contract lookup for records: TAVRIN_JSON_CONTRACT(T) declares/defines the function found by ADL.

#define TAVRIN_JSON_CONTRACT(T) const ::tavrin::json::TypeInfo& JsonTypeInfo(::tavrin::json::Tag<T>)

template <class T>
concept HasContract = requires {
  { JsonTypeInfo(Tag<T>{}) } -> std::same_as<const TypeInfo&>;
};

template <class T>
const TypeInfo& ContractOf() {
  return JsonTypeInfo(Tag<T>{});
}

template <class T>
struct JsonValue;  // specialised per value kind below

template <class T>
concept JsonSerializable = requires {
  JsonValue<T>::Ops;
};

// Generic record writer (one member table loop).
void WriteRecord(JsonWriter& w, const TypeInfo& info, const void* obj);

// ---------------------------------------------------------------------------------------------
// Member descriptors

enum class Creation : std::uint8_t { Default, Constructor, NotCreatable };

class MemberDesc {
 public:
  virtual ~MemberDesc() = default;

  std::string Name;     // JSON name as declared
  std::string Encoded;  // "\"Name\":"
  bool AlwaysWrite = false;
  bool Secret = false;
  bool Readable = true;  // false for written-only members
  bool InPlace = false;  // a data member: BeginRead gives the value's own address and needs no EndRead
  std::type_index ValueType = typeid(void);
  const ValueOps* Ops = nullptr;

  // Writes name and value unless the value is its type's default (and not AlwaysWrite).
  virtual void Write(JsonWriter& w, const void* obj) const = 0;
  // Slot to read into; aux holds a temporary for property members.
  virtual void* BeginRead(void* obj, void*& aux) const = 0;
  virtual void EndRead(void* obj, void* aux) const { (void)obj, (void)aux; }
  virtual void AbortRead(void* aux) const { (void)aux; }
  // Moves the member's value from src to dst (both the declaring record).
  virtual void MoveValue(void* dst, void* src) const = 0;
};

using UpCast = void* (*)(void*);

// One row of a record's member table. The reader goes by the row alone for data members: their
// value's place in the record and its read operations are copied here once, when the contract is
// built, so that a member costs no call through its descriptor.
struct MemberEntry {
  const MemberDesc* Desc;
  std::ptrdiff_t Offset = 0;  // from the record to the declaring base, when Resolved
  bool Resolved = true;
  std::vector<UpCast> Path;         // casts from the record to the declaring base (used when not Resolved)
  const ValueOps* Ops = nullptr;    // Desc->Ops
  std::ptrdiff_t ValueOffset = -1;  // from the record to an InPlace member's value; -1 otherwise

  void* Target(void* obj) const {
    if (Resolved) return static_cast<char*>(obj) + Offset;
    for (UpCast up : Path) obj = up(obj);
    return obj;
  }
  const void* Target(const void* obj) const { return Target(const_cast<void*>(obj)); }
};

// Constructor creation: parameters bound by name (ignoring case) to members.
class CtorDesc {
 public:
  virtual ~CtorDesc() = default;
  std::vector<std::string> ParamNames;
  std::vector<std::type_index> ParamTypes;
  std::vector<int> ParamMember;  // member index per parameter
  virtual void* NewParams() const = 0;
  virtual void DeleteParams(void* params) const = 0;
  virtual void* ParamSlot(void* params, std::size_t index) const = 0;
  virtual void ConstructDefault(void* obj) const = 0;  // obj = creator(defaults)
  // obj (read so far, the staging record) becomes creator(params) with the members flagged in
  // `present` moved over from the staging record.
  virtual void Finish(void* obj, void* params, const TypeInfo& info,
                      const std::vector<std::uint8_t>& present) const = 0;
};

class TypeInfo {
 public:
  TypeInfo() = default;
  TypeInfo(const TypeInfo&) = delete;
  TypeInfo& operator=(const TypeInfo&) = delete;

  std::string Name;  // contract name, e.g. "Ping"
  std::type_index Type = typeid(void);
  Creation CreationMode = Creation::Default;
  bool CaseSensitiveNames = false;
  bool UniqueMembers = false;        // a member named twice fails the read
  std::vector<MemberEntry> Members;  // JSON order: own members, then the bases'
  std::vector<std::unique_ptr<MemberDesc>> OwnedMembers;
  std::unique_ptr<CtorDesc> Ctor;
  std::vector<int> MemberParam;  // constructor parameter per member, or -1
  // Parameterless creation into an existing object (obj = T{}).
  void (*Reset)(void* obj) = nullptr;
  // New heap instance for envelope types (nullptr when not a Record or not creatable).
  Record* (*NewRecord)() = nullptr;
  void* (*RecordToObject)(Record*) = nullptr;
  const void* (*RecordToConstObject)(const Record*) = nullptr;

  // Member index for a JSON name, or -1. `hint` is tried first (members usually come in order),
  // then the name table.
  int FindMember(std::string_view name, bool caseSensitive, int hint) const {
    if (static_cast<std::size_t>(hint) < names_.size()) {
      // Compared exactly and in line (member names are short); other letter cases go to the table.
      const std::string_view m = names_[static_cast<std::size_t>(hint)];
      if (m.size() == name.size()) {
        std::size_t i = 0;
        while (i < m.size() && m[i] == name[i]) ++i;
        if (i == m.size()) return hint;
      }
    }
    return FindMemberInTable(name, caseSensitive, hint);
  }

  // Checks name clashes, binds constructor parameters and builds the name table; called by Build().
  void Finish();

  // A name of at most eight bytes as one number: its bytes as they lie in memory, zero past its
  // end. Eight bytes are read from p, which must be readable that far.
  static std::uint64_t ShortName(const char* p, std::size_t n) {
    std::uint64_t v;
    std::memcpy(&v, p, sizeof v);
    if (n >= sizeof v) return v;
    const std::uint64_t keep = (std::uint64_t{1} << (8 * n)) - 1;
    return std::endian::native == std::endian::little ? v & keep : v & ~(~std::uint64_t{0} >> (8 * n));
  }
  // Per member: its name as a ShortName and its length (ShortName covers the name when it is at
  // most eight bytes long), and for a data member read where it lies, with nothing to do before or
  // after its value (the record is made without a constructor and takes a member named twice), the
  // place of its value and its read operations.
  struct PackedName {
    std::uint64_t Bytes;
    std::uint32_t Size;
    std::int32_t DirectOffset;  // from the record to the value; -1 when not such a member
    const ValueOps* DirectOps;
  };
  const std::vector<PackedName>& PackedNames() const { return packedNames_; }

 private:
  int FindMemberInTable(std::string_view name, bool caseSensitive, int hint) const;
  // Open addressing by a hash of the name with ASCII letters folded (one hash serves both letter
  // cases): member index + 1, 0 for an empty slot; a power of two at least twice the members.
  std::vector<std::uint16_t> nameTable_;
  std::vector<std::string_view> names_;  // the members' names, in one array for the lookup
  std::vector<PackedName> packedNames_;
};

// Registers the contract for run-time-type lookups (done by every RecordContract::Build()).
void RegisterRuntimeType(const TypeInfo& info);
// Contract of a record's dynamic type, or nullptr when none was built/registered.
const TypeInfo* FindRuntimeType(std::type_index type);

// ---------------------------------------------------------------------------------------------
// Member options

struct AlwaysWriteT {};
inline constexpr AlwaysWriteT AlwaysWrite{};  // written even at the type's default
struct SecretT {};
inline constexpr SecretT Secret{};  // masked as "***" in log output
template <class C>
struct ConverterT {};
template <class C>
inline constexpr ConverterT<C> Converter{};  // member converter (see UInt128AsString)

namespace detail {

template <class... Opts>
struct FindConverter {
  using Type = void;
};
template <class C, class... Rest>
struct FindConverter<ConverterT<C>, Rest...> {
  using Type = C;
};
template <class First, class... Rest>
struct FindConverter<First, Rest...> : FindConverter<Rest...> {};

// Adapts a converter class to ValueOps.
template <class C>
struct ConverterOps {
  using V = typename C::Value;
  static void Scalar(ReadContext& ctx, void* dst, const Token& t);
  static void StartObject(ReadContext& ctx, void* dst, bool) {
    (void)dst;
    Scalar(ctx, nullptr, Token{TokenKind::StartObject, {}});
  }
  static void StartArray(ReadContext& ctx, void* dst, bool) {
    (void)dst;
    Scalar(ctx, nullptr, Token{TokenKind::StartArray, {}});
  }
  static constexpr ValueOps Ops{&Scalar, &StartObject, &StartArray};
};

void RethrowInContext(ReadContext& ctx);  // turns a JsonException from a converter into ctx.Fail

template <class C>
void ConverterOps<C>::Scalar(ReadContext& ctx, void* dst, const Token& t) {
  try {
    if (dst != nullptr) {
      C::Read(t, *static_cast<V*>(dst));
    } else {
      V scratch{};
      C::Read(t, scratch);
    }
  } catch (const JsonException&) {
    RethrowInContext(ctx);
  }
}

template <class V, class C>
struct ValueCodec {  // the converter's or the type's own form
  static bool IsDefault(const V& v) { return JsonValue<V>::IsDefault(v); }
  static void Write(JsonWriter& w, const V& v) { C::Write(w, v); }
  static constexpr const ValueOps* Ops() { return &ConverterOps<C>::Ops; }
};
template <class V>
struct ValueCodec<V, void> {
  static bool IsDefault(const V& v) { return JsonValue<V>::IsDefault(v); }
  static void Write(JsonWriter& w, const V& v) { JsonValue<V>::Write(w, v); }
  static constexpr const ValueOps* Ops() { return &JsonValue<V>::Ops; }
};

template <class V>
void WriteMaybeSecret(JsonWriter& w, const MemberDesc& d, const V& v, void (*write)(JsonWriter&, const V&)) {
  if (d.Secret && w.MaskSecrets())
    w.RawString("***");
  else
    write(w, v);
}

// What a data member of one value type (with its converter, if any) needs, whatever record holds
// it: one table per value type, shared by every record with such a member, so that a record's
// member costs a row of its table and no code of its own.
struct FieldCodec {
  // Writes name and value unless the value is its type's default (and the member not AlwaysWrite).
  void (*Write)(JsonWriter& w, const MemberDesc& d, const void* value);
  void (*Move)(void* dst, void* src);
  const ValueOps* Ops;
  const std::type_info* Type;
};

template <class V, class C>
void WriteField(JsonWriter& w, const MemberDesc& d, const void* value) {
  const V& v = *static_cast<const V*>(value);
  if (!d.AlwaysWrite && ValueCodec<V, C>::IsDefault(v)) return;
  w.EncodedName(d.Encoded);
  if (d.Secret && w.MaskSecrets())
    w.RawString("***");
  else
    ValueCodec<V, C>::Write(w, v);
}

template <class V>
void MoveField(void* dst, void* src) {
  *static_cast<V*>(dst) = std::move(*static_cast<V*>(src));
}

template <class V, class C>
inline constexpr FieldCodec FieldCodecOf{&WriteField<V, C>, &MoveField<V>, ValueCodec<V, C>::Ops(), &typeid(V)};

// The place of a data member in its record, from the record's start. A pointer to a data member
// is that offset in the ABIs this builds for (a member of a virtual base cannot be named as one).
template <class T, class V>
std::ptrdiff_t MemberOffset(V T::*ptr) {
  static_assert(sizeof(ptr) == sizeof(std::ptrdiff_t), "a pointer to a data member is expected to be its offset");
  return std::bit_cast<std::ptrdiff_t>(ptr);
}

template <class T, class V, class C, class Getter, class Setter>
class PropertyMember final : public MemberDesc {
 public:
  PropertyMember(Getter g, Setter s) : get_(std::move(g)), set_(std::move(s)) {}
  void Write(JsonWriter& w, const void* obj) const override {
    const V v = std::invoke(get_, *static_cast<const T*>(obj));
    if (!AlwaysWrite && ValueCodec<V, C>::IsDefault(v)) return;
    w.EncodedName(Encoded);
    WriteMaybeSecret<V>(w, *this, v, &ValueCodec<V, C>::Write);
  }
  void* BeginRead(void*, void*& aux) const override {
    aux = new V{};
    return aux;
  }
  void EndRead(void* obj, void* aux) const override {
    std::unique_ptr<V> value(static_cast<V*>(aux));
    if constexpr (!std::is_same_v<Setter, std::nullptr_t>) std::invoke(set_, *static_cast<T*>(obj), std::move(*value));
  }
  void AbortRead(void* aux) const override { delete static_cast<V*>(aux); }
  void MoveValue(void* dst, void* src) const override {
    if constexpr (!std::is_same_v<Setter, std::nullptr_t>)
      std::invoke(set_, *static_cast<T*>(dst), std::invoke(get_, *static_cast<const T*>(src)));
  }

 private:
  Getter get_;
  Setter set_;
};

template <class F>
struct FunctionTraits : FunctionTraits<decltype(&F::operator())> {};
template <class C, class R, class... A>
struct FunctionTraits<R (C::*)(A...) const> {
  using Result = R;
  using Args = std::tuple<std::decay_t<A>...>;
};
template <class R, class... A>
struct FunctionTraits<R (*)(A...)> {
  using Result = R;
  using Args = std::tuple<std::decay_t<A>...>;
};

template <class T, class F>
class CtorImpl final : public CtorDesc {
  using Params = typename FunctionTraits<F>::Args;
  static constexpr std::size_t N = std::tuple_size_v<Params>;

 public:
  explicit CtorImpl(F f) : f_(std::move(f)) { AddTypes(std::make_index_sequence<N>{}); }
  void* NewParams() const override { return new Params{}; }
  void DeleteParams(void* p) const override { delete static_cast<Params*>(p); }
  void* ParamSlot(void* p, std::size_t i) const override {
    return SlotAt(*static_cast<Params*>(p), i, std::make_index_sequence<N>{});
  }
  void Finish(void* obj, void* p, const TypeInfo& info, const std::vector<std::uint8_t>& present) const override {
    T made = std::apply(f_, std::move(*static_cast<Params*>(p)));
    for (std::size_t i = 0; i < info.Members.size(); ++i)
      if (present[i]) {
        const MemberEntry& e = info.Members[i];
        e.Desc->MoveValue(e.Target(static_cast<void*>(&made)), e.Target(obj));
      }
    *static_cast<T*>(obj) = std::move(made);
  }
  void ConstructDefault(void* obj) const override {
    Params defaults{};
    *static_cast<T*>(obj) = std::apply(f_, std::move(defaults));
  }

 private:
  template <std::size_t... I>
  void AddTypes(std::index_sequence<I...>) {
    (ParamTypes.push_back(typeid(std::tuple_element_t<I, Params>)), ...);
  }
  template <std::size_t... I>
  static void* SlotAt(Params& p, std::size_t i, std::index_sequence<I...>) {
    void* slots[] = {static_cast<void*>(&std::get<I>(p))..., nullptr};
    return slots[i];
  }
  F f_;
};

}  // namespace detail

// ---------------------------------------------------------------------------------------------
// The member-table builder

// What every record's builder does alike, compiled once (JsonContract.cpp).
class ContractBuilder {
 protected:
  ContractBuilder(std::string_view name, const std::type_info& type);
  ContractBuilder(ContractBuilder&&) noexcept = default;
  ContractBuilder& operator=(ContractBuilder&&) noexcept = default;
  ~ContractBuilder();
  // A data member at `offset` in the record, of the value type `codec` serves.
  void AddField(std::string_view name, std::ptrdiff_t offset, const detail::FieldCodec& codec, bool alwaysWrite,
                bool secret);
  void AddMember(std::string_view name, std::unique_ptr<MemberDesc> d, bool alwaysWrite, bool secret);
  void AddBase(const TypeInfo& base, UpCast up);
  // Appends the bases' members, measures on `probe` (a default-made record, or null when the
  // record cannot be made) the offsets of the bases and the places of data members' values,
  // checks and registers the contract.
  const TypeInfo& Finish(void* probe);

  std::unique_ptr<TypeInfo> info_;

 private:
  std::vector<std::pair<const TypeInfo*, UpCast>> bases_;
};

template <class T>
class RecordContract : ContractBuilder {
 public:
  explicit RecordContract(std::string_view name) : ContractBuilder(name, typeid(T)) {
    static_assert(std::is_abstract_v<T> || (std::is_default_constructible_v<T> && std::is_move_assignable_v<T>),
                  "records must be default-constructible and move-assignable (keep locks and other "
                  "immovable state behind a pointer)");
    if constexpr (std::is_default_constructible_v<T> && !std::is_abstract_v<T> && std::is_move_assignable_v<T>)
      info_->Reset = [](void* obj) { *static_cast<T*>(obj) = T{}; };
    else
      info_->CreationMode = Creation::NotCreatable;
    if constexpr (std::is_base_of_v<Record, T> && !std::is_abstract_v<T> && std::is_default_constructible_v<T>) {
      info_->NewRecord = []() -> Record* { return new T(); };
    }
    if constexpr (std::is_base_of_v<Record, T>) {
      info_->RecordToObject = [](Record* r) -> void* { return static_cast<T*>(r); };
      info_->RecordToConstObject = [](const Record* r) -> const void* { return static_cast<const T*>(r); };
    }
  }

  // A data member.
  template <class V, class... Opts>
  RecordContract& Member(std::string_view name, V T::*ptr, Opts...) {
    using C = typename detail::FindConverter<Opts...>::Type;
    AddField(name, detail::MemberOffset(ptr), detail::FieldCodecOf<V, C>, (std::is_same_v<Opts, AlwaysWriteT> || ...),
             (std::is_same_v<Opts, SecretT> || ...));
    return *this;
  }
  // A data member declared in a base class but listed in this record's own part of the table.
  template <class B, class V, class... Opts>
  requires(std::is_base_of_v<B, T> && !std::is_same_v<B, T>) RecordContract& Member(std::string_view name, V B::*ptr,
                                                                                    Opts... opts) {
    return Member(name, static_cast<V T::*>(ptr), opts...);
  }

  // A written-only member computed by a getter (const member function or callable(const T&)).
  template <class G, class... Opts>
  RecordContract& Getter(std::string_view name, G getter, Opts...) {
    using V = std::decay_t<std::invoke_result_t<G, const T&>>;
    using C = typename detail::FindConverter<Opts...>::Type;
    auto d = std::make_unique<detail::PropertyMember<T, V, C, G, std::nullptr_t>>(std::move(getter), nullptr);
    d->Ops = detail::ValueCodec<V, C>::Ops();
    d->ValueType = typeid(V);
    d->Readable = false;
    AddMember(name, std::move(d), (std::is_same_v<Opts, AlwaysWriteT> || ...), (std::is_same_v<Opts, SecretT> || ...));
    return *this;
  }

  // A member read through a getter and stored through a setter (callable(T&, V)).
  template <class G, class S, class... Opts>
  RecordContract& Property(std::string_view name, G getter, S setter, Opts...) {
    using V = std::decay_t<std::invoke_result_t<G, const T&>>;
    using C = typename detail::FindConverter<Opts...>::Type;
    auto d = std::make_unique<detail::PropertyMember<T, V, C, G, S>>(std::move(getter), std::move(setter));
    d->Ops = detail::ValueCodec<V, C>::Ops();
    d->ValueType = typeid(V);
    AddMember(name, std::move(d), (std::is_same_v<Opts, AlwaysWriteT> || ...), (std::is_same_v<Opts, SecretT> || ...));
    return *this;
  }

  // The base record whose members follow this record's own (nearest base only; its table
  // already holds its own bases).
  template <class B>
  RecordContract& Base() {
    static_assert(std::is_base_of_v<B, T> && !std::is_same_v<B, T>);
    AddBase(ContractOf<B>(), [](void* p) -> void* { return static_cast<B*>(static_cast<T*>(p)); });
    return *this;
  }

  // Creation through a constructor: `creator` is a captureless lambda taking the parameters by
  // value and returning T; `names` are the parameter names, bound to members ignoring case.
  template <class F>
  RecordContract& Constructor(F creator, std::initializer_list<const char*> names) {
    auto c = std::make_unique<detail::CtorImpl<T, F>>(std::move(creator));
    for (const char* n : names) c->ParamNames.emplace_back(n);
    info_->Ctor = std::move(c);
    info_->CreationMode = Creation::Constructor;
    return *this;
  }

  // Creation through the record's constructor taking Params (each the type of the member its
  // parameter binds to), named in order: Constructor<std::optional<std::string>>({"name"}).
  template <class... Params>
  RecordContract& Constructor(std::initializer_list<const char*> names) {
    return Constructor([](Params... args) { return T(std::move(args)...); }, names);
  }

  // Base records and other records that are never read.
  RecordContract& NotCreatable() {
    info_->CreationMode = Creation::NotCreatable;
    info_->NewRecord = nullptr;
    return *this;
  }

  // Member names matched exactly when this record is the top-level type of a read.
  RecordContract& CaseSensitiveNames() {
    info_->CaseSensitiveNames = true;
    return *this;
  }

  // A member named twice (in any letter case the read matches) fails the read instead of the
  // later value replacing the earlier one: for records whose members decide what is done, such as
  // the transport's envelope.
  RecordContract& UniqueMembers() {
    info_->UniqueMembers = true;
    return *this;
  }

  // The finished contract; it lives for the whole process.
  const TypeInfo& Build() {
    if constexpr (std::is_default_constructible_v<T> && !std::is_abstract_v<T>) {
      const auto probe = std::make_unique<T>();
      return Finish(probe.get());
    } else {
      return Finish(nullptr);
    }
  }
};

// ---------------------------------------------------------------------------------------------
// Value kinds

namespace detail {
template <class T>
inline constexpr bool IsPlainInteger =
    std::is_integral_v<T> && !std::is_same_v<T, bool> && !std::is_same_v<T, UInt128> && sizeof(T) <= 8;

[[noreturn]] void FailRange(ReadContext& ctx, const Token& t);

template <class Derived>
struct NoStructure {
  static void StartObject(ReadContext& ctx, void*, bool) { FailKind(ctx, Derived::Expected, TokenKind::StartObject); }
  static void StartArray(ReadContext& ctx, void*, bool) { FailKind(ctx, Derived::Expected, TokenKind::StartArray); }
};
}  // namespace detail

template <>
struct JsonValue<bool> : detail::NoStructure<JsonValue<bool>> {
  static constexpr const char* Expected = "a boolean";
  static bool IsDefault(bool v) { return !v; }
  static void Write(JsonWriter& w, bool v) { w.Bool(v); }
  static void Scalar(ReadContext& ctx, void* dst, const Token& t) {
    if (t.Kind == TokenKind::True)
      *static_cast<bool*>(dst) = true;
    else if (t.Kind == TokenKind::False)
      *static_cast<bool*>(dst) = false;
    else
      FailKind(ctx, Expected, t);
  }
  static constexpr ValueOps Ops{&Scalar, &StartObject, &StartArray};
};

template <class T>
requires detail::IsPlainInteger<T>
struct JsonValue<T> : detail::NoStructure<JsonValue<T>> {
  static constexpr const char* Expected = "a number";
  static bool IsDefault(T v) { return v == 0; }
  static void Write(JsonWriter& w, T v) {
    if constexpr (std::is_signed_v<T>)
      w.Int64(v);
    else
      w.UInt64(v);
  }
  static void Scalar(ReadContext& ctx, void* dst, const Token& t) {
    if (t.Kind != TokenKind::Number) FailKind(ctx, Expected, t);
    if constexpr (std::is_signed_v<T>) {
      std::int64_t v;
      if (!ParseInt64(t, v) || v < std::numeric_limits<T>::min() || v > std::numeric_limits<T>::max())
        detail::FailRange(ctx, t);
      *static_cast<T*>(dst) = static_cast<T>(v);
    } else {
      std::uint64_t v;
      if (!ParseUInt64(t, v) || v > std::numeric_limits<T>::max()) detail::FailRange(ctx, t);
      *static_cast<T*>(dst) = static_cast<T>(v);
    }
  }
  static bool Integer(void* dst, bool negative, std::uint64_t magnitude) {
    if constexpr (std::is_signed_v<T>) {
      using U = std::make_unsigned_t<T>;
      const auto largest = static_cast<std::uint64_t>(std::numeric_limits<T>::max());
      if (magnitude > largest + (negative ? 1 : 0)) return false;
      // Two's complement: the magnitude's negation, taken in the unsigned type, is the value.
      const U bits = static_cast<U>(negative ? 0 - magnitude : magnitude);
      *static_cast<T*>(dst) = static_cast<T>(bits);
    } else {
      if (negative || magnitude > std::numeric_limits<T>::max()) return false;
      *static_cast<T*>(dst) = static_cast<T>(magnitude);
    }
    return true;
  }
  static constexpr ValueOps Ops{&Scalar, &JsonValue::StartObject, &JsonValue::StartArray, &Integer};
};

template <class T>
requires std::is_enum_v<T>
struct JsonValue<T> : detail::NoStructure<JsonValue<T>> {
  using U = std::underlying_type_t<T>;
  static constexpr const char* Expected = "a number";
  static bool IsDefault(T v) { return static_cast<U>(v) == 0; }
  static void Write(JsonWriter& w, T v) { JsonValue<U>::Write(w, static_cast<U>(v)); }
  static void Scalar(ReadContext& ctx, void* dst, const Token& t) {
    U u{};
    JsonValue<U>::Scalar(ctx, &u, t);
    *static_cast<T*>(dst) = static_cast<T>(u);
  }
  static bool Integer(void* dst, bool negative, std::uint64_t magnitude) {
    U u{};
    if (!JsonValue<U>::Integer(&u, negative, magnitude)) return false;
    *static_cast<T*>(dst) = static_cast<T>(u);
    return true;
  }
  static constexpr ValueOps Ops{&Scalar, &JsonValue::StartObject, &JsonValue::StartArray, &Integer};
};

template <class T>
requires std::is_floating_point_v<T>
struct JsonValue<T> : detail::NoStructure<JsonValue<T>> {
  static constexpr const char* Expected = "a number";
  static bool IsDefault(T v) { return v == 0; }  // -0 counts as 0; NaN is not default
  static void Write(JsonWriter& w, T v) {
    if constexpr (std::is_same_v<T, float>)
      w.Float(v);
    else
      w.Double(static_cast<double>(v));
  }
  static void Scalar(ReadContext& ctx, void* dst, const Token& t) {
    if (t.Kind != TokenKind::Number) FailKind(ctx, Expected, t);
    if constexpr (std::is_same_v<T, float>) {
      if (!ParseFloat(t.Text, *static_cast<float*>(dst))) detail::FailRange(ctx, t);
    } else {
      double d;
      if (!ParseDouble(t.Text, d)) detail::FailRange(ctx, t);
      *static_cast<T*>(dst) = static_cast<T>(d);
    }
  }
  static constexpr ValueOps Ops{&Scalar, &JsonValue::StartObject, &JsonValue::StartArray};
};

template <>
struct JsonValue<UInt128> : detail::NoStructure<JsonValue<UInt128>> {
  static constexpr const char* Expected = "a number";
  static bool IsDefault(UInt128 v) { return v == 0; }
  static void Write(JsonWriter& w, UInt128 v) { w.UInt128(v); }
  static void Scalar(ReadContext& ctx, void* dst, const Token& t) {
    if (t.Kind != TokenKind::Number) FailKind(ctx, Expected, t);
    if (!ParseUInt128Number(t.Text, *static_cast<UInt128*>(dst), t.Padded)) detail::FailRange(ctx, t);
  }
  static bool Integer(void* dst, bool negative, std::uint64_t magnitude) {
    if (negative) return false;
    *static_cast<UInt128*>(dst) = magnitude;
    return true;
  }
  static constexpr ValueOps Ops{&Scalar, &StartObject, &StartArray, &Integer};
};

// A string that is never null (always written, even when empty; JSON null is refused).
template <>
struct JsonValue<std::string> : detail::NoStructure<JsonValue<std::string>> {
  static constexpr const char* Expected = "a string";
  static bool IsDefault(const std::string&) { return false; }
  static void Write(JsonWriter& w, const std::string& v) { w.String(v); }
  static void Scalar(ReadContext& ctx, void* dst, const Token& t) {
    if (t.Kind != TokenKind::String) FailKind(ctx, Expected, t);
    static_cast<std::string*>(dst)->assign(t.Text.data(), t.Text.size());
  }
  static constexpr ValueOps Ops{&Scalar, &StartObject, &StartArray};
};

template <>
struct JsonValue<Bytes> : detail::NoStructure<JsonValue<Bytes>> {
  static constexpr const char* Expected = "a Base64 string";
  static bool IsDefault(const Bytes&) { return false; }
  static void Write(JsonWriter& w, const Bytes& v);
  static void Scalar(ReadContext& ctx, void* dst, const Token& t);
  static constexpr ValueOps Ops{&Scalar, &StartObject, &StartArray};
};

template <>
struct JsonValue<Guid> : detail::NoStructure<JsonValue<Guid>> {
  static constexpr const char* Expected = "a GUID string";
  static bool IsDefault(const Guid& v) { return v.IsEmpty(); }
  static void Write(JsonWriter& w, const Guid& v) { w.RawString(v.ToString()); }
  static void Scalar(ReadContext& ctx, void* dst, const Token& t);
  static constexpr ValueOps Ops{&Scalar, &StartObject, &StartArray};
};

template <>
struct JsonValue<DateTime> : detail::NoStructure<JsonValue<DateTime>> {
  static constexpr const char* Expected = "a date-time string";
  static bool IsDefault(const DateTime& v) { return v.Ticks == 0; }
  static void Write(JsonWriter& w, const DateTime& v);
  static void Scalar(ReadContext& ctx, void* dst, const Token& t);
  static constexpr ValueOps Ops{&Scalar, &StartObject, &StartArray};
};

template <>
struct JsonValue<DateTimeOffset> : detail::NoStructure<JsonValue<DateTimeOffset>> {
  static constexpr const char* Expected = "a date-time string";
  static bool IsDefault(const DateTimeOffset& v) { return v.Ticks == 0 && v.OffsetMinutes == 0; }
  static void Write(JsonWriter& w, const DateTimeOffset& v);
  static void Scalar(ReadContext& ctx, void* dst, const Token& t);
  static constexpr ValueOps Ops{&Scalar, &StartObject, &StartArray};
};

// Whether a value type reads a number as an integer (its Ops.Integer is its own Integer). Asked of
// the type, not by testing Ops.Integer in a constant expression: g++'s null-pointer sanitizer
// takes no function's address as non-null there, and that test would not compile.
template <class X>
concept ReadsIntegers = requires {
  &JsonValue<X>::Integer;
};

// Nullable anything: null is the default (left out as a member, JSON null as an element).
template <class X>
struct JsonValue<std::optional<X>> {
  using T = std::optional<X>;
  static bool IsDefault(const T& v) { return !v.has_value(); }
  static void Write(JsonWriter& w, const T& v) {
    if (v)
      JsonValue<X>::Write(w, *v);
    else
      w.Null();
  }
  static void Scalar(ReadContext& ctx, void* dst, const Token& t) {
    T& o = *static_cast<T*>(dst);
    if (t.Kind == TokenKind::Null) {
      o.reset();
      return;
    }
    if constexpr (std::is_same_v<X, std::string>) {
      if (!o && t.Kind == TokenKind::String) {  // made at its size at once
        o.emplace(t.Text);
        return;
      }
    }
    if (!o) o.emplace();
    JsonValue<X>::Ops.Scalar(ctx, &*o, t);
  }
  static void StartObject(ReadContext& ctx, void* dst, bool) {
    T& o = *static_cast<T*>(dst);
    o.emplace();
    JsonValue<X>::Ops.StartObject(ctx, &*o, true);
  }
  static void StartArray(ReadContext& ctx, void* dst, bool) {
    T& o = *static_cast<T*>(dst);
    o.emplace();
    JsonValue<X>::Ops.StartArray(ctx, &*o, true);
  }
  static bool Integer(void* dst, bool negative, std::uint64_t magnitude) requires ReadsIntegers<X> {
    T& o = *static_cast<T*>(dst);
    if (!o) o.emplace();
    return JsonValue<X>::Integer(&*o, negative, magnitude);
  }
  static constexpr ValueOps Ops = [] {
    ValueOps ops{&Scalar, &StartObject, &StartArray};
    if constexpr (ReadsIntegers<X>) ops.Integer = &Integer;
    return ops;
  }();
};

template <class P, class X>
struct PointerValue {
  static bool IsDefault(const P& v) { return !v; }
  static void Write(JsonWriter& w, const P& v) {
    if (v)
      JsonValue<X>::Write(w, *v);
    else
      w.Null();
  }
  static void Make(ReadContext& ctx, P& p) {
    if constexpr (std::is_abstract_v<X> || !std::is_default_constructible_v<X>)
      ctx.Fail("The type cannot be created from JSON.");
    else if constexpr (std::is_same_v<P, std::shared_ptr<X>>) {
      ctx.Charge(sizeof(X) + 16);  // the object and its control block, allocated together
      p = std::make_shared<X>();
    } else {
      ctx.Charge(sizeof(X));
      p = std::make_unique<X>();
    }
  }
  static void Scalar(ReadContext& ctx, void* dst, const Token& t) {
    P& p = *static_cast<P*>(dst);
    if (t.Kind == TokenKind::Null) {
      p.reset();
      return;
    }
    Make(ctx, p);
    JsonValue<X>::Ops.Scalar(ctx, p.get(), t);
  }
  static void StartObject(ReadContext& ctx, void* dst, bool) {
    P& p = *static_cast<P*>(dst);
    Make(ctx, p);
    JsonValue<X>::Ops.StartObject(ctx, p.get(), true);
  }
  static void StartArray(ReadContext& ctx, void* dst, bool) {
    P& p = *static_cast<P*>(dst);
    Make(ctx, p);
    JsonValue<X>::Ops.StartArray(ctx, p.get(), true);
  }
  static constexpr ValueOps Ops{&Scalar, &StartObject, &StartArray};
};
template <class X>
struct JsonValue<std::shared_ptr<X>> : PointerValue<std::shared_ptr<X>, X> {};
template <class X>
struct JsonValue<std::unique_ptr<X>> : PointerValue<std::unique_ptr<X>, X> {};

// Records: written through their member table, never null when held by value.
template <class T>
requires HasContract<T>
struct JsonValue<T> {
  static bool IsDefault(const T&) { return false; }
  static void Write(JsonWriter& w, const T& v) { WriteRecord(w, ContractOf<T>(), &v); }
  static void Scalar(ReadContext& ctx, void*, const Token& t) { FailKind(ctx, "an object", t); }
  static void StartObject(ReadContext& ctx, void* dst, bool fresh) { ctx.PushRecord(ContractOf<T>(), dst, fresh); }
  static void StartArray(ReadContext& ctx, void*, bool) { FailKind(ctx, "an object", TokenKind::StartArray); }
  static constexpr ValueOps Ops{&Scalar, &StartObject, &StartArray};
};

// Arrays: lists and sets.
template <class C, class E>
struct SequenceValue {
  static bool IsDefault(const C&) { return false; }
  static void Write(JsonWriter& w, const C& v) {
    w.StartArray();
    for (const auto& e : v) JsonValue<E>::Write(w, e);
    w.EndArray();
  }
  static void Scalar(ReadContext& ctx, void*, const Token& t) { FailKind(ctx, "an array", t); }
  static void StartObject(ReadContext& ctx, void*, bool) { FailKind(ctx, "an array", TokenKind::StartObject); }
  static void StartArray(ReadContext& ctx, void* dst, bool fresh);
  static constexpr ValueOps Ops{&Scalar, &StartObject, &StartArray};
};

template <class E>
struct JsonValue<std::vector<E>> : SequenceValue<std::vector<E>, E> {
  static_assert(!std::is_same_v<E, bool>, "std::vector<bool> is not supported; use std::vector<std::uint8_t>");
  static void* Append(void* list) {
    auto& v = *static_cast<std::vector<E>*>(list);
    v.emplace_back();
    return &v.back();
  }
  static constexpr ListOps List{&Append, nullptr, &JsonValue<E>::Ops, sizeof(E)};
};

// Lists of records read in blocks (ReadInBlocks): each element's slot already points at its fresh
// record, which is filled in place; a JSON null leaves the element null.
template <class X>
requires ReadInBlocks<X>
struct JsonValue<std::vector<std::shared_ptr<X>>> : SequenceValue<std::vector<std::shared_ptr<X>>, std::shared_ptr<X>> {
  using E = std::shared_ptr<X>;
  static void* Append(void* list) {
    auto& v = *static_cast<std::vector<E>*>(list);
    v.emplace_back();
    return &v.back();
  }
  static void* AppendFromBlock(void* list, SharedBlock& block) {
    auto& v = *static_cast<std::vector<E>*>(list);
    if (block.Left == 0) {
      const std::size_t held = v.size();
      if (held < 4) {
        v.push_back(std::make_shared<X>());
        block.Current = false;
        return &v.back();
      }
      if (held < 16)
        NewBlock<4>(block);
      else if (held < 64)
        NewBlock<16>(block);
      else
        NewBlock<64>(block);
    }
    X* const room = static_cast<X*>(block.Next);
    if constexpr (std::is_nothrow_default_constructible_v<X>) {
      // The count is shared first: its atomic increment waits for the stores before it, and the
      // record's, into room not yet in the cache, would be among them.
      v.emplace_back(block.Owner, room);
      ::new (static_cast<void*>(room)) X;
    } else {
      ::new (static_cast<void*>(room)) X;
      try {
        v.emplace_back(block.Owner, room);
      } catch (...) {
        std::destroy_at(room);
        throw;
      }
    }
    ++*block.Made;
    block.Next = room + 1;
    --block.Left;
    block.Current = true;
    return &v.back();
  }
  static void Scalar(ReadContext& ctx, void* dst, const Token& t) {
    E& p = *static_cast<E*>(dst);
    if (t.Kind == TokenKind::Null) {
      p.reset();
      return;
    }
    JsonValue<X>::Ops.Scalar(ctx, p.get(), t);
  }
  static void StartObject(ReadContext& ctx, void* dst, bool) {
    JsonValue<X>::Ops.StartObject(ctx, static_cast<E*>(dst)->get(), true);
  }
  static void StartArray(ReadContext& ctx, void* dst, bool) {
    JsonValue<X>::Ops.StartArray(ctx, static_cast<E*>(dst)->get(), true);
  }
  static constexpr ValueOps Element{&Scalar, &StartObject, &StartArray};
  // The element, its record and its share of the block's count.
  static constexpr ListOps List{&Append, nullptr, &Element, sizeof(E) + sizeof(X) + 16, &AppendFromBlock};

 private:
  template <std::size_t N>
  static void NewBlock(SharedBlock& block) {
    auto made = std::make_shared<RecordBlock<X, N>>();
    block.Next = made->Room;
    block.Left = N;
    block.Made = &made->Made;
    block.Texts = &made->Texts;
    block.Owner = std::move(made);
  }
};

template <class E, class H>
struct JsonValue<OrderedSet<E, H>> : SequenceValue<OrderedSet<E, H>, E> {
  static void* Append(void* list) { return &static_cast<OrderedSet<E, H>*>(list)->AppendPending(); }
  static void Commit(void* list) { static_cast<OrderedSet<E, H>*>(list)->CommitPending(); }
  // The element in the list and a copy of it in the hash index, with the index node's links.
  static constexpr ListOps List{&Append, &Commit, &JsonValue<E>::Ops, 2 * sizeof(E) + 32};
};

template <class C, class E>
void SequenceValue<C, E>::StartArray(ReadContext& ctx, void* dst, bool fresh) {
  if (!fresh) static_cast<C*>(dst)->clear();
  ctx.PushList(JsonValue<C>::List, dst);
}

// Map keys: strings as they are, integers in decimal.
template <class K>
struct MapKey;
template <>
struct MapKey<std::string> {
  static void WriteName(JsonWriter& w, const std::string& k) { w.Name(k); }
  static bool Parse(std::string_view name, std::string& k) {
    k.assign(name.data(), name.size());
    return true;
  }
};
bool ParseIntegerKey(std::string_view name, bool isSigned, std::int64_t& s, std::uint64_t& u);
template <class K>
requires detail::IsPlainInteger<K>
struct MapKey<K> {
  static void WriteName(JsonWriter& w, K k) {
    char buf[24];
    auto r = std::to_chars(buf, buf + sizeof buf, k);
    w.PlainName(std::string_view(buf, static_cast<std::size_t>(r.ptr - buf)));
  }
  static bool Parse(std::string_view name, K& k) {
    std::int64_t s = 0;
    std::uint64_t u = 0;
    if (!ParseIntegerKey(name, std::is_signed_v<K>, s, u)) return false;
    if constexpr (std::is_signed_v<K>) {
      if (s < std::numeric_limits<K>::min() || s > std::numeric_limits<K>::max()) return false;
      k = static_cast<K>(s);
    } else {
      if (u > std::numeric_limits<K>::max()) return false;
      k = static_cast<K>(u);
    }
    return true;
  }
};

[[noreturn]] void FailMapKey(ReadContext& ctx, std::string_view key);

// Bytes per entry: ordered maps keep the entry in a list and the key again in a hash index; tree
// maps keep one node with three links and a colour.
template <class M>
struct MapCost;
template <class K, class V, class H>
struct MapCost<OrderedMap<K, V, H>> {
  static constexpr std::size_t Entry = sizeof(std::pair<K, V>) + sizeof(K) + 32;
  static constexpr std::size_t KeyCopies = 2;
};
template <class K, class V>
struct MapCost<std::map<K, V>> {
  static constexpr std::size_t Entry = sizeof(std::pair<const K, V>) + 32;
  static constexpr std::size_t KeyCopies = 1;
};

// Hash maps keep one node with a link and the hash, and a bucket.
template <class K, class V>
struct MapCost<std::unordered_map<K, V>> {
  static constexpr std::size_t Entry = sizeof(std::pair<const K, V>) + 32;
  static constexpr std::size_t KeyCopies = 1;
};

template <class M, class K, class V>
struct MapValue {
  static bool IsDefault(const M&) { return false; }
  static void Write(JsonWriter& w, const M& m) {
    w.StartObject();
    for (const auto& [k, v] : m) {
      MapKey<K>::WriteName(w, k);
      JsonValue<V>::Write(w, v);
    }
    w.EndObject();
  }
  static void* Slot(ReadContext& ctx, void* map, std::string_view name) {
    K key{};
    if (!MapKey<K>::Parse(name, key)) FailMapKey(ctx, name);
    M& m = *static_cast<M*>(map);
    if constexpr (requires { m.InsertOrReset(key); })
      return &m.InsertOrReset(key);
    else {
      V& slot = m[key];
      slot = V{};
      return &slot;
    }
  }
  static constexpr MapOps Map{&Slot, &JsonValue<V>::Ops, MapCost<M>::Entry, MapCost<M>::KeyCopies};
  static void Scalar(ReadContext& ctx, void*, const Token& t) { FailKind(ctx, "an object", t); }
  static void StartObject(ReadContext& ctx, void* dst, bool fresh) {
    if (!fresh) static_cast<M*>(dst)->clear();
    ctx.PushMap(Map, dst);
  }
  static void StartArray(ReadContext& ctx, void*, bool) { FailKind(ctx, "an object", TokenKind::StartArray); }
  static constexpr ValueOps Ops{&Scalar, &StartObject, &StartArray};
};

template <class K, class V, class H>
struct JsonValue<OrderedMap<K, V, H>> : MapValue<OrderedMap<K, V, H>, K, V> {};
template <class K, class V>
struct JsonValue<std::map<K, V>> : MapValue<std::map<K, V>, K, V> {};
// Written in the table's own order: for tables that are only read, or whose order is no one's
// concern.
template <class K, class V>
struct JsonValue<std::unordered_map<K, V>> : MapValue<std::unordered_map<K, V>, K, V> {};

// ---------------------------------------------------------------------------------------------
// Member converters

// 128-bit value written as a string of decimal digits; read from a string or a number.
struct UInt128AsString {
  using Value = UInt128;
  static void Write(JsonWriter& w, const UInt128& v) { w.RawString(UInt128ToString(v)); }
  static void Read(const Token& t, UInt128& v);
};

}  // namespace tavrin::json
